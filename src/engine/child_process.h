// Starting the engine as a child process in its own process group, with the engine's
// failure texts; waiting for it and ending it are the process unit's (process/exit_wait.h).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace engine {

// A started child; the three descriptors are the parent's ends of its standard streams,
// non-blocking and close-on-exec.
struct ChildProcess {
  pid_t pid = -1;  // also the id of its process group
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

// The absolute path of the executable: `name` itself when it holds a "/" (made absolute
// against our working directory), else the first executable match on PATH. Throws
// EngineError(start) naming the path and the reason when there is none.
std::string resolve_executable(const std::string& name);

// Starts `path` (absolute) with `arguments`, our environment plus `environment`, in
// `working_directory` (empty: ours), with default signal handling, an empty signal mask,
// no inherited descriptors beyond the three pipes, a new process group, and SIGKILL as its
// parent-death signal, so it ends when we do, however we end. The child is claimed (see
// process/claims.h) until it is reaped. Throws EngineError(start), naming the set-up call
// that failed.
ChildProcess start_child(const std::string& path, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& working_directory);

}  // namespace engine
