// Positions through the running service: one paper script of each group enters on the live
// premiums of its strikes and exits on a scripted price path at its target or stop loss; the
// shifting script rolls once, then closes whole at its roll limit; a service killed while it
// holds a position is started again, carries the position on and exits it.
#include "tests/e2e/option_service/paths_fixture.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using option_test::with;
using namespace option_e2e;

// Five groups in one service: each enters on the premiums of its strikes; then every premium
// doubles (a bought leg reaches its target, a sold one its stop loss) and the underlying rises
// past the collar's target: every leg closes at its live price, and none opens again today.
TEST_F(OptionPaths, EachGroupEntersOnLivePremiumsAndExitsAtItsTargetOrStopLoss) {
  for (const auto& e : premium_entries()) scripts().insert_one(paper(one_of_each()[e.script]));
  auto service = start();
  for (const auto& e : premium_entries()) {
    const Script& s = one_of_each()[e.script];
    SCOPED_TRACE(s.stg);
    const size_t n = std::count(e.legs.begin(), e.legs.end(), '@');
    EXPECT_TRUE(eventually([&] { return open_rows(s) == static_cast<int64_t>(n); })) << legs(s) << "\n"
                                                                                     << service_log();
    EXPECT_EQ(legs(s), e.legs);
  }
  double_premiums();
  set_underlying(24100);
  for (const auto& e : premium_entries()) {
    const Script& s = one_of_each()[e.script];
    SCOPED_TRACE(s.stg);
    EXPECT_TRUE(eventually([&] { return open_rows(s) == 0; })) << legs(s) << "\n" << service_log();
    expect_closed_at_live_prices(s);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // many passes: the day's one trade is done
  for (const auto& e : premium_entries())
    EXPECT_EQ(rows(one_of_each()[e.script]).size(), std::count(e.legs.begin(), e.legs.end(), '@'))
        << one_of_each()[e.script].stg;
  stop(service);
}

// The short shifting script sells both legs two strikes out; the underlying falls past the call's
// target and the call is rolled to the money; it falls past the new call's target with the one
// roll its depth allows spent, and the whole position closes.
TEST_F(OptionPaths, TheShiftingScriptRollsOnceThenClosesWholeAtItsRollLimit) {
  const Script& s = one_of_each()[4];
  scripts().insert_one(paper(s));
  auto service = start();
  EXPECT_TRUE(eventually([&] { return open_rows(s) == 2; })) << legs(s) << "\n" << service_log();
  EXPECT_EQ(legs(s), "Open SELL CE 24200 @80.0, Open SELL PE 23800 @80.0");
  EXPECT_EQ(rows(s)[0].at("Target"), Value(23960.0));
  set_underlying(23950);
  EXPECT_TRUE(eventually([&] { return rows(s).size() == 3; })) << legs(s) << "\n" << service_log();
  EXPECT_EQ(legs(s), "Close SELL CE 24200 @80.0, Open SELL PE 23800 @80.0, Open SELL CE 24000 @100.0");
  EXPECT_EQ(rows(s)[0].at("ExFPrice"), Value(23950.0));
  EXPECT_EQ(rows(s)[2].at("Target"), Value(23910.0));
  set_underlying(23900);
  EXPECT_TRUE(eventually([&] { return open_rows(s) == 0; })) << legs(s) << "\n" << service_log();
  EXPECT_EQ(rows(s).size(), 3u) << legs(s);
  for (const auto& r : rows(s))
    EXPECT_EQ(r.at("ExitPrice").as_double(), live(r.at("Token"))) << core::to_relaxed_json(r);
  stop(service);
}

// A service killed while the straddle is held: the next start takes the legs up from the store,
// opens nothing more, and closes them when the premiums reach the stop loss.
TEST_F(OptionPaths, AServiceStartedAgainInTheMiddleOfAPositionCarriesItOnAndExitsIt) {
  const Script& s = one_of_each()[0];
  scripts().insert_one(paper(s));
  {
    auto first = start("first");
    ASSERT_TRUE(eventually([&] { return open_rows(s) == 2; })) << legs(s) << "\n" << service_log();
    expect_logged("All option threads started.");
    first.signal(SIGKILL);
    first.wait();
  }
  auto next = start("next");
  // Both runs write the one log: the second start's line is the second.
  ASSERT_TRUE(eventually([&] {
    const std::string log = service_log(), line = "All option threads started.";
    const size_t first = log.find(line);
    return first != std::string::npos && log.find(line, first + 1) != std::string::npos;
  })) << service_log();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // many passes on the held position
  EXPECT_EQ(legs(s), "Open SELL CE 24200 @80.0, Open SELL PE 23800 @80.0");
  double_premiums();
  ASSERT_TRUE(eventually([&] { return open_rows(s) == 0; })) << legs(s) << "\n" << service_log() << output("next");
  expect_closed_at_live_prices(s);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // many passes: the day's one trade is done
  EXPECT_EQ(rows(s).size(), 2u) << legs(s);
  stop(next);
}

}  // namespace
