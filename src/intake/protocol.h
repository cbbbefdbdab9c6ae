// The grammar of the lines appended to instructions.md: the commit line, the approval
// commands and instruction text. Pure functions without state; none of them fails on any input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zererir {

inline constexpr std::string_view COMMIT_LINE = "---";

// Approval ids are written as a run of decimal digits of any length. An id of
// ID_OUT_OF_RANGE or more (too long for 64 bits among them) becomes ID_OUT_OF_RANGE, a value
// the approval counter never issues, so such a command names no approval and never wraps onto
// a small id. `digits` keeps the id as written, in ASCII digits without leading zeros ("0" for
// an id of zeros only), for messages such as "#12345678901234567890123".
inline constexpr std::int64_t ID_OUT_OF_RANGE = INT64_MAX;

// "@approve N" or "@approve N always".
struct ApproveCommand {
  std::int64_t approval_id = 0;
  bool always = false;
  std::string digits;
};

// "@deny N" or "@deny N reason"; `reason` is trimmed and may be empty.
struct DenyCommand {
  std::int64_t approval_id = 0;
  std::string reason;
  std::string digits;
};

using Command = std::variant<ApproveCommand, DenyCommand>;

// What one decoded chunk of complete lines carries. `segments` is never empty and always
// holds one more segment than there were commit lines; no segment holds a commit line or a
// command line; `had_commit` is true exactly when there was a commit line.
struct ParsedDelta {
  std::vector<Command> commands;
  std::vector<std::vector<std::string>> segments = {{}};
  bool had_commit = false;
};

// Classifies one line (UTF-8, no LF; trailing CRs are allowed, they count as whitespace): an
// approve or deny command, or nothing when the line is instruction text.
std::optional<Command> parse_command(std::string_view line);

// Splits decoded text at LF into the commands it carries and the instruction lines between
// commit lines. A final empty piece (text ending in LF) is no line; each line loses its
// trailing CRs.
ParsedDelta parse_delta(std::string_view text);

// What one chunk of complete lines carries, with each segment's lines already joined with LF
// (nothing for a segment without lines). `commands`, the number of segments and `had_commit`
// are those of parse_delta.
struct DeltaTexts {
  std::vector<Command> commands;
  std::vector<std::optional<std::string>> segments;
  bool had_commit = false;
};

// parse_delta with the segments' texts built inside the storage of `text` itself, so a large
// chunk is not copied line by line and joined again.
DeltaTexts take_delta(std::string text);

// Appends lines to the uncommitted buffer, joined with LF; no lines leave it unchanged.
std::string merge_buffer(const std::string& buffer, const std::vector<std::string>& lines);

// merge_buffer for a segment whose lines are joined already; nothing leaves the buffer as it is.
std::string merge_buffer(const std::string& buffer, std::optional<std::string> segment);

}  // namespace zererir
