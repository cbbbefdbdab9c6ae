// The daemon's halt: a condition it must not go on from (a tampered history, a disk that
// will not take the state). It travels up to the service, which logs the message, says it on
// standard error and stops with status 1, leaving every file as it was for a person to repair.
#pragma once

#include <stdexcept>

namespace zererir {

class Halt : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zererir
