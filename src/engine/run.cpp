// A run drives the engine from the caller's next(): each call reads standard output line by
// line, answers control requests on the way (permission requests start a callback coroutine
// each and return to reading at once) and returns at the first assistant or result message.
// Three helpers run beside it as coroutines of their own: the writer that empties the queue
// of outgoing lines, the reader that keeps the tail of standard error, and the permission
// callbacks. All of them hold the Session alive; a killed run closes every descriptor, which
// ends the helpers at their next completion.
#include "engine/run.h"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>

#include "engine/child_process.h"
#include "engine/engine_version.h"
#include "engine/json_depth.h"
#include "engine/json_text.h"

namespace engine {

namespace {

using nlohmann::ordered_json;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// A longer line is taken for garbage rather than buffered without end.
constexpr std::size_t MAX_LINE_BYTES = 64 * 1024 * 1024;
// How much of the engine's standard error is kept, and how many of its lines a failure text
// quotes.
constexpr std::size_t STDERR_TAIL_BYTES = 16 * 1024;
constexpr std::size_t STDERR_TAIL_LINES = 20;
// After its standard output has ended, the engine gets this long to exit before it is killed.
constexpr auto EXIT_GRACE = std::chrono::seconds(5);
// Once the engine is gone, its standard error gets this long to reach its end.
constexpr auto STDERR_GRACE = std::chrono::seconds(1);
constexpr auto EXIT_POLL = std::chrono::milliseconds(10);
constexpr const char* INITIALIZE_REQUEST_ID = "req_1";
constexpr const char* NO_CALLBACK_MESSAGE = "no permission callback was given for this run";

// The texts of a run's failures and of its error answers to the engine, by what they report.

std::string line_too_long_text(std::size_t limit) {
  return "the engine wrote a line longer than " + std::to_string(limit) + " bytes";
}

std::string read_failure_text(std::string_view reason) {
  return "reading the engine's standard output failed: " + std::string(reason);
}

std::string line_too_deep_text(std::size_t depth) {
  return "the engine wrote a line nested deeper than " + std::to_string(depth) + " levels";
}

std::string not_json_text(std::string_view preview) {
  return "the engine wrote a line that is not JSON: " + std::string(preview);
}

std::string permission_mode_text(std::string_view mode) {
  return "the engine started in permission mode \"" + std::string(mode) +
         "\"; tool approvals would be skipped";
}

std::string unknown_version_text(std::string_view reason) {
  return "cannot tell the engine's version: " + std::string(reason);
}

std::string unsupported_request_text(std::string_view subtype) {
  return "unsupported control request: " + std::string(subtype);
}

constexpr const char* UNKNOWN_EXCEPTION = "unknown exception";

std::string callback_failure_text(std::string_view reason) {
  return "the permission callback failed: " + std::string(reason);
}

// `tail`: the last lines of the engine's standard error; `write_error`: why writing to it
// failed; each may be empty.
std::string ended_without_result_text(std::string_view status, std::string_view write_error,
                                      std::string_view tail) {
  std::string text = "the engine ended with " + std::string(status) + " without sending a result";
  if (!write_error.empty())
    text = "writing to the engine failed (" + std::string(write_error) + "); " + text;
  text += tail.empty() ? "; it wrote nothing on standard error"
                       : "; the end of its standard error:\n" + std::string(tail);
  return text;
}

// write(2) without letting a closed pipe raise SIGPIPE in the daemon: the signal is blocked
// for the call and a SIGPIPE it raised is consumed before the mask is restored.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, previous, pending;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ::sigpending(&pending);
  const bool was_pending = ::sigismember(&pending, SIGPIPE) == 1;
  const ssize_t written = ::write(fd, data, size);
  const int error = errno;
  if (written < 0 && error == EPIPE && !was_pending) {
    const timespec no_wait{};
    ::sigtimedwait(&pipe_only, nullptr, &no_wait);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = error;
  return written;
}

// The last whole lines of `text`, at most `count` of them.
std::string last_lines(const std::string& text, std::size_t count) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  std::size_t begin = end;
  for (std::size_t lines = 0; begin > 0; --begin) {
    if (text[begin - 1] == '\n' && ++lines == count) break;
  }
  return text.substr(begin, end - begin);
}

std::string preview_line(const std::string& line) {
  constexpr std::size_t LIMIT = 200;
  return line.size() <= LIMIT ? line : line.substr(0, LIMIT) + "...";
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor executor, Options options)
      : executor_(executor),
        options_(std::move(options)),
        stdin_(executor),
        stdout_(executor),
        stderr_(executor),
        unreachable_timer_(executor) {}

  // No callback can be running here: each holds the Session alive until it completes.
  ~Session() { _kill(); }

  void start();
  asio::awaitable<Message> next();
  void terminate();
  pid_t pid() const { return pid_; }
  std::string stderr_tail() const;

 private:
  struct PendingCallback {
    std::unique_ptr<asio::cancellation_signal> signal;
    bool done = false;
  };

  std::optional<Message> _handle_line(const std::string& line);
  void _check_engine(const ordered_json* init);
  void _handle_control_request(const ordered_json& line);
  void _start_permission_callback(const std::string& request_id, const ordered_json& request);
  void _permission_answered(const std::string& request_id, std::exception_ptr failure,
                            const PermissionVerdict& verdict, const ordered_json& input);
  void _kill();
  void _cancel_callbacks();
  void _send(std::string line);
  void _close_stdin_when_written();
  asio::awaitable<void> _write_queued();
  asio::awaitable<void> _drain_stderr();
  asio::awaitable<void> _end_unreachable_engine();
  asio::awaitable<Message> _finish();
  asio::awaitable<void> _wait_for(const std::function<bool()>& condition,
                                  std::chrono::steady_clock::duration limit);
  [[noreturn]] void _fail(const EngineError& error);
  [[noreturn]] void _rethrow_end();

  asio::any_io_executor executor_;
  Options options_;
  std::string path_;  // the executable as started
  pid_t pid_ = -1;
  asio::posix::stream_descriptor stdin_;
  asio::posix::stream_descriptor stdout_;
  asio::posix::stream_descriptor stderr_;
  asio::steady_timer unreachable_timer_;
  std::string line_buffer_;
  std::deque<std::string> outgoing_;
  bool writing_ = false;
  bool close_stdin_requested_ = false;
  std::string write_error_;  // why writing to the engine failed; empty while it has not
  std::string stderr_tail_;
  bool stderr_done_ = false;
  bool result_seen_ = false;
  bool engine_checked_ = false;  // the mode and the version have been accepted
  bool reaped_ = false;          // the process has been waited for; its id is no longer ours
  bool ended_ = false;           // the stream reached its normal end
  bool terminated_ = false;      // cancelled or failed: the process is gone, descriptors closed
  std::exception_ptr failure_;
  std::map<std::string, PendingCallback> callbacks_;
};

void Session::start() {
  path_ =
      resolve_executable(options_.executable.empty() ? std::string("claude") : options_.executable);
  const ChildProcess child = start_child(path_, command_arguments(options_), options_.environment,
                                         options_.working_directory);
  pid_ = child.pid;
  stdin_.assign(child.stdin_fd);
  stdout_.assign(child.stdout_fd);
  stderr_.assign(child.stderr_fd);
  asio::co_spawn(
      executor_, [self = shared_from_this()] { return self->_drain_stderr(); }, asio::detached);
  _send(initialize_request_line(INITIALIZE_REQUEST_ID));
  _send(prompt_line(options_.prompt));
}

asio::awaitable<Message> Session::next() {
  if (ended_) co_return EndOfStream{};
  if (terminated_) _rethrow_end();
  while (true) {
    auto [error, size] = co_await asio::async_read_until(
        stdout_, asio::dynamic_buffer(line_buffer_, MAX_LINE_BYTES), '\n', use_tuple);
    std::string line;
    if (!error) {
      line = line_buffer_.substr(0, size - 1);
      line_buffer_.erase(0, size);
    } else if (error == asio::error::eof) {
      if (line_buffer_.empty()) co_return co_await _finish();
      line.swap(line_buffer_);  // a last line without its newline
    } else if (error == asio::error::operation_aborted || terminated_) {
      terminate();
      _rethrow_end();
    } else if (error == asio::error::not_found) {
      _fail(EngineError(ErrorKind::bad_output, line_too_long_text(MAX_LINE_BYTES)));
    } else {
      _fail(EngineError(ErrorKind::connection, read_failure_text(error.message())));
    }
    if (std::optional<Message> message = _handle_line(line)) co_return std::move(*message);
  }
}

std::optional<Message> Session::_handle_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
  if (json_nesting_exceeds(line)) {
    _fail(EngineError(ErrorKind::bad_output, line_too_deep_text(MAX_JSON_DEPTH)));
  }
  ordered_json parsed = ordered_json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    _fail(EngineError(ErrorKind::bad_output, not_json_text(preview_line(line))));
  }
  if (!parsed.is_object()) return std::nullopt;
  const std::string type = text_member(parsed, "type");
  if (!engine_checked_) {
    if (type == "system" && text_member(parsed, "subtype") == "init") {
      _check_engine(&parsed);
      return std::nullopt;
    }
    if (type == "control_request" || type == "assistant" || type == "user" || type == "result")
      _check_engine(nullptr);
  }
  if (type == "control_request") {
    _handle_control_request(parsed);
    return std::nullopt;
  }
  if (type == "control_cancel_request") {  // the engine no longer wants that answer
    const auto found = callbacks_.find(text_member(parsed, "request_id"));
    if (found != callbacks_.end() && !found->second.done) {
      found->second.done = true;  // so its cancellation is not taken for a failure
      found->second.signal->emit(asio::cancellation_type::terminal);
    }
    return std::nullopt;
  }
  std::optional<Message> message = message_from_json(parsed);
  if (message && std::holds_alternative<ResultMessage>(*message)) {
    result_seen_ = true;
    _close_stdin_when_written();
  }
  return message;
}

// The engine's first line says how it runs. A permission mode other than the default lets
// tool uses pass without a request, and an engine older than the minimum skips requests for
// some writes: either ends the run here, before any request is answered. An engine that
// does not report its version (or sends no first line at all) is asked with --version.
void Session::_check_engine(const ordered_json* init) {
  engine_checked_ = true;
  std::string version;
  if (init != nullptr) {
    if (const auto mode = init->find("permissionMode"); mode != init->end()) {
      const std::string name = text_or_compact_json(*mode);
      if (name != REQUIRED_PERMISSION_MODE)
        _fail(EngineError(ErrorKind::unsupported, permission_mode_text(name)));
    }
    version = text_member(*init, "claude_code_version");
  }
  if (version.empty()) {
    try {
      version = cached_engine_version(path_, options_.environment);
    } catch (const EngineError& error) {
      _fail(EngineError(ErrorKind::unsupported, unknown_version_text(error.what())));
    }
  }
  if (const std::optional<std::string> reason = unsupported_version_reason(version))
    _fail(EngineError(ErrorKind::unsupported, *reason));
}

void Session::_handle_control_request(const ordered_json& line) {
  const std::string request_id = text_member(line, "request_id");
  const auto request = line.find("request");
  if (request_id.empty() || request == line.end() || !request->is_object()) return;
  const std::string subtype = text_member(*request, "subtype");
  if (subtype != "can_use_tool") {
    _send(error_response_line(request_id, unsupported_request_text(subtype)));
    return;
  }
  if (!options_.can_use_tool) {
    _send(deny_response_line(request_id, NO_CALLBACK_MESSAGE, false));
    return;
  }
  _start_permission_callback(request_id, *request);
}

void Session::_start_permission_callback(const std::string& request_id,
                                         const ordered_json& request) {
  ordered_json input = ordered_json::object();
  const auto given = request.find("input");
  if (given != request.end() && given->is_object()) input = *given;
  PermissionContext context{request_id, text_member(request, "tool_use_id")};
  const auto suggestions = request.find("permission_suggestions");
  if (suggestions != request.end() && suggestions->is_array()) context.suggestions = *suggestions;

  PendingCallback& pending = callbacks_[request_id];
  if (pending.signal && !pending.done) return;  // a repeated id while the first is unanswered
  pending = PendingCallback{std::make_unique<asio::cancellation_signal>(), false};
  asio::co_spawn(
      executor_,
      options_.can_use_tool(text_member(request, "tool_name"), input, std::move(context)),
      asio::bind_cancellation_slot(
          pending.signal->slot(), [self = shared_from_this(), request_id, input](
                                      std::exception_ptr failure, PermissionVerdict verdict) {
            self->_permission_answered(request_id, failure, verdict, input);
          }));
}

void Session::_permission_answered(const std::string& request_id, std::exception_ptr failure,
                                   const PermissionVerdict& verdict, const ordered_json& input) {
  const auto found = callbacks_.find(request_id);
  if (found == callbacks_.end() || found->second.done) return;
  found->second.done = true;
  if (terminated_ || ended_) return;
  if (failure) {
    std::string text = UNKNOWN_EXCEPTION;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
      text = exception.what();
    } catch (...) {
    }
    failure_ =
        std::make_exception_ptr(EngineError(ErrorKind::callback, callback_failure_text(text)));
    terminate();  // wakes the waiting next(), which reports the failure
    return;
  }
  _send(verdict.allow ? allow_response_line(request_id, input)
                      : deny_response_line(request_id, verdict.message, verdict.interrupt));
}

void Session::_cancel_callbacks() {
  for (auto& [request_id, pending] : callbacks_) {
    if (pending.done) continue;
    pending.done = true;
    pending.signal->emit(asio::cancellation_type::terminal);
  }
}

void Session::_send(std::string line) {
  if (terminated_ || close_stdin_requested_ || !write_error_.empty()) return;
  outgoing_.push_back(std::move(line) + "\n");
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(
      executor_, [self = shared_from_this()] { return self->_write_queued(); }, asio::detached);
}

void Session::_close_stdin_when_written() {
  close_stdin_requested_ = true;
  if (!writing_) {
    asio::error_code ignored;
    stdin_.close(ignored);
  }
}

asio::awaitable<void> Session::_write_queued() {
  while (!outgoing_.empty() && stdin_.is_open()) {
    const std::string& data = outgoing_.front();
    std::size_t offset = 0;
    while (offset < data.size()) {
      const ssize_t written =
          write_without_sigpipe(stdin_.native_handle(), data.data() + offset, data.size() - offset);
      if (written >= 0) {
        offset += static_cast<std::size_t>(written);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        auto [error] =
            co_await stdin_.async_wait(asio::posix::descriptor_base::wait_write, use_tuple);
        if (error || !stdin_.is_open()) break;
      } else if (errno != EINTR) {
        // The engine has stopped reading. What it reports before it ends tells more than
        // the broken pipe, so this only matters if it ends without a result.
        write_error_ = std::strerror(errno);
        asio::error_code ignored;
        stdin_.close(ignored);
        asio::co_spawn(
            executor_, [self = shared_from_this()] { return self->_end_unreachable_engine(); },
            asio::detached);
        break;
      }
    }
    if (!stdin_.is_open()) break;
    outgoing_.pop_front();
  }
  outgoing_.clear();
  writing_ = false;
  if (close_stdin_requested_) {
    asio::error_code ignored;
    stdin_.close(ignored);
  }
}

asio::awaitable<void> Session::_drain_stderr() {
  std::array<char, 4096> chunk;
  while (true) {
    auto [error, size] = co_await stderr_.async_read_some(asio::buffer(chunk), use_tuple);
    stderr_tail_.append(chunk.data(), size);
    if (stderr_tail_.size() > 2 * STDERR_TAIL_BYTES)
      stderr_tail_.erase(0, stderr_tail_.size() - STDERR_TAIL_BYTES);
    if (error) break;
  }
  stderr_done_ = true;
}

// An engine that no longer reads its input normally exits at once. One that goes on running
// could never be answered again, so after a grace its group is killed; the reader then meets
// the end of its output and reports the broken pipe.
asio::awaitable<void> Session::_end_unreachable_engine() {
  unreachable_timer_.expires_after(EXIT_GRACE);
  auto [error] = co_await unreachable_timer_.async_wait(use_tuple);
  if (!error && !reaped_) ::kill(-pid_, SIGKILL);
}

std::string Session::stderr_tail() const {
  if (stderr_tail_.size() <= STDERR_TAIL_BYTES) return stderr_tail_;
  std::string tail = stderr_tail_.substr(stderr_tail_.size() - STDERR_TAIL_BYTES);
  const std::size_t newline = tail.find('\n');  // drop the cut-off first line
  return newline == std::string::npos ? tail : tail.substr(newline + 1);
}

asio::awaitable<void> Session::_wait_for(const std::function<bool()>& condition,
                                         std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(executor_);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(EXIT_POLL);
    auto [error] = co_await timer.async_wait(use_tuple);
    if (error || terminated_) {
      terminate();
      _rethrow_end();
    }
  }
}

// Standard output has ended: the engine is exiting. Give it its grace, kill what is left of
// its group, reap it and decide how the run ended.
asio::awaitable<Message> Session::_finish() {
  asio::error_code ignored;
  stdin_.close(ignored);
  _cancel_callbacks();
  const pid_t pid = pid_;
  co_await _wait_for([pid] { return has_exited(pid); }, EXIT_GRACE);
  const int status = kill_group_and_reap(pid_);
  reaped_ = true;
  unreachable_timer_.cancel();
  co_await _wait_for([this] { return stderr_done_; }, STDERR_GRACE);
  stdout_.close(ignored);
  stderr_.close(ignored);

  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (result_seen_ || (clean_exit && write_error_.empty())) {
    ended_ = true;
    co_return EndOfStream{};
  }
  const std::string text = ended_without_result_text(describe_wait_status(status), write_error_,
                                                     last_lines(stderr_tail(), STDERR_TAIL_LINES));
  _fail(EngineError(write_error_.empty() ? ErrorKind::exited : ErrorKind::connection, text));
}

void Session::terminate() {
  _kill();
  _cancel_callbacks();
}

void Session::_kill() {
  if (!reaped_ && pid_ > 0) kill_group_and_reap(pid_);
  reaped_ = true;
  terminated_ = true;
  unreachable_timer_.cancel();
  asio::error_code ignored;
  stdin_.close(ignored);
  stdout_.close(ignored);
  stderr_.close(ignored);
}

void Session::_fail(const EngineError& error) {
  failure_ = std::make_exception_ptr(error);
  terminate();
  throw error;
}

void Session::_rethrow_end() {
  if (failure_) std::rethrow_exception(failure_);
  throw asio::system_error(asio::error::operation_aborted);
}

Run::Run(asio::any_io_executor executor, Options options)
    : session_(std::make_shared<Session>(executor, std::move(options))) {
  session_->start();
}

Run::~Run() { session_->terminate(); }

asio::awaitable<Message> Run::next() {
  const std::shared_ptr<Session> session = session_;  // outlives this Run if it must
  co_return co_await session->next();
}

void Run::cancel() { session_->terminate(); }

pid_t Run::pid() const { return session_->pid(); }

std::string Run::stderr_tail() const { return session_->stderr_tail(); }

}  // namespace engine
