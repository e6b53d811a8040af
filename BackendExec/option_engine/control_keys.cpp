// The option control keys: square-off, continue, discontinue, edited settings, a new service end
// date and a new contract, each announced by a Redis key of the script.
//
// A key is consumed once its effect is applied. SO_ and DT_ wait (key kept) while a leg they
// close stays open, and try it again through the leg close's once-a-minute retry. A value key is
// checked whole before anything changes and deleted only while it still holds the text applied,
// so a newer value written meanwhile is applied on the next call.
#include <array>
#include <cctype>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>

#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace option_engine {

std::string script_key(const OptionClass& o) {
  std::string key;
  const std::pair<const char*, const core::Value*> parts[] = {
      {"Username", &o.Username}, {"MainSymbol", &o.MainSymbol}, {"Targettype", &o.Targettype},
      {"STG", &o.STG},           {"GroupN", &o.GroupN},         {"Expirytype", &o.Expirytype}};
  for (const auto& [name, v] : parts) {
    if (v->is_document() || v->is_array() || v->is_opaque() || v->is_null())
      throw std::invalid_argument(std::string("the script's ") + name + " cannot be part of its key");
    if (!key.empty()) key += "_";
    key += util::text(*v);
  }
  return key;
}

std::vector<std::string> control_key_names(const std::string& suffix) {
  return {"SO_" + suffix, "CT_" + suffix, "DT_" + suffix, "US_" + suffix, "SExp_" + suffix, "ExpUpdate_" + suffix};
}

namespace {

constexpr const char* kScripts = "OptionScriptDetail";

void deletion_line(const std::string& key, bool deleted) {
  print("The key '" + key + "' " + (deleted ? "was deleted." : "does not exist."));
}

void consume(Redis& r, const std::string& key) { deletion_line(key, r.del(key) == 1); }

void set_state(const Db& db, const OptionClass& o, core::Document fields) {
  db.collection(kScripts).update_one(util::script_filter(o), core::Document{{"$set", std::move(fields)}});
}

std::string signal_line(const OptionClass& o, const char* what) {
  return util::text(o.Username) + "  :  " + util::text(o.MainSymbol) + "  " + what;
}

// Tries each open leg once; true when none is left open.
bool close_open_legs(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  for (const auto& row : util::open_rows(o)) close_leg(db, row, r, o, CPrice);
  return util::open_count(o) == 0;
}

void square_off(const Db& db, Redis& r, OptionClass& o, double CPrice, RecordList* AObjNO, const std::string& key) {
  // The book follows the broker: nothing is retired while a leg is still open there.
  if (!close_open_legs(db, r, o, CPrice)) return;
  print(signal_line(o, "Trading Closed"));
  o.DeleteSignal = true;
  o.iLT = 0;
  set_state(db, o, {{"DeleteSignal", true}});
  o.TRColl.update_many(core::Document{{"Username", util::scalar(o.Username, "Username")},
                                      {"Targettype", util::scalar(o.Targettype, "Targettype")},
                                      {"MainSymbol", util::scalar(o.MainSymbol, "MainSymbol")},
                                      {"GroupN", util::scalar(o.GroupN, "GroupN")},
                                      {"Dataid", util::text(o.Dataid)}},
                       core::Document{{"$set", core::Document{{"DeleteSignal", true}}}});
  consume(r, key);  // last: an error before this point leaves the square-off to the next call
  if (!o.TRColl.find_one({}, {core::Document{{"_id", int32_t{0}}}, {}, 0, 1})) o.TRColl.drop();
  if (AObjNO) std::erase_if(*AObjNO, [&](const auto& rec) { return rec.get() == &o; });
}

void resume(const Db& db, Redis& r, OptionClass& o, const std::string& key) {
  print(signal_line(o, "Trading Continue"));
  o.Trading = true;
  set_state(db, o, {{"Trading", true}});
  consume(r, key);
}

void discontinue(const Db& db, Redis& r, OptionClass& o, double CPrice, const std::string& key) {
  o.Trading = false;
  set_state(db, o, {{"Trading", false}});
  // The key stays while a leg is still open: its close is tried again on a later call.
  if (!close_open_legs(db, r, o, CPrice)) return;
  print(signal_line(o, "Trading DisContinue"));
  consume(r, key);
}

// ---- Value keys -----------------------------------------------------------------------------

struct Bad : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A number: an integer or a double, or text holding one (then the number it holds).
core::Value number(const core::Value& v, const std::string& label) {
  if (v.is_number()) return v;
  if (v.is_string()) {
    try {
      return core::Value(core::py::to_int(v.as_string()));
    } catch (const std::exception&) {
    }
    try {
      double d = core::py::to_float(v.as_string());
      if (std::isfinite(d)) return core::Value(d);
    } catch (const std::exception&) {
    }
  }
  throw Bad(label + " is not a number");
}
double finite(const core::Value& v, const std::string& label) {
  double d = number(v, label).number();
  if (!std::isfinite(d)) throw Bad(label + " is not a number");
  return d;
}
int64_t whole_number(const core::Value& v, const std::string& label) {
  core::Value n = number(v, label);
  if (n.is_integer()) return n.integer();
  double d = n.as_double();
  if (d != std::trunc(d) || std::fabs(d) > 9e15) throw Bad(label + " is not a whole number");
  return static_cast<int64_t>(d);
}
bool digits(const std::string& s, size_t at, int max) {
  if (!std::isdigit(static_cast<unsigned char>(s[at])) || !std::isdigit(static_cast<unsigned char>(s[at + 1])))
    return false;
  return (s[at] - '0') * 10 + (s[at + 1] - '0') <= max;
}
const core::Value& clock_text(const core::Value& v, const std::string& label) {
  const bool ok = v.is_string() && v.as_string().size() == 8 && v.as_string()[2] == ':' && v.as_string()[5] == ':' &&
                  digits(v.as_string(), 0, 23) && digits(v.as_string(), 3, 59) && digits(v.as_string(), 6, 59);
  if (!ok) throw Bad(label + " is not a \"%H:%M:%S\" time");
  return v;
}
std::string date_text(const core::Value& v, const std::string& label) {
  if (!v.is_string() || v.as_string().size() != 10) throw Bad(label + " is not a \"%Y-%m-%d\" date");
  try {
    core::clock::parse(v.as_string(), "%Y-%m-%d");
  } catch (const std::exception&) {
    throw Bad(label + " is not a \"%Y-%m-%d\" date");
  }
  return v.as_string();
}
const core::Value& plain(const core::Value& v, const std::string& label) {
  if (v.is_document() || v.is_array() || v.is_opaque()) throw Bad(label + " is not a plain value");
  return v;
}
core::Value int_value(int64_t v) {
  if (v >= INT32_MIN && v <= INT32_MAX) return core::Value(static_cast<int32_t>(v));
  return core::Value(v);
}

// Checks one settings label and sets it on the record; false for a label outside the table.
bool set_setting(OptionClass& o, const std::string& label, const core::Value& v) {
  static const std::map<std::string, core::Value OptionClass::*> bounds = {
      {"CEDepthLower", &OptionClass::CEDepthLower},
      {"CEDepthHigher", &OptionClass::CEDepthHigher},
      {"PEDepthLower", &OptionClass::PEDepthLower},
      {"PEDepthHigher", &OptionClass::PEDepthHigher},
      {"CEDeepLower", &OptionClass::CEDeepLower},
      {"CEDeepHigher", &OptionClass::CEDeepHigher},
      {"PEDeepLower", &OptionClass::PEDeepLower},
      {"PEDeepHigher", &OptionClass::PEDeepHigher},
      {"LowerRange", &OptionClass::LowerRange},
      {"HigherRange", &OptionClass::HigherRange},
      {"TradeCount", &OptionClass::TradeCount},
      {"Profit", &OptionClass::Profit},
      {"Loss", &OptionClass::Loss}};
  if (auto it = bounds.find(label); it != bounds.end()) {
    o.*(it->second) = number(v, label);
  } else if (label == "strategytype") {
    o.strategytype = plain(v, label);
  } else if (label == "Target value") {
    o.Targetvalue = finite(v, label);
  } else if (label == "SL value") {
    o.SLvalue = finite(v, label);
  } else if (label == "TradeExecution") {
    if (!util::is_text(v, "Live Trade") && !util::is_text(v, "Paper Trade"))
      throw Bad("TradeExecution is neither \"Live Trade\" nor \"Paper Trade\"");
    o.TE = v;
  } else if (label == "Product Type") {
    o.ProductType = plain(v, label);
  } else if (label == "Entry Time") {
    o.EntryTime = clock_text(v, label);
  } else if (label == "Exit Time") {
    o.ExitTime = clock_text(v, label);
  } else if (label == "DepthofStrike") {
    o.DepthofStrike = whole_number(v, label);
  } else if (label == "Lot Size") {
    o.LotSize = whole_number(v, label);
  } else if (label == "SEDate") {
    o.SEDate = plain(v, label);
  } else if (label == "WorkingDay") {
    bool ok = v.is_array();
    if (ok)
      for (const auto& d : v.as_array()) ok = ok && d.is_string();
    if (!ok) throw Bad("WorkingDay is not a list of texts");
    o.WorkingDay = v;
  } else {
    return false;
  }
  return true;
}

// The 24 settings fields, in the order the front end has always received them.
core::Document settings_fields(const OptionClass& o) {
  return core::Document{{"strategytype", o.strategytype},
                        {"Target value", o.Targetvalue},
                        {"Lot Size", int_value(o.LotSize)},
                        {"SL value", o.SLvalue},
                        {"LowerRange", o.LowerRange},
                        {"HigherRange", o.HigherRange},
                        {"Product Type", o.ProductType},
                        {"Entry Time", o.EntryTime},
                        {"Exit Time", o.ExitTime},
                        {"CEDepthLower", o.CEDepthLower},
                        {"CEDepthHigher", o.CEDepthHigher},
                        {"PEDepthLower", o.PEDepthLower},
                        {"PEDepthHigher", o.PEDepthHigher},
                        {"CEDeepLower", o.CEDeepLower},
                        {"CEDeepHigher", o.CEDeepHigher},
                        {"PEDeepLower", o.PEDeepLower},
                        {"PEDeepHigher", o.PEDeepHigher},
                        {"DepthofStrike", int_value(o.DepthofStrike)},
                        {"TradeExecution", o.TE},
                        {"TradeCount", o.TradeCount},
                        {"SEDate", util::text(o.SEDate)},
                        {"WorkingDay", o.WorkingDay},
                        {"Profit", o.Profit},
                        {"Loss", o.Loss}};
}

// Reads a value key. nullopt when it vanished, or when its value is no dictionary (then it is
// dropped with an error naming the key).
struct ValueKey {
  std::string raw;
  core::Document dict;
};
std::optional<ValueKey> read_value_key(Redis& r, const std::string& key) {
  auto raw = r.get(key);
  if (!raw) return std::nullopt;
  try {
    core::Value v = core::py::parse_literal(*raw);
    if (!v.is_document()) throw std::invalid_argument("not a dictionary");
    return ValueKey{*raw, v.as_document()};
  } catch (const std::exception& e) {
    logger().error("Control key {} could not be read ({}); dropped", key, e.what());
  }
  deletion_line(key, util::delete_if_same(r, key, *raw));
  return std::nullopt;
}

// Applies a checked change to a copy of the record, then (after write, which may store it)
// to the record; a bad value drops the key and changes nothing.
void apply_value_key(Redis& r, OptionClass& o, const std::string& key, const char* line,
                     const std::function<void(const core::Document&, OptionClass&)>& change,
                     const std::function<void(const OptionClass&)>& write = {}) {
  auto vk = read_value_key(r, key);
  if (!vk) return;
  OptionClass next = o;
  try {
    change(vk->dict, next);
  } catch (const Bad& e) {
    logger().error("Control key {} dropped, nothing changed: {}", key, e.what());
    deletion_line(key, util::delete_if_same(r, key, vk->raw));
    return;
  }
  print(std::string(line) + " " + core::py::to_literal(core::Value(vk->dict)));
  if (write) write(next);
  o = std::move(next);
  deletion_line(key, util::delete_if_same(r, key, vk->raw));
}

void settings_update(const Db& db, Redis& r, OptionClass& o, const std::string& key) {
  apply_value_key(
      r, o, key, "Update Script Data: ",
      [](const core::Document& d, OptionClass& next) {
        for (const auto& [label, v] : d) set_setting(next, label, v);  // labels outside the table: ignored
      },
      [&](const OptionClass& next) {
        core::Document f{{"STG", util::scalar(o.STG, "STG")},
                         {"Username", util::scalar(o.Username, "Username")},
                         {"MainSymbol", util::scalar(o.MainSymbol, "MainSymbol")},
                         {"Targettype", util::scalar(o.Targettype, "Targettype")},
                         {"DeleteSignal", false},
                         {"_id", util::script_oid(o)}};
        db.collection(kScripts).update_one(f, core::Document{{"$set", settings_fields(next)}});
      });
}

void service_end(Redis& r, OptionClass& o, const std::string& key) {
  apply_value_key(r, o, key, "Update Service ENd Data: ", [](const core::Document& d, OptionClass& next) {
    if (const core::Value* v = d.get("SEDate")) next.SEDate = plain(*v, "SEDate");
  });
}

// Both label sets: the front end's ("Expiry Date", "Trading Symbol") and the roll-over job's
// ("Expirydate", "Symbol").
void new_contract(Redis& r, OptionClass& o, const std::string& key) {
  apply_value_key(r, o, key, "Update Expiry Date: ", [](const core::Document& d, OptionClass& next) {
    auto either = [&](const char* a, const char* b) {
      const core::Value* v = d.get(a);
      return v ? v : d.get(b);
    };
    if (const core::Value* v = either("Expiry Date", "Expirydate")) next.Expirydate = date_text(*v, "Expiry Date");
    if (const core::Value* v = d.get("Token")) {
      if (!script_models::token_integer(*v)) throw Bad("Token is not a whole number");
      next.Token = *v;
    }
    if (const core::Value* v = either("Trading Symbol", "Symbol")) {
      if (!v->is_string()) throw Bad("Trading Symbol is not text");
      next.Sym = *v;
    }
  });
}

void log_failure(const OptionClass& o, const std::exception& e) {
  logger().info("Thread completed successfully. ,DataUpdateReadOption " + util::identity(o, false));
  logger().error(std::string("Thread encountered an error: ,DataUpdateReadOption ") + e.what());
}

}  // namespace

void apply_control_keys(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice, RecordList* AObjNO) {
  try {
    const std::string suffix = script_key(ObjNO);
    const std::vector<std::string> names = control_key_names(suffix);
    const std::string &so = names[0], &ct = names[1], &dt = names[2], &us = names[3], &se = names[4], &eu = names[5];
    // One round trip tells which of the six exist; most calls find none.
    std::array<bool, 6> present{};
    if (ObjNO.control_keys_ahead) {
      present = *ObjNO.control_keys_ahead;
      ObjNO.control_keys_ahead.reset();
    } else {
      auto replies =
          r.pipeline({{"EXISTS", so}, {"EXISTS", ct}, {"EXISTS", dt}, {"EXISTS", us}, {"EXISTS", se}, {"EXISTS", eu}});
      for (size_t i = 0; i < present.size(); ++i) present[i] = replies.at(i).integer > 0;
    }
    auto has = [&](size_t i) { return present[i]; };
    ObjNO.control_keys_idle = !(has(0) || has(1) || has(2) || has(3) || has(4) || has(5));
    if (has(0)) square_off(db, r, ObjNO, CPrice, AObjNO, so);
    // A continue waits while a discontinue is still closing legs: applied first, it would be
    // undone by that discontinue in the same call and consumed without effect.
    if (has(1) && !has(2)) resume(db, r, ObjNO, ct);
    if (has(2)) discontinue(db, r, ObjNO, CPrice, dt);
    if (has(3)) settings_update(db, r, ObjNO, us);
    if (has(4)) service_end(r, ObjNO, se);
    if (has(5)) new_contract(r, ObjNO, eu);
  } catch (const std::exception& e) {
    log_failure(ObjNO, e);
  }
}

namespace util {
bool delete_if_same(Redis& r, const std::string& key, const std::string& value) {
  static const std::string kScript =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
  return r.command({"EVAL", kScript, "1", key, value}).integer == 1;
}

void discontinue_now(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    const std::string dt = "DT_" + script_key(o);
    if (r.exists(dt)) discontinue(db, r, o, CPrice, dt);
  } catch (const std::exception& e) {
    log_failure(o, e);
  }
}
}  // namespace util

}  // namespace option_engine
