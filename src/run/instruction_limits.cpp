/*
 * Adds up what the attempts of an instruction used and derives what the next one may spend and how
 * long it may run; a second class turns a session's cost total into the cost of one run. Known and
 * unknown cost are summed apart, and only the known sum reduces what is left. Each attempt is to
 * be counted once, through one of the two add methods, before exhausted() is asked about another.
 */
#include "run/instruction_limits.h"

#include <algorithm>
#include <utility>

#include "base/usage.h"

namespace zererir {

namespace {

// The longest time-out the clock is given (about a century), so that the limit in clock
// ticks cannot overflow.
constexpr std::int64_t LONGEST_TIMEOUT_MIN = 100LL * 365 * 24 * 60;

}  // namespace

// The unsettled part is held to the unknown total it belongs to, and a negative stored running
// time counts as none.
InstructionLimits::InstructionLimits(const Config& config, Duration minute, const LimitsUsed& used)
    : _config(config),
      _minute(minute),
      _turns(used.turns),
      _cost_usd(used.cost_usd),
      _unknown_usd(used.unknown_cost_usd),
      _unsettled_usd(std::min(used.unsettled_cost_usd, used.unknown_cost_usd)),
      _running(std::chrono::milliseconds(std::max<std::int64_t>(used.running_ms, 0))) {}

// Turns are also kept for the last attempt alone, because their limit holds per attempt and
// reason() quotes that figure.
void InstructionLimits::add_attempt(std::int64_t turns, double cost_usd, Duration running) {
  _turns += turns;
  _last_attempt_turns = turns;
  _cost_usd += cost_usd;
  _running += std::max(running, Duration::zero());
}

void InstructionLimits::add_unknown_attempt(std::int64_t turns, double budget_usd, Duration running,
                                            bool in_session) {
  add_attempt(turns, 0, running);
  _unknown_usd += budget_usd;
  if (in_session) _unsettled_usd += budget_usd;
}

void InstructionLimits::settle_unknown(bool covers_earlier) {
  // With 5 unknown, 3 of it unsettled, a covering figure leaves 2 and any other leaves 5. Either
  // way nothing stays unsettled, so a later figure cannot remove the same estimate twice.
  if (covers_earlier) _unknown_usd = std::max(0.0, _unknown_usd - _unsettled_usd);
  _unsettled_usd = 0;
}

LimitsUsed InstructionLimits::used() const {
  // The values are given by position, so their order must follow the fields of LimitsUsed.
  return LimitsUsed{0,
                    _turns,
                    std::chrono::duration_cast<std::chrono::milliseconds>(_running).count(),
                    _cost_usd,
                    _unknown_usd,
                    _unsettled_usd};
}

// Cost is tested before time and is the one named when both have run out. Turns are not tested,
// since each attempt starts its count afresh.
std::optional<Limit> InstructionLimits::exhausted() const {
  if (const auto left = _cost_left(); left && *left < SMALLEST_BUDGET_USD) return Limit::cost;
  if (const auto left = time_left(); left && *left <= Duration::zero()) return Limit::time;
  return std::nullopt;
}

std::optional<double> InstructionLimits::attempt_budget(std::optional<double> day_left) const {
  const std::optional<double> own = _cost_left();
  if (own && day_left) return std::min(*own, *day_left);
  return own ? own : day_left;
}

bool InstructionLimits::budget_is_the_days(double budget) const {
  const std::optional<double> own = _cost_left();
  // On a tie the budget counts as the instruction's own.
  return !own || budget < *own;
}

std::optional<InstructionLimits::Duration> InstructionLimits::time_left() const {
  if (!_config.instruction_timeout_min) return std::nullopt;
  // The cap is applied before the multiplication: a century is about 3.2e18 nanoseconds, within 64
  // bits. The result is negative once the attempts have overrun.
  return std::min(*_config.instruction_timeout_min, LONGEST_TIMEOUT_MIN) * _minute - _running;
}

std::string InstructionLimits::reason(Limit limit) const {
  switch (limit) {
    case Limit::turns:
      return "达到轮数上限：已用 " + std::to_string(_last_attempt_turns) + " 轮，上限 " +
             std::to_string(_config.max_turns.value_or(0)) + " 轮";
    case Limit::cost:
      return "达到费用上限：已花费 " + cost_text(_cost_usd, _unknown_usd) + "，上限 " +
             dollars(_config.max_cost_usd.value_or(0)) + " 美元";
    case Limit::time: {
      // The running time in real minutes and seconds, however long a minute lasts.
      const auto minutes = _running / _minute;
      const auto rest = _running % _minute;
      // Multiplied before dividing, as the integer division would otherwise give 0. With a minute
      // shortened to 1 second, 2.5 seconds of running show as 2 minutes 30 seconds.
      const auto seconds = rest * 60 / _minute;
      return "达到时间上限：已运行 " +
             elapsed_text(std::chrono::minutes(minutes) + std::chrono::seconds(seconds)) +
             "，上限 " + std::to_string(_config.instruction_timeout_min.value_or(0)) + " 分钟";
    }
  }
  return "";
}

std::optional<double> InstructionLimits::_cost_left() const {
  if (!_config.max_cost_usd) return std::nullopt;
  return *_config.max_cost_usd - _cost_usd;
}

// The total is copied before the body clears the state, so it still serves as the base in this
// process when no limit is configured.
SessionCost::SessionCost(const Config& config, State& state, std::string state_path)
    : _kept(config.max_cost_usd || config.daily_cost_usd),
      _state(state),
      _state_path(std::move(state_path)),
      _total(state.session_cost_usd) {
  if (!_kept) _state.session_cost_usd.reset();
}

double SessionCost::own_cost(double reported, bool reports_session_cost) {
  // With 4 known and 5.5 reported for the whole session, the run cost 1.5. A total below the known
  // one gives 0 rather than a negative cost.
  const double own = reports_session_cost && _total ? std::max(0.0, reported - *_total) : reported;
  _total = reported;
  if (_kept) {
    _state.session_cost_usd = reported;
    _state.save(_state_path);
  }
  return own;
}

// Without this, the old session's cost would be subtracted from a figure of the next one.
void SessionCost::forget() {
  _total.reset();
  _state.session_cost_usd.reset();
}

}  // namespace zererir
