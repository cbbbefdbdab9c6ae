// Child processes of the tests and the benchmarks, started through the daemon's own process
// unit (process::spawn), with their output captured in files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"

namespace zererir {

// The result of a finished child process.
struct ProcessResult {
  int exit_status = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  long peak_kilobytes = 0;  // its largest resident set (ru_maxrss); 0 while it runs
};

// Runs a program with arguments and extra "NAME=value" environment entries, waits for it.
// Throws when it cannot be started.
ProcessResult run_program(const std::string& program, const std::vector<std::string>& args,
                          const std::vector<std::string>& environment = {});

// A child process running in the background with its output sent to files. Its standard
// input is /dev/null; its environment is ours with the extra "NAME=value" entries set. It
// stays in our process group, so an interrupt at the terminal stops it along with us.
class BackgroundProcess {
 public:
  // Throws process::SpawnError, or std::system_error naming the call, when it cannot start.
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
  // It returns as soon as the process has ended. Once it has, every call returns its result.
  ProcessResult wait(std::chrono::milliseconds deadline = std::chrono::seconds(60));
  // Whether the process has ended; reaps it if so.
  bool ended();
  std::string out() const;
  std::string err() const;

 private:
  void _kill_and_reap();

  TempDir _capture;  // declared first: the constructor spawns into it
  pid_t _pid = -1;
  int _exit_watch = -1;  // a pidfd of the process, readable once it has ended
  bool _reaped = false;
  int _status = 0;  // the wait status, once reaped
  long _peak_kilobytes = 0;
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

}  // namespace zererir
