/*
 * Checks the text functions against hand-written tables and, for decoding, against ICU as well. A
 * table row holds an input and its expected output, and one loop runs the rows. The rule the tests
 * share is that ill-formed UTF-8 is neither dropped nor passed through: decode_utf8 turns each
 * maximal ill-formed subpart into one U+FFFD, and trimming, cutting and log escaping are expected
 * to show the same replacements. Limits are counted in code points, so cutting by bytes would
 * break the expectations.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace zererir;

namespace {

const std::u32string FFFD = U"\uFFFD";

// Quotes and escapes the bytes, so that a failure message with ill-formed or invisible characters
// stays readable.
std::string printable(std::string_view bytes) { return testing::PrintToString(std::string(bytes)); }

// Counts a U+FFFD that stood in the input as well as those put in by the decoder.
std::size_t replacements(const std::u32string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), U'\uFFFD'));
}

TEST(WhitespaceTest, IsExactlyTheTwentyNineCodePoints) {
  const std::set<char32_t> listed = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
      0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
  };
  // A set drops duplicates, so a mistyped repeated entry would show up here as a smaller size.
  ASSERT_EQ(listed.size(), 29u);
  // Every value up to U+10FFFF is tried, surrogates included, so an extra whitespace character is
  // caught as surely as a missing one.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(is_whitespace(c), listed.contains(c)) << std::hex << "U+" << static_cast<int>(c);
  }
}

TEST(DecimalDigitTest, ValuesOfEveryScriptAndNonDigits) {
  struct DigitCase {
    char32_t c;
    // Empty when the character has no decimal digit value, as for superscripts, fractions and
    // values past U+10FFFF.
    std::optional<int> value;
  };
  const std::vector<DigitCase> cases = {
      {U'0', 0},    {U'9', 9},    {0xFF10, 0},  {0xFF19, 9},   // full width
      {0x0660, 0},  {0x0663, 3},  {0x0669, 9},  {0x06F4, 4},   // Arabic-Indic
      {0x0966, 0},  {0x096F, 9},  {0x09E7, 1},  {0x0E53, 3},   // Indic, Thai
      {0x1D7CE, 0}, {0x104A5, 5}, {0x1E950, 0},                // beyond U+FFFF
      {U'a', {}},   {U'/', {}},   {U':', {}},   {0x00B2, {}},  // superscript
      {0x00BD, {}}, {0x2460, {}}, {0x2155, {}}, {0x4E00, {}},  // other numerals
      {0x4E5D, {}}, {0xFF21, {}}, {0xFFFD, {}}, {0xD800, {}}, {0x110000, {}}, {0xFFFFFFFF, {}},
  };
  for (const DigitCase& c : cases) {
    EXPECT_EQ(decimal_digit_value(c.c), c.value)
        << std::hex << "U+" << static_cast<std::uint32_t>(c.c);
  }
}

// Each ill-formed sequence gives one U+FFFD per maximal subpart: the longest prefix of a
// well-formed sequence, or a single byte that cannot start one.
struct DecodeCase {
  std::string bytes;
  std::u32string decoded;
  // Includes a genuine U+FFFD from the input, which is why a row can have a count of 1 and no
  // first_error.
  std::size_t fffd_count;
  // A byte offset into bytes, not an index into decoded: C3 A9 80 fails at 2 although its
  // replacement is at index 1.
  std::optional<std::size_t> first_error;
};

// F1 80 80 E1 80 C2 gives three replacements: F1 80 80 and E1 80 are each cut short by the byte
// after them, and C2 is left without a continuation. E0 80 AF also gives three, since 80 may not
// follow E0 and every byte then stands alone. Literals are split where a hex digit follows an
// escape, because \x would otherwise swallow it.
const std::vector<DecodeCase> DECODE_CASES = {
    // Well-formed.
    {"", U"", 0, {}},
    {"abc", U"abc", 0, {}},
    {"\xC3\xA9", U"\u00E9", 0, {}},
    {"\xE2\x82\xAC", U"\u20AC", 0, {}},
    {"\xED\x9F\xBF", U"\uD7FF", 0, {}},
    {"\xEE\x80\x80", U"\uE000", 0, {}},
    {"\xEF\xBF\xBD", U"\uFFFD", 1, {}},  // a U+FFFD in the input is no error
    {"\xF0\x90\x80\x80", U"\U00010000", 0, {}},
    {"\xF4\x8F\xBF\xBF", U"\U0010FFFF", 0, {}},
    // Truncated sequences.
    {"\xC3", FFFD, 1, 0},
    {"\xE2\x82", FFFD, 1, 0},
    {"\xE2\x82"
     "a",
     FFFD + U"a", 1, 0},
    {"\xE2", FFFD, 1, 0},
    {"\xF0\x9F\x98", FFFD, 1, 0},
    {"\xF0\x9F\x98"
     "a",
     FFFD + U"a", 1, 0},
    {"\xF0\x9F", FFFD, 1, 0},
    {"a\xE2\x82\xE2\x82\xAC", U"a" + FFFD + U"\u20AC", 1, 1},
    {"\xF1\x80\x80\xE1\x80\xC2", FFFD + FFFD + FFFD, 3, 0},
    // Overlong forms.
    {"\xC0\xAF", FFFD + FFFD, 2, 0},
    {"\xC1\xBF", FFFD + FFFD, 2, 0},
    {"\xE0\x80\xAF", FFFD + FFFD + FFFD, 3, 0},
    {"\xE0\x9F\xBF", FFFD + FFFD + FFFD, 3, 0},
    {"\xF0\x80\x80", FFFD + FFFD + FFFD, 3, 0},
    {"\xF0\x8F\xBF\xBF", FFFD + FFFD + FFFD + FFFD, 4, 0},
    // Surrogates encoded in UTF-8.
    {"\xED\xA0\x80", FFFD + FFFD + FFFD, 3, 0},
    {"\xED\xBF\xBF", FFFD + FFFD + FFFD, 3, 0},
    {"\xED\xA0\xBD\xED\xB8\x80", std::u32string(6, U'\uFFFD'), 6, 0},
    // Beyond U+10FFFF and bytes that never occur.
    {"\xF4\x90\x80\x80", FFFD + FFFD + FFFD + FFFD, 4, 0},
    {"\xF5\x80\x80\x80", FFFD + FFFD + FFFD + FFFD, 4, 0},
    {"\xF8\x88\x80\x80\x80", std::u32string(5, U'\uFFFD'), 5, 0},
    {"\xFE\xFF", FFFD + FFFD, 2, 0},
    {"x\xFF", U"x" + FFFD, 1, 1},
    // Lone continuation bytes.
    {"\x80", FFFD, 1, 0},
    {"\xBF", FFFD, 1, 0},
    {"\x80\x80", FFFD + FFFD, 2, 0},
    {"a\x80"
     "b",
     U"a" + FFFD + U"b", 1, 1},
    {"\xC3\xA9\x80", U"\u00E9" + FFFD, 1, 2},
    // The mixed example of Unicode's chapter on U+FFFD substitution.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     U"a" + FFFD + FFFD + FFFD + U"b" + FFFD + U"c" + FFFD + FFFD + U"d", 6, 1},
};

TEST(DecodeUtf8Test, ReplacesEachMaximalSubpartOnce) {
  for (const DecodeCase& c : DECODE_CASES) {
    const std::u32string decoded = decode_utf8(c.bytes);
    EXPECT_EQ(decoded, c.decoded) << printable(c.bytes);
    EXPECT_EQ(replacements(decoded), c.fffd_count) << printable(c.bytes);
    EXPECT_EQ(utf8_error_offset(c.bytes), c.first_error) << printable(c.bytes);
  }
}

// ICU's converter follows the same recommended practice; the decoder, built on ICU's UTF-8
// macros, must agree with it on any input.
std::u32string decode_with_icu(const std::string& bytes) {
  // A UTF-8 sequence never needs more UTF-16 units than it has bytes, and an ill-formed subpart of
  // one byte or more becomes one unit; the extra element leaves room for the terminator.
  std::vector<UChar> utf16(bytes.size() + 1);
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), static_cast<int32_t>(utf16.size()), &length, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  std::u32string out;
  // U16_NEXT moves i past one unit or a surrogate pair, so the loop header has no increment.
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U16_NEXT(utf16.data(), i, length, c);
    out.push_back(static_cast<char32_t>(c));
  }
  return out;
}

TEST(DecodeUtf8Test, AgreesWithIcuOnRandomBytes) {
  // Lead bytes, continuation bytes and their boundaries, so that sequences of every kind occur.
  const std::vector<unsigned char> bytes = {
      0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1,
      0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFB, 0xFC, 0xFE, 0xFF};
  // The fixed seed repeats the same inputs on each run, so a failure can be reproduced.
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> length(0, 12);
  std::uniform_int_distribution<std::size_t> pick(0, bytes.size() - 1);
  for (int round = 0; round < 50000; ++round) {
    std::string input;
    for (std::size_t n = length(random); n > 0; --n)
      input.push_back(static_cast<char>(bytes[pick(random)]));
    const std::u32string decoded = decode_utf8(input);
    ASSERT_EQ(decoded, decode_with_icu(input)) << printable(input);
    // Decoded text encodes to well-formed UTF-8 that decodes back to the same code points.
    const std::string encoded = encode_utf8(decoded);
    ASSERT_FALSE(utf8_error_offset(encoded).has_value()) << printable(input);
    ASSERT_EQ(decode_utf8(encoded), decoded) << printable(input);
    // Re-encoding gives the input back exactly when it was well-formed; any replacement writes EF
    // BF BD where other bytes stood.
    ASSERT_EQ(utf8_error_offset(input).has_value(), encoded != input) << printable(input);
  }
}

TEST(EncodeUtf8Test, WritesScalarValuesAndReplacesTheRest) {
  struct EncodeCase {
    std::u32string text;
    std::string bytes;
  };
  // The surrogates D800 and DFFF are not joined into a pair as in UTF-16: each element is encoded
  // on its own, so two of them give two replacements.
  const std::vector<EncodeCase> cases = {
      {U"", ""},
      {U"a\u007F", "a\x7F"},
      {U"\u0080\u07FF", "\xC2\x80\xDF\xBF"},
      {U"\u0800\uFFFF", "\xE0\xA0\x80\xEF\xBF\xBF"},
      {U"\U00010000\U0010FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {std::u32string{0xD800, 0xDFFF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u32string{0x110000, U'a'},
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const EncodeCase& c : cases) EXPECT_EQ(encode_utf8(c.text), c.bytes) << printable(c.bytes);
}

TEST(TrimTest, RemovesTheWhitespaceSetFromBothEnds) {
  struct TrimCase {
    std::string text;
    std::string trimmed;
  };
  const std::vector<TrimCase> cases = {
      {"", ""},
      {"  ", ""},
      {"\u3000\u00A0\t\r\n", ""},
      {"a", "a"},
      {" \u3000too risky\u3000\t", "too risky"},
      {"a \u3000 b", "a \u3000 b"},
      {"\u200Ba\u200B", "\u200Ba\u200B"},  // zero-width space is no whitespace
      {"\u2028\u2029\u205Fx\u1680\u202F\u0085", "x"},
      {"\x1C\x1D\x1E\x1F"
       "x\x0B\x0C",
       "x"},
      // Ill-formed bytes are no whitespace and come out as U+FFFD.
      {" \xFF a\xE2\x82 ", "\uFFFD a\uFFFD"},
      {"\xC0\u3000", "\uFFFD"},
  };
  for (const TrimCase& c : cases) {
    EXPECT_EQ(trim_utf8(c.text), c.trimmed) << printable(c.text);
    // Trimming the bytes directly must match the long way through decoding, trimming and encoding,
    // ill-formed input included.
    EXPECT_EQ(trim_utf8(c.text), encode_utf8(trim(decode_utf8(c.text)))) << printable(c.text);
    EXPECT_EQ(is_blank_utf8(c.text), c.trimmed.empty()) << printable(c.text);
    EXPECT_EQ(is_blank(decode_utf8(c.text)), c.trimmed.empty()) << printable(c.text);
  }
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// The one cut every shortened text goes through: the worker's summaries, the notifications,
// the previews.
TEST(CutToCodePointsTest, KeepsWhatFitsAndMarksACut) {
  struct Case {
    std::string text;
    // The length up to which a text stays whole.
    std::size_t limit;
    // How many code points remain once the text is over the limit: "abcd" with limit 3 and kept 2
    // becomes "ab" plus the mark.
    std::size_t kept;
    std::string mark;
    std::string expected;
  };
  const std::string ellipsis = "\u2026";
  const std::string replacement = "\uFFFD";
  const std::vector<Case> cases = {
      {"", 3, 3, "", ""},
      {"abc", 3, 3, "", "abc"},
      {"abcd", 3, 3, "", "abc"},
      {"abcd", 3, 2, ellipsis, "ab" + ellipsis},
      {"abc", 3, 2, ellipsis, "abc"},              // nothing cut: no mark
      {"abcd", 3, 7, ellipsis, "abc" + ellipsis},  // keeps no more than the limit
      {"abcd", 0, 0, ellipsis, ellipsis},
      {"", 0, 0, ellipsis, ""},
      // Code points, not bytes; lines are not special here.
      {"\u4E2D\U0001F600\n\u00E9x", 4, 4, "", "\u4E2D\U0001F600\n\u00E9"},
      {"\u4E2D\U0001F600\n\u00E9x", 4, 3, ellipsis, "\u4E2D\U0001F600\n" + ellipsis},
      // Each maximal ill-formed subpart is one code point, shown as U+FFFD.
      {"a\xF0\x80\x80"
       "b",
       9, 9, "", "a" + replacement + replacement + replacement + "b"},
      {"a\xE2\x82"
       "bc",
       3, 3, "", "a" + replacement + "b"},
      {"\xff\xff\xff", 2, 1, ellipsis, replacement + ellipsis},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cut_to_code_points(c.text, c.limit, c.kept, c.mark), c.expected)
        << printable(c.text) << " limit " << c.limit << " kept " << c.kept;
  }
}

TEST(PreviewTest, FirstLineCutToTheLimit) {
  struct PreviewCase {
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  const std::string ellipsis = "\u2026";
  // A line over the limit keeps limit - 3 code points before the ellipsis: 61 letters at limit 60
  // become 57 and the mark, while 60 stay whole.
  const std::vector<PreviewCase> cases = {
      {"", 60, ""},
      {"short", 60, "short"},
      {repeat("a", 60), 60, repeat("a", 60)},
      {repeat("a", 61), 60, repeat("a", 57) + ellipsis},
      {repeat("a", 200), 60, repeat("a", 57) + ellipsis},
      {repeat("a", 50), 50, repeat("a", 50)},
      {repeat("a", 51), 50, repeat("a", 47) + ellipsis},
      // Lengths count code points, not bytes.
      {repeat("\u4E2D", 60), 60, repeat("\u4E2D", 60)},
      {repeat("\u4E2D", 61), 60, repeat("\u4E2D", 57) + ellipsis},
      {repeat("\U0001F600", 61), 60, repeat("\U0001F600", 57) + ellipsis},
      // Only the first line counts, however long the rest is.
      {repeat("a", 60) + "\n" + repeat("b", 100), 60, repeat("a", 60)},
      {"\nsecond", 60, ""},
      {"line\r\nnext", 60, "line"},
      {"line\r", 60, "line"},
      // Whitespace that ends no line stays in it.
      {"a\tb\u00A0c\u3000d\x1F"
       "e",
       60,
       "a\tb\u00A0c\u3000d\x1F"
       "e"},
  };
  for (const PreviewCase& c : cases) {
    EXPECT_EQ(_preview(c.text, c.limit), c.expected) << printable(c.text) << " limit " << c.limit;
  }
}

TEST(PreviewTest, EveryLineBreakEndsTheFirstLine) {
  // U+001F is not among them: the test above expects it to stay inside the line.
  const std::vector<std::string> breaks = {"\n",   "\r",   "\r\n",   "\x0B",   "\x0C",  "\x1C",
                                           "\x1D", "\x1E", "\u0085", "\u2028", "\u2029"};
  for (const std::string& line_break : breaks) {
    EXPECT_EQ(_preview("first" + line_break + "second", 60), "first") << printable(line_break);
    // A text that opens with a break has an empty first line; the second line is not used in its
    // place.
    EXPECT_EQ(_preview(line_break + "second", 60), "") << printable(line_break);
  }
}

}  // namespace

TEST(LoggableTextTest, DecodesAndEscapesControlCharacters) {
  struct Case {
    std::string bytes;
    // Keeps LF as it is; CR is escaped either way, so "b\r\nc" shows the two characters \r before
    // a real line feed.
    bool keep_line_feeds;
    std::string expected;
  };
  // The NUL row passes its length of 7, since a plain literal would end at the NUL. C2 9B decodes
  // to U+009B, a control character, and is therefore escaped like ESC, while a tab stays as it is.
  const Case cases[] = {
      {"plain 中文\ttab", false, "plain 中文\ttab"},
      {"a\nb\r\nc", false, "a\\nb\\r\\nc"},
      {"a\nb\r\nc", true, "a\nb\\r\nc"},
      {"reply\tline\r\n\x1b]0;title\x07", true, "reply\tline\\r\n\\u001b]0;title\\u0007"},
      {"\x1b[31mred\x07", true, "\\u001b[31mred\\u0007"},
      {std::string("nul\0end", 7), false, "nul\\u0000end"},
      {"del\x7f c1\xc2\x9b", false, "del\\u007f c1\\u009b"},
      {"cut \xe4\xb8 and \xff", false, "cut \xEF\xBF\xBD and \xEF\xBF\xBD"},
      {"\xF0\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    const std::string shown = loggable_text(c.bytes, c.keep_line_feeds);
    EXPECT_EQ(shown, c.expected) << c.bytes;
    // Escaping must not leave a broken sequence in the log, whatever bytes came in.
    EXPECT_EQ(utf8_error_offset(shown), std::nullopt) << c.bytes;
  }
}
