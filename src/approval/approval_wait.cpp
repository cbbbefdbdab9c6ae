#include "approval/approval_wait.h"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

namespace zererir {

ApprovalWait::ApprovalWait(const asio::any_io_executor& executor) : _timer(executor) {}

void ApprovalWait::fulfil(ApprovalAnswer answer) {
  if (done()) return;
  _decision = std::move(answer);
  _timer.cancel();  // wakes the waiting coroutine, which then finds the answer
}

asio::awaitable<std::optional<ApprovalAnswer>> ApprovalWait::wait_for(
    std::chrono::steady_clock::duration timeout) {
  if (_decision) co_return _decision;
  _timer.expires_after(timeout);
  std::error_code error;
  co_await _timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
  // An answer that arrived before this coroutine resumed wins over an expiry.
  if (_decision) co_return _decision;
  if (!error) {
    _timed_out = true;
    co_return std::nullopt;
  }
  throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace zererir
