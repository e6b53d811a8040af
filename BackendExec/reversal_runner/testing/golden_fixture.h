#pragma once
// The executor's tests: one docstore (test commands on, so its clock can be set), one
// redis-server and the broker API stand-in per test program; a fresh trade database, an empty
// Redis, the India clock at Monday 2026-12-28 09:20 in the test and in the docstore, and a
// Context whose printed lines and error lines the test reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_views/views.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

namespace golden_test {

inline const std::string kDb = "golden";

// The adapter reaches the store through store_links, so the settings point at these servers.
struct World {
  testing_support::TempDir dir;
  peers::broker_api::Pki pki = peers::broker_api::make_test_pki(dir.path() / "pki");
  peers::broker_api::Server broker{[this] {
    peers::broker_api::Server::Options o;
    o.pki = pki;
    return o;
  }()};
  testing_support::DocstoreServer store{testing_support::DocstoreServer::Options{
      {{"golden", "golden-pw"}}, {"--enable-test-commands", "--sync=never"}}};
  testing_support::RedisServer redis;

  World() {
    setenv("MONGO_HOST", "127.0.0.1", 1);
    setenv("MONGO_PORT", std::to_string(store.port()).c_str(), 1);
    setenv("MONGO_USERNAME", "golden", 1);
    setenv("MONGO_PASSWORD", "golden-pw", 1);
    setenv("MONGO_DB_TRADE", kDb.c_str(), 1);
    setenv("MONGO_DB_PATTERN", "golden_pattern", 1);
    setenv("MONGO_DB_LIVE", "golden_live", 1);
    std::string redis_port = std::to_string(redis.port());
    setenv("REDIS_HOST_LOCAL", "127.0.0.1", 1);
    setenv("REDIS_PORT_LOCAL", redis_port.c_str(), 1);
    setenv("REDIS_HOST_REMOTE", "127.0.0.1", 1);
    setenv("REDIS_PORT_REMOTE", redis_port.c_str(), 1);
    std::string host = "127.0.0.1:" + std::to_string(broker.port());
    setenv("BAJAJ_ORDER_HOST", host.c_str(), 1);
    setenv("BAJAJ_SCRIP_HOST", host.c_str(), 1);
    setenv("BAJAJ_CA_FILE", pki.ca_cert.c_str(), 1);
    setenv("BROKER_PROBE_ADDRESS", "127.0.0.1", 1);
  }
};
inline World& world() {
  static auto* w = new World();  // lives until the program exits
  return *w;
}

// India 09:20 on Monday 28 December 2026.
inline core::clock::TimePoint at_0920() { return core::clock::from_india(2026, 12, 28, 9, 20, 0); }

class GoldenTest : public ::testing::Test {
 protected:
  GoldenTest()
      : clock_(at_0920()),
        client_(world().store.uri()),
        db_(client_.database(kDb)),
        r_("127.0.0.1", world().redis.port()),
        ctx_(db_, r_) {
    db_.drop();
    r_.flushdb();
    set_server_clock(at_0920());
    broker().clear_faults();
    broker().clear_requests();
    broker().add_instrument(1, "35001", "NIFTY24500CE");
    broker().add_instrument(1, "35002", "NIFTY24500PE");
    ctx_.print = [this](const std::string& s) { out_.push_back(s); };
    ctx_.log_error = [this](const std::string& s) { errors_.push_back(s); };
    ctx_.pause = [](std::chrono::milliseconds) { return false; };
  }

  void set_server_clock(core::clock::TimePoint t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    client_.database("admin").run_command(core::Document{
        {"setClock", core::Value(core::DateTime{ms})}, {"mode", "fixed"}});
  }

  static peers::broker_api::Server& broker() { return world().broker; }
  core::mongo::Collection coll(const std::string& name) const { return db_.collection(name); }

  // BS_<user>: a BAJAJ session whose token names the user's order book at the stand-in.
  void session(const std::string& user) {
    r_.set("BS_" + user, "{'SessId': 'tok-" + user + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user +
                             "', 'Secret_key': 'sk-" + user + "', 'IPaddress': '127.0.0.1'}");
  }
  static void fault(peers::broker_api::Fault kind, int n = 2) {
    peers::broker_api::FaultSpec f;
    f.fault = kind;
    f.count = n;
    f.message = "RMS: margin exceeds";
    f.stall = std::chrono::milliseconds(12000);
    broker().inject(peers::broker_api::Endpoint::Place, f);
  }
  static std::vector<peers::broker_api::RecordedRequest> placements() {
    std::vector<peers::broker_api::RecordedRequest> out;
    for (auto& q : broker().requests())
      if (q.method == "POST" && q.target.rfind("/api/orders", 0) == 0) out.push_back(q);
    return out;
  }
  bool printed(const std::string& s) const {
    for (const auto& l : out_)
      if (l == s) return true;
    return false;
  }

  core::clock::ScopedTestClock clock_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
  reversal_runner::Context ctx_;
  std::vector<std::string> out_;
  std::vector<std::string> errors_;
};

// A GoldenTradeView row of a live "BUY" script u7/NIFTY/Rev1/G2 with a first CE position due,
// as the executor reads it (the view's fields, hand-made).
inline core::Document view_row() {
  return core::from_json(R"({
    "_id": {"$oid": "65a0c0ffee0000000000a001"}, "Username": "u7", "MainSymbol": "NIFTY", "STG": "MomentumPicker",
    "GroupN": "G2", "Exchange": "NFO", "TradeType": "BUY", "Trading": true, "DeleteSignal": false,
    "TradeExecution": "Paper Trade", "Product Type": "Intraday", "Exit Time": "15:15:00", "TradeCount": 5,
    "Profit": 0, "Loss": 0, "Lot Size1": 1, "Lot Size2": 1, "Lot Size3": 0, "FirstOptiontype": "CE",
    "CallExitTargettype": "PE", "CallExitSltype": "PE", "PutExitTargettype": "CE", "PutExitSltype": "CE",
    "iLT": 0, "iTR": 0, "TotalPnL": 0, "LastStatus": null, "TRColl": "MomentumPicker_TradeReport",
    "CPrice": 24510.5, "MainCEStrike": 24500, "MainPEStrike": 24500, "MainCEToken": 35001, "MainPEToken": 35002,
    "MainCESymbol": "NIFTY24500CE", "MainPESymbol": "NIFTY24500PE", "MainCEPrice": 130.0, "MainPEPrice": 120.5,
    "Quantity1": 50, "Quantity2": 50, "Quantity3": 0,
    "C_ttg1": 143.0, "C_ttg2": 156.0, "C_ttg3": null, "C_tsl1": 123.5, "C_tsl2": 117.0, "C_tsl3": null,
    "P_ttg1": 132.55, "P_ttg2": 144.6, "P_ttg3": null, "P_tsl1": 114.45, "P_tsl2": 108.45, "P_tsl3": null,
    "LTdf": []})");
}

template <typename T>
core::Document with(core::Document d, const std::string& k, T v) {
  d.set(k, core::Value(v));
  return d;
}

}  // namespace golden_test
