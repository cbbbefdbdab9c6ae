/*
 * Checks, decodes, repairs, trims and cuts UTF-8 text, leaving the byte-level decoding to ICU's
 * macros. The loops over bytes move their position on by the length of the sequence just read,
 * which is at least one byte, so they also end on ill-formed input. read_sequence reports an
 * ill-formed subpart as no code point, for callers that must tell it from a genuine U+FFFD;
 * code_point_at and decode_utf8 give U+FFFD for both. The functions share no state.
 */
#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zererir {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;
// U+FFFD and U+2026 as UTF-8.
constexpr std::string_view REPLACEMENT_BYTES = "\xEF\xBF\xBD";
constexpr std::string_view ELLIPSIS = "\u2026";

// Result of reading one sequence: the code point, or nothing when the bytes from the start
// position form an ill-formed subpart of `length` bytes.
struct Step {
  std::optional<char32_t> code_point;
  std::size_t length;
};

const std::uint8_t* unsigned_bytes(std::string_view bytes) {
  return reinterpret_cast<const std::uint8_t*>(bytes.data());
}

// Reads one UTF-8 sequence at `pos` with ICU's U8_NEXT. An ill-formed sequence consumes its
// maximal subpart: the longest prefix of a well-formed sequence (at least one byte), as Unicode
// recommends for U+FFFD substitution.
Step read_sequence(std::string_view bytes, std::size_t pos) {
  const std::uint8_t* data = unsigned_bytes(bytes);
  std::size_t end = pos;
  UChar32 c;
  U8_NEXT(data, end, bytes.size(), c);
  // A negative code point marks an ill-formed sequence, and end has already moved past it. For the
  // bytes E2 82 41 the first step has length 2, and 41 is read next as "A".
  if (c < 0) return {std::nullopt, end - pos};
  return {static_cast<char32_t>(c), end - pos};
}

}  // namespace

bool is_whitespace(char32_t c) {
  // U+200B, the zero width space, lies just past the 0x2000 range and does not count as
  // whitespace.
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::optional<int> decimal_digit_value(char32_t c) {
  const auto code_point = static_cast<UChar32>(c);
  if (c > 0x10FFFF || u_charType(code_point) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  return u_charDigitValue(code_point);
}

CodePointAt code_point_at(std::string_view bytes, std::size_t pos) {
  const std::uint8_t* data = unsigned_bytes(bytes);
  std::size_t end = pos;
  UChar32 c;
  U8_NEXT_OR_FFFD(data, end, bytes.size(), c);
  return {static_cast<char32_t>(c), end - pos};
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound and the string
  // does not grow again.
  out.reserve(bytes.size());
  const std::uint8_t* data = unsigned_bytes(bytes);
  for (std::size_t pos = 0; pos < bytes.size();) {
    UChar32 c;
    U8_NEXT_OR_FFFD(data, pos, bytes.size(), c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

namespace {

// Whether the eight bytes at `pos` are all ASCII.
bool ascii_word(std::string_view bytes, std::size_t pos) {
  std::uint64_t word;
  std::memcpy(&word, bytes.data() + pos, sizeof word);
  // The mask picks the top bit of each byte, so the byte order of the machine makes no difference.
  return (word & 0x8080808080808080ULL) == 0;
}

}  // namespace

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Eight ASCII bytes are eight whole sequences, so the jump leaves pos at the start of a
    // sequence. A tail of fewer than eight bytes is read one sequence at a time.
    if (pos + 8 <= bytes.size() && ascii_word(bytes, pos)) {
      pos += 8;
      continue;
    }
    const Step step = read_sequence(bytes, pos);
    if (!step.code_point) return pos;
    pos += step.length;
  }
  return std::nullopt;
}

std::string sanitize_utf8(std::string bytes) {
  const std::optional<std::size_t> first_error = utf8_error_offset(bytes);
  if (!first_error) return bytes;
  std::string out(bytes, 0, *first_error);
  // Repair can lengthen the text, as one bad byte becomes three; the string still grows if this
  // room is not enough.
  out.reserve(bytes.size() + bytes.size() / 2);
  for (std::size_t pos = *first_error; pos < bytes.size();) {
    const Step step = read_sequence(bytes, pos);
    if (step.code_point) {
      out.append(bytes, pos, step.length);
    } else {
      out += REPLACEMENT_BYTES;
    }
    pos += step.length;
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    // U8_APPEND_UNSAFE does no checks of its own, so surrogates and too large values must be
    // replaced before it.
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = REPLACEMENT;
    char sequence[U8_MAX_LENGTH];
    std::size_t length = 0;
    U8_APPEND_UNSAFE(sequence, length, c);
    out.append(sequence, length);
  }
  return out;
}

std::u32string trim(std::u32string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && is_whitespace(text[begin])) ++begin;
  while (end > begin && is_whitespace(text[end - 1])) --end;
  return std::u32string(text.substr(begin, end - begin));
}

std::string trim_utf8(std::string_view text) {
  // One pass over the bytes; only what is kept is copied.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const CodePointAt c = code_point_at(text, pos);
    if (!is_whitespace(c.code_point)) {
      // begin stays at the first code point that is not whitespace, while end moves on to just
      // past the latest one.
      begin = std::min(begin, pos);
      end = pos + c.length;
    }
    pos += c.length;
  }
  // Blank text never moves begin from the size or end from 0, so it is caught here.
  if (begin >= end) return "";
  return sanitize_utf8(std::string(text.substr(begin, end - begin)));
}

bool is_blank(std::u32string_view text) {
  for (char32_t c : text)
    if (!is_whitespace(c)) return false;
  return true;
}

bool is_blank_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const Step step = read_sequence(text, pos);
    // An ill-formed subpart stands for U+FFFD, which is not whitespace, so text holding one is not
    // blank.
    if (!is_whitespace(step.code_point.value_or(REPLACEMENT))) return false;
    pos += step.length;
  }
  return true;
}

namespace {

bool ends_line(char32_t c) {
  return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) ||
         c == 0x85 || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string cut_to_code_points(std::string_view text, std::size_t limit, std::size_t kept,
                               std::string_view mark) {
  // Only the code points up to the limit are read: the text may be a whole instruction.
  kept = std::min(kept, limit);
  std::string out;
  std::size_t kept_length = 0;
  for (std::size_t pos = 0, count = 0; pos < text.size(); ++count) {
    // Notes where the kept part ends while copying goes on, since it is not yet known whether the
    // text exceeds the limit. This comes before the limit test because kept may equal limit.
    if (count == kept) kept_length = out.size();
    // Reached only when text remains after limit code points, so a text of exactly limit comes
    // back whole. With limit 5 and kept 2, "abcdefg" is copied up to "abcde", then cut to "ab"
    // plus the mark.
    if (count == limit) {
      out.resize(kept_length);
      return out.append(mark);
    }
    const Step step = read_sequence(text, pos);
    if (step.code_point) {
      out.append(text.substr(pos, step.length));
    } else {
      out += REPLACEMENT_BYTES;
    }
    pos += step.length;
  }
  return out;
}

std::string _preview(std::string_view text, std::size_t limit) {
  // Only the first line counts, and of it no more than one code point beyond the limit is
  // read.
  std::size_t end = 0;
  // The test lets limit + 1 code points through: the extra one shows cut_to_code_points that the
  // line is too long.
  for (std::size_t count = 0; end < text.size() && count <= limit; ++count) {
    const Step step = read_sequence(text, end);
    if (ends_line(step.code_point.value_or(REPLACEMENT))) break;
    end += step.length;
  }
  // With limit 10 a longer line keeps 7 code points and the ellipsis; with a limit below 3 only
  // the ellipsis is left.
  return cut_to_code_points(text.substr(0, end), limit, limit >= 3 ? limit - 3 : 0, ELLIPSIS);
}

std::string loggable_text(std::string_view bytes, bool keep_line_feeds) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Step step = read_sequence(bytes, pos);
    const char32_t c = step.code_point.value_or(REPLACEMENT);
    const bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    // This case comes first because c then holds U+FFFD, which is no control character, and the
    // next branch would copy the raw bytes.
    if (!step.code_point) {
      out += REPLACEMENT_BYTES;
    } else if (!control || c == U'\t' || (c == U'\n' && keep_line_feeds)) {
      out.append(bytes.substr(pos, step.length));
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else {
      out += "\\u00";
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
    pos += step.length;
  }
  return out;
}

}  // namespace zererir
