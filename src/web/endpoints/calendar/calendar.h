#pragma once
// The year calendar: twelve month boxes of week rows (Monday first) with the
// lunar date or the solar term of each day. Pure functions of their inputs;
// safe from any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace calendar_endpoints {

struct CalendarDay {
  int Solar = 0;  // day of month; 0 marks an empty cell
  std::string Lunar;
  bool WEEKEND = false;
  bool TODAY = false;
};

struct CalendarBox {
  int Month = 0;
  std::string Name;  // "January" ..
  std::vector<std::vector<CalendarDay>> Lines;  // always 6 rows, unused ones empty
};

// The `year` query value when it is a decimal integer from 1 to 9999.
std::optional<int> ParseYear(std::string_view text);

// The cell text for a lunar description such as "闰四月初一": the month on the
// first day of a lunar month, else the day.
std::string LunarText(std::string_view description);

// The 12 months of `year`; `today` (a local date) marks at most one cell.
std::vector<CalendarBox> BuildYear(int year, std::chrono::year_month_day today);

// Today's date in the machine's local zone.
std::chrono::year_month_day LocalToday();

}  // namespace calendar_endpoints
