// The child is made with fork and set up by plain system calls before it execs; every step
// is checked, and a failed one is reported to the parent by its index and errno over a
// close-on-exec pipe, which closes without a word once exec works. Everything the child needs
// is prepared before fork, so nothing between fork and exec allocates.
#include "process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/files.h"
#include "process/claims.h"

namespace zererir::process {

namespace {

constexpr const char* NULL_DEVICE = "/dev/null";

// The set-up steps of a started child, in order, with the names its failures carry.
enum class SetupStep : int {
  setpgid,
  pdeathsig,
  dup,
  dup2,
  chdir,
  sigaction,
  sigprocmask,
  close_range,
  execve
};
constexpr const char* SETUP_STEP_NAMES[] = {"setpgid",
                                            "prctl(PR_SET_PDEATHSIG)",
                                            "fcntl(F_DUPFD_CLOEXEC)",
                                            "dup2",
                                            "chdir",
                                            "sigaction",
                                            "sigprocmask",
                                            "close_range",
                                            "execve"};

struct SetupFailure {
  int step = 0;
  int error = 0;
};

// The descriptors of one standard stream: the child's end (-1: inherited) and ours (-1: no
// pipe). `owned` tells whether the child's end is ours to close once the child has it.
struct StreamEnds {
  int child = -1;
  int parent = -1;
  bool owned = false;
};

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The streams' descriptors, closed on every way out unless handed over.
class Streams {
 public:
  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;
  ~Streams() {
    close_child_ends();
    for (StreamEnds& stream : ends) close_quietly(stream.parent);
  }
  void close_child_ends() {
    for (StreamEnds& stream : ends)
      if (stream.owned) close_quietly(stream.child);
  }
  StreamEnds ends[3];
};

[[noreturn]] void fail_prepare(const char* call, int error) {
  throw SpawnError(SpawnError::Stage::prepare, call, error);
}

// A pipe whose child end the child reads (standard input) or writes; both ends close-on-exec,
// ours non-blocking.
StreamEnds make_pipe(bool child_reads) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail_prepare("pipe2", errno);
  StreamEnds stream =
      child_reads ? StreamEnds{ends[0], ends[1], true} : StreamEnds{ends[1], ends[0], true};
  const int flags = ::fcntl(stream.parent, F_GETFL);
  const char* failed_call = nullptr;
  if (flags < 0)
    failed_call = "fcntl(F_GETFL)";
  else if (::fcntl(stream.parent, F_SETFL, flags | O_NONBLOCK) != 0)
    failed_call = "fcntl(F_SETFL)";
  if (failed_call != nullptr) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    fail_prepare(failed_call, error);
  }
  return stream;
}

StreamEnds prepare_stream(const StandardStream& stream, bool child_reads) {
  switch (stream.kind) {
    case StandardStream::Kind::inherited:
      return {};
    case StandardStream::Kind::descriptor:
      return {stream.descriptor, -1, false};
    case StandardStream::Kind::pipe:
      return make_pipe(child_reads);
    case StandardStream::Kind::null_device:
      break;
  }
  const int fd = ::open(NULL_DEVICE, (child_reads ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) fail_prepare("open /dev/null", errno);
  return {fd, -1, true};
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Everything the child needs, prepared before fork: after it, only system calls.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: ours
  int standard[3];                // the child's ends for 0, 1 and 2; -1: inherited
  int report;                     // write end of the failure pipe
  bool new_process_group;
  int parent_death_signal;
  pid_t parent;
};

[[noreturn]] void fail_setup(const ChildSetup& setup, SetupStep step) {
  const SetupFailure failure{static_cast<int>(step), errno};
  [[maybe_unused]] const ssize_t ignored = ::write(setup.report, &failure, sizeof failure);
  ::_exit(127);
}

// In the child, between fork and exec. With a parent-death signal it asks for it, then makes
// sure its parent has not already ended before that request: it would then have been
// re-parented, and the signal would never come.
[[noreturn]] void run_child(const ChildSetup& setup) {
  if (setup.new_process_group && ::setpgid(0, 0) != 0) fail_setup(setup, SetupStep::setpgid);
  if (setup.parent_death_signal != 0) {
    if (::prctl(PR_SET_PDEATHSIG, setup.parent_death_signal) != 0)
      fail_setup(setup, SetupStep::pdeathsig);
    if (::getppid() != setup.parent) ::_exit(127);
  }
  // Moved above 2 first, so that no dup2 below overwrites a descriptor still to be moved.
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (setup.standard[i] < 0) continue;
    moved[i] = ::fcntl(setup.standard[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail_setup(setup, SetupStep::dup);
  }
  for (int i = 0; i < 3; ++i)
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) fail_setup(setup, SetupStep::dup2);
  if (setup.working_directory != nullptr && ::chdir(setup.working_directory) != 0)
    fail_setup(setup, SetupStep::chdir);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigemptyset(&default_action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    // The C library keeps a few numbers to itself and refuses them with EINVAL.
    if (::sigaction(number, &default_action, nullptr) != 0 && errno != EINVAL)
      fail_setup(setup, SetupStep::sigaction);
  }
  sigset_t none;
  ::sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail_setup(setup, SetupStep::sigprocmask);
  // Every inherited descriptor beyond the three goes; the report pipe closes at exec.
  if (setup.report > 3 && ::close_range(3, setup.report - 1, 0) != 0)
    fail_setup(setup, SetupStep::close_range);
  if (::close_range(setup.report + 1, ~0U, 0) != 0) fail_setup(setup, SetupStep::close_range);
  ::execve(setup.path, setup.argv, setup.envp);
  fail_setup(setup, SetupStep::execve);
}

// The set-up failure the child reported, if any; reads until the report pipe closes.
std::optional<SetupFailure> read_report(int report, bool& silent) {
  SetupFailure failure;
  ssize_t size;
  do {
    size = ::read(report, &failure, sizeof failure);
  } while (size < 0 && errno == EINTR);
  silent = size != 0 && size != sizeof failure;
  if (size == 0) return std::nullopt;
  return failure;
}

void wait_and_release(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  release_child(pid);
}

}  // namespace

SpawnError::SpawnError(Stage stage, std::string call, int error)
    : std::runtime_error(error != 0 ? system_failure_text(call, "", error) : call),
      stage(stage),
      call(std::move(call)),
      error(error) {}

Spawned spawn(const std::string& path, const SpawnOptions& options) {
  std::vector<std::string> argv_texts = options.arguments;
  std::vector<std::string> env_texts = options.environment;
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  Streams streams;
  streams.ends[0] = prepare_stream(options.input, true);
  streams.ends[1] = prepare_stream(options.output, false);
  streams.ends[2] = prepare_stream(options.errors, false);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) fail_prepare("pipe2", errno);

  const ChildSetup setup{
      path.c_str(),
      argv.data(),
      envp.data(),
      options.working_directory.empty() ? nullptr : options.working_directory.c_str(),
      {streams.ends[0].child, streams.ends[1].child, streams.ends[2].child},
      report[1],
      options.new_process_group,
      options.parent_death_signal,
      ::getpid()};
  const pid_t pid = ::fork();
  if (pid == 0) run_child(setup);
  const int fork_error = errno;
  ::close(report[1]);
  streams.close_child_ends();
  if (pid < 0) {
    ::close(report[0]);
    throw SpawnError(SpawnError::Stage::fork, "fork", fork_error);
  }
  claim_child(pid);  // before anything else can look for children to reap

  bool silent = false;
  const std::optional<SetupFailure> failure = read_report(report[0], silent);
  ::close(report[0]);
  if (silent) {
    wait_and_release(pid);
    throw SpawnError(SpawnError::Stage::no_report, "no word from the child", 0);
  }
  if (failure) {
    wait_and_release(pid);
    const bool known = failure->step >= 0 && failure->step <= static_cast<int>(SetupStep::execve);
    throw SpawnError(SpawnError::Stage::child_setup,
                     known ? SETUP_STEP_NAMES[failure->step] : "set-up", failure->error);
  }
  Spawned spawned{pid, streams.ends[0].parent, streams.ends[1].parent, streams.ends[2].parent};
  for (StreamEnds& stream : streams.ends) stream.parent = -1;  // handed over
  return spawned;
}

}  // namespace zererir::process
