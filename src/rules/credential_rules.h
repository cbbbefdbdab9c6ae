// The names of the variables that carry credentials, and the engine's deny rules that keep its
// file tools away from the daemon's credential.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace zererir {

// The variable through which systemd names the directory of credentials it handed over.
inline constexpr const char* CREDENTIALS_DIRECTORY_VARIABLE = "CREDENTIALS_DIRECTORY";
// The variable through which a run hands the engine its model endpoint's credential.
inline constexpr std::string_view ENGINE_CREDENTIAL_VARIABLE = "ANTHROPIC_AUTH_TOKEN";
// Every variable that carries a credential or names where credentials lie: those the engine
// takes a credential from, and systemd's. The programs the daemon starts besides the engine
// (notification commands) inherit none of them.
inline constexpr std::array<std::string_view, 4> CREDENTIAL_VARIABLES = {
    ENGINE_CREDENTIAL_VARIABLE, "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN",
    CREDENTIALS_DIRECTORY_VARIABLE};

// Whether `name` is one of CREDENTIAL_VARIABLES.
bool is_credential_variable(std::string_view name);

// The entry through which a Kubernetes secret volume points at its current content.
inline constexpr std::string_view SECRET_VOLUME_DATA_LINK = "..data";

// The directory of the configuration file when it is a Kubernetes secret volume (it holds a
// SECRET_VOLUME_DATA_LINK entry), else empty.
std::string secret_volume_directory(const std::string& config_path);

// Deny rules for every file tool on the configuration file and, when `credentials_directory`
// is not empty, on everything below that directory; on everything below the configuration's
// directory too when that is a secret volume. Each is denied by its path made absolute
// against our working directory and by its path with every link resolved, so neither name
// reaches it. An empty `config_path` adds nothing.
std::vector<std::string> credential_deny_rules(const std::string& config_path,
                                               const std::string& credentials_directory);

// The credentials directory systemd handed over, or empty.
std::string credentials_directory();

}  // namespace zererir
