/*
 * Builds child environments as NAME=value strings by filtering the entries of environ. Merging
 * first drops the names about to be set, so that ours and the new value never both appear.
 */
#include "process/environment.h"

extern char** environ;

namespace zererir::process {

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries =
      environment_without([&extra](std::string_view name, std::string_view) {
        return extra.contains(std::string(name));
      });
  for (const auto& [name, value] : extra) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<std::string> environment_without(
    const std::function<bool(std::string_view name, std::string_view value)>& leave_out) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    // An entry without an equals sign is all name with an empty value; A=b=c splits at the first
    // one, into A and b=c.
    const std::string_view value = equals == std::string_view::npos ? "" : text.substr(equals + 1);
    if (!leave_out(name, value)) entries.emplace_back(text);
  }
  return entries;
}

bool is_variable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos;
}

}  // namespace zererir::process
