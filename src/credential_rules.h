// The engine's deny rules that keep its file tools away from the daemon's credential.
#pragma once

#include <string>
#include <vector>

namespace zererir {

// The variable through which systemd names the directory of credentials it handed over.
inline constexpr const char* CREDENTIALS_DIRECTORY_VARIABLE = "CREDENTIALS_DIRECTORY";

// Deny rules for every file tool on the configuration file and, when `credentials_directory`
// is not empty, on everything below that directory. Each is denied by its path made absolute
// against our working directory and by its path with every link resolved, so neither name
// reaches it. An empty `config_path` adds nothing.
std::vector<std::string> credential_deny_rules(const std::string& config_path,
                                               const std::string& credentials_directory);

// The credentials directory systemd handed over, or empty.
std::string credentials_directory();

}  // namespace zererir
