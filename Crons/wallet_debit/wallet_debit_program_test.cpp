// The job as the scheduler starts it: the built program on a faked India clock, run again the
// same day after a clean end and after a kill.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "Crons/script_stops/testing/jobs_fixture.h"
#include "core/proc/proc.h"
#include "core/py/py.h"

namespace {

using core::Document;
using core::Value;

// The report collection the tests fill with trades. The script document from scalping_scripts()
// must lead discovery to this name, or the trades are not found.
const char* kReport = "Single_BUYTradeReport";
const std::string kBill = "Crons/wallet_debit/wallet_debit";

// An empty exit marks a trade that is still open: it counts as one event, while a trade with its
// exit in the window counts as two.
Document trade(const std::string& user, const std::string& plan, const char* exec, const std::string& etime,
               const std::string& exit) {
  return Document{
      {"Username", user}, {"Planname", plan}, {"TradeExecution", exec}, {"ETime", etime}, {"ExitTime", exit}};
}

// Each test seeds the database, runs the built program as a process of its own and judges it by
// exit status, output and stored rows.
class WalletDebitProgramTest : public jobs_test::JobsTest {
 protected:
  testing_support::TempDir dir_;
  // The lock file lies in the test's own directory, so tests running side by side do not lock each
  // other out.
  std::map<std::string, std::string> env() { return {{"WALLET_DEBIT_LOCK_FILE", (dir_.path() / "lock").string()}}; }
  // 23:59 of 2026-12-28 in India.
  std::string at(int second = 0) { return jobs_test::utc_text(2026, 12, 28, 23, 59, second); }
  jobs_test::ProgramResult bill(int second = 0) { return run_program(kBill, at(second), env()); }
  // A snapshot of every collection. Comparing two of them shows that a run wrote nothing, and a
  // newly created collection would show as well.
  std::map<std::string, std::vector<Document>> store() {
    std::map<std::string, std::vector<Document>> all;
    for (const auto& name : db_.list_collection_names()) all[name] = rows(name);
    return all;
  }
  // Filters by type so that seeded deposits are not taken for charges.
  std::vector<Document> debits() { return coll("walletmanagment").find(Document{{"Transactiontype", "TradePrice"}}); }
  // Inserts rather than replaces, so calling it twice leaves two Admin profiles.
  void rates(Value live, Value paper) {
    insert("UserProfile", {Document{{"Username", "Admin"}, {"CVNLiveTrade", live}, {"CVNPaperTrade", paper}}});
  }
  void kill_and_rerun(const char* watched, size_t at_rows);
  void scalping_scripts() {
    insert("NewScalpingScriptDetail", {Document{{"Username", "u1"}, {"Targetselection", "Single"}, {"TType", "BUY"}}});
  }
};

}  // namespace

TEST_F(WalletDebitProgramTest, ADayBilledOnceAndARerunWritesNothing) {
  rates(Value(int32_t{1}), Value(int32_t{1}));
  // The opening balance. u1's charge of 5 brings it to 95 and u2's charge of 1 to 94.
  insert("AdminAmount", {Document{{"Amount", int32_t{100}}, {"Date", "2026.12.27 23:59:00"}}});
  // Plan rates appear both as text and as numbers, and the job has to charge by either.
  insert("AdminAddPlan", {Document{{"Planname", "A"}, {"CVNLiveTrade", "2.5"}, {"CVNPaperTrade", "N/A"}},
                          Document{{"Planname", "B"}, {"CVNLiveTrade", int32_t{1}}, {"CVNPaperTrade", int32_t{1}}}});
  scalping_scripts();
  // u1: under A a live entry at the window's start with its exit, one at its end still open, and
  // one after the window; a paper entry and exit. u2 (no wallet documents): a live entry under B.
  insert(kReport, {trade("u1", "A", "Live Trade", "2026.12.28 00:00:00", "2026.12.28 09:30:00"),
                   trade("u1", "A", "Live Trade", "2026.12.28 23:58:00", ""),
                   trade("u1", "A", "Live Trade", "2026.12.28 23:59:30", "2026.12.28 23:59:40"),
                   trade("u1", "A", "Paper Trade", "2026.12.28 10:00:00", "2026.12.28 11:00:00"),
                   trade("u2", "B", "Live Trade", "2026.12.28 12:00:00", "")});
  // This deposit has no BillingKey, so the sparse index ignores it. It gives u1 the balance of 10
  // the charge is taken from.
  insert("walletmanagment", {Document{{"Username", "u1"},
                                      {"Transactiontype", "Deposit"},
                                      {"money", int32_t{10}},
                                      {"DateTime", "2026.12.01 10:00:00"},
                                      {"TotalTrasaction", int32_t{10}},
                                      {"TransactionRequest", "Complete"}}});
  auto r = bill();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // u1 at admin rates: 3 live and 2 paper events = 5, so 95; u2: 1, so 94.
  std::vector<Value> amounts;
  for (const auto& d : rows("AdminAmount")) amounts.push_back(d.at("Amount"));
  auto ledger = rows("CreditManagment");
  ASSERT_EQ(ledger.size(), 2u);
  std::map<std::string, Value> use;
  for (const auto& d : ledger) use[d.at("Username").as_string()] = d.at("Credit Use");
  EXPECT_EQ(use["u1"], Value(5.0));
  EXPECT_EQ(use["u2"], Value(1.0));
  // The opening row and one for each user.
  ASSERT_EQ(amounts.size(), 3u);
  EXPECT_EQ(amounts.back(), Value(int32_t{94}));
  // u1 under A: 3 live events at 2.5; paper "N/A". u2 under B: 1.
  auto d = debits();
  ASSERT_EQ(d.size(), 2u);
  std::map<std::string, Document> by_user;
  for (const auto& x : d) by_user[x.at("Username").as_string()] = x;
  // 3 live events at 2.5 make 7.5, and the paper events add nothing under this plan.
  EXPECT_EQ(by_user["u1"].at("money"), Value(7.5));
  EXPECT_EQ(by_user["u1"].at("TotalTrasaction"), Value(2.5));
  // Activity counts all five events, the two uncharged paper ones included.
  EXPECT_EQ(by_user["u1"].at("Activity"), Value(int32_t{5}));
  EXPECT_EQ(by_user["u1"].at("DateTime"), Value("2026.12.28 23:59:00"));
  // Without wallet documents the balance starts at 0, and a charge may take it below: 0 - 1 = -1.
  EXPECT_EQ(by_user["u2"].at("TotalTrasaction"), Value(-1.0));
  EXPECT_NE(r.out.find("current_balance 10\nUpdated wallet for user u1: Deducted \u20b97.5\n"), std::string::npos)
      << r.out;

  auto before = store();
  // The second run starts 40 seconds later, so a row written again would carry a new time and
  // differ from the snapshot.
  auto again = bill(40);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(store(), before);
  EXPECT_NE(again.out.find("Wallet of user u1 already charged for plan A on 2026.12.28"), std::string::npos);
}

TEST_F(WalletDebitProgramTest, WhatWasMissedEndsTheRunNonZeroAfterTheRest) {
  rates(Value(int32_t{1}), Value(int32_t{1}));
  // Plan A cannot be charged and B can, which shows that one unusable plan does not hold up the
  // other.
  insert("AdminAddPlan", {Document{{"Planname", "A"}, {"CVNLiveTrade", ""}},
                          Document{{"Planname", "B"}, {"CVNLiveTrade", int32_t{2}}}});
  scalping_scripts();
  insert(kReport, {trade("u1", "A", "Live Trade", "2026.12.28 10:00:00", ""),
                   trade("u1", "B", "Live Trade", "2026.12.28 10:00:00", "")});
  auto r = bill();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("wallet_debit: plan A not charged"), std::string::npos) << r.err;
  // The one miss is plan A; the user and plan B went through.
  EXPECT_NE(r.err.find("wallet_debit: 1 things not billed"), std::string::npos) << r.err;
  auto d = debits();
  ASSERT_EQ(d.size(), 1u);
  // The only debit is B's single live event at rate 2.
  EXPECT_EQ(d[0].at("money"), Value(2.0));
}

TEST_F(WalletDebitProgramTest, ASecondAdminProfileStopsTheRunBeforeAnyWrite) {
  rates(Value(int32_t{1}), Value(int32_t{1}));
  // The second call adds a second Admin profile with other rates, so neither can be chosen.
  rates(Value(int32_t{0}), Value(int32_t{0}));
  scalping_scripts();
  insert(kReport, {trade("u1", "A", "Live Trade", "2026.12.28 10:00:00", "")});
  auto before = store();
  auto r = bill();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("two UserProfile documents have Username \"Admin\""), std::string::npos) << r.err;
  // run() reads the rates before it creates the indexes. The stores are therefore equal even in
  // their collection names, since creating an index would have created its collection.
  EXPECT_EQ(store(), before);
}

TEST_F(WalletDebitProgramTest, ARunHeldByTheLockChargesNothing) {
  rates(Value(int32_t{1}), Value(int32_t{1}));
  scalping_scripts();
  insert(kReport, {trade("u1", "A", "Live Trade", "2026.12.28 10:00:00", "")});
  core::proc::LockFile held;
  // The test itself holds the lock at the path env() hands to the program, and keeps it until the
  // end of the test because held is still in scope.
  ASSERT_EQ(held.acquire(dir_.path() / "lock"), core::proc::LockFile::Result::Acquired);
  auto r = bill();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("another run holds"), std::string::npos) << r.err;
  EXPECT_TRUE(rows("CreditManagment").empty());
}

// Killed in the middle of a pass (each insert held by a slow store), the job is run again: each
// user and plan is charged once, and the admin balance chain has no gap and no double. Each kill
// point has a database of its own: a write the killed job had in flight may still land later.
void WalletDebitProgramTest::kill_and_rerun(const char* watched, size_t at_rows) {
  const int users = 6;
  rates(Value(int32_t{1}), Value(int32_t{1}));
  insert("AdminAmount", {Document{{"Amount", int32_t{1000}}}});
  insert("AdminAddPlan", {Document{{"Planname", "A"}, {"CVNLiveTrade", int32_t{2}}},
                          Document{{"Planname", "B"}, {"CVNLiveTrade", int32_t{3}}}});
  scalping_scripts();
  std::vector<Document> trades;
  for (int u = 0; u < users; ++u) {
    std::string user = "user" + std::to_string(u);
    // User u gets u + 1 trades under A and one under B, so the charges differ and a charge booked
    // to the wrong user would break the sums below.
    for (int k = 0; k <= u; ++k) trades.push_back(trade(user, "A", "Live Trade", "2026.12.28 10:00:00", ""));
    trades.push_back(trade(user, "B", "Live Trade", "2026.12.28 11:00:00", ""));
  }
  insert(kReport, trades);
  // Each insert is held for 150 ms and the loop below looks every 20 ms, so the kill lands between
  // rows and not after the last one.
  block_commands({"insert"}, 150);
  auto job = start_program(kBill, at(), env(), dir_.path() / "killed.out");
  bool reached = false;
  // Gives up after 600 looks, about 12 seconds of sleep, so a job that never gets that far fails
  // the test instead of hanging it.
  for (int i = 0; i < 600 && !reached; ++i) {
    reached = coll(watched).count_documents() >= static_cast<int64_t>(at_rows);
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(reached);
  // SIGKILL cannot be caught, so the job has no chance to finish or tidy up. The wait reports it
  // as 128 + 9 = 137.
  job.signal(SIGKILL);
  EXPECT_EQ(job.wait(), 128 + SIGKILL);
  fail_commands({});
  auto r = bill(30);
  ASSERT_EQ(r.exit_status, 0) << r.err;

  auto ledger = rows("CreditManagment");
  EXPECT_EQ(ledger.size(), static_cast<size_t>(users));
  std::map<std::string, double> charge;
  // The ledger's charge for each user is the measure for the balance rows below.
  for (const auto& d : ledger) charge[d.at("Username").as_string()] = d.at("Credit Use").number();
  EXPECT_EQ(charge.size(), static_cast<size_t>(users));
  // Each balance row takes its user's charge off the row before it.
  auto bal = rows("AdminAmount");
  // One row for each user after the opening 1000. At an admin rate of 1 the charges are u + 2,
  // from 2 to 7, so the chain ends at 1000 - 27 = 973.
  ASSERT_EQ(bal.size(), static_cast<size_t>(users) + 1);
  std::set<std::string> booked;
  // Starts at 1 because the opening row has no BillingKey to read a user from.
  for (size_t i = 1; i < bal.size(); ++i) {
    // The key is the JSON array of day and user, so element 1 is the user.
    std::string user = core::py::json_loads(bal[i].at("BillingKey").as_string()).as_array()[1].as_string();
    EXPECT_TRUE(booked.insert(user).second) << user;
    // Each row is checked against its predecessor, so the order in which users are billed does not
    // matter, but a lost or doubled charge does.
    EXPECT_EQ(bal[i].at("Amount").number(), bal[i - 1].at("Amount").number() - charge[user]) << user;
  }
  // One debit per user and plan, each balance the one before less its charge.
  auto d = debits();
  // Every user traded under both plans, which makes 12 debits.
  EXPECT_EQ(d.size(), static_cast<size_t>(2 * users));
  std::map<std::string, double> balance;
  std::set<std::string> keys;
  for (const auto& x : d) {
    EXPECT_TRUE(keys.insert(x.at("BillingKey").as_string()).second) << x.at("BillingKey").as_string();
    std::string user = x.at("Username").as_string();
    // A new map entry starts at 0.0, which fits because no user has a wallet document before the
    // job. The debits have to come back in the order they were written.
    balance[user] -= x.at("money").number();
    EXPECT_EQ(x.at("TotalTrasaction").number(), balance[user]) << user;
  }
  // For user2 that is 3 events at 2 under A and 1 at 3 under B, so -9.
  for (int u = 0; u < users; ++u) EXPECT_EQ(balance["user" + std::to_string(u)], -(2.0 * (u + 1) + 3.0)) << u;
}

TEST_F(WalletDebitProgramTest, AKillInTheAdminRatePassThenARerunChargesEachOnce) {
  // Three of the six ledger rows are in, so the rerun meets users already booked and users not yet
  // reached.
  kill_and_rerun("CreditManagment", 3);
}

// The plan pass follows the admin pass, so the ledger is complete when the fourth of twelve debits
// appears, and the rerun has only debits left to add.
TEST_F(WalletDebitProgramTest, AKillInTheDebitsThenARerunChargesEachOnce) { kill_and_rerun("walletmanagment", 4); }

// A day whose run failed is billed by naming it, also after midnight; each day is charged once.
TEST_F(WalletDebitProgramTest, AFailedDayIsBilledLaterByNamingIt) {
  rates(Value(int32_t{1}), Value(int32_t{1}));
  insert("AdminAddPlan", {Document{{"Planname", "A"}, {"CVNLiveTrade", int32_t{2}}}});
  scalping_scripts();
  // The third trade belongs to the next day. Billing 2026.12.28 after it was entered must leave it
  // out.
  insert(kReport, {trade("u1", "A", "Live Trade", "2026.12.28 10:00:00", ""),
                   trade("u2", "A", "Live Trade", "2026.12.28 11:00:00", ""),
                   trade("u1", "A", "Live Trade", "2026.12.29 00:05:00", "")});
  // With every insert failing the job still has to end by itself, name the day and print the
  // command that repairs it.
  fail_commands({"insert"});
  auto failed = bill();
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_NE(failed.err.find("things not billed on 2026.12.28; \"wallet_debit 2026-12-28\" bills only those"),
            std::string::npos)
      << failed.err;
  // The empty list lifts the failure; the runs below need their inserts to succeed.
  fail_commands({});
  EXPECT_TRUE(debits().empty());

  const std::string after_midnight = jobs_test::utc_text(2026, 12, 29, 0, 20);
  // The clock already shows 29 December in India, so only the argument ties this run to the day
  // before.
  auto repaired = run_program(kBill, after_midnight, env(), {"2026-12-28"});
  EXPECT_EQ(repaired.exit_status, 0) << repaired.err;
  // Naming the same day again must end cleanly and add no debit; the keys below would show a
  // second one.
  auto again = run_program(kBill, after_midnight, env(), {"2026-12-28"});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  // Without an argument the job bills the clock's own day, here the 29th.
  auto next_day = run_program(kBill, jobs_test::utc_text(2026, 12, 29, 23, 59), env());
  EXPECT_EQ(next_day.exit_status, 0) << next_day.err;

  // A multiset keeps repeats, so a debit written twice makes the comparison fail where a set would
  // hide it.
  std::multiset<std::string> keys;
  for (const auto& d : debits()) {
    keys.insert(d.at("BillingKey").as_string());
    // Each debit covers a single live event at rate 2, so neither day took in the other's trade.
    EXPECT_EQ(d.at("money"), Value(2.0));
  }
  EXPECT_EQ(keys, (std::multiset<std::string>{"[\"2026.12.28\", \"u1\", \"A\"]", "[\"2026.12.28\", \"u2\", \"A\"]",
                                              "[\"2026.12.29\", \"u1\", \"A\"]"}));
  std::multiset<std::string> days;
  for (const auto& d : rows("CreditManagment")) days.insert(d.at("ServiceStartDate").as_string());
  // u2 has a ledger row for the 29th as well, although that user traded only on the 28th: a
  // discovered user is booked on each billed day.
  EXPECT_EQ(days, (std::multiset<std::string>{"2026.12.28", "2026.12.28", "2026.12.29", "2026.12.29"}));

  // The 30th is after the clock's day, so the job refuses it.
  auto future = run_program(kBill, after_midnight, env(), {"2026-12-30"});
  EXPECT_EQ(future.exit_status, 1);
  EXPECT_NE(future.err.find("the billing day 2026-12-30 has not ended"), std::string::npos) << future.err;
}

// A second run of the day that counts more events than were charged charges nothing more and
// says so, with exit status 1.
TEST_F(WalletDebitProgramTest, ASameDayRerunThatFindsMoreEventsSaysSo) {
  rates(Value(int32_t{1}), Value(int32_t{1}));
  insert("AdminAddPlan", {Document{{"Planname", "A"}, {"CVNLiveTrade", int32_t{2}}}});
  scalping_scripts();
  insert(kReport, {trade("u1", "A", "Live Trade", "2026.12.28 10:00:00", "")});
  // The first run comes at 20:00, before the second trade exists, and charges the one event it
  // finds.
  auto first = run_program(kBill, jobs_test::utc_text(2026, 12, 28, 20, 0), env());
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // The new entry still lies in the day's window, so the run at 23:59 counts two events against
  // one charged.
  insert(kReport, {trade("u1", "A", "Live Trade", "2026.12.28 21:00:00", "")});
  auto before = store();
  auto r = bill();
  EXPECT_EQ(r.exit_status, 1);
  // The booked figure reads 1.0 because the ledger stores doubles, while the fresh count is the
  // whole number 2. Under the plan, 2 events at 2 would be 4.0. The admin credit and the plan each
  // count as one thing not billed, which makes the 2 in the last line.
  for (const char* line : {"admin credit of user u1 on 2026.12.28 was booked as 1.0, but this run counts 2",
                           "plan A of user u1 on 2026.12.28 was charged for other events than this run counts "
                           "(2 events, 4.0); nothing more charged",
                           "wallet_debit: 2 things not billed on 2026.12.28"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // The difference is only reported: the rows of the first run stay as they were and none is
  // added.
  EXPECT_EQ(store(), before);
}
