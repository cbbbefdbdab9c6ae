// A child is started by process::spawn, which checks every step of the child's set-up and
// names the one that failed. From then on the child is claimed (process/claims.h), so nothing
// in the process unit reaps it behind our back: it is reaped here alone, by its pid, and its
// claim given up then. Its end is watched through a pidfd, so that a wait returns the moment
// the child exits; a benchmark times the daemon's stop by it.
#include "support/background_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "process/claims.h"
#include "process/environment.h"
#include "process/spawn.h"
#include "support/polling.h"

namespace zererir {

namespace {

[[noreturn]] void throw_system_error(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A descriptor of ours, closed at the end of its scope.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const int fd;
};

// The file a child writes one of its streams to, created or emptied.
Descriptor open_capture(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw_system_error(errno, "open " + path);
  return Descriptor(fd);
}

// Ours, with every "NAME=value" of `extra` set; of two entries for one name the last wins.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> variables;
  for (const std::string& entry : extra) {
    const std::size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    if (equals == std::string::npos || !process::is_variable_name(name))
      throw std::invalid_argument("not a NAME=value environment entry: " + entry);
    variables[name] = entry.substr(equals + 1);
  }
  return process::merged_environment(variables);
}

pid_t start(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& environment, const std::string& out_path,
            const std::string& err_path) {
  process::SpawnOptions options;
  options.arguments = {program};
  options.arguments.insert(options.arguments.end(), args.begin(), args.end());
  options.environment = child_environment(environment);
  const Descriptor out = open_capture(out_path);
  const Descriptor err = open_capture(err_path);
  options.output = process::StandardStream::from(out.fd);
  options.errors = process::StandardStream::from(err.fd);
  options.new_process_group = false;  // see the header
  try {
    return process::spawn(program, options).pid;
  } catch (const process::SpawnError& error) {
    throw process::SpawnError(error.stage, "starting " + program + ": " + error.call, error.error);
  }
}

}  // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment) {
  BackgroundProcess process(program, args, environment);
  return process.wait(std::chrono::minutes(5));
}

BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment)
    : _pid(start(program, args, environment, _capture.file("out"), _capture.file("err"))) {
  // Through syscall(): the C library's declaration of pidfd_open lacks C linkage in some
  // versions.
  _exit_watch = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
  if (_exit_watch < 0) {
    const int error = errno;
    _kill_and_reap();
    throw_system_error(error, "pidfd_open " + std::to_string(_pid));
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (!_reaped) _kill_and_reap();
  if (_exit_watch >= 0) ::close(_exit_watch);
}

void BackgroundProcess::_kill_and_reap() {
  ::kill(_pid, SIGKILL);
  while (::waitpid(_pid, &_status, 0) < 0 && errno == EINTR) {
  }
  process::release_child(_pid);
  _reaped = true;
}

void BackgroundProcess::signal(int number) const { ::kill(_pid, number); }

bool BackgroundProcess::holds_off(int number) const {
  // A signal the process blocks stays pending until it takes it; one it catches runs its
  // handler. Either way the signal no longer ends it by the default action.
  std::istringstream status(read_file("/proc/" + std::to_string(_pid) + "/status"));
  unsigned long long held = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:"))
      held |= std::stoull(line.substr(7), nullptr, 16);
  }
  return (held >> (number - 1)) & 1;
}

bool BackgroundProcess::interrupt(std::chrono::milliseconds deadline) {
  // A process that has ended is reaped first, so no signal goes to a stale pid.
  const bool ready = wait_until([&] { return ended() || holds_off(SIGINT); }, deadline);
  if (_reaped) return true;
  signal(SIGINT);
  return ready;
}

bool BackgroundProcess::ended() {
  if (_reaped) return true;
  rusage usage{};
  pid_t reaped;
  do {
    reaped = ::wait4(_pid, &_status, WNOHANG, &usage);
  } while (reaped < 0 && errno == EINTR);
  // The child is claimed, so no one else reaps it: a failure here is a fault of the test.
  if (reaped < 0) throw_system_error(errno, "waitpid " + std::to_string(_pid));
  if (reaped == 0) return false;
  _reaped = true;
  _peak_kilobytes = usage.ru_maxrss;
  process::release_child(_pid);
  return true;
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!ended()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ProcessResult timed_out;
      timed_out.exit_status = -2;
      timed_out.out = out();
      timed_out.err = err();
      return timed_out;
    }
    pollfd watched{_exit_watch, POLLIN, 0};
    const int timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
    if (::poll(&watched, 1, timeout) < 0 && errno != EINTR) throw_system_error(errno, "poll");
  }
  ProcessResult result;
  if (WIFEXITED(_status)) result.exit_status = WEXITSTATUS(_status);
  if (WIFSIGNALED(_status)) result.signal = WTERMSIG(_status);
  result.out = out();
  result.err = err();
  result.peak_kilobytes = _peak_kilobytes;
  return result;
}

std::string BackgroundProcess::out() const { return read_file(_capture.file("out")); }
std::string BackgroundProcess::err() const { return read_file(_capture.file("err")); }

InterruptAtScopeExit::~InterruptAtScopeExit() {
  if (!_process) return;
  _process->interrupt();
  _process->wait(std::chrono::minutes(1));
}

}  // namespace zererir
