#include "engine/options.h"

#include <cstdio>

#include "engine/engine_version.h"

namespace engine {

namespace {

// An amount of US dollars to the millionth, without trailing zeros: "0.25", "0.000175".
std::string amount_text(double amount) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6f", amount);
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

// Values that come from stored state (session id, tool names) are bound with "=" so that
// one beginning with "-" can never be taken for an option of its own.
std::vector<std::string> command_arguments(const Options& options) {
  std::vector<std::string> arguments = {
      "--output-format", "stream-json",       "--verbose",
      "--input-format",  "stream-json",       "--permission-prompt-tool",
      "stdio",           "--setting-sources", ""};
  // Always explicit: the engine's own default mode differs between its versions.
  arguments.insert(arguments.end(), {"--permission-mode", std::string(REQUIRED_PERMISSION_MODE)});
  if (!options.allowed_tools.empty()) {
    std::string joined;
    for (const auto& tool : options.allowed_tools) {
      if (!joined.empty()) joined += ",";
      joined += tool;
    }
    arguments.push_back("--allowedTools=" + joined);
  }
  if (!options.disallowed_tools.empty()) {
    std::string joined;
    for (const auto& rule : options.disallowed_tools) {
      if (!joined.empty()) joined += ",";
      joined += rule;
    }
    arguments.push_back("--disallowedTools=" + joined);
  }
  if (!options.resume.empty()) arguments.push_back("--resume=" + options.resume);
  if (!options.effort.empty()) arguments.push_back("--effort=" + options.effort);
  if (options.max_turns) arguments.push_back("--max-turns=" + std::to_string(*options.max_turns));
  if (options.max_budget_usd)
    arguments.push_back("--max-budget-usd=" + amount_text(*options.max_budget_usd));
  return arguments;
}

// A rule's path is a gitignore-style pattern; "//" opens an absolute one. The engine splits
// the list at commas outside parentheses, so commas, blanks and parentheses in a path are
// safe; "[" opens a character class and a backslash is taken for a separator, so both are
// replaced by the one-character wildcard.
std::vector<std::string> file_deny_rules(const std::string& absolute_path, bool whole_directory) {
  std::string pattern = "/";
  for (const char c : absolute_path) pattern += (c == '[' || c == ']' || c == '\\') ? '?' : c;
  if (whole_directory) pattern += pattern.ends_with('/') ? "**" : "/**";
  std::vector<std::string> rules;
  for (const char* tool : FILE_TOOLS) rules.push_back(std::string(tool) + "(" + pattern + ")");
  return rules;
}

}  // namespace engine
