// Control keys, market orders and exits of pattern scripts.
#include <set>

#include "BackendExec/pattern_engine/testing/runtime_fixture.h"

namespace pattern_test {
namespace {

using core::Document;
using core::Value;
using namespace pattern_engine;

class ControlTest : public RuntimeTest {};

// Whoever writes a key must build the same text, or the key is never found. CT_ puts the Dataid
// before the token while SO_ and DT_ put it after the trade pattern; US_ and SExp_ carry the
// pattern name and no Dataid.
TEST_F(ControlTest, KeyNamesFollowTheFamilyLayouts) {
  auto o = record();
  EXPECT_EQ(so_key(*o), std::string("SO_asha_26000_CandlestickPattern_") + kId + "_5M");
  EXPECT_EQ(ct_key(*o), std::string("CT_asha_CandlestickPattern_") + kId + "_26000_5M");
  EXPECT_EQ(dt_key(*o), std::string("DT_asha_26000_CandlestickPattern_") + kId + "_5M");
  EXPECT_EQ(us_key(*o), "US_asha_26000_CandlestickPattern_Hammer_5M");
  EXPECT_EQ(sexp_key(*o), "SExp_asha_26000_CandlestickPattern_Hammer_5M");
}

TEST_F(ControlTest, SquareOffExitsOpenRowsMarksDeletedAndLeavesTheList) {
  // A paused script is squared off too: its open row is closed at the pass's price.
  for (bool trading : {true, false}) {
    SCOPED_TRACE(trading ? "trading" : "paused");
    // Both rounds use the same script id, so the deleted document and the closed row of the first
    // round must go before the second starts.
    db_.drop();
    r_.flushdb();
    auto o = record(with(pattern_doc(), "Trading", trading));
    open_row(*o);
    // The counter has to agree with the one open row: the exit lowers it from 1 to 0, which is
    // checked below.
    o->iLT = 1;
    RecordList list{o};
    r_.set(so_key(*o), "1");
    DataUpdateReadPattern(db_, r_, *o, 120.5, &list);
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(r_.exists(so_key(*o)));
    EXPECT_EQ(open_rows(*o), 0);
    auto row = *o->TRColl.find_one();
    EXPECT_EQ(row.at("ExitPrice").number(), 120.5);
    // The row's closing and the counter move together; a counter left at 1 would still claim an
    // open trade.
    EXPECT_EQ(o->iLT, 0);
    EXPECT_TRUE(core::py::truthy(o->DeleteSignal));
    EXPECT_FALSE(core::py::truthy(o->Trading));
    EXPECT_TRUE(stored().at("DeleteSignal").as_bool());
  }
}

// Covers the three outcomes of a call at price 0: the key waits, the exit uses the stored live
// price, or no exit is needed and the price does not matter.
TEST_F(ControlTest, ExitsWithoutAPriceReadTheLivePriceOrWait) {
  auto o = record();
  open_row(*o);
  o->iLT = 1;
  r_.set(dt_key(*o), "{'Trading': False}");
  DataUpdateReadPattern(db_, r_, *o, 0);
  // No price anywhere: nothing closes at 0; the key waits.
  EXPECT_TRUE(r_.exists(dt_key(*o)));
  EXPECT_EQ(open_rows(*o), 1);
  // The script stays switched on while the key waits. Were it switched off first, the next call
  // would take it for a paused script, whose DT_ key exits nothing, and the row would stay open.
  EXPECT_TRUE(core::py::truthy(o->Trading));
  live_price(26000, 99.0);
  DataUpdateReadPattern(db_, r_, *o, 0);
  EXPECT_FALSE(r_.exists(dt_key(*o)));
  EXPECT_EQ(open_rows(*o), 0);
  EXPECT_EQ(o->TRColl.find_one()->at("ExitPrice").number(), 99.0);
  EXPECT_FALSE(core::py::truthy(o->Trading));
  EXPECT_FALSE(stored().at("Trading").as_bool());

  // A paused script's DT_ exits nothing, so it needs no price and does not wait.
  coll("LivePrice").delete_many(Document{});
  open_row(*o, "BUY", "Hammer", "2026.12.28 11:00:00");
  r_.set(dt_key(*o), "1");
  // Trading is already false from the part above, so the key is deleted at once and the new row
  // stays open.
  DataUpdateReadPattern(db_, r_, *o, 0);
  EXPECT_FALSE(r_.exists(dt_key(*o)));
  EXPECT_EQ(open_rows(*o), 1);
}

// The combined case pins the order of the keys. Starting from false, CT_ turns trading on and DT_
// then turns it off, ending at false; the reverse order would end at true.
TEST_F(ControlTest, ContinueAndDiscontinueAloneAndTogether) {
  struct Case {
    const char* name;
    bool ct, dt, start;
    bool trading_after;
  } cases[] = {{"CT_ alone", true, false, false, true},
               {"DT_ alone", false, true, true, false},
               {"CT_ and DT_", true, true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    r_.flushdb();
    auto o = record(with(pattern_doc(), "Trading", c.start));
    if (c.ct) r_.set(ct_key(*o), "1");
    if (c.dt) r_.set(dt_key(*o), "1");
    DataUpdateReadPattern(db_, r_, *o, 100);
    EXPECT_EQ(core::py::truthy(o->Trading), c.trading_after);
    // The record and its document must agree, since a record built later takes its state from the
    // document.
    EXPECT_EQ(stored().at("Trading").as_bool(), c.trading_after);
    EXPECT_FALSE(r_.exists(ct_key(*o)));
    EXPECT_FALSE(r_.exists(dt_key(*o)));
  }
}

TEST_F(ControlTest, SquareOffWithContinueLeavesTheScriptDeleted) {
  auto o = record();
  // The local pointer keeps the record alive after the square-off removes it from the list, so it
  // can still be read below.
  RecordList list{o};
  r_.set(so_key(*o), "1");
  r_.set(ct_key(*o), "1");
  DataUpdateReadPattern(db_, r_, *o, 100, &list);
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(stored().at("DeleteSignal").as_bool());
  // CT_ switches the record on, but the deleted document is not matched.
  EXPECT_TRUE(core::py::truthy(o->Trading));
  EXPECT_FALSE(r_.exists(ct_key(*o)));
}

TEST_F(ControlTest, DiscontinueExitsBothPatternsRowsAndLeavesClosedAndOtherScriptsRowsAlone) {
  // The second pattern trades the other side, so the script can own a BUY row and a SELL row at
  // once.
  auto o = record(with(with(pattern_doc(), "Pattern2", "Doji"), "TType2", "SELL"));
  open_row(*o);
  open_row(*o, "SELL", "Doji");
  o->TRColl.insert_one(Document{{"Username", "asha"},
                                {"TradePattern", "CandlestickPattern"},
                                {"SPattern", "Hammer"},
                                {"Symbol", "NIFTY-EQ"},
                                {"TimeFrame", "5M"},
                                {"Dataid", kId},
                                {"DeleteSignal", false},
                                {"Trade", "Close"},
                                {"ExitPrice", 90.0}});
  o->TRColl.insert_one(Document{{"Username", "asha"},
                                {"TradePattern", "CandlestickPattern"},
                                {"SPattern", "Hammer"},
                                {"Symbol", "NIFTY-EQ"},
                                {"TimeFrame", "5M"},
                                {"Dataid", "65a0c0ffee00000000000099"},
                                {"DeleteSignal", false},
                                {"Trade", "Open"}});
  // Counts the script's own two open rows; the closed row and the other script's row are left out.
  o->iLT = 2;
  r_.set(dt_key(*o), "1");
  DataUpdateReadPattern(db_, r_, *o, 105);
  EXPECT_EQ(open_rows(*o), 1);  // the other script's row
  // The Dataid separates the scripts here: the remaining open row matches this one in user,
  // symbol, pattern and time frame.
  EXPECT_EQ(o->TRColl.count_documents(Document{{"Dataid", kId}, {"Trade", "Open"}}), 0);
  EXPECT_EQ(o->TRColl.count_documents(Document{{"SPattern", "Doji"}, {"ExitPrice", 105.0}}), 1);
  EXPECT_EQ(o->iLT, 0);
  // The row that was already closed keeps its exit price of 90 instead of being closed again at
  // 105.
  EXPECT_EQ(o->TRColl.count_documents(Document{{"ExitPrice", 90.0}}), 1);
}

// The first value mixes types on purpose. The text '4.5' stays text in the record but is stored as
// a number, the number 20270401 is stored as text, and the execution mode is not taken over, so
// the script stays on paper. Price 0 does no harm because settings exit nothing.
TEST_F(ControlTest, UpdateSettingsAppliesKnownKeysAndDropsUnusableValues) {
  auto o = record();
  r_.set(us_key(*o),
         "{'Target value': '4.5', 'SL value': 2, 'TradeCount': 5, 'TradeExecution': 'Live Trade', 'SEDate': 20270401}");
  DataUpdateReadPattern(db_, r_, *o, 0);
  EXPECT_EQ(core::py::str(o->Target), "4.5");  // held as given
  EXPECT_EQ(core::py::str(o->TradeCount), "5");
  EXPECT_EQ(core::py::str(o->TE), "Paper Trade");
  Document doc = stored();
  EXPECT_EQ(doc.at("Target value").number(), 4.5);
  EXPECT_EQ(doc.at("SL value").number(), 2.0);
  EXPECT_EQ(doc.at("SEDate").as_string(), "20270401");
  EXPECT_EQ(doc.at("TradeCount").number(), 5);
  EXPECT_FALSE(r_.exists(us_key(*o)));

  // A value the executors could not use would fail the script on every pass: refused whole.
  for (const char* bad : {"{'Target value': 'ten', 'TradeCount': 9}", "{\"TradeCount\": true}", "[1, 2]",
                          "{'ExitTime': 1530, 'TradeCount': 9}", "{'TradeCount': 9, 'EntryTime': None}",
                          "{'WorkingDay': 5, 'TradeCount': 9}", "{'Profit': '500', 'TradeCount': 9}",
                          "{'TradeCount': 'x'}", "{'ExitDay': 1, 'TradeCount': 9}"}) {
    SCOPED_TRACE(bad);
    r_.set(us_key(*o), bad);
    DataUpdateReadPattern(db_, r_, *o, 0);
    EXPECT_FALSE(r_.exists(us_key(*o)));           // dropped
    // Still the 5 from the accepted value above.
    EXPECT_EQ(core::py::str(o->TradeCount), "5");  // nothing assigned
    EXPECT_EQ(core::py::str(o->ExitTime), "15:00:00");
    EXPECT_TRUE(o->WorkingDay.is_array());
    Document now = stored();  // nothing written back
    EXPECT_EQ(now.at("TradeCount").number(), 5);
    EXPECT_EQ(now.at("ExitTime"), Value("15:00:00"));
    EXPECT_EQ(now.at("Profit"), Value(int32_t{0}));
  }
}

// The new end date reaches the running record, while the document keeps its own date of
// 2027-03-31. The key is used up all the same.
TEST_F(ControlTest, ServiceEndDateSetsTheRecordOnly) {
  auto o = record();
  r_.set(sexp_key(*o), "{'SEDate': '2027-06-30', 'Other': 1}");
  DataUpdateReadPattern(db_, r_, *o, 0);
  EXPECT_EQ(core::py::str(o->SEDate), "2027-06-30");
  EXPECT_EQ(stored().at("SEDate").as_string(), "2027-03-31");
  EXPECT_FALSE(r_.exists(sexp_key(*o)));
}

TEST_F(ControlTest, NoKeyMakesFiveExistenceTestsAndNothingElse) {
  auto o = record();
  // Clears the counts after the record is built, so that the set-up's own commands are not
  // included.
  reset_stats();
  DataUpdateReadPattern(db_, r_, *o, 100);
  // Five commands, one per control key. This is the cost of an idle script on each pass, so a
  // stray read or delete here would be paid for every script.
  EXPECT_EQ(calls("exists"), 5);
  EXPECT_EQ(calls("get"), 0);
  EXPECT_EQ(calls("del"), 0);
}

// ---- Live orders against the broker stand-in ----------------------------------------------------

class LiveTest : public RuntimeTest {
 protected:
  // A script in live mode without a broker session. Tests that want orders sent call session()
  // themselves; those about a missing session leave it out.
  std::shared_ptr<PatternObj> live(const std::string& ttype = "BUY") {
    auto o = record(with(with(pattern_doc(), "TradeExecution", "Live Trade"), "TType", ttype));
    return o;
  }
  int64_t discontinue_entries() const {
    return coll("ClientPanelLog").count_documents(Document{{"Activity", "Discontinue Script"}});
  }
};

TEST_F(LiveTest, AcceptedExitClosesTheRowWithTheRowsOppositeSide) {
  // A SELL row of a BUY script is undone with a buy.
  auto o = live("BUY");
  session();
  open_row(*o, "SELL", "Doji");
  o->iLT = 1;
  // A copy taken while the row is open. The second exit below gets this same stale document, so it
  // can only learn from the store that the row is closed.
  auto row = *o->TRColl.find_one();
  EXPECT_TRUE(ExitAllPosition(row, db_, *o, 100, r_));
  EXPECT_EQ(open_rows(*o), 0);
  EXPECT_EQ(o->iLT, 0);
  // Stops the test if nothing was placed, since the loop below would then check nothing and pass.
  ASSERT_EQ(placements(), 1u);
  for (auto& q : broker().requests())
    if ((q.method + " " + q.target).rfind("POST /api/orders/regular", 0) == 0) {
      EXPECT_EQ(nlohmann::json::parse(q.body).value("buy_sell", ""), "BUY");
    }
  // The same row again: no longer open, no order, no count.
  EXPECT_FALSE(ExitAllPosition(row, db_, *o, 100, r_));
  EXPECT_EQ(placements(), 1u);
  EXPECT_EQ(o->iLT, 0);
}

// The mode stored in the row decides whether an order is needed, because the broker holds a
// position only for a row entered live. Going by the script's mode would leave a live position
// open in the first case and sell something never bought in the second.
TEST_F(LiveTest, ARowExitsByItsOwnModeWhateverTheScriptWasSwitchedTo) {
  struct Case {
    const char* name;
    const char* entered;  // the row's mode
    const char* now;      // the script's mode
    size_t orders;
  };
  const Case cases[] = {{"live row, script now paper", "Live Trade", "Paper Trade", 1},
                        {"paper row, script now live", "Paper Trade", "Live Trade", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    broker().clear_requests();
    auto o = record(with(pattern_doc(), "TradeExecution", c.now));
    session();
    open_row(*o);
    // Overwrites the row's mode so that the row and the script disagree. The empty filter is
    // enough with a single row.
    o->TRColl.update_one(Document{}, Document{{"$set", Document{{"TradeExecution", c.entered}}}});
    o->iLT = 1;
    EXPECT_TRUE(ExitAllPosition(*o->TRColl.find_one(), db_, *o, 100, r_));
    EXPECT_EQ(open_rows(*o), 0);
    EXPECT_EQ(placements(), c.orders);
  }
}

TEST_F(LiveTest, SquareOffClosesEachPatternsRowWithItsOwnOppositeSide) {
  auto o =
      record(with(with(with(pattern_doc(), "TradeExecution", "Live Trade"), "Pattern2", "Doji"), "TType2", "SELL"));
  session();
  open_row(*o, "BUY", "Hammer");
  open_row(*o, "SELL", "Doji");
  o->iLT = 2;
  RecordList list{o};
  r_.set(so_key(*o), "1");
  DataUpdateReadPattern(db_, r_, *o, 100, &list);
  EXPECT_EQ(open_rows(*o), 0);
  EXPECT_EQ(o->iLT, 0);
  EXPECT_TRUE(list.empty());
  // A multiset ignores the order of the two exits but keeps repeats, so two orders of the same
  // side would fail the comparison.
  std::multiset<std::string> sides;
  for (auto& q : broker().requests())
    if ((q.method + " " + q.target).rfind("POST /api/orders/regular", 0) == 0)
      sides.insert(nlohmann::json::parse(q.body).value("buy_sell", ""));
  EXPECT_EQ(sides, (std::multiset<std::string>{"BUY", "SELL"}));
}

// A square-off or discontinue whose exit could not be done keeps its key (and a squared-off
// script its record and document) until the row is closed at the broker; the next call, with the
// session back or the fault gone, exits it and only then deletes the key.
TEST_F(LiveTest, ControlKeysStayUntilTheirExitsAreDone) {
  enum class Why { NoSession, Refused, LostAnswer };
  struct Case {
    const char* name;
    bool square_off;
    Why why;
  };
  const Case cases[] = {
      {"square-off, no session", true, Why::NoSession},   {"square-off, exit refused", true, Why::Refused},
      {"square-off, answer lost", true, Why::LostAnswer}, {"discontinue, no session", false, Why::NoSession},
      {"discontinue, exit refused", false, Why::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    r_.flushdb();
    broker().clear_faults();
    broker().clear_requests();
    auto o = live();
    open_row(*o);
    o->iLT = 1;
    RecordList list{o};
    if (c.why != Why::NoSession) session();
    // Two refusals use up one exit, because the router asks twice before it gives up.
    if (c.why == Why::Refused) refuse_orders(2);
    if (c.why == Why::LostAnswer) {
      peers::broker_api::FaultSpec lost{peers::broker_api::Fault::LoseAnswer};
      lost.stall = std::chrono::milliseconds(0);
      broker().inject(peers::broker_api::Endpoint::Place, lost);
      peers::broker_api::FaultSpec unreadable{peers::broker_api::Fault::Drop};
      // With the order book unreadable as well, the lost answer cannot be cleared up within the
      // call, and the outcome stays unknown.
      broker().inject(peers::broker_api::Endpoint::OrderBook, unreadable);
    }
    const std::string key = c.square_off ? so_key(*o) : dt_key(*o);
    r_.set(key, "1");
    DataUpdateReadPattern(db_, r_, *o, 100, &list);
    EXPECT_EQ(open_rows(*o), 1);
    EXPECT_TRUE(r_.exists(key));
    EXPECT_EQ(list.size(), 1u);
    EXPECT_FALSE(stored().at("DeleteSignal").as_bool());
    // Trading goes off at once even though the exit is still owed, so no new entry adds to the
    // position meanwhile.
    EXPECT_FALSE(core::py::truthy(o->Trading));

    broker().clear_faults();
    session();
    RecordList settled{o};
    // Settling comes before the control keys, as in a worker pass. After a lost answer the
    // script's order is still unsettled and would block a further exit; settling books the close,
    // and the next call finds no open row and can delete the key.
    settle_orders(db_, r_, settled, order_step(db_, r_, *o));
    DataUpdateReadPattern(db_, r_, *o, 100, &list);
    EXPECT_EQ(open_rows(*o), 0);
    EXPECT_EQ(o->iLT, 0);
    EXPECT_FALSE(r_.exists(key));
    EXPECT_EQ(list.empty(), c.square_off);
    EXPECT_EQ(stored().at("DeleteSignal").as_bool(), c.square_off);
    if (!c.square_off) {
      EXPECT_FALSE(stored().at("Trading").as_bool());
    }
    // A refusal is asked twice by the router and then sent again; a lost answer is settled.
    EXPECT_EQ(placements(), c.why == Why::Refused ? 3u : 1u);
  }
}

// The refusal runs the discontinue, which applies the DT_ key and tries the exit again. That
// second refusal finds Trading already false and stops there, so there is one activity entry and
// no endless nesting.
TEST_F(LiveTest, RefusedExitDiscontinuesOnceAndLeavesTheRowOpen) {
  auto o = live();
  session();
  open_row(*o);
  o->iLT = 1;
  refuse_orders(4);  // the exit and the nested discontinue's exit are both refused
  auto row = *o->TRColl.find_one();
  EXPECT_FALSE(ExitAllPosition(row, db_, *o, 100, r_));
  EXPECT_EQ(open_rows(*o), 1);
  // The counter stays at 1 because the broker still holds the position.
  EXPECT_EQ(o->iLT, 1);
  EXPECT_EQ(discontinue_entries(), 1);
  EXPECT_TRUE(r_.exists(dt_key(*o)));  // kept by the nested control-key call: its exit is owed
  EXPECT_FALSE(core::py::truthy(o->Trading));
  EXPECT_FALSE(stored().at("Trading").as_bool());
  auto entry = *coll("ClientPanelLog").find_one();
  EXPECT_EQ(entry.at("InitiatedBy").as_string(), "Broker_asha");
  EXPECT_EQ(entry.at("message").as_string(), "asha_26000_CandlestickPattern__Hammer_");
}

// An unknown outcome is not a refusal: the script keeps trading and no discontinue is logged, but
// the row may not be closed until the order book shows the order.
TEST_F(LiveTest, ALostAnswerIsSettledByTheOrderBookAndNeverPlacedTwice) {
  auto o = live();
  session();
  open_row(*o);
  o->iLT = 1;
  auto row = *o->TRColl.find_one();
  // Taken, answer lost, the book unreadable for a while: no refusal, the row stays open.
  peers::broker_api::FaultSpec lost{peers::broker_api::Fault::LoseAnswer};
  lost.stall = std::chrono::milliseconds(0);
  broker().inject(peers::broker_api::Endpoint::Place, lost);
  peers::broker_api::FaultSpec unreadable{peers::broker_api::Fault::Drop};
  unreadable.count = 1;  // the lookup right after the lost answer
  broker().inject(peers::broker_api::Endpoint::OrderBook, unreadable);
  EXPECT_FALSE(ExitAllPosition(row, db_, *o, 100, r_));
  EXPECT_EQ(open_rows(*o), 1);
  EXPECT_TRUE(core::py::truthy(o->Trading));
  EXPECT_EQ(discontinue_entries(), 0);
  // Until it is settled nothing more is sent for the script.
  EXPECT_FALSE(ExitAllPosition(row, db_, *o, 100, r_));
  EXPECT_EQ(placements(), 1u);
  // The pass-start settle finds the order standing: the row closes without a second placement.
  RecordList list{o};
  // The one planned book failure is used up, so this lookup succeeds and the booking kept with the
  // order closes the row.
  settle_orders(db_, r_, list, order_step(db_, r_, *o));
  EXPECT_EQ(open_rows(*o), 0);
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(placements(), 1u);
}

TEST_F(LiveTest, NoSessionSendsNothingAndClosesNothing) {
  auto o = live();
  open_row(*o);
  o->iLT = 1;
  r_.set(dt_key(*o), "1");
  // The price is given, so the missing session is the one thing that holds the exit back.
  DataUpdateReadPattern(db_, r_, *o, 100);
  EXPECT_EQ(open_rows(*o), 1);
  EXPECT_EQ(o->iLT, 1);
  EXPECT_EQ(placements(), 0u);
  EXPECT_FALSE(core::py::truthy(o->Trading));
}

TEST_F(LiveTest, TradingOffExitDiscontinuesWithoutClosingLiveRows) {
  auto o = live();
  LiveTradeoffExitAllPosition(db_, r_, *o, 100);
  EXPECT_FALSE(r_.exists(dt_key(*o)));  // nothing open: nothing happens
  open_row(*o);
  open_row(*o, "SELL", "Doji");  // a second pattern's row counts too
  // Deliberately wrong. The call replaces it with the store's count of 2 open rows instead of
  // lowering it step by step.
  o->iLT = 5;
  LiveTradeoffExitAllPosition(db_, r_, *o, 100);
  EXPECT_EQ(open_rows(*o), 2);
  EXPECT_EQ(o->iLT, 2);
  // The key is left for the next control-key call, which switches the record itself off.
  EXPECT_EQ(r_.get(dt_key(*o)).value_or(""), "{'Trading': False}");
  EXPECT_FALSE(stored().at("Trading").as_bool());
  // The control keys then switch the record off; still no order and no close.
  DataUpdateReadPattern(db_, r_, *o, 100);
  EXPECT_FALSE(core::py::truthy(o->Trading));
  EXPECT_EQ(open_rows(*o), 2);
  EXPECT_EQ(placements(), 0u);
}

TEST_F(LiveTest, SessionReaderGivesTheFourValuesAndTheAddress) {
  auto o = live();
  EXPECT_TRUE(Broradisdata(r_, *o).missing());
  r_.set("BS_asha", "{'SessId': 's', 'BName': 'BAJAJ', 'User_Id': 'u', 'Secret_key': 'k', 'IPaddress': '127.0.0.1'}");
  BrokerSession s = Broradisdata(r_, *o);
  EXPECT_FALSE(s.missing());
  EXPECT_EQ(core::py::str(s.SessId), "s");
  EXPECT_EQ(s.IPaddress, "127.0.0.1");
  r_.set("BS_asha", "{'SessId': 's'}");
  // A value with a session id but without the other fields must throw instead of giving a
  // half-filled session.
  try {
    Broradisdata(r_, *o);
    FAIL();
  } catch (const std::exception& e) {
    // The search includes the quotes, since a bare letter s could turn up in almost any message.
    // Error texts reach the log, so they must not repeat the stored value.
    EXPECT_EQ(std::string(e.what()).find("'s'"), std::string::npos);  // no session value in the error
  }
}

}  // namespace
}  // namespace pattern_test
