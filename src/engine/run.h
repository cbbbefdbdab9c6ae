// One run of the engine: a child process in its own process group, spoken to through
// pipes as JSON lines, driven as coroutines on one asio executor.
//
// Contract:
// - Construction starts the engine and queues the initialize request and the prompt; it
//   throws EngineError(start) when the executable or working directory is unusable.
// - next() yields the assistant and result messages in the order the engine wrote them, then
//   EndOfStream once the engine's output has ended and the process has been reaped. Only one
//   next() may be outstanding at a time; permission requests are answered only while a
//   next() is awaited, so the caller keeps awaiting it.
// - The engine's first line (system/init) is checked before anything else is handled: a
//   permission mode other than "default", or an engine version older than
//   MINIMUM_ENGINE_VERSION (from the line's claude_code_version, else from `--version`, asked
//   once per executable), ends the run at once with EngineError(unsupported), before any
//   permission request is answered.
// - Tool results the engine feeds back to the model arrive as ToolResultMessage, so a caller
//   can tell which tool uses have run.
// - After a result message the engine's standard input is closed, which lets it exit. A
//   non-zero exit status after a result message is no failure: the result carries the error.
//   Ending with status 0 and no result message is a normal end as well.
// - Failures are thrown from next() as EngineError: exited (non-zero status or signal
//   without a result; the text carries the tail of the engine's standard error),
//   bad_output, connection, callback. After a failure the process is gone.
// - The engine's standard error is never passed on; stderr_tail() keeps its last lines.
// - Cancelling the coroutine that awaits next() (asio terminal cancellation), calling
//   cancel(), or destroying the Run kills the engine's whole process group, reaps it and
//   cancels the permission callbacks still running; the awaiting next() then throws
//   asio::system_error(asio::error::operation_aborted).
// - Once the engine has been reaped, next() ends what it left outside its process group
//   (process::end_left_behind) before it returns EndOfStream or throws, waiting on the event
//   loop. Only a cancelled next() leaves that to its caller: the daemon's stop ends every
//   descendant.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "engine/engine_error.h"
#include "engine/messages.h"
#include "engine/options.h"

namespace engine {

class Session;

class Run {
 public:
  Run(asio::any_io_executor executor, Options options);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  asio::awaitable<Message> next();

  // Kills and reaps the engine now; a waiting next() throws operation_aborted.
  void cancel();

  // Whether the result's total_cost_usd is the resumed session's whole cost rather than this
  // run's own: a resumed run of an engine from FIRST_VERSION_WITH_SESSION_COST on. Known
  // once the engine's first line has been checked.
  bool reports_session_cost() const;
  // The engine's version text ("2.1.347") once its first line has been checked; empty before.
  std::string engine_version() const;

  // Inspection, public only so that tests can check the process and what it wrote.

  // The engine's process id (also its process group id).
  pid_t pid() const;

  // The last lines the engine wrote on its standard error (bounded).
  std::string stderr_tail() const;

 private:
  std::shared_ptr<Session> _session;
};

}  // namespace engine
