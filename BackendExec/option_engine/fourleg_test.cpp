/*
 * Checks the four-leg family from its pure rules up to entries and exits on stored rows. The plain
 * tests call blocks, side, is_short and due with literal values. The fixture tests build a record
 * through script, set its premiums, run first_entry or leg_exit, and then read the report
 * collection back along with iLT, Trade and the log. The entries and exits here are checked
 * through rows and counters, without any broker order being asserted.
 */
#include "BackendExec/option_engine/fourleg.h"

#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
using option_engine::OptionClass;
namespace fourleg = option_engine::fourleg;

// Each piece joins the order kind, the leg name and the side, so a block whose kind disagrees with
// its side would show up as "MB ... SELL" or "MS ... BUY".
TEST(FourLegPlan, SidesAndOrderBlocks) {
  auto text = [](bool s) {
    std::string out;
    for (const auto& b : fourleg::blocks(s))
      out += (out.empty() ? "" : " | ") + std::string(b.kind) + " " + fourleg::legs()[b.leg].name + " " +
             fourleg::side(s, b.leg);
    return out;
  };
  // A short strategy buys each hedge before it sells the main leg of the same type.
  EXPECT_EQ(text(true), "MB hedge call BUY | MS main call SELL | MB hedge put BUY | MS main put SELL");
  EXPECT_EQ(text(false), "MB main call BUY | MS hedge call SELL | MB main put BUY | MS hedge put SELL");
  EXPECT_TRUE(fourleg::is_short(Value("ShortFourLegStretegy")));
  EXPECT_FALSE(fourleg::is_short(Value("LongFourLegStretegy")));
}

// Each level is tried just beyond and exactly on its value, since a premium that only touches a
// level must leave the row open. The rows hold three fields because due reads no others.
TEST(FourLegExit, StrictOnTheNetPremium) {
  struct Case {
    const char* stg;
    double target, sl, N;
    bool due;
  };
  const Case cases[] = {
      {"ShortFourLegStretegy", 90, 130, 89.95, true},  {"ShortFourLegStretegy", 90, 130, 130.05, true},
      {"ShortFourLegStretegy", 90, 130, 90, false},    {"ShortFourLegStretegy", 90, 130, 130, false},
      {"LongFourLegStretegy", 130, 100, 130.05, true}, {"LongFourLegStretegy", 130, 100, 99.95, true},
      {"LongFourLegStretegy", 130, 100, 130, false},   {"LongFourLegStretegy", 130, 100, 100, false},
      {"FourLegStretegy", 130, 100, 500, false},  // neither side word: never closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stg) + " " + std::to_string(c.N));
    EXPECT_EQ(fourleg::due(Document{{"STG", c.stg}, {"Target", c.target}, {"SL", c.sl}}, c.N), c.due);
  }
}

class FourLeg : public EngineTest {
 protected:
  // Builds a record with four distinct legs. Unless a test changes them, the premiums give a net
  // of 100 + 90 - 40 - 30 = 120, on which the expected levels below rest.
  std::shared_ptr<OptionClass> script(const std::string& stg, const std::string& unit = "Points", int tv = 10,
                                      int sv = 20, const std::string& targettype = "Premium Addition") {
    Document d = with(option_doc(), "STG", stg);
    d = with(d, "Targettype", targettype);
    d = with(d, "strategytype", unit);
    d = with(d, "Target value", int32_t{tv});
    d = with(d, "SL value", int32_t{sv});
    auto rec = record(d);
    rec->Quantity = 75;
    int i = 0;
    for (const auto& l : fourleg::legs()) {
      // Strikes follow the order of legs(): 23800 for the main call, then 23900, 24000, and 24100
      // for the hedge put. Token and symbol are derived from the strike, as in "623800" and
      // "N23800CE", so a mixed-up slot is visible in a row.
      const int strike = 23800 + 100 * i++;
      (*rec).*l.strike = int64_t{strike};
      (*rec).*l.token = "6" + std::to_string(strike);
      (*rec).*l.symbol = "N" + std::to_string(strike) + l.option_type;
    }
    premiums(*rec, 100, 90, 40, 30);
    return rec;
  }
  // Takes both main premiums first and then both hedges, which differs from the call-then-put
  // order of legs().
  static void premiums(OptionClass& o, double mce, double mpe, double hce, double hpe) {
    o.MainCEPrice = mce;
    o.MainPEPrice = mpe;
    o.HedgeCEPrice = hce;
    o.HedgePEPrice = hpe;
  }
  // The report's collection name joins the strategy and a code for the Targettype; the tests use
  // "PAW" for Premium Addition and "FW" for Future.
  static std::string report(const std::string& stg, const std::string& code = "PAW") {
    return stg + "_" + code + "TradeReport";
  }
};

TEST_F(FourLeg, LevelsOnTheNetPremium) {
  struct Case {
    const char* stg;
    const char* unit;
    int tv, sv;
    double mce, mpe, hce, hpe;
    double target, sl;
  };
  // The fourth case has zero offsets, so it shows the rounding alone: 100.03 goes to 100.05 on
  // both levels. In the last, the net is 10 + 10 - 30 - 30 = -40, which gives a target of -50 and
  // a stop of -20.
  const Case cases[] = {
      {"LongFourLegStretegy", "Percentage", 10, 20, 100, 90, 40, 30, 132.0, 96.0},
      {"LongFourLegStretegy", "Points", 10, 20, 100, 90, 40, 30, 130.0, 100.0},
      {"ShortFourLegStretegy", "Percentage", 10, 20, 100, 90, 40, 30, 108.0, 144.0},
      {"ShortFourLegStretegy", "Points", 0, 0, 100.03, 0, 0, 0, 100.05, 100.05},
      // Hedges dearer than the mains: accepted as it is.
      {"ShortFourLegStretegy", "Points", 10, 20, 10, 10, 30, 30, -50.0, -20.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stg) + " " + c.unit + " " + std::to_string(c.mce));
    reset();
    auto rec = script(c.stg, c.unit, c.tv, c.sv);
    premiums(*rec, c.mce, c.mpe, c.hce, c.hpe);
    const auto l = fourleg::levels(*rec, fourleg::is_short(rec->STG), fourleg::net_premium(*rec));
    // Compared without tolerance, so the levels must come out exactly on the tick.
    EXPECT_EQ(l.target, c.target);
    EXPECT_EQ(l.sl, c.sl);
  }
}

TEST_F(FourLeg, PaperEntryRecordsTheFourLegsInLegOrder) {
  auto rec = script("ShortFourLegStretegy");
  // Read before the entry because the check at the end is relative: one more position, whatever
  // the record started with.
  const double trade = rec->Trade;
  fourleg::first_entry(db_, r_, *rec, 24010.0);
  auto rows = option_test::all_rows(coll(report("ShortFourLegStretegy")));
  ASSERT_EQ(rows.size(), 4u);
  // Pins the row's layout, not counting _id: a field added to or dropped from the built document
  // fails here.
  EXPECT_EQ(option_test::field_names(rows[0]).size(), 28u);
  const std::vector<std::string> shown = {"Option Type", "Hashing",   "Strike price", "Token",     "TradeType",
                                          "EPrice",      "Target",    "SL",           "SN",        "MOTrade",
                                          "ExitTime",    "ExitPrice", "Trade",        "Spot Price"};
  const char* want[] = {
      "Option Type='CE' Hashing='First' Strike price=23800 Token='623800' TradeType='SELL' EPrice=100.0",
      "Option Type='CE' Hashing='Second' Strike price=23900 Token='623900' TradeType='BUY' EPrice=40.0",
      "Option Type='PE' Hashing='First' Strike price=24000 Token='624000' TradeType='SELL' EPrice=90.0",
      "Option Type='PE' Hashing='Second' Strike price=24100 Token='624100' TradeType='BUY' EPrice=30.0",
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // The levels are the same on all four rows: net 120 with 10 and 20 points gives a short
    // strategy a target of 110 and a stop of 140.
    EXPECT_EQ(option_test::fields(rows[i], shown),
              std::string(want[i]) +
                  " Target=110.0 SL=140.0 SN=1 MOTrade=1 ExitTime='' ExitPrice=0 Trade='Open' Spot Price=24010.0");
  }
  // iLT counts legs and Trade counts whole positions, so one entry moves them by 4 and 1.
  EXPECT_EQ(rec->iLT, 4);
  EXPECT_EQ(rec->Trade, trade + 1);
}

// The two seeded rows average (110 + 130) / 2 = 120 over 5 + 5 = 10 units. They carry another
// Dataid, so the test also shows that the average reaches beyond the script's own rows.
TEST_F(FourLeg, OpenLegsOfTheUserMarkEachSlotBySideOfTheStrategy) {
  auto rec = script("ShortFourLegStretegy");
  // Another script of the user holds a main call (entries 110 and 130, 10 units in all).
  for (double e : {110.0, 130.0})
    coll(report("ShortFourLegStretegy"))
        .insert_one(Document{{"Trade", "Open"},
                             {"Username", "asha"},
                             {"Targettype", "Premium Addition"},
                             {"STG", "ShortFourLegStretegy"},
                             {"Option Type", "CE"},
                             {"Hashing", "First"},
                             {"EPrice", e},
                             {"LotSize", int32_t{5}},
                             {"Dataid", "other"}});
  fourleg::first_entry(db_, r_, *rec, 24010.0);
  core::mongo::FindOptions o;
  o.sort = Document{{"_id", int32_t{1}}};
  // Filtering by the script's Dataid leaves out the two seeded rows, so exactly the four new legs
  // remain.
  auto rows = coll(report("ShortFourLegStretegy")).find(Document{{"Dataid", kId}}, o);
  ASSERT_EQ(rows.size(), 4u);
  // (120 - 100) x 10 for the main call; the other slots have no open legs and repeat it.
  for (const auto& row : rows) EXPECT_EQ(row.at("MCPnL"), Value(200.0));
}

// The refusal has to come before anything is recorded, so the test expects an empty report and an
// iLT of 0 as well as the two log lines.
TEST_F(FourLeg, OnlyPremiumAdditionDefinesTheNetPremium) {
  option_test::LogCapture log;
  auto rec = script("ShortFourLegStretegy", "Points", 10, 20, "Future");
  fourleg::first_entry(db_, r_, *rec, 24010.0);
  EXPECT_EQ(coll(report("ShortFourLegStretegy", "FW")).count_documents(), 0);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_TRUE(log.has(
      "info Thread completed successfully. , FirstTradeExe FourLegStretegy ShortFourLegStretegyFutureashaPer_ATM"))
      << log.text();
  EXPECT_TRUE(
      log.has("error Thread encountered an error: , FirstTradeExe FourLegStretegy the net premium is defined only"))
      << log.text();
  // Met on every flat pass: its lines are written once a minute, the next one counting the rest.
  auto errors = [&] {
    size_t n = 0;
    for (size_t at = log.text().find("error Thread encountered"); at != std::string::npos;
         at = log.text().find("error Thread encountered", at + 1))
      ++n;
    return n;
  };
  // The call above wrote the first error, so these 100 fall within its minute and are only
  // counted. After the clock moves on, the next call writes the second error and reports them as
  // "100 more".
  for (int i = 0; i < 100; ++i) fourleg::first_entry(db_, r_, *rec, 24010.0);
  EXPECT_EQ(errors(), 1u);
  clock_.advance(std::chrono::minutes(1));
  fourleg::first_entry(db_, r_, *rec, 24010.0);
  EXPECT_EQ(errors(), 2u);
  EXPECT_TRUE(log.has("(100 more in the last minute)")) << log.text();
}

// With zero offsets both levels equal the entry's net premium, 50 + 45 - 20 - 15.05 = 59.95, so a
// move of 0.05 in one hedge is enough to cross the stop.
TEST_F(FourLeg, ACrossingClosesEveryLegInOnePassAtItsOwnPremium) {
  auto rec = script("ShortFourLegStretegy", "Points", 0, 0);
  premiums(*rec, 50, 45, 20, 15.05);  // N 59.95: target and SL 59.95
  fourleg::first_entry(db_, r_, *rec, 24010.0);
  premiums(*rec, 50, 45, 20, 15);  // N 60 is above the SL
  // The premiums stay put during the loop, so each row is judged against the same net of 60.
  // CPrice is passed as 0.0, which shows that the exit prices do not come from it.
  for (const auto& row : option_engine::util::open_rows(*rec)) fourleg::leg_exit(row, db_, r_, *rec, 0.0);
  auto rows = option_test::all_rows(coll(report("ShortFourLegStretegy")));
  ASSERT_EQ(rows.size(), 4u);
  // Listed in the order of legs(), so the hedge call's 20 stands before the main put's 45.
  const double exits[] = {50.0, 20.0, 45.0, 15.0};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].at("Trade"), Value("Close"));
    EXPECT_EQ(rows[i].at("ExitPrice"), Value(exits[i]));
  }
  EXPECT_EQ(rec->iLT, 0);

  // A leg the position does not know (no leg premium) fails once its test holds, and stays open.
  option_test::LogCapture log;
  // Reuses a closed row as a template. Its _id is removed so that the insert does not clash with
  // the stored original, and its levels of 59.95 keep it due at a net of 60, so the exit gets as
  // far as the leg check.
  Document odd = rows[0];
  odd.erase("_id");
  odd.set("Trade", "Open");
  odd.set("Hashing", "Third");
  coll(report("ShortFourLegStretegy")).insert_one(odd);
  // Set by hand because the row was inserted directly and not through enter_leg. The count must
  // still be 1 afterwards, as a failed exit closes nothing.
  rec->iLT = 1;
  for (const auto& row : option_engine::util::open_rows(*rec)) fourleg::leg_exit(row, db_, r_, *rec, 0.0);
  EXPECT_EQ(rec->iLT, 1);
  EXPECT_TRUE(log.has("error Thread encountered an error: , ConTradeExe FourLegStretegy the trade row's Option Type"))
      << log.text();
}

}  // namespace
