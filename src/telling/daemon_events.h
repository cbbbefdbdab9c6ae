// The daemon's listener of its own moments: each is counted in the metrics, and those a person
// is needed for (an approval request, its time-out, the end of an instruction, the daily cap's
// pause, a halt) go to the notification command too.
#pragma once

#include "record/events.h"
#include "telling/metrics.h"
#include "telling/notify.h"

namespace zererir {

// Both references must outlive the listener.
class DaemonEvents : public Events {
 public:
  DaemonEvents(Notifier& notifier, Metrics& metrics) : _notifier(notifier), _metrics(metrics) {}

  void instruction_accepted(std::int64_t id) override;
  void instruction_started(std::int64_t id) override;
  void instruction_finished(std::int64_t id, std::string_view outcome, std::string_view detail,
                            std::string_view preview,
                            const std::optional<InstructionUsage>& usage) override;
  void attempt_started(std::int64_t id) override;
  void attempt_failed(std::int64_t id) override;
  void engine_run(std::int64_t turns, double cost_usd, double seconds) override;
  void engine_version_seen(std::string_view version) override;
  void unasked_tool_use() override;
  void approval_requested(std::int64_t id, std::string_view tool, std::string_view summary,
                          std::int64_t timeout_min, std::string_view decision_reason,
                          std::string_view blocked_path) override;
  void approval_decided(std::int64_t id, std::string_view decision) override;
  void approval_timed_out(std::int64_t id, std::string_view tool) override;
  void budget_exhausted(double spent_usd, double limit_usd, std::string_view resumes_at) override;
  void worker_state(std::string_view name) override;
  void polled() override;
  void halted(std::string_view reason) override;
  void stopped() override;

 private:
  Notifier& _notifier;
  Metrics& _metrics;
};

}  // namespace zererir
