#pragma once
// Shared by the strike tests: contract tables built in memory, LivePrice documents in the test
// database, and the ten strikes of a record as one line.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/strikes.h"

namespace strike_test {

inline constexpr const char* kExpiry = "2026-12-31";

inline core::Document contract_row(const std::string& type, const std::string& strike, const std::string& token,
                                   const std::string& expiry = kExpiry) {
  return core::Document{{"Symbol", "NIFTY"},     {"Option Type", type}, {"Strike Price", strike},
                        {"Expiry Date", expiry}, {"Token", token},      {"Trading Symbol", "NIFTY" + type + strike}};
}
inline option_engine::ContractRows table(const std::vector<core::Document>& docs) {
  return std::make_shared<const script_models::ContractTable>(docs);
}
// Calls and puts every 100 points from 20000 to 24000, strikes written as the masters do
// ("22000.0"); call tokens 1<strike>, put tokens 2<strike>.
inline std::vector<core::Document> grid_rows() {
  std::vector<core::Document> d;
  for (int s = 20000; s <= 24000; s += 100) {
    d.push_back(contract_row("CE", std::to_string(s) + ".0", "1" + std::to_string(s)));
    d.push_back(contract_row("PE", std::to_string(s) + ".0", "2" + std::to_string(s)));
  }
  return d;
}
inline int64_t ce(int strike) { return 100000 + strike; }
inline int64_t pe(int strike) { return 200000 + strike; }

// "MainCE MainPE | HedgeCE HedgePE | One main/hedge | Two | Three", each as Python's str().
inline std::string legs(const option_engine::OptionClass& o) {
  auto s = [](const core::Value& v) { return core::py::str(v); };
  return s(o.MainCEStrike) + " " + s(o.MainPEStrike) + " | " + s(o.HedgeCEStrike) + " " + s(o.HedgePEStrike) + " | " +
         s(o.OneMainStrike) + "/" + s(o.OneHedgeStrike) + " " + s(o.TwoMainStrike) + "/" + s(o.TwoHedgeStrike) + " " +
         s(o.ThreeMainStrike) + "/" + s(o.ThreeHedgeStrike);
}

}  // namespace strike_test
