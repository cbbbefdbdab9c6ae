// The worker: runs accepted instructions one at a time as engine runs, with retries and one
// continued engine session, keeps status.json current, and holds the tool approval gate
// (the permission callback and the approval commands).
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "approval_wait.h"
#include "config.h"
#include "engine/messages.h"
#include "engine/options.h"
#include "output.h"
#include "protocol.h"
#include "queue.h"
#include "state.h"

inline constexpr int RETRY_INTERVAL = 10;  // seconds between a failed attempt and the next
inline constexpr int MAX_ATTEMPTS = 5;     // attempts per instruction, the first included
inline constexpr double IDLE_POLL = 0.5;   // seconds between two looks at an empty queue
// The tool-input members the protocol-file guard examines, in this order.
inline constexpr std::array<std::string_view, 2> _WRITE_TARGET_KEYS = {"file_path",
                                                                       "notebook_path"};
inline constexpr std::size_t CURRENT_LABEL_LIMIT = 50;
inline constexpr std::size_t COMMAND_PREVIEW_LIMIT = 60;
// The tools the engine is always allowed to run without asking; the audit of unasked tool
// uses leaves them out.
inline constexpr std::array<std::string_view, 4> AUTO_APPROVED_TOOLS = {"Read", "Glob", "Grep",
                                                                        "LS"};
// Before the summary of a tool use that ran without a permission request.
inline constexpr std::string_view UNASKED_TOOL_USE_PREFIX = "未经审批执行：";
// The credential placed in the engine's environment when none is configured.
inline constexpr std::string_view ABSENT_CREDENTIALS = "absent-credentials";
// The failure kind of an error result and of failures that are not the engine client's.
inline constexpr std::string_view GENERIC_FAILURE_KIND = "RuntimeError";

class Notifier;

// The references must outlive the worker. All members run on the daemon's one event loop.
class Worker {
 public:
  Worker(const Config& config, State& state, std::string state_path, const Output& output,
         TaskQueue& task_queue);

  // The worker loop; never returns by itself, ends by cancellation or an escaping failure.
  asio::awaitable<void> run();

  // Applies an approval command; called by the watcher's poll, never suspends.
  void handle_command(const Command& command);

  // Runs one instruction through up to MAX_ATTEMPTS engine runs and finishes it.
  asio::awaitable<void> _execute(const QueueEntry& entry);
  std::string _result_error_detail() const;
  std::map<std::string, std::string> _build_env() const;
  engine::Options _build_options(const std::string& prompt);
  void _handle_message(const engine::Message& message);
  // Logs the tool uses among `results` that ran without a permission request.
  void _audit_tool_results(const engine::ToolResultMessage& results);
  static std::string _tool_summary(std::string_view name, const nlohmann::ordered_json& input);
  void _record_session();
  std::optional<std::string> _current_label() const;
  void _write_status(std::string_view state_name);

  // The permission callback of every run: the protocol-file guard, the always-allow list,
  // then a numbered approval request that waits for a person or times out.
  asio::awaitable<engine::PermissionVerdict> _can_use_tool(std::string tool_name,
                                                           nlohmann::ordered_json input,
                                                           engine::PermissionContext context);
  // The protocol file name the input's file or notebook path aims at inside the workspace,
  // or names under another name (a link); a path through a process's links in /proc is
  // refused too, as the daemon cannot resolve it the way the engine would.
  std::optional<std::string> _protocol_write_target(const nlohmann::ordered_json& input) const;
  void _apply_decision(std::int64_t approval_id, const std::string& decision,
                       const std::string& reason, bool always = false);
  void _remove_approval(std::int64_t approval_id);

  const Config& config;
  State& state;
  const std::string state_path;
  const Output& output;
  TaskQueue& task_queue;
  const std::string workspace;
  std::int64_t approve_timeout_sec;
  // The waits in progress. The waiting callback owns its wait; the map only finds it, so a
  // wait never outlives the event loop its timer belongs to.
  std::map<std::int64_t, std::weak_ptr<ApprovalWait>> _approval_futures;
  std::optional<std::int64_t> _current_id;
  bool _timed_out = false;
  std::optional<engine::ResultMessage> _last_result;
  // For the audit of tool uses that ran without asking, per attempt: the tool uses seen and
  // not yet finished (by id), the ids a permission request was made for, and the tools the
  // run was started with as allowed.
  std::map<std::string, engine::ToolUseBlock> _open_tool_uses;
  std::set<std::string> _asked_tool_use_ids;
  std::vector<std::string> _run_allowed_tools;
  // Told of approval requests and time-outs when set; must outlive the worker.
  Notifier* notifier = nullptr;

  // The pauses, real by default; tests shorten them.
  std::chrono::milliseconds retry_interval{RETRY_INTERVAL * 1000};
  std::chrono::milliseconds idle_poll{static_cast<int>(IDLE_POLL * 1000)};
};
