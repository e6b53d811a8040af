#pragma once
// The store side every engine's tests set up alike: a test on a fresh database and an empty
// Redis at a fixed India clock; the docstore and redis-server of a test program that needs no
// broker; and the engine test the scalping, option and charting tests start from (Monday
// 2026-12-28, 10:00 India time, a database of the test's own, user "asha"'s profile).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"
#include "core/value/value.h"

namespace script_test {

// An India wall-clock instant.
inline core::clock::TimePoint india(int y, int mo, int d, int h, int mi, int s = 0) {
  return core::clock::from_india(y, mo, d, h, mi, s);
}

// A test on stores of its own: the test clock stands at `now`, the database `db` of the docstore
// at `uri` is dropped and the Redis at `redis_port` emptied before the test body runs.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest(core::clock::TimePoint now, const std::string& uri, const std::string& db, int redis_port)
      : clock_(now), client_(uri), db_(client_.database(db)), r_("127.0.0.1", redis_port) {
    fresh();
  }

  // An empty database and an empty Redis.
  void fresh() {
    db_.drop();
    r_.flushdb();
  }
  core::mongo::Collection coll(const std::string& name) const { return db_.collection(name); }

  // Stores the script document in `collection` and builds its record the way the launchers do
  // (_id as text).
  template <typename Record>
  std::shared_ptr<Record> record_in(const std::string& collection, const core::Document& doc) {
    coll(collection).insert_one(doc);
    core::Document sdata = doc;
    if (auto* id = sdata.get("_id"); id && id->is_object_id()) *id = core::Value(id->as_object_id().hex());
    return std::make_shared<Record>(sdata, db_);
  }
  // The stored script document of `collection` whose _id is the ObjectId of hex id.
  core::Document script_in(const std::string& collection, const std::string& id) const {
    return *coll(collection).find_one(core::Document{{"_id", core::ObjectId::from_hex(id)}});
  }
  // Sets fields of the LivePrice row of token (made when missing).
  void set_live_price(core::Value token, core::Document fields) {
    coll("LivePrice")
        .update_one(core::Document{{"_id", std::move(token)}}, core::Document{{"$set", std::move(fields)}}, true);
  }

  core::clock::ScopedTestClock clock_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
};

// The servers of a test program that reaches no broker (no users, no test commands), started on
// first use and kept until the program exits.
inline testing_support::DocstoreServer& docstore() {
  static auto* s = new testing_support::DocstoreServer();
  return *s;
}
inline testing_support::RedisServer& redis_server() {
  static auto* s = new testing_support::RedisServer();
  return *s;
}

// "<suite>_<name>" of the running test: a database of its own.
inline std::string test_db_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "_" + info->name();
}

// An engine's test on Monday 2026-12-28, 10:00 India time (inside every session window): the
// Redis of redis_server(), and a database holding only user "asha"'s profile.
class EngineTest : public StoreTest {
 protected:
  // The test's own database on docstore().
  EngineTest() : EngineTest(docstore().uri(), test_db_name()) {}
  // The database given: a fixture whose peers write into a database of their own choosing.
  EngineTest(const std::string& uri, const std::string& db)
      : StoreTest(india(2026, 12, 28, 10, 0), uri, db, redis_server().port()) {
    profile();
  }

  // An empty database (but the user's profile) and an empty Redis.
  void reset() {
    fresh();
    profile();
  }

 private:
  void profile() { coll("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}}); }
};

}  // namespace script_test
