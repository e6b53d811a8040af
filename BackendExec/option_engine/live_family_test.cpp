// The option families in "Live Trade" against the broker API stand-in: the outcome tables of the
// first trades (accepted, refused at each leg, no session), the live exits' sides and sessions,
// and a closing update that fails after the broker took the exit.
#include <gtest/gtest.h>

#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/testing/live_fixture.h"

using namespace option_engine;
using core::Document;
using core::Value;
using option_test::kId;
namespace api = peers::broker_api;

namespace {

class LiveFamily : public script_test::AdapterTest<option_test::EngineTest> {
 protected:
  LiveFamily() {
    underlying();
    for (int i = 1; i <= 4; ++i)
      broker().add_instrument(1, "52400" + std::to_string(i), "NIFTYLEG" + std::to_string(i));
  }
  // An empty store (but the user's profile and the underlying's price), Redis and broker log.
  void fresh() {
    reset();
    underlying();
    broker().clear_faults();
    broker().clear_requests();
  }
  ~LiveFamily() override { fail_store_off(); }

  void session() {
    r_.set("BS_asha", "{'SessId': 'tok-SECRET', 'BName': 'BAJAJ', 'User_Id': 'U-asha', 'Secret_key': 'sk-SECRET'}");
  }
  std::shared_ptr<OptionClass> live(const std::string& stg, const std::string& tt, option_test::Premiums p,
                                    const std::string& exchange = "NFO") {
    Document doc = option_test::family_doc(stg, tt);
    doc.set("TradeExecution", "Live Trade");
    doc.set("Exchange", exchange);
    auto rec = record(doc);
    option_test::fill_slots(*rec, p);
    // The leg prices, for the closes the refusal path makes.
    for (int i = 1; i <= 4; ++i)
      db_.collection("LivePrice").insert_one(Document{{"_id", int64_t{524000 + i}}, {"Price", 50.0 + i}});
    return rec;
  }
  // "BUY x<qty> <exchange>" of every placement, in order.
  static std::vector<std::string> placements() {
    std::vector<std::string> out;
    for (auto& q : broker().requests()) {
      if ((q.method + " " + q.target).rfind("POST /api/orders/regular", 0) != 0) continue;
      Value b = core::py::json_loads(q.body);
      const auto& d = b.as_document();
      out.push_back(util::text(d.at("buy_sell")) + " x" + util::text(d.at("qty")) + " " + util::text(d.at("exchange")));
    }
    return out;
  }
  std::vector<Document> docs(const OptionClass& o) const { return o.TRColl.find(); }

 private:
  void underlying() { coll("LivePrice").insert_one(Document{{"_id", int64_t{26000}}, {"Price", 24000.0}}); }
};

TEST_F(LiveFamily, StraddleOutcomes) {
  struct Case {
    const char* name;
    bool session;
    int passed;  // placements before the refused order; -1: none refused
    std::vector<std::string> sent;
    std::vector<std::string> recorded;  // option types of the documents, as stored
    int64_t ilt;
    double trade;
  } cases[] = {
      {"accepted", true, -1, {"SELL x150 NSEFO", "SELL x150 NSEFO"}, {"CE Open", "PE Open"}, 2, 1},
      {"no session", false, -1, {}, {}, 0, 0},
      // The router asks twice; nothing is recorded and the put leg is not tried.
      {"call refused", true, 0, {"SELL x150 NSEFO", "SELL x150 NSEFO"}, {}, 0, 0},
      // The refusal discontinues the script, which closes the call leg at once.
      {"put refused",
       true,
       1,
       {"SELL x150 NSEFO", "SELL x150 NSEFO", "SELL x150 NSEFO", "BUY x150 NSEFO"},
       {"CE Close"},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    if (c.session) session();
    if (c.passed >= 0) broker().inject(api::Endpoint::Place, api::refuse_after(c.passed, 2));
    auto rec = live("ShortStraddle", "Leg vice", {100, 80});
    FirstStrTradeExe(db_, r_, *rec, 24000);
    EXPECT_EQ(placements(), c.sent);
    std::vector<std::string> got;
    for (const auto& d : docs(*rec)) got.push_back(util::text(d.at("Option Type")) + " " + util::text(d.at("Trade")));
    EXPECT_EQ(got, c.recorded);
    EXPECT_EQ(rec->iLT, c.ilt);
    EXPECT_EQ(rec->Trade, c.trade);
  }
}

// The broker took a leg, but the book did not learn it at once: its answer was lost while the
// order book could not be read, or the row's insert failed. Nothing is ordered while that order
// is unsettled (not even at other strikes), and the pass-start settle books the leg.
TEST_F(LiveFamily, AnAcceptedEntryLegIsBookedByTheSettleAndNeverOrderedAgain) {
  struct Case {
    const char* name;
    int leg;      // the leg whose booking is late (0 call, 1 put)
    bool answer;  // its answer lost (else its row's insert fails)
  } cases[] = {{"call answer lost, order book unreadable", 0, true},
               {"put answer lost, order book unreadable", 1, true},
               {"call row insert failing", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    session();
    auto rec = live("ShortStraddle", "Leg vice", {100, 80});
    const std::string call = "CE " + util::text(rec->MainCEToken), put = "PE " + util::text(rec->MainPEToken);
    if (c.answer) {
      api::FaultSpec lost;
      lost.fault = api::Fault::LoseAnswer;
      lost.stall = std::chrono::milliseconds(0);
      lost.skip = c.leg;
      broker().inject(api::Endpoint::Place, lost);
      api::FaultSpec down;  // each accepted placement reads the order book once
      down.fault = api::Fault::HttpError;
      down.http_status = 503;
      down.count = -1;
      down.skip = c.leg;
      broker().inject(api::Endpoint::OrderBook, down);
    } else {
      script_test::BrokerWorld::fail_writes(client_, core::Array{"insert"}, 6, db_.name() + "." + rec->TRColl.name());
    }
    auto rows = [&] {
      std::vector<std::string> got;
      for (const auto& d : docs(*rec)) got.push_back(util::text(d.at("Option Type")) + " " + util::text(d.at("Token")));
      return got;
    };
    FirstStrTradeExe(db_, r_, *rec, 24000);
    const size_t sent = c.leg + 1;  // the entry stops at the unsettled leg
    EXPECT_EQ(placements().size(), sent);
    EXPECT_EQ(rows(), c.leg ? std::vector<std::string>{call} : std::vector<std::string>{});
    // A later pass chose other strikes, or would close the booked leg: the script is held.
    rec->MainCEToken = Value("524003");
    FirstStrTradeExe(db_, r_, *rec, 24000);
    RecordList list{rec};
    settle_orders(db_, r_, list, order_step(db_, r_, *rec));  // the book still cannot tell
    EXPECT_EQ(placements().size(), sent);

    broker().clear_faults();
    script_test::BrokerWorld::writes_ok(client_);
    settle_orders(db_, r_, list, order_step(db_, r_, *rec));
    EXPECT_EQ(rows(), c.leg ? (std::vector<std::string>{call, put}) : std::vector<std::string>{call});
    EXPECT_EQ(rec->iLT, c.leg + 1);
    EXPECT_EQ(placements().size(), sent);
  }
}

TEST_F(LiveFamily, IronStopsAtTheRefusedLeg) {
  const std::vector<std::string> all = {"BUY x150 NSEFO", "SELL x150 NSEFO", "BUY x150 NSEFO", "SELL x150 NSEFO"};
  for (int refused = 0; refused <= 4; ++refused) {
    SCOPED_TRACE("refused at leg " + std::to_string(refused + 1));
    fresh();
    session();
    if (refused < 4) broker().inject(api::Endpoint::Place, api::refuse_after(refused, 2));
    auto rec = live("ShortIronCondor", "Premium Addition", {120, 110, 40, 35});
    FirstTradeExeiron(db_, r_, *rec, 24000);
    auto sent = placements();
    // The legs before the refusal, then the refused order twice (and the refusal path's closes).
    ASSERT_GE(sent.size(), static_cast<size_t>(refused + (refused < 4 ? 2 : 0)));
    for (int i = 0; i < refused; ++i) EXPECT_EQ(sent[i], all[i]);
    EXPECT_EQ(docs(*rec).size(), static_cast<size_t>(refused));
    EXPECT_EQ(rec->Trade, refused == 4 ? 1.0 : 0.0);
    if (refused < 4) {
      EXPECT_FALSE(core::py::truthy(rec->Trading));  // discontinued
      EXPECT_EQ(rec->iLT, 0);                        // and every recorded leg closed
    } else {
      EXPECT_EQ(rec->iLT, 4);
    }
  }
}

TEST_F(LiveFamily, SpreadStopsAtTheRefusedLeg) {
  struct Case {
    int passed;
    std::vector<std::string> sent;
    size_t recorded;
  } cases[] = {
      {0, {"BUY x150 NSEFO", "BUY x150 NSEFO"}, 0},  // main refused: no hedge order
      // Hedge refused: the discontinue sells the main leg back.
      {1, {"BUY x150 NSEFO", "SELL x150 NSEFO", "SELL x150 NSEFO", "SELL x150 NSEFO"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passed);
    fresh();
    session();
    broker().inject(api::Endpoint::Place, api::refuse_after(c.passed, 2));
    auto rec = live("BullCallSpread", "Leg vice", {0, 0, 0, 0, 100, 40});
    FirstTradeExeBear(db_, r_, *rec, 24000);
    EXPECT_EQ(placements(), c.sent);
    EXPECT_EQ(docs(*rec).size(), c.recorded);
    EXPECT_EQ(rec->Trade, 0.0);
    EXPECT_EQ(rec->iLT, 0);
  }
}

TEST_F(LiveFamily, WithoutASessionNoLegOpens) {
  for (const char* stg : {"ShortStraddle", "LongIronButterfly", "BullCallSpread"}) {
    SCOPED_TRACE(stg);
    fresh();
    auto rec = live(stg, "Leg vice", {120, 110, 40, 35, 100, 40});
    if (std::string(stg).find("Straddle") != std::string::npos) FirstStrTradeExe(db_, r_, *rec, 24000);
    else if (std::string(stg).find("Iron") != std::string::npos) FirstTradeExeiron(db_, r_, *rec, 24000);
    else FirstTradeExeBear(db_, r_, *rec, 24000);
    EXPECT_TRUE(placements().empty());
    EXPECT_TRUE(docs(*rec).empty());
    EXPECT_EQ(rec->iLT, 0);
    EXPECT_EQ(rec->Trade, 0.0);
  }
}

TEST_F(LiveFamily, SpreadOrdersCarryTheScriptsExchange) {
  session();
  auto rec = live("BullCallRatio", "Leg vice", {0, 0, 0, 0, 100, 40}, "BFO");
  FirstTradeExeBear(db_, r_, *rec, 24000);
  EXPECT_EQ(placements(), (std::vector<std::string>{"BUY x150 BFO", "SELL x300 BFO"}));
  EXPECT_EQ(rec->iLT, 2);
  EXPECT_EQ(rec->Trade, 1.0);

  // Exits: the main leg sold, the hedge bought back; a covered put buys both back.
  broker().clear_requests();
  rec->MainPrice = Value(150.0);  // main past its target (120), hedge past its stop (50)
  rec->HedgePrice = Value(60.0);
  for (const auto& row : util::open_rows(*rec)) ConTradeExeBear(row, db_, r_, *rec, 24000);
  EXPECT_EQ(placements(), (std::vector<std::string>{"SELL x150 BFO", "BUY x300 BFO"}));
  EXPECT_EQ(rec->iLT, 0);
}

TEST_F(LiveFamily, IronExitClosesEveryLegAtTheBroker) {
  session();
  auto rec = live("ShortIronButterfly", "Premium Addition", {120, 110, 40, 35});
  FirstTradeExeiron(db_, r_, *rec, 24000);
  ASSERT_EQ(rec->iLT, 4);
  broker().clear_requests();
  option_test::fill_slots(*rec, {130, 110, 40, 35});  // D 165: inside the levels 140 and 175
  for (const auto& row : util::open_rows(*rec)) ConTradeExeiron(row, db_, r_, *rec, 24000);
  EXPECT_TRUE(placements().empty());
  option_test::fill_slots(*rec, {140.05, 110, 40, 35});  // D 175.05
  for (const auto& row : util::open_rows(*rec)) ConTradeExeiron(row, db_, r_, *rec, 24000);
  EXPECT_EQ(placements(),
            (std::vector<std::string>{"SELL x150 NSEFO", "BUY x150 NSEFO", "SELL x150 NSEFO", "BUY x150 NSEFO"}));
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->TRColl.count_documents(Document{{"Trade", "Open"}}), 0);
}

TEST_F(LiveFamily, ALiveExitWithoutASessionLeavesTheLegOpen) {
  session();
  auto rec = live("ShortStraddle", "Leg vice", {100, 80});
  FirstStrTradeExe(db_, r_, *rec, 24000);
  broker().clear_requests();
  r_.del("BS_asha");
  rec->MainCEPrice = Value(110.05);  // the call past its stop
  for (const auto& row : util::open_rows(*rec)) ConStrTradeExe(row, db_, r_, *rec, 24000);
  EXPECT_TRUE(placements().empty());
  EXPECT_EQ(rec->iLT, 2);
  EXPECT_EQ(rec->TRColl.count_documents(Document{{"Trade", "Open"}}), 2);
  session();
  for (const auto& row : util::open_rows(*rec)) ConStrTradeExe(row, db_, r_, *rec, 24000);
  EXPECT_EQ(placements(), (std::vector<std::string>{"BUY x150 NSEFO"}));
  EXPECT_EQ(rec->iLT, 1);
}

// The broker took the close; the closing update fails past the writer's own retries. Nothing is
// ordered again, and the pass-start settle books the close at the price the broker took.
TEST_F(LiveFamily, AFailedCloseUpdateIsBookedLaterWithoutASecondOrder) {
  session();
  auto rec = live("ShortStraddle", "OneTimeExit", {100, 80});
  FirstStrTradeExe(db_, r_, *rec, 24000);
  auto rows = util::open_rows(*rec);
  ASSERT_EQ(rows.size(), 2u);
  broker().clear_requests();
  rec->MainCEPrice = Value(110.05);
  script_test::BrokerWorld::fail_writes(client_, core::Array{"update"}, 6, db_.name() + "." + rec->TRColl.name());
  ConStrTradeExe(rows[0], db_, r_, *rec, 24000);
  script_test::BrokerWorld::writes_ok(client_);
  EXPECT_EQ(placements().size(), 1u);
  EXPECT_EQ(rec->iLT, 2);  // the book still holds the leg, and so does the count
  EXPECT_EQ(rec->TradeOpen, 0);
  for (const auto& row : util::open_rows(*rec)) ConStrTradeExe(row, db_, r_, *rec, 24000);
  EXPECT_EQ(placements().size(), 1u);  // the script is held until its close is settled

  RecordList list{rec};
  settle_orders(db_, r_, list, order_step(db_, r_, *rec));
  EXPECT_EQ(rec->iLT, 1);
  EXPECT_EQ(rec->TradeOpen, 1);
  auto ce = *rec->TRColl.find_one(Document{{"Option Type", "CE"}});
  EXPECT_EQ(ce.at("Trade"), Value("Close"));
  EXPECT_EQ(ce.at("ExitPrice"), Value(110.05));  // the price the broker took
  rec->MainCEPrice = Value(100.0);
  for (const auto& row : util::open_rows(*rec)) ConStrTradeExe(row, db_, r_, *rec, 24000);
  EXPECT_EQ(placements().size(), 1u);
}

TEST_F(LiveFamily, TheIronFamilyBooksAFailedCloseUpdateLater) {
  session();
  auto iron = live("LongIronCondor", "Premium Addition", {120, 110, 40, 35});
  FirstTradeExeiron(db_, r_, *iron, 24000);
  ASSERT_EQ(iron->iLT, 4);
  broker().clear_requests();
  option_test::fill_slots(*iron, {140.05, 110, 40, 35});
  auto irows = util::open_rows(*iron);
  script_test::BrokerWorld::fail_writes(client_, core::Array{"update"}, 6, db_.name() + "." + iron->TRColl.name());
  ConTradeExeiron(irows[0], db_, r_, *iron, 24000);
  script_test::BrokerWorld::writes_ok(client_);
  EXPECT_EQ(iron->iLT, 4);
  ConTradeExeiron(irows[0], db_, r_, *iron, 24000);
  EXPECT_EQ(placements().size(), 1u);
  RecordList list{iron};
  settle_orders(db_, r_, list, order_step(db_, r_, *iron));
  ConTradeExeiron(irows[0], db_, r_, *iron, 24000);  // an old copy of the closed row: nothing sent
  EXPECT_EQ(placements().size(), 1u);
  EXPECT_EQ(iron->iLT, 3);
}

}  // namespace
