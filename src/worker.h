// The worker: runs accepted instructions one at a time as engine runs, with retries and one
// continued engine session, and keeps status.json current. Its approval gate (approval_gate.h)
// answers the runs' permission requests and applies the approval commands.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "approval_gate.h"
#include "config.h"
#include "daily_cap.h"
#include "engine/options.h"
#include "engine/run.h"
#include "instruction_limits.h"
#include "output.h"
#include "protocol.h"
#include "protocol_guard.h"
#include "queue.h"
#include "state.h"

namespace zererir {

inline constexpr int RETRY_INTERVAL = 10;  // seconds between a failed attempt and the next
inline constexpr int MAX_ATTEMPTS = 5;     // attempts per instruction, the first included
// Tries at recording an instruction's end (or its return to the queue) when the state will not
// save, and the seconds between them, before the daemon halts.
inline constexpr int RECORD_TRIES = 5;
inline constexpr int RECORD_RETRY_INTERVAL = 3;
// Code points of the current instruction's text shown in status.json.
inline constexpr std::size_t CURRENT_LABEL_LIMIT = 50;
// Code points of a command shown in a tool summary.
inline constexpr std::size_t COMMAND_PREVIEW_LIMIT = 60;
// The tools the engine is always allowed to run without asking; the audit of unasked tool
// uses leaves them out.
inline constexpr std::array<std::string_view, 4> AUTO_APPROVED_TOOLS = {"Read", "Glob", "Grep",
                                                                        "LS"};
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

class Metrics;
class Notifier;

// The references must outlive the worker. All members run on the daemon's one event loop.
class Worker {
 public:
  Worker(const Config& config, State& state, std::string state_path, const Output& output,
         TaskQueue& task_queue);

  // The worker loop; never returns by itself, ends by cancellation or an escaping failure.
  asio::awaitable<void> run();

  // Ends the wait of an idle worker, which then looks at the queue; the queue's on_push.
  void wake() {
    if (_idle_timer) _idle_timer->cancel();
  }

  // Applies an approval command through the gate; called by the watcher's poll, never
  // suspends.
  void handle_command(const Command& command) { gate.handle_command(command); }

  // The approval gate of every run: the permission requests' verdicts, the approval waits,
  // their decisions and their time-out.
  ApprovalGate gate;
  // The gate's: told of approval requests and time-outs when set; must outlive the worker.
  Notifier*& notifier = gate.notifier;
  // Counts attempts, retries, engine runs and unasked tool uses, and follows the worker's
  // state, when set (the gate's too); must outlive the worker.
  Metrics*& metrics = gate.metrics;

  // The program every shell command of the engine runs through, which takes the credential
  // out of its environment; empty: the engine's own shell (tests with a fake engine).
  std::string engine_shell;

  // The workspace's spend per day against daily_cost_usd.
  DailyCap daily_cap;

  // The pauses, real by default; tests shorten them.
  std::chrono::milliseconds retry_interval{RETRY_INTERVAL * 1000};
  std::chrono::milliseconds record_retry_interval{RECORD_RETRY_INTERVAL * 1000};
  // How often an idle worker looks at the queue by itself; none: only when woken.
  std::optional<std::chrono::milliseconds> idle_poll;
  // How long one minute of instruction_timeout_min lasts; tests shorten it.
  std::chrono::milliseconds limit_minute{std::chrono::minutes(1)};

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
  // "指令 #N：" and the start of the current instruction, for status.json; none when idle.
  std::optional<std::string> _current_label() const;
  // The gate's steps, as operations of the worker.
  std::optional<std::string> _protocol_write_target(const nlohmann::ordered_json& input) const {
    return protocol_write_target(workspace, input);
  }
  void _apply_decision(std::int64_t approval_id, ApprovalDecision decision,
                       const std::string& reason, bool always = false) {
    gate.apply_decision(approval_id, decision, reason, always);
  }
  void _remove_approval(std::int64_t approval_id) { gate.remove_approval(approval_id); }

  // The result message of the current attempt, if one arrived.
  std::optional<engine::ResultMessage> _last_result;

 private:
  // Runs the current instruction, `instruction_id`: attempts until one ends it (done, a
  // time-out of an approval, a limit, or the last failure), logging each failure and pausing
  // before the next attempt. Once the day's spend is used up, it goes back to the queue with
  // what it has used (kept in its entry), and goes on from there when it runs again. Its text
  // is read from state.current, the one copy the daemon keeps.
  asio::awaitable<void> _execute(std::int64_t instruction_id);
  // Runs `write`, the queue's record of the end of `instruction_id` or of its return to the
  // queue (`record` names which in the texts). A save that fails leaves the instruction
  // current: it is tried again after record_retry_interval, without another engine run, and
  // after RECORD_TRIES the daemon halts (Halt, naming the error). Any other failure passes.
  asio::awaitable<void> _record_end(std::int64_t instruction_id, std::string_view record,
                                    std::function<void()> write);
  // One engine run of `prompt` with at most `budget` to spend and `time_left` of running
  // time (the approval waits not counted): consumes its stream and records the session. A
  // stop of the daemon passes through as the cancellation it is; every other failure is the
  // outcome. `prompt` is only read before the first suspension, when the run takes its own
  // copy.
  asio::awaitable<AttemptOutcome> _attempt(const std::string& prompt, std::optional<double> budget,
                                           std::optional<InstructionLimits::Duration> time_left);
  // What the attempt that just ended cost: its result's figure (less what the session had
  // cost before, when the engine reports the session's whole cost and that is known); none
  // when no figure came. The figure is remembered as the session's cost.
  std::optional<double> _attempt_cost();
  // The turns of the attempt that just ended, as the engine counts them; at its turn limit
  // the engine counts the turn it did not start, which is left out.
  std::int64_t _attempt_turns() const;
  // Remembers what the session has cost in all, the base of its next resumed run's figure;
  // kept in the state only while a cost limit is configured. None: not known.
  void _remember_session_cost(std::optional<double> total);
  // While today's spend has reached the daily cap: says so, waits for the next day and says
  // it goes on.
  asio::awaitable<void> _wait_for_the_next_day();
  // Logs assistant texts and tool uses, keeps the result, audits tool results.
  void _handle_message(const engine::Message& message);
  // Logs the tool uses among `results` that ran without a permission request.
  void _audit_tool_results(const engine::ToolResultMessage& results);
  // Rewrites status.json with `state_name` and the current queue and approvals.
  void _write_status(std::string_view state_name);
  // Waits while the queue is empty: until wake(), or until idle_poll has passed.
  asio::awaitable<void> _wait_for_work();

  // The permission callback of every run: notes the request for the audit, then hands it
  // to the gate with the tool use's summary.
  asio::awaitable<engine::PermissionVerdict> _can_use_tool(std::string tool_name,
                                                           nlohmann::ordered_json input,
                                                           engine::PermissionContext context);

  const Config& config;
  State& state;
  const std::string state_path;
  const Output& output;
  TaskQueue& task_queue;
  const std::string workspace;
  // The instruction the worker last started; reset when it finds the queue empty, so that
  // "idle" is written once.
  std::optional<std::int64_t> _current_id;
  // What _wait_for_work() waits on; wake() cancels it. Made by the first wait, on the
  // worker's executor.
  std::optional<asio::steady_timer> _idle_timer;
  // For the audit of tool uses that ran without asking, per attempt: the tool uses seen and
  // not yet finished (by id) and the ids a permission request was made for. The tools the run
  // was started with as allowed are the gate's handed rules.
  std::map<std::string, engine::ToolUseBlock> _open_tool_uses;
  std::set<std::string> _asked_tool_use_ids;
  // Whether the last run's total_cost_usd was the session's whole cost, and that cost as of
  // the session's last result.
  bool _run_reports_session_cost = false;
  std::optional<double> _session_cost;
};

}  // namespace zererir
