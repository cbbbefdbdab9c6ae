// The worker: runs accepted instructions one at a time, each in engine attempts (attempt.h),
// with retries, the instruction's limits, the daily cap and one continued engine session, and
// keeps status.json current. Its approval gate (approval_gate.h) answers the attempts'
// permission requests and applies the approval commands.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approval/approval_gate.h"
#include "config/config.h"
#include "intake/protocol.h"
#include "record/events.h"
#include "record/output.h"
#include "record/queue.h"
#include "record/state.h"
#include "run/attempt.h"
#include "run/daily_cap.h"
#include "run/instruction_limits.h"

namespace zererir {

inline constexpr int RETRY_INTERVAL = 10;  // seconds between a failed attempt and the next
inline constexpr int MAX_ATTEMPTS = 5;     // attempts per instruction, the first included
// Tries at recording an instruction's end (or its return to the queue) when the state will not
// save, and the seconds between them, before the daemon halts.
inline constexpr int RECORD_TRIES = 5;
inline constexpr int RECORD_RETRY_INTERVAL = 3;
// Code points of the current instruction's text shown in status.json.
inline constexpr std::size_t CURRENT_LABEL_LIMIT = 50;

// The references must outlive the worker. All members run on the daemon's one event loop.
// Attempts, retries, engine runs, unasked tool uses, the daily cap's pause and the worker's
// state are told to `events`, and the gate's requests and decisions too.
class Worker {
 public:
  Worker(const Config& config, State& state, std::string state_path, const Output& output,
         TaskQueue& task_queue, Events& events);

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
  // The engine run of each attempt, one at a time.
  Attempt engine_attempt;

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

  // "指令 #N：" and the start of the current instruction, for status.json; none when idle.
  std::optional<std::string> _current_label() const;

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
  // What the attempt that just ended cost: its result's figure (less what the session had
  // cost before, when the engine reports the session's whole cost and that is known); none
  // when no figure came. The figure is remembered as the session's cost.
  std::optional<double> _attempt_cost();
  // The turns of the attempt that just ended, as the engine counts them; at its turn limit
  // the engine counts the turn it did not start, which is left out.
  std::int64_t _attempt_turns() const;
  // While today's spend has reached the daily cap: says so, waits for the next day and says
  // it goes on.
  asio::awaitable<void> _wait_for_the_next_day();
  // Rewrites status.json with `state_name` and the current queue and approvals.
  void _write_status(std::string_view state_name);
  // Waits while the queue is empty: until wake(), or until idle_poll has passed.
  asio::awaitable<void> _wait_for_work();

  const Config& config;
  State& state;
  const std::string state_path;
  const Output& output;
  TaskQueue& task_queue;
  Events& events;
  const std::string workspace;
  // The instruction the worker last started; reset when it finds the queue empty, so that
  // "idle" is written once.
  std::optional<std::int64_t> _current_id;
  // What _wait_for_work() waits on; wake() cancels it. Made by the first wait, on the
  // worker's executor.
  std::optional<asio::steady_timer> _idle_timer;
  // What the session has cost, the base of a resumed run's own cost.
  SessionCost _session_cost;
};

}  // namespace zererir
