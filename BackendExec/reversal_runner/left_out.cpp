// The trading scripts GoldenTradeView leaves out for a value it can never use, named once each.
#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/reversal_views/views.h"
#include "core/py/py.h"

namespace reversal_runner {

namespace {

using core::Array;
using core::Document;
using core::Value;

// Each field with the view's own test turned round (true: no clock, contract or price can ever
// let the script through), and what the line says of it.
struct Unusable {
  const char* field;
  const char* test;
  const char* says;
};
const Unusable kFields[] = {
    {"MainSymbol", R"({"$or": [{"$ne": [{"$type": "$MainSymbol"}, "string"]}, {"$eq": ["$MainSymbol", ""]}]})",
     "names no underlying"},
    {"Token", R"({"$eq": [{"$convert": {"input": "$Token", "to": "int", "onError": null, "onNull": null}}, null]})",
     "is not a whole number"},
    {"Entry Time", R"({"$lt": ["23:59:59", "$Entry Time"]})", "is reached by no clock time"},
    {"Exit Time", R"({"$gt": ["00:00:00", "$Exit Time"]})", "is passed by every clock time"},
    {"WorkingDay", R"({"$not": [{"$isArray": "$WorkingDay"}]})", "is not a list of days"},
};

// The trading scripts with at least one such field: identity, and per field whether it is
// unusable ("bad") and its BSON type ("kind").
Array pipeline() {
  Document bad, kind, any_of;
  Array any;
  for (const Unusable& u : kFields) {
    Value test = core::from_json(std::string(R"({"t": )") + u.test + "}").at("t");
    bad.append(u.field, test);
    kind.append(u.field, Document{{"$type", std::string("$") + u.field}});
    any.push_back(test);
  }
  return Array{
      Document{{"$match", Document{{"Trading", true}, {"DeleteSignal", false}}}},
      Document{{"$match", Document{{"$expr", Document{{"$or", any}}}}}},
      Document{{"$project", Document{{"_id", int32_t{1}},
                                     {"Username", int32_t{1}},
                                     {"MainSymbol", int32_t{1}},
                                     {"STG", int32_t{1}},
                                     {"GroupN", int32_t{1}},
                                     {"bad", bad},
                                     {"kind", kind}}}},
  };
}

}  // namespace

void name_left_out(Context& ctx) {
  if (!ctx.left_out.due(script_models::wall_seconds())) return;
  static const Array stages = pipeline();
  for (const Document& s : ctx.db.collection(reversal_views::kScripts).aggregate(stages)) {
    const std::string id = s.get("_id") ? rows::id_text(*s.get("_id")) : "None";
    const Value* bad = s.get("bad");
    const Value* kind = s.get("kind");
    if (!bad || !bad->is_document() || !kind || !kind->is_document()) continue;
    for (const Unusable& u : kFields) {
      const Value* b = bad->as_document().get(u.field);
      if (!b || !(*b == Value(true)) || !ctx.left_out.first(id, u.field)) continue;
      const Value* k = kind->as_document().get(u.field);
      ctx.log_error("Golden script " + rows::log_key(s) + " (_id " + id +
                    ") is left out of GoldenTradeView and never trades: its " + u.field + " " + u.says + " (" +
                    (k ? core::py::str(*k) : std::string("missing")) + ")");
    }
  }
}

}  // namespace reversal_runner
