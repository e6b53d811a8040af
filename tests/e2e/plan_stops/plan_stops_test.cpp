// The plan, expiry and wallet jobs against the running scalping service: the keys they write are the
// ones the engine acts on, so a paper script stops and its position closes, and a new end date
// reaches the engine.
#include <fmt/format.h>

#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "core/py/py.h"
#include "tests/e2e/harness/harness.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using engine_test::with;

class PlanStops : public ::testing::Test {
 protected:
  e2e::Stores stores_;
  std::string at_ = e2e::utc_text(2026, 12, 28, 10, 0);  // a Monday, inside the NSE session

  testing_support::Process start_service() {
    return stores_.start("BackendExec/scalp_launcher/scalp_launcher", at_,
                         {{"SCALP_LOCK_FILE", (stores_.dir() / "scalp.lock").string()}});
  }
  // Runs a job to its end at the same India moment; its exit status.
  int run_job(const std::string& relative, const std::string& name, std::map<std::string, std::string> env = {}) {
    auto p = stores_.start(relative, at_, std::move(env), name);
    return p.wait(std::chrono::seconds(60));
  }
  // A BUY "Paper Trade" Fixed Target script of asha on its own token and group.
  Document script(const std::string& id, int32_t token, const std::string& group) {
    Document d = engine_test::scalp_doc(id);
    d = with(d, "Token", token);
    d = with(d, "GroupN", group);
    d = with(d, "TradeCount", int32_t{1});
    return d;
  }
  void price(int32_t token, double p, double bid, double ask) {
    stores_.db()
        .collection("LivePrice")
        .update_one(Document{{"_id", token}},
                    Document{{"$set", Document{{"Price", p}, {"BidPrice", bid}, {"AskPrice", ask}}}}, true);
  }
  std::vector<std::string> rows(int32_t token) {
    std::vector<std::string> out;
    for (const auto& d :
         stores_.db().collection("Fixed Target_BUYTradeReport").find(Document{{"Token", std::to_string(token)}})) {
      std::string s = (d.at("Trade") == Value("Open") ? "O " : "C ") + fmt::format("{:g}", d.at("EPrice").number());
      if (d.at("Trade") != Value("Open")) s += fmt::format("@{:g}", core::py::round(d.at("ExitPrice").number(), 2));
      out.push_back(s);
    }
    return out;
  }
  Document stored(const std::string& id) {
    return *stores_.db()
                .collection("NewScalpingScriptDetail")
                .find_one(Document{{"_id", core::ObjectId::from_hex(id)}});
  }
  std::string logs() { return stores_.log_text("trade_execution_SU.log") + stores_.log_text("scalp_launcher.out"); }
};

}  // namespace

TEST_F(PlanStops, TheRunningEngineActsOnTheKeysOfTheExpiryAndPlanJobs) {
  stores_.redis().set("NSE_Open", "True");
  stores_.db().collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  stores_.db()
      .collection("AllotplanData")
      .insert_one(Document{{"Username", "asha"}, {"NumberofScript", int32_t{1}}, {"EndDate", "2027-01-31"}});
  const std::string expired = "65a0c0ffee00000000000041", lapsed = "65a0c0ffee00000000000042",
                    renewed = "65a0c0ffee00000000000043";
  auto scripts = stores_.db().collection("NewScalpingScriptDetail");
  scripts.insert_one(with(with(script(expired, 26000, "1"), "ExpiryDate", "2026-12-27"), "SEDate", "2026-12-28"));
  scripts.insert_one(with(script(renewed, 26002, "3"), "SEDate", "2026-12-28"));
  // Taken after the one above, the plan's only slot is gone: this one stops.
  scripts.insert_one(with(script(lapsed, 26001, "2"), "SEDate", "2026-12-27"));
  for (int32_t t : {26000, 26001, 26002}) price(t, 100.0, 99.95, 100.0);
  auto service = start_service();
  for (int32_t t : {26000, 26001, 26002})
    ASSERT_TRUE(eventually([&] { return rows(t) == std::vector<std::string>{"O 100"}; }, std::chrono::seconds(60)))
        << t << " " << logs();

  // The contract of the first script ended yesterday: its position closes at the bid.
  ASSERT_EQ(run_job("Crons/lapse_sweep/lapse_sweep", "lapse_sweep"), 0) << stores_.log_text("lapse_sweep.out");
  EXPECT_TRUE(eventually([&] { return rows(26000) == std::vector<std::string>{"C 100@99.95"}; })) << logs();
  EXPECT_TRUE(eventually([&] { return !stores_.redis().exists("DT_asha_26000_Fixed Target_1"); }));
  EXPECT_EQ(stored(expired).at("Trading"), Value(false));

  // The plan's one free slot goes to the script ending today; the one that ended yesterday stops.
  ASSERT_EQ(run_job("Crons/PlanExpiry/PlanExpiry", "PlanExpiry"), 0) << stores_.log_text("PlanExpiry.out");
  EXPECT_EQ(stored(renewed).at("SEDate"), Value("2027-01-31"));
  EXPECT_TRUE(eventually([&] { return !stores_.redis().exists("SExp_asha_26002_Fixed Target_3"); })) << logs();
  EXPECT_TRUE(eventually([&] { return rows(26001) == std::vector<std::string>{"C 100@99.95"}; })) << logs();
  EXPECT_TRUE(eventually([&] { return !stores_.redis().exists("DT_asha_26001_Fixed Target_2"); }));
  EXPECT_EQ(stored(lapsed).at("Trading"), Value(false));
  EXPECT_EQ(rows(26002), std::vector<std::string>{"O 100"});
  EXPECT_EQ(stored(renewed).at("Trading"), Value(true));
  service.stop();
}

// The day's billing takes a paper user's wallet below zero; the negative-wallet stop then stops
// the running script through its key.
TEST_F(PlanStops, TheRunningEngineStopsTheScriptOfAnOverdrawnUser) {
  stores_.redis().set("NSE_Open", "True");
  auto db = stores_.db();
  db.collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  db.collection("UserProfile").insert_one(Document{{"Username", "Admin"}});
  db.collection("AdminAddPlan").insert_one(Document{{"Planname", "Gold"}, {"CVNPaperTrade", int32_t{3}}});
  db.collection("walletmanagment")
      .insert_one(Document{{"Username", "asha"},
                           {"Transactiontype", "Deposit"},
                           {"money", int32_t{2}},
                           {"DateTime", "2026.12.01 10:00:00"},
                           {"TotalTrasaction", int32_t{2}},
                           {"TransactionRequest", "Complete"}});
  const std::string id = "65a0c0ffee00000000000051";
  db.collection("NewScalpingScriptDetail").insert_one(with(script(id, 26000, "1"), "SEDate", "2027-01-31"));
  price(26000, 100.0, 99.95, 100.0);
  auto service = start_service();
  ASSERT_TRUE(eventually([&] { return rows(26000) == std::vector<std::string>{"O 100"}; }, std::chrono::seconds(60)))
      << logs();

  ASSERT_EQ(run_job("Crons/wallet_debit/wallet_debit", "wallet_debit",
                    {{"WALLET_DEBIT_LOCK_FILE", (stores_.dir() / "wallet.lock").string()}}),
            0)
      << stores_.log_text("wallet_debit.out");
  auto debit = db.collection("walletmanagment").find_one(Document{{"Transactiontype", "TradePrice"}});
  ASSERT_TRUE(debit.has_value()) << stores_.log_text("wallet_debit.out");
  EXPECT_EQ(debit->at("TotalTrasaction"), Value(-1.0));

  ASSERT_EQ(run_job("Crons/overdraft_halt/overdraft_halt", "overdraft_halt"), 0)
      << stores_.log_text("overdraft_halt.out");
  EXPECT_TRUE(eventually([&] { return rows(26000) == std::vector<std::string>{"C 100@99.95"}; })) << logs();
  EXPECT_TRUE(eventually([&] { return !stores_.redis().exists("DT_asha_26000_Fixed Target_1"); }));
  EXPECT_EQ(stored(id).at("Trading"), Value(false));
  service.stop();
}
