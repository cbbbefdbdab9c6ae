#include "engine/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/descendants.h"
#include "engine/engine_error.h"

extern char** environ;

namespace engine {

namespace {

std::string errno_text(int error) { return std::strerror(error); }

[[noreturn]] void fail_start(const std::string& text) { throw EngineError(ErrorKind::start, text); }

// The texts of a failed start, by what they report.

constexpr const char* NOT_REGULAR_FILE = "not a regular file";
constexpr const char* NO_EXECUTABLE_NAMED = "no engine executable named";

std::string bad_variable_name_text(std::string_view name) {
  return "invalid environment variable name for the engine: \"" + std::string(name) + "\"";
}

std::string pipe_failure_text(int error) { return "cannot create a pipe: " + errno_text(error); }

std::string pipe_setup_failure_text(std::string_view call, int error) {
  return "cannot set up a pipe: " + std::string(call) + ": " + errno_text(error);
}

std::string unusable_executable_text(std::string_view path, std::string_view reason) {
  return "engine executable " + std::string(path) + " cannot be run: " + std::string(reason);
}

std::string not_on_path_text(std::string_view name, std::string_view directories) {
  return "engine executable \"" + std::string(name) + "\" not found on PATH (" +
         std::string(directories) + ")";
}

std::string unusable_directory_text(std::string_view directory, int error) {
  return "engine working directory " + std::string(directory) + ": " + errno_text(error);
}

std::string not_a_directory_text(std::string_view directory) {
  return "engine working directory " + std::string(directory) + " is not a directory";
}

// `call`: the system call that failed, with its object where that says more.
std::string start_failure_text(std::string_view path, std::string_view call, int error) {
  return "cannot start engine " + std::string(path) + ": " + std::string(call) + ": " +
         errno_text(error);
}

std::string silent_child_text(std::string_view path) {
  return "cannot start engine " + std::string(path) + ": no word from it";
}

// Empty when `path` is a regular file we may execute, else the reason it is not.
std::string unusable_reason(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return errno_text(errno);
  if (!S_ISREG(info.st_mode)) return NOT_REGULAR_FILE;
  if (::access(path.c_str(), X_OK) != 0) return errno_text(errno);
  return "";
}

std::vector<std::string> merged_environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!extra.contains(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos)
      fail_start(bad_variable_name_text(name));
    entries.push_back(name + "=" + value);
  }
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// One pipe; `child_reads` tells which end the child gets. Both ends are close-on-exec; the
// child's end is duplicated onto 0, 1 or 2 before exec, which clears the flag there.
struct Pipe {
  int parent = -1;
  int child = -1;
};

Pipe make_pipe(bool child_reads) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail_start(pipe_failure_text(errno));
  Pipe pipe = child_reads ? Pipe{ends[1], ends[0]} : Pipe{ends[0], ends[1]};
  const int flags = ::fcntl(pipe.parent, F_GETFL);
  const char* failed_call = nullptr;
  if (flags < 0)
    failed_call = "fcntl(F_GETFL)";
  else if (::fcntl(pipe.parent, F_SETFL, flags | O_NONBLOCK) != 0)
    failed_call = "fcntl(F_SETFL)";
  if (failed_call != nullptr) {
    const int error = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    fail_start(pipe_setup_failure_text(failed_call, error));
  }
  return pipe;
}

void close_pipes(std::initializer_list<Pipe*> pipes, bool parent_ends) {
  for (Pipe* pipe : pipes) {
    int& fd = parent_ends ? pipe->parent : pipe->child;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// The set-up steps of a started child, in order; a failed one is reported to the parent by
// its index and errno over a close-on-exec pipe, which closes without a word once exec works.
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

// Everything the child needs, prepared before fork: after it, only system calls.
struct ChildSetup {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* working_directory;  // null: ours
  int standard[3];                // the child's ends, for 0, 1 and 2
  int report;                     // write end of the failure pipe
  pid_t parent;
};

[[noreturn]] void fail_setup(const ChildSetup& setup, SetupStep step) {
  const SetupFailure failure{static_cast<int>(step), errno};
  [[maybe_unused]] const ssize_t ignored = ::write(setup.report, &failure, sizeof failure);
  ::_exit(127);
}

// In the child, between fork and exec. It asks for SIGKILL when the daemon ends, then makes
// sure the daemon has not already ended before that request: it would then have been
// re-parented, and nothing would ever kill it.
[[noreturn]] void run_child(const ChildSetup& setup) {
  if (::setpgid(0, 0) != 0) fail_setup(setup, SetupStep::setpgid);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_setup(setup, SetupStep::pdeathsig);
  if (::getppid() != setup.parent) ::_exit(127);
  // Moved above 2 first, so that no dup2 below overwrites a descriptor still to be moved.
  int moved[3];
  for (int i = 0; i < 3; ++i) {
    moved[i] = ::fcntl(setup.standard[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) fail_setup(setup, SetupStep::dup);
  }
  for (int i = 0; i < 3; ++i)
    if (::dup2(moved[i], i) < 0) fail_setup(setup, SetupStep::dup2);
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

}  // namespace

std::string resolve_executable(const std::string& name) {
  namespace fs = std::filesystem;
  if (name.empty()) fail_start(NO_EXECUTABLE_NAMED);
  if (name.find('/') != std::string::npos) {
    const std::string path = fs::absolute(name).lexically_normal().string();
    const std::string reason = unusable_reason(path);
    if (!reason.empty()) fail_start(unusable_executable_text(path, reason));
    return path;
  }
  const char* search = std::getenv("PATH");
  const std::string directories = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= directories.size()) {
    std::size_t end = directories.find(':', begin);
    if (end == std::string::npos) end = directories.size();
    std::string directory = directories.substr(begin, end - begin);
    if (directory.empty()) directory = ".";
    const std::string candidate =
        fs::absolute(fs::path(directory) / name).lexically_normal().string();
    if (unusable_reason(candidate).empty()) return candidate;
    begin = end + 1;
  }
  fail_start(not_on_path_text(name, directories));
}

ChildProcess start_child(const std::string& path, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment,
                         const std::string& working_directory) {
  if (!working_directory.empty()) {
    struct stat info {};
    if (::stat(working_directory.c_str(), &info) != 0)
      fail_start(unusable_directory_text(working_directory, errno));
    if (!S_ISDIR(info.st_mode)) fail_start(not_a_directory_text(working_directory));
  }
  std::vector<std::string> argv_texts = {path};
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> env_texts = merged_environment(environment);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  Pipe in = make_pipe(true);
  Pipe out, err;
  try {
    out = make_pipe(false);
    err = make_pipe(false);
  } catch (...) {
    close_pipes({&in, &out, &err}, true);
    close_pipes({&in, &out, &err}, false);
    throw;
  }

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int error = errno;
    close_pipes({&in, &out, &err}, true);
    close_pipes({&in, &out, &err}, false);
    fail_start(pipe_failure_text(error));
  }
  const ChildSetup setup{path.c_str(),
                         argv.data(),
                         envp.data(),
                         working_directory.empty() ? nullptr : working_directory.c_str(),
                         {in.child, out.child, err.child},
                         report[1],
                         ::getpid()};
  const pid_t pid = ::fork();
  if (pid == 0) run_child(setup);
  const int fork_error = errno;
  ::close(report[1]);
  close_pipes({&in, &out, &err}, false);
  if (pid < 0) {
    ::close(report[0]);
    close_pipes({&in, &out, &err}, true);
    fail_start(start_failure_text(path, "fork", fork_error));
  }
  claim_child(pid);  // before anything else can look for children to reap

  SetupFailure failure;
  ssize_t size;
  do {
    size = ::read(report[0], &failure, sizeof failure);
  } while (size < 0 && errno == EINTR);
  ::close(report[0]);
  if (size != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    release_child(pid);
    close_pipes({&in, &out, &err}, true);
    if (size != sizeof failure) fail_start(silent_child_text(path));
    // The directory is named with its call: the engine must never run anywhere else.
    const std::string call =
        failure.step == static_cast<int>(SetupStep::chdir)
            ? std::string(SETUP_STEP_NAMES[failure.step]) + " " + working_directory
            : std::string(SETUP_STEP_NAMES[failure.step]);
    fail_start(start_failure_text(path, call, failure.error));
  }
  return ChildProcess{pid, in.parent, out.parent, err.parent};
}

bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (true) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // not our child any more: nothing left to wait for
  }
}

int kill_group_and_reap(pid_t pid) {
  // The group is killed before the leader is reaped: while it is unreaped, no other process
  // can take its id, so the signal reaches only the engine and what it started.
  ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  release_child(pid);
  end_left_behind(pid);
  return status;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char* name = ::strsignal(number);
    return "signal " + std::to_string(number) +
           (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return "wait status " + std::to_string(status);
}

}  // namespace engine
