// The notification command: the moments a person is needed (an approval request, its
// time-out, the end of an instruction, a halt) handed to a configured program, one run per
// event, with the event as a JSON object in its last argument.
#pragma once

#include <sys/types.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/usage.h"
#include "config/config.h"
#include "process/spawn.h"

namespace zererir {

inline constexpr std::size_t MAX_RUNNING_NOTIFICATIONS = 4;    // runs at the same time
inline constexpr std::size_t MAX_WAITING_NOTIFICATIONS = 100;  // events waiting for a run
inline constexpr std::chrono::seconds NOTIFICATION_TIME_LIMIT{10};
// Longest text member of an event, in characters; a longer one is cut and ends with "…".
inline constexpr std::size_t NOTIFICATION_TEXT_LIMIT = 1000;

// Runs the notification command as children of the daemon on its event loop; nothing here
// waits for a child except halted(). Each run: its own process group, working directory the
// workspace, standard input /dev/null, standard output discarded, standard error passed to
// ours line by line behind the prefix "通知 {event}：", the daemon's environment without any
// variable that carries the credential. A run that has not ended after `time_limit` is
// killed with its process group; when a run ends, what it left in its group is ended too.
// A failure to start, a non-zero exit or a time-out gives one line on standard error and
// nothing else. With an empty command every operation does nothing.
//
// Our standard error gets a line only when it takes it at once: a line it would have to
// wait for is dropped, and the next line that goes through (or the stop) says how many
// were: "通知：标准错误暂时无法写入，丢弃了 N 行".
//
// `io` and `config` must outlive the notifier; the notifier must be destroyed before `io`.
class Notifier {
 public:
  Notifier(asio::io_context& io, const Config& config);
  ~Notifier();  // kills and reaps every run still going
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The events. Each builds its object now (with the present time) and starts a run, or
  // queues it while MAX_RUNNING_NOTIFICATIONS run, or drops it when the queue is full.
  // `decision_reason` and `blocked_path`: why the engine asked, as it said it; each member is
  // left out when empty.
  void approval_requested(std::int64_t id, std::string_view tool, std::string_view summary,
                          std::int64_t timeout_min, std::string_view decision_reason = "",
                          std::string_view blocked_path = "");
  void approval_timed_out(std::int64_t id, std::string_view tool);
  // outcome: "done", "failed" or "interrupted". What the instruction used is null when not
  // known (an instruction interrupted by a restart).
  void instruction_finished(std::int64_t id, std::string_view outcome, std::string_view detail,
                            std::string_view preview,
                            const std::optional<InstructionUsage>& usage = std::nullopt);
  // The daily spend cap has paused the worker until `resumes_at` (local time).
  void budget_exhausted(double spent_usd, double limit_usd, std::string_view resumes_at);
  // The daemon is about to exit on a halt: ends the runs still going and drops the waiting
  // events, as stop() does (one line says what was ended), starts this run at once and runs
  // `io` until it has ended (at most `time_limit`). Later events are ignored. Called outside
  // io.run(), after the service loops have ended.
  void halted(std::string_view reason);

  // The service loops have ended: lets io.run() return even while runs go on, so the stop
  // handlers decide what becomes of them.
  void service_ended();
  // Kills and reaps every run, drops the waiting events and ignores later ones; one line on
  // standard error says what was ended, if anything.
  void stop();

  bool enabled() const { return !_command.empty(); }
  std::size_t running() const { return _running.size(); }
  std::size_t waiting() const { return _waiting.size(); }

  std::chrono::milliseconds time_limit{NOTIFICATION_TIME_LIMIT};  // tests shorten it

 private:
  struct Event {
    std::string name;
    std::string argument;  // the compact JSON object
  };
  struct Child;

  nlohmann::ordered_json _event(std::string_view name) const;
  std::string _text(std::string_view text) const;
  void _submit(const nlohmann::ordered_json& event);
  std::shared_ptr<Child> _start(const Event& event);
  process::SpawnOptions _spawn_options(const Event& event) const;
  void _watch_exit(const std::shared_ptr<Child>& child);
  void _read_errors(const std::shared_ptr<Child>& child);
  void _forward(Child& child, std::string_view bytes, bool flush);
  void _exited(const std::shared_ptr<Child>& child);
  // One line on our standard error, or one more dropped line when it cannot take it now.
  void _say(std::string_view event, std::string_view text);
  // Says how many lines were dropped; false when that line could not go through either.
  bool _say_dropped_lines();
  int _end(Child& child);
  void _start_waiting();
  void _stop(bool say);
  // Kills and reaps every run, drops the waiting events.
  void _end_all();
  void _say_what_ended(std::size_t killed, std::size_t dropped);

  asio::io_context& _io;
  const std::vector<std::string> _command;
  const std::string _workspace;
  const std::string _auth_key;
  const std::vector<std::string> _environment;  // NAME=value entries handed to every run
  std::list<std::shared_ptr<Child>> _running;
  std::deque<Event> _waiting;
  bool _stopped = false;
  std::size_t _dropped_lines = 0;  // not yet reported
};

// The daemon's environment without the variables that carry the credential: the engine's
// credential variables, the service manager's credentials directory, and any variable whose
// value holds `auth_key` (when it is not empty).
std::vector<std::string> notification_environment(const std::string& auth_key);

}  // namespace zererir
