// The line grammar on any text: it never fails, and every line ends up as exactly one of a
// commit line, a command or an instruction line, in a segment between commit lines; the
// in-place form agrees with it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "intake/protocol.h"

using namespace zererir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = sanitize_utf8(std::string(reinterpret_cast<const char*>(data), size));
  const ParsedDelta delta = parse_delta(text);

  std::size_t lines = 0, commits = 0;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string_view line = std::string_view(text).substr(begin, end - begin);
    while (line.ends_with('\r')) line.remove_suffix(1);
    ++lines;
    commits += line == COMMIT_LINE;
    begin = end + 1;
  }
  std::size_t segment_lines = 0;
  for (const auto& segment : delta.segments) {
    for (const std::string& line : segment) {
      if (line == COMMIT_LINE || parse_command(line)) __builtin_trap();
      ++segment_lines;
    }
  }
  if (delta.segments.size() != commits + 1 || delta.had_commit != (commits > 0) ||
      segment_lines + commits + delta.commands.size() != lines)
    __builtin_trap();
  const std::string merged = merge_buffer("buffer", delta.segments.front());
  if (!merged.starts_with("buffer")) __builtin_trap();

  // The in-place form the watcher uses gives the same commands and the same joined segments.
  const DeltaTexts texts = take_delta(text);
  if (texts.commands.size() != delta.commands.size() || texts.had_commit != delta.had_commit ||
      texts.segments.size() != delta.segments.size())
    __builtin_trap();
  for (std::size_t i = 0; i < texts.segments.size(); ++i) {
    const bool has_lines = !delta.segments[i].empty();
    if (texts.segments[i].has_value() != has_lines) __builtin_trap();
    if (has_lines && *texts.segments[i] != merge_buffer("", delta.segments[i])) __builtin_trap();
  }
  return 0;
}
