/*
 * Learns an engine's version by running it with --version, and judges such an answer against the
 * oldest supported one. ask_engine_version starts the child, reads both its pipes and awaits its
 * exit under one deadline, then kills and reaps what is left, and only after that turns the
 * outcome into an answer or an EngineError. The cached form puts a process-wide map in front of
 * it, and the blocking forms drive either coroutine on an event loop of their own. The judging
 * functions work on the text alone and start nothing.
 */
#include "engine/engine_version.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <system_error>
#include <tuple>

#include "engine/child_process.h"
#include "engine/engine_error.h"
#include "process/descendants.h"
#include "process/exit_wait.h"
#include "process/wait_status.h"

namespace engine {

namespace {

namespace process = zererir::process;
// Hands a read's error back as a value instead of throwing it, so that the end of a stream can be
// treated as an ordinary outcome.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// More than any version answer; a longer one is cut here.
constexpr std::size_t MAX_VERSION_OUTPUT = 4096;

// The texts of a refused version and of a failed question, by what they report.

std::string unreadable_version_text(std::string_view version, std::string_view minimum) {
  return "the engine reports an unreadable version \"" + std::string(version) +
         "\"; the oldest supported version is " + std::string(minimum);
}

std::string old_version_text(std::string_view version, std::string_view minimum) {
  return "engine version " + std::string(version) + " is older than " + std::string(minimum) +
         ", the oldest supported version; older versions may run tools without asking";
}

std::string no_answer_text(std::string_view command, std::chrono::milliseconds limit) {
  // Whole seconds, rounded down: a limit of 10000 ms reads "10 s", one of 1500 ms reads "1 s".
  return std::string(command) + " gave no answer within " + std::to_string(limit.count() / 1000) +
         " s";
}

// `detail`: the first line of its standard error, may be empty.
std::string question_failed_text(std::string_view command, std::string_view status,
                                 std::string_view detail) {
  return std::string(command) + " failed with " + std::string(status) +
         (detail.empty() ? "" : ": " + std::string(detail));
}

std::string no_watch_text(std::string_view command, std::string_view reason) {
  return "cannot wait for " + std::string(command) + ": " + std::string(reason);
}

std::string no_output_text(std::string_view command) {
  return std::string(command) + " printed nothing";
}

std::string first_line(const std::string& text) {
  // Without a newline, find gives npos and substr takes the whole text. "2.1.347 \r\n" comes out
  // as "2.1.347".
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// Reads `from` to its end into `into` (up to the bound); a failed read ends it too. Throws
// when the read is cancelled.
asio::awaitable<void> read_to_end(asio::posix::stream_descriptor& from, std::string& into) {
  std::array<char, 1024> chunk;
  while (true) {
    auto [error, size] = co_await from.async_read_some(asio::buffer(chunk), use_tuple);
    // Past the bound it goes on reading and drops the bytes, as a child facing a full pipe would
    // block and never exit. With 4000 bytes held and 1024 read, 96 are kept.
    if (into.size() < MAX_VERSION_OUTPUT)
      into.append(chunk.data(), std::min(size, MAX_VERSION_OUTPUT - into.size()));
    if (error == asio::error::operation_aborted) throw asio::system_error(error);
    if (error) co_return;
  }
}

// Both streams to their ends, side by side: a child may fill one while we wait on the other.
asio::awaitable<void> read_both_to_end(asio::posix::stream_descriptor& output,
                                       std::string& output_text,
                                       asio::posix::stream_descriptor& errors,
                                       std::string& errors_text) {
  const auto executor = co_await asio::this_coro::executor;
  auto [order, output_failure, errors_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_to_end(output, output_text), asio::experimental::deferred),
          asio::co_spawn(executor, read_to_end(errors, errors_text), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // read_to_end swallows ordinary read errors, so what arrives here is in practice a cancellation,
  // which has to reach the caller.
  for (const std::exception_ptr& failure : {output_failure, errors_failure})
    if (failure) std::rethrow_exception(failure);
}

// Whether both streams ended by `deadline`; throws when the wait is cancelled.
asio::awaitable<bool> read_both_by(asio::posix::stream_descriptor& output, std::string& output_text,
                                   asio::posix::stream_descriptor& errors, std::string& errors_text,
                                   std::chrono::steady_clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  auto [order, read_failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, read_both_to_end(output, output_text, errors, errors_text),
                         asio::experimental::deferred),
          timer.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // order[0] is the index of the operation that finished first: 0 for the reads, 1 for the timer.
  // The group cancels the loser and waits for it to finish, so no read still uses the buffers
  // after this.
  if (order[0] == 0) {
    if (read_failure) std::rethrow_exception(read_failure);
    co_return true;
  }
  // An error means the wait itself was cancelled, not that the deadline passed; at the deadline
  // the cancelled read's exception is deliberately ignored.
  if (timer_error) throw asio::system_error(timer_error);
  co_return false;
}

// The started child, killed with its group and reaped on every way out that has not done so.
class StartedChild {
 public:
  explicit StartedChild(const ChildProcess& child) : _pid(child.pid) {}
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild() {
    if (!_reaped) process::kill_group_and_reap(_pid);
  }
  int kill_group_and_reap() {
    // Set before the call, so the destructor cannot signal the pid a second time, when it may
    // already belong to another process.
    _reaped = true;
    return process::kill_group_and_reap(_pid);
  }

 private:
  pid_t _pid;
  bool _reaped = false;
};

// Runs `work` on an event loop of its own until it has finished; its answer or its failure.
std::string run_alone(const std::function<asio::awaitable<std::string>()>& work) {
  asio::io_context io(1);
  std::string answer;
  std::exception_ptr failure;
  // Capturing by reference works because io.run() returns only once the coroutine has finished and
  // this handler has stored its outcome.
  asio::co_spawn(io, work(), [&](std::exception_ptr error, std::string result) {
    failure = error;
    answer = std::move(result);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  return answer;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link pointed at another file yields a new identity although
  // the path stays the same.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{
      info.st_dev, info.st_ino, info.st_size,
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

struct CachedVersion {
  FileIdentity identity;
  std::string version;
};

// Shared without a lock, so its callers have to stay on one thread.
std::map<std::string, CachedVersion>& version_cache() {
  static std::map<std::string, CachedVersion> cache;
  return cache;
}

}  // namespace

std::optional<EngineVersion> parse_engine_version(std::string_view text) {
  std::optional<zererir::VersionPrefix> prefix = zererir::read_version_prefix(text);
  // A single number is not enough: "2" is refused, "2.1" is read.
  if (!prefix || prefix->version.parts.size() < 2) return std::nullopt;
  std::size_t position = prefix->length;
  // Skips the suffix up to the next blank or the end, so "2.1.347-beta.1 (x)" reads as 2.1.347,
  // while "2.1.347x" is refused by the check below.
  if (position < text.size() && (text[position] == '-' || text[position] == '+'))
    position = std::min(text.find(' ', position), text.size());
  if (position < text.size() && text[position] != ' ') return std::nullopt;
  return std::move(prefix->version);
}

std::optional<std::string> unsupported_version_reason(std::string_view version) {
  const std::optional<EngineVersion> parsed = parse_engine_version(version);
  const std::string minimum(MINIMUM_ENGINE_VERSION);
  if (!parsed) return unreadable_version_text(version, minimum);
  // The minimum is dereferenced unchecked, so the build's constant must itself be readable. The
  // refusal shows the version only up to its first blank.
  if (*parsed < *parse_engine_version(MINIMUM_ENGINE_VERSION))
    return old_version_text(version.substr(0, version.find(' ')), minimum);
  return std::nullopt;
}

bool reports_session_cost(std::string_view version) {
  const std::optional<EngineVersion> parsed = parse_engine_version(version);
  // An unreadable version counts as false; "2.1.276" gives false, "2.1.277" true.
  return parsed && *parsed >= *parse_engine_version(FIRST_VERSION_WITH_SESSION_COST);
}

asio::awaitable<std::string> ask_engine_version(std::string path,
                                                std::map<std::string, std::string> environment,
                                                std::chrono::milliseconds limit) {
  const auto executor = co_await asio::this_coro::executor;
  // Taken before the start, so reading and exiting share one limit rather than getting one each.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const ChildProcess child = start_child(path, {"--version"}, environment, "");
  ::close(child.stdin_fd);
  // From here on an exception or a cancellation also kills and reaps the child, through the
  // destructor.
  StartedChild started(child);
  asio::posix::stream_descriptor output(executor, child.stdout_fd);
  asio::posix::stream_descriptor errors(executor, child.stderr_fd);
  std::string output_text, errors_text;
  // Results are kept in variables before they are tested: GCC 12 miscompiles a co_await
  // inside a condition.
  const bool answered = co_await read_both_by(output, output_text, errors, errors_text, deadline);
  // Not thrown yet: the child and its leftovers are ended first.
  bool timed_out = !answered;
  output.close();
  errors.close();
  const std::string command = path + " --version";
  // Its output has ended, so it is exiting: give it the rest of the time to do so.
  if (!timed_out) {
    std::optional<process::ExitWatch> exit_watch;
    try {
      exit_watch.emplace(executor, child.pid);
    } catch (const std::system_error& error) {
      throw EngineError(ErrorKind::start, no_watch_text(command, error.what()));
    }
    const bool exited = co_await exit_watch->exited_by(deadline);
    timed_out = !exited;
  }
  // Also needed after an exit in time, to reap the child and end helpers in its group. The signal
  // does not change the status of a child that has already ended.
  const int status = started.kill_group_and_reap();
  // Has to follow the reaping, since orphans are re-parented only when their parent has ended; the
  // pid serves as the group id.
  co_await process::end_left_behind(child.pid);

  // Tested before the status, which after a timeout would normally just report our own kill.
  if (timed_out) throw EngineError(ErrorKind::start, no_answer_text(command, limit));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    const std::string detail = first_line(errors_text);
    throw EngineError(ErrorKind::start,
                      question_failed_text(command, process::describe_wait_status(status), detail));
  }
  const std::string answer = first_line(output_text);
  if (answer.empty()) throw EngineError(ErrorKind::start, no_output_text(command));
  co_return answer;
}

asio::awaitable<std::string> ask_cached_engine_version(
    std::string path, std::map<std::string, std::string> environment) {
  // Taken before the question: if the file is replaced while the engine answers, the stored
  // identity no longer matches and the next call asks again.
  const std::optional<FileIdentity> identity = identity_of(path);
  auto& cache = version_cache();
  if (const auto found = cache.find(path);
      identity && found != cache.end() && found->second.identity == *identity)
    co_return found->second.version;
  // A failure leaves by exception here, before anything is stored. Calls arriving during the wait
  // find no entry yet and ask for themselves.
  std::string version = co_await ask_engine_version(path, environment);
  if (identity) version_cache()[path] = CachedVersion{*identity, version};
  co_return version;
}

std::string query_engine_version(const std::string& path,
                                 const std::map<std::string, std::string>& environment,
                                 std::chrono::milliseconds limit) {
  return run_alone([&] { return ask_engine_version(path, environment, limit); });
}

std::string cached_engine_version(const std::string& path,
                                  const std::map<std::string, std::string>& environment) {
  return run_alone([&] { return ask_cached_engine_version(path, environment); });
}

}  // namespace engine
