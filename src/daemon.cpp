// The daemon runs on one thread: start-up and recovery run before any event loop exists,
// then one asio::io_context runs the watcher and worker loops under _serve. SIGINT is kept
// blocked from the start of main and taken through a descriptor, so one sent at any moment
// waits for the stop handling. It cancels _serve; cancellation reaches each loop at its next
// co_await. A step that reads or writes a large file does not wait for that: it gives up
// between two blocks (Interrupted), leaving the files as they were before it, and the stop
// goes on as for the interrupt itself.
#include "daemon.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/halt.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "intake/watcher.h"
#include "process/descendants.h"
#include "process/executable.h"
#include "record/output.h"
#include "record/queue.h"
#include "record/state.h"
#include "run/worker.h"
#include "telling/daemon_events.h"
#include "telling/metrics_file.h"
#include "version.h"

namespace zererir {

namespace {

constexpr std::string_view GOODBYE_LINE = "收到中断信号，lumorad 退出";
constexpr std::string_view HALT_LINE = "已停机，等待人工处理";
constexpr std::string_view RESTART_REASON = "重启";
constexpr std::string_view RECOVERY_LINE = "恢复：清理随重启失效的待审批项 ";
constexpr std::string_view REVOKED_LINE = "已撤销始终允许：";
// Set by the service unit to the instance's name.
constexpr const char* INSTANCE_VARIABLE = "ZERERIR_INSTANCE";

std::string start_line(std::string_view workspace) {
  return std::string(PROGRAM_NAME) + " " + std::string(VERSION) + " 启动（工作区：" +
         std::string(workspace) + "）";
}

// What a stop left unfinished: the instruction that was running is reported as interrupted
// and not run again; approvals whose wait was cut off can no longer be decided.
void recover(State& state, const std::string& state_path, const Output& output, TaskQueue& queue) {
  if (state.current) queue.mark_interrupted(state.current->id, RESTART_REASON);
  const std::vector<Approval> undecided = state.undecided_approvals();
  if (undecided.empty()) return;
  std::string ids;
  for (const Approval& approval : undecided)
    ids += (ids.empty() ? "#" : ", #") + std::to_string(approval.id);
  output.log(TAG_SYSTEM, std::string(RECOVERY_LINE) + ids);
  state.clear_approvals();
  state.save(state_path);
}

// An "always" the configuration takes back (revoke_always) leaves the list at the start, one
// entry for each taken back.
void take_back_revoked(State& state, const std::string& state_path, const Output& output,
                       const Config& config) {
  bool changed = false;
  for (const std::string& entry : config.revoke_always) {
    if (std::erase(state.always_allow, entry) == 0) continue;
    output.log(TAG_SYSTEM, loggable_text(std::string(REVOKED_LINE) + entry, false));
    changed = true;
  }
  if (changed) state.save(state_path);
}

// The workspace label of the metrics: the service instance's name where the unit gives it,
// else the workspace path.
std::string metrics_workspace_label(const Config& config) {
  const char* instance = std::getenv(INSTANCE_VARIABLE);
  return instance != nullptr && *instance != '\0' ? instance : config.workspace;
}

// A positive number of milliseconds from the environment variable `name`, if set.
std::optional<std::chrono::milliseconds> milliseconds_variable(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const long milliseconds = std::strtol(text, nullptr, 10);
  if (milliseconds <= 0) return std::nullopt;
  return std::chrono::milliseconds(milliseconds);
}

// Test seams, read from the environment: how long one minute of instruction_timeout_min
// lasts (ZERERIR_TEST_MINUTE_MS), a file that holds today's date for the daily spend cap
// (ZERERIR_TEST_TODAY_FILE), the watcher's pause between polls (ZERERIR_TEST_POLL_MS), and
// polls without file events (ZERERIR_TEST_NO_FILE_EVENTS=1). None is set in a deployment.
void apply_test_seams(Worker& worker, Watcher& watcher) {
  if (const auto minute = milliseconds_variable("ZERERIR_TEST_MINUTE_MS"))
    worker.limit_minute = *minute;
  if (const char* today = std::getenv("ZERERIR_TEST_TODAY_FILE"))
    worker.daily_cap.today_file = today;
  if (const auto pause = milliseconds_variable("ZERERIR_TEST_POLL_MS"))
    watcher.pause_interval = *pause;
  if (const char* off = std::getenv("ZERERIR_TEST_NO_FILE_EVENTS"))
    watcher.file_events = std::string_view(off) != "1";
}

// A failure of a stop handler leaves the event loop, as one of a plain handler would.
void rethrow(std::exception_ptr failure) {
  if (failure) std::rethrow_exception(failure);
}

// Waits for the next interrupt and takes it; false when the wait is cancelled.
asio::awaitable<bool> take_next_interrupt(asio::posix::stream_descriptor& interrupts) {
  while (true) {
    std::error_code error;
    co_await interrupts.async_wait(asio::posix::descriptor_base::wait_read,
                                   asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return false;
    if (take_interrupt(interrupts.native_handle())) co_return true;
  }
}

// The first interrupt asks the loops to stop; a second one gives up waiting for them and
// stops the event loop. Ends early when the waits are cancelled.
asio::awaitable<void> handle_interrupts(asio::io_context& io,
                                        asio::posix::stream_descriptor& interrupts,
                                        asio::cancellation_signal& stop_service, Events& events,
                                        int& interrupts_seen) {
  // Each result is kept in a variable before it is tested: GCC 12 miscompiles a co_await
  // inside a condition.
  const bool first = co_await take_next_interrupt(interrupts);
  if (!first) co_return;
  ++interrupts_seen;
  stop_service.emit(asio::cancellation_type::terminal);
  events.stopped();
  const bool second = co_await take_next_interrupt(interrupts);
  if (!second) co_return;
  ++interrupts_seen;
  io.stop();
}

// The halt in output.log, where it can still be written; a log that cannot take it (the
// workspace removed, the disk full) is named on standard error beside the reason.
void log_halt(const Output& output, const std::string& reason) {
  try {
    output.log(TAG_ERROR, reason);
    output.log(TAG_SYSTEM, HALT_LINE);
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
  }
}

// The orderly stop after an interrupt.
int say_goodbye(const Output& output) {
  process::end_all_descendants();
  output.log(TAG_SYSTEM, GOODBYE_LINE);
  return 0;
}

// Orphans are re-parented to us (a child subreaper): what an engine run detached, what a
// notification run left behind. Every child that ends is reaped here at once, unless the
// unit that started it waits for it itself (see process/claims.h), so no zombie is left
// to count against the service's task limit. What is still running is ended at the end of
// its run or at the stop. Ends when the wait is cancelled.
asio::awaitable<void> reap_orphans(asio::signal_set& child_ends) {
  while (true) {
    std::error_code error;
    co_await child_ends.async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    process::reap_adopted_children();
  }
}

// The last part of the start-up and the service, with the stop handling around them:
// `initialize` brings the instructions file into a known state, then the loops run until a
// stop.
int run_service(asio::io_context& io, Events& events, Notifier& notifier, const Output& output,
                const std::function<void()>& initialize, LoopFactory watcher, LoopFactory worker) {
  // An interrupt that arrived earlier is still pending and is taken at the first wait.
  asio::posix::stream_descriptor interrupts(io, open_interrupt_descriptor());
  asio::cancellation_signal stop_service;
  int interrupts_seen = 0;
  asio::co_spawn(io, handle_interrupts(io, interrupts, stop_service, events, interrupts_seen),
                 rethrow);
  asio::signal_set child_ends(io, SIGCHLD);
  asio::co_spawn(io, reap_orphans(child_ends), rethrow);

  set_interrupt_stops_long_work(true);
  try {
    initialize();
    io.poll();  // an interrupt during initialisation takes effect now
    if (interrupts_seen > 0) return say_goodbye(output);
    std::exception_ptr failure;
    asio::co_spawn(io, _serve(std::move(watcher), std::move(worker)),
                   asio::bind_cancellation_slot(stop_service.slot(), [&](std::exception_ptr e) {
                     failure = e;
                     interrupts.cancel();
                     child_ends.cancel();
                     notifier.service_ended();
                     // The loops are over: whatever work is still queued (a wait of an engine
                     // run that was cancelled with them, say) must not hold the stop back.
                     io.stop();
                   }));
    io.run();
    if (interrupts_seen > 0) return say_goodbye(output);
    if (failure) std::rethrow_exception(failure);
    throw std::logic_error("service ended without a failure");
  } catch (const Interrupted&) {
    // A long step gave up for an interrupt the loop has not taken yet.
    events.stopped();
    return say_goodbye(output);
  } catch (const Halt& error) {
    process::end_all_descendants();
    // Standard error first, for whoever watches the process (the journal): the log may be
    // what failed, or its workspace may be gone.
    std::cerr << error.what() << std::endl;
    log_halt(output, error.what());
    events.halted(error.what());
    return 1;
  } catch (...) {
    process::end_all_descendants();
    throw;
  }
}

}  // namespace

asio::awaitable<void> _serve(LoopFactory watcher, LoopFactory worker) {
  // The watcher is started first and takes the first turn. The group waits for the first
  // loop to fail, cancels the other and waits for it to finish. (Asio's `||` would go on
  // waiting for a loop that succeeds, and neither ever does.)
  const auto executor = co_await asio::this_coro::executor;
  auto [order, watcher_failure, worker_failure] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, watcher(), asio::experimental::deferred),
          asio::co_spawn(executor, worker(), asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  // The loop that ended first failed on its own; the other one only saw the cancellation.
  const std::exception_ptr failures[] = {watcher_failure, worker_failure};
  for (const std::size_t index : order)
    if (failures[index]) std::rethrow_exception(failures[index]);
  throw std::logic_error("a service loop ended without a failure");
}

// The worker's loop, once the watcher has settled what it found at the start-up.
asio::awaitable<void> work_after_start_up_check(const Watcher& watcher, Worker& worker) {
  co_await watcher.start_up_checked();
  co_await worker.run();
}

int run_daemon(const Config& config) {
  // Without its shell prefix every command the engine runs would inherit the credential.
  const std::optional<std::string> engine_shell =
      process::find_companion(std::string(ENGINE_SHELL_PROGRAM));
  if (!engine_shell)
    throw std::runtime_error("cannot find " + std::string(ENGINE_SHELL_PROGRAM) +
                             " beside the daemon's executable or in its libexec directory");
  // A write beyond the file size limit then fails with an error the daemon reports, instead
  // of ending it in the middle of a log entry.
  std::signal(SIGXFSZ, SIG_IGN);
  process::become_child_subreaper();
  const std::string state_path = join_path(config.workspace, STATE_FILE);
  State state = State::load(state_path);
  Output output(config.workspace);
  asio::io_context io(1);
  Notifier notifier(io, config);
  Metrics metrics(state, metrics_workspace_label(config), std::string(VERSION));
  DaemonEvents events(notifier, metrics);
  // Told from the start: an instruction the stop interrupted is reported by recover().
  TaskQueue queue(state, state_path, output, events);
  std::optional<MetricsFile> metrics_file;
  if (!config.metrics_file.empty())
    metrics_file.emplace(io, metrics, config.metrics_file, config.workspace);
  output.log(TAG_SYSTEM, start_line(config.workspace));
  recover(state, state_path, output, queue);
  take_back_revoked(state, state_path, output, config);
  Worker worker(config, state, state_path, output, queue, events);
  worker.engine_attempt.engine_shell = *engine_shell;
  // An instruction starts as soon as it is accepted; the worker does not poll the queue.
  queue.on_push = [&worker] { worker.wake(); };
  Watcher watcher(
      join_path(config.workspace, INSTRUCTIONS_FILE), state, state_path, output, events,
      config.debounce_seconds,
      [&queue](std::vector<std::string> texts) { queue.push_all(std::move(texts)); },
      [&worker](const Command& command) { worker.handle_command(command); });
  apply_test_seams(worker, watcher);
  if (metrics_file) metrics_file->start();
  const int status = run_service(
      io, events, notifier, output, [&watcher] { watcher.ensure_initialized(); },
      [&watcher] { return watcher.run(); },
      [&watcher, &worker] { return work_after_start_up_check(watcher, worker); });
  if (metrics_file) metrics_file->finish(status == 0 ? "stopped" : "halted");
  return status;
}

}  // namespace zererir
