/*
 * Tests the billing job against the fixture's database, first step by step and then through run().
 * A test inserts scripts, trade reports, rate cards or wallet rows, calls one step or the whole
 * run with the clock set to 2026.12.28 23:59 India time, and compares the stored rows, the printed
 * lines and the count of failures. The passes build on each other: admin_pass counts the events
 * that plan_pass then prices, so tests of the wallet debits call both in that order. Tables of
 * cases drop what the case before stored, so that no balance or billing key carries over.
 */
#include "Crons/wallet_debit/billing.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <sstream>

#include "Crons/script_stops/testing/jobs_fixture.h"
#include "core/py/py.h"

namespace {

using core::Document;
using core::Value;
using namespace wallet_debit;

// The report name that discovery builds from a scalping script with Targetselection "Single" and
// TType "BUY". Tests that call run() insert such a script, or this collection would not be found.
const char* kReport = "Single_BUYTradeReport";

// A missing exit leaves ExitTime out of the document, while an empty text is stored as an empty
// text. The tests need both forms, and neither may count as an exit.
Document report(const std::string& user, const char* exec, const std::string& etime,
                std::optional<std::string> exit = std::nullopt, const std::string& plan = "A") {
  Document d{{"Username", user}, {"Planname", plan}, {"TradeExecution", exec}, {"ETime", etime}};
  if (exit) d.append("ExitTime", *exit);
  return d;
}
// One live entry inside the day window and no exit, so each such row is exactly one event and the
// number of rows times the live rate is the charge.
Document live(const std::string& user, const std::string& plan = "A") {
  return report(user, "Live Trade", "2026.12.28 10:00:00", "", plan);
}
// Cards built here skip plan_cards, so no name is in the refused set and the failed count is 0.
PlanCards only(std::vector<PlanCard> cards) {
  PlanCards plans;
  plans.cards = std::move(cards);
  return plans;
}
// The two charting rates are absent and therefore read as 0; only script trades cost anything at
// these admin rates.
Document admin(Value live_rate) {
  return Document{{"Username", "Admin"}, {"CVNLiveTrade", live_rate}, {"CVNPaperTrade", int32_t{1}}};
}

class WalletDebitTest : public jobs_test::JobsTest {
 protected:
  // clock_ must stay declared before t_: members are initialised in declaration order, and t_ is
  // taken from the clock this line sets.
  core::clock::ScopedTestClock clock_{jobs_test::india(2026, 12, 28, 23, 59, 0)};
  RunTimes t_ = run_times(core::clock::now());
  std::ostringstream out_, err_;

  // A discovery result made by hand, for tests of the passes alone. Both users share one report
  // collection, so the counts must tell them apart by Username, and the order u1, u2 fixes the
  // order of the balance chain.
  Discovery two_users() {
    Discovery d;
    d.users = {"u1", "u2"};
    d.collections = {{"u1", {kReport}}, {"u2", {kReport}}};
    return d;
  }
  // Every collection's documents without _id: what a rerun must leave as it is.
  std::map<std::string, std::vector<Document>> store() {
    // Collections are listed afresh on each call, so a collection that a rerun creates shows up as
    // a difference too.
    std::map<std::string, std::vector<Document>> all;
    for (const auto& name : db_.list_collection_names()) all[name] = rows(name);
    return all;
  }
};

}  // namespace

// The run starts at 23:59, one minute after its own window ends at 23:58. In the last check, 00:10
// on the 29th in India is 18:40 UTC on the 28th.
TEST_F(WalletDebitTest, TheRunTimesAreTheIndiaDay) {
  EXPECT_EQ(t_.current_t, "2026.12.28 23:59:00");
  EXPECT_EQ(t_.window_start, "2026.12.28 00:00:00");
  EXPECT_EQ(t_.window_end, "2026.12.28 23:58:00");
  EXPECT_EQ(t_.month(), "2026.12");
  // 00:10 in India is the day before in UTC: the India day is billed.
  EXPECT_EQ(run_times(jobs_test::india(2026, 12, 29, 0, 10)).current_date, "2026.12.29");
}

TEST_F(WalletDebitTest, DiscoveryFollowsTheEnginesNames) {
  // The deleted script and the one not trading still name their report. u9 owns a script but has
  // no trade document, so u9 is not billed. The third script has a number where a text is needed
  // and is the one skipped document.
  insert("NewScalpingScriptDetail",
         {Document{{"Username", "u1"}, {"Targetselection", "Single"}, {"TType", "BUY"}, {"DeleteSignal", true}},
          Document{{"Username", "u9"}, {"Targetselection", "Single"}, {"TType", "BUY"}, {"Trading", false}},
          Document{{"Username", "u1"}, {"Targetselection", int32_t{5}}, {"TType", "BUY"}}});
  // The first three target types lead to the FW, OTE and PAW reports filled below. The fourth
  // names a report that holds no documents here, so it adds no user and is not counted as skipped.
  insert("OptionScriptDetail", {Document{{"STG", "Straddle"}, {"Targettype", "Future"}},
                                Document{{"STG", "Straddle"}, {"Targettype", "OneTimeExit"}},
                                Document{{"STG", "Condor"}, {"Targettype", "Premium Addition"}},
                                Document{{"STG", "Straddle"}, {"Targettype", "Leg vice"}}});
  // The numeric token and the pattern are joined into the name 26000CandleTradeReport.
  insert("PatternScriptDetail", {Document{{"Token", int32_t{26000}}, {"TradePattern", "Candle"}}});
  // u2's trade is from November. Discovery does not look at the day, so an old document is enough
  // to be found.
  insert(kReport, {live("u1"), report("u2", "Paper Trade", "2026.11.01 10:00:00")});
  insert("Straddle_FWTradeReport", {live("u2")});
  insert("Straddle_OTETradeReport", {live("u1")});
  insert("Condor_PAWTradeReport", {live("u3")});
  // Two documents of one user in one collection must still list that collection once.
  insert("26000CandleTradeReport", {live("u1"), live("u1")});
  // Charting records: u4 trades charting signals only; u5's record is of another kind.
  insert("LiveTradeRecord", {Document{{"Username", "u4"}, {"StretegyType", "ChartingPlatform"}},
                             Document{{"Username", "u5"}, {"StretegyType", "Other"}}});
  // u1 is already known from the trade reports, so this charting record must not add the user a
  // second time.
  insert("PaperTradeRecord", {Document{{"Username", "u1"}, {"StretegyType", "ChartingPlatform"}}});
  Discovery d = discover(db_, err_);
  EXPECT_EQ(d.skipped, 1);
  EXPECT_NE(err_.str().find("wallet_debit: skipped a NewScalpingScriptDetail document"), std::string::npos);
  // The set proves who was found, and the size check after it proves that nobody is listed twice.
  // u4 comes last because users known only from charting records follow the others.
  EXPECT_EQ(std::set<std::string>(d.users.begin(), d.users.end()), (std::set<std::string>{"u1", "u2", "u3", "u4"}));
  EXPECT_EQ(d.users.size(), 4u);
  EXPECT_EQ(d.users.back(), "u4");
  EXPECT_TRUE(d.collections["u4"].empty());
  using L = std::vector<std::string>;
  // The order is that of the script families: scalping, option, pattern.
  EXPECT_EQ(d.collections["u1"], (L{kReport, "Straddle_OTETradeReport", "26000CandleTradeReport"}));
  EXPECT_EQ(d.collections["u2"], (L{kReport, "Straddle_FWTradeReport"}));
  EXPECT_EQ(d.collections["u3"], (L{"Condor_PAWTradeReport"}));
}

TEST_F(WalletDebitTest, EventsOfTheDayWindow) {
  struct Case {
    const char* name;
    Document row;
    Counts want;
  };
  // The expected numbers stand in the order live entry, live exit, paper entry, paper exit, and
  // those left out are 0. Both ends of the window count: an entry at 00:00:00 and one at 23:58:00
  // are billed, one at 23:59:30 is not.
  const Case cases[] = {
      {"window start, exit", report("u1", "Live Trade", "2026.12.28 00:00:00", "2026.12.28 10:00:00"), {1, 1}},
      {"window end, open", report("u1", "Live Trade", "2026.12.28 23:58:00", ""), {1, 0}},
      {"after the window", report("u1", "Live Trade", "2026.12.28 23:59:30", "2026.12.28 23:59:50"), {}},
      // An exit is billed on the day it was made: a position held over midnight once, on its exit day.
      {"entered the day before, closed today",
       report("u1", "Paper Trade", "2026.12.27 15:00:00", "2026.12.28 09:16:00"),
       {0, 0, 0, 1}},
      {"entered today, closed tomorrow",
       report("u1", "Live Trade", "2026.12.28 10:00:00", "2026.12.29 09:16:00"),
       {1, 0}},
      {"no ExitTime is no exit", report("u1", "Paper Trade", "2026.12.28 09:00:00"), {0, 0, 1, 0}},
      {"paper exit", report("u1", "Paper Trade", "2026.12.28 09:00:00", "2026.12.28 09:30:00"), {0, 0, 1, 1}},
      {"another user", report("u2", "Live Trade", "2026.12.28 09:00:00", "2026.12.28 09:30:00"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the drop, the rows of earlier cases would be counted again in this one.
    coll(kReport).drop();
    insert(kReport, {c.row});
    // The second name belongs to no collection. It must add nothing to the counts and must not
    // fail the user.
    Counts got = count_events(db_, "u1", {kReport, "NoSuchTradeReport"}, t_).all;
    EXPECT_EQ(got.live_entry, c.want.live_entry);
    EXPECT_EQ(got.live_exit, c.want.live_exit);
    EXPECT_EQ(got.paper_entry, c.want.paper_entry);
    EXPECT_EQ(got.paper_exit, c.want.paper_exit);
  }
  // Charting records: the charting executor's StretegyType, in the window.
  insert(
      "LiveTradeRecord",
      {Document{{"Username", "u1"},
                {"StretegyType", "ChartingPlatform"},
                {"DateTime", "2026.12.28 11:00:00"},
                {"Planname", "B"}},
       Document{
           {"Username", "u1"}, {"StretegyType", "Charting"}, {"DateTime", "2026.12.28 11:00:00"}, {"Planname", "B"}}});
  // This record lies one minute after the window, so the paper charting count stays 0.
  insert("PaperTradeRecord",
         {Document{{"Username", "u1"}, {"StretegyType", "ChartingPlatform"}, {"DateTime", "2026.12.28 23:59:00"}}});
  // The list of reports is empty, yet the charting record is counted, because charting records are
  // looked up by user and not through discovered collections.
  UserEvents ev = count_events(db_, "u1", {}, t_);
  EXPECT_EQ(ev.all.chart_live, 1);
  EXPECT_EQ(ev.all.chart_paper, 0);
  EXPECT_EQ(ev.plan("B").chart_live, 1);
  EXPECT_EQ(ev.plan("A").chart_live, 0);
}

// The admin balance chain: each user's charge comes off what the one before left, read as a
// number (no fraction dropped).
TEST_F(WalletDebitTest, AdminLedgerAndBalanceRows) {
  struct Case {
    const char* name;
    std::vector<Value> start;  // AdminAmount before the run
    Value rate;                // CVNLiveTrade
    int u1_events, u2_events;
    std::vector<Value> amounts;  // the rows appended
    std::vector<double> remaining;
  };
  // In the first case u1 pays 3 times 1 and leaves 97, then u2 pays 4 times 1 and leaves 93. A
  // user without events still gets a row that repeats the balance, as u2 does at 997.5. With no
  // AdminAmount at all the chain starts at 0 and goes to -5. With two earlier rows the last one
  // counts, so -12.75 is used and not 7.
  const Case cases[] = {
      {"100 less 3 and 4",
       {Value(int32_t{100})},
       Value(int32_t{1}),
       3,
       4,
       {Value(int32_t{97}), Value(int32_t{93})},
       {97.0, 93.0}},
      {"1000 less 2.5", {Value(int32_t{1000})}, Value(2.5), 1, 0, {Value(997.5), Value(997.5)}, {997.5, 997.5}},
      {"empty AdminAmount", {}, Value(int32_t{5}), 1, 0, {Value(int32_t{-5}), Value(int32_t{-5})}, {-5.0, -5.0}},
      {"a fraction is kept",
       {Value(int32_t{7}), Value(-12.75)},
       Value(int32_t{0}),
       1,
       1,
       {Value(-12.75), Value(-12.75)},
       {-12.75, -12.75}},
      {"a whole-number text",
       {Value("50")},
       Value(int32_t{1}),
       2,
       0,
       {Value(int32_t{48}), Value(int32_t{48})},
       {48.0, 48.0}},
  };
  // The last case leaves its rows in place for the layout check after the loop: two events at rate
  // 1 are a credit use of 2, and 50 less 2 is 48.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dropping the database removes its indexes as well, so the billing indexes have to be made
    // again in every round before a pass runs.
    db_.drop();
    for (const Value& a : c.start) insert("AdminAmount", {Document{{"Amount", a}, {"Date", "2026.12.27 23:59:00"}}});
    for (int i = 0; i < c.u1_events; ++i) insert(kReport, {live("u1")});
    for (int i = 0; i < c.u2_events; ++i) insert(kReport, {live("u2")});
    ensure_billing_indexes(db_);
    AdminRates rates;
    // The other three rates keep their default of 0, so only live events are charged.
    rates.live = Num::of(c.rate, "rate");
    AdminPass pass = admin_pass(db_, t_, rates, two_users(), err_);
    EXPECT_EQ(pass.failed, 0) << err_.str();
    auto bal = rows("AdminAmount");
    ASSERT_EQ(bal.size(), c.start.size() + 2);
    for (size_t i = 0; i < 2; ++i) {
      // The offset steps over the seeded balances to the two rows this pass appended. Whole
      // amounts stay integers here, while the ledger's RemainingAmount is a double in every case.
      EXPECT_EQ(bal[c.start.size() + i].at("Amount"), c.amounts[i]) << i;
      EXPECT_EQ(bal[c.start.size() + i].at("Date"), Value("2026.12.28 23:59:00"));
    }
    auto ledger = rows("CreditManagment");
    ASSERT_EQ(ledger.size(), 2u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ledger[i].at("RemainingAmount"), Value(c.remaining[i])) << i;
  }
  // The row layout, field by field.
  EXPECT_EQ(rows("CreditManagment")[0], (Document{{"Username", "u1"},
                                                  {"LicenseStartDate", int32_t{0}},
                                                  {"ServiceStartDate", "2026.12.28"},
                                                  {"PlanExpiry", "2026.12.28"},
                                                  {"ServiceCount", int32_t{0}},
                                                  {"Broker", ""},
                                                  {"Credit Use", 2.0},
                                                  {"RemainingAmount", 48.0},
                                                  {"Planname", ""},
                                                  {"SubAdmin", ""},
                                                  {"BillingKey", "[\"2026.12.28\", \"u1\"]"}}));
}

TEST_F(WalletDebitTest, AnAmountThatIsNoNumberFailsThatUserOnly) {
  // A text is accepted as a balance only when it is a whole number, and "12.5" is not. Both users
  // fail, because u2's step reads the same last row as u1's; their event counts are still handed
  // on.
  insert("AdminAmount", {Document{{"Amount", "12.5"}}});
  AdminPass pass = admin_pass(db_, t_, AdminRates{}, two_users(), err_);
  EXPECT_EQ(pass.failed, 2);
  EXPECT_NE(err_.str().find("admin credit of user u1 not booked"), std::string::npos) << err_.str();
  EXPECT_TRUE(pass.events[0].has_value());  // the plan pass still debits the wallet
}

// After a crash between a ledger row and its balance row, the rerun books the balance row with
// the charge the ledger row holds, and writes no second ledger row.
TEST_F(WalletDebitTest, ABalanceRowAfterACrashTakesTheBookedCharge) {
  insert("AdminAmount", {Document{{"Amount", int32_t{100}}}});
  ensure_billing_indexes(db_);
  // The state after the crash: the ledger holds a charge of 4 that leaves 96 of 100, and no
  // balance row carries the key yet.
  insert("CreditManagment",
         {credit_row("u1", "2026.12.28", Num(int64_t{4}), Num(int64_t{96}), billing_key("2026.12.28", "u1"))});
  insert(kReport, {live("u1"), live("u1")});  // this run would charge 2
  AdminRates rates;
  rates.live = Num(int64_t{1});
  Discovery one;
  one.users = {"u1"};
  one.collections = {{"u1", {kReport}}};
  // The difference is reported, never booked a second time.
  EXPECT_EQ(admin_pass(db_, t_, rates, one, err_).failed, 1);
  EXPECT_NE(err_.str().find("admin credit of user u1 on 2026.12.28 was booked as 4.0, but this run counts 2"),
            std::string::npos)
      << err_.str();
  EXPECT_EQ(rows("CreditManagment").size(), 1u);
  auto bal = rows("AdminAmount");
  ASSERT_EQ(bal.size(), 2u);
  // 100 less the booked 4, not less the 2 counted now. The value is a double because the ledger
  // row stores its charge as one.
  EXPECT_EQ(bal[1].at("Amount"), Value(96.0));
}

TEST_F(WalletDebitTest, PlanCardsAndWalletDebits) {
  // Card A's text rate is read as 2.5 and its "N/A" as 0. C's empty text is unusable. The two D
  // cards agree, as 1 equals 1.0, and become one card. The E cards say 1 and 3 and are refused.
  // The last card has no name and becomes "N/A". That makes two failures, C and E.
  insert("AdminAddPlan",
         {Document{{"Planname", "A"}, {"CVNLiveTrade", "2.5"}, {"CVNPaperTrade", "N/A"}},
          Document{{"Planname", "B"}, {"CVNLiveTrade", int32_t{2}}}, Document{{"Planname", "C"}, {"CVNLiveTrade", ""}},
          Document{{"Planname", "D"}, {"CVNLiveTrade", int32_t{1}}}, Document{{"Planname", "D"}, {"CVNLiveTrade", 1.0}},
          Document{{"Planname", "E"}, {"CVNLiveTrade", int32_t{1}}},
          Document{{"Planname", "E"}, {"CVNLiveTrade", int32_t{3}}}, Document{{"CVNPaperTrade", int32_t{7}}}});
  auto cards = plan_cards(db_, err_);
  EXPECT_EQ(cards.failed, 2);
  std::vector<std::string> names;
  for (const auto& c : cards.cards) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "D", "N/A"}));
  EXPECT_NE(err_.str().find("plan C not charged"), std::string::npos);
  EXPECT_NE(err_.str().find("plan E not charged: two rate cards of that name disagree"), std::string::npos);

  // u1's charges are 2 times 2.5 plus one free paper entry under A, 3 times 2 under B, and 1 under
  // D.
  insert(kReport, {live("u1", "A"), live("u1", "A"), report("u1", "Paper Trade", "2026.12.28 10:00:00", "", "A"),
                   live("u1", "B"), live("u1", "B"), live("u1", "B"), live("u1", "D"), live("u2", "a")});
  // Only rows with the request state "Complete" count. The deposit of 100 adds, the pending 50 is
  // ignored, and the 10 that is not marked as a deposit is taken off, which gives the balance of
  // 90 printed below.
  insert("walletmanagment", {Document{{"Username", "u2"},
                                      {"Transactiontype", "Deposit"},
                                      {"money", int32_t{100}},
                                      {"TransactionRequest", "Complete"}},
                             Document{{"Username", "u2"},
                                      {"Transactiontype", "Deposit"},
                                      {"money", int32_t{50}},
                                      {"TransactionRequest", "Pending"}},
                             Document{{"Username", "u2"}, {"money", int32_t{10}}, {"TransactionRequest", "Complete"}}});
  ensure_billing_indexes(db_);
  Discovery found = two_users();
  AdminPass admin = admin_pass(db_, t_, AdminRates{}, found, err_);
  // u2's event under "a" (no card: names match by exact text) is reported, not dropped silently.
  EXPECT_EQ(plan_pass(db_, t_, found, admin, cards, out_, err_), 1) << err_.str();
  EXPECT_NE(err_.str().find("wallet_debit: 1 events of user u2 under plan a not debited: no rate card of that name"),
            std::string::npos)
      << err_.str();
  auto wallet = rows("walletmanagment");
  // Three seeded rows and three debits. A step whose charge is 0 writes no row, so u2 and the
  // "N/A" card add nothing.
  ASSERT_EQ(wallet.size(), 6u);
  EXPECT_EQ(wallet[3], (Document{{"Username", "u1"},
                                 {"Transactiontype", "TradePrice"},
                                 {"money", 5.0},
                                 {"DateTime", "2026.12.28 23:59:00"},
                                 {"TotalTrasaction", -5.0},
                                 {"TransactionRequest", "Complete"},
                                 {"Activity", int32_t{3}},
                                 {"BillingKey", "[\"2026.12.28\", \"u1\", \"A\"]"}}));
  EXPECT_EQ(wallet[4].at("money"), Value(6.0));
  // TotalTrasaction is the balance after the debit, so it runs on from card to card: -5, then -11,
  // then -12.
  EXPECT_EQ(wallet[4].at("TotalTrasaction"), Value(-11.0));
  EXPECT_EQ(wallet[5].at("money"), Value(1.0));
  EXPECT_EQ(wallet[5].at("TotalTrasaction"), Value(-12.0));
  // Two users times four cards give eight steps, and each prints its balance and a deduction even
  // when the charge is 0 and nothing is written. The balance appears as a whole number until a
  // double enters the sum, hence 0 first and -5.0 next.
  EXPECT_EQ(out_.str(),
            "current_balance 0\nUpdated wallet for user u1: Deducted \u20b95.0\n"
            "current_balance -5.0\nUpdated wallet for user u1: Deducted \u20b96.0\n"
            "current_balance -11.0\nUpdated wallet for user u1: Deducted \u20b91.0\n"
            "current_balance -12.0\nUpdated wallet for user u1: Deducted \u20b90.0\n"
            "current_balance 90\nUpdated wallet for user u2: Deducted \u20b90.0\n"
            "current_balance 90\nUpdated wallet for user u2: Deducted \u20b90.0\n"
            "current_balance 90\nUpdated wallet for user u2: Deducted \u20b90.0\n"
            "current_balance 90\nUpdated wallet for user u2: Deducted \u20b90.0\n");
}

// Three live events at the admin rate of 1 take 100 down to 97 and make a credit use of 3. The
// script has no Username, which does not matter: the billed users come from the report's
// documents.
TEST_F(WalletDebitTest, ARerunOfTheDayWritesNothing) {
  insert("UserProfile", {admin(Value(int32_t{1}))});
  insert("AdminAmount", {Document{{"Amount", int32_t{100}}}});
  insert("AdminAddPlan", {Document{{"Planname", "A"}, {"CVNLiveTrade", int32_t{2}}}});
  insert("NewScalpingScriptDetail", {Document{{"Targetselection", "Single"}, {"TType", "BUY"}}});
  insert(kReport, {live("u1"), live("u2"), live("u2")});
  insert("AdminOfferDetails", {Document{{"Durtion", int32_t{30}}, {"Price", int32_t{2}}, {"OfferPrice", int32_t{1}}}});
  EXPECT_EQ(run(db_, out_, err_), 0) << err_.str();
  auto first = store();
  // One debit for each user, since both traded under plan A.
  EXPECT_EQ(first["walletmanagment"].size(), 2u);
  EXPECT_EQ(first["AdminAmount"].back().at("Amount"), Value(int32_t{97}));
  EXPECT_EQ(first["OfferCompleted"].size(), 2u);  // credit 3: a Target of 2, then an Offer of 1
  out_.str("");
  // The clock moves on but stays within the same India day. Any row written again would carry a
  // later time and make the two snapshots differ.
  clock_.advance(std::chrono::seconds(30));
  EXPECT_EQ(run(db_, out_, err_), 0) << err_.str();
  EXPECT_EQ(store(), first);
  EXPECT_NE(out_.str().find("Wallet of user u1 already charged for plan A on 2026.12.28"), std::string::npos);
  // The store itself refuses a second row of one key.
  try {
    // The snapshot holds no _id, so the copy gets a new one and the refusal can only come from the
    // unique index on the billing key.
    coll("walletmanagment").insert_one(first["walletmanagment"].front());
    ADD_FAILURE() << "a second debit of one key was taken";
  } catch (const core::mongo::OperationFailure& e) {
    EXPECT_TRUE(e.is_duplicate_key()) << e.what();
  }
}

TEST_F(WalletDebitTest, TheAdminProfileMustBeOne) {
  // An empty database has no "Admin" profile at all.
  EXPECT_THROW(admin_rates(db_), BadValue);
  insert("UserProfile", {admin(Value(int32_t{1})), admin(Value(int32_t{9}))});
  EXPECT_THROW(run(db_, out_, err_), BadValue);
  // The failed run must leave no trace. Even creating an index would make a new collection appear
  // in this list.
  EXPECT_EQ(db_.list_collection_names(), std::vector<std::string>{"UserProfile"});
  db_.drop();
  // A number written as text is refused as an admin rate, although plan cards accept it.
  insert("UserProfile", {admin(Value("2"))});
  EXPECT_THROW(admin_rates(db_), BadValue);
}

TEST_F(WalletDebitTest, OfferCycle) {
  struct Case {
    const char* name;
    Value price, offer;
    std::vector<double> credit;        // the month's ledger rows
    std::vector<std::string> earlier;  // the month's stages before the run
    std::vector<std::string> want;     // the stages this run writes
    int result;
  };
  // Stages take turns, each using up its price while enough credit is left. 250 less 100, 30 and
  // 100 leaves 20, too little for the next Offer; 260 leaves 30, which just pays for it. With an
  // earlier Target, 150 has 50 left, so the Offer owed is written first and the remaining 20 ends
  // the cycle. Prices of 0 would use up no credit, so the cycle refuses them and returns 1.
  const Case cases[] = {
      {"250 gives T, O, T",
       Value(int32_t{100}),
       Value(int32_t{30}),
       {200.0, 50.0},
       {},
       {"Target", "Offer", "Target"},
       0},
      {"260 adds O", Value(int32_t{100}), Value(int32_t{30}), {260.0}, {}, {"Target", "Offer", "Target", "Offer"}, 0},
      {"exactly the target", Value(int32_t{100}), Value(int32_t{30}), {100.0}, {}, {"Target"}, 0},
      {"an owed Offer is carried", Value(int32_t{100}), Value(int32_t{30}), {150.0}, {"Target"}, {"Offer"}, 0},
      {"nothing new", Value(int32_t{100}), Value(int32_t{30}), {130.0}, {"Target", "Offer"}, {}, 0},
      {"prices of 0 never end", Value(int32_t{0}), Value(int32_t{0}), {100.0}, {}, {}, 1},
      {"a text price", Value("100"), Value(int32_t{30}), {100.0}, {}, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    // The second offer is the one in force. With the first one's price of 999, none of these
    // credits would reach a Target.
    insert("AdminOfferDetails", {Document{{"Durtion", "1 Month"}, {"Price", int32_t{999}}, {"OfferPrice", int32_t{1}}},
                                 Document{{"Durtion", "1 Month"}, {"Price", c.price}, {"OfferPrice", c.offer}}});
    for (double cu : c.credit)
      insert("CreditManagment", {Document{{"ServiceStartDate", "2026.12.05"}, {"Credit Use", cu}}});
    // Other months, and a text the unescaped dot would have matched.
    insert("CreditManagment", {Document{{"ServiceStartDate", "2026.11.30"}, {"Credit Use", 500.0}},
                               Document{{"ServiceStartDate", "2026x12.01"}, {"Credit Use", 500.0}}});
    for (const auto& s : c.earlier)
      insert("OfferCompleted", {stage_row(s == "Target", s == "Target" ? c.price : c.offer, Value("1 Month"),
                                          "2026-12-01 23:59:00", "2026.12")});
    EXPECT_EQ(offer_cycle(db_, t_, err_), c.result);
    auto stages = rows("OfferCompleted");
    std::vector<std::string> got;
    // Stages seeded by the case come first in the collection; only those after them were written
    // by this run.
    for (size_t i = c.earlier.size(); i < stages.size(); ++i) got.push_back(stages[i].at("Stage").as_string());
    EXPECT_EQ(got, c.want);
  }
  db_.drop();
  // Having no offer is a normal state and returns 0, unlike an offer whose prices cannot be used.
  EXPECT_EQ(offer_cycle(db_, t_, err_), 0);  // no offer: nothing
  insert("AdminOfferDetails", {Document{{"Durtion", int32_t{30}}, {"Price", int32_t{100}}, {"OfferPrice", 30.5}}});
  // 130.5 pays for a Target of 100 and an Offer of 30.5 exactly, so a rounded or truncated price
  // would show in the stages.
  insert("CreditManagment", {Document{{"ServiceStartDate", "2026.12.28"}, {"Credit Use", 130.5}}});
  EXPECT_EQ(offer_cycle(db_, t_, err_), 0);
  auto stages = rows("OfferCompleted");
  ASSERT_EQ(stages.size(), 2u);
  // A stage fills only its own price and sets the other to 0.
  EXPECT_EQ(stages[0], (Document{{"TargetPrice", int32_t{100}},
                                 {"OfferPrice", int32_t{0}},
                                 {"Duration", int32_t{30}},
                                 {"CreditUsed", int32_t{100}},
                                 {"CompletedAt", "2026-12-28 23:59:00"},
                                 {"Month", "2026.12"},
                                 {"Stage", "Target"}}));
  EXPECT_EQ(stages[1].at("OfferPrice"), Value(30.5));
  EXPECT_EQ(stages[1].at("TargetPrice"), Value(int32_t{0}));
}

// A debit the store refuses is reported for that user and plan; the next step goes on.
TEST_F(WalletDebitTest, ARefusedDebitIsCaughtAndCounted) {
  insert(kReport, {live("u1", "A"), live("u1", "B")});
  ensure_billing_indexes(db_);
  PlanCards cards = only({{"A", 1.0}, {"B", 2.0}});
  Discovery found = two_users();
  AdminPass admin = admin_pass(db_, t_, AdminRates{}, found, err_);
  // The fail point makes the server refuse the next insert command once, with an error that is not
  // a duplicate key. It must be set after admin_pass, or the one failure would hit a ledger or
  // balance row instead of the first debit.
  client_.database("admin").run_command(
      Document{{"configureFailPoint", "failCommand"},
               {"mode", Document{{"times", int32_t{1}}}},
               {"data", Document{{"failCommands", core::Array{Value("insert")}}, {"errorCode", int32_t{2}}}}});
  // Plan A fails and is counted, plan B is still charged, and u2 has no events to debit.
  EXPECT_EQ(plan_pass(db_, t_, found, admin, cards, out_, err_), 1);
  EXPECT_NE(out_.str().find("current_balance 0\nError updating wallet for user u1: "), std::string::npos) << out_.str();
  EXPECT_NE(err_.str().find("wallet_debit: plan A of user u1 not debited: "), std::string::npos) << err_.str();
  auto wallet = rows("walletmanagment");
  ASSERT_EQ(wallet.size(), 1u);
  EXPECT_EQ(wallet[0].at("money"), Value(2.0));
  // The balance is -2 and not -3, so the refused debit of 1 left nothing behind in the wallet.
  EXPECT_EQ(wallet[0].at("TotalTrasaction"), Value(-2.0));
}

// Money is never NaN or infinite: a rate that is no finite number of 0 or more fails its plan or
// the admin rates, and a stored amount that is not finite fails the step that reads it.
TEST_F(WalletDebitTest, ARateThatIsNoFiniteNumberOfZeroOrMoreChargesNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Both forms are covered, because texts are parsed into rates while numbers are taken as stored,
  // and a bad value must be stopped on either path.
  const Value rates[] = {Value("nan"), Value("inf"), Value("-Infinity"), Value("-1"),
                         Value(nan),   Value(inf),   Value(-inf),        Value(int32_t{-2})};
  for (const Value& bad : rates) {
    SCOPED_TRACE(core::py::repr(bad));
    db_.drop();
    err_.str("");
    insert("UserProfile", {admin(Value(int32_t{1}))});
    insert("AdminAddPlan", {Document{{"Planname", "Gold"}, {"CVNLiveTrade", bad}},
                            Document{{"Planname", "Silver"}, {"CVNLiveTrade", int32_t{1}}}});
    insert("NewScalpingScriptDetail", {Document{{"Targetselection", "Single"}, {"TType", "BUY"}}});
    // u1 traded under Gold and Silver today, u2 under neither.
    insert(kReport, {live("u1", "Gold"), live("u1", "Silver"), report("u2", "Live Trade", "2026.11.01 10:00:00")});
    // The refused Gold card counts as the one failure. u1's event under Gold is not counted again
    // as an event without a card.
    EXPECT_EQ(run(db_, out_, err_), 1);
    EXPECT_NE(err_.str().find("wallet_debit: plan Gold not charged: CVNLiveTrade is "), std::string::npos)
        << err_.str();
    auto wallet = rows("walletmanagment");
    // The only debit is u1's single Silver event at rate 1.
    ASSERT_EQ(wallet.size(), 1u);
    EXPECT_EQ(wallet[0].at("money"), Value(1.0));

    // The same value is now tried as the admin's live rate, where it stops the set-up instead of
    // one plan.
    db_.drop();
    insert("UserProfile", {admin(bad)});
    EXPECT_THROW(admin_rates(db_), BadValue);
  }
  // A wallet that already holds NaN: its user's debit is refused, and nothing new holds NaN.
  db_.drop();
  err_.str("");
  insert(kReport, {live("u1", "A"), live("u2", "A")});
  // One NaN deposit makes the user's whole wallet sum NaN, so the step has to check the sum it
  // reads and not only the rate.
  insert("walletmanagment",
         {Document{
             {"Username", "u1"}, {"Transactiontype", "Deposit"}, {"money", nan}, {"TransactionRequest", "Complete"}}});
  ensure_billing_indexes(db_);
  Discovery found = two_users();
  AdminPass pass = admin_pass(db_, t_, AdminRates{}, found, err_);
  EXPECT_EQ(plan_pass(db_, t_, found, pass, only({{"A", 1.0}}), out_, err_), 1);
  EXPECT_NE(err_.str().find("plan A of user u1 not debited: the wallet sum is nan, not a finite number"),
            std::string::npos)
      << err_.str();
  auto debits = coll("walletmanagment").find(Document{{"Transactiontype", "TradePrice"}});
  // u2's debit goes through in the same pass, so one damaged wallet does not block the others.
  ASSERT_EQ(debits.size(), 1u);
  EXPECT_EQ(debits[0].at("Username"), Value("u2"));
}

TEST_F(WalletDebitTest, TheBillingDay) {
  const auto now = jobs_test::india(2026, 12, 29, 0, 20);
  struct Case {
    const char* text;
    const char* want;  // "": refused
  };
  // The India day of now is the 29th: that day is still accepted and the 30th is refused as not
  // yet over. The other refusals are a date that does not exist, unpadded parts, day first, an
  // empty text and trailing characters.
  const Case cases[] = {{"2026-12-28", "2026.12.28"},
                        {"2026.12.28", "2026.12.28"},
                        {"2026-12-29", "2026.12.29"},
                        {"2025-02-28", "2025.02.28"},
                        {"2026-12-30", ""},
                        {"2026-02-30", ""},
                        {"2026-1-5", ""},
                        {"28-12-2026", ""},
                        {"", ""},
                        {"2026-12-28x", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (*c.want) EXPECT_EQ(billing_day(c.text, now), c.want);
    else EXPECT_THROW(billing_day(c.text, now), BadValue);
  }
  // A rerun twenty minutes after midnight: the given day sets the window.
  RunTimes t = run_times(now, "2026.12.28");
  EXPECT_EQ(t.current_date, "2026.12.28");
  EXPECT_EQ(t.window_start, "2026.12.28 00:00:00");
  EXPECT_EQ(t.window_end, "2026.12.28 23:58:00");
  EXPECT_EQ(t.current_t, "2026.12.29 00:20:00");  // the time of the writes stays the clock's
}

// A user who trades charting signals only pays for them as a script user does.
TEST_F(WalletDebitTest, AUserWhoTradesOnlyChartingSignalsIsBilled) {
  // The profile has only a live charting rate. Missing rates are read as 0 and do not end the run.
  insert("UserProfile", {Document{{"Username", "Admin"}, {"ChartLiveTrade", int32_t{2}}}});
  insert("AdminAddPlan", {Document{{"Planname", "Gold"}, {"ChartLiveTrade", int32_t{2}}}});
  insert("NewScalpingScriptDetail", {Document{{"Targetselection", "Single"}, {"TType", "BUY"}}});
  // This old trade makes "a" a user known from a report, while "b" is known from the charting
  // record alone.
  insert(kReport, {report("a", "Live Trade", "2026.11.01 10:00:00")});
  for (const char* user : {"a", "b"})
    insert("LiveTradeRecord", {Document{{"Username", user},
                                        {"StretegyType", "ChartingPlatform"},
                                        {"Planname", "Gold"},
                                        {"DateTime", "2026.12.28 10:00:00"}}});
  EXPECT_EQ(run(db_, out_, err_), 0) << err_.str();
  // Each user has one charting event at rate 2, so both must show 2.0 in the wallet and 2.0 as
  // credit use, whichever way they were found.
  std::map<std::string, Value> charged;
  for (const auto& d : coll("walletmanagment").find()) charged[d.at("Username").as_string()] = d.at("money");
  EXPECT_EQ(charged, (std::map<std::string, Value>{{"a", Value(2.0)}, {"b", Value(2.0)}}));
  std::map<std::string, Value> credit;
  for (const auto& d : rows("CreditManagment")) credit[d.at("Username").as_string()] = d.at("Credit Use");
  EXPECT_EQ(credit, (std::map<std::string, Value>{{"a", Value(2.0)}, {"b", Value(2.0)}}));
}
