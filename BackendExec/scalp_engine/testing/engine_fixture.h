#pragma once
// Shared by the engine's tests: one docstore and one redis-server for the test program, a fresh
// database and an empty Redis per test, a fixed India clock, and a scalping script document that
// the tests vary.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/script_models/testing/documents.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

#ifdef ENGINE_TEST_BROKER
#include <vector>

#include "BackendExec/script_models/testing/broker_world.h"
#include "peers/broker_api/broker_api.h"
#endif

namespace engine_test {

inline testing_support::DocstoreServer& docstore() {
  static auto* s = new testing_support::DocstoreServer();  // lives until the program exits
  return *s;
}
inline testing_support::RedisServer& redis_server() {
  static auto* s = new testing_support::RedisServer();
  return *s;
}

// An India wall-clock instant.
inline core::clock::TimePoint india(int y, int mo, int d, int h, int mi, int s = 0) {
  return core::clock::from_india(y, mo, d, h, mi, s);
}

// A "Paper Trade" "Fixed Target" BUY script of user "asha" on token 26000 (stored as int32).
inline core::Document scalp_doc(const std::string& id = "65a0c0ffee00000000000001") {
  return script_test::scalp_script_doc(core::ObjectId::from_hex(id));
}

using script_test::with;

// A trade report row as the entries write it.
inline core::Document trade_row(const std::string& etime, double eprice, int32_t qty, const std::string& trade = "Open",
                                double exit_price = 0, const std::string& side = "BUY", int32_t group = 1,
                                const std::string& symbol = "NIFTY26DECFUT", const std::string& scalp = "Fixed Target") {
  using core::Value;
  return core::Document{{"Symbol", symbol},     {"SN", int32_t{0}},  {"ETime", etime},
                        {"EPrice", eprice},     {"ExitTime", trade == "Open" ? "" : etime},
                        {"ExitPrice", trade == "Open" ? Value(int32_t{0}) : Value(exit_price)},
                        {"MOTrade", int32_t{0}}, {"TradeType", side}, {"Quantity", qty},
                        {"MOPnL", int32_t{0}},  {"MCPnL", int32_t{0}}, {"Trade", trade},
                        {"Target", eprice + 10}, {"SL", eprice - 5},  {"Username", "asha"},
                        {"ScalpType", scalp},   {"GroupN", group},   {"Planname", "Gold"},
                        {"TradeExecution", "Paper Trade"}, {"DeleteSignal", false}, {"Token", "26000"},
                        {"Dataid", "65a0c0ffee00000000000001"}};
}

class EngineTest : public ::testing::Test {
 protected:
  // Monday 2026-12-28, 10:00 India time: inside every session window.
  EngineTest()
      : EngineTest(docstore().uri(),
                   std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  // The stores given: a fixture whose peers write into a database of their own choosing.
  EngineTest(const std::string& uri, const std::string& db_name)
      : clock_(india(2026, 12, 28, 10, 0)),
        client_(uri),
        db_(client_.database(db_name)),
        r_("127.0.0.1", redis_server().port()) {
    db_.drop();
    r_.flushdb();
    db_.collection("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  }

  core::mongo::Collection coll(const std::string& name) const { return db_.collection(name); }

  // Stores the script document and builds its record the way the launcher does (_id as text).
  std::shared_ptr<scalp_engine::Newscalpclass> record(const core::Document& doc) {
    coll("NewScalpingScriptDetail").insert_one(doc);
    core::Document sdata = doc;
    if (auto* id = sdata.get("_id"); id && id->is_object_id()) *id = core::Value(id->as_object_id().hex());
    return std::make_shared<scalp_engine::Newscalpclass>(sdata, db_);
  }
  void live_price(int32_t token, core::Value price, core::Value bid, core::Value ask) {
    coll("LivePrice").update_one(core::Document{{"_id", token}},
                                 core::Document{{"$set", core::Document{{"Price", price}, {"BidPrice", bid}, {"AskPrice", ask}}}},
                                 true);
  }
  // The stored script document.
  core::Document stored(const std::string& id = "65a0c0ffee00000000000001") const {
    return *coll("NewScalpingScriptDetail").find_one(core::Document{{"_id", core::ObjectId::from_hex(id)}});
  }

  core::clock::ScopedTestClock clock_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
};

#ifdef ENGINE_TEST_BROKER
// ---- Live mode against the broker API stand-in ------------------------------------------------

// The database the broker adapter writes its order records (TradeResponse) into: live-mode tests
// run on it, so that the engine and the adapter see the same records.
inline const std::string kBrokerDb = script_test::BrokerWorld::kDb;

// The shared broker world (script_models/testing/broker_world.h) as the option engine's tests
// reach it, by member.
struct BrokerWorldView {
  testing_support::DocstoreServer& store;
  peers::broker_api::Server& broker;
};
inline BrokerWorldView& broker_world() {
  static BrokerWorldView view{script_test::BrokerWorld::get().store(), script_test::BrokerWorld::get().broker()};
  return view;
}

// A live-mode test: the stores of EngineTest on the adapter's database, and the broker stand-in
// with no faults, no recorded requests and the instrument 26000 (NFO) known.
class BrokerTest : public EngineTest {
 protected:
  BrokerTest() : EngineTest(script_test::BrokerWorld::get().store().uri(), kBrokerDb) {
    broker().clear_faults();
    broker().clear_requests();
    broker().add_instrument(1, "26000", "NIFTY26DECFUT");
  }

  static peers::broker_api::Server& broker() { return script_test::BrokerWorld::get().broker(); }

  // BS_<user>: a BAJAJ session whose token names the user's order book at the stand-in.
  void session(const std::string& user = "asha", const std::string& token = "tok-asha") {
    script_test::BrokerWorld::session(r_, user, token);
  }
  // The next n placements are refused (the router asks for one retry: 2 refuse one order).
  static void refuse_orders(int n = 2) {
    peers::broker_api::FaultSpec f;
    f.fault = peers::broker_api::Fault::Refuse;
    f.count = n;
    f.message = "RMS: margin exceeds";
    broker().inject(peers::broker_api::Endpoint::Place, f);
  }
  // Requests received whose "METHOD target" begins with prefix ("POST /api/orders/regular").
  static std::vector<peers::broker_api::RecordedRequest> sent(const std::string& prefix) {
    std::vector<peers::broker_api::RecordedRequest> out;
    for (auto& q : broker().requests())
      if ((q.method + " " + q.target).rfind(prefix, 0) == 0) out.push_back(q);
    return out;
  }
  std::vector<core::Document> order_records(const core::Document& filter = {}) const {
    return coll("TradeResponse").find(filter);
  }
};
#endif

}  // namespace engine_test
