// Helpers shared by the tests: temporary directories, files, child processes, polling.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zererir {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
void append_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
// The lines of `text`, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// `lines`, each ended by "\n": the opposite of lines_of, for messages.
std::string joined(const std::vector<std::string>& lines);
// The entry names of a directory, sorted.
std::vector<std::string> list_directory(const std::string& path);

// The result of a finished child process.
struct ProcessResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// Runs a program with arguments and extra "NAME=value" environment entries, waits for it.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {});

// A child process running in the background with its output sent to files.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& environment = {});
  ~BackgroundProcess();  // kills and reaps the process if it still runs
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  int pid() const { return _pid; }
  void signal(int number) const;
  // Whether signal `number` no longer ends the process by its default action: it blocks or
  // catches it (its SigBlk or SigCgt mask).
  bool holds_off(int number) const;
  // Sends SIGINT once the process holds it off. A daemon blocks it in the first step of its
  // main, and an interrupt before that (in the loader) would simply end it; so this waits,
  // up to `deadline`, after which the signal goes anyway and false is returned. A
  // process that has already ended is reaped and gets nothing.
  bool interrupt(std::chrono::milliseconds deadline = std::chrono::minutes(2));
  // Waits for the exit (up to `deadline`); returns the result or exit_status -2 on time-out.
  // Once the process has ended, every call returns its result.
  ProcessResult wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  std::string out() const;
  std::string err() const;

 private:
  // Reaps the process if it has ended; whether it has.
  bool _try_reap();

  TempDir _capture;  // declared first: the constructor spawns into it
  int _pid = -1;
  bool _reaped = false;
  int _status = 0;  // the wait status, once reaped
};

// Interrupts `process` (BackgroundProcess::interrupt) at the end of the scope if it still
// runs, and waits up to a minute for it. A daemon stopped this way ends its engine too, which
// BackgroundProcess's own SIGKILL would leave running; declare it after the process it guards. The
// process may be replaced or reset while the guard lives.
class InterruptAtScopeExit {
 public:
  explicit InterruptAtScopeExit(std::unique_ptr<BackgroundProcess>& process) : _process(process) {}
  ~InterruptAtScopeExit();
  InterruptAtScopeExit(const InterruptAtScopeExit&) = delete;
  InterruptAtScopeExit& operator=(const InterruptAtScopeExit&) = delete;

 private:
  std::unique_ptr<BackgroundProcess>& _process;
};

// Polls `condition` every 20 ms until it holds or `deadline` passes; returns its last value.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

// The entries of an output.log text as the log writes them, each without its timestamp:
// "[TAG] TEXT". A text that spans several lines stays one entry (its lines joined by "\n");
// text before the first entry forms an entry of its own. The running time of a usage entry
// depends on the machine's speed and stands as "…": "[系统] 用量：1 轮，0.0000 美元，用时 …".
std::vector<std::string> log_entries(const std::string& log_text);

// The message of the `Error` that `action` throws, or "" when it throws nothing; any other
// exception goes on to the caller.
template <class Error = std::exception>
std::string error_message(const std::function<void()>& action) {
  try {
    action();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

}  // namespace zererir
