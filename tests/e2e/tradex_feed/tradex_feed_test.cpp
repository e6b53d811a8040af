// The TradeX feed as operators run it, at Monday 09:20 India time: the stand-in streams packets,
// the feed stores LivePrice, the tick series and their 1-minute candles, follows the NIFTY future
// with strike windows (again after a reconnect), answers a control message with the full
// subscription, and the demo's paper scalping script trades on its prices. Then both feeds on
// one store: the NorenWS feed with its stand-in beside this one.
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "DataFeed/noren_broker/tick_store.h"
#include "core/testing/test_pki.h"
#include "peers/tradex_api/tradex_api.h"
#include "tests/e2e/harness/harness.h"

namespace {

using e2e::eventually;
using namespace std::chrono_literals;

const char* kUser = "ZX98YW";
const char* kAppKey = "e2e.app.key";
const char* kSecret = "e2e.secret.key";

class TradexFeed : public ::testing::Test {
 protected:
  e2e::Stores stores_;
  core::mongo::Database live_{stores_.db().client().database("CorvaneLive")};
  core::mongo::Collection prices_ = stores_.db().collection("LivePrice");
  std::unique_ptr<peers::tradex_api::Server> server_;
  std::set<int64_t> nifty_options_;
  std::filesystem::path ca_file_;

  void SetUp() override {
    peers::tradex_api::write_contract_masters(stores_.dir(), true);
    peers::tradex_api::ServerOptions o;
    o.pki = testing_support::make_test_pki(stores_.dir() / "tradex_pki");
    o.user = kUser;
    o.app_key = kAppKey;
    o.secret_key = kSecret;
    o.tick_interval = 100ms;
    ca_file_ = o.pki.ca_cert;
    server_ = std::make_unique<peers::tradex_api::Server>(o);
    // The NIFTY option tokens of the masters: a strike window asks for some of them only.
    std::ifstream nfo(stores_.dir() / "NFO.csv");
    std::string line;
    std::getline(nfo, line);
    while (std::getline(nfo, line)) {
      std::vector<std::string> cells;
      std::stringstream in(line);
      for (std::string c; std::getline(in, c, ',');) cells.push_back(c);
      if (cells.size() > 5 && cells[2] == "NIFTY" && (cells[5] == "CE" || cells[5] == "PE"))
        nifty_options_.insert(std::stoll(cells[3]));
    }
    ASSERT_FALSE(nifty_options_.empty());
  }

  // The program under faketime from this India wall time.
  testing_support::Process start_feed(int hour, int minute) {
    return stores_.start("DataFeed/tradex_ticks/tradex_ticks", e2e::utc_text(2026, 12, 28, hour, minute),
                         {{"TRADEX_HOST", "127.0.0.1"},
                          {"TRADEX_USER_ID", kUser},
                          {"TRADEX_APP_KEY", kAppKey},
                          {"TRADEX_SECRET_KEY", kSecret},
                          {"TRADEX_REST_PORT", std::to_string(server_->rest_port())},
                          {"TRADEX_WS_PORT", std::to_string(server_->ws_port())},
                          {"TRADEX_CA_FILE", ca_file_.string()}});
  }
  std::string log() { return stores_.log_text("tradex_ticks.out"); }

  // Subscription frames asking for NIFTY options only: the NIFTY strike windows.
  size_t nifty_windows() {
    size_t n = 0;
    for (const auto& f : server_->frames()) {
      auto j = nlohmann::json::parse(f, nullptr, false);
      if (!j.is_object() || !j.contains("v") || j["x"] != "NseFO" || j["v"].empty()) continue;
      bool all = true;
      for (const auto& t : j["v"]) all = all && t.is_number_integer() && nifty_options_.count(t.get<int64_t>());
      n += all;
    }
    return n;
  }
  size_t frames_equal(const std::string& text) {
    auto f = server_->frames();
    return static_cast<size_t>(std::count(f.begin(), f.end(), text));
  }
  std::optional<double> price_of(int64_t token) {
    auto p = prices_.find_one(core::Document{{"_id", noren_broker::live_price_id(token)}});
    if (!p || !p->contains("Price") || !p->at("Price").is_double()) return std::nullopt;
    return p->at("Price").as_double();
  }
  size_t count_in(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
  }
};

TEST_F(TradexFeed, StreamsIntoTheStoresFollowsTheNiftyFutureAndFeedsAPaperScalpingScript) {
  server_->set_level(26000, 24500);
  server_->set_level(35001, 24000);  // the NIFTY future, where the masters list strikes
  ASSERT_EQ(testing_support::Process({e2e::program("peers/demo_market/demo_market").string(), "seed"}, stores_.env(),
                                     stores_.dir() / "logs" / "seed.out")
                .wait(),
            0);
  stores_.redis().set("NSE_Open", "1");
  auto feed = start_feed(9, 20);

  // LivePrice, the tick series and its candles.
  ASSERT_TRUE(eventually([&] { return price_of(35001).has_value(); }, 60s)) << log();
  auto series = live_.collection("35001");
  ASSERT_TRUE(eventually([&] { return series.count_documents() >= 3; })) << log();
  auto tick = series.find_one();
  ASSERT_TRUE(tick);
  EXPECT_TRUE(tick->at("_id").is_datetime());
  EXPECT_EQ(tick->size(), 21u);
  EXPECT_TRUE(tick->at("LTP").is_double());
  // The _id reads as India wall time: the faked clock started at 09:20.
  auto wall = core::clock::from_naive_datetime(tick->at("_id").as_datetime());
  EXPECT_EQ(wall.hour, 9);
  EXPECT_GE(wall.minute, 20);
  EXPECT_EQ(noren_broker::time_field_of(live_, "35001"), "_id");
  ASSERT_TRUE(eventually([&] { return !live_.collection("1M_35001").aggregate(core::Array{}).empty(); })) << log();
  auto candle = live_.collection("1M_35001").aggregate(core::Array{}).front();
  EXPECT_TRUE(candle.at("_id").is_string());
  EXPECT_EQ(candle.at("_id").as_string().substr(0, 14), "2026-12-28 09:");
  for (const char* f : {"open", "close", "high", "low", "volume"}) EXPECT_TRUE(candle.at(f).is_double()) << f;

  // The first NIFTY tick asks for a window; a 300-point move asks for the next one.
  ASSERT_TRUE(eventually([&] { return nifty_windows() >= 1; })) << log();
  const size_t windows = nifty_windows();
  server_->set_level(35001, 24300);
  ASSERT_TRUE(eventually([&] { return nifty_windows() == windows + 1; })) << log();

  // A control message with content brings the full subscription once more.
  const std::string mcx = R"({"a": "full", "x": "MCX", "v": [440001]})";
  const size_t mcx_before = frames_equal(mcx);
  server_->send_text(R"({"t": "ck"})");
  ASSERT_TRUE(eventually([&] { return frames_equal(mcx) == mcx_before + 1; })) << log();

  // A reconnect forgets the windows: the next NIFTY tick asks again.
  const size_t before_reconnect = nifty_windows();
  server_->close_all(1001, "restart");
  ASSERT_TRUE(eventually([&] { return server_->handshakes() == 2 && server_->open_sessions() == 1; }, 30s)) << log();
  ASSERT_TRUE(eventually([&] { return nifty_windows() == before_reconnect + 1; })) << log();

  // The demo's NIFTY scalping script opens a paper position at a price this feed stored.
  ASSERT_TRUE(eventually([&] { return price_of(26000).has_value(); })) << log();
  auto scalp = stores_.start("BackendExec/scalp_launcher/scalp_launcher", e2e::utc_text(2026, 12, 28, 9, 20),
                             {{"SCALP_LOCK_FILE", (stores_.dir() / "scalp.lock").string()}});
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
      << stores_.log_text("scalp_launcher.out") << log();
  EXPECT_NEAR(row->at("EPrice").number(), 24500, 24500 * 0.0011);
  scalp.signal(SIGTERM);
  EXPECT_EQ(scalp.wait(30s), 0);

  feed.signal(SIGINT);
  EXPECT_EQ(feed.wait(40s), 0) << log();
  const std::string out = log();
  EXPECT_NE(out.find("tradex_ticks - INFO - Tick processor 3 started"), std::string::npos);
  EXPECT_NE(out.find("tradex_ticks - INFO - Shutdown complete"), std::string::npos);
  EXPECT_EQ(out.find("Error in "), std::string::npos) << out;
  EXPECT_EQ(out.find("Error updating"), std::string::npos) << out;
  for (const std::string& secret : {std::string(kAppKey), std::string(kSecret), server_->last_token()})
    EXPECT_EQ(out.find(secret), std::string::npos);
}

// Both feeds on one store: the NorenWS feed starts first and owns the tick collections it makes;
// this feed writes none of its ticks there, logs that once per token, and LivePrice holds both
// feeds' prices.
TEST_F(TradexFeed, TwoFeedsShareLivePriceAndKeepToTheirOwnTickCollections) {
  const int noren_port = testing_support::free_port();
  const auto noren_pki = stores_.dir() / "noren_pki";
  const auto contracts = stores_.dir() / "contracts";
  std::filesystem::create_directories(noren_pki);
  std::filesystem::create_directories(contracts);
  auto env = stores_.env();
  env["NOREN_SESSION_ID"] = "SID-E2E";
  ASSERT_EQ(testing_support::Process({e2e::program("peers/noren_ws/noren_ws").string(), "--user", "ADMIN1",
                                      "--contracts", contracts.string()},
                                     env)
                .wait(),
            0);
  testing_support::Process noren_ws({e2e::program("peers/noren_ws/noren_ws").string(), "--user", "ADMIN1", "--make-pki",
                                     noren_pki.string(), "--port", std::to_string(noren_port), "--tick-ms", "100"},
                                    env, stores_.dir() / "logs" / "noren_ws.out");
  ASSERT_TRUE(testing_support::wait_for_port(noren_port, 20s));
  stores_.db()
      .collection("BrokerCredential")
      .insert_one(core::Document{{"PanelUser", "Admin"}, {"username", "ADMIN1"}, {"api_key", "KEY"}});
  auto noren = stores_.start("DataFeed/noren_ticks/noren_ticks", e2e::utc_text(2026, 12, 28, 10, 0),
                             {{"NOREN_WS_HOST", "127.0.0.1:" + std::to_string(noren_port)},
                              {"NOREN_WS_CA_FILE", (noren_pki / "ca.pem").string()},
                              {"NOREN_SESSION_ID", "SID-E2E"},
                              {"NOREN_CONTRACT_DIR", contracts.string()}});
  auto noren_log = [&] { return stores_.log_text("noren_ticks.out"); };
  ASSERT_TRUE(eventually([&] { return live_.collection("35001").count_documents() >= 3; }, 60s)) << noren_log();
  ASSERT_EQ(noren_broker::time_field_of(live_, "35001"), "timestamp");

  auto feed = start_feed(10, 0);
  // Tokens only this feed subscribes (the later index futures) get collections of its shape.
  ASSERT_TRUE(eventually([&] { return live_.collection("35002").count_documents() >= 3; }, 60s)) << log();
  EXPECT_EQ(noren_broker::time_field_of(live_, "35002"), "_id");
  // LivePrice was emptied by this feed's start and holds both feeds' prices again: the NorenWS
  // feed's silver future and this feed's later NIFTY future.
  ASSERT_TRUE(eventually([&] { return price_of(440011).has_value() && price_of(35002).has_value(); }, 30s))
      << log() << noren_log();
  ASSERT_TRUE(eventually([&] { return price_of(35001).has_value(); })) << log();

  // 35001 belongs to the NorenWS feed: none of this feed's ticks, one line, and its candles read.
  ASSERT_TRUE(eventually([&] {
    return log().find("Ticks of token 35001 are not stored: its collection keeps ticks by time field timestamp") !=
           std::string::npos;
  })) << log();
  const int64_t noren_ticks = live_.collection("35001").count_documents();
  ASSERT_TRUE(eventually([&] { return live_.collection("35001").count_documents() > noren_ticks + 3; })) << noren_log();
  EXPECT_EQ(live_.collection("35001").count_documents(core::Document{{"tk", core::Document{{"$exists", false}}}}), 0);
  auto candles = live_.collection("1M_35001").aggregate(core::Array{});
  ASSERT_FALSE(candles.empty());
  EXPECT_TRUE(candles.front().at("open").is_double());
  EXPECT_EQ(live_.collection("35002").count_documents(core::Document{{"tk", core::Document{{"$exists", true}}}}), 0);

  feed.signal(SIGINT);
  EXPECT_EQ(feed.wait(40s), 0) << log();
  noren.signal(SIGTERM);
  EXPECT_EQ(noren.wait(40s), 0) << noren_log();
  // No error flood: one line per token of the other feed, and no refused-insert line per flush.
  const std::string out = log(), nout = noren_log();
  EXPECT_EQ(count_in(out, "Ticks of token 35001 are not stored"), 1u) << out;
  EXPECT_LE(count_in(out, " - ERROR - "), 3u) << out;
  std::set<std::string> refused_tokens;
  for (size_t at = nout.find("Batch insert error for token "); at != std::string::npos;
       at = nout.find("Batch insert error for token ", at + 1)) {
    size_t start = at + std::string("Batch insert error for token ").size();
    refused_tokens.insert(nout.substr(start, nout.find(':', start) - start));
  }
  EXPECT_LE(count_in(nout, "Batch insert error for token "), refused_tokens.size()) << nout;
}

}  // namespace
