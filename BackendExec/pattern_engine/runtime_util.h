#pragma once
// Small helpers of the runtime: a record's name parts as key and filter text.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "BackendExec/pattern_engine/runtime.h"
#include "core/py/py.h"

namespace pattern_engine::util {

// A text part of a key or filter; std::invalid_argument when it is not text.
inline const std::string& part(const core::Value& v, const char* name) {
  if (!v.is_string()) throw std::invalid_argument(std::string(name) + " " + core::py::repr(v) + " is not text");
  return v.as_string();
}
// The token as decimal text (a whole number, also held as a double or as text).
inline std::string token_text(const core::Value& Token) {
  auto t = script_models::token_integer(Token);
  if (!t) throw std::invalid_argument("Token " + core::py::repr(Token) + " is not a whole number");
  return std::to_string(*t);
}
// The text trade rows and keys carry for the script's id.
inline std::string dataid_text(const PatternObj& o) {
  if (o.Dataid.is_object_id()) return o.Dataid.as_object_id().hex();
  return part(o.Dataid, "_id");
}
// The script document's _id: the object id of 24 hex digits, else the text as held.
inline core::Value script_id(const PatternObj& o) {
  const std::string id = dataid_text(o);
  if (core::ObjectId::is_hex(id) && id.size() == 24) return core::Value(core::ObjectId::from_hex(id));
  return core::Value(id);
}

// The fields that tell one script's trade rows from another's in a trade report.
inline const std::vector<std::string> kTradeIdentity = {"Username", "TradePattern", "TimeFrame", "Symbol", "Dataid"};
inline const std::vector<std::string> kChartTradeIdentity = {"Username", "TradePattern", "TimeFrame",
                                                             "Symbol",   "Dataid",       "SPattern"};

// The open trades of the candlestick script (both patterns) or of the chart script (its pattern).
inline core::Document open_filter(const PatternObj& o, bool with_pattern) {
  core::Document f{{"Username", part(o.Username, "Username")},
                   {"TradePattern", part(o.TradePattern, "TradePattern")},
                   {"DeleteSignal", false},
                   {"TimeFrame", part(o.TimeFrame, "TimeFrame")},
                   {"Trade", "Open"},
                   {"Symbol", part(o.Sym, "Symbol")},
                   {"Dataid", dataid_text(o)}};
  if (with_pattern) f.set("SPattern", part(o.SPattern, "Pattern"));
  return f;
}

}  // namespace pattern_engine::util
