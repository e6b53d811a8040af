/*
 * Checks which days count as trading days on a calendar built from a text list of holidays. Two
 * tests write their own list into a temporary folder, build the calendar from it and query it; the
 * third uses the list found by default. Input that cannot be read, be it the exchange name, the
 * list or a date, has to end in nse_calendar::Error.
 */
#include "core/nse_calendar/nse_calendar.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/testing/testing.h"

using nse_calendar::Calendar;
using nse_calendar::parse_date;

namespace {

// The stream is a temporary, so it is flushed and closed before the path is returned. Another call
// with the same folder overwrites the file.
std::filesystem::path write_file(const testing_support::TempDir& dir, const std::string& text) {
  auto p = dir.path() / "holidays.txt";
  std::ofstream(p) << text;
  return p;
}

}  // namespace

TEST(NseCalendar, WeekdaysLessHolidays) {
  testing_support::TempDir dir;
  auto cal =
      nse_calendar::get_calendar("NSE", write_file(dir, "# comment\n\n2026-01-26  # Republic Day\n  2026-12-25\r\n"));
  struct Case {
    const char* day;
    bool trading;
  } cases[] = {
      {"2026-12-28", true},   // Monday
      {"2026-12-26", false},  // Saturday
      {"2026-12-27", false},  // Sunday
      {"2026-12-25", false},  // Friday holiday, line with CR
      {"2026-01-26", false},  // Monday holiday with a trailing comment
      {"2026-01-27", true},
  };
  for (const auto& c : cases) {
    auto days = cal.valid_days(c.day, c.day);
    EXPECT_EQ(!days.empty(), c.trading) << c.day;
    if (c.trading) {
      EXPECT_EQ(days, std::vector<std::string>{c.day});
    }
  }
  // Both ends of the range count. Of these six days the 25th is in the list and the 26th and 27th
  // are a weekend, which leaves three.
  EXPECT_EQ(cal.valid_days("2026-12-24", "2026-12-29"),
            (std::vector<std::string>{"2026-12-24", "2026-12-28", "2026-12-29"}));
  EXPECT_TRUE(cal.valid_days("2026-12-29", "2026-12-28").empty());
}

TEST(NseCalendar, RefusesWhatItCannotRead) {
  testing_support::TempDir dir;
  EXPECT_THROW(nse_calendar::get_calendar("BSE", write_file(dir, "")), nse_calendar::Error);
  EXPECT_THROW(nse_calendar::get_calendar("NSE", dir.path() / "missing.txt"), nse_calendar::Error);
  try {
    nse_calendar::get_calendar("NSE", write_file(dir, "2026-01-26\n2026-02-30\n"));
    FAIL() << "impossible date accepted";
  } catch (const nse_calendar::Error& e) {
    // The first line of the list is valid, so the message has to name the second.
    EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos);
  }
  auto cal = nse_calendar::get_calendar("NSE", write_file(dir, ""));
  for (const char* bad : {"2026-1-05", "2026/01/05", "", "2026-13-01", "x026-01-05"})
    EXPECT_THROW(cal.valid_days(bad, bad), nse_calendar::Error) << bad;
}

TEST(NseCalendar, ShippedListIsFoundBesideTheLibrary) {
  auto file = nse_calendar::default_holidays_file();
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  auto cal = nse_calendar::get_calendar("NSE");
  EXPECT_TRUE(cal.valid_days("2026-12-25", "2026-12-25").empty());
  // An ordinary Monday must still trade, or a calendar that returned nothing at all would pass.
  EXPECT_FALSE(cal.valid_days("2026-12-28", "2026-12-28").empty());
}
