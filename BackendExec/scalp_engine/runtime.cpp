// The engine's runtime: worker loops, live price, pacing, new-script intake and the per-script
// control keys.
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"
#include "BackendExec/script_models/broker_session.h"
#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/proc/proc.h"
#include "core/py/py.h"

namespace scalp_engine {
namespace {

using util::print;
using util::text;
using util::truthy;

const std::string kScriptColl = "NewScalpingScriptDetail";

using script_models::wall_seconds;

// The delete line every consumed key writes.
void delete_and_report(Redis& r, const std::string& key) {
  if (r.del(key) == 1) print("The key '" + key + "' was deleted.");
  else print("The key '" + key + "' does not exist.");
}

// The live price for an exit: the one handed in, else the token's LivePrice.
double exit_price(const Db& db, const Newscalpclass& ObjNS, double BidPrice, double AskPrice) {
  bool buy = util::is_text(ObjNS.TType, "BUY");
  double p = buy ? BidPrice : AskPrice;
  if (p > 0) return p;
  Prices live = checkprice(ObjNS.Token, db.collection("LivePrice"));
  p = buy ? live.BidPrice : live.AskPrice;
  if (p > 0) return p;
  return live.Price;
}

void live_cancel(const Db& db, Redis& r, Newscalpclass& ObjNS) {
  if (!util::is_text(ObjNS.TE, "Live Trade")) return;
  BrokerSession s = Broradisdata(r, ObjNS);
  if (!s.missing()) CancelTrade(db, r, ObjNS, "");
}

void set_document(const Db& db, const Newscalpclass& ObjNS, core::Document fields) {
  db.collection(kScriptColl).update_one(util::script_filter(ObjNS), core::Document{{"$set", std::move(fields)}});
}

// A literal dict text value of a control key; nullopt (and the key dropped) when it is unusable.
std::optional<core::Document> read_dict_key(Redis& r, const std::string& key) {
  auto raw = r.get(key);
  if (!raw) return std::nullopt;
  try {
    core::Value v = core::py::parse_literal(*raw);
    if (v.is_document()) return v.as_document();
    util::log().error("Control key {} does not hold a dictionary; dropped", key);
  } catch (const std::exception& e) {
    util::log().error("Control key {} could not be read ({}); dropped", key, e.what());
  }
  delete_and_report(r, key);
  return std::nullopt;
}

// Python float() of a stored value; nullopt when it does not convert.
std::optional<double> py_float(const core::Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  if (v.is_string()) {
    try {
      return core::py::to_float(v.as_string());
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Python int() of a stored value; nullopt when it does not convert.
std::optional<int64_t> py_int(const core::Value& v) {
  try {
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_integer()) return v.integer();
    if (v.is_double()) return core::py::to_int(v.as_double());
    if (v.is_string()) return core::py::to_int(v.as_string());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// ---- SO_, DT_, CT_ ------------------------------------------------------------------------

// The control keys whose action is running on this thread. A key is consumed only once its
// action is done, so an order refused inside that action (whose refusal path applies the
// script's keys at once) must not start the same action again.
class Applying {
 public:
  explicit Applying(const std::string& key) : key_(key), first_(running().insert(key).second) {}
  ~Applying() {
    if (first_) running().erase(key_);
  }
  Applying(const Applying&) = delete;
  Applying& operator=(const Applying&) = delete;
  bool already() const { return !first_; }

 private:
  static std::set<std::string>& running() {
    thread_local std::set<std::string> keys;  // each worker thread owns its records
    return keys;
  }
  std::string key_;
  bool first_;
};

// The key is consumed once the square-off is done: an error on the way (a cancel, the session
// read, the exit or a store write) leaves it for the next pass.
void square_off(const Db& db, Redis& r, Newscalpclass& ObjNS, double BidPrice, double AskPrice, RecordList* AObjNS,
                const std::string& key) {
  Applying applying(key);
  if (applying.already()) return;
  // The open position leaves the way it was entered, whatever the settings say now.
  const std::optional<core::Document> entered = util::entered_trade(ObjNS);
  util::EnteredAs as_entered(ObjNS, entered ? &*entered : nullptr);
  bool exit_needed = truthy(ObjNS.Trading) && entered.has_value();
  double price = 0;
  if (exit_needed) {
    price = exit_price(db, ObjNS, BidPrice, AskPrice);
    if (price <= 0) return;  // never close at 0: the key waits for a priced pass
  }
  print(text(ObjNS.Username) + "  :  " + ObjNS.Token + "  SquareOff");
  live_cancel(db, r, ObjNS);
  if (exit_needed) ExitAllPosition(db, r, ObjNS, price);
  ObjNS.DeleteSignal = true;
  set_document(db, ObjNS, {{"DeleteSignal", true}});
  core::Document rows{{"Username", ObjNS.Username},
                      {"ScalpType", ObjNS.TargetSelection},
                      {"GroupN", ObjNS.GroupN},
                      {"DeleteSignal", false},
                      {"Symbol", ObjNS.Sym}};
  auto res = ObjNS.TRColl.update_many(rows, core::Document{{"$set", core::Document{{"DeleteSignal", true}}}});
  print("UpdateResult(matched=" + std::to_string(res.matched) + ", modified=" + std::to_string(res.modified) + ")");
  delete_and_report(r, key);
  if (AObjNS) {
    for (auto it = AObjNS->begin(); it != AObjNS->end(); ++it) {
      if (it->get() == &ObjNS) {
        AObjNS->erase(it);
        break;
      }
    }
  }
  auto report = db.collection(text(ObjNS.TargetSelection) + "_" + text(ObjNS.TType) + "TradeReport");
  if (!report.find_one({}, {core::Document{{"_id", int32_t{0}}}, {}, 0, 1})) report.drop();
}

// As the square-off, the key is consumed once the discontinue is done; a failed exit switches
// the script back on, so that the next pass makes the exit again.
void discontinue(const Db& db, Redis& r, Newscalpclass& ObjNS, double BidPrice, double AskPrice,
                 const std::string& key) {
  Applying applying(key);
  if (applying.already()) return;
  // The open position leaves the way it was entered, whatever the settings say now.
  const std::optional<core::Document> entered = util::entered_trade(ObjNS);
  util::EnteredAs as_entered(ObjNS, entered ? &*entered : nullptr);
  bool exit_needed = truthy(ObjNS.Trading) && entered.has_value();
  double price = 0;
  if (exit_needed) {
    price = exit_price(db, ObjNS, BidPrice, AskPrice);
    if (price <= 0) return;  // never close at 0: the key waits for a priced pass
  }
  print(text(ObjNS.Username) + "  :  " + ObjNS.Token + "  Discontinue");
  live_cancel(db, r, ObjNS);
  if (exit_needed) {
    ObjNS.Trading = false;
    set_document(db, ObjNS, {{"Trading", false}});
    try {
      ExitAllPosition(db, r, ObjNS, price);
    } catch (...) {
      // Not discontinued: the script is as it was, and the next pass tries again from the start.
      ObjNS.Trading = true;
      try {
        set_document(db, ObjNS, {{"Trading", true}});
      } catch (const std::exception& e) {
        util::log().error("Script {} could not be switched back on after a failed exit: {}", script_key(ObjNS),
                          e.what());
      }
      throw;
    }
  }
  ObjNS.Trading = false;
  set_document(db, ObjNS, {{"Trading", false}});
  delete_and_report(r, key);
}

void resume(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& key) {
  print(text(ObjNS.Username) + "  :  " + ObjNS.Token + "  continue");
  ObjNS.Trading = true;
  set_document(db, ObjNS, {{"Trading", true}});
  delete_and_report(r, key);
}

// ---- US_, TempStop_, SExp_ -----------------------------------------------------------------

// The record attribute each settings label sets.
core::Value* us_target(Newscalpclass& o, const std::string& label, core::Value& target1, core::Value& avg_entry) {
  // While an open position trades as it was entered, its mode and side are not these settings:
  // they wait for the script's next entries.
  if (label == "TType") return o.settings_aside ? &o.settings_aside->TType : &o.TType;
  if (label == "TStype") return &o.TStype;
  if (label == "Booking Point") return &target1;
  if (label == "Re-entry Point") return &avg_entry;
  if (label == "TradeExecution") return o.settings_aside ? &o.settings_aside->TE : &o.TE;
  if (label == "HoldExit") return &o.HoldExit;
  if (label == "EntryPrice") return &o.EntryPrice;
  if (label == "EntryRange") return &o.EntryRange;
  if (label == "Booking Point2") return util::is_text(o.TargetSelection, "Single") ? &o.Target2 : nullptr;
  if (label == "Booking Point3") return util::is_text(o.TargetSelection, "Single") ? &o.Target3 : nullptr;
  if (label == "EntryTime") return &o.EntryTime;
  if (label == "ExitTime") return &o.ExitTime;
  if (label == "TradeCount") return &o.TradeCount;
  if (label == "SEDate") return &o.SEDate;
  if (label == "RolloverTF") return &o.RolloverTF;
  if (label == "RolloverDay") return &o.RolloverDay;
  if (label == "RolloverTime") return &o.RolloverTime;
  if (label == "TargetExit") return &o.TargetExit;
  if (label == "RepeatationCount") return &o.RepeatationCount;
  if (label == "WorkingDay") return &o.WorkingDay;
  if (label == "Profit") return &o.Profit;
  if (label == "Loss") return &o.Loss;
  return nullptr;
}

void settings_update(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& key) {
  print(key);
  auto raw = r.get(key);
  if (!raw) return;
  // The value can be edited text from the front end; it carries no secret.
  print("string_data " + *raw);
  core::Document labels;
  try {
    core::Value v = core::py::parse_literal(*raw);
    if (!v.is_document()) throw std::invalid_argument("not a dictionary");
    labels = v.as_document();
  } catch (const std::exception& e) {
    util::log().error("Settings key {} could not be read ({}); dropped", key, e.what());
    delete_and_report(r, key);
    return;
  }
  print(core::py::to_literal(labels));

  // Apply to a copy first: a value that does not convert changes nothing.
  Newscalpclass next = ObjNS;
  core::Value target1(ObjNS.Target1), avg_entry(ObjNS.AvgEntry);
  for (auto& [label, value] : labels)
    if (core::Value* slot = us_target(next, label, target1, avg_entry)) *slot = value;
  auto t1 = py_float(target1), ae = py_float(avg_entry), ep = py_float(next.EntryPrice), er = py_float(next.EntryRange),
       t2 = py_float(next.Target2), t3 = py_float(next.Target3);
  auto tc = py_int(next.TradeCount);
  if (!t1 || !ae || !ep || !er || !t2 || !t3 || !tc) {
    util::log().error("Settings key {} holds a value that does not convert; nothing changed", key);
    delete_and_report(r, key);
    return;
  }
  next.Target1 = *t1;
  next.AvgEntry = *ae;
  core::Value old_profit = ObjNS.Profit, old_loss = ObjNS.Loss;
  ObjNS = std::move(next);
  delete_and_report(r, key);
  if (!util::py_equal(ObjNS.Profit, old_profit) || !util::py_equal(ObjNS.Loss, old_loss)) {
    ObjNS.allow_new_trade = true;
    print("Profit/Loss changed \u2192 allow_new_trade reset to True");
  }
  set_document(db, ObjNS,
               {{"TStype", ObjNS.TStype},
                {"Booking Point", *t1},
                {"Re-entry Point", *ae},
                {"HoldExit", ObjNS.HoldExit},
                {"EntryPrice", *ep},
                {"EntryRange", *er},
                {"EntryTime", ObjNS.EntryTime},
                {"ExitTime", ObjNS.ExitTime},
                {"TradeCount", *tc},
                {"SEDate", ObjNS.SEDate},
                {"Profit", ObjNS.Profit},
                {"Loss", ObjNS.Loss},
                {"TradeExecution", ObjNS.settings_aside ? ObjNS.settings_aside->TE : ObjNS.TE},
                {"Booking Point2", *t2},
                {"Booking Point3", *t3},
                {"RolloverTF", ObjNS.RolloverTF},
                {"RolloverDay", ObjNS.RolloverDay},
                {"RolloverTime", ObjNS.RolloverTime},
                {"TargetExit", ObjNS.TargetExit},
                {"RepeatationCount", ObjNS.RepeatationCount},
                {"WorkingDay", ObjNS.WorkingDay}});
}

void single_label(Redis& r, const std::string& key, const char* label, core::Value& slot) {
  auto dict = read_dict_key(r, key);
  if (!dict) return;
  if (const core::Value* v = dict->get(label)) slot = *v;
  delete_and_report(r, key);
}

bool eligible(Redis& r, const Newscalpclass& o) {
  if (!truthy(o.Trading)) return false;
  if (util::is_text(o.TE, "Paper Trade")) return true;
  if (!util::is_text(o.TE, "Live Trade")) return false;
  if (r.exists("BS_" + text(o.Username))) return true;
  return o.iLT != 0;  // a live script that lost its session winds down through the dispatcher
}

}  // namespace

// ---- Live price and pacing ----------------------------------------------------------------

Prices checkprice(const core::Value& Token, const Collection& CPriceColl) {
  return script_models::live_price(CPriceColl, Token);
}

Prices checkprice(const std::string& Token, const Collection& CPriceColl) {
  return checkprice(core::Value(Token), CPriceColl);
}

// ---- Script key ----------------------------------------------------------

std::string script_key(const Newscalpclass& o) {
  return text(o.Username) + "_" + o.Token + "_" + text(o.TargetSelection) + "_" + text(o.GroupN);
}

// ---- Intake -----------------------------------------------------------------------------------

namespace {
// The list holds a record of the script with this _id (as text).
bool serves(const RecordList& AObjNS, const core::Value& id) {
  const std::string want = text(id);
  for (const auto& rec : AObjNS)
    if (rec && text(rec->Dataid) == want) return true;
  return false;
}
}  // namespace

void newscriptinit(const Db& db, Redis& r, RecordList& AObjNS, const std::string& CKeys) {
  std::vector<script_models::IntakeKey> taken = script_models::take_intake_keys(r, CKeys);
  for (const auto& k : taken) {
    if (!k.value) continue;
    const std::string& name = k.key;
    try {
      core::Value parsed;
      try {
        parsed = core::py::json_loads(*k.value);
      } catch (const core::py::ParseError&) {
        parsed = core::py::parse_literal(*k.value);
        print("Legacy format detected: " + name + ". Migrate to JSON.");
      }
      if (!parsed.is_document()) throw std::invalid_argument("the value is not an object");
      // The announcement names a script; the trade database's copy is the one traded.
      core::Document sdata = script_models::stored_script(db, kScriptColl, parsed.as_document());
      const core::Value& sid = *sdata.get("_id");
      // One record per script: a second announcement, or one still waiting when the service
      // started with the script already loaded, adds nothing.
      if (serves(AObjNS, sid)) {
        print("Script " + text(sid) + " of " + name + " is already served; no second record");
        continue;
      }
      AObjNS.push_back(std::make_shared<Newscalpclass>(sdata, db));
    } catch (const core::mongo::ConnectionFailure&) {
      throw;
    } catch (const std::exception& e) {
      print("Failed to parse " + name + ": " + e.what());
    }
  }
  for (const auto& k : taken) print("Key '" + k.key + "': " + (k.deleted ? "deleted" : "not found"));
}

// ---- Control keys -------------------------------------------------------------------------------

std::array<std::string, 6> control_keys(const std::string& suffix) {
  return {"SO_" + suffix, "DT_" + suffix, "CT_" + suffix, "US_" + suffix, "TempStop_" + suffix, "SExp_" + suffix};
}

void DataUpdateReadScalp(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice,
                         RecordList* AObjNS, const std::array<bool, 6>* present) {
  ObjNS.control_keys_touched = true;
  const auto names = control_keys(script_key(ObjNS));
  const std::string &so = names[0], &dt = names[1], &ct = names[2], &us = names[3], &ts = names[4], &se = names[5];
  std::array<bool, 6> exists{};
  if (present) {
    exists = *present;
  } else {
    // One round trip tells which of the six keys exist; most passes find none.
    auto replies =
        r.pipeline({{"EXISTS", so}, {"EXISTS", dt}, {"EXISTS", ct}, {"EXISTS", us}, {"EXISTS", ts}, {"EXISTS", se}});
    for (size_t i = 0; i < exists.size(); ++i) exists[i] = replies[i].integer > 0;
  }
  auto has = [&](size_t i) { return exists[i]; };
  if (has(0)) square_off(db, r, ObjNS, BidPrice, AskPrice, AObjNS, so);
  if (has(1)) discontinue(db, r, ObjNS, BidPrice, AskPrice, dt);
  if (has(2)) resume(db, r, ObjNS, ct);
  if (has(3)) settings_update(db, r, ObjNS, us);
  if (has(4)) single_label(r, ts, "MatchPosition", ObjNS.MatchPosition);
  if (has(5)) single_label(r, se, "SEDate", ObjNS.SEDate);
}

// ---- Worker loops -------------------------------------------------------------------------------

const LoopInfo& loop_info(Loop l) {
  static const LoopInfo info[] = {
      {"Single", "Single", "ASTSS_*", "  Thread  encountered an error SinglePrice: "},
      {"FixedTarget", "Fixed Target", "ASTFTS_*", "  Thread  encountered an error FixTargetPrice: "},
      {"AvreageTarget", "Average Target", "ASTATS_*", "Thread  encountered an error AvgTargetPrice : "},
      {"EntryWiseTarget", "Entry Wise Target", "ASTEWT_*", "  Thread  encountered an error EntrywisetargetPrice: "},
      {"EntryWiseSL", "Entry Wise SL", "ASTEWS_*", "  Thread  encountered an error EntrywiseslPrice: "},
  };
  return info[static_cast<int>(l)];
}

namespace {
// One failing script's error, logged at most once a minute per script.
void report_error(LoopState& state, const LoopInfo& info, const std::string& key, const std::exception& e) {
  auto left_out = state.errors.admit(key, wall_seconds());
  if (!left_out) return;
  if (*left_out)
    util::log().error("{}[{}] {} ({} more errors of this script in the last minute)", info.error_text, key, e.what(),
                      *left_out);
  else util::log().error("{}[{}] {}", info.error_text, key, e.what());
}
}  // namespace

namespace {
// The daily gate's aggregation of every script of the pass that its tick may run, at the price
// the pass hands it, in one grouped aggregation per trade collection. A failed read leaves each
// script to read its own, as does a script the grouped read cannot answer for.
void read_day_results_ahead(const RecordList& scripts, script_models::PriceBook& prices) {
  const std::string day_stamp = core::clock::day_text(core::clock::india_now());
  struct Wanted {
    std::vector<Newscalpclass*> records;
    std::vector<core::Document> matches;
    std::vector<double> prices;
    const Collection* coll = nullptr;
  };
  std::map<std::string, Wanted> by_coll;
  for (const auto& rec : scripts) {
    Newscalpclass& o = *rec;
    o.day_result_ahead.reset();
    if (!o.allow_new_trade || !truthy(o.Trading)) continue;
    auto t = script_models::token_integer(core::Value(o.Token));
    if (!t) continue;
    const double price = prices.get(*t).Price;
    if (price <= 0) continue;
    Wanted& w = by_coll[o.TRColl.name()];
    w.coll = &o.TRColl;
    w.records.push_back(&o);
    w.matches.push_back(day_result_match(o, day_stamp, true));
    w.prices.push_back(price);
  }
  for (auto& [name, w] : by_coll) {
    std::vector<script_models::GroupedResult> results;
    try {
      results = script_models::group_per_script(*w.coll, kTradeIdentity, w.matches, w.prices, day_result_sums);
    } catch (const std::exception&) {
      continue;
    }
    for (size_t i = 0; i < w.records.size(); ++i) {
      if (!results[i].answered) continue;
      Newscalpclass::DayResultAhead ahead{day_stamp, w.prices[i], std::nullopt};
      if (results[i].group) {
        const core::Value* v = results[i].group->get("TotalPnL");
        if (!v || !v->is_number()) continue;  // left to the script's own read, as it would go alone
        ahead.total = v->number();
      }
      w.records[i]->day_result_ahead = ahead;
    }
  }
}
// The open trade reports of every script whose tick may step its ladder, in one find per trade
// collection. A failed read, or a script the find cannot answer for, leaves its own read.
void read_open_rows_ahead(const RecordList& scripts) {
  std::map<std::string, std::pair<std::vector<Newscalpclass*>, std::vector<core::Document>>> by_coll;
  for (const auto& rec : scripts) {
    Newscalpclass& o = *rec;
    o.open_rows_ahead.reset();
    if (o.iLT == 0 || !o.allow_new_trade || !truthy(o.Trading)) continue;
    auto& [records, filters] = by_coll[o.TRColl.name()];
    records.push_back(&o);
    filters.push_back(util::open_rows_filter(o));
  }
  for (auto& [name, w] : by_coll) {
    auto& [records, filters] = w;
    std::vector<std::optional<std::vector<core::Document>>> rows;
    try {
      rows = script_models::find_per_script(records.front()->TRColl, kTradeIdentity, filters);
    } catch (const std::exception&) {
      continue;
    }
    for (size_t i = 0; i < records.size(); ++i) records[i]->open_rows_ahead = std::move(rows[i]);
  }
}

struct KeysAhead {
  std::optional<std::string> suffix;  // the script key they were read for
  std::array<bool, 6> present{};
};

// Which of every script's six control keys exist, in one pipelined round trip. Empty when the
// read fails: each script then tests its own.
std::vector<KeysAhead> read_control_keys_ahead(Redis& r, const RecordList& scripts) {
  std::vector<KeysAhead> out(scripts.size());
  std::vector<std::vector<std::string>> commands;
  commands.reserve(scripts.size() * 6);
  for (size_t i = 0; i < scripts.size(); ++i) {
    out[i].suffix = script_key(*scripts[i]);
    for (auto& name : control_keys(*out[i].suffix)) commands.push_back({"EXISTS", std::move(name)});
  }
  if (commands.empty()) return out;
  try {
    auto replies = r.pipeline(commands);
    for (size_t i = 0; i < scripts.size(); ++i)
      for (size_t k = 0; k < 6; ++k) out[i].present[k] = replies[i * 6 + k].integer > 0;
  } catch (const std::exception&) {
    return {};
  }
  return out;
}
}  // namespace

void worker_pass(Loop l, const Db& db, Redis& r, RecordList& AObjNS, const Collection& CPriceColl, LoopState& state) {
  const LoopInfo& info = loop_info(l);
  double reading = wall_seconds();
  if (std::trunc(reading - state.last_intake) >= 30) {
    newscriptinit(db, r, AObjNS, info.intake_keys);
    state.last_intake = reading;
  }
  // What the broker did with orders whose answer or booking is still open comes first.
  if (!state.orders) state.orders = std::make_shared<script_models::OrderStep>(db, r, step_engine(info.selection));
  for (const auto& rec : AObjNS)
    if (rec && rec->order_step != state.orders) rec->order_step = state.orders;
  try {
    settle_orders(db, r, AObjNS, *state.orders);
  } catch (const std::exception& e) {
    report_error(state, info, "order settle", e);  // the scripts it leaves held send nothing
  }
  // Walk a snapshot: a square-off removes the current record from the list.
  RecordList snapshot = AObjNS;
  for (const auto& rec : snapshot) state.report_index.ensure(rec->TRColl);
  // The live prices of every script's token in one query; a failed read leaves each script to
  // read its own, so each fails or not as it would alone.
  script_models::PriceBook prices(CPriceColl);
  bool read_ahead = true;
  {
    std::vector<int64_t> tokens;
    tokens.reserve(snapshot.size());
    for (const auto& rec : snapshot)
      if (auto t = script_models::token_integer(core::Value(rec->Token))) tokens.push_back(*t);
    try {
      prices.prefetch(tokens);
    } catch (const core::mongo::OperationFailure&) {
      prices = script_models::PriceBook(CPriceColl);
      read_ahead = false;
    }
  }
  if (read_ahead) read_day_results_ahead(snapshot, prices);
  read_open_rows_ahead(snapshot);
  const std::vector<KeysAhead> keys_ahead = read_control_keys_ahead(r, snapshot);
  for (size_t at = 0; at < snapshot.size(); ++at) {
    Newscalpclass& ObjNS = *snapshot[at];
    const std::string key = script_key(ObjNS);
    ObjNS.control_keys_touched = false;
    Prices keys_at;  // the prices the control keys get: the tick's when it was dispatched
    bool no_live_data = false;
    try {
      if (eligible(r, ObjNS) && opentotrade(db, ObjNS, r)) {
        try {
          Prices p = prices.get(core::Value(ObjNS.Token));
          if (p.Price > 0 && truthy(ObjNS.Trading)) {
            keys_at = p;
            TradeExecution(db, r, ObjNS, p.Price, p.BidPrice, p.AskPrice, CPriceColl);
          }
        } catch (const core::mongo::OperationFailure&) {
          keys_at = Prices{};
          no_live_data = true;
        }
      }
    } catch (const std::exception& e) {
      // One failing script never stops the rest of its group, nor its own control keys.
      report_error(state, info, key, e);
    }
    try {
      // What the pass read ahead holds unless this script's tick set or took one of its keys, or
      // moved it to another key name (a roll-over).
      const std::array<bool, 6>* present = nullptr;
      if (at < keys_ahead.size() && keys_ahead[at].suffix && !ObjNS.control_keys_touched &&
          *keys_ahead[at].suffix == script_key(ObjNS))
        present = &keys_ahead[at].present;
      DataUpdateReadScalp(db, r, ObjNS, keys_at.Price, keys_at.BidPrice, keys_at.AskPrice, &AObjNS, present);
    } catch (const std::exception& e) {
      report_error(state, info, key, e);
    }
    if (no_live_data)
      print("Live Data is Not Available For this Token  Scalping:  " + ObjNS.Token +
            " Username:  " + text(ObjNS.Username));
    ObjNS.day_result_ahead.reset();  // never carried into a later pass
    ObjNS.open_rows_ahead.reset();
  }
}

namespace {
void run_loop(Loop l, Db db, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  const LoopInfo& info = loop_info(l);
  try {
    Collection CPriceColl = db.collection("LivePrice");
    LoopState state;
    while (!core::proc::Shutdown::requested()) {
      worker_pass(l, db, r, *AObjNS, CPriceColl, state);
      sleeptime();
    }
  } catch (const std::exception& e) {
    util::log().error("{}{}", info.error_text, e.what());
  }
}
}  // namespace

void SinglePrice(Db db, Db, Redis& r, std::shared_ptr<RecordList> AObjNS) { run_loop(Loop::Single, db, r, AObjNS); }
void FixTargetPrice(Db db, Db, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  run_loop(Loop::FixedTarget, db, r, AObjNS);
}
void AvgTargetPrice(Db db, Db, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  run_loop(Loop::AverageTarget, db, r, AObjNS);
}
void EntrywisetargetPrice(Db db, Db, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  run_loop(Loop::EntryWiseTarget, db, r, AObjNS);
}
void EntrywiseslPrice(Db db, Db, Redis& r, std::shared_ptr<RecordList> AObjNS) {
  run_loop(Loop::EntryWiseSL, db, r, AObjNS);
}

}  // namespace scalp_engine
