// The moments of the daemon, told by the units that make them (the queue, the approval gate,
// the worker, the watcher) to the one listener they are given at construction. The daemon's
// listener passes each on to the notifier and the metrics; tests record them. Every moment
// does nothing by default, so a listener takes only what it needs and a unit that tells
// nothing can be given the plain Events.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/usage.h"

namespace zererir {

class Events {
 public:
  virtual ~Events() = default;

  virtual void instruction_accepted(std::int64_t /*id*/) {}
  virtual void instruction_started(std::int64_t /*id*/) {}
  // outcome: "done", "failed" or "interrupted"; `usage` is none when not known (an
  // instruction interrupted by a restart). `preview` shows the start of its text.
  virtual void instruction_finished(std::int64_t /*id*/, std::string_view /*outcome*/,
                                    std::string_view /*detail*/, std::string_view /*preview*/,
                                    const std::optional<InstructionUsage>& /*usage*/) {}
  virtual void attempt_started(std::int64_t /*id*/) {}
  // An attempt failed and another follows after the retry pause.
  virtual void attempt_failed(std::int64_t /*id*/) {}
  // One engine run that ended, with what it reported (turns, cost) and how long it ran.
  virtual void engine_run(std::int64_t /*turns*/, double /*cost_usd*/, double /*seconds*/) {}
  virtual void engine_version_seen(std::string_view /*version*/) {}
  // A tool use outside the allowed ones that ran without a permission request.
  virtual void unasked_tool_use() {}
  // `decision_reason` and `blocked_path`: why the engine asked, as it said it.
  virtual void approval_requested(std::int64_t /*id*/, std::string_view /*tool*/,
                                  std::string_view /*summary*/, std::int64_t /*timeout_min*/,
                                  std::string_view /*decision_reason*/,
                                  std::string_view /*blocked_path*/) {}
  // decision: "allow", "always" or "deny".
  virtual void approval_decided(std::int64_t /*id*/, std::string_view /*decision*/) {}
  virtual void approval_timed_out(std::int64_t /*id*/, std::string_view /*tool*/) {}
  // The daily spend cap has paused the worker until `resumes_at` (local time).
  virtual void budget_exhausted(double /*spent_usd*/, double /*limit_usd*/,
                                std::string_view /*resumes_at*/) {}
  // The worker's state as status.json names it.
  virtual void worker_state(std::string_view /*name*/) {}
  // The watcher looked at instructions.md.
  virtual void polled() {}
  // The daemon is about to exit on a halt, or stops on an interrupt.
  virtual void halted(std::string_view /*reason*/) {}
  virtual void stopped() {}
};

}  // namespace zererir
