// One engine attempt of an instruction: the options and environment the engine is started
// with, its messages as the log shows them, the audit of tool uses that ran without asking,
// the limit of its running time, and the session it continues or starts.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "approval/approval_gate.h"
#include "config/config.h"
#include "engine/options.h"
#include "engine/run.h"
#include "record/events.h"
#include "record/output.h"
#include "record/state.h"
#include "run/instruction_limits.h"

namespace zererir {

// Code points of a command shown in a tool summary.
inline constexpr std::size_t COMMAND_PREVIEW_LIMIT = 60;
// Before the summary of a tool use that ran without a permission request.
inline constexpr std::string_view UNASKED_TOOL_USE_PREFIX = "未经审批执行：";
// The program the daemon's engine runs its shell commands through; it ships with the daemon.
inline constexpr std::string_view ENGINE_SHELL_PROGRAM = "zererir-shell";
// The engine's variable that names the program its shell commands run through.
inline constexpr std::string_view ENGINE_SHELL_PREFIX_VARIABLE = "CLAUDE_CODE_SHELL_PREFIX";
// The credential placed in the engine's environment when none is configured.
inline constexpr std::string_view ABSENT_CREDENTIALS = "absent-credentials";
// The failure kind of an error result and of failures that are not the engine client's.
inline constexpr std::string_view GENERIC_FAILURE_KIND = "RuntimeError";
// The result subtypes of the engine's own turn and budget limits.
inline constexpr std::string_view MAX_TURNS_SUBTYPE = "error_max_turns";
inline constexpr std::string_view MAX_BUDGET_SUBTYPE = "error_max_budget_usd";

// The attempt's stream ended and its result, if any, carried no error; `detail` is the
// done entry's count of turns, empty when no result arrived.
struct AttemptDone {
  std::string detail;
};
// The engine's result carried its error flag; `detail` is _result_error_detail().
struct AttemptErrorResult {
  std::string detail;
};
// The attempt failed: the failure's kind name and its text, fit for output.log.
struct AttemptFailure {
  std::string kind;
  std::string text;
};
// The attempt ended on a limit: the engine's turn or budget limit, or the instruction's
// running time.
struct AttemptLimitReached {
  Limit limit;
};
// How one engine attempt ended.
using AttemptOutcome =
    std::variant<AttemptDone, AttemptErrorResult, AttemptFailure, AttemptLimitReached>;

// The running time of an attempt from its start: the wall clock less the time approval waits
// were open meanwhile, which a person, not the engine, took. `gate` must outlive the clock.
class TimeExcludingApprovals {
 public:
  explicit TimeExcludingApprovals(const ApprovalGate& gate)
      : _gate(gate), _started(std::chrono::steady_clock::now()), _waited(gate.waiting_time()) {}

  InstructionLimits::Duration running() const {
    return (std::chrono::steady_clock::now() - _started) - (_gate.waiting_time() - _waited);
  }
  bool approval_open() const { return _gate.waiting(); }

 private:
  const ApprovalGate& _gate;
  const std::chrono::steady_clock::time_point _started;
  const std::chrono::steady_clock::duration _waited;
};

// Whether a failure is the stop of the daemon rather than a failed attempt: the stop leaves
// the instruction current. A save that gave up for a pending interrupt is that stop too.
bool is_stop(const asio::cancellation_state& cancellation, const std::exception& error);

// The references must outlive the attempt. One object serves every attempt of the worker, one
// at a time; what it keeps (the result, the audit's notes) is of the last one.
class Attempt {
 public:
  Attempt(const Config& config, State& state, std::string state_path, const Output& output,
          ApprovalGate& gate, Events& events);

  // One engine run of `prompt` with at most `budget` to spend and `time_left` of running
  // time (the approval waits not counted): consumes its stream and records the session. A
  // stop of the daemon passes through as the cancellation it is; every other failure is the
  // outcome. `prompt` is only read before the first suspension, when the run takes its own
  // copy.
  asio::awaitable<AttemptOutcome> run(const std::string& prompt, std::optional<double> budget,
                                      std::optional<InstructionLimits::Duration> time_left);

  // The result message of the last run, if one arrived.
  const std::optional<engine::ResultMessage>& result() const { return _last_result; }
  // Whether the last run's total_cost_usd was the session's whole cost (a resumed session on
  // an engine that reports it so), known once its result came.
  bool reports_session_cost() const { return _reports_session_cost; }
  // Whether an approval wait of the last run timed out: the instruction then fails for good,
  // whatever the run reported.
  bool approval_timed_out() const { return _approval_timed_out; }

  // The program every shell command of the engine runs through, which takes the credential
  // out of its environment; empty: the engine's own shell (tests with a fake engine).
  std::string engine_shell;

  // Internal steps and state, public only so that tests can drive and inspect them.

  // The detail of an error result in _last_result: its text, else its error texts joined
  // with "; ", else a fixed text.
  std::string _result_error_detail() const;
  // The variables added to the engine's environment: the endpoint, the credential (a
  // placeholder when none is configured), the model for every tier, switches that keep the
  // engine from reaching out on its own, and the shell prefix that keeps the credential from
  // the commands it runs.
  std::map<std::string, std::string> _build_env() const;
  // The options of one attempt, from the configuration, the session and the always-allow
  // list as they are now, with `budget` as the engine's spend limit; the permission callback
  // is _can_use_tool.
  engine::Options _build_options(const std::string& prompt,
                                 std::optional<double> budget = std::nullopt);
  // The one-line summary of a tool use in the log and in approval requests.
  static std::string _tool_summary(std::string_view name, const nlohmann::ordered_json& input);
  // Stores and logs the session id of _last_result when it is new.
  void _record_session();

  std::optional<engine::ResultMessage> _last_result;

 private:
  // Logs assistant texts and tool uses, keeps the result, audits tool results.
  void _handle_message(const engine::Message& message);
  // Logs the tool uses among `results` that ran without a permission request.
  void _audit_tool_results(const engine::ToolResultMessage& results);
  // The permission callback of every run: notes the request for the audit, then hands it
  // to the gate with the tool use's summary.
  asio::awaitable<engine::PermissionVerdict> _can_use_tool(std::string tool_name,
                                                           nlohmann::ordered_json input,
                                                           engine::PermissionContext context);

  const Config& config;
  State& state;
  const std::string state_path;
  const Output& output;
  ApprovalGate& gate;
  Events& events;
  const std::string workspace;
  // For the audit of tool uses that ran without asking, per attempt: the tool uses seen and
  // not yet finished (by id) and the ids a permission request was made for. The tools the run
  // was started with as allowed are the gate's handed rules.
  std::map<std::string, engine::ToolUseBlock> _open_tool_uses;
  std::set<std::string> _asked_tool_use_ids;
  bool _reports_session_cost = false;
  bool _approval_timed_out = false;
};

}  // namespace zererir
