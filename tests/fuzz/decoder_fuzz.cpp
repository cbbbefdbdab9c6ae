// The UTF-8 decoder against ICU's: the same code points, U+FFFD once per maximal ill-formed
// subpart; and the helpers built on it agree with it.
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/text.h"

using namespace zererir;

// Decodes the input with both decoders and traps on a difference, then holds the helpers to the
// decoded text and ICU's substitution count.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::u32string decoded = decode_utf8(bytes);

  // UTF-16 takes no more units than UTF-8 takes bytes; the extra one keeps the buffer non-empty
  // for empty input.
  std::vector<UChar> utf16(size * 2 + 1);
  int32_t length = 0, substitutions = 0;
  UErrorCode error = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, bytes.data(),
                       static_cast<int32_t>(size), 0xFFFD, &substitutions, &error);
  if (U_FAILURE(error)) __builtin_trap();
  std::u32string expected;
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // The macro advances i itself, by two for a surrogate pair: U+1F600 is two units but one code
    // point.
    U16_NEXT(utf16.data(), i, length, c);
    expected.push_back(static_cast<char32_t>(c));
  }
  if (decoded != expected) __builtin_trap();

  const std::string text = sanitize_utf8(bytes);
  if (text != encode_utf8(decoded)) __builtin_trap();
  // The count decides, since a well-formed U+FFFD in the input is no error.
  if (utf8_error_offset(bytes).has_value() != (substitutions > 0)) __builtin_trap();
  if (utf8_error_offset(text)) __builtin_trap();
  if (is_blank_utf8(bytes) != is_blank(decoded)) __builtin_trap();
  if (utf8_error_offset(_preview(bytes, 60))) __builtin_trap();

  const std::string shown = loggable_text(bytes, true);
  if (utf8_error_offset(shown)) __builtin_trap();
  for (const char c : shown) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the unsigned cast, bytes from 0x80 up could compare as negative and trap here.
    if ((byte < 0x20 && c != '\t' && c != '\n') || byte == 0x7F) __builtin_trap();
  }
  return 0;
}
