// Live leg closes and the market orders' refusal path against the broker API stand-in.
#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/script_models/testing/live_fixture.h"

using namespace option_engine;
using core::Document;
using core::Value;
using option_test::kId;

namespace {

const std::string kKey = "asha_NIFTY_Leg vice_ShortStraddle_1_Weekly";
const char* kReport = "ShortStraddle_LWTradeReport";

class LiveExit : public script_test::AdapterTest<option_test::EngineTest> {
 protected:
  LiveExit() {
    for (int i = 0; i < 3; ++i)
      broker().add_instrument(1, "52400" + std::to_string(i), "NIFTY2400" + std::to_string(i));
    coll("LivePrice").insert_one(Document{{"_id", int64_t{26000}}, {"Price", 24010.0}});
  }

  void session() {
    r_.set("BS_asha", "{'SessId': 'tok-SECRET', 'BName': 'BAJAJ', 'User_Id': 'U-asha', 'Secret_key': 'sk-SECRET'}");
  }
  // Legs 0..n-1 of a live short straddle, each priced 80 + i in LivePrice.
  std::shared_ptr<OptionClass> live(int legs, bool trading = true) {
    for (int i = 0; i < legs; ++i) {
      const std::string tok = "52400" + std::to_string(i);
      coll(kReport).insert_one(Document{{"Username", "asha"},
                                        {"Targettype", "Leg vice"},
                                        {"STG", "ShortStraddle"},
                                        {"MainSymbol", "NIFTY"},
                                        {"GroupN", int32_t{1}},
                                        {"DeleteSignal", false},
                                        {"Dataid", kId},
                                        {"ETime", "2026.12.28 09:30:00"},
                                        {"Trade", "Open"},
                                        {"Token", tok},
                                        {"EPrice", 100.0},
                                        {"ExitPrice", 0.0},
                                        {"TradeType", "SELL"},
                                        {"LotSize", int32_t{75}},
                                        {"Hashing", i == 0 ? "First" : "Second"},
                                        {"Option Type", i % 2 ? "PE" : "CE"},
                                        {"Symbol", "NIFTY2400" + std::to_string(i)},
                                        {"Strike price", "24000"}});
      coll("LivePrice").insert_one(Document{{"_id", int64_t{524000 + i}}, {"Price", 80.0 + i}});
    }
    Document doc = option_test::with(option_test::option_doc(), "TradeExecution", "Live Trade");
    doc.set("Trading", trading);
    return record(doc);
  }
  int64_t open_legs() const { return coll(kReport).count_documents(Document{{"Trade", "Open"}}); }
  Document stored() const { return *coll("OptionScriptDetail").find_one(); }
};

TEST_F(LiveExit, AnAcceptedClosingOrderClosesTheLeg) {
  session();
  auto rec = live(1);
  rec->MainCEPrice = 77.0;  // the record's premium of an earlier pass; the leg trades at 80 now
  r_.set("DT_" + kKey, "{'Trading': False}");
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_EQ(placements(), 1u);
  for (auto& q : broker().requests()) {
    if ((q.method + " " + q.target).rfind("POST /api/orders/regular", 0) == 0) {
      EXPECT_EQ(core::py::json_loads(q.body).as_document().at("limit_price"), Value(81.2));
    }
  }
  EXPECT_EQ(open_legs(), 0);
  EXPECT_EQ(coll(kReport).find_one()->at("ExitPrice"), Value(80.0));
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_FALSE(r_.exists("DT_" + kKey));
  EXPECT_EQ(coll("ClientPanelLog").count_documents(), 0);
}

// A US_ switches the record's mode while legs are open: each leg is closed as it was opened.
TEST_F(LiveExit, LegsAreClosedInTheModeTheyWereOpenedIn) {
  struct Case {
    const char* opened;
    const char* switched_to;
    size_t orders;
  } cases[] = {{"Paper Trade", "Live Trade", 0}, {"Live Trade", "Paper Trade", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opened);
    db_.drop();
    r_.flushdb();
    broker().clear_requests();
    coll("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
    coll("LivePrice").insert_one(Document{{"_id", int64_t{26000}}, {"Price", 24010.0}});
    session();
    auto rec = live(2);
    coll(kReport).update_many(Document{}, Document{{"$set", Document{{"TradeExecution", c.opened}}}});
    rec->TE = Value(c.opened);
    r_.set("US_" + kKey, std::string("{'TradeExecution': '") + c.switched_to + "'}");
    DataUpdateReadOption(db_, r_, *rec, 24010.0);
    ASSERT_EQ(rec->TE, Value(c.switched_to));
    r_.set("SO_" + kKey, "1");
    DataUpdateReadOption(db_, r_, *rec, 24010.0);
    EXPECT_EQ(placements(), c.orders);
    EXPECT_EQ(open_legs(), 0);
  }
}

// A continue sent while a discontinue waits on a leg it cannot close yet (no session) is kept
// until the discontinue is done, then applied: never consumed and undone in one call.
TEST_F(LiveExit, AContinueWaitsForAPendingDiscontinue) {
  auto rec = live(1);
  r_.set("DT_" + kKey, "{'Trading': False}");
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  ASSERT_TRUE(r_.exists("DT_" + kKey));
  r_.set("CT_" + kKey, "{'Trading': True}");
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_TRUE(r_.exists("CT_" + kKey));
  EXPECT_FALSE(core::py::truthy(rec->Trading));
  session();
  clock_.advance(std::chrono::minutes(2));  // past the leg's once-a-minute retry
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_EQ(open_legs(), 0);
  EXPECT_FALSE(r_.exists("DT_" + kKey));
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_FALSE(r_.exists("CT_" + kKey));
  EXPECT_TRUE(core::py::truthy(rec->Trading));
  EXPECT_EQ(stored().at("Trading"), Value(true));
}

TEST_F(LiveExit, ARefusedOrderDiscontinuesTheScriptAtOnce) {
  session();
  auto rec = live(2);
  refuse_orders(2);  // the entry order (the router asks twice); the closing orders go through
  OrderArgs a;
  a.bname = Value("BAJAJ");
  a.user_id = Value("U-asha");
  a.sessid = Value("tok-SECRET");
  a.Exchange = rec->Exchange;
  a.Token = Value("524002");
  a.cprice = 90.0;
  a.Quantity = Value(int32_t{75});
  a.kind = "MS";
  a.Sym = Value("NIFTY24002");
  a.Username = rec->Username;
  a.current_t = "2026.12.28 10:00:00";
  a.ScalpType = rec->STG;
  a.Targettype = rec->Targettype;
  a.secret_key = Value("sk-SECRET");
  a.GroupN = rec->GroupN;
  a.ExitDay = rec->ProductType;
  a.Dataid = kId;
  EXPECT_FALSE(SellMOrder(db_, r_, *rec, a));
  EXPECT_FALSE(r_.exists("DT_" + kKey));  // set and consumed in the same call
  EXPECT_FALSE(core::py::truthy(rec->Trading));
  EXPECT_EQ(stored().at("Trading"), Value(false));
  EXPECT_EQ(open_legs(), 0);
  EXPECT_EQ(rec->iLT, 0);
  for (const auto& leg : coll(kReport).find()) EXPECT_EQ(leg.at("ExFPrice"), Value(24010.0));  // not the premium
  auto entries = coll("ClientPanelLog").find();
  ASSERT_EQ(entries.size(), 1u);
  std::vector<std::string> fields;
  for (const auto& [k, v] : entries[0])
    if (k != "_id") fields.push_back(k);
  EXPECT_EQ(fields, (std::vector<std::string>{"Username", "Activity", "message", "System IP", "Time", "InitiatedBy"}));
  EXPECT_EQ(entries[0].at("Activity"), Value("Discontinue Script"));
  EXPECT_EQ(entries[0].at("message"), Value(kKey));
  EXPECT_EQ(entries[0].at("InitiatedBy"), Value("Broker_asha"));
}

TEST_F(LiveExit, ASquareOffAgainstABrokerRefusingEverythingIsBounded) {
  session();
  auto rec = live(2);
  refuse_orders(-1);
  r_.set("SO_" + kKey, "1");
  RecordList list{rec};
  DataUpdateReadOption(db_, r_, *rec, 24010.0, &list);
  // One closing order per leg (each asked twice by the router), the first one's refusal
  // discontinuing the script.
  EXPECT_EQ(placements(), 4u);
  EXPECT_EQ(open_legs(), 2);
  EXPECT_EQ(rec->iLT, 2);
  EXPECT_FALSE(core::py::truthy(rec->Trading));
  EXPECT_TRUE(r_.exists("SO_" + kKey));
  EXPECT_EQ(list.size(), 1u);
  for (int pass = 0; pass < 5; ++pass) DataUpdateReadOption(db_, r_, *rec, 24010.0, &list);
  EXPECT_EQ(placements(), 4u);  // tried again only after a minute

  clock_.set(option_test::india(2026, 12, 28, 10, 1, 1));
  DataUpdateReadOption(db_, r_, *rec, 24010.0, &list);
  EXPECT_EQ(placements(), 8u);
  EXPECT_EQ(coll("ClientPanelLog").count_documents(), 1);  // no second discontinue

  broker().clear_faults();
  clock_.set(option_test::india(2026, 12, 28, 10, 2, 2));
  DataUpdateReadOption(db_, r_, *rec, 24010.0, &list);
  EXPECT_EQ(placements(), 10u);  // each leg closed once
  EXPECT_EQ(open_legs(), 0);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_FALSE(r_.exists("SO_" + kKey));
  EXPECT_FALSE(r_.exists("DT_" + kKey));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(stored().at("DeleteSignal"), Value(true));
}

TEST_F(LiveExit, ALiveLegWithoutASessionStaysOpen) {
  auto rec = live(1);
  r_.set("DT_" + kKey, "{'Trading': False}");
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_EQ(placements(), 0u);
  EXPECT_EQ(open_legs(), 1);
  EXPECT_EQ(rec->iLT, 1);
  EXPECT_FALSE(core::py::truthy(rec->Trading));
  EXPECT_TRUE(r_.exists("DT_" + kKey));  // the discontinue waits for the leg

  session();
  clock_.set(option_test::india(2026, 12, 28, 10, 1, 1));
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_EQ(placements(), 1u);
  EXPECT_EQ(open_legs(), 0);
  EXPECT_FALSE(r_.exists("DT_" + kKey));
}

TEST_F(LiveExit, TheLiveTradingOffExitStopsAtTheFirstRefusal) {
  session();
  auto rec = live(3, /*trading=*/false);
  refuse_orders(-1, /*skip=*/1);
  LiveTradeoffExitAllPosition(db_, r_, *rec, 24010.0);
  EXPECT_EQ(placements(), 3u);  // the first leg's order, then the second's (asked twice)
  EXPECT_EQ(open_legs(), 2);
  EXPECT_EQ(rec->iLT, 2);
  EXPECT_FALSE(r_.exists("DT_" + kKey));
  EXPECT_EQ(coll(kReport).find_one(Document{{"Token", "524000"}})->at("Trade"), Value("Close"));

  broker().clear_faults();
  clock_.set(option_test::india(2026, 12, 28, 10, 1, 1));
  LiveTradeoffExitAllPosition(db_, r_, *rec, 24010.0);
  EXPECT_EQ(open_legs(), 0);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_TRUE(r_.exists("DT_" + kKey));
  EXPECT_EQ(stored().at("Trading"), Value(false));
}

}  // namespace
