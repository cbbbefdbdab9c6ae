// The grammar of the lines appended to instructions.md: the commit line, the approval
// commands and instruction text. Pure functions without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

inline constexpr std::string_view COMMIT_LINE = "---";

// An approval id as written in a command. Ids too long for 64 bits saturate to
// ID_OUT_OF_RANGE, which no approval can carry; `digits` keeps the id as written
// (ASCII digits) for messages.
inline constexpr std::int64_t ID_OUT_OF_RANGE = INT64_MAX;

struct ApproveCommand {
  std::int64_t approval_id = 0;
  bool always = false;
  std::string digits;
};

struct DenyCommand {
  std::int64_t approval_id = 0;
  std::string reason;
  std::string digits;
};

using Command = std::variant<ApproveCommand, DenyCommand>;

// What one decoded chunk of complete lines carries. `segments` always holds one more
// segment than there were commit lines.
struct ParsedDelta {
  std::vector<Command> commands;
  std::vector<std::vector<std::string>> segments = {{}};
  bool had_commit = false;
};

// Classifies one line (UTF-8, no LF): an approve or deny command, or nothing for text.
std::optional<Command> parse_command(std::string_view line);

// Splits decoded text at LF into commands and the instruction lines between commit lines.
ParsedDelta parse_delta(std::string_view text);

// Appends lines to the uncommitted buffer, joined with LF.
std::string merge_buffer(const std::string& buffer, const std::vector<std::string>& lines);

// The instruction text of a segment: its lines joined with LF; a text is returned as it is.
std::string instruction_text(const std::vector<std::string>& lines);
std::string instruction_text(const std::string& text);
