// Shared text helpers: the whitespace set, decimal digits, UTF-8 decoding and encoding,
// trimming, cuts to a number of code points, previews.
//
// Text inside the daemon is UTF-8 in std::string; code-point work (the grammar, previews,
// lengths) goes through std::u32string.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zererir {

// The 29 whitespace code points: wherever the daemon trims text or asks whether it is blank,
// this set is meant (the ideographic space U+3000 and the no-break space U+00A0 among them).
bool is_whitespace(char32_t c);

// The decimal digit value (0 to 9) of a character of Unicode general category Nd, of any
// script (U+0663 and U+FF13 both give 3); nothing for every other character.
std::optional<int> decimal_digit_value(char32_t c);

// Decodes UTF-8, replacing each maximal ill-formed subpart with one U+FFFD.
std::u32string decode_utf8(std::string_view bytes);

// One code point of UTF-8 text and the number of bytes it takes; an ill-formed subpart reads
// as U+FFFD, as decode_utf8 reads it.
struct CodePointAt {
  char32_t code_point;
  std::size_t length;
};
// The code point that starts at byte `pos`, which must lie inside `bytes`.
CodePointAt code_point_at(std::string_view bytes, std::size_t pos);

// Encodes code points as UTF-8; surrogates and values beyond U+10FFFF become U+FFFD.
std::string encode_utf8(std::u32string_view text);

// The byte offset of the first ill-formed sequence, or nothing when bytes are valid UTF-8.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);

// The bytes as UTF-8 text with each maximal ill-formed subpart replaced by U+FFFD, the same
// text decode_utf8 gives; valid UTF-8 is handed back as it is, without a copy.
std::string sanitize_utf8(std::string bytes);

// Removes whitespace from both ends.
std::u32string trim(std::u32string_view text);
std::string trim_utf8(std::string_view text);

// Whether the text holds nothing but whitespace (the empty text included).
bool is_blank(std::u32string_view text);
bool is_blank_utf8(std::string_view text);

// `text` cut to at most `limit` code points: a longer text keeps its first `kept` of them (at
// most `limit`) followed by `mark`. Each ill-formed UTF-8 subpart counts as one code point and
// comes out as U+FFFD, as decode_utf8 reads it.
std::string cut_to_code_points(std::string_view text, std::size_t limit, std::size_t kept,
                               std::string_view mark = "");

// The first line of `text` (lines end at LF, CR, CR LF, U+000B, U+000C, U+001C to U+001E,
// U+0085, U+2028, U+2029), cut to `limit` code points: a longer line keeps its first
// limit - 3 code points followed by "…".
std::string _preview(std::string_view text, std::size_t limit);

// Text from outside the daemon (the engine) made fit for output.log: each ill-formed UTF-8
// subpart becomes U+FFFD, and every control character (U+0000 to U+001F, U+007F to U+009F)
// except tab, and except LF when `keep_line_feeds`, is shown as an escape: \n, \r, or \u001b
// and the like. A terminal following the log then interprets none of them.
std::string loggable_text(std::string_view bytes, bool keep_line_feeds);

}  // namespace zererir
