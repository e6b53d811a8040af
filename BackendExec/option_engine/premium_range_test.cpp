#include <gtest/gtest.h>

#include <stdexcept>

#include "BackendExec/option_engine/strike_test.h"

namespace {
using namespace option_test;
using namespace strike_test;
namespace strikes = option_engine::strikes;
using option_engine::PriceBook;

class PremiumRange : public EngineTest {
 protected:
  // Premiums by strike of one option type; a strike missing here has no LivePrice document.
  void seed(const std::map<int, double>& by_strike, int64_t (*token)(int)) {
    for (auto [s, p] : by_strike) live_price(token(s), p);
  }
};

// The searches around ATM 22000 with bounds (100, 80) unless a case says otherwise.
TEST_F(PremiumRange, RangeSearch) {
  struct Case {
    const char* name;
    strikes::Side side;
    double atm_premium;
    std::map<int, double> prices;
    int64_t want;
    double high = 100, low = 80;
  };
  using S = strikes::Side;
  const std::vector<Case> cases = {
      {"in range at once", S::Call, 90, {}, 22000},
      {"call walks up", S::Call, 150, {{22000, 150}, {22100, 120}, {22200, 95}}, 22200},
      {"put walks down", S::Put, 150, {{22000, 150}, {21900, 120}, {21800, 90}}, 21800},
      {"cheap call walks down", S::Call, 50, {{22000, 50}, {21900, 70}, {21800, 85}}, 21800},
      // 75 is below the range: the fourth candidate lies on the other side, 300 points out.
      {"overshoot", S::Call, 150, {{22000, 150}, {22100, 110}, {22200, 75}, {21700, 90}}, 21700},
      // A premium equal to HigherRange is outside and turns the call search to lower strikes.
      {"equal to the higher bound", S::Call, 100, {{22000, 100}, {21900, 90}, {22100, 90}}, 21900},
      {"equal to the lower bound", S::Put, 80, {{22000, 80}, {22100, 90}, {21900, 90}}, 22100},
      {"hit at x = 9",
       S::Call,
       150,
       {{22000, 150},
        {22100, 150},
        {22200, 150},
        {22300, 150},
        {22400, 150},
        {22500, 150},
        {22600, 150},
        {22700, 150},
        {22800, 150},
        {22900, 90}},
       22900},
      {"none in ten",
       S::Call,
       150,
       {{22000, 150},
        {22100, 150},
        {22200, 150},
        {22300, 150},
        {22400, 150},
        {22500, 150},
        {22600, 150},
        {22700, 150},
        {22800, 150},
        {22900, 150},
        {23000, 90}},
       0},
      {"equal bounds", S::Put, 50, {{22000, 0.5}, {22100, 1}, {21900, 2}}, 0, 0, 0},
      // No document: passed over, the next candidate on the same side one step further.
      {"missing document", S::Call, 150, {{22000, 150}, {22200, 90}, {21800, 95}}, 22200},
      {"zero price passed over", S::Call, 150, {{22000, 150}, {22100, 0}, {22200, 90}}, 22200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    seed(c.prices, c.side == S::Call ? ce : pe);
    PriceBook prices(coll("LivePrice"));
    const auto rows = table(grid_rows());
    const int64_t got = c.side == S::Call ? strikes::callrangestrike(22000, c.atm_premium, rows, prices, c.high, c.low)
                                          : strikes::putrangestrike(22000, c.atm_premium, rows, prices, c.high, c.low);
    EXPECT_EQ(got, c.want);
    if (std::string(c.name) == "in range at once") {
      EXPECT_EQ(prices.round_trips(), 0);
    }
  }
}

TEST_F(PremiumRange, CandidatesWithoutContractOrPriceArePassedOver) {
  // 22100 is not listed (no call row), 22200 has a document without Price, 22300 is in range.
  std::vector<core::Document> rows;
  for (auto d : grid_rows())
    if (!(core::py::str(*d.get("Option Type")) == "CE" && core::py::str(*d.get("Strike Price")) == "22100.0"))
      rows.push_back(d);
  live_price(ce(22000), 150.0);
  coll("LivePrice").insert_one(core::Document{{"_id", ce(22200)}, {"Bid", 1.0}});
  live_price(ce(22300), 90.0);
  PriceBook prices(coll("LivePrice"));
  EXPECT_EQ(strikes::callrangestrike(22000, 150, table(rows), prices, 100, 80), 22300);
  // A strike beyond the listed ones, both ways.
  PriceBook fresh(coll("LivePrice"));
  EXPECT_EQ(strikes::putrangestrike(20300, 150, table(grid_rows()), fresh, 100, 80), 0);
}

// The rule by family, at ATM 22000 (NIFTY, Spread 50, DeepStrike 2). Call search (100, 80) gives
// 22200, put search 21800; four-leg bounds give 22100, 21900, 22000 and 21800.
TEST_F(PremiumRange, RuleByFamily) {
  struct Case {
    const char* stg;
    const char* want;  // "MainCE MainPE | HedgeCE HedgePE | One Two Three"
  };
  const std::vector<Case> cases = {
      {"ShortStraddle", "22200 21800 | 0 0 | 0/0 0/0 0/0"},
      {"CallSpread", "22000 21800 | 22200 0 | 0/0 0/0 0/0"},
      {"BearCallSpread", "22200 21800 | 22000 0 | 0/0 0/0 0/0"},
      {"CoveredCall", "0 21800 | 22200 0 | 0/0 0/0 0/0"},
      {"PutSpread", "22200 22000 | 0 21800 | 0/0 0/0 0/0"},
      {"BullPutSpread", "22200 21800 | 0 22000 | 0/0 0/0 0/0"},
      {"IronCondor", "22200 21800 | 22100 21900 | 0/0 0/0 0/0"},
      {"ShortIronCondor", "22100 21900 | 22200 21800 | 0/0 0/0 0/0"},
      {"IronButterfly", "22100 21900 | 22200 21800 | 0/0 0/0 0/0"},
      {"ShortIronButterfly", "22200 21800 | 22100 21900 | 0/0 0/0 0/0"},
      {"CondorButterfly", "22200 21800 | 22050 21950 | 0/0 0/0 0/0"},  // condor block, HDS = DepthofStrike 1
      {"Ladder", "22200 21800 | 0 0 | 22200/21800 22100/21900 22000/22000"},
      {"Collar", "22200 21800 | 0 0 | 22000/22000 0/0 22200/21800"},
      {"LadderCollar", "22200 21800 | 0 0 | 22200/21800 22100/21900 22000/22000"},
      {"CallCondor", "22200 21800 | 22100 21900 | 0/0 0/0 0/0"},
      {"ShortFourLegStretegy", "22100 21900 | 22000 21800 | 0/0 0/0 0/0"},
      {"LongFourLegStretegy", "22100 21900 | 22000 21800 | 0/0 0/0 0/0"},
  };
  auto doc = with(with(option_doc(), "StrikeType", "Premium_Range"), "DeepStrike", int32_t{2});
  doc = with(with(doc, "HigherRange", int32_t{100}), "LowerRange", 80.0);
  doc = with(with(doc, "CEDepthHigher", int32_t{130}), "CEDepthLower", int32_t{110});
  doc = with(with(doc, "PEDepthHigher", int32_t{130}), "PEDepthLower", int32_t{110});
  doc = with(with(doc, "CEDeepHigher", int32_t{160}), "CEDeepLower", int32_t{140});
  doc = with(with(doc, "PEDeepHigher", int32_t{95}), "PEDeepLower", int32_t{85});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stg);
    reset();
    seed({{22000, 150}, {22100, 120}, {22200, 90}}, ce);
    seed({{22000, 150}, {21900, 120}, {21800, 90}}, pe);
    auto rec = record(with(doc, "STG", c.stg));
    PriceBook prices(coll("LivePrice"));
    option_engine::strikeselection(table(grid_rows()), prices, kExpiry, *rec, 22010);
    EXPECT_EQ(legs(*rec), c.want);
  }
}

TEST_F(PremiumRange, RuleGuardsAndErrors) {
  auto doc = with(with(option_doc(), "StrikeType", "Premium_Range"), "STG", "CallSpread");
  doc = with(with(doc, "HigherRange", int32_t{100}), "LowerRange", int32_t{80});
  // An at-the-money premium of 0: nothing of the rule is written.
  live_price(ce(22000), 150.0);
  auto rec = record(doc);
  PriceBook prices(coll("LivePrice"));
  option_engine::strikeselection(table(grid_rows()), prices, kExpiry, *rec, 22010);
  EXPECT_EQ(legs(*rec), "22000 22000 | 0 0 | 0/0 0/0 0/0");
  // No at-the-money contract of the expiry: the lookup error ends the call.
  EXPECT_THROW(option_engine::strikeselection(table(grid_rows()), prices, "2027-01-07", *rec, 22010),
               std::out_of_range);
  // A bound stored as text is an error, not a comparison.
  reset();
  live_price(ce(22000), 150.0);
  live_price(pe(22000), 150.0);
  auto text_bound = record(with(doc, "HigherRange", "100"));
  PriceBook fresh(coll("LivePrice"));
  EXPECT_THROW(option_engine::strikeselection(table(grid_rows()), fresh, kExpiry, *text_bound, 22010),
               std::invalid_argument);
}

}  // namespace
