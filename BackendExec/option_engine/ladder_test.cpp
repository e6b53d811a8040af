/*
 * Pins down how ladders and collars are planned, priced, entered and closed. The first tests call
 * the pure functions with tables of cases: STG words give slots and sides, settings give levels,
 * and a row with prices gives the exit decision. The later ones run first_entry and leg_exit in
 * paper trading against the fixture's database and read the trade report back, together with the
 * record's iLT and Trade counters. They share one scripted record with fixed contracts and
 * premiums, so the expected figures can be worked out by hand from 120, 80 and 150.
 */
#include "BackendExec/option_engine/ladder.h"

#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
using option_engine::OptionClass;
namespace ladder = option_engine::ladder;

// The slot a leg plan names, as "<leg><Main|Hedge>".
std::string slot_name(const ladder::Slot& s) {
  // A slot is recognised by its strike pointer alone. Whether symbol and token belong to the same
  // slot is seen in the paper entry test, which reads all three from the rows.
  const std::pair<Value OptionClass::*, const char*> names[] = {
      {&OptionClass::OneMainStrike, "OneMain"},     {&OptionClass::OneHedgeStrike, "OneHedge"},
      {&OptionClass::TwoMainStrike, "TwoMain"},     {&OptionClass::TwoHedgeStrike, "TwoHedge"},
      {&OptionClass::ThreeMainStrike, "ThreeMain"}, {&OptionClass::ThreeHedgeStrike, "ThreeHedge"}};
  for (auto [m, n] : names)
    if (s.strike == m) return n;
  // Matches no expected text, so a plan with an unknown slot fails the comparison and shows where.
  return "?";
}
// Puts the whole plan into one string, legs parted by " | ", so that a failure prints all three
// legs at once and not just the first differing field.
std::string plan_text(const core::Value& stg) {
  std::string s;
  for (const auto& l : ladder::plan(stg))
    s += (s.empty() ? "" : " | ") + slot_name(l.slot) + " " + l.option_type + " " + l.side + " " + l.kind;
  return s;
}

// Each expected leg reads slot, option type, side, order kind. The names are chosen so that each
// branch of plan is taken, including those where two words compete.
TEST(LadderPlan, SlotsTypesAndSidesBySTGWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"LongCollar", "OneHedge PE BUY MB | TwoMain XX BUY MB | ThreeMain CE SELL MS"},
      // Leg Two is sold, recorded and ordered alike.
      {"ShortCollar", "OneMain CE BUY MB | TwoHedge XX SELL MS | ThreeHedge PE SELL MS"},
      {"CallLadder", "OneMain CE BUY MB | TwoMain CE BUY MB | ThreeMain CE SELL MS"},
      {"PutLadder", "OneHedge PE BUY MB | TwoHedge PE BUY MB | ThreeHedge PE SELL MS"},
      // "Put" wins over "Call" for leg One only.
      {"CallPutLadder", "OneHedge PE BUY MB | TwoMain CE BUY MB | ThreeMain CE SELL MS"},
      // A ladder named "Short" buys leg Two and says so.
      {"ShortPutLadder", "OneHedge PE BUY MB | TwoHedge PE BUY MB | ThreeHedge PE SELL MS"},
      {"ShortPutCollar", "OneHedge PE BUY MB | TwoHedge PE BUY MB | ThreeHedge PE SELL MS"},
      // No word of its own for leg Three: leg Two's contract.
      {"LongLadder", "OneHedge PE BUY MB | TwoMain XX BUY MB | TwoMain XX SELL MS"},
      {"ShortLadder", "OneMain CE BUY MB | TwoHedge XX BUY MB | TwoHedge XX SELL MS"},
  };
  for (auto [stg, want] : cases) {
    SCOPED_TRACE(stg);
    EXPECT_EQ(plan_text(Value(stg)), want);
  }
  // "Collar" alone holds none of the four side words. plan must throw here and not return a leg
  // One with an empty slot.
  EXPECT_THROW(ladder::plan(Value("Collar")), std::invalid_argument);
}

// Adds to the engine fixture a record with all six contract slots filled, so that any STG can be
// entered without further setup.
class Ladder : public EngineTest {
 protected:
  // The settings go in through the document, as they would for a real record, while quantity,
  // contracts and premiums are set on the record afterwards. The defaults give points of 20 and 10
  // on each leg's own premium.
  std::shared_ptr<OptionClass> script(const std::string& stg, const std::string& targettype = "Leg vice",
                                      const std::string& unit = "Points", Value tv = int32_t{20},
                                      Value sv = int32_t{10}, const std::string& te = "Paper Trade") {
    Document d = with(option_doc(), "STG", stg);
    d = with(d, "Targettype", targettype);
    d = with(d, "strategytype", unit);
    d = with(d, "Target value", tv);
    d = with(d, "SL value", sv);
    d = with(d, "TradeExecution", te);
    auto rec = record(d);
    // Comes back as LotSize in the rows.
    rec->Quantity = 75;
    // Strikes repeat between slots, 24100 for OneHedge and ThreeMain for example, but tokens and
    // symbols do not. A leg taken from the wrong slot therefore shows up in its token even where
    // the strike agrees.
    rec->OneMainStrike = int64_t{23900}, rec->OneMainToken = "41", rec->OneMainSymbol = "N23900CE";
    rec->OneHedgeStrike = int64_t{24100}, rec->OneHedgeToken = "42", rec->OneHedgeSymbol = "N24100PE";
    rec->TwoMainStrike = int64_t{24000}, rec->TwoMainToken = "43", rec->TwoMainSymbol = "N24000CE";
    rec->TwoHedgeStrike = int64_t{24000}, rec->TwoHedgeToken = "44", rec->TwoHedgeSymbol = "N24000PE";
    rec->ThreeMainStrike = int64_t{24100}, rec->ThreeMainToken = "45", rec->ThreeMainSymbol = "N24100CE";
    rec->ThreeHedgeStrike = int64_t{23900}, rec->ThreeHedgeToken = "46", rec->ThreeHedgeSymbol = "N23900PE";
    // The combined premium is 120 + 80 - 150 = 50. With the default points the legs' own levels
    // are 140/110 for leg One, 100/70 for a bought leg Two or 60/90 for a sold one, and 130/160
    // for leg Three.
    prices(*rec, 120, 80, 150);
    return rec;
  }
  // Called again on a live record, this stands for a market move between two exit rounds.
  static void prices(OptionClass& o, double one, double two, double three) {
    o.OnePrice = one;
    o.TwoPrice = two;
    o.ThreePrice = three;
  }
  // Writes target/stop for each leg. repr keeps the decimal part, so a level of 870 reads "870.0",
  // and a rounding error would be visible in the text.
  static std::string levels_text(const OptionClass& o, double CPrice) {
    std::string s;
    for (const auto& l : ladder::levels(o, CPrice))
      s += (s.empty() ? "" : " | ") + core::py::repr(Value(l.target)) + "/" + core::py::repr(Value(l.sl));
    return s;
  }
};

// Covers the three named Targettypes, both units and each way leg Two can get its levels.
TEST_F(Ladder, LevelsPerTargettype) {
  struct Case {
    const char* name;
    const char* stg;
    const char* targettype;
    const char* unit;
    // Held as Value because the cases pass both integers and doubles, and script puts them into
    // the document unchanged.
    Value tv, sv;
    double one, two, three, cprice;
    const char* want;
  };
  // In the percentage case leg Two has a basis of 80, so 80 + 8 = 88 and 80 - 4 = 76, while leg
  // Three turns round: 200 - 20 = 180 and 200 + 10 = 210. The two tick cases set both distances to
  // zero, so that target and stop are simply the rounded underlying.
  const Case cases[] = {
      // The underlying is the basis of all three legs; leg Three lies below it.
      {"future", "CallLadder", "Future", "Points", int32_t{50}, int32_t{30}, 120, 80, 150, 820,
       "870.0/790.0 | 870.0/790.0 | 770.0/850.0"},
      {"leg vice percent", "CallLadder", "Leg vice", "Percentage", int32_t{10}, int32_t{5}, 100, 80, 200, 820,
       "110.0/95.0 | 88.0/76.0 | 180.0/210.0"},
      // Leg Two's direction follows its side: sold only under "ShortCollar".
      {"sold leg two", "ShortCollar", "Leg vice", "Points", int32_t{20}, int32_t{10}, 100, 80, 200, 820,
       "120.0/90.0 | 60.0/90.0 | 180.0/210.0"},
      {"ladder leg two", "ShortPutLadder", "Leg vice", "Points", int32_t{20}, int32_t{10}, 100, 80, 200, 820,
       "120.0/90.0 | 100.0/70.0 | 180.0/210.0"},
      {"bought short collar leg two", "ShortPutCollar", "Leg vice", "Points", int32_t{20}, int32_t{10}, 100, 80, 200,
       820, "120.0/90.0 | 100.0/70.0 | 180.0/210.0"},
      // No Ladder, Long or Short: leg Two keeps leg One's levels.
      {"no side word for leg two", "PutCollar", "Leg vice", "Points", int32_t{20}, int32_t{10}, 100, 80, 200, 820,
       "120.0/90.0 | 120.0/90.0 | 180.0/210.0"},
      // The combined premium One + Two - Three = 50 for every leg.
      {"premium addition", "ShortCollar", "Premium Addition", "Points", int32_t{20}, int32_t{10}, 120, 80, 150, 820,
       "70.0/40.0 | 70.0/40.0 | 70.0/40.0"},
      // On the tick, half to even: 101.025 -> 101.0, 100.075 -> 100.1.
      {"tick", "CallLadder", "Future", "Points", 0.0, 0.0, 1, 1, 1, 101.025, "101.0/101.0 | 101.0/101.0 | 101.0/101.0"},
      {"tick up", "CallLadder", "Future", "Points", 0.0, 0.0, 1, 1, 1, 100.075,
       "100.1/100.1 | 100.1/100.1 | 100.1/100.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = script(c.stg, c.targettype, c.unit, c.tv, c.sv);
    prices(*rec, c.one, c.two, c.three);
    EXPECT_EQ(levels_text(*rec, c.cprice), c.want);
  }
}

// Rows are built by hand with given levels, so the exit test is checked apart from the way levels
// are calculated.
TEST_F(Ladder, ExitTestsAreStrictAndFollowTheLegsSide) {
  struct Case {
    const char* stg;
    const char* targettype;
    const char* hashing;
    double target, sl;
    double one, two, three, cprice;
    bool due;
  };
  // Prices step 0.05 past a level to show the close and stand on it to show that nothing happens.
  // Under "Future" the premium of 999 must be ignored: 870.05 against 870 decides. Under "Premium
  // Addition" 120 + 80 - 129.95 = 70.05 passes the target of 70, whereas 150 for leg Three gives
  // 50, between 40 and 70.
  const Case cases[] = {
      // Bought legs: above the target or below the stop; equality never closes.
      {"CallLadder", "Leg vice", "First", 110, 95, 110, 0, 0, 0, false},
      {"CallLadder", "Leg vice", "First", 110, 95, 110.05, 0, 0, 0, true},
      {"CallLadder", "Leg vice", "First", 110, 95, 95, 0, 0, 0, false},
      {"CallLadder", "Leg vice", "First", 110, 95, 94.95, 0, 0, 0, true},
      {"ShortPutLadder", "Leg vice", "Second", 100, 70, 0, 100.05, 0, 0, true},
      {"LongCollar", "Leg vice", "Second", 100, 70, 0, 69.95, 0, 0, true},
      // Sold legs: below the target or above the stop.
      {"CallLadder", "Leg vice", "Third", 180, 210, 0, 0, 180, 0, false},
      {"CallLadder", "Leg vice", "Third", 180, 210, 0, 0, 179.95, 0, true},
      {"CallLadder", "Leg vice", "Third", 180, 210, 0, 0, 210.05, 0, true},
      {"ShortCollar", "Leg vice", "Second", 60, 90, 0, 59.95, 0, 0, true},
      {"ShortCollar", "Leg vice", "Second", 60, 90, 0, 61, 0, 0, false},
      // "ShortCollar" is found inside a longer name, as at entry.
      {"MyShortCollarX", "Leg vice", "Second", 60, 90, 0, 90.05, 0, 0, true},
      {"MyShortCollarX", "Leg vice", "Second", 60, 90, 0, 100, 0, 0, true},
      // The underlying under "Future", whatever the premiums.
      {"CallLadder", "Future", "First", 870, 790, 999, 0, 0, 870.05, true},
      {"CallLadder", "Future", "Third", 770, 850, 0, 0, 1, 800, false},
      // Every leg takes the bought test on One + Two - Three under "Premium Addition".
      {"ShortCollar", "Premium Addition", "Third", 70, 40, 120, 80, 129.95, 0, true},
      {"ShortCollar", "Premium Addition", "Third", 70, 40, 120, 80, 150, 0, false},
  };
  // One record serves all cases although their STG and Targettype differ: due reads those from the
  // row and takes only the premiums from the record.
  auto rec = script("CallLadder");
  for (const auto& c : cases) {
    // The sum of the prices tells apart cases that share STG, Targettype and Hashing.
    SCOPED_TRACE(std::string(c.stg) + " " + c.targettype + " " + c.hashing + " " +
                 std::to_string(c.one + c.two + c.three + c.cprice));
    prices(*rec, c.one, c.two, c.three);
    // Holds just the five fields due reads. If it comes to need another one, this row must gain it
    // too.
    Document row{
        {"Hashing", c.hashing}, {"Targettype", c.targettype}, {"STG", c.stg}, {"Target", c.target}, {"SL", c.sl}};
    EXPECT_EQ(ladder::due(row, *rec, c.cprice), c.due);
  }
}

// Checks closing_kind and leg_side against the same expected kind, so changing the side of a leg
// in only one of them fails here.
TEST_F(Ladder, OneClosingOrderPerLegOppositeToItsSide) {
  // Leg Two is the one that varies: "ShortPutCollar" and "ShortPutLadder" do not contain
  // "ShortCollar" unbroken, so that leg was bought and is closed with a sell.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"ShortCollar", "First", "MS"},  // leg One is always bought, also in a collar without "Long"
      {"ShortCollar", "Second", "MB"},    {"MyShortCollarX", "Second", "MB"}, {"ShortPutCollar", "Second", "MS"},
      {"ShortPutLadder", "Second", "MS"}, {"LongCollar", "Second", "MS"},     {"CallLadder", "Third", "MB"},
      {"LadderCollarPut", "First", "MS"},
  };
  for (auto [stg, hashing, kind] : cases) {
    SCOPED_TRACE(std::string(stg) + " " + hashing);
    reset();
    auto rec = script(stg);
    EXPECT_EQ(ladder::closing_kind(Value(stg), Value(hashing)), kind);
    // The leg close every exit uses takes the same side, at the leg's premium.
    Document row{{"Hashing", hashing}, {"Option Type", "CE"}, {"STG", stg}};
    const auto side = option_engine::leg_side(row, *rec);
    EXPECT_EQ(side.side, kind);
    // The premiums set by script, 120, 80 and 150, each belonging to one leg; a mixed-up leg would
    // give another figure.
    EXPECT_EQ(side.price, std::string(hashing) == "First" ? 120.0 : std::string(hashing) == "Second" ? 80.0 : 150.0);
  }
}

// Runs a whole entry and reads it back. "ShortCollar" is used because it has both a sold leg Two
// and a leg Two on "XX", which still records the strike, token and symbol of its Hedge slot.
TEST_F(Ladder, PaperEntryWritesThreeLegsInTheDocumentLayout) {
  auto rec = script("ShortCollar");
  const double trade = rec->Trade;
  ladder::first_entry(db_, r_, *rec, 24010.0);
  auto rows = option_test::all_rows(coll("ShortCollar_LWTradeReport"));
  // ASSERT, not EXPECT, because the rows are indexed below.
  ASSERT_EQ(rows.size(), 3u);
  // Compares names and their order, so a field that is added, dropped or moved in the report
  // layout fails here.
  EXPECT_EQ(option_test::field_names(rows[0]), (std::vector<std::string>{"SN",           "ETime",
                                                                         "EPrice",       "ExitTime",
                                                                         "ExitPrice",    "MOTrade",
                                                                         "LotSize",      "MOPnL",
                                                                         "MCPnL",        "Trade",
                                                                         "Target",       "SL",
                                                                         "Username",     "STG",
                                                                         "Option Type",  "Strike price",
                                                                         "Targettype",   "Token",
                                                                         "Symbol",       "Spot Price",
                                                                         "Hashing",      "MainSymbol",
                                                                         "TradeType",    "GroupN",
                                                                         "Planname",     "TradeExecution",
                                                                         "DeleteSignal", "Dataid"}));
  // Limited to the fields that follow from the plan, the premiums and the call; the layout check
  // above covers the names of the rest.
  const std::vector<std::string> shown = {"Hashing",    "Option Type", "Strike price", "Token", "Symbol",
                                          "TradeType",  "EPrice",      "Target",       "SL",    "LotSize",
                                          "Spot Price", "Trade",       "ETime"};
  // Bought at 120: target 120 + 20 = 140, stop 120 - 10 = 110. The sold legs below turn this
  // round, 80 giving 60/90 and 150 giving 130/160.
  EXPECT_EQ(
      option_test::fields(rows[0], shown),
      "Hashing='First' Option Type='CE' Strike price=23900 Token='41' Symbol='N23900CE' TradeType='BUY' "
      "EPrice=120.0 Target=140.0 SL=110.0 LotSize=75 Spot Price=24010.0 Trade='Open' ETime='2026.12.28 10:00:00'");
  EXPECT_EQ(option_test::fields(rows[1], shown),
            "Hashing='Second' Option Type='XX' Strike price=24000 Token='44' Symbol='N24000PE' TradeType='SELL' "
            "EPrice=80.0 Target=60.0 SL=90.0 LotSize=75 Spot Price=24010.0 Trade='Open' ETime='2026.12.28 10:00:00'");
  EXPECT_EQ(
      option_test::fields(rows[2], shown),
      "Hashing='Third' Option Type='PE' Strike price=23900 Token='46' Symbol='N23900PE' TradeType='SELL' "
      "EPrice=150.0 Target=130.0 SL=160.0 LotSize=75 Spot Price=24010.0 Trade='Open' ETime='2026.12.28 10:00:00'");
  // iLT rises with each leg, Trade once for the whole entry.
  EXPECT_EQ(rec->iLT, 3);
  EXPECT_EQ(rec->Trade, trade + 1);
}

// MCPnL comes from legs closed earlier. The test shows which closed rows count and how a value
// passes on to later legs that have none.
TEST_F(Ladder, ClosedLegsOfTheUserValueEachLegAndCarryOver) {
  auto rec = script("CallLadder");
  // Writes a closed row straight into the report. GroupN and Dataid are fixed to values of another
  // script, to show that they do not narrow the selection.
  auto closed = [&](const char* hashing, double entry, int qty, const char* user = "asha") {
    coll("CallLadder_LWTradeReport")
        .insert_one(Document{{"Trade", "Close"},
                             {"Username", user},
                             {"Targettype", "Leg vice"},
                             {"STG", "CallLadder"},
                             {"Hashing", hashing},
                             {"EPrice", entry},
                             {"LotSize", int32_t{qty}},
                             {"GroupN", int32_t{7}},
                             {"Dataid", "other"}});
  };
  // Leg One's closed legs of any group or script: average 100, 150 units. Another user's do not count.
  closed("First", 90.0, 75);
  closed("First", 110.0, 75);
  // If this row counted, the average would fall to 70 over 225 units and MCPnL would be 11250
  // instead of 3000.
  closed("First", 10.0, 75, "ravi");
  ladder::first_entry(db_, r_, *rec, 24010.0);
  core::mongo::FindOptions open_first;
  // Sorting by _id gives the rows in the order of entry, so rows[0] is leg One. The filter on
  // "Open" leaves out the closed rows written above.
  open_first.sort = Document{{"_id", int32_t{1}}};
  auto rows = coll("CallLadder_LWTradeReport").find(Document{{"Trade", "Open"}}, open_first);
  ASSERT_EQ(rows.size(), 3u);
  // Only leg One has closed legs, (120 - 100) * 150 = 3000; legs Two and Three must show the same
  // figure by carry-over.
  for (const auto& row : rows) EXPECT_EQ(row.at("MCPnL"), Value((120.0 - 100.0) * 150)) << core::py::repr(Value(row));
  EXPECT_EQ(rows[0].at("Target"), Value(140.0));  // the levels do not depend on it

  // Closed legs of leg Two only: leg One carries 0, legs Two and Three leg Two's value.
  reset();
  rec = script("CallLadder");
  // Leg Two's premium is 80, so (80 - 70) * 10 = 100.
  closed("Second", 70.0, 10);
  ladder::first_entry(db_, r_, *rec, 24010.0);
  rows = coll("CallLadder_LWTradeReport").find(Document{{"Trade", "Open"}}, open_first);
  ASSERT_EQ(rows.size(), 3u);
  // The integer zero MCPnL starts with, as no calculation has taken place before leg Two.
  EXPECT_EQ(rows[0].at("MCPnL"), Value(int32_t{0}));
  EXPECT_EQ(rows[1].at("MCPnL"), Value(100.0));
  EXPECT_EQ(rows[2].at("MCPnL"), Value(100.0));
}

// Two failures at different points, one in plan and one after it. Both must leave the report empty
// and reach the log, not the caller.
TEST_F(Ladder, AFailingEntryIsLoggedAndEntersNoLegWithoutTheOthers) {
  option_test::LogCapture log;
  auto rec = script("Collar");  // no side word: leg One has no contract
  ladder::first_entry(db_, r_, *rec, 24010.0);
  EXPECT_EQ(coll("Collar_LWTradeReport").count_documents(), 0);
  // The failure leaves two log lines, an info line with the record's identity and an error line
  // with the exception's text. Both carry the label from kWhat.
  EXPECT_TRUE(
      log.has("info Thread completed successfully. , FirstTradeExeBullLS ladder/Collar CollarLeg viceashaPer_ATM"))
      << log.text();
  EXPECT_TRUE(
      log.has("error Thread encountered an error: , FirstTradeExeBullLS ladder/Collar STG Collar names no side"))
      << log.text();

  // A strike that is no number at leg Three: every leg is made before the first leaves, so legs
  // One and Two are not entered alone; Trade unchanged.
  reset();
  rec = script("CallLadder");
  rec->ThreeMainStrike = "n/a";
  // Taken before the call, so the check below compares with the record's own starting value.
  const double trade = rec->Trade;
  ladder::first_entry(db_, r_, *rec, 24010.0);
  EXPECT_EQ(coll("CallLadder_LWTradeReport").count_documents(), 0);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(rec->Trade, trade);
  EXPECT_TRUE(log.has("error Thread encountered an error: , FirstTradeExeBullLS ladder/Collar ")) << log.text();
}

// Shows that legs live on independently: each round offers all open rows to leg_exit, and only the
// leg past its own level is closed.
TEST_F(Ladder, PaperLegsCloseOneByOneAtTheirPremium) {
  auto rec = script("CallLadder");
  ladder::first_entry(db_, r_, *rec, 24010.0);
  ASSERT_EQ(rec->iLT, 3);
  // Leg One reaches its target (140), the others stay inside their levels.
  prices(*rec, 140.05, 80, 150);
  // open_rows is asked anew for each round, so a leg closed in an earlier round is not offered
  // again. The underlying passed here plays no part under "Leg vice".
  for (const auto& row : option_engine::util::open_rows(*rec)) ladder::leg_exit(row, db_, r_, *rec, 24010.0);
  auto rows = option_test::all_rows(coll("CallLadder_LWTradeReport"));
  EXPECT_EQ(option_test::fields(rows[0], {"Trade", "ExitPrice", "ExitTime"}),
            "Trade='Close' ExitPrice=140.05 ExitTime='2026.12.28 10:00:00'");
  EXPECT_EQ(rows[1].at("Trade"), Value("Open"));
  EXPECT_EQ(rows[2].at("Trade"), Value("Open"));
  // iLT falls by one for each closed leg, from three to two here and to one after the second
  // round.
  EXPECT_EQ(rec->iLT, 2);
  // The "Cost to Cost" rule changes nothing on a sold leg closed above its stop.
  prices(*rec, 140.05, 80, 170.05);
  // Leg Three was sold at 150 with its stop at 160, so 170.05 closes it. Leg Two still stands at
  // 80, between 70 and 100, and stays open.
  for (const auto& row : option_engine::util::open_rows(*rec)) ladder::leg_exit(row, db_, r_, *rec, 24010.0);
  rows = option_test::all_rows(coll("CallLadder_LWTradeReport"));
  EXPECT_EQ(rows[1].at("Trade"), Value("Open"));
  EXPECT_EQ(rows[2].at("Trade"), Value("Close"));
  // The exit price is the leg's premium at the close, not the stop level of 160 that set it off.
  EXPECT_EQ(rows[2].at("ExitPrice"), Value(170.05));
  EXPECT_EQ(rec->iLT, 1);
}

}  // namespace
