// How a child ended, read from its wait status.
#pragma once

#include <string>

namespace zererir::process {

struct ChildEnd {
  enum class Kind { exited, signalled, other };
  Kind kind = Kind::other;
  int number = 0;           // the exit status, the signal number, or the raw wait status
  std::string signal_name;  // the system's name of the signal; may be empty
};

ChildEnd child_end(int status);

// "exit status 3" or "signal 9 (Killed)" for a wait status.
std::string describe_wait_status(int status);

}  // namespace zererir::process
