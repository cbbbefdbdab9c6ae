// A pause that someone else may end early by cancelling its timer (a wake-up), told apart
// from the stop of the daemon, which cancels the waiting coroutine itself.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace zererir {

// Waits until `timer` expires or its wait is cancelled by a wake-up. Throws
// asio::system_error (operation_aborted) when the waiting coroutine is cancelled.
asio::awaitable<void> wakeable_wait(asio::steady_timer& timer);

}  // namespace zererir
