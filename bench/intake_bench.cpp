// What one large instruction costs over its whole life in the daemon: the poll that reads it,
// parses it, queues it and saves the state twice (the queue's save and the watcher's own),
// then the worker that takes it from the queue and hands it to an engine, which reads the
// whole prompt line from its standard input and answers with a result. Each measurement runs
// in a child process of its own, so its peak resident memory is its own. Reported are the
// seconds of the intake poll, the seconds from there to the recorded end of the run, and the
// peak growth of resident memory as a multiple of the instruction's size: after the intake
// (peak_growth_per_size) and over the whole life (life_peak_growth_per_size).
//
// A second measurement runs the built daemon, appends a large instruction and interrupts the
// daemon a while later, at moments spread over its intake: reported is the longest time from
// the interrupt to the daemon's exit, after it logged its goodbye line and exited with 0.
//
//   intake_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "config/config.h"
#include "engine/engine_version.h"
#include "intake/watcher.h"
#include "process/wait_status.h"
#include "record/output.h"
#include "record/queue.h"
#include "record/state.h"
#include "run/worker.h"
#include "support/background_process.h"
#include "support/files.h"
#include "support/polling.h"

using namespace zererir;

namespace {

constexpr std::int64_t MEGABYTE = 1 << 20;

// Resident memory now, in kilobytes.
long resident_kilobytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// Appends an instruction of `size` bytes and its commit line, written in lines of
// `line_length` bytes (LF included), without holding it in memory.
void append_instruction(const std::string& path, std::int64_t size, std::int64_t line_length) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  std::string block(static_cast<std::size_t>(std::min<std::int64_t>(size, MEGABYTE)), 'x');
  for (std::int64_t written = 0; written < size;) {
    const auto length = static_cast<std::size_t>(std::min<std::int64_t>(size - written, MEGABYTE));
    for (std::size_t i = 0; i < length; ++i)
      block[i] = (written + static_cast<std::int64_t>(i) + 1) % line_length == 0 ? '\n' : 'x';
    file.write(block.data(), static_cast<std::streamsize>(length));
    written += static_cast<std::int64_t>(length);
  }
  if (size % line_length != 0) file << '\n';
  file << "---\n";
}

// An engine that reads the initialize request and the prompt line to their ends, discarding
// them, and then reports one successful turn: the daemon's side of the hand-over is all that
// is measured.
// With `hangs`, it works on its first instruction until it is stopped instead, so that the
// instructions after it stay queued.
void write_draining_engine(const std::string& path, bool hangs = false) {
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "head -n 2 > /dev/null\n"
         << "echo '{\"type\":\"system\",\"subtype\":\"init\",\"permissionMode\":\""
         << engine::REQUIRED_PERMISSION_MODE << "\",\"claude_code_version\":\""
         << engine::MINIMUM_ENGINE_VERSION << "\"}'\n";
  if (hangs) {
    script << "exec sleep 100000\n";
  } else {
    script << "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,"
           << "\"num_turns\":1,\"session_id\":\"bench\",\"result\":\"ok\"}'\n";
  }
  script.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

long peak_resident_kilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Figures {
  double intake_seconds = 0;
  double hand_over_seconds = 0;
  double intake_peak_growth_kilobytes = 0;
  double life_peak_growth_kilobytes = 0;
};

// Runs the worker until the queue is empty and no instruction is current; false when the
// run did not end with a result that carries no error.
bool work_off_queue(Worker& worker, State& state, asio::io_context& io) {
  asio::co_spawn(io, worker.run(), asio::detached);
  while (!state.queue.empty() || state.current) io.run_for(std::chrono::milliseconds(10));
  return worker.engine_attempt._last_result && !worker.engine_attempt._last_result->is_error;
}

// A workspace whose instructions file the daemon created, the large instruction appended, one
// poll, then the worker until the engine has answered; the workspace is removed before the
// figures are returned. Throws when the instruction was not queued or its run failed.
Figures measure(std::int64_t size, std::int64_t line_length) {
  const TempDir directory;
  const std::string& workspace = directory.path();
  const std::string state_path = workspace + "/.state.json";
  const std::string instructions = workspace + "/instructions.md";
  Config config;
  config.workspace = workspace;
  config.endpoint = "http://127.0.0.1:9";
  config.model = "bench-model";
  config.cli_path = workspace + "/engine.sh";
  write_draining_engine(config.cli_path);
  asio::io_context io(1);
  State state;
  Output output(workspace);
  Events events;
  TaskQueue queue(state, state_path, output, events);
  Worker worker(config, state, state_path, output, queue, events);
  worker.retry_interval = std::chrono::milliseconds(10);
  Watcher watcher(
      instructions, state, state_path, output, events, 3,
      [&queue](std::vector<std::string> texts) { queue.push_all(std::move(texts)); },
      [](const Command&) {});
  watcher.ensure_initialized();
  append_instruction(instructions, size, line_length);

  const long before = resident_kilobytes();
  const auto start = std::chrono::steady_clock::now();
  watcher._poll_once();
  const auto taken_in = std::chrono::steady_clock::now();
  const long intake_peak = peak_resident_kilobytes();
  if (state.queue.size() != 1) throw std::runtime_error("the instruction was not queued");
  if (!work_off_queue(worker, state, io))
    throw std::runtime_error("the engine's run did not end with a successful result");
  const std::chrono::duration<double> intake = taken_in - start;
  const std::chrono::duration<double> hand_over = std::chrono::steady_clock::now() - taken_in;
  return {intake.count(), hand_over.count(), static_cast<double>(intake_peak - before),
          static_cast<double>(peak_resident_kilobytes() - before)};
}

// Runs measure() in a child process of its own, so that its peak resident memory is its own.
// The child runs the daemon's units, not a program: a fork, where process::spawn would exec.
Figures measure_in_child(std::int64_t size, std::int64_t line_length) {
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe2");
  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (child == 0) {
    ::close(pipe_ends[0]);
    try {
      const Figures figures = measure(size, line_length);
      if (::write(pipe_ends[1], &figures, sizeof figures) != sizeof figures) ::_exit(4);
      ::_exit(0);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "intake_bench: %s\n", error.what());
      ::_exit(3);
    }
  }
  ::close(pipe_ends[1]);
  Figures figures;
  const bool complete = ::read(pipe_ends[0], &figures, sizeof figures) == sizeof figures;
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the measuring child ended with " +
                             process::describe_wait_status(status) +
                             (complete ? "" : " before it reported its figures"));
  return figures;
}

// Arguments: the instruction's size in megabytes and the length of its lines in bytes (0: one
// single line).
void BM_TakeInOneLargeInstruction(benchmark::State& run) {
  const std::int64_t size = run.range(0) * MEGABYTE;
  const std::int64_t line_length = run.range(1) == 0 ? size + 1 : run.range(1);
  Figures worst;
  for (auto _ : run) {
    Figures figures;
    try {
      figures = measure_in_child(size, line_length);
    } catch (const std::exception& error) {
      run.SkipWithError(error.what());
      return;
    }
    run.SetIterationTime(figures.intake_seconds);
    worst.hand_over_seconds = std::max(worst.hand_over_seconds, figures.hand_over_seconds);
    worst.intake_peak_growth_kilobytes =
        std::max(worst.intake_peak_growth_kilobytes, figures.intake_peak_growth_kilobytes);
    worst.life_peak_growth_kilobytes =
        std::max(worst.life_peak_growth_kilobytes, figures.life_peak_growth_kilobytes);
  }
  const double kilobytes = static_cast<double>(size) / 1024;
  run.counters["peak_growth_per_size"] = worst.intake_peak_growth_kilobytes / kilobytes;
  run.counters["life_peak_growth_per_size"] = worst.life_peak_growth_kilobytes / kilobytes;
  run.counters["hand_over_seconds"] = worst.hand_over_seconds;
  run.counters["megabytes"] = static_cast<double>(run.range(0));
}
BENCHMARK(BM_TakeInOneLargeInstruction)
    ->Args({200, 0})
    ->Args({200, 100})
    ->Args({20, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The built daemon on a fresh workspace with the draining engine; removed with it.
class DaemonProcess {
 public:
  // `engine_hangs`: see write_draining_engine. `history`, when given, is written into
  // instructions.md before the start, for the daemon to take in as its history.
  // `state`, when given, is written into .state.json before the start.
  explicit DaemonProcess(bool engine_hangs = false, const std::string& history = "",
                         const std::function<void(const std::string& path)>& state = {}) {
    std::filesystem::create_directory(workspace());
    write_draining_engine(_root.file("engine.sh"), engine_hangs);
    if (!history.empty()) write_file(workspace() + "/instructions.md", history);
    if (state) state(workspace() + "/.state.json");
    const std::string config = _root.file("config.json");
    write_file(config,
               "{\"workspace\": \"" + workspace() +
                   "\", \"endpoint\": \"http://127.0.0.1:9\", \"model\": \"bench-model\", " +
                   "\"cli_path\": \"" + _root.file("engine.sh") + "\"}");
    std::filesystem::permissions(
        config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    _process = std::make_unique<BackgroundProcess>(ZERERIR_EXE,
                                                   std::vector<std::string>{"--config", config});
  }

  std::string log() const { return read_file(workspace() + "/output.log"); }
  // Waits until the daemon has logged `part`; false after a minute.
  bool wait_logged(const std::string& part) const {
    return wait_until([&] { return log().find(part) != std::string::npos; },
                      std::chrono::minutes(1), std::chrono::milliseconds(10));
  }
  // Waits until the daemon has saved a cursor at the end of instructions.md; false after
  // `limit`.
  bool wait_taken_in(std::chrono::seconds limit = std::chrono::minutes(10)) const {
    const std::string offset =
        "\"offset\": " +
        std::to_string(std::filesystem::file_size(workspace() + "/instructions.md"));
    return wait_until(
        [&] { return read_file(workspace() + "/.state.json").find(offset) != std::string::npos; },
        limit, std::chrono::milliseconds(5));
  }
  // The processor time the daemon has used so far, in seconds.
  double processor_seconds() const {
    const std::string text = read_file("/proc/" + std::to_string(_process->pid()) + "/stat");
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0;
    long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14) user = std::stol(field);
      if (i == 15) system = std::stol(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  // SIGINT at once: the daemon holds it off from the first step of its main, long before
  // the entries these benchmarks wait for.
  void interrupt() const { _process->signal(SIGINT); }
  // Waits for the exit, which the result reports the moment it happens, with the daemon's
  // peak resident memory; exit_status -2 when it has not ended after ten minutes.
  ProcessResult wait() { return _process->wait(std::chrono::minutes(10)); }
  // `what` went wrong, with what the daemon wrote to its standard error.
  std::string failure(const std::string& what) const { return what + ": " + _process->err(); }

  std::string workspace() const { return _root.file("ws"); }

 private:
  TempDir _root;  // removed after the daemon has ended
  std::unique_ptr<BackgroundProcess> _process;
};

// Arguments: the instruction's size in megabytes; the milliseconds between the end of the
// append and the interrupt.
void BM_InterruptDuringIntake(benchmark::State& run) {
  const std::int64_t size = run.range(0) * MEGABYTE;
  double longest = 0;
  for (auto _ : run) {
    DaemonProcess daemon;
    if (!daemon.wait_logged("已创建指令文件")) {
      run.SkipWithError(daemon.failure("the daemon did not create instructions.md").c_str());
      return;
    }
    append_instruction(daemon.workspace() + "/instructions.md", size, size + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(run.range(1)));
    const auto start = std::chrono::steady_clock::now();
    daemon.interrupt();
    const ProcessResult result = daemon.wait();
    const std::chrono::duration<double> latency = std::chrono::steady_clock::now() - start;
    const std::string log = daemon.log();
    const bool goodbye = log.ends_with("收到中断信号，lumorad 退出\n");
    if (result.exit_status != 0 || !goodbye) {
      run.SkipWithError(daemon.failure("the interrupt did not give the orderly stop").c_str());
      return;
    }
    run.SetIterationTime(latency.count());
    longest = std::max(longest, latency.count());
  }
  run.counters["longest_seconds"] = longest;
}
BENCHMARK(BM_InterruptDuringIntake)
    ->ArgsProduct({{200}, {0, 250, 500, 750, 1000, 1500, 2000, 3000, 4000}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Argument: the size in megabytes of an instruction queued in .state.json when the daemon
// starts. Reported is the daemon's peak resident memory over its whole run (loading the state,
// starting the instruction, the engine's run, the stop) as a multiple of the size.
void BM_RestartWithALargeInstructionQueued(benchmark::State& run) {
  const std::int64_t size = run.range(0) * MEGABYTE;
  const auto write_state = [size](const std::string& path) {
    std::ofstream state(path, std::ios::binary);
    state << "{\"instruction_seq\": 1, \"queue\": [{\"id\": 1, \"text\": \"";
    const std::string block(static_cast<std::size_t>(MEGABYTE), 'x');
    for (std::int64_t written = 0; written < size; written += MEGABYTE) state << block;
    state << "\"}]}";
  };
  double worst = 0;
  for (auto _ : run) {
    DaemonProcess daemon(false, std::string(HEADER), write_state);
    const auto start = std::chrono::steady_clock::now();
    if (!daemon.wait_logged("指令 #1 完成")) {
      run.SkipWithError(daemon.failure("the queued instruction did not finish").c_str());
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    daemon.interrupt();
    const ProcessResult result = daemon.wait();
    run.SetIterationTime(took.count());
    worst = std::max(worst,
                     static_cast<double>(result.peak_kilobytes) * 1024 / static_cast<double>(size));
  }
  run.counters["peak_per_size"] = worst;
}
BENCHMARK(BM_RestartWithALargeInstructionQueued)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Many short instructions in one append: "job-N" and its commit line each.
std::string many_instructions(std::int64_t count) {
  std::string chunk;
  for (std::int64_t i = 1; i <= count; ++i) chunk += "job-" + std::to_string(i) + "\n---\n";
  return chunk;
}

// Argument: how many instructions one append holds. Reported is the time from the end of the
// append to the save of the cursor after its last line (the log entries of the last group
// follow at once); the per_thousand counter shows whether the intake stays linear.
void BM_TakeInManyInstructions(benchmark::State& run) {
  const std::int64_t count = run.range(0);
  const std::string chunk = many_instructions(count);
  for (auto _ : run) {
    DaemonProcess daemon(true);
    if (!daemon.wait_logged("已创建指令文件")) {
      run.SkipWithError(daemon.failure("the daemon did not create instructions.md").c_str());
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    append_file(daemon.workspace() + "/instructions.md", chunk);
    if (!daemon.wait_taken_in()) {
      run.SkipWithError(daemon.failure("the append was not taken in").c_str());
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    run.SetIterationTime(took.count());
    run.counters["seconds_per_thousand"] = took.count() * 1000 / static_cast<double>(count);
  }
}
BENCHMARK(BM_TakeInManyInstructions)
    ->Arg(3000)
    ->Arg(10000)
    ->Arg(100000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Argument: the milliseconds between the end of an append of 100,000 instructions and the
// interrupt. Reported is the time from the interrupt to the orderly exit.
void BM_InterruptDuringManyInstructions(benchmark::State& run) {
  const std::string chunk = many_instructions(100000);
  double longest = 0;
  for (auto _ : run) {
    DaemonProcess daemon(true);
    if (!daemon.wait_logged("已创建指令文件")) {
      run.SkipWithError(daemon.failure("the daemon did not create instructions.md").c_str());
      return;
    }
    append_file(daemon.workspace() + "/instructions.md", chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(run.range(0)));
    const auto start = std::chrono::steady_clock::now();
    daemon.interrupt();
    const ProcessResult result = daemon.wait();
    const std::chrono::duration<double> latency = std::chrono::steady_clock::now() - start;
    if (result.exit_status != 0 || !daemon.log().ends_with("收到中断信号，lumorad 退出\n")) {
      run.SkipWithError(daemon.failure("the interrupt did not give the orderly stop").c_str());
      return;
    }
    run.SetIterationTime(latency.count());
    longest = std::max(longest, latency.count());
  }
  run.counters["longest_seconds"] = longest;
}
BENCHMARK(BM_InterruptDuringManyInstructions)
    ->Arg(0)
    ->Arg(200)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A writer that adds one byte every 10 ms to a line it never ends, over a history of 100 MB
// (blank lines, which leave nothing queued). Reported is the share of a core the daemon used
// meanwhile (core_share); each read of the file hashes the whole history again.
void BM_SlowWriterOverALargeHistory(benchmark::State& run) {
  const std::string history = std::string(HEADER) + std::string(100 * MEGABYTE - 4, '\n') + "---\n";
  for (auto _ : run) {
    DaemonProcess daemon(true, history);
    if (!daemon.wait_logged("启动") || !daemon.wait_taken_in()) {
      run.SkipWithError(daemon.failure("the history was not taken in").c_str());
      return;
    }
    const std::string path = daemon.workspace() + "/instructions.md";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
      run.SkipWithError(("open " + path + ": " + std::strerror(errno)).c_str());
      return;
    }
    const double used_before = daemon.processor_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(run.range(0));
    while (std::chrono::steady_clock::now() < end) {
      if (::write(fd, "x", 1) != 1) {
        run.SkipWithError(("write " + path + ": " + std::strerror(errno)).c_str());
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
    const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
    const double share = (daemon.processor_seconds() - used_before) / wall.count();
    run.SetIterationTime(wall.count());
    run.counters["core_share"] = share;
  }
}
BENCHMARK(BM_SlowWriterOverALargeHistory)
    ->Arg(20)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
