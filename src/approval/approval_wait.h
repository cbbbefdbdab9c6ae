// A one-shot future for one approval request: fulfilled at most once, awaited with a
// time-out.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "record/state.h"

namespace zererir {

// What a person answered: the decision, and the reason given with a denial (may be empty).
struct ApprovalAnswer {
  ApprovalDecision decision = ApprovalDecision::deny;
  std::string reason;
};

class ApprovalWait {
 public:
  explicit ApprovalWait(const asio::any_io_executor& executor);

  // Whether an answer arrived or the wait timed out; a done wait takes no answer.
  bool done() const { return _decision.has_value() || _timed_out; }

  // Hands the answer to the waiting coroutine; ignored when already done.
  void fulfil(ApprovalAnswer answer);

  // Waits for the answer for at most `timeout`; nothing means the time-out came first.
  // Cancellation of the awaiting coroutine throws asio::system_error(operation_aborted).
  asio::awaitable<std::optional<ApprovalAnswer>> wait_for(
      std::chrono::steady_clock::duration timeout);

 private:
  asio::steady_timer _timer;
  std::optional<ApprovalAnswer> _decision;
  bool _timed_out = false;
};

}  // namespace zererir
