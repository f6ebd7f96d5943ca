#pragma once
// The Chinese lunisolar calendar in UTC+8: months begin on the day of the new
// moon, the month holding the winter solstice is the eleventh, and in a
// stretch of thirteen months between two eleventh months the first month
// without a principal term is the leap month. Serves civil (proleptic
// Gregorian) dates of the years 1 to 9999. From 1912 to 1928, when the
// calendar was reckoned at the meridian of Beijing, days are taken in its
// local mean time.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lunar {

struct LunarDate {
  int year = 0;   // lunar year: the Gregorian year in which its first month begins
  int month = 0;  // 1..12
  bool leap = false;
  int day = 0;    // 1..30
};

// Converts dates one after another, keeping the months it has worked out so
// that a run of nearby dates stays cheap. Not thread-safe: one per task.
class Lunisolar {
 public:
  // The lunar date of civil date `d`; nullopt outside the years 1 to 9999.
  std::optional<LunarDate> Convert(std::chrono::year_month_day d);

 private:
  struct Month {
    long long start;  // CST day number (days since 1970-01-01)
    int number;
    bool leap;
  };
  // Months from the eleventh month before the solstice of December y-1 up to
  // and including the eleventh month of the solstice of December y.
  const std::vector<Month>& stretch(int y);

  std::map<int, std::vector<Month>> stretches_;
};

// One-off conversion (see Lunisolar::Convert).
std::optional<LunarDate> ToLunar(std::chrono::year_month_day d);

// "闰" for a leap month, the month name and "月", then the day: 闰四月初一,
// 腊月廿三.
std::string Describe(const LunarDate& d);

// Days since 1970-01-01 of the calendar date holding the new moon of lunation
// k (UTC+8; Beijing mean time 1912-1928).
long long NewMoonDay(long k);

}  // namespace lunar
