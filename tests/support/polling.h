// Waiting for a condition by looking at it again and again, up to a deadline.
#pragma once

#include <chrono>
#include <functional>

namespace zererir {

// Polls `condition` every `interval` until it holds or `deadline` passes; returns its last
// value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30),
                std::chrono::milliseconds interval = std::chrono::milliseconds(20));

}  // namespace zererir
