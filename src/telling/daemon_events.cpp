/*
 * Passes each event of the daemon on to the metrics, the notifier or both, and keeps no state of
 * its own. Where both are told, the metrics come first, so an event is already counted when the
 * notifier is called. The ids of instructions and attempts are dropped on the way to the metrics,
 * while those of approvals are kept.
 */
#include "telling/daemon_events.h"

namespace zererir {

void DaemonEvents::instruction_accepted(std::int64_t) { _metrics.instruction_accepted(); }

void DaemonEvents::instruction_started(std::int64_t) { _metrics.instruction_started(); }

void DaemonEvents::instruction_finished(std::int64_t id, std::string_view outcome,
                                        std::string_view detail, std::string_view preview,
                                        const std::optional<InstructionUsage>& usage) {
  _metrics.instruction_finished(outcome);
  _notifier.instruction_finished(id, outcome, detail, preview, usage);
}

void DaemonEvents::attempt_started(std::int64_t) { _metrics.attempt_started(); }

// The worker reports a failed attempt only once it has settled on another try, so this counts
// retries: an instruction that fails on its fifth and last attempt adds four.
void DaemonEvents::attempt_failed(std::int64_t) { _metrics.retry_scheduled(); }

// The cost may be an upper bound: for an attempt without a figure the worker passes its budget, or
// 0 if it had none.
void DaemonEvents::engine_run(std::int64_t turns, double cost_usd, double seconds) {
  _metrics.engine_run(turns, cost_usd, seconds);
}

void DaemonEvents::engine_version_seen(std::string_view version) {
  _metrics.engine_version_seen(version);
}

void DaemonEvents::unasked_tool_use() { _metrics.unasked_tool_use(); }

void DaemonEvents::approval_requested(std::int64_t id, std::string_view tool,
                                      std::string_view summary, std::int64_t timeout_min,
                                      std::string_view decision_reason,
                                      std::string_view blocked_path) {
  // The id given here comes back in approval_decided(), for a decision and for a time-out alike.
  _metrics.approval_requested(id);
  _notifier.approval_requested(id, tool, summary, timeout_min, decision_reason, blocked_path);
}

void DaemonEvents::approval_decided(std::int64_t id, std::string_view decision) {
  _metrics.approval_decided(id, decision);
}

void DaemonEvents::approval_timed_out(std::int64_t id, std::string_view tool) {
  // For the metrics a time-out is one more decision, named "timeout"; the notifier has its own
  // call for it.
  _metrics.approval_decided(id, "timeout");
  _notifier.approval_timed_out(id, tool);
}

void DaemonEvents::budget_exhausted(double spent_usd, double limit_usd,
                                    std::string_view resumes_at) {
  _notifier.budget_exhausted(spent_usd, limit_usd, resumes_at);
}

// The same name can come several times in a row, since the worker reports its state at every
// rewrite of status.json.
void DaemonEvents::worker_state(std::string_view name) { _metrics.worker_state(name); }

void DaemonEvents::polled() { _metrics.polled(); }

void DaemonEvents::halted(std::string_view reason) { _notifier.halted(reason); }

void DaemonEvents::stopped() { _notifier.stop(); }

}  // namespace zererir
