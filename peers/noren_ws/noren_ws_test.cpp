#include "peers/noren_ws/noren_ws.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/testing/testing.h"
#include "core/ws/ws.h"
#include "peers/noren_ws/contracts.h"
#include "core/testing/test_pki.h"

using namespace std::chrono_literals;
using peers::noren_ws::Server;

namespace {

struct StandIn : ::testing::Test {
  // The order of these members matters: pki is written into dir's path, and server, declared last,
  // is destroyed first.
  testing_support::TempDir dir;
  testing_support::Pki pki = testing_support::make_test_pki(dir.path());
  std::unique_ptr<Server> server;
  void SetUp() override {
    peers::noren_ws::ServerOptions o;
    o.cert_file = pki.server_cert;
    o.key_file = pki.server_key;
    o.session_id = "sess-42";
    o.user = "ADM";
    o.tick_interval = 20ms;
    server = std::make_unique<Server>(o);
  }
  // Runs one connection that sends `first` frames on open and stops after `want` messages.
  std::pair<std::vector<std::string>, std::optional<int>> run(std::vector<std::string> first, size_t want) {
    // The callbacks hold references to these locals, which is sound because run_forever() returns
    // only when the connection is over. `want` must be at least 1: with 0 the first message
    // already takes the early return and close() is never called.
    std::vector<std::string> got;
    std::optional<int> code;
    core::ws::App::Callbacks cb;
    cb.on_open = [&](core::ws::App& a) {
      for (auto& f : first) a.send(f);
    };
    cb.on_message = [&](core::ws::App& a, const std::string& m) {
      if (got.size() == want) return;  // frames still arriving during the close
      got.push_back(m);
      if (got.size() == want) a.close();
    };
    cb.on_close = [&](core::ws::App&, std::optional<int> c, std::optional<std::string>) { code = c; };
    core::ws::Options o;
    o.ca_file = pki.ca_cert;
    core::ws::App app(server->url(), cb, o);
    app.run_forever();
    return {got, code};
  }
  // Only "sess-42" with "ADM" matches the options in SetUp; another value in either place makes a
  // login the server must refuse.
  static std::string login(const std::string& sid, const std::string& user) {
    return R"({"susertoken": ")" + peers::noren_ws::login_token(sid) + R"(", "t": "c", "actid": ")" + user +
           R"(_API", "uid": ")" + user + R"(_API", "source": "API"})";
  }
};

}  // namespace

TEST(NorenToken, IsTheDoubleSha256InLowerHex) {
  EXPECT_EQ(peers::noren_ws::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The second hash is taken over the 64 hex characters of the first, not over its 32 raw bytes.
  EXPECT_EQ(peers::noren_ws::login_token("abc"), peers::noren_ws::sha256_hex(peers::noren_ws::sha256_hex("abc")));
}

TEST_F(StandIn, RefusesAWrongTokenOrAccount) {
  for (auto frame : {login("other", "ADM"), login("sess-42", "SOMEONE")}) {
    // 99 messages never come, so it is the server that ends the connection and the code returned
    // is its own.
    auto [got, code] = run({frame}, 99);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find(R"("s":"NOT_OK")"), std::string::npos);
    EXPECT_EQ(code, 1008);
  }
  EXPECT_EQ(server->logins(), 0u);
}

// By the header's rates, 35001 has a level and ticks every 20 ms, 440001 has none and ticks every
// 80 ms. That is five ticks in 80 ms, so the 17 messages after the acknowledgement and the two
// first ticks take about 0.27 s.
TEST_F(StandIn, StreamsFullAndPartialTicksForSubscribedTokens) {
  server->set_level("35001", 24510);
  auto [got, code] =
      run({login("sess-42", "ADM"), R"({"k": "NFO|35001#MCX|440001#", "t": "t", "m": "compact_marketdata"})"}, 20);
  ASSERT_EQ(got.size(), 20u);
  auto ack = nlohmann::json::parse(got[0]);
  EXPECT_EQ(ack["s"], "OK");
  std::set<std::string> tokens;
  bool text_lp = false, number_lp = false, depth_only = false;
  for (size_t i = 1; i < got.size(); i++) {
    auto j = nlohmann::json::parse(got[i]);
    ASSERT_TRUE(j.contains("tk") && j.contains("ft")) << got[i];
    // Every price, text or number, is the very double of a multiple of 0.05.
    for (const char* k : {"lp", "bp1", "sp1"}) {
      if (!j.contains(k)) continue;
      double v = j[k].is_string() ? std::stod(j[k].get<std::string>()) : j[k].get<double>();
      // Dividing a whole number by 20 gives the nearest double: 24510.05 becomes 490201 and then
      // 24510.05 again. A price computed as 490201 * 0.05 could differ in its last bit and would
      // fail here.
      EXPECT_EQ(v, std::round(v * 20) / 20) << k << " in " << got[i];
    }
    tokens.insert(j["tk"]);
    if (j.contains("lp")) {
      (j["lp"].is_string() ? text_lp : number_lp) = true;
      if (j["tk"] == "35001") {
        double lp = j["lp"].is_string() ? std::stod(j["lp"].get<std::string>()) : j["lp"].get<double>();
        // The band is 24.51 either way.
        EXPECT_NEAR(lp, 24510, 24510 * 0.001);
      }
    } else {
      // A tick without "lp" has to be the depth kind, with both best prices.
      EXPECT_TRUE(j.contains("bp1") && j.contains("sp1")) << got[i];
      depth_only = true;
    }
  }
  EXPECT_EQ(tokens, (std::set<std::string>{"35001", "440001"}));
  EXPECT_TRUE(text_lp && number_lp && depth_only);
}

TEST(NorenModel, PricesLieOnTheTickAsTheirShortestText) {
  // At level 101.0 the 0.1 % band is 0.101, which leaves only two steps of 0.05 each way.
  for (double level : {24500.0, 23481.5, 52000.0, 12500.0, 68000.0, 101.0}) {
    for (uint64_t n = 0; n < 200; n++) {
      double p = peers::noren_ws::model_price(level, "26037", n);
      std::ostringstream text;
      // 17 significant digits tell any two doubles apart, so a failure shows the last-bit error
      // that two decimals would hide.
      text << std::setprecision(17) << p;
      char shortest[32];
      std::snprintf(shortest, sizeof shortest, "%.2f", p);
      EXPECT_EQ(p, std::stod(shortest)) << level << " step " << n << ": " << text.str();
    }
  }
}

// The token has no level, so it would tick every fourth 20 ms interval: about three more messages
// within the 300 ms if silence did not hold.
TEST_F(StandIn, SilentSendsNoTicks) {
  server->set_silent(true);
  std::vector<std::string> got;
  core::ws::App::Callbacks cb;
  cb.on_open = [&](core::ws::App& a) {
    a.send(login("sess-42", "ADM"));
    a.send(R"({"k": "NFO|35001#", "t": "t", "m": "compact_marketdata"})");
  };
  cb.on_message = [&](core::ws::App&, const std::string& m) { got.push_back(m); };
  core::ws::Options o;
  o.ca_file = pki.ca_cert;
  core::ws::App app(server->url(), cb, o);
  // run_forever() occupies the test's thread, so the close has to come from another one. That
  // thread is joined before app goes out of scope.
  std::thread t([&] {
    std::this_thread::sleep_for(300ms);
    app.close();
  });
  app.run_forever();
  t.join();
  EXPECT_EQ(got.size(), 2u);  // the acknowledgement and the touchline at subscription
}

TEST(NorenContracts, FilesHoldTheIndexFuturesAndStrikeGrids) {
  std::string nfo = peers::noren_ws::contract_master_csv("NFO");
  std::istringstream in(nfo);
  std::string header;
  std::getline(in, header);
  EXPECT_EQ(header,
            "Exch,Exchange Segment,Symbol,Token,Instrument Type,Option Type,Strike Price,"
            "Instrument Name,Trading Symbol,Expiry Date,Lot Size,Tick Size");
  // The commas pin whole neighbouring fields (symbol, token, instrument type, option type), so
  // NIFTY cannot match the tail of BANKNIFTY.
  EXPECT_NE(nfo.find(",NIFTY,35001,FUTIDX,XX,"), std::string::npos);
  EXPECT_NE(nfo.find(",NIFTY,35002,FUTIDX,XX,"), std::string::npos);
  EXPECT_NE(nfo.find(",BANKNIFTY,"), std::string::npos);
  std::string bfo = peers::noren_ws::contract_master_csv("BFO");
  EXPECT_NE(bfo.find(",BANKEX,1120011,FUTIDX,,"), std::string::npos);
  EXPECT_NE(peers::noren_ws::contract_master_csv("MCX").find(",GOLD,440001,FUTCOM,"), std::string::npos);
  EXPECT_EQ(nfo, peers::noren_ws::contract_master_csv("NFO"));
  std::string cds = peers::noren_ws::contract_master_csv("CDS");
  // A currency future has option type XX and strike -1, while the option strikes rise by 0.25 from
  // one token to the next: 1105 is 85.0 and 1106 is 85.25.
  EXPECT_NE(cds.find(",USDINR,1011,FUTCUR,XX,-1,"), std::string::npos);
  EXPECT_NE(cds.find(",USDINR,1105,OPTCUR,CE,85.0,"), std::string::npos);
  EXPECT_NE(cds.find(",USDINR,1106,OPTCUR,CE,85.25,"), std::string::npos);
  EXPECT_THROW(peers::noren_ws::contract_master_csv("BSE"), std::invalid_argument);
}
