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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "config.h"
#include "engine/engine_version.h"
#include "output.h"
#include "queue.h"
#include "state.h"
#include "watcher.h"
#include "worker.h"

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
  return worker._last_result && !worker._last_result->is_error;
}

// In a child process: a workspace whose instructions file the daemon created, the large
// instruction appended, one poll, then the worker until the engine has answered.
Figures measure_in_child(std::int64_t size, std::int64_t line_length) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) std::abort();
  const pid_t child = ::fork();
  if (child == 0) {
    char directory[] = "/tmp/zererir-intake-XXXXXX";
    if (::mkdtemp(directory) == nullptr) ::_exit(2);
    const std::string workspace = directory;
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
    TaskQueue queue(state, state_path, output);
    Worker worker(config, state, state_path, output, queue);
    worker.retry_interval = std::chrono::milliseconds(10);
    Watcher watcher(
        instructions, state, state_path, output, 3,
        [&queue](std::vector<std::string> texts) { queue.push_all(std::move(texts)); },
        [](const Command&) {});
    watcher.ensure_initialized();
    append_instruction(instructions, size, line_length);

    const long before = resident_kilobytes();
    const auto start = std::chrono::steady_clock::now();
    watcher._poll_once();
    const auto taken_in = std::chrono::steady_clock::now();
    const long intake_peak = peak_resident_kilobytes();
    if (state.queue.size() != 1) ::_exit(3);
    if (!work_off_queue(worker, state, io)) ::_exit(5);
    const std::chrono::duration<double> intake = taken_in - start;
    const std::chrono::duration<double> hand_over = std::chrono::steady_clock::now() - taken_in;
    const Figures figures{intake.count(), hand_over.count(),
                          static_cast<double>(intake_peak - before),
                          static_cast<double>(peak_resident_kilobytes() - before)};
    std::system(("rm -rf " + workspace).c_str());
    if (::write(pipe_ends[1], &figures, sizeof figures) != sizeof figures) ::_exit(4);
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  Figures figures;
  const bool complete = ::read(pipe_ends[0], &figures, sizeof figures) == sizeof figures;
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return figures;
}

// Arguments: the instruction's size in megabytes and the length of its lines in bytes (0: one
// single line).
void BM_TakeInOneLargeInstruction(benchmark::State& run) {
  const std::int64_t size = run.range(0) * MEGABYTE;
  const std::int64_t line_length = run.range(1) == 0 ? size + 1 : run.range(1);
  Figures worst;
  for (auto _ : run) {
    const Figures figures = measure_in_child(size, line_length);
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
    char directory[] = "/tmp/zererir-interrupt-XXXXXX";
    if (::mkdtemp(directory) == nullptr) std::abort();
    _root = directory;
    workspace = _root + "/ws";
    std::filesystem::create_directory(workspace);
    write_draining_engine(_root + "/engine.sh", engine_hangs);
    if (!history.empty()) std::ofstream(workspace + "/instructions.md") << history;
    if (state) state(workspace + "/.state.json");
    const std::string config = _root + "/config.json";
    std::ofstream(config)
        << "{\"workspace\": \"" << workspace
        << "\", \"endpoint\": \"http://127.0.0.1:9\", \"model\": \"bench-model\", "
        << "\"cli_path\": \"" << _root << "/engine.sh\"}";
    std::filesystem::permissions(
        config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(ZERERIR_EXE, ZERERIR_EXE, "--config", config.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~DaemonProcess() {
    if (pid > 0 && !_reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(_root);
  }

  std::string log() const {
    std::ifstream file(workspace + "/output.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  // Waits until the daemon has logged `part`; false after a minute.
  bool wait_logged(const std::string& part) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (log().find(part) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits until the daemon has saved a cursor at the end of instructions.md; false after
  // `limit`.
  bool wait_taken_in(std::chrono::seconds limit = std::chrono::minutes(10)) const {
    const std::string path = workspace + "/instructions.md";
    const std::string offset = "\"offset\": " + std::to_string(std::filesystem::file_size(path));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::ifstream file(workspace + "/.state.json");
      std::stringstream text;
      text << file.rdbuf();
      if (text.str().find(offset) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The processor time the daemon has used so far, in seconds.
  double processor_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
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
  // The exit status once the process has ended; its peak resident memory is then in
  // peak_kilobytes.
  int wait() {
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    peak_kilobytes = usage.ru_maxrss;
    _reaped = true;
    return status;
  }
  long peak_kilobytes = 0;

  std::string workspace;
  pid_t pid = -1;

 private:
  std::string _root;
  bool _reaped = false;
};

// Arguments: the instruction's size in megabytes; the milliseconds between the end of the
// append and the interrupt.
void BM_InterruptDuringIntake(benchmark::State& run) {
  const std::int64_t size = run.range(0) * MEGABYTE;
  double longest = 0;
  for (auto _ : run) {
    DaemonProcess daemon;
    if (!daemon.wait_logged("已创建指令文件")) std::abort();
    append_instruction(daemon.workspace + "/instructions.md", size, size + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(run.range(1)));
    const auto start = std::chrono::steady_clock::now();
    ::kill(daemon.pid, SIGINT);
    const int status = daemon.wait();
    const std::chrono::duration<double> latency = std::chrono::steady_clock::now() - start;
    const std::string log = daemon.log();
    const bool goodbye = log.ends_with("收到中断信号，lumorad 退出\n");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !goodbye) {
      run.SkipWithError("the interrupt did not give the orderly stop");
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
      run.SkipWithError("the queued instruction did not finish");
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ::kill(daemon.pid, SIGINT);
    daemon.wait();
    run.SetIterationTime(took.count());
    worst = std::max(worst,
                     static_cast<double>(daemon.peak_kilobytes) * 1024 / static_cast<double>(size));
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

void append_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Argument: how many instructions one append holds. Reported is the time from the end of the
// append to the save of the cursor after its last line (the log entries of the last group
// follow at once); the per_thousand counter shows whether the intake stays linear.
void BM_TakeInManyInstructions(benchmark::State& run) {
  const std::int64_t count = run.range(0);
  const std::string chunk = many_instructions(count);
  for (auto _ : run) {
    DaemonProcess daemon(true);
    if (!daemon.wait_logged("已创建指令文件")) std::abort();
    const auto start = std::chrono::steady_clock::now();
    append_text(daemon.workspace + "/instructions.md", chunk);
    if (!daemon.wait_taken_in()) {
      run.SkipWithError("the append was not taken in");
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
    if (!daemon.wait_logged("已创建指令文件")) std::abort();
    append_text(daemon.workspace + "/instructions.md", chunk);
    std::this_thread::sleep_for(std::chrono::milliseconds(run.range(0)));
    const auto start = std::chrono::steady_clock::now();
    ::kill(daemon.pid, SIGINT);
    const int status = daemon.wait();
    const std::chrono::duration<double> latency = std::chrono::steady_clock::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        !daemon.log().ends_with("收到中断信号，lumorad 退出\n")) {
      run.SkipWithError("the interrupt did not give the orderly stop");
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
      run.SkipWithError("the history was not taken in");
      return;
    }
    const std::string path = daemon.workspace + "/instructions.md";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const double used_before = daemon.processor_seconds();
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(run.range(0));
    while (std::chrono::steady_clock::now() < end) {
      if (::write(fd, "x", 1) != 1) std::abort();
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
