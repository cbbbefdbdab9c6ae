#include "protocol.h"

// Placeholder bodies: the grammar is being written.
std::optional<Command> parse_command(std::string_view) { return std::nullopt; }
ParsedDelta parse_delta(std::string_view) { return {}; }
std::string merge_buffer(const std::string& buffer, const std::vector<std::string>&) {
  return buffer;
}
std::string instruction_text(const std::vector<std::string>&) { return ""; }
std::string instruction_text(const std::string& text) { return text; }
