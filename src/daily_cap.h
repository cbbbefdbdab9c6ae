// The workspace's spend per local calendar day against daily_cost_usd. The day's figure lives
// in the state, so no restart resets it; each attempt's budget is booked when it starts and
// corrected to what the engine reported when it ends, so an attempt cut off by a crash counts
// in full.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "config.h"
#include "state.h"

namespace zererir {

// The references must outlive the cap.
class DailyCap {
 public:
  // An attempt's budget as booked against one day.
  struct Booking {
    std::string date;
    double amount_usd = 0;
  };

  // Drops a day's spend the state holds when no cap is configured, so it is not written again.
  DailyCap(const Config& config, State& state, std::string state_path);

  bool enabled() const { return _limit_usd.has_value(); }
  // What is left of today's cap; none without a cap.
  std::optional<double> left();
  // Whether nothing is left of today's cap.
  bool reached();
  double spent();
  double limit_usd() const { return _limit_usd.value_or(0); }

  // Books `budget` against today and saves; nothing happens without a cap.
  Booking book(std::optional<double> budget);
  // Replaces the booking by the cost the attempt reported, when it is still the same day.
  void settle(const Booking& booking, double cost_usd);

  // Today's local date, "YYYY-MM-DD", and the day after it.
  std::string today() const;
  std::string tomorrow() const;
  // The moment of the next local midnight, in the notification's time format.
  std::string next_midnight_text() const;
  // How long a wait for the next day sleeps before it looks at the date again: until just
  // after midnight, at most a minute (the wall clock may jump meanwhile).
  std::chrono::milliseconds recheck_interval() const;

  // Tests name a file holding today's date ("YYYY-MM-DD"); empty: the system's clock.
  std::string today_file;

 private:
  // Today's record in the state, started anew on a new day.
  DailySpend& _today();

  const std::optional<double> _limit_usd;
  State& _state;
  const std::string _state_path;
};

}  // namespace zererir
