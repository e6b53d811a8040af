/*
 * Checks the gate inside the test process, against a Redis server started for each test and a
 * calendar whose one listed holiday is 2026-12-25. The instant is passed in, and the pause is
 * replaced by a recorder, so no test waits or depends on the real clock. Each run is judged by its
 * printed text, the flag left in Redis and, in the table test, the pauses asked for.
 */
#include "Crons/trading_day_gate/gate.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/testing/testing.h"

namespace {

using namespace std::chrono;
using core::clock::TimePoint;

// An India wall time plus microseconds.
TimePoint india(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  // The microseconds are added after the conversion, which lets a case sit one microsecond outside
  // either end of the window.
  return core::clock::from_india({y, mo, d, h, mi, s, 0}) + microseconds(us);
}

class GateTest : public ::testing::Test {
 protected:
  testing_support::RedisServer server_;
  core::redis::Pool redis_{"127.0.0.1", server_.port()};
  // This date is a Friday, so the Christmas case is closed by the list and not by the weekend.
  nse_calendar::Calendar calendar_{{nse_calendar::parse_date("2026-12-25")}};
  std::vector<seconds> pauses_;

  std::string run(TimePoint now) {
    std::ostringstream out;
    trading_day_gate::run_check(redis_, calendar_, now, out, [this](seconds d) { pauses_.push_back(d); });
    return out.str();
  }
};

}  // namespace

TEST_F(GateTest, FlagFollowsTradingDayAndWindow) {
  struct Case {
    const char* what;
    TimePoint now;
    bool open;
  } cases[] = {
      {"Monday just before the window", india(2026, 12, 28, 8, 58, 59, 999999), false},
      {"Monday at the window's start", india(2026, 12, 28, 8, 59, 0), true},
      {"Monday midday", india(2026, 12, 28, 12, 0, 0), true},
      {"Monday at the window's end", india(2026, 12, 28, 15, 30, 0), true},
      {"Monday just after the window", india(2026, 12, 28, 15, 30, 0, 1), false},
      {"Saturday midday", india(2026, 12, 26, 12, 0, 0), false},
      {"Sunday midday", india(2026, 12, 27, 12, 0, 0), false},
      {"Christmas holiday midday", india(2026, 12, 25, 12, 0, 0), false},
      {"Monday late evening", india(2026, 12, 28, 23, 59, 59), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string day = core::clock::iso_day_text(core::clock::to_india(c.now));
    // Every instant runs with and without an earlier flag, because a closed run prints the removal
    // line and pauses only when there was a flag to remove.
    for (bool flag_before : {false, true}) {
      pauses_.clear();
      if (flag_before) redis_.set("NSE_Open", "True");
      else redis_.del(std::string_view("NSE_Open"));
      std::string out = run(c.now);
      std::string expected = "Checking market schedule for " + day + "\n";
      if (c.open) {
        expected += "True\nhelo\n";
      } else {
        expected += "False\n";
        if (flag_before) expected += "Market is closed. NSE_Open key removed from Redis.\n";
      }
      EXPECT_EQ(out, expected) << "flag before: " << flag_before;
      EXPECT_EQ(redis_.get("NSE_Open"), c.open ? std::optional<std::string>("True") : std::nullopt);
      EXPECT_EQ(pauses_, (!c.open && flag_before) ? std::vector<seconds>{seconds(15)} : std::vector<seconds>{});
    }
  }
}

// Redis answers -1 for a key that exists without an expiry. The flag therefore stays until a
// closed run deletes it.
TEST_F(GateTest, RunsInsideTheWindowRewriteTheFlagWithoutExpiry) {
  redis_.set("NSE_Open", "stale");
  run(india(2026, 12, 28, 9, 0, 0));
  run(india(2026, 12, 28, 9, 0, 15));
  EXPECT_EQ(redis_.get("NSE_Open"), std::optional<std::string>("True"));
  EXPECT_EQ(redis_.ttl("NSE_Open"), -1);
}

// The open run fails at the SET, after "helo"; the closed run fails at the existence check, before
// any removal line.
TEST_F(GateTest, RedisDownFailsAfterTheTwoLines) {
  server_.stop();
  std::ostringstream out;
  EXPECT_THROW(trading_day_gate::run_check(redis_, calendar_, india(2026, 12, 28, 10, 0, 0), out, [](seconds) {}),
               core::redis::Error);
  EXPECT_EQ(out.str(), "Checking market schedule for 2026-12-28\nTrue\nhelo\n");
  std::ostringstream closed;
  EXPECT_THROW(trading_day_gate::run_check(redis_, calendar_, india(2026, 12, 26, 10, 0, 0), closed, [](seconds) {}),
               core::redis::Error);
  EXPECT_EQ(closed.str(), "Checking market schedule for 2026-12-26\nFalse\n");
}
