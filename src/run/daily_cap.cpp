/*
 * Measures the spend of the day in force against the daily cap. left, reached, spent and book go
 * through _today(), which creates, rolls over or replaces the stored record first, so even the
 * questions among them can change the state. The methods that give dates and waits use
 * _day_in_force() instead, which applies the same trust rule but only reads. A booking made by
 * book() is handed back to settle(), which corrects the record only while its date still matches.
 */
#include "run/daily_cap.h"

#include <algorithm>
#include <ctime>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "base/local_time.h"
#include "base/text.h"
#include "base/usage.h"
#include "record/output.h"
#include "run/instruction_limits.h"

namespace zererir {

namespace {

// Both formats are passed on through data() as C strings, so they must stay views of whole
// literals, which end in a null character.
constexpr std::string_view DATE_FORMAT = "%Y-%m-%d";
constexpr std::string_view MIDNIGHT_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr std::chrono::milliseconds LONGEST_RECHECK = std::chrono::minutes(1);
constexpr std::chrono::milliseconds TEST_DAY_RECHECK{200};
constexpr std::size_t SHOWN_DATE_LIMIT = 60;

// Why a stored day's record cannot be trusted, as the log line names it.
constexpr std::string_view MISSING_DATE_CAUSE = "缺少 spend_date";

// The stored text can be anything here, so it is shortened and made loggable before it enters the
// line.
std::string not_a_date_cause(std::string_view date) {
  return "spend_date 不是有效日期：" + loggable_text(_preview(date, SHOWN_DATE_LIMIT), false);
}

std::string future_date_cause(std::string_view date, std::string_view today) {
  return "spend_date " + std::string(date) + " 晚于今天 " + std::string(today);
}

std::string untrusted_record_line(std::string_view cause, double limit) {
  return "今日费用记录不可信（" + std::string(cause) + "）：按今日已花费到上限 " + dollars(limit) +
         " 美元计";
}

// The day `text` names when it is "YYYY-MM-DD" and such a day exists.
std::optional<std::chrono::sys_days> calendar_date(std::string_view text) {
  // The length is tested first, so that the indexes here and in `digits` stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto digits = [&](std::size_t from, std::size_t count) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  if (!year || !month || !day) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year),
                                         std::chrono::month(static_cast<unsigned>(*month)),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  // Refuses days such as 2023-02-30, which the conversion to sys_days would otherwise turn into a
  // day in March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date);
}

// Why a stored day's record cannot be trusted against `today`; none when it can.
std::optional<std::string> untrusted_date(const DailySpend& stored, const std::string& today) {
  if (stored.date.empty()) return std::string(MISSING_DATE_CAUSE);
  const std::optional<std::chrono::sys_days> day = calendar_date(stored.date);
  if (!day) return not_a_date_cause(stored.date);
  const std::optional<std::chrono::sys_days> now = calendar_date(today);
  // With today 2024-05-10, a stored 2024-05-12 is kept and 2024-05-13 is refused. When `today`
  // itself does not parse, the distance is not checked.
  if (now && *day - *now > std::chrono::days(LONGEST_DATE_LEAD_DAYS))
    return future_date_cause(stored.date, today);
  return std::nullopt;
}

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
  // Lets mktime decide whether summer time applies that night; a fixed flag could put the result
  // an hour off.
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

}  // namespace

DailyCap::DailyCap(const Config& config, State& state, std::string state_path, const Output& output)
    : _limit_usd(config.daily_cost_usd),
      _state(state),
      _state_path(std::move(state_path)),
      _output(output) {
  if (!enabled()) _state.daily_spend.reset();
}

std::optional<double> DailyCap::left(const std::vector<Booking>& not_counted) {
  if (!enabled()) return std::nullopt;
  const DailySpend& day = _today();
  double counted = day.cost_usd;
  // Only bookings of the same day are taken out: one from an earlier day is not part of this
  // figure. With a cap of 10, a spend of 6 and a booking of 2 left out, 6 remains.
  for (const Booking& booking : not_counted)
    if (booking.date == day.date) counted -= booking.amount_usd;
  return *_limit_usd - std::max(0.0, counted);
}

bool DailyCap::reached(const std::vector<Booking>& not_counted) {
  const std::optional<double> rest = left(not_counted);
  return rest && *rest < SMALLEST_BUDGET_USD;
}

double DailyCap::spent() { return enabled() ? _today().cost_usd : 0; }

DailyCap::Booking DailyCap::book(std::optional<double> budget) {
  if (!enabled()) return {};
  DailySpend& day = _today();
  // The date comes from the record, not from the clock, so settle() still finds its day when the
  // clock has been set back. An attempt without a budget is booked at 0.
  const Booking booking{day.date, budget.value_or(0)};
  day.cost_usd += booking.amount_usd;
  _state.save(_state_path);
  return booking;
}

void DailyCap::settle(const Booking& booking, double cost_usd) {
  // The record is not rolled over here, so an attempt that ran past midnight is still settled on
  // its own day until _today() starts the next one.
  if (!enabled() || !_state.daily_spend || _state.daily_spend->date != booking.date) return;
  // A spend of 7 that holds a booking of 5 becomes 4 when the attempt cost 2.
  _state.daily_spend->cost_usd =
      std::max(0.0, _state.daily_spend->cost_usd - booking.amount_usd + cost_usd);
  _state.save(_state_path);
}

std::string DailyCap::today() const {
  if (!today_file.empty()) {
    try {
      if (const auto text = read_whole_file(today_file); text && calendar_date(trim_utf8(*text)))
        return trim_utf8(*text);
    } catch (const std::system_error&) {
      // Unreadable for a moment (being replaced): the system's date stands in.
    }
  }
  return local_time(DATE_FORMAT.data());
}

std::string DailyCap::tomorrow() const {
  return local_time(DATE_FORMAT.data(), midnight_after(_day_in_force()));
}

std::string DailyCap::next_midnight_text() const {
  return local_time(MIDNIGHT_FORMAT.data(), midnight_after(_day_in_force()));
}

std::chrono::milliseconds DailyCap::recheck_interval() const {
  if (!today_file.empty()) return TEST_DAY_RECHECK;
  const auto until_midnight =
      std::chrono::seconds(midnight_after(_day_in_force()) - std::time(nullptr));
  // The extra second makes the sleep end after midnight rather than on it: 30 seconds before
  // midnight gives 31 seconds, three hours before gives one minute.
  return std::clamp<std::chrono::milliseconds>(until_midnight + std::chrono::seconds(1),
                                               std::chrono::seconds(1), LONGEST_RECHECK);
}

DailySpend& DailyCap::_today() {
  const std::string date = today();
  if (!_state.daily_spend) _state.daily_spend = DailySpend{date, 0};
  DailySpend& stored = *_state.daily_spend;
  // Trust is tested before the text comparison below, which would take an empty date for an
  // earlier day and start it with nothing spent. The callers have checked enabled(), so the limit
  // can be read.
  if (const std::optional<std::string> cause = untrusted_date(stored, date)) {
    stored = DailySpend{date, *_limit_usd};
    _state.save(_state_path);
    _output.log(TAG_SYSTEM, untrusted_record_line(*cause, *_limit_usd));
  } else if (stored.date < date) {
    // Not saved here: after a restart the older date in the state simply rolls over again.
    stored = DailySpend{date, 0};
  }
  return stored;
}

std::string DailyCap::_day_in_force() const {
  const std::string date = today();
  const std::optional<DailySpend>& stored = _state.daily_spend;
  // An untrusted later date is passed over without repair, which gives today, the same date
  // _today() would store.
  if (stored && stored->date > date && !untrusted_date(*stored, date)) return stored->date;
  return date;
}

}  // namespace zererir
