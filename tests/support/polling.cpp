/*
 * Blocks the calling thread until a condition holds or time runs out.
 */
#include "support/polling.h"

#include <thread>

namespace zererir {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline,
                std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // Tested before the clock, so even a zero deadline checks once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(interval);
  }
}

}  // namespace zererir
