#include "intake/protocol.h"

#include <cstring>

#include "base/text.h"

namespace zererir {

// The two command grammars are matched by hand on code points, since the whitespace set and
// the decimal digits are Unicode classes. Both share one shape: a keyword at the first
// position, whitespace, the whole run of digits, then a tail that either is blank or starts
// with whitespace. The approve tail may hold only the word "always"; the deny tail, trimmed,
// is the reason. The line is read in place, one code point at a time, so a long line is never
// decoded whole.

namespace {

constexpr std::string_view APPROVE_KEYWORD = "@approve";
constexpr std::string_view DENY_KEYWORD = "@deny";
constexpr std::string_view ALWAYS_WORD = "always";

// The pieces of a line that fits "keyword, whitespace, number, tail".
struct KeywordLine {
  std::int64_t approval_id = 0;
  std::string digits;
  std::string_view tail;  // every byte after the last digit
};

// Reads the run of decimal digits at the start of `text` into `line`; gives how many bytes
// it took (0 when `text` does not start with a digit). Values at or beyond ID_OUT_OF_RANGE
// stay there instead of overflowing.
std::size_t read_number(std::string_view text, KeywordLine& line) {
  std::size_t length = 0;
  std::int64_t value = 0;
  while (length < text.size()) {
    const CodePointAt c = code_point_at(text, length);
    const std::optional<int> digit = decimal_digit_value(c.code_point);
    if (!digit) break;
    if (value > (ID_OUT_OF_RANGE - *digit) / 10) {
      value = ID_OUT_OF_RANGE;
    } else {
      value = value * 10 + *digit;
    }
    if (!line.digits.empty() || *digit != 0) line.digits.push_back(static_cast<char>('0' + *digit));
    length += c.length;
  }
  if (line.digits.empty() && length > 0) line.digits = "0";
  line.approval_id = value;
  return length;
}

bool starts_with_whitespace(std::string_view text) {
  return !text.empty() && is_whitespace(code_point_at(text, 0).code_point);
}

// Matches `keyword`, one or more whitespace characters and a number at the start of `line`.
// The tail must be blank or begin with whitespace, so the number is always the whole run of
// digits and never runs into a word.
std::optional<KeywordLine> match_keyword_line(std::string_view line, std::string_view keyword) {
  if (!line.starts_with(keyword)) return std::nullopt;
  std::size_t pos = keyword.size();
  while (starts_with_whitespace(line.substr(pos))) pos += code_point_at(line, pos).length;
  if (pos == keyword.size()) return std::nullopt;
  KeywordLine matched;
  const std::size_t digits = read_number(line.substr(pos), matched);
  if (digits == 0) return std::nullopt;
  matched.tail = line.substr(pos + digits);
  if (!matched.tail.empty() && !starts_with_whitespace(matched.tail)) return std::nullopt;
  return matched;
}

std::optional<Command> match_approve(std::string_view line) {
  const std::optional<KeywordLine> matched = match_keyword_line(line, APPROVE_KEYWORD);
  if (!matched) return std::nullopt;
  const std::string word = trim_utf8(matched->tail);
  if (!word.empty() && word != ALWAYS_WORD) return std::nullopt;
  return ApproveCommand{matched->approval_id, !word.empty(), matched->digits};
}

std::optional<Command> match_deny(std::string_view line) {
  const std::optional<KeywordLine> matched = match_keyword_line(line, DENY_KEYWORD);
  if (!matched) return std::nullopt;
  return DenyCommand{matched->approval_id, trim_utf8(matched->tail), matched->digits};
}

// Calls visitor.commit(), visitor.command(Command&&) or visitor.text_line(begin, length) for
// each line of `text` in order, and hands the visitor back. A final empty piece (text ending in LF)
// is no line; a text line is given as its position in `text` without its trailing CRs. The visitor
// may change the bytes of `text` before the line it is given, never those after it.
template <typename Visitor>
Visitor visit_lines_into(std::string_view text, Visitor visitor) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(begin, end - begin);
    while (line.ends_with('\r')) line.remove_suffix(1);

    if (line == COMMIT_LINE) {
      visitor.commit();
    } else if (std::optional<Command> command = parse_command(line)) {
      visitor.command(std::move(*command));
    } else {
      visitor.text_line(begin, line.size());
    }
    begin = next;
  }
  return visitor;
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
  if (std::optional<Command> approve = match_approve(line)) return approve;
  return match_deny(line);
}

ParsedDelta parse_delta(std::string_view text) {
  struct Visitor {
    std::string_view text;
    ParsedDelta delta;
    void commit() {
      delta.had_commit = true;
      delta.segments.emplace_back();
    }
    void command(Command&& command) { delta.commands.push_back(std::move(command)); }
    void text_line(std::size_t begin, std::size_t length) {
      delta.segments.back().emplace_back(text.substr(begin, length));
    }
  };
  return std::move(visit_lines_into(text, Visitor{text, {}}).delta);
}

DeltaTexts take_delta(std::string text) {
  // The lines kept are moved down over the lines dropped (commit lines, commands, the LFs and
  // CRs that end them), so every segment ends up as one run of bytes of `text`, its lines
  // joined by LF. A line never moves past its own start, so bytes not yet read stay put.
  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool has_lines = false;
  };
  struct Visitor {
    std::string& text;
    DeltaTexts delta;
    std::vector<Run> runs = {Run{}};
    std::size_t written = 0;
    void commit() {
      delta.had_commit = true;
      runs.push_back(Run{written, written, false});
    }
    void command(Command&& command) { delta.commands.push_back(std::move(command)); }
    void text_line(std::size_t begin, std::size_t length) {
      Run& run = runs.back();
      if (run.has_lines) text[written++] = '\n';
      if (written != begin) std::memmove(text.data() + written, text.data() + begin, length);
      written += length;
      run.end = written;
      run.has_lines = true;
    }
  };
  Visitor visitor = visit_lines_into(text, Visitor{text, {}});
  DeltaTexts delta = std::move(visitor.delta);
  const std::vector<Run>& runs = visitor.runs;

  // The longest segment keeps the storage of `text`; the others are copied out of it first.
  std::size_t longest = runs.size();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].has_lines &&
        (longest == runs.size() ||
         runs[i].end - runs[i].begin > runs[longest].end - runs[longest].begin))
      longest = i;
  }
  delta.segments.resize(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (runs[i].has_lines && i != longest)
      delta.segments[i] = text.substr(runs[i].begin, runs[i].end - runs[i].begin);
  }
  if (longest != runs.size()) {
    text.resize(runs[longest].end);
    text.erase(0, runs[longest].begin);
    delta.segments[longest] = std::move(text);
  }
  return delta;
}

std::string merge_buffer(const std::string& buffer, const std::vector<std::string>& lines) {
  if (lines.empty()) return buffer;
  return merge_buffer(buffer, std::optional<std::string>(join_lines(lines)));
}

std::string merge_buffer(const std::string& buffer, std::optional<std::string> segment) {
  if (!segment) return buffer;
  if (buffer.empty()) return std::move(*segment);
  return buffer + "\n" + *segment;
}

}  // namespace zererir
