// Lot exits, whole exits and the control keys.
#include <gtest/gtest.h>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/testing/golden_fixture.h"
#include "BackendExec/script_models/testing/broker_world.h"
#include "core/py/py.h"

namespace rr = reversal_runner;
using core::Document;
using core::Value;
using golden_test::GoldenTest;
using golden_test::view_row;
using golden_test::with;

namespace {

// The name is the STG text of these rows followed by _TradeReport. plain_trade_collection accepts
// just that form, so under another name the square-off tests would not reach the marking and
// dropping of trades.
const char* kColl = "MomentumPicker_TradeReport";
const char* kScripts = "GoldenStretegyScriptDetail";

// A stored three-lot CE trade of u7 with lot sizes 50/50/25.
Document trade_doc(const std::string& mode) {
  // The third lot gets its own size so that an order quantity shows which lots were sold: 50 + 50
  // + 25 = 125 for the whole trade, 75 once a lot of 50 is gone, 25 for the last lot alone.
  Document d = rr::golden_trade_document(with(view_row(), "TradeExecution", mode), "CE", "2026.12.28 09:16:00", 0, 3);
  d.set("LotSize3", Value(int32_t{25}));
  return d;
}

// The TGSL_ExitViewGolden row of a stored trade.
Document exit_row(Document t, const std::string& status, double price) {
  t.set("statusofExit", Value(status));
  t.set("OptionPrice", Value(price));
  // The quantity is that of the first unmarked lot, tested in order. With lots 1 and 2 marked it
  // is LotSize3 whatever Lot3SOE holds, so for a fully exited trade the caller has to clear
  // ExitQuantity itself.
  const char* q = t.at("Lot1SOE").is_null() ? "LotSize1" : t.at("Lot2SOE").is_null() ? "LotSize2" : "LotSize3";
  t.set("ExitQuantity", t.at(q));
  return t;
}

Document script_doc(const std::string& mode) {
  Document d = view_row();
  // These fields belong to the view's row and not to the stored script; control_row puts TRColl,
  // LTdf and CPrice back.
  for (const char* f : {"iLT", "iTR", "TotalPnL", "LastStatus", "LTdf", "CPrice", "TRColl"}) d.erase(f);
  d.set("TradeExecution", Value(mode));
  d.set("Target value", Value(10.0));
  d.set("SL value", Value(5.0));
  d.set("SEDate", Value("2027-01-31"));
  d.set("WorkingDay", Value(core::Array{Value("Monday")}));
  d.set("strategytype", Value("Percentage"));
  d.set("Entry Time", Value("09:15:00"));
  d.set("DepthofStrike", Value(int32_t{0}));
  return d;
}

// The exit tests store a script and its trade through setup, run an exit on a row derived from
// them and read the trade back with stored(). Rows are copies: one built before an exit keeps its
// old content, which some tests use to replay a stale row.
class Exits : public GoldenTest {
 protected:
  // Dereferences the result of find_one, so the collection must hold a trade.
  Document stored() { return *coll(kColl).find_one(Document{}); }
  // Starts a case with an empty database, an empty Redis and a broker without faults. Placements
  // and errors_ are not reset, which is why tests compare against an order count taken earlier and
  // clear errors_ themselves.
  void setup(const std::string& mode, const Document& t) {
    db_.drop();
    r_.flushdb();
    out_.clear();
    broker().clear_faults();
    coll(kScripts).insert_one(script_doc(mode));
    coll(kColl).insert_one(t);
    // The session comes last because flushdb would wipe it. Paper mode gets none, so a paper case
    // that wants one has to call session itself.
    if (mode == "Live Trade") session("u7");
  }
};

// lot_step needs only a row, no database or broker. It picks the first lot without a mark and
// combines the previous mark with the new status: BTarget on lot 1 followed by STarget means lot
// 2, with Target3 as the next target and SL1 as the stop.
TEST_F(Exits, LotStepTable) {
  struct Case {
    Value l1, l2, l3;
    const char* status;
    // 0 when no lot is left to exit, as in the last row.
    int lot;
    // The name of a trade field and not a price: with Target2 here the lot exit copies the trade's
    // Target2 into FinalTarget. stop does the same for FinalSL.
    const char* target;
    const char* stop;
    const char* message;
  };
  // A default Value is null, which is how an unsold lot is stored.
  const Value open;
  const Case cases[] = {
      {open, open, open, "BTarget", 1, "Target2", "SL1", "set for Lot 1.1"},
      {open, open, open, "SStoploss", 1, "Target1", "SL2", "set for Lot 1.2"},
      {open, open, open, "ExitTime", 1, "", "", "set for Lot 1.3"},
      {Value("BTarget"), open, open, "STarget", 2, "Target3", "SL1", "set for Lot 2.1"},
      {Value("BTarget"), open, open, "BStoploss", 2, "Target2", "SL2", "set for Lot 2.2"},
      {Value("BStoploss"), open, open, "BTarget", 2, "Target2", "SL2", "set for Lot 3.1"},
      {Value("BStoploss"), open, open, "BStoploss", 2, "Target1", "SL3", "set for Lot 3.2"},
      {Value("BTarget"), open, open, "ExitTime", 2, "", "", "set for Exit time "},
      {Value("ExitTime"), open, open, "BTarget", 2, "", "", "set for Exit time "},  // never left unmarked
      {Value("BTarget"), Value("ExitTime"), open, "BStoploss", 3, "", "", "set for 4 "},
      {Value("BTarget"), Value("BTarget"), Value("ExitTime"), "BTarget", 0, "", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The cases carry no name, so a failure is located by its row number, counted from 1.
    SCOPED_TRACE("row " + std::to_string(++n));
    Document row{{"statusofExit", c.status}, {"Lot1SOE", c.l1}, {"Lot2SOE", c.l2}, {"Lot3SOE", c.l3}};
    rr::LotStep s = rr::lot_step(row);
    EXPECT_EQ(s.lot, c.lot);
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.stop, c.stop);
    EXPECT_EQ(s.message, c.message);
  }
}

// Each case exits lot 1 once. A paper exit is booked without an order, a live one is booked only
// when the broker accepts it, and a refusal also stops the script.
TEST_F(Exits, LotExitPaperAndLive) {
  enum class Broker { Accept, Refuse, NoSession };
  struct Case {
    const char* name;
    const char* mode;
    Broker broker;
    const char* status;
    // marked means that Lot1SOE was written, closed that Trade became Close, and discontinued that
    // the script's Trading went false and its DT_ key was set.
    bool marked, closed, discontinued;
    size_t sales;
  };
  // ExitTime closes the paper trade in one step, while the live trade stays open after it because
  // only one of its three lots was sold.
  const Case cases[] = {
      {"paper target", "Paper Trade", Broker::Accept, "BTarget", true, false, false, 0},
      {"paper exit time closes", "Paper Trade", Broker::Accept, "ExitTime", true, true, false, 0},
      {"live target accepted", "Live Trade", Broker::Accept, "BTarget", true, false, false, 1},
      {"live exit time, one lot", "Live Trade", Broker::Accept, "ExitTime", true, false, false, 1},
      {"live refused", "Live Trade", Broker::Refuse, "BTarget", false, false, true, 1},
      {"live without session", "Live Trade", Broker::NoSession, "BTarget", false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document t = trade_doc(c.mode);
    setup(c.mode, t);
    // Has to follow setup, which creates the session for the live mode.
    if (c.broker == Broker::NoSession) r_.del("BS_u7");
    if (c.broker == Broker::Refuse) fault(peers::broker_api::Fault::Refuse);
    const size_t before = placements().size();
    // True is expected even after a refusal or without a session, so the return value does not
    // tell whether the lot was sold.
    EXPECT_TRUE(rr::ContReversalTrades(ctx_, exit_row(stored(), c.status, 150)));
    Document d = stored();
    // A refusal may be asked again by the adapter: count "any" there.
    if (c.broker == Broker::Refuse) EXPECT_GT(placements().size(), before);
    else EXPECT_EQ(placements().size() - before, c.sales);
    if (c.sales == 1 && c.broker == Broker::Accept) {
      // Lot 1 holds 50, so the order must carry 50 and not the 125 of the whole trade.
      EXPECT_NE(placements().back().body.find("50"), std::string::npos);
    }
    EXPECT_EQ(!d.at("Lot1SOE").is_null(), c.marked);
    if (c.marked) {
      EXPECT_EQ(d.at("Lot1SOE"), Value(c.status));
      EXPECT_EQ(d.at("Lot1ExP"), Value(150.0));
      // This exact match needs the fixture's clock to stand at 09:20:00 during the call.
      EXPECT_EQ(d.at("Lot1ExTime"), Value("2026.12.28 09:20:00"));
      // An ExitTime step names no new target or stop, so the levels are compared for BTarget
      // alone.
      if (std::string(c.status) == "BTarget") {
        EXPECT_EQ(d.at("FinalTarget"), t.at("Target2"));
        EXPECT_EQ(d.at("FinalSL"), t.at("SL1"));
      }
    } else {
      // An unsold lot must leave the levels as they were, or the trade would be watched against
      // those of a step that did not happen.
      EXPECT_EQ(d.at("FinalTarget"), t.at("FinalTarget"));
    }
    EXPECT_EQ(d.at("Trade"), Value(c.closed ? "Close" : "Open"));
    if (c.closed) {
      EXPECT_EQ(d.at("ExitPrice"), Value(150.0));
    }
    auto script = coll(kScripts).find_one(Document{});
    EXPECT_EQ(script->at("Trading"), Value(!c.discontinued));
    // control_keys reads this same key as a request to discontinue, so a refusal also leaves work
    // for a later control cycle.
    EXPECT_EQ(r_.exists("DT_u7_NIFTY_MomentumPicker_G2"), c.discontinued);
  }
}

TEST_F(Exits, LotExitLiveToTheLastLotAndEdgeLots) {
  // Exit time, premium inside the band: three calls, one lot sold each, closed by the third.
  setup("Live Trade", trade_doc("Live Trade"));
  const size_t before = placements().size();
  // stored() has to be read inside the loop: each row must see the previous mark to move on from
  // LotSize1 to LotSize2 and LotSize3. A row built once would offer lot 1 three times.
  for (int i = 0; i < 3; ++i) rr::ContReversalTrades(ctx_, exit_row(stored(), "ExitTime", 140));
  Document d = stored();
  EXPECT_EQ(placements().size() - before, 3u);
  EXPECT_EQ(d.at("Trade"), Value("Close"));
  // This is lot_step's message for lot 3, so it shows that the third call reached the last lot.
  EXPECT_TRUE(printed("set for 4 "));

  // All lots marked while open: closes without a sale.
  Document t = trade_doc("Live Trade");
  for (const char* f : {"Lot1SOE", "Lot2SOE", "Lot3SOE"}) t.set(f, Value("BTarget"));
  setup("Live Trade", t);
  const size_t n = placements().size();
  Document row = exit_row(stored(), "BTarget", 150);
  // exit_row has filled in LotSize3 although that lot is marked; null takes its place.
  row.set("ExitQuantity", Value());
  rr::ContReversalTrades(ctx_, row);
  EXPECT_EQ(placements().size(), n);
  EXPECT_EQ(stored().at("Trade"), Value("Close"));

  // A lot of size 0 is marked without an order.
  t = trade_doc("Live Trade");
  // With lot 1 marked the turn falls to lot 2, whose size is 0. The earlier n still serves as the
  // baseline, since no order has been expected after it was taken.
  t.set("Lot1SOE", Value("BTarget"));
  t.set("LotSize2", Value(int32_t{0}));
  setup("Live Trade", t);
  rr::ContReversalTrades(ctx_, exit_row(stored(), "BTarget", 150));
  EXPECT_EQ(placements().size(), n);
  EXPECT_EQ(stored().at("Lot2SOE"), Value("BTarget"));

  // A script switched off or retired since entry keeps its position managed until flat; a
  // refused sale does not discontinue it again.
  for (const char* off : {"Trading", "DeleteSignal"}) {
    for (bool refuse : {false, true}) {
      SCOPED_TRACE(std::string(off) + (refuse ? ", refused" : ""));
      setup("Live Trade", trade_doc("Live Trade"));
      // One expression serves both switches: it gives false for Trading and true for DeleteSignal.
      coll(kScripts).update_one(Document{},
                                Document{{"$set", Value(Document{{off, std::string(off) == "DeleteSignal"}})}});
      if (refuse) fault(peers::broker_api::Fault::Refuse);
      const size_t sent = placements().size();
      rr::ContReversalTrades(ctx_, exit_row(stored(), "BStoploss", 110));
      EXPECT_GT(placements().size(), sent);
      // Lot 1 must be unmarked exactly when the sale was refused.
      EXPECT_EQ(stored().at("Lot1SOE").is_null(), refuse);
      EXPECT_FALSE(r_.exists("DT_u7_NIFTY_MomentumPicker_G2"));
    }
  }
}

// Declared ahead because the next test builds whole-exit rows before the definition further down.
Document control_row(const GoldenTest&, const Document& script, std::vector<Document> trades, Value price);

// A live sale is sent once and booked once: its answer lost, its booking failed, or no price.
TEST_F(Exits, ALiveSaleIsSentOnceAndBookedOnce) {
  namespace api = peers::broker_api;
  // LostAnswer leaves an order at the broker whose result is unknown here, BookingFails leaves a
  // sale without its mark in the database, and NoPrice has to stop before an order is sent.
  enum class Fault { LostAnswer, BookingFails, NoPrice };
  struct Case {
    const char* name;
    Fault fault;
    bool whole_exit;  // ExitFunction, else the lot exit
  };
  const Case cases[] = {{"lot sale, answer lost", Fault::LostAnswer, false},
                        {"lot sale, booking fails", Fault::BookingFails, false},
                        {"lot sale at price 0", Fault::NoPrice, false},
                        {"whole exit, answer lost", Fault::LostAnswer, true},
                        {"whole exit, booking fails", Fault::BookingFails, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup("Live Trade", trade_doc("Live Trade"));
    // A new OrderStep per case separates it from the previous case's orders; both attempts and
    // settle() then work on this one.
    ctx_.orders = std::make_shared<script_models::OrderStep>(db_, r_, rr::kOrderEngine);
    const size_t before = placements().size();
    if (c.fault == Fault::LostAnswer) {
      api::FaultSpec lost;
      lost.fault = api::Fault::LoseAnswer;
      lost.stall = std::chrono::milliseconds(0);
      broker().inject(api::Endpoint::Place, lost);
      // With the order book dropped as well, the lost order cannot be looked up, so the sale has
      // to stay unsettled until clear_faults.
      api::FaultSpec blind;
      blind.fault = api::Fault::Drop;
      blind.count = -1;
      broker().inject(api::Endpoint::OrderBook, blind);
    }
    // Only updates of the trade collection are made to fail, so the order can go out while its
    // booking cannot.
    if (c.fault == Fault::BookingFails)
      script_test::BrokerWorld::fail_writes(client_, core::Array{Value("update")}, 4, golden_test::kDb + "." + kColl);
    const double price = c.fault == Fault::NoPrice ? 0.0 : 110.0;
    auto attempt = [&] {
      if (c.whole_exit) {
        // An unsettled sale is reported as Waiting, like a missing price, so a square-off would
        // keep its key and ask again.
        EXPECT_EQ(
            rr::ExitFunction(ctx_, control_row(*this, *coll(kScripts).find_one(Document{}), {stored()}, Value(price))),
            rr::ExitOutcome::Waiting);
      } else {
        rr::ContReversalTrades(ctx_, exit_row(stored(), "BStoploss", price));
      }
    };
    attempt();
    // Writes work again before the second attempt, so what keeps it from selling twice is the
    // pending order and not a failing database.
    script_test::BrokerWorld::writes_ok(client_);
    attempt();  // the unchanged row comes back before the order is settled
    // Neither attempt may mark the lot while the sale is unsettled; the mark has to come from
    // settle().
    EXPECT_TRUE(stored().at("Lot1SOE").is_null());
    broker().clear_faults();
    ctx_.orders->settle();
    const Document d = stored();
    // Without a price no order was sent, so settle() has nothing to book.
    if (c.fault == Fault::NoPrice) {
      EXPECT_EQ(placements().size(), before);
      EXPECT_TRUE(d.at("Lot1SOE").is_null());
      continue;
    }
    // One order in total over both attempts and the settling.
    EXPECT_EQ(placements().size() - before, 1u);
    // The whole exit derives this status itself, 110 being below the entry of 130; the lot exit
    // takes it from the row.
    EXPECT_EQ(d.at("Lot1SOE"), Value("BStoploss"));
    // A lot sale leaves lots 2 and 3 unsold, so the trade stays open.
    EXPECT_EQ(d.at("Trade"), Value(c.whole_exit ? "Close" : "Open"));
  }
}

// The control view's row of the stored script and its open trades.
Document control_row(const GoldenTest&, const Document& script, std::vector<Document> trades, Value price) {
  Document row = script;
  row.set("TRColl", Value(kColl));
  core::Array a;
  for (auto& t : trades) a.push_back(Value(t));
  row.set("LTdf", Value(a));
  // With a token the price is read from ExitOptionPrice. A test that erases it gets a trade-view
  // row, where the trade's own LivePrice counts.
  row.set("exit_token", trades.empty() ? Value() : Value(int32_t{35001}));
  row.set("ExitOptionPrice", price);
  row.set("CPrice", Value(24510.5));
  return row;
}

// ExitFunction derives the status from trade type, option type and the price against the entry of
// 130. In these rows the letter follows the option, B for CE and S for PE, and the word follows
// the gain: BUY PE at 200 gains and gives STarget, SELL PE at 200 loses and gives SStoploss.
TEST_F(Exits, ExitFunctionStatusAndLots) {
  struct Case {
    const char* name;
    const char* trade_type;
    const char* option;
    double price;
    const char* status;
  };
  const Case cases[] = {
      {"buy ce down", "BUY", "CE", 100, "BStoploss"},
      {"buy ce up", "BUY", "CE", 200, "BTarget"},
      {"buy pe up", "BUY", "PE", 200, "STarget"},
      {"sell pe down", "SELL", "PE", 100, "STarget"},
      {"sell pe up", "SELL", "PE", 200, "SStoploss"},
      {"sell ce down", "SELL", "CE", 100, "BTarget"},
      {"equal", "BUY", "CE", 130, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document t = trade_doc("Paper Trade");
    t.set("TradeType", Value(c.trade_type));
    t.set("Option Type", Value(c.option));
    setup("Paper Trade", t);
    Document row = control_row(*this, script_doc("Paper Trade"), {stored()}, Value(c.price));
    EXPECT_EQ(rr::ExitFunction(ctx_, row), rr::ExitOutcome::Done);
    Document d = stored();
    EXPECT_EQ(d.at("statusofExit"), Value(c.status));
    // A whole exit marks the lots that are still open, so the last lot carries the status too.
    EXPECT_EQ(d.at("Lot3SOE"), Value(c.status));
    EXPECT_EQ(d.at("Trade"), Value("Close"));
    // ExFPrice comes from the row's CPrice, not from the option price.
    EXPECT_EQ(d.at("ExFPrice"), Value(24510.5));
  }
  struct LotCase {
    const char* name;
    Value l1, l2, l3;
    // The sum of the unmarked lots. With lot 2 alone marked it is 50 + 25 = 75, so the marks need
    // not be in order.
    int32_t qty;
  };
  const LotCase lots[] = {
      {"none exited", Value(), Value(), Value(), 125},
      {"lot 1 exited", Value("BTarget"), Value(), Value(), 75},
      {"lots 1 and 2", Value("BTarget"), Value("BTarget"), Value(), 25},
      {"out of order", Value(), Value("BTarget"), Value(), 75},
  };
  for (const LotCase& c : lots) {
    SCOPED_TRACE(c.name);
    Document t = trade_doc("Live Trade");
    t.set("Lot1SOE", c.l1);
    t.set("Lot2SOE", c.l2);
    t.set("Lot3SOE", c.l3);
    setup("Live Trade", t);
    const size_t before = placements().size();
    Document row = control_row(*this, script_doc("Live Trade"), {stored()}, Value(150.0));
    EXPECT_EQ(rr::ExitFunction(ctx_, row), rr::ExitOutcome::Done);
    // ASSERT, because back() below needs at least one placement. A single order covers all
    // remaining lots.
    ASSERT_EQ(placements().size() - before, 1u);
    EXPECT_NE(placements().back().body.find(std::to_string(c.qty)), std::string::npos);
    Document d = stored();
    EXPECT_EQ(d.at("Trade"), Value("Close"));
    // 150 is above 130, so a lot without a mark gets BTarget, while an existing mark is kept.
    EXPECT_EQ(d.at("Lot2SOE"), c.l2.is_null() ? Value("BTarget") : c.l2);
  }
}

TEST_F(Exits, ExitFunctionWaitsFailsAndSellsOnce) {
  // No live price: nothing booked, nothing sent.
  setup("Live Trade", trade_doc("Live Trade"));
  const size_t n = placements().size();
  // A price of 0 counts as no price, here given as an integer.
  Document row = control_row(*this, script_doc("Live Trade"), {stored()}, Value(int32_t{0}));
  EXPECT_EQ(rr::ExitFunction(ctx_, row), rr::ExitOutcome::Waiting);
  EXPECT_EQ(stored().at("Trade"), Value("Open"));
  // A trade-view row: the first trade's own price, not ExitOptionPrice (another trade's).
  Document first = stored();
  first.set("LivePrice", Value(140.0));
  Document second = trade_doc("Live Trade");
  // Only the first trade is in the collection; the second makes the row hold two.
  second.set("Hashing", Value("other"));
  row = control_row(*this, script_doc("Live Trade"), {first, second}, Value(999.0));
  // Without exit_token the row counts as a trade-view row, so 140 from LivePrice has to win over
  // 999.
  row.erase("exit_token");
  EXPECT_EQ(rr::ExitFunction(ctx_, row), rr::ExitOutcome::Done);
  EXPECT_EQ(placements().size() - n, 1u);
  EXPECT_EQ(stored().at("ExitPrice"), Value(140.0));
  // Called again on the same stale row: the trade is closed, nothing more is sent.
  EXPECT_EQ(rr::ExitFunction(ctx_, row), rr::ExitOutcome::Done);
  // The row still lists the trade as open, so the repeat is held back by what is stored and not by
  // the row.
  EXPECT_EQ(placements().size() - n, 1u);
  // Refused: the trade stays open.
  setup("Live Trade", trade_doc("Live Trade"));
  fault(peers::broker_api::Fault::Refuse);
  row = control_row(*this, script_doc("Live Trade"), {stored()}, Value(150.0));
  // Failed, unlike Waiting, makes square_off give up its key instead of asking again.
  EXPECT_EQ(rr::ExitFunction(ctx_, row), rr::ExitOutcome::Failed);
  EXPECT_EQ(stored().at("Trade"), Value("Open"));
}

class Keys : public Exits {
 protected:
  // Reads the script and the open trades anew for each cycle, so after a close LTdf is empty and
  // no exit is tried. The query has no user filter: open trades of other users come along.
  Document row_now(double price = 150) {
    auto trades = coll(kColl).find(Document{{"Trade", "Open"}});
    return control_row(*this, *coll(kScripts).find_one(Document{}), trades, Value(price));
  }
  Document script() { return *coll(kScripts).find_one(Document{}); }
};

TEST_F(Keys, KeyTable) {
  // The suffix that script_key builds for the stored script; the four prefixes share it.
  const std::string k = "u7_NIFTY_MomentumPicker_G2";
  struct Case {
    const char* name;
    std::vector<const char*> keys;
    bool deleted, trading, closed;
  };
  // Handlers run in the order SO_, DT_, CT_, US_. After SO_ the script is retired and later
  // updates no longer match it, so Trading stays true beside DT_. DT_ with CT_ ends at true
  // because CT_ writes last, though the trade has been closed by then.
  const Case cases[] = {
      {"SO_", {"SO_"}, true, true, true},
      {"DT_", {"DT_"}, false, false, true},
      {"CT_", {"CT_"}, false, true, false},
      {"SO_ with DT_", {"SO_", "DT_"}, true, true, true},
      {"DT_ with CT_", {"DT_", "CT_"}, false, true, true},
      {"SO_ with US_", {"SO_", "US_"}, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup("Live Trade", trade_doc("Live Trade"));
    // US_ must hold a dictionary; for the other prefixes only the existence of the key is tested.
    for (const char* p : c.keys) r_.set(std::string(p) + k, p == std::string("US_") ? "{'Loss': 99}" : "1");
    const size_t n = placements().size();
    rr::control_keys(ctx_, row_now());
    auto s = coll(kScripts).find_one(Document{});
    EXPECT_EQ(s->at("DeleteSignal"), Value(c.deleted));
    EXPECT_EQ(s->at("Trading"), Value(c.trading));
    // SO_ with DT_ runs the exit twice on the same row, and still one sale is expected.
    EXPECT_EQ(placements().size() - n, c.closed ? 1u : 0u);
    for (const char* p : c.keys) EXPECT_FALSE(r_.exists(std::string(p) + k)) << p;
    if (std::string(c.name) == "SO_ with US_") {
      // The settings no longer match the retired script, so Loss stays 0 and does not become 99.
      EXPECT_EQ(s->at("Loss"), Value(int32_t{0}));
    }
  }
  // A square-off whose live exit cannot be sold (no session): logged, key gone, not retired.
  setup("Live Trade", trade_doc("Live Trade"));
  r_.del("BS_u7");
  r_.set("SO_" + k, "1");
  // setup leaves errors_ as it is, and exactly one entry is expected below.
  errors_.clear();
  rr::control_keys(ctx_, row_now());
  EXPECT_FALSE(r_.exists("SO_" + k));
  EXPECT_EQ(script().at("DeleteSignal"), Value(false));
  EXPECT_EQ(stored().at("Trade"), Value("Open"));
  EXPECT_EQ(errors_.size(), 1u);
  // A square-off waiting for a price keeps its key.
  setup("Live Trade", trade_doc("Live Trade"));
  r_.set("SO_" + k, "1");
  // Price 0 makes ExitFunction answer Waiting, and square_off returns before it touches the script
  // or the key.
  rr::control_keys(ctx_, row_now(0));
  EXPECT_TRUE(r_.exists("SO_" + k));
  EXPECT_EQ(script().at("DeleteSignal"), Value(false));
}

TEST_F(Keys, SettingsUpdate) {
  const std::string key = "US_u7_NIFTY_MomentumPicker_G2";
  setup("Paper Trade", trade_doc("Paper Trade"));
  // Values are converted by kind: '12.5' becomes the double 12.5, the integer 20 becomes 20.0 and
  // SEDate 20270228 becomes text. Trading is not one of the settings, so its False is ignored and
  // the script stays on.
  r_.set(key,
         "{'strategytype': 'Point', 'Target value': '12.5', 'SL value': 20, 'Target value1': 1, 'SL value1': 2, "
         "'Target value2': 3, 'SL value2': 4, 'TradeExecution': 'Live Trade', 'Product Type': 'Intraday', "
         "'Entry Time': '09:30:00', 'Exit Time': '15:00:00', 'DepthofStrike': 2, 'TradeCount': 7, "
         "'SEDate': 20270228, 'WorkingDay': ['Monday', 'Tuesday'], 'Profit': 900, 'Loss': 400, 'Trading': False}");
  rr::control_keys(ctx_, row_now());
  Document s = script();
  EXPECT_EQ(s.at("Target value"), Value(12.5));
  EXPECT_EQ(s.at("SL value"), Value(20.0));
  EXPECT_TRUE(s.at("SL value").is_double());
  EXPECT_EQ(s.at("SEDate"), Value("20270228"));
  EXPECT_EQ(s.at("TradeExecution"), Value("Live Trade"));
  EXPECT_EQ(s.at("TradeCount"), Value(int32_t{7}));
  EXPECT_EQ(s.at("Trading"), Value(true));
  EXPECT_FALSE(r_.exists(key));
  // Labels missing keep the stored values.
  r_.set(key, "{'Loss': 50}");
  rr::control_keys(ctx_, row_now());
  s = script();
  EXPECT_EQ(s.at("Loss"), Value(int32_t{50}));
  EXPECT_EQ(s.at("Target value"), Value(12.5));
  EXPECT_EQ(s.at("Entry Time"), Value("09:30:00"));
  // Bad values: logged by key name, key deleted, nothing written.
  for (const char* bad :
       {"{'Target value': 'nan'}", "{'Loss': 'x'}", "not a dict", "{'TradeExecution': 'Both'}", "['Loss', 1]"}) {
    // The texts fail at different points: a number that is not finite, text for a number, no
    // literal at all, an unknown mode, and a list in place of a dictionary.
    SCOPED_TRACE(bad);
    errors_.clear();
    r_.set(key, bad);
    rr::control_keys(ctx_, row_now());
    EXPECT_FALSE(r_.exists(key));
    // 50 comes from the update before the loop, so a rejected edit has left the script alone.
    EXPECT_EQ(script().at("Loss"), Value(int32_t{50}));
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find(key), std::string::npos);
  }
}

TEST_F(Keys, AModeSwitchWithATradeOpenExitsTheTradeTheWayItCameIn) {
  const std::string k = "u7_NIFTY_MomentumPicker_G2";
  struct Case {
    const char* name;
    const char* entered;   // the trade's mode
    const char* switched;  // the script's mode after the US_ key
    size_t sales;          // sent to the broker by the square-off
  };
  const Case cases[] = {
      {"live trade, script switched to paper", "Live Trade", "Paper Trade", 1},
      {"paper trade, script switched to live", "Paper Trade", "Live Trade", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup(c.entered, trade_doc(c.entered));
    // setup gives a paper trade no session. With one present, zero sales in the paper case show
    // that the trade's own mode decides, not a missing session.
    session("u7");
    r_.set("US_" + k, std::string("{'TradeExecution': '") + c.switched + "'}");
    rr::control_keys(ctx_, row_now());
    // The switch gets a cycle of its own, so the script is already in the other mode when the
    // square-off runs.
    ASSERT_EQ(script().at("TradeExecution"), Value(c.switched));
    const size_t n = placements().size();
    r_.set("SO_" + k, "1");
    rr::control_keys(ctx_, row_now());
    EXPECT_EQ(placements().size() - n, c.sales);
    EXPECT_EQ(stored().at("Trade"), Value("Close"));
    EXPECT_EQ(script().at("DeleteSignal"), Value(true));
  }
}

TEST_F(Keys, DropOnlyEmptyPlainCollection) {
  const std::string k = "SO_u7_NIFTY_MomentumPicker_G2";
  // Another user's trade keeps the collection.
  setup("Paper Trade", trade_doc("Paper Trade"));
  // This trade differs only in Username, which the square-off filters on, so one of the two gets
  // marked. A document of any user is enough to prevent the drop.
  coll(kColl).insert_one(with(trade_doc("Paper Trade"), "Username", "u8"));
  r_.set(k, "1");
  rr::control_keys(ctx_, row_now());
  EXPECT_EQ(coll(kColl).find(Document{{"DeleteSignal", true}}).size(), 1u);
  EXPECT_EQ(coll(kColl).find().size(), 2u);
  // No trade at all: the collection is dropped.
  db_.drop();
  // With a script but no trades LTdf is empty, so the square-off skips ExitFunction and goes
  // straight on to retire the script.
  coll(kScripts).insert_one(script_doc("Paper Trade"));
  r_.set(k, "1");
  rr::control_keys(ctx_, row_now());
  EXPECT_FALSE(r_.exists(k));
  EXPECT_EQ(script().at("DeleteSignal"), Value(true));
  // The names are checked because an empty collection and a dropped one both return no documents.
  auto names = db_.list_collection_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), kColl), 0);
}

}  // namespace
