// Straddles and strangles on paper: levels, documents, aggregates, exits and the one-time exit.
#include <gtest/gtest.h>

#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
using option_engine::OptionClass;

class Straddle : public EngineTest {
 protected:
  std::shared_ptr<OptionClass> open(const Document& doc, Premiums p = {100, 80}, double cprice = 24000) {
    auto rec = record(doc);
    fill_slots(*rec, p);
    option_engine::FirstStrTradeExe(db_, r_, *rec, cprice);
    return rec;
  }
  // One pass of the exit over the open rows.
  void pass(OptionClass& o, double cprice = 24000) {
    for (const auto& row : option_engine::util::open_rows(o)) option_engine::ConStrTradeExe(row, db_, r_, o, cprice);
  }
};

TEST_F(Straddle, LevelsByTargettypeAndSide) {
  struct Case {
    const char* name;
    const char* stg;
    const char* tt;
    const char* st;
    double tv, sv;
    double ce_target, ce_sl, pe_target, pe_sl;
    const char* coll;
  } cases[] = {
      // Sold legs: target below, stop above the reference.
      {"leg vice points, short", "ShortStraddle", "Leg vice", "Neutral", 20, 10, 80, 110, 60, 90,
       "ShortStraddle_LWTradeReport"},
      {"one-time exit, long", "LongStrangle", "OneTimeExit", "Neutral", 20, 10, 120, 90, 100, 70,
       "LongStrangle_OTETradeReport"},
      // The combined premium 180 for both legs.
      {"premium addition, short", "ShortStraddle", "Premium Addition", "Neutral", 20, 10, 160, 190, 160, 190,
       "ShortStraddle_PAWTradeReport"},
      {"unnamed type as premium addition", "ShortStraddle", "Other", "Neutral", 20, 10, 160, 190, 160, 190,
       "ShortStraddle_PAWTradeReport"},
      // Percent of the underlying, 24000: 1 % and 0.5 %.
      {"future percent, long", "LongStraddle", "Future", "Percentage", 1, 0.5, 24240, 23880, 24240, 23880,
       "LongStraddle_FWTradeReport"},
      // 101.375 on the tick is 101.4; 100.025 is 100.0.
      {"tick rounding", "LongStraddle", "Leg vice", "Neutral", 1.375, -0.025, 101.4, 100.0, 81.4, 80.0,
       "LongStraddle_LWTradeReport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = open(family_doc(c.stg, c.tt, c.st, c.tv, c.sv));
    EXPECT_EQ(rec->TRColl.name(), c.coll);
    auto docs = legs(*rec);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(docs[0].at("Option Type"), Value("CE"));
    EXPECT_EQ(docs[0].at("Target"), Value(c.ce_target));
    EXPECT_EQ(docs[0].at("SL"), Value(c.ce_sl));
    EXPECT_EQ(docs[1].at("Target"), Value(c.pe_target));
    EXPECT_EQ(docs[1].at("SL"), Value(c.pe_sl));
    const char* side = std::string(c.stg).find("Short") != std::string::npos ? "SELL" : "BUY";
    for (const auto& d : docs) {
      EXPECT_EQ(d.at("TradeType"), Value(side));
      EXPECT_EQ(d.at("Hashing"), Value("First"));
      EXPECT_EQ(d.at("LotSize"), Value(int32_t{150}));
    }
    EXPECT_EQ(docs[0].at("MOPnL"), Value(0.0));
    EXPECT_EQ(docs[1].at("MOPnL"), Value(int32_t{0}));
    EXPECT_EQ(docs[0].at("MCPnL"), Value(0.0));
    EXPECT_EQ(docs[1].at("MCPnL"), Value(int32_t{0}));
    EXPECT_EQ(docs[0].at("EPrice"), Value(100.0));
    EXPECT_EQ(docs[1].at("EPrice"), Value(80.0));
    EXPECT_EQ(docs[1].at("Token"), Value("524002"));
    EXPECT_EQ(rec->iLT, 2);
    EXPECT_EQ(rec->Trade, 1.0);
  }
}

TEST_F(Straddle, ClosedLegsOfTheUsersOtherScriptsCountAndThePutCarriesTheCallsFigure) {
  auto closed = [&](const char* user, const char* type, double price) {
    coll("ShortStraddle_LWTradeReport")
        .insert_one(Document{{"Username", user},
                             {"Targettype", "Leg vice"},
                             {"STG", "ShortStraddle"},
                             {"Trade", "Close"},
                             {"Option Type", type},
                             {"EPrice", price},
                             {"LotSize", int32_t{75}},
                             {"Dataid", "another-script"}});
  };
  closed("asha", "CE", 110);
  closed("asha", "CE", 130);
  closed("ravi", "CE", 500);  // another user's: not counted
  closed("ravi", "PE", 500);
  auto rec = open(family_doc("ShortStraddle", "Leg vice"));
  Document match{{"Dataid", kId}};
  auto docs = rec->TRColl.find(match);
  ASSERT_EQ(docs.size(), 2u);
  // Sold: (average 120 - premium 100) x 150.
  EXPECT_EQ(docs[0].at("MCPnL"), Value(3000.0));
  EXPECT_EQ(docs[1].at("MCPnL"), Value(3000.0));
}

TEST_F(Straddle, ExitsAtEqualityAndOneTickPast) {
  // Short legs: call target 80 / stop 110; long legs: call target 120 / stop 90 (points 20/10).
  struct Case {
    const char* name;
    const char* stg;
    double ce;  // the call's premium at the exit
    bool closes;
  } cases[] = {
      {"short at target", "ShortStraddle", 80, false},
      {"short one tick below target", "ShortStraddle", 79.95, true},
      {"short at stop", "ShortStraddle", 110, false},
      {"short one tick above stop", "ShortStraddle", 110.05, true},
      {"long at target", "LongStraddle", 120, false},
      {"long one tick above target", "LongStraddle", 120.05, true},
      {"long at stop", "LongStraddle", 90, false},
      {"long one tick below stop", "LongStraddle", 89.95, true},
      {"neither word never exits by level", "Straddle", 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = open(family_doc(c.stg, "Leg vice"));
    rec->MainCEPrice = Value(c.ce);
    pass(*rec);
    auto ce = *rec->TRColl.find_one(Document{{"Option Type", "CE"}});
    EXPECT_EQ(ce.at("Trade"), Value(c.closes ? "Close" : "Open"));
    EXPECT_EQ(rec->iLT, c.closes ? 1 : 2);
    if (c.closes) {
      EXPECT_EQ(ce.at("ExitPrice"), Value(c.ce));
      EXPECT_EQ(ce.at("ExitTime"), Value("2026.12.28 10:00:00"));
    }
    EXPECT_EQ(rec->TRColl.find_one(Document{{"Option Type", "PE"}})->at("Trade"), Value("Open"));
  }
}

TEST_F(Straddle, FutureTestsTheUnderlyingAndExitsAtThePremium) {
  auto rec = open(family_doc("LongStraddle", "Future"));  // levels 24020 / 23990
  pass(*rec, 24020);
  EXPECT_EQ(rec->iLT, 2);
  rec->MainCEPrice = Value(int32_t{131});  // an integer premium is stored as a float
  pass(*rec, 24020.05);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->TRColl.find_one(Document{{"Option Type", "CE"}})->at("ExitPrice"), Value(131.0));
}

TEST_F(Straddle, OneTimeExitClosesThePartnerForEveryPosition) {
  auto rec = open(family_doc("ShortStraddle", "OneTimeExit"));  // call stop 110, put stop 90
  rec->MainCEPrice = Value(110.05);
  pass(*rec);  // the call closes, then the put (later in the table) by the one-time exit
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->TradeOpen, 2);
  EXPECT_EQ(rec->TRColl.count_documents(Document{{"Trade", "Close"}}), 2);

  // The next position: the put's stop is crossed, the call (earlier in the table) follows on the
  // next pass. The count starts again at the first trade.
  fill_slots(*rec, {100, 80});
  option_engine::FirstStrTradeExe(db_, r_, *rec, 24000);
  EXPECT_EQ(rec->TradeOpen, 0);
  rec->MainPEPrice = Value(90.05);
  pass(*rec);
  EXPECT_EQ(rec->iLT, 1);
  EXPECT_EQ(rec->TradeOpen, 1);
  pass(*rec);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->TradeOpen, 2);
}

TEST_F(Straddle, ARecordRebuiltWithOneLegOfAOneTimeExitPairClosedClosesThePartner) {
  auto rec = open(family_doc("ShortStraddle", "OneTimeExit"));
  rec->MainCEPrice = Value(110.05);
  auto rows = option_engine::util::open_rows(*rec);
  option_engine::ConStrTradeExe(rows[0], db_, r_, *rec, 24000);  // the call only, then a restart
  Document doc = family_doc("ShortStraddle", "OneTimeExit");
  doc.set("_id", Value(std::string(kId)));
  auto rebuilt = std::make_shared<OptionClass>(doc, db_);
  EXPECT_EQ(rebuilt->iLT, 1);
  EXPECT_EQ(rebuilt->TradeOpen, 1);
  fill_slots(*rebuilt, {100, 80});
  pass(*rebuilt);
  EXPECT_EQ(rebuilt->iLT, 0);
  EXPECT_EQ(rebuilt->TRColl.count_documents(Document{{"Trade", "Open"}}), 0);
}

TEST_F(Straddle, CostToCostChangesNothing) {
  auto rec = open(family_doc("ShortStraddle", "Leg vice"));  // ExitRuleO "Cost to Cost"
  rec->MainCEPrice = Value(110.05);                          // beyond the call's stop
  pass(*rec);
  auto pe = *rec->TRColl.find_one(Document{{"Option Type", "PE"}});
  EXPECT_EQ(pe.at("Trade"), Value("Open"));
  EXPECT_EQ(pe.at("SL"), Value(90.0));
  EXPECT_EQ(rec->iLT, 1);
}

}  // namespace
