// Live option scripts of every group against the broker API stand-in: each order carries the
// user's session token, its side, the instrument and the quantity; a refusal in the middle of a
// four-leg entry discontinues the script and closes the legs it had opened.
#include <nlohmann/json.hpp>

#include "peers/broker_api/broker_api.h"
#include "tests/e2e/harness/live_broker.h"
#include "tests/e2e/option_service/paths_fixture.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using option_test::with;
using namespace option_e2e;

class LiveOptionService : public OptionPaths {
 protected:
  e2e::LiveBroker live_;
  peers::broker_api::Server& broker_ = live_.server();

  LiveOptionService() {
    // The broker knows every NIFTY contract by its trading symbol.
    for (const auto& c : stores_.db().collection("Raroduviru_NFO").find(Document{{"Symbol", "NIFTY"}}))
      broker_.add_instrument(1, c.at("Token").as_string(), c.at("Trading Symbol").as_string());
    broker_.add_instrument(1, "26000", "NIFTY 50");
    e2e::LiveBroker::store_session(stores_.redis());
  }
  testing_support::Process start_live() {
    auto env = live_.env();
    env["OPTION_LOCK_FILE"] = lock_;
    return stores_.start("BackendExec/option_launcher/option_launcher", at_, env, "option_launcher");
  }
  static Document live(const Script& s) { return with(paper(s), "TradeExecution", "Live Trade"); }
  std::vector<nlohmann::json> placed() {
    std::vector<nlohmann::json> out;
    for (auto& q : live_.placed()) {
      auto body = nlohmann::json::parse(q.body);
      body["_token"] = q.token;
      body["_ip"] = q.source_ip;
      out.push_back(body);
    }
    return out;
  }
  std::string orders_text() {
    std::string s;
    for (const auto& o : placed()) s += o.dump() + "\n";
    return s;
  }
};

// "<buy_sell> <symbol> x<qty> <session token> <address>" of each placement, sorted.
std::vector<std::string> sorted_orders(const std::vector<nlohmann::json>& orders, size_t from, size_t to) {
  std::vector<std::string> out;
  for (size_t i = from; i < to && i < orders.size(); ++i) {
    const auto& o = orders[i];
    out.push_back(o["buy_sell"].get<std::string>() + " " + o["symbol"].get<std::string>() + " x" +
                  std::to_string(o["qty"].get<int>()) + " " + o["_token"].get<std::string>() + " " +
                  o["_ip"].get<std::string>() + " " + o["order_type"].get<std::string>() + " " +
                  o["exchange"].get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every group live in one service: an order per leg it enters, with the user's session from the
// user's address, and on the exit path the opposite order per leg; the instrument of each order
// is the contract of its row (the broker resolves the symbol to the row's token).
TEST_F(LiveOptionService, EachLegIsOrderedWithTheUsersSessionOnEntryAndOnExit) {
  for (const auto& e : premium_entries()) scripts().insert_one(live(one_of_each()[e.script]));
  auto service = start_live();
  size_t legs_total = 0;
  for (const auto& e : premium_entries()) {
    const Script& s = one_of_each()[e.script];
    SCOPED_TRACE(s.stg);
    const size_t n = std::count(e.legs.begin(), e.legs.end(), '@');
    legs_total += n;
    EXPECT_TRUE(eventually([&] { return open_rows(s) == static_cast<int64_t>(n); })) << legs(s) << "\n"
                                                                                     << orders_text() << service_log();
  }
  // The rows, as the orders that opened them and then as the ones that close them.
  std::vector<std::string> entry, exit;
  auto contracts = stores_.db().collection("Raroduviru_NFO");
  for (const auto& e : premium_entries())
    for (const auto& r : rows(one_of_each()[e.script])) {
      const std::string side = r.at("TradeType").as_string(), symbol = r.at("Symbol").as_string();
      const std::string tail = " x150 tok-asha 127.0.0.2 RL NSEFO";
      entry.push_back(side + " " + symbol + tail);
      exit.push_back((side == "BUY" ? "SELL " : "BUY ") + symbol + tail);
      // The row's token is the contract the symbol names.
      if (r.at("Option Type") != Value("XX")) {
        auto c = contracts.find_one(Document{{"Trading Symbol", symbol}});
        ASSERT_TRUE(c) << symbol;
        EXPECT_EQ(c->at("Token"), r.at("Token")) << symbol;
      }
    }
  std::sort(entry.begin(), entry.end());
  std::sort(exit.begin(), exit.end());
  ASSERT_EQ(placed().size(), legs_total) << orders_text();
  EXPECT_EQ(sorted_orders(placed(), 0, legs_total), entry);

  double_premiums();
  set_underlying(24100);
  for (const auto& e : premium_entries()) {
    const Script& s = one_of_each()[e.script];
    SCOPED_TRACE(s.stg);
    EXPECT_TRUE(eventually([&] { return open_rows(s) == 0; })) << legs(s) << "\n" << orders_text() << service_log();
  }
  ASSERT_EQ(placed().size(), 2 * legs_total) << orders_text();
  EXPECT_EQ(sorted_orders(placed(), legs_total, 2 * legs_total), exit);
  stop(service);
  // The session token and the secret key stay out of the service's log and output.
  for (const std::string& text : {service_log(), output()})
    for (const char* secret : {"tok-asha", "sk-asha"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

// The broker takes the four-leg script's call block and refuses the first order of its put block
// (and the adapter's one retry): the script is discontinued, and the two calls it had opened are
// closed with the opposite orders; nothing more is sent for it.
TEST_F(LiveOptionService, ARefusalAtTheSecondFourLegBlockDiscontinuesTheScriptAndClosesItsOpenedLegs) {
  const Script& four = one_of_each()[5];
  scripts().insert_one(live(four));
  broker_.inject(peers::broker_api::Endpoint::Place, peers::broker_api::refuse_after(2, 2));
  auto service = start_live();
  EXPECT_TRUE(eventually([&] { return stored(four.id).at("Trading") == Value(false); }))
      << orders_text() << service_log();
  const Document discontinued{{"Activity", "Discontinue Script"}};
  EXPECT_TRUE(eventually([&] { return stores_.db().collection("ClientPanelLog").count_documents(discontinued) == 1; }))
      << service_log();
  const std::string key = "asha_NIFTY_Premium Addition_ShortFourLegStretegy_1_Weekly";
  EXPECT_EQ(stores_.db().collection("ClientPanelLog").find(discontinued).at(0).at("message"), Value(key));
  // The discontinue key is set with the refusal and consumed by the script's own control step.
  expect_logged("Order refused by the broker; script " + key + " discontinued");
  EXPECT_TRUE(eventually([&] { return !stores_.redis().exists("DT_" + key); })) << key;
  EXPECT_TRUE(eventually([&] { return placed().size() == 6; })) << orders_text();
  EXPECT_TRUE(eventually([&] { return rows(four).size() == 2 && open_rows(four) == 0; })) << legs(four);
  EXPECT_EQ(legs(four), "Close BUY CE 24300 @70.0, Close SELL CE 24100 @90.0");
  std::vector<std::string> sides;
  for (const auto& o : placed())
    sides.push_back(o["buy_sell"].get<std::string>() + " " + o["symbol"].get<std::string>());
  EXPECT_EQ(sides,
            (std::vector<std::string>{"BUY NIFTY07JAN27C24300", "SELL NIFTY07JAN27C24100", "BUY NIFTY07JAN27P23700",
                                      "BUY NIFTY07JAN27P23700", "SELL NIFTY07JAN27C24300", "BUY NIFTY07JAN27C24100"}));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // many passes: the script stays out
  EXPECT_EQ(placed().size(), 6u) << orders_text();
  EXPECT_EQ(rows(four).size(), 2u);
  stop(service);
}

}  // namespace
