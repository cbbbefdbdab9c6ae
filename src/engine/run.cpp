// A run drives the engine from the caller's next(): each call reads standard output line by
// line, answers control requests on the way (permission requests start a callback coroutine
// each and return to reading at once) and returns at the first assistant or result message.
// Three helpers run beside it as coroutines of their own: the writer that empties the queue
// of outgoing lines, the reader that keeps the tail of standard error, and the permission
// callbacks. All of them hold the Session alive; a killed run closes every descriptor, which
// ends the helpers at their next completion. The prompt line is escaped and written a piece
// at a time, so a large prompt is held once (by the run, until it is written) and the event
// loop serves other work between the pieces.
#include "engine/run.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <system_error>
#include <variant>

#include "base/files.h"
#include "base/json/depth.h"
#include "base/json/readings.h"
#include "engine/child_process.h"
#include "engine/engine_version.h"
#include "process/descendants.h"
#include "process/exit_wait.h"
#include "process/wait_status.h"

namespace engine {

namespace {

namespace process = zererir::process;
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
constexpr auto STDERR_POLL = std::chrono::milliseconds(10);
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

std::string no_watch_text(std::string_view path, std::string_view reason) {
  return "cannot watch engine " + std::string(path) + ": " + std::string(reason);
}

std::string unknown_version_text(std::string_view reason) {
  return "cannot tell the engine's version: " + std::string(reason);
}

std::string unsupported_request_text(std::string_view subtype) {
  return "unsupported control request: " + std::string(subtype);
}

constexpr const char* UNKNOWN_EXCEPTION = "unknown exception";

// A reason member of a permission request as text: a text as it stands, any other value but
// null in its compact JSON form, so that a reason the engine gives in another shape is still
// shown rather than lost; empty when absent.
std::string reason_text(const ordered_json& request, const char* key) {
  const ordered_json* found = zererir::member(request, key);
  if (found == nullptr || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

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
      : _executor(executor),
        _options(std::move(options)),
        _stdin(executor),
        _stdout(executor),
        _stderr(executor),
        _unreachable_timer(executor) {}

  // No callback can be running here: each holds the Session alive until it completes.
  ~Session() { _kill(); }

  void start();
  asio::awaitable<Message> next();
  // Ends what the engine left outside its group, once it has been killed and reaped.
  asio::awaitable<void> end_left_behind();
  void terminate();
  pid_t pid() const { return _pid; }
  std::string stderr_tail() const;
  bool reports_session_cost() const {
    return !_options.resume.empty() && engine::reports_session_cost(_version);
  }
  const std::string& version() const { return _version; }

 private:
  struct PendingCallback {
    std::unique_ptr<asio::cancellation_signal> signal;
    bool done = false;
  };
  // A line waiting to be written, newline included, or the prompt line still to be made.
  using OutgoingLine = std::variant<std::string, PromptLinePieces>;

  std::optional<ordered_json> _parse_line(const std::string& line);
  bool _needs_engine_check(const ordered_json& line) const;
  asio::awaitable<void> _check_engine(const ordered_json* init);
  std::optional<Message> _handle_message(const ordered_json& line);
  void _handle_control_request(const ordered_json& line);
  void _start_permission_callback(const std::string& request_id, const ordered_json& request);
  void _permission_answered(const std::string& request_id, std::exception_ptr failure,
                            const PermissionVerdict& verdict, const ordered_json& input);
  void _kill();
  void _cancel_callbacks();
  void _send(std::string line);
  void _send_prompt();
  void _queue(OutgoingLine line);
  void _close_stdin_when_written();
  asio::awaitable<void> _write_queued();
  asio::awaitable<bool> _write_line(OutgoingLine& line);
  asio::awaitable<bool> _write_bytes(std::string_view data);
  asio::awaitable<void> _drain_stderr();
  asio::awaitable<void> _end_unreachable_engine();
  asio::awaitable<Message> _finish();
  asio::awaitable<void> _wait_for_exit(std::chrono::steady_clock::duration limit);
  asio::awaitable<void> _wait_for(const std::function<bool()>& condition,
                                  std::chrono::steady_clock::duration limit);
  [[noreturn]] void _fail(const EngineError& error);
  [[noreturn]] void _rethrow_end();

  asio::any_io_executor _executor;
  Options _options;
  std::string _path;  // the executable as started
  pid_t _pid = -1;
  std::optional<process::ExitWatch> _exit_watch;
  asio::posix::stream_descriptor _stdin;
  asio::posix::stream_descriptor _stdout;
  asio::posix::stream_descriptor _stderr;
  asio::steady_timer _unreachable_timer;
  std::string _line_buffer;
  std::deque<OutgoingLine> _outgoing;
  bool _writing = false;
  bool _close_stdin_requested = false;
  std::string _write_error;  // why writing to the engine failed; empty while it has not
  std::string _stderr_tail;
  bool _stderr_done = false;
  bool _result_seen = false;
  bool _engine_checked = false;  // the mode and the version have been accepted
  std::string _version;          // the engine's, once checked
  bool _reaped = false;          // the process has been waited for; its id is no longer ours
  bool _left_behind = false;     // reaped, and what it left outside its group not yet ended
  bool _ended = false;           // the stream reached its normal end
  bool _terminated = false;      // cancelled or failed: the process is gone, descriptors closed
  std::exception_ptr _failure;
  std::map<std::string, PendingCallback> _callbacks;
};

void Session::start() {
  _path =
      resolve_executable(_options.executable.empty() ? std::string("claude") : _options.executable);
  const ChildProcess child = start_child(_path, command_arguments(_options), _options.environment,
                                         _options.working_directory);
  _pid = child.pid;
  _stdin.assign(child.stdin_fd);
  _stdout.assign(child.stdout_fd);
  _stderr.assign(child.stderr_fd);
  try {
    _exit_watch.emplace(_executor, _pid);
  } catch (const std::system_error& error) {
    _kill();
    throw EngineError(ErrorKind::start, no_watch_text(_path, error.what()));
  }
  asio::co_spawn(
      _executor, [self = shared_from_this()] { return self->_drain_stderr(); }, asio::detached);
  _send(initialize_request_line(INITIALIZE_REQUEST_ID));
  _send_prompt();
}

asio::awaitable<Message> Session::next() {
  if (_ended) co_return EndOfStream{};
  if (_terminated) _rethrow_end();
  while (true) {
    auto [error, size] = co_await asio::async_read_until(
        _stdout, asio::dynamic_buffer(_line_buffer, MAX_LINE_BYTES), '\n', use_tuple);
    std::string line;
    if (!error) {
      line = _line_buffer.substr(0, size - 1);
      _line_buffer.erase(0, size);
    } else if (error == asio::error::eof) {
      if (_line_buffer.empty()) co_return co_await _finish();
      line.swap(_line_buffer);  // a last line without its newline
    } else if (error == asio::error::operation_aborted || _terminated) {
      terminate();
      _rethrow_end();
    } else if (error == asio::error::not_found) {
      _fail(EngineError(ErrorKind::bad_output, line_too_long_text(MAX_LINE_BYTES)));
    } else {
      _fail(EngineError(ErrorKind::connection, read_failure_text(error.message())));
    }
    std::optional<ordered_json> parsed = _parse_line(line);
    if (!parsed) continue;
    if (!_engine_checked && _needs_engine_check(*parsed)) {
      const bool is_init = zererir::text_member(*parsed, "type") == "system";
      co_await _check_engine(is_init ? &*parsed : nullptr);
      if (is_init) continue;
    }
    if (std::optional<Message> message = _handle_message(*parsed)) co_return std::move(*message);
  }
}

// The JSON object on `line`; nothing for a blank line or one that holds no object.
std::optional<ordered_json> Session::_parse_line(const std::string& line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return std::nullopt;
  if (zererir::json_nesting_exceeds(line)) {
    _fail(EngineError(ErrorKind::bad_output, line_too_deep_text(zererir::MAX_JSON_DEPTH)));
  }
  ordered_json parsed = ordered_json::parse(line, nullptr, false);
  if (parsed.is_discarded()) {
    _fail(EngineError(ErrorKind::bad_output, not_json_text(preview_line(line))));
  }
  if (!parsed.is_object()) return std::nullopt;
  return parsed;
}

// Whether the engine must be checked before `line` is handled: it is the engine's first line
// (system/init), or a line that needs a checked engine and came without one.
bool Session::_needs_engine_check(const ordered_json& line) const {
  const std::string type = zererir::text_member(line, "type");
  if (type == "system") return zererir::text_member(line, "subtype") == "init";
  return type == "control_request" || type == "assistant" || type == "user" || type == "result";
}

std::optional<Message> Session::_handle_message(const ordered_json& parsed) {
  const std::string type = zererir::text_member(parsed, "type");
  if (type == "control_request") {
    _handle_control_request(parsed);
    return std::nullopt;
  }
  if (type == "control_cancel_request") {  // the engine no longer wants that answer
    const auto found = _callbacks.find(zererir::text_member(parsed, "request_id"));
    if (found != _callbacks.end() && !found->second.done) {
      found->second.done = true;  // so its cancellation is not taken for a failure
      found->second.signal->emit(asio::cancellation_type::terminal);
    }
    return std::nullopt;
  }
  std::optional<Message> message = message_from_json(parsed);
  if (message && std::holds_alternative<ResultMessage>(*message)) {
    _result_seen = true;
    _close_stdin_when_written();
  }
  return message;
}

// The engine's first line says how it runs. A permission mode other than the default lets
// tool uses pass without a request, and an engine older than the minimum skips requests for
// some writes: either ends the run here, before any request is answered. An engine that
// does not report its version (or sends no first line at all) is asked with --version, on the
// event loop: the daemon goes on serving everything else meanwhile.
asio::awaitable<void> Session::_check_engine(const ordered_json* init) {
  _engine_checked = true;
  std::string version;
  if (init != nullptr) {
    if (const auto mode = init->find("permissionMode"); mode != init->end()) {
      const std::string name = zererir::text_or_compact(*mode);
      if (name != REQUIRED_PERMISSION_MODE)
        _fail(EngineError(ErrorKind::unsupported, permission_mode_text(name)));
    }
    version = zererir::text_member(*init, "claude_code_version");
  }
  if (version.empty()) {
    std::string failure;
    bool aborted = false;
    try {
      version = co_await ask_cached_engine_version(_path, _options.environment);
    } catch (const EngineError& error) {
      failure = error.what();
    } catch (const asio::system_error&) {
      aborted = true;  // the wait was cancelled
    }
    if (aborted || _terminated) {
      terminate();
      _rethrow_end();
    }
    if (!failure.empty()) _fail(EngineError(ErrorKind::unsupported, unknown_version_text(failure)));
  }
  if (const std::optional<std::string> reason = unsupported_version_reason(version))
    _fail(EngineError(ErrorKind::unsupported, *reason));
  _version = version;
}

void Session::_handle_control_request(const ordered_json& line) {
  const std::string request_id = zererir::text_member(line, "request_id");
  const auto request = line.find("request");
  if (request_id.empty() || request == line.end() || !request->is_object()) return;
  const std::string subtype = zererir::text_member(*request, "subtype");
  if (subtype != "can_use_tool") {
    _send(error_response_line(request_id, unsupported_request_text(subtype)));
    return;
  }
  if (!_options.can_use_tool) {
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
  PermissionContext context;
  context.request_id = request_id;
  context.tool_use_id = zererir::text_member(request, "tool_use_id");
  const auto suggestions = request.find("permission_suggestions");
  if (suggestions != request.end() && suggestions->is_array()) context.suggestions = *suggestions;
  context.blocked_path = reason_text(request, "blocked_path");
  context.decision_reason = reason_text(request, "decision_reason");

  PendingCallback& pending = _callbacks[request_id];
  if (pending.signal && !pending.done) return;  // a repeated id while the first is unanswered
  pending = PendingCallback{std::make_unique<asio::cancellation_signal>(), false};
  asio::co_spawn(
      _executor,
      _options.can_use_tool(zererir::text_member(request, "tool_name"), input, std::move(context)),
      asio::bind_cancellation_slot(
          pending.signal->slot(), [self = shared_from_this(), request_id, input](
                                      std::exception_ptr failure, PermissionVerdict verdict) {
            self->_permission_answered(request_id, failure, verdict, input);
          }));
}

void Session::_permission_answered(const std::string& request_id, std::exception_ptr failure,
                                   const PermissionVerdict& verdict, const ordered_json& input) {
  const auto found = _callbacks.find(request_id);
  if (found == _callbacks.end() || found->second.done) return;
  found->second.done = true;
  if (_terminated || _ended) return;
  if (failure) {
    std::string text = UNKNOWN_EXCEPTION;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& exception) {
      text = exception.what();
    } catch (...) {
    }
    _failure =
        std::make_exception_ptr(EngineError(ErrorKind::callback, callback_failure_text(text)));
    terminate();  // wakes the waiting next(), which reports the failure
    return;
  }
  _send(verdict.allow ? allow_response_line(request_id, input)
                      : deny_response_line(request_id, verdict.message, verdict.interrupt));
}

void Session::_cancel_callbacks() {
  for (auto& [request_id, pending] : _callbacks) {
    if (pending.done) continue;
    pending.done = true;
    pending.signal->emit(asio::cancellation_type::terminal);
  }
}

void Session::_send(std::string line) { _queue(std::move(line) + "\n"); }

// The prompt moves into the line's pieces: nothing else needs it once it is written.
void Session::_send_prompt() { _queue(PromptLinePieces(std::move(_options.prompt))); }

void Session::_queue(OutgoingLine line) {
  if (_terminated || _close_stdin_requested || !_write_error.empty()) return;
  _outgoing.push_back(std::move(line));
  if (_writing) return;
  _writing = true;
  asio::co_spawn(
      _executor, [self = shared_from_this()] { return self->_write_queued(); }, asio::detached);
}

void Session::_close_stdin_when_written() {
  _close_stdin_requested = true;
  if (!_writing) {
    asio::error_code ignored;
    _stdin.close(ignored);
  }
}

asio::awaitable<void> Session::_write_queued() {
  // Lines queued meanwhile go to the back; the front one stays where it is (a deque keeps
  // its elements in place when it grows at an end).
  while (!_outgoing.empty() && _stdin.is_open()) {
    const bool written = co_await _write_line(_outgoing.front());
    if (!written) break;
    _outgoing.pop_front();
  }
  _outgoing.clear();
  _writing = false;
  if (_close_stdin_requested) {
    asio::error_code ignored;
    _stdin.close(ignored);
  }
}

// Whether the whole line was written; false once standard input is closed.
asio::awaitable<bool> Session::_write_line(OutgoingLine& line) {
  // Results are kept in variables before they are tested: GCC 12 miscompiles a co_await
  // inside a condition.
  if (const auto* whole = std::get_if<std::string>(&line)) {
    const bool written = co_await _write_bytes(*whole);
    co_return written;
  }
  auto& pieces = std::get<PromptLinePieces>(line);
  for (std::string piece = pieces.next(); !piece.empty(); piece = pieces.next()) {
    const bool written = co_await _write_bytes(piece);
    if (!written) co_return false;
    // A pipe the engine empties as fast as it is filled never makes the writer wait: the
    // loop gets its turn here, so a large prompt does not hold back everything else.
    co_await asio::post(_executor, asio::use_awaitable);
    if (!_stdin.is_open()) co_return false;
  }
  const bool written = co_await _write_bytes("\n");
  co_return written;
}

// Whether all of `data` was written; false once standard input is closed.
asio::awaitable<bool> Session::_write_bytes(std::string_view data) {
  std::size_t offset = 0;
  while (offset < data.size()) {
    const ssize_t written =
        write_without_sigpipe(_stdin.native_handle(), data.data() + offset, data.size() - offset);
    if (written >= 0) {
      offset += static_cast<std::size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      auto [error] =
          co_await _stdin.async_wait(asio::posix::descriptor_base::wait_write, use_tuple);
      if (error || !_stdin.is_open()) co_return false;
    } else if (errno != EINTR) {
      // The engine has stopped reading. What it reports before it ends tells more than
      // the broken pipe, so this only matters if it ends without a result.
      _write_error = zererir::system_error_text(errno);
      asio::error_code ignored;
      _stdin.close(ignored);
      asio::co_spawn(
          _executor, [self = shared_from_this()] { return self->_end_unreachable_engine(); },
          asio::detached);
      co_return false;
    }
  }
  co_return _stdin.is_open();
}

asio::awaitable<void> Session::_drain_stderr() {
  std::array<char, 4096> chunk;
  while (true) {
    auto [error, size] = co_await _stderr.async_read_some(asio::buffer(chunk), use_tuple);
    _stderr_tail.append(chunk.data(), size);
    if (_stderr_tail.size() > 2 * STDERR_TAIL_BYTES)
      _stderr_tail.erase(0, _stderr_tail.size() - STDERR_TAIL_BYTES);
    if (error) break;
  }
  _stderr_done = true;
}

// An engine that no longer reads its input normally exits at once. One that goes on running
// could never be answered again, so after a grace its group is killed; the reader then meets
// the end of its output and reports the broken pipe.
asio::awaitable<void> Session::_end_unreachable_engine() {
  _unreachable_timer.expires_after(EXIT_GRACE);
  auto [error] = co_await _unreachable_timer.async_wait(use_tuple);
  if (!error && !_reaped) ::kill(-_pid, SIGKILL);
}

std::string Session::stderr_tail() const {
  if (_stderr_tail.size() <= STDERR_TAIL_BYTES) return _stderr_tail;
  std::string tail = _stderr_tail.substr(_stderr_tail.size() - STDERR_TAIL_BYTES);
  const std::size_t newline = tail.find('\n');  // drop the cut-off first line
  return newline == std::string::npos ? tail : tail.substr(newline + 1);
}

asio::awaitable<void> Session::_wait_for_exit(std::chrono::steady_clock::duration limit) {
  bool aborted = false;
  try {
    co_await _exit_watch->exited_by(std::chrono::steady_clock::now() + limit);
  } catch (const asio::system_error&) {
    aborted = true;  // the wait was cancelled, or the run killed meanwhile
  }
  if (aborted || _terminated) {
    terminate();
    _rethrow_end();
  }
}

asio::awaitable<void> Session::_wait_for(const std::function<bool()>& condition,
                                         std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(_executor);
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(STDERR_POLL);
    auto [error] = co_await timer.async_wait(use_tuple);
    if (error || _terminated) {
      terminate();
      _rethrow_end();
    }
  }
}

// Standard output has ended: the engine is exiting. Give it its grace, kill what is left of
// its group, reap it, end what it left elsewhere and decide how the run ended.
asio::awaitable<Message> Session::_finish() {
  asio::error_code ignored;
  _stdin.close(ignored);
  _cancel_callbacks();
  co_await _wait_for_exit(EXIT_GRACE);
  const int status = process::kill_group_and_reap(_pid);
  _reaped = true;
  _left_behind = true;
  _exit_watch->close();
  _unreachable_timer.cancel();
  co_await end_left_behind();
  co_await _wait_for([this] { return _stderr_done; }, STDERR_GRACE);
  _stdout.close(ignored);
  _stderr.close(ignored);

  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (_result_seen || (clean_exit && _write_error.empty())) {
    _ended = true;
    co_return EndOfStream{};
  }
  const std::string text =
      ended_without_result_text(process::describe_wait_status(status), _write_error,
                                last_lines(stderr_tail(), STDERR_TAIL_LINES));
  _fail(EngineError(_write_error.empty() ? ErrorKind::exited : ErrorKind::connection, text));
}

void Session::terminate() {
  _kill();
  _cancel_callbacks();
}

asio::awaitable<void> Session::end_left_behind() {
  if (!_left_behind) co_return;
  co_await process::end_left_behind(_pid);
  _left_behind = false;
}

// The group is killed and the engine reaped at once; what it left outside its group is ended
// by end_left_behind, which waits for it on the event loop.
void Session::_kill() {
  if (!_reaped && _pid > 0) {
    process::kill_group_and_reap(_pid);
    _left_behind = true;
  }
  _reaped = true;
  if (_exit_watch) _exit_watch->close();
  _terminated = true;
  _unreachable_timer.cancel();
  asio::error_code ignored;
  _stdin.close(ignored);
  _stdout.close(ignored);
  _stderr.close(ignored);
}

void Session::_fail(const EngineError& error) {
  _failure = std::make_exception_ptr(error);
  terminate();
  throw error;
}

void Session::_rethrow_end() {
  if (_failure) std::rethrow_exception(_failure);
  throw asio::system_error(asio::error::operation_aborted);
}

Run::Run(asio::any_io_executor executor, Options options)
    : _session(std::make_shared<Session>(executor, std::move(options))) {
  _session->start();
}

Run::~Run() { _session->terminate(); }

asio::awaitable<Message> Run::next() {
  const std::shared_ptr<Session> session = _session;  // outlives this Run if it must
  std::exception_ptr failure;
  try {
    Message message = co_await session->next();
    co_return message;
  } catch (...) {
    failure = std::current_exception();
  }
  // A run that failed or was cancelled has been killed; what it left outside its group is
  // ended before the failure is passed on, as it is before a normal end.
  co_await session->end_left_behind();
  std::rethrow_exception(failure);
}

void Run::cancel() { _session->terminate(); }

bool Run::reports_session_cost() const { return _session->reports_session_cost(); }

std::string Run::engine_version() const { return _session->version(); }

pid_t Run::pid() const { return _session->pid(); }

std::string Run::stderr_tail() const { return _session->stderr_tail(); }

}  // namespace engine
