/*
 * Checks the shifting rules first as plain arithmetic (levels, exit cases, the strike of a roll)
 * and then as whole positions run against a test store. The fixture seeds option contracts with
 * live prices, and script() builds a record whose leg slots point at them. A test sets the two
 * premiums and calls first_entry, which books both legs; pass() then moves the clock and the
 * prices and hands the open rows to leg_exit. Record and report collection must agree after each
 * step, so state() folds both into one string that the tests compare.
 */
#include "BackendExec/option_engine/shifting.h"

#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
using option_engine::OptionClass;
namespace shifting = option_engine::shifting;

// The last two rows pin the rounding of ties, with no distance added. 100.125 is 2002.5 ticks of
// 0.05 and goes to 2002 (100.1), while 17.375 is 347.5 ticks and goes to 348 (17.4): half to even,
// not half up.
TEST(ShiftingLevels, EitherSideOfTheUnderlyingOnTheTick) {
  struct Case {
    bool sell;
    double price, tv, target, sl;
  };
  // For a sale at 513.43 with 50 points the raw target 463.43 becomes 463.45 and the raw stop
  // 563.43 becomes 563.45. A purchase swaps the two.
  const Case cases[] = {
      {true, 513.43, 50, 463.45, 563.45},  {false, 513.43, 50, 563.45, 463.45}, {true, 837.37, 25, 812.35, 862.35},
      {false, 837.37, 25, 862.35, 812.35}, {true, 100.125, 0, 100.1, 100.1},    {true, 17.375, 0, 17.4, 17.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.price) + (c.sell ? " sell" : " buy"));
    const auto l = shifting::levels(c.sell, c.price, c.tv);
    // Compared exactly, not within a tolerance: a level must be the very double its literal gives,
    // since the exits compare strictly and a stray last digit could trip one at equality.
    EXPECT_EQ(l.target, c.target);
    EXPECT_EQ(l.sl, c.sl);
  }
}

// The want column is the case number, so a row also fails when the right exit is found for the
// wrong reason. Prices sit on a level and one tick (0.05) past it to hold each comparison strict.
TEST(ShiftingExits, SixCasesStrictAndTheStrikeDistance) {
  struct Case {
    const char* stg;
    const char* type;
    double target, sl, price, strike;
    int64_t depth;
    int want;
  };
  // The distance rows use 0 and 1e9 as levels so that cases 1 to 4 cannot hold and the strike
  // alone decides. With strike 500 and depth 1 the band is 300 to 700: 700.05 gives case 6 and
  // 299.95 gives case 5. The "XX" rows swap these levels, so a call's target test would hold if
  // the type were not checked.
  const Case cases[] = {
      // A call leg against its Target, a put leg against its SL, in the side's direction.
      {"ShortShifting", "CE", 463.45, 563.45, 463.40, 500, 1, 1},
      {"ShortShifting", "CE", 463.45, 563.45, 463.45, 500, 1, 0},
      {"ShortShifting", "CE", 463.45, 563.45, 563.50, 500, 1, 0},  // not against its SL
      {"ShortShifting", "PE", 463.45, 563.45, 563.50, 500, 1, 2},
      {"ShortShifting", "PE", 463.45, 563.45, 463.40, 500, 1, 0},
      {"LongShifting", "CE", 563.45, 463.45, 563.50, 500, 1, 3},
      {"LongShifting", "CE", 563.45, 463.45, 463.40, 500, 1, 0},
      {"LongShifting", "PE", 563.45, 463.45, 463.40, 500, 1, 4},
      {"LongShifting", "PE", 563.45, 463.45, 563.50, 500, 1, 0},
      // The strike distance: (DepthofStrike + 1) x 100 points either side, strictly beyond.
      {"ShortShifting", "CE", 0, 1e9, 700.0, 500, 1, 0},
      {"ShortShifting", "CE", 0, 1e9, 700.05, 500, 1, 6},
      {"ShortShifting", "PE", 0, 1e9, 300.0, 500, 1, 0},
      {"ShortShifting", "PE", 0, 1e9, 299.95, 500, 1, 5},
      {"LongShifting", "CE", 1e9, 0, 600.05, 500, 0, 6},
      {"LongShifting", "CE", 1e9, 0, 600.0, 500, 0, 0},
      {"LongShifting", "PE", 1e9, 0, 199.95, 500, 2, 5},
      // Neither call nor put: only the distance.
      {"ShortShifting", "XX", 1e9, 0, 1.0, 500, 1, 5},
      {"ShortShifting", "XX", 1e9, 0, 501.0, 500, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stg) + " " + c.type + " " + std::to_string(c.price));
    EXPECT_EQ(shifting::exit_case(Value(c.stg), Value(c.type), c.target, c.sl, c.price, c.strike, c.depth), c.want);
  }
}

TEST(ShiftingRoll, AtTheMoneyIsHalfEven) {
  const std::pair<double, int64_t> cases[] = {{850.0, 800}, {750.0, 800}, {849.99, 800}, {749.95, 700}, {23940, 23900}};
  for (auto [price, strike] : cases) {
    SCOPED_TRACE(price);
    EXPECT_EQ(shifting::atm_strike(price), strike);
  }
}

// The report collection is named by STG plus this suffix. It fits the default script only; the
// test that runs LongShifting builds its own name.
constexpr const char* kReport = "ShortShifting_LWTradeReport";

class Shifting : public EngineTest {
 protected:
  // Seeding happens once per test. A test that calls reset() midway calls master() again, because
  // a roll looks its contract up in this collection and prices it from the live prices set here.
  Shifting() { master(); }
  // Weekly contracts of NIFTY every 100 points; call tokens 1<strike>, put tokens 2<strike>, each
  // priced 100 + (strike - 23000) / 100.
  void master() {
    for (int s = 23500; s <= 24500; s += 100) {
      for (const char* t : {"CE", "PE"}) {
        const std::string tok = std::string(t[0] == 'C' ? "1" : "2") + std::to_string(s);
        // Strike and lot size are stored as text here, while the record's slots and the reports
        // hold the strike as a number.
        coll("Raroduviru_NFO")
            .insert_one(Document{{"Symbol", "NIFTY"},
                                 {"Option Type", t},
                                 {"Strike Price", std::to_string(s)},
                                 {"Expiry Date", "2026-12-31"},
                                 {"Lot Size", "75"},
                                 {"Token", tok},
                                 {"Trading Symbol", "NIFTY" + std::to_string(s) + t}});
        // The live price is keyed by the numeric token. Call 124000 gets 100 + 1000 / 100 = 110
        // and call 123900 gets 109, so an entry price shows which strike was booked.
        live_price(std::stoll(tok), 100.0 + (s - 23000) / 100.0);
      }
    }
  }
  // A script ready for first_entry except for its premiums, which each test sets itself. With 50
  // points, a short entry at 24000 has target 23950 and stop 24050.
  std::shared_ptr<OptionClass> script(const std::string& stg = "ShortShifting", int depth = 1,
                                      const std::string& id = kId) {
    Document d = with(option_doc(id), "STG", stg);
    d = with(d, "DepthofStrike", int32_t{depth});
    d = with(d, "Target value", int32_t{50});
    auto rec = record(d);
    at(*rec, 24000);
    rec->Quantity = 100;  // the master's lot (75 x 2) differs: a roll records the quantity ordered
    return rec;
  }
  // Strike selection of a flat script: both legs at the strike.
  static void at(OptionClass& o, int strike) {
    // Strike, token and symbol of a slot belong together: the strike and token name the contract
    // that pass() prices, and the symbol is what the leg is booked under.
    o.MainCEStrike = int64_t{strike}, o.MainCEToken = "1" + std::to_string(strike);
    o.MainCESymbol = "NIFTY" + std::to_string(strike) + "CE";
    o.MainPEStrike = int64_t{strike}, o.MainPEToken = "2" + std::to_string(strike);
    o.MainPESymbol = "NIFTY" + std::to_string(strike) + "PE";
  }
  // The loop's premiums from the leg slots, then the row step of the trade step at the price.
  void pass(OptionClass& o, double price) {
    // Report times are kept to the second, and an exit in the same second as an entry counts as
    // before it when the rolls are counted. Moving on a second keeps one pass's rolls apart from
    // the last.
    clock_.advance(std::chrono::seconds(1));
    // 26000 is the token of the underlying. The strike of a roll comes from this live price and
    // the levels from the price argument; pass() keeps the two equal.
    live_price(26000, price);
    // Read anew on each pass because a roll moves the slot to another contract, whose premium the
    // next exit must use.
    o.MainCEPrice = script_models::live_price(coll("LivePrice"), o.MainCEToken).Price;
    o.MainPEPrice = script_models::live_price(coll("LivePrice"), o.MainPEToken).Price;
    // The open rows are fetched once, before the first leg_exit, so the loop runs over the legs as
    // they stood when the pass began.
    for (const auto& row : option_engine::util::open_rows(o)) shifting::leg_exit(row, db_, r_, o, price);
  }
  // "iLT=<n> open=<type><strike>,... reports=<n> rolls=<ce>/<pe>".
  std::string state(const OptionClass& o, const char* report = kReport) const {
    // Open legs are listed in the order of the reports, so a rolled leg appears after the one that
    // stayed: "PE24000,CE23900". The reports count includes closed legs and therefore grows by one
    // with each recorded roll.
    std::string open;
    auto rows = option_test::all_rows(coll(report));
    for (const auto& row : rows)
      if (row.at("Trade") == Value("Open"))
        open +=
            (open.empty() ? "" : ",") + core::py::str(row.at("Option Type")) + core::py::str(row.at("Strike price"));
    return "iLT=" + std::to_string(o.iLT) + " open=" + open + " reports=" + std::to_string(rows.size()) +
           " rolls=" + std::to_string(o.TradeOpenCE) + "/" + std::to_string(o.TradeOpenPE);
  }
};

// Both legs carry the same levels, 24010 less and plus 50, although the call is tested against the
// target and the put against the stop.
TEST_F(Shifting, PaperEntryRecordsACallAndAPutLeg) {
  auto rec = script();
  rec->TradeOpenCE = 3;  // today's legs of an earlier position
  rec->MainCEPrice = 100.0;
  rec->MainPEPrice = 90.0;
  const double trade = rec->Trade;
  shifting::first_entry(db_, r_, *rec, 24010.0);
  auto rows = option_test::all_rows(coll(kReport));
  ASSERT_EQ(rows.size(), 2u);
  // Compares names and their order, so adding, dropping or moving a field of the report document
  // fails here.
  EXPECT_EQ(
      option_test::field_names(rows[0]),
      (std::vector<std::string>{"SN",       "ETime",    "EPrice",         "ExitTime",     "ExitPrice",  "MOTrade",
                                "LotSize",  "MOPnL",    "MCPnL",          "Trade",        "Target",     "SL",
                                "Username", "STG",      "Option Type",    "Strike price", "Targettype", "Token",
                                "Symbol",   "EnFPrice", "ExFPrice",       "Hashing",      "MainSymbol", "TradeType",
                                "GroupN",   "Planname", "TradeExecution", "DeleteSignal", "Dataid"}));
  const std::vector<std::string> shown = {"Option Type", "Strike price", "Token",  "EPrice", "Target",
                                          "SL",          "TradeType",    "MOPnL",  "MCPnL",  "EnFPrice",
                                          "ExFPrice",    "Hashing",      "LotSize"};
  EXPECT_EQ(option_test::fields(rows[0], shown),
            "Option Type='CE' Strike price=24000 Token='124000' EPrice=100.0 Target=23960.0 SL=24060.0 "
            "TradeType='SELL' MOPnL=0.0 MCPnL=0.0 EnFPrice=24010.0 ExFPrice=0 Hashing='First' LotSize=100");
  EXPECT_EQ(option_test::fields(rows[1], shown),
            "Option Type='PE' Strike price=24000 Token='224000' EPrice=90.0 Target=23960.0 SL=24060.0 "
            "TradeType='SELL' MOPnL=0 MCPnL=0 EnFPrice=24010.0 ExFPrice=0 Hashing='First' LotSize=100");
  EXPECT_EQ(state(*rec), "iLT=2 open=CE24000,PE24000 reports=2 rolls=0/0");
  // Trade rises by one for the pair, whereas iLT counts the two legs.
  EXPECT_EQ(rec->Trade, trade + 1);
}

TEST_F(Shifting, ClosedLegsOfTheUserValueTheNewLegs) {
  for (const char* stg : {"ShortShifting", "LongShifting"}) {
    SCOPED_TRACE(stg);
    reset();
    master();
    const std::string report = std::string(stg) + "_LWTradeReport";
    // Quantities 5 and 10 differ so that the kind of average shows. The plain mean of 110 and 130
    // is 120, and (120 - 100) x 15 = 300; an average weighted by quantity would give 350. The rows
    // count although their MainSymbol is BANKNIFTY.
    for (double e : {110.0, 130.0})
      coll(report).insert_one(Document{{"Trade", "Close"},
                                       {"Username", "asha"},
                                       {"Targettype", "Leg vice"},
                                       {"STG", stg},
                                       {"Option Type", "CE"},
                                       {"EPrice", e},
                                       {"LotSize", int32_t{e == 110.0 ? 5 : 10}},
                                       {"MainSymbol", "BANKNIFTY"}});
    auto rec = script(stg);
    rec->MainCEPrice = 100.0;
    rec->MainPEPrice = 90.0;
    shifting::first_entry(db_, r_, *rec, 24010.0);
    core::mongo::FindOptions o;
    // Sorted by _id so that row 0 is the call and row 1 the put, the order in which the entry
    // writes them.
    o.sort = Document{{"_id", int32_t{1}}};
    auto rows = coll(report).find(Document{{"Trade", "Open"}}, o);
    ASSERT_EQ(rows.size(), 2u);
    // The sign follows the side: a sale gains when the earlier entries were dearer than the new
    // premium of 100, a purchase loses.
    const double want = std::string(stg) == "ShortShifting" ? 300.0 : -300.0;
    EXPECT_EQ(rows[0].at("MCPnL"), Value(want));
    EXPECT_EQ(rows[1].at("MCPnL"), Value(want));  // no closed put leg: the call's value
  }
}

// Traced at depth 2: 23940 is below the target 23950, so the call rolls to 23900 with target
// 23890. 23880 crosses that and rolls again, to 23900 once more since 238.8 steps round to 239,
// with target 23830. 23820 crosses it with two rolls made, and both legs close.
TEST_F(Shifting, RollsUntilTheLimitThenClosesTheWholePosition) {
  // Caller's price per step; the underlying's live price is the same.
  const double path[] = {23940, 23880, 23820};
  struct Case {
    int depth;
    std::vector<std::string> want;  // after the entry, then after each step
  };
  const Case cases[] = {
      {0,
       {"iLT=2 open=CE24000,PE24000 reports=2 rolls=0/0", "iLT=0 open= reports=2 rolls=0/0",
        "iLT=0 open= reports=2 rolls=0/0", "iLT=0 open= reports=2 rolls=0/0"}},
      {1,
       {"iLT=2 open=CE24000,PE24000 reports=2 rolls=0/0", "iLT=2 open=PE24000,CE23900 reports=3 rolls=1/0",
        "iLT=0 open= reports=3 rolls=1/0", "iLT=0 open= reports=3 rolls=1/0"}},
      {2,
       {"iLT=2 open=CE24000,PE24000 reports=2 rolls=0/0", "iLT=2 open=PE24000,CE23900 reports=3 rolls=1/0",
        "iLT=2 open=PE24000,CE23900 reports=4 rolls=2/0", "iLT=0 open= reports=4 rolls=2/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("DepthofStrike " + std::to_string(c.depth));
    reset();
    master();
    auto rec = script("ShortShifting", c.depth);
    live_price(26000, 24000.0);
    rec->MainCEPrice = 100.0;
    rec->MainPEPrice = 90.0;
    shifting::first_entry(db_, r_, *rec, 24000.0);
    std::vector<std::string> got{state(*rec)};
    // The path goes on after the position has closed, so the shallower depths also show that later
    // passes open nothing and leave the counters alone.
    for (double p : path) {
      pass(*rec, p);
      got.push_back(state(*rec));
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Shifting, TheRolledLegRecordsTheOrderedQuantityAndTheCallersPrice) {
  auto rec = script("ShortShifting", 1);
  rec->MainCEPrice = 100.0;
  rec->MainPEPrice = 90.0;
  shifting::first_entry(db_, r_, *rec, 24000.0);
  // The caller saw 23940; the underlying's live price has moved on to 23960: the strike follows
  // the live price, the levels the caller's.
  rec->MainCEPrice = 110.0;
  live_price(26000, 23960.0);
  // leg_exit is called directly because pass() would set the live price to the caller's. Live
  // 23960 rounds to strike 24000, where 23940 would give 23900; the caller's 23940 gives levels
  // 23890 and 23990, where 23960 would give 23910 and 24010.
  for (const auto& row : option_engine::util::open_rows(*rec)) shifting::leg_exit(row, db_, r_, *rec, 23940.0);
  auto rows = option_test::all_rows(coll(kReport));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(option_test::fields(rows[0], {"Trade", "ExitPrice", "ExFPrice"}),
            "Trade='Close' ExitPrice=110.0 ExFPrice=23940.0");
  EXPECT_EQ(option_test::fields(rows[2], {"Option Type", "Strike price", "Token", "Symbol", "EPrice", "LotSize",
                                          "Target", "SL", "EnFPrice", "MOPnL", "MCPnL", "TradeType"}),
            "Option Type='CE' Strike price=24000 Token='124000' Symbol='NIFTY24000CE' EPrice=110.0 LotSize=100 "
            "Target=23890.0 SL=23990.0 EnFPrice=23940.0 MOPnL=0.0 MCPnL=0.0 TradeType='SELL'");
  EXPECT_EQ(rec->Quantity, 150);  // the expiry choice ran
  EXPECT_EQ(state(*rec), "iLT=2 open=PE24000,CE24000 reports=3 rolls=1/0");
}

// A "Next Week" position carried past the nearest expiry: a fresh expiry choice names the week
// after, but the roll joins the held legs' expiry, the one the record prices and exits.
TEST_F(Shifting, ARollJoinsTheHeldLegsExpiry) {
  for (int s = 23500; s <= 24500; s += 100)
    for (const char* t : {"CE", "PE"}) {
      const std::string tok = std::string(t[0] == 'C' ? "3" : "4") + std::to_string(s);
      coll("Raroduviru_NFO")
          .insert_one(Document{{"Symbol", "NIFTY"},
                               {"Option Type", t},
                               {"Strike Price", std::to_string(s)},
                               {"Expiry Date", "2027-01-07"},
                               {"Lot Size", "75"},
                               {"Token", tok},
                               {"Trading Symbol", "NIFTY07JAN" + std::to_string(s) + t}});
      // The later expiry has its own tokens and a flat price of 50, so a roll into the wrong week
      // would show in the token and symbol.
      live_price(std::stoll(tok), 50.0);
    }
  auto rec = script("ShortShifting", 2);
  rec->Expirytype = Value("Next Week");
  rec->MainCEPrice = 100.0;
  rec->MainPEPrice = 90.0;
  shifting::first_entry(db_, r_, *rec, 24000.0);
  pass(*rec, 23940);  // one call roll
  ASSERT_EQ(state(*rec), "iLT=2 open=PE24000,CE23900 reports=3 rolls=1/0");
  auto ce = *coll(kReport).find_one(Document{{"Option Type", "CE"}, {"Trade", "Open"}});
  EXPECT_EQ(option_test::fields(ce, {"Token", "Symbol"}), "Token='123900' Symbol='NIFTY23900CE'");
  EXPECT_EQ(rec->Expirydate, Value("2026-12-31"));
}

TEST_F(Shifting, RollCountersAreThePositionsOwnAfterARestartAndForANewPosition) {
  auto rec = script("ShortShifting", 2);
  rec->MainCEPrice = 100.0;
  rec->MainPEPrice = 90.0;
  shifting::first_entry(db_, r_, *rec, 24000.0);
  pass(*rec, 23940);  // one call roll
  ASSERT_EQ(state(*rec), "iLT=2 open=PE24000,CE23900 reports=3 rolls=1/0");

  // A restart: the record counts today's call reports (2); the position has rolled once, so the
  // next exit rolls again rather than closing the position.
  Document sdata =
      with(with(with(option_doc(), "STG", "ShortShifting"), "DepthofStrike", int32_t{2}), "Target value", int32_t{50});
  sdata.set("_id", Value(std::string(kId)));
  // Built from the same document and store, so what it knows of the running position can come only
  // from there.
  auto again = std::make_shared<OptionClass>(sdata, db_);
  EXPECT_EQ(again->TradeOpenCE, 2);
  again->Quantity = 100;
  pass(*again, 23880);
  // Taken as it stood, the counter of 2 would already equal the depth and this exit would close
  // everything. It is first set to the one roll the reports show, then raised to 2 by this roll.
  EXPECT_EQ(state(*again), "iLT=2 open=PE24000,CE23900 reports=4 rolls=2/0");
  pass(*again, 23820);
  EXPECT_EQ(state(*again), "iLT=0 open= reports=4 rolls=2/0");

  // A second position on the same record starts from no roll: its first exit rolls.
  at(*again, 23800);
  again->MainCEPrice = 100.0;
  again->MainPEPrice = 90.0;
  shifting::first_entry(db_, r_, *again, 23820.0);
  EXPECT_EQ(state(*again), "iLT=2 open=CE23800,PE23800 reports=6 rolls=0/0");
  // Entry at 23820 gave target 23770 and stop 23870. 23900 crosses only the put's stop, so the put
  // rolls to 23900 and its counter alone rises.
  pass(*again, 23900);  // above the put's SL 23870
  EXPECT_EQ(state(*again), "iLT=2 open=CE23800,PE23900 reports=7 rolls=0/1");
}

TEST_F(Shifting, TheStrikeDistanceIsTheRowsOwn) {
  auto rec = script("ShortShifting", 1);
  rec->MainCEPrice = 100.0;
  rec->MainPEPrice = 90.0;
  shifting::first_entry(db_, r_, *rec, 24000.0);
  // After a roll the put sits at 23700 and the call at 24000: at 23950 only the put lies more
  // than 200 points away.
  coll(kReport).update_one(Document{{"Option Type", "PE"}},
                           Document{{"$set", Document{{"Strike price", int32_t{23700}}, {"SL", 99999.0}}}});
  // Target 0 on the call and stop 99999 on the put switch the level cases off. At 23950 the put is
  // 250 points from its strike and the call 50, against a limit of 200.
  coll(kReport).update_one(Document{{"Option Type", "CE"}}, Document{{"$set", Document{{"Target", 0.0}}}});
  coll("LivePrice").delete_one(Document{{"_id", int64_t{26000}}});  // no roll: nothing to price it on
  for (const auto& row : option_engine::util::open_rows(*rec)) shifting::leg_exit(row, db_, r_, *rec, 23950.0);
  // The put stays closed although its roll could not be priced, and the failed roll is not
  // counted.
  EXPECT_EQ(state(*rec), "iLT=1 open=CE24000 reports=2 rolls=0/0");
}

TEST_F(Shifting, AFailedRollIsLoggedAndMovesOnlyTheSlot) {
  option_test::LogCapture log;
  auto rec = script("ShortShifting", 1);
  rec->MainCEPrice = 100.0;
  rec->MainPEPrice = 90.0;
  shifting::first_entry(db_, r_, *rec, 24000.0);
  // The new call contract has no live price.
  coll("LivePrice").delete_one(Document{{"_id", int64_t{123900}}});
  // The old leg is closed and the slot moved before the new contract is priced, so a failure there
  // leaves one open leg, no new report and a counter still at 0.
  pass(*rec, 23940);
  EXPECT_EQ(state(*rec), "iLT=1 open=PE24000 reports=2 rolls=0/0");
  EXPECT_EQ(rec->MainCEStrike, Value(int64_t{23900}));
  EXPECT_EQ(rec->MainCEToken, Value("123900"));
  EXPECT_TRUE(
      log.has("info Thread completed successfully. , ConTradeExeDelta shifting ShortShiftingLeg viceashaPer_ATM"))
      << log.text();
  EXPECT_TRUE(log.has(
      "error Thread encountered an error: , ConTradeExeDelta shifting no live price for the new contract 123900"))
      << log.text();

  // No contract at the new strike: the slot stays. (A minute on: the same script's failure line
  // is written again.)
  clock_.advance(std::chrono::minutes(1));
  reset();
  master();
  rec = script("ShortShifting", 1);
  rec->MainCEPrice = 100.0;
  rec->MainPEPrice = 90.0;
  shifting::first_entry(db_, r_, *rec, 24000.0);
  // With the contract itself gone, the lookup fails before the slot is written, so unlike the
  // missing price above the slot keeps strike 24000.
  coll("Raroduviru_NFO").delete_many(Document{{"Token", "123900"}});
  pass(*rec, 23940);
  EXPECT_EQ(rec->MainCEStrike, Value(int64_t{24000}));
  EXPECT_TRUE(log.has("no CE contract at strike 23900 expiring 2026-12-31")) << log.text();
}

}  // namespace
