#pragma once
// Shared by the engine's tests: one docstore and one redis-server for the test program, a fresh
// database and an empty Redis per test, a fixed India clock, an option script document the tests
// vary, and an operation table of recording doubles.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/script_models/testing/documents.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/py/py.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

namespace option_test {

inline testing_support::DocstoreServer& docstore() {
  static auto* s = new testing_support::DocstoreServer();  // lives until the program exits
  return *s;
}
inline testing_support::RedisServer& redis_server() {
  static auto* s = new testing_support::RedisServer();
  return *s;
}

inline core::clock::TimePoint india(int y, int mo, int d, int h, int mi, int s = 0) {
  return core::clock::from_india(y, mo, d, h, mi, s);
}

inline constexpr const char* kId = "65a0c0ffee00000000000003";

// A "Paper Trade" intraday short straddle of user "asha" on NIFTY (underlying token 26000).
inline core::Document option_doc(const std::string& id = kId) {
  return script_test::option_script_doc(core::ObjectId::from_hex(id));
}
using script_test::with;

// Operation doubles that write what they were called with into calls.
struct Recorder {
  std::vector<std::string> calls;
  // What the doubles do besides recording (tests set them).
  std::function<void(option_engine::OptionClass&, double)> on_keys;
  std::function<void(option_engine::OptionClass&)> on_strikes;
  std::function<double(const core::Value&, const std::string&)> premium = [](const core::Value&, const std::string&) {
    return 10.0;
  };
  std::function<void(option_engine::OptionClass&)> on_first;

  option_engine::Operations ops() {
    using namespace option_engine;
    Operations o = default_operations();
    o.DataUpdateReadOption = [this](const Db&, Redis&, OptionClass& rec, double p, RecordList* list) {
      calls.push_back("keys " + std::to_string(static_cast<long long>(p)));
      if (on_keys) on_keys(rec, p);
      if (list && core::py::truthy(rec.DeleteSignal))
        std::erase_if(*list, [&](const auto& x) { return x.get() == &rec; });
    };
    o.ExitFunction = [this](const Db&, const core::Document& row, Redis&, OptionClass&, double p) {
      calls.push_back("exit " + core::py::str(*row.get("Token")));
    };
    o.strikeselection = [this](const ContractRows& rows, PriceBook&, const std::string& exp, OptionClass& rec, double p) {
      calls.push_back("strikes " + exp + " rows " + std::to_string(rows->size()));
      if (on_strikes) on_strikes(rec);
    };
    o.getpremium = [this](const core::Value& strike, const std::string& type, const ContractRows&, PriceBook&,
                          const std::string&) {
      calls.push_back("premium " + core::py::str(strike) + type);
      return premium(strike, type);
    };
    for (auto& f : o.families) {
      std::string name = f.keywords.front();
      f.first = [this, name](const Db&, Redis&, OptionClass& rec, double) {
        calls.push_back("first " + name);
        if (on_first) on_first(rec);
      };
      f.cont = [this, name](const core::Document& row, const Db&, Redis&, OptionClass&, double) {
        calls.push_back("cont " + name + " " + core::py::str(*row.get("Token")));
      };
    }
    return o;
  }
  std::string joined() const {
    std::string s;
    for (const auto& c : calls) s += (s.empty() ? "" : "; ") + c;
    return s;
  }
};

class EngineTest : public ::testing::Test {
 protected:
  // Monday 2026-12-28, 10:00 India time: inside the window.
  EngineTest()
      : clock_(india(2026, 12, 28, 10, 0)),
        client_(docstore().uri()),
        db_(client_.database(std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        r_("127.0.0.1", redis_server().port()) {
    reset();
  }
  // An empty database (but the user's profile) and an empty Redis.
  void reset() {
    db_.drop();
    r_.flushdb();
    coll("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  }
  core::mongo::Collection coll(const std::string& name) const { return db_.collection(name); }

  // Stores the document and builds its record as the launcher does (_id as text).
  std::shared_ptr<option_engine::OptionClass> record(const core::Document& doc) {
    coll("OptionScriptDetail").insert_one(doc);
    core::Document sdata = doc;
    if (auto* id = sdata.get("_id"); id && id->is_object_id()) *id = core::Value(id->as_object_id().hex());
    return std::make_shared<option_engine::OptionClass>(sdata, db_);
  }
  void live_price(int64_t token, core::Value price) {
    coll("LivePrice").update_one(core::Document{{"_id", token}}, core::Document{{"$set", core::Document{{"Price", price}}}},
                                 true);
  }
  // One contract row of NIFTY.
  void contract(const std::string& expiry, const std::string& type, const std::string& strike = "24000",
                const std::string& lot = "75") {
    coll("Raroduviru_NFO").insert_one(core::Document{{"Symbol", "NIFTY"},
                                                     {"Option Type", type},
                                                     {"Strike Price", strike},
                                                     {"Expiry Date", expiry},
                                                     {"Lot Size", lot},
                                                     {"Token", "5" + strike}});
  }
  // A trade row of the script (kId), open unless exit_price is given.
  core::Document row(const std::string& token, const std::string& side, double entry, int qty,
                     const std::string& etime = "2026.12.28 09:30:00", std::optional<double> exit_price = {}) {
    return core::Document{{"Username", "asha"},      {"Targettype", "Leg vice"},
                          {"STG", "ShortStraddle"},  {"MainSymbol", "NIFTY"},
                          {"GroupN", int32_t{1}},    {"DeleteSignal", false},
                          {"Dataid", kId},           {"ETime", etime},
                          {"Trade", exit_price ? "Close" : "Open"}, {"Token", token},
                          {"EPrice", entry},         {"ExitPrice", exit_price ? *exit_price : 0.0},
                          {"TradeType", side},       {"LotSize", int32_t{qty}}};
  }

  core::clock::ScopedTestClock clock_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
};

}  // namespace option_test
