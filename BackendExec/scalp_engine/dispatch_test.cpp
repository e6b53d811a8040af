#include <gtest/gtest.h>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "core/py/py.h"

using namespace scalp_engine;
using engine_test::EngineTest;
using engine_test::scalp_doc;
using engine_test::with;
using core::Document;
using core::Value;

namespace {

class Sizing : public EngineTest {};

TEST_F(Sizing, NextQuantityFollowsTheIncrementTables) {
  struct Row {
    const char* kind;
    Value inc;
    int32_t step_up;
    int32_t lot;
    std::vector<int64_t> want;  // n = 0, 1, 2, ...
  } rows[] = {
      {"Multiplication", int32_t{2}, 1, 50, {100, 200, 400, 800, 1600}},
      {"Addition", int32_t{2}, 1, 50, {50, 150, 250, 350, 450}},
      {"Multiplication", int32_t{2}, 2, 50, {50, 100, 100, 200, 200}},
      {"Addition", int32_t{2}, 2, 50, {50, 50, 150, 150, 250}},
      {"Addition", int32_t{-2}, 1, 50, {50, 50}},       // not positive: the base size
      {"Multiplication", 0.5, 1, 1, {0}},               // 0.5 passes, then truncates to 0
      {"Multiplication", 0.5, 1, 50, {25}},
  };
  for (const auto& row : rows) {
    auto doc = with(with(with(with(scalp_doc(), "IncrementType", row.kind), "Incrementvalue", row.inc), "StepUp",
                         row.step_up),
                    "Lot", row.lot);
    coll("NewScalpingScriptDetail").drop();
    auto rec = record(doc);
    for (size_t n = 0; n < row.want.size(); ++n)
      EXPECT_EQ(calculate_next_quantity(*rec, static_cast<int64_t>(n)), row.want[n])
          << row.kind << " inc " << core::py::str(row.inc) << " step " << row.step_up << " n " << n;
  }
}

TEST_F(Sizing, NextQuantityWithoutProgressionOrWithAZeroStepIsTheBaseSize) {
  auto single = record(with(with(scalp_doc(), "PositionType", "Single"), "Targetselection", "Single"));
  EXPECT_EQ(calculate_next_quantity(*single, 3), 50);
  coll("NewScalpingScriptDetail").drop();
  auto zero = record(with(with(scalp_doc(), "StepUp", int32_t{0}), "IncrementType", "Multiplication"));
  EXPECT_EQ(calculate_next_quantity(*zero, 3), 50);
}

TEST_F(Sizing, AverageTargetIsTheWeightedEntryMovedByTheTargetOnTheTick) {
  auto rec = record(scalp_doc());
  struct Row {
    const char* side;
    const char* ts;
    double t1, price;
    double want;
  } rows[] = {
      {"BUY", "Points", 5, 90, 1967 * 0.05},      // 98.35000000000001
      {"SELL", "Percentage", 1, 110, 2112 * 0.05},
  };
  for (const auto& row : rows) {
    rec->TType = row.side;
    rec->TStype = row.ts;
    rec->Target1 = row.t1;
    rec->total_weighted_price = int32_t{5000};
    rec->total_quantity = int32_t{50};
    rec->LotSize = int32_t{100};
    double got = calculate_average_target1(*rec, row.price);
    EXPECT_EQ(got, row.want) << row.side;
    EXPECT_EQ(rec->total_weighted_price, Value(5000.0 + row.price * 100));
    EXPECT_EQ(rec->total_quantity.integer(), 150);
  }
  EXPECT_EQ(core::py::repr_float(1967 * 0.05), "98.35000000000001");
  // 100.025 is 2000.5 ticks: the tie goes to the even tick.
  rec->TType = "BUY";
  rec->TStype = "Points";
  rec->Target1 = 0;
  rec->total_weighted_price = int32_t{0};
  rec->total_quantity = int32_t{0};
  rec->LotSize = int32_t{1};
  EXPECT_EQ(calculate_average_target1(*rec, 100.025), 100.0);
}

}  // namespace
