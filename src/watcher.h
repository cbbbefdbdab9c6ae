// The instructions file watcher.
#pragma once

#include <stdexcept>

// The watcher found the instructions file in a state it must not go on from; the daemon
// halts with this message.
class WatcherError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
