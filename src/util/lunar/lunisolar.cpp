/*
 * Turns civil dates into lunar ones by comparing whole day numbers, after rounding each new moon
 * and solar term to its local calendar day. Convert picks the stretch that holds the date, stretch
 * builds and caches its months, and the date's place among the month starts gives month and day.
 * ToLunar begins with an empty cache each time, so runs of dates are cheaper through one
 * Lunisolar.
 */
#include "util/lunar/lunisolar.h"

#include <algorithm>
#include <array>

#include "util/lunar/moon.h"
#include "util/lunar/sun.h"
#include "util/time_zone/cst.h"

namespace lunar {
namespace {

// From 1912 to 1928 the Republic's calendar was reckoned in the local mean
// time of Beijing (116°25' E); otherwise the days are those of UTC+8.
constexpr zone::Zone kBeijingMean{"LMT", 27940};
constexpr double kJD1912 = 2419402.5;  // 1 January 1912, 0h UTC
constexpr double kJD1929 = 2425612.5;  // 1 January 1929, 0h UTC

// Beijing mean time is 7 h 45 min 40 s ahead of UTC, so between the two bounds a moment in the
// first 14 min 20 s after UTC+8 midnight counts to the previous day.
long long calendarDay(double jd_ut) {
  const bool beijing = jd_ut >= kJD1912 && jd_ut < kJD1929;
  return zone::DayNumberOfJD(jd_ut, beijing ? kBeijingMean : zone::CST);
}

long long sunDay(int year, double degrees) { return calendarDay(SunLongitudeMoment(year, degrees)); }

// The lunation whose CST day is the last at or before `day`.
long lunationOnOrBefore(long long day) {
  // The extra day extends the search to the end of `day` in UTC. The loops then settle the
  // lunation by calendar day, since the estimate compares moments and sets a UT value against TT.
  long k = LunationAtOrBefore(zone::JDOfDayNumber(day) + 1);
  while (NewMoonDay(k) > day) k--;
  while (NewMoonDay(k + 1) <= day) k++;
  return k;
}

}  // namespace

long long NewMoonDay(long k) { return calendarDay(TTtoUT(NewMoonJDE(k))); }

const std::vector<Lunisolar::Month>& Lunisolar::stretch(int y) {
  auto it = stretches_.find(y);
  if (it != stretches_.end()) return it->second;

  // Principal terms from the solstice of y-1 (270°) to that of y.
  std::array<long long, 13> principal{};
  principal[0] = sunDay(y - 1, 270);
  for (int i = 1; i <= 12; i++) principal[i] = sunDay(y, (270 + 30 * i) % 360);

  const long k0 = lunationOnOrBefore(principal[0]);
  const long k1 = lunationOnOrBefore(principal[12]);
  std::vector<long long> starts;
  for (long k = k0; k <= k1 + 1; k++) starts.push_back(NewMoonDay(k));
  const int count = static_cast<int>(k1 - k0);  // 12, or 13 with a leap month

  int leap_index = -1;
  if (count == 13) {
    // Index 0 is skipped because that month holds the solstice, a principal term.
    for (int i = 1; i < count && leap_index < 0; i++) {
      bool has_term = std::any_of(principal.begin(), principal.end(),
                                  [&](long long t) { return t >= starts[i] && t < starts[i + 1]; });
      if (!has_term) leap_index = i;
    }
  }

  std::vector<Month> months;
  int number = 11;
  for (int i = 0; i <= count; i++) {
    bool leap = i == leap_index;
    // A leap month repeats the number before it: with leap_index 5 the numbers run 11, 12, 1, 2,
    // 3, 3, 4. Twelve steps bring the last month back to 11.
    if (i > 0 && !leap) number = number % 12 + 1;
    months.push_back({starts[i], number, leap});
  }
  // Map nodes stay put, so the returned reference survives later insertions.
  return stretches_.emplace(y, std::move(months)).first->second;
}

std::optional<LunarDate> Lunisolar::Convert(std::chrono::year_month_day d) {
  if (!d.ok()) return std::nullopt;
  const int y = static_cast<int>(d.year());
  if (y < 1 || y > 9999) return std::nullopt;
  const long long day = std::chrono::sys_days(d).time_since_epoch().count();

  int sy = y;
  // The last month of stretch y is also the first of stretch y + 1, so dates from its start
  // onwards are looked up there, where the following months are known.
  if (day >= stretch(y).back().start) sy = y + 1;
  const auto& months = stretch(sy);
  auto it = std::upper_bound(months.begin(), months.end(), day,
                             [](long long v, const Month& m) { return v < m.start; });
  if (it == months.begin()) return std::nullopt;
  const auto idx = static_cast<size_t>(std::distance(months.begin(), it) - 1);

  LunarDate out;
  out.month = months[idx].number;
  out.leap = months[idx].leap;
  out.day = static_cast<int>(day - months[idx].start + 1);
  // Months before the first month (正月) of the stretch belong to the year before.
  bool reached_first = false;
  for (size_t i = 0; i <= idx; i++) reached_first |= (months[i].number == 1 && !months[i].leap);
  // With sy = 2020, a month 12 at index 1 has no month 1 before it and so gets year 2019.
  out.year = reached_first ? sy : sy - 1;
  return out;
}

std::optional<LunarDate> ToLunar(std::chrono::year_month_day d) {
  Lunisolar l;
  return l.Convert(d);
}

// Expects a day in 1..30. Day 23 takes 廿 and kDigits[2], giving 廿三; 20 and 30 have forms of their
// own.
std::string Describe(const LunarDate& d) {
  static constexpr const char* kMonths[] = {"正", "二", "三", "四", "五", "六",
                                            "七", "八", "九", "十", "冬", "腊"};
  static constexpr const char* kDigits[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};
  std::string s = d.leap ? "闰" : "";
  if (d.month >= 1 && d.month <= 12) s += kMonths[d.month - 1];
  s += "月";
  if (d.day >= 1 && d.day <= 10) {
    s += std::string("初") + kDigits[d.day - 1];
  } else if (d.day < 20) {
    s += std::string("十") + kDigits[d.day - 11];
  } else if (d.day == 20) {
    s += "二十";
  } else if (d.day < 30) {
    s += std::string("廿") + kDigits[d.day - 21];
  } else {
    s += "三十";
  }
  return s;
}

}  // namespace lunar
