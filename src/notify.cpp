// A run is a spawned child in its own process group. Its end is seen through a pidfd wrapped
// in an asio descriptor (readable once the child has exited, before it is reaped), so the
// daemon reaps exactly its own children by pid and never waits in the event loop; its
// standard error is a pipe read on the loop. The time limit is a steady_timer per run.
// While a child is unreaped its process group id cannot be taken by another process, so
// the group is always killed before the leader is reaped. Each run is claimed as the
// notifier's own child (engine/descendants.h) from its start until it is reaped here, so the
// daemon's reaper of adopted children leaves it, and its exit status, to the notifier.
//
// Lines for the daemon's standard error never wait for it: a line it cannot take at once is
// dropped and counted, and the count is said in one line as soon as it takes lines again.
#include "notify.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "credential_rules.h"
#include "engine/descendants.h"
#include "output.h"
#include "text.h"

extern char** environ;

namespace zererir {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view TIME_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view REDACTED = "***";
// A line of the child's standard error longer than this is passed on in pieces; each piece
// with its prefix stays within PIPE_BUF, which a pipe takes whole in one write.
constexpr std::size_t LONGEST_ERROR_LINE = 4000;

std::string errno_text(int error) { return std::strerror(error); }

// The texts said on the daemon's standard error, by what they report.

std::string notice_line(std::string_view event, std::string_view text) {
  return (event.empty() ? "通知" : "通知 " + std::string(event)) + "：" + std::string(text);
}

constexpr std::string_view NOT_ON_PATH = "PATH 上找不到该程序";

std::string call_failure(std::string_view call, int error) {
  return std::string(call) + "：" + errno_text(error);
}

std::string pipe_failure(int error) { return "无法创建管道：" + errno_text(error); }

std::string exec_failure(int error) { return "无法执行：" + errno_text(error); }

std::string watch_failure(int error) { return "无法监视子进程：" + errno_text(error); }

std::string start_failure(std::string_view program, std::string_view reason) {
  return "无法启动 " + std::string(program) + "：" + std::string(reason);
}

std::string dropped_notice(std::size_t waiting) {
  return "已有 " + std::to_string(waiting) + " 条通知在等待，此通知被丢弃";
}

std::string overtime_notice(std::string_view program, std::string_view limit) {
  return std::string(program) + " 超过 " + std::string(limit) + "仍未结束，已连同其进程组终止";
}

std::string stop_notice(std::size_t killed, std::size_t dropped) {
  return "退出前终止了 " + std::to_string(killed) + " 个仍在运行的通知，丢弃了 " +
         std::to_string(dropped) + " 条等待中的通知";
}

std::string dropped_lines_notice(std::size_t lines) {
  return "标准错误暂时无法写入，丢弃了 " + std::to_string(lines) + " 行";
}

// `text` behind its prefix as one line of at most PIPE_BUF bytes; a longer one is cut at a
// character boundary.
std::string error_line(std::string_view event, std::string_view text) {
  std::string line = notice_line(event, text);
  if (line.size() >= PIPE_BUF) {
    std::size_t cut = PIPE_BUF - 1;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line.resize(cut);
  }
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

// Writes `line` (at most PIPE_BUF bytes) to the daemon's standard error if it takes it now;
// false when it would have to wait, or cannot take it at all. The descriptor's flags are
// left alone: its open file description is shared with whoever started the daemon.
bool write_without_waiting(std::string_view line) {
  // A socket (the journal's stream) takes the line or refuses it on this call alone.
  std::size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t size =
        ::send(STDERR_FILENO, line.data() + sent, line.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (size > 0) {
      sent += static_cast<std::size_t>(size);
    } else if (size < 0 && errno == EINTR) {
      continue;
    } else if (size < 0 && errno == ENOTSOCK) {
      break;
    } else {
      return sent > 0;  // a line the socket took in part is not sent again
    }
  }
  if (sent == line.size()) return true;
  // A pipe, terminal or file: written only when it is ready to take data now. A pipe that is
  // ready has room for PIPE_BUF bytes, so the one write below does not wait either.
  pollfd ready{STDERR_FILENO, POLLOUT, 0};
  int events = 0;
  while ((events = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  // POLLERR: a pipe nobody can read any more, where a write would raise SIGPIPE.
  if (events != 1 || (ready.revents & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != POLLOUT)
    return false;
  ssize_t written = 0;
  while ((written = ::write(STDERR_FILENO, line.data(), line.size())) < 0 && errno == EINTR) {
  }
  return written == static_cast<ssize_t>(line.size());
}

std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " 秒";
  return std::to_string(duration.count()) + " 毫秒";
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return "以退出状态 " + std::to_string(WEXITSTATUS(status)) + " 结束";
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "被信号 " + std::to_string(WTERMSIG(status)) +
           (name != nullptr ? std::string("（") + name + "）" : "") + "终止";
  }
  return "以等待状态 " + std::to_string(status) + " 结束";
}

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// An absolute path as it stands; a bare name as the first executable match on PATH.
std::string resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* search = std::getenv("PATH");
  const std::string directories = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t begin = 0; begin <= directories.size();) {
    std::size_t end = directories.find(':', begin);
    if (end == std::string::npos) end = directories.size();
    const std::string directory = directories.substr(begin, end - begin);
    const std::string candidate = (directory.empty() ? "." : directory) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    begin = end + 1;
  }
  throw std::runtime_error(std::string(NOT_ON_PATH));
}

void close_quietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Whether the child has exited, leaving it unreaped.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // not ours to wait for any more
  }
  return info.si_pid == pid;
}

// Waits for the child and gives up the claim on it; returns its wait status.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;  // no longer ours to wait for
      break;
    }
  }
  engine::release_child(pid);
  return status;
}

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int errors = -1;  // read end of the child's standard error, non-blocking
};

// posix_spawn's attributes and file actions, released whatever happens.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

void check(int error, const char* call) {
  if (error != 0) throw std::runtime_error(call_failure(call, error));
}

// Starts `path` in a process group of its own (posix_spawn, so the daemon's memory is not
// copied); throws std::runtime_error with the reason when it cannot.
Started spawn(const std::string& path, std::vector<std::string> arguments,
              std::vector<std::string> environment, const std::string& directory) {
  std::vector<char*> argv, envp;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int errors[2] = {-1, -1};
  if (::pipe2(errors, O_CLOEXEC) != 0) throw std::runtime_error(pipe_failure(errno));
  pid_t pid = -1;
  int error = 0;
  try {
    SpawnSetup setup;
    sigset_t signals;
    ::sigemptyset(&signals);
    check(::posix_spawnattr_setsigmask(&setup.attributes, &signals), "posix_spawnattr_setsigmask");
    ::sigfillset(&signals);
    check(::posix_spawnattr_setsigdefault(&setup.attributes, &signals),
          "posix_spawnattr_setsigdefault");
    check(::posix_spawnattr_setpgroup(&setup.attributes, 0), "posix_spawnattr_setpgroup");
    check(::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK |
                                                            POSIX_SPAWN_SETSIGDEF |
                                                            POSIX_SPAWN_SETPGROUP),
          "posix_spawnattr_setflags");
    check(
        ::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
        "posix_spawn_file_actions_addopen");
    check(
        ::posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0),
        "posix_spawn_file_actions_addopen");
    check(::posix_spawn_file_actions_adddup2(&setup.actions, errors[1], STDERR_FILENO),
          "posix_spawn_file_actions_adddup2");
    check(::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3),
          "posix_spawn_file_actions_addclosefrom_np");
    check(::posix_spawn_file_actions_addchdir_np(&setup.actions, directory.c_str()),
          "posix_spawn_file_actions_addchdir_np");
    error = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(),
                          envp.data());
  } catch (...) {
    close_quietly(errors[0]);
    close_quietly(errors[1]);
    throw;
  }
  close_quietly(errors[1]);
  if (error != 0) {
    close_quietly(errors[0]);
    throw std::runtime_error(exec_failure(error));
  }
  engine::claim_child(pid);  // before the event loop can look for children to reap
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    error = errno;
    ::kill(-pid, SIGKILL);
    reap(pid);
    close_quietly(errors[0]);
    throw std::runtime_error(watch_failure(error));
  }
  // The event loop reads the command's standard error without waiting.
  const int flags = ::fcntl(errors[0], F_GETFL);
  if (flags < 0 || ::fcntl(errors[0], F_SETFL, flags | O_NONBLOCK) != 0) {
    error = errno;
    ::kill(-pid, SIGKILL);
    reap(pid);
    close_quietly(pidfd);
    close_quietly(errors[0]);
    throw std::runtime_error(watch_failure(error));
  }
  return Started{pid, pidfd, errors[0]};
}

}  // namespace

struct Notifier::Child {
  Child(asio::io_context& io, std::string event, const Started& started)
      : event(std::move(event)),
        pid(started.pid),
        exit_watch(io, started.pidfd),
        errors(io, started.errors),
        deadline(io) {}

  std::string event;
  pid_t pid;
  asio::posix::stream_descriptor exit_watch;  // the pidfd
  asio::posix::stream_descriptor errors;
  asio::steady_timer deadline;
  std::array<char, 4096> buffer{};
  std::string partial_line;
  bool timed_out = false;
  // Reaped and closed. Handlers still queued for the child see this and do nothing, so none
  // of them touches the notifier after it has let the child go.
  bool ended = false;
};

std::vector<std::string> notification_environment(const std::string& auth_key) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const std::size_t equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? "" : text.substr(equals + 1);
    if (is_credential_variable(name)) continue;
    if (!auth_key.empty() && value.find(auth_key) != std::string_view::npos) continue;
    entries.emplace_back(text);
  }
  return entries;
}

Notifier::Notifier(asio::io_context& io, const Config& config)
    : _io(io),
      _command(config.notify_command),
      _workspace(config.workspace),
      _auth_key(config.auth_key),
      _environment(_command.empty() ? std::vector<std::string>()
                                    : notification_environment(config.auth_key)) {}

Notifier::~Notifier() { _stop(false); }

void Notifier::approval_requested(std::int64_t id, std::string_view tool, std::string_view summary,
                                  std::int64_t timeout_min) {
  if (!enabled() || _stopped) return;
  json event = _event("approval_requested");
  event["id"] = id;
  event["tool"] = _text(tool);
  event["summary"] = _text(summary);
  event["timeout_min"] = timeout_min;
  _submit(event);
}

void Notifier::approval_timed_out(std::int64_t id, std::string_view tool) {
  if (!enabled() || _stopped) return;
  json event = _event("approval_timed_out");
  event["id"] = id;
  event["tool"] = _text(tool);
  _submit(event);
}

void Notifier::instruction_finished(std::int64_t id, std::string_view outcome,
                                    std::string_view detail, std::string_view preview) {
  if (!enabled() || _stopped) return;
  json event = _event("instruction_finished");
  event["id"] = id;
  event["outcome"] = std::string(outcome);
  event["detail"] = _text(detail);
  event["preview"] = _text(preview);
  _submit(event);
}

void Notifier::halted(std::string_view reason) {
  if (!enabled() || _stopped) return;
  json event = _event("halted");
  event["reason"] = _text(reason);
  // This run is the last one and a person must act now: it does not queue behind others.
  // Those are ended first (the daemon has already killed them with its other descendants),
  // so none of them is reported as killed on its own and no waiting event starts beside it.
  _stopped = true;
  const std::size_t killed = _running.size();
  const std::size_t dropped = _waiting.size();
  _end_all();
  const std::shared_ptr<Child> child =
      _start(Event{"halted", event.dump(-1, ' ', false, json::error_handler_t::replace)});
  if (child) {
    _io.restart();
    while (!child->ended && _io.run_one() > 0) {
    }
  }
  _end_all();
  _say_what_ended(killed, dropped);
}

void Notifier::service_ended() {
  if (!_running.empty()) _io.stop();
}

void Notifier::stop() { _stop(true); }

json Notifier::_event(std::string_view name) const {
  json event;
  event["event"] = std::string(name);
  event["workspace"] = _text(_workspace);
  event["time"] = local_time(TIME_FORMAT.data());
  return event;
}

// Valid UTF-8, never the credential, at most NOTIFICATION_TEXT_LIMIT characters.
std::string Notifier::_text(std::string_view text) const {
  std::string shown(text);
  if (!_auth_key.empty()) {
    for (std::size_t at = shown.find(_auth_key); at != std::string::npos;
         at = shown.find(_auth_key, at + REDACTED.size()))
      shown.replace(at, _auth_key.size(), REDACTED);
  }
  std::u32string decoded = decode_utf8(shown);
  if (decoded.size() > NOTIFICATION_TEXT_LIMIT) {
    decoded.resize(NOTIFICATION_TEXT_LIMIT - 1);
    decoded += U'…';
  }
  return encode_utf8(decoded);
}

void Notifier::_submit(const json& event) {
  Event prepared{event["event"].get<std::string>(),
                 event.dump(-1, ' ', false, json::error_handler_t::replace)};
  if (_running.size() < MAX_RUNNING_NOTIFICATIONS) {
    _start(prepared);
  } else if (_waiting.size() < MAX_WAITING_NOTIFICATIONS) {
    _waiting.push_back(std::move(prepared));
  } else {
    _say(prepared.name, dropped_notice(MAX_WAITING_NOTIFICATIONS));
  }
}

std::shared_ptr<Notifier::Child> Notifier::_start(const Event& event) {
  const std::string& program = _command.front();
  Started started;
  try {
    std::vector<std::string> arguments = _command;
    arguments.push_back(event.argument);
    started = spawn(resolve_program(program), std::move(arguments), _environment, _workspace);
  } catch (const std::exception& error) {
    _say(event.name, start_failure(program, error.what()));
    return nullptr;
  }
  auto child = std::make_shared<Child>(_io, event.name, started);
  _running.push_back(child);
  _watch_exit(child);
  child->deadline.expires_after(time_limit);
  child->deadline.async_wait([child](const std::error_code& error) {
    if (error || child->ended) return;
    child->timed_out = true;
    ::kill(-child->pid, SIGKILL);  // the pidfd reports the end
  });
  _read_errors(child);
  return child;
}

void Notifier::_watch_exit(const std::shared_ptr<Child>& child) {
  child->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, child](const std::error_code& error) {
                                 if (error || child->ended) return;
                                 // The wait has been seen to complete while the child
                                 // still ran (when many descriptors come and go at
                                 // once): only a confirmed exit counts, as the group
                                 // is killed next.
                                 if (!has_exited(child->pid)) return _watch_exit(child);
                                 _exited(child);
                               });
}

void Notifier::_read_errors(const std::shared_ptr<Child>& child) {
  child->errors.async_read_some(asio::buffer(child->buffer),
                                [this, child](const std::error_code& error, std::size_t size) {
                                  if (child->ended) return;
                                  _forward(*child, {child->buffer.data(), size}, false);
                                  if (!error) _read_errors(child);
                                });
}

void Notifier::_forward(Child& child, std::string_view bytes, bool flush) {
  child.partial_line.append(bytes);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = child.partial_line.find('\n', start);
    if (end == std::string::npos) break;
    _say(child.event, std::string_view(child.partial_line).substr(start, end - start));
    start = end + 1;
  }
  child.partial_line.erase(0, start);
  while (child.partial_line.size() > LONGEST_ERROR_LINE) {
    _say(child.event, std::string_view(child.partial_line).substr(0, LONGEST_ERROR_LINE));
    child.partial_line.erase(0, LONGEST_ERROR_LINE);
  }
  if (flush && !child.partial_line.empty()) {
    _say(child.event, child.partial_line);
    child.partial_line.clear();
  }
}

void Notifier::_exited(const std::shared_ptr<Child>& child) {
  const int status = _end(*child);
  _running.remove(child);
  const std::string& program = _command.front();
  if (child->timed_out)
    _say(child->event, overtime_notice(program, duration_text(time_limit)));
  else if (status != 0)
    _say(child->event, program + " " + exit_text(status));
  _start_waiting();
}

// Ends the child's process group, reaps the child, passes on what is left of its standard
// error and lets its descriptors go; returns the wait status.
int Notifier::_end(Child& child) {
  child.ended = true;
  ::kill(-child.pid, SIGKILL);
  const int status = reap(child.pid);
  std::error_code ignored;
  child.deadline.cancel();
  child.exit_watch.close(ignored);
  // The group is gone, so the pipe holds all it will ever hold.
  while (true) {
    const ssize_t size =
        ::read(child.errors.native_handle(), child.buffer.data(), child.buffer.size());
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) break;
    _forward(child, {child.buffer.data(), static_cast<std::size_t>(size)}, false);
  }
  _forward(child, "", true);
  child.errors.close(ignored);
  return status;
}

void Notifier::_say(std::string_view event, std::string_view text) {
  if (_dropped_lines > 0 && !_say_dropped_lines()) {
    ++_dropped_lines;
    return;
  }
  if (!write_without_waiting(error_line(event, text))) ++_dropped_lines;
}

bool Notifier::_say_dropped_lines() {
  if (!write_without_waiting(error_line("", dropped_lines_notice(_dropped_lines)))) return false;
  _dropped_lines = 0;
  return true;
}

void Notifier::_start_waiting() {
  while (!_stopped && _running.size() < MAX_RUNNING_NOTIFICATIONS && !_waiting.empty()) {
    const Event event = std::move(_waiting.front());
    _waiting.pop_front();
    _start(event);
  }
}

void Notifier::_stop(bool say_what_ended) {
  _stopped = true;
  const std::size_t killed = _running.size();
  const std::size_t dropped = _waiting.size();
  _end_all();
  if (say_what_ended) _say_what_ended(killed, dropped);
}

void Notifier::_end_all() {
  for (const std::shared_ptr<Child>& child : _running) _end(*child);
  _running.clear();
  _waiting.clear();
}

void Notifier::_say_what_ended(std::size_t killed, std::size_t dropped) {
  if (killed > 0 || dropped > 0) _say("", stop_notice(killed, dropped));
  // The last chance to say how many lines were dropped.
  if (_dropped_lines > 0) _say_dropped_lines();
}

}  // namespace zererir
