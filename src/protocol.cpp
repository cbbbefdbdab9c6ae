#include "protocol.h"

#include "text.h"

// The two command grammars are matched by hand on code points, since the whitespace set and
// the decimal digits are Unicode classes. Both share one shape: a keyword at the first
// position, whitespace, the whole run of digits, then a tail that either is blank or starts
// with whitespace. The approve tail may hold only the word "always"; the deny tail, trimmed,
// is the reason.

namespace {

constexpr std::u32string_view APPROVE_KEYWORD = U"@approve";
constexpr std::u32string_view DENY_KEYWORD = U"@deny";
constexpr std::u32string_view ALWAYS_WORD = U"always";

// The pieces of a line that fits "keyword, whitespace, number, tail".
struct KeywordLine {
  std::int64_t approval_id = 0;
  std::string digits;
  std::u32string_view tail;  // everything after the last digit
};

// Reads the run of decimal digits at the start of `text` into `line`; gives how many code
// points it took (0 when `text` does not start with a digit). Values at or beyond
// ID_OUT_OF_RANGE stay there instead of overflowing.
std::size_t read_number(std::u32string_view text, KeywordLine& line) {
  std::size_t length = 0;
  std::int64_t value = 0;
  for (; length < text.size(); ++length) {
    const std::optional<int> digit = decimal_digit_value(text[length]);
    if (!digit) break;
    if (value > (ID_OUT_OF_RANGE - *digit) / 10) {
      value = ID_OUT_OF_RANGE;
    } else {
      value = value * 10 + *digit;
    }
    if (!line.digits.empty() || *digit != 0) line.digits.push_back(static_cast<char>('0' + *digit));
  }
  if (line.digits.empty() && length > 0) line.digits = "0";
  line.approval_id = value;
  return length;
}

// Matches `keyword`, one or more whitespace characters and a number at the start of `text`.
// The tail must be blank or begin with whitespace, so the number is always the whole run of
// digits and never runs into a word.
std::optional<KeywordLine> match_keyword_line(std::u32string_view text,
                                              std::u32string_view keyword) {
  if (!text.starts_with(keyword)) return std::nullopt;
  std::size_t pos = keyword.size();
  const std::size_t spaces_begin = pos;
  while (pos < text.size() && is_whitespace(text[pos])) ++pos;
  if (pos == spaces_begin) return std::nullopt;
  KeywordLine line;
  const std::size_t digits = read_number(text.substr(pos), line);
  if (digits == 0) return std::nullopt;
  line.tail = text.substr(pos + digits);
  if (!line.tail.empty() && !is_whitespace(line.tail.front())) return std::nullopt;
  return line;
}

std::optional<Command> match_approve(std::u32string_view text) {
  const std::optional<KeywordLine> line = match_keyword_line(text, APPROVE_KEYWORD);
  if (!line) return std::nullopt;
  const std::u32string word = trim(line->tail);
  if (!word.empty() && word != ALWAYS_WORD) return std::nullopt;
  return ApproveCommand{line->approval_id, !word.empty(), line->digits};
}

std::optional<Command> match_deny(std::u32string_view text) {
  const std::optional<KeywordLine> line = match_keyword_line(text, DENY_KEYWORD);
  if (!line) return std::nullopt;
  return DenyCommand{line->approval_id, encode_utf8(trim(line->tail)), line->digits};
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::size_t size = lines.size();
  for (const std::string& line : lines) size += line.size();
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += lines[i];
  }
  return joined;
}

}  // namespace

std::optional<Command> parse_command(std::string_view line) {
  // Every command starts with '@': most lines are settled without decoding them.
  if (!line.starts_with('@')) return std::nullopt;
  const std::u32string text = decode_utf8(line);
  if (std::optional<Command> approve = match_approve(text)) return approve;
  return match_deny(text);
}

ParsedDelta parse_delta(std::string_view text) {
  ParsedDelta delta;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // A final piece after the last LF is a line only when it is not empty.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    while (line.ends_with('\r')) line.remove_suffix(1);
    begin = next;

    if (line == COMMIT_LINE) {
      delta.had_commit = true;
      delta.segments.emplace_back();
    } else if (std::optional<Command> command = parse_command(line)) {
      delta.commands.push_back(std::move(*command));
    } else {
      delta.segments.back().emplace_back(line);
    }
  }
  return delta;
}

std::string merge_buffer(const std::string& buffer, const std::vector<std::string>& lines) {
  if (lines.empty()) return buffer;
  std::string body = join_lines(lines);
  if (buffer.empty()) return body;
  return buffer + "\n" + body;
}

std::string instruction_text(const std::vector<std::string>& lines) { return join_lines(lines); }

std::string instruction_text(const std::string& text) { return text; }
