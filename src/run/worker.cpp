// The worker runs on the daemon's one event loop. Its suspension points are the idle pause,
// the wait for the engine's next message, the retry pause and, inside the permission
// callback, the wait for an approval decision; everything between them runs to completion,
// so the shared State, the log and status.json need no locks.
#include "run/worker.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cctype>
#include <functional>
#include <stdexcept>
#include <system_error>

#include "base/halt.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "base/usage.h"
#include "base/wakeable_wait.h"
#include "engine/run.h"

namespace zererir {

namespace {

constexpr std::string_view TIMED_OUT_REASON = "权限审批超时，自动拒绝";

using json = nlohmann::ordered_json;

// The texts of the worker's log entries and answers to the engine, by what they report.

std::string start_line(std::int64_t instruction_id) {
  return "开始执行指令 #" + std::to_string(instruction_id);
}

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

std::string current_label_text(std::int64_t instruction_id, std::string_view preview) {
  return "指令 #" + std::to_string(instruction_id) + "：" + std::string(preview);
}

bool mentions_session(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("session") != std::string::npos;
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Worker::Worker(const Config& config, State& state, std::string state_path, const Output& output,
               TaskQueue& task_queue, Events& events)
    : gate(
          config, state, state_path, output,
          [this](std::string_view state_name) { _write_status(state_name); }, events),
      // Made before the member state_path takes the path over.
      engine_attempt(config, state, state_path, output, gate, events),
      daily_cap(config, state, state_path, output),
      config(config),
      state(state),
      state_path(std::move(state_path)),
      output(output),
      task_queue(task_queue),
      events(events),
      workspace(config.workspace),
      _session_cost(config, state, this->state_path) {}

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
    const TimeExcludingApprovals clock(gate);
    events.attempt_started(instruction_id);
    const auto attempt_started = std::chrono::steady_clock::now();
    const AttemptOutcome outcome =
        co_await engine_attempt.run(state.current->text, budget, limits.time_left());
    const std::optional<double> cost = _attempt_cost();
    const std::int64_t turns = _attempt_turns();
    if (cost) {
      // The session's whole cost covers what its attempts without a figure spent.
      const bool covers_earlier = engine_attempt.reports_session_cost();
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
    events.engine_run(
        turns, cost.value_or(budget.value_or(0)),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - attempt_started).count());
    // A timed-out approval fails the instruction whatever the run reported, and for good; so
    // does a limit, except the day's spend cap, after which the instruction goes on the next
    // day. A failure from here on (a save, the log) ends the worker and with it the daemon.
    if (engine_attempt.approval_timed_out()) {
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
      _session_cost.forget();
      state.save(state_path);
      // No figure of the lost session will come to show what its attempts spent.
      unsettled.clear();
      limits.settle_unknown(false);
    }
    output.log(TAG_ERROR, retry_line(instruction_id, attempt, failure.text));
    events.attempt_failed(instruction_id);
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

std::optional<double> Worker::_attempt_cost() {
  const std::optional<engine::ResultMessage>& result = engine_attempt.result();
  if (!result || !result->total_cost_usd) return std::nullopt;
  return _session_cost.own_cost(*result->total_cost_usd, engine_attempt.reports_session_cost());
}

std::int64_t Worker::_attempt_turns() const {
  const std::optional<engine::ResultMessage>& result = engine_attempt.result();
  if (!result) return 0;
  if (result->subtype == MAX_TURNS_SUBTYPE && config.max_turns)
    return std::min(result->num_turns, *config.max_turns);
  return result->num_turns;
}

asio::awaitable<void> Worker::_wait_for_the_next_day() {
  if (!daily_cap.reached()) co_return;
  output.log(TAG_SYSTEM,
             paused_line(daily_cap.spent(), daily_cap.limit_usd(), daily_cap.tomorrow()));
  events.budget_exhausted(daily_cap.spent(), daily_cap.limit_usd(), daily_cap.next_midnight_text());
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

std::optional<std::string> Worker::_current_label() const {
  if (!state.current) return std::nullopt;
  return current_label_text(state.current->id, _preview(state.current->text, CURRENT_LABEL_LIMIT));
}

void Worker::_write_status(std::string_view state_name) {
  events.worker_state(state_name);
  output.write_status(state_name, _current_label(), task_queue.pending_snapshot(),
                      state.undecided_approvals(), state.session_started);
}

}  // namespace zererir
