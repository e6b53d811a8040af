/*
 * Checks the conversions between UTC instants and India wall time, the text forms, day arithmetic
 * and the replaceable clock against fixed expected values. The conversion table runs under several
 * host zones, so a result that leaned on the local zone would fail in at least one of them. The
 * clock tests replace the process-wide now() for a scope and read it back through the text
 * helpers. Both the host zone and the clock are process state, so each is changed through an
 * object whose destructor puts the old one back.
 */
#include "core/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

// Expected values come from Python's datetime with a fixed +05:30 zone.

namespace cc = core::clock;
using namespace std::chrono;

namespace {

// Sets the host zone to one far from India for the test's duration.
class HostZone {
 public:
  // Copies the old value before setenv, because the pointer from getenv may no longer hold that
  // text once the variable changes. tzset then makes the C library take up the new zone.
  explicit HostZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the exact earlier state: a variable that was not set is removed, since an empty TZ
  // is not the same as none.
  ~HostZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Tells an unset TZ from one set to an empty text, which old_ alone could not.
  bool had_;
  std::string old_;
};

// Milliseconds since 1970-01-01 00:00:00 UTC; negative values lie before it.
cc::TimePoint at_ms(int64_t ms) { return cc::TimePoint(milliseconds(ms)); }

}  // namespace

// Sends each row both ways, instant to wall time and back. The rows sit on the edges: the last
// millisecond of a year and the first of the next, leap days, and an instant before 1970.
TEST(IndiaTime, FromUtcWhateverTheHostZone) {
  struct Case {
    int64_t utc_ms;
    cc::IndiaTime india;
    const char* weekday;
    const char* text;
    // UTC instant at which the India day begins. For instant 0 the wall time is 05:30, so the day
    // began 330 minutes earlier, at -330 * 60000 = -19800000.
    int64_t day_start_ms;
  } cases[] = {
      {0LL, {1970, 1, 1, 5, 30, 0, 0, 3}, "Thursday", "1970.01.01 05:30:00", -19800000LL},
      {1735669799999LL, {2024, 12, 31, 23, 59, 59, 999, 1}, "Tuesday", "2024.12.31 23:59:59", 1735583400000LL},
      {1735669800000LL, {2025, 1, 1, 0, 0, 0, 0, 2}, "Wednesday", "2025.01.01 00:00:00", 1735669800000LL},
      {1743047400000LL, {2025, 3, 27, 9, 20, 0, 0, 3}, "Thursday", "2025.03.27 09:20:00", 1743013800000LL},
      {1767207600000LL, {2026, 1, 1, 0, 30, 0, 0, 3}, "Thursday", "2026.01.01 00:30:00", 1767205800000LL},
      {1709164800000LL, {2024, 2, 29, 5, 30, 0, 0, 3}, "Thursday", "2024.02.29 05:30:00", 1709145000000LL},
      {-1LL, {1970, 1, 1, 5, 29, 59, 999, 3}, "Thursday", "1970.01.01 05:29:59", -19800000LL},
      {951849000000LL, {2000, 3, 1, 0, 0, 0, 0, 2}, "Wednesday", "2000.03.01 00:00:00", 951849000000LL},
      {4102444800000LL, {2100, 1, 1, 5, 30, 0, 0, 4}, "Friday", "2100.01.01 05:30:00", 4102425000000LL},
      {1798655399000LL, {2026, 12, 30, 23, 59, 59, 0, 2}, "Wednesday", "2026.12.30 23:59:59", 1798569000000LL},
  };
  // One zone behind UTC, UTC itself, and one ahead of it with an offset that is not a whole hour.
  for (const char* zone : {"America/New_York", "UTC", "Pacific/Chatham"}) {
    HostZone tz(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.text);
      cc::IndiaTime t = cc::to_india(at_ms(c.utc_ms));
      EXPECT_EQ(t, c.india);
      EXPECT_EQ(t.weekday_name(), c.weekday);
      EXPECT_EQ(cc::datetime_text(t), c.text);
      EXPECT_EQ(cc::to_india(core::DateTime{c.utc_ms}), c.india);
      EXPECT_EQ(cc::start_of_india_day(at_ms(c.utc_ms)), at_ms(c.day_start_ms));
      EXPECT_EQ(cc::from_india(t), at_ms(c.utc_ms));
      // The overload taking parts has no milliseconds, so a row ending in 999 ms would come back
      // 999 ms early.
      if (t.millisecond == 0) {
        EXPECT_EQ(cc::from_india(t.year, t.month, t.day, t.hour, t.minute, t.second), at_ms(c.utc_ms));
      }
      EXPECT_EQ(cc::utc_to_india_text(core::DateTime{c.utc_ms}), c.text);
      // The text has whole seconds only.
      EXPECT_EQ(cc::india_text_to_utc(c.text).ms, c.utc_ms - ((c.utc_ms % 1000) + 1000) % 1000);
    }
  }
}

TEST(IndiaTime, TextForms) {
  cc::IndiaTime t{2025, 3, 7, 9, 5, 1, 250, 4};
  EXPECT_EQ(cc::datetime_text(t), "2025.03.07 09:05:01");
  EXPECT_EQ(cc::day_text(t), "2025.03.07");
  EXPECT_EQ(cc::iso_day_text(t), "2025-03-07");
  EXPECT_EQ(cc::clock_text(t), "09:05:01");
  // 7 March is day 31 + 28 + 7 = 66 of 2025, padded to three digits, and 250 ms become 250000
  // microseconds.
  EXPECT_EQ(cc::format(t, "%A %a %B %b %j %f 100%%"), "Friday Fri March Mar 066 250000 100%");
  // strptime reads one-digit fields too.
  EXPECT_EQ(cc::parse("2025.3.7 9:5:1", cc::kDateTimeFormat), (cc::IndiaTime{2025, 3, 7, 9, 5, 1, 0, 4}));
  EXPECT_EQ(cc::parse("2025-03-07", cc::kIsoDayFormat), (cc::IndiaTime{2025, 3, 7, 0, 0, 0, 0, 4}));
  // A clock time alone lands on 1900-01-01 (a Monday), as strptime does.
  EXPECT_EQ(cc::parse("09:20:00", cc::kClockFormat), (cc::IndiaTime{1900, 1, 1, 9, 20, 0, 0, 0}));
}

// Each row breaks one rule, among them 29 February in a common year, a two-digit year, a trailing
// blank, a wrong separator and a missing field. In "123:00:00" the hour takes at most two digits,
// so the 3 meets the colon of the format.
TEST(IndiaTime, ParseRefusesWhatStrptimeRefuses) {
  struct Case {
    const char* text;
    const char* fmt;
  } cases[] = {
      {"2025.02.29", "%Y.%m.%d"},  {"25.03.07", "%Y.%m.%d"},
      {"2025.03.07 ", "%Y.%m.%d"}, {"2025.13.01", "%Y.%m.%d"},
      {"24:00:00", "%H:%M:%S"},    {"09:60:00", "%H:%M:%S"},
      {"2025-03-07", "%Y.%m.%d"},  {"", "%H:%M:%S"},
      {"9:20", "%H:%M:%S"},        {"2025.03.07 09:20:60", "%Y.%m.%d %H:%M:%S"},
      {"123:00:00", "%H:%M:%S"},
  };
  for (const auto& c : cases) EXPECT_THROW(cc::parse(c.text, c.fmt), cc::ParseError) << c.text;
}

// Steps over month, year and leap-day borders in both directions; the time of day must stay as it
// was. The last row goes back 365 days, which is 52 weeks and one day, so Sunday becomes Saturday.
TEST(IndiaTime, AddDays) {
  struct Case {
    const char* from;
    int days;
    const char* to;
    const char* weekday;
  } cases[] = {
      {"2024.02.28 10:00:00", 1, "2024.02.29 10:00:00", "Thursday"},
      {"2024.12.31 23:59:59", 1, "2025.01.01 23:59:59", "Wednesday"},
      {"2025.03.01 00:00:00", -1, "2025.02.28 00:00:00", "Friday"},
      {"2024.03.01 12:00:00", -1, "2024.02.29 12:00:00", "Thursday"},
      {"2026.12.27 09:15:00", 7, "2027.01.03 09:15:00", "Sunday"},
      {"2026.12.27 09:15:00", -365, "2025.12.27 09:15:00", "Saturday"},
  };
  for (const auto& c : cases) {
    cc::IndiaTime t = cc::add_days(cc::parse(c.from, cc::kDateTimeFormat), c.days);
    EXPECT_EQ(cc::datetime_text(t), c.to);
    EXPECT_EQ(t.weekday_name(), c.weekday);
  }
}

TEST(IndiaTime, NaiveDatetimeIsTheWallTimeReadAsUtc) {
  cc::IndiaTime t{2025, 3, 27, 9, 20, 0, 0, 3};
  // This is 19800000 ms (5 h 30 min) more than 1743047400000, the true instant of the same wall
  // time in the table above.
  EXPECT_EQ(cc::naive_datetime(t).ms, 1743067200000LL);  // 2025-03-27 09:20:00 "UTC"
  EXPECT_EQ(cc::from_naive_datetime(core::DateTime{1743067200000LL}), t);
}

TEST(TestClock, ReplacesNowAndNests) {
  HostZone tz("America/New_York");
  {
    // One second before the India new year, so that the advance below must change day, month and
    // year together.
    cc::ScopedTestClock clock(at_ms(1735669799000LL));  // 2024.12.31 23:59:59 India
    EXPECT_EQ(cc::now_datetime_text(), "2024.12.31 23:59:59");
    EXPECT_EQ(cc::now_day_text(), "2024.12.31");
    clock.advance(seconds(1));
    EXPECT_EQ(cc::now_datetime_text(), "2025.01.01 00:00:00");
    EXPECT_EQ(cc::now_iso_day_text(), "2025-01-01");
    EXPECT_EQ(cc::india_now().weekday_name(), "Wednesday");
    {
      cc::ScopedTestClock inner(at_ms(1743047400000LL));
      EXPECT_EQ(cc::now_clock_text(), "09:20:00");
    }
    // The inner clock is gone and the outer one still stands where advance() left it, at midnight.
    EXPECT_EQ(cc::now_clock_text(), "00:00:00");
    // 8700000 ms after the 09:20 instant, that is 2 h 25 min later, hence 11:45.
    clock.set(at_ms(1743056100000LL));
    EXPECT_EQ(cc::now_clock_text(), "11:45:00");
  }
  // Back on the system clock.
  auto sys = system_clock::now();
  // The two clocks are read one after the other, so a gap of up to five seconds is allowed for a
  // slow host.
  EXPECT_LT(abs(duration_cast<milliseconds>(cc::now() - sys).count()), 5000);
}

// Four threads read the running clock at once, and each checks that its own readings never go
// back; equal readings are allowed.
TEST(TestClock, RunningClockMovesOnAndIsSafeAcrossThreads) {
  cc::ScopedTestClock clock(at_ms(1743047400000LL), true);
  cc::TimePoint first = cc::now();
  EXPECT_GE(first, at_ms(1743047400000LL));
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k)
    threads.emplace_back([] {
      cc::TimePoint last = cc::now();
      for (int i = 0; i < 2000; ++i) {
        cc::TimePoint t = cc::now();
        EXPECT_GE(t, last);
        last = t;
      }
    });
  for (auto& t : threads) t.join();
  // Real time must pass before the strict comparison below, as two readings close together may be
  // equal.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GT(cc::now(), first);
  // The upper bound of one minute shows that the clock counts from its start instant and not from
  // the system time.
  EXPECT_LT(cc::now(), at_ms(1743047400000LL + 60000));
}
