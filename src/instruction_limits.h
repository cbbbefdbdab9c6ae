// The limits of one instruction (turns per attempt, cost and running time over all its
// attempts) and what its attempts have used of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "config.h"

namespace zererir {

// Less than this is nothing left to spend: the engine is never given a budget it cannot use.
inline constexpr double SMALLEST_BUDGET_USD = 0.000001;

// A limit that ends an instruction, for good.
enum class Limit { turns, cost, time };

class InstructionLimits {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // `minute` is how long one minute of instruction_timeout_min lasts; tests shorten it.
  InstructionLimits(const Config& config, Duration minute);

  // Counts one attempt: its turns, its cost, and its running time without the approval waits.
  void add_attempt(std::int64_t turns, double cost_usd, Duration running);

  // The limit that leaves no room for another attempt, if any.
  std::optional<Limit> exhausted() const;
  // What the next attempt may spend: the rest of the instruction's cost limit, at most
  // `day_left`; none when neither bounds it.
  std::optional<double> attempt_budget(std::optional<double> day_left) const;
  // Whether a budget of `budget` came from the day's rest rather than the instruction's.
  bool budget_is_the_days(double budget) const;
  // How long the next attempt may run; none without a time-out.
  std::optional<Duration> time_left() const;
  // Why the instruction failed on `limit`, with the figures: "达到轮数上限：已用 2 轮，上限 2 轮".
  std::string reason(Limit limit) const;

  std::int64_t turns() const { return _turns; }
  double cost_usd() const { return _cost_usd; }

 private:
  std::optional<double> _cost_left() const;

  const Config& _config;
  const Duration _minute;
  std::int64_t _turns = 0;
  std::int64_t _last_attempt_turns = 0;
  double _cost_usd = 0;
  Duration _running{0};
};

}  // namespace zererir
