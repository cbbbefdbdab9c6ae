// A run is a spawned child in its own process group (process/spawn.h). Its end is seen
// through its pidfd (process::ExitWatch), so the daemon reaps exactly its own children by pid
// and never waits in the event loop; its standard error is a pipe read on the loop. The time
// limit is a steady_timer per run. While a child is unreaped its process group id cannot be
// taken by another process, so the group is always killed before the leader is reaped. Each
// run is claimed as the notifier's own child (process/claims.h) from its start until it is
// reaped here, so the daemon's reaper of adopted children leaves it, and its exit status, to
// the notifier.
//
// Lines for the daemon's standard error never wait for it: a line it cannot take at once is
// dropped and counted, and the count is said in one line as soon as it takes lines again.
#include "telling/notify.h"

#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/local_time.h"
#include "base/text.h"
#include "process/environment.h"
#include "process/executable.h"
#include "process/exit_wait.h"
#include "process/spawn.h"
#include "process/wait_status.h"
#include "rules/credential_rules.h"

namespace zererir {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view TIME_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view REDACTED = "***";
// A line of the child's standard error longer than this is passed on in pieces; each piece
// with its prefix stays within PIPE_BUF, which a pipe takes whole in one write.
constexpr std::size_t LONGEST_ERROR_LINE = 4000;

// The texts said on the daemon's standard error, by what they report.

std::string notice_line(std::string_view event, std::string_view text) {
  return (event.empty() ? "通知" : "通知 " + std::string(event)) + "：" + std::string(text);
}

constexpr std::string_view NOT_ON_PATH = "PATH 上找不到该程序";

std::string call_failure(std::string_view call, int error) {
  return std::string(call) + "：" + system_error_text(error);
}

std::string pipe_failure(int error) { return "无法创建管道：" + system_error_text(error); }

std::string exec_failure(int error) { return "无法执行：" + system_error_text(error); }

std::string watch_failure(int error) { return "无法监视子进程：" + system_error_text(error); }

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
  const process::ChildEnd end = process::child_end(status);
  switch (end.kind) {
    case process::ChildEnd::Kind::exited:
      return "以退出状态 " + std::to_string(end.number) + " 结束";
    case process::ChildEnd::Kind::signalled:
      return "被信号 " + std::to_string(end.number) +
             (end.signal_name.empty() ? "" : "（" + end.signal_name + "）") + "终止";
    case process::ChildEnd::Kind::other:
      break;
  }
  return "以等待状态 " + std::to_string(end.number) + " 结束";
}

// A path as it stands (a relative one is taken from the workspace, where the run starts); a
// bare name as the first executable match on PATH.
std::string resolve_program(const std::string& program) {
  if (!process::searched_on_path(program)) return program;
  if (std::optional<std::string> found = process::find_on_path(program)) return *found;
  throw std::runtime_error(std::string(NOT_ON_PATH));
}

// Why a run could not be started, in the notifier's words.
std::string spawn_failure_reason(const process::SpawnError& error) {
  if (error.stage == process::SpawnError::Stage::prepare && error.call == "pipe2")
    return pipe_failure(error.error);
  if (error.stage == process::SpawnError::Stage::child_setup && error.call == "execve")
    return exec_failure(error.error);
  if (error.stage == process::SpawnError::Stage::no_report) return error.what();
  return call_failure(error.call, error.error);
}

}  // namespace

struct Notifier::Child {
  // Throws std::system_error when the child's end cannot be watched; `started.errors` is then
  // still the caller's.
  Child(asio::io_context& io, std::string event, const process::Spawned& started)
      : event(std::move(event)),
        pid(started.pid),
        exit_watch(io.get_executor(), started.pid),
        errors(io, started.errors),
        deadline(io) {}

  std::string event;
  pid_t pid;
  process::ExitWatch exit_watch;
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
  return process::environment_without([&auth_key](std::string_view name, std::string_view value) {
    return is_credential_variable(name) ||
           (!auth_key.empty() && value.find(auth_key) != std::string_view::npos);
  });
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
                                  std::int64_t timeout_min, std::string_view decision_reason,
                                  std::string_view blocked_path) {
  if (!enabled() || _stopped) return;
  json event = _event("approval_requested");
  event["id"] = id;
  event["tool"] = _text(tool);
  event["summary"] = _text(summary);
  event["timeout_min"] = timeout_min;
  if (!decision_reason.empty()) event["decision_reason"] = _text(decision_reason);
  if (!blocked_path.empty()) event["blocked_path"] = _text(blocked_path);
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
                                    std::string_view detail, std::string_view preview,
                                    const std::optional<InstructionUsage>& usage) {
  if (!enabled() || _stopped) return;
  json event = _event("instruction_finished");
  event["id"] = id;
  event["outcome"] = std::string(outcome);
  event["detail"] = _text(detail);
  event["preview"] = _text(preview);
  event["turns"] = usage ? json(usage->turns) : json(nullptr);
  event["cost_usd"] = usage ? json(usage->cost_usd) : json(nullptr);
  event["duration_s"] =
      usage ? json(std::chrono::duration<double>(usage->duration).count()) : json(nullptr);
  _submit(event);
}

void Notifier::budget_exhausted(double spent_usd, double limit_usd, std::string_view resumes_at) {
  if (!enabled() || _stopped) return;
  json event = _event("budget_exhausted");
  event["spent_usd"] = spent_usd;
  event["limit_usd"] = limit_usd;
  event["resumes_at"] = std::string(resumes_at);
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
  return cut_to_code_points(shown, NOTIFICATION_TEXT_LIMIT, NOTIFICATION_TEXT_LIMIT - 1, "…");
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
  process::Spawned started;
  try {
    started = process::spawn(resolve_program(program), _spawn_options(event));
  } catch (const process::SpawnError& error) {
    _say(event.name, start_failure(program, spawn_failure_reason(error)));
    return nullptr;
  } catch (const std::exception& error) {
    _say(event.name, start_failure(program, error.what()));
    return nullptr;
  }
  std::shared_ptr<Child> child;
  try {
    child = std::make_shared<Child>(_io, event.name, started);
  } catch (const std::system_error& error) {
    process::kill_group_and_reap(started.pid);
    ::close(started.errors);
    _say(event.name, start_failure(program, watch_failure(error.code().value())));
    return nullptr;
  }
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

// Its own process group, standard input /dev/null, standard output discarded, standard
// error a pipe to us, and no parent-death signal.
process::SpawnOptions Notifier::_spawn_options(const Event& event) const {
  process::SpawnOptions options;
  options.arguments = _command;
  options.arguments.push_back(event.argument);
  options.environment = _environment;
  options.working_directory = _workspace;
  options.input = process::StandardStream::null_device();
  options.output = process::StandardStream::null_device();
  options.errors = process::StandardStream::pipe();
  options.new_process_group = true;
  return options;
}

void Notifier::_watch_exit(const std::shared_ptr<Child>& child) {
  asio::co_spawn(_io, child->exit_watch.exited(), [this, child](const std::exception_ptr& failure) {
    if (failure || child->ended) return;
    // A read of its standard error may have completed already, its bytes waiting for their
    // handler: the end comes after that handler, which would otherwise find the run ended and
    // lose them. What is still in the pipe the end reads itself.
    asio::post(_io, [this, child] {
      if (!child->ended) _exited(child);
    });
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
  const int status = process::kill_group_and_reap(child.pid);
  std::error_code ignored;
  child.deadline.cancel();
  child.exit_watch.close();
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
