// Live ladder, shifting and four-leg positions against the broker API stand-in: the orders sent,
// in order, and the legs the book holds after each outcome.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/entry.h"
#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/fourleg.h"
#include "BackendExec/option_engine/ladder.h"
#include "BackendExec/option_engine/shifting.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/testing/live_fixture.h"

namespace {
using core::Document;
using core::Value;
using option_engine::OptionClass;
using option_test::kId;
using option_test::with;
namespace ladder = option_engine::ladder;
namespace shifting = option_engine::shifting;
namespace fourleg = option_engine::fourleg;
using peers::broker_api::refuse_after;

class LiveFamilies : public script_test::LiveTest<option_test::EngineTest> {
 protected:
  // Fresh stores and a broker without faults, for the next case of a table.
  void reset_world() {
    reset();
    broker().clear_faults();
    broker().clear_requests();
    broker().add_instrument(1, "26000", "NIFTY26DECFUT");
  }
  std::shared_ptr<OptionClass> script(const std::string& stg, const std::string& targettype = "Leg vice",
                                      int depth = 1) {
    Document d = with(option_test::option_doc(), "STG", stg);
    d = with(d, "Targettype", targettype);
    d = with(d, "TradeExecution", "Live Trade");
    d = with(d, "DepthofStrike", int32_t{depth});
    d = with(d, "Target value", int32_t{50});
    d = with(d, "SL value", int32_t{30});
    auto rec = record(d);
    rec->Quantity = 75;
    return rec;
  }
  // A contract the broker knows by its trading symbol, with a live price.
  void contract(Value OptionClass::*token_slot, Value OptionClass::*symbol_slot, OptionClass& o,
                const std::string& token, const std::string& symbol, double price) {
    o.*token_slot = token;
    o.*symbol_slot = symbol;
    broker().add_instrument(1, token, symbol);
    live_price(std::stoll(token), price);
  }
  // "BUY <symbol>" per placement received, in order (a refused order is asked twice).
  static std::vector<std::string> placed() {
    std::vector<std::string> out;
    for (const auto& q : sent("POST /api/orders/regular")) {
      auto body = nlohmann::json::parse(q.body);
      out.push_back(body["buy_sell"].get<std::string>() + " " + body["symbol"].get<std::string>());
    }
    return out;
  }
  // "<TradeType> <Symbol> <Trade>" per trade row, in store order.
  std::vector<std::string> book(const std::string& report) const {
    std::vector<std::string> out;
    for (const auto& row : option_test::all_rows(coll(report)))
      out.push_back(core::py::str(row.at("TradeType")) + " " + core::py::str(row.at("Symbol")) + " " +
                    core::py::str(row.at("Trade")));
    return out;
  }
};

// ---- Ladders and collars ------------------------------------------------------------------------

class LiveLadder : public LiveFamilies {
 protected:
  std::shared_ptr<OptionClass> collar() {
    auto rec = script("ShortCollar");
    rec->OneMainStrike = int64_t{23900};
    contract(&OptionClass::OneMainToken, &OptionClass::OneMainSymbol, *rec, "7001", "ONE-CE", 120);
    rec->TwoHedgeStrike = int64_t{0};
    contract(&OptionClass::TwoHedgeToken, &OptionClass::TwoHedgeSymbol, *rec, "7002", "TWO-FUT", 24010);
    rec->ThreeHedgeStrike = int64_t{23900};
    contract(&OptionClass::ThreeHedgeToken, &OptionClass::ThreeHedgeSymbol, *rec, "7003", "THREE-PE", 150);
    rec->OnePrice = 120.0;
    rec->TwoPrice = 24010.0;
    rec->ThreePrice = 150.0;
    return rec;
  }
  static constexpr const char* kReport = "ShortCollar_LWTradeReport";
};

TEST_F(LiveLadder, EachLegIsBookedAfterItsOrderAndAsOrdered) {
  struct Case {
    int passed;  // placements the broker takes before refusing
    std::vector<std::string> book;
  };
  const Case cases[] = {
      {99, {"BUY ONE-CE Open", "SELL TWO-FUT Open", "SELL THREE-PE Open"}},
      {0, {}},
      {1, {"BUY ONE-CE Open"}},
      {2, {"BUY ONE-CE Open", "SELL TWO-FUT Open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("orders taken " + std::to_string(c.passed));
    reset_world();
    session();
    auto rec = collar();
    const double trade = rec->Trade;
    if (c.passed < 3) broker().inject(peers::broker_api::Endpoint::Place, refuse_after(c.passed));
    ladder::first_entry(db_, r_, *rec, 24010.0);
    EXPECT_EQ(book(kReport), c.book);
    const std::vector<std::string> orders = placed();
    ASSERT_GE(orders.size(), std::min<size_t>(3, c.passed + 1));
    const std::vector<std::string> sides = {"BUY ONE-CE", "SELL TWO-FUT", "SELL THREE-PE"};
    for (size_t i = 0; i < std::min<size_t>(3, c.passed + 1); ++i) EXPECT_EQ(orders[i], sides[i]);
    EXPECT_EQ(rec->iLT, static_cast<int64_t>(c.book.size()));
    EXPECT_EQ(rec->Trade, c.book.size() == 3 ? trade + 1 : trade);
    EXPECT_EQ(core::py::truthy(rec->Trading), c.passed >= 3);  // a refusal discontinues the script
  }
}

// Killed after the first legs were taken and before the next left (its intent could not be
// written), then restarted: the missing legs are sent once, on the contracts decided; a refusal of
// one runs the refusal path as it would have without the restart.
TEST_F(LiveLadder, AnEntryKilledBetweenItsLegsIsCompletedOnceAfterTheRestart) {
  struct Case {
    int taken;             // legs the broker took before the kill
    bool refuse_the_rest;  // the broker refuses the first completing leg (the adapter asks twice)
    std::vector<std::string> placed, book;
  };
  const Case cases[] = {
      {1,
       false,
       {"BUY ONE-CE", "SELL TWO-FUT", "SELL THREE-PE"},
       {"BUY ONE-CE Open", "SELL TWO-FUT Open", "SELL THREE-PE Open"}},
      {2,
       false,
       {"BUY ONE-CE", "SELL TWO-FUT", "SELL THREE-PE"},
       {"BUY ONE-CE Open", "SELL TWO-FUT Open", "SELL THREE-PE Open"}},
      {1, true, {"BUY ONE-CE", "SELL TWO-FUT", "SELL TWO-FUT", "SELL ONE-CE"}, {"BUY ONE-CE Close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("legs taken " + std::to_string(c.taken) + (c.refuse_the_rest ? ", the rest refused" : ""));
    reset_world();
    session();
    auto rec = collar();
    db_.client().database("admin").run_command(
        Document{{"configureFailPoint", "failCommand"},
                 {"mode", Document{{"skip", int32_t{c.taken}}}},
                 {"data", Document{{"failCommands", core::Array{"insert"}},
                                   {"errorCode", int32_t{91}},
                                   {"namespace", db_.name() + "." + script_models::kIntentCollection}}}});
    ladder::first_entry(db_, r_, *rec, 24010.0);
    script_test::BrokerWorld::writes_ok(db_.client());
    ASSERT_EQ(book(kReport).size(), static_cast<size_t>(c.taken));

    Document stored = script_in("OptionScriptDetail", kId);
    stored.set("_id", Value(kId));
    OptionClass restarted(stored, db_);
    if (c.refuse_the_rest) broker().inject(peers::broker_api::Endpoint::Place, refuse_after(0, 2));
    script_models::PriceBook prices(coll("LivePrice"));
    EXPECT_TRUE(option_engine::entry::complete(db_, r_, restarted, prices));
    EXPECT_FALSE(option_engine::entry::complete(db_, r_, restarted, prices));  // nothing more to do
    EXPECT_EQ(placed(), c.placed);
    EXPECT_EQ(book(kReport), c.book);
    EXPECT_EQ(restarted.iLT, c.refuse_the_rest ? 0 : 3);
    EXPECT_EQ(core::py::truthy(restarted.Trading), !c.refuse_the_rest);
    EXPECT_EQ(coll(option_engine::entry::kCollection).count_documents(), 0);
  }
}

TEST_F(LiveLadder, NoSessionOpensNothing) {
  auto rec = collar();
  ladder::first_entry(db_, r_, *rec, 24010.0);
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(book(kReport).empty());
  EXPECT_EQ(rec->iLT, 0);
}

TEST_F(LiveLadder, ALegClosesOnlyOnAnAcceptedOrder) {
  session();
  auto rec = collar();
  ladder::first_entry(db_, r_, *rec, 24010.0);
  ASSERT_EQ(rec->iLT, 3);
  broker().clear_requests();
  rec->OnePrice = 170.05;  // leg One above its target 170
  auto legs = option_engine::util::open_rows(*rec);

  // Without a session the leg stays open (and is tried again).
  r_.del("BS_asha");
  ladder::leg_exit(legs[0], db_, r_, *rec, 24010.0);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(rec->iLT, 3);

  // Refused: still open; the refusal discontinues the script.
  session();
  clock_.advance(std::chrono::seconds(61));
  broker().inject(peers::broker_api::Endpoint::Place, refuse_after(0));
  ladder::leg_exit(legs[0], db_, r_, *rec, 24010.0);
  EXPECT_EQ(placed().front(), "SELL ONE-CE");  // leg One of a collar without "Long" is sold back
  EXPECT_EQ(book(kReport)[0], "BUY ONE-CE Open");
  EXPECT_EQ(rec->iLT, 3);

  broker().clear_faults();
  broker().clear_requests();
  clock_.advance(std::chrono::seconds(61));
  ladder::leg_exit(legs[0], db_, r_, *rec, 24010.0);
  EXPECT_EQ(placed(), (std::vector<std::string>{"SELL ONE-CE"}));  // one closing order, not two
  EXPECT_EQ(book(kReport)[0], "BUY ONE-CE Close");
  EXPECT_EQ(rec->iLT, 2);

  // The sold leg Two is bought back.
  broker().clear_requests();
  rec->TwoPrice = 23950.0;  // below its target 23960
  ladder::leg_exit(legs[1], db_, r_, *rec, 24010.0);
  EXPECT_EQ(placed(), (std::vector<std::string>{"BUY TWO-FUT"}));
  EXPECT_EQ(rec->iLT, 1);
}

// ---- Shifting -----------------------------------------------------------------------------------

class LiveShifting : public LiveFamilies {
 protected:
  static constexpr const char* kReport = "ShortShifting_LWTradeReport";
  std::shared_ptr<OptionClass> position(int depth) {
    for (int s = 23800; s <= 24100; s += 100)
      for (const char* t : {"CE", "PE"}) {
        const std::string tok = std::string(t[0] == 'C' ? "81" : "82") + std::to_string(s);
        coll("Raroduviru_NFO")
            .insert_one(Document{{"Symbol", "NIFTY"},
                                 {"Option Type", t},
                                 {"Strike Price", std::to_string(s)},
                                 {"Expiry Date", "2026-12-31"},
                                 {"Lot Size", "75"},
                                 {"Token", tok},
                                 {"Trading Symbol", std::to_string(s) + t}});
        broker().add_instrument(1, tok, std::to_string(s) + t);
        live_price(std::stoll(tok), 100.0);
      }
    auto rec = script("ShortShifting", "Leg vice", depth);
    rec->MainCEStrike = int64_t{24000}, rec->MainCEToken = "8124000", rec->MainCESymbol = "24000CE";
    rec->MainPEStrike = int64_t{24000}, rec->MainPEToken = "8224000", rec->MainPESymbol = "24000PE";
    rec->MainCEPrice = 100.0;
    rec->MainPEPrice = 100.0;
    live_price(26000, 24000.0);
    return rec;
  }
  void pass(OptionClass& o, double price) {
    clock_.advance(std::chrono::seconds(61));
    live_price(26000, price);
    for (const auto& row : option_engine::util::open_rows(o)) shifting::leg_exit(row, db_, r_, o, price);
  }
};

TEST_F(LiveShifting, EntryOutcomes) {
  struct Case {
    const char* name;
    bool session;
    int passed;
    std::vector<std::string> orders;
    std::vector<std::string> book;
  };
  const Case cases[] = {
      {"both taken", true, 99, {"SELL 24000CE", "SELL 24000PE"}, {"SELL 24000CE Open", "SELL 24000PE Open"}},
      {"call refused", true, 0, {"SELL 24000CE", "SELL 24000CE"}, {}},
      {"put refused", true, 1, {"SELL 24000CE", "SELL 24000PE", "SELL 24000PE"}, {"SELL 24000CE Open"}},
      {"no session", false, 99, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_world();
    if (c.session) session();
    auto rec = position(1);
    if (c.passed < 2) broker().inject(peers::broker_api::Endpoint::Place, refuse_after(c.passed));
    shifting::first_entry(db_, r_, *rec, 24000.0);
    std::vector<std::string> orders = placed();
    orders.resize(std::min(orders.size(), c.orders.size()));  // the refusal's own closing attempts follow
    EXPECT_EQ(orders, c.orders);
    EXPECT_EQ(book(kReport), c.book);
    EXPECT_EQ(rec->iLT, static_cast<int64_t>(c.book.size()));
  }
}

TEST_F(LiveShifting, ARollIsOrderedAndARefusedOneBooksNothing) {
  session();
  auto rec = position(1);
  shifting::first_entry(db_, r_, *rec, 24000.0);
  broker().clear_requests();
  pass(*rec, 23940);  // the call leg at its target: bought back, then a call sold at 23900
  EXPECT_EQ(placed(), (std::vector<std::string>{"BUY 24000CE", "SELL 23900CE"}));
  EXPECT_EQ(book(kReport), (std::vector<std::string>{"SELL 24000CE Close", "SELL 24000PE Open", "SELL 23900CE Open"}));
  EXPECT_EQ(rec->TradeOpenCE, 1);

  // At the limit the put leg is ordered first; refused, it stays open and nothing is rolled.
  broker().clear_requests();
  broker().inject(peers::broker_api::Endpoint::Place, refuse_after(1));
  pass(*rec, 23880);
  const auto orders = placed();
  ASSERT_GE(orders.size(), 2u);
  EXPECT_EQ(orders[0], "BUY 23900CE");
  EXPECT_EQ(orders[1], "BUY 24000PE");
  EXPECT_EQ(book(kReport), (std::vector<std::string>{"SELL 24000CE Close", "SELL 24000PE Open", "SELL 23900CE Close"}));
  EXPECT_EQ(rec->iLT, 1);
  // The position is still being closed whole: the put goes on the next visit, inside its levels.
  broker().clear_faults();
  broker().clear_requests();
  pass(*rec, 23990);
  EXPECT_EQ(placed(), (std::vector<std::string>{"BUY 24000PE"}));
  EXPECT_EQ(book(kReport),
            (std::vector<std::string>{"SELL 24000CE Close", "SELL 24000PE Close", "SELL 23900CE Close"}));
  EXPECT_EQ(rec->iLT, 0);

  // A roll whose order is refused: the closed call is not replaced.
  reset_world();
  session();
  rec = position(2);
  shifting::first_entry(db_, r_, *rec, 24000.0);
  broker().inject(peers::broker_api::Endpoint::Place, refuse_after(1));
  pass(*rec, 23940);
  EXPECT_EQ(book(kReport), (std::vector<std::string>{"SELL 24000CE Close", "SELL 24000PE Open"}));
  EXPECT_EQ(rec->TradeOpenCE, 0);
  EXPECT_EQ(rec->iLT, 1);
}

TEST_F(LiveShifting, WithoutASessionTheLegStaysOpenAndIsRolledOnceClosed) {
  session();
  auto rec = position(1);
  shifting::first_entry(db_, r_, *rec, 24000.0);
  r_.del("BS_asha");
  broker().clear_requests();
  pass(*rec, 23940);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(book(kReport), (std::vector<std::string>{"SELL 24000CE Open", "SELL 24000PE Open"}));
  EXPECT_EQ(rec->iLT, 2);
  session();
  pass(*rec, 23940);
  EXPECT_EQ(placed(), (std::vector<std::string>{"BUY 24000CE", "SELL 23900CE"}));
  EXPECT_EQ(rec->iLT, 2);
  EXPECT_EQ(rec->TradeOpenCE, 1);
}

// ---- Four legs ----------------------------------------------------------------------------------

class LiveFourLeg : public LiveFamilies {
 protected:
  std::shared_ptr<OptionClass> position(const std::string& stg) {
    auto rec = script(stg, "Premium Addition");
    const char* names[] = {"MCE", "HCE", "MPE", "HPE"};
    const double prices[] = {100, 40, 90, 30};
    int i = 0;
    for (const auto& l : fourleg::legs()) {
      (*rec).*l.strike = int64_t{23800 + 100 * i};
      contract(l.token, l.symbol, *rec, "90" + std::to_string(i), names[i], prices[i]);
      (*rec).*l.price = prices[i];
      ++i;
    }
    return rec;
  }
};

TEST_F(LiveFourLeg, EveryOrderBooksTheLegItTraded) {
  struct Case {
    const char* stg;
    int passed;
    std::vector<std::string> book;
  };
  const std::vector<std::string> shorts = {"BUY HCE", "SELL MCE", "BUY HPE", "SELL MPE"};
  const std::vector<std::string> longs = {"BUY MCE", "SELL HCE", "BUY MPE", "SELL HPE"};
  const Case cases[] = {
      {"ShortFourLegStretegy", 99, {"BUY HCE Open", "SELL MCE Open", "BUY HPE Open", "SELL MPE Open"}},
      {"ShortFourLegStretegy", 0, {}},
      {"ShortFourLegStretegy", 1, {"BUY HCE Open"}},
      {"ShortFourLegStretegy", 2, {"BUY HCE Open", "SELL MCE Open"}},
      {"ShortFourLegStretegy", 3, {"BUY HCE Open", "SELL MCE Open", "BUY HPE Open"}},
      {"LongFourLegStretegy", 99, {"BUY MCE Open", "SELL HCE Open", "BUY MPE Open", "SELL HPE Open"}},
      {"LongFourLegStretegy", 2, {"BUY MCE Open", "SELL HCE Open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stg) + " orders taken " + std::to_string(c.passed));
    reset_world();
    session();
    auto rec = position(c.stg);
    const double trade = rec->Trade;
    if (c.passed < 4) broker().inject(peers::broker_api::Endpoint::Place, refuse_after(c.passed));
    fourleg::first_entry(db_, r_, *rec, 24010.0);
    const std::string report = std::string(c.stg) + "_PAWTradeReport";
    EXPECT_EQ(book(report), c.book);
    const auto& want = std::string(c.stg).find("Short") != std::string::npos ? shorts : longs;
    const auto orders = placed();
    const size_t sent_first = std::min<size_t>(4, c.passed + 1);
    ASSERT_GE(orders.size(), sent_first);
    for (size_t i = 0; i < sent_first; ++i) EXPECT_EQ(orders[i], want[i]);
    EXPECT_EQ(rec->iLT, static_cast<int64_t>(c.book.size()));
    EXPECT_EQ(rec->Trade, c.book.size() == 4 ? trade + 1 : trade);
  }
}

TEST_F(LiveFourLeg, WithoutASessionNothingIsBookedAndNoLegCloses) {
  auto rec = position("ShortFourLegStretegy");
  fourleg::first_entry(db_, r_, *rec, 24010.0);
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(book("ShortFourLegStretegy_PAWTradeReport").empty());
  EXPECT_EQ(rec->iLT, 0);

  // A held position closes with the opposite orders; without a session its legs stay open.
  session();
  fourleg::first_entry(db_, r_, *rec, 24010.0);
  ASSERT_EQ(rec->iLT, 4);
  rec->MainCEPrice = 200.0;  // net premium 220, above the SL 150
  r_.del("BS_asha");
  broker().clear_requests();
  for (const auto& row : option_engine::util::open_rows(*rec)) fourleg::leg_exit(row, db_, r_, *rec, 24010.0);
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(rec->iLT, 4);
  session();
  clock_.advance(std::chrono::seconds(61));
  for (const auto& row : option_engine::util::open_rows(*rec)) fourleg::leg_exit(row, db_, r_, *rec, 24010.0);
  EXPECT_EQ(placed(), (std::vector<std::string>{"SELL HCE", "BUY MCE", "SELL HPE", "BUY MPE"}));
  EXPECT_EQ(rec->iLT, 0);
}

}  // namespace
