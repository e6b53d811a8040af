// The job as the scheduler starts it, after the day's billing: the built programs on a faked
// India clock.
#include <gtest/gtest.h>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

// Both tests seed a faked store, start the real binaries on a chosen India time, then read back
// exit status, output, store rows and Redis keys.
class OverdraftHaltProgramTest : public jobs_test::JobsTest {
 protected:
  // Gives the debit job a lock file path inside this test's own directory, so the test does not
  // share a lock with another run.
  testing_support::TempDir dir_;
};

// The trades differ in plan name alone, so the plan price decides what each one costs.
Document trade(const std::string& plan) {
  return Document{{"Username", "u1"},
                  {"Planname", plan},
                  {"TradeExecution", "Live Trade"},
                  {"ETime", "2026.12.28 10:00:00"},
                  {"ExitTime", ""}};
}

}  // namespace

// Two debits of one run share their time; the second, lower balance is the one that counts.
TEST_F(OverdraftHaltProgramTest, AfterTwoDebitsOfOneRunTheUserStops) {
  insert("UserProfile", {Document{{"Username", "Admin"}}});
  // The prices are picked to cross zero on the second debit: the deposit of 5 less 3 leaves 2, and
  // 2 less 4 leaves -2.
  insert("AdminAddPlan", {Document{{"Planname", "A"}, {"CVNLiveTrade", int32_t{3}}},
                          Document{{"Planname", "B"}, {"CVNLiveTrade", int32_t{4}}}});
  insert("walletmanagment", {Document{{"Username", "u1"},
                                      {"Transactiontype", "Deposit"},
                                      {"money", int32_t{5}},
                                      {"DateTime", "2026.12.01 10:00:00"},
                                      {"TotalTrasaction", int32_t{5}},
                                      {"TransactionRequest", "Complete"}}});
  Document script{{"Username", "u1"}, {"Token", int32_t{26000}}, {"Targetselection", "Single"}, {"TType", "BUY"},
                  {"GroupN", "1"},    {"Trading", true},         {"DeleteSignal", false}};
  insert("NewScalpingScriptDetail", {script});
  insert("Single_BUYTradeReport", {trade("A"), trade("B")});
  const std::string at = jobs_test::utc_text(2026, 12, 28, 23, 59);
  auto billed =
      run_program("Crons/wallet_debit/wallet_debit", at, {{"WALLET_DEBIT_LOCK_FILE", (dir_.path() / "lock").string()}});
  // Fatal on failure, because the halt below depends on the wallet rows this program writes.
  ASSERT_EQ(billed.exit_status, 0) << billed.err;
  auto wallet = rows("walletmanagment");
  // One deposit and two debits. The count is asserted before the rows are indexed.
  ASSERT_EQ(wallet.size(), 3u);
  EXPECT_EQ(wallet[1].at("TotalTrasaction"), Value(2.0));
  EXPECT_EQ(wallet[2].at("TotalTrasaction"), Value(-2.0));
  // With equal times, the greater `_id` alone makes the -2.0 row the latest. Taking the 2.0 row
  // instead would leave the user running.
  EXPECT_EQ(wallet[1].at("DateTime"), wallet[2].at("DateTime"));

  // Six minutes later on the India clock, which is already the next day.
  auto r = run_program("Crons/overdraft_halt/overdraft_halt", jobs_test::utc_text(2026, 12, 29, 0, 5));
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("-2.0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nu1\n"), std::string::npos) << r.out;
  // Token 26000, target selection Single and group 1 follow the user name in the key. Comparing
  // the whole map also shows that no other key was written.
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"DT_u1_26000_Single_1", "{'Trading': False}"}}));
  EXPECT_EQ(rows("NewScalpingScriptDetail").at(0).at("Trading"), Value(false));
}

TEST_F(OverdraftHaltProgramTest, ARedisThatCannotBeReachedEndsTheRun) {
  // The negative balance is seeded directly, so the run has a script to stop and must turn to
  // Redis.
  insert("walletmanagment",
         {Document{{"Username", "u1"}, {"DateTime", "2026.12.28 23:59:00"}, {"TotalTrasaction", -1.0}}});
  insert("NewScalpingScriptDetail", {Document{{"Username", "u1"},
                                              {"Token", int32_t{26000}},
                                              {"Targetselection", "Single"},
                                              {"GroupN", "1"},
                                              {"Trading", true},
                                              {"DeleteSignal", false}}});
  auto r = run_program("Crons/overdraft_halt/overdraft_halt", jobs_test::utc_text(2026, 12, 29, 0, 5),
                       {{"REDIS_PORT_LOCAL", std::to_string(testing_support::free_port())}});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err.rfind("overdraft_halt: ", 0), 0u) << r.err;
  // The key is set before the document is changed, so a failed Redis call leaves `Trading` true
  // and a later run can select the script again.
  EXPECT_EQ(rows("NewScalpingScriptDetail").at(0).at("Trading"), Value(true));
}
