#pragma once
// Shared by the engine's tests: the engine test of the script models' fixtures (stores, clock,
// user profile) with the scalping script's record, prices and documents, and its live-mode form
// against the broker API stand-in.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/script_models/testing/documents.h"
#include "BackendExec/script_models/testing/store_fixture.h"

#ifdef ENGINE_TEST_BROKER
#include "BackendExec/script_models/testing/live_fixture.h"
#endif

namespace engine_test {

using script_test::docstore;
using script_test::india;
using script_test::redis_server;

// A "Paper Trade" "Fixed Target" BUY script of user "asha" on token 26000 (stored as int32).
inline core::Document scalp_doc(const std::string& id = "65a0c0ffee00000000000001") {
  return script_test::scalp_script_doc(core::ObjectId::from_hex(id));
}

using script_test::with;

// A trade report row as the entries write it.
inline core::Document trade_row(const std::string& etime, double eprice, int32_t qty, const std::string& trade = "Open",
                                double exit_price = 0, const std::string& side = "BUY", int32_t group = 1,
                                const std::string& symbol = "NIFTY26DECFUT",
                                const std::string& scalp = "Fixed Target") {
  using core::Value;
  return core::Document{{"Symbol", symbol},
                        {"SN", int32_t{0}},
                        {"ETime", etime},
                        {"EPrice", eprice},
                        {"ExitTime", trade == "Open" ? "" : etime},
                        {"ExitPrice", trade == "Open" ? Value(int32_t{0}) : Value(exit_price)},
                        {"MOTrade", int32_t{0}},
                        {"TradeType", side},
                        {"Quantity", qty},
                        {"MOPnL", int32_t{0}},
                        {"MCPnL", int32_t{0}},
                        {"Trade", trade},
                        {"Target", eprice + 10},
                        {"SL", eprice - 5},
                        {"Username", "asha"},
                        {"ScalpType", scalp},
                        {"GroupN", group},
                        {"Planname", "Gold"},
                        {"TradeExecution", "Paper Trade"},
                        {"DeleteSignal", false},
                        {"Token", "26000"},
                        {"Dataid", "65a0c0ffee00000000000001"}};
}

class EngineTest : public script_test::EngineTest {
 protected:
  using script_test::EngineTest::EngineTest;

  // Stores the script document and builds its record the way the launcher does (_id as text).
  std::shared_ptr<scalp_engine::Newscalpclass> record(const core::Document& doc) {
    return record_in<scalp_engine::Newscalpclass>("NewScalpingScriptDetail", doc);
  }
  void live_price(int32_t token, core::Value price, core::Value bid, core::Value ask) {
    set_live_price(token, core::Document{{"Price", price}, {"BidPrice", bid}, {"AskPrice", ask}});
  }
  // The stored script document.
  core::Document stored(const std::string& id = "65a0c0ffee00000000000001") const {
    return script_in("NewScalpingScriptDetail", id);
  }
};

#ifdef ENGINE_TEST_BROKER
// The database the broker adapter writes its order records (TradeResponse) into: live-mode tests
// run on it, so that the engine and the adapter see the same records.
inline const std::string kBrokerDb = script_test::BrokerWorld::kDb;

// A live-mode test: the stores of EngineTest on the adapter's database, and the broker stand-in
// with no faults, no recorded requests and the instrument 26000 (NFO) known.
using BrokerTest = script_test::LiveTest<EngineTest>;
#endif

}  // namespace engine_test
