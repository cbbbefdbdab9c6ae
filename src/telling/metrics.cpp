/*
 * Counts what the daemon reports through the event methods and renders the totals as Prometheus
 * text. An event method updates its fields first and calls _changed() last, because the listener
 * may call render() within that call and must find the new values. render() keeps nothing between
 * calls: it builds the whole text from the counters, the State referenced since construction and
 * the time it is given. A Family writes its header when constructed, so its samples have to follow
 * before the next family is opened. No lock is taken, so all calls belong on one thread.
 */
#include "telling/metrics.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace zererir {

namespace {

// Each outcome listed here gets a sample even while its count is 0. One that is counted but not
// listed is not rendered, so a new outcome has to be added here too.
constexpr std::string_view FINISH_OUTCOMES[] = {"done", "failed", "interrupted"};
constexpr std::string_view DECISIONS[] = {"allow", "always", "deny", "timeout"};

// A label value as the exposition format writes it between double quotes.
std::string escaped_label(std::string_view value) {
  std::string escaped;
  for (const char c : value) {
    if (c == '\\')
      escaped += "\\\\";
    else if (c == '"')
      escaped += "\\\"";
    else if (c == '\n')
      escaped += "\\n";
    else
      escaped += c;
  }
  return escaped;
}

// The shortest text that reads back as the same number.
std::string number_text(double value) {
  // The shortest form of a double takes far less than 64 characters. It can be an exponent form:
  // 1000000.0 gives 1e+06. to_chars writes no terminating null, so the string is built up to
  // `end`.
  char buffer[64];
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : "NaN";
}

// Keeps counters exact above 2^53, where a double would round. A plain int argument is ambiguous
// between the two overloads, so callers pass std::uint64_t or double.
std::string number_text(std::uint64_t value) { return std::to_string(value); }

double unix_seconds(Metrics::Clock::time_point moment) {
  return std::chrono::duration<double>(moment.time_since_epoch()).count();
}

// Writes one family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  // Keeps a reference to `out`, which must outlive the family. `workspace_label` arrives complete,
  // with name, quotes and escaping done.
  Family(std::string& out, std::string_view name, std::string_view type, std::string_view help,
         std::string workspace_label)
      : _out(out), _name(name), _labels(std::move(workspace_label)) {
    _out += "# HELP " + std::string(name) + " " + std::string(help) + "\n";
    _out += "# TYPE " + std::string(name) + " " + std::string(type) + "\n";
  }

  // One sample with the workspace label and, when given, one label more.
  void sample(const std::string& value, std::string_view label = "",
              std::string_view label_value = "") {
    // With the workspace label workspace="/w", sample("3", "outcome", "done") appends
    // {workspace="/w",outcome="done"} 3 after the family's name. Only the label's value is
    // escaped, not its name.
    _out += _name + "{" + _labels;
    if (!label.empty())
      _out += "," + std::string(label) + "=\"" + escaped_label(label_value) + "\"";
    _out += "} " + value + "\n";
  }

 private:
  std::string& _out;
  const std::string _name;
  const std::string _labels;
};

}  // namespace

Metrics::Metrics(const State& state, std::string workspace, std::string version)
    : _state(state), _workspace(std::move(workspace)), _version(std::move(version)) {}

void Metrics::instruction_accepted() {
  ++_accepted;
  _changed();
}

void Metrics::instruction_finished(std::string_view outcome) {
  ++_finished[std::string(outcome)];
  _changed();
}

// Counts nothing, but the listener still has to hear of it: gauges read from State, such as the
// queue's length, are only as fresh as the last render.
void Metrics::instruction_started() { _changed(); }

void Metrics::attempt_started() {
  ++_attempts;
  _changed();
}

void Metrics::retry_scheduled() {
  ++_retries;
  _changed();
}

void Metrics::approval_requested(std::int64_t approval_id) {
  ++_requested;
  // An id already present has its waiting time started again.
  _waiting_since[approval_id] = Clock::now();
  _changed();
}

void Metrics::approval_decided(std::int64_t approval_id, std::string_view decision) {
  ++_decided[std::string(decision)];
  // Ends the request's part in the oldest-wait gauge. An unknown id erases nothing, yet its
  // decision is counted.
  _waiting_since.erase(approval_id);
  _changed();
}

void Metrics::worker_state(std::string_view name) {
  // A repeated state is not a change, so it does not trigger the listener.
  if (_worker_state == name) return;
  _worker_state = name;
  _changed();
}

void Metrics::engine_run(std::int64_t turns, double cost_usd, double seconds) {
  // Counters must not go down. A negative count would also wrap in the cast: -1 would become 2^64
  // - 1. The comparisons below skip NaN as well, which would otherwise stick in the sum for good.
  if (turns > 0) _turns += static_cast<std::uint64_t>(turns);
  if (cost_usd > 0) _cost_usd += cost_usd;
  if (seconds > 0) _run_seconds += seconds;
  _changed();
}

void Metrics::engine_version_seen(std::string_view version) {
  // An empty version leaves the last known one in place.
  if (version.empty() || _engine_version == version) return;
  _engine_version = version;
  _changed();
}

void Metrics::unasked_tool_use() {
  ++_unasked;
  _changed();
}

void Metrics::polled() {
  // The clock's epoch stands for "not polled yet"; render() tests for the same value.
  const bool first = _last_poll == Clock::time_point{};
  _last_poll = Clock::now();
  // The first poll is reported, so the file never shows a daemon that has not polled yet
  // for longer than its start-up.
  if (first) _changed();
}

void Metrics::_changed() const {
  // Calling an empty std::function throws, hence the test. What the listener throws passes through
  // to the caller of the event method, with the counters already updated.
  if (on_change) on_change();
}

std::string Metrics::render(Clock::time_point now) const {
  std::string out;
  const std::string workspace = "workspace=\"" + escaped_label(_workspace) + "\"";
  const auto family = [&](std::string_view name, std::string_view type, std::string_view help) {
    return Family(out, name, type, help, workspace);
  };
  // Looks up without inserting, as operator[] would, so it works on the const maps; std::less<>
  // lets a string_view be the key without a copy.
  const auto count_of = [](const auto& counts, std::string_view key) -> std::uint64_t {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
  };

  family("zererir_instructions_accepted_total", "counter",
         "Instructions accepted from instructions.md since the daemon started.")
      .sample(number_text(_accepted));
  {
    Family finished = family("zererir_instructions_finished_total", "counter",
                             "Instructions finished since the daemon started, by outcome.");
    for (const std::string_view outcome : FINISH_OUTCOMES)
      finished.sample(number_text(count_of(_finished, outcome)), "outcome", outcome);
  }
  family("zererir_attempts_total", "counter", "Engine attempts started for instructions.")
      .sample(number_text(_attempts));
  family("zererir_retries_total", "counter", "Failed attempts followed by another attempt.")
      .sample(number_text(_retries));
  family("zererir_approvals_requested_total", "counter", "Approval requests made to a person.")
      .sample(number_text(_requested));
  {
    Family decided = family("zererir_approvals_decided_total", "counter",
                            "Approval requests decided, by decision (timeout: denied for want "
                            "of an answer).");
    for (const std::string_view decision : DECISIONS)
      decided.sample(number_text(count_of(_decided, decision)), "decision", decision);
  }
  // Counted from State, while the age below comes from _waiting_since, which approval_requested()
  // fills.
  std::size_t waiting = 0;
  for (const Approval& approval : _state.pending_approvals)
    if (!approval.decided()) ++waiting;
  family("zererir_approvals_waiting", "gauge", "Approval requests waiting for a decision now.")
      .sample(number_text(static_cast<std::uint64_t>(waiting)));
  // Starting at 0 also covers a system clock set back, where the differences are negative. With
  // requests made at 40 s and 70 s and `now` at 100 s, the result is 60.
  double oldest = 0;
  for (const auto& [id, since] : _waiting_since)
    oldest = std::max(oldest, std::chrono::duration<double>(now - since).count());
  family("zererir_approval_oldest_wait_seconds", "gauge",
         "Age in seconds of the oldest approval request still waiting; 0 when none waits.")
      .sample(number_text(oldest));
  family("zererir_queue_length", "gauge", "Accepted instructions waiting to run.")
      .sample(number_text(static_cast<std::uint64_t>(_state.queue.size())));
  {
    Family states = family("zererir_worker_state", "gauge",
                           "The worker's state: 1 for the current one, 0 for the others.");
    // The name set by worker_state() must match an entry exactly; for any other name all samples
    // are 0.
    for (const std::string_view state : WORKER_STATES)
      states.sample(state == _worker_state ? "1" : "0", "state", state);
  }
  family("zererir_engine_turns_total", "counter", "Turns the engine reported for its runs.")
      .sample(number_text(_turns));
  family("zererir_engine_cost_usd_total", "counter",
         "Cost of the engine's runs in US dollars, as the engine prices them.")
      .sample(number_text(_cost_usd));
  family("zererir_engine_run_seconds_total", "counter", "Seconds the engine's runs lasted.")
      .sample(number_text(_run_seconds));
  family("zererir_unasked_tool_uses_total", "counter",
         "Tool uses outside the allowed ones that the engine ran without asking.")
      .sample(number_text(_unasked));
  family("zererir_last_poll_timestamp_seconds", "gauge",
         "When the daemon last looked at instructions.md, in Unix seconds; 0 before the first "
         "look.")
      .sample(number_text(_last_poll == Clock::time_point{} ? 0.0 : unix_seconds(_last_poll)));
  family("zererir_start_time_seconds", "gauge", "When the daemon started, in Unix seconds.")
      .sample(number_text(unix_seconds(_started)));
  // Written by hand because Family::sample() adds at most one label to the workspace's. The value
  // is fixed at 1 and the labels carry the information; engine_version stays empty until a version
  // is seen.
  out += "# HELP zererir_build_info The daemon's version and the engine version last seen.\n";
  out += "# TYPE zererir_build_info gauge\n";
  out += "zererir_build_info{" + workspace + ",version=\"" + escaped_label(_version) +
         "\",engine_version=\"" + escaped_label(_engine_version) + "\"} 1\n";
  return out;
}

}  // namespace zererir
