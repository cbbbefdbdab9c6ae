#include "approval_wait.h"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

ApprovalWait::ApprovalWait(const asio::any_io_executor& executor) : timer_(executor) {}

void ApprovalWait::fulfil(ApprovalAnswer answer) {
  if (done()) return;
  decision_ = std::move(answer);
  timer_.cancel();  // wakes the waiting coroutine, which then finds the answer
}

asio::awaitable<std::optional<ApprovalAnswer>> ApprovalWait::wait_for(
    std::chrono::seconds timeout) {
  if (decision_) co_return decision_;
  timer_.expires_after(timeout);
  std::error_code error;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
  // An answer that arrived before this coroutine resumed wins over an expiry.
  if (decision_) co_return decision_;
  if (!error) {
    timed_out_ = true;
    co_return std::nullopt;
  }
  throw asio::system_error(asio::error::operation_aborted);
}
