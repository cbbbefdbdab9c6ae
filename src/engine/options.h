// What a run is started with, and the permission callback's contract.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace engine {

// The answer to one permission request. allow: the tool runs with its input unchanged.
// deny: the model receives `message`; with `interrupt` the engine also stops the turn and
// ends the run with an error result.
struct PermissionVerdict {
  bool allow = false;
  std::string message;
  bool interrupt = false;

  static PermissionVerdict allowed() { return {true, "", false}; }
  static PermissionVerdict denied(std::string message, bool interrupt = false) {
    return {false, std::move(message), interrupt};
  }
};

// What else the engine says about a permission request; callers may ignore it.
struct PermissionContext {
  std::string request_id;
  std::string tool_use_id;
  nlohmann::ordered_json suggestions = nlohmann::ordered_json::array();
  // Why the engine asks although a rule it was given may allow the use: the path outside its
  // working directories the use reaches ("blocked_path"), and its own caution in words
  // ("decision_reason"). Empty when the request carries none.
  std::string blocked_path;
  std::string decision_reason;

  // Whether the engine said why it asks.
  bool engine_cautious() const { return !blocked_path.empty() || !decision_reason.empty(); }
};

// Called once per permission request, each call a coroutine of its own on the run's
// executor; several may be outstanding at once. It may wait as long as it likes. When the
// run ends or is cancelled meanwhile, the call is cancelled at its next suspension point
// (asio terminal cancellation) and its verdict, if any, is dropped. An exception from it
// fails the run (ErrorKind::callback).
using PermissionCallback = std::function<asio::awaitable<PermissionVerdict>(
    std::string tool_name, nlohmann::ordered_json input, PermissionContext context)>;

struct Options {
  std::string prompt;                              // sent whole as the one user message
  std::string working_directory;                   // empty: the daemon's own
  std::map<std::string, std::string> environment;  // added to (and overriding) ours
  std::vector<std::string> allowed_tools;          // run without asking the callback
  std::vector<std::string> disallowed_tools;       // deny rules; they win over allowed_tools
  PermissionCallback can_use_tool;                 // empty: every request is denied
  std::string resume;                              // session id to continue; empty: new session
  std::string effort;                              // low, medium, high, xhigh, max; empty: default
  std::string executable;                          // empty: `claude` found on PATH
  std::optional<std::int64_t> max_turns;           // the engine's --max-turns; none: no limit
  std::optional<double> max_budget_usd;            // the engine's --max-budget-usd; none: no limit
};

// The engine's arguments (without the program name) for these options.
std::vector<std::string> command_arguments(const Options& options);

// The file tools a deny rule has to name one by one: the engine applies a rule only to the
// tool it names.
inline constexpr const char* FILE_TOOLS[] = {"Read",         "Write", "Edit", "MultiEdit",
                                             "NotebookEdit", "Glob",  "Grep"};

// Deny rules that keep every file tool away from `absolute_path` (a file) or, with
// `whole_directory`, from everything below it. Characters the rules cannot carry literally
// ("[", "]", "\\") stand as "?", which matches any one character: the rules may cover a
// little more than the path, never less.
std::vector<std::string> file_deny_rules(const std::string& absolute_path, bool whole_directory);

}  // namespace engine
