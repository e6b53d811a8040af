// Entry prices and levels, the trade-report document, first entries and the three-target
// position, on paper and live against the broker API stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "BackendExec/script_models/record_checks.h"
#include "core/py/py.h"

using namespace scalp_engine;
using core::Document;
using core::Value;
using engine_test::EngineTest;
using engine_test::scalp_doc;
using engine_test::with;
using json = nlohmann::json;

namespace {

// A "Single" BUY script: targets 1, 2 and 3 points away, stop 2 points, legs of 50, 100, 150.
Document single_doc() {
  Document d = scalp_doc();
  for (auto& [k, v] : std::vector<std::pair<std::string, Value>>{{"PositionType", "Single"},
                                                                 {"Targetselection", "Single"},
                                                                 {"Booking Point", 1.0},
                                                                 {"Re-entry Point", 2.0},
                                                                 {"Booking Point2", 2.0},
                                                                 {"Booking Point3", 3.0},
                                                                 {"Quantity2", int32_t{2}},
                                                                 {"Quantity3", int32_t{3}}})
    d.set(k, v);
  return d;
}

std::vector<std::string> names(const Document& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.push_back(k);
  return out;
}

class Entries : public EngineTest {
 protected:
  std::shared_ptr<Newscalpclass> fresh(const Document& doc) {
    coll("NewScalpingScriptDetail").drop();
    return record(doc);
  }
  std::vector<Document> rows(const Newscalpclass& o, const Document& filter = {}) const {
    return o.TRColl.find(filter, {Document{{"_id", int32_t{0}}}, {}, 0, 0});
  }
};

TEST_F(Entries, LevelsFollowTheTablesOnTheTick) {
  struct Row {
    const char* position;
    const char* side;
    const char* ts;
    double t1, ae;
    Value t2, t3;
    double ask, bid;
    int64_t k;
    double want_price, ttg1, tsl, ttg2, ttg3;
    size_t docs;
  } rows[] = {
      {"Single", "BUY", "Percentage", 0.7, 0.35, 1.5, int32_t{0}, 101.3, 101.1, 0, 101.3, 102.0, 100.95, 102.8, 0, 2},
      {"Multiple", "BUY", "Points", 5, 2, 9.0, 9.0, 100, 99, 1, 100, 107.0, 98.0, 0, 0, 1},
      {"Multiple", "SELL", "Points", 5, 2, 9.0, 9.0, 101, 100, 1, 100, 93.0, 102.0, 0, 0, 1},
      {"Multiple", "BUY", "Percentage", 1, 0.5, int32_t{0}, int32_t{0}, 200, 199, 0, 200, 202.0, 199.0, 0, 0, 1},
      {"Multiple", "SELL", "Percentage", 1, 0.5, int32_t{0}, int32_t{0}, 201, 200, 0, 200, 198.0, 201.0, 0, 0, 1},
      {"Multiple", "BUY", "Percentage", 1, 0.5, int32_t{0}, int32_t{0}, 200, 199, 2, 200, 204.0, 199.0, 0, 0, 1},
      {"Multiple", "SELL", "Percentage", 1, 0.5, int32_t{0}, int32_t{0}, 201, 200, 2, 200, 196.0, 201.0, 0, 0, 1},
      // The level offset plays no part outside a ladder.
      {"Single", "BUY", "Points", 3.2, 1.1, int32_t{0}, int32_t{0}, 1523.45, 1523.0, 3, 1523.45, 1526.65, 1522.35, 0, 0,
       1},
      // Any side but "BUY" takes the bid and the sell formulas.
      {"Single", "short", "Points", 1, 2, 2.0, 3.0, 100.5, 100, 0, 100, 99.0, 102.0, 98.0, 97.0, 3},
      // Rounding to the tick, ties to even: 100.025 -> 100.0, 100.075 -> 100.1, 100.125 -> 100.1.
      {"Single", "BUY", "Points", 0.025, 0.0, 0.075, 0.125, 100, 99, 0, 100, 100.0, 100.0, 100.1, 100.1, 3},
  };
  for (const auto& row : rows) {
    Document d = single_doc();
    d.set("PositionType", row.position);
    d.set("Targetselection", std::string(row.position) == "Single" ? "Single" : "Entry Wise Target");
    d.set("TType", row.side);
    d.set("TStype", row.ts);
    d.set("Booking Point", row.t1);
    d.set("Re-entry Point", row.ae);
    d.set("Booking Point2", row.t2);
    d.set("Booking Point3", row.t3);
    auto o = fresh(d);
    SCOPED_TRACE(std::string(row.position) + " " + row.side + " " + row.ts + " p " +
                 core::py::repr_float(row.want_price));
    EntryResult e = ENTrade(*o, 100.0, row.bid, row.ask, 50, row.k);
    ASSERT_EQ(e.docs.size(), row.docs);
    EXPECT_EQ(e.docs[0].at("EPrice"), Value(row.want_price));
    EXPECT_EQ(e.targets[0], Value(row.ttg1));
    EXPECT_EQ(e.tsl, Value(row.tsl));
    if (row.docs > 1) {
      EXPECT_EQ(e.targets[1], Value(row.ttg2));
    }
    if (row.docs > 2) {
      EXPECT_EQ(e.targets[2], Value(row.ttg3));
    }
    for (size_t i = 0; i < e.docs.size(); ++i) {
      EXPECT_EQ(e.docs[i].at("Target"), e.targets[i]);
      EXPECT_EQ(e.docs[i].at("SL"), Value(row.tsl));
    }
  }
  // The rounding itself, including a quotient just below the half and negative prices.
  struct Tick {
    double in, out;
  } ticks[] = {{100.02, 100.0},  {100.03, 100.05}, {100.025, 100.0},
               {100.075, 100.1}, {100.125, 100.1}, {100.175, 100.15},
               {-0.03, -0.05},   {0, 0.0},         {1522.3500000000001, 1522.35}};
  for (auto t : ticks) EXPECT_EQ(core::py::round_to_tick(t.in), t.out) << core::py::repr_float(t.in);
}

TEST_F(Entries, EntryPriceIsTheSideQuoteOrTheLastPriceAndNeverZero) {
  auto buy = fresh(single_doc());
  EXPECT_EQ(ENTrade(*buy, 101.25, 101.2, 0, 0).docs[0].at("EPrice"), Value(101.25));
  EXPECT_EQ(ENTrade(*buy, 101.25, 0, 101.3, 0).docs[0].at("EPrice"), Value(101.3));
  auto sell = fresh(with(single_doc(), "TType", "SELL"));
  EXPECT_EQ(ENTrade(*sell, 101.25, 0, 101.3, 0).docs[0].at("EPrice"), Value(101.25));
  EXPECT_EQ(ENTrade(*sell, 101.25, 101.2, 101.3, 0).docs[0].at("EPrice"), Value(101.2));
  // No quote and no last price: nothing to book.
  EntryResult none = ENTrade(*buy, 0, 101.2, 0, 0);
  EXPECT_TRUE(none.docs.empty());
  EXPECT_TRUE(none.targets.empty());

  // Re-entries are booked at the newest open entry's stop (its target on "Entry Wise SL"), and a
  // fixed-target re-entry carries the target of the entry before it, as stored.
  Document ladder = with(with(scalp_doc(), "Booking Point", 5.0), "Re-entry Point", 2.0);
  auto fixed = fresh(ladder);
  Document open{
      {"Symbol", "NIFTY26DECFUT"}, {"Trade", "Open"},       {"Username", "asha"}, {"ScalpType", "Fixed Target"},
      {"GroupN", int32_t{1}},      {"DeleteSignal", false}, {"EPrice", 100.0},    {"Quantity", int32_t{50}}};
  fixed->TRColl.insert_one(with(with(open, "SL", 99.0), "Target", 106.0));
  fixed->TRColl.insert_one(with(with(open, "SL", 98.0), "Target", int32_t{105}));
  fixed->iLT = 2;
  EntryResult re = ENTrade(*fixed, 97.6, 97.5, 97.7, 100);
  ASSERT_EQ(re.docs.size(), 1u);
  EXPECT_EQ(re.docs[0].at("EPrice"), Value(98.0));
  EXPECT_EQ(re.targets[0], Value(int32_t{105}));
  EXPECT_EQ(re.docs[0].at("Target"), Value(105.0));
  EXPECT_EQ(re.tsl, Value(96.0));
  EXPECT_EQ(re.docs[0].at("SN"), Value(int32_t{2}));
  EXPECT_EQ(re.docs[0].at("Quantity"), Value(int32_t{100}));

  auto ews = fresh(with(with(ladder, "Targetselection", "Entry Wise SL"), "TType", "BUY"));
  ews->TRColl.insert_one(with(with(with(open, "ScalpType", "Entry Wise SL"), "SL", 98.0), "Target", 107.0));
  ews->iLT = 1;
  EXPECT_EQ(ENTrade(*ews, 97.6, 97.5, 97.7, 50).docs[0].at("EPrice"), Value(107.0));
  // The count says open entries but the report holds none: no level, nothing booked.
  auto lost = fresh(ladder);
  lost->TRColl.drop();
  lost->iLT = 1;
  EXPECT_TRUE(ENTrade(*lost, 97.6, 97.5, 97.7, 50).docs.empty());
}

TEST_F(Entries, TheTradeReportDocumentFieldByField) {
  // Open entries of the user: one of another group on the symbol (counts in MOTrade only), one
  // of the group on another symbol (counts in MOPnL only); closed entries of the group 100 -> 103.
  auto seed = [](const core::mongo::Collection& c) {
    Document base{
        {"Username", "asha"}, {"ScalpType", "Entry Wise Target"}, {"DeleteSignal", false}, {"Quantity", int32_t{50}}};
    c.insert_one(
        with(with(with(with(base, "Symbol", "NIFTY26DECFUT"), "GroupN", int32_t{2}), "Trade", "Open"), "EPrice", 90.0));
    c.insert_one(
        with(with(with(with(base, "Symbol", "OTHER"), "GroupN", int32_t{1}), "Trade", "Open"), "EPrice", 100.0));
    c.insert_one(
        with(with(with(with(with(base, "Symbol", "X"), "GroupN", int32_t{1}), "Trade", "Close"), "EPrice", 100.0),
             "ExitPrice", 103.0));
    // Squared-off entries count nowhere.
    c.insert_one(with(
        with(with(with(with(base, "Symbol", "NIFTY26DECFUT"), "GroupN", int32_t{1}), "Trade", "Open"), "EPrice", 50.0),
        "DeleteSignal", true));
  };
  auto o = fresh(with(scalp_doc(), "Targetselection", "Entry Wise Target"));
  seed(o->TRColl);

  EntryResult e = ENTrade(*o, 98.0, 97.9, 98.0, 50.7);
  ASSERT_EQ(e.docs.size(), 1u);
  const Document& d = e.docs[0];
  EXPECT_EQ(names(d), (std::vector<std::string>{
                          "Symbol",         "SN",           "ETime",    "EPrice",    "ExitTime", "ExitPrice",
                          "MOTrade",        "TradeType",    "Quantity", "MOPnL",     "MCPnL",    "Trade",
                          "Target",         "SL",           "Username", "ScalpType", "GroupN",   "Planname",
                          "TradeExecution", "DeleteSignal", "Token",    "Dataid"}));
  struct Want {
    const char* field;
    Value v;
  } wants[] = {{"Symbol", "NIFTY26DECFUT"},
               {"SN", int32_t{0}},
               {"ETime", "2026.12.28 10:00:00"},
               {"EPrice", 98.0},
               {"ExitTime", ""},
               {"ExitPrice", int32_t{0}},
               {"MOTrade", int32_t{1}},
               {"TradeType", "BUY"},
               {"Quantity", int32_t{50}},  // LotSize truncated
               {"MOPnL", -100.0},          // (98 - 100) x 50
               {"MCPnL", 150.0},           // (103 - 100) x 50
               {"Trade", "Open"},
               {"Target", 108.0},
               {"SL", 93.0},
               {"Username", "asha"},
               {"ScalpType", "Entry Wise Target"},
               {"GroupN", int32_t{1}},
               {"Planname", "Gold"},
               {"TradeExecution", "Paper Trade"},
               {"DeleteSignal", false},
               {"Token", "26000"},
               {"Dataid", "65a0c0ffee00000000000001"}};
  for (const auto& w : wants) {
    EXPECT_EQ(d.at(w.field), w.v) << w.field;
    EXPECT_EQ(d.at(w.field).type(), w.v.type()) << w.field;
  }
  EXPECT_EQ(e.targets[0], Value(108.0));
  EXPECT_EQ(e.tsl, Value(93.0));

  // The sell side turns both results; an empty history leaves the integer 0.
  auto s = fresh(with(with(scalp_doc(), "Targetselection", "Entry Wise Target"), "TType", "SELL"));
  seed(s->TRColl);
  EntryResult es = ENTrade(*s, 98.0, 98.0, 98.1, 50);
  EXPECT_EQ(es.docs[0].at("MOPnL"), Value(100.0));
  EXPECT_EQ(es.docs[0].at("MCPnL"), Value(-150.0));
  coll(o->TRColl.name()).drop();
  EntryResult empty = ENTrade(*o, 98.0, 97.9, 98.0, 50);
  EXPECT_EQ(empty.docs[0].at("MOPnL"), Value(int32_t{0}));
  EXPECT_EQ(empty.docs[0].at("MCPnL"), Value(int32_t{0}));
  EXPECT_EQ(empty.docs[0].at("MOTrade"), Value(int32_t{0}));
}

TEST_F(Entries, MultiTargetLegsShareOneEntryAndAThirdTargetNeedsASecond) {
  auto o = fresh(single_doc());
  EntryResult e = ENTrade(*o, 100.0, 99.9, 100.0, 0);
  ASSERT_EQ(e.docs.size(), 3u);
  std::vector<Value> qty, target;
  for (const auto& d : e.docs) {
    qty.push_back(d.at("Quantity"));
    target.push_back(d.at("Target"));
    EXPECT_EQ(d.at("SN"), Value(int32_t{0}));
    EXPECT_EQ(d.at("SL"), Value(98.0));
  }
  EXPECT_EQ(qty, (std::vector<Value>{int32_t{50}, int32_t{100}, int32_t{150}}));
  EXPECT_EQ(target, (std::vector<Value>{101.0, 102.0, 103.0}));

  // No second target: one leg, whatever the third says, and the record says so from then on.
  auto odd = fresh(with(with(single_doc(), "Booking Point2", int32_t{0}), "Booking Point3", 4.0));
  EntryResult one = ENTrade(*odd, 100.0, 99.9, 100.0, 0);
  ASSERT_EQ(one.docs.size(), 1u);
  EXPECT_EQ(one.targets.size(), 1u);
  EXPECT_EQ(odd->Target3, Value(int32_t{0}));
  // A second target alone: two legs.
  auto two = fresh(with(single_doc(), "Booking Point3", int32_t{0}));
  EXPECT_EQ(ENTrade(*two, 100.0, 99.9, 100.0, 0).docs.size(), 2u);
}

TEST_F(Entries, PaperThreeTargetPositionFromEntryThroughEachTargetToTheClose) {
  auto o = fresh(with(single_doc(), "OrderType", "Pending"));
  // Outside the entry window nothing happens, not even the size.
  o->EntryPrice = Value(int32_t{101});
  o->EntryRange = Value(int32_t{0});
  o->LotSize = Value(int32_t{7});
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  EXPECT_EQ(o->LotSize, Value(int32_t{7}));
  EXPECT_EQ(o->iLT, 0);
  o->EntryPrice = Value(int32_t{100});
  o->EntryRange = Value(100.0);  // bounds are inclusive

  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  EXPECT_EQ(o->iLT, 3);
  EXPECT_EQ(o->Trade, 1);
  EXPECT_EQ(o->LotSize, Value(int32_t{0}));
  auto legs = rows(*o);
  ASSERT_EQ(legs.size(), 3u);

  // Bid 101: the first leg; the others wait.
  ContMultiTargetEntry(db_, r_, *o, 101.0, 101.0, 101.05);
  EXPECT_EQ(o->iLT, 2);
  legs = rows(*o);
  EXPECT_EQ(legs[0].at("Trade"), Value("Close"));
  EXPECT_EQ(legs[0].at("ExitPrice"), Value(101.0));
  EXPECT_EQ(legs[0].at("ExitTime"), Value("2026.12.28 10:00:00"));
  EXPECT_EQ(legs[1].at("Trade"), Value("Open"));
  // Bid 102.5 a minute later: the former second leg is now the first row and tested against its
  // own target; the former third needs three rows to be tested as the third leg.
  clock_.set(engine_test::india(2026, 12, 28, 10, 1));
  ContMultiTargetEntry(db_, r_, *o, 102.5, 102.5, 102.55);
  EXPECT_EQ(o->iLT, 1);
  legs = rows(*o);
  EXPECT_EQ(legs[1].at("Trade"), Value("Close"));
  EXPECT_EQ(legs[1].at("ExitTime"), Value("2026.12.28 10:01:00"));
  EXPECT_EQ(legs[2].at("Trade"), Value("Open"));
  // No bid: the last price, exactly at the last target.
  ContMultiTargetEntry(db_, r_, *o, 103.0, 0, 0);
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(rows(*o)[2].at("ExitPrice"), Value(103.0));
  // Nothing open: nothing changes.
  ContMultiTargetEntry(db_, r_, *o, 90.0, 90.0, 90.05);
  EXPECT_EQ(rows(*o, Document{{"Trade", "Open"}}).size(), 0u);

  // Next cycle: all three at once.
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  ContMultiTargetEntry(db_, r_, *o, 103.5, 103.5, 103.55);
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(rows(*o, Document{{"ExitPrice", 103.5}}).size(), 3u);
  EXPECT_EQ(o->Trade, 2);
}

TEST_F(Entries, PaperLadderEntryCarriesTheBaseSizeWhateverThePositionType) {
  for (const char* position : {"Multiple", "Single"}) {
    coll("Fixed Target_BUYTradeReport").drop();
    auto o = fresh(with(scalp_doc(), "PositionType", position));
    FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.05);
    auto docs = rows(*o);
    ASSERT_EQ(docs.size(), 1u) << position;
    EXPECT_EQ(docs[0].at("Quantity"), Value(int32_t{50})) << position;
    EXPECT_EQ(docs[0].at("Target"), Value(110.05)) << position;
    EXPECT_EQ(o->LotSize, Value(int32_t{50})) << position;
    EXPECT_EQ(o->total_quantity, Value(int32_t{50})) << position;
    EXPECT_EQ(o->iLT, 1);
    EXPECT_EQ(o->Trade, 1);
  }
}

TEST_F(Entries, TheDispatcherOpensAndClosesAPaperPositionTickByTick) {
  auto o = fresh(single_doc());
  live_price(26000, 100.0, 99.95, 100.0);
  TradeExecution(db_, r_, *o, 100.0, 99.95, 100.0, coll("LivePrice"));
  EXPECT_EQ(o->iLT, 3);
  live_price(26000, 102.0, 102.0, 102.05);
  TradeExecution(db_, r_, *o, 102.0, 102.0, 102.05, coll("LivePrice"));
  EXPECT_EQ(o->iLT, 1);
  live_price(26000, 97.0, 97.0, 97.05);
  TradeExecution(db_, r_, *o, 97.0, 97.0, 97.05, coll("LivePrice"));
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(rows(*o, Document{{"Trade", "Close"}}).size(), 3u);
}

TEST_F(Entries, PaperStopLossClosesOnlyTheScriptsOpenLegs) {
  auto o = fresh(with(single_doc(), "TType", "SELL"));
  // Another group of the same user on the same symbol.
  auto other_doc = with(with(single_doc(), "TType", "SELL"), "GroupN", int32_t{2});
  other_doc.set("_id", core::ObjectId::from_hex("65a0c0ffee00000000000002"));
  auto other = record(other_doc);
  FirstSingleEntry(db_, r_, *o, 100.0, 100.0, 100.05);
  FirstSingleEntry(db_, r_, *other, 100.0, 100.0, 100.05);
  ASSERT_EQ(o->iLT, 3);
  // Sell side: targets below (99, 98, 97), stop above at 102. Ask 99 exits the first leg.
  ContMultiTargetEntry(db_, r_, *o, 99.0, 98.95, 99.0);
  EXPECT_EQ(o->iLT, 2);
  // Ask exactly at the stop: both remaining legs close together.
  ContMultiTargetEntry(db_, r_, *o, 102.0, 101.95, 102.0);
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(rows(*o, Document{{"GroupN", int32_t{1}}, {"ExitPrice", 102.0}}).size(), 2u);
  EXPECT_EQ(rows(*o, Document{{"GroupN", int32_t{2}}, {"Trade", "Open"}}).size(), 3u);
  EXPECT_EQ(other->iLT, 3);
}

// ---- Live, against the broker stand-in --------------------------------------------------------

#ifdef ENGINE_TEST_BROKER
using engine_test::BrokerTest;

class LiveEntries : public BrokerTest {
 protected:
  std::shared_ptr<Newscalpclass> live(Document d) {
    session();
    live_price(26000, 100.0, 99.95, 100.0);
    return record(with(std::move(d), "TradeExecution", "Live Trade"));
  }
  struct Placed {
    std::string side, type;
    long long qty;
    double limit;
  };
  static std::vector<Placed> placed() {
    std::vector<Placed> out;
    for (auto& q : sent("POST /api/orders/regular")) {
      json b = json::parse(q.body);
      out.push_back({b["buy_sell"].get<std::string>(), b["order_type"].get<std::string>(),
                     b["qty"].is_string() ? std::stoll(b["qty"].get<std::string>()) : b["qty"].get<long long>(),
                     b["limit_price"].is_number() ? b["limit_price"].get<double>() : 0.0});
    }
    return out;
  }
  static std::vector<long long> quantities() {
    std::vector<long long> q;
    for (auto& p : placed()) q.push_back(p.qty);
    return q;
  }
  std::vector<Document> legs(const Newscalpclass& o, const Document& filter = {}) const {
    return o.TRColl.find(filter);
  }
  std::string rms_id(const Document& rec) {
    return core::py::str(
        core::py::json_loads(rec.at("Response").as_string()).as_document().at("data").as_document().at("rms_order_id"));
  }
};

TEST_F(LiveEntries, PendingThreeTargetPositionAtTheBrokerFromEntryToTheStop) {
  auto o = live(with(single_doc(), "OrderType", "Pending"));
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  // Three market legs, then one resting stop for the whole position at the stop level.
  auto p = placed();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(quantities(), (std::vector<long long>{50, 100, 150, 300}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i].side[0], 'B');
  EXPECT_EQ(p[3].side[0], 'S');
  EXPECT_EQ(p[3].type, "SL");
  EXPECT_EQ(p[3].limit, 98.0);
  EXPECT_EQ(o->iLT, 3);
  EXPECT_EQ(o->Trade, 1);
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}, {"Order", "Open"}}).size(), 1u);
  EXPECT_EQ(order_records(Document{{"Execution", "CurrentTrade"}}).size(), 3u);

  // The first target: the resting stop is cancelled, then the leg is sold at market.
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 101.0, 101.0, 101.05);
  EXPECT_EQ(sent("DELETE /api/orders/regular").size(), 1u);
  p = placed();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].side[0], 'S');
  EXPECT_EQ(p[0].qty, 50);
  EXPECT_EQ(o->iLT, 2);
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}, {"Order", "Open"}}).size(), 0u);

  // The second target.
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 102.0, 102.0, 102.05);
  EXPECT_EQ(quantities(), (std::vector<long long>{100}));
  EXPECT_EQ(o->iLT, 1);

  // The stop: the remaining leg is sold before the report shows it closed.
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 97.9, 97.9, 97.95);
  p = placed();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].side[0], 'S');
  EXPECT_EQ(p[0].qty, 150);
  EXPECT_EQ(o->iLT, 0);
  auto all = legs(*o);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].at("Trade"), Value("Close"));
  EXPECT_EQ(all[2].at("ExitPrice"), Value(97.9));
  EXPECT_TRUE(util::truthy(o->Trading));
}

TEST_F(LiveEntries, StopLossCloseCancelsTheRestingStopAndExitsTheWholeRemainder) {
  auto o = live(with(single_doc(), "OrderType", "Pending"));
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  ASSERT_EQ(o->iLT, 3);
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 98.0, 98.0, 98.05);
  EXPECT_EQ(sent("DELETE /api/orders/regular").size(), 1u);
  EXPECT_EQ(quantities(), (std::vector<long long>{300}));
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(legs(*o, Document{{"Trade", "Close"}, {"ExitPrice", 98.0}}).size(), 3u);

  // When the broker's stop has already filled, the position is closed there: no second exit.
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  auto stop = order_records(Document{{"Execution", "SL"}, {"Order", "Open"}});
  ASSERT_EQ(stop.size(), 1u);
  ASSERT_TRUE(broker().set_status("tok-asha", rms_id(stop[0]), "complete"));
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 97.0, 97.0, 97.05);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}, {"Order", "Open"}}).size(), 0u);

  // The stop's cancel refused while it still rests: no exit goes out (the stop may still fill);
  // the next tick's cancel goes through, and only then the exit.
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  ASSERT_EQ(o->iLT, 3);
  peers::broker_api::FaultSpec no;
  no.fault = peers::broker_api::Fault::Refuse;
  broker().inject(peers::broker_api::Endpoint::Cancel, no);
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 97.0, 97.0, 97.05);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(o->iLT, 3);
  ContMultiTargetEntry(db_, r_, *o, 97.0, 97.0, 97.05);
  EXPECT_EQ(quantities(), (std::vector<long long>{300}));
  EXPECT_EQ(o->iLT, 0);

  // The stop filled before its cancel arrived: the cancel is refused, the fill is booked, and no
  // exit doubles it.
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  stop = order_records(Document{{"Execution", "SL"}, {"Order", "Open"}});
  ASSERT_EQ(stop.size(), 1u);
  broker().set_price("26000", 97.0);  // crosses the resting stop
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 97.0, 97.0, 97.05);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(o->iLT, 0);
  broker().set_price("26000", 100.0);  // above the stops again

  // A refused stop-loss exit leaves the book to the discontinue, which exits and switches off.
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  ASSERT_EQ(o->iLT, 3);
  refuse_orders();
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 97.0, 97.0, 97.05);
  EXPECT_FALSE(util::truthy(o->Trading));
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(legs(*o, Document{{"Trade", "Open"}}).size(), 0u);
}

TEST_F(LiveEntries, MarketStyleSellLegsAndNoSessionMeansNothingSent) {
  auto o = live(with(with(single_doc(), "TType", "SELL"), "OrderType", "Market"));
  FirstSingleEntry(db_, r_, *o, 100.0, 100.0, 100.05);
  auto p = placed();
  ASSERT_EQ(p.size(), 3u);  // no resting stop in the market style
  for (auto& x : p) EXPECT_EQ(x.side[0], 'S');
  EXPECT_EQ(quantities(), (std::vector<long long>{50, 100, 150}));
  auto docs = legs(*o);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].at("EPrice"), Value(100.0));  // the bid of a sell entry

  // Without a session nothing is sent, and a live leg is not booked as exited either.
  r_.del("BS_asha");
  broker().clear_requests();
  ContMultiTargetEntry(db_, r_, *o, 99.0, 98.95, 99.0);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(o->iLT, 3);
  EXPECT_EQ(legs(*o, Document{{"Trade", "Open"}}).size(), 3u);
  o->iLT = 0;
  FirstSingleEntry(db_, r_, *o, 100.0, 100.0, 100.05);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(legs(*o).size(), 3u);
}

TEST_F(LiveEntries, AnEntryAtALevelNoPriceReachesOrOfNoUnitsIsNeitherSentNorBooked) {
  struct Case {
    const char* field;
    Value value;
    const char* why;
  } cases[] = {
      {"Booking Point", Value(), "the target is nan"},   // a missing value, read as NaN
      {"Re-entry Point", 1e308, "the stop is -1e+308"},  // 100 - 1e308: off the tick
      {"Quantity3", int32_t{0}, "the quantity is 0"},    // a third leg of no units
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    coll("NewScalpingScriptDetail").drop();
    auto o = live(with(single_doc(), c.field, c.value));
    broker().clear_requests();
    try {
      FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
      ADD_FAILURE() << "entered";
    } catch (const script_models::EntryRefused& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("no entry for " + script_key(*o) + ": " + c.why));
    }
    EXPECT_TRUE(sent("POST /api/orders/regular").empty());
    EXPECT_TRUE(legs(*o).empty());
    EXPECT_EQ(o->iLT, 0);
    EXPECT_EQ(o->Trade, 0);
  }
}

TEST_F(LiveEntries, ARefusedLegStopsTheEntryAndUnwindsTheAcceptedLegs) {
  auto o = live(single_doc());
  // The first leg is taken (its status unknown afterwards); the second is refused twice.
  peers::broker_api::FaultSpec taken;
  taken.fault = peers::broker_api::Fault::Lose;
  broker().inject(peers::broker_api::Endpoint::Place, taken);
  refuse_orders(2);
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.0);
  // 50, 100 (twice, refused), then the unwind of the 50 held; never the third leg.
  EXPECT_EQ(quantities(), (std::vector<long long>{50, 100, 100, 50}));
  auto p = placed();
  EXPECT_EQ(p.back().side[0], 'S');
  EXPECT_FALSE(util::truthy(o->Trading));
  EXPECT_EQ(o->iLT, 0);
  EXPECT_EQ(o->Trade, 0);
  auto docs = legs(*o);
  ASSERT_EQ(docs.size(), 1u);  // only the accepted leg was ever booked
  EXPECT_EQ(docs[0].at("Quantity"), Value(int32_t{50}));
  EXPECT_EQ(docs[0].at("Trade"), Value("Close"));

  // Every leg refused: nothing booked.
  coll("NewScalpingScriptDetail").drop();
  auto d2 = with(single_doc(), "GroupN", int32_t{3});
  d2.set("_id", core::ObjectId::from_hex("65a0c0ffee00000000000003"));
  auto o2 = live(d2);
  refuse_orders(2);
  broker().clear_requests();
  FirstSingleEntry(db_, r_, *o2, 100.0, 99.95, 100.0);
  EXPECT_EQ(quantities(), (std::vector<long long>{50, 50}));
  EXPECT_EQ(legs(*o2, Document{{"GroupN", int32_t{3}}}).size(), 0u);
  EXPECT_EQ(o2->iLT, 0);
}

TEST_F(LiveEntries, LadderFirstEntryRestsItsTargetAndReEntryOrders) {
  auto o = live(with(with(scalp_doc(), "OrderType", "Pending"), "RepeatationCount", int32_t{3}));
  FirstSingleEntry(db_, r_, *o, 100.0, 99.95, 100.05);
  auto p = placed();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].side[0], 'B');  // entry
  EXPECT_EQ(p[1].side[0], 'S');  // target limit
  EXPECT_EQ(p[1].limit, 110.05);
  EXPECT_EQ(p[2].side[0], 'B');  // re-entry limit
  EXPECT_EQ(p[2].limit, 95.05);
  EXPECT_EQ(o->iLT, 1);
  EXPECT_EQ(o->Trade, 1);
  // The ladder's weighted price starts from the recorded entry price (the ask).
  EXPECT_EQ(o->total_weighted_price, Value(100.05 * 50));
  EXPECT_EQ(order_records(Document{{"Execution", "Target"}}).size(), 1u);
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}}).size(), 1u);

  // "Entry Wise SL": a stop that closes at the stop level and a stop that adds at the target.
  coll("NewScalpingScriptDetail").drop();
  auto d =
      with(with(with(scalp_doc(), "OrderType", "Pending"), "Targetselection", "Entry Wise SL"), "GroupN", int32_t{4});
  d.set("_id", core::ObjectId::from_hex("65a0c0ffee00000000000004"));
  auto ews = live(d);
  broker().clear_requests();
  FirstSingleEntry(db_, r_, *ews, 100.0, 99.95, 100.05);
  p = placed();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1].side[0], 'S');
  EXPECT_EQ(p[1].type, "SL-M");
  EXPECT_EQ(p[2].side[0], 'B');
  EXPECT_EQ(p[2].type, "SL-M");
  auto sl = order_records(Document{{"Execution", "SL"}, {"GroupN", int32_t{4}}});
  auto tg = order_records(Document{{"Execution", "Target"}, {"GroupN", int32_t{4}}});
  EXPECT_EQ(sl.size(), 1u);
  EXPECT_EQ(tg.size(), 1u);
}
#endif

}  // namespace
