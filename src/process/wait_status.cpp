/*
 * Decodes a wait status in two steps: child_end sorts it into a normal exit, a death by signal or
 * neither, and describe_wait_status words that result.
 */
#include "process/wait_status.h"

#include <sys/wait.h>

#include <cstring>

namespace zererir::process {

ChildEnd child_end(int status) {
  if (WIFEXITED(status)) return {ChildEnd::Kind::exited, WEXITSTATUS(status), ""};
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    // Copied into a string at once, as a later strsignal call may overwrite its buffer.
    return {ChildEnd::Kind::signalled, WTERMSIG(status), name != nullptr ? name : ""};
  }
  // A stopped or continued child's status, say, keeps its raw value.
  return {ChildEnd::Kind::other, status, ""};
}

std::string describe_wait_status(int status) {
  const ChildEnd end = child_end(status);
  switch (end.kind) {
    case ChildEnd::Kind::exited:
      return "exit status " + std::to_string(end.number);
    case ChildEnd::Kind::signalled:
      return "signal " + std::to_string(end.number) +
             (end.signal_name.empty() ? "" : " (" + end.signal_name + ")");
    case ChildEnd::Kind::other:
      break;
  }
  return "wait status " + std::to_string(end.number);
}

}  // namespace zererir::process
