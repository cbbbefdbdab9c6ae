// Starting a program as a child process: fork, the child's set-up, exec, and a pipe on which
// the child reports the set-up call that failed. The child is claimed (claims.h) from the
// moment it exists; its starter reaps it (exit_wait.h).
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace zererir::process {

// What one of the child's standard streams is connected to.
struct StandardStream {
  enum class Kind { inherited, null_device, pipe, descriptor };
  Kind kind = Kind::null_device;
  int descriptor = -1;  // for Kind::descriptor: ours, left open here

  static StandardStream inherited() { return {Kind::inherited, -1}; }
  static StandardStream null_device() { return {Kind::null_device, -1}; }
  static StandardStream pipe() { return {Kind::pipe, -1}; }
  static StandardStream from(int descriptor) { return {Kind::descriptor, descriptor}; }
};

struct SpawnOptions {
  std::vector<std::string> arguments;    // argv, its first element included
  std::vector<std::string> environment;  // the child's whole environment, NAME=value
  std::string working_directory;         // empty: ours
  StandardStream input = StandardStream::null_device();
  StandardStream output = StandardStream::null_device();
  StandardStream errors = StandardStream::null_device();
  bool new_process_group = true;  // a group of its own, led by the child
  // Sent to the child when we end, however we end; 0 for none.
  int parent_death_signal = 0;
};

// A started child. Each descriptor is our end of a piped stream (non-blocking and
// close-on-exec), or -1 for a stream that is no pipe.
struct Spawned {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  int errors = -1;
};

// A start that failed, with the call that failed and its errno. Nothing is left behind: the
// child, if there was one, has been reaped and every descriptor closed.
class SpawnError : public std::runtime_error {
 public:
  enum class Stage {
    prepare,      // in our process, before the child exists (pipe2, fcntl, open /dev/null)
    fork,         // the child could not be made
    child_setup,  // in the child, between fork and exec (`call` names the step)
    no_report,    // the child ended without a word on the report pipe
  };
  SpawnError(Stage stage, std::string call, int error);

  Stage stage;
  std::string call;
  int error;  // 0 for no_report
};

// Starts `path` (as execve takes it) with `options` in a child with default handling for
// every signal, an empty signal mask and no descriptors beyond its three standard streams.
// With a parent-death signal, a child whose parent has already ended by the time it asks for
// the signal ends at once. Throws SpawnError.
Spawned spawn(const std::string& path, const SpawnOptions& options);

}  // namespace zererir::process
