// The job as the scheduler starts it: the built program on a faked India clock.
#include <gtest/gtest.h>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

class RenewalCheckProgramTest : public jobs_test::JobsTest {};

}  // namespace

TEST_F(RenewalCheckProgramTest, ADueDateLapsesOnTheNextIndiaDay) {
  insert("UserProfile", {Document{{"Username", "u1001"}, {"RenewalEndDate", "2025-03-31"}}});
  // 18:00 UTC on 31 March is 23:30 in India: still due today.
  auto due = run_program("Crons/renewal_check/renewal_check", "2025-03-31 18:00:00");
  EXPECT_EQ(due.exit_status, 0) << due.err;
  EXPECT_EQ(due.out, "u1001 Renewal: 2025-03-31\n✅ Active plan u1001\n");
  // 18:40 UTC is 00:10 on 1 April in India.
  auto lapsed = run_program("Crons/renewal_check/renewal_check", "2025-03-31 18:40:00");
  EXPECT_EQ(lapsed.exit_status, 0) << lapsed.err;
  EXPECT_EQ(lapsed.out, "u1001 Renewal: 2025-03-31\n❌ Expired → Setting Inactive u1001\n");
  EXPECT_EQ(rows("UserProfile").at(0).at("AccountStatus"), Value("Inactive"));
  EXPECT_EQ(entries().at(0).at("Time"), Value("2025.04.01 00:10:00"));
}

TEST_F(RenewalCheckProgramTest, AnUnreadableDateEndsTheRunNonZero) {
  insert("UserProfile", {Document{{"Username", "u1"}, {"RenewalEndDate", "soon"}}});
  auto r = run_program("Crons/renewal_check/renewal_check", "2025-03-31 18:00:00");
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("renewal_check: 1 profiles skipped"), std::string::npos) << r.err;
}
