#include "rules/credential_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/options.h"

namespace zererir {

namespace {

// The path made absolute and normal, and the same with its links resolved, once each.
std::vector<std::string> names_of(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<std::string> names;
  std::error_code error;
  const fs::path absolute = fs::absolute(path, error).lexically_normal();
  if (error) return names;
  names.push_back(absolute.string());
  const fs::path resolved = fs::weakly_canonical(absolute, error);
  if (!error && resolved != absolute) names.push_back(resolved.string());
  return names;
}

}  // namespace

std::string secret_volume_directory(const std::string& config_path) {
  namespace fs = std::filesystem;
  if (config_path.empty()) return "";
  std::error_code error;
  const fs::path directory = fs::absolute(config_path, error).lexically_normal().parent_path();
  if (error) return "";
  struct stat info {};
  if (::lstat((directory / SECRET_VOLUME_DATA_LINK).c_str(), &info) != 0) return "";
  return directory.string();
}

std::vector<std::string> credential_deny_rules(const std::string& config_path,
                                               const std::string& credentials_directory) {
  std::vector<std::string> rules;
  const auto add = [&rules](const std::string& path, bool whole_directory) {
    if (path.empty()) return;
    for (const std::string& name : names_of(path)) {
      for (std::string& rule : engine::file_deny_rules(name, whole_directory))
        if (std::find(rules.begin(), rules.end(), rule) == rules.end())
          rules.push_back(std::move(rule));
    }
  };
  add(config_path, false);
  add(credentials_directory, true);
  // A Kubernetes secret volume: the kubelet swaps "..data" for a new directory at every
  // rotation, so a file denied by its resolved name now is readable under the next one.
  // The whole directory is denied instead, whatever it holds later.
  if (const std::string directory = secret_volume_directory(config_path); !directory.empty())
    add(directory, true);
  return rules;
}

bool is_credential_variable(std::string_view name) {
  return std::find(CREDENTIAL_VARIABLES.begin(), CREDENTIAL_VARIABLES.end(), name) !=
         CREDENTIAL_VARIABLES.end();
}

std::string credentials_directory() {
  const char* value = std::getenv(CREDENTIALS_DIRECTORY_VARIABLE);
  return value != nullptr ? value : "";
}

}  // namespace zererir
