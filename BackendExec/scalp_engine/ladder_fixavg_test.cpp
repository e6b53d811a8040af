// Fixed-target ladder scenarios, buy side as written and sell side mirrored, paper and live.
#include <gtest/gtest.h>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/ladder_scenario.h"

using namespace scalp_engine;
using engine_test::Before;
using engine_test::Step;
using engine_test::with;

namespace {

// Entries of 50, 100, 150 (Addition by one lot), at most three, 10 points to the target and
// 5 points between re-entries. The first entry: 100, target 110, re-entry level 95.
core::Document ladder_doc(const char* execution, const char* order_type) {
  auto d = engine_test::scalp_doc();
  d = with(d, "TradeExecution", execution);
  d = with(d, "OrderType", order_type);
  d = with(d, "Incrementvalue", int32_t{1});
  d = with(d, "RepeatationCount", int32_t{3});
  return d;
}

class FixAvg : public engine_test::LadderTest, public ::testing::WithParamInterface<bool> {
 protected:
  engine_test::TickFn fn() const { return GetParam() ? ContFixAvgSellEntry : ContFixAvgBuyEntry; }
  void begin(const char* execution, const char* order_type) {
    start(ladder_doc(execution, order_type), GetParam(), 100.0, 110.0, 95.0, 50);
  }
};

TEST_P(FixAvg, PaperLadderAddsAtEachLevelAndClosesTogetherAtTheTarget) {
  begin("Paper Trade", "Market");
  run(fn(), {
                {100.0, 99.95, 100.05, {}, 0, {"O 100.0x50"}, {}, 1},
                // The ask below the re-entry level adds one entry there.
                {94.9, 94.85, 94.95, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                // At the level exactly: no entry.
                {90.05, 89.95, 90.0, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                // No price at all: nothing happens.
                {0, 0, 0, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                // No quote: the last price stands in for it.
                {89.0, 0, 0, {}, 0, {"O 100.0x50", "O 95.0x100", "O 90.0x150"}, {}, 3},
                // The ladder is full and held.
                {84.0, 83.95, 84.05, {}, 0, {"O 100.0x50", "O 95.0x100", "O 90.0x150"}, {}, 3},
                // The bid at the target: all close at the target (the last price still inside the step).
                {105.0, 110.0, 110.05, {}, 0, {"C 100.0x50@110.0", "C 95.0x100@110.0", "C 90.0x150@110.0"}, {}, 0},
            });
}

TEST_P(FixAvg, LiveMarketLadderBooksWhatTheBrokerTook) {
  begin("Live Trade", "Market");
  run(fn(), {
                {94.9, 94.85, 94.95, {}, 0, {"O 100.0x50", "O 95.0x100"}, {"SL Entry B 100@94.95"}, 2},
                {0, 0, 0, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                // No broker session: no order, nothing booked.
                {89.0, 88.95, 89.05, {Before::NoSession}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                // Past the target: one exit for the whole position, all booked at the bid.
                {111.0, 110.0, 110.05, {}, 0, {"C 100.0x50@110.0", "C 95.0x100@110.0"}, {"Target Exit S 150@110.0"}, 0},
            });
}

TEST_P(FixAvg, RefusedReentryBooksNothingAndTheScriptExitsWhatItHolds) {
  begin("Live Trade", "Market");
  run(fn(), {
                {89.0,
                 88.95,
                 89.05,
                 {Before::Refuse},
                 0,
                 {"C 100.0x50@88.95"},
                 {"!SL Entry B 100@89.05", "!SL Entry B 100@89.05", "CurrentTrade S 50@88.95"},
                 0},
            });
  EXPECT_EQ(stored().at("Trading"), core::Value(false));
}

TEST_P(FixAvg, LivePendingLadderFollowsTheFillsOfItsRestingOrders) {
  begin("Live Trade", "Pending");
  resting("Sell", 110.0, 50, "Target");
  resting("Buy", 95.0, 100, "SL");
  run(fn(), {
                // The first tick asks the broker: nothing filled; prices alone do nothing.
                {94.0, 93.95, 94.05, {}, 0, {"O 100.0x50"}, {}, 1},
                // Filled, but the last poll is less than 30 s back.
                {94.0, 93.95, 94.05, {Before::FillSL}, 29, {"O 100.0x50"}, {}, 1},
                // Polled: the filled re-entry is booked, then the target is renewed for the whole
                // position and the next re-entry order rests one level lower.
                {94.0,
                 93.95,
                 94.05,
                 {},
                 1,
                 {"O 100.0x50", "O 95.0x100"},
                 {"Target S 150@110.0", "SL B 150@90.0", "cancel 1"},
                 2},
                // After a restart the rebuilt record polls at once and books the target fill.
                {108.0,
                 107.95,
                 108.05,
                 {Before::Restart, Before::FillTarget},
                 1,
                 {"C 100.0x50@110.0", "C 95.0x100@110.0"},
                 {"cancel 1"},
                 0},
            });
  // Each fill closed the order record it was seen on.
  EXPECT_EQ(order_records(core::Document{{"Order", "Open"}}).size(), 0u);
}

TEST_P(FixAvg, PendingFillIsBookedBeforeARefusedTargetOrder) {
  begin("Live Trade", "Pending");
  resting("Sell", 110.0, 50, "Target");
  resting("Buy", 95.0, 100, "SL");
  fill("SL");
  // The new target order is refused: the script is discontinued and exits the whole position,
  // the filled re-entry included.
  run(fn(), {
                {94.0,
                 93.95,
                 94.05,
                 {Before::Refuse},
                 0,
                 {"C 100.0x50@93.95", "C 95.0x100@93.95"},
                 {"!Target S 150@110.0", "!Target S 150@110.0", "CurrentTrade S 150@93.95", "cancel 1"},
                 0},
            });
}

TEST_P(FixAvg, BothRestingOrdersFilledInOnePollLeaveNothingAtTheBroker) {
  begin("Live Trade", "Pending");
  resting("Sell", 110.0, 50, "Target");
  resting("Buy", 95.0, 100, "SL");
  // The ladder closes at its target, and the re-entry that filled beside it is squared off.
  run(fn(), {
                {100.0,
                 99.95,
                 100.05,
                 {Before::FillBoth},
                 0,
                 {"C 100.0x50@110.0"},
                 {"Target Exit S 100@99.95", "cancel 1"},
                 0},
            });
  EXPECT_TRUE(order_records(core::Document{{"Order", "Open"},
                                           {"Execution", core::Document{{"$in", core::Array{"Target", "SL"}}}}})
                  .empty());
}

TEST_P(FixAvg, AverageTargetLadderClosesAtTheAverageOfItsEntries) {
  start(with(ladder_doc("Paper Trade", "Market"), "Targetselection", "Average Target"), GetParam(), 100.0, 110.0, 95.0,
        50);
  run(fn(), {
                // (100 x 50 + 95 x 100) / 150 + 10 = 106.67, on the tick.
                {94.9, 94.85, 94.95, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                {106.0, 106.6, 106.65, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                {106.0, 106.65, 106.7, {}, 0, {"C 100.0x50@106.65", "C 95.0x100@106.65"}, {}, 0},
            });
}

TEST_P(FixAvg, AFailingTickReachesTheDispatcherOnTheBuySideAndIsLoggedOnceOnTheSellSide) {
  begin("Live Trade", "Market");
  failing_tick(fn(), "ContFixAvgSellEntry");
}

INSTANTIATE_TEST_SUITE_P(Sides, FixAvg, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sell" : "Buy"; });

}  // namespace
