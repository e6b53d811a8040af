/*
 * Turns loosely typed stored values into the tests, numbers, texts and query filters that the
 * engine's steps work with. A value of the wrong type either yields a fallback or false, or throws
 * std::invalid_argument where going on would select the wrong rows. Filters for trade rows extend
 * the record's own rows_filter(), while script_filter selects the script's document. The one state
 * kept between calls is the throttle in admit_failure, guarded by its mutex.
 */
#include "BackendExec/option_engine/util.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "BackendExec/script_models/entered.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace option_engine::util {

bool truthy(const core::Value& v) { return core::py::truthy(v); }
bool is_text(const core::Value& v, std::string_view s) { return v.is_string() && v.as_string() == s; }
bool contains(const core::Value& v, std::string_view word) {
  return v.is_string() && v.as_string().find(word) != std::string::npos;
}
std::string text(const core::Value& v) { return core::py::str(v); }
// Numeric text is not parsed: "5" gives the fallback.
double number_or(const core::Value& v, double fallback) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  return fallback;
}
// The type test comes first, so the text "0" and null are not zero.
bool is_zero(const core::Value& v) { return (v.is_number() || v.is_bool()) && number_or(v, 1) == 0; }
std::optional<int64_t> whole(const core::Value& v) { return script_models::token_integer(v); }

// A document inside a filter would be read as query operators, so {"$ne": 1} in place of a name
// would match other scripts. Null passes. The result refers to v itself and lives no longer than v
// does.
const core::Value& scalar(const core::Value& v, const char* name) {
  if (v.is_document() || v.is_array() || v.is_opaque())
    throw std::invalid_argument(std::string(name) + " is not a plain value; it cannot enter a filter");
  return v;
}

const std::string& clock_setting(const core::Value& v, const char* name) {
  if (!v.is_string()) throw std::invalid_argument(std::string(name) + " " + core::py::repr(v) + " is not a clock text");
  return v.as_string();
}

std::string identity(const OptionClass& o, bool with_symbol) {
  std::string s = text(o.STG) + text(o.Targettype) + text(o.Username) + text(o.StrikeType);
  if (with_symbol) s += text(o.MainSymbol);
  return s;
}

// The _id text is built outside the try block, so it is still there when script_key rejects a part
// of the key.
std::string log_key(const OptionClass& o) {
  std::string id = "_id " + text(o.Dataid);
  try {
    return "script " + script_key(o) + ", " + id;
  } catch (const std::invalid_argument&) {
    return "script " + id;
  }
}

core::Document open_rows_filter(const OptionClass& o) {
  core::Document f = o.rows_filter();
  f.append("Trade", "Open");
  return f;
}

std::vector<core::Document> open_rows(const OptionClass& o) { return o.TRColl.find(open_rows_filter(o)); }

// The day text is escaped and anchored: 2026.12.28 becomes ^2026\.12\.28, so a dot matches just a
// dot and the day must begin ETime.
core::Document day_rows_filter(const OptionClass& o) {
  std::string prefix = "^";
  for (char c : core::clock::now_day_text()) {
    if (std::string_view(".^$*+?()[]{}|\\").find(c) != std::string_view::npos) prefix += '\\';
    prefix += c;
  }
  core::Document f = o.rows_filter();
  f.append("ETime", core::Document{{"$regex", prefix}});
  return f;
}

// List entries must equal the weekday in full. A value that is neither text nor a list, null
// included, means no working day.
bool works_on(const core::Value& WorkingDay, const std::string& weekday) {
  if (WorkingDay.is_string()) return WorkingDay.as_string().find(weekday) != std::string::npos;
  if (!WorkingDay.is_array()) return false;
  for (const auto& d : WorkingDay.as_array())
    if (is_text(d, weekday)) return true;
  return false;
}

}  // namespace option_engine::util

namespace option_engine::util {

core::ObjectId script_oid(const OptionClass& o) {
  if (o.Dataid.is_object_id()) return o.Dataid.as_object_id();
  if (!o.Dataid.is_string() || !core::ObjectId::is_hex(o.Dataid.as_string()))
    throw std::invalid_argument("the script's _id " + core::py::repr(o.Dataid) + " is no object id");
  return core::ObjectId::from_hex(o.Dataid.as_string());
}

// The _id already names one document. The other fields make the filter miss it once its names have
// changed or DeleteSignal is no longer false.
core::Document script_filter(const OptionClass& o) {
  return core::Document{{"Targettype", scalar(o.Targettype, "Targettype")},
                        {"Username", scalar(o.Username, "Username")},
                        {"STG", scalar(o.STG, "STG")},
                        {"MainSymbol", scalar(o.MainSymbol, "MainSymbol")},
                        {"GroupN", scalar(o.GroupN, "GroupN")},
                        {"DeleteSignal", false},
                        {"_id", script_oid(o)}};
}

// The throttle is shared by the worker threads, so the lock is held for the whole admission. The
// key joins Dataid and step, so one failing step does not silence another.
std::optional<int64_t> admit_failure(const OptionClass& o, const std::string& what) {
  static std::mutex mu;
  static script_models::ErrorThrottle throttle;
  std::lock_guard<std::mutex> l(mu);
  return throttle.admit(text(o.Dataid) + "|" + what, script_models::wall_seconds());
}

int64_t open_count(const OptionClass& o) { return o.TRColl.count_documents(open_rows_filter(o)); }

bool row_live(const core::Document& row, const OptionClass& o) { return script_models::entered_live(row, o.TE); }

// A Token that is no whole number returns 0 without reading LivePrice.
double underlying_price(const Db& db, const OptionClass& o) {
  if (!script_models::token_integer(o.Token)) return 0;
  return script_models::live_price(db.collection("LivePrice"), o.Token).Price;
}

}  // namespace option_engine::util
