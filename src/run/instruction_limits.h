// The limits of one instruction (turns per attempt, cost and running time over all its
// attempts) and what its attempts have used of them.
//
// An attempt that ends without a cost figure (the engine killed or crashed) may have spent
// anything up to its budget. That part is kept apart as unknown: it never uses up the cost
// limit by itself, so the retries go on with what is left after the known cost, and the
// reasons say the cost is not known. When the attempt ran in a resumed session, the next
// figure of that session that is its whole cost covers what the attempt spent, and replaces
// the estimate; any other figure leaves the estimate for good.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "record/state.h"

namespace zererir {

// Less than this is nothing left to spend: the engine is never given a budget it cannot use.
inline constexpr double SMALLEST_BUDGET_USD = 0.000001;

// A limit that ends an instruction, for good.
enum class Limit { turns, cost, time };

class InstructionLimits {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `minute` is how long one minute of instruction_timeout_min lasts; tests shorten it.
  // `used` is what earlier attempts used (an instruction put back in the queue); its
  // attempts are the caller's to count.
  InstructionLimits(const Config& config, Duration minute, const LimitsUsed& used = {});

  // Counts one attempt with the cost the engine reported: its turns, its cost, and its
  // running time without the approval waits.
  void add_attempt(std::int64_t turns, double cost_usd, Duration running);
  // Counts one attempt that reported no cost: it spent at most `budget_usd`. `in_session`:
  // it resumed a session, so a later figure of that session can cover it.
  void add_unknown_attempt(std::int64_t turns, double budget_usd, Duration running,
                           bool in_session);
  // A figure arrived: when `covers_earlier` (it is the resumed session's whole cost) it
  // includes what the unknown attempts in that session spent, and their estimate goes;
  // otherwise their cost will never be known and the estimate stays.
  void settle_unknown(bool covers_earlier);

  // The limit that leaves no room for another attempt, if any. Only known cost uses up the
  // cost limit.
  std::optional<Limit> exhausted() const;
  // What the next attempt may spend: the rest of the instruction's cost limit after its
  // known cost, at most `day_left`; none when neither bounds it.
  std::optional<double> attempt_budget(std::optional<double> day_left) const;
  // Whether a budget of `budget` came from the day's rest rather than the instruction's; asked
  // before the attempt is counted.
  bool budget_is_the_days(double budget) const;
  // How long the next attempt may run; none without a time-out.
  std::optional<Duration> time_left() const;
  // Why the instruction failed on `limit`, with the figures: "达到轮数上限：已用 2 轮，上限 2 轮".
  std::string reason(Limit limit) const;

  std::int64_t turns() const { return _turns; }
  double cost_usd() const { return _cost_usd; }
  double unknown_cost_usd() const { return _unknown_usd; }
  // What the attempts have used, for the put-back entry; attempts is left 0.
  LimitsUsed used() const;

 private:
  std::optional<double> _cost_left() const;

  const Config& _config;
  const Duration _minute;
  std::int64_t _turns = 0;
  std::int64_t _last_attempt_turns = 0;
  double _cost_usd = 0;
  // Budgets of the attempts that reported no cost; the unsettled part is the session's next
  // figure's to cover.
  double _unknown_usd = 0;
  double _unsettled_usd = 0;
  Duration _running{0};
};

// What the engine session has cost in all as of its last result: the base from which the
// figure of a resumed run that reports the session's whole cost gives the run's own. Kept in
// the state only while a cost limit is configured, so that a restart still knows it. The
// references must outlive it.
class SessionCost {
 public:
  // Drops a figure the state holds when no cost limit is configured.
  SessionCost(const Config& config, State& state, std::string state_path);

  // The run's own cost from the figure it reported: less the session's earlier cost when the
  // figure is the session's whole cost and that is known; else the whole figure, more than
  // the run's own, never less. The figure is the session's cost from now on.
  double own_cost(double reported, bool reports_session_cost);
  // The session is lost: what it cost is not known any more (saved with the next save).
  void forget();

 private:
  const bool _kept;
  State& _state;
  const std::string _state_path;
  std::optional<double> _total;
};

}  // namespace zererir
