/*
 * Checks the Chinese calendar conversion and the solar terms. The largest test runs a JavaScript
 * implementation under node, parses its output into one record per day and compares each day with
 * this library's result, skipping when the reference cannot run. Smaller tests pin known dates,
 * the ends of the supported range and the exact moment and date key of a term.
 */
#include "util/lunar/lunisolar.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>

#include "util/lunar/terms.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono;

std::string findNode() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

// A negative lmonth marks a leap month, so -2 is the leap second month. The term is "-" on a day
// without one, which keeps six fields in each record.
struct RefDay {
  int y, m, d, lmonth, lday;
  std::string term;
};

// Runs the independent implementation under node; empty when it cannot run.
std::vector<RefDay> reference(int from, int to, std::string* why) {
  const std::string node = findNode();
  const std::filesystem::path src = ZARU_SOURCE_DIR;
  if (node.empty()) {
    *why = "node is not installed";
    return {};
  }
  if (!std::filesystem::exists(src / "node_modules/lunar-javascript")) {
    *why = "node_modules/lunar-javascript is missing (run npm ci)";
    return {};
  }
  // The script gets 300 seconds instead of the default 60, as it covers every day of the requested
  // years.
  auto r = testkit::RunProgram({node, (src / "tests/solar/lunar_reference.js").string(), std::to_string(from),
                                std::to_string(to)},
                               {}, 300);
  if (r.status != 0) {
    *why = "reference script failed: " + r.err;
    return {};
  }
  std::vector<RefDay> days;
  // Fields are separated by white space, and reading stops at the first record that does not
  // parse. Output cut short therefore gives fewer days, which the caller's count check catches.
  std::istringstream in(r.out);
  RefDay rd;
  while (in >> rd.y >> rd.m >> rd.d >> rd.lmonth >> rd.lday >> rd.term) days.push_back(rd);
  return days;
}

TEST(Lunisolar, AgreesWithIndependentImplementation1900To2100) {
  std::string why;
  auto ref = reference(1900, 2100, &why);
  if (ref.empty()) GTEST_SKIP() << "reference unavailable: " << why;
  // The years 1900 to 2100 are 201 * 365 = 73365 days plus 49 leap days, as 1900 and 2100 are not
  // leap years.
  ASSERT_EQ(ref.size(), 73414u);

  lunar::Lunisolar cal;
  std::map<int, std::map<std::string, std::string>> terms;
  int month_mismatch = 0, term_mismatch = 0;
  for (const RefDay& r : ref) {
    auto got = cal.Convert(year{r.y} / r.m / r.d);
    ASSERT_TRUE(got.has_value()) << r.y << "-" << r.m << "-" << r.d;
    const int signed_month = got->leap ? -got->month : got->month;
    if (signed_month != r.lmonth || got->day != r.lday) {
      // Every mismatch is counted, but the first 20 alone are printed, so a systematic error does
      // not flood the log.
      if (++month_mismatch <= 20) {
        ADD_FAILURE() << r.y << "-" << r.m << "-" << r.d << ": lunar " << signed_month << "/" << got->day
                      << ", reference " << r.lmonth << "/" << r.lday;
      }
    }
    auto found = terms.find(r.y);
    // Terms are computed once per year and kept, rather than again for each of its days.
    if (found == terms.end()) found = terms.emplace(r.y, lunar::TermsByYear(r.y)).first;
    const auto& year_terms = found->second;
    const std::string key = std::to_string(r.m) + "-" + std::to_string(r.d);
    auto it = year_terms.find(key);
    const std::string mine = it == year_terms.end() ? "-" : it->second;
    // The counter rises only when the terms differ, because && skips the increment otherwise.
    if (mine != r.term && ++term_mismatch <= 20) {
      ADD_FAILURE() << r.y << "-" << r.m << "-" << r.d << ": term " << mine << ", reference " << r.term;
    }
  }
  EXPECT_EQ(month_mismatch, 0);
  EXPECT_EQ(term_mismatch, 0);
}

TEST(Lunisolar, KnownDatesAndDescriptions) {
  struct Case {
    int y, m, d;
    const char* desc;
  } cases[] = {
      {2024, 2, 10, "正月初一"},   // spring festival
      {2023, 3, 22, "闰二月初一"},  // leap month
      {2033, 12, 22, "闰冬月初一"}, // leap eleventh month after the solstice
      {2034, 1, 20, "腊月初一"},
      {2024, 3, 20, "二月十一"},
      {2025, 1, 28, "腊月廿九"},
      {2024, 2, 9, "腊月三十"},
  };
  for (const Case& c : cases) {
    auto l = lunar::ToLunar(year{c.y} / c.m / c.d);
    ASSERT_TRUE(l) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(lunar::Describe(*l), c.desc) << c.y << "-" << c.m << "-" << c.d;
  }
  EXPECT_EQ(lunar::ToLunar(year{2024} / 2 / 10)->year, 2024);
  // The lunar year changes at the spring festival, so the day before it still belongs to 2023.
  EXPECT_EQ(lunar::ToLunar(year{2024} / 2 / 9)->year, 2023);
}

TEST(Lunisolar, WholeRangeConvertsAndOutsideDoesNot) {
  // Every month of the first and last centuries starts with day 1 and runs
  // 29 or 30 days; the conversion never fails inside the range.
  for (int y : {1, 2, 9998, 9999}) {
    lunar::Lunisolar cal;
    // prev starts empty for each year, because the years tested are not all adjacent. Within a
    // year the day number must rise by one or fall back to 1 after day 29 or 30.
    std::optional<lunar::LunarDate> prev;
    for (sys_days d = sys_days(year{y} / 1 / 1); d <= sys_days(year{y} / 12 / 31); d += days{1}) {
      auto l = cal.Convert(year_month_day{d});
      ASSERT_TRUE(l) << y;
      if (prev && l->day != prev->day + 1) {
        EXPECT_EQ(l->day, 1);
        EXPECT_TRUE(prev->day == 29 || prev->day == 30) << y << " month of " << prev->day << " days";
      }
      prev = l;
    }
  }
  EXPECT_FALSE(lunar::ToLunar(year{0} / 12 / 31));
  EXPECT_FALSE(lunar::ToLunar(year{10000} / 1 / 1));
}

TEST(Terms, KeysAndYearBoundaries) {
  // March equinox 2024: 20 March 03:06 UTC, 11:06 in CST.
  auto m = lunar::TermMoment(2024, 0);
  auto expect = sys_days(year{2024} / 3 / 20) + hours(3) + minutes(6);
  // The expected time is given to the minute, so a difference under two minutes is accepted.
  EXPECT_LT(std::abs(duration_cast<seconds>(m - expect).count()), 120);
  EXPECT_EQ(lunar::Key(m), "3-20");
  // A moment late on 31 December UTC is already 1 January in CST.
  EXPECT_EQ(lunar::Key(sys_days(year{2023} / 12 / 31) + hours(17)), "1-1");

  for (int y : {1, 2024, 9999}) {
    auto t = lunar::TermsByYear(y);
    // The terms are keyed by date, so a count of 24 also shows that no two fell on the same day.
    EXPECT_EQ(t.size(), 24u) << y;
  }
  auto t = lunar::TermsByYear(2024);
  EXPECT_EQ(t["1-6"], "小寒");
  EXPECT_EQ(t["12-21"], "冬至");
}

}  // namespace
