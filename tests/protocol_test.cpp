#include "intake/protocol.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text.h"

using namespace zererir;

namespace {

using Segments = std::vector<std::vector<std::string>>;

// A command as one comparable line: "approve 3", "approve 7 always", "deny 4 too risky".
std::string describe(const Command& command) {
  if (const auto* approve = std::get_if<ApproveCommand>(&command)) {
    return "approve " + std::to_string(approve->approval_id) + (approve->always ? " always" : "");
  }
  const auto& deny = std::get<DenyCommand>(command);
  return "deny " + std::to_string(deny.approval_id) +
         (deny.reason.empty() ? "" : " " + deny.reason);
}

std::string describe(const std::optional<Command>& command) {
  return command ? describe(*command) : "text";
}

std::vector<std::string> describe(const std::vector<Command>& commands) {
  std::vector<std::string> out;
  for (const Command& command : commands) out.push_back(describe(command));
  return out;
}

const std::string& digits_of(const Command& command) {
  return std::visit([](const auto& c) -> const std::string& { return c.digits; }, command);
}

std::int64_t id_of(const Command& command) {
  return std::visit([](const auto& c) { return c.approval_id; }, command);
}

struct LineCase {
  std::string line;
  std::string expected;  // describe() of the result
};

TEST(ParseCommandTest, ClassifiesSingleLines) {
  const std::vector<LineCase> cases = {
      {"@approve 12", "approve 12"},
      {"@approve 12 always", "approve 12 always"},
      {"@approve\t007 always\t", "approve 7 always"},
      {"@approve \uFF11\uFF12", "approve 12"},
      {"@approve\u300012", "approve 12"},
      {"@approve\u00A012", "approve 12"},
      {"@approve 12always", "text"},
      {"@approve 12 always always", "text"},
      {"@approve 12 ALWAYS", "text"},
      {"@Approve 12", "text"},
      {" @approve 12", "text"},
      {"@approve +12", "text"},
      {"@approve 1.5", "text"},
      {"@approve #12", "text"},
      {"@approve", "text"},
      {"@deny 12", "deny 12"},
      {"@deny 12 too risky", "deny 12 too risky"},
      {"@deny 12\t\ttoo risky\t", "deny 12 too risky"},
      {"@deny 12 3", "deny 12 3"},
      {"@deny 12x", "text"},
      {"@deny 0", "deny 0"},
  };
  for (const LineCase& c : cases) EXPECT_EQ(describe(parse_command(c.line)), c.expected) << c.line;
}

TEST(ParseCommandTest, UnicodeDigitsAndWhitespace) {
  const std::vector<LineCase> cases = {
      // Digits of other scripts, and scripts mixed within one id.
      {"@approve \u0663", "approve 3"},                      // Arabic-Indic
      {"@approve \u06F4\u06F2", "approve 42"},               // Extended Arabic-Indic
      {"@approve \u0966\u096F always", "approve 9 always"},  // Devanagari, leading zero
      {"@deny \u0967\u0968\u0969 \u7406\u7531", "deny 123 \u7406\u7531"},
      {"@approve 1\u0662\u0969\uFF14", "approve 1234"},
      {"@approve \U0001D7D7", "approve 9"},  // mathematical bold nine
      // Numerals that are not decimal digits.
      {"@approve \u4E00", "text"},  // CJK one
      {"@approve \u00B2", "text"},  // superscript two
      {"@approve \u2460", "text"},  // circled one
      {"@approve -1", "text"},
      {"@approve 1,000", "text"},
      // Whitespace of the whole set between the parts and at the end.
      {"@approve\u3000\u3000"
       "5\u3000always\u3000",
       "approve 5 always"},
      {"@approve\u1680"
       "5\u205F"
       "always\u2028",
       "approve 5 always"},
      {"@approve 5\r\r", "approve 5"},
      {"@approve 5 always\r", "approve 5 always"},
      {"@approve 5\u001Falways", "approve 5 always"},
      {"@deny 12 \u3000too risky\u3000\t", "deny 12 too risky"},
      {"@deny 12 \t\u3000 ", "deny 12"},
      {"@deny 12\r", "deny 12"},
      {"@deny 12 a  b\tc", "deny 12 a  b\tc"},
      {"@deny 12 ---", "deny 12 ---"},
      {"@deny 12 @approve 3", "deny 12 @approve 3"},
      // Characters that look like whitespace or keywords but are not.
      {"@approve\u200B"
       "5",
       "text"},  // zero-width space
      {"@approve\uFEFF"
       "5",
       "text"},                     // byte-order mark
      {"\uFF20approve 5", "text"},  // full-width commercial at
      {"@approved 5", "text"},
      {"@denied 5", "text"},
      {"@ approve 5", "text"},
      {"@approve 5 always x", "text"},
      {"@approve 5 alwaysx", "text"},
      {"@approve 5 Always", "text"},
      {"@DENY 5", "text"},
      {"@deny5", "text"},
      {"@deny", "text"},
      {"@deny ", "text"},
      {"\t@deny 5", "text"},
      {"", "text"},
      {"@", "text"},
      {"@approve 5\xFF", "text"},  // an ill-formed byte decodes to U+FFFD, a letter
  };
  for (const LineCase& c : cases) EXPECT_EQ(describe(parse_command(c.line)), c.expected) << c.line;
}

TEST(ParseCommandTest, IdsBeyondSixtyFourBitsNameNoApproval) {
  struct IdCase {
    std::string line;
    std::int64_t approval_id;
    std::string digits;
  };
  const std::vector<IdCase> cases = {
      {"@approve 12", 12, "12"},
      {"@approve 007", 7, "7"},
      {"@deny 0", 0, "0"},
      {"@deny 000", 0, "0"},
      {"@approve 9223372036854775806", 9223372036854775806, "9223372036854775806"},
      {"@approve 9223372036854775807", ID_OUT_OF_RANGE, "9223372036854775807"},
      {"@approve 9223372036854775808", ID_OUT_OF_RANGE, "9223372036854775808"},
      // 2^64 + 1 would wrap onto 1 in an unsigned 64-bit counter.
      {"@approve 18446744073709551617", ID_OUT_OF_RANGE, "18446744073709551617"},
      {"@deny 18446744073709551616 why", ID_OUT_OF_RANGE, "18446744073709551616"},
      {"@approve 12345678901234567890123 always", ID_OUT_OF_RANGE, "12345678901234567890123"},
      {"@approve \uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10"
       "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\uFF17\uFF18\uFF19\uFF10",
       ID_OUT_OF_RANGE, "12345678901234567890"},
      // Leading zeros never push a small id out of range.
      {"@deny 0000000000000000000000000000042 x", 42, "42"},
      {"@approve " + std::string(5000, '9'), ID_OUT_OF_RANGE, std::string(5000, '9')},
  };
  for (const IdCase& c : cases) {
    const std::optional<Command> command = parse_command(c.line);
    ASSERT_TRUE(command.has_value()) << c.line;
    EXPECT_EQ(id_of(*command), c.approval_id) << c.line;
    EXPECT_EQ(digits_of(*command), c.digits) << c.line;
  }
}

TEST(ParseCommandTest, LongIdsKeepTheRestOfTheCommand) {
  const std::optional<Command> deny = parse_command("@deny 99999999999999999999999 not now");
  ASSERT_TRUE(deny.has_value());
  EXPECT_EQ(std::get<DenyCommand>(*deny).reason, "not now");
  const std::optional<Command> approve = parse_command("@approve 99999999999999999999999 always");
  ASSERT_TRUE(approve.has_value());
  EXPECT_TRUE(std::get<ApproveCommand>(*approve).always);
}

// take_delta gives what parse_delta gives, with each segment's lines joined: the watcher uses
// the one, the grammar's cases are written against the other.
void expect_same_texts_as_parse_delta(const std::string& text) {
  const ParsedDelta delta = parse_delta(text);
  const DeltaTexts texts = take_delta(text);
  EXPECT_EQ(describe(texts.commands), describe(delta.commands)) << testing::PrintToString(text);
  EXPECT_EQ(texts.had_commit, delta.had_commit) << testing::PrintToString(text);
  ASSERT_EQ(texts.segments.size(), delta.segments.size()) << testing::PrintToString(text);
  for (std::size_t i = 0; i < texts.segments.size(); ++i) {
    const std::optional<std::string> joined =
        delta.segments[i].empty() ? std::nullopt
                                  : std::optional<std::string>(merge_buffer("", delta.segments[i]));
    EXPECT_EQ(texts.segments[i], joined)
        << "segment " << i << " of " << testing::PrintToString(text);
  }
}

struct DeltaCase {
  std::string text;
  std::vector<std::string> commands;
  Segments segments;
  bool had_commit;
};

void expect_delta(const DeltaCase& c) {
  const ParsedDelta delta = parse_delta(c.text);
  EXPECT_EQ(describe(delta.commands), c.commands) << c.text;
  EXPECT_EQ(delta.segments, c.segments) << c.text;
  EXPECT_EQ(delta.had_commit, c.had_commit) << c.text;
  expect_same_texts_as_parse_delta(c.text);
}

TEST(ParseDeltaTest, WorkedExamples) {
  const std::vector<DeltaCase> cases = {
      {"fix the login page\nadd tests\n---\n", {}, {{"fix the login page", "add tests"}, {}}, true},
      {"a\n@approve 3\nb\n---\nc\n---\n@deny 4 too risky\n",
       {"approve 3", "deny 4 too risky"},
       {{"a", "b"}, {"c"}, {}},
       true},
      {"x\r\n---\r\r\ny\r\n", {}, {{"x"}, {"y"}}, true},
      {"first part\n", {}, {{"first part"}}, false},
      {"@approve 7 always\n", {"approve 7 always"}, {{}}, false},
      {"\n\n", {}, {{"", ""}}, false},
      {"\n", {}, {{""}}, false},
      {"", {}, {{}}, false},
      {"---\n---\n", {}, {{}, {}, {}}, true},
      {" ---\n--- \n----\n", {}, {{" ---", "--- ", "----"}}, false},
      {"a\n---\nb", {}, {{"a"}, {"b"}}, true},
  };
  for (const DeltaCase& c : cases) expect_delta(c);
}

TEST(ParseDeltaTest, LineEndsCommitsAndCommandPlacement) {
  const std::vector<DeltaCase> cases = {
      // CRs inside a line stay; only trailing ones go.
      {"a\rb\r\n---\r\n", {}, {{"a\rb"}, {}}, true},
      {"\r\n", {}, {{""}}, false},
      {"---\r", {}, {{}, {}}, true},
      {"---\t\n", {}, {{"---\t"}}, false},
      {"---\u3000\n", {}, {{"---\u3000"}}, false},
      {"\u2014\n", {}, {{"\u2014"}}, false},  // an em dash is no commit line
      // A command between two lines of an instruction leaves them adjacent.
      {"one\n@deny 2\ntwo\n", {"deny 2"}, {{"one", "two"}}, false},
      {"@approve 1\r\n@approve 2 always\r\n", {"approve 1", "approve 2 always"}, {{}}, false},
      // Lines that only resemble commands, blank lines and header-like lines stay as text.
      {"@approve 3always\n  \n# note\n", {}, {{"@approve 3always", "  ", "# note"}}, false},
      {"a\n\n\n", {}, {{"a", "", ""}}, false},
      {"---\na\n---\n---\nb\n", {}, {{}, {"a"}, {}, {"b"}}, true},
  };
  for (const DeltaCase& c : cases) expect_delta(c);
}

TEST(MergeBufferTest, WorkedExamples) {
  struct MergeCase {
    std::string buffer;
    std::vector<std::string> lines;
    std::string expected;
  };
  const std::vector<MergeCase> cases = {
      {"", {}, ""},
      {"", {""}, ""},
      {"", {"", ""}, "\n"},
      {"", {"b"}, "b"},
      {"a", {}, "a"},
      {"a", {""}, "a\n"},
      {"a", {"b", "c"}, "a\nb\nc"},
      {"", {"a", "", "b"}, "a\n\nb"},
  };
  for (const MergeCase& c : cases) {
    EXPECT_EQ(merge_buffer(c.buffer, c.lines), c.expected)
        << "buffer '" << c.buffer << "', " << c.lines.size() << " lines";
  }
}

TEST(MergeBufferTest, JoinedSegments) {
  EXPECT_EQ(merge_buffer("a", std::nullopt), "a");
  EXPECT_EQ(merge_buffer("", std::optional<std::string>("b\nc")), "b\nc");
  EXPECT_EQ(merge_buffer("a", std::optional<std::string>("")), "a\n");
  EXPECT_EQ(merge_buffer("a", std::optional<std::string>("b")), "a\nb");
}

// Pieces that random texts are built from: the grammar's keywords, digits and whitespace of
// several scripts, line ends, and bytes that are not UTF-8.
// clang-format off
const std::vector<std::string> FRAGMENTS = {
    "---", "-", "@approve", "@deny", "always", " ", "\t", "\u3000", "\u00A0", "\r", "\n", "\r\n",
    "1", "0", "9", "\uFF12", "\u0663", "\u096A", "x", "risky", "\u4E2D", "@", "\xFF", "\xE2\x82",
    "\xED\xA0\x80", "\xF0\x80", "\x80", "\u2028", "99999999999999999999", "\n---\n", "\n@approve 1",
    "\n@deny 2 no", "\n@approve 3 always",
};
// clang-format on

std::string random_text(std::mt19937& random) {
  std::uniform_int_distribution<std::size_t> length(0, 24);
  std::uniform_int_distribution<std::size_t> pick(0, FRAGMENTS.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string text;
  for (std::size_t n = length(random); n > 0; --n) {
    // Mostly fragments, sometimes a raw byte.
    if (pick(random) == 0) {
      text.push_back(static_cast<char>(byte(random)));
    } else {
      text += FRAGMENTS[pick(random)];
    }
  }
  return text;
}

// The lines of `text` as the grammar defines them, worked out separately from parse_delta.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) lines.push_back(current);
  for (std::string& line : lines) {
    while (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

void check_invariants(const std::string& text) {
  const ParsedDelta delta = parse_delta(text);
  const std::vector<std::string> lines = lines_of(text);
  std::size_t commits = 0, commands = 0, text_lines = 0;
  for (const std::string& line : lines) {
    if (line == COMMIT_LINE) {
      ++commits;
    } else if (parse_command(line)) {
      ++commands;
    } else {
      ++text_lines;
    }
  }
  ASSERT_EQ(delta.segments.size(), commits + 1) << testing::PrintToString(text);
  ASSERT_EQ(delta.had_commit, commits > 0) << testing::PrintToString(text);
  ASSERT_EQ(delta.commands.size(), commands) << testing::PrintToString(text);
  std::size_t kept = 0;
  for (const auto& segment : delta.segments) {
    for (const std::string& line : segment) {
      ++kept;
      ASSERT_NE(line, COMMIT_LINE) << testing::PrintToString(text);
      ASSERT_FALSE(parse_command(line)) << testing::PrintToString(text);
      ASSERT_EQ(line.find('\n'), std::string::npos) << testing::PrintToString(text);
      ASSERT_FALSE(line.ends_with('\r')) << testing::PrintToString(text);
    }
  }
  ASSERT_EQ(kept, text_lines) << testing::PrintToString(text);
  for (const Command& command : delta.commands) {
    const std::int64_t id = id_of(command);
    ASSERT_GE(id, 0) << testing::PrintToString(text);
    if (id != ID_OUT_OF_RANGE) {
      ASSERT_EQ(digits_of(command), std::to_string(id)) << testing::PrintToString(text);
    }
  }
}

// A bounded random-input run over the grammar, raw and as the watcher hands it over (decoded
// with U+FFFD). The seed is fixed so that a failure repeats.
TEST(ParseDeltaTest, RandomTextsKeepTheInvariants) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(random);
    check_invariants(text);
    check_invariants(encode_utf8(decode_utf8(text)));
    expect_same_texts_as_parse_delta(text);
    if (testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
