// The worker runs on the daemon's one event loop. Its suspension points are the idle pause,
// the wait for the engine's next message, the retry pause and, inside the permission
// callback, the wait for an approval decision; everything between them runs to completion,
// so the shared State, the log and status.json need no locks.
#include "worker.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "credential_rules.h"
#include "engine/engine_error.h"
#include "engine/run.h"
#include "halt.h"
#include "interrupt.h"
#include "json/readings.h"
#include "metrics.h"
#include "notify.h"
#include "permission_rule.h"
#include "protocol_guard.h"
#include "text.h"
#include "usage.h"
#include "wakeable_wait.h"

namespace zererir {

namespace {

constexpr std::string_view TIMED_OUT_REASON = "权限审批超时，自动拒绝";
constexpr std::string_view ERROR_RESULT_DETAIL = "引擎返回错误结果";
constexpr std::size_t SESSION_PREFIX_LENGTH = 16;
constexpr std::size_t SUMMARY_VALUE_LIMIT = 30;
constexpr std::size_t SUMMARY_MEMBER_COUNT = 3;
// The result subtypes of the engine's own turn and budget limits.
constexpr std::string_view MAX_TURNS_SUBTYPE = "error_max_turns";
constexpr std::string_view MAX_BUDGET_SUBTYPE = "error_max_budget_usd";
// How soon the time watch looks again while the clock stands still, or when the allowance is
// all but used.
constexpr std::chrono::milliseconds TIME_WATCH_RECHECK{100};

using json = nlohmann::ordered_json;

// The texts of the worker's log entries and answers to the engine, by what they report.

std::string start_line(std::int64_t instruction_id) {
  return "开始执行指令 #" + std::to_string(instruction_id);
}

std::string done_detail(std::int64_t turns) { return "（共 " + std::to_string(turns) + " 轮）"; }

std::string final_failure_reason(const AttemptFailure& failure) {
  return failure.kind + ": " + failure.text;
}

std::string session_lost_warning(std::string_view error) {
  return "警告：会话可能丢失（" + std::string(error) + "），下次尝试开新会话";
}

std::string retry_line(std::int64_t instruction_id, int attempt, std::string_view error) {
  return "指令 #" + std::to_string(instruction_id) + " 执行异常（第 " + std::to_string(attempt) +
         "/" + std::to_string(MAX_ATTEMPTS) + " 次）：" + std::string(error) + "，" +
         std::to_string(RETRY_INTERVAL) + " 秒后重试";
}

std::string unknown_cost_line(std::int64_t instruction_id, int attempt,
                              std::optional<double> budget) {
  return "指令 #" + std::to_string(instruction_id) + " 第 " + std::to_string(attempt) +
         " 次尝试未报告费用，" +
         (budget ? "费用未知（至多其预算 " + dollars(*budget) + " 美元）"
                 : std::string("按 0 美元计"));
}

std::string budget_unspent_text(std::optional<double> cost, std::optional<double> budget) {
  return "引擎以预算上限结束，但" +
         (cost ? "本次只报告了 " + dollars(*cost) + " 美元的费用" : std::string("未报告费用")) +
         (budget ? "（预算 " + dollars(*budget) + " 美元）" : std::string());
}

// What could not be saved when an instruction's end or its return to the queue is recorded.
constexpr std::string_view END_RECORD = "结束";
constexpr std::string_view PUT_BACK_RECORD = "放回队列";

std::string unsaved_record_text(std::int64_t instruction_id, std::string_view record,
                                std::string_view error) {
  return "无法在 .state.json 记录指令 #" + std::to_string(instruction_id) + " 的" +
         std::string(record) + "（" + std::string(error) + "）";
}

std::string unsaved_record_retry_line(std::int64_t instruction_id, std::string_view record,
                                      std::string_view error, int tried) {
  return unsaved_record_text(instruction_id, record, error) + "，" +
         std::to_string(RECORD_RETRY_INTERVAL) + " 秒后重试（第 " + std::to_string(tried) + "/" +
         std::to_string(RECORD_TRIES) + " 次）";
}

// The instruction stays current in .state.json, which the next start reports as interrupted.
std::string unsaved_record_halt(std::int64_t instruction_id, std::string_view record,
                                std::string_view error) {
  return unsaved_record_text(instruction_id, record, error) + "，已尝试 " +
         std::to_string(RECORD_TRIES) + " 次；该指令在 .state.json 中仍为进行中，已停机";
}

std::string paused_line(double spent, double limit, std::string_view resume_date) {
  return "今日费用已达上限：已花费 " + dollars(spent) + " 美元，上限 " + dollars(limit) +
         " 美元；暂停执行，" + std::string(resume_date) + " 00:00 恢复";
}

std::string resumed_line(std::string_view date) {
  return "新的一天（" + std::string(date) + "），恢复执行";
}

std::string session_line(std::string_view session_prefix) {
  return "会话已建立/续接：" + std::string(session_prefix) + "…";
}

std::string current_label_text(std::int64_t instruction_id, std::string_view preview) {
  return "指令 #" + std::to_string(instruction_id) + "：" + std::string(preview);
}

const json* member(const json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  const auto found = input.find(std::string(key));
  return found == input.end() ? nullptr : &*found;
}

std::string first_code_points(std::string_view text, std::size_t count) {
  std::u32string decoded = decode_utf8(text);
  if (decoded.size() > count) decoded.resize(count);
  return encode_utf8(decoded);
}

bool mentions_session(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("session") != std::string::npos;
}

// The failure of one attempt: its kind name and its text, made fit for output.log (its line
// feeds kept, as it is written unchanged).
AttemptFailure describe(const std::exception& error) {
  if (const auto* engine_error = dynamic_cast<const engine::EngineError*>(&error))
    return {std::string(engine_error->kind_name()), loggable_text(engine_error->what(), true)};
  if (dynamic_cast<const std::system_error*>(&error))
    return {"SystemError", loggable_text(error.what(), true)};
  return {std::string(GENERIC_FAILURE_KIND), loggable_text(error.what(), true)};
}

// Whether a failure is the stop of the daemon rather than a failed attempt: the stop leaves
// the instruction current. A save that gave up for a pending interrupt is that stop too.
bool is_stop(const asio::cancellation_state& cancellation, const std::exception& error) {
  if (cancellation.cancelled() != asio::cancellation_type::none) return true;
  if (dynamic_cast<const Interrupted*>(&error)) return true;
  const auto* system_error = dynamic_cast<const std::system_error*>(&error);
  return system_error && system_error->code() == asio::error::operation_aborted;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The running time of an attempt from its start: the wall clock less the time approval waits
// were open meanwhile.
class RunningClock {
 public:
  explicit RunningClock(const ApprovalGate& gate)
      : _gate(gate), _started(std::chrono::steady_clock::now()), _waited(gate.waiting_time()) {}

  InstructionLimits::Duration running() const {
    return (std::chrono::steady_clock::now() - _started) - (_gate.waiting_time() - _waited);
  }
  bool approval_open() const { return _gate.waiting(); }

 private:
  const ApprovalGate& _gate;
  const std::chrono::steady_clock::time_point _started;
  const std::chrono::steady_clock::duration _waited;
};

// Ends a run once its running time reaches its allowance, as the daemon's stop ends one. The
// clock stands still while an approval wait is open, so that case only looks again later.
struct TimeWatch {
  asio::steady_timer timer;
  engine::Run* run;
  bool ran_out = false;

  static std::shared_ptr<TimeWatch> start(const asio::any_io_executor& executor, engine::Run& run,
                                          RunningClock clock,
                                          InstructionLimits::Duration allowance) {
    auto watch = std::make_shared<TimeWatch>(TimeWatch{asio::steady_timer(executor), &run});
    asio::co_spawn(executor, watch->watch(watch, clock, allowance), asio::detached);
    return watch;
  }

  // The run has ended: the watch lets go of it and stops.
  void stop() {
    run = nullptr;
    timer.cancel();
  }

 private:
  static asio::awaitable<void> watch(std::shared_ptr<TimeWatch> self, RunningClock clock,
                                     InstructionLimits::Duration allowance) {
    while (self->run != nullptr) {
      const InstructionLimits::Duration left = allowance - clock.running();
      if (left <= InstructionLimits::Duration::zero() && !clock.approval_open()) {
        self->ran_out = true;
        self->run->cancel();
        co_return;
      }
      self->timer.expires_after(std::max<InstructionLimits::Duration>(left, TIME_WATCH_RECHECK));
      asio::error_code ignored;
      co_await self->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
};

// Stops the watch however the attempt ends.
struct StopWatch {
  const std::shared_ptr<TimeWatch>& watch;
  ~StopWatch() {
    if (watch) watch->stop();
  }
};

}  // namespace

Worker::Worker(const Config& config, State& state, std::string state_path, const Output& output,
               TaskQueue& task_queue)
    : gate(config, state, state_path, output,
           [this](std::string_view state_name) { _write_status(state_name); }),
      // Made before the member state_path takes the path over.
      daily_cap(config, state, state_path, output),
      config(config),
      state(state),
      state_path(std::move(state_path)),
      output(output),
      task_queue(task_queue),
      workspace(config.workspace),
      _session_cost(state.session_cost_usd) {
  // The session's cost is kept in the state only while a cost limit needs it.
  if (!config.max_cost_usd && !config.daily_cost_usd) state.session_cost_usd.reset();
}

asio::awaitable<void> Worker::run() {
  _write_status("idle");
  while (true) {
    if (task_queue.empty()) {
      if (_current_id) {
        _current_id.reset();
        _write_status("idle");
      }
      co_await _wait_for_work();
      continue;
    }
    // The day's spend cap holds the queue as it is: nothing is taken from it meanwhile.
    co_await _wait_for_the_next_day();
    const std::int64_t instruction_id = task_queue.pop().id;
    output.log(TAG_SYSTEM, start_line(instruction_id));
    co_await _execute(instruction_id);
  }
}

asio::awaitable<void> Worker::_wait_for_work() {
  if (!_idle_timer) _idle_timer.emplace(co_await asio::this_coro::executor);
  if (idle_poll) {
    _idle_timer->expires_after(*idle_poll);
  } else {
    _idle_timer->expires_at(asio::steady_timer::time_point::max());
  }
  co_await wakeable_wait(*_idle_timer);
}

asio::awaitable<void> Worker::_execute(std::int64_t instruction_id) {
  _current_id = instruction_id;
  gate._timed_out = false;
  _write_status("working");
  // An instruction the day's cap put back goes on with what it had used.
  const LimitsUsed used = state.current->used.value_or(LimitsUsed{});
  InstructionLimits limits(config, limit_minute, used);
  // Today's bookings of this instruction's attempts that reported no cost in a resumed
  // session: the session's next figure shows what they spent. Until then the day counts their
  // whole budgets, but the retries that bring that figure are not held back by them.
  std::vector<DailyCap::Booking> unsettled;
  const auto started = std::chrono::steady_clock::now();
  const auto usage = [&] {
    return InstructionUsage{limits.turns(), limits.cost_usd(),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started),
                            limits.unknown_cost_usd()};
  };
  // The records of the end, each an awaitable the loop awaits at once. What they write is
  // captured here, outside the coroutine: GCC 12 miscompiles a closure made inside a co_await
  // expression (destroying it frees memory of the coroutine's frame), so the loop hands over
  // named values only.
  const auto fail = [&](const std::string& reason) {
    return _record_end(instruction_id, END_RECORD, [this, instruction_id, reason, end = usage()] {
      task_queue.mark_failed(instruction_id, reason, end);
    });
  };
  const auto finish = [&](const std::string& detail) {
    return _record_end(instruction_id, END_RECORD, [this, instruction_id, detail, end = usage()] {
      task_queue.mark_done(instruction_id, detail, end);
    });
  };
  // Back to the front of the queue, where it waits for the next day (a restart included)
  // with what it has used so far; the attempts before `attempt` count against its retries.
  const auto put_back = [&](int attempt) {
    LimitsUsed kept = limits.used();
    kept.attempts = attempt - 1;
    return _record_end(instruction_id, PUT_BACK_RECORD,
                       [this, instruction_id, kept] { task_queue.put_back(instruction_id, kept); });
  };
  // A put-back instruction never stored more than the attempts before its last one.
  const auto attempts_before = std::clamp<std::int64_t>(used.attempts, 0, MAX_ATTEMPTS - 1);
  for (int attempt = static_cast<int>(attempts_before) + 1;;) {
    // Only the queue's finish clears current, and each is followed by the return.
    if (!state.current || state.current->id != instruction_id)
      throw std::logic_error("the instruction being run is no longer current");
    if (daily_cap.reached(unsettled)) {
      co_await put_back(attempt);
      co_return;
    }
    if (const std::optional<Limit> limit = limits.exhausted()) {
      const std::string reason = limits.reason(*limit);
      co_await fail(reason);
      co_return;
    }
    const std::optional<double> budget = limits.attempt_budget(daily_cap.left(unsettled));
    // Decided before the attempt is counted, which shrinks the instruction's own rest.
    const bool budget_is_the_days = budget && limits.budget_is_the_days(*budget);
    const bool resumes_session = state.session_id && !state.session_id->empty();
    const DailyCap::Booking booking = daily_cap.book(budget);
    const RunningClock clock(gate);
    if (metrics) metrics->attempt_started();
    const auto attempt_started = std::chrono::steady_clock::now();
    const AttemptOutcome outcome =
        co_await _attempt(state.current->text, budget, limits.time_left());
    const std::optional<double> cost = _attempt_cost();
    const std::int64_t turns = _attempt_turns();
    if (cost) {
      // The session's whole cost covers what its attempts without a figure spent.
      const bool covers_earlier = _run_reports_session_cost;
      daily_cap.settle(booking, *cost);
      if (covers_earlier)
        for (const DailyCap::Booking& earlier : unsettled) daily_cap.settle(earlier, 0);
      unsettled.clear();
      limits.settle_unknown(covers_earlier);
      limits.add_attempt(turns, *cost, clock.running());
    } else {
      // The day keeps the whole budget booked; the instruction counts it as not known.
      output.log(TAG_SYSTEM, unknown_cost_line(instruction_id, attempt, budget));
      if (resumes_session) unsettled.push_back(booking);
      limits.add_unknown_attempt(turns, budget.value_or(0), clock.running(), resumes_session);
    }
    if (metrics)
      metrics->engine_run(
          turns, cost.value_or(budget.value_or(0)),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - attempt_started)
              .count());
    // A timed-out approval fails the instruction whatever the run reported, and for good; so
    // does a limit, except the day's spend cap, after which the instruction goes on the next
    // day. A failure from here on (a save, the log) ends the worker and with it the daemon.
    if (gate._timed_out) {
      const std::string reason(TIMED_OUT_REASON);
      co_await fail(reason);
      co_return;
    }
    AttemptFailure failure;
    if (const auto* limited = std::get_if<AttemptLimitReached>(&outcome)) {
      if (limited->limit != Limit::cost) {
        const std::string reason = limits.reason(limited->limit);
        co_await fail(reason);
        co_return;
      }
      // The engine stopped at its budget. Cut short by the day's cap, the instruction goes on
      // another day; its own limit spent, it ends; a budget the figure shows unspent is a
      // failed attempt like any other, with its pause.
      if (budget_is_the_days && daily_cap.reached(unsettled)) {
        co_await put_back(attempt);
        co_return;
      }
      if (!budget_is_the_days && limits.exhausted() == Limit::cost) {
        const std::string reason = limits.reason(Limit::cost);
        co_await fail(reason);
        co_return;
      }
      failure = {std::string(GENERIC_FAILURE_KIND), budget_unspent_text(cost, budget)};
    } else if (const auto* done = std::get_if<AttemptDone>(&outcome)) {
      co_await finish(done->detail);
      co_return;
    } else if (const auto* error_result = std::get_if<AttemptErrorResult>(&outcome)) {
      failure = {std::string(GENERIC_FAILURE_KIND), loggable_text(error_result->detail, true)};
    } else {
      failure = std::get<AttemptFailure>(outcome);
    }

    if (attempt >= MAX_ATTEMPTS) {
      const std::string reason = final_failure_reason(failure);
      co_await fail(reason);
      co_return;
    }
    // An attempt that used up what the instruction may spend or run is its last one.
    if (const std::optional<Limit> limit = limits.exhausted()) {
      const std::string reason = limits.reason(*limit);
      co_await fail(reason);
      co_return;
    }
    if (state.session_id && !state.session_id->empty() && mentions_session(failure.text)) {
      output.log(TAG_SYSTEM, session_lost_warning(failure.text));
      state.session_id.reset();
      state.session_started.reset();
      _session_cost.reset();
      state.session_cost_usd.reset();
      state.save(state_path);
      // No figure of the lost session will come to show what its attempts spent.
      unsettled.clear();
      limits.settle_unknown(false);
    }
    output.log(TAG_ERROR, retry_line(instruction_id, attempt, failure.text));
    if (metrics) metrics->retry_scheduled();
    co_await pause(retry_interval);
    ++attempt;
  }
}

asio::awaitable<void> Worker::_record_end(std::int64_t instruction_id, std::string_view record,
                                          std::function<void()> write) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  for (int tried = 1;; ++tried) {
    std::string error_text;
    try {
      write();
      co_return;
    } catch (const std::exception& error) {
      // A save that failed leaves the instruction current. A failure after the save (of the
      // log) leaves it recorded, and a stop is no failure of the disk: both pass through.
      if (is_stop(cancellation, error) || !state.current || state.current->id != instruction_id)
        throw;
      error_text = error.what();
    }
    if (tried >= RECORD_TRIES) throw Halt(unsaved_record_halt(instruction_id, record, error_text));
    try {
      output.log(TAG_ERROR, unsaved_record_retry_line(instruction_id, record, error_text, tried));
    } catch (const std::exception&) {
      // The log may lie on the same full disk; the halt, if it comes, says it on standard
      // error too.
    }
    co_await pause(record_retry_interval);
  }
}

asio::awaitable<AttemptOutcome> Worker::_attempt(
    const std::string& prompt, std::optional<double> budget,
    std::optional<InstructionLimits::Duration> time_left) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<TimeWatch> watch;
  try {
    _last_result.reset();
    _open_tool_uses.clear();
    _asked_tool_use_ids.clear();
    engine::Options options = _build_options(prompt, budget);
    gate.attempt_started(options.allowed_tools);
    engine::Run run(executor, std::move(options));
    if (time_left) watch = TimeWatch::start(executor, run, RunningClock(gate), *time_left);
    const StopWatch stop_watch{watch};
    _run_reports_session_cost = false;
    while (true) {
      const engine::Message message = co_await run.next();
      if (std::holds_alternative<engine::EndOfStream>(message)) break;
      _handle_message(message);
      // Known once a result came, even if the run fails after it.
      if (_last_result) _run_reports_session_cost = run.reports_session_cost();
    }
    if (metrics) metrics->engine_version_seen(run.engine_version());
    _record_session();
  } catch (const std::exception& error) {
    const bool stopping = cancellation.cancelled() != asio::cancellation_type::none;
    if (!stopping && watch && watch->ran_out) co_return AttemptLimitReached{Limit::time};
    if (is_stop(cancellation, error)) throw;
    co_return describe(error);
  }
  if (_last_result && _last_result->subtype == MAX_TURNS_SUBTYPE)
    co_return AttemptLimitReached{Limit::turns};
  if (_last_result && _last_result->subtype == MAX_BUDGET_SUBTYPE)
    co_return AttemptLimitReached{Limit::cost};
  if (_last_result && _last_result->is_error) co_return AttemptErrorResult{_result_error_detail()};
  co_return AttemptDone{_last_result ? done_detail(_last_result->num_turns) : ""};
}

std::optional<double> Worker::_attempt_cost() {
  if (!_last_result || !_last_result->total_cost_usd) return std::nullopt;
  const double reported = *_last_result->total_cost_usd;
  // Without the session's earlier figure, its whole cost counts: more than the run's own,
  // never less.
  const double own = _run_reports_session_cost && _session_cost
                         ? std::max(0.0, reported - *_session_cost)
                         : reported;
  _remember_session_cost(reported);
  return own;
}

std::int64_t Worker::_attempt_turns() const {
  if (!_last_result) return 0;
  if (_last_result->subtype == MAX_TURNS_SUBTYPE && config.max_turns)
    return std::min(_last_result->num_turns, *config.max_turns);
  return _last_result->num_turns;
}

void Worker::_remember_session_cost(std::optional<double> total) {
  _session_cost = total;
  if (!config.max_cost_usd && !config.daily_cost_usd) return;
  state.session_cost_usd = total;
  state.save(state_path);
}

asio::awaitable<void> Worker::_wait_for_the_next_day() {
  if (!daily_cap.reached()) co_return;
  output.log(TAG_SYSTEM,
             paused_line(daily_cap.spent(), daily_cap.limit_usd(), daily_cap.tomorrow()));
  if (notifier)
    notifier->budget_exhausted(daily_cap.spent(), daily_cap.limit_usd(),
                               daily_cap.next_midnight_text());
  _write_status("idle");
  // Instructions accepted meanwhile show in the queue of status.json.
  std::size_t shown_queue = state.queue.size();
  while (daily_cap.reached()) {
    co_await pause(daily_cap.recheck_interval());
    if (state.queue.size() != shown_queue) {
      shown_queue = state.queue.size();
      _write_status("idle");
    }
  }
  output.log(TAG_SYSTEM, resumed_line(daily_cap.today()));
}

std::string Worker::_result_error_detail() const {
  if (_last_result && !_last_result->result.empty()) return _last_result->result;
  if (_last_result && !_last_result->errors.empty()) {
    std::string joined;
    for (const std::string& error : _last_result->errors)
      joined += (joined.empty() ? "" : "; ") + error;
    return joined;
  }
  return std::string(ERROR_RESULT_DETAIL);
}

std::map<std::string, std::string> Worker::_build_env() const {
  std::map<std::string, std::string> environment = {
      {"ANTHROPIC_BASE_URL", config.endpoint},
      {std::string(ENGINE_CREDENTIAL_VARIABLE),
       config.auth_key.empty() ? std::string(ABSENT_CREDENTIALS) : config.auth_key},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", config.model},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", config.model},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", config.model},
      {"CLAUDE_CODE_ATTRIBUTION_HEADER", "0"},
      {"DISABLE_AUTOUPDATER", "1"},
      {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
  };
  if (!engine_shell.empty()) environment[std::string(ENGINE_SHELL_PREFIX_VARIABLE)] = engine_shell;
  return environment;
}

engine::Options Worker::_build_options(const std::string& prompt, std::optional<double> budget) {
  engine::Options options;
  options.prompt = prompt;
  options.working_directory = workspace;
  options.environment = _build_env();
  // A copy: later additions reach the next attempt. The deny rules go with the credential
  // rules; the engine lets them win over allowed ones.
  options.allowed_tools = handed_allowed_rules(state.always_allow, config.allow_rules);
  options.disallowed_tools = credential_deny_rules(config.config_path, credentials_directory());
  options.disallowed_tools.insert(options.disallowed_tools.end(), config.deny_rules.begin(),
                                  config.deny_rules.end());
  options.can_use_tool = [this](std::string tool_name, json input,
                                engine::PermissionContext context) {
    return _can_use_tool(std::move(tool_name), std::move(input), std::move(context));
  };
  if (state.session_id && !state.session_id->empty()) options.resume = *state.session_id;
  options.effort = config.effort;
  options.executable = config.cli_path;
  options.max_turns = config.max_turns;
  options.max_budget_usd = budget;
  return options;
}

void Worker::_handle_message(const engine::Message& message) {
  if (const auto* result = std::get_if<engine::ResultMessage>(&message)) {
    _last_result = *result;
    return;
  }
  if (const auto* results = std::get_if<engine::ToolResultMessage>(&message)) {
    _audit_tool_results(*results);
    return;
  }
  const auto* assistant = std::get_if<engine::AssistantMessage>(&message);
  if (assistant == nullptr) return;
  for (const engine::ContentBlock& block : assistant->content) {
    if (const auto* text = std::get_if<engine::TextBlock>(&block)) {
      if (is_blank_utf8(text->text)) continue;
      std::u32string decoded = decode_utf8(text->text);
      while (!decoded.empty() && is_whitespace(decoded.back())) decoded.pop_back();
      output.log(TAG_REPLY, loggable_text(encode_utf8(decoded), true));
    } else if (const auto* tool_use = std::get_if<engine::ToolUseBlock>(&block)) {
      output.log(TAG_TOOL, loggable_text(_tool_summary(tool_use->name, tool_use->input), false));
      if (!tool_use->id.empty()) _open_tool_uses[tool_use->id] = *tool_use;
    }
  }
}

// The engine runs some tools without asking (commands it takes for read-only, and more on
// older versions). A person can only audit what the log shows, so every such use of a tool
// outside the allowed ones gets an entry once its result is back.
void Worker::_audit_tool_results(const engine::ToolResultMessage& results) {
  for (const std::string& id : results.tool_use_ids) {
    const auto found = _open_tool_uses.find(id);
    if (found == _open_tool_uses.end()) continue;
    const engine::ToolUseBlock tool_use = std::move(found->second);
    _open_tool_uses.erase(found);
    if (_asked_tool_use_ids.contains(id)) continue;
    const std::string summary = _tool_summary(tool_use.name, tool_use.input);
    // The engine was given the deny rules and refused the use itself.
    if (const EntryMatch denied = first_match(config.deny_rules, tool_use.name, tool_use.input);
        denied.match == RuleMatch::yes) {
      output.log(TAG_SYSTEM, loggable_text(denied_by_rule_line(denied.entry, summary), false));
      continue;
    }
    const bool auto_approved = std::find(AUTO_APPROVED_TOOLS.begin(), AUTO_APPROVED_TOOLS.end(),
                                         tool_use.name) != AUTO_APPROVED_TOOLS.end();
    if (auto_approved ||
        first_match(gate.handed_rules(), tool_use.name, tool_use.input).match == RuleMatch::yes)
      continue;
    output.log(TAG_SYSTEM, std::string(UNASKED_TOOL_USE_PREFIX) + loggable_text(summary, false));
    if (metrics) metrics->unasked_tool_use();
  }
}

std::string Worker::_tool_summary(std::string_view name, const json& input) {
  const std::string tool(name);
  for (std::string_view key : {"file_path", "notebook_path", "path", "pattern"}) {
    const json* value = member(input, key);
    if (!is_empty_value(value)) return tool + " " + text_or_compact(*value);
  }
  if (const json* command = member(input, "command"); !is_empty_value(command))
    return tool + ": " + _preview(text_or_compact(*command), COMMAND_PREVIEW_LIMIT);
  std::string summary = tool;
  std::size_t shown = 0;
  if (input.is_object()) {
    for (const auto& [key, value] : input.items()) {
      if (shown++ == SUMMARY_MEMBER_COUNT) break;
      summary += " " + key + "=" + first_code_points(text_or_compact(value), SUMMARY_VALUE_LIMIT);
    }
  }
  return trim_utf8(summary);
}

void Worker::_record_session() {
  if (!_last_result || _last_result->session_id.empty() ||
      _last_result->session_id == state.session_id)
    return;
  state.session_id = _last_result->session_id;
  if (!state.session_started) state.session_started = Output::_timestamp();
  state.save(state_path);
  output.log(TAG_SYSTEM,
             session_line(first_code_points(_last_result->session_id, SESSION_PREFIX_LENGTH)));
}

std::optional<std::string> Worker::_current_label() const {
  if (!state.current) return std::nullopt;
  return current_label_text(state.current->id, _preview(state.current->text, CURRENT_LABEL_LIMIT));
}

void Worker::_write_status(std::string_view state_name) {
  if (metrics) metrics->worker_state(state_name);
  output.write_status(state_name, _current_label(), task_queue.pending_snapshot(),
                      state.undecided_approvals(), state.session_started);
}

asio::awaitable<engine::PermissionVerdict> Worker::_can_use_tool(
    std::string tool_name, json input, engine::PermissionContext context) {
  _asked_tool_use_ids.insert(context.tool_use_id);
  std::string summary = _tool_summary(tool_name, input);
  co_return co_await gate.can_use_tool(std::move(tool_name), std::move(input), std::move(summary),
                                       std::move(context));
}

}  // namespace zererir
