// What taking in one large instruction costs: the poll that reads it, parses it, queues it and
// saves the state twice (the queue's save and the watcher's own). Each measurement runs in a
// child process of its own, so its peak resident memory is its own; reported are the seconds
// of that one poll and the peak growth of resident memory during it, as a multiple of the
// instruction's size.
//
//   intake_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "output.h"
#include "queue.h"
#include "state.h"
#include "watcher.h"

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

struct Figures {
  double seconds = 0;
  double peak_growth_kilobytes = 0;
};

// In a child process: a workspace whose instructions file the daemon created, the large
// instruction appended, then one poll.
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
    State state;
    Output output(workspace);
    TaskQueue queue(state, state_path, output);
    Watcher watcher(
        instructions, state, state_path, output, 3,
        [&queue](std::string text) { queue.push(std::move(text)); }, [](const Command&) {});
    watcher.ensure_initialized();
    append_instruction(instructions, size, line_length);

    const long before = resident_kilobytes();
    const auto start = std::chrono::steady_clock::now();
    watcher._poll_once();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const Figures figures{elapsed.count(), static_cast<double>(usage.ru_maxrss - before)};
    if (state.queue.size() != 1) ::_exit(3);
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
  double peak = 0;
  for (auto _ : run) {
    const Figures figures = measure_in_child(size, line_length);
    run.SetIterationTime(figures.seconds);
    peak = std::max(peak, figures.peak_growth_kilobytes);
  }
  run.counters["peak_growth_per_size"] = peak * 1024 / static_cast<double>(size);
  run.counters["megabytes"] = static_cast<double>(run.range(0));
}
BENCHMARK(BM_TakeInOneLargeInstruction)
    ->Args({200, 0})
    ->Args({200, 100})
    ->Args({20, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
