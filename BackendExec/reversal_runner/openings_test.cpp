// Opening a reversal position: leg choice, lot count, the closed-trade figure, the trade document
// and the orders and records of paper and live scripts.
#include <gtest/gtest.h>

#include <cmath>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/testing/golden_fixture.h"
#include "core/py/py.h"

namespace rr = reversal_runner;
using core::Value;
using golden_test::GoldenTest;
using golden_test::view_row;
using golden_test::with;

namespace {

// FirstReversalTrades refuses a TRColl outside reversal_views::trade_collections(), so this name
// has to stay one of them or the opening tests throw before they store anything.
const char* kTrades = "MomentumPicker_TradeReport";

// Runs choose_legs over one row per case. The number that opens each name groups the cases by
// clause: 1 is FirstOptiontype with iTR 0, and 2 to 5 are the four LastStatus values, each paired
// with the exit setting it reads.
TEST(Legs, ChoiceTable) {
  struct Case {
    const char* name;
    const char* first;
    int iTR;
    Value last;
    const char* field;  // the exit-leg setting that the last status reads
    const char* leg;    // its value
    bool ce, pe;
  };
  // The two legs are tested independently, so one row can open both. In the "both legs" case
  // FirstOptiontype CE with iTR 0 gives the CE leg, while BTarget with CallExitTargettype PE gives
  // the PE leg. Comparison is by exact text, hence no leg for "ce".
  const Case cases[] = {
      {"1 first position CE", "CE", 0, nullptr, nullptr, nullptr, true, false},
      {"1 first position PE", "PE", 0, nullptr, nullptr, nullptr, false, true},
      {"1 other first type", "XX", 0, nullptr, nullptr, nullptr, false, false},
      {"1 CE, not the first position", "CE", 1, nullptr, nullptr, nullptr, false, false},
      {"2 call target -> CE", "XX", 1, "BTarget", "CallExitTargettype", "CE", true, false},
      {"2 call target -> PE", "XX", 1, "BTarget", "CallExitTargettype", "PE", false, true},
      {"3 call stop -> CE", "XX", 1, "BStoploss", "CallExitSltype", "CE", true, false},
      {"3 call stop -> PE", "XX", 1, "BStoploss", "CallExitSltype", "PE", false, true},
      {"4 put target -> CE", "XX", 1, "STarget", "PutExitTargettype", "CE", true, false},
      {"4 put target -> PE (a leg follows itself)", "XX", 1, "STarget", "PutExitTargettype", "PE", false, true},
      {"5 put stop -> CE", "XX", 1, "SStoploss", "PutExitSltype", "CE", true, false},
      {"5 put stop -> PE", "XX", 1, "SStoploss", "PutExitSltype", "PE", false, true},
      {"both legs: first CE and call target -> PE", "CE", 0, "BTarget", "CallExitTargettype", "PE", true, true},
      {"another status: none", "XX", 1, "ExitTime", nullptr, nullptr, false, false},
      {"case matters", "ce", 0, nullptr, nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Document row = view_row();
    row.set("FirstOptiontype", c.first);
    row.set("iTR", int32_t(c.iTR));
    row.set("LastStatus", c.last);
    // All four exit settings start at a value that names no leg, so only the setting under test
    // can choose one. Without this the fixture's own CE and PE settings could satisfy a clause the
    // case does not mean to test.
    for (const char* f : {"CallExitTargettype", "CallExitSltype", "PutExitTargettype", "PutExitSltype"})
      row.set(f, "--");
    if (c.field) row.set(c.field, c.leg);
    rr::Legs legs = rr::choose_legs(row);
    EXPECT_EQ(legs.CE, c.ce);
    EXPECT_EQ(legs.PE, c.pe);
  }
}

// The highest slot that is not zero decides the count, even over an empty slot below it: sizes 0
// and 2 give 3, not 2.
TEST(Legs, LotCountTable) {
  struct Case {
    Value size2, size3;
    int32_t count;
  };
  // What counts as zero matters here: 0, 0.0 and false do, while null and the text "0" do not. A
  // null third size therefore gives 3 and a text "0" second size gives 2.
  const Case cases[] = {
      {int32_t{0}, int32_t{0}, 1},
      {int32_t{4}, int32_t{0}, 2},
      {int32_t{0}, int32_t{2}, 3},
      {int32_t{4}, int32_t{2}, 3},
      {0.0, 0.0, 1},
      {int32_t{0}, nullptr, 3},
      {"0", int32_t{0}, 2},
      {false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::py::repr(c.size2) + " " + core::py::repr(c.size3));
    EXPECT_EQ(rr::LotCount(with(with(view_row(), "Lot Size2", c.size2), "Lot Size3", c.size3)), c.count);
  }
}

// The fixture's call premium is 130, so a BUY row gives (130 - 110) x 7 = 140 and a SELL row the
// same amount with the sign turned. With no closed trades the figure is 0.0.
TEST(Legs, ClosedTradeFigure) {
  const std::vector<core::Document> closed{
      core::Document{{"_id", "u7"}, {"AEPrice", 110.0}, {"AQuantity", int32_t{7}}}};
  EXPECT_EQ(rr::MCPnL(view_row(), "MainCEPrice", closed), 140.0);
  EXPECT_EQ(rr::MCPnL(with(view_row(), "TradeType", "SELL"), "MainCEPrice", closed), -140.0);
  EXPECT_EQ(rr::MCPnL(view_row(), "MainCEPrice", {}), 0.0);
}

// Fixes the stored shape of an opened trade: names, order, types and values. The strike goes in as
// the double 245.0 and the token as an integer, to show that they are stored as an integer and as
// text.
TEST(Legs, TradeDocumentFieldByField) {
  core::Document row = with(with(view_row(), "MainCEStrike", 245.0), "MainCEToken", int32_t{35001});
  core::Document d = rr::golden_trade_document(row, "CE", "2026.12.28 09:20:00", 140.0, 2);
  // Listed in the order golden_trade_document appends, since the loop below compares by position.
  // Target3 and SL3 may be null because the third lot is unused, so check_ladder skips its levels.
  // A field added to the document needs its entry here at the same place, and both counts of 57
  // raised.
  const std::vector<std::pair<std::string, Value>> want = {
      {"SN", int32_t{1}},
      {"Exchange", "NFO"},
      {"ETime", "2026.12.28 09:20:00"},
      {"EPrice", 130.0},
      {"ExitTime", ""},
      {"ExitPrice", int32_t{0}},
      {"MOTrade", int32_t{1}},
      {"LotSize", int32_t{50}},
      {"MOPnL", 0.0},
      {"MCPnL", 140.0},
      {"Trade", "Open"},
      {"Target1", 143.0},
      {"SL1", 123.5},
      {"Target2", 156.0},
      {"SL2", 117.0},
      {"Target3", nullptr},
      {"SL3", nullptr},
      {"Username", "u7"},
      {"Strategy", "MomentumPicker"},
      {"Option Type", "CE"},
      {"Strike price", int32_t{245}},
      {"Token", "35001"},
      {"Symbol", "NIFTY24500CE"},
      {"Spot Price", 24510.5},
      {"Hashing", "First"},
      {"MainSymbol", "NIFTY"},
      {"TradeType", "BUY"},
      {"GroupN", "G2"},
      {"CallExitTargettype", "PE"},
      {"PutExitTargettype", "CE"},
      {"CallExitSltype", "PE"},
      {"PutExitSltype", "CE"},
      {"Intraday Exit", "15:15:00"},
      {"TradeExecution", "Paper Trade"},
      {"TRColl", kTrades},
      {"Quantity", int32_t{50}},
      {"Product Type", "Intraday"},
      {"Trading", true},
      {"DeleteSignal", false},
      {"statusofExit", nullptr},
      {"Dataid", core::ObjectId::from_hex("65a0c0ffee0000000000a001")},
      {"LotSize1", int32_t{50}},
      {"LotSize2", int32_t{50}},
      {"LotSize3", int32_t{0}},
      {"Lot1SOE", nullptr},
      {"Lot2SOE", nullptr},
      {"Lot3SOE", nullptr},
      {"Lot1ExP", 0.0},
      {"Lot2ExP", 0.0},
      {"Lot3ExP", 0.0},
      {"Lot1ExTime", 0.0},
      {"Lot2ExTime", 0.0},
      {"Lot3ExTime", 0.0},
      {"FinalLot", int32_t{50}},
      {"FinalTarget", 143.0},
      {"FinalSL", 123.5},
      {"LotCount", int32_t{2}}};
  // Both sizes are asserted, not just expected, because the loop indexes want by the document's
  // position and would run past its end if the document were longer.
  ASSERT_EQ(d.size(), 57u);
  ASSERT_EQ(want.size(), 57u);
  size_t i = 0;
  for (const auto& [k, v] : d) {
    SCOPED_TRACE(k);
    EXPECT_EQ(k, want[i].first);
    // The type is compared on its own, so that a quantity stored as 50.0 instead of the integer 50
    // fails however Value equality treats the two.
    EXPECT_EQ(v.type(), want[i].second.type());
    EXPECT_EQ(v, want[i].second);
    ++i;
  }
  // The PE leg takes the put family.
  core::Document p = rr::golden_trade_document(row, "PE", "2026.12.28 09:20:00", 0.0, 2);
  // These come from MainPEToken, P_ttg1 and MainPEPrice; a call field picked up by mistake would
  // show as 35001, 143 or 130.
  EXPECT_EQ(p.at("Token"), Value("35002"));
  EXPECT_EQ(p.at("FinalTarget"), Value(132.55));
  EXPECT_EQ(p.at("EPrice"), Value(120.5));
}

// Each case spoils one field of a row that is otherwise good, so the throw can only come from that
// field.
TEST(Legs, UnusableRowsAreRefusedBeforeAnything) {
  // A null Quantity3 is refused although the third lot is unused: the quantities of all three lots
  // must be numbers, and only the target and stop checks are skipped for a lot of count 0.
  const std::pair<const char*, Value> bad[] = {
      {"C_ttg1", nullptr},    {"C_tsl1", nullptr}, {"Quantity1", nullptr},   {"Quantity2", nullptr},
      {"Quantity3", nullptr}, {"C_ttg1", "high"},  {"MainCEToken", nullptr}, {"MainCEStrike", "245.5"}};
  for (const auto& [f, v] : bad) {
    SCOPED_TRACE(f);
    EXPECT_THROW(rr::golden_trade_document(with(view_row(), f, v), "CE", "t", 0.0, 1), rr::RowError);
  }
  // A lot count below 0, not whole, NaN or 0 for the first lot, a quantity of its kind, or a level
  // of a lot in use that no price reaches: nothing of the ladder is traded or stored. The reason
  // names the field.
  const std::pair<const char*, Value> spoiled[] = {
      {"Lot Size1", int32_t{-1}},  {"Lot Size1", 1.5},          {"Lot Size1", std::nan("")},
      {"Lot Size1", int32_t{0}},   {"Lot Size2", std::nan("")}, {"Lot Size2", int32_t{-1}},
      {"Lot Size3", HUGE_VAL},     {"Quantity1", int32_t{-75}}, {"Quantity1", int32_t{0}},
      {"Quantity2", std::nan("")}, {"C_tsl2", std::nan("")},    {"C_ttg2", HUGE_VAL},
      {"C_tsl1", -1e308},          {"MainCEPrice", -5.0},       {"C_ttg2", nullptr}};
  for (const auto& [f, v] : spoiled) {
    SCOPED_TRACE(std::string(f) + " = " + core::py::repr(v));
    try {
      rr::golden_trade_document(with(view_row(), f, v), "CE", "t", 0.0, 2);
      // Reached only when no RowError was thrown, so a spoiled value that passes the ladder check
      // fails the test here.
      ADD_FAILURE() << "accepted";
    } catch (const rr::RowError& e) {
      EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
    }
  }
  // 0 is a lot not used, whatever its levels are; a lot count given as a whole double is whole.
  for (const auto& [f, v] : std::vector<std::pair<const char*, Value>>{{"Lot Size2", 0.0}, {"Lot Size1", 1.0}}) {
    SCOPED_TRACE(f);
    core::Document row = with(view_row(), f, v);
    // Quantity2 becomes 0 and not null, because a quantity has to be a number even for an unused
    // lot. The two levels can be null, as check_ladder moves on to the next lot once the count is
    // 0.
    if (std::string(f) == "Lot Size2")
      row = with(with(with(row, "Quantity2", 0), "C_ttg2", nullptr), "C_tsl2", nullptr);
    EXPECT_NO_THROW(rr::golden_trade_document(row, "CE", "t", 0.0, 1));
  }
  // A field that is absent, not merely null, is refused as well. The symbol plays no part in the
  // ladder check; it is read while the document is being filled.
  core::Document no_symbol = view_row();
  no_symbol.erase("MainCESymbol");
  EXPECT_THROW(rr::golden_trade_document(no_symbol, "CE", "t", 0.0, 1), rr::RowError);
}

// Adds to the shared fixture a view of the trade collection and a way to seed closed trades for
// the pipelines behind MCPnL.
class Openings : public GoldenTest {
 protected:
  // Returns open and closed trades alike, so a test that seeds closed ones has to filter on Trade
  // or count them in.
  std::vector<core::Document> trades() const { return coll(kTrades).find(); }
  // Writes just the fields closed_pipeline matches on, plus EPrice, which it averages, and
  // LotSize, which it sums.
  void closed(const char* type, double eprice, int32_t lotsize, const char* user = "u7") {
    coll(kTrades).insert_one(core::Document{{"Trade", "Close"},
                                            {"Username", user},
                                            {"Strategy", "MomentumPicker"},
                                            {"Option Type", type},
                                            {"EPrice", eprice},
                                            {"LotSize", lotsize}});
  }
};

// The average is per trade and not weighted by lots: (100 + 120) / 2 = 110 over 5 + 2 = 7 units,
// so the figure is (130 - 110) x 7 = 140. The 1000 units of another user must stay out of it.
TEST_F(Openings, ClosedTradeFiguresThroughThePipelines) {
  closed("CE", 100, 5);
  closed("CE", 120, 2);
  closed("CE", 1, 1000, "someone else");
  // A PE leg with closed CE trades and no closed PE trades carries the call figure.
  core::Document row = with(with(view_row(), "CallExitTargettype", "PE"), "LastStatus", "BTarget");
  rr::FirstReversalTrades(ctx_, row);
  auto docs = trades();
  // Three seeded closed trades and the two legs just opened.
  ASSERT_EQ(docs.size(), 5u);
  std::vector<core::Document> open;
  for (auto& d : docs)
    if (d.at("Trade") == Value("Open")) open.push_back(d);
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].at("Option Type"), Value("CE"));
  EXPECT_EQ(open[1].at("Option Type"), Value("PE"));
  EXPECT_EQ(open[0].at("MCPnL"), Value(140.0));
  EXPECT_EQ(open[1].at("MCPnL"), Value(140.0));
  // The time is read once per call, before either leg is built, so both legs carry the same text.
  EXPECT_EQ(open[0].at("ETime"), open[1].at("ETime"));
  // One closed PE trade is enough to end the fallback to the call figure.
  closed("PE", 100, 1);
  // Clears the first round's open legs but keeps the closed trades, which the second round still
  // needs for its figures. Otherwise the old PE leg, with 140, would be checked against 20.5.
  db_.collection(kTrades).delete_many(core::Document{{"Trade", "Open"}});
  rr::FirstReversalTrades(ctx_, row);
  // Counted so that the test fails if no open PE leg is found, instead of passing with its figure
  // never compared.
  int pe_legs = 0;
  for (auto& d : trades()) {
    if (d.at("Trade") == Value("Open") && d.at("Option Type") == Value("PE")) {
      ++pe_legs;
      EXPECT_EQ(d.at("MCPnL"), Value(20.5));  // (120.5 - 100) x 1: its own figure now
    }
  }
  EXPECT_EQ(pe_legs, 1);
}

// Runs the same opening through paper and live modes. On paper the document is stored directly;
// live it is stored only once the order step reports the buy as booked, so a missing session or a
// refusal leaves no trade.
TEST_F(Openings, PaperAndLive) {
  struct Case {
    const char* name;
    const char* mode;
    bool with_session;
    bool refuse;
    size_t recorded;
    size_t orders;
    std::vector<std::string> lines_after_document;
  };
  // Without a session open_leg returns before it builds an order, so no TCom line is printed.
  // After a refusal the line is printed with False.
  const Case cases[] = {
      {"paper, no session", "Paper Trade", false, false, 1, 0, {}},
      {"live, no session", "Live Trade", false, false, 0, 0, {"utkey:  BS_u7"}},
      {"live, accepted", "Live Trade", true, false, 1, 1, {"utkey:  BS_u7", "TCom in first reversal True"}},
      {"live, refused", "Live Trade", true, true, 0, 1, {"utkey:  BS_u7", "TCom in first reversal False"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty stores, output and broker state, and only then sets up its own
    // session and fault. What an earlier case left behind would spoil the counts and the key check
    // below.
    db_.drop();
    r_.flushdb();
    out_.clear();
    broker().clear_faults();
    broker().clear_requests();
    if (c.with_session) session("u7");
    if (c.refuse) fault(peers::broker_api::Fault::Refuse);
    rr::FirstReversalTrades(ctx_, with(view_row(), "TradeExecution", c.mode));
    auto docs = trades();
    EXPECT_EQ(docs.size(), c.recorded);
    // A lower bound when an order is expected; when none is, the check below demands exactly zero.
    EXPECT_GE(placements().size(), c.orders);
    if (c.orders == 0) {
      EXPECT_TRUE(placements().empty());
    }
    // Guards the begin() + 1 on the next line. The skipped first line is the printed trade
    // document, which holds the current time and so cannot be compared with a fixed text.
    ASSERT_GE(out_.size(), 1u);
    EXPECT_EQ(std::vector<std::string>(out_.begin() + 1, out_.end()), c.lines_after_document);
    if (c.orders && !c.refuse) {
      // The whole ladder is bought; the document holds the first lot.
      const std::string body = placements().front().body;
      // Quantity1 + Quantity2 + Quantity3 = 50 + 50 + 0 = 100 is ordered in one buy, while the
      // stored Quantity stays at the 50 of the first lot.
      EXPECT_NE(body.find("100"), std::string::npos) << body;
      EXPECT_EQ(placements().front().token, "tok-u7");
      EXPECT_EQ(docs[0].at("Quantity"), Value(int32_t{50}));
      EXPECT_EQ(docs[0].at("LotSize"), Value(int32_t{50}));
      EXPECT_EQ(docs[0].at("FinalLot"), Value(int32_t{50}));
      EXPECT_EQ(docs[0].at("LotSize3"), Value(int32_t{0}));
    }
    // The DT_ key, made of user, symbol, strategy and group, exists after a refused buy and in
    // none of the other cases.
    EXPECT_EQ(r_.exists("DT_u7_NIFTY_MomentumPicker_G2"), c.refuse);
    // The session's values must not reach the printed lines in any case, including the document
    // literal skipped above.
    for (const auto& l : out_) {
      EXPECT_EQ(l.find("tok-u7"), std::string::npos);
      EXPECT_EQ(l.find("sk-u7"), std::string::npos);
    }
  }
}

TEST_F(Openings, ALadderWithAStopNoPriceReachesBuysAndStoresNothing) {
  // With a usable session in place, the lack of orders is due to the ladder check and not to a
  // missing login.
  session("u7");
  // "SL value" 1e308 on a point script: 130 - 1e308 is no level an option price reaches.
  const core::Document row = with(with(view_row(), "TradeExecution", "Live Trade"), "C_tsl1", -1e308);
  EXPECT_THROW(rr::FirstReversalTrades(ctx_, row), rr::RowError);
  EXPECT_TRUE(placements().empty());
  EXPECT_TRUE(trades().empty());
  EXPECT_TRUE(out_.empty());  // nothing printed either
}

// The same SELL row is refused live and accepted on paper. The refusal comes before the closed
// trades are read or a leg is built, so nothing is ordered or stored.
TEST_F(Openings, ASellScriptOpensOnPaperOnly) {
  session("u7");
  const core::Document sell = with(view_row(), "TradeType", "SELL");
  EXPECT_THROW(rr::FirstReversalTrades(ctx_, with(sell, "TradeExecution", "Live Trade")), rr::RowError);
  EXPECT_TRUE(placements().empty());
  EXPECT_TRUE(trades().empty());
  // The fixture row is a paper script, so leaving TradeExecution alone is what makes this the
  // paper run.
  rr::FirstReversalTrades(ctx_, sell);
  EXPECT_EQ(trades().size(), 1u);
}

TEST_F(Openings, OnlyCoveredCollectionsAndNoSecondBuyWhileHeld) {
  EXPECT_THROW(rr::FirstReversalTrades(
                   ctx_, with(with(view_row(), "STG", "MomentumPicker2"), "TRColl", "MomentumPicker2_TradeReport")),
               rr::RowError);
  EXPECT_TRUE(coll("MomentumPicker2_TradeReport").find().empty());
  // A numeric GroupN is refused while the script's key is built, the first step of the opening, so
  // this holds for a paper row too.
  EXPECT_THROW(rr::FirstReversalTrades(ctx_, with(view_row(), "GroupN", int32_t{2})), rr::RowError);
  // An order of the script left unsettled by an earlier process.
  session("u7");
  // Script has to equal what script_key builds for the row and Engine has to be this runner's, or
  // the order would not count as held and the buy below would go out.
  coll(script_models::kIntentCollection)
      .insert_one(core::Document{{"Engine", rr::kOrderEngine},
                                 {"Script", "u7_NIFTY_MomentumPicker_G2"},
                                 {"Name", "buy CE"},
                                 {"Username", "u7"},
                                 {"Order", true},
                                 {"Booking", core::Array{}}});
  // A held order makes the call return quietly without a RowError, before any figure is computed.
  // Only live scripts are held back this way, hence the mode set here.
  rr::FirstReversalTrades(ctx_, with(view_row(), "TradeExecution", "Live Trade"));
  EXPECT_TRUE(placements().empty());
  EXPECT_TRUE(trades().empty());
}

}  // namespace
