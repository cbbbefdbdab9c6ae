/*
 * Holds the money spent on the current day in the shared State and measures it against the
 * configured daily limit. A caller books a budget up front and later settles it with the real
 * cost; both steps save the state file. Reading or booking goes through _today(), which starts a
 * new day at zero once the date changes. Without a limit, nothing is counted.
 */
#include "daily_cap.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "files.h"
#include "instruction_limits.h"
#include "output.h"
#include "text.h"

namespace zererir {

namespace {

constexpr std::string_view DATE_FORMAT = "%Y-%m-%d";
constexpr std::string_view MIDNIGHT_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr std::chrono::milliseconds LONGEST_RECHECK = std::chrono::minutes(1);
constexpr std::chrono::milliseconds TEST_DAY_RECHECK{200};

// Local midnight at the start of the day after `date` ("YYYY-MM-DD"); mktime normalises the
// 32nd of a month and finds the offset of that night.
std::time_t midnight_after(const std::string& date) {
  std::tm parts{};
  if (::strptime(date.c_str(), DATE_FORMAT.data(), &parts) == nullptr) {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &parts);
  }
  parts.tm_mday += 1;
  parts.tm_hour = parts.tm_min = parts.tm_sec = 0;
  // A daylight saving flag left over from localtime_r could shift the result by an hour; -1 makes
  // mktime work it out for that date.
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

}  // namespace

DailyCap::DailyCap(const Config& config, State& state, std::string state_path)
    : _limit_usd(config.daily_cost_usd), _state(state), _state_path(std::move(state_path)) {
  if (!enabled()) _state.daily_spend.reset();
}

std::optional<double> DailyCap::left() {
  if (!enabled()) return std::nullopt;
  // Negative once the day is overspent: a limit of 5 with 5.40 spent gives -0.40.
  return *_limit_usd - _today().cost_usd;
}

bool DailyCap::reached() {
  const std::optional<double> rest = left();
  return rest && *rest < SMALLEST_BUDGET_USD;
}

double DailyCap::spent() { return enabled() ? _today().cost_usd : 0; }

DailyCap::Booking DailyCap::book(std::optional<double> budget) {
  if (!enabled()) return {};
  DailySpend& day = _today();
  const Booking booking{day.date, budget.value_or(0)};
  // Saved before returning, so the amount still counts after a restart. With 3 spent, booking 2
  // stores 5; settling at 0.50 then gives 3.50.
  day.cost_usd += booking.amount_usd;
  _state.save(_state_path);
  return booking;
}

void DailyCap::settle(const Booking& booking, double cost_usd) {
  // Once a new day has begun, a booking from the day before is dropped and its cost is not charged
  // to the new day.
  if (!enabled() || !_state.daily_spend || _state.daily_spend->date != booking.date) return;
  _state.daily_spend->cost_usd =
      std::max(0.0, _state.daily_spend->cost_usd - booking.amount_usd + cost_usd);
  _state.save(_state_path);
}

std::string DailyCap::today() const {
  if (!today_file.empty()) {
    try {
      if (const auto text = read_whole_file(today_file); text && !trim_utf8(*text).empty())
        return trim_utf8(*text);
    } catch (const std::system_error&) {
      // Unreadable for a moment (being replaced): the system's date stands in.
    }
  }
  return local_time(DATE_FORMAT.data());
}

std::string DailyCap::tomorrow() const {
  return local_time(DATE_FORMAT.data(), midnight_after(today()));
}

std::string DailyCap::next_midnight_text() const {
  return local_time(MIDNIGHT_FORMAT.data(), midnight_after(today()));
}

std::chrono::milliseconds DailyCap::recheck_interval() const {
  if (!today_file.empty()) return TEST_DAY_RECHECK;
  const auto until_midnight = std::chrono::seconds(midnight_after(today()) - std::time(nullptr));
  // The extra second lands past midnight: at 23:59:30 the wait is 31 seconds, at noon it is cut to
  // one minute.
  return std::clamp<std::chrono::milliseconds>(until_midnight + std::chrono::seconds(1),
                                               std::chrono::seconds(1), LONGEST_RECHECK);
}

DailySpend& DailyCap::_today() {
  const std::string date = today();
  // Any different date resets the sum, an earlier one too; this changes memory only, and book()
  // saves it.
  if (!_state.daily_spend || _state.daily_spend->date != date) _state.daily_spend = {date, 0};
  return *_state.daily_spend;
}

}  // namespace zererir
