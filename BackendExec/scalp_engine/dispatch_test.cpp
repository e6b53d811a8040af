#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/py/py.h"

using namespace scalp_engine;
using core::Document;
using core::Value;
using engine_test::BrokerTest;
using engine_test::EngineTest;
using engine_test::scalp_doc;
using engine_test::with;

namespace {

using engine_test::india;

using engine_test::trade_row;

class Sizing : public EngineTest {};

// Multiplication raises the increment to (n + 1) // step, while Addition adds the increment n //
// step times. With base 50, increment 2 and step 2, n = 3 gives 50 x 2^2 = 200 for Multiplication
// and 50 x (1 + 2 x 1) = 150 for Addition. The two tables therefore start apart as well: at step 1
// and n = 0 they give 100 and 50.
TEST_F(Sizing, NextQuantityFollowsTheIncrementTables) {
  struct Row {
    const char* kind;
    // Held as a Value because a script may store the increment as an integer or as a fraction;
    // both kinds appear in the table.
    Value inc;
    int32_t step_up;
    int32_t lot;
    std::vector<int64_t> want;  // n = 0, 1, 2, ...
  } rows[] = {
      {"Multiplication", int32_t{2}, 1, 50, {100, 200, 400, 800, 1600}},
      {"Addition", int32_t{2}, 1, 50, {50, 150, 250, 350, 450}},
      {"Multiplication", int32_t{2}, 2, 50, {50, 100, 100, 200, 200}},
      {"Addition", int32_t{2}, 2, 50, {50, 50, 150, 150, 250}},
      {"Addition", int32_t{-2}, 1, 50, {50, 50}},  // not positive: the base size
      {"Multiplication", 0.5, 1, 1, {0}},          // 0.5 passes, then truncates to 0
      {"Multiplication", 0.5, 1, 50, {25}},
  };
  for (const auto& row : rows) {
    auto doc =
        with(with(with(with(scalp_doc(), "IncrementType", row.kind), "Incrementvalue", row.inc), "StepUp", row.step_up),
             "Lot", row.lot);
    // Each pass stores a script under the same default id, so the previous one has to go before
    // record() is called again.
    coll("NewScalpingScriptDetail").drop();
    auto rec = record(doc);
    // n stands for the number of entries already open, so the index into want is also the argument
    // of the call.
    for (size_t n = 0; n < row.want.size(); ++n)
      EXPECT_EQ(calculate_next_quantity(*rec, static_cast<int64_t>(n)), row.want[n])
          << row.kind << " inc " << core::py::str(row.inc) << " step " << row.step_up << " n " << n;
  }
}

// Both cases pass n = 3, where a progression would already have grown, so 50 shows that none was
// applied. StepUp is the divisor of the progression's exponent, which is why zero needs a path of
// its own: it falls back to the base size and no division takes place.
TEST_F(Sizing, NextQuantityWithoutProgressionOrWithAZeroStepIsTheBaseSize) {
  auto single = record(with(with(scalp_doc(), "PositionType", "Single"), "Targetselection", "Single"));
  EXPECT_EQ(calculate_next_quantity(*single, 3), 50);
  coll("NewScalpingScriptDetail").drop();
  auto zero = record(with(with(scalp_doc(), "StepUp", int32_t{0}), "IncrementType", "Multiplication"));
  EXPECT_EQ(calculate_next_quantity(*zero, 3), 50);
}

// The call adds price x LotSize and LotSize to the running totals, takes their quotient, moves it
// by the target and rounds to a 0.05 tick. BUY: (5000 + 90 x 100) / 150 = 93.33, plus 5 points is
// 98.33, or 1966.67 ticks, so 1967. SELL: (5000 + 110 x 100) / 150 = 106.67, less 1 % is 105.6,
// exactly 2112 ticks.
TEST_F(Sizing, AverageTargetIsTheWeightedEntryMovedByTheTargetOnTheTick) {
  auto rec = record(scalp_doc());
  struct Row {
    const char* side;
    const char* ts;
    double t1, price;
    // Written as ticks times 0.05 because the comparison is exact: the product is a slightly
    // different double from the literal 98.35.
    double want;
  } rows[] = {
      {"BUY", "Points", 5, 90, 1967 * 0.05},  // 98.35000000000001
      {"SELL", "Percentage", 1, 110, 2112 * 0.05},
  };
  for (const auto& row : rows) {
    rec->TType = row.side;
    rec->TStype = row.ts;
    rec->Target1 = row.t1;
    // The totals are set again for each row because the call changes them; without this the SELL
    // row would average over the BUY row's entry too.
    rec->total_weighted_price = int32_t{5000};
    rec->total_quantity = int32_t{50};
    rec->LotSize = int32_t{100};
    double got = calculate_average_target1(*rec, row.price);
    EXPECT_EQ(got, row.want) << row.side;
    // The total turns from an integer into a double once a price is added, and the expected Value
    // is built as a double to match.
    EXPECT_EQ(rec->total_weighted_price, Value(5000.0 + row.price * 100));
    EXPECT_EQ(rec->total_quantity.integer(), 150);
  }
  EXPECT_EQ(core::py::repr_float(1967 * 0.05), "98.35000000000001");
  // 100.025 is 2000.5 ticks: the tie goes to the even tick.
  rec->TType = "BUY";
  rec->TStype = "Points";
  rec->Target1 = 0;
  // With empty totals, one unit and a target of 0, the average is the price itself, so the result
  // shows the rounding alone.
  rec->total_weighted_price = int32_t{0};
  rec->total_quantity = int32_t{0};
  rec->LotSize = int32_t{1};
  EXPECT_EQ(calculate_average_target1(*rec, 100.025), 100.0);
}

// ---- Daily profit/loss gate ---------------------------------------------------------------------

class Gate : public EngineTest {
 protected:
  // Trade rows are kept in one collection per target selection and side, and this is the one a
  // default script reads. A row's own side is separate from that name: the SELL rows in the tables
  // below sit in this collection and are still valued as sells.
  core::mongo::Collection report() { return coll("Fixed Target_BUYTradeReport"); }
};

// The day's result is the closed trades at their exit price plus the open ones at the tick's
// price, and reaching a limit exactly already closes the gate. In the mixed case (98 - 100) x 50 =
// -100 and (96 - 100) x 50 = -200 add up to the loss limit of 300. The last case has a trade of
// the right day written with slashes, which does not count because the date is matched in its
// dotted form.
TEST_F(Gate, TodaysResultClosesTheGateAtEitherLimitInclusive) {
  struct Row {
    const char* name;
    // Zero switches a limit off: the first row has earned (200 - 100) x 1000 = 100000 and the gate
    // still stays open.
    double profit, loss;
    std::vector<Document> rows;
    double price;
    bool want;
  } rows[] = {
      {"no limits", 0, 0, {trade_row("2026.12.28 09:30:00", 100, 1000, "Close", 200)}, 100, true},
      {"profit reached exactly", 500, 0, {trade_row("2026.12.28 09:30:00", 100, 50, "Close", 110)}, 100, false},
      {"profit not reached", 501, 0, {trade_row("2026.12.28 09:30:00", 100, 50, "Close", 110)}, 100, true},
      {"open trade at the tick's price", 500, 0, {trade_row("2026.12.28 09:30:00", 100, 50)}, 110, false},
      {"sell side loss exactly", 0, 300, {trade_row("2026.12.28 09:30:00", 100, 100, "Open", 0, "SELL")}, 103, false},
      {"closed and open add up",
       0,
       300,
       {trade_row("2026.12.28 09:30:00", 100, 50, "Close", 98), trade_row("2026.12.28 09:40:00", 100, 50)},
       96,
       false},
      {"other days do not count",
       0,
       300,
       {trade_row("2026.12.27 09:30:00", 100, 50, "Close", 10), trade_row("2026/12/28 09:30:00", 100, 50, "Close", 10)},
       100,
       true},
  };
  for (const auto& row : rows) {
    report().drop();
    coll("NewScalpingScriptDetail").drop();
    for (const auto& d : row.rows) report().insert_one(d);
    // No working day: the gate is brought up to date and nothing else happens.
    auto rec = record(
        with(with(with(scalp_doc(), "Profit", row.profit), "Loss", row.loss), "WorkingDay", core::Array{"Sunday"}));
    // The same number goes in as last price, bid and ask, so the expected result does not depend
    // on which of them values an open trade.
    TradeExecution(db_, r_, *rec, row.price, row.price, row.price, coll("LivePrice"));
    EXPECT_EQ(rec->allow_new_trade, row.want) << row.name;
  }
}

// A pass reads every script's result of the day in one aggregation; each script's gate comes out
// as its own read gives it, and when that read fails each script reads its own.
TEST_F(Gate, APassGatesEveryScriptAsItsOwnReadWould) {
  // The rows become scripts that live side by side in one report collection, told apart by group.
  // Two of them hold the same open trade at different prices: at 110 it earns 500 and closes the
  // gate, at 109.99 it earns 499.5 and does not, so a shared aggregation has to value each group
  // at its own token's price. In the fractions row 0.1 + 0.2 comes to 0.30000000000000004 as a
  // double, which reaches 0.3.
  struct Row {
    const char* name;
    double profit, loss;
    std::vector<Document> rows;  // the script's group and symbol are set below
    double price;
    bool want;
  } rows[] = {
      {"profit reached exactly", 500, 0, {trade_row("2026.12.28 09:30:00", 100, 50, "Close", 110)}, 100, false},
      {"profit not reached", 501, 0, {trade_row("2026.12.28 09:30:00", 100, 50, "Close", 110)}, 100, true},
      {"open trade at its own tick's price", 500, 0, {trade_row("2026.12.28 09:30:00", 100, 50)}, 110, false},
      {"the same open trade at another price", 500, 0, {trade_row("2026.12.28 09:30:00", 100, 50)}, 109.99, true},
      {"sell side loss exactly", 0, 300, {trade_row("2026.12.28 09:30:00", 100, 100, "Open", 0, "SELL")}, 103, false},
      {"closed and open add up",
       0,
       300,
       {trade_row("2026.12.28 09:30:00", 100, 50, "Close", 98), trade_row("2026.12.28 09:40:00", 100, 50)},
       96,
       false},
      {"fractions summed in store order",
       0.3,
       0,
       {trade_row("2026.12.28 09:30:00", 0.1, 1, "Close", 0.2), trade_row("2026.12.28 09:31:00", 0.2, 1, "Close", 0.4)},
       1,
       false},
      {"other days do not count", 0, 300, {trade_row("2026.12.27 09:30:00", 100, 50, "Close", 10)}, 100, true},
      {"no trade today", 0, 1, {}, 100, true},
  };
  // The second round repeats the same expectations with the shared aggregation made to fail, so
  // the fallback to one read per script must give identical gates.
  for (bool poisoned : {false, true}) {
    SCOPED_TRACE(poisoned ? "the pass's read fails" : "the pass's read");
    // Dropping the report also drops its indexes, so the index check at the end of the round
    // cannot be satisfied by one left over from the round before.
    report().drop();
    coll("NewScalpingScriptDetail").drop();
    coll("LivePrice").drop();
    RecordList list;
    for (int32_t i = 0; i < static_cast<int32_t>(std::size(rows)); ++i) {
      // Ten fixed characters and fourteen padded digits make the 24 hex digits of an ObjectId; the
      // 25th byte is the terminator.
      char id[25];
      std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
      // The group number ties a row to its script. User, symbol and strategy are the same
      // throughout, so without it the scripts would share one result.
      for (Document d : rows[i].rows) report().insert_one(with(d, "GroupN", i));
      auto doc = with(with(with(with(scalp_doc(id), "Profit", rows[i].profit), "Loss", rows[i].loss), "GroupN", i),
                      "WorkingDay", core::Array{"Sunday"});
      // A token per script gives each one its own price entry, which the two rows with the same
      // open trade depend on.
      list.push_back(record(with(doc, "Token", 40000 + i)));
      live_price(40000 + i, Value(rows[i].price), Value(rows[i].price), Value(rows[i].price));
    }
    if (poisoned) {
      // A script whose own read fails on its row: the aggregation of them all fails with it.
      report().insert_one(with(with(trade_row("2026.12.28 09:30:00", 1, 1, "Close", 2), "EPrice", "x"), "GroupN", 99));
      // Appended after the table's scripts, so list[i] still lines up with rows[i] in the checks
      // below. Its own gate is not checked.
      list.push_back(record(with(with(with(scalp_doc("65a0c0ffee00000000000099"), "GroupN", 99), "Token", 40099),
                                 "WorkingDay", core::Array{"Sunday"})));
      live_price(40099, Value(1.0), Value(1.0), Value(1.0));
    }
    // The exchange's open flag has to be there, or the market-hours gate would keep the pass from
    // reaching the scripts' gates.
    r_.set("NSE_Open", "1");
    LoopState state;
    worker_pass(Loop::FixedTarget, db_, r_, list, coll("LivePrice"), state);
    for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(list[i]->allow_new_trade, rows[i].want) << rows[i].name;
    // The pass asked for the index its reads of the report use.
    bool indexed = false;
    // listIndexes is asked directly and the name compared is the one MongoDB derives from the key
    // fields and their direction, so changing a field, its order or its direction changes the
    // expected string.
    const Document listed = db_.run_command(Document{{"listIndexes", report().name()}});
    for (const auto& ix : listed.at("cursor").as_document().at("firstBatch").as_array())
      indexed =
          indexed || ix.as_document().at("name") == Value("Username_1_ScalpType_1_GroupN_1_Symbol_1_Trade_1_ETime_1");
    EXPECT_TRUE(indexed);
  }
}

// The first half has no trade and a gate closed by hand, and the tick must not open it again. The
// second half loses (98 - 100) x 50 + (98 - 99) x 50 = -150 at the last price, beyond the limit of
// 100, so the same tick that closes the gate also exits the position.
TEST_F(Gate, NoTradeTodayKeepsTheFlagAndAClosedGateExitsAtTheBid) {
  auto rec = record(with(with(scalp_doc(), "Loss", int32_t{100}), "WorkingDay", core::Array{"Sunday"}));
  rec->allow_new_trade = false;
  TradeExecution(db_, r_, *rec, 100, 100, 100, coll("LivePrice"));
  EXPECT_FALSE(rec->allow_new_trade);  // not asked again once closed

  coll("NewScalpingScriptDetail").drop();
  // Stored before the record is built, because the record counts its open entries at that moment;
  // the ASSERT on iLT depends on it.
  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  report().insert_one(trade_row("2026.12.28 09:31:00", 99, 50));
  auto live = record(with(scalp_doc(), "Loss", int32_t{100}));
  ASSERT_EQ(live->iLT, 2);
  TradeExecution(db_, r_, *live, 98.0, 97.95, 98.05, coll("LivePrice"));
  EXPECT_FALSE(live->allow_new_trade);
  EXPECT_EQ(live->iLT, 0);
  EXPECT_EQ(live->Trade, 0);
  for (const auto& d : report().find()) {
    EXPECT_EQ(d.at("Trade"), Value("Close"));
    // A buy position is sold at the bid, 97.95, though the last price of the tick was 98.
    EXPECT_EQ(d.at("ExitPrice"), Value(97.95));
    EXPECT_EQ(d.at("ExitTime"), Value("2026.12.28 10:00:00"));
  }
}

// ---- Market-hours gate ----------------------------------------------------------------------------

class Hours : public EngineTest {};

// Both ends of a window are exclusive: NSE is closed at 9:15:00 and open one second later, NFO is
// open at 15:29:59 and closed at 15:30:00. MCX runs on to 23:55 and CDS to 17:00. The one NSE_Open
// flag serves the scripts of each exchange in the table.
TEST_F(Hours, WindowsAreStrictPerExchangeOnAMarketDay) {
  r_.set("NSE_Open", "1");
  struct Row {
    const char* exchange;
    int h, m, s;
    bool want;
  } rows[] = {
      {"NSE", 9, 15, 0, false},  {"NSE", 9, 15, 1, true},   {"NFO", 15, 29, 59, true}, {"NFO", 15, 30, 0, false},
      {"BFO", 12, 0, 0, true},   {"MCX", 9, 0, 0, false},   {"MCX", 9, 0, 1, true},    {"MCX", 20, 0, 0, true},
      {"MCX", 23, 55, 0, false}, {"CDS", 16, 59, 59, true}, {"CDS", 17, 0, 0, false},  {"CDS", 8, 59, 59, false},
  };
  for (const auto& row : rows) {
    coll("NewScalpingScriptDetail").drop();
    // A new record per row keeps the once-a-day flag read of one row from deciding the next, whose
    // clock may be earlier.
    auto rec = record(with(scalp_doc(), "Exchange", row.exchange));
    clock_.set(india(2026, 12, 28, row.h, row.m, row.s));
    EXPECT_EQ(opentotrade(db_, *rec, r_), row.want) << row.exchange << " " << row.h << ":" << row.m << ":" << row.s;
  }
}

// Walks one record through a day and into the next. The order of the clock settings matters, since
// each check relies on the state left by the one before: flag unread, flag read at the window's
// edge, open with FT 1, closed with FT 2, then a day without the flag.
TEST_F(Hours, TheFlagIsReadOncePerDayAndTheDayStateFollowsTheWindow) {
  auto rec = record(scalp_doc());
  // Before the window start the flag is not read.
  clock_.set(india(2026, 12, 28, 9, 0));
  r_.set("NSE_Open", "1");
  EXPECT_FALSE(opentotrade(db_, *rec, r_));
  EXPECT_EQ(rec->NSE_Open, 0);
  // At the start it is read; the window is still closed, so the day counters reset.
  rec->Trade = 3;
  // Both values are set against the expected ones, so the checks below can pass only if the call
  // really resets them.
  rec->allow_new_trade = false;
  clock_.set(india(2026, 12, 28, 9, 15));
  EXPECT_FALSE(opentotrade(db_, *rec, r_));
  EXPECT_EQ(rec->NSE_Open, 1);
  EXPECT_TRUE(rec->allow_new_trade);
  EXPECT_EQ(rec->Trade, 0);
  // Later changes of the key that day do not matter.
  r_.del("NSE_Open");
  // The key is gone by now, yet the window opens, because the value read at 9:15 is kept in the
  // record for the rest of the day.
  clock_.set(india(2026, 12, 28, 10, 0));
  EXPECT_TRUE(opentotrade(db_, *rec, r_));
  EXPECT_EQ(rec->FT, 1);
  // At exactly 15:30:00 the window is already closed but FT keeps its value; it moves to 2 a
  // second later. Code that waits for FT 2 therefore does not see it on the boundary tick.
  clock_.set(india(2026, 12, 28, 15, 30));
  EXPECT_FALSE(opentotrade(db_, *rec, r_));
  EXPECT_EQ(rec->FT, 1);
  clock_.set(india(2026, 12, 28, 15, 30, 1));
  EXPECT_FALSE(opentotrade(db_, *rec, r_));
  EXPECT_EQ(rec->FT, 2);
  // Next day without the key: closed all day, no resets, FT unchanged.
  rec->Trade = 2;
  // A changed date makes the record read the flag again. The key is missing, so NSE_Open falls
  // back to 0 and yesterday's 1 is not carried over.
  clock_.set(india(2026, 12, 29, 10, 0));
  EXPECT_FALSE(opentotrade(db_, *rec, r_));
  EXPECT_EQ(rec->NSE_Open, 0);
  EXPECT_EQ(rec->Trade, 2);
  EXPECT_EQ(rec->FT, 2);
  // Trading off inside the window: true, FT untouched.
  r_.set("NSE_Open", "1");
  // Clearing the date of the last check forces another read on the same day; otherwise the 0 found
  // earlier would stand although the key is back.
  rec->LastCheckedDate = Value(int32_t{0});
  rec->Trading = false;
  EXPECT_TRUE(opentotrade(db_, *rec, r_));
  EXPECT_EQ(rec->FT, 2);
}

// A delivery script carries its position overnight, so a closed window alone must not wipe its
// counters. On the expiry day the reset does happen at 9:15, ahead of the exit time, and no longer
// at 16:00, which is past it.
TEST_F(Hours, ADeliveryScriptResetsOnlyOnItsExpiryDayBeforeItsExitTime) {
  r_.set("NSE_Open", "1");
  auto rec = record(with(with(scalp_doc(), "ExitDay", "Delivery"), "ExpiryDate", "2026-12-28"));
  clock_.set(india(2026, 12, 28, 9, 15));
  rec->Trade = 2;
  rec->allow_new_trade = false;
  EXPECT_FALSE(opentotrade(db_, *rec, r_));
  EXPECT_TRUE(rec->allow_new_trade);
  EXPECT_EQ(rec->Trade, 0);
  clock_.set(india(2026, 12, 28, 16, 0));
  rec->Trade = 2;
  rec->allow_new_trade = false;
  EXPECT_FALSE(opentotrade(db_, *rec, r_));
  EXPECT_FALSE(rec->allow_new_trade);
  EXPECT_EQ(rec->Trade, 2);
  // A paper script with carried entries: no orders, the day-start is done.
  coll("Fixed Target_BUYTradeReport").insert_one(trade_row("2026.12.24 10:00:00", 100, 50));
  coll("NewScalpingScriptDetail").drop();
  auto carried = record(with(scalp_doc(), "ExitDay", "Delivery"));
  clock_.set(india(2026, 12, 28, 9, 16));
  EXPECT_TRUE(opentotrade(db_, *carried, r_));
  EXPECT_EQ(carried->FT, 1);
}

// ---- Exits (paper) ------------------------------------------------------------------------------

class Exits : public EngineTest {
 protected:
  core::mongo::Collection report() { return coll("Fixed Target_BUYTradeReport"); }
};

TEST_F(Exits, ExitAllClosesTheScriptsOpenRowsAtTheCallersPrice) {
  // The exit picks its rows by the script's own group, leaves out rows flagged DeleteSignal and
  // changes nothing when no row matches.
  auto rec = record(scalp_doc());
  // No row supports these counts. They are there to show that an exit without open rows returns
  // before it touches the counters.
  rec->iLT = 4;
  rec->Trade = 2;
  ExitAllPosition(db_, r_, *rec, 101.0);  // nothing open: nothing changes
  EXPECT_EQ(rec->iLT, 4);
  EXPECT_EQ(rec->Trade, 2);

  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  report().insert_one(trade_row("2026.12.28 09:31:00", 99, 25));
  report().insert_one(trade_row("2026.12.28 09:31:00", 99, 25, "Open", 0, "BUY", 2));  // another group
  auto deleted = trade_row("2026.12.28 09:32:00", 98, 25);
  deleted.set("DeleteSignal", true);
  report().insert_one(deleted);
  clock_.set(india(2026, 12, 28, 11, 0));
  ExitAllPosition(db_, r_, *rec, 101.0);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->Trade, 0);
  auto closed = report().find(Document{{"Trade", "Close"}});
  ASSERT_EQ(closed.size(), 2u);
  for (const auto& d : closed) {
    EXPECT_EQ(d.at("ExitPrice"), Value(101.0));
    EXPECT_EQ(d.at("ExitTime"), Value("2026.12.28 11:00:00"));
    EXPECT_EQ(d.at("GroupN"), Value(int32_t{1}));
  }
  // The two rows still open are the other group's and the one marked as deleted.
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 2);
}

// No session exists here, so no exit order can be sent. Closing the rows would make the book claim
// a flat position the broker does not have, so the function switches the script off in the record
// and in the store and leaves a settings key in Redis.
TEST_F(Exits, ALostSessionLeavesTheTradesOpenAndSwitchesTheScriptOff) {
  auto rec = record(with(scalp_doc(), "TradeExecution", "Live Trade"));
  LiveTradeoffExitAllPosition(db_, r_, *rec, 100.0);  // nothing open: nothing written
  // The key is made of the user, the token, the target selection and the group number, so it
  // addresses exactly this script.
  EXPECT_FALSE(r_.exists("US_asha_26000_Fixed Target_1"));
  EXPECT_EQ(stored().at("Trading"), Value(true));

  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  auto deleted = trade_row("2026.12.28 09:32:00", 98, 25);
  deleted.set("DeleteSignal", true);
  report().insert_one(deleted);
  // Set wrong on purpose: the expected 1 afterwards shows that the count is taken again from the
  // report, where the row marked as deleted does not count. Trade is left as it was.
  rec->iLT = 3;
  rec->Trade = 1;
  LiveTradeoffExitAllPosition(db_, r_, *rec, 100.5);
  // Nothing was sent to the broker, which still holds the position: the book keeps it open.
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 2);
  EXPECT_EQ(rec->iLT, 1);
  EXPECT_EQ(rec->Trade, 1);
  // The value is a Python dict literal, single quotes and capital False included, and it is
  // compared as text, so a JSON spelling would not match.
  EXPECT_EQ(r_.get("US_asha_26000_Fixed Target_1"), std::optional<std::string>("{'Trading': False}"));
  EXPECT_EQ(stored().at("Trading"), Value(false));
  EXPECT_FALSE(util::truthy(rec->Trading));
}

// The row passed in does not limit the exit: the two older entries of the script's symbol close
// with it at the same price. The entry on the other contract stays open even though user, group
// and strategy agree.
TEST_F(Exits, HoldExitClosesEveryOpenEntryOfThePaperScript) {
  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  report().insert_one(trade_row("2026.12.28 09:31:00", 95, 100));
  report().insert_one(trade_row("2026.12.28 09:32:00", 90, 200));
  report().insert_one(trade_row("2026.12.28 09:32:00", 90, 200, "Open", 0, "BUY", 1, "NIFTY27JANFUT"));
  auto rec = record(scalp_doc());
  ASSERT_EQ(rec->iLT, 3);
  // The symbol is part of the filter because the row on the other contract has the same entry
  // price of 90.
  auto newest = report().find(Document{{"EPrice", 90.0}, {"Symbol", "NIFTY26DECFUT"}});
  HoldExitFun(db_, r_, *rec, 88.5, newest.front());
  EXPECT_EQ(rec->iLT, 0);
  auto closed = report().find(Document{{"Trade", "Close"}});
  ASSERT_EQ(closed.size(), 3u);
  for (const auto& d : closed) EXPECT_EQ(d.at("ExitPrice"), Value(88.5));
  EXPECT_EQ(report().count_documents(Document{{"Symbol", "NIFTY27JANFUT"}, {"Trade", "Open"}}), 1);
}

// ---- Dispatcher steps -----------------------------------------------------------------------------

class Steps : public EngineTest {
 protected:
  core::mongo::Collection report() { return coll("Fixed Target_BUYTradeReport"); }
};

// Each tick later than 15:28 closes a single matching record, so two records need two ticks, and
// the third tick must find nothing more to close. 15:28:00 itself is still too early.
TEST_F(Steps, DeliveryTargetRecordsOfTheScriptCloseOnePerTickAfter1528) {
  auto rec = record(with(scalp_doc(), "ExitDay", "Delivery"));
  // No trade row is stored in this test, so the open count is set by hand.
  rec->iLT = 1;
  // The records differ only in StrategyType, so a match on user, token and group without the
  // strategy would close the other script's record as well.
  auto target = [](const char* strategy) {
    return Document{{"Username", "asha"},        {"Token", "26000"},
                    {"Symbol", "NIFTY26DECFUT"}, {"Order", "Open"},
                    {"GroupN", int32_t{1}},      {"Execution", "Target"},
                    {"StrategyType", strategy},  {"Reportid", "65a0c0ffee00000000000001"}};
  };
  auto tr = coll("TradeResponse");
  tr.insert_one(target("Fixed Target"));
  tr.insert_one(target("Fixed Target"));
  tr.insert_one(target("Entry Wise Target"));  // another script of the same user and token
  clock_.set(india(2026, 12, 28, 15, 28));
  TradeExecution(db_, r_, *rec, 100, 100, 100, coll("LivePrice"));
  EXPECT_EQ(tr.count_documents(Document{{"Order", "Close"}}), 0);
  clock_.set(india(2026, 12, 28, 15, 29));
  TradeExecution(db_, r_, *rec, 100, 100, 100, coll("LivePrice"));
  EXPECT_EQ(tr.count_documents(Document{{"Order", "Close"}}), 1);
  TradeExecution(db_, r_, *rec, 100, 100, 100, coll("LivePrice"));
  TradeExecution(db_, r_, *rec, 100, 100, 100, coll("LivePrice"));
  EXPECT_EQ(tr.count_documents(Document{{"Order", "Close"}, {"StrategyType", "Fixed Target"}}), 2);
  EXPECT_EQ(tr.count_documents(Document{{"Order", "Open"}, {"StrategyType", "Entry Wise Target"}}), 1);
}

TEST_F(Steps, ALiveScriptWhoseSessionWentIsSwitchedOffAndPaperIsLeftAlone) {
  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  // The entry time lies after the clock's 10:00, which keeps a new entry from being made and
  // leaves the session check as the step under test.
  auto paper = record(with(scalp_doc(), "EntryTime", "10:30:00"));
  TradeExecution(db_, r_, *paper, 100, 99.5, 100.5, coll("LivePrice"));
  EXPECT_EQ(paper->iLT, 1);
  coll("NewScalpingScriptDetail").drop();
  report().update_many(Document{}, Document{{"$set", Document{{"TradeExecution", "Live Trade"}}}});  // entered live
  auto live = record(with(with(scalp_doc(), "EntryTime", "10:30:00"), "TradeExecution", "Live Trade"));
  TradeExecution(db_, r_, *live, 100, 0, 100.5, coll("LivePrice"));
  // No exit could be sent: the trade stays open, as at the broker, and the script stops.
  EXPECT_EQ(live->iLT, 1);
  EXPECT_FALSE(util::truthy(live->Trading));
  EXPECT_EQ(report().find().front().at("Trade"), Value("Open"));
  EXPECT_TRUE(r_.exists("US_asha_26000_Fixed Target_1"));
}

// With nothing open and the clock ahead of the entry time, the cycles counted so far are dropped,
// so the script starts its next window from zero.
TEST_F(Steps, FlatOutsideTheEntryWindowResetsTheCycleCount) {
  auto rec = record(with(scalp_doc(), "EntryTime", "10:30:00"));
  rec->Trade = 4;
  TradeExecution(db_, r_, *rec, 100, 100, 100, coll("LivePrice"));
  EXPECT_EQ(rec->Trade, 0);
}

// The entry window includes both ends: 9:20:00 and 15:15:00 open a cycle, one second outside does
// not. A delivery script ignores the exit time except on its expiry day. Inside the window, five
// used cycles block a new one, and so does a nonzero iTR unless TargetExit is set.
TEST_F(Steps, ANewCycleOpensOnlyInsideTheEntryWindowAndUnderTheDaysCount) {
  struct Row {
    const char* name;
    int h, m, s;
    const char* exit_day;
    const char* expiry;
    int64_t trade, itr;
    bool target_exit;
    bool want;
  } rows[] = {
      {"at the entry time", 9, 20, 0, "Intraday", "2026-12-31", 0, 0, false, true},
      {"before it", 9, 19, 59, "Intraday", "2026-12-31", 0, 0, false, false},
      {"at the exit time", 15, 15, 0, "Intraday", "2026-12-31", 0, 0, false, true},
      {"after it", 15, 15, 1, "Intraday", "2026-12-31", 0, 0, false, false},
      {"delivery after the exit time", 15, 20, 0, "Delivery", "2026-12-31", 0, 0, false, true},
      {"delivery on its expiry day", 15, 20, 0, "Delivery", "2026-12-28", 0, 0, false, false},
      {"the day's cycles used", 10, 0, 0, "Intraday", "2026-12-31", 5, 0, false, false},
      {"traded before the record was built", 10, 0, 0, "Intraday", "2026-12-31", 0, 1, false, false},
      {"... unless new cycles are allowed", 10, 0, 0, "Intraday", "2026-12-31", 0, 1, true, true},
  };
  for (const auto& row : rows) {
    report().drop();
    coll("NewScalpingScriptDetail").drop();
    auto rec = record(with(with(scalp_doc(), "ExitDay", row.exit_day), "ExpiryDate", row.expiry));
    rec->Trade = row.trade;
    rec->iTR = row.itr;
    rec->TargetExit = row.target_exit;
    clock_.set(india(2026, 12, 28, row.h, row.m, row.s));
    TradeExecution(db_, r_, *rec, 100, 99.95, 100.05, coll("LivePrice"));
    // The store and the record's own count are both checked, since an entry booked in one and
    // missing from the other would mislead the next tick.
    EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}) > 0, row.want) << row.name;
    EXPECT_EQ(rec->iLT > 0, row.want) << row.name;
  }
}

// For an open ladder the exit time is exclusive, unlike for a new cycle, which still opens at
// 15:15:00. At that second the ladder neither steps nor exits, so a bid of 111 above the target of
// 110 has no effect; one second earlier the same tick closes it.
TEST_F(Steps, AnOpenLadderTakesItsContinuationStepInsideTheWindowOnly) {
  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));  // target 110
  auto rec = record(scalp_doc());
  clock_.set(india(2026, 12, 28, 15, 15));  // at the exit time: no step, no exit yet
  TradeExecution(db_, r_, *rec, 111, 111, 111.1, coll("LivePrice"));
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 1);
  clock_.set(india(2026, 12, 28, 15, 14, 59));
  TradeExecution(db_, r_, *rec, 111, 111, 111.1, coll("LivePrice"));  // the fixed target is reached
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 0);
  EXPECT_EQ(rec->iLT, 0);
}

// Zero has to be read as no final target. Taken as a level, 0 would lie below any price and the
// first tick at 101 would close the ladder; once the level is 120, a tick at 121 does close it.
TEST_F(Steps, AReverseLadderClosesAtItsFinalTargetAndAZeroFinalTargetIsNone) {
  // This target selection has a report collection of its own, and the row must carry the same
  // strategy name to be found by the script.
  auto rep = coll("Entry Wise SL_BUYTradeReport");
  rep.insert_one(trade_row("2026.12.28 09:30:00", 100, 50, "Open", 0, "BUY", 1, "NIFTY26DECFUT", "Entry Wise SL"));
  auto none = record(with(with(scalp_doc(), "Targetselection", "Entry Wise SL"), "FinalTarget", int32_t{0}));
  TradeExecution(db_, r_, *none, 101, 101, 101.1, coll("LivePrice"));
  EXPECT_EQ(rep.count_documents(Document{{"Trade", "Open"}}), 1);
  none->FinalTarget = 120.0;
  TradeExecution(db_, r_, *none, 121, 121, 121.1, coll("LivePrice"));
  EXPECT_EQ(rep.count_documents(Document{{"Trade", "Open"}}), 0);
}

// ---- Roll-over ------------------------------------------------------------------------------------

class Roll : public EngineTest {
 protected:
  core::mongo::Collection report() { return coll("Fixed Target_BUYTradeReport"); }
  // Contract master rows out of expiry order; the script is on the 2026-12-29 contract.
  void master() {
    auto m = coll("Raroduviru_NFO");
    // The rows are inserted with the February contract first, so picking the first later expiry in
    // store order would give the wrong one.
    auto row = [](const char* exp, const char* token, const char* sym) {
      return Document{{"Symbol", "NIFTY"},
                      {"Instrument Type", "FUTIDX"},
                      {"Expiry Date", exp},
                      {"Token", token},
                      {"Trading Symbol", sym}};
    };
    m.insert_one(row("2027-02-25", "35003", "NIFTY27FEBFUT"));
    m.insert_one(row("2026-12-29", "26000", "NIFTY26DECFUT"));
    m.insert_one(row("2027-01-28", "35002", "NIFTY27JANFUT"));
    m.insert_one(row("2026-11-27", "35000", "NIFTY26NOVFUT"));
    // This option expires before the January future. Without a match on the instrument type it
    // would be chosen as the next contract.
    m.insert_one(Document{{"Symbol", "NIFTY"},
                          {"Instrument Type", "OPTIDX"},
                          {"Expiry Date", "2027-01-07"},
                          {"Token", "40000"},
                          {"Trading Symbol", "NIFTY07JAN27C"}});
  }
  // The contract expires the day after the clock's date and the roll-over time of 09:30 has
  // passed, so the first tick at 10:00 rolls. The entry time of 10:30 keeps ordinary entries out
  // of the way, so whatever opens comes from the roll-over.
  Document rolling() {
    return with(
        with(with(with(with(scalp_doc(), "RolloverTF", true), "ExpiryDate", "2026-12-29"), "RolloverTime", "09:30:00"),
             "EntryTime", "10:30:00"),
        "Expirytype", "Weekly");
  }
};

// From 2026-12-29 the later futures are January and February, and January wins as the earlier. The
// record, the stored script and a Redis key for the new token all follow the move.
TEST_F(Roll, TheNextContractIsTheEarliestLaterExpiryAndOnlyThisScriptMoves) {
  master();
  // A second script on the same contract and for the same user, different in id and group. An
  // update keyed on the token alone would move it too.
  auto other = with(with(rolling(), "_id", core::ObjectId::from_hex("65a0c0ffee00000000000002")), "GroupN", int32_t{2});
  coll("NewScalpingScriptDetail").insert_one(other);
  auto rec = record(rolling());
  updatetokenExp(db_, r_, *rec);
  EXPECT_EQ(rec->Token, "35002");
  EXPECT_EQ(rec->Sym, Value("NIFTY27JANFUT"));
  EXPECT_EQ(rec->ExpiryDate, Value("2027-01-28"));
  EXPECT_EQ(r_.get("AST_NFO_35002"), std::optional<std::string>("True"));
  auto mine = stored();
  EXPECT_EQ(mine.at("Token"), Value("35002"));
  EXPECT_EQ(mine.at("Symbol"), Value("NIFTY27JANFUT"));
  EXPECT_EQ(mine.at("ExpiryDate"), Value("2027-01-28"));
  // Still the integer the document started with; a rolled script stores its token as a string, so
  // the type alone would show an unwanted write.
  EXPECT_EQ(stored("65a0c0ffee00000000000002").at("Token"), Value(int32_t{26000}));

  // No later contract: nothing moves.
  rec->ExpiryDate = Value("2027-02-25");
  // Token and expiry are set together to the last contract in the master, so the search for a
  // later one comes back empty.
  rec->Token = "35003";
  updatetokenExp(db_, r_, *rec);
  EXPECT_EQ(rec->Token, "35003");
}

// The roll-over takes two ticks here: the first closes the old position and moves the script, the
// second re-opens once the new token has a price. Opening at once would book entries at 0 and
// derive their levels from that.
TEST_F(Roll, ClosedTradesReopenOnTheNewContractOnceItHasAPrice) {
  master();
  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  report().insert_one(trade_row("2026.12.28 09:31:00", 100, 25));
  report().insert_one(trade_row("2026.12.28 09:29:00", 90, 10, "Close", 95));  // an earlier exit stays closed
  auto rec = record(rolling());
  ASSERT_EQ(rec->iLT, 2);
  live_price(26000, 95.0, 95.0, 95.1);
  TradeExecution(db_, r_, *rec, 95.0, 95.0, 95.1, coll("LivePrice"));
  // Rolled, but the new token has no price yet: nothing re-opened at 0.
  EXPECT_EQ(rec->Token, "35002");
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 0);

  live_price(35002, 110.0, 109.9, 110.1);
  clock_.set(india(2026, 12, 28, 10, 1));
  TradeExecution(db_, r_, *rec, 110.0, 109.9, 110.1, coll("LivePrice"));
  auto reopened = report().find(Document{{"Trade", "Open"}});
  ASSERT_EQ(reopened.size(), 2u);
  std::vector<std::string> names;
  for (auto& [k, v] : reopened[0]) names.push_back(k);
  // The fields are compared in order as well as by name, so adding or moving one in the re-opened
  // row has to be matched here.
  EXPECT_EQ(names, (std::vector<std::string>{"_id",          "Symbol",    "SN",      "ETime",     "EPrice",
                                             "ExitTime",     "ExitPrice", "MOTrade", "TradeType", "Quantity",
                                             "MOPnL",        "MCPnL",     "Trade",   "Target",    "SL",
                                             "Username",     "ScalpType", "GroupN",  "Planname",  "TradeExecution",
                                             "DeleteSignal", "Token",     "Dataid"}));
  EXPECT_EQ(reopened[0].at("Symbol"), Value("NIFTY27JANFUT"));
  EXPECT_EQ(reopened[0].at("EPrice"), Value(110.0));
  EXPECT_EQ(reopened[0].at("Target"), Value(125.0));  // 110 + (100 - 95) + 10
  // The old entry less the old exit, 100 - 95 = 5, is added to the new price, which gives a base
  // of 115. The target lies 10 above it and the stop 5 below, at 110, so the stop happens to equal
  // the new entry price.
  EXPECT_EQ(reopened[0].at("SL"), Value(110.0));
  EXPECT_EQ(reopened[0].at("Quantity"), Value(int32_t{50}));
  EXPECT_EQ(reopened[0].at("SN"), Value(int32_t{0}));
  EXPECT_EQ(reopened[1].at("SN"), Value(int32_t{1}));
  // The second trade carries 1 here, in line with its place in the re-opened ladder.
  EXPECT_EQ(reopened[1].at("MOTrade"), Value(int32_t{1}));
  EXPECT_EQ(reopened[1].at("MOPnL"), Value(0.0));
  EXPECT_EQ(reopened[1].at("Token"), Value("35002"));
  EXPECT_EQ(rec->iLT, 2);
  EXPECT_EQ(rec->Trade, 2);

  // The roll-over does not repeat on the new contract.
  TradeExecution(db_, r_, *rec, 110.0, 109.9, 110.1, coll("LivePrice"));
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 2);
}

// The record that closed the trades is gone before they could be re-opened, so the pending work
// must be found in the store by a new record. Finishing it must also remove it there, or another
// restart would open the trade a second time.
TEST_F(Roll, AReopenWaitingForAPriceOutlivesARestart) {
  master();
  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  auto rec = record(rolling());
  live_price(26000, 95.0, 95.0, 95.1);
  TradeExecution(db_, r_, *rec, 95.0, 95.0, 95.1, coll("LivePrice"));
  ASSERT_EQ(rec->Token, "35002");
  ASSERT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 0);

  // The service restarts before the new contract has a price: the record is built afresh from
  // the stored script, and the re-open the roll-over left waits in the store.
  Document sdata = stored();
  // The store holds the id as an ObjectId, while the record is built from a document with its hex
  // form.
  sdata.set("_id", sdata.at("_id").as_object_id().hex());
  auto again = std::make_shared<Newscalpclass>(sdata, db_);
  live_price(35002, 110.0, 109.9, 110.1);
  clock_.set(india(2026, 12, 28, 10, 1));
  TradeExecution(db_, r_, *again, 110.0, 109.9, 110.1, coll("LivePrice"));
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}, {"Symbol", "NIFTY27JANFUT"}}), 1);
  EXPECT_EQ(again->iLT, 1);
  EXPECT_EQ(coll("ScalpRollOver").count_documents(), 0);
}

// The price shift is the same as for a buy, 110 + (100 - 95) = 115, and the distances swap sides:
// the target lies 10 below at 105 and the stop 5 above at 120. The new token already has a price,
// so closing and re-opening happen in one tick.
TEST_F(Roll, SellSideLevelsMirror) {
  master();
  report().drop();
  auto sell = with(with(rolling(), "TType", "SELL"), "Targetselection", "Fixed Target");
  coll("Fixed Target_SELLTradeReport").insert_one(trade_row("2026.12.28 09:30:00", 100, 50, "Open", 0, "SELL"));
  auto rec = record(sell);
  live_price(35002, 110.0, 110.0, 110.0);
  TradeExecution(db_, r_, *rec, 95.0, 94.9, 95.0, coll("LivePrice"));
  auto reopened = coll("Fixed Target_SELLTradeReport").find(Document{{"Trade", "Open"}});
  ASSERT_EQ(reopened.size(), 1u);
  EXPECT_EQ(reopened[0].at("Target"), Value(105.0));
  EXPECT_EQ(reopened[0].at("SL"), Value(120.0));
}

// ---- Live mode against the broker stand-in -----------------------------------------------------------

class LiveExits : public BrokerTest {
 protected:
  core::mongo::Collection report() { return coll("Fixed Target_BUYTradeReport"); }
  // Opens the user's broker session first and then builds the record in live mode; with no session
  // an exit would send nothing.
  std::shared_ptr<Newscalpclass> live(Document doc) {
    session();
    return record(with(std::move(doc), "TradeExecution", "Live Trade"));
  }
  // The exec argument comes back as the Execution field of the order record, which is how tests
  // find a resting order again: Target for the ladder's exit, SL for its next entry.
  OrderArgs args(const Newscalpclass& o, double price, int64_t qty, std::string kind, std::string exec) {
    return order_args(o, Broradisdata(r_, o), price, qty, std::move(kind), "2026.12.28 09:30:00", std::move(exec));
  }
  static nlohmann::json body(const peers::broker_api::RecordedRequest& q) { return nlohmann::json::parse(q.body); }
  // A trade report row a live script entered.
  template <typename... Args>
  static Document live_trade(Args&&... args) {
    // The mode is written on the trade itself because an exit goes by how the trade was entered,
    // whatever the script's setting is by then.
    return with(trade_row(std::forward<Args>(args)...), "TradeExecution", "Live Trade");
  }
};

// The mode, and not the presence of a session, decides whether the broker is called. Both exit
// paths are tried, with pending orders configured, and the rows close in the store without a
// single request.
TEST_F(LiveExits, PaperScriptsSendNothingToTheBrokerThoughTheUserHasASession) {
  report().insert_one(trade_row("2026.12.28 09:30:00", 100, 50));
  report().insert_one(trade_row("2026.12.28 09:31:00", 99, 25));
  session();
  auto rec = record(with(scalp_doc(), "OrderType", "Pending"));
  HoldExitFun(db_, r_, *rec, 98.0, report().find().back());
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Close"}}), 2);
  report().insert_one(trade_row("2026.12.28 09:40:00", 99, 25));
  ExitAllPosition(db_, r_, *rec, 97.0);
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Close"}}), 3);
  EXPECT_TRUE(broker().requests().empty());
}

// Resting orders are cancelled first: a target sell left standing could fill after the exit and
// sell the position twice. The entries of 50 and 25 then leave as one order for 75, and both rows
// get the same exit price.
TEST_F(LiveExits, ExitAllCancelsRestingOrdersThenSendsOneOrderForTheWholeQuantity) {
  report().insert_one(live_trade("2026.12.28 09:30:00", 100, 50));
  report().insert_one(live_trade("2026.12.28 09:31:00", 99, 25));
  auto rec = live(with(scalp_doc(), "OrderType", "Pending"));
  ASSERT_TRUE(SellLOrder(db_, r_, *rec, args(*rec, 110, 75, "Sell", "Target")));
  ASSERT_TRUE(BuyLOrder(db_, r_, *rec, args(*rec, 95, 50, "Buy", "SL")));
  // Clears the placements of the two resting orders, so the counts below cover the exit alone.
  broker().clear_requests();
  ExitAllPosition(db_, r_, *rec, 101.0);
  EXPECT_EQ(sent("DELETE").size(), 2u);
  auto places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(body(places[0])["buy_sell"], "SELL");
  EXPECT_EQ(body(places[0])["qty"], 75);
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Close"}, {"ExitPrice", 101.0}}), 2);
  EXPECT_EQ(rec->iLT, 0);

  // A sell script without resting orders: no cancel, a buy.
  coll("NewScalpingScriptDetail").drop();
  // Goes into the sell report, which is where a script with TType SELL looks for its open entries.
  coll("Fixed Target_SELLTradeReport").insert_one(live_trade("2026.12.28 09:30:00", 100, 50, "Open", 0, "SELL"));
  auto sell = live(with(scalp_doc(), "TType", "SELL"));
  broker().clear_requests();
  ExitAllPosition(db_, r_, *sell, 99.0);
  EXPECT_TRUE(sent("DELETE").empty());
  places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(body(places[0])["buy_sell"], "BUY");
}

TEST_F(LiveExits, ExitAllBooksARestingOrderThatFilledBeforeItsCancelAndWaitsForOneThatMayStillStand) {
  namespace api = peers::broker_api;
  report().insert_one(live_trade("2026.12.28 09:30:00", 100, 50));
  auto rec = live(with(scalp_doc(), "OrderType", "Pending"));
  ASSERT_TRUE(SellLOrder(db_, r_, *rec, args(*rec, 110, 50, "Sell", "Target")));
  ASSERT_TRUE(BuyLOrder(db_, r_, *rec, args(*rec, 95, 25, "Buy", "SL")));

  // Both cancels are refused: the orders may still fill, so nothing is sold beside them.
  api::FaultSpec refuse;
  refuse.fault = api::Fault::Refuse;
  // One refusal for each of the two resting orders; the later exit can cancel normally again.
  refuse.count = 2;
  broker().inject(api::Endpoint::Cancel, refuse);
  broker().clear_requests();
  ExitAllPosition(db_, r_, *rec, 101.0);
  EXPECT_TRUE(sent("POST /api/orders/regular").empty());
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 1);

  // The re-entry order fills before the next cancel: the broker holds 75, the exit sells 75 and
  // the book closes the filled entry with the first.
  broker().set_price("26000", 95.0);
  broker().clear_requests();
  ExitAllPosition(db_, r_, *rec, 96.0);
  auto places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(body(places[0])["qty"], 75);
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Close"}, {"ExitPrice", 96.0}}), 2);
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 0);
  EXPECT_EQ(rec->iLT, 0);
}

// A refused exit leaves the position at the broker, so the rows and the open count stay. The
// script is discontinued, and since discontinuing tries an exit of its own, the single log entry
// shows that its failure does not start the whole thing again.
TEST_F(LiveExits, ARefusedExitLeavesTheTradesOpenAndDiscontinuesTheScriptOnce) {
  report().insert_one(live_trade("2026.12.28 09:30:00", 100, 50));
  report().insert_one(live_trade("2026.12.28 09:31:00", 99, 25));
  auto rec = live(scalp_doc());
  live_price(26000, 100.0, 99.9, 100.1);
  refuse_orders(4);  // the exit, and the discontinue's own exit, each with the adapter's retry
  ExitAllPosition(db_, r_, *rec, 99.9);
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 2);
  EXPECT_EQ(rec->iLT, 2);
  EXPECT_FALSE(util::truthy(rec->Trading));
  EXPECT_EQ(stored().at("Trading"), Value(false));
  EXPECT_EQ(coll("ClientPanelLog").count_documents(), 1);
  EXPECT_FALSE(r_.exists("DT_asha_26000_Fixed Target_1"));

  // Without a session nothing is sent and nothing is booked.
  r_.del("BS_asha");
  broker().clear_requests();
  ExitAllPosition(db_, r_, *rec, 99.9);
  EXPECT_TRUE(broker().requests().empty());
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 2);
}

// A sell ladder is closed by a buy for the sum of its entries, 50 + 100 = 150, after its resting
// target order is cancelled. The limit sent is set 1.5 % above the tick, while the book keeps the
// tick price of 110 as the exit.
TEST_F(LiveExits, HoldExitOfASellLadderBuysAtTheTickPrice) {
  auto sell_report = coll("Fixed Target_SELLTradeReport");
  sell_report.insert_one(live_trade("2026.12.28 09:30:00", 100, 50, "Open", 0, "SELL"));
  sell_report.insert_one(live_trade("2026.12.28 09:31:00", 105, 100, "Open", 0, "SELL"));
  auto rec = live(with(with(scalp_doc(), "TType", "SELL"), "OrderType", "Pending"));
  ASSERT_TRUE(BuyLOrder(db_, r_, *rec, args(*rec, 90, 150, "Buy", "Target")));
  broker().clear_requests();
  auto newest = sell_report.find(Document{{"EPrice", 105.0}});
  HoldExitFun(db_, r_, *rec, 110.0, newest.front());
  EXPECT_EQ(sent("DELETE").size(), 1u);
  auto places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 1u);
  EXPECT_EQ(body(places[0])["buy_sell"], "BUY");
  EXPECT_EQ(body(places[0])["qty"], 150);
  EXPECT_EQ(body(places[0])["limit_price"], 111.65);  // 110 + 1.5 %
  EXPECT_EQ(sell_report.count_documents(Document{{"Trade", "Close"}, {"ExitPrice", 110.0}}), 2);
  EXPECT_EQ(rec->iLT, 0);
}

// On the first call inside the window a carried ladder gets new orders: a sell for all 3 x 50 =
// 150 at the target and a buy for the next entry at the stop level. The old order has to be
// cancelled first, or the position would have two sells against it.
TEST_F(LiveExits, DayStartReplacesTheRestingOrdersOfACarriedDeliveryLadder) {
  for (int i = 0; i < 3; ++i) {
    auto row = live_trade("2026.12.24 10:0" + std::to_string(i) + ":00", 100 - i, 50);
    // The newest entry alone gets these levels, so 105.5 and 95 in the orders show that they come
    // from it and not from an older row.
    if (i == 2) {
      row.set("Target", 105.5);
      row.set("SL", 95.0);
    }
    report().insert_one(row);
  }
  auto rec =
      live(with(with(with(with(scalp_doc(), "ExitDay", "Delivery"), "StepUp", int32_t{1}), "IncrementType", "Addition"),
                "Incrementvalue", int32_t{1}));
  ASSERT_EQ(rec->iLT, 3);
  ASSERT_TRUE(SellLOrder(db_, r_, *rec, args(*rec, 104, 150, "Sell", "Target")));  // left from before a restart
  broker().clear_requests();
  r_.set("NSE_Open", "1");
  clock_.set(india(2026, 12, 28, 9, 16));
  // The next quantity is also reported on stdout, and the text is checked further down.
  testing::internal::CaptureStdout();
  EXPECT_TRUE(opentotrade(db_, *rec, r_));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec->FT, 1);
  EXPECT_EQ(sent("DELETE").size(), 1u);
  auto places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(body(places[0])["buy_sell"], "SELL");
  EXPECT_EQ(body(places[0])["limit_price"], 105.5);
  EXPECT_EQ(body(places[0])["qty"], 150);
  EXPECT_EQ(body(places[1])["buy_sell"], "BUY");
  EXPECT_EQ(body(places[1])["limit_price"], 95.0);
  EXPECT_EQ(body(places[1])["qty"], 200);  // 50 x (3 // 1 x 1 + 1)
  EXPECT_THAT(out, testing::HasSubstr("Delivery BUY: Current iLT=3, Calculated next quantity=200"));
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}, {"Order", "Open"}}).size(), 1u);
  // Once per session.
  broker().clear_requests();
  // FT is 1 by now, so a second call in the same session places nothing and cancels nothing;
  // otherwise each tick would replace the orders.
  EXPECT_TRUE(opentotrade(db_, *rec, r_));
  EXPECT_TRUE(broker().requests().empty());
}

// For a reverse ladder the orders rest on both sides as stops: one sell per entry, each at that
// entry's own stop, and one buy at the newest target that would add the next entry. Two entries
// therefore give three orders.
TEST_F(LiveExits, DayStartOfAReverseLadderRestsStopsOnTheSidesItReads) {
  auto rep = coll("Entry Wise SL_BUYTradeReport");
  rep.insert_one(live_trade("2026.12.24 10:00:00", 100, 50, "Open", 0, "BUY", 1, "NIFTY26DECFUT", "Entry Wise SL"));
  auto b = live_trade("2026.12.24 10:05:00", 110, 50, "Open", 0, "BUY", 1, "NIFTY26DECFUT", "Entry Wise SL");
  b.set("Target", 120.0);
  b.set("SL", 105.0);
  rep.insert_one(b);
  auto rec = live(with(with(scalp_doc(), "ExitDay", "Delivery"), "Targetselection", "Entry Wise SL"));
  ASSERT_EQ(rec->iLT, 2);
  r_.set("NSE_Open", "1");
  clock_.set(india(2026, 12, 28, 9, 16));
  testing::internal::CaptureStdout();
  EXPECT_TRUE(opentotrade(db_, *rec, r_));
  testing::internal::GetCapturedStdout();
  auto places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 3u);
  // A stop sell at each entry's stop loss ("SL"), then a stop buy at the newest target ("Target").
  EXPECT_EQ(body(places[0])["order_type"], "SL-M");
  EXPECT_EQ(body(places[0])["buy_sell"], "SELL");
  EXPECT_EQ(body(places[0])["sl_price"], 95.0);
  EXPECT_EQ(body(places[1])["sl_price"], 105.0);
  EXPECT_EQ(body(places[2])["buy_sell"], "BUY");
  EXPECT_EQ(body(places[2])["order_type"], "SL-M");
  EXPECT_EQ(body(places[2])["sl_price"], 120.0);
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}}).size(), 2u);
  EXPECT_EQ(order_records(Document{{"Execution", "Target"}}).size(), 1u);
}

// Both contracts have a price, so one tick runs the whole roll-over: a single sell of 50 + 25 = 75
// on the old contract, then a separate buy for each trade. Keeping the buys separate preserves the
// ladder's two rows and their sizes.
TEST_F(LiveExits, ALiveRollOverReopensOnlyWhatTheBrokerTook) {
  auto m = coll("Raroduviru_NFO");
  m.insert_one(Document{{"Symbol", "NIFTY"},
                        {"Instrument Type", "FUTIDX"},
                        {"Expiry Date", "2027-01-28"},
                        {"Token", "35002"},
                        {"Trading Symbol", "NIFTY27JANFUT"}});
  report().insert_one(live_trade("2026.12.28 09:30:00", 100, 50));
  report().insert_one(live_trade("2026.12.28 09:31:00", 100, 25));
  auto rec = live(
      with(with(with(with(scalp_doc(), "RolloverTF", true), "ExpiryDate", "2026-12-29"), "RolloverTime", "09:30:00"),
           "EntryTime", "10:30:00"));
  live_price(35002, 110.0, 110.0, 110.0);
  live_price(26000, 95.0, 95.0, 95.0);
  broker().clear_requests();
  TradeExecution(db_, r_, *rec, 95.0, 95.0, 95.0, coll("LivePrice"));
  auto places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 3u);  // the exit of 75, then one entry per re-opened trade
  EXPECT_EQ(body(places[0])["buy_sell"], "SELL");
  EXPECT_EQ(body(places[0])["qty"], 75);
  EXPECT_EQ(body(places[1])["buy_sell"], "BUY");
  EXPECT_EQ(body(places[1])["qty"], 50);
  EXPECT_EQ(body(places[2])["qty"], 25);
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}, {"Symbol", "NIFTY27JANFUT"}}), 2);
  EXPECT_EQ(rec->iLT, 2);
}

// With pending orders the roll-over does not end at the re-opened entries: the ladder's target and
// next entry must rest at the broker again, now under the new symbol, since the old position they
// belonged to is gone.
TEST_F(LiveExits, ARolledPendingLadderRestsItsOrdersOnTheNewContract) {
  auto m = coll("Raroduviru_NFO");
  m.insert_one(Document{{"Symbol", "NIFTY"},
                        {"Instrument Type", "FUTIDX"},
                        {"Expiry Date", "2027-01-28"},
                        {"Token", "35002"},
                        {"Trading Symbol", "NIFTY27JANFUT"}});
  report().insert_one(live_trade("2026.12.28 09:30:00", 100, 50));
  report().insert_one(live_trade("2026.12.28 09:31:00", 100, 25));
  auto rec = live(with(
      with(with(with(with(scalp_doc(), "RolloverTF", true), "ExpiryDate", "2026-12-29"), "RolloverTime", "09:30:00"),
           "EntryTime", "10:30:00"),
      "OrderType", "Pending"));
  live_price(35002, 110.0, 110.0, 110.0);
  live_price(26000, 95.0, 95.0, 95.0);
  broker().clear_requests();
  TradeExecution(db_, r_, *rec, 95.0, 95.0, 95.0, coll("LivePrice"));
  auto places = sent("POST /api/orders/regular");
  // The exit, the two re-opening entries, then the ladder's target order for the whole position
  // at the newest entry's target and its next entry at that entry's stop level.
  ASSERT_EQ(places.size(), 5u);
  EXPECT_EQ(body(places[3])["buy_sell"], "SELL");
  EXPECT_EQ(body(places[3])["qty"], 75);
  EXPECT_EQ(body(places[3])["limit_price"], 125.0);  // 110 + (100 - 95) + 10
  EXPECT_EQ(body(places[4])["buy_sell"], "BUY");
  EXPECT_EQ(body(places[4])["qty"], 50);
  // The next entry rests at the re-opened stop level, 110 + (100 - 95) - 5 = 110.
  EXPECT_EQ(body(places[4])["limit_price"], 110.0);
  EXPECT_EQ(order_records(Document{{"Execution", "Target"}, {"Order", "Open"}, {"Symbol", "NIFTY27JANFUT"}}).size(),
            1u);
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}, {"Order", "Open"}, {"Symbol", "NIFTY27JANFUT"}}).size(), 1u);
}

// The refusal comes after the old position has been closed, so the script ends flat: no open row,
// an open count of 0, trading switched off and one log entry. Booking the entry anyway would show
// a position the broker never took.
TEST_F(LiveExits, ARefusedRollOverEntryIsNotBooked) {
  auto m = coll("Raroduviru_NFO");
  m.insert_one(Document{{"Symbol", "NIFTY"},
                        {"Instrument Type", "FUTIDX"},
                        {"Expiry Date", "2027-01-28"},
                        {"Token", "35002"},
                        {"Trading Symbol", "NIFTY27JANFUT"}});
  report().insert_one(live_trade("2026.12.28 09:30:00", 100, 50));
  auto rec = live(
      with(with(with(with(scalp_doc(), "RolloverTF", true), "ExpiryDate", "2026-12-29"), "RolloverTime", "09:30:00"),
           "EntryTime", "10:30:00"));
  // Only the old token is priced, which splits the roll-over into two ticks so that the refusal
  // can be set up between them.
  live_price(26000, 95.0, 95.0, 95.0);
  // The exit goes through while the new contract has no price yet; its entry is then refused.
  TradeExecution(db_, r_, *rec, 95.0, 95.0, 95.0, coll("LivePrice"));
  ASSERT_EQ(rec->Token, "35002");
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 0);
  live_price(35002, 110.0, 110.0, 110.0);
  refuse_orders();
  TradeExecution(db_, r_, *rec, 110.0, 110.0, 110.0, coll("LivePrice"));
  EXPECT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 0);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_FALSE(util::truthy(rec->Trading));
  EXPECT_EQ(coll("ClientPanelLog").count_documents(), 1);
}

// Progress must be kept per trade: after the failure the first trade is open on the new contract
// and the second is not. A restart that took up the whole list again would buy 50 twice, and one
// that dropped it would lose the 25. Paper and live must agree on the rows and differ in the
// orders.
TEST_F(LiveExits, ARollOverStoppedBetweenTwoReopensReopensEachClosedTradeOnceAfterARestart) {
  for (const char* mode : {"Paper Trade", "Live Trade"}) {
    SCOPED_TRACE(mode);
    // Both modes use the same ids, keys and collections, so the second one needs everything from
    // the first removed.
    reset();
    broker().clear_requests();
    coll("Raroduviru_NFO")
        .insert_one(Document{{"Symbol", "NIFTY"},
                             {"Instrument Type", "FUTIDX"},
                             {"Expiry Date", "2027-01-28"},
                             {"Token", "35002"},
                             {"Trading Symbol", "NIFTY27JANFUT"}});
    report().insert_one(with(trade_row("2026.12.28 09:30:00", 100, 50), "TradeExecution", mode));
    report().insert_one(with(trade_row("2026.12.28 09:31:00", 100, 25), "TradeExecution", mode));
    session();
    auto rec = record(with(
        with(with(with(with(scalp_doc(), "RolloverTF", true), "ExpiryDate", "2026-12-29"), "RolloverTime", "09:30:00"),
             "EntryTime", "10:30:00"),
        "TradeExecution", mode));
    // The old position is closed; the new contract has no price yet, so the re-opens wait.
    live_price(26000, 95.0, 95.0, 95.0);
    TradeExecution(db_, r_, *rec, 95.0, 95.0, 95.0, coll("LivePrice"));
    ASSERT_EQ(rec->Token, "35002");
    ASSERT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 0);

    // The first trade is re-opened, then the store fails (the second trade's count, the fifth
    // aggregation of the report), and the service restarts.
    live_price(35002, 110.0, 110.0, 110.0);
    // The skip mode lets four aggregations of the report through and then fails each one after
    // them until it is switched off. The number is tied to how many aggregations a tick runs
    // before the second re-open; adding or removing one moves the point of failure.
    client_.database("admin").run_command(
        Document{{"configureFailPoint", "failCommand"},
                 {"mode", Document{{"skip", int32_t{4}}}},
                 {"data", Document{{"failCommands", core::Array{"aggregate"}},
                                   {"errorCode", int32_t{2}},
                                   {"namespace", db_.name() + ".Fixed Target_BUYTradeReport"}}}});
    clock_.set(india(2026, 12, 28, 10, 1));
    EXPECT_THROW(TradeExecution(db_, r_, *rec, 110.0, 110.0, 110.0, coll("LivePrice")), core::mongo::OperationFailure);
    // Has to come before the count that follows, because counting documents is itself an
    // aggregation on the report and would fail too.
    fail_store_off();
    // Exactly one trade open shows that the failure fell between the two re-opens, which is the
    // state the restart is meant to start from.
    ASSERT_EQ(report().count_documents(Document{{"Trade", "Open"}}), 1);
    Document sdata = stored();
    sdata.set("_id", sdata.at("_id").as_object_id().hex());
    auto again = std::make_shared<Newscalpclass>(sdata, db_);
    clock_.set(india(2026, 12, 28, 10, 2));
    TradeExecution(db_, r_, *again, 110.0, 110.0, 110.0, coll("LivePrice"));

    // Each closed trade re-opened once: 50 and 25, no second 50.
    auto open = report().find(Document{{"Trade", "Open"}, {"Symbol", "NIFTY27JANFUT"}});
    std::vector<Value> quantities;
    for (const auto& d : open) quantities.push_back(d.at("Quantity"));
    // Two entries in the original order, with the first one not repeated; the rows are read in
    // store order, so the sequence is checked too.
    EXPECT_EQ(quantities, (std::vector<Value>{Value(int32_t{50}), Value(int32_t{25})}));
    EXPECT_EQ(again->iLT, 2);
    EXPECT_EQ(coll("ScalpRollOver").count_documents(), 0);
    auto places = sent("POST /api/orders/regular");
    if (std::string(mode) == "Live Trade") {
      // The count runs across both records, before and after the restart, because the requests are
      // not cleared in between. A repeated buy of 50 would show up as a fourth order.
      ASSERT_EQ(places.size(), 3u);  // the exit of 75, then one entry per closed trade
      EXPECT_EQ(body(places[1])["qty"], 50);
      EXPECT_EQ(body(places[2])["qty"], 25);
    } else {
      EXPECT_TRUE(places.empty());
    }
  }
}

// A settings key that switches the script's mode or side while a trade is open: the trade leaves
// the way it was entered, and the new settings wait for the script's next entries.
TEST_F(LiveExits, AnOpenTradeExitsByItsOwnModeAndSideWhateverASettingsKeySwitched) {
  struct Case {
    const char* name;
    const char* entered;   // the trade's mode
    const char* settings;  // the US_ key's value
    const char* te;        // the script's settings after it
    const char* side;
    const char* sent;  // the exit order's side; empty: none
  };
  const Case cases[] = {
      {"live to paper", "Live Trade", "{'TradeExecution': 'Paper Trade'}", "Paper Trade", "BUY", "SELL"},
      {"paper to live", "Paper Trade", "{'TradeExecution': 'Live Trade'}", "Live Trade", "BUY", ""},
      {"buy to sell", "Live Trade", "{'TType': 'SELL'}", "Live Trade", "SELL", "SELL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    // The trade carries the mode it was entered with, and the settings key read later changes the
    // script and not this row.
    report().insert_one(with(trade_row("2026.12.28 09:30:00", 100, 50), "TradeExecution", c.entered));
    session();
    auto rec = record(with(scalp_doc(), "TradeExecution", c.entered));
    live_price(26000, 100.0, 99.9, 100.1);
    r_.set("US_asha_26000_Fixed Target_1", c.settings);
    // Reads the settings key, applies it to the record and the stored script and deletes it, so
    // the switch is in force before the exit below.
    DataUpdateReadScalp(db_, r_, *rec, 100.0, 99.9, 100.1);
    ASSERT_FALSE(r_.exists("US_asha_26000_Fixed Target_1"));
    broker().clear_requests();
    clock_.set(india(2026, 12, 28, 15, 20));  // past the exit time: the whole position exits
    TradeExecution(db_, r_, *rec, 100.0, 99.9, 100.1, coll("LivePrice"));
    auto places = sent("POST /api/orders/regular");
    // An empty string marks the case in which the trade was entered on paper: the script is live
    // by then, but there is no broker position to close, so no order may go out.
    if (*c.sent) {
      EXPECT_EQ(places.size(), 1u);
      for (const auto& q : places) {
        EXPECT_EQ(body(q)["buy_sell"], c.sent);
        EXPECT_EQ(body(q)["qty"], 50);
      }
    } else {
      EXPECT_TRUE(places.empty());
    }
    // Still the buy report and the bid of 99.9, even where the script has been switched to SELL:
    // the open trade is a buy and is sold at the bid.
    EXPECT_EQ(report().count_documents(Document{{"Trade", "Close"}, {"ExitPrice", 99.9}}), 1);
    EXPECT_EQ(rec->iLT, 0);
    EXPECT_EQ(rec->TE, Value(c.te));
    EXPECT_EQ(rec->TType, Value(c.side));
    // The new mode is kept in the store as well, so a record built later starts with it.
    EXPECT_EQ(stored().at("TradeExecution"), Value(c.te));
  }
}

}  // namespace
