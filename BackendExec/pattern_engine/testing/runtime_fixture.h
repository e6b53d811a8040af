#pragma once
// Shared by the runtime's tests: the broker world of the script models' fixtures on this engine's
// databases (its docstore has test commands on, so that a test can fail a store command), a fresh
// database and an empty Redis per test, a fixed India clock, a pattern script document the tests
// vary, and executor doubles that record their calls.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/script_models/testing/documents.h"
#include "BackendExec/script_models/testing/live_fixture.h"
#include "core/py/py.h"

namespace pattern_test {

inline const std::string kDb = "pattern_runtime";

// One per test program (the adapter reaches the store through store_links, which logs in).
inline script_test::BrokerWorld& world() {
  return script_test::BrokerWorld::get({.trade_db = kDb, .pattern_db = "pattern_signals", .live_db = "pattern_live"});
}

using script_test::india;

inline constexpr const char* kId = "65a0c0ffee00000000000021";

// A "Paper Trade" intraday BUY "Hammer" candlestick script of user "asha" on token 26000.
inline core::Document pattern_doc(const std::string& id = kId) {
  return script_test::pattern_script_doc(core::ObjectId::from_hex(id));
}
using script_test::with;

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

class RuntimeTest : public script_test::WithBroker<script_test::StoreTest> {
 protected:
  // Monday 2026-12-28, 10:00 India time: inside the NSE window.
  RuntimeTest() : WithBroker(india(2026, 12, 28, 10, 0), world().store().uri(), kDb, world().redis().port()) {
    broker().add_instrument(1, "26000", "NIFTY-EQ");
  }
  ~RuntimeTest() override { fail_store_off(); }

  // Stores the script document and builds its record as the launcher does (_id as text).
  std::shared_ptr<pattern_engine::PatternObj> record(const core::Document& doc = pattern_doc()) {
    return record_in<pattern_engine::PatternObj>("PatternScriptDetail", doc);
  }
  core::Document stored(const std::string& id = kId) const { return script_in("PatternScriptDetail", id); }
  void live_price(int32_t token, core::Value price) { set_live_price(token, core::Document{{"Price", price}}); }
  // An open trade row of the script, in its report collection.
  core::Value open_row(const pattern_engine::PatternObj& o, const std::string& side = "BUY",
                       const std::string& pattern = "Hammer", const std::string& etime = "2026.12.28 09:30:00") {
    auto res = o.TRColl.insert_one(core::Document{{"Username", "asha"},
                                                  {"Token", "26000"},
                                                  {"TradePattern", "CandlestickPattern"},
                                                  {"SPattern", pattern},
                                                  {"Symbol", "NIFTY-EQ"},
                                                  {"TimeFrame", "5M"},
                                                  {"Dataid", kId},
                                                  {"DeleteSignal", false},
                                                  {"Trade", "Open"},
                                                  {"ETime", etime},
                                                  {"EPrice", 100.0},
                                                  {"TradeType", side}});
    return res;
  }
  int64_t open_rows(const pattern_engine::PatternObj& o) const {
    return o.TRColl.count_documents(core::Document{{"Trade", "Open"}});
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
};

}  // namespace pattern_test
