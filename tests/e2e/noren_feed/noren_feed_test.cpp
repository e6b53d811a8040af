// The feed as operators run it: the NorenWS stand-in streams ticks, the feed program logs in,
// subscribes and stores them: LivePrice in the trade database, one tick series per token with
// its 1-minute candle view in the live database. The feed runs at a Monday 10:00 India time.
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
  std::filesystem::path work_ = stores_.dir() / "feed";
  core::mongo::Database live_{stores_.db().client().database("CorvaneLive")};
  testing_support::Process stand_in_;

  void SetUp() override {
    std::filesystem::create_directories(work_);
    std::filesystem::create_directories(contracts_);
    std::filesystem::create_directories(pki_);
    auto env = stores_.env();
    env["NOREN_SESSION_ID"] = "SID-E2E";
    ASSERT_EQ(testing_support::Process({e2e::program("peers/noren_ws/noren_ws").string(), "--user", "ADMIN1",
                                        "--contracts", contracts_.string()},
                                       env)
                  .wait(),
              0);
    stand_in_ = testing_support::Process({e2e::program("peers/noren_ws/noren_ws").string(), "--user", "ADMIN1",
                                          "--make-pki", pki_.string(), "--port", std::to_string(ws_port_),
                                          "--tick-ms", "100"},
                                         env, stores_.dir() / "logs" / "noren_ws.out");
    ASSERT_TRUE(testing_support::wait_for_port(ws_port_, 20s));
    stores_.db().collection("BrokerCredential").insert_one(
        core::Document{{"PanelUser", "Admin"}, {"username", "ADMIN1"}, {"api_key", "KEY"}});
  }

  testing_support::Process start_feed() {
    auto env = stores_.env();
    env["TZ"] = "UTC";
    env["NOREN_WS_HOST"] = "127.0.0.1:" + std::to_string(ws_port_);
    env["NOREN_WS_CA_FILE"] = (pki_ / "ca.pem").string();
    env["NOREN_SESSION_ID"] = "SID-E2E";
    env["NOREN_CONTRACT_DIR"] = contracts_.string();
    // libfaketime in the program itself, so that SIGTERM reaches the feed; the monotonic clock
    // stays real, or every timed wait of the storage workers would wait for ever.
    env["LD_PRELOAD"] = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    env["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    env["FAKETIME"] = "@" + e2e::utc_text(2026, 12, 28, 10, 0);
    return testing_support::Process({e2e::program("DataFeed/noren_ticks/noren_ticks").string()}, env,
                                    stores_.dir() / "logs" / "noren_ticks.out", work_);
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

  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(40s), 0) << log();
  std::string out = log();
  EXPECT_NE(out.find("[TimeSeriesWorker-4] - INFO - TimeSeriesWorker-4 started for time-series processing"),
            std::string::npos);
  EXPECT_NE(out.find("[LivePriceWorker-2] - INFO - LivePriceWorker-2 stopped"), std::string::npos);
  EXPECT_NE(out.find("🚨 Data Watchdog started"), std::string::npos);
  EXPECT_EQ(out.find("SID-E2E"), std::string::npos);
}

}  // namespace
