// A one-shot future for one approval request: fulfilled at most once, awaited with a
// time-out.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

// What a person decided: "allow" or "deny", and the reason given with a denial.
struct ApprovalDecision {
  std::string decision;
  std::string reason;
};

class ApprovalWait {
 public:
  explicit ApprovalWait(const asio::any_io_executor& executor);

  // Whether a decision arrived or the wait timed out; a done wait takes no decision.
  bool done() const { return decision_.has_value() || timed_out_; }

  // Hands the decision to the waiting coroutine; ignored when already done.
  void fulfil(ApprovalDecision decision);

  // Waits for the decision for at most `timeout`; nothing means the time-out came first.
  // Cancellation of the awaiting coroutine throws asio::system_error(operation_aborted).
  asio::awaitable<std::optional<ApprovalDecision>> wait_for(std::chrono::seconds timeout);

 private:
  asio::steady_timer timer_;
  std::optional<ApprovalDecision> decision_;
  bool timed_out_ = false;
};
