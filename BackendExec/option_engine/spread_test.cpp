// Spreads, ratios and covered positions on paper: shapes, levels, aggregates and exits.
#include <gtest/gtest.h>

#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
using option_engine::OptionClass;

class Spread : public EngineTest {
 protected:
  std::shared_ptr<OptionClass> open(const Document& doc, Premiums p = {0, 0, 0, 0, 100, 40}, double cprice = 24000) {
    auto rec = record(doc);
    fill_slots(*rec, p);
    option_engine::FirstTradeExeBear(db_, r_, *rec, cprice);
    return rec;
  }
  void pass(OptionClass& o, double cprice = 24000) {
    for (const auto& row : option_engine::util::open_rows(o)) option_engine::ConTradeExeBear(row, db_, r_, o, cprice);
  }
};

TEST_F(Spread, ShapesAndLevels) {
  struct Case {
    const char* name;
    const char* stg;
    const char* tt;
    const char* st;
    const char* main_type;
    const char* main_side;
    int32_t main_strike, hedge_qty;
    double mt, msl, ht, hsl;
  } cases[] = {
      {"leg vice percent call spread", "BullCallSpread", "Leg vice", "Percentage", "CE", "BUY", 24000, 150, 120, 90, 32,
       44},
      {"premium addition points put spread", "BearPutSpread", "Premium Addition", "Neutral", "PE", "BUY", 23900, 150,
       80, 50, 80, 50},
      // Hedge reference 2 x 40 - 100 = -20: the net premium 20.
      {"premium addition ratio", "CallRatio", "Premium Addition", "Neutral", "CE", "BUY", 24000, 300, 40, 10, 40, 10},
      // Any other type as premium addition (the net premium 60).
      {"unnamed type", "BullCallSpread", "Other", "Percentage", "CE", "BUY", 24000, 150, 80, 50, 80, 50},
      // A covered put sells its futures leg: target below, stop above.
      {"covered put leg vice", "CoveredPut", "Leg vice", "Neutral", "XX", "SELL", 0, 150, 80, 110, 20, 50},
      {"covered put premium addition", "CoveredPut", "Premium Addition", "Neutral", "XX", "SELL", 0, 150, 40, 70, 80,
       50},
      {"covered call", "CoveredCall", "Future", "Neutral", "XX", "BUY", 0, 150, 24020, 23990, 23980, 24010},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto doc = family_doc(c.stg, c.tt, c.st, 20, 10);
    auto rec = record(doc);
    fill_slots(*rec, {0, 0, 0, 0, 100, 40});
    if (std::string(c.main_type) == "XX") {
      (std::string(c.stg).find("Call") != std::string::npos ? rec->MainCEStrike : rec->MainPEStrike) =
          Value(int32_t{0});
    }
    option_engine::FirstTradeExeBear(db_, r_, *rec, 24000);
    auto docs = legs(*rec);
    ASSERT_EQ(docs.size(), 2u);
    const bool call = std::string(c.stg).find("Call") != std::string::npos;
    EXPECT_EQ(docs[0].at("Option Type"), Value(c.main_type));
    EXPECT_EQ(docs[0].at("TradeType"), Value(c.main_side));
    EXPECT_EQ(docs[0].at("Strike price"), Value(c.main_strike));
    EXPECT_EQ(docs[0].at("Hashing"), Value("First"));
    EXPECT_EQ(docs[0].at("Target"), Value(c.mt));
    EXPECT_EQ(docs[0].at("SL"), Value(c.msl));
    EXPECT_EQ(docs[0].at("LotSize"), Value(int32_t{150}));
    EXPECT_EQ(docs[1].at("Option Type"), Value(call ? "CE" : "PE"));
    EXPECT_EQ(docs[1].at("TradeType"), Value("SELL"));
    EXPECT_EQ(docs[1].at("Hashing"), Value("Second"));
    EXPECT_EQ(docs[1].at("Symbol"), Value(call ? "N-HCE" : "N-HPE"));
    EXPECT_EQ(docs[1].at("Target"), Value(c.ht));
    EXPECT_EQ(docs[1].at("SL"), Value(c.hsl));
    EXPECT_EQ(docs[1].at("LotSize"), Value(c.hedge_qty));
    EXPECT_EQ(docs[0].at("ETime"), docs[1].at("ETime"));
    EXPECT_EQ(rec->iLT, 2);
    EXPECT_EQ(rec->Trade, 1.0);
  }
}

TEST_F(Spread, AggregatesByRole) {
  auto other = [&](const char* trade, const char* role, double price) {
    coll("BullCallSpread_LWTradeReport")
        .insert_one(Document{{"Username", "asha"},
                             {"Targettype", "Leg vice"},
                             {"STG", "BullCallSpread"},
                             {"Trade", trade},
                             {"Hashing", role},
                             {"EPrice", price},
                             {"LotSize", int32_t{75}},
                             {"Dataid", "another-script"}});
  };
  other("Open", "First", 90);    // counts for the main leg: (100 - 90) x 75
  other("Close", "First", 500);  // not
  auto rec = open(family_doc("BullCallSpread", "Leg vice"));
  auto docs = rec->TRColl.find(Document{{"Dataid", kId}});
  EXPECT_EQ(docs[0].at("MCPnL"), Value(750.0));
  EXPECT_EQ(docs[1].at("MCPnL"), Value(750.0));  // no closed hedge: carried
  reset();
  other("Close", "Second", 50);  // the hedge: (50 - 40) x 75
  rec = open(family_doc("BullCallSpread", "Leg vice"));
  docs = rec->TRColl.find(Document{{"Dataid", kId}});
  EXPECT_EQ(docs[0].at("MCPnL"), Value(int32_t{0}));
  EXPECT_EQ(docs[1].at("MCPnL"), Value(750.0));
}

TEST_F(Spread, ExitsAtEqualityAndOneTickPast) {
  // Leg vice points 20/10 from 100/40: main 120/90 (bought), hedge 20/50 (sold).
  struct Case {
    const char* name;
    const char* stg;
    const char* tt;
    double main, hedge;  // prices at the exit
    bool main_closes, hedge_closes;
  } cases[] = {
      {"main at target", "BullCallSpread", "Leg vice", 120, 40, false, false},
      {"main past target", "BullCallSpread", "Leg vice", 120.05, 40, true, false},
      {"main past stop", "BullCallSpread", "Leg vice", 89.95, 40, true, false},
      {"hedge at stop", "BullCallSpread", "Leg vice", 100, 50, false, false},
      {"hedge past stop", "BullCallSpread", "Leg vice", 100, 50.05, false, true},
      {"hedge past target", "BullCallSpread", "Leg vice", 100, 19.95, false, true},
      // Premium addition: both on the net premium, levels 80/50.
      {"net premium at target", "BullCallSpread", "Premium Addition", 120, 40, false, false},
      {"net premium past target", "BullCallSpread", "Premium Addition", 120.05, 40, true, true},
      // A ratio's net premium is main - 2 x hedge (levels 40/10).
      {"ratio net premium past stop", "CallRatio", "Premium Addition", 100, 45.05, true, true},
      // The covered put's futures leg under premium addition (levels 40/70 on N = 60): tested
      // as sold, so it does not exit at once.
      {"covered put stays", "CoveredPut", "Premium Addition", 100, 40, false, false},
      {"covered put main past its stop", "CoveredPut", "Premium Addition", 110.05, 40, true, false},
      // Falling to its target, the same net premium is below the hedge's stop.
      {"covered put main falls to target", "CoveredPut", "Premium Addition", 79.95, 40, true, true},
      // Leg vice: the covered put's main leg is a sold leg by the one test (80/110).
      {"covered put leg vice", "PutCovered", "Leg vice", 79.95, 40, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = open(family_doc(c.stg, c.tt));
    rec->MainPrice = Value(c.main);
    rec->HedgePrice = Value(c.hedge);
    pass(*rec);
    auto docs = legs(*rec);
    EXPECT_EQ(docs[0].at("Trade"), Value(c.main_closes ? "Close" : "Open"));
    EXPECT_EQ(docs[1].at("Trade"), Value(c.hedge_closes ? "Close" : "Open"));
    EXPECT_EQ(rec->iLT, 2 - c.main_closes - c.hedge_closes);
    if (c.main_closes) {
      EXPECT_EQ(docs[0].at("ExitPrice"), Value(c.main));
    }
  }
}

TEST_F(Spread, OneTimeExitInBothOrders) {
  auto rec = open(family_doc("BullCallSpread", "OneTimeExit"));  // main 120/90, hedge 20/50
  rec->MainPrice = Value(120.05);  // the first row's own test holds; the second follows in the pass
  pass(*rec);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->TradeOpen, 2);

  fill_slots(*rec, {0, 0, 0, 0, 100, 40});
  option_engine::FirstTradeExeBear(db_, r_, *rec, 24000);
  EXPECT_EQ(rec->TradeOpen, 0);
  rec->HedgePrice = Value(50.05);  // the second row's: the first closes one pass later
  pass(*rec);
  EXPECT_EQ(rec->iLT, 1);
  pass(*rec);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->TradeOpen, 2);
}

}  // namespace
