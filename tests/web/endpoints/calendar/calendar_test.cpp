/*
 * Checks the year calendar and the code chart by calling their functions directly, without a
 * server. The calendar tests mostly build a whole year and then look at one month's box, either as
 * rows of cells or, through daysOf, as a plain run of real days. The date that counts as today is
 * passed in, so no result depends on the clock; tests that do not care about it pass a day in
 * 2000. The expected weekdays and lunar texts are calendar facts for the years named. The tests
 * share no state and can run in any order.
 */
#include "web/endpoints/calendar/calendar.h"

#include <gtest/gtest.h>

#include "web/endpoints/calendar/codechart.h"

namespace {

using namespace std::chrono;

// Blank cells have Solar 0 and are dropped, so index i holds day i + 1: feb[9] is 10 February.
std::vector<calendar_endpoints::CalendarDay> daysOf(const calendar_endpoints::CalendarBox& b) {
  std::vector<calendar_endpoints::CalendarDay> out;
  for (const auto& row : b.Lines)
    for (const auto& d : row)
      if (d.Solar) out.push_back(d);
  return out;
}

TEST(Calendar, ParseYear) {
  // The accepted range is 1 to 9999. A plus sign is allowed, but a leading space, trailing letters
  // and a number too big for an int all give nullopt.
  struct {
    const char* in;
    std::optional<int> want;
  } cases[] = {{"2024", 2024}, {"1", 1},   {"9999", 9999}, {"+12", 12},        {"abc", std::nullopt},
               {"0", std::nullopt},  {"-5", std::nullopt}, {"10000", std::nullopt}, {"", std::nullopt},
               {"20x", std::nullopt}, {" 2024", std::nullopt}, {"99999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(calendar_endpoints::ParseYear(c.in), c.want) << c.in;
}

TEST(Calendar, LunarText) {
  // The first day of a month shows the month's name, with its leap mark if it has one, and other
  // days show only the day. Text that fits neither form comes back unchanged.
  struct {
    const char* desc;
    const char* want;
  } cases[] = {{"正月初一", "正月"}, {"闰四月初一", "闰四月"}, {"二月十五", "十五"},
               {"腊月廿三", "廿三"}, {"冬月三十", "三十"},     {"odd", "odd"}};
  for (const auto& c : cases) EXPECT_EQ(calendar_endpoints::LunarText(c.desc), c.want) << c.desc;
}

TEST(Calendar, February2024StartsOnThursday) {
  auto boxes = calendar_endpoints::BuildYear(2024, year{2000} / 1 / 1);
  ASSERT_EQ(boxes.size(), 12u);
  const auto& feb = boxes[1];
  EXPECT_EQ(feb.Month, 2);
  EXPECT_EQ(feb.Name, "February");
  // A box has six rows even when the month needs fewer.
  ASSERT_EQ(feb.Lines.size(), 6u);
  ASSERT_GE(feb.Lines[0].size(), 4u);
  // 1 February 2024 is a Thursday and rows start on Monday, so three blank cells come first.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(feb.Lines[0][i].Solar, 0);
    EXPECT_TRUE(feb.Lines[0][i].Lunar.empty());
    EXPECT_FALSE(feb.Lines[0][i].WEEKEND);
  }
  EXPECT_EQ(feb.Lines[0][3].Solar, 1);
  EXPECT_EQ(feb.Lines[0].size(), 7u);  // Thu..Sun
  auto days = daysOf(feb);
  ASSERT_EQ(days.size(), 29u);
  EXPECT_EQ(days.back().Solar, 29);
  // 3 and 4 February are Saturday and Sunday.
  EXPECT_TRUE(days[2].WEEKEND && days[3].WEEKEND);
  EXPECT_FALSE(days[4].WEEKEND);
  // 29 February is a Thursday in the fifth row; the sixth stays empty.
  EXPECT_EQ(feb.Lines[4].back().Solar, 29);
  // Three blanks and 29 days make 32 cells: four full rows of seven and four cells in the fifth.
  // That row is not padded at the end, so its last cell is the 29th.
  EXPECT_TRUE(feb.Lines[5].empty());
  // A month starting on Monday has no leading cells (April 2024).
  EXPECT_EQ(boxes[3].Lines[0][0].Solar, 1);
  EXPECT_EQ(daysOf(boxes[11]).size(), 31u);
}

TEST(Calendar, TermsAndFirstLunarDays) {
  auto boxes = calendar_endpoints::BuildYear(2024, year{2000} / 1 / 1);
  auto mar = daysOf(boxes[2]);
  // On the day of a solar term, the term's name takes the place of the lunar day.
  EXPECT_EQ(mar[19].Lunar, "春分");  // 20 March
  auto feb = daysOf(boxes[1]);
  EXPECT_EQ(feb[9].Lunar, "正月");   // 10 February, new year
  EXPECT_EQ(feb[10].Lunar, "初二");
  EXPECT_EQ(feb[3].Lunar, "立春");   // 4 February
  // 2023 has a leap second month starting 22 March.
  auto mar23 = daysOf(calendar_endpoints::BuildYear(2023, year{2000} / 1 / 1)[2]);
  EXPECT_EQ(mar23[21].Lunar, "闰二月");
  EXPECT_EQ(mar23[22].Lunar, "初二");
  // The first and last years of the range carry lunar text too.
  for (int y : {1, 9999}) {
    auto b = calendar_endpoints::BuildYear(y, year{2000} / 1 / 1);
    EXPECT_FALSE(daysOf(b[11]).back().Lunar.empty()) << y;
  }
}

TEST(Calendar, TodayOnlyInItsMonth) {
  const auto today = year{2024} / 3 / 15;
  // Counting over the whole year shows that one day is marked and no other; the checks inside the
  // loop alone would pass if none were.
  int count = 0;
  for (const auto& box : calendar_endpoints::BuildYear(2024, today))
    for (const auto& d : daysOf(box))
      if (d.TODAY) {
        count++;
        EXPECT_EQ(box.Month, 3);
        EXPECT_EQ(d.Solar, 15);
      }
  EXPECT_EQ(count, 1);
  // The same month and day in another year must not be marked.
  for (const auto& box : calendar_endpoints::BuildYear(2023, today))
    for (const auto& d : daysOf(box)) EXPECT_FALSE(d.TODAY);
}

TEST(CodeChart, HeadsAndCells) {
  auto heads = calendar_endpoints::getCCHeads();
  ASSERT_EQ(heads.size(), 16u);
  EXPECT_EQ(heads[15].A, "15");
  EXPECT_EQ(heads[15].B, "0x0F");
  auto lines = calendar_endpoints::getCCLines();
  ASSERT_EQ(lines.size(), 16u);
  for (const auto& row : lines) {
    // One header cell comes before the 16 codes of the row.
    ASSERT_EQ(row.size(), 17u);
    EXPECT_TRUE(row[0].TH);
  }
  EXPECT_EQ(lines[15][0].A, "240");
  EXPECT_EQ(lines[15][0].B, "0xF0");
  // The expected cells from 128 up agree with Windows-1252: 128 is the euro sign, and the five
  // values which that code page leaves undefined appear as U+FFFD.
  struct {
    int code;
    const char* a;
    bool ac;
  } cells[] = {{9, "TAB", true},   {32, "SP", false},  {65, "A", false},    {127, "DEL", false},
               {128, "€", false},  {129, "\xEF\xBF\xBD", false}, {141, "\xEF\xBF\xBD", false},
               {143, "\xEF\xBF\xBD", false}, {144, "\xEF\xBF\xBD", false}, {157, "\xEF\xBF\xBD", false},
               {233, "é", false},  {255, "ÿ", false}};
  for (const auto& c : cells) {
    // The row is code / 16, and the column is code % 16 plus one to step over the header. For 233
    // that is row 14, column 10.
    const auto& it = lines[c.code / 16][c.code % 16 + 1];
    EXPECT_EQ(it.A, c.a) << c.code;
    EXPECT_EQ(it.AC, c.ac) << c.code;
    EXPECT_EQ(it.B, std::to_string(c.code));
    EXPECT_FALSE(it.TH);
  }
}

}  // namespace
