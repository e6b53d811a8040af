// The stand-in as a program, driven through its control paths the way scenario tests drive it.
#include <gtest/gtest.h>

#include <csignal>

#include "core/http/http.h"
#include "peers/broker_api/broker_api.h"
#include "core/testing/testing.h"

namespace {

// Runs the built program as a child process and talks to it only over HTTPS. The steps depend on
// their order: order ids count up across the whole run, faults are used up by the requests they
// hit, and the price set for one step decides the next.
TEST(BrokerApiProgram, ServesControlsAndStops) {
  testing_support::TempDir dir;
  // The port is picked here and not left to the program, because the calls below need the address
  // without reading the program's output.
  int port = testing_support::free_port();
  testing_support::Process p({(testing_support::build_dir() / "peers/broker_api/broker_api").string(), "--port",
                              std::to_string(port), "--pki-dir", (dir.path() / "pki").string()},
                             {}, dir.path() / "out.log");
  // The calls have no retry, so nothing may be sent before the port accepts. The program has its
  // CA file in place before it listens, so this wait covers ca.pem too.
  ASSERT_TRUE(testing_support::wait_for_port(port));
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  auto call = [&](std::string method, std::string path, std::string body = {}, std::string token = "t1") {
    core::http::Request r;
    r.method = std::move(method);
    r.url = base + path;
    r.ca_file = (dir.path() / "pki/ca.pem").string();
    // An empty token still sends the header, as "Bearer " with nothing after it; the 401 check
    // below relies on that.
    r.headers = {{"Authorization", "Bearer " + token}};
    if (!body.empty()) r.body = body;
    return core::http::perform(r);
  };
  // No count is given, so the fault hits one request: the next order book answers 429 and the one
  // after it 200.
  EXPECT_EQ(call("POST", "/_control/fault", R"({"endpoint": "orderbook", "fault": "429"})").status, 200);
  EXPECT_EQ(call("GET", "/api/reports/orderbook").status, 429);
  EXPECT_EQ(call("GET", "/api/reports/orderbook").status, 200);
  auto placed = call("POST", "/api/orders/regular",
                     R"({"exchange": "NSE", "symbol": "X", "order_type": "RL", "buy_sell": "BUY", "product": "I",)"
                     R"( "qty": 1, "limit_price": 10.0, "sl_price": 0.0, "validity": "DAY"})");
  EXPECT_NE(placed.body.find("\"rms_order_id\":\"1000001\""), std::string::npos) << placed.body;
  // Lower-case "complete" is written by this call alone; a fill writes "Complete", so the check
  // below can't pass because of a fill.
  EXPECT_EQ(
      call("POST", "/_control/status", R"({"token": "t1", "rms_order_id": "1000001", "status": "complete"})").status,
      200);
  EXPECT_NE(call("GET", "/_control/orders?token=t1").body.find("\"complete\""), std::string::npos);
  auto seen = call("GET", "/_control/requests").body;
  EXPECT_NE(seen.find("\"source_ip\":\"127.0.0.1\""), std::string::npos);
  EXPECT_NE(seen.find("\"token\":\"t1\""), std::string::npos);
  EXPECT_EQ(call("GET", "/api/reports/orderbook", {}, "").status, 401);  // no bearer token

  // Fills: a resting buy limit fills once the price (put on the 0.05 tick) crosses it, then
  // refuses its cancel; the first placement passes a fault that refuses the next.
  const std::string buy = R"({"exchange": "NSE", "symbol": "Y", "order_type": "RL", "buy_sell": "BUY", "product": "I",)"
                          R"( "qty": 2, "limit_price": 10.0, "sl_price": 0.0, "validity": "DAY"})";
  // On the 0.05 tick 10.52 becomes 10.50 or 10.55, both above the buy limit of 10.0, so the order
  // placed next rests instead of filling at once.
  EXPECT_EQ(call("POST", "/_control/price", R"({"instrument": "Y", "price": 10.52})").status, 200);
  EXPECT_EQ(call("POST", "/_control/fault", R"({"endpoint": "place", "fault": "refuse", "skip": 1})").status, 200);
  // Token t2 has its own order book, yet the id goes on from t1's order: 1000002.
  EXPECT_NE(call("POST", "/api/orders/regular", buy, "t2").body.find("1000002"), std::string::npos);
  EXPECT_NE(call("POST", "/api/orders/regular", buy, "t2").body.find("Request refused"), std::string::npos);
  EXPECT_NE(call("GET", "/_control/orders?token=t2").body.find("\"Open - Pending\""), std::string::npos);
  // 9.98 lies between the ticks 9.95 and 10.00, and either one is at or below the limit of 10.0,
  // so the resting buy fills for its whole quantity of 2.
  EXPECT_EQ(call("POST", "/_control/price", R"({"instrument": "Y", "price": 9.98})").status, 200);
  EXPECT_NE(call("GET", "/_control/orders?token=t2").body.find("\"Complete\""), std::string::npos);
  EXPECT_NE(call("GET", "/_control/position?token=t2&instrument=Y").body.find("\"position\":2"), std::string::npos);
  EXPECT_NE(call("DELETE", "/api/orders/regular/NSE/1000002", "{}", "t2").body.find("Order is Complete"),
            std::string::npos);
  // Exit code 0 shows that main woke from its signal wait, stopped the server and returned; a
  // process killed by the signal would not end with 0.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(std::chrono::seconds(10)), 0);
}

// The live outcome tables' fault: n placements pass, the next ones are refused.
TEST(BrokerApiServer, RefuseAfterPassesTheFirstPlacements) {
  testing_support::TempDir dir;
  peers::broker_api::Server::Options o;
  o.pki = peers::broker_api::make_test_pki(dir.path() / "pki");
  peers::broker_api::Server s(o);
  s.inject(peers::broker_api::Endpoint::Place, peers::broker_api::refuse_after(2, 2, "RMS: margin exceeds"));
  // Returns the body and not the status, since a refusal also comes as HTTP 200 and only its
  // message tells it apart.
  auto place = [&] {
    core::http::Request r;
    r.method = "POST";
    r.url = s.base_url() + "/api/orders/regular";
    r.ca_file = (dir.path() / "pki/ca.pem").string();
    r.headers = {{"Authorization", "Bearer t1"}};
    r.body = R"({"exchange": "NFO", "symbol": "X", "order_type": "RL-M", "buy_sell": "SELL", "product": "I",)"
             R"( "qty": 75, "limit_price": 0.0, "sl_price": 0.0, "validity": "DAY"})";
    return core::http::perform(r).body;
  };
  std::vector<bool> refused;
  for (int i = 0; i < 5; ++i) refused.push_back(place().find("RMS: margin exceeds") != std::string::npos);
  // Skip 2 and count 2: placements 1 and 2 pass, 3 and 4 are refused, and 5 passes because the
  // fault is used up.
  EXPECT_EQ(refused, (std::vector<bool>{false, false, true, true, false}));
  // Refused placements leave no order behind: 5 sent less 2 refused gives 3.
  EXPECT_EQ(s.order_book("t1").size(), 3u);
}

}  // namespace
