/*
 * Turns one option leg into the document stored for it, works out its price levels, sums closed
 * legs and marks a leg closed. A leg enters through build, which converts the values that need a
 * number and throws before anything can be stored. Later reads filter on what build wrote:
 * aggregate_match selects by Trade, Username, Targettype and STG, and the aggregate functions
 * reduce the matches to an average entry price and a total quantity. close ends the cycle by
 * turning Trade from "Open" to "Close", which moves the leg from the open figures to the closed
 * ones.
 */
#include "BackendExec/option_engine/trade_document.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/bulk_reads.h"
#include "core/py/py.h"

namespace option_engine::trade_document {

using core::Document;
using core::Value;

namespace {
// [[noreturn]] lets to_float and to_int end in a call to this without a return value.
[[noreturn]] void refuse(const char* name, const char* what) {
  throw std::invalid_argument(std::string("the leg's ") + name + " is " + what);
}
}  // namespace

double to_float(const Value& v, const char* name) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  if (v.is_string()) {
    try {
      return core::py::to_float(v.as_string());
    } catch (const core::py::Error&) {
      refuse(name, "text that is no number");
    }
  }
  // Null and the other kinds end here. The temporary text lives until the call's full expression
  // ends, and refuse has copied it into the exception by then.
  refuse(name, (std::string("a ") + v.type_name() + ", not a number").c_str());
}

int64_t to_int(const Value& v, const char* name) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int32()) return v.as_int32();
  if (v.is_int64()) return v.as_int64();
  // The parser's own error is turned into invalid_argument, so callers of build have one exception
  // type to handle for a bad field. For example 24050.9 gives 24050, while the text "24000.0" is
  // refused.
  try {
    if (v.is_double()) return core::py::to_int(v.as_double());
    if (v.is_string()) return core::py::to_int(v.as_string());
  } catch (const core::py::Error&) {
    refuse(name, "no whole number");
  }
  refuse(name, (std::string("a ") + v.type_name() + ", not a whole number").c_str());
}

// The kind follows the value, not the kind it came in: an int64 150 is stored as int32, and
// 5000000000 stays int64.
Value stored_int(int64_t n) {
  if (n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max())
    return Value(static_cast<int32_t>(n));
  return Value(n);
}

Document build(const OptionClass& o, const Leg& leg, Layout layout) {
  // Text conversion applies only to a converted leg; otherwise the value keeps its own kind.
  auto held = [&](const Value& v) { return leg.converted ? Value(util::text(v)) : v; };
  Document d;
  d.append("SN", int32_t{1});
  d.append("ETime", leg.ETime);
  d.append("EPrice", to_float(leg.EPrice, "EPrice"));
  d.append("ExitTime", "");
  d.append("ExitPrice", int32_t{0});
  d.append("MOTrade", int32_t{1});
  d.append("LotSize", stored_int(to_int(leg.LotSize, "LotSize")));
  d.append("MOPnL", leg.converted ? Value(0.0) : Value(int32_t{0}));
  d.append("MCPnL", leg.converted ? Value(to_float(leg.MCPnL, "MCPnL")) : leg.MCPnL);
  d.append("Trade", "Open");
  d.append("Target", leg.Target);
  d.append("SL", leg.SL);
  d.append("Username", held(o.Username));
  d.append("STG", held(o.STG));
  d.append("Option Type", leg.OptionType);
  d.append("Strike price", stored_int(to_int(leg.Strike, "Strike price")));
  d.append("Targettype", held(o.Targettype));
  d.append("Token", util::text(leg.Token));
  d.append("Symbol", held(leg.Symbol));
  if (layout == Layout::Spot) {
    d.append("Spot Price", leg.converted ? Value(to_float(leg.Spot, "Spot Price")) : leg.Spot);
  } else {
    d.append("EnFPrice", leg.Spot);
    d.append("ExFPrice", int32_t{0});
  }
  d.append("Hashing", leg.Hashing);
  d.append("MainSymbol", held(o.MainSymbol));
  d.append("TradeType", leg.TradeType);
  d.append("GroupN", o.GroupN);
  d.append("Planname", o.Planname);
  d.append("TradeExecution", o.TE);
  d.append("DeleteSignal", false);
  d.append("Dataid", util::text(o.Dataid));
  return d;
}

double round_to_tick(double p) { return core::py::round_to_tick(p, 0.05); }

// The offset is applied first and the result rounded, so the level itself lands on the tick. With
// ref 200, "Percentage" and a Targetvalue of 10 the offset is 20, and a sold leg's target is 180.
// By points, ref 234.37 sold with a Targetvalue of 50 gives 184.37, stored as 184.35.
Levels levels(const OptionClass& o, double ref, bool sell) {
  const bool pct = util::is_text(o.strategytype, "Percentage");
  const double toff = pct ? ref * o.Targetvalue / 100 : o.Targetvalue;
  const double soff = pct ? ref * o.SLvalue / 100 : o.SLvalue;
  Levels l;
  l.target = round_to_tick(sell ? ref - toff : ref + toff);
  l.sl = round_to_tick(sell ? ref + soff : ref - soff);
  return l;
}

Document aggregate_match(const OptionClass& o, const std::string& trade) {
  return Document{{"Trade", trade},
                  {"Username", util::scalar(o.Username, "Username")},
                  {"Targettype", util::scalar(o.Targettype, "Targettype")},
                  {"STG", util::scalar(o.STG, "STG")}};
}

// leg_aggregate builds its $group from these same accumulators, so a pass created with them
// computes figures by the same formulas.
Document leg_accumulators() {
  return Document{{"AEPrice", Document{{"$avg", "$EPrice"}}}, {"AQuantity", Document{{"$sum", "$LotSize"}}}};
}

namespace {
Aggregate aggregate_of(const Document& group) {
  Aggregate a;
  // $avg of no number is null: such a group has no entry price to value.
  const Value* avg = group.get("AEPrice");
  const Value* qty = group.get("AQuantity");
  a.AEPrice = avg ? util::number_or(*avg, 0) : 0;
  a.AQuantity = qty ? util::number_or(*qty, 0) : 0;
  return a;
}
}  // namespace

// No matching row gives nullopt, which callers can tell from an aggregate whose figures are 0.
std::optional<Aggregate> leg_aggregate(const Collection& coll, const Document& match) {
  Document group{{"_id", "$Username"}};
  for (const auto& [name, acc] : leg_accumulators()) group.append(name, acc);
  core::Array pipeline{Document{{"$match", match}}, Document{{"$group", std::move(group)}}};
  auto rows = coll.aggregate(pipeline);
  if (rows.empty()) return std::nullopt;
  return aggregate_of(rows.front());
}

std::optional<Aggregate> closed_leg_aggregate(const OptionClass& o, const std::string& field,
                                              const std::string& value) {
  const Document base = aggregate_match(o, "Close");
  if (o.closed_legs)
    if (auto group = o.closed_legs->group(o.TRColl, base, field, value)) {
      // There are two levels of emptiness. An empty outer result means the pass cannot answer, and
      // the code falls through to its own read; an empty inner one is an answer, that no closed
      // leg matches, and needs no further read.
      if (!*group) return std::nullopt;
      return aggregate_of(**group);
    }
  Document match = base;
  match.append(field, value);
  return leg_aggregate(o.TRColl, match);
}

bool close(const Collection& coll, const Document& row, double exit_price, const std::string& exit_time,
           const Document& extra) {
  Document f;
  if (const Value* id = row.get("_id")) {
    f.append("_id", util::scalar(*id, "_id"));
  } else {
    // Without an _id the row is identified by these seven fields together. A missing one throws
    // before the update, since a looser filter could close another leg.
    for (const char* k : {"Symbol", "Hashing", "ETime", "EPrice", "Username", "GroupN", "Dataid"}) {
      const Value* v = row.get(k);
      if (!v) throw std::invalid_argument(std::string("an open trade row has no ") + k);
      f.append(k, util::scalar(*v, k));
    }
  }
  // The filter asks the store, not the caller's row, whether the leg is still open. A second close
  // with the same old row matches nothing, returns false and leaves the first exit's price and
  // time in place.
  f.append("Trade", "Open");
  Document set{{"ExitPrice", exit_price}, {"ExitTime", exit_time}, {"Trade", "Close"}};
  for (const auto& [k, v] : extra) set.set(k, v);
  return coll.update_one(f, Document{{"$set", set}}).matched > 0;
}

}  // namespace option_engine::trade_document
