// The job as the scheduler starts it: the built program on a faked India clock.
#include <gtest/gtest.h>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

// Runs the built binary, so the start-up in `main` and the exact text on both output streams are
// tested along with the refresh.
class PlanOverrunProgramTest : public jobs_test::JobsTest {};

}  // namespace

TEST_F(PlanOverrunProgramTest, PrintsItsProgressAndRefreshesOnTheIndiaDay) {
  insert("UserProfile", {Document{{"Username", "u1"}}});
  insert("AllotplanData", {Document{{"Username", "u1"}, {"NumberofScript", int32_t{1}}, {"EndDate", "2027-01-31"}}});
  // Expires on 2026-12-28: still refreshed at 00:10 India time on that day (18:40 UTC the day before).
  insert("OptionScriptDetail", {Document{{"Username", "u1"}, {"DeleteSignal", false}, {"Expirydate", "2026-12-28"}}});
  // The UTC day is still December 27 here. The helper takes India time, and the script expiring on
  // the 28th must be judged by the India date.
  auto r = run_program("Crons/plan_overrun/plan_overrun", jobs_test::utc_text(2026, 12, 28, 0, 10));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Updating SEDate for user: u1 → 2027-01-31\n"
            "  ✅ NewScalpingScriptDetail: 0 documents updated\n"
            "  ✅ PatternScriptDetail: 0 documents updated\n"
            "  ✅ OptionScriptDetail: 1 documents updated\n"
            "  ✅ GoldenStretegyScriptDetail: 0 documents updated\n");
  EXPECT_EQ(rows("OptionScriptDetail").at(0).at("SEDate"), Value("2027-01-31"));

  // One day later the contract has expired, so the same script is no longer matched and its count
  // is 0.
  auto next_day = run_program("Crons/plan_overrun/plan_overrun", jobs_test::utc_text(2026, 12, 29, 0, 10));
  EXPECT_EQ(next_day.exit_status, 0) << next_day.err;
  EXPECT_NE(next_day.out.find("  ✅ OptionScriptDetail: 0 documents updated\n"), std::string::npos);
}

TEST_F(PlanOverrunProgramTest, AMissingSettingStopsItBeforeItsFirstStep) {
  // "six" cannot be read as a port. `main` takes the Redis link before it starts the refresh, so
  // the program fails with nothing on its output, although the refresh itself uses no Redis.
  auto r = run_program("Crons/plan_overrun/plan_overrun", jobs_test::utc_text(2026, 12, 28, 9, 0),
                       {{"REDIS_PORT_LOCAL", "six"}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("plan_overrun: ", 0), 0u) << r.err;
}
