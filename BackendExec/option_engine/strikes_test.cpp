/*
 * Checks the strike arithmetic, the distance and straddle-width strike rules, the contract lookup
 * and the premium read against worked tables of cases. The number tests call the helpers directly,
 * while the fixture tests build a record, run the whole strike choice on it and compare the
 * strikes or tokens left on that record as one text. Since the choice changes its record in place,
 * table cases reset the fixture first and then create a new record and price book. Error tests
 * also look at the record after the throw, because strikes written before a failure must stay
 * there.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "BackendExec/option_engine/strike_test.h"

namespace {
using namespace option_test;
using namespace strike_test;
namespace strikes = option_engine::strikes;
using option_engine::PriceBook;

// Adds a record builder to the engine fixture, so that a case states just the settings that steer
// the strike choice and takes the rest from the stock option document.
class Strikes : public EngineTest {
 protected:
  // A flat record of the given strategy and strike settings.
  std::shared_ptr<option_engine::OptionClass> script(const std::string& stg, const std::string& type, int depth,
                                                     core::Value deep, const std::string& symbol = "NIFTY") {
    // The result of each step is assigned back and passed to the next one, so the five settings
    // accumulate in one document before the record is made from it.
    auto d = with(option_doc(), "STG", stg);
    d = with(d, "StrikeType", type);
    d = with(d, "DepthofStrike", int32_t{depth});
    d = with(d, "DeepStrike", deep);
    d = with(d, "MainSymbol", symbol);
    return record(d);
  }
};

// The tie is decided on x / 100, not on x: 450 gives 4.5, which goes to the even 4 and so 400,
// while 550 gives 5.5, which goes to 6 and so 600. Negative halves follow the same rule: -150
// gives -1.5, then -2, then -200.
TEST(StrikeNumbers, RoundToHundredIsHalfEvenOnTheQuotient) {
  const std::vector<std::pair<double, int64_t>> cases = {{449.99, 400}, {450, 400}, {550, 600},     {551, 600},
                                                         {250, 200},    {750, 800}, {350, 400},     {650, 600},
                                                         {-150, -200},  {0, 0},     {22440, 22400}, {755.25, 800}};
  for (auto [x, want] : cases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(strikes::round_to_hundred(x), want);
  }
  // NaN has no nearest integer, so it must raise an error instead of becoming a strike.
  EXPECT_THROW(strikes::round_to_hundred(std::nan("")), std::domain_error);
}

TEST(StrikeNumbers, StrikeCellsAndSettings) {
  struct Case {
    core::Value cell;
    std::optional<int64_t> want;
  };
  // The spellings "500" and "500.0" have to lead to the same integer key, or the lookup would miss
  // rows. "nan" is refused although number parsers commonly accept it, and a default-made value
  // stands for null.
  const std::vector<Case> cells = {{"500", 500},        {" 500 ", 500}, {"24000.0", 24000}, {"-1", -1},
                                   {"24000.5", {}},     {"", {}},       {"abc", {}},        {"nan", {}},
                                   {int32_t{500}, 500}, {500.0, 500},   {500.5, {}},        {core::Value(), {}}};
  for (const auto& c : cells) {
    SCOPED_TRACE(core::py::repr(c.cell));
    EXPECT_EQ(strikes::strike_of_cell(c.cell), c.want);
  }
  // Text never counts as a number in a formula (no repetition of "2").
  EXPECT_THROW(strikes::number(core::Value("2"), "DeepStrike"), std::invalid_argument);
  // Null is refused in the same way as text; it doesn't count as 0, which would silently put a leg
  // at the money.
  EXPECT_THROW(strikes::number(core::Value(), "DeepStrike"), std::invalid_argument);
  // Integer operands stay integers: 22000 + 2 * 50 prints as "22100" with no point. The operands
  // are spelled int64_t because a plain int converts equally well to either constructor of Num and
  // would not compile. The 1.5 below turns its sum into a double, 22075.0.
  EXPECT_EQ(core::py::str((strikes::Num(int64_t{22000}) + strikes::number(int32_t{2}, "x") * int64_t{50}).value()),
            "22100");
  EXPECT_EQ(core::py::str((strikes::Num(int64_t{22000}) + strikes::number(1.5, "x") * int64_t{50}).value()), "22075.0");
}

// The at-the-money strike is rounded to the hundred even where the step is 50 or 25: 460 becomes
// 500 and 650 becomes 600. "nifty" and "NIFTY " get the default step of 100, since the symbol must
// match exactly, including case and spaces.
TEST_F(Strikes, AtmStrikeAndSpread) {
  struct Case {
    double price;
    const char* symbol;
    int64_t atm, spread;
  };
  const std::vector<Case> cases = {
      {350, "NIFTY", 400, 50},          {450, "NIFTY", 400, 50},       {449.99, "NIFTY", 400, 50},
      {460, "NIFTY", 500, 50},          {550, "FINNIFTY", 600, 50},    {650, "MIDCPNIFTY", 600, 25},
      {22010, "BANKNIFTY", 22000, 100}, {22010, "nifty", 22000, 100},  {22010, "SENSEX", 22000, 100},
      {22010, "BANKEX", 22000, 100},    {22010, "NIFTY ", 22000, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + std::to_string(c.price));
    reset();
    auto rec = script("ShortStraddle", "None", 1, int32_t{2}, c.symbol);
    PriceBook prices(coll("LivePrice"));
    // The "None" strike type selects no rule, so both main legs keep the at-the-money strike, and
    // an empty table is enough because no premium is needed.
    strikes::strikeselection(table({}), prices, kExpiry, *rec, c.price);
    EXPECT_EQ(core::py::str(rec->MainCEStrike), std::to_string(c.atm));
    EXPECT_EQ(core::py::str(rec->MainPEStrike), std::to_string(c.atm));
    EXPECT_EQ(rec->Spread, c.spread);
  }
}

// The distance rules by family word. Strikes: "MainCE MainPE | HedgeCE HedgePE | One Two Three".
TEST_F(Strikes, DistanceRulesByFamily) {
  // depth is stored as DepthofStrike and deep as DeepStrike; want is the whole leg text, so a rule
  // that writes a leg it should leave alone fails the case too.
  struct Case {
    const char* type;
    const char* stg;
    int depth;
    core::Value deep;
    double price;
    const char* want;
  };
  // Per_ATM at 2 percent of 22000 moves by 440, and 22440 and 21560 round to 22400 and 21600. The
  // other depth counts steps: IronCondor with DeepStrike 5 puts its main legs 5 * 50 = 250 away,
  // at 22250 and 21750. In CondorButter the crossed depths give main legs at 2 * 50 = 100 and
  // hedges at 5 percent, 1100 away. The last three cases show that a type differing in case or by
  // a trailing space selects no rule.
  const std::vector<Case> cases = {
      // Per_ATM: percentage legs rounded to the hundred, whatever the step.
      {"Per_ATM", "ShortStraddle", 10, int32_t{2}, 500, "600 400 | 0 0 | 0/0 0/0 0/0"},
      {"Per_ATM", "ShortStrangle", 2, int32_t{2}, 22000, "22400 21600 | 0 0 | 0/0 0/0 0/0"},
      {"Per_ATM", "ShortStrangle", 0, int32_t{2}, 22000, "22000 22000 | 0 0 | 0/0 0/0 0/0"},
      {"Per_ATM", "Ladder", 1, int32_t{2}, 22000, "22200 21800 | 0 0 | 22200/21800 22100/21900 22000/22000"},
      {"Per_ATM", "Collar", 1, int32_t{2}, 22000, "22200 21800 | 0 0 | 22000/22000 0/0 22200/21800"},
      {"Per_ATM", "LadderCollar", 1, int32_t{2}, 22000, "22200 21800 | 0 0 | 22000/22000 0/0 22200/21800"},
      {"Per_ATM", "CallSpread", 1, int32_t{2}, 22000, "22000 21800 | 22200 0 | 0/0 0/0 0/0"},
      {"Per_ATM", "BearCallSpread", 1, int32_t{2}, 22000, "22200 21800 | 22000 0 | 0/0 0/0 0/0"},
      {"Per_ATM", "CoveredCall", 1, int32_t{2}, 22000, "0 21800 | 22200 0 | 0/0 0/0 0/0"},
      {"Per_ATM", "CoveredBearCall", 1, int32_t{2}, 22000, "22200 21800 | 22000 0 | 0/0 0/0 0/0"},
      {"Per_ATM", "PutSpread", 1, int32_t{2}, 22000, "22200 22000 | 0 21800 | 0/0 0/0 0/0"},
      {"Per_ATM", "BullPutSpread", 1, int32_t{2}, 22000, "22200 21800 | 0 22000 | 0/0 0/0 0/0"},
      {"Per_ATM", "IronCondor", 2, int32_t{5}, 22000, "22250 21750 | 22400 21600 | 0/0 0/0 0/0"},
      {"Per_ATM", "LongIronCondor", 2, int32_t{5}, 22000, "22400 21600 | 22250 21750 | 0/0 0/0 0/0"},
      // Butter crosses the depths: MDS = DeepStrike 5, HDS = DepthofStrike 2.
      {"Per_ATM", "IronButterfly", 2, int32_t{5}, 22000, "22400 21600 | 22250 21750 | 0/0 0/0 0/0"},
      {"Per_ATM", "LongIronButterfly", 2, int32_t{5}, 22000, "22250 21750 | 22400 21600 | 0/0 0/0 0/0"},
      // Both words: the condor block only, with the crossed depths.
      {"Per_ATM", "CondorButter", 2, int32_t{5}, 22000, "22100 21900 | 23100 20900 | 0/0 0/0 0/0"},
      {"Per_ATM", "CallLadder", 1, int32_t{2}, 22000, "22000 21800 | 22200 0 | 22200/21800 22100/21900 22000/22000"},
      // Depth_of_Strike: steps of Spread, not rounded.
      {"Depth_of_Strike", "ShortStraddle", 3, int32_t{2}, 22000, "22150 21850 | 0 0 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "LongIronCondor", 2, int32_t{4}, 22000, "22100 21900 | 22200 21800 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "IronCondor", 2, int32_t{4}, 22000, "22200 21800 | 22100 21900 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "LongIronButterfly", 4, int32_t{0}, 22000, "22000 22000 | 22200 21800 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "IronButterfly", 4, int32_t{0}, 22000, "22200 21800 | 22000 22000 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "CoveredPut", 1, int32_t{2}, 22000, "22050 0 | 0 21950 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "BullPutSpread", 1, int32_t{2}, 22000, "22050 21950 | 0 22000 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "BearCallSpread", 1, int32_t{2}, 22000, "22050 21950 | 22000 0 | 0/0 0/0 0/0"},
      {"Depth_of_Strike", "LadderCollar", 1, int32_t{2}, 22000,
       "22050 21950 | 0 0 | 22050/21950 22100/21900 22000/22000"},
      {"Depth_of_Strike", "Collar", 1, int32_t{2}, 22000, "22050 21950 | 0 0 | 22000/22000 0/0 22050/21950"},
      // A DeepStrike stored as a double keeps its kind.
      {"Depth_of_Strike", "Ladder", 1, 1.5, 22000, "22050 21950 | 0 0 | 22050/21950 22075.0/21925.0 22000/22000"},
      // No rule: the main legs at ATM, nothing else.
      {"per_atm", "CallLadder", 1, int32_t{2}, 22000, "22000 22000 | 0 0 | 0/0 0/0 0/0"},
      {"Per_ATM ", "CallLadder", 1, int32_t{2}, 22000, "22000 22000 | 0 0 | 0/0 0/0 0/0"},
      {"", "CallLadder", 1, int32_t{2}, 22000, "22000 22000 | 0 0 | 0/0 0/0 0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.stg);
    reset();
    auto rec = script(c.stg, c.type, c.depth, c.deep);
    PriceBook prices(coll("LivePrice"));
    // With no contract rows the strikes are still written, so these cases test the distances
    // alone, apart from the lookup.
    strikes::strikeselection(table({}), prices, kExpiry, *rec, c.price);
    EXPECT_EQ(legs(*rec), c.want);
  }
}

TEST_F(Strikes, TextDepthIsAnErrorWhereItIsUsed) {
  auto rec = script("Ladder", "Depth_of_Strike", 1, "2");
  PriceBook prices(coll("LivePrice"));
  // The first ladder pair uses DepthofStrike 1 and is written at 22000 +/- 50; the second pair
  // needs DeepStrike, which is text here, and throws.
  EXPECT_THROW(strikes::strikeselection(table({}), prices, kExpiry, *rec, 22000), std::invalid_argument);
  // The rows before the one that uses it were written.
  EXPECT_EQ(legs(*rec), "22050 21950 | 0 0 | 22050/21950 0/0 0/0");
  // A straddle never uses DeepStrike.
  reset();
  // The same text setting does no harm here, because a setting is converted where a formula uses
  // it and not up front for the whole record.
  auto plain = script("ShortStraddle", "Depth_of_Strike", 1, "2");
  strikes::strikeselection(table({}), prices, kExpiry, *plain, 22000);
  EXPECT_EQ(legs(*plain), "22050 21950 | 0 0 | 0/0 0/0 0/0");
}

// DepthofStrike is a percentage of the combined premium here: 50 percent of 150.5 + 140.0. The
// offset is applied to CPrice 610, not to the at-the-money 600, and each side is then rounded to
// the hundred. With one premium at 0 both legs stay at 600; half of the remaining 150.5 would have
// given 700 and 500.
TEST_F(Strikes, StraddleWidth) {
  struct Case {
    const char* stg;
    double ce_price, pe_price;
    const char* want;
  };
  const std::vector<Case> cases = {
      // width 290.5, offset 145.25 from CPrice 610: 755.25 and 464.75.
      {"ShortStraddle", 150.5, 140.0, "800 500 | 0 0 | 0/0 0/0 0/0"},
      {"BearCallSpread", 150.5, 140.0, "800 500 | 600 0 | 0/0 0/0 0/0"},
      {"LadderCollar", 150.5, 140.0, "800 500 | 0 0 | 800/500 650/550 600/600"},
      {"ShortStraddle", 150.5, 0, "600 600 | 0 0 | 0/0 0/0 0/0"},
      {"ShortStraddle", 0, 140.0, "600 600 | 0 0 | 0/0 0/0 0/0"},
  };
  // The last argument is the token, under which the live prices below are stored.
  std::vector<core::Document> rows = {contract_row("CE", "600", "3600"), contract_row("PE", "600", "4600")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stg);
    reset();
    // A price of 0 in a case means that no price is stored, so the leg is tested with its live
    // price absent.
    if (c.ce_price) live_price(3600, c.ce_price);
    if (c.pe_price) live_price(4600, c.pe_price);
    auto rec = script(c.stg, "Straddle_Width", 50, int32_t{1});
    PriceBook prices(coll("LivePrice"));
    strikes::strikeselection(table(rows), prices, kExpiry, *rec, 610);
    EXPECT_EQ(legs(*rec), c.want);
  }
  // No at-the-money contract of the expiry: the rule fails before writing anything of its own.
  reset();
  auto rec = script("ShortStraddle", "Straddle_Width", 50, int32_t{1});
  PriceBook prices(coll("LivePrice"));
  // The rows hold both 600 contracts, but not for this expiry. The main legs show 600 because the
  // strike choice sets them to the at-the-money strike before the rule runs.
  EXPECT_THROW(strikes::strikeselection(table(rows), prices, "2027-01-07", *rec, 610), std::out_of_range);
  EXPECT_EQ(legs(*rec), "600 600 | 0 0 | 0/0 0/0 0/0");
}

TEST_F(Strikes, ContractLookupOfTheSlots) {
  const std::vector<core::Document> rows = {
      contract_row("CE", "", "90"),    // unreadable strike: skipped, never fails the table
      contract_row("XX", "-1", "91"),  // a futures row
      contract_row("CE", "abc", "92"),   contract_row("CE", "22000.0", "11"),  // as the masters hold strikes
      contract_row("CE", "22000", "12"),                                       // a duplicate: the first wins
      contract_row("PE", "22000", "21"), contract_row("CE", "22100", "13", "2027-01-07"),  // another expiry
      contract_row("PE", "21900", "22"), contract_row("CE", "22200", "14"),
  };
  struct Case {
    const char* stg;
    std::function<void(option_engine::OptionClass&)> before;  // strikes held before the call
    const char* want;  // MainCE, MainPE, HedgeCE, HedgePE, TwoMain, TwoHedge tokens
  };
  // Joins six slot tokens in a fixed order; "0" in the text marks a slot that was cleared.
  auto tokens = [](const option_engine::OptionClass& o) {
    auto s = [](const core::Value& v) { return core::py::str(v); };
    return s(o.MainCEToken) + " " + s(o.MainPEToken) + " " + s(o.HedgeCEToken) + " " + s(o.HedgePEToken) + " " +
           s(o.TwoMainToken) + " " + s(o.TwoHedgeToken);
  };
  // A price of 22010 gives strike 22000, hence tokens 11 and 21. For the covered and collar
  // strategies the expected 26000 is the record's own token, which replaces whatever the lookup
  // put in those slots.
  const std::vector<Case> cases = {
      {"ShortStraddle", nullptr, "11 21 0 0 0 0"},
      // 500.0-style strikes match; 22100 exists only for another expiry; 22150 is off the grid:
      // a slot without a contract of this choice keeps no token of an earlier one.
      {"ShortStraddle",
       [](auto& o) {
         o.HedgeCEStrike = core::Value(22200.0);
         // The fraction matters: a put row for 21900 exists, so cutting 21900.5 down to an integer
         // would wrongly return token 22.
         o.HedgePEStrike = core::Value(21900.5);
         o.TwoMainStrike = core::Value(int64_t{22100});
         o.TwoHedgeStrike = core::Value(int64_t{22150});
         o.TwoHedgeToken = core::Value("old");
       },
       "11 21 14 0 0 0"},
      {"CoveredCall", nullptr, "26000 26000 0 0 0 0"},
      {"Collar", [](auto& o) { o.TwoMainStrike = core::Value(int64_t{22200}); }, "11 21 0 0 26000 26000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stg);
    reset();
    // No rule runs for "None", so the strikes set by hand in before reach the lookup unchanged.
    auto rec = script(c.stg, "None", 1, int32_t{2});
    if (c.before) c.before(*rec);
    PriceBook prices(coll("LivePrice"));
    strikes::strikeselection(table(rows), prices, kExpiry, *rec, 22010);
    EXPECT_EQ(tokens(*rec), c.want);
    // The symbol carries the strike text of the first row, "22000.0", so token and symbol come
    // from the same row and not from the duplicate "22000".
    if (std::string(c.stg) == "ShortStraddle") {
      EXPECT_EQ(core::py::str(rec->MainCESymbol), "NIFTYCE22000.0");
    }
    // An underlying slot takes the record's own symbol along with its token, not the symbol of the
    // 22000 put.
    if (std::string(c.stg) == "CoveredCall") {
      EXPECT_EQ(core::py::str(rec->MainPESymbol), "NIFTY 50");
    }
  }
}

TEST_F(Strikes, Premium) {
  // Tokens 51 and 52 are the same contract, as "500.0" and "500" give one strike; their different
  // prices reveal which row was used. The unreadable "x" row comes first to show that it doesn't
  // stop the indexing.
  const auto rows =
      table({contract_row("CE", "x", "90"), contract_row("CE", "500.0", "51"), contract_row("CE", "500", "52"),
             contract_row("PE", "500", "53"), contract_row("PE", "600", "54"), contract_row("PE", "700", "55")});
  live_price(51, 12.5);
  live_price(52, 99.0);
  live_price(53, 0);
  // This document exists but has no Price field, which is a different path from token 55, for
  // which nothing is stored.
  coll("LivePrice").insert_one(core::Document{{"_id", int64_t{54}}, {"Bid", 1.0}});
  struct Case {
    core::Value strike;
    const char* type;
    double want;
  };
  const std::vector<Case> cases = {
      {int32_t{500}, "CE", 12.5},  // the first of two rows
      {500.7, "CE", 12.5},         // int() drops the fraction
      {int32_t{500}, "PE", 0},     // Price 0
      {int32_t{600}, "PE", 0},     // no Price
      {int32_t{700}, "PE", 0},     // no document
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::py::repr(c.strike) + c.type);
    PriceBook prices(coll("LivePrice"));
    EXPECT_EQ(strikes::getpremium(c.strike, c.type, rows, prices, kExpiry), c.want);
  }
  PriceBook prices(coll("LivePrice"));
  // Through the operation table: a contract that is not among the rows fails, never 0.
  EXPECT_THROW(option_engine::getpremium(core::Value(int32_t{525}), "CE", rows, prices, kExpiry), std::out_of_range);
  // Strike 500 exists for the other expiry, so this fails on the expiry alone.
  EXPECT_THROW(option_engine::getpremium(core::Value(int32_t{500}), "CE", rows, prices, "2027-01-07"),
               std::out_of_range);
  // A strike that is no number gets its own exception type, so a caller can tell bad input from a
  // contract that isn't listed.
  EXPECT_THROW(option_engine::getpremium(core::Value("five"), "CE", rows, prices, kExpiry), std::invalid_argument);
}

// Runs the choice through the operation table and repeats it on one record, so each pass must
// replace the tokens of the pass before it.
TEST_F(Strikes, TableEntryIsTheStrikeChoice) {
  auto rec = script("ShortStraddle", "Depth_of_Strike", 3, int32_t{2});
  PriceBook prices(coll("LivePrice"));
  option_engine::strikeselection(table(grid_rows()), prices, kExpiry, *rec, 22010);
  EXPECT_EQ(legs(*rec), "22150 21850 | 0 0 | 0/0 0/0 0/0");
  EXPECT_EQ(core::py::str(rec->MainPEToken), "0");  // 21850 is off the 100-point grid
  // 22110 moves the at-the-money strike to 22100, and three steps of 50 lead to 22250, which has
  // no row either.
  option_engine::strikeselection(table(grid_rows()), prices, kExpiry, *rec, 22110);
  EXPECT_EQ(core::py::str(rec->MainCEToken), "0");
  // Two steps of 50 make 100, so both legs land on listed strikes, 22100 and 21900. The expected
  // tokens are the strike with 1 in front for the call and 2 for the put.
  rec->DepthofStrike = 2;
  option_engine::strikeselection(table(grid_rows()), prices, kExpiry, *rec, 22010);
  EXPECT_EQ(core::py::str(rec->MainCEToken), "122100");
  EXPECT_EQ(core::py::str(rec->MainPEToken), "221900");
}

}  // namespace
