/*
 * Builds the data of a year calendar. ParseYear checks the requested year, LocalToday supplies the
 * date to mark, and BuildYear lays the days out in Monday-first weeks, labelling each with a solar
 * term or with the short lunar text from LunarText.
 */
#include "web/endpoints/calendar/calendar.h"

#include <charconv>
#include <ctime>

#include "util/lunar/lunisolar.h"
#include "util/lunar/terms.h"
#include "util/time_zone/cst.h"

namespace calendar_endpoints {

using namespace std::chrono;

std::optional<int> ParseYear(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Nine characters at most always fit an int.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Trailing characters are refused, so "12a" fails. from_chars takes a minus sign but no plus:
  // "+2024" passes through the strip above, "++5" fails here and "-5" fails the range check.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v < 1 || v > 9999) return std::nullopt;
  return v;
}

std::string LunarText(std::string_view desc) {
  constexpr std::string_view kFirst = "初一";
  constexpr std::string_view kMonth = "月";
  // "闰四月初一" becomes "闰四月": the first day of a lunar month shows the month's name.
  if (desc.size() >= kFirst.size() && desc.substr(desc.size() - kFirst.size()) == kFirst) {
    return std::string(desc.substr(0, desc.size() - kFirst.size()));
  }
  const size_t at = desc.find(kMonth);
  // With exactly one "月" the day after it is kept, so "四月十五" becomes "十五". Text with none or
  // several is returned whole. The sizes are in bytes, three for this character in UTF-8.
  if (at != std::string_view::npos && desc.find(kMonth, at + kMonth.size()) == std::string_view::npos) {
    return std::string(desc.substr(at + kMonth.size()));
  }
  return std::string(desc);
}

std::vector<CalendarBox> BuildYear(int y, year_month_day today) {
  static constexpr const char* kNames[] = {"January", "February", "March",     "April",   "May",      "June",
                                           "July",    "August",   "September", "October", "November", "December"};
  const auto terms = lunar::TermsByYear(y);
  lunar::Lunisolar lunar;
  std::vector<CalendarBox> boxes;
  for (unsigned m = 1; m <= 12; m++) {
    CalendarBox box;
    box.Month = static_cast<int>(m);
    box.Name = kNames[m - 1];
    // Six rows suffice: 31 days starting on a Sunday need 6 leading cells, 37 in all.
    box.Lines.resize(6);
    const bool current = today.year() == year{y} && today.month() == month{m};
    const auto last = year_month_day_last{year{y}, month_day_last{month{m}}}.day();
    size_t row = 0;
    for (unsigned d = 1; d <= static_cast<unsigned>(last); d++) {
      const year_month_day date{year{y}, month{m}, day{d}};
      const int w = zone::IsoWeekday(sys_days(date));
      // Pads the first week with default cells, whose Solar of 0 marks them empty; a month
      // starting on Wednesday (w = 3) gets two.
      if (d == 1 && w > 1) box.Lines[0].resize(static_cast<size_t>(w - 1));
      CalendarDay cell;
      cell.Solar = static_cast<int>(d);
      // Month and day without leading zeros, such as "4-5", the form in which the terms are looked
      // up.
      const std::string key = std::to_string(m) + "-" + std::to_string(d);
      // A solar term takes precedence over the lunar date; if the conversion yields nothing, the
      // label stays empty.
      if (auto t = terms.find(key); t != terms.end()) {
        cell.Lunar = t->second;
      } else if (auto l = lunar.Convert(date)) {
        cell.Lunar = LunarText(lunar::Describe(*l));
      }
      cell.WEEKEND = w >= 6;
      cell.TODAY = current && today.day() == day{d};
      box.Lines[row].push_back(std::move(cell));
      if (w == 7) row++;
    }
    boxes.push_back(std::move(box));
  }
  return boxes;
}

year_month_day LocalToday() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm counts years from 1900 and months from 0, so 124, 1, 29 is 29 February 2024.
  return year{tm.tm_year + 1900} / (tm.tm_mon + 1) / tm.tm_mday;
}

}  // namespace calendar_endpoints
