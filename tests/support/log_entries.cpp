/*
 * Turns log text into entries that tests can compare. Each line from lines_of either opens an
 * entry, losing its timestamp, or is appended to the entry before it. A last pass masks the
 * running time in usage entries.
 */
#include "support/log_entries.h"

#include "support/files.h"

namespace zererir {

namespace {

// "[YYYY-MM-DD HH:MM:SS]"
constexpr std::size_t TIMESTAMP_WIDTH = 21;

// Whether `line` begins with a timestamp and a blank, as every entry of the log does.
bool starts_entry(const std::string& line) {
  if (line.size() < TIMESTAMP_WIDTH + 1 || line[0] != '[' || line[TIMESTAMP_WIDTH - 1] != ']' ||
      line[TIMESTAMP_WIDTH] != ' ')
    return false;
  for (std::size_t i = 1; i < TIMESTAMP_WIDTH - 1; ++i) {
    const char c = line[i];
    // In "[2024-01-02 03:04:05] x", 5 and 8 are dashes, 11 a blank, 14 and 17 colons; the rest
    // must be digits, with no range check.
    const bool separator = i == 5 || i == 8 || i == 11 || i == 14 || i == 17;
    if (separator ? c != (i < 11 ? '-' : i == 11 ? ' ' : ':') : !(c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> log_entries(const std::string& log_text) {
  std::vector<std::string> entries;
  for (const std::string& line : lines_of(log_text)) {
    if (starts_entry(line))
      entries.push_back(line.substr(TIMESTAMP_WIDTH + 1));
    else if (!entries.empty())
      entries.back() += "\n" + line;
    else
      entries.push_back(line);
  }
  const std::string usage = "[系统] 用量：";
  const std::string elapsed = "，用时 ";
  for (std::string& entry : entries) {
    const std::size_t at = entry.find(elapsed);
    // Cuts everything after the marker, continuation lines included.
    if (entry.starts_with(usage) && at != std::string::npos)
      entry.replace(at + elapsed.size(), std::string::npos, "…");
  }
  return entries;
}

}  // namespace zererir
