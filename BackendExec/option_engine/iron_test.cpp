// Iron butterflies and condors on paper: legs, levels, aggregates, exits and the error lines.
#include <gtest/gtest.h>

#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
using option_engine::OptionClass;

class Iron : public EngineTest {
 protected:
  std::shared_ptr<OptionClass> open(const Document& doc, Premiums p = {120, 110, 40, 35}, double cprice = 24000) {
    auto rec = record(doc);
    fill_slots(*rec, p);
    option_engine::FirstTradeExeiron(db_, r_, *rec, cprice);
    return rec;
  }
  void pass(OptionClass& o, double cprice = 24000) {
    for (const auto& row : option_engine::util::open_rows(o)) option_engine::ConTradeExeiron(row, db_, r_, o, cprice);
  }
};

TEST_F(Iron, LegsAndLevels) {
  struct Case {
    const char* name;
    const char* stg;
    const char* tt;
    const char* st;
    double tv, sv, cprice;
    // Target/SL of Main CE, Hedge CE, Main PE, Hedge PE.
    std::array<std::pair<double, double>, 4> levels;
  } cases[] = {
      // D = (120 + 110) - (40 + 35) = 155: D + 20 and D - 15 on every leg.
      {"premium addition",
       "ShortIronButterfly",
       "Premium Addition",
       "Neutral",
       20,
       15,
       24000,
       {{{175, 140}, {175, 140}, {175, 140}, {175, 140}}}},
      // Any other target type is handled the same way (entry and exit agree on D).
      {"one-time exit as premium addition",
       "LongIronCondor",
       "OneTimeExit",
       "Percentage",
       20,
       15,
       24000,
       {{{175, 140}, {175, 140}, {175, 140}, {175, 140}}}},
      {"future points",
       "LongIronCondor",
       "Future",
       "Neutral",
       50,
       30,
       234.37,
       {{{284.35, 204.35}, {184.35, 264.35}, {284.35, 204.35}, {184.35, 264.35}}}},
      // Long: references are the main premiums (CE 120, PE 110); 10 % and 5 %.
      {"leg vice percent, long",
       "LongIronButterfly",
       "Leg vice",
       "Percentage",
       10,
       5,
       24000,
       {{{132, 114}, {108, 126}, {121, 104.5}, {99, 115.5}}}},
      // Without "Long": the hedge premiums (CE 40, PE 35).
      {"leg vice points, short",
       "ShortIronButterfly",
       "Leg vice",
       "Neutral",
       10,
       5,
       24000,
       {{{50, 35}, {30, 45}, {45, 30}, {25, 40}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = open(family_doc(c.stg, c.tt, c.st, c.tv, c.sv), {120, 110, 40, 35}, c.cprice);
    auto docs = legs(*rec);
    ASSERT_EQ(docs.size(), 4u);
    const char* types[] = {"CE", "CE", "PE", "PE"};
    const char* roles[] = {"First", "Second", "First", "Second"};
    const char* sides[] = {"BUY", "SELL", "BUY", "SELL"};
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(docs[i].at("Option Type"), Value(types[i]));
      EXPECT_EQ(docs[i].at("Hashing"), Value(roles[i]));
      EXPECT_EQ(docs[i].at("TradeType"), Value(sides[i]));
      EXPECT_EQ(docs[i].at("Target"), Value(c.levels[i].first));
      EXPECT_EQ(docs[i].at("SL"), Value(c.levels[i].second));
      EXPECT_EQ(docs[i].at("MOPnL"), Value(int32_t{0}));
      EXPECT_EQ(docs[i].at("ETime"), docs[0].at("ETime"));
      EXPECT_EQ(docs[i].at("Spot Price"), Value(c.cprice));
    }
    EXPECT_EQ(rec->iLT, 4);
    EXPECT_EQ(rec->Trade, 1.0);
  }
}

TEST_F(Iron, OpenLegsOfTheUsersOtherScriptsSetTheRunningFigure) {
  coll("ShortIronCondor_LWTradeReport")
      .insert_one(Document{{"Username", "asha"},
                           {"Targettype", "Leg vice"},
                           {"STG", "ShortIronCondor"},
                           {"Trade", "Open"},
                           {"Option Type", "PE"},
                           {"Hashing", "First"},
                           {"EPrice", 50.0},
                           {"LotSize", int32_t{75}},
                           {"Dataid", "another-script"}});
  auto rec = open(family_doc("ShortIronCondor", "Leg vice"), {120, 60, 40, 35});
  auto docs = rec->TRColl.find(Document{{"Dataid", kId}});
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].at("MCPnL"), Value(int32_t{0}));
  EXPECT_EQ(docs[1].at("MCPnL"), Value(int32_t{0}));
  EXPECT_EQ(docs[2].at("MCPnL"), Value(-750.0));  // (50 - 60) x 75
  EXPECT_EQ(docs[3].at("MCPnL"), Value(-750.0));  // carried
}

TEST_F(Iron, ExitsByRoleAndTargettype) {
  struct Case {
    const char* name;
    const char* stg;
    const char* tt;
    Premiums now;
    double cprice;
    std::array<bool, 4> closed;  // Main CE, Hedge CE, Main PE, Hedge PE
  } cases[] = {
      // Levels 175/140 on D; D at 175 is not due, one tick above it is, for every leg.
      {"net premium at target", "ShortIronButterfly", "Premium Addition", {120, 110, 20, 35}, 24000, {}},
      {"net premium past target",
       "ShortIronButterfly",
       "Premium Addition",
       {120.05, 110, 20, 35},
       24000,
       {true, true, true, true}},
      {"one-time exit past stop on D",
       "ShortIronButterfly",
       "OneTimeExit",
       {100, 110, 40, 30.05},
       24000,
       {true, true, true, true}},
      {"one-time exit inside", "ShortIronButterfly", "OneTimeExit", {120, 110, 40, 35}, 24000, {}},
      // Future levels: main 24020/23990 (bought), hedge 23980/24010 (sold).
      {"future up", "LongIronCondor", "Future", {120, 110, 40, 35}, 24010.05, {false, true, false, true}},
      {"future further up", "LongIronCondor", "Future", {120, 110, 40, 35}, 24020.05, {true, true, true, true}},
      // Leg vice with Long: both CE legs test the main CE premium (levels main 140/110, hedge 100/130).
      {"leg vice long", "LongIronButterfly", "Leg vice", {130.05, 110, 40, 35}, 24000, {false, true, false, false}},
      // Without Long: the hedge CE premium (main 60/30, hedge 20/50).
      {"leg vice short", "ShortIronButterfly", "Leg vice", {120, 110, 60.05, 35}, 24000, {true, true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec =
        open(family_doc(c.stg, c.tt, "Neutral", 20,
                        c.tt == std::string("Premium Addition") || c.tt == std::string("OneTimeExit") ? 15 : 10));
    fill_slots(*rec, c.now);
    pass(*rec, c.cprice);
    auto docs = legs(*rec);
    int open = 0;
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(docs[i].at("Trade"), Value(c.closed[i] ? "Close" : "Open"));
      if (!c.closed[i]) ++open;
    }
    EXPECT_EQ(rec->iLT, open);
    if (c.closed[1]) {
      EXPECT_EQ(docs[1].at("ExitPrice"), Value(c.now.hce));  // its own premium
    }
  }
}

TEST_F(Iron, ARowClosedElsewhereIsNotCountedAgain) {
  auto rec = open(family_doc("ShortIronButterfly", "Premium Addition", "Neutral", 20, 15));
  auto rows = option_engine::util::open_rows(*rec);
  rec->TRColl.update_one(Document{{"_id", rows[0].at("_id")}}, Document{{"$set", Document{{"Trade", "Close"}}}});
  rec->iLT = 3;                          // as the closer left it
  fill_slots(*rec, {200, 110, 40, 35});  // every leg due
  option_engine::ConTradeExeiron(rows[0], db_, r_, *rec, 24000);
  EXPECT_EQ(rec->iLT, 3);
}

TEST_F(Iron, AnErrorIsLoggedWithTheTwoLinesAndNoLegIsEnteredWithoutTheOthers) {
  LogCapture log;
  auto rec = record(family_doc("ShortIronButterfly", "Leg vice"));
  fill_slots(*rec, {120, 110, 40, 35});
  rec->MainPEStrike = Value("23900.5");  // the third leg's strike is no whole number
  option_engine::FirstTradeExeiron(db_, r_, *rec, 24000);
  // Every leg is made before the first leaves: the two before it are not entered alone.
  EXPECT_EQ(legs(*rec).size(), 0u);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->Trade, 0.0);
  const std::string text = log.text();
  const std::string info =
      "info Thread completed successfully. , FirstTradeExeiron butterfly/condor ShortIronButterflyLeg viceashaPer_ATM";
  const size_t i = text.find(info), e = text.find(
                                        "error Thread encountered an error: , FirstTradeExeiron "
                                        "butterfly/condor the leg's Strike price is no whole number");
  EXPECT_NE(i, std::string::npos) << text;
  EXPECT_NE(e, std::string::npos) << text;
  EXPECT_LT(i, e);

  // An exit's error: a due row without a leg premium.
  rec->MainPEStrike = Value(int32_t{23900});
  option_engine::FirstTradeExeiron(db_, r_, *rec, 24000);
  ASSERT_EQ(rec->iLT, 4);
  Document row = option_engine::util::open_rows(*rec)[0];
  row.set("Hashing", "Third");
  row.set("Targettype", "Premium Addition");  // due on the net premium
  fill_slots(*rec, {200, 110, 40, 35});
  option_engine::ConTradeExeiron(row, db_, r_, *rec, 24000);
  EXPECT_NE(log.text().find("error Thread encountered an error: , ConTradeExeiron butterfly/condor a due row"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(rec->iLT, 4);
}

}  // namespace
