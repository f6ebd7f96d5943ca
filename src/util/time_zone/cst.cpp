/*
 * Shifts moments by a zone's fixed offset before cutting them to whole days.
 */
#include "util/time_zone/cst.h"

#include <cmath>

namespace zone {

std::chrono::year_month_day DateIn(std::chrono::sys_seconds t, const Zone& z) {
  auto local = t + std::chrono::seconds(z.offset_seconds);
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(local)};
}

// floor also holds before 1970: half a day before the epoch in UTC is day -1.
long long DayNumberOfJD(double jd_ut, const Zone& z) {
  return static_cast<long long>(std::floor(jd_ut - 2440587.5 + z.offset_seconds / 86400.0));
}

int IsoWeekday(std::chrono::sys_days d) {
  return static_cast<int>(std::chrono::weekday{d}.iso_encoding());
}

}  // namespace zone
