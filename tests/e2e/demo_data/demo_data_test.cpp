// The main job's sample data as it seeds it, at Monday 10:00 India time with the store on the
// same clock: the admin credential holds both what the feed reads and what the login job reads,
// across a second run of the job; the charting signal of the day reaches the sample user through
// the charting views and trades on paper to its target, and the next run's signal trades again.
#include <signal.h>

#include "peers/broker_login/broker_login.h"
#include "tests/e2e/harness/harness.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using namespace std::chrono_literals;

const std::string kAt = e2e::utc_text(2026, 12, 28, 10, 0);
const std::string kPassword = "demo \"pass\" \\ word";
const std::string kSecret = "12345678901234567890";

std::string store_clock() {
  std::string iso = kAt;
  iso[10] = 'T';
  return "--clock=start:" + iso + "Z";
}

class DemoData : public ::testing::Test {
 protected:
  e2e::Stores stores_{{"--sync=never", store_clock()}};

  // A program with arguments on the run's clock; its exit status.
  int run(const std::string& program, std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
    auto env = stores_.env();
    env["TZ"] = "UTC";
    for (auto& [k, v] : testing_support::faketime_env("@" + kAt)) env[k] = v;
    for (auto& [k, v] : extra) env[k] = v;
    args.insert(args.begin(), e2e::program(program).string());
    auto log = stores_.dir() / "logs" / (std::filesystem::path(program).filename().string() + ".out");
    return testing_support::Process(args, env, log).wait(60s);
  }
  int seed() { return run("peers/demo_market/demo_market", {"seed"}); }
  int seed_credential() {
    return run("peers/broker_login/broker_login", {"seed-credential", "--user", "ADMIN1"},
               {{"BROKER_LOGIN_STANDIN_PASSWORD", kPassword}, {"BROKER_LOGIN_STANDIN_SECRET", kSecret}});
  }
  void price(double p) {
    stores_.db()
        .collection("LivePrice")
        .update_one(Document{{"_id", int32_t{26000}}}, Document{{"$set", Document{{"Price", p}}}}, true);
  }
  std::vector<Document> trades() {
    core::mongo::FindOptions by_entry;
    by_entry.sort = Document{{"_id", 1}};
    return stores_.db().collection("ChartingTradeReport").find(Document{{"Username", "demo1"}}, by_entry);
  }
};

TEST_F(DemoData, TheAdminCredentialHoldsTheFeedsAndTheLoginJobsFieldsAcrossRuns) {
  ASSERT_EQ(seed(), 0) << stores_.log_text("demo_market.out");
  ASSERT_EQ(seed_credential(), 0) << stores_.log_text("broker_login.out");
  // The next run of the main job seeds again before the credential.
  ASSERT_EQ(seed(), 0);
  ASSERT_EQ(seed_credential(), 0);
  auto creds = stores_.db().collection("BrokerCredential").find(Document{{"PanelUser", "Admin"}});
  ASSERT_EQ(creds.size(), 1u);
  const Document& c = creds[0];
  EXPECT_EQ(c.at("username"), Value("ADMIN1"));
  EXPECT_EQ(c.at("api_key"), Value("demo-key"));
  EXPECT_EQ(c.at("Password"), Value(kPassword));
  EXPECT_EQ(c.at("DOB"), Value(peers::broker_login::base32(kSecret)));
  EXPECT_EQ(stores_.log_text("broker_login.out").find(kPassword), std::string::npos);
}

TEST_F(DemoData, TheChartingSignalOfTheDayTradesOnPaperForTheSampleUserOnEachRun) {
  ASSERT_EQ(seed(), 0) << stores_.log_text("demo_market.out");
  price(24500);
  stores_.redis().set("NSE_Open", "True");
  ASSERT_EQ(run("BackendExec/graph_lists/graph_lists", {}), 0) << stores_.log_text("graph_lists.out");

  auto rows = stores_.db().collection("ChartingTradesView").find();
  ASSERT_EQ(rows.size(), 1u);
  for (auto [field, want] : std::vector<std::pair<const char*, Value>>{{"Username", Value("demo1")},
                                                                       {"TSymbol", Value("NIFTY26DECFUT")},
                                                                       {"TType", Value("BUY")},
                                                                       {"Segment", Value("NSE_Future")},
                                                                       {"Status", Value("Off")}}) {
    SCOPED_TRACE(field);
    EXPECT_EQ(rows[0].at(field), want);
  }
  EXPECT_EQ(rows[0].at("Lot").number(), 50);
  EXPECT_EQ(rows[0].at("Target").number(), 24510);
  EXPECT_EQ(rows[0].at("SL").number(), 24490);

  auto service = stores_.start("BackendExec/signal_launcher/signal_launcher", kAt,
                               {{"CHARTING_LOCK_FILE", (stores_.dir() / "charting.lock").string()}});
  auto log = [&] { return stores_.log_text("charting_platform.log") + stores_.log_text("signal_launcher.out"); };
  ASSERT_TRUE(eventually([&] { return trades().size() == 1; }, 60s)) << log();
  EXPECT_EQ(trades()[0].at("Trade"), Value("Open"));
  EXPECT_EQ(trades()[0].at("TradeMode"), Value("PaperTrade"));
  EXPECT_EQ(trades()[0].at("Quantity").number(), 50);
  price(24511);
  ASSERT_TRUE(eventually([&] { return trades()[0].at("Trade") == Value("Close"); }, 60s)) << log();
  EXPECT_EQ(trades()[0].at("ExitPrice").number(), 24511);

  // The next run seeds a fresh signal of the day: one of them, trading again.
  price(24500);
  ASSERT_EQ(seed(), 0);
  EXPECT_EQ(stores_.db().collection("ChartingPlatform").count_documents(Document{{"Uid", "DEMO-TREND"}}), 1);
  ASSERT_TRUE(eventually([&] { return trades().size() == 2; }, 60s)) << log();
  EXPECT_EQ(trades()[1].at("Trade"), Value("Open"));

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(30s), 0) << log();
}

}  // namespace
