// The pattern service as operators run it: one instance at a time, its three reported threads, a
// clean stop on SIGTERM; and the service trading on candles the feed's views build from ticks:
// paper candlestick and chart-pattern scripts entering on their breakout and leaving at target,
// the daily cap, the intraday exit, live orders at the broker stand-in and a refusal, a worker
// restarted after a store failure with the scripts it had taken in, and a restart mid-trade.
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "DataFeed/noren_ticks/storage.h"
#include "core/py/py.h"
#include "peers/broker_api/broker_api.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/live_broker.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using Rows = std::vector<std::string>;

struct Bar {
  double open, high, low, close;
};

Document with(Document d, const std::string& k, Value v) {
  d.set(k, std::move(v));
  return d;
}

class PatternService : public ::testing::Test {
 protected:
  explicit PatternService(std::vector<std::string> docstore_args = {"--sync=never"})
      : stores_(std::move(docstore_args)), live_(stores_.db().client().database("CorvaneLive")) {}

  e2e::Stores stores_;
  core::mongo::Database live_;
  std::string lock_ = (stores_.dir() / "pattern.lock").string();
  std::string at_ = e2e::utc_text(2026, 12, 28, 10, 0);  // a Monday, inside the NSE session
  std::map<std::string, std::string> extra_env_;

  testing_support::Process start(const std::string& log_name = "pattern_launcher") {
    auto env = extra_env_;
    env["PATTERN_LOCK_FILE"] = lock_;
    return stores_.start("BackendExec/pattern_launcher/pattern_launcher", at_, env, log_name);
  }
  std::string service_log() { return stores_.log_text("trade_execution_PU.log"); }
  int64_t running_threads() {
    return stores_.db().collection("ThreadReportPattern").count_documents(Document{{"Status", "Running"}});
  }
  Document thread_report(const std::string& name) {
    return *stores_.db().collection("ThreadReportPattern").find_one(Document{{"ThreadName", name}});
  }

  // ---- Candles, as the feed stores ticks and builds its candle views ----

  void series(const std::string& token) {
    live_.create_collection(token, noren_ticks::tick_collection_options());
    for (const auto& [prefix, pipeline] : noren_ticks::timeframe_pipelines())
      live_.create_view(prefix + token, token, pipeline);
  }
  // Four ticks make the minute's candle: open, high, low, close.
  void bar(const std::string& token, int h, int m, const Bar& b) {
    auto tick = [&](int s, double lp) {
      auto at = core::clock::to_india(core::clock::from_india(2026, 12, 28, h, m, s));
      return Document{{"tk", token},
                      {"timestamp", core::clock::naive_datetime(at)},
                      {"lp", core::py::repr_float(lp)},
                      {"v", "1000"}};
    };
    live_.collection(token).insert_many({tick(5, b.open), tick(15, b.high), tick(25, b.low), tick(50, b.close)});
  }
  // 09:54-09:59: five falling candles and a hammer with high 100.15 and low 99.
  void hammer(const std::string& token) {
    series(token);
    for (int i = 0; i < 5; ++i) {
      double c = 105 - i;
      bar(token, 9, 54 + i, {c + 0.5, c + 0.7, c - 0.2, c});
    }
    bar(token, 9, 59, {100, 100.15, 99, 100.1});
  }
  // 09:10-09:59: a double bottom (pivots H 100, L 99, H 100.2, L 99.1, H 100.1, L 99, seven
  // minutes apart) whose match ends on the 09:45 candle, high 100.1.
  void double_bottom(const std::string& token) {
    series(token);
    std::vector<Bar> rows;
    auto mid = [&](double c) { rows.push_back({c, c + 0.1, c - 0.1, c}); };
    const double pivots[] = {100, 99, 100.2, 99.1, 100.1, 99};
    for (int i = 0; i < 7; ++i) mid(99.5);
    for (int p = 0; p < 6; ++p) {
      const double e = pivots[p];
      if (p % 2 == 0) rows.push_back({e - 0.1, e, e - 0.2, e - 0.1});
      else rows.push_back({e + 0.1, e + 0.2, e, e + 0.1});
      if (p < 5)
        for (int i = 0; i < 6; ++i) mid(99.55);
    }
    for (int i = 0; i < 7; ++i) mid(99.5);
    for (size_t i = 0; i < rows.size(); ++i) bar(token, 9, 10 + static_cast<int>(i), rows[i]);
  }

  // ---- Scripts, prices and trades ----

  void market_day() { stores_.redis().set("NSE_Open", "True"); }
  // A one-minute "Paper Trade" intraday BUY script of asha: target 3 %, stop 1.5 %, 09:20-15:00.
  static Document script(const std::string& id, const std::string& token, const std::string& family,
                         const std::string& pattern) {
    return Document{{"_id", core::ObjectId::from_hex(id)},
                    {"Token", token},
                    {"Pattern", pattern},
                    {"Symbol", "NIFTY-EQ"},
                    {"TType", "BUY"},
                    {"Quantity", int32_t{10}},
                    {"TimeFrame", "1M"},
                    {"Exchange", "NSE"},
                    {"SL value", 1.5},
                    {"Target value", int32_t{3}},
                    {"Username", "asha"},
                    {"TStype", "Percantage"},
                    {"Profit", int32_t{0}},
                    {"Loss", int32_t{0}},
                    {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}},
                    {"Planname", "Gold"},
                    {"TradePattern", family},
                    {"Expiry Date", "2026-12-31"},
                    {"TradeExecution", "Paper Trade"},
                    {"TaskTime", "2026.12.20 09:15:00"},
                    {"DeleteSignal", false},
                    {"ExitDay", "Intraday"},
                    {"EntryTime", "09:20:00"},
                    {"ExitTime", "15:00:00"},
                    {"TradeCount", int32_t{3}},
                    {"SEDate", "2027-03-31"},
                    {"Trading", true},
                    {"Trend", "Up"},
                    {"Lot", int32_t{25}}};
  }
  void add(const Document& d) { stores_.db().collection("PatternScriptDetail").insert_one(d); }
  Document stored(const std::string& id) {
    return *stores_.db().collection("PatternScriptDetail").find_one(Document{{"_id", core::ObjectId::from_hex(id)}});
  }
  void price(int32_t token, double p) {
    stores_.db()
        .collection("LivePrice")
        .update_one(Document{{"_id", token}}, Document{{"$set", Document{{"Price", p}}}}, true);
  }
  core::mongo::Collection report(const std::string& token, const std::string& family) {
    return stores_.db().collection(token + family + "TradeReport");
  }
  // The script's rows in store order: "O <EPrice>", "C <EPrice>@<ExitPrice>".
  Rows rows(const std::string& token, const std::string& family) {
    Rows out;
    for (const auto& d : report(token, family).find()) {
      std::string s = (d.at("Trade") == Value("Open") ? "O " : "C ") +
                      fmt::format("{:g}", core::py::round(d.at("EPrice").number(), 2));
      if (d.at("Trade") != Value("Open")) s += fmt::format("@{:g}", core::py::round(d.at("ExitPrice").number(), 2));
      out.push_back(s);
    }
    return out;
  }
  void expect_rows(const std::string& token, const std::string& family, const Rows& want,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    bool ok = eventually([&] { return rows(token, family) == want; }, timeout);
    EXPECT_TRUE(ok) << token << family << " rows: " << ::testing::PrintToString(rows(token, family)) << " want "
                    << ::testing::PrintToString(want) << "\n"
                    << service_log() << stores_.log_text("pattern_launcher.out");
  }
};

constexpr const char* kCandle = "CandlestickPattern";
constexpr const char* kChart = "ChartingPattern";

TEST_F(PatternService, RunsOneInstanceWithThreeReportedThreadsAndStopsCleanlyOnSigterm) {
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 3; })) << stores_.log_text("pattern_launcher.out");
  for (const char* name : {kCandle, kChart, "ThreadMonitor"})
    EXPECT_EQ(stores_.db().collection("ThreadReportPattern").count_documents(Document{{"ThreadName", name}}), 1)
        << name;

  auto second = start("second");
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(
      stores_.log_text("second.out").find("Lock file " + lock_ + " exists. Another instance may be running. Exiting."),
      std::string::npos);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  std::string log = service_log();
  EXPECT_NE(log.find("No active pattern scripts found in the database."), std::string::npos) << log;
  EXPECT_NE(log.find("All pattern threads started. Application is running. Press Ctrl+C to exit."), std::string::npos);
  EXPECT_NE(log.find("Shutdown signal received. Exiting."), std::string::npos);
  EXPECT_NE(log.find("Script finished, lock file removed."), std::string::npos);
}

// Paper scripts of both families, each on its own token, traded by the one service at once.
TEST_F(PatternService, PaperScriptsEnterOnTheirBreakoutAndExitAtTargetCapOrExitTime) {
  market_day();
  hammer("26000");
  double_bottom("26001");
  hammer("26002");
  hammer("26003");
  add(script("65a0c0ffee00000000000011", "26000", kCandle, "Hammer"));
  add(script("65a0c0ffee00000000000012", "26001", kChart, "Double_Bottom"));
  // Any loss of the day stops this one.
  add(with(script("65a0c0ffee00000000000013", "26002", kCandle, "Hammer"), "Loss", int32_t{1}));
  // This one's day ends 40 s after the service starts.
  add(with(script("65a0c0ffee00000000000014", "26003", kCandle, "Hammer"), "ExitTime", "10:00:40"));
  // At the levels (the hammer's high, the match's high): no entry.
  price(26000, 100.15);
  price(26001, 100.1);
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 3; }));
  for (int32_t t : {26002, 26003}) price(t, 100.2);
  expect_rows("26002", kCandle, {"O 100.2"});
  expect_rows("26003", kCandle, {"O 100.2"});
  EXPECT_EQ(rows("26000", kCandle), Rows{});
  EXPECT_EQ(rows("26001", kChart), Rows{});

  // Past the levels.
  price(26000, 100.2);
  price(26001, 100.2);
  expect_rows("26000", kCandle, {"O 100.2"});
  expect_rows("26001", kChart, {"O 100.2"});
  const Document candle = *report("26000", kCandle).find_one();
  EXPECT_EQ(candle.at("PatternTime"), Value("2026-12-28 09:59:00"));
  EXPECT_DOUBLE_EQ(candle.at("Target").as_double(), 100.2 * 1.03);
  EXPECT_TRUE(report("26001", kChart).find_one()->at("PatternTime").is_datetime());

  // Targets; a loss on the capped script closes it; nothing enters again on these candles.
  price(26000, 103.3);
  price(26001, 103.3);
  price(26002, 99.9);
  expect_rows("26000", kCandle, {"C 100.2@103.3"});
  expect_rows("26001", kChart, {"C 100.2@103.3"});
  expect_rows("26002", kCandle, {"C 100.2@99.9"});

  // The intraday exit at the script's exit time, at the price then.
  expect_rows("26003", kCandle, {"C 100.2@100.2"}, std::chrono::seconds(90));
  EXPECT_GE(report("26003", kCandle).find_one()->at("ExitTime").as_string(), "2026.12.28 10:00:40");
  EXPECT_EQ(rows("26002", kCandle), (Rows{"C 100.2@99.9"}));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// The service stopped with a trade open takes it up again from the store.
TEST_F(PatternService, AServiceStartedAgainCarriesOnWithTheOpenTrade) {
  market_day();
  hammer("26000");
  add(script("65a0c0ffee00000000000021", "26000", kCandle, "Hammer"));
  price(26000, 100.2);
  {
    auto service = start();
    expect_rows("26000", kCandle, {"O 100.2"});
    service.signal(SIGTERM);
    ASSERT_EQ(service.wait(std::chrono::seconds(30)), 0);
  }
  // The hammer is still the newest candle: the restarted record knows it armed the open trade.
  auto again = start("again");
  ASSERT_TRUE(eventually([&] { return service_log().find("Cleared 3 old thread reports") != std::string::npos; }));
  price(26000, 103.3);
  expect_rows("26000", kCandle, {"C 100.2@103.3"});
  // Flat again above the hammer's high: no second entry on the same candle.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(rows("26000", kCandle), (Rows{"C 100.2@103.3"}));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(std::chrono::seconds(30)), 0);
}

// Live scripts against the broker stand-in, which the test embeds.
class LivePatternService : public PatternService {
 protected:
  e2e::LiveBroker live_;
  peers::broker_api::Server& broker_ = live_.server();

  LivePatternService() {
    broker_.add_instrument(1, "26000", "NIFTY-EQ");
    broker_.add_instrument(2, "26002", "NIFTY-EQ");
    extra_env_ = live_.env();
    e2e::LiveBroker::store_session(stores_.redis());
  }
  std::vector<peers::broker_api::RecordedRequest> placed() { return live_.placed(); }
};

TEST_F(LivePatternService, OrdersReachTheBrokerAndARefusedEntryDiscontinuesTheScript) {
  market_day();
  hammer("26000");
  hammer("26002");
  const std::string refused = "65a0c0ffee00000000000032";
  add(with(script("65a0c0ffee00000000000031", "26000", kCandle, "Hammer"), "TradeExecution", "Live Trade"));
  add(with(script(refused, "26002", kCandle, "Hammer"), "TradeExecution", "Live Trade"));
  price(26000, 100.2);
  auto service = start();
  expect_rows("26000", kCandle, {"O 100.2"});
  ASSERT_EQ(placed().size(), 1u) << service_log();
  auto entry = nlohmann::json::parse(placed()[0].body);
  EXPECT_EQ(entry["buy_sell"], "BUY");
  EXPECT_EQ(entry["qty"], 25);
  EXPECT_EQ(placed()[0].source_ip, "127.0.0.2");

  // The target: the closing sell is accepted, then the row closes.
  price(26000, 103.3);
  expect_rows("26000", kCandle, {"C 100.2@103.3"});
  ASSERT_EQ(placed().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(placed()[1].body)["buy_sell"], "SELL");

  // The broker refuses the other script's entry (and the router's one retry): nothing is booked
  // and the script is discontinued.
  peers::broker_api::FaultSpec f;
  f.fault = peers::broker_api::Fault::Refuse;
  f.count = 2;
  f.message = "RMS: margin exceeds";
  broker_.inject(peers::broker_api::Endpoint::Place, f);
  price(26002, 100.2);
  ASSERT_TRUE(eventually([&] { return stored(refused).at("Trading") == Value(false); })) << service_log();
  const Document discontinued{{"Activity", "Discontinue Script"}};
  ASSERT_TRUE(eventually([&] { return stores_.db().collection("ClientPanelLog").count_documents(discontinued) >= 1; }));
  auto log = stores_.db().collection("ClientPanelLog").find(discontinued);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("message"), Value("asha_26002_CandlestickPattern__Hammer_"));
  EXPECT_TRUE(
      eventually([&] { return !stores_.redis().exists("DT_asha_26002_CandlestickPattern_" + refused + "_1M"); }));
  EXPECT_EQ(rows("26002", kCandle), Rows{});
  // The session token and the secret key stay out of the service's log and output.
  for (const std::string& text : {service_log(), stores_.log_text("pattern_launcher.out")})
    for (const char* secret : {"tok-asha", "sk-asha"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// A store that drops the connection while the candlestick worker reads a price: the worker's
// thread ends, the monitor records the death and starts it again on the list it had.
class PatternServiceFaults : public PatternService {
 protected:
  PatternServiceFaults() : PatternService({"--sync=never", "--enable-test-commands"}) {}
};

TEST_F(PatternServiceFaults, AKilledWorkerComesBackWithTheScriptsItHadTakenIn) {
  market_day();
  hammer("26000");  // no price yet: the script is not run until the price comes
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 3; })) << stores_.log_text("pattern_launcher.out");
  // A script announced after the start, taken in by the worker.
  const std::string id = "65a0c0ffee00000000000041";
  add(script(id, "26000", kCandle, "Hammer"));
  stores_.redis().set("ASPAD_asha_" + id, R"({"_id": ")" + id +
                                              R"(", "Username": "asha", "TradePattern": "CandlestickPattern", )"
                                              R"("Pattern": "Hammer", "TimeFrame": "1M", "Symbol": "NIFTY-EQ", )"
                                              R"("Token": 26000})");
  ASSERT_TRUE(eventually([&] { return !stores_.redis().exists("ASPAD_asha_" + id); })) << service_log();

  stores_.admin(Document{{"configureFailPoint", "failCommand"},
                         {"mode", "alwaysOn"},
                         {"data", Document{{"failCommands", core::Array{"find"}}, {"closeConnection", true}}}});
  ASSERT_TRUE(eventually([&] {
    return service_log().find("Thread 'CandlestickPattern' has terminated unexpectedly. Restarting...") !=
           std::string::npos;
  })) << service_log();
  stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  ASSERT_TRUE(eventually([&] {
    Document d = thread_report(kCandle);
    return d.contains("EndTime") && d.at("Status") == Value("Running");
  })) << core::to_relaxed_json(thread_report(kCandle));
  EXPECT_FALSE(thread_report(kChart).contains("EndTime"));
  // The engine's own line on the ended loop is in the service's log; the engine has no file.
  EXPECT_NE(service_log().find("Thread  encountered an error: , TradeCandlePattern"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stores_.dir() / "logs" / "pattern_engine.log"));

  // The restarted worker still serves the script: it enters on the breakout.
  price(26000, 100.2);
  expect_rows("26000", kCandle, {"O 100.2"});
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
