// The Golden service as operators run it: the views installed, then the launcher at India 09:20
// on a Monday against docstore (its clock at the same instant), redis-server and the broker
// stand-in; a paper and a live script trade a position lot by lot along their ladder, close at
// the exit time, meet a refused sale and a square-off, and an executor ended by a store failure
// is back within the monitor's period.
#include <signal.h>

#include "BackendExec/script_models/testing/documents.h"
#include "core/py/py.h"
#include "peers/broker_api/broker_api.h"
#include "tests/e2e/harness/harness.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;

const char* kTrades = "MomentumPicker_TradeReport";
const char* kScripts = "GoldenStretegyScriptDetail";

class GoldenService : public ::testing::Test {
 protected:
  GoldenService() {
    peers::broker_api::Server::Options o;
    o.pki = pki_;
    broker_ = std::make_unique<peers::broker_api::Server>(o);
    set_clock(9, 20);
    // NIFTY at 24510: weekly contracts of 2026-12-31 from 24000 to 25000, each priced at 120.
    std::vector<Document> master, prices{Document{{"_id", int32_t{26000}}, {"Price", 24510.0}}};
    int32_t token = 40000;
    for (int strike = 24000; strike <= 25000; strike += 50)
      for (const char* o : {"CE", "PE"}) {
        const std::string sym = "NIFTY31DEC" + std::to_string(strike) + o;
        master.push_back(Document{{"Symbol", "NIFTY"},
                                  {"Expiry Date", "2026-12-31"},
                                  {"Lot Size", "75"},
                                  {"Strike Price", std::to_string(strike)},
                                  {"Option Type", o},
                                  {"Token", std::to_string(token)},
                                  {"Trading Symbol", sym},
                                  {"Instrument Type", "OPTIDX"}});
        broker_->add_instrument(1, std::to_string(token), sym);
        prices.push_back(Document{{"_id", token}, {"Price", 120.0}});
        ++token;
      }
    db().collection("Raroduviru_NFO").insert_many(master);
    db().collection("LivePrice").insert_many(prices);
    auto views = stores_.start("BackendExec/reversal_views/reversal_views", {}, env(), "reversal_views");
    EXPECT_EQ(views.wait(std::chrono::seconds(60)), 0) << stores_.log_text("reversal_views.out");
    stores_.redis().set("NSE_Open", "True");
  }

  void set_clock(int h, int m) {
    auto t = core::clock::from_india(2026, 12, 28, h, m, 0);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    stores_.admin(Document{{"setClock", Value(core::DateTime{ms})}, {"mode", "fixed"}});
  }
  std::map<std::string, std::string> env() const {
    const std::string host = "127.0.0.1:" + std::to_string(broker_->port());
    return {{"BAJAJ_ORDER_HOST", host}, {"BAJAJ_SCRIP_HOST", host}, {"BAJAJ_CA_FILE", pki_.ca_cert.string()}};
  }
  testing_support::Process start() {
    return stores_.start("BackendExec/reversal_launcher/reversal_launcher", e2e::utc_text(2026, 12, 28, 9, 20), env(),
                         "reversal_launcher");
  }
  std::string out() { return stores_.log_text("reversal_launcher.out"); }
  core::mongo::Database& db() { return stores_.db(); }

  // The shared Golden script, trading on Mondays only.
  static Document script(const std::string& user, const char* mode) {
    return script_test::with(script_test::golden_script_doc(user, mode), "WorkingDay", core::Array{Value("Monday")});
  }
  void add(const std::string& user, const char* mode) {
    db().collection(kScripts).insert_one(script(user, mode));
    if (std::string(mode) == "Live Trade")
      stores_.redis().set("BS_" + user, "{'SessId': 'tok-" + user + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user +
                                            "', 'Secret_key': 'sk-" + user + "', 'IPaddress': '127.0.0.1'}");
  }
  std::vector<Document> trades(const std::string& user) {
    return db().collection(kTrades).find(Document{{"Username", user}});
  }
  std::optional<Document> open_trade(const std::string& user) {
    return db().collection(kTrades).find_one(Document{{"Username", user}, {"Trade", "Open"}});
  }
  void price_of(const Value& token, double p) {
    db().collection("LivePrice")
        .update_one(Document{{"_id", int32_t(core::py::to_int(token.as_string()))}},
                    Document{{"$set", Value(Document{{"Price", p}})}});
  }
  // Waits for the user's open trade to satisfy pred.
  bool open_trade_is(const std::string& user, const std::function<bool(const Document&)>& pred) {
    return eventually([&] {
      auto t = open_trade(user);
      return t && pred(*t);
    });
  }
  size_t sales() {
    size_t n = 0;
    for (auto& q : broker_->requests())
      if (q.method == "POST" && q.target.rfind("/api/orders", 0) == 0 && q.body.find("\"SELL\"") != std::string::npos)
        ++n;
    return n;
  }

  e2e::Stores stores_{{"--sync=never", "--enable-test-commands"}};
  peers::broker_api::Pki pki_ = peers::broker_api::make_test_pki(stores_.dir() / "pki");
  std::unique_ptr<peers::broker_api::Server> broker_;
};

TEST_F(GoldenService, PaperAndLiveTradeTheLadderThenCloseAtTheExitTime) {
  add("asha", "Paper Trade");
  add("ravi", "Live Trade");
  auto service = start();
  for (const char* u : {"asha", "ravi"})
    ASSERT_TRUE(open_trade_is(u, [](const Document&) { return true; })) << u << "\n" << out();
  ASSERT_TRUE(eventually([&] {
    auto r = db().collection("RizuzoVuziThreadReport").find(Document{});
    return r.size() == 1 && r[0].at("ScalpType") == Value("GoldenAdmin");
  }));
  const Document first = *open_trade("asha");
  const Value token = first.at("Token");
  EXPECT_EQ(open_trade("ravi")->at("Token"), token);
  // Lot 1 to its target: band (Target2, SL1).
  price_of(token, first.at("Target1").number() + 0.5);
  for (const char* u : {"asha", "ravi"})
    ASSERT_TRUE(open_trade_is(u,
                              [&](const Document& t) {
                                return t.at("Lot1SOE") == Value("BTarget") &&
                                       t.at("FinalTarget") == first.at("Target2") && t.at("FinalSL") == first.at("SL1");
                              }))
        << u << "\n"
        << out();
  // Lot 2 to its stop: below SL1.
  price_of(token, first.at("SL1").number() - 0.5);
  for (const char* u : {"asha", "ravi"})
    ASSERT_TRUE(open_trade_is(u, [&](const Document& t) { return t.at("Lot2SOE") == Value("BStoploss"); })) << u;
  // Lot 3 out at a target, and the next position opens on the put leg.
  price_of(token, first.at("Target2").number() + 0.5);
  for (const char* u : {"asha", "ravi"}) {
    ASSERT_TRUE(open_trade_is(u, [&](const Document& t) { return t.at("Option Type") == Value("PE"); })) << u << out();
    auto ts = trades(u);
    EXPECT_EQ(ts[0].at("Trade"), Value("Close"));
    EXPECT_EQ(ts[0].at("statusofExit"), Value("BTarget"));
  }
  EXPECT_EQ(sales(), 3u);  // ravi's three lots
  // The exit time: paper closes at once, live lot by lot (three more sales).
  set_clock(15, 20);
  for (const char* u : {"asha", "ravi"}) ASSERT_TRUE(eventually([&] { return !open_trade(u); })) << u << "\n" << out();
  auto pe = trades("asha")[1];
  EXPECT_EQ(pe.at("statusofExit"), Value("ExitTime"));
  EXPECT_TRUE(pe.at("Lot2SOE").is_null());
  auto live = trades("ravi")[1];
  EXPECT_EQ(live.at("Lot3SOE"), Value("ExitTime"));
  EXPECT_EQ(sales(), 6u);
  service.signal(SIGTERM);
  service.wait(std::chrono::seconds(30));
}

TEST_F(GoldenService, ARefusedSaleLeavesTheLotOpenAndDiscontinuesThenASquareOffRetires) {
  add("ravi", "Live Trade");
  add("asha", "Paper Trade");
  auto service = start();
  ASSERT_TRUE(open_trade_is("ravi", [](const Document&) { return true; })) << out();
  ASSERT_TRUE(open_trade_is("asha", [](const Document&) { return true; })) << out();
  peers::broker_api::FaultSpec f;
  f.fault = peers::broker_api::Fault::Refuse;
  f.count = 1000;
  f.message = "RMS: margin exceeds";
  broker_->inject(peers::broker_api::Endpoint::Place, f);
  const Document first = *open_trade("ravi");
  price_of(first.at("Token"), first.at("Target1").number() + 0.5);
  ASSERT_TRUE(eventually([&] {
    return db().collection(kScripts).find_one(Document{{"Username", "ravi"}})->at("Trading") == Value(false);
  })) << out();
  auto t = open_trade("ravi");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->at("Lot1SOE").is_null());
  // The paper script is squared off: its position exits and the script retires.
  stores_.redis().set("SO_asha_NIFTY_MomentumPicker_G1", "1");
  ASSERT_TRUE(eventually([&] { return !stores_.redis().exists("SO_asha_NIFTY_MomentumPicker_G1"); })) << out();
  EXPECT_FALSE(open_trade("asha"));
  EXPECT_EQ(db().collection(kScripts).find_one(Document{{"Username", "asha"}})->at("DeleteSignal"), Value(true));
  service.signal(SIGTERM);
  service.wait(std::chrono::seconds(30));
}

TEST_F(GoldenService, AnExecutorEndedByAStoreFailureIsBackWithinTheMonitorPeriod) {
  add("asha", "Paper Trade");
  auto service = start();
  ASSERT_TRUE(open_trade_is("asha", [](const Document&) { return true; })) << out();
  stores_.admin(Document{{"configureFailPoint", "failCommand"},
                         {"mode", "alwaysOn"},
                         {"data", Document{{"failCommands", core::Array{"find"}}, {"closeConnection", true}}}});
  ASSERT_TRUE(
      eventually([&] { return out().find("Thread GoldenAdmin has terminated unexpectedly.") != std::string::npos; },
                 std::chrono::seconds(30)))
      << out();
  stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  ASSERT_TRUE(eventually(
      [&] {
        auto r = db().collection("RizuzoVuziThreadReport").find(Document{});
        return r.size() == 2 && r[0].at("Threading Status") == Value(false) &&
               r[1].at("ScalpType") == Value("Golden Admin");
      },
      std::chrono::seconds(30)));
  // The new executor trades: a square-off key is served.
  stores_.redis().set("SO_asha_NIFTY_MomentumPicker_G1", "1");
  ASSERT_TRUE(eventually([&] { return !stores_.redis().exists("SO_asha_NIFTY_MomentumPicker_G1"); })) << out();
  service.signal(SIGTERM);
  service.wait(std::chrono::seconds(30));
}

}  // namespace
