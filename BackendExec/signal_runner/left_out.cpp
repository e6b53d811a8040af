// The signals and settings the trades view leaves out for a value that is no number.
#include "BackendExec/script_models/engine_io.h"
#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace signal_runner {

namespace {

// The view's own test (a field absent, null or a number is usable), turned round.
Value unusable(const char* field) {
  const core::Array usable{"missing", "null", "int", "long", "double", "decimal"};
  const Document type{{"$type", std::string("$") + field}};
  return Document{{"$not", core::Array{Document{{"$in", core::Array{type, usable}}}}}};
}

Document any_unusable(std::initializer_list<const char*> fields) {
  core::Array any;
  for (const char* f : fields) any.push_back(unusable(f));
  return Document{{"$expr", Document{{"$or", any}}}};
}

// The view's day: the UTC date of the signal's "Date".
std::string utc_day() {
  return core::clock::day_text(core::clock::to_india(core::clock::now() - std::chrono::minutes(330)));
}

}  // namespace

std::vector<std::string> LeftOutRows::sweep(const Db& db) {
  const double now = script_models::wall_seconds();
  std::lock_guard<std::mutex> l(mu_);
  if (swept_ && now - last_ < kSpacingSeconds) return {};
  swept_ = true;
  last_ = now;
  std::vector<std::string> lines;
  auto say = [&](const std::string& who, const Document& doc, const char* field, const std::string& line) {
    const Value* v = doc.get(field);
    if (!v || v->is_null() || v->is_number()) return;
    if (!said_.insert(who + "\x1f" + field).second) return;
    lines.push_back(line + ": its " + field + " is not a number (" + v->type_name() + ")");
  };
  core::mongo::FindOptions signal_fields;
  signal_fields.projection =
      Document{{"_id", int32_t{1}}, {"Target", int32_t{1}}, {"Sl", int32_t{1}}, {"Lotsize", int32_t{1}}};
  Document today = any_unusable({"Target", "Sl", "Lotsize"});
  today.append("Trading", true);
  today.append("Date", utc_day());
  for (const Document& s : db.collection("ChartingPlatform").find(today, signal_fields)) {
    const std::string id = key_text(s.get("_id") ? *s.get("_id") : Value());
    for (const char* f : {"Target", "Sl", "Lotsize"})
      say("signal " + id, s, f, "Charting signal " + id + " is left out of ChartingTradesView and trades for nobody");
  }
  core::mongo::FindOptions setting_fields;
  setting_fields.projection = Document{{"_id", int32_t{0}},
                                       {"Username", int32_t{1}},
                                       {"Segment", int32_t{1}},
                                       {"Quantity", int32_t{1}},
                                       {"Fund", int32_t{1}}};
  for (const Document& s :
       db.collection("ChartingPlatformStatus").find(any_unusable({"Quantity", "Fund"}), setting_fields)) {
    auto part = [&](const char* f) { return s.get(f) ? core::py::str(*s.get(f)) : std::string("None"); };
    const std::string who = part("Username") + " " + part("Segment");
    for (const char* f : {"Quantity", "Fund"})
      say("settings " + who, s, f,
          "Charting settings of " + part("Username") + " for " + part("Segment") +
              " leave their rows out of ChartingTradesView where the lot is sized from " + f);
  }
  return lines;
}

}  // namespace signal_runner
