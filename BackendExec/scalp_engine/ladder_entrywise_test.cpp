// Entry-wise target ladder scenarios, buy side as written and sell side mirrored, paper and live.
#include <gtest/gtest.h>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/ladder_scenario.h"
#include "peers/broker_api/broker_api.h"

using namespace scalp_engine;
using engine_test::Before;
using engine_test::Step;
using engine_test::with;

namespace {

// Entries of 50, 100, 150, 200 (Addition by one lot), at most four, each with its own target
// 10 points above it (raised 5 points per further level entered in the same tick) and its
// re-entry level 5 points below. The first entry: 100, target 110, re-entry level 95.
core::Document ladder_doc(const char* execution, const char* order_type) {
  auto d = engine_test::scalp_doc();
  d = with(d, "Targetselection", "Entry Wise Target");
  d = with(d, "TradeExecution", execution);
  d = with(d, "OrderType", order_type);
  d = with(d, "Incrementvalue", int32_t{1});
  d = with(d, "RepeatationCount", int32_t{4});
  return d;
}

class EntryWise : public engine_test::LadderTest, public ::testing::WithParamInterface<bool> {
 protected:
  engine_test::TickFn fn() const { return GetParam() ? ContEntryWiseSellEntry : ContEntryWiseBuyEntry; }
  void begin(const char* execution, const char* order_type) {
    start(ladder_doc(execution, order_type), GetParam(), 100.0, 110.0, 95.0, 50);
  }
};

TEST_P(EntryWise, PaperLadderAddsPerLevelAndExitsLastInFirstOut) {
  begin("Paper Trade", "Market");
  run(fn(), {
                {94.9, 94.85, 94.95, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                {0, 0, 0, {}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                // No quote: the last price stands in; two levels crossed add two entries.
                {84.0, 0, 0, {}, 0, {"O 100.0x50", "O 95.0x100", "O 90.0x150", "O 85.0x200"}, {}, 4},
                // Full and held.
                {79.0, 78.95, 79.05, {}, 0, {"O 100.0x50", "O 95.0x100", "O 90.0x150", "O 85.0x200"}, {}, 4},
                // The bid at the newest target while the last price is inside its step: that entry
                // closes at its own target.
                {88.0, 95.0, 95.05, {}, 0, {"O 100.0x50", "O 95.0x100", "O 90.0x150", "C 85.0x200@95.0"}, {}, 3},
                // Two levels up: the two newest close at the bid, newest first.
                {125.0,
                 125.0,
                 125.05,
                 {},
                 0,
                 {"O 100.0x50", "C 95.0x100@125.0", "C 90.0x150@125.0", "C 85.0x200@95.0"},
                 {},
                 1},
            });
}

TEST_P(EntryWise, LiveMarketLadderBooksWhatTheBrokerTook) {
  begin("Live Trade", "Market");
  run(fn(), {
                {94.9, 94.85, 94.95, {}, 0, {"O 100.0x50", "O 95.0x100"}, {"SL Entry B 100@94.95"}, 2},
                // No broker session: no order and nothing booked.
                {84.0, 83.95, 84.05, {Before::NoSession}, 0, {"O 100.0x50", "O 95.0x100"}, {}, 2},
                {84.0,
                 83.95,
                 84.05,
                 {},
                 0,
                 {"O 100.0x50", "O 95.0x100", "O 90.0x150", "O 85.0x200"},
                 {"SL Entry B 150@84.05", "SL Entry B 200@84.05"},
                 4},
                {88.0,
                 95.0,
                 95.05,
                 {},
                 0,
                 {"O 100.0x50", "O 95.0x100", "O 90.0x150", "C 85.0x200@95.0"},
                 {"Target Exit S 200@95.0"},
                 3},
                // The exit is refused: nothing is booked by the ladder; the script is discontinued and
                // exits what it holds at the bid.
                {125.0,
                 125.0,
                 125.05,
                 {Before::Refuse},
                 0,
                 {"C 100.0x50@125.0", "C 95.0x100@125.0", "C 90.0x150@125.0", "C 85.0x200@95.0"},
                 {"!Target Exit S 150@125.0", "!Target Exit S 150@125.0", "CurrentTrade S 300@125.0", "cancel 4"},
                 0},
            });
  EXPECT_EQ(stored().at("Trading"), core::Value(false));
}

TEST_P(EntryWise, LivePendingLadderFollowsTheFillsOfItsRestingOrders) {
  begin("Live Trade", "Pending");
  resting("Sell", 110.0, 50, "Target");
  resting("Buy", 95.0, 100, "SL");
  run(fn(), {
                // The first tick asks the broker: nothing filled; prices alone do nothing.
                {94.0, 93.95, 94.05, {}, 0, {"O 100.0x50"}, {}, 1},
                // The re-entry filled: booked, then its own target order and the next re-entry order.
                {94.0,
                 93.95,
                 94.05,
                 {Before::FillSL},
                 30,
                 {"O 100.0x50", "O 95.0x100"},
                 {"Target S 100@105.0", "SL B 150@90.0"},
                 2},
                // After a restart the rebuilt record polls at once: the newest entry's target filled, it is
                // booked at its target although the price is back under the entry, and the re-entry order
                // moves back to that entry's price.
                {94.5,
                 94.45,
                 94.55,
                 {Before::Restart, Before::FillTarget},
                 1,
                 {"O 100.0x50", "C 95.0x100@105.0"},
                 {"SL B 100@95.0", "cancel 1"},
                 1},
                // The re-entry fills again and its target order is refused: the fill is booked first, so
                // the discontinued script exits all it holds.
                {94.0,
                 93.95,
                 94.05,
                 {Before::FillSL, Before::Refuse},
                 30,
                 {"C 100.0x50@93.95", "C 95.0x100@105.0", "C 95.0x100@93.95"},
                 {"!Target S 100@105.0", "!Target S 100@105.0", "CurrentTrade S 150@93.95", "cancel 1"},
                 0},
            });
}

TEST_P(EntryWise, BothRestingOrdersFilledInOnePollAreBothBooked) {
  begin("Live Trade", "Pending");
  resting("Sell", 110.0, 50, "Target");
  resting("Buy", 95.0, 100, "SL");
  // The re-entry is booked at its level and the first entry, whose target filled, closes at it;
  // then the re-entry gets its own target order and the next re-entry order, sized for the one
  // entry the ladder holds.
  run(fn(), {
                {100.0,
                 99.95,
                 100.05,
                 {Before::FillBoth},
                 0,
                 {"C 100.0x50@110.0", "O 95.0x100"},
                 {"Target S 100@105.0", "SL B 100@90.0"},
                 1},
            });
  EXPECT_EQ(order_records(core::Document{{"Order", "Open"}}).size(), 2u);  // the two just placed
}

TEST_P(EntryWise, BothFilledAndARefusedFollowUpExitOnlyWhatIsHeld) {
  begin("Live Trade", "Pending");
  resting("Sell", 110.0, 50, "Target");
  resting("Buy", 95.0, 100, "SL");
  // The target order of the re-entry is refused: the discontinued script exits the re-entry
  // alone, as the first entry was sold by its filled target.
  run(fn(), {
                {100.0,
                 99.95,
                 100.05,
                 {Before::FillBoth, Before::Refuse},
                 0,
                 {"C 100.0x50@110.0", "C 95.0x100@99.95"},
                 {"!Target S 100@105.0", "!Target S 100@105.0", "CurrentTrade S 100@99.95"},
                 0},
            });
}

TEST_P(EntryWise, AFailedCancelAfterATargetFillKeepsTheFillBooked) {
  begin("Live Trade", "Pending");
  resting("Sell", 110.0, 50, "Target");
  resting("Buy", 95.0, 100, "SL");
  fill("Target");
  peers::broker_api::FaultSpec drop;
  drop.fault = peers::broker_api::Fault::Drop;
  broker().inject(peers::broker_api::Endpoint::Cancel, drop);
  // The cancel of the resting re-entry order gets no answer: the fill was booked before it.
  try {
    fn()(db_, r_, *rec_, mp(111.0), sell_ ? mp(111.05) : 110.95, sell_ ? mp(110.95) : 111.05);
  } catch (const std::exception&) {
  }
  EXPECT_EQ(rows_now(), (std::vector<std::string>{"C 100.0x50@110.0"}));
  EXPECT_EQ(rec_->iLT, 0);
}

TEST_P(EntryWise, AFailingTickReachesTheDispatcherOnTheBuySideAndIsLoggedOnceOnTheSellSide) {
  begin("Live Trade", "Market");
  failing_tick(fn(), "ContEntryWiseSellEntry ");
}

INSTANTIATE_TEST_SUITE_P(Sides, EntryWise, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sell" : "Buy"; });

}  // namespace
