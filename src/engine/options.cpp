#include "engine/options.h"

#include "engine/engine_version.h"

namespace engine {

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
  if (!options.resume.empty()) arguments.push_back("--resume=" + options.resume);
  if (!options.effort.empty()) arguments.push_back("--effort=" + options.effort);
  return arguments;
}

}  // namespace engine
