// Positions through the running service: one paper script of each group enters on the live
// premiums of its strikes and exits on a scripted price path at its target or stop loss; the
// shifting script rolls once, then closes whole at its roll limit; a service killed while it
// holds a position is started again, carries the position on and exits it.
#include "BackendExec/option_engine/family_test.h"
#include "tests/e2e/option_service/fixture.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using option_test::with;
using namespace option_e2e;

constexpr int64_t kUnderlying = 26000;

class OptionPaths : public OptionService {
 protected:
  OptionPaths() { price_options(); }

  // The underlying at 24000 and every NIFTY option priced: 100 at the money, 10 less per 100
  // points out of the money, 10 more per 100 points in it.
  void price_options() {
    auto prices = stores_.db().collection("LivePrice");
    prices.insert_one(Document{{"_id", kUnderlying}, {"Price", 24000.0}});
    for (const auto& c : stores_.db().collection("Raroduviru_NFO").find(Document{{"Symbol", "NIFTY"}})) {
      const std::string type = c.at("Option Type").as_string();
      if (type != "CE" && type != "PE") continue;
      const double strike = std::stod(c.at("Strike Price").as_string());
      const double p = std::max(5.0, 100.0 + (type == "CE" ? 24000 - strike : strike - 24000) / 10.0);
      prices.insert_one(Document{{"_id", int64_t{std::stoll(c.at("Token").as_string())}}, {"Price", p}});
    }
  }
  void set_underlying(double p) {
    stores_.db().collection("LivePrice").update_one(Document{{"_id", kUnderlying}},
                                                    Document{{"$set", Document{{"Price", p}}}});
  }
  // Every option premium doubled in one write: a pass sees all of them moved or none.
  void double_premiums() {
    stores_.db().collection("LivePrice").update_many(Document{{"_id", Document{{"$ne", kUnderlying}}}},
                                                     Document{{"$mul", Document{{"Price", 2.0}}}});
  }
  double live(const Value& token) {
    auto d = stores_.db().collection("LivePrice").find_one(Document{{"_id", int64_t{std::stoll(token.as_string())}}});
    return d ? d->at("Price").as_double() : 0;
  }

  // A paper script of the group that trades once today; the four-leg family prices its legs by
  // premium windows and nets their premiums.
  static Document paper(const Script& s) {
    Document d = with(script(s), "TradeCount", int32_t{1});
    if (s.group != "FourLegStretegy") return d;
    d = with(d, "Targettype", "Premium Addition");
    d = with(d, "StrikeType", "Premium_Range");
    for (const char* k : {"CEDepthLower", "PEDepthLower"}) d = with(d, k, int32_t{85});
    for (const char* k : {"CEDepthHigher", "PEDepthHigher"}) d = with(d, k, int32_t{95});
    for (const char* k : {"CEDeepLower", "PEDeepLower"}) d = with(d, k, int32_t{65});
    for (const char* k : {"CEDeepHigher", "PEDeepHigher"}) d = with(d, k, int32_t{75});
    return d;
  }
  static std::string report_of(const Script& s) {
    return s.stg + (s.group == "FourLegStretegy" ? "_PAWTradeReport" : "_LWTradeReport");
  }
  std::vector<Document> rows(const Script& s) { return option_test::all_rows(stores_.db().collection(report_of(s))); }
  int64_t open_rows(const Script& s) {
    return stores_.db().collection(report_of(s)).count_documents(Document{{"Trade", "Open"}});
  }
  // "<Trade> <TradeType> <Option Type> <Strike price> @<EPrice>" of each row, in store order.
  std::string legs(const Script& s) {
    std::string out;
    for (const auto& r : rows(s))
      out += (out.empty() ? "" : ", ") + core::py::str(r.at("Trade")) + " " + core::py::str(r.at("TradeType")) + " " +
             core::py::str(r.at("Option Type")) + " " + core::py::str(r.at("Strike price")) + " @" +
             core::py::str(r.at("EPrice"));
    return out;
  }
  // Each closed row exited at its token's live price.
  void expect_closed_at_live_prices(const Script& s) {
    for (const auto& r : rows(s)) {
      EXPECT_EQ(r.at("Trade"), Value("Close")) << core::to_relaxed_json(r);
      EXPECT_EQ(r.at("ExitPrice").as_double(), live(r.at("Token"))) << core::to_relaxed_json(r);
    }
  }
  void stop(testing_support::Process& service) {
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  }
};

struct Entry {
  size_t script;     // in one_of_each()
  std::string legs;  // as legs() writes them after the entry
};
const std::vector<Entry>& premium_entries() {
  static const std::vector<Entry> e = {
      {0, "Open SELL CE 24200 @80.0, Open SELL PE 23800 @80.0"},
      {1, "Open BUY CE 24100 @90.0, Open SELL CE 24200 @80.0, Open BUY PE 23900 @90.0, Open SELL PE 23800 @80.0"},
      {2, "Open BUY CE 24000 @100.0, Open SELL CE 24200 @80.0"},
      {3, "Open BUY PE 24000 @100.0, Open BUY XX 0 @24000.0, Open SELL CE 24200 @80.0"},
      {5, "Open SELL CE 24100 @90.0, Open BUY CE 24300 @70.0, Open SELL PE 23900 @90.0, Open BUY PE 23700 @70.0"},
  };
  return e;
}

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
    EXPECT_TRUE(eventually([&] { return open_rows(s) == static_cast<int64_t>(n); })) << legs(s) << "\n" << service_log();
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
  for (const auto& r : rows(s)) EXPECT_EQ(r.at("ExitPrice").as_double(), live(r.at("Token"))) << core::to_relaxed_json(r);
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
