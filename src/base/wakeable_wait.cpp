#include "base/wakeable_wait.h"

#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace zererir {

asio::awaitable<void> wakeable_wait(asio::steady_timer& timer) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  // A wake-up and a stop both end the wait with operation_aborted; only the stop also marks
  // the coroutine as cancelled.
  asio::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (cancellation.cancelled() != asio::cancellation_type::none)
    throw asio::system_error(asio::error::operation_aborted);
}

}  // namespace zererir
