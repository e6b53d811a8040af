// The job as the scheduler starts it: the built program on a faked India clock.
#include <gtest/gtest.h>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

class PlanExpiryProgramTest : public jobs_test::JobsTest {
 protected:
  jobs_test::ProgramResult run_at(const std::string& utc, std::map<std::string, std::string> env = {}) {
    return run_program("Crons/PlanExpiry/PlanExpiry", utc, std::move(env));
  }
  static Document scalp(const std::string& group, const std::string& sedate) {
    return Document{{"Username", "u1"}, {"Token", int32_t{26000}}, {"Targetselection", "Single"},
                    {"GroupN", group},  {"SEDate", sedate},        {"ExpiryDate", "2027-01-28"},
                    {"Trading", true},  {"DeleteSignal", false}};
  }
};

}  // namespace

TEST_F(PlanExpiryProgramTest, DatesAndStopsOnTheIndiaDayAndPrintsNothing) {
  insert("UserProfile", {Document{{"Username", "u1"}}});
  insert("AllotplanData", {Document{{"Username", "u1"}, {"NumberofScript", int32_t{1}}, {"EndDate", "2027-01-31"}}});
  insert("NewScalpingScriptDetail", {scalp("1", "2026-12-27"), scalp("2", "2026-12-27")});
  // 2026-12-28 00:10 in India is still 2026-12-27 in UTC: the India day counts.
  auto r = run_at(jobs_test::utc_text(2026, 12, 28, 0, 10));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto docs = rows("NewScalpingScriptDetail");
  EXPECT_EQ(docs.at(0).at("SEDate"), Value("2027-01-31"));
  EXPECT_EQ(docs.at(1).at("Trading"), Value(false));
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"SExp_u1_26000_Single_1", "{'SEDate': '2027-01-31'}"},
                                                        {"DT_u1_26000_Single_2", "{'Trading': False}"}}));
  ASSERT_EQ(entries().size(), 1u);
  EXPECT_EQ(entries()[0].at("Time"), Value("2026.12.28 00:10:00"));
}

TEST_F(PlanExpiryProgramTest, ABadDocumentIsLoggedAndTheRunEndsNonZero) {
  insert("UserProfile", {Document{{"Username", "u1"}}});
  Document bad = scalp("1", "2026-12-27");
  bad.set("GroupN", int32_t{1});
  insert("NewScalpingScriptDetail", {bad, scalp("2", "2026-12-27")});
  auto r = run_at(jobs_test::utc_text(2026, 12, 28, 9, 0));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("PlanExpiry: skipped NewScalpingScriptDetail _id "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GroupN is int, not text"), std::string::npos) << r.err;
  EXPECT_EQ(rows("NewScalpingScriptDetail").at(1).at("Trading"), Value(false));
}

TEST_F(PlanExpiryProgramTest, ARedisThatCannotBeReachedEndsTheRun) {
  insert("UserProfile", {Document{{"Username", "u1"}}});
  insert("NewScalpingScriptDetail", {scalp("1", "2026-12-27")});
  auto r = run_at(jobs_test::utc_text(2026, 12, 28, 9, 0),
                  {{"REDIS_PORT_LOCAL", std::to_string(testing_support::free_port())}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("PlanExpiry: ", 0), 0u) << r.err;
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(rows("NewScalpingScriptDetail").at(0).at("Trading"), Value(true));
}
