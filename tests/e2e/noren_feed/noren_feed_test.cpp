// The feed as operators run it: the NorenWS stand-in streams ticks, the feed program logs in,
// subscribes and stores them: LivePrice in the trade database, one tick series per token with
// its 1-minute candle view in the live database; the demo's paper scalping scripts trade on those
// prices. The programs run at a Monday 10:00 India time.
#include <signal.h>

#include "tests/e2e/harness/harness.h"

namespace {

using e2e::eventually;
using namespace std::chrono_literals;

class NorenFeed : public ::testing::Test {
 protected:
  e2e::Stores stores_;
  int ws_port_ = testing_support::free_port();
  std::filesystem::path pki_ = stores_.dir() / "pki";
  std::filesystem::path contracts_ = stores_.dir() / "contracts";
  core::mongo::Database live_{stores_.db().client().database("CorvaneLive")};
  testing_support::Process stand_in_;

  void SetUp() override {
    std::filesystem::create_directories(contracts_);
    std::filesystem::create_directories(pki_);
    auto env = stores_.env();
    env["NOREN_SESSION_ID"] = "SID-E2E";
    ASSERT_EQ(testing_support::Process({e2e::program("peers/noren_ws/noren_ws").string(), "--user", "ADMIN1",
                                        "--contracts", contracts_.string()},
                                       env)
                  .wait(),
              0);
    stand_in_ =
        testing_support::Process({e2e::program("peers/noren_ws/noren_ws").string(), "--user", "ADMIN1", "--make-pki",
                                  pki_.string(), "--port", std::to_string(ws_port_), "--tick-ms", "100"},
                                 env, stores_.dir() / "logs" / "noren_ws.out");
    ASSERT_TRUE(testing_support::wait_for_port(ws_port_, 20s));
    stores_.db()
        .collection("BrokerCredential")
        .insert_one(core::Document{{"PanelUser", "Admin"}, {"username", "ADMIN1"}, {"api_key", "KEY"}});
  }

  // The stand-in with these price levels (TOKEN=PRICE).
  void restart_stand_in(const std::vector<std::string>& levels) {
    stand_in_ = {};
    auto env = stores_.env();
    env["NOREN_SESSION_ID"] = "SID-E2E";
    std::vector<std::string> argv{e2e::program("peers/noren_ws/noren_ws").string(),
                                  "--user",
                                  "ADMIN1",
                                  "--cert",
                                  (pki_ / "server.pem").string(),
                                  "--key",
                                  (pki_ / "server.key").string(),
                                  "--port",
                                  std::to_string(ws_port_),
                                  "--tick-ms",
                                  "100"};
    for (auto& l : levels) argv.insert(argv.end(), {"--level", l});
    stand_in_ = testing_support::Process(argv, env, stores_.dir() / "logs" / "noren_ws2.out");
    ASSERT_TRUE(testing_support::wait_for_port(ws_port_, 20s));
  }

  testing_support::Process start_feed() {
    return stores_.start("DataFeed/noren_ticks/noren_ticks", e2e::utc_text(2026, 12, 28, 10, 0),
                         {{"NOREN_WS_HOST", "127.0.0.1:" + std::to_string(ws_port_)},
                          {"NOREN_WS_CA_FILE", (pki_ / "ca.pem").string()},
                          {"NOREN_SESSION_ID", "SID-E2E"},
                          {"NOREN_CONTRACT_DIR", contracts_.string()}});
  }
};

TEST_F(NorenFeed, StreamedTicksReachLivePriceTheTickSeriesAndTheirCandles) {
  auto feed = start_feed();
  auto log = [&] { return stores_.log_text("noren_ticks.out"); };
  auto prices = stores_.db().collection("LivePrice");
  // The NIFTY future (35001) and the other index futures ticking at their levels.
  ASSERT_TRUE(eventually([&] { return prices.count_documents() >= 5; }, 60s)) << log();
  ASSERT_TRUE(eventually([&] {
    auto p = prices.find_one(core::Document{{"_id", 35001}});
    return p && p->contains("Price") && p->at("Price").is_double();
  })) << log();
  auto series = live_.collection("35001");
  ASSERT_TRUE(eventually([&] { return series.count_documents() >= 3; })) << log();
  auto tick = series.find_one();
  EXPECT_TRUE(tick->contains("tk"));
  EXPECT_TRUE(tick->at("timestamp").is_datetime());

  // Every subscribed token has its tick series and candle view.
  auto names = live_.list_collection_names();
  for (const char* n : {"35001", "1M_35001", "1120011", "1M_1120011", "440001", "1M_440001"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  auto candles = live_.collection("1M_35001").aggregate(core::Array{});
  ASSERT_FALSE(candles.empty());
  EXPECT_TRUE(candles[0].at("_id").is_string());
  EXPECT_TRUE(candles[0].at("open").is_double());
  EXPECT_LE(candles[0].at("low").as_double(), candles[0].at("high").as_double());

  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(40s), 0) << log();
  std::string out = log();
  EXPECT_NE(out.find("[TimeSeriesWorker-4] - INFO - TimeSeriesWorker-4 started for time-series processing"),
            std::string::npos);
  EXPECT_NE(out.find("[LivePriceWorker-2] - INFO - LivePriceWorker-2 stopped"), std::string::npos);
  EXPECT_NE(out.find("🚨 Data Watchdog started"), std::string::npos);
  EXPECT_EQ(out.find("SID-E2E"), std::string::npos);
}

// The README's paper scalping scripts on the feed's prices: the demo's sample scripts trade on
// LivePrice as the feed keeps it from the stand-in's ticks.
TEST_F(NorenFeed, PaperScalpingScriptTradesOnTheFeedsPrices) {
  restart_stand_in({"26000=24500", "26009=52000", "26037=23500", "26074=12500", "26017=68000"});
  ASSERT_EQ(testing_support::Process({e2e::program("peers/demo_market/demo_market").string(), "seed"}, stores_.env(),
                                     stores_.dir() / "logs" / "seed.out")
                .wait(),
            0);
  stores_.redis().set("NSE_Open", "1");
  auto feed = start_feed();
  auto prices = stores_.db().collection("LivePrice");
  ASSERT_TRUE(eventually(
      [&] {
        auto p = prices.find_one(core::Document{{"_id", 26000}});
        return p && p->contains("Price");
      },
      60s))
      << stores_.log_text("noren_ticks.out");
  auto scalp = stores_.start("BackendExec/scalp_launcher/scalp_launcher", e2e::utc_text(2026, 12, 28, 10, 0),
                             {{"SCALP_LOCK_FILE", (stores_.dir() / "scalp.lock").string()}});
  // A paper position of the NIFTY script opens at a price the stand-in quoted (within 0.1 % of its level).
  std::optional<core::Document> row;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& name : stores_.db().list_collection_names()) {
          if (name.size() < 11 || name.compare(name.size() - 11, 11, "TradeReport") != 0) continue;
          row = stores_.db().collection(name).find_one(core::Document{{"Symbol", "NIFTY26DECFUT"}});
          if (row) return true;
        }
        return false;
      },
      90s))
      << stores_.log_text("scalp_launcher.out") << stores_.log_text("trade_execution_SU.log");
  double entry = row->at("EPrice").number();
  EXPECT_NEAR(entry, 24500, 24500 * 0.0011);
  scalp.signal(SIGTERM);
  EXPECT_EQ(scalp.wait(30s), 0);
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(40s), 0);
}

}  // namespace
