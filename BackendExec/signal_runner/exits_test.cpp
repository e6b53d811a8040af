/*
 * Drives the exit paths against the fixture's database and a settable clock, then reads the
 * trades, event records and claims back. Target/stop-loss rows and limit groups are first fed in
 * directly, then through whole passes. Other tests plant claims as a killed run would leave them
 * and let resume_claims finish them. The live tests, built only with ENGINE_TEST_BROKER, also
 * count the orders that reach the test broker. Trades, claims and event records are tied together
 * by ids, which is how a repeated close is told from a new one.
 */
#include <thread>

#include "BackendExec/script_models/engine_io.h"
#include "BackendExec/graph_lists/views.h"
#include "BackendExec/signal_runner/testing/runner_fixture.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace signal_test {
namespace {

using signal_runner::process_pnl_limit_group;
using signal_runner::process_target_sl_row;
// Passed in as the time text to be stored on a close. The exit rules do not read it: they ask the
// clock, which the fixture starts at this same moment.
const std::string kNow = "2026.12.28 10:00:00";

// Each case opens a trade of its own, so neither a close nor a claim from an earlier case can
// affect a later one. The times sit around the fixture's 10:00:00: a DayExittime of 10:00:00 is
// due, 10:00:01 is not.
TEST_F(PaperTest, ExitDecisionTable) {
  struct Case {
    const char* what;
    Value greter;
    Value manual;
    const char* exit_day;
    const char* day_exit;
    const char* expiry;
    bool closes;
  } cases[] = {
      {"target reached", Value("Target"), Value(false), "Intraday", "15:00:00", "2026-12-31", true},
      {"stop reached", Value("SL"), Value(false), "Intraday", "15:00:00", "2026-12-31", true},
      {"other level word", Value("Both"), Value(false), "Intraday", "09:00:00", "2026-12-31", false},
      {"manual exit", Value(), Value(true), "Intraday", "15:00:00", "2026-12-31", true},
      {"intraday at its exit time", Value(), Value(false), "Intraday", "10:00:00", "2026-12-31", true},
      {"intraday before it", Value(), Value(false), "Intraday", "10:00:01", "2026-12-31", false},
      {"delivery before expiry", Value(), Value(false), "Delivery", "09:00:00", "2026-12-31", false},
      {"delivery on expiry day", Value(), Value(false), "Delivery", "09:00:00", "2026-12-28", true},
      {"no ExitDay", Value(), Value(false), nullptr, "09:00:00", "2026-12-31", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::ObjectId id = open_trade();
    Document row = with(with(with(target_row(id, c.greter), "ManuallyExit", c.manual), "DayExittime", c.day_exit),
                        "Expirydate", c.expiry);
    // The field is removed, not set to null, because exit_due looks it up as optional. Without it
    // no time rule applies, even though 09:00:00 has passed.
    row = c.exit_day ? with(row, "ExitDay", c.exit_day) : without(row, "ExitDay");
    process_target_sl_row(db_, r_, row, kNow);
    auto t = *coll("ChartingTradeReport").find_one(Document{{"_id", id}});
    EXPECT_EQ(t.at("Trade"), Value(c.closes ? "Close" : "Open"));
    if (c.closes) {
      // Both values come from the row by way of the claim's intent; run_close works out a PnL
      // itself only when the intent has none or a null one.
      EXPECT_EQ(t.at("PnL"), Value(550.0));
      EXPECT_EQ(t.at("ExitPrice"), Value(111.0));
    }
  }
}

TEST_F(PaperTest, TargetRowClosesItsOwnTradeOnce) {
  core::ObjectId a = open_trade(), b = open_trade();
  // The price is given as text to show that it is stored as the number 111.5.
  process_target_sl_row(db_, r_, with(target_row(b), "CPrice", "111.5"), kNow);
  // By now b is no longer Open, so this row ends at the trade lookup, and the price of the first
  // close stays.
  process_target_sl_row(db_, r_, target_row(b), kNow);
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", a}})->at("Trade"), Value("Open"));
  auto t = *coll("ChartingTradeReport").find_one(Document{{"_id", b}});
  EXPECT_EQ(t.at("Trade"), Value("Close"));
  EXPECT_EQ(t.at("ExitPrice"), Value(111.5));
  EXPECT_EQ(count("PaperTradeRecord"), 1);
  // Without this key the market gate is shut. The row for a would otherwise be due, so the gate
  // alone keeps that trade open.
  r_.del("NSE_Open");
  process_target_sl_row(db_, r_, target_row(a), kNow);
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", a}})->at("Trade"), Value("Open"));
}

// At a reached limit, a trade whose close fails holds back none of the user's other closes.
TEST_F(PaperTest, OneFailingCloseLeavesTheOtherLimitExitsToThePass) {
  core::ObjectId a = open_trade(), b = open_trade();
  Document row = limit_row(a, "PaperTrade", -500, 0);
  core::Array entries = row.at("OpenTradePrices").as_array();
  Document bad = entries[0].as_document(), second = bad;
  // An _id that is not an ObjectId makes close_open_trade throw before it reaches the store.
  bad.set("_id", "not an id");
  second.set("_id", b);
  // The bad entry goes first, so both good ones depend on the loop carrying on after a failure.
  row.set("OpenTradePrices", core::Array{Value(bad), entries[0], Value(second)});
  process_pnl_limit_group(db_, r_, "asha", "NSE_Future", {row}, kNow);
  for (const auto& id : {a, b})
    EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", id}})->at("Trade"), Value("Close"));
  EXPECT_EQ(count("PaperTradeRecord"), 2);
}

TEST_F(PaperTest, LimitClosesTheTradesOfTheModeThatReachedIt) {
  core::ObjectId paper = open_trade("PaperTrade");
  struct Case {
    const char* what;
    Document row;
    bool closes;
  } cases[] = {
      {"MaxProfit null", with(limit_row(paper, "PaperTrade", -500, 0), "MaxProfit", Value()), false},
      {"both limits 0", with(limit_row(paper, "PaperTrade", -500, 0), "MaxLoss", int32_t{0}), false},
      {"only live result beyond", limit_row(paper, "PaperTrade", 0, -900), false},
      {"other segment", with(limit_row(paper, "PaperTrade", -500, 0), "Segment", "Cash"), false},
      {"paper loss equal to the limit", limit_row(paper, "PaperTrade", -400, 0), true},
  };
  // The cases share one trade, so the single closing case has to come last; the ones before it
  // also show that the trade is still open. In "other segment" the limit is reached, but the
  // lookup asks for a Cash trade and finds none.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    process_pnl_limit_group(db_, r_, "asha", c.row.at("Segment").as_string(), {c.row}, kNow);
    EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", paper}})->at("Trade"),
              Value(c.closes ? "Close" : "Open"));
  }
  auto t = *coll("ChartingTradeReport").find_one(Document{{"_id", paper}});
  EXPECT_EQ(t.at("ExitPrice"), Value(90.0));
  // The trade's own PnL from its entry in OpenTradePrices, not the day result of -400 that reached
  // the limit.
  EXPECT_EQ(t.at("PnL"), Value(-500.0));
  EXPECT_EQ(count("PaperTradeRecord"), 1);
}

// A paper close killed between its closing update and its step: the take-over tells its own
// update apart and writes the event record once; a trade closed some other way gets none.
TEST_F(PaperTest, APaperCloseKilledAfterItsUpdateWritesItsEventRecordOnce) {
  coll("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 111.0}});
  core::ObjectId mine = open_trade(), other = open_trade();
  auto c = signal_runner::acquire_claim(db_, "asha", mine.hex(), "CLOSE",
                                        Document{{"CPrice", 111.0}, {"current_t", kNow}}, mine);
  ASSERT_TRUE(c);
  // Reproduces the moment after the closing update: the trade is closed and carries the claim's
  // record_id, while the claim's step still says "claimed". run_close compares that mark with its
  // claim to recognise its own work.
  coll("ChartingTradeReport")
      .update_one(Document{{"_id", mine}},
                  Document{{"$set", Document{{"Trade", "Close"}, {"OrderIntent", c->record_id}}}});
  signal_runner::acquire_claim(db_, "asha", other.hex(), "CLOSE", Document{{"CPrice", 111.0}, {"current_t", kNow}},
                               other);
  // Closed without the mark, as another path would leave it, so the take-over must not write an
  // event record for it.
  coll("ChartingTradeReport").update_one(Document{{"_id", other}}, Document{{"$set", Document{{"Trade", "Close"}}}});
  // Claims of the current run are not taken over; a different run value makes both look left
  // behind.
  coll("processed_charting_signals").update_many({}, Document{{"$set", Document{{"run", "gone"}}}});
  // Both claims count as taken over, although one of them ends as "not open".
  EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNow), 2);
  EXPECT_EQ(count("PaperTradeRecord"), 1);
  // The event record's _id is the claim's record_id, so writing it again would hit a duplicate
  // key, which insert_once accepts as already done.
  EXPECT_EQ(count("PaperTradeRecord", Document{{"_id", c->record_id}}), 1);
  EXPECT_EQ(claims(Document{{"unique_key", mine.hex()}})[0].at("outcome"), Value("closed"));
  EXPECT_EQ(claims(Document{{"unique_key", other.hex()}})[0].at("outcome"), Value("not open"));
  EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNow), 0);
}

// Seeded claims in each state a kill can leave, taken over by the next pass's recovery.
TEST_F(PaperTest, TakeOverFromEveryStep) {
  // Makes a claim look as if its run died at the given step. It matches on the key alone, which is
  // enough here because each key has one claim.
  auto dead = [&](const std::string& key, const std::string& step) {
    coll("processed_charting_signals")
        .update_one(Document{{"unique_key", key}}, Document{{"$set", Document{{"run", "gone"}, {"step", step}}}});
  };
  // Taken-over units act at this pass's price.
  coll("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 111.0}});
  // An entry killed right after its claim: finished from the start.
  Document row = entry_row();
  // The intent holds the whole signal row, so recovery can finish the entry without reading the
  // signal again.
  auto c1 = signal_runner::acquire_claim(db_, "asha", kSignal.hex(), "ENTRY",
                                         Document{{"row", row}, {"current_t", kNow}, {"CTime", "10:00:00"}});
  ASSERT_TRUE(c1);
  dead(kSignal.hex(), "claimed");
  // A close killed after the trade was closed, before its event record.
  core::ObjectId t2 = open_trade();
  auto c2 = signal_runner::acquire_claim(db_, "asha", t2.hex(), "CLOSE",
                                         Document{{"CPrice", 111.0}, {"PnL", 550.0}, {"current_t", kNow}}, t2);
  // The trade carries no mark, yet the close still completes: at step "closed" run_close skips the
  // open check and has only the event record left to write.
  coll("ChartingTradeReport").update_one(Document{{"_id", t2}}, Document{{"$set", Document{{"Trade", "Close"}}}});
  dead(t2.hex(), "closed");
  // A live close killed before its order left, nothing recorded: decided afresh (no session
  // here, so it waits for one).
  core::ObjectId t3 = open_trade("LiveTrade");
  signal_runner::acquire_claim(db_, "asha", t3.hex(), "CLOSE", Document{{"CPrice", 111.0}, {"current_t", kNow}}, t3);
  dead(t3.hex(), "ordering");
  // The same with the adapter's record of a taken order: the close is booked.
  core::ObjectId t4 = open_trade("LiveTrade");
  signal_runner::acquire_claim(db_, "asha", t4.hex(), "CLOSE", Document{{"CPrice", 111.0}, {"current_t", kNow}}, t4);
  dead(t4.hex(), "ordering");
  // The response is tied to the close by the trade's hex id and by Execution being "Exit". With
  // it, recovery books the close instead of deciding afresh as for t3.
  coll("TradeResponse").insert_one(Document{{"Reportid", t4.hex()}, {"Execution", "Exit"}, {"Order", "Open"}});
  // A close whose task failed, once its pause has passed.
  core::ObjectId t6 = open_trade();
  auto c6 = signal_runner::acquire_claim(db_, "asha", t6.hex(), "CLOSE",
                                         Document{{"CPrice", 111.0}, {"PnL", 550.0}, {"current_t", kNow}}, t6);
  signal_runner::fail_claim(db_, *c6, "store hiccup");
  // The four are the entry, t2, t3 and t4; t3 is counted even though it ends up released again.
  EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNow), 4);  // not yet: t6 waits for its pause
  // Eleven seconds is past the pause of a failed claim but short of the minute for which t3 was
  // released, so the next call finds t6 alone.
  clock_.advance(std::chrono::seconds(11));
  EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNow), 1);
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", t6}})->at("Trade"), Value("Close"));
  // A claim this run holds is not taken.
  core::ObjectId t5 = open_trade();
  // Its run value is left as it is, so the last resume_claims has to pass it by and its status
  // stays PROCESSING.
  signal_runner::acquire_claim(db_, "asha", t5.hex(), "CLOSE", Document{{"CPrice", 111.0}, {"current_t", kNow}}, t5);

  EXPECT_EQ(count("ChartingTradeReport", Document{{"Chartid", kSignal}, {"ETime", kNow}}), 1);
  EXPECT_EQ(count("PaperTradeRecord"), 3);  // the entry's, t2's and t6's
  auto status = [&](const std::string& k) { return claims(Document{{"unique_key", k}})[0].at("status"); };
  EXPECT_EQ(status(kSignal.hex()), Value("COMPLETED"));
  EXPECT_EQ(status(t2.hex()), Value("COMPLETED"));
  EXPECT_EQ(status(t3.hex()), Value("RELEASED"));
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", t3}})->at("Trade"), Value("Open"));
  EXPECT_EQ(status(t4.hex()), Value("COMPLETED"));
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", t4}})->at("Trade"), Value("Close"));
  // This is t4's record; t3 sent no order and so has none.
  EXPECT_EQ(count("LiveTradeRecord"), 1);
  EXPECT_EQ(status(t5.hex()), Value("PROCESSING"));
  // Nothing is taken twice.
  EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNow), 0);
  EXPECT_EQ(count("PaperTradeRecord"), 3);
}

// Passes over the target/stop-loss view as the builder defines it: a trade is never exited at a
// live price that is 0 or missing, and exits at its level once a price comes.
TEST_F(PaperTest, NoExitAtAPriceOfZeroOrNone) {
  // Creates a real view over the trades, so each pass works on rows computed from the current
  // LivePrice and not on prepared ones.
  db_.run_command(Document{{"create", "ChartingTargetSLView"},
                           {"viewOn", "ChartingTradeReport"},
                           {"pipeline", graph_lists::target_sl_pipeline()}});
  core::ObjectId buy = open_trade();
  core::ObjectId sell = open_trade();
  // Turns this trade into a SELL that gains as the price falls, with a target of 90 and a stop of
  // 0. A price of 0 would look like a target reached if it were taken at face value.
  coll("ChartingTradeReport")
      .update_one(Document{{"_id", sell}},
                  Document{{"$set", Document{{"TradeType", "SELL"}, {"Target", 90.0}, {"SL", int32_t{0}}}}});
  auto open = [&](const core::ObjectId& id) {
    return coll("ChartingTradeReport").find_one(Document{{"_id", id}})->at("Trade") == Value("Open");
  };
  // Covers an integer zero, a null and a floating-point zero, since the stored type can differ.
  for (Value price : {Value(int32_t{0}), Value(), Value(0.0)}) {
    SCOPED_TRACE(core::py::repr(price));
    // The last argument makes this an upsert: the first round creates the price row and later
    // rounds change it.
    coll("LivePrice")
        .update_one(Document{{"_id", int32_t{26000}}}, Document{{"$set", Document{{"Price", price}}}}, true);
    signal_runner::run_pass(db_, r_);
    EXPECT_TRUE(open(buy));
    EXPECT_TRUE(open(sell));
    // Nor from a row that carries such a price.
    signal_runner::process_target_sl_row(db_, r_, with(target_row(buy), "CPrice", price), kNow);
    EXPECT_TRUE(open(buy));
  }
  EXPECT_EQ(count("PaperTradeRecord"), 0);
  // 89.5 is below the sell's target of 90 and low enough to reach the buy's stop, so one price
  // closes both trades.
  coll("LivePrice").update_one(Document{{"_id", int32_t{26000}}}, Document{{"$set", Document{{"Price", 89.5}}}});
  signal_runner::run_pass(db_, r_);
  EXPECT_FALSE(open(sell));  // at its target
  EXPECT_FALSE(open(buy));   // at its stop
  // The exit is stored at the live price of 89.5, not at the target of 90.
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", sell}})->at("ExitPrice"), Value(89.5));
  EXPECT_EQ(count("PaperTradeRecord"), 2);
}

// Both ends of a trading window are exclusive to the second: NSE is shut at 9:15:00, open from
// 9:15:01 to 15:29:59 and shut again at 15:30:00. The exchange name is case-sensitive, as "mcx" is
// shut at 20:00 while MCX trades until 23:55.
TEST_F(PaperTest, WindowAndPacingTable) {
  struct Case {
    int h, m, s;
    const char* exc;
    bool open;
  } cases[] = {{9, 15, 0, "NSE", false}, {9, 15, 1, "NSE", true}, {15, 29, 59, "NSE", true}, {15, 30, 0, "NSE", false},
               {9, 0, 0, "MCX", false},  {9, 0, 1, "MCX", true},  {23, 54, 59, "MCX", true}, {23, 55, 0, "MCX", false},
               {20, 0, 0, "mcx", false}, {12, 0, 0, "CDS", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exc) + " " + std::to_string(c.h) + ":" + std::to_string(c.m));
    clock_.set(india(2026, 12, 28, c.h, c.m, c.s));
    EXPECT_EQ(signal_runner::opentotrade(r_, c.exc), c.open);
  }
  // Fractions of a second are dropped: 9:15:00.900 still counts as 9:15:00 and is shut.
  clock_.set(india(2026, 12, 28, 9, 15, 0) + std::chrono::milliseconds(900));
  EXPECT_FALSE(signal_runner::opentotrade(r_, "NSE"));
  // Despite its name this key gates MCX too: 20:00 is inside MCX hours, yet the answer is now
  // false.
  r_.del("NSE_Open");
  clock_.set(india(2026, 12, 28, 20, 0, 0));
  EXPECT_FALSE(signal_runner::opentotrade(r_, "MCX"));
  using std::chrono::milliseconds;
  // The long pause starts just after 15:35:00: that exact moment still gives 200 ms, one
  // microsecond later gives 30 s, and midnight returns to 200 ms.
  clock_.set(india(2026, 12, 28, 15, 35, 0));
  EXPECT_EQ(script_models::sleeptime_pause(), milliseconds(200));
  clock_.set(india(2026, 12, 28, 15, 35, 0) + std::chrono::microseconds(1));
  EXPECT_EQ(script_models::sleeptime_pause(), milliseconds(30000));
  clock_.set(india(2026, 12, 29, 0, 0, 0));
  EXPECT_EQ(script_models::sleeptime_pause(), milliseconds(200));
  coll("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 101.5}});
  // The token is text while the stored _id is an integer, so checkprice has to convert it to find
  // the row.
  EXPECT_EQ(signal_runner::checkprice(Value("26000"), coll("LivePrice")), Value(101.5));
  // An unknown token gives 0 and no error; the closing code treats 0 as having no price and leaves
  // the trade open.
  EXPECT_EQ(signal_runner::checkprice(Value(int32_t{26001}), coll("LivePrice")), Value(int32_t{0}));
  EXPECT_ANY_THROW(signal_runner::checkprice(Value("abc"), coll("LivePrice")));
  // A closed gate: the pass reads nothing and pauses 1 s.
  EXPECT_EQ(signal_runner::run_pass(db_, r_), milliseconds(1000));
}

#ifdef ENGINE_TEST_BROKER
// An exit signal, a target row and a limit group go for the same live trade at once. The close
// claim lets one of them send the order, and the others return without acting.
TEST_F(LiveTest, ThreeClosersOfOneTradeGiveOneOrder) {
  session();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Requests are cleared each round, so the order count below is per round, while
    // LiveTradeRecord keeps growing and is compared with round + 1.
    broker().clear_requests();
    core::ObjectId id = open_trade("LiveTrade");
    // A new signal id per round keeps the previous round's claim from blocking this exit signal.
    core::ObjectId sig = core::ObjectId::generate();
    coll("ChartingPlatform").insert_one(Document{{"_id", sig}, {"Trading", true}});
    std::vector<std::thread> ts;
    ts.emplace_back([&] { entry(with(with(entry_row(), "TType", "BUYEXIT"), "Chartid", sig)); });
    ts.emplace_back([&] { process_target_sl_row(db_, r_, target_row(id), kNow); });
    ts.emplace_back(
        [&] { process_pnl_limit_group(db_, r_, "asha", "NSE_Future", {limit_row(id, "LiveTrade", 0, -500)}, kNow); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(sent("POST /api/orders/regular").size(), 1u);
    EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", id}})->at("Trade"), Value("Close"));
    EXPECT_EQ(count("LiveTradeRecord"), round + 1);
  }
}

TEST_F(LiveTest, RefusedExitLeavesTheTradeOpenAndIsTriedAgainAfterAMinute) {
  session();
  core::ObjectId id = open_trade("LiveTrade");
  refuse_orders();
  process_target_sl_row(db_, r_, target_row(id), kNow);
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", id}})->at("Trade"), Value("Open"));
  // For a live close the event record is part of the booking that goes with the order, so a
  // refused order leaves none.
  EXPECT_EQ(count("LiveTradeRecord"), 0);
  // The claim was released with a pause of a minute, so this call cannot acquire it and sends
  // nothing.
  process_target_sl_row(db_, r_, target_row(id), kNow);
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 2u);  // one order and the router's one retry
  clock_.advance(std::chrono::seconds(61));
  process_target_sl_row(db_, r_, target_row(id), kNow);
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", id}})->at("Trade"), Value("Close"));
  EXPECT_EQ(count("LiveTradeRecord"), 1);
}

TEST_F(LiveTest, TheTradesModeDecidesTheOrder) {
  session();
  core::ObjectId paper = open_trade("PaperTrade");
  // A broker session exists here, so it is the trade's PaperTrade mode that keeps an order from
  // being sent.
  process_target_sl_row(db_, r_, target_row(paper), kNow);
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 0u);
  EXPECT_EQ(count("PaperTradeRecord"), 1);
  // Removes the user's broker session. A live trade must then stay open here, because its position
  // is still open at the broker.
  r_.del("BS_asha");
  core::ObjectId live = open_trade("LiveTrade");
  process_target_sl_row(db_, r_, target_row(live), kNow);
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", live}})->at("Trade"), Value("Open"));
  EXPECT_EQ(count("LiveTradeRecord"), 0);
}
#endif

}  // namespace
}  // namespace signal_test

namespace signal_test {
namespace {

// The loop's phases over stored rows (collections standing in for the three views): each phase
// runs, a bad row is skipped alone, and every signal row is copied to the execution log.
TEST_F(PaperTest, OnePassRunsEveryPhase) {
  core::ObjectId hit = open_trade(), limited = open_trade();
  coll("ChartingTradesView").insert_one(entry_row());
  // Lacks Segment, so it opens no trade, yet it must still reach the execution log, with its own
  // SignalId kept.
  coll("ChartingTradesView").insert_one(with(without(entry_row(), "Segment"), "SignalId", "kept-id"));
  coll("ChartingTargetSLView").insert_one(target_row(hit));
  coll("ChartingTargetSLView").insert_one(without(target_row(core::ObjectId::generate()), "Username"));
  // A day result of -450 is past the fixture's loss limit, so the limit phase closes this trade.
  coll("ChartingPnlReport").insert_one(limit_row(limited, "PaperTrade", -450, 0));
  EXPECT_EQ(signal_runner::run_pass(db_, r_), std::chrono::milliseconds(200));
  EXPECT_EQ(count("ChartingTradeReport", Document{{"Chartid", kSignal}, {"ETime", "2026.12.28 10:00:00"}}), 1);
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", hit}})->at("Trade"), Value("Close"));
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", limited}})->at("Trade"), Value("Close"));
  auto log = coll("ChartingExecutionLog").find();
  ASSERT_EQ(log.size(), 2u);
  // A row without a SignalId is given one in the log: 36 characters with a 4 at index 14, the text
  // form of a version 4 UUID.
  EXPECT_EQ(log[0].at("SignalId").as_string().size(), 36u);
  EXPECT_EQ(log[0].at("SignalId").as_string()[14], '4');
  EXPECT_EQ(log[1].at("SignalId"), Value("kept-id"));
  // One each for the new entry, the target close and the limit close.
  EXPECT_EQ(count("PaperTradeRecord"), 3);
  // The next pass finds every unit claimed: nothing more is written but the log copies.
  signal_runner::run_pass(db_, r_);
  EXPECT_EQ(count("PaperTradeRecord"), 3);
  // Both signal rows are logged again, taking the count from 2 to 4, because copying to the log
  // does not depend on winning a claim.
  EXPECT_EQ(count("ChartingExecutionLog"), 4);
}

}  // namespace
}  // namespace signal_test
