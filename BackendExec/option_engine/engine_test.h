#pragma once
// Shared by the engine's tests: the engine test of the script models' fixtures (stores, clock,
// user profile) with the option script's record, prices, contracts and trade rows, an option
// script document the tests vary, and an operation table of recording doubles.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/script_models/testing/documents.h"
#include "BackendExec/script_models/testing/store_fixture.h"
#include "core/py/py.h"

namespace option_test {

using script_test::docstore;
using script_test::india;
using script_test::redis_server;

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
    o.strikeselection = [this](const ContractRows& rows, PriceBook&, const std::string& exp, OptionClass& rec,
                               double p) {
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

class EngineTest : public script_test::EngineTest {
 protected:
  using script_test::EngineTest::EngineTest;

  // Stores the document and builds its record as the launcher does (_id as text).
  std::shared_ptr<option_engine::OptionClass> record(const core::Document& doc) {
    return record_in<option_engine::OptionClass>("OptionScriptDetail", doc);
  }
  void live_price(int64_t token, core::Value price) { set_live_price(token, core::Document{{"Price", price}}); }
  // One contract row of NIFTY.
  void contract(const std::string& expiry, const std::string& type, const std::string& strike = "24000",
                const std::string& lot = "75") {
    coll("Raroduviru_NFO")
        .insert_one(core::Document{{"Symbol", "NIFTY"},
                                   {"Option Type", type},
                                   {"Strike Price", strike},
                                   {"Expiry Date", expiry},
                                   {"Lot Size", lot},
                                   {"Token", "5" + strike}});
  }
  // A trade row of the script (kId), open unless exit_price is given.
  core::Document row(const std::string& token, const std::string& side, double entry, int qty,
                     const std::string& etime = "2026.12.28 09:30:00", std::optional<double> exit_price = {}) {
    return core::Document{
        {"Username", "asha"},    {"Targettype", "Leg vice"}, {"STG", "ShortStraddle"},
        {"MainSymbol", "NIFTY"}, {"GroupN", int32_t{1}},     {"DeleteSignal", false},
        {"Dataid", kId},         {"ETime", etime},           {"Trade", exit_price ? "Close" : "Open"},
        {"Token", token},        {"EPrice", entry},          {"ExitPrice", exit_price ? *exit_price : 0.0},
        {"TradeType", side},     {"LotSize", int32_t{qty}}};
  }
};

}  // namespace option_test
