// The job as the scheduler starts it: the program under libfaketime against a real redis-server.
#include <gtest/gtest.h>

#include <fstream>

#include "Crons/feed_reload/feed_reload.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

namespace {

// Each test gets its own Redis server and directory. server_ must stay declared before redis_,
// because members are initialised in declaration order and the pool needs the server's port.
class GateProgramTest : public ::testing::Test {
 protected:
  testing_support::RedisServer server_;
  core::redis::Pool redis_{"127.0.0.1", server_.port()};
  testing_support::TempDir dir_;

  // Runs the job at a UTC instant (the clock runs on from there).
  feed_reload::CommandResult run_at(const std::string& utc, std::vector<std::string> extra_env = {}) {
    // Starting the job through env puts these settings in the child's environment only, so the
    // test process keeps its own.
    std::vector<std::string> argv = {"env",
                                     "TZ=UTC",
                                     "REDIS_HOST_LOCAL=127.0.0.1",
                                     "REDIS_PORT_LOCAL=" + std::to_string(server_.port()),
                                     "REDIS_HOST_REMOTE=127.0.0.1",
                                     "REDIS_PORT_REMOTE=1",
                                     "REDIS_PASSWORD_REMOTE=x",
                                     "MONGO_USERNAME=u",
                                     "MONGO_PASSWORD=p",
                                     "MONGO_HOST=127.0.0.1",
                                     "MONGO_PORT=1",
                                     "MONGO_DB_TRADE=t",
                                     "MONGO_DB_PATTERN=p"};
    argv.insert(argv.end(), extra_env.begin(), extra_env.end());
    // The clock settings must come before the program path, since env takes its first argument
    // without an equals sign as the command to run.
    for (auto& [k, v] : testing_support::faketime_env("@" + utc)) argv.push_back(k + "=" + v);
    argv.push_back((testing_support::build_dir() / "Crons/trading_day_gate/trading_day_gate").string());
    return feed_reload::run_command(argv);
  }
};

}  // namespace

TEST_F(GateProgramTest, SetsTheFlagAtTheSessionStart) {
  // 03:29:00 UTC is 08:59:00 in India, Monday 2026-12-28.
  auto r = run_at("2026-12-28 03:29:00");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Checking market schedule for 2026-12-28\nTrue\nhelo\n");
  EXPECT_EQ(redis_.get("NSE_Open"), std::optional<std::string>("True"));
}

// 05:00 UTC is 10:30 in India on a Monday, inside the window, so only the holiday list can close
// this day.
TEST_F(GateProgramTest, ReadsTheOperatorsHolidayList) {
  auto holidays = dir_.path() / "holidays.txt";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // job reads it.
  std::ofstream(holidays) << "2026-12-28\n";
  auto r = run_at("2026-12-28 05:00:00", {"NSE_HOLIDAYS_FILE=" + holidays.string()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Checking market schedule for 2026-12-28\nFalse\n");
  EXPECT_FALSE(redis_.exists("NSE_Open"));

  // Opening the file again truncates it. A date in the wrong order ends the job while it loads the
  // calendar, before the first schedule line, which is why the output is empty.
  std::ofstream(holidays) << "28-12-2026\n";
  auto bad = run_at("2026-12-28 05:00:00", {"NSE_HOLIDAYS_FILE=" + holidays.string()});
  EXPECT_NE(bad.exit_status, 0);
  EXPECT_NE(bad.err.find("line 1"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}

// On a closed day the first Redis call is the question whether the flag exists. It fails after
// both lines are printed, and main turns the exception into an error text and exit status 1.
TEST_F(GateProgramTest, RedisDownEndsNonZeroAfterTheTwoLines) {
  server_.stop();
  auto r = run_at("2026-12-26 05:00:00");  // a Saturday
  EXPECT_NE(r.exit_status, 0);
  EXPECT_EQ(r.out, "Checking market schedule for 2026-12-26\nFalse\n") << r.err;
  EXPECT_FALSE(r.err.empty());
}
