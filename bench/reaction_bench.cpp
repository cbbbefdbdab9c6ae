// How soon the built daemon reacts to what people append, and what it costs while nothing
// happens. Every figure is taken twice in the same run, in two modes side by side: "events"
// (the daemon as deployed) and "timer only" (ZERERIR_TEST_NO_FILE_EVENTS=1: no file events, the
// instructions file is looked at on a timer). The daemon runs the fake engine, which answers at
// once, so what is measured is the daemon's own reaction.
//
// - latency:  an instruction appended at a random moment (0-700 ms after the previous one was
//             done, so the appends fall at every phase of a poll) until its accepted entry and
//             until its start entry, with an idle worker.
// - approval: `@approve N` appended a random 0-700 ms after the approval request was logged,
//             until the reply the engine sends only once it has the verdict.
// - idle:     wake-ups (context switches of all the daemon's threads) and CPU time of a daemon
//             that has nothing to do.
// - scale:    many idle daemons on one host: their proportional set size and CPU time.
//
// The two latency groups alternate the modes round by round, so a load that comes and goes on
// the machine falls on both alike. The program prints figures only; it exits with 1 when a
// group could not be measured at all (the daemon failed, an entry never came), never because
// of a figure's value.
//
//   reaction_bench [--quick] [--only latency,approval,idle,scale] [--rounds N]
//                  [--approval-rounds N] [--idle-seconds S] [--scale-daemons N]
//                  [--scale-seconds S] [--seed N] [--daemon PATH]
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "process/descendants.h"
#include "support/background_process.h"
#include "support/files.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zererir::read_file;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* NO_FILE_EVENTS = "ZERERIR_TEST_NO_FILE_EVENTS";
// Every variable with this prefix is a test switch of the daemon; none of ours is handed on
// (drop_test_switches), so each mode sees only the one it sets.
constexpr std::string_view TEST_SWITCH_PREFIX = "ZERERIR_TEST_";
// How long any one awaited entry or state may take, generous for a sanitized build on a
// loaded machine.
constexpr Clock::duration WAIT_LIMIT = std::chrono::seconds(30);
// How long a daemon may take to exit after SIGINT before it is killed.
constexpr std::chrono::seconds EXIT_LIMIT(30);
constexpr int LONGEST_RANDOM_DELAY_MS = 700;
constexpr std::string_view TOOL_RAN = "tool ran";

struct Mode {
  const char* name;
  bool file_events;
};
constexpr std::array<Mode, 2> MODES = {{{"events", true}, {"timer only", false}}};

// A measurement could not go on; the message says why.
class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The daemon measured: the one built with the benchmark, or another build (--daemon), such as
// an earlier release to compare with.
std::string daemon_exe = ZERERIR_EXE;

volatile sig_atomic_t stop_requested = 0;

void note_stop_request(int) { stop_requested = 1; }

void throw_if_stop_requested() {
  if (stop_requested) throw BenchError("interrupted");
}

// Sleeps `duration` in short slices, so that an interrupt of the benchmark ends it soon.
void pause_for(Clock::duration duration) {
  const auto end = Clock::now() + duration;
  for (auto now = Clock::now(); now < end; now = Clock::now()) {
    throw_if_stop_requested();
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, milliseconds(100)));
  }
}

double milliseconds_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) throw BenchError("cannot write " + path);
}

// Appends `text` with one write() and returns the moment just before it.
Clock::time_point append_text(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw BenchError("cannot open " + path + ": " + std::strerror(errno));
  const Clock::time_point before = Clock::now();
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int error = errno;
  ::close(fd);
  if (written != static_cast<ssize_t>(text.size()))
    throw BenchError("cannot append to " + path + ": " + std::strerror(error));
  return before;
}

// The built daemon on a workspace of its own, running the fake engine on `scenario`. What it
// prints is kept, and shown when it fails.
class Daemon {
 public:
  Daemon(const Mode& mode, const json& scenario) : mode(mode), _workspace(_root.file("ws")) {
    fs::create_directory(_workspace);
    write_text(_scenario_path(), scenario.dump());
    write_text(_config_path(), json{{"workspace", _workspace},
                                    {"endpoint", "http://127.0.0.1:9"},
                                    {"model", "bench-model"},
                                    {"cli_path", ZERERIR_FAKE_ENGINE}}
                                   .dump());
    fs::permissions(_config_path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  // A daemon still running is stopped as at the end of a measurement.
  ~Daemon() {
    if (!_ended()) {
      interrupt();
      wait_exit();
    }
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Throws process::SpawnError when the daemon cannot be started.
  void start() {
    std::vector<std::string> environment = {"FAKE_ENGINE_SCENARIO=" + _scenario_path()};
    if (!mode.file_events) environment.push_back(std::string(NO_FILE_EVENTS) + "=1");
    _process = std::make_unique<zererir::BackgroundProcess>(
        daemon_exe, std::vector<std::string>{"--config", _config_path()}, environment);
  }

  // Waits until status.json says the daemon is idle.
  void wait_idle() {
    const auto deadline = Clock::now() + WAIT_LIMIT;
    while (!_says_idle()) {
      ensure_running();
      if (Clock::now() > deadline) throw BenchError(_failure("never became idle"));
      pause_for(milliseconds(10));
    }
  }

  // Throws, with what the daemon printed, once it has ended.
  void ensure_running() {
    throw_if_stop_requested();
    if (_ended()) throw BenchError(_failure("ended"));
  }

  void interrupt() {
    if (!_ended()) _process->signal(SIGINT);
  }

  // Waits for the exit after an interrupt, killing the daemon when it takes too long. True
  // when it ended by itself with status 0.
  bool wait_exit() {
    if (!_process) return true;
    if (_process->wait(EXIT_LIMIT).exit_status == 0) return true;
    if (!_process->ended()) {
      _process->signal(SIGKILL);
      _process->wait(EXIT_LIMIT);
    }
    return false;
  }

  pid_t pid() const { return _process ? _process->pid() : -1; }
  std::string instructions() const { return _workspace + "/instructions.md"; }
  std::string log_path() const { return _workspace + "/output.log"; }

  const Mode& mode;

 private:
  std::string _scenario_path() const { return _root.file("scenario.json"); }
  std::string _config_path() const { return _root.file("config.json"); }

  bool _says_idle() const {
    const json status = json::parse(read_file(_workspace + "/status.json"), nullptr, false);
    return status.is_object() && status.value("state", "") == "idle";
  }

  // Reaps the process if it has ended; whether it has (or never started).
  bool _ended() { return !_process || _process->ended(); }

  std::string _failure(const std::string& what) {
    std::string printed = _process ? _process->out() + _process->err() : "";
    if (printed.size() > 600) printed = "..." + printed.substr(printed.size() - 600);
    std::string how;
    if (_process && _process->ended()) {
      const zererir::ProcessResult result = _process->wait(milliseconds(0));
      how = result.signal != 0 ? " by signal " + std::to_string(result.signal)
                               : " with status " + std::to_string(result.exit_status);
    }
    return std::string("the daemon (") + mode.name + ") " + what + how +
           "; it printed: " + (printed.empty() ? "nothing" : printed);
  }

  const zererir::TempDir _root;  // made before the workspace in it
  const std::string _workspace;
  std::unique_ptr<zererir::BackgroundProcess> _process;  // none before start()
};

// An open file descriptor, closed at destruction; -1 holds none.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  const int fd;
};

// One line of output.log and when the benchmark saw it.
struct SeenEntry {
  std::string text;
  Clock::time_point seen;
};

// Follows output.log as the daemon appends to it, by inotify on the file: a write wakes the
// reader within microseconds, so the time noted for an entry is when it landed, well under a
// millisecond late, and the benchmark costs the machine nothing between entries. A timeout of
// its own makes it look at the file and at the daemon now and then all the same.
class LogWatch {
 public:
  explicit LogWatch(const std::string& path)
      : _events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        _file(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (_events.fd < 0) throw BenchError(std::string("inotify_init1: ") + std::strerror(errno));
    if (_file.fd < 0) throw BenchError("cannot open " + path + ": " + std::strerror(errno));
    if (::inotify_add_watch(_events.fd, path.c_str(), IN_MODIFY) < 0)
      throw BenchError("inotify_add_watch " + path + ": " + std::strerror(errno));
    _read_new_lines(Clock::now());
  }

  // The first entry after the one last returned that `matches`; throws when the daemon ends
  // or WAIT_LIMIT passes first. `what` names the entry in that failure.
  SeenEntry await(const std::function<bool(std::string_view)>& matches, const std::string& what,
                  Daemon& daemon) {
    const auto deadline = Clock::now() + WAIT_LIMIT;
    while (true) {
      for (; _next < _entries.size(); ++_next)
        if (matches(_entries[_next].text)) return _entries[_next++];
      daemon.ensure_running();
      if (Clock::now() > deadline)
        throw BenchError(std::string("no entry ") + what + " within the limit (" +
                         daemon.mode.name + ")");
      _wait_for_change(milliseconds(100));
      _read_new_lines(Clock::now());
    }
  }

 private:
  void _wait_for_change(milliseconds at_most) const {
    pollfd watched{_events.fd, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(at_most.count())) > 0) {
      std::array<char, 4096> events{};
      while (::read(_events.fd, events.data(), events.size()) > 0) {
      }
    }
  }

  void _read_new_lines(Clock::time_point seen) {
    std::array<char, 65536> block{};
    for (ssize_t got; (got = ::read(_file.fd, block.data(), block.size())) > 0;)
      _partial.append(block.data(), static_cast<std::size_t>(got));
    for (std::size_t end; (end = _partial.find('\n')) != std::string::npos;) {
      _entries.push_back({_partial.substr(0, end), seen});
      _partial.erase(0, end + 1);
    }
  }

  const Descriptor _events;
  const Descriptor _file;
  std::string _partial;  // an entry whose line end has not been read yet
  std::vector<SeenEntry> _entries;
  std::size_t _next = 0;
};

// Whether a log line holds `text`; the lines begin with a timestamp, so only a search tells.
std::function<bool(std::string_view)> holds(std::string text) {
  return [text = std::move(text)](std::string_view line) {
    return line.find(text) != std::string_view::npos;
  };
}

std::function<bool(std::string_view)> ends_with(std::string end) {
  return [end = std::move(end)](std::string_view line) { return line.ends_with(end); };
}

json result_step() {
  return {{"result",
           {{"subtype", "success"}, {"is_error", false}, {"num_turns", 1}, {"total_cost_usd", 0}}}};
}

// Every run ends at once with a successful result.
json answering_scenario() { return {{"steps", json::array({result_step()})}}; }

// Every run asks permission for one command, then replies TOOL_RAN and ends.
json asking_scenario() {
  const json ask = {
      {"ask", json::array({{{"tool_name", "Bash"}, {"input", {{"command", "echo bench"}}}}})}};
  return {{"steps", json::array({ask, {{"text", TOOL_RAN}}, result_step()})}};
}

// A daemon started in `mode` on `scenario`, idle, with its log followed.
struct Subject {
  Subject(const Mode& mode, const json& scenario) : daemon(mode, scenario) {
    daemon.start();
    daemon.wait_idle();
    log = std::make_unique<LogWatch>(daemon.log_path());
  }

  Daemon daemon;
  std::unique_ptr<LogWatch> log;
  std::int64_t instructions = 0;               // appended so far; the daemon numbers them from 1
  std::array<std::vector<double>, 2> figures;  // milliseconds, per figure of the group
};

// Appends the next instruction; returns its number and the moment just before the write.
std::pair<std::int64_t, Clock::time_point> append_instruction(Subject& subject) {
  const std::int64_t id = ++subject.instructions;
  const Clock::time_point before = append_text(
      subject.daemon.instructions(), "bench instruction " + std::to_string(id) + "\n---\n");
  return {id, before};
}

// Waits until instruction `id` is done; throws when it failed instead.
void await_done(Subject& subject, std::int64_t id) {
  const std::string label = "指令 #" + std::to_string(id) + " ";
  const SeenEntry end = subject.log->await(
      [&](std::string_view line) {
        return line.find(label + "完成") != std::string_view::npos ||
               line.find(label + "失败") != std::string_view::npos;
      },
      "for the end of instruction #" + std::to_string(id), subject.daemon);
  if (end.text.find(label + "失败") != std::string::npos) throw BenchError(end.text);
}

// Percentiles by the nearest rank: the smallest value that at least p % of all do not exceed.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto rank =
      static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(values.size())));
  return values[std::max<std::size_t>(rank, 1) - 1];
}

std::string formatted(double value, int decimals) {
  if (std::isnan(value)) return "-";
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

// One row of the table: what it shows, which statistic (may be empty), a figure per mode.
struct Row {
  std::string label;
  std::string statistic;
  std::array<std::string, 2> cells;
};

// Three rows under `label`: the median, the 95th percentile and the largest of each mode's
// samples.
void add_spread(std::vector<Row>& rows, const std::string& label,
                const std::array<const std::vector<double>*, 2>& samples) {
  constexpr std::array<std::pair<const char*, double>, 3> RANKS = {
      {{"p50", 50}, {"p95", 95}, {"max", 100}}};
  for (const auto& [name, rank] : RANKS) {
    Row row{rank == 50 ? label : "", name, {}};
    for (std::size_t mode = 0; mode < MODES.size(); ++mode)
      row.cells[mode] = formatted(percentile(*samples[mode], rank), 1);
    rows.push_back(row);
  }
}

struct Settings {
  int rounds = 40;
  int approval_rounds = 20;
  int idle_seconds = 60;
  int scale_daemons = 100;
  int scale_seconds = 30;
  std::vector<std::string> groups = {"latency", "approval", "idle", "scale"};
  std::uint64_t seed = std::random_device{}();
};

// Each round takes the modes in turn, in an order that alternates.
template <class Round>
void alternate_modes(std::vector<std::unique_ptr<Subject>>& subjects, int rounds, const char* group,
                     Round round) {
  // The progress line is rewritten in place, which only a terminal shows as meant.
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::cerr << group << ": " << rounds << " rounds" << (terminal ? "" : "\n") << std::flush;
  for (int index = 0; index < rounds; ++index) {
    if (terminal)
      std::cerr << "\r" << group << ": round " << index + 1 << "/" << rounds << std::flush;
    for (std::size_t turn = 0; turn < subjects.size(); ++turn)
      round(*subjects[index % 2 == 0 ? turn : subjects.size() - 1 - turn]);
  }
  if (terminal) std::cerr << "\n";
}

class Bench {
 public:
  explicit Bench(const Settings& settings) : _settings(settings), _random(settings.seed) {}

  std::vector<Row> latency() {
    std::vector<std::unique_ptr<Subject>> subjects = _start_subjects(answering_scenario());
    alternate_modes(subjects, _settings.rounds, "latency", [this](Subject& subject) {
      pause_for(_random_delay());
      const auto [id, before] = append_instruction(subject);
      const std::string number = std::to_string(id);
      const SeenEntry accepted = subject.log->await(holds("指令 #" + number + " 已受理："),
                                                    "accepting #" + number, subject.daemon);
      const SeenEntry started = subject.log->await(ends_with("开始执行指令 #" + number),
                                                   "starting #" + number, subject.daemon);
      subject.figures[0].push_back(milliseconds_between(before, accepted.seen));
      subject.figures[1].push_back(milliseconds_between(before, started.seen));
      await_done(subject, id);
    });
    std::vector<Row> rows;
    const std::string count = " (" + std::to_string(_settings.rounds) + " appends)";
    add_spread(rows, "append -> accepted, ms" + count, _samples(subjects, 0));
    add_spread(rows, "append -> started, ms" + count, _samples(subjects, 1));
    return rows;
  }

  std::vector<Row> approval() {
    std::vector<std::unique_ptr<Subject>> subjects = _start_subjects(asking_scenario());
    alternate_modes(subjects, _settings.approval_rounds, "approval", [this](Subject& subject) {
      const std::int64_t id = append_instruction(subject).first;
      const SeenEntry request =
          subject.log->await(holds("[待审批] #"), "asking for approval", subject.daemon);
      pause_for(_random_delay());
      const std::string approval = _approval_number(request.text);
      const Clock::time_point before =
          append_text(subject.daemon.instructions(), "@approve " + approval + "\n");
      const SeenEntry reply =
          subject.log->await(ends_with("[回复] " + std::string(TOOL_RAN)),
                             "for the reply after approval " + approval, subject.daemon);
      subject.figures[0].push_back(milliseconds_between(before, reply.seen));
      await_done(subject, id);
    });
    std::vector<Row> rows;
    add_spread(
        rows,
        "@approve -> tool result, ms (" + std::to_string(_settings.approval_rounds) + " rounds)",
        _samples(subjects, 0));
    return rows;
  }

  std::vector<Row> idle();
  std::vector<Row> scale();

 private:
  std::vector<std::unique_ptr<Subject>> _start_subjects(const json& scenario) const {
    std::vector<std::unique_ptr<Subject>> subjects;
    for (const Mode& mode : MODES) subjects.push_back(std::make_unique<Subject>(mode, scenario));
    return subjects;
  }

  static std::array<const std::vector<double>*, 2> _samples(
      const std::vector<std::unique_ptr<Subject>>& subjects, std::size_t figure) {
    return {&subjects[0]->figures[figure], &subjects[1]->figures[figure]};
  }

  // The number in "[待审批] #N TOOL: SUMMARY".
  static std::string _approval_number(const std::string& line) {
    const std::size_t start = line.find("[待审批] #") + std::string_view("[待审批] #").size();
    return line.substr(start, line.find(' ', start) - start);
  }

  milliseconds _random_delay() {
    return milliseconds(std::uniform_int_distribution<int>(0, LONGEST_RANDOM_DELAY_MS)(_random));
  }

  const Settings _settings;
  std::mt19937_64 _random;
};

// What /proc tells of a process at one moment.
struct Usage {
  long long context_switches = 0;  // voluntary and not, over all its threads
  // Time on a CPU, in nanoseconds, over all its threads: the scheduler's own account, fine
  // enough to tell apart the few microseconds an idle wake-up costs.
  long long cpu_nanoseconds = 0;
  Clock::time_point taken;
};

long long field_after(const std::string& text, std::string_view name) {
  const std::size_t at = text.find(name);
  return at == std::string::npos ? 0 : std::stoll(text.substr(at + name.size()));
}

// A thread that ends within a window takes its switches with it; an idle daemon starts none.
long long context_switches_of(pid_t pid) {
  long long switches = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string status = read_file(task.path().string() + "/status");
    switches += field_after(status, "\nvoluntary_ctxt_switches:") +
                field_after(status, "\nnonvoluntary_ctxt_switches:");
  }
  return switches;
}

// The first field of each thread's schedstat: its time on a CPU in nanoseconds.
long long cpu_nanoseconds_of(pid_t pid) {
  long long nanoseconds = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::istringstream fields(read_file(task.path().string() + "/schedstat"));
    long long on_cpu = 0;
    if (fields >> on_cpu) nanoseconds += on_cpu;
  }
  return nanoseconds;
}

Usage usage_of(pid_t pid) {
  return {context_switches_of(pid), cpu_nanoseconds_of(pid), Clock::now()};
}

double proportional_set_mebibytes(pid_t pid) {
  const std::string rollup = read_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  return static_cast<double>(field_after(rollup, "\nPss:")) / 1024;
}

struct Rates {
  double wake_ups_per_second = 0;
  double cpu_share = 0;  // of one core, 1 = 100 %
};

Rates rates_between(const Usage& from, const Usage& to) {
  const double seconds = std::chrono::duration<double>(to.taken - from.taken).count();
  const double cpu_seconds = static_cast<double>(to.cpu_nanoseconds - from.cpu_nanoseconds) / 1e9;
  return {static_cast<double>(to.context_switches - from.context_switches) / seconds,
          cpu_seconds / seconds};
}

// What one idle daemon of each mode used over a window, the two running side by side.
struct IdleUsage {
  long long context_switches = 0;
  long long cpu_nanoseconds = 0;
  double seconds = 0;
};

std::vector<Row> Bench::idle() {
  std::cerr << "idle: " << _settings.idle_seconds << " s window" << std::endl;
  // The daemon started first was seen to use some microseconds more per wake-up, whatever
  // its mode; each half of the window starts them in the other order.
  std::array<IdleUsage, 2> used;
  for (const bool reversed : {false, true}) {
    std::vector<std::unique_ptr<Subject>> subjects;
    for (std::size_t index = 0; index < MODES.size(); ++index)
      subjects.push_back(std::make_unique<Subject>(
          MODES[reversed ? MODES.size() - 1 - index : index], answering_scenario()));
    if (reversed) std::reverse(subjects.begin(), subjects.end());
    std::array<Usage, 2> before;
    for (std::size_t mode = 0; mode < MODES.size(); ++mode)
      before[mode] = usage_of(subjects[mode]->daemon.pid());
    pause_for(std::chrono::milliseconds(_settings.idle_seconds * 500));
    for (std::size_t mode = 0; mode < MODES.size(); ++mode) {
      const Usage after = usage_of(subjects[mode]->daemon.pid());
      used[mode].context_switches += after.context_switches - before[mode].context_switches;
      used[mode].cpu_nanoseconds += after.cpu_nanoseconds - before[mode].cpu_nanoseconds;
      used[mode].seconds += std::chrono::duration<double>(after.taken - before[mode].taken).count();
    }
  }
  std::array<Rates, 2> rates;
  for (std::size_t mode = 0; mode < MODES.size(); ++mode)
    rates[mode] = {static_cast<double>(used[mode].context_switches) / used[mode].seconds,
                   static_cast<double>(used[mode].cpu_nanoseconds) / 1e9 / used[mode].seconds};
  const std::string window = " (" + std::to_string(_settings.idle_seconds) + " s)";
  std::vector<Row> rows = {{"idle wake-ups per second" + window, "", {}},
                           {"idle CPU, % of one core", "", {}},
                           {"idle CPU, seconds per hour", "", {}},
                           {"idle CPU per wake-up, microseconds", "", {}}};
  for (std::size_t mode = 0; mode < MODES.size(); ++mode) {
    const Rates& rate = rates[mode];
    rows[0].cells[mode] = formatted(rate.wake_ups_per_second, 2);
    rows[1].cells[mode] = formatted(rate.cpu_share * 100, 4);
    rows[2].cells[mode] = formatted(rate.cpu_share * 3600, 3);
    rows[3].cells[mode] = formatted(
        rate.wake_ups_per_second > 0 ? rate.cpu_share / rate.wake_ups_per_second * 1e6 : 0, 1);
  }
  return rows;
}

// Interrupts all the daemons at once, then waits for each; false when one had to be killed
// or did not exit with 0.
bool stop_all(std::vector<std::unique_ptr<Daemon>>& daemons) {
  for (const auto& daemon : daemons) daemon->interrupt();
  bool orderly = true;
  for (const auto& daemon : daemons) orderly = daemon->wait_exit() && orderly;
  daemons.clear();
  return orderly;
}

struct ScaleFigures {
  double total_mebibytes = 0;
  Rates per_daemon;
};

// Starts `count` daemons into `daemons`, and measures them once all are idle.
ScaleFigures measure_started(std::vector<std::unique_ptr<Daemon>>& daemons, const Mode& mode,
                             int count, int seconds) {
  for (int index = 0; index < count; ++index) {
    daemons.push_back(std::make_unique<Daemon>(mode, answering_scenario()));
    daemons.back()->start();
  }
  for (const auto& daemon : daemons) daemon->wait_idle();
  std::cerr << "scale: " << count << " daemons (" << mode.name << ") idle, " << seconds
            << " s window" << std::endl;
  std::vector<Usage> before;
  for (const auto& daemon : daemons) before.push_back(usage_of(daemon->pid()));
  pause_for(std::chrono::seconds(seconds));
  ScaleFigures figures;
  for (std::size_t index = 0; index < daemons.size(); ++index) {
    const Rates rates = rates_between(before[index], usage_of(daemons[index]->pid()));
    figures.per_daemon.cpu_share += rates.cpu_share / count;
    figures.per_daemon.wake_ups_per_second += rates.wake_ups_per_second / count;
    figures.total_mebibytes += proportional_set_mebibytes(daemons[index]->pid());
  }
  if (!stop_all(daemons))
    std::cerr << "scale: not every daemon (" << mode.name << ") exited with 0 after SIGINT\n";
  return figures;
}

// `count` idle daemons in `mode` over a window of `seconds`; all stopped again, also on failure.
ScaleFigures measure_many(const Mode& mode, int count, int seconds) {
  std::vector<std::unique_ptr<Daemon>> daemons;
  try {
    return measure_started(daemons, mode, count, seconds);
  } catch (...) {
    stop_all(daemons);  // all at once: one by one, a hundred would take long
    throw;
  }
}

std::vector<Row> Bench::scale() {
  const int count = _settings.scale_daemons;
  std::vector<Row> rows = {{"scale: idle daemons / window", "", {}},
                           {"scale: total PSS, MiB", "", {}},
                           {"scale: PSS per daemon, MiB", "", {}},
                           {"scale: CPU per daemon, % of one core", "", {}},
                           {"scale: wake-ups per second per daemon", "", {}}};
  for (std::size_t mode = 0; mode < MODES.size(); ++mode) {
    const ScaleFigures figures = measure_many(MODES[mode], count, _settings.scale_seconds);
    rows[0].cells[mode] =
        std::to_string(count) + " / " + std::to_string(_settings.scale_seconds) + " s";
    rows[1].cells[mode] = formatted(figures.total_mebibytes, 1);
    rows[2].cells[mode] = formatted(figures.total_mebibytes / count, 2);
    rows[3].cells[mode] = formatted(figures.per_daemon.cpu_share * 100, 4);
    rows[4].cells[mode] = formatted(figures.per_daemon.wake_ups_per_second, 2);
  }
  return rows;
}

std::string first_field(const std::string& text, std::string_view name) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(name)) return line.substr(line.find(':') + 2);
  return "unknown";
}

void print_machine() {
  utsname system{};
  ::uname(&system);
  std::istringstream loads(read_file("/proc/loadavg"));
  std::string load[3];
  loads >> load[0] >> load[1] >> load[2];
  std::cout << "machine: " << first_field(read_file("/proc/cpuinfo"), "model name") << ", "
            << ::sysconf(_SC_NPROCESSORS_ONLN) << " cores, " << system.sysname << " "
            << system.release << " " << system.machine << ", load average " << load[0] << " "
            << load[1] << " " << load[2] << "\n"
            << "daemon:  " << daemon_exe;
  if (daemon_exe == ZERERIR_EXE)
    std::cout << " (build type "
              << (std::string_view(ZERERIR_BUILD_TYPE).empty() ? "unknown" : ZERERIR_BUILD_TYPE)
              << (ZERERIR_SANITIZED ? ", with sanitizers" : "") << ")";
  std::cout << "\n";
}

void print_table(const std::vector<Row>& rows) {
  std::printf("%-44s %-4s %12s %12s\n", "", "", MODES[0].name, MODES[1].name);
  for (const Row& row : rows)
    std::printf("%-44s %-4s %12s %12s\n", row.label.c_str(), row.statistic.c_str(),
                row.cells[0].c_str(), row.cells[1].c_str());
  std::printf(
      "\naccepted: [用户] 指令 #N 已受理; started: [系统] 开始执行指令 #N; tool result: the\n"
      "[回复] line the engine sends once it has the verdict. Times run from just before the\n"
      "write() of the append; wake-ups are context switches of all the daemon's threads.\n");
}

constexpr const char* USAGE =
    "usage: reaction_bench [--quick] [--only GROUP,...] [--rounds N] [--approval-rounds N]\n"
    "                      [--idle-seconds S] [--scale-daemons N] [--scale-seconds S] [--seed N]\n"
    "                      [--daemon PATH]\n"
    "groups: latency, approval, idle, scale (default: all)\n"
    "--quick: 5 rounds, 3 approval rounds, 5 s windows, 10 daemons\n";

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream list(text);
  for (std::string item; std::getline(list, item, ',');)
    if (!item.empty()) items.push_back(item);
  return items;
}

std::optional<Settings> parse_settings(int argc, char** argv) {
  Settings settings;
  const std::vector<std::string> known = settings.groups;
  const std::vector<std::pair<std::string, int*>> counts = {
      {"--rounds", &settings.rounds},
      {"--approval-rounds", &settings.approval_rounds},
      {"--idle-seconds", &settings.idle_seconds},
      {"--scale-daemons", &settings.scale_daemons},
      {"--scale-seconds", &settings.scale_seconds}};
  // --quick first, so that any count given as well wins over it.
  for (int index = 1; index < argc; ++index) {
    if (std::string_view(argv[index]) == "--quick")
      settings = {5, 3, 5, 10, 5, known, settings.seed};
  }
  for (int index = 1; index < argc; ++index) {
    const std::string option = argv[index];
    if (option == "--quick") continue;
    if (index + 1 >= argc) return std::nullopt;
    const std::string value = argv[++index];
    const auto count = std::find_if(counts.begin(), counts.end(),
                                    [&](const auto& entry) { return entry.first == option; });
    try {
      if (count != counts.end()) {
        *count->second = std::stoi(value);
        if (*count->second < 1) return std::nullopt;
      } else if (option == "--daemon") {
        daemon_exe = value;
      } else if (option == "--seed") {
        settings.seed = std::stoull(value);
      } else if (option == "--only") {
        settings.groups = split_list(value);
        for (const std::string& group : settings.groups)
          if (std::find(known.begin(), known.end(), group) == known.end()) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return settings;
}

// Orphans of a daemon that had to be killed come to the benchmark (a child subreaper); they
// are killed and reaped here, so that no process outlives the run.
void end_leftover_children() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::istringstream children(read_file(task.path().string() + "/children"));
    for (pid_t child; children >> child;) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Our test switches go before any daemon starts, which inherits the rest of our environment.
void drop_test_switches() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    if (text.starts_with(TEST_SWITCH_PREFIX)) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

void catch_stop_requests() {
  struct sigaction action {};
  action.sa_handler = note_stop_request;
  ::sigemptyset(&action.sa_mask);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(number, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::cout << USAGE;
    return 0;
  }
  const std::optional<Settings> settings = parse_settings(argc, argv);
  if (!settings) {
    std::cerr << USAGE;
    return 2;
  }
  catch_stop_requests();
  drop_test_switches();
  try {
    zererir::process::become_child_subreaper();
  } catch (const std::exception& error) {
    std::cerr << "reaction_bench: " << error.what() << "\n";
    return 1;
  }
  print_machine();
  std::cout << "seed:    " << settings->seed << "\n\n" << std::flush;

  Bench bench(*settings);
  const std::vector<std::pair<std::string, std::function<std::vector<Row>()>>> groups = {
      {"latency", [&] { return bench.latency(); }},
      {"approval", [&] { return bench.approval(); }},
      {"idle", [&] { return bench.idle(); }},
      {"scale", [&] { return bench.scale(); }}};
  std::vector<Row> rows;
  bool complete = true;
  for (const auto& [name, measure] : groups) {
    if (std::find(settings->groups.begin(), settings->groups.end(), name) == settings->groups.end())
      continue;
    try {
      const std::vector<Row> measured = measure();
      rows.insert(rows.end(), measured.begin(), measured.end());
    } catch (const std::exception& error) {
      std::cerr << "\n" << name << ": not measured: " << error.what() << "\n";
      rows.push_back({name + ": not measured", "", {"-", "-"}});
      complete = false;
    }
    end_leftover_children();
    if (stop_requested) break;
  }
  print_table(rows);
  return complete ? 0 : 1;
}
