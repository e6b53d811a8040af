// The control keys of one pattern script: square off, continue, discontinue, edited settings and
// service end date.
#include <cstdlib>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/runtime_util.h"
#include "BackendExec/pattern_engine/trade_util.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace pattern_engine {

using core::Document;
using core::Value;

namespace {
std::string join5(const char* prefix, const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d, const std::string& e) {
  return std::string(prefix) + a + "_" + b + "_" + c + "_" + d + "_" + e;
}
const std::string& user(const PatternObj& o) { return util::part(o.Username, "Username"); }
const std::string& family(const PatternObj& o) { return util::part(o.TradePattern, "TradePattern"); }
const std::string& frame(const PatternObj& o) { return util::part(o.TimeFrame, "TimeFrame"); }
const std::string& pattern(const PatternObj& o) { return util::part(o.SPattern, "Pattern"); }
}  // namespace

std::string so_key(const PatternObj& o) {
  return join5("SO_", user(o), util::token_text(o.Token), family(o), util::dataid_text(o), frame(o));
}
std::string ct_key(const PatternObj& o) {
  return join5("CT_", user(o), family(o), util::dataid_text(o), util::token_text(o.Token), frame(o));
}
std::string dt_key(const PatternObj& o) {
  return join5("DT_", user(o), util::token_text(o.Token), family(o), util::dataid_text(o), frame(o));
}
std::string us_key(const PatternObj& o) {
  return join5("US_", user(o), util::token_text(o.Token), family(o), pattern(o), frame(o));
}
std::string sexp_key(const PatternObj& o) {
  return join5("SExp_", user(o), util::token_text(o.Token), family(o), pattern(o), frame(o));
}

namespace {

void delete_and_report(Redis& r, const std::string& key) {
  if (r.del(key) == 1) print("The key '" + key + "' was deleted.");
  else print("The key '" + key + "' does not exist.");
}

std::string result_text(const core::mongo::UpdateResult& res) {
  return "matched " + std::to_string(res.matched) + ", modified " + std::to_string(res.modified);
}

// The price an exit of this call uses: the pass's, else the live one; 0 when there is none.
double exit_price(const Db& db, const PatternObj& o, double CPrice) {
  if (CPrice > 0) return CPrice;
  return checkprice(o.Token, db.collection("LivePrice"));
}

// Whether a line about key may be written now: once a minute per key, so that a key that waits
// pass after pass is not said on every pass.
bool say(const std::string& key) {
  thread_local script_models::ErrorThrottle said;
  return said.admit(key, script_models::wall_seconds()).has_value();
}

// The script's open rows, or nullopt when there are some but no price to close them at (the key
// then waits for a later call).
std::optional<std::vector<Document>> rows_to_exit(const Db& db, const PatternObj& o, double& CPrice,
                                                  const std::string& key) {
  std::vector<Document> rows = o.TRColl.find(open_rows_filter(o));
  if (rows.empty()) return rows;
  CPrice = exit_price(db, o, CPrice);
  if (CPrice > 0) return rows;
  if (say(key)) logger().warn("{} waits: {} open trade(s) and no live price to close them at", key, rows.size());
  return std::nullopt;
}

// Exits the rows; returns how many stay open (an exit refused, unsettled or not sendable). A live
// script without a broker session sends nothing: its rows wait for the session.
size_t exit_rows(const std::vector<Document>& rows, const Db& db, PatternObj& o, double CPrice, Redis& r,
                 const std::string& key) {
  size_t left = 0;
  if (util::is_text(o.TE, "Live Trade") && Broradisdata(r, o).missing()) {
    left = rows.size();
  } else {
    for (const Document& row : rows)
      if (!ExitAllPosition(row, db, o, CPrice, r)) ++left;
  }
  if (left && say(key + " exits"))
    logger().warn("{}: {} trade(s) stay open (exit not sent, refused or not yet settled); the key stays", key, left);
  return left;
}

// A setting written to the document as a floating-point number: a number, or text holding one.
std::optional<double> float_of(const Value& v) {
  if (v.is_number() && !v.is_bool()) return v.number();
  if (v.is_string()) {
    const std::string& s = v.as_string();
    char* end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (!s.empty() && end && *end == '\0') return d;
  }
  return std::nullopt;
}

// The dictionary of a US_ or SExp_ value; nullopt (logged) for one that can never apply.
std::optional<Document> settings_of(const std::string& key, const std::string& raw) {
  try {
    Value v = core::py::parse_literal(raw);
    if (v.is_document()) return v.as_document();
    logger().error("{} dropped: its value is not a dictionary", key);
  } catch (const core::py::ParseError& e) {
    logger().error("{} dropped: its value is not literal dict text ({})", key, e.what());
  }
  return std::nullopt;
}

// The script is deleted only once none of its rows is open: until then the key stays and each
// call tries the exits again, with trading off.
void square_off(const Db& db, Redis& r, PatternObj& o, double CPrice, RecordList* list, const std::string& key) {
  auto rows = rows_to_exit(db, o, CPrice, key);
  if (!rows) return;
  o.Trading = Value(false);
  // A paused script is squared off too: its open trades are exited all the same.
  if (exit_rows(*rows, db, o, CPrice, r, key) > 0) return;
  print(key);
  delete_and_report(r, key);
  o.DeleteSignal = Value(true);
  auto res = db.collection("PatternScriptDetail")
                 .update_one(script_filter(o), Document{{"$set", Document{{"DeleteSignal", true}}}});
  print("Square off of " + key + ": " + result_text(res));
  if (list) std::erase_if(*list, [&](const auto& rec) { return rec.get() == &o; });
}

void resume(const Db& db, Redis& r, PatternObj& o, const std::string& key) {
  Document f = script_filter(o);
  f.set("Trading", false);
  auto res = db.collection("PatternScriptDetail").update_one(f, Document{{"$set", Document{{"Trading", true}}}});
  print("Continue of " + key + ": " + result_text(res));
  o.Trading = Value(true);
  delete_and_report(r, key);
}

// Trading stops at once; the document and the key follow once the exits are done (the key
// stays, and the exits are owed, while any row of a script that was trading is open).
void discontinue(const Db& db, Redis& r, PatternObj& o, double CPrice, const std::string& key) {
  // Only a trading script's rows are exited here, so only then is a price needed.
  std::optional<std::vector<Document>> rows = std::vector<Document>{};
  const bool trading = core::py::truthy(o.Trading) || o.exits_owed;
  if (trading) rows = rows_to_exit(db, o, CPrice, key);
  if (!rows) return;
  o.Trading = Value(false);
  if (trading && !rows->empty() && exit_rows(*rows, db, o, CPrice, r, key) > 0) {
    o.exits_owed = true;
    return;
  }
  o.exits_owed = false;
  Document f = script_filter(o);
  f.set("Trading", true);
  db.collection("PatternScriptDetail").update_one(f, Document{{"$set", Document{{"Trading", false}}}});
  delete_and_report(r, key);
}

// Why a setting's value is of a kind its readers cannot use; nullopt when it is fine.
std::optional<std::string> setting_fault(const std::string& name, const Value& v) {
  if (name == "Target value" || name == "SL value" || name == "TradeCount")
    return float_of(v) ? std::nullopt : std::optional<std::string>("is no number");
  if (name == "Profit" || name == "Loss")
    return v.is_number() && !v.is_bool() ? std::nullopt : std::optional<std::string>("is no number");
  if (name == "ExitDay" || name == "EntryTime" || name == "ExitTime")
    return v.is_string() ? std::nullopt : std::optional<std::string>("is not text");
  if (name == "WorkingDay")
    return v.is_string() || v.is_array() ? std::nullopt : std::optional<std::string>("is neither a list nor text");
  return std::nullopt;
}

Value* setting_slot(PatternObj& o, const std::string& name) {
  if (name == "Target value") return &o.Target;
  if (name == "SL value") return &o.SL;
  if (name == "ExitDay") return &o.ExitDay;
  if (name == "EntryTime") return &o.EntryTime;
  if (name == "ExitTime") return &o.ExitTime;
  if (name == "TradeCount") return &o.TradeCount;
  if (name == "SEDate") return &o.SEDate;
  if (name == "WorkingDay") return &o.WorkingDay;
  if (name == "Profit") return &o.Profit;
  if (name == "Loss") return &o.Loss;
  return nullptr;
}

void update_settings(const Db& db, Redis& r, PatternObj& o, const std::string& key) {
  auto raw = r.get(key);
  if (!raw) return;  // gone since the check
  auto d = settings_of(key, *raw);
  if (!d) {
    r.del(key);
    return;
  }
  // Checked before anything is assigned: a value the executors could not use leaves the record
  // and the document as they were (else the script would fail on every pass from then on).
  for (const auto& [name, value] : *d)
    if (auto why = setting_fault(name, value)) {
      logger().error("{} dropped: \"{}\" {}", key, name, *why);
      r.del(key);
      return;
    }
  Value target = d->contains("Target value") ? d->at("Target value") : o.Target;
  Value sl = d->contains("SL value") ? d->at("SL value") : o.SL;
  auto t = float_of(target);
  auto s = float_of(sl);
  if (!t || !s) {
    logger().error("{} dropped: {} is no number", key, !t ? "\"Target value\"" : "\"SL value\"");
    r.del(key);
    return;
  }
  for (const auto& [name, value] : *d)
    if (Value* slot = setting_slot(o, name)) *slot = value;
  Document f = script_filter(o);
  f.set("TradeExecution", util::part(o.TE, "TradeExecution"));
  Document set;
  set.set("Target value", *t);
  set.set("SL value", *s);
  set.set("ExitDay", o.ExitDay);
  set.set("EntryTime", o.EntryTime);
  set.set("ExitTime", o.ExitTime);
  set.set("TradeCount", o.TradeCount);
  set.set("SEDate", core::py::str(o.SEDate));
  set.set("Profit", o.Profit);
  set.set("Loss", o.Loss);
  set.set("WorkingDay", o.WorkingDay);
  db.collection("PatternScriptDetail").update_one(f, Document{{"$set", set}});
  delete_and_report(r, key);
}

void service_end(Redis& r, PatternObj& o, const std::string& key) {
  auto raw = r.get(key);
  if (!raw) return;
  auto d = settings_of(key, *raw);
  if (!d) {
    r.del(key);
    return;
  }
  print("Update Service ENd Data:  " + core::py::to_literal(Value(*d)));
  if (const Value* se = d->get("SEDate")) o.SEDate = *se;
  delete_and_report(r, key);
}

}  // namespace

void DataUpdateReadPattern(const Db& db, Redis& r, PatternObj& ObjNP, double CPrice, RecordList* PatternObjNP) {
  const std::string keys[] = {so_key(ObjNP), ct_key(ObjNP), dt_key(ObjNP), us_key(ObjNP), sexp_key(ObjNP)};
  // The five existence tests in one round trip. No block writes another block's key, so each
  // block still sees what the blocks before it did.
  std::vector<std::vector<std::string>> tests;
  for (const auto& k : keys) tests.push_back({"EXISTS", k});
  std::vector<core::redis::Reply> found = r.pipeline(tests);
  auto present = [&](int i) { return found.at(i).integer > 0; };
  if (present(0)) square_off(db, r, ObjNP, CPrice, PatternObjNP, keys[0]);
  if (present(1)) resume(db, r, ObjNP, keys[1]);
  if (present(2)) discontinue(db, r, ObjNP, CPrice, keys[2]);
  if (present(3)) update_settings(db, r, ObjNP, keys[3]);
  if (present(4)) service_end(r, ObjNP, keys[4]);
}

}  // namespace pattern_engine
