// The configuration file: its keys, their conversion and validation, and ConfigError.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zererir {

inline constexpr std::string_view DEFAULT_CONFIG_PATH = "/etc/lumora/config.json";

// Every problem with the configuration, as one complete message.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What "@approve N always" keeps: the tool's name, or a rule for what was approved.
enum class AlwaysScope { tool, command };

// The validated configuration; read-only once built.
struct Config {
  std::string workspace;                  // absolute, existing directory, in normal form
  std::string endpoint;                   // begins with http:// or https://
  std::string model;                      // not empty
  std::string auth_key;                   // credential; never logged, shown or stored
  std::int64_t approve_timeout_min = 30;  // at least 1
  double debounce_seconds = 3;            // finite, 0 or more
  std::string effort;
  std::string cli_path;
  // The notification program and its arguments, run without a shell; empty: no notifications.
  // The program is an absolute path or a name looked up on PATH.
  std::vector<std::string> notify_command;
  // The limits of a run; none when absent or null. Turns and the cost limit hold per
  // instruction, the time-out across an instruction's attempts without the approval waits and
  // the pauses between attempts, the daily cap per local calendar day over everything.
  std::optional<std::int64_t> max_turns;                // at least 1
  std::optional<double> max_cost_usd;                   // more than 0
  std::optional<std::int64_t> instruction_timeout_min;  // at least 1
  std::optional<double> daily_cost_usd;                 // more than 0
  // Approval rules, each a tool name with an optional specifier in parentheses (the
  // engine's syntax). Allowed ones run without asking, denied ones are refused without
  // asking, and revoked ones leave the always-allow list at start and are not added again.
  AlwaysScope always_scope = AlwaysScope::tool;
  std::vector<std::string> allow_rules;
  std::vector<std::string> deny_rules;
  std::vector<std::string> revoke_always;
  // The Prometheus textfile the daemon keeps its metrics in: an absolute path outside the
  // workspace in an existing directory; empty: no metrics.
  std::string metrics_file;
  std::string config_path;  // the path text load() received, unchanged

  // Reads, parses and validates the file; throws ConfigError.
  static Config load(const std::string& path = std::string(DEFAULT_CONFIG_PATH));
  // Converts and validates an already parsed object; throws ConfigError.
  static Config from_dict(const nlohmann::json& data, const std::string& path = "");
};

}  // namespace zererir
