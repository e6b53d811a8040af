// The job as the scheduler starts it: the built program on a faked India clock.
#include <gtest/gtest.h>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

class LapseSweepProgramTest : public jobs_test::JobsTest {};

Document scalp(const std::string& expiry) {
  return Document{{"Username", "u1"},     {"Token", int32_t{26000}}, {"Targetselection", "Single"}, {"GroupN", "2"},
                  {"ExpiryDate", expiry}, {"Trading", true},         {"DeleteSignal", false}};
}

}  // namespace

TEST_F(LapseSweepProgramTest, TheIndiaDayDecidesWhatHasExpired) {
  insert("NewScalpingScriptDetail", {scalp("2026-12-27")});
  // 23:50 UTC on 2026-12-27 is already 05:20 on the 28th in India: yesterday's contract is over.
  auto r = run_program("Crons/lapse_sweep/lapse_sweep", "2026-12-27 23:50:00");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("\n0        u1  26000           Single       2  2026-12-27     True         False\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(rows("NewScalpingScriptDetail").at(0).at("Trading"), Value(false));
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"DT_u1_26000_Single_2", "{'Trading': False}"}}));
  EXPECT_EQ(entries().at(0).at("Time"), Value("2026.12.28 05:20:00"));
}

TEST_F(LapseSweepProgramTest, ABadDocumentEndsTheRunNonZeroAfterTheRest) {
  Document bad = scalp("2026-12-01");
  bad.set("Targetselection", int32_t{1});
  insert("NewScalpingScriptDetail", {bad, scalp("2026-12-01")});
  auto r = run_program("Crons/lapse_sweep/lapse_sweep", jobs_test::utc_text(2026, 12, 28, 9, 0));
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("lapse_sweep: 1 documents skipped"), std::string::npos) << r.err;
  EXPECT_EQ(rows("NewScalpingScriptDetail").at(1).at("Trading"), Value(false));
}
