// The workspace's spend per local calendar day against daily_cost_usd. The day's figure lives
// in the state, so no restart resets it; each attempt's budget is booked when it starts and
// corrected to what the engine reported when it ends, so an attempt cut off by a crash counts
// in full until a later figure of its session shows what it spent.
//
// Local dates, "YYYY-MM-DD", compare as text. Only a date later than the stored one starts a
// new day: a clock set back across midnight, or a restart in a zone further west, finds an
// earlier date and goes on with the stored day (and a pause in force), so it never gives a
// second cap. A stored date the cap cannot trust (not a calendar date, missing while a spend
// is stored, or further ahead of today than any zone's date can be) is read the safe way: it
// is logged once and replaced by today with the whole cap spent, so the workspace waits for
// the next day rather than starting afresh.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "record/output.h"
#include "record/state.h"

namespace zererir {

// How many days a stored date may lie after today and still be the day in force: the dates
// of the world's zones are at most this far apart.
inline constexpr int LONGEST_DATE_LEAD_DAYS = 2;

// The references must outlive the cap.
class DailyCap {
 public:
  // An attempt's budget as booked against one day.
  struct Booking {
    std::string date;
    double amount_usd = 0;
  };

  // Drops a day's spend the state holds when no cap is configured, so it is not written again.
  DailyCap(const Config& config, State& state, std::string state_path, const Output& output);

  bool enabled() const { return _limit_usd.has_value(); }
  // What is left of today's cap, the bookings `not_counted` left out (attempts whose cost a
  // later figure will settle); none without a cap.
  std::optional<double> left(const std::vector<Booking>& not_counted = {});
  // Whether nothing is left of today's cap, the bookings `not_counted` left out.
  bool reached(const std::vector<Booking>& not_counted = {});
  double spent();
  double limit_usd() const { return _limit_usd.value_or(0); }

  // Books `budget` against today and saves; nothing happens without a cap.
  Booking book(std::optional<double> budget);
  // Replaces the booking by `cost_usd`, when it is still the day in force; 0 cancels it.
  void settle(const Booking& booking, double cost_usd);

  // Today's local date, "YYYY-MM-DD".
  std::string today() const;
  // The date a pause for the day's cap ends: the day after the day in force.
  std::string tomorrow() const;
  // The moment that pause ends, in the notification's time format.
  std::string next_midnight_text() const;
  // How long a wait for the next day sleeps before it looks at the date again: until just
  // after midnight, at most a minute (the wall clock may jump meanwhile).
  std::chrono::milliseconds recheck_interval() const;

  // Tests name a file holding today's date ("YYYY-MM-DD"); empty or not a date there: the
  // system's clock.
  std::string today_file;

 private:
  // The record of the day in force, started anew on a later date, replaced by a spent day
  // when its date cannot be trusted.
  DailySpend& _today();
  // The date of the day in force: the stored one when it is today or a trusted later date,
  // else today.
  std::string _day_in_force() const;

  const std::optional<double> _limit_usd;
  State& _state;
  const std::string _state_path;
  const Output& _output;
};

}  // namespace zererir
