/*
 * Gives the tests a throwaway directory, whole-file reads and writes, child processes with
 * captured output, and a view of the log without its varying parts. A BackgroundProcess forks its
 * program with stdout and stderr going to files in its own capture directory, so no pipe can fill
 * up and stall the child. Both wait and interrupt run on wait_until; _try_reap records the end of
 * the child in _reaped and _status, and after that no signal may go to the pid.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zererir {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/zererir-test-XXXXXX";
  // mkdtemp replaces the X's in place, so the pattern must be a writable string and holds the real
  // name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may have removed write permission to provoke failures; restore it first.
  for (auto it = fs::recursive_directory_iterator(_path, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a directory when it is incremented, so access has to be given back
    // before that step.
    if (it->is_directory(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // The walk covers what lies below _path, so the root itself needs its own call.
  fs::permissions(_path, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(_path, ignored);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
}

void append_file(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  file << content;
}

bool file_exists(const std::string& path) {
  std::error_code ignored;
  // The link itself is looked at, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(path, ignored));
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::vector<std::string> list_directory(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

int spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& environment, const std::string& out_path,
          const std::string& err_path) {
  // All strings are prepared before the fork, so that the child does nothing but plain system
  // calls. The pointer arrays are filled only once their string vectors have stopped growing,
  // since a reallocation would leave the pointers dangling.
  std::vector<std::string> argv_storage = {program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage;
  for (char** entry = environ; *entry; ++entry) env_storage.emplace_back(*entry);
  for (const auto& extra : environment) {
    // The '=' stays in the prefix, so "HOME=/x" replaces an inherited "HOME=" entry and leaves
    // "HOMEDIR=" alone.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(env_storage, [&](const std::string& e) { return e.starts_with(name); });
    env_storage.push_back(extra);
  }
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // A program that cannot be executed shows up as exit status 127, not as an exception, because
  // the failure happens in the child.
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

ProcessResult result_of(int status, const std::string& out_path, const std::string& err_path) {
  ProcessResult result;
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace

ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment) {
  BackgroundProcess process(program, args, environment);
  return process.wait(std::chrono::minutes(5));
}

// _pid is initialised from _capture, so the class has to declare _capture first.
BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& environment)
    : _pid(spawn(program, args, environment, _capture.file("out"), _capture.file("err"))) {}

BackgroundProcess::~BackgroundProcess() {
  // Once reaped, the pid may belong to another process, so it is killed only while the child is
  // still ours to wait for.
  if (!_reaped) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, &_status, 0);
  }
}

void BackgroundProcess::signal(int number) const { ::kill(_pid, number); }

bool BackgroundProcess::holds_off(int number) const {
  // A signal the process blocks stays pending until it takes it; one it catches runs its
  // handler. Either way the signal no longer ends it by the default action.
  std::istringstream status(read_file("/proc/" + std::to_string(_pid) + "/status"));
  unsigned long long held = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigBlk:") || line.starts_with("SigCgt:"))
      held |= std::stoull(line.substr(7), nullptr, 16);
  }
  // Signal n is bit n - 1 of the mask: SIGINT is 2, so a mask of 4002 (hex) shifted right by one
  // leaves 2001, whose lowest bit is set.
  return (held >> (number - 1)) & 1;
}

bool BackgroundProcess::interrupt(std::chrono::milliseconds deadline) {
  // A process that has ended is reaped first, so no signal goes to a stale pid.
  const bool ready = wait_until([&] { return _try_reap() || holds_off(SIGINT); }, deadline);
  if (_reaped) return true;
  signal(SIGINT);
  return ready;
}

bool BackgroundProcess::_try_reap() {
  // waitpid yields the status of an ended child once, so the call is skipped after it has
  // succeeded.
  if (!_reaped && ::waitpid(_pid, &_status, WNOHANG) == _pid) _reaped = true;
  return _reaped;
}

ProcessResult BackgroundProcess::wait(std::chrono::milliseconds deadline) {
  if (!wait_until([&] { return _try_reap(); }, deadline)) {
    ProcessResult timed_out;
    // Exit statuses lie between 0 and 255, so -2 marks a timeout; the process keeps running and
    // may be waited for again.
    timed_out.exit_status = -2;
    timed_out.out = out();
    timed_out.err = err();
    return timed_out;
  }
  return result_of(_status, _capture.file("out"), _capture.file("err"));
}

std::string BackgroundProcess::out() const { return read_file(_capture.file("out")); }
std::string BackgroundProcess::err() const { return read_file(_capture.file("err")); }

InterruptAtScopeExit::~InterruptAtScopeExit() {
  if (!_process) return;
  _process->interrupt();
  _process->wait(std::chrono::minutes(1));
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // The condition is tried before the clock is read, so even a zero deadline gives it one try.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// "[YYYY-MM-DD HH:MM:SS]"
constexpr std::size_t TIMESTAMP_WIDTH = 21;

// Whether `line` begins with a timestamp and a blank, as every entry of the log does.
bool starts_entry(const std::string& line) {
  if (line.size() < TIMESTAMP_WIDTH + 1 || line[0] != '[' || line[TIMESTAMP_WIDTH - 1] != ']' ||
      line[TIMESTAMP_WIDTH] != ' ')
    return false;
  for (std::size_t i = 1; i < TIMESTAMP_WIDTH - 1; ++i) {
    const char c = line[i];
    const bool separator = i == 5 || i == 8 || i == 11 || i == 14 || i == 17;
    if (separator ? c != (i < 11 ? '-' : i == 11 ? ' ' : ':') : !(c >= '0' && c <= '9'))
      return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> log_entries(const std::string& log_text) {
  std::vector<std::string> entries;
  for (const std::string& line : lines_of(log_text)) {
    if (starts_entry(line))
      entries.push_back(line.substr(TIMESTAMP_WIDTH + 1));
    else if (!entries.empty())
      entries.back() += "\n" + line;
    else
      entries.push_back(line);
  }
  const std::string usage = "[系统] 用量：";
  const std::string elapsed = "，用时 ";
  for (std::string& entry : entries) {
    // The elapsed time differs from run to run, so a usage entry is made to end in "，用时 …" and can
    // be compared literally.
    const std::size_t at = entry.find(elapsed);
    if (entry.starts_with(usage) && at != std::string::npos)
      entry.replace(at + elapsed.size(), std::string::npos, "…");
  }
  return entries;
}

}  // namespace zererir
