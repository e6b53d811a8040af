#pragma once
// Shared by the engine's tests: one docstore and one redis-server for the test program, a fresh
// database and an empty Redis per test, a fixed India clock, and a scalping script document that
// the tests vary.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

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
  core::clock::IndiaTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  return core::clock::from_india(t);
}

// A "Paper Trade" "Fixed Target" BUY script of user "asha" on token 26000 (stored as int32).
inline core::Document scalp_doc(const std::string& id = "65a0c0ffee00000000000001") {
  return core::Document{{"_id", core::ObjectId::from_hex(id)},
                        {"Token", int32_t{26000}},
                        {"Symbol", "NIFTY26DECFUT"},
                        {"Username", "asha"},
                        {"TType", "BUY"},
                        {"TStype", "Points"},
                        {"Booking Point", 10.0},
                        {"Re-entry Point", 5.0},
                        {"Quantity", int32_t{1}},
                        {"Trading", true},
                        {"Exchange", "NFO"},
                        {"TradeExecution", "Paper Trade"},
                        {"ExpiryDate", "2026-12-31"},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"HoldExit", "Hold"},
                        {"Planname", "Gold"},
                        {"ExitDay", "Intraday"},
                        {"EntryTime", "09:20:00"},
                        {"DeleteSignal", false},
                        {"ExitTime", "15:15:00"},
                        {"Expirytype", "Monthly"},
                        {"GroupN", int32_t{1}},
                        {"EntryPrice", int32_t{0}},
                        {"EntryRange", int32_t{0}},
                        {"SEDate", "2027-03-31"},
                        {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}},
                        {"PositionType", "Multiple"},
                        {"Targetselection", "Fixed Target"},
                        {"FinalTarget", int32_t{0}},
                        {"MatchPosition", "No"},
                        {"Booking Point2", int32_t{0}},
                        {"Booking Point3", int32_t{0}},
                        {"Quantity2", int32_t{0}},
                        {"Quantity3", int32_t{0}},
                        {"StepUp", int32_t{1}},
                        {"IncrementType", "Addition"},
                        {"Incrementvalue", int32_t{0}},
                        {"OrderType", "Market"},
                        {"TaskTime", "2026.12.28 09:15:00"},
                        {"Instrument Symbol", "NIFTY"},
                        {"Instrument Type", "FUTIDX"},
                        {"MainSymbol", "NIFTY"},
                        {"TradeCount", int32_t{5}},
                        {"Lot", int32_t{50}},
                        {"RolloverTF", false},
                        {"RolloverDay", int32_t{1}},
                        {"RolloverTime", "15:00:00"},
                        {"TargetExit", false},
                        {"RepeatationCount", int32_t{5}}};
}

inline core::Document with(core::Document d, const std::string& k, core::Value v) {
  d.set(k, std::move(v));
  return d;
}

class EngineTest : public ::testing::Test {
 protected:
  // Monday 2026-12-28, 10:00 India time: inside every session window.
  EngineTest()
      : clock_(india(2026, 12, 28, 10, 0)),
        client_(docstore().uri()),
        db_(client_.database(std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name())),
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

}  // namespace engine_test
