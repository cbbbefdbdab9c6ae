// The daemon's metrics: counters of what happened since the start and the gauges of what is
// now, rendered in the Prometheus text exposition format for the node exporter's textfile
// collector. Nothing here is saved: the counters start from 0 with the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "record/state.h"

namespace zererir {

// The worker's states as status.json names them; each has a gauge.
inline constexpr std::string_view WORKER_STATES[] = {"idle", "working", "waiting_approval",
                                                     "halted", "stopped"};

class Metrics {
 public:
  using Clock = std::chrono::system_clock;
  // Called after every change the daemon reports (not after a poll).
  using ChangeListener = std::function<void()>;

  // `state` gives the queue's length and must outlive the metrics; `workspace` is the value
  // of every series' workspace label.
  Metrics(const State& state, std::string workspace, std::string version);

  void instruction_accepted();
  // outcome: "done", "failed" or "interrupted".
  void instruction_finished(std::string_view outcome);
  void instruction_started();
  void attempt_started();
  void retry_scheduled();
  void approval_requested(std::int64_t approval_id);
  // decision: "allow", "always", "deny" or "timeout".
  void approval_decided(std::int64_t approval_id, std::string_view decision);
  void worker_state(std::string_view name);
  // One engine run that ended, with what it reported (turns, cost) and how long it ran.
  void engine_run(std::int64_t turns, double cost_usd, double seconds);
  void engine_version_seen(std::string_view version);
  void unasked_tool_use();
  // The watcher looked at instructions.md; no change is reported for it.
  void polled();

  // The whole file, as of `now`.
  std::string render(Clock::time_point now = Clock::now()) const;

  ChangeListener on_change;

 private:
  void _changed() const;

  const State& _state;
  const std::string _workspace;
  const std::string _version;
  const Clock::time_point _started = Clock::now();
  std::string _engine_version;
  std::uint64_t _accepted = 0;
  std::map<std::string, std::uint64_t, std::less<>> _finished;
  std::uint64_t _attempts = 0;
  std::uint64_t _retries = 0;
  std::uint64_t _requested = 0;
  std::map<std::string, std::uint64_t, std::less<>> _decided;
  std::map<std::int64_t, Clock::time_point> _waiting_since;
  std::string _worker_state = "idle";
  std::uint64_t _turns = 0;
  double _cost_usd = 0;
  double _run_seconds = 0;
  std::uint64_t _unasked = 0;
  Clock::time_point _last_poll{};
};

}  // namespace zererir
