// The trade step reaches the ladder, shifting and four-leg families through the family table:
// a flat paper script enters, and on the next step its open rows are continued.
#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/fourleg.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
using option_engine::OptionClass;

class Families : public EngineTest {};

TEST_F(Families, TheTradeStepEntersAndContinuesEachFamily) {
  struct Case {
    const char* stg;
    const char* targettype;
    const char* report;
    void (*flat)(OptionClass&);   // strikes and premiums before the entry
    void (*cross)(OptionClass&);  // premiums that close one or more legs
    int64_t legs, open_after;
  };
  const Case cases[] = {
      {"CallLadder", "Leg vice", "CallLadder_LWTradeReport",
       [](OptionClass& o) {
         o.OneMainStrike = int64_t{23900}, o.TwoMainStrike = int64_t{24000}, o.ThreeMainStrike = int64_t{24100};
         o.OnePrice = 120.0, o.TwoPrice = 80.0, o.ThreePrice = 50.0;
       },
       [](OptionClass& o) { o.OnePrice = 170.0; },  // leg One above its target 160
       3, 2},
      {"ShortShifting", "Leg vice", "ShortShifting_LWTradeReport",
       [](OptionClass& o) {
         o.MainCEStrike = int64_t{24000}, o.MainPEStrike = int64_t{24000};
         o.MainCEPrice = 100.0, o.MainPEPrice = 90.0;
       },
       nullptr, 2, 1},  // the underlying falls below the call's target; no live price to roll on
      {"ShortFourLegStretegy", "Premium Addition", "ShortFourLegStretegy_PAWTradeReport",
       [](OptionClass& o) {
         int i = 0;
         for (const auto& l : option_engine::fourleg::legs()) {
           o.*l.strike = int64_t{23800 + 100 * i++};
           o.*l.price = 50.0;
         }
       },
       [](OptionClass& o) { o.MainCEPrice = 200.0; },  // the net premium far above the SL
       4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stg);
    reset();
    auto rec = record(with(with(option_doc(), "STG", c.stg), "Targettype", c.targettype));
    rec->Quantity = 75;
    c.flat(*rec);
    option_engine::TradeExecOption(db_, r_, *rec, 24000.0, db_);
    EXPECT_EQ(coll(c.report).count_documents(Document{{"Trade", "Open"}}), c.legs);
    EXPECT_EQ(rec->iLT, c.legs);
    if (c.cross) c.cross(*rec);
    option_engine::TradeExecOption(db_, r_, *rec, c.cross ? 24000.0 : 23900.0, db_);
    EXPECT_EQ(coll(c.report).count_documents(Document{{"Trade", "Open"}}), c.open_after);
    EXPECT_EQ(rec->iLT, c.open_after);
  }
}

}  // namespace
