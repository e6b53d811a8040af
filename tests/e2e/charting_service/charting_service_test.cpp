// The charting service as operators run it: one instance at a time, its two reported threads, a
// clean stop on SIGINT; and a service killed in the middle of a live entry, started again, which
// sends nothing twice and leaves only the order whose answer was lost marked unknown.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "core/py/py.h"
#include "peers/broker_api/broker_api.h"
#include "tests/e2e/harness/harness.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;

const core::ObjectId kSignal = core::ObjectId::from_hex("65b0c0ffee00000000000001");

// A BUY entry row of the trades view for one user, on token 26000 of NFO.
Document entry_row(const std::string& user) {
  return Document{{"Username", user},          {"Segment", "NSE_Future"}, {"TSymbol", "NIFTY26DECFUT"},
                  {"Token", "26000"},          {"CPrice", 100.0},         {"Target", 110.0},
                  {"SL", 95.0},                {"Lot", int32_t{50}},      {"TType", "BUY"},
                  {"Chartid", kSignal},        {"StrategyTag", "S1"},     {"Planname", "Gold"},
                  {"Exchange", "NFO"},         {"DayExittime", "15:00:00"}, {"Status", "Off"},
                  {"MaxProfit", int32_t{0}},   {"MaxLoss", int32_t{0}},   {"PaperPnL", Value()},
                  {"LivePnL", Value()},        {"DataSource", "TV"},      {"ExitDay", "Intraday"},
                  {"Expirydate", "2026-12-31"}, {"TradeOpen", int32_t{0}}, {"PerdayTrade", int32_t{0}},
                  {"RunningTrade", int32_t{5}}, {"TradeCount", int32_t{5}}};
}

class ChartingService : public ::testing::Test {
 protected:
  e2e::Stores stores_;
  std::string lock_ = (stores_.dir() / "charting.lock").string();
  std::string at_ = e2e::utc_text(2026, 12, 28, 10, 0);  // a Monday, inside the NFO session
  testing_support::TempDir pki_dir_;
  peers::broker_api::Server broker_{[this] {
    peers::broker_api::Server::Options o;
    o.pki = peers::broker_api::make_test_pki(pki_dir_.path());
    return o;
  }()};

  ChartingService() {
    broker_.add_instrument(1, "26000", "NIFTY26DECFUT");
    stores_.redis().set("NSE_Open", "True");
  }

  testing_support::Process start(const std::string& log_name = "signal_launcher") {
    std::string host = "127.0.0.1:" + std::to_string(broker_.port());
    std::map<std::string, std::string> env{{"CHARTING_LOCK_FILE", lock_},
                                           {"BAJAJ_ORDER_HOST", host},
                                           {"BAJAJ_SCRIP_HOST", host},
                                           {"BAJAJ_CA_FILE", (pki_dir_.path() / "ca.pem").string()}};
    return stores_.start("BackendExec/signal_launcher/signal_launcher", at_, env, log_name);
  }
  std::string service_log() { return stores_.log_text("charting_platform.log"); }
  int64_t count(const std::string& c, const Document& f = {}) { return stores_.db().collection(c).count_documents(f); }
  int64_t running_threads() { return count("ThreadReport12", Document{{"Status", "Running"}}); }

  // The trades view yields the staged rows of one signal while it is trading.
  void signal_for(const std::vector<std::string>& users) {
    auto& db = stores_.db();
    db.collection("ChartingPlatform").insert_one(Document{{"_id", kSignal}, {"Trading", true}});
    for (auto& u : users) db.collection("e2e_rows").insert_one(entry_row(u));
    db.run_command(Document{{"create", "ChartingTradesView"},
                            {"viewOn", "e2e_rows"},
                            {"pipeline", core::Array{Value(Document{{"$project", Document{{"_id", int32_t{0}}}}})}}});
    db.collection("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 100.0}});
  }
  void session(const std::string& user) {
    stores_.redis().set("BS_" + user, "{'SessId': 'tok-" + user + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user +
                                          "', 'Secret_key': 'sk-" + user + "', 'IPaddress': '127.0.0.2'}");
  }
  std::vector<peers::broker_api::RecordedRequest> placed() {
    std::vector<peers::broker_api::RecordedRequest> out;
    for (auto& q : broker_.requests())
      if (q.method == "POST" && q.target.rfind("/api/orders/regular", 0) == 0) out.push_back(q);
    return out;
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ChartingService, RunsOneInstanceWithTwoReportedThreadsAndStopsCleanlyOnSigint) {
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 2; })) << stores_.log_text("signal_launcher.out");
  for (const char* name : {"ChartingAdmin", "ThreadMonitor"})
    EXPECT_EQ(count("ThreadReport12", Document{{"ThreadName", name}}), 1) << name;

  auto second = start("second");
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(stores_.log_text("second.out").find("Lock file " + lock_ + " exists. Another instance may be running. Exiting."),
            std::string::npos);

  service.signal(SIGINT);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  std::string log = service_log();
  size_t down = log.find("Shutdown signal received. Exiting.");
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_NE(log.find("Script finished, lock file removed.", down == std::string::npos ? 0 : down), std::string::npos);
  EXPECT_NE(log.find("Cleared 0 old thread reports from MongoDB."), std::string::npos);
  EXPECT_NE(log.find("- signal_runner - INFO - [ChartingAdmin] - ChartingAdmin concurrent v3 started"), std::string::npos)
      << log;
}

TEST_F(ChartingService, AKilledServiceDoesNotLockOutTheNextStart) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 2; }));
  first.signal(SIGKILL);
  first.wait();
  ASSERT_TRUE(std::filesystem::exists(lock_));
  auto next = start("next");
  ASSERT_TRUE(eventually([&] { return service_log().find("Cleared 2 old thread reports from MongoDB.") != std::string::npos; }))
      << stores_.log_text("next.out");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(std::chrono::seconds(30)), 0);
}

// The store cannot be reached at start: a CRITICAL line and a failure status, no thread started.
TEST_F(ChartingService, AStartOnAnUnreachableStoreEndsWithAFailureStatus) {
  std::string host = "127.0.0.1:" + std::to_string(broker_.port());
  auto service = stores_.start("BackendExec/signal_launcher/signal_launcher", at_,
                               {{"CHARTING_LOCK_FILE", lock_}, {"MONGO_PORT", "1"}}, "unreachable");
  int status = service.wait(std::chrono::seconds(120));
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  std::string log = service_log();
  EXPECT_NE(log.find("CRITICAL"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(lock_));
}

// One signal for a live and a paper user; the service is killed while the broker holds the live
// entry's answer, and started again.
TEST_F(ChartingService, AServiceKilledInsideALiveEntrySendsNothingTwiceAndMarksOnlyThatOrderUnknown) {
  session("asha");
  signal_for({"asha", "ravi"});
  peers::broker_api::FaultSpec f;
  f.fault = peers::broker_api::Fault::LoseAnswer;
  f.count = 1;
  f.stall = std::chrono::seconds(300);
  broker_.inject(peers::broker_api::Endpoint::Place, f);
  {
    auto first = start();
    ASSERT_TRUE(eventually([&] { return placed().size() == 1; })) << service_log();
    first.signal(SIGKILL);
    first.wait();
  }
  auto again = start("again");
  auto claims = stores_.db().collection("processed_charting_signals");
  ASSERT_TRUE(eventually(
      [&] {
        return claims.count_documents(Document{{"username", "asha"}, {"status", "UNKNOWN"}}) == 1 &&
               claims.count_documents(Document{{"username", "ravi"}, {"status", "COMPLETED"}}) == 1;
      },
      std::chrono::seconds(60)))
      << service_log();
  // A few more passes over the same rows change nothing.
  int64_t passes = count("ChartingExecutionLog");
  ASSERT_TRUE(eventually([&] { return count("ChartingExecutionLog") >= passes + 4; }, std::chrono::seconds(60)));

  EXPECT_EQ(placed().size(), 1u);
  auto body = nlohmann::json::parse(placed().at(0).body);
  EXPECT_EQ(body["buy_sell"], "BUY");
  EXPECT_EQ(placed().at(0).source_ip, "127.0.0.2");
  EXPECT_EQ(claims.count_documents(Document{{"status", Document{{"$nin", core::Array{Value("COMPLETED"), Value("UNKNOWN")}}}}}), 0)
      << service_log();
  EXPECT_EQ(claims.count_documents(Document{{"status", "UNKNOWN"}}), 1);
  EXPECT_EQ(count("ChartingTradeReport", Document{{"Username", "ravi"}}), 1);
  EXPECT_LE(count("ChartingTradeReport", Document{{"Username", "asha"}}), 1);
  EXPECT_EQ(count("PaperTradeRecord"), 1);
  EXPECT_LE(count("LiveTradeRecord"), 1);
  std::string log = service_log();
  EXPECT_EQ(occurrences(log, "Order outcome unknown for trade"), 1u) << log;
  for (const char* secret : {"tok-asha", "sk-asha"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

}  // namespace
