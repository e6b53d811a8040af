#pragma once
// Shared by the runtime's tests: one docstore (test commands on, so that a test can fail a store
// command) and one redis-server per test program, the broker API stand-in the adapter reaches, a
// fresh database and an empty Redis per test, a fixed India clock, a pattern script document the
// tests vary, and executor doubles that record their calls.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/py/py.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

namespace pattern_test {

inline const std::string kDb = "pattern_runtime";

// One per test program: the broker stand-in with a throw-away CA, a docstore with a user (the
// adapter reaches the store through store_links, which logs in) and a redis-server.
struct World {
  testing_support::TempDir dir;
  peers::broker_api::Pki pki = peers::broker_api::make_test_pki(dir.path() / "pki");
  peers::broker_api::Server broker{[this] {
    peers::broker_api::Server::Options o;
    o.pki = pki;
    return o;
  }()};
  testing_support::DocstoreServer store{
      testing_support::DocstoreServer::Options{{{"engine", "engine-pw"}}, {"--enable-test-commands"}}};
  testing_support::RedisServer redis;

  World() {
    setenv("MONGO_HOST", "127.0.0.1", 1);
    setenv("MONGO_PORT", std::to_string(store.port()).c_str(), 1);
    setenv("MONGO_USERNAME", "engine", 1);
    setenv("MONGO_PASSWORD", "engine-pw", 1);
    setenv("MONGO_DB_TRADE", kDb.c_str(), 1);
    setenv("MONGO_DB_LIVE", "pattern_live", 1);
    setenv("MONGO_DB_PATTERN", "pattern_signals", 1);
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

inline core::clock::TimePoint india(int y, int mo, int d, int h, int mi, int s = 0) {
  return core::clock::from_india(y, mo, d, h, mi, s);
}

inline constexpr const char* kId = "65a0c0ffee00000000000021";

// A "Paper Trade" intraday BUY "Hammer" candlestick script of user "asha" on token 26000.
inline core::Document pattern_doc(const std::string& id = kId) {
  return core::Document{{"_id", core::ObjectId::from_hex(id)},
                        {"Token", "26000"},
                        {"Pattern", "Hammer"},
                        {"Symbol", "NIFTY-EQ"},
                        {"TType", "BUY"},
                        {"Quantity", int32_t{10}},
                        {"TimeFrame", "5M"},
                        {"Exchange", "NSE"},
                        {"SL value", 1.5},
                        {"Target value", int32_t{3}},
                        {"Username", "asha"},
                        {"TStype", "Percantage"},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"WorkingDay", core::Array{"Monday"}},
                        {"Planname", "Gold"},
                        {"TradePattern", "CandlestickPattern"},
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
inline core::Document with(core::Document d, const std::string& k, core::Value v) {
  d.set(k, std::move(v));
  return d;
}

// Executor doubles: each call is written into calls; on_exec runs inside the call.
struct Recorder {
  std::vector<std::string> calls;
  std::function<void(pattern_engine::PatternObj&, double)> on_exec;
  pattern_engine::Executors executors() {
    using namespace pattern_engine;
    Executors e;
    e.TradeExecCandlePattern = [this](const Db&, PatternObj& o, double p, Redis&, const Db&) {
      calls.push_back("candle " + core::py::str(o.Dataid) + " " + core::py::str(core::Value(p)));
      if (on_exec) on_exec(o, p);
    };
    e.TradeExecChartPattern = [this](PatternObj& o, double p, Redis&, const Db&, const Db&) {
      calls.push_back("chart " + core::py::str(o.Dataid) + " " + core::py::str(core::Value(p)));
      if (on_exec) on_exec(o, p);
    };
    return e;
  }
};

class RuntimeTest : public ::testing::Test {
 protected:
  // Monday 2026-12-28, 10:00 India time: inside the NSE window.
  RuntimeTest()
      : clock_(india(2026, 12, 28, 10, 0)),
        client_(world().store.uri()),
        db_(client_.database(kDb)),
        r_("127.0.0.1", world().redis.port()) {
    db_.drop();
    r_.flushdb();
    broker().clear_faults();
    broker().clear_requests();
    broker().add_instrument(1, "26000", "NIFTY-EQ");
  }
  ~RuntimeTest() override { fail_store_off(); }

  core::mongo::Collection coll(const std::string& name) const { return db_.collection(name); }
  static peers::broker_api::Server& broker() { return world().broker; }

  // Stores the script document and builds its record as the launcher does (_id as text).
  std::shared_ptr<pattern_engine::PatternObj> record(const core::Document& doc = pattern_doc()) {
    coll("PatternScriptDetail").insert_one(doc);
    core::Document sdata = doc;
    if (auto* id = sdata.get("_id"); id && id->is_object_id()) *id = core::Value(id->as_object_id().hex());
    return std::make_shared<pattern_engine::PatternObj>(sdata, db_);
  }
  core::Document stored(const std::string& id = kId) const {
    return *coll("PatternScriptDetail").find_one(core::Document{{"_id", core::ObjectId::from_hex(id)}});
  }
  void live_price(int32_t token, core::Value price) {
    coll("LivePrice").update_one(core::Document{{"_id", token}}, core::Document{{"$set", core::Document{{"Price", price}}}},
                                 true);
  }
  // An open trade row of the script, in its report collection.
  core::Value open_row(const pattern_engine::PatternObj& o, const std::string& side = "BUY",
                       const std::string& pattern = "Hammer", const std::string& etime = "2026.12.28 09:30:00") {
    auto res = o.TRColl.insert_one(core::Document{{"Username", "asha"},        {"Token", "26000"},
                                                  {"TradePattern", "CandlestickPattern"},
                                                  {"SPattern", pattern},       {"Symbol", "NIFTY-EQ"},
                                                  {"TimeFrame", "5M"},         {"Dataid", kId},
                                                  {"DeleteSignal", false},     {"Trade", "Open"},
                                                  {"ETime", etime},            {"EPrice", 100.0},
                                                  {"TradeType", side}});
    return res;
  }
  int64_t open_rows(const pattern_engine::PatternObj& o) const {
    return o.TRColl.count_documents(core::Document{{"Trade", "Open"}});
  }
  // BS_<user>: a BAJAJ session whose token names the user's order book at the stand-in.
  void session(const std::string& user = "asha") {
    r_.set("BS_" + user, "{'SessId': 'tok-" + user + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user +
                             "', 'Secret_key': 'sk-" + user + "'}");
  }
  // The next n placements are refused (the router asks for one retry: 2 refuse one order).
  static void refuse_orders(int n = 2) {
    peers::broker_api::FaultSpec f;
    f.fault = peers::broker_api::Fault::Refuse;
    f.count = n;
    f.message = "RMS: margin exceeds";
    broker().inject(peers::broker_api::Endpoint::Place, f);
  }
  static size_t placements() {
    size_t n = 0;
    for (auto& q : broker().requests())
      if ((q.method + " " + q.target).rfind("POST /api/orders/regular", 0) == 0) ++n;
    return n;
  }
  // The next `times` commands named cmd fail with a store error (not one a driver retries).
  void fail_store(const std::string& cmd, int times = 1) {
    client_.database("admin").run_command(core::Document{
        {"configureFailPoint", "failCommand"},
        {"mode", core::Document{{"times", int32_t{times}}}},
        {"data", core::Document{{"failCommands", core::Array{cmd}}, {"errorCode", int32_t{2}}}}});
  }
  void fail_store_off() {
    client_.database("admin").run_command(
        core::Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  }
  // Calls of a Redis command since the last reset_stats().
  int64_t calls(const std::string& cmd) {
    core::redis::Reply rep = r_.command({"INFO", "commandstats"});
    const std::string tag = "cmdstat_" + cmd + ":calls=";
    auto at = rep.bytes.find(tag);
    if (at == std::string::npos) return 0;
    return std::stoll(rep.bytes.substr(at + tag.size()));
  }
  void reset_stats() { r_.command({"CONFIG", "RESETSTAT"}); }

  core::clock::ScopedTestClock clock_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
};

}  // namespace pattern_test
