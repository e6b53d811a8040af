// The pattern trades (entry, daily gate, target and stop exits) and the two executors, against the
// stores and the broker stand-in, with candles in the live database and a fixed India clock.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "BackendExec/pattern_engine/testing/candles.h"
#include "BackendExec/pattern_engine/testing/runtime_fixture.h"
#include "BackendExec/script_models/record_checks.h"

using namespace pattern_engine;
using namespace pattern_test;
using core::Document;
using core::Value;

namespace {

// The _id form of a stored candle, such as 2026-12-28 09:54. The default day is the one at() sets
// on the clock, so candles count as today's unless a test passes another day.
std::string minute_text(int h, int m, int day = 28) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-12-%02d %02d:%02d", day, h, m);
  return buf;
}

using Bar = pattern_engine::testing::Ohlc4;

class TradeTest : public RuntimeTest {
 protected:
  // Candles live in their own database, which db_.drop() does not touch. It is emptied here for
  // each test, and tests that loop over cases with candles drop it themselves.
  TradeTest() : live_(client_.database("pattern_live")) { live_.drop(); }

  // One-minute candles from h:m on, one a minute.
  void candles(int h, int m, const std::vector<Bar>& bars, int day = 28) {
    std::vector<Document> docs;
    // Counted in minutes since midnight so that bars can run over the hour: six bars from 09:54
    // take t from 594 to 599, that is up to 09:59.
    int t = h * 60 + m;
    for (const Bar& b : bars) {
      docs.push_back(Document{{"_id", minute_text(t / 60, t % 60, day)},
                              {"open", b.open},
                              {"high", b.high},
                              {"low", b.low},
                              {"close", b.close},
                              {"volume", 1.0}});
      ++t;
    }
    // The collection is named by time frame and token. The minute is the _id, so storing the same
    // minutes twice needs a drop in between.
    live_.collection("1M_26000").insert_many(docs);
  }
  // Five falling candles and a hammer (that is also a doji): high 100.15, low 99.
  void hammer_at(int h, int m, int day = 28) {
    std::vector<Bar> bars;
    for (int i = 0; i < 5; ++i) {
      // Closes fall 105, 104, 103, 102, 101, each half a point below its open, which gives the
      // downtrend a hammer has to follow.
      double c = 105 - i;
      bars.push_back({c + 0.5, c + 0.7, c - 0.2, c});
    }
    // The body is only 0.1 and the lower shadow 1.0, in a range of 1.15, so the same candle fits
    // both Hammer and Doji. Its high and low are the breakout levels the tests use.
    bars.push_back({100, 100.15, 99, 100.1});
    candles(h, m, bars, day);
  }
  // A 1-minute candlestick script (Hammer BUY), trading 09:20-15:00.
  Document candle_doc() { return with(pattern_doc(), "TimeFrame", "1M"); }
  std::shared_ptr<PatternObj> candle(const Document& doc) { return record(doc); }

  void at(int h, int m, int s = 0) { clock_.set(india(2026, 12, 28, h, m, s)); }
  // The two executors take the same stores in a different order; these wrappers keep the tests
  // clear of that.
  void candle_call(PatternObj& o, double price) { candle_executor(db_, o, price, r_, live_); }
  void chart_call(PatternObj& o, double price) { chart_executor(o, price, r_, live_, db_); }

  std::vector<Document> rows(const PatternObj& o) const { return o.TRColl.find(); }
  // A stored trade row of the script, as an entry writes it.
  Value row(const PatternObj& o, const std::string& side, double target, double sl,
            const std::string& pattern = "Hammer", const std::string& etime = "2026.12.28 09:30:00",
            double eprice = 100, int32_t qty = 25, const std::string& trade = "Open", double exit = 0,
            const std::string& dataid = kId) {
    // Writes to the store only. The record's iLT does not follow, so a test that wants the row
    // counted as open sets iLT itself.
    return o.TRColl.insert_one(Document{{"Username", "asha"},
                                        {"Token", "26000"},
                                        {"TradePattern", core::py::str(o.TradePattern)},
                                        {"SPattern", pattern},
                                        {"Symbol", "NIFTY-EQ"},
                                        {"TimeFrame", core::py::str(o.TimeFrame)},
                                        {"Dataid", dataid},
                                        {"DeleteSignal", false},
                                        {"Trade", trade},
                                        {"ETime", etime},
                                        {"EPrice", eprice},
                                        {"ExitPrice", exit},
                                        {"Quantity", qty},
                                        {"Target", target},
                                        {"SL", sl},
                                        {"TradeType", side}});
  }
  static std::vector<std::string> order_sides() {
    std::vector<std::string> sides;
    for (auto& q : broker().requests())
      if ((q.method + " " + q.target).rfind("POST /api/orders/regular", 0) == 0)
        sides.push_back(nlohmann::json::parse(q.body).value("buy_sell", ""));
    return sides;
  }

  core::mongo::Database live_;
};

// ---- Entry --------------------------------------------------------------------------------------

TEST_F(TradeTest, EntryLevelsFollowTheEntrysSideAndOnlyPercantageIsAPercentage) {
  struct Case {
    const char* name;
    const char* tstype;
    double target, sl;
    const char* side;
    double want_target, want_sl;
  };
  // At an entry price of 200, 2 percent above is 204 and 1 percent below is 198; for a SELL the
  // target goes below and the stop above, 196 and 202. In points the values are added as they are,
  // 200 + 10 and 200 - 5. "Percentage" is not the spelling the code matches, so 2 and 1 count as
  // points: 202 and 199.
  const Case cases[] = {
      {"percent buy", "Percantage", 2, 1, "BUY", 204, 198},
      {"percent sell", "Percantage", 2, 1, "SELL", 196, 202},
      {"points buy", "Points", 10, 5, "BUY", 210, 195},
      {"points sell", "Points", 10, 5, "SELL", 190, 205},
      {"the right spelling is points", "Percentage", 2, 1, "BUY", 202, 199},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    // The record's side is BUY throughout: a SELL entry (a second pattern) still gets SELL levels.
    auto o = record(with(with(with(pattern_doc(), "TStype", c.tstype), "Target value", c.target), "SL value", c.sl));
    Entry e = ENTrade(*o, 200, "Hammer", c.side);
    EXPECT_DOUBLE_EQ(e.target, c.want_target);
    EXPECT_DOUBLE_EQ(e.stop_loss, c.want_sl);
    // The document to be stored must carry the same levels as the Entry itself, because later
    // exits read them from the row.
    EXPECT_DOUBLE_EQ(e.doc.at("Target").as_double(), c.want_target);
    EXPECT_EQ(e.doc.at("TradeType"), Value(c.side));
  }
}

TEST_F(TradeTest, FirstEntryDocumentAndTheOpenProfitOfThePattern) {
  auto o = record();
  Entry first = ENTrade(*o, 100, "Hammer", "BUY");
  // The keys are gathered in document order, so the comparison fixes the order of the fields as
  // well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : first.doc) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"SN",           "Symbol",         "ETime",        "EPrice",      "ExitTime",
                                            "ExitPrice",    "MOTrade",        "TradeType",    "Quantity",    "MOPnL",
                                            "MCPnL",        "Trade",          "Target",       "SL",          "Username",
                                            "TradePattern", "SPattern",       "TimeFrame",    "PatternTime", "Token",
                                            "Planname",     "TradeExecution", "DeleteSignal", "Dataid"}));
  // Nothing is stored for the pattern yet, so the open-trade count and both profit fields start at
  // 0.
  EXPECT_EQ(first.doc.at("SN"), Value(int32_t{0}));
  EXPECT_EQ(first.doc.at("ExitPrice"), Value(int32_t{0}));
  EXPECT_EQ(first.doc.at("ExitTime"), Value(""));
  EXPECT_EQ(first.doc.at("MOTrade"), Value(int32_t{0}));
  EXPECT_EQ(first.doc.at("MOPnL"), Value(int32_t{0}));
  EXPECT_EQ(first.doc.at("MCPnL"), Value(int32_t{0}));
  EXPECT_EQ(first.doc.at("Quantity"), Value(int32_t{25}));
  EXPECT_EQ(first.doc.at("ETime"), Value("2026.12.28 10:00:00"));
  EXPECT_EQ(first.doc.at("PatternTime"), Value(int32_t{0}));
  EXPECT_EQ(first.doc.at("Token"), Value("26000"));
  EXPECT_EQ(first.doc.at("Dataid"), Value(kId));

  // Two open trades of the pattern at 100 and 110, 50 each, valued at 120.
  row(*o, "BUY", 130, 90, "Hammer", "2026.12.28 09:30:00", 100, 50);
  row(*o, "BUY", 130, 90, "Hammer", "2026.12.28 09:40:00", 110, 50);
  // (120 - 100) x 50 + (120 - 110) x 50 = 1500. The count is 2 because ENTrade only builds a
  // document: neither the first entry above nor this one is in the store.
  Entry third = ENTrade(*o, 120, "Hammer", "BUY");
  EXPECT_DOUBLE_EQ(third.doc.at("MOPnL").as_double(), 1500);
  EXPECT_EQ(third.doc.at("MOTrade"), Value(int32_t{2}));
}

TEST_F(TradeTest, FirstTradeBooksOnlyWhatTheBrokerTook) {
  // The last four fields tie the outcome together: the return value, whether an order went out,
  // and the number of rows, which iLT and Trade must both equal. A live script without a session
  // sends no order and books nothing.
  struct Case {
    const char* name;
    const char* mode;
    bool session, refuse;
    bool want;
    bool ordered;
    int64_t stored;
  };
  const Case cases[] = {
      {"paper", "Paper Trade", false, false, true, false, 1},
      {"live accepted", "Live Trade", true, false, true, true, 1},
      {"live refused", "Live Trade", true, true, false, true, 0},
      {"live without a session", "Live Trade", false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    r_.flushdb();
    // The refusal set for one row must not reach the next, which expects its script to stay on.
    broker().clear_faults();
    broker().clear_requests();
    auto o = record(with(pattern_doc(), "TradeExecution", c.mode));
    if (c.session) session();
    if (c.refuse) refuse_orders();
    EXPECT_EQ(FirstTrade(db_, *o, 100, r_, "Hammer", "SELL"), c.want);
    EXPECT_EQ(placements() > 0, c.ordered);
    if (c.ordered) {
      EXPECT_EQ(order_sides().back(), "SELL");
    }
    EXPECT_EQ(o->TRColl.count_documents(), c.stored);
    EXPECT_EQ(o->iLT, c.stored);
    EXPECT_EQ(o->Trade, c.stored);
    // A refusal discontinues the script.
    EXPECT_EQ(stored().at("Trading").as_bool(), !c.refuse);
  }
}

TEST_F(TradeTest, AnEntryAtALevelNoPriceReachesIsNeitherSentNorBooked) {
  // The order is refused while the levels are computed. A percentage of 1e308 moves the price by
  // about 1e308 points: down for a BUY stop, up for a BUY target and for a SELL stop.
  struct Case {
    const char* field;
    Value value;
    const char* side;
    const char* why;
  } cases[] = {
      {"SL value", 1e308, "BUY", "the stop is -1e+308"},       // 100 x (1 - 1e306): a stop that never fires
      {"Target value", 1e308, "BUY", "the target is 1e+308"},  // off the 0.05 tick
      {"SL value", 1e308, "SELL", "the stop is 1e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.side);
    db_.drop();
    broker().clear_requests();
    auto o = record(with(with(pattern_doc(), "TradeExecution", "Live Trade"), c.field, c.value));
    session();
    // Caught by hand because the text matters: it must name the script and say which level was out
    // of reach.
    try {
      FirstTrade(db_, *o, 100, r_, "Hammer", c.side);
      ADD_FAILURE() << "entered";
    } catch (const script_models::EntryRefused& e) {
      EXPECT_NE(std::string(e.what()).find("no entry for asha_26000_CandlestickPattern_" + std::string(kId)),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    }
    // The script is live and has a session, so an order could have gone out; none did, and the
    // counters are untouched.
    EXPECT_EQ(placements(), 0);
    EXPECT_EQ(o->TRColl.count_documents(), 0);
    EXPECT_EQ(o->iLT, 0);
    EXPECT_EQ(o->Trade, 0);
  }
}

// ---- Daily gate ---------------------------------------------------------------------------------

TEST_F(TradeTest, DailyGateTable) {
  // A trade that names only its side, state and prices is a Hammer trade of this script entered
  // today. The cases override one of the last three fields to show what is left out of the sum,
  // or, for a second pattern, what is not.
  struct Trade {
    const char* side;
    const char* state;
    double eprice, exit;
    // Only today's rows in this dotted form count. The row with 2026-12-28 guards the match
    // itself: in a regular expression an unescaped dot stands for any character, so the dashed
    // date would match as well.
    const char* etime = "2026.12.28 09:30:00";
    const char* pattern = "Hammer";
    const char* dataid = kId;
  };
  struct Case {
    const char* name;
    // Reaching a limit exactly closes the gate: 20 x 50 = 1000 meets the profit of 1000, while
    // 19.99 x 50 = 999.5 does not. On the other side, -10 x 50 = -500 meets a loss of 500 and
    // -9.98 x 50 = -499 does not. A Profit of 0 does not close the gate at a total of 0.
    int32_t profit, loss;
    std::vector<Trade> trades;
    // Without a live price the closed rows still count: (90 - 100) x 50 = -500 closes the gate.
    bool live_price;
    bool want;
  };
  // Quantity 50 throughout; the live price is 90.
  const Case cases[] = {
      {"profit reached exactly", 1000, 0, {{"BUY", "Close", 100, 120}}, true, false},
      {"profit short by 0.5", 1000, 0, {{"BUY", "Close", 100, 119.99}}, true, true},
      {"loss reached exactly", 0, 500, {{"SELL", "Close", 100, 110}}, true, false},
      {"loss short", 0, 500, {{"SELL", "Close", 100, 109.98}}, true, true},
      {"open buy at the live price against a closed sell",
       0,
       400,
       {{"BUY", "Open", 100, 0}, {"SELL", "Close", 120, 110}},
       true,
       true},
      {"open buy alone at the live price", 0, 400, {{"BUY", "Open", 100, 0}}, true, false},
      {"yesterday does not count", 0, 500, {{"BUY", "Close", 100, 80, "2026.12.27 14:00:00"}}, true, true},
      {"the second pattern counts", 0, 500, {{"BUY", "Close", 100, 90, "2026.12.28 09:30:00", "Doji"}}, true, false},
      {"another script does not count",
       0,
       500,
       {{"BUY", "Close", 100, 80, "2026.12.28 09:30:00", "Hammer", "65a0c0ffee00000000000099"}},
       true,
       true},
      {"closed trades count without a live price", 0, 500, {{"BUY", "Close", 100, 90}}, false, false},
      {"a day text is no pattern", 0, 500, {{"BUY", "Close", 100, 80, "2026-12-28 09:30:00"}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    auto o = record(with(with(pattern_doc(), "Profit", c.profit), "Loss", c.loss));
    if (c.live_price) live_price(26000, Value(90.0));
    for (const Trade& t : c.trades)
      row(*o, t.side, 200, 1, t.pattern, t.etime, t.eprice, 50, t.state, t.exit, t.dataid);
    // The verdict holds with no open trade on the record as well.
    o->iLT = 0;
    // The 95 passed in differs from the stored live price of 90 on purpose. An open buy at 100
    // loses 500 at 90 but only 250 at 95, so the case with a loss limit of 400 shows which price
    // is used.
    EXPECT_EQ(MaxPnl(*o, 95), c.want);
    EXPECT_EQ(o->allow_new_trade, c.want);
  }
  // Once closed, the gate stays closed without a query.
  db_.drop();
  auto o = record(with(pattern_doc(), "Profit", int32_t{1}));
  // Shut on the record although no trade is stored that could have reached the limit.
  o->allow_new_trade = false;
  fail_store("aggregate");
  EXPECT_FALSE(MaxPnl(*o, 95));
  fail_store_off();
}

// ---- Target and stop-loss -----------------------------------------------------------------------

TEST_F(TradeTest, TargetAndStopExitsAreInclusiveAndCloseByIdentityOnce) {
  struct Case {
    const char* name;
    const char* side;
    // A BUY closes at or above its target and at or below its stop; a SELL is the mirror image. A
    // target of 0 is not read as "no target": 100 is above 0, so that BUY closes at once.
    double target, sl, price;
    bool closes;
  };
  const Case cases[] = {
      {"buy at target", "BUY", 110, 90, 110, true},  {"buy at stop", "BUY", 110, 90, 90, true},
      {"buy between", "BUY", 110, 90, 100, false},   {"buy past target", "BUY", 110, 90, 120, true},
      {"sell at target", "SELL", 90, 110, 90, true}, {"sell at stop", "SELL", 90, 110, 110, true},
      {"sell between", "SELL", 90, 110, 100, false}, {"buy with target 0", "BUY", 0, 90, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    auto o = record();
    row(*o, c.side, c.target, c.sl);
    o->iLT = 1;
    // A copy taken before the exit. It still says Open after the row has been closed, which is
    // what the repeated call below relies on.
    const Document x = *o->TRColl.find_one();
    auto exit = std::string(c.side) == "BUY" ? &ConStrTradeBuy : &ConStrTradeSell;
    EXPECT_EQ(exit(x, db_, *o, c.price, r_), c.closes);
    EXPECT_EQ(open_rows(*o), c.closes ? 0 : 1);
    EXPECT_EQ(o->iLT, c.closes ? 0 : 1);
    if (c.closes) {
      const Document after = *o->TRColl.find_one();
      EXPECT_EQ(after.at("ExitPrice"), Value(c.price));
      EXPECT_EQ(after.at("ExitTime"), Value("2026.12.28 10:00:00"));
      // The same row again (closed by an earlier step): skipped, iLT stays.
      EXPECT_FALSE(exit(x, db_, *o, c.price, r_));
      // A second decrement would have made it -1, and the entry gates count on this number.
      EXPECT_EQ(o->iLT, 0);
    }
  }
}

TEST_F(TradeTest, SellExitLogsAFailureOnceAndReturns) {
  auto o = record();
  row(*o, "SELL", 90, 110);
  o->iLT = 1;
  const Document x = *o->TRColl.find_one();
  // The price of 80 is past the SELL target of 90, so the exit gets as far as the update that
  // closes the row.
  fail_store("update");
  EXPECT_FALSE(ConStrTradeSell(x, db_, *o, 80, r_));
  // The row stays open and stays counted, so a later pass can try the exit again.
  EXPECT_EQ(o->iLT, 1);
  EXPECT_EQ(open_rows(*o), 1);
  // The buy side lets the error through.
  Document bx = x;
  // Read as a BUY with a target of 70, the price of 80 again calls for an exit and so reaches the
  // failing update.
  bx.set("TradeType", "BUY");
  fail_store("update");
  EXPECT_THROW(ConStrTradeBuy(with(bx, "Target", 70.0), db_, *o, 80, r_), core::mongo::OperationFailure);
}

TEST_F(TradeTest, LiveExitSendsTheRowsOppositeSideAndARefusalLeavesTheRowOpen) {
  auto o = record(with(pattern_doc(), "TradeExecution", "Live Trade"));
  session();
  row(*o, "SELL", 90, 110, "Doji");
  o->iLT = 1;
  Document x = *o->TRColl.find_one();
  // The price of 85 is past the target of 90, so an order is sent and turned down; the row may not
  // be closed on an exit the broker did not take.
  refuse_orders(4);
  EXPECT_FALSE(ConStrTradeSell(x, db_, *o, 85, r_));
  EXPECT_EQ(open_rows(*o), 1);
  EXPECT_FALSE(stored().at("Trading").as_bool());
  broker().clear_faults();
  // Forgets the refused attempts, so order_sides() below lists just the accepted order.
  broker().clear_requests();
  // Switches on the record in memory only; the stored script stays off after the refusal.
  o->Trading = Value(true);
  EXPECT_TRUE(ConStrTradeSell(x, db_, *o, 85, r_));
  // The exit of a SELL row buys.
  EXPECT_EQ(order_sides(), (std::vector<std::string>{"BUY"}));
  EXPECT_EQ(open_rows(*o), 0);
}

TEST_F(TradeTest, AnOrderTakenButNotBookedIsBookedByTheSettleAndNeverSentAgain) {
  struct Case {
    const char* name;
    const char* write;  // the booking's store command that fails; null: the answer is lost
    // One signature for entries and exits: an entry ignores the stored row, an exit closes it.
    std::function<bool(PatternObj&, const Document&)> order;
    // Each case starts with one open row, so a booked entry leaves 2 and a booked exit 0.
    int64_t open_after;
  };
  const Case cases[] = {
      {"entry", "insert", [&](PatternObj& o, const Document&) { return FirstTrade(db_, o, 100, r_, "Hammer", "BUY"); },
       2},
      {"target exit", "update", [&](PatternObj& o, const Document& x) { return ConStrTradeBuy(x, db_, o, 120, r_); },
       0},
      {"exit all", "update", [&](PatternObj& o, const Document& x) { return ExitAllPosition(x, db_, o, 100, r_); }, 0},
      {"entry, answer lost", nullptr,
       [&](PatternObj& o, const Document&) { return FirstTrade(db_, o, 100, r_, "Hammer", "SELL"); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    r_.flushdb();
    broker().clear_requests();
    auto o = record(with(pattern_doc(), "TradeExecution", "Live Trade"));
    session();
    row(*o, "BUY", 110, 90);
    o->iLT = 1;
    const Document x = *o->TRColl.find_one();
    // The broker takes the order; the write that books it fails, or its answer is lost and the
    // order book cannot be read right after.
    if (c.write) {
      // The failure is bound to the trade report's namespace and to one use. Writes to other
      // collections go through, and the settle that books the order later meets a working store.
      client_.database("admin").run_command(Document{{"configureFailPoint", "failCommand"},
                                                     {"mode", Document{{"times", int32_t{1}}}},
                                                     {"data", Document{{"failCommands", core::Array{c.write}},
                                                                       {"errorCode", int32_t{2}},
                                                                       {"namespace", kDb + "." + o->TRColl.name()}}}});
    } else {
      // The broker accepts the order but the caller gets no answer; with no stall the test does
      // not wait for it.
      peers::broker_api::FaultSpec lost{peers::broker_api::Fault::LoseAnswer};
      lost.stall = std::chrono::milliseconds(0);
      broker().inject(peers::broker_api::Endpoint::Place, lost);
      peers::broker_api::FaultSpec unreadable{peers::broker_api::Fault::Drop};
      // One dropped read only: the look at the order book right after the order fails, the
      // settle's own look succeeds.
      unreadable.count = 1;
      broker().inject(peers::broker_api::Endpoint::OrderBook, unreadable);
    }
    // False although the broker holds the order, because no trade has been booked yet.
    EXPECT_FALSE(c.order(*o, x));
    EXPECT_FALSE(c.order(*o, x));  // the script is held: nothing is sent again
    EXPECT_EQ(placements(), 1u);
    EXPECT_EQ(open_rows(*o), 1);
    RecordList list{o};
    // The settle learns of the accepted order and books it: rows and iLT move together to the
    // expected number while the broker's count of placements stays at 1.
    settle_orders(db_, r_, list, order_step(db_, r_, *o));
    EXPECT_EQ(open_rows(*o), c.open_after);
    EXPECT_EQ(o->iLT, c.open_after);
    EXPECT_EQ(placements(), 1u);
  }
}

// ---- Candlestick executor -----------------------------------------------------------------------

TEST_F(TradeTest, CandleArmsOnTodaysNewCandleOnceAMinuteAndEntersOnAStrictBreakout) {
  auto o = candle(candle_doc());
  // Half a minute into 10:00, so the 09:59 candle is complete.
  at(10, 0, 30);
  // 09:54-09:59: the newest complete candle is the hammer.
  hammer_at(9, 54);
  // Exactly the candle's high: the script is armed with high and low as its levels, but a breakout
  // has to go beyond them.
  candle_call(*o, 100.15);
  EXPECT_EQ(o->PC, 1);
  // The minute in which detection ran; another call in minute 0 does not look for a pattern again.
  EXPECT_EQ(o->PMin, 0);
  EXPECT_DOUBLE_EQ(o->BAPrice.get(), 100.15);
  EXPECT_DOUBLE_EQ(o->SBPrice.get(), 99);
  EXPECT_EQ(o->PatternTime, Value("2026-12-28 09:59:00"));
  EXPECT_EQ(o->TRColl.count_documents(), 0);  // at the level: no entry

  // Later in the same minute: no second detection, the breakout is tested.
  live_.collection("1M_26000").drop();
  // The candles are gone, so the entry can come only from the levels kept on the record: 100.2 is
  // above 100.15.
  candle_call(*o, 100.2);
  ASSERT_EQ(o->TRColl.count_documents(), 1);
  const Document t = *o->TRColl.find_one();
  EXPECT_EQ(t.at("PatternTime"), Value("2026-12-28 09:59:00"));
  EXPECT_EQ(t.at("SPattern"), Value("Hammer"));
  EXPECT_DOUBLE_EQ(t.at("Target").as_double(), 100.2 * 1.03);
  // The entry disarms the pattern; without that the same breakout would enter again on the next
  // call.
  EXPECT_EQ(o->PC, 0);
  EXPECT_EQ(o->iLT, 1);
  EXPECT_EQ(o->Trade, 1);

  // The same candle found again later arms nothing; yesterday's hammer neither.
  o->iLT = 0;
  // Put back after the drop above, with the same minutes and prices.
  hammer_at(9, 54);
  // A new minute, so detection does run, as PMin shows. It finds the 09:59 candle again, whose
  // time the record has already used.
  at(10, 1, 5);
  candle_call(*o, 100.3);
  EXPECT_EQ(o->PC, 0);
  EXPECT_EQ(o->PMin, 1);
  // A script with its own id and a fresh record, so nothing but the candle's day can keep it from
  // arming.
  auto y = candle(with(candle_doc(), "_id", core::ObjectId::from_hex("65a0c0ffee00000000000031")));
  live_.drop();
  // Six candles from 15:20 to 15:25 on the 27th. The hammer is the newest candle there is, but it
  // is not of today.
  hammer_at(15, 20, 27);
  candle_call(*y, 100.3);
  EXPECT_EQ(y->PC, 0);
  EXPECT_FALSE(y->BAPrice.present());
}

TEST_F(TradeTest, CandleEntryGateTable) {
  struct Case {
    const char* name;
    Document doc;
    int h, m, s;
    int64_t open_trades;
    int64_t trade;
    int64_t want_entries;
  };
  const Document base = candle_doc();
  // The price of 101 is above the hammer's high of 100.15, so a row that expects 0 entries is held
  // back by its gate alone. 28 December 2026 is a Monday. The exit time is exclusive, as 10:00:30
  // itself allows no entry. A reversal script may enter with one trade open, but not with two.
  const Case cases[] = {
      {"flat, inside the window", base, 10, 0, 30, 0, 0, 1},
      {"trading off", with(base, "Trading", false), 10, 0, 30, 0, 0, 0},
      {"not a working day", with(base, "WorkingDay", core::Array{"Tuesday"}), 10, 0, 30, 0, 0, 0},
      {"working days as text", with(base, "WorkingDay", "Monday,Tuesday"), 10, 0, 30, 0, 0, 1},
      {"before the window", with(base, "EntryTime", "10:05:00"), 10, 0, 30, 0, 0, 0},
      {"at the exit time: armed, no entry", with(base, "ExitTime", "10:00:30"), 10, 0, 30, 0, 0, 0},
      {"trade count used up", base, 10, 0, 30, 0, 3, 0},
      {"one open trade without reversal", base, 10, 0, 30, 1, 0, 0},
      {"reversal script enters flat", with(base, "Reversalexit", true), 10, 0, 30, 0, 0, 1},
      {"reversal script with one open trade", with(base, "Reversalexit", true), 10, 0, 30, 1, 0, 1},
      {"reversal script with two open trades", with(base, "Reversalexit", true), 10, 0, 30, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    live_.drop();
    auto o = candle(c.doc);
    hammer_at(9, 54);
    at(c.h, c.m, c.s);
    // Counters without stored rows: the gates read the record, and the report then holds only what
    // this call entered.
    o->iLT = c.open_trades;
    o->Trade = c.trade;
    candle_call(*o, 101);
    EXPECT_EQ(o->TRColl.count_documents(), c.want_entries);
    // Only the exit-time row has "armed" in its name; there the pattern is found although the
    // entry is barred.
    if (std::string(c.name).find("armed") != std::string::npos) {
      EXPECT_EQ(o->PC, 1);
    }
  }
}

TEST_F(TradeTest, CandleTwoPatternsShareTheLevelsAndTheTradeCount) {
  struct Case {
    const char* name;
    const char* side2;
    int32_t trade_count;
    std::vector<std::string> want_patterns;
    int64_t want_pc2;
  };
  // The last candle is both a Hammer and a Doji, so both patterns arm on it with the levels 100.15
  // and 99. With a trade count of 1 the Hammer takes the only place and the Doji stays armed. A
  // SELL needs a price below 99, so 101 leaves it waiting too.
  const Case cases[] = {
      {"both buy, room for two", "BUY", 3, {"Hammer", "Doji"}, 0},
      {"both buy, room for one", "BUY", 1, {"Hammer"}, 1},
      {"second sells: only the first enters above", "SELL", 3, {"Hammer"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    live_.drop();
    auto o = candle(with(with(with(candle_doc(), "Pattern2", "Doji"), "TType2", c.side2), "TradeCount", c.trade_count));
    hammer_at(9, 54);
    at(10, 0, 30);
    candle_call(*o, 101);
    std::vector<std::string> got;
    for (const Document& d : rows(*o)) got.push_back(d.at("SPattern").as_string());
    EXPECT_EQ(got, c.want_patterns);
    EXPECT_EQ(o->PC, 0);
    EXPECT_EQ(o->PC2, c.want_pc2);
  }
  // The second pattern's SELL entry below the low: its own side's levels.
  db_.drop();
  live_.drop();
  auto o = candle(with(with(candle_doc(), "Pattern2", "Doji"), "TType2", "SELL"));
  hammer_at(9, 54);
  at(10, 0, 30);
  // Below the low of 99: now the Doji sells, while the Hammer's BUY, which needs more than 100.15,
  // does not enter.
  candle_call(*o, 98.5);
  ASSERT_EQ(o->TRColl.count_documents(), 1);
  const Document t = *o->TRColl.find_one();
  EXPECT_EQ(t.at("TradeType"), Value("SELL"));
  // Taken from the script's first side, BUY, the target would lie above the entry price.
  EXPECT_LT(t.at("Target").as_double(), 98.5);
}

TEST_F(TradeTest, CandleManagementStepsInOrder) {
  // Each case runs one call over two open rows. The script's first side is the opposite of the
  // first row's, so an exit that judged rows by the script instead of by their own TradeType would
  // close the wrong ones.
  struct Case {
    const char* name;
    Document doc;
    int h, m;
    double price;
    std::vector<std::string> want_open;  // TradeType of the rows left open
    bool want_gate;
    // Raised to 110 for the loss cap. At a price of 104 the BUY then loses 6 x 25 = 150 and the
    // SELL 4 x 25 = 100, together 250 against a cap of 100, while 104 lies between the levels of
    // both rows.
    double buy_eprice = 100;
  };
  // Rows: a BUY (target 110, stop 85) and a SELL (target 90, stop 115) of a script whose first side
  // is SELL and second BUY.
  const Document base = with(with(with(candle_doc(), "TType", "SELL"), "Pattern2", "Doji"), "TType2", "BUY");
  // At 110 the BUY meets its target and the SELL is still below its stop of 115; at 90 the SELL
  // meets its target and the BUY is above its stop of 85. From the exit time on, an intraday
  // script closes everything. A carry-forward script does so only on its expiry day, and otherwise
  // leaves even a reached target alone.
  const Case cases[] = {
      {"each row by its own side: the buy reaches its target", base, 10, 0, 110, {"SELL"}, true},
      {"each row by its own side: the sell reaches its target", base, 10, 0, 90, {"BUY"}, true},
      {"between the levels", base, 10, 0, 100, {"BUY", "SELL"}, true},
      {"intraday exit at the exit time", with(base, "ExitTime", "10:00:00"), 10, 0, 100, {}, true},
      {"carry forward past the exit time: no exit, no target test",
       with(with(base, "ExitTime", "10:00:00"), "ExitDay", "Delivery"),
       10,
       0,
       110,
       {"BUY", "SELL"},
       true},
      {"expiry day closes a carry forward",
       with(with(with(base, "ExitTime", "10:00:00"), "ExitDay", "Delivery"), "Expiry Date", "2026-12-28"),
       10,
       0,
       100,
       {},
       true},
      {"loss cap reached: all rows exit", with(base, "Loss", int32_t{100}), 10, 0, 104, {}, false, 110},
      {"not a working day", with(base, "WorkingDay", core::Array{"Sunday"}), 10, 0, 110, {"BUY", "SELL"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    // This test stores no candles, so nothing can arm, and the rows change through management
    // alone.
    auto o = candle(c.doc);
    live_price(26000, Value(c.price));
    row(*o, "BUY", 110, 85, "Doji", "2026.12.28 09:30:00", c.buy_eprice);
    row(*o, "SELL", 90, 115, "Hammer");
    // Matches the two rows just stored, so that after the call iLT can be compared with the rows
    // left open.
    o->iLT = 2;
    at(c.h, c.m);
    candle_call(*o, c.price);
    std::vector<std::string> open;
    for (const Document& d : o->TRColl.find(Document{{"Trade", "Open"}})) open.push_back(d.at("TradeType").as_string());
    EXPECT_EQ(open, c.want_open);
    EXPECT_EQ(o->iLT, static_cast<int64_t>(c.want_open.size()));
    EXPECT_EQ(o->allow_new_trade, c.want_gate);
  }
}

// The count that is not a number is converted only when an entry is tried, after the candle has
// armed the pattern. The error leaves the executor with PMin and PC already set, so that work is
// not undone.
TEST_F(TradeTest, CandleErrorsReachTheLoopAndTheMinuteStaysUsed) {
  auto o = candle(with(candle_doc(), "TradeCount", "many"));
  hammer_at(9, 54);
  at(10, 0, 30);
  EXPECT_THROW(candle_call(*o, 101), std::invalid_argument);
  EXPECT_EQ(o->PMin, 0);
  EXPECT_EQ(o->PC, 1);
}

// ---- Chart-pattern executor ---------------------------------------------------------------------

// The double bottom's 50 candles from 09:15 end on its H 100.1 candle at 10:04 minus 14 minutes
// = 09:50.
using pattern_engine::testing::double_bottom;

TEST_F(TradeTest, ChartArmsOnANewMatchAndEntersOnItsStrictBreakout) {
  auto o = candle(with(with(candle_doc(), "TradePattern", "ChartingPattern"), "Pattern", "Double_Bottom"));
  // 50 candles from 09:15 end at 10:04, which is complete at 10:05:10; the shape depends on that
  // length.
  ASSERT_EQ(double_bottom().size(), 50u);
  candles(9, 15, double_bottom());
  at(10, 5, 10);
  // Equal to the upper level, so it arms without an entry, as in the candlestick executor.
  chart_call(*o, 100.1);
  EXPECT_EQ(o->PC, 1);
  EXPECT_DOUBLE_EQ(o->BAPrice.get(), 100.1);
  EXPECT_DOUBLE_EQ(o->SBPrice.get(), 99.9);
  EXPECT_EQ(o->PatternTime, Value(core::clock::naive_datetime(core::clock::to_india(india(2026, 12, 28, 9, 50)))));
  EXPECT_EQ(o->TRColl.count_documents(), 0);
  chart_call(*o, 100.15);
  ASSERT_EQ(o->TRColl.count_documents(), 1);
  const Document t = *o->TRColl.find_one();
  // A chart pattern stores its time as a datetime, where the candlestick executor stores text.
  EXPECT_TRUE(t.at("PatternTime").is_datetime());
  EXPECT_EQ(o->PC, 0);
  EXPECT_EQ(o->iLT, 1);

  // The same match once flat again: not armed a second time.
  o->iLT = 0;
  // Above the level and with no trade counted as open, so only the memory of the used match
  // prevents a second entry.
  chart_call(*o, 100.3);
  EXPECT_EQ(o->PC, 0);
  EXPECT_EQ(o->TRColl.count_documents(), 1);
}

TEST_F(TradeTest, ChartCatchesItsErrorsAndManagesOnlyItsPattern) {
  auto o = candle(with(with(with(candle_doc(), "TradePattern", "ChartingPattern"), "Pattern", "Double_Bottom"),
                       "TradeCount", "many"));
  candles(9, 15, double_bottom());
  at(10, 5, 10);
  // The same bad count that the candlestick executor throws to its caller; here it is caught
  // inside, and the arming done before it remains.
  EXPECT_NO_THROW(chart_call(*o, 100.15));
  EXPECT_EQ(o->PC, 1);  // armed, the entry failed
  EXPECT_EQ(o->TRColl.count_documents(), 0);

  // Management reads the rows of its own pattern.
  row(*o, "BUY", 101, 95, "Double_Bottom");
  // Both rows are at their target of 101, so the pattern name is the only thing that can keep this
  // one open.
  row(*o, "BUY", 101, 95, "Double_Top");
  // Counts the script's own pattern alone, although two rows are open; the exit takes it to 0.
  o->iLT = 1;
  chart_call(*o, 101);
  EXPECT_EQ(o->TRColl.count_documents(Document{{"Trade", "Open"}}), 1);
  EXPECT_EQ(o->TRColl.find_one(Document{{"Trade", "Open"}})->at("SPattern"), Value("Double_Top"));
  EXPECT_EQ(o->iLT, 0);
}

}  // namespace

namespace {

// Scripts of one token share a trade report: a pass reads their open trades in one find, and each
// script manages its own.
TEST_F(TradeTest, APassManagesEveryScriptsOwnTradesOfOneReport) {
  // Replaces the last digit of kId, so n must stay between 0 and 9.
  auto id = [](int n) {
    std::string s = kId;
    s.back() = static_cast<char>('0' + n);
    return s;
  };
  struct Script {
    double target, sl;
    bool stays_open;
  };
  // At the live price of 110 the first script reaches its target and the third its stop, while the
  // second and fourth lie between their levels. The results alternate, so trades handed to the
  // wrong script would show.
  const std::vector<Script> scripts = {{110, 85, false}, {120, 85, true}, {120, 110, false}, {130, 85, true}};
  auto build = [&](const std::vector<Script>& scripts) {
    RecordList list;
    for (size_t i = 0; i < scripts.size(); ++i) {
      auto o = candle(with(candle_doc(), "_id", core::ObjectId::from_hex(id(static_cast<int>(i)))));
      // Each row is written under its script's own id into the report that the scripts share
      // through their token.
      row(*o, "BUY", scripts[i].target, scripts[i].sl, "Hammer", "2026.12.28 09:30:00", 100, 25, "Open", 0,
          id(static_cast<int>(i)));
      o->iLT = 1;
      list.push_back(o);
    }
    // A trade of a script the pass does not hold, at its target: nobody manages it.
    row(*list[0], "BUY", 110, 85, "Hammer", "2026.12.28 09:30:00", 100, 25, "Open", 0, id(9));
    return list;
  };
  // Without the market flag the pass would stop before the executors and manage nothing.
  r_.set("NSE_Open", "1");
  live_price(26000, Value(110.0));
  RecordList list = build(scripts);
  LoopState state;
  worker_pass(Family::Candle, db_, live_, r_, list, coll("LivePrice"), state);
  for (size_t i = 0; i < scripts.size(); ++i) {
    SCOPED_TRACE(i);
    auto open = list[i]->TRColl.count_documents(Document{{"Dataid", id(static_cast<int>(i))}, {"Trade", "Open"}});
    EXPECT_EQ(open, scripts[i].stays_open ? 1 : 0);
  }
  EXPECT_EQ(list[0]->TRColl.count_documents(Document{{"Dataid", id(9)}, {"Trade", "Open"}}), 1);

  // The pass's store commands do not grow with its scripts.
  auto commands = [&](size_t n) {
    // Clears the trades and scripts of the previous run; the market flag is in Redis and stays.
    db_.drop();
    live_price(26000, Value(100.0));
    // At a price of 100 no row reaches 120 or 85, so nothing closes and both passes do the same
    // work. n must stay below 10, and id 9 is already taken by the trade that nobody manages.
    RecordList l = build(std::vector<Script>(n, Script{120, 85, true}));
    LoopState s;
    // An uncounted pass first, with the same LoopState, so that work done once is not charged to
    // the measured pass.
    worker_pass(Family::Candle, db_, live_, r_, l, coll("LivePrice"), s);
    const int64_t before = client_.commands_sent();
    worker_pass(Family::Candle, db_, live_, r_, l, coll("LivePrice"), s);
    return client_.commands_sent() - before;
  };
  // Compares two sizes instead of fixing a number: one find for each script would make the count
  // for four larger than for two.
  EXPECT_EQ(commands(4), commands(2));
}

}  // namespace
