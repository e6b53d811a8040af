// The scalping service as operators run it: one instance at a time, supervised workers with
// their thread reports, a clean stop on SIGTERM; and the service trading: paper scripts of every
// target selection on a price path, live orders at the broker stand-in, the control keys, a
// worker restarted after a store failure, and a restart in the middle of a ladder.
#include <signal.h>

#include <fmt/format.h>

#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "core/py/py.h"
#include "peers/broker_api/broker_api.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/live_broker.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using engine_test::with;
using Rows = std::vector<std::string>;

class ScalpService : public ::testing::Test {
 protected:
  explicit ScalpService(std::vector<std::string> docstore_args = {"--sync=never"})
      : stores_(std::move(docstore_args)) {}

  e2e::Stores stores_;
  std::string lock_ = (stores_.dir() / "scalp.lock").string();
  std::string at_ = e2e::utc_text(2026, 12, 28, 10, 0);  // a Monday, inside the NSE session
  std::map<std::string, std::string> extra_env_;

  testing_support::Process start(const std::string& log_name = "scalp_launcher") {
    auto env = extra_env_;
    env["SCALP_LOCK_FILE"] = lock_;
    return stores_.start("BackendExec/scalp_launcher/scalp_launcher", at_, env, log_name);
  }
  int64_t running_threads() {
    return stores_.db().collection("ThreadReport").count_documents(Document{{"Status", "Running"}});
  }
  std::string service_log() { return stores_.log_text("trade_execution_SU.log"); }

  // A market day with the user's plan running.
  void market_day() {
    stores_.redis().set("NSE_Open", "True");
    stores_.db().collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  }
  // A BUY "Paper Trade" script of asha, one cycle a day, on its own token.
  static Document script(const std::string& id, int32_t token, const std::string& selection) {
    Document d = engine_test::scalp_doc(id);
    d = with(d, "Token", token);
    d = with(d, "Targetselection", selection);
    d = with(d, "TradeCount", int32_t{1});
    d = with(d, "Incrementvalue", int32_t{1});
    return d;
  }
  void add(const Document& d) { stores_.db().collection("NewScalpingScriptDetail").insert_one(d); }
  void price(int32_t token, double p, double bid, double ask) {
    stores_.db()
        .collection("LivePrice")
        .update_one(Document{{"_id", token}},
                    Document{{"$set", Document{{"Price", p}, {"BidPrice", bid}, {"AskPrice", ask}}}}, true);
  }
  core::mongo::Collection report(const std::string& selection) {
    return stores_.db().collection(selection + "_BUYTradeReport");
  }
  // The script's trade-report rows in store order: "O <EPrice>x<Quantity>", "C ...@<ExitPrice>".
  Rows rows(const std::string& selection, int32_t token) {
    Rows out;
    for (const auto& d : report(selection).find(Document{{"Token", std::to_string(token)}})) {
      std::string s =
          (d.at("Trade") == Value("Open") ? "O " : "C ") +
          fmt::format("{:g}x{}", core::py::round(d.at("EPrice").number(), 2), core::py::str(d.at("Quantity")));
      if (d.at("Trade") != Value("Open")) s += fmt::format("@{:g}", core::py::round(d.at("ExitPrice").number(), 2));
      out.push_back(s);
    }
    return out;
  }
  // Waits until the script's rows are `want`; the failure message shows what they were.
  void expect_rows(const std::string& selection, int32_t token, const Rows& want) {
    bool ok = eventually([&] { return rows(selection, token) == want; });
    EXPECT_TRUE(ok) << selection << " rows: " << ::testing::PrintToString(rows(selection, token)) << " want "
                    << ::testing::PrintToString(want) << "\n"
                    << service_log() << stores_.log_text("scalp_launcher.out");
  }
  Document stored(const std::string& id) {
    return *stores_.db()
                .collection("NewScalpingScriptDetail")
                .find_one(Document{{"_id", core::ObjectId::from_hex(id)}});
  }
  Document thread_report(const std::string& name) {
    return *stores_.db().collection("ThreadReport").find_one(Document{{"ThreadName", name}});
  }
};

TEST_F(ScalpService, RunsOneInstanceWithSixReportedThreadsAndStopsCleanlyOnSigterm) {
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 6; })) << stores_.log_text("scalp_launcher.out");
  for (const char* name : {"Single", "FixedTarget", "AvreageTarget", "EntryWiseTarget", "EntryWiseSL", "ThreadMonitor"})
    EXPECT_EQ(stores_.db().collection("ThreadReport").count_documents(Document{{"ThreadName", name}}), 1) << name;

  auto second = start("second");
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(
      stores_.log_text("second.out").find("Lock file " + lock_ + " exists. Another instance may be running. Exiting."),
      std::string::npos);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  std::string log = service_log();
  EXPECT_NE(log.find("Shutdown signal received. Exiting."), std::string::npos) << log;
  EXPECT_NE(log.find("Script finished, lock file removed."), std::string::npos);
  EXPECT_NE(log.find("Cleared 0 old thread reports from MongoDB."), std::string::npos);
}

TEST_F(ScalpService, AKilledServiceDoesNotLockOutTheNextStart) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 6; }));
  first.signal(SIGKILL);
  first.wait();
  ASSERT_TRUE(std::filesystem::exists(lock_));
  auto next = start("next");
  ASSERT_TRUE(eventually([&] {
    return service_log().find("Cleared 6 old thread reports from MongoDB.") != std::string::npos;
  })) << stores_.log_text("next.out");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(std::chrono::seconds(30)), 0);
}

// One paper script per target selection, each on its own token and price path, all traded by
// the one service at once.
TEST_F(ScalpService, PaperScriptsOfEveryTargetSelectionEnterAndExitOnTheirPricePaths) {
  market_day();
  // Fixed: 10 points to the target, re-entries 5 points apart, entries of 50, 100, 150.
  add(with(script("65a0c0ffee00000000000011", 26001, "Fixed Target"), "RepeatationCount", int32_t{3}));
  add(with(script("65a0c0ffee00000000000012", 26002, "Average Target"), "RepeatationCount", int32_t{3}));
  add(with(script("65a0c0ffee00000000000013", 26003, "Entry Wise Target"), "RepeatationCount", int32_t{4}));
  // Reverse: adds 1 point up, stops 1 point down; the final target far away.
  Document rev = script("65a0c0ffee00000000000014", 26004, "Entry Wise SL");
  for (auto& [k, v] : std::vector<std::pair<std::string, Value>>{
           {"Booking Point", 1.0}, {"Re-entry Point", 1.0}, {"RepeatationCount", int32_t{4}}, {"FinalTarget", 1000.0}})
    rev = with(rev, k, v);
  add(rev);
  // Three targets 1, 2 and 3 points away, stop 2 points away, legs of 50, 100, 150.
  Document single = script("65a0c0ffee00000000000015", 26005, "Single");
  for (auto& [k, v] : std::vector<std::pair<std::string, Value>>{{"PositionType", "Single"},
                                                                 {"Booking Point", 1.0},
                                                                 {"Re-entry Point", 2.0},
                                                                 {"Booking Point2", 2.0},
                                                                 {"Booking Point3", 3.0},
                                                                 {"Quantity2", int32_t{2}},
                                                                 {"Quantity3", int32_t{3}}})
    single = with(single, k, v);
  add(single);
  for (int32_t t = 26001; t <= 26005; ++t) price(t, 100.0, 99.95, 100.0);

  auto service = start();
  expect_rows("Fixed Target", 26001, {"O 100x50"});
  expect_rows("Average Target", 26002, {"O 100x50"});
  expect_rows("Entry Wise Target", 26003, {"O 100x50"});
  expect_rows("Entry Wise SL", 26004, {"O 100x50"});
  expect_rows("Single", 26005, {"O 100x50", "O 100x100", "O 100x150"});
  EXPECT_EQ(report("Fixed Target").find_one({})->at("Target"), Value(110.0));

  // The ladders add one level; the first target of the three-target position is reached.
  for (int32_t t : {26001, 26002, 26003}) price(t, 94.9, 94.85, 94.95);
  price(26004, 101.5, 101.45, 101.55);
  price(26005, 101.0, 101.0, 101.05);
  expect_rows("Fixed Target", 26001, {"O 100x50", "O 95x100"});
  expect_rows("Average Target", 26002, {"O 100x50", "O 95x100"});
  expect_rows("Entry Wise Target", 26003, {"O 100x50", "O 95x100"});
  expect_rows("Entry Wise SL", 26004, {"O 100x50", "O 101x100"});
  expect_rows("Single", 26005, {"C 100x50@101", "O 100x100", "O 100x150"});

  // 107: above the average target (106.67) and the newest entry-wise target (105), below the
  // fixed target (110). The reverse ladder falls through both stops; the position's stop is hit.
  for (int32_t t : {26001, 26002, 26003}) price(t, 107.0, 107.0, 107.05);
  price(26004, 98.5, 98.4, 98.45);
  price(26005, 97.0, 97.0, 97.05);
  expect_rows("Average Target", 26002, {"C 100x50@107", "C 95x100@107"});
  expect_rows("Entry Wise Target", 26003, {"O 100x50", "C 95x100@107"});
  expect_rows("Entry Wise SL", 26004, {"C 100x50@98.45", "C 101x100@98.45"});
  expect_rows("Single", 26005, {"C 100x50@101", "C 100x100@97", "C 100x150@97"});
  EXPECT_EQ(rows("Fixed Target", 26001), (Rows{"O 100x50", "O 95x100"}));

  // The fixed target: every entry closes together.
  price(26001, 110.0, 110.0, 110.05);
  expect_rows("Fixed Target", 26001, {"C 100x50@110", "C 95x100@110"});
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// The service stopped in the middle of a ladder takes it up again from the store.
TEST_F(ScalpService, AServiceStartedAgainCarriesOnWithTheLadderItLeft) {
  market_day();
  add(with(script("65a0c0ffee00000000000021", 26001, "Fixed Target"), "RepeatationCount", int32_t{3}));
  price(26001, 100.0, 99.95, 100.0);
  {
    auto service = start();
    expect_rows("Fixed Target", 26001, {"O 100x50"});
    price(26001, 94.9, 94.85, 94.95);
    expect_rows("Fixed Target", 26001, {"O 100x50", "O 95x100"});
    service.signal(SIGTERM);
    ASSERT_EQ(service.wait(std::chrono::seconds(30)), 0);
  }
  auto again = start("again");
  ASSERT_TRUE(eventually([&] { return service_log().find("Cleared 6 old thread reports") != std::string::npos; }));
  // The next level with the next size, then the target of the first entry for all three.
  price(26001, 89.0, 88.95, 89.05);
  expect_rows("Fixed Target", 26001, {"O 100x50", "O 95x100", "O 90x150"});
  price(26001, 110.0, 110.0, 110.05);
  expect_rows("Fixed Target", 26001, {"C 100x50@110", "C 95x100@110", "C 90x150@110"});
}

TEST_F(ScalpService, ControlKeysActOnARunningScript) {
  market_day();
  const std::string id = "65a0c0ffee00000000000031";
  add(with(script(id, 26000, "Fixed Target"), "TradeCount", int32_t{5}));
  price(26000, 100.0, 99.95, 100.0);
  auto service = start();
  expect_rows("Fixed Target", 26000, {"O 100x50"});
  const std::string key = "asha_26000_Fixed Target_1";
  auto& r = stores_.redis();

  // New settings: the next entry's target is 20 points away.
  r.set("US_" + key, "{'Booking Point': 20, 'TradeCount': 5}");
  ASSERT_TRUE(eventually([&] { return stored(id).at("Booking Point") == Value(20.0); })) << service_log();
  EXPECT_FALSE(r.exists("US_" + key));

  // Discontinue: the position is exited at the bid and the script stops trading.
  r.set("DT_" + key, "{'Trading': False}");
  expect_rows("Fixed Target", 26000, {"C 100x50@99.95"});
  EXPECT_TRUE(eventually([&] { return stored(id).at("Trading") == Value(false); }));
  EXPECT_FALSE(r.exists("DT_" + key));

  // Continue: trading again, a new cycle with the new target.
  r.set("CT_" + key, "{'Trading': True}");
  expect_rows("Fixed Target", 26000, {"C 100x50@99.95", "O 100x50"});
  EXPECT_EQ(stored(id).at("Trading"), Value(true));
  EXPECT_EQ(report("Fixed Target").find(Document{{"Trade", "Open"}}).at(0).at("Target"), Value(120.0));

  // Square off: the position closes and the script and its rows are deleted.
  price(26000, 101.0, 100.95, 101.0);
  r.set("SO_" + key, "{'Trading': False}");
  expect_rows("Fixed Target", 26000, {"C 100x50@99.95", "C 100x50@100.95"});
  EXPECT_TRUE(eventually([&] { return stored(id).at("DeleteSignal") == Value(true); }));
  EXPECT_EQ(report("Fixed Target").count_documents(Document{{"DeleteSignal", false}}), 0);
  EXPECT_FALSE(r.exists("SO_" + key));
}

// Live scripts against the broker stand-in, which the test embeds.
class LiveScalpService : public ScalpService {
 protected:
  e2e::LiveBroker live_;
  peers::broker_api::Server& broker_ = live_.server();

  LiveScalpService() {
    broker_.add_instrument(1, "26000", "NIFTY26DECFUT");
    extra_env_ = live_.env();
    e2e::LiveBroker::store_session(stores_.redis());
  }
  std::vector<peers::broker_api::RecordedRequest> placed() { return live_.placed(); }
};

TEST_F(LiveScalpService, OrdersReachTheBrokerFromTheUsersAddressAndARefusalDiscontinuesTheScript) {
  market_day();
  const std::string id = "65a0c0ffee00000000000041";
  add(with(with(script(id, 26000, "Fixed Target"), "TradeExecution", "Live Trade"), "RepeatationCount", int32_t{3}));
  price(26000, 100.0, 99.95, 100.0);
  auto service = start();

  expect_rows("Fixed Target", 26000, {"O 100x50"});
  auto orders = placed();
  ASSERT_EQ(orders.size(), 1u) << service_log();
  EXPECT_EQ(orders[0].source_ip, "127.0.0.2");
  EXPECT_EQ(orders[0].token, "tok-asha");
  auto body = nlohmann::json::parse(orders[0].body);
  EXPECT_EQ(body["buy_sell"], "BUY");
  EXPECT_EQ(body["qty"], 50);

  // The broker refuses the re-entry (and the router's one retry): the script is discontinued and
  // what it holds is exited at the broker.
  peers::broker_api::FaultSpec f;
  f.fault = peers::broker_api::Fault::Refuse;
  f.count = 2;
  f.message = "RMS: margin exceeds";
  broker_.inject(peers::broker_api::Endpoint::Place, f);
  price(26000, 94.9, 94.85, 94.95);
  expect_rows("Fixed Target", 26000, {"C 100x50@94.85"});
  EXPECT_TRUE(eventually([&] { return stored(id).at("Trading") == Value(false); }));
  // The refusal path writes Trading false, then the activity entry, then applies (and consumes)
  // the discontinue key: each is awaited in that order.
  const Document discontinued{{"Activity", "Discontinue Script"}};
  ASSERT_TRUE(eventually([&] { return stores_.db().collection("ClientPanelLog").count_documents(discontinued) >= 1; }));
  auto log = stores_.db().collection("ClientPanelLog").find(discontinued);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].at("message"), Value("asha_26000_Fixed Target_1"));
  EXPECT_TRUE(eventually([&] { return !stores_.redis().exists("DT_asha_26000_Fixed Target_1"); }));
  ASSERT_TRUE(eventually([&] { return placed().size() == 4; })) << placed().size();
  auto exit = nlohmann::json::parse(placed().back().body);
  EXPECT_EQ(exit["buy_sell"], "SELL");
  EXPECT_EQ(exit["qty"], 50);
  EXPECT_EQ(placed().back().source_ip, "127.0.0.2");
  // Nothing more is sent for the discontinued script.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(placed().size(), 4u);
  // The session token and the secret key stay out of the service's log and output.
  for (const std::string& text : {service_log(), stores_.log_text("scalp_launcher.out")})
    for (const char* secret : {"tok-asha", "sk-asha"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// A store that drops the connection while a worker takes in a new script: the worker's thread
// ends, the monitor records the death and starts it again.
class ScalpServiceFaults : public ScalpService {
 protected:
  ScalpServiceFaults() : ScalpService({"--sync=never", "--enable-test-commands"}) {}
};

TEST_F(ScalpServiceFaults, AWorkerEndedByAStoreFailureIsRestartedAndItsReportSaysSo) {
  market_day();
  stores_.redis().set("ASTFTS_asha", R"({"_id": "65a0c0ffee00000000000051", "Username": "asha"})");
  stores_.admin(Document{{"configureFailPoint", "failCommand"},
                         {"mode", "alwaysOn"},
                         {"data", Document{{"failCommands", core::Array{"find"}}, {"closeConnection", true}}}});
  auto service = start();
  ASSERT_TRUE(eventually([&] {
    return service_log().find("Thread 'FixedTarget' has terminated unexpectedly. Restarting...") != std::string::npos;
  })) << service_log();
  stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  // The monitor logs the restart before it writes the death and then the new start: wait for the
  // report of the restart itself, not for the count, which the old "Running" already makes six.
  ASSERT_TRUE(eventually([&] {
    Document d = thread_report("FixedTarget");
    return d.contains("EndTime") && d.at("Status") == Value("Running");
  })) << core::to_relaxed_json(thread_report("FixedTarget"));
  EXPECT_EQ(running_threads(), 6);
  Document fixed = thread_report("FixedTarget");
  EXPECT_EQ(fixed.at("Status"), Value("Running"));
  ASSERT_TRUE(fixed.contains("EndTime"));
  EXPECT_TRUE(fixed.at("StartTime").as_datetime() >= fixed.at("EndTime").as_datetime());
  for (const char* name : {"Single", "AvreageTarget", "EntryWiseTarget", "EntryWiseSL"})
    EXPECT_FALSE(thread_report(name).contains("EndTime")) << name;
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
