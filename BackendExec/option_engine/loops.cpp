// The six worker loops: one pass walks the group's records once; the thread bodies repeat it.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>

#include "BackendExec/option_engine/entry.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/trade_document.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/bulk_reads.h"
#include "core/clock/clock.h"
#include "core/proc/proc.h"
#include "core/py/py.h"

namespace option_engine {

const LoopInfo& loop_info(Loop l) {
  static const LoopInfo info[] = {
      {"TwoLegStrategy", "ASOSS_*", " Thread  encountered an error TwoLegStrategy: ", false, false},
      {"FourLegStretegy", "ASOBC_*", " Thread  encountered an error FourLegStretegy: ", true, true},
      {"SameOptTwoLegStg", "ASOSRC_*", " Thread  encountered an error SameOptTwoLegStg: ", true, true},
      {"ThreeLegStrategy", "ASOCL_*", " Thread  encountered an error ThreeLegStrategy: ", true, false},
      {"TwoLegShiftStrategy", "ASOS_*", " Thread  encountered an error TwoLegShiftStrategy: ", false, false},
      {"NewFourLegStretegy", "ASOF_*", " Thread  encountered an error FourLegStretegy: ", false, false},
  };
  return info[static_cast<int>(l)];
}

namespace {

using util::is_zero;

bool differ(const core::Value& a, const core::Value& b) { return !core::py::equals(a, b); }

// A leg the loop prices: its strike slot, option type, token slot and price slot.
struct Leg {
  const char* name;
  core::Value OptionClass::*strike;
  const char* type;
  core::Value OptionClass::*token;
  core::Value OptionClass::*price;
};
const Leg kMainCE{"MainCE", &OptionClass::MainCEStrike, "CE", &OptionClass::MainCEToken, &OptionClass::MainCEPrice};
const Leg kMainPE{"MainPE", &OptionClass::MainPEStrike, "PE", &OptionClass::MainPEToken, &OptionClass::MainPEPrice};
const Leg kHedgeCE{"HedgeCE", &OptionClass::HedgeCEStrike, "CE", &OptionClass::HedgeCEToken,
                   &OptionClass::HedgeCEPrice};
const Leg kHedgePE{"HedgePE", &OptionClass::HedgePEStrike, "PE", &OptionClass::HedgePEToken,
                   &OptionClass::HedgePEPrice};

// Token slots of every leg a record may hold, for the pass's one price query.
const core::Value OptionClass::*const kTokenSlots[] = {
    &OptionClass::MainCEToken,    &OptionClass::MainPEToken,    &OptionClass::HedgeCEToken, &OptionClass::HedgePEToken,
    &OptionClass::OneMainToken,   &OptionClass::OneHedgeToken,  &OptionClass::TwoMainToken, &OptionClass::TwoHedgeToken,
    &OptionClass::ThreeMainToken, &OptionClass::ThreeHedgeToken};

// Everything one visit needs.
struct Visit {
  Loop loop;
  const Db& db;
  const Db& dblp;
  Redis& r;
  RecordList& list;
  LoopState& state;
  PriceBook& prices;
  OptionClass& o;
  const Operations& ops;
  bool market_open;  // NSE_Open, read once for the pass
  RowsAhead* ahead;  // null: the script reads its own rows
  double CPrice = 0;
  bool held = false;  // the script holds a position (its legs are priced by their own contracts)
  ContractRows nfodata;
  std::string Expirydate;

  // Applies the control keys; true when they squared the script off (the visit ends there: the
  // same visit would otherwise open a new, unmanaged position). Keys that acted may have changed
  // the script's rows: what the pass read ahead is dropped.
  bool keys(double price) {
    o.control_keys_idle = false;
    ops.DataUpdateReadOption(db, r, o, price, &list);
    if (!o.control_keys_idle && ahead) *ahead = RowsAhead{};
    return util::truthy(o.DeleteSignal);
  }
  double premium(const core::Value& strike, const char* type) {
    return ops.getpremium(strike, type, nfodata, prices, Expirydate);
  }
};

bool flat(const Visit& v) {
  if (v.loop != Loop::NewFourLeg) return v.o.iLT == 0;
  // The script's own open rows: another (or a deleted) script's rows do not make it hold a position.
  if (v.ahead && v.ahead->open) return v.ahead->open->empty();
  return v.o.TRColl.count_documents(util::open_rows_filter(v.o), 0, 1) == 0;
}

bool strike_test(const Visit& v) {
  const OptionClass& o = v.o;
  switch (v.loop) {
    case Loop::TwoLeg:
    case Loop::TwoLegShift:
      return !is_zero(o.MainCEStrike) && !is_zero(o.MainPEStrike);
    case Loop::FourLeg:
      return !is_zero(o.MainPEStrike) && !is_zero(o.HedgePEStrike) && !is_zero(o.MainCEStrike) &&
             !is_zero(o.HedgeCEStrike) && differ(o.MainPEStrike, o.HedgePEStrike) &&
             differ(o.MainCEStrike, o.HedgeCEStrike);
    case Loop::NewFourLeg:
      return !is_zero(o.MainCEStrike) && !is_zero(o.MainPEStrike) && !is_zero(o.HedgeCEStrike) &&
             !is_zero(o.HedgePEStrike);
    case Loop::SameOptTwoLeg:
      return differ(o.MainPEStrike, o.HedgePEStrike) || differ(o.MainCEStrike, o.HedgeCEStrike);
    case Loop::ThreeLeg:
      if (differ(o.OneMainStrike, o.TwoMainStrike) && differ(o.TwoMainStrike, o.ThreeMainStrike) &&
          differ(o.OneMainStrike, o.ThreeMainStrike) && util::contains(o.STG, "Call"))
        return true;
      if (differ(o.OneHedgeStrike, o.TwoHedgeStrike) && differ(o.TwoHedgeStrike, o.ThreeHedgeStrike) &&
          differ(o.OneHedgeStrike, o.ThreeHedgeStrike) && util::contains(o.STG, "Put"))
        return true;
      return util::contains(o.STG, "Collar");
  }
  return false;
}

// The premium of one leg. A held position's leg is priced by its own contract (the token its row
// put in the slot), whatever strike or expiry the record names now; a leg being chosen by its
// strike at the record's expiry. A leg whose strike search found nothing (0) has no premium:
// nothing is traded on a contract or a price of an earlier pass.
double leg_premium(Visit& v, const core::Value& strike, const char* type, const core::Value* token) {
  if (v.held && token)
    if (auto t = script_models::token_integer(*token); t && *t != 0) return v.prices.get(*t).Price;
  if (is_zero(strike)) return 0;
  return v.premium(strike, type);
}

// Writes the premiums of the loop's legs; returns the price slots the trade step needs non-zero,
// with the token slot of each (null where the leg is the underlying).
std::vector<std::pair<const core::Value*, const core::Value*>> premiums(Visit& v) {
  OptionClass& o = v.o;
  std::vector<std::pair<const core::Value*, const core::Value*>> need;
  auto leg = [&](const Leg& l) {
    o.*l.price = core::Value(leg_premium(v, o.*l.strike, l.type, &(o.*l.token)));
    need.emplace_back(&(o.*l.price), &(o.*l.token));
  };
  auto set = [&](core::Value& slot, const core::Value& strike, const char* type, const core::Value& token) {
    slot = core::Value(leg_premium(v, strike, type, &token));
  };
  switch (v.loop) {
    case Loop::TwoLeg:
    case Loop::TwoLegShift:
      leg(kMainCE);
      leg(kMainPE);
      break;
    case Loop::FourLeg:
    case Loop::NewFourLeg:
      leg(kMainCE);
      leg(kMainPE);
      leg(kHedgeCE);
      leg(kHedgePE);
      break;
    case Loop::SameOptTwoLeg: {
      const bool call = util::contains(o.STG, "Call");
      const core::Value& main = call ? o.MainCEStrike : o.MainPEStrike;
      const core::Value& hedge = call ? o.HedgeCEStrike : o.HedgePEStrike;
      const core::Value& main_token = call ? o.MainCEToken : o.MainPEToken;
      const core::Value& hedge_token = call ? o.HedgeCEToken : o.HedgePEToken;
      const char* type = call ? "CE" : "PE";
      // The covered futures leg is the underlying itself.
      if (is_zero(main) && util::contains(o.STG, "Covered")) o.MainPrice = core::Value(v.CPrice);
      else set(o.MainPrice, main, type, main_token);
      set(o.HedgePrice, hedge, type, hedge_token);
      need = {{&o.MainPrice, &main_token}, {&o.HedgePrice, &hedge_token}};
      break;
    }
    case Loop::ThreeLeg: {
      const core::Value& stg = o.STG;
      // A level no rule below prices has no premium.
      o.OnePrice = o.TwoPrice = o.ThreePrice = core::Value(int32_t{0});
      if (util::contains(stg, "Call") || util::contains(stg, "Long")) {
        if (util::contains(stg, "Call")) set(o.OnePrice, o.OneMainStrike, "CE", o.OneMainToken);
        if (!is_zero(o.OneHedgeStrike) && util::contains(stg, "Long"))
          set(o.OnePrice, o.OneHedgeStrike, "PE", o.OneHedgeToken);
        if (is_zero(o.TwoMainStrike) && util::contains(stg, "Long")) o.TwoPrice = core::Value(v.CPrice);
        else set(o.TwoPrice, o.TwoMainStrike, "CE", o.TwoMainToken);
        set(o.ThreePrice, o.ThreeMainStrike, "CE", o.ThreeMainToken);
      } else if (util::contains(stg, "Put") || util::contains(stg, "Short")) {
        if (util::contains(stg, "Put")) set(o.OnePrice, o.OneHedgeStrike, "PE", o.OneHedgeToken);
        if (!is_zero(o.OneMainStrike) && util::contains(stg, "Short"))
          set(o.OnePrice, o.OneMainStrike, "CE", o.OneMainToken);
        if (is_zero(o.TwoHedgeStrike) && util::contains(stg, "Short")) o.TwoPrice = core::Value(v.CPrice);
        else set(o.TwoPrice, o.TwoHedgeStrike, "PE", o.TwoHedgeToken);
        set(o.ThreePrice, o.ThreeHedgeStrike, "PE", o.ThreeHedgeToken);
      }
      need = {{&o.OnePrice, nullptr}, {&o.TwoPrice, nullptr}, {&o.ThreePrice, nullptr}};
      break;
    }
  }
  return need;
}

// A held position whose leg has no premium gets no trade step, hence no exit: say so once per leg
// and day, and ask the feed for the leg's token (once per token and day) so it is priced again.
void unpriced_leg(Visit& v, size_t index, const core::Value* token) {
  const std::string leg = util::text(v.o.Dataid) + "|" + std::to_string(index);
  if (v.state.unpriced.insert(leg).second)
    logger().warn("{} holds a position whose leg {} (token {}) has no live premium; it is not managed until it has one",
                  util::identity(v.o, true), index + 1, token ? util::text(*token) : std::string("unknown"));
  if (!token || is_zero(*token) || !script_models::token_integer(*token)) return;
  const std::string key = "AST_" + util::text(v.o.Exchange) + "_" + util::text(*token);
  if (v.state.asked.insert(key).second) v.r.set(key, "True");
}

// The contract rows of the record's expiry, from the record's own rows (no master query per pass).
ContractRows rows_of_expiry(const OptionClass& o, const std::string& expiry) {
  std::vector<core::Document> docs;
  const auto& t = *o.nfodata;
  for (size_t i = 0; i < t.size(); ++i)
    if (util::is_text(t.at(i, "Expiry Date"), expiry)) docs.push_back(t.row_document(i));
  return std::make_shared<const script_models::ContractTable>(docs);
}

void visit(Visit& v) {
  OptionClass& o = v.o;
  if (!util::truthy(o.Trading)) {
    v.keys(0);
    return;
  }
  if (!opentotrade(o, v.market_open)) {
    rearm_closed(o);  // also while the market-open flag is missing
    if (v.keys(0)) return;
    o.ReCheck = true;
    return;
  }
  const bool is_flat = flat(v);
  v.held = !is_flat;
  // Carried legs stay at their own expiry: the choice waits until the script is flat.
  if (o.ReCheck && is_flat) {
    Expiry e = ExpiryCal(v.db, o, o.Expirytype);
    o.Expirydate = core::Value(e.date);
    o.nfodata = e.rows;
    o.ReCheck = false;
  }
  v.CPrice = checkprice(o, v.prices);
  v.nfodata = o.nfodata;
  v.Expirydate = util::text(o.Expirydate);
  if (!(v.CPrice > 0)) {
    if (v.loop == Loop::TwoLegShift || v.loop == Loop::ThreeLeg)
      print("Live Data is Not Available For this Token Option:  " + util::text(o.Token));
    v.keys(0);
    return;
  }
  // A first trade the store holds only part of (a restart between its legs, an answer settled late)
  // is made whole before anything else is decided for the script.
  if (entry::complete(v.db, v.r, o, v.prices)) {
    v.keys(v.CPrice);
    return;
  }
  if (is_flat) {
    v.nfodata = rows_of_expiry(o, v.Expirydate);
    v.ops.strikeselection(v.nfodata, v.prices, v.Expirydate, o, v.CPrice);
  }
  if (v.loop == Loop::TwoLeg || v.loop == Loop::SameOptTwoLeg) {
    if (v.keys(0)) return;
  }
  if (!strike_test(v)) {
    v.keys(v.loop == Loop::TwoLeg ? 0 : v.CPrice);
    return;
  }
  auto need = premiums(v);
  bool priced = true;
  for (size_t i = 0; i < need.size(); ++i) {
    if (!is_zero(*need[i].first) && util::number_or(*need[i].first, 0) != 0) continue;
    priced = false;
    if (!is_flat) unpriced_leg(v, i, need[i].second);
  }
  if (priced) {
    o.control_keys_ahead.reset();  // the step may set a key (a refused order's DT_): the keys are tested anew
    TradeExecOption(v.db, v.r, o, v.CPrice, v.dblp, &v.prices, v.ahead);
  }
  if (v.keys(v.CPrice)) return;
  if (v.loop == Loop::SameOptTwoLeg || v.loop == Loop::ThreeLeg) v.keys(v.CPrice);
}

void report(LoopState& state, const LoopInfo& info, const OptionClass& o, const std::exception& e) {
  const std::string id = util::identity(o, info.with_symbol);
  auto left_out = state.errors.admit(util::text(o.Dataid) + "|" + id, script_models::wall_seconds());
  if (!left_out) return;
  // Through the process's own log, as every engine's per-script line.
  spdlog::logger& log = *spdlog::default_logger_raw();
  // The identity is the same for every script of a user and strike type: the key tells which.
  if (*left_out)
    log.error("{}{}{} ({}; {} more errors of this script in the last minute)", id, info.error_text, e.what(),
              util::log_key(o), *left_out);
  else log.error("{}{}{} ({})", id, info.error_text, e.what(), util::log_key(o));
}

// The rows the trade step of each script will read, for every script of the pass in one find per
// trade report and kind: the day's rows of those that may test their day's P&L, the open rows of
// those that may hold a position. Scripts a find cannot answer for (or all of a failed find) are
// left to their own reads.
std::map<const OptionClass*, RowsAhead> read_rows_ahead(Loop l, const RecordList& list) {
  struct Wanted {
    const core::mongo::Collection* coll = nullptr;
    std::vector<const OptionClass*> today, open;
    std::vector<core::Document> today_filters, open_filters;
  };
  std::map<std::string, Wanted> by_coll;
  for (const auto& rec : list) {
    const OptionClass& o = *rec;
    if (!util::truthy(o.Trading) || util::truthy(o.DeleteSignal)) continue;
    const bool day_gate =
        o.allow_new_trade && (util::is_text(o.TE, "Paper Trade") || util::is_text(o.TE, "Live Trade"));
    const bool may_hold = o.iLT != 0 || !o.allow_new_trade || l == Loop::NewFourLeg;
    if (!day_gate && !may_hold) continue;
    try {
      Wanted& w = by_coll[o.TRColl.name()];
      w.coll = &o.TRColl;
      if (day_gate) {
        w.today_filters.push_back(util::day_rows_filter(o));
        w.today.push_back(&o);
      }
      if (may_hold) {
        w.open_filters.push_back(util::open_rows_filter(o));
        w.open.push_back(&o);
      }
    } catch (const std::invalid_argument&) {
      // A filter the script cannot build: its own read fails and is reported as ever.
    }
  }
  std::map<const OptionClass*, RowsAhead> out;
  auto read = [&](const Wanted& w, const std::vector<const OptionClass*>& records,
                  const std::vector<core::Document>& filters, bool without_id) {
    if (records.empty()) return;
    std::vector<std::optional<std::vector<core::Document>>> rows;
    try {
      rows = script_models::find_per_script(*w.coll, kTradeIdentity, filters);
    } catch (const std::exception&) {
      return;
    }
    for (size_t i = 0; i < records.size(); ++i) {
      if (!rows[i]) continue;
      if (without_id)
        for (auto& d : *rows[i]) d.erase("_id");
      auto& slot = out[records[i]];
      (without_id ? slot.today : slot.open) = std::move(rows[i]);
    }
  };
  for (const auto& [name, w] : by_coll) {
    read(w, w.today, w.today_filters, true);
    read(w, w.open, w.open_filters, false);
  }
  return out;
}

// Which of every script's six control keys exist, in one pipelined round trip, for each script's
// first control-key step. Scripts of one script key share their keys (one may consume what the
// other would see) and test their own, as does every script when the read fails.
void read_control_keys_ahead(Redis& r, const RecordList& list) {
  std::vector<std::pair<OptionClass*, std::string>> scripts;
  std::map<std::string, int> uses;
  for (const auto& rec : list) {
    rec->control_keys_ahead.reset();
    try {
      std::string key = script_key(*rec);
      ++uses[key];
      scripts.emplace_back(rec.get(), std::move(key));
    } catch (const std::invalid_argument&) {
      // No key: its own step reports it.
    }
  }
  std::erase_if(scripts, [&](const auto& s) { return uses[s.second] > 1; });
  if (scripts.empty()) return;
  std::vector<std::vector<std::string>> commands;
  commands.reserve(scripts.size() * 6);
  for (const auto& [o, key] : scripts)
    for (auto& name : control_key_names(key)) commands.push_back({"EXISTS", std::move(name)});
  std::vector<core::redis::Reply> replies;
  try {
    replies = r.pipeline(commands);
  } catch (const std::exception&) {
    return;
  }
  if (replies.size() != commands.size()) return;
  for (size_t i = 0; i < scripts.size(); ++i) {
    std::array<bool, 6> present{};
    for (size_t k = 0; k < 6; ++k) present[k] = replies[i * 6 + k].integer > 0;
    scripts[i].first->control_keys_ahead = present;
  }
}

}  // namespace

void worker_pass(Loop l, const Db& db, const Db& dblp, Redis& r, RecordList& AObjNO, LoopState& state) {
  const LoopInfo& info = loop_info(l);
  const std::string today = core::clock::now_iso_day_text();
  if (state.day != today) {
    state.day = today;
    state.asked.clear();
    state.unpriced.clear();
  }
  newscriptinit(db, r, AObjNO, info.intake_keys);
  // A squared-off record is done with, whoever squared it off.
  std::erase_if(AObjNO, [](const auto& rec) { return !rec || util::truthy(rec->DeleteSignal); });
  // What the broker did with orders whose answer or booking is still open comes first, before any
  // script acts on a book that may lack them.
  if (!state.orders)
    state.orders = std::make_shared<script_models::OrderStep>(db, r, std::string("option_engine/") + info.name);
  for (const auto& rec : AObjNO)
    if (rec->order_step != state.orders) rec->order_step = state.orders;
  try {
    settle_orders(db, r, AObjNO, *state.orders);
  } catch (const std::exception& e) {
    // The scripts it leaves held send nothing; the next pass settles again.
    auto left_out = state.errors.admit(std::string("settle|") + info.name, script_models::wall_seconds());
    if (left_out) logger().error("{}: order settle failed: {}", info.name, e.what());
  }
  if (AObjNO.empty()) return;
  entry::read_ahead(db, AObjNO);

  // One price query for the pass: every underlying, and every leg a record already holds.
  PriceBook prices(db.collection("LivePrice"));
  std::vector<int64_t> tokens;
  for (const auto& rec : AObjNO) {
    if (!util::truthy(rec->Trading)) continue;
    if (auto t = script_models::token_integer(rec->Token)) tokens.push_back(*t);
    for (auto slot : kTokenSlots)
      if (auto t = script_models::token_integer((*rec).*slot); t && *t != 0) tokens.push_back(*t);
  }
  prices.prefetch(tokens);

  for (const auto& rec : AObjNO) state.report_index.ensure(rec->TRColl);
  std::map<const OptionClass*, RowsAhead> ahead = read_rows_ahead(l, AObjNO);

  const Operations& ops = operations();
  const bool market_open = r.exists("NSE_Open");
  read_control_keys_ahead(r, AObjNO);
  // The closed legs a first trade values its legs against, read once per user's strategy for the
  // pass rather than once per script and leg (a long history makes each read long).
  const auto closed_legs = std::make_shared<script_models::PassGroups>("Username", trade_document::leg_accumulators());
  // Position by position over the live list: when a square-off removes the current record, the
  // one behind it moves up and is visited in the next pass.
  for (size_t i = 0; i < AObjNO.size(); ++i) {
    std::shared_ptr<OptionClass> rec = AObjNO[i];
    state.last = util::identity(*rec, info.end_with_symbol);
    auto mine = ahead.find(rec.get());
    RowsAhead* rows = mine == ahead.end() ? nullptr : &mine->second;
    Visit v{l, db, dblp, r, AObjNO, state, prices, *rec, ops, market_open, rows, 0, false, {}, {}};
    rec->closed_legs = closed_legs;
    try {
      visit(v);
    } catch (const std::exception& e) {
      // One failing record never stops the others.
      report(state, info, *rec, e);
    }
    rec->control_keys_ahead.reset();  // only the visit's first step may use it
    rec->closed_legs.reset();
  }
  state.price_round_trips = prices.round_trips();
}

namespace {
void run_loop(Loop l, Db db, Db dblp, Redis& r, const std::shared_ptr<RecordList>& AObjNO) {
  const LoopInfo& info = loop_info(l);
  LoopState state;
  try {
    while (!core::proc::Shutdown::requested()) {
      worker_pass(l, db, dblp, r, *AObjNO, state);
      script_models::sleeptime();
    }
  } catch (const std::exception& e) {
    logger().info("Thread completed successfully. ,{} {}", info.name,
                  state.last.empty() ? "(no record visited)" : state.last);
    logger().error("Thread encountered an error: ,{} {}", info.name, e.what());
  }
}
}  // namespace

void TwoLegStrategy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO) {
  run_loop(Loop::TwoLeg, db, dblp, r, AObjNO);
}
void FourLegStretegy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO) {
  run_loop(Loop::FourLeg, db, dblp, r, AObjNO);
}
void SameOptTwoLegStg(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO) {
  run_loop(Loop::SameOptTwoLeg, db, dblp, r, AObjNO);
}
void ThreeLegStrategy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO) {
  run_loop(Loop::ThreeLeg, db, dblp, r, AObjNO);
}
void TwoLegShiftStrategy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO) {
  run_loop(Loop::TwoLegShift, db, dblp, r, AObjNO);
}
void NewFourLegStretegy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO) {
  run_loop(Loop::NewFourLeg, db, dblp, r, AObjNO);
}

}  // namespace option_engine
