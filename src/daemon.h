// The daemon's lifecycle: start-up and recovery, the supervised event loop, and the stop.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "config/config.h"

namespace zererir {

// Runs the daemon on the configured workspace until the watcher halts (1), an interrupt
// arrives (0), or a failure that nothing handles propagates out of it.
int run_daemon(const Config& config);

// A long-lived loop of the service, created when the supervisor starts it.
using LoopFactory = std::function<asio::awaitable<void>()>;

// Runs the "watcher" loop and the "worker" loop side by side until either fails, cancels
// the other, waits for it to finish and rethrows the first failure.
asio::awaitable<void> _serve(LoopFactory watcher, LoopFactory worker);

}  // namespace zererir
