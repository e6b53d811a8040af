#pragma once
// Shared by the option families' tests: a script record of a given strategy with its leg slots
// filled as strike selection and the worker loop leave them, a capture of the engine's log, and
// the trade rows of a script read back.
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/script_models/testing/log_capture.h"
#include "core/py/py.h"

namespace option_test {

// The option_doc() script renamed and retyped; Quantity 150 (2 lots of 75).
inline core::Document family_doc(const std::string& stg, const std::string& targettype,
                                 const std::string& strategytype = "Neutral", double tv = 20, double sv = 10) {
  core::Document d = option_doc();
  d.set("STG", stg);
  d.set("Targettype", targettype);
  d.set("strategytype", strategytype);
  d.set("Target value", tv);
  d.set("SL value", sv);
  return d;
}

struct Premiums {
  double mce = 0, mpe = 0, hce = 0, hpe = 0;
  double main = 0, hedge = 0;  // MainPrice, HedgePrice
};
// Slots: strikes 24000/23900 (main) and 24200/23700 (hedge), tokens 5240x, symbols N-<leg>.
inline void fill_slots(option_engine::OptionClass& o, const Premiums& p) {
  using core::Value;
  o.Quantity = 150;
  o.MainCEStrike = Value(int32_t{24000});
  o.MainCEToken = Value("524001");
  o.MainCESymbol = Value("N-MCE");
  o.MainPEStrike = Value(int32_t{23900});
  o.MainPEToken = Value("524002");
  o.MainPESymbol = Value("N-MPE");
  o.HedgeCEStrike = Value(int32_t{24200});
  o.HedgeCEToken = Value("524003");
  o.HedgeCESymbol = Value("N-HCE");
  o.HedgePEStrike = Value(int32_t{23700});
  o.HedgePEToken = Value("524004");
  o.HedgePESymbol = Value("N-HPE");
  o.MainCEPrice = Value(p.mce);
  o.MainPEPrice = Value(p.mpe);
  o.HedgeCEPrice = Value(p.hce);
  o.HedgePEPrice = Value(p.hpe);
  o.MainPrice = Value(p.main);
  o.HedgePrice = Value(p.hedge);
}

// The engine's log lines while it lives.
class LogCapture : public script_test::LogCapture {
 public:
  LogCapture() : script_test::LogCapture(option_engine::logger()) {}
};

// The script's documents in store order.
inline std::vector<core::Document> legs(const option_engine::OptionClass& o) { return o.TRColl.find(); }

// The field names of a document, in order (without _id).
inline std::vector<std::string> field_names(const core::Document& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d)
    if (k != "_id") out.push_back(k);
  return out;
}

// "<field>=<repr>" of the named fields, joined with blanks.
inline std::string fields(const core::Document& d, const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) {
    const core::Value* v = d.get(n);
    s += (s.empty() ? "" : " ") + n + "=" + (v ? core::py::repr(*v) : std::string("<none>"));
  }
  return s;
}

inline std::vector<core::Document> all_rows(const core::mongo::Collection& c) {
  core::mongo::FindOptions o;
  o.sort = core::Document{{"_id", int32_t{1}}};
  return c.find({}, o);
}

}  // namespace option_test
