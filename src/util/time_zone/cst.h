#pragma once
// The namespace is "zone": glibc declares a global struct timex, which a
// namespace of that name would collide with.
// Fixed-offset time zones and civil-date helpers on the proleptic Gregorian
// calendar. Pure functions, safe from any thread.
#include <chrono>
#include <string_view>

namespace zone {

struct Zone {
  std::string_view name;
  int offset_seconds;  // east of UTC
};

// China Standard Time: calendar days and solar-term dates are taken here.
inline constexpr Zone CST{"CST", 8 * 3600};

// The civil date of moment `t` in zone `z`.
std::chrono::year_month_day DateIn(std::chrono::sys_seconds t, const Zone& z);

// Days since 1970-01-01 of the civil date that holds Julian Day `jd_ut`
// (Universal Time) in zone `z`.
long long DayNumberOfJD(double jd_ut, const Zone& z);

// Julian Day (UT) of midnight UTC at the start of day number `days`.
inline double JDOfDayNumber(long long days) { return static_cast<double>(days) + 2440587.5; }

// 1 Monday .. 7 Sunday.
int IsoWeekday(std::chrono::sys_days d);

}  // namespace zone
