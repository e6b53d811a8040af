// Closing open legs: one leg (the table's ExitFunction) and every leg of a script that stops
// trading live.
//
// The book follows the broker: a live leg is closed in the report only once the broker took its
// closing order, and never at price 0. A leg is closed once, by its _id while it is still open.
// A leg that stays open (no price, no session, refused) is tried again at most once a minute, so
// a broker that keeps refusing gets one closing order per leg per minute, however often the
// control keys and the refusal path come back to it.
#include <algorithm>
#include <map>
#include <mutex>

#include "BackendExec/option_engine/ladder.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace option_engine {
namespace {

constexpr double kRetrySeconds = 60;

// Legs whose close is under way or failed, by leg, with the time of the last attempt. Process-wide:
// a leg's record belongs to one worker, but the six workers share the map.
class Attempts {
 public:
  // Whether the leg may be tried now; if so, the attempt is noted (a nested call for the same leg
  // then waits).
  bool begin(const std::string& leg, double now) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = at_.find(leg);
    if (it != at_.end() && now - it->second < kRetrySeconds) return false;
    at_[leg] = now;
    return true;
  }
  void done(const std::string& leg) {
    std::lock_guard<std::mutex> l(mu_);
    at_.erase(leg);
  }

 private:
  std::mutex mu_;
  std::map<std::string, double> at_;
};
Attempts& attempts() {
  static Attempts a;
  return a;
}

const core::Value& field(const core::Document& row, const char* name) {
  const core::Value* v = row.get(name);
  if (!v) throw std::invalid_argument(std::string("an open trade row has no ") + name);
  return *v;
}
const core::Value* maybe(const core::Document& row, const char* name) { return row.get(name); }

// The leg in log lines: its contract symbol and place (never a session value).
std::string leg_name(const core::Document& row) {
  std::string s;
  for (const char* f : {"Symbol", "Hashing", "Option Type"})
    if (const core::Value* v = maybe(row, f)) s += (s.empty() ? "" : " ") + util::text(*v);
  return s;
}

// The row's own document while it is still open: by _id when it has one, else by its fields.
core::Document open_row_filter(const core::Document& row) {
  core::Document f;
  if (const core::Value* id = maybe(row, "_id")) {
    f.append("_id", util::scalar(*id, "_id"));
  } else {
    for (const char* k : {"Symbol", "Hashing", "ETime", "EPrice", "Username", "GroupN", "Dataid"})
      f.append(k, util::scalar(field(row, k), k));
  }
  f.append("Trade", "Open");
  return f;
}

}  // namespace

LegSide leg_side(const core::Document& row, const OptionClass& o) {
  const core::Value& hashing = field(row, "Hashing");
  const core::Value* ot = maybe(row, "Option Type");
  const bool ce = ot && util::is_text(*ot, "CE");
  const bool first = util::is_text(hashing, "First"), second = util::is_text(hashing, "Second"),
             third = util::is_text(hashing, "Third");
  const core::Value* row_stg = maybe(row, "STG");
  auto row_has = [&](const char* w) { return row_stg && util::contains(*row_stg, w); };
  auto has = [&](const char* w) { return util::contains(o.STG, w); };
  const std::string fallback = first ? "MS" : "MB";
  const core::Value* slot = nullptr;
  std::string side = fallback;

  if (has("Straddle") || has("Strangle") || has("Shifting")) {
    slot = ce ? &o.MainCEPrice : &o.MainPEPrice;
    side = row_has("Long") ? "MS" : "MB";
  }
  if (has("IronButterfly") || has("IronCondor") || has("FourLegStretegy")) {
    slot = ce ? (first ? &o.MainCEPrice : &o.HedgeCEPrice) : (first ? &o.MainPEPrice : &o.HedgePEPrice);
    side = fallback;
    if (has("ShortFourLegStretegy")) {
      if (first) side = "MB";
      if (second) side = "MS";
    }
  }
  if (has("Spread") || has("Ratio") || has("Covered")) {
    slot = first ? &o.MainPrice : &o.HedgePrice;
    // A covered put, as at entry: "Covered" without "Call".
    side = (has("Covered") && !has("Call")) ? "MB" : fallback;
  }
  if (has("Ladder") || has("Collar")) {
    if (first) slot = &o.OnePrice;
    if (second) slot = &o.TwoPrice;
    if (third) slot = &o.ThreePrice;
    side = ladder::closing_kind(row_stg ? *row_stg : o.STG, hashing);
  }
  return LegSide{side, slot ? util::number_or(*slot, 0) : 0.0};
}

LegClose close_leg(const Db& db, const core::Document& row, Redis& r, OptionClass& o, double CPrice,
                   LegCloseOptions opts) {
  const std::string leg = leg_name(row);
  const core::Document still_open = open_row_filter(row);
  const std::string attempt = util::text(o.Dataid) + "|" + core::py::to_literal(core::Value(still_open));
  if (!attempts().begin(attempt, script_models::wall_seconds())) return LegClose::Waiting;
  std::string key;
  try {
    key = script_key(o);
  } catch (const std::exception&) {
    key = util::text(o.Dataid);
  }
  auto left_open = [&](const char* why, LegClose result) {
    logger().warn("Leg {} of {} stays open: {}; tried again in a minute", leg, key, why);
    return result;
  };

  // A leg that a nested close (the refusal path) or another caller closed is not closed again.
  if (!o.TRColl.find_one(still_open, {core::Document{{"_id", int32_t{0}}, {"Trade", int32_t{1}}}, {}, 0, 1})) {
    attempts().done(attempt);
    return LegClose::Gone;
  }
  LegSide ls = leg_side(row, o);
  // The leg's own live price, by the row's contract: the record's slot may be hours old (a script
  // not trading, outside the window, or without an underlying price keeps its last one). The slot
  // only where the leg has no live price; never 0.
  double price = 0;
  if (const core::Value* tok = maybe(row, "Token"); tok && script_models::token_integer(*tok))
    price = script_models::live_price(db.collection("LivePrice"), *tok).Price;
  if (!(price > 0)) price = ls.price;
  if (!(price > 0)) return left_open("no price for the leg", LegClose::Waiting);

  const std::string leg_time = core::clock::now_datetime_text();
  const double under = CPrice > 0 ? CPrice : util::underlying_price(db, o);
  const core::Document close_update{
      {"$set", core::Document{{"ExitPrice", price}, {"ExitTime", leg_time}, {"Trade", "Close"}, {"ExFPrice", under}}}};
  // Closed as it was opened: a switch of the record's mode while the leg is open moves no leg.
  if (util::row_live(row, o)) {
    BrokerSession s = Broradisdata(r, o);
    if (s.missing()) return left_open("the user has no broker session", LegClose::Waiting);
    OrderArgs a;
    a.bname = s.BName;
    a.user_id = s.User_Id;
    a.sessid = s.SessId;
    a.Exchange = o.Exchange;
    a.Token = field(row, "Token");
    a.cprice = price;
    a.Quantity = field(row, "LotSize");
    a.kind = ls.side;
    a.Sym = field(row, "Symbol");
    a.pCode = "CNC";
    a.Username = o.Username;
    a.current_t = leg_time;
    a.ScalpType = field(row, "STG");
    a.Targettype = field(row, "Targettype");
    a.secret_key = s.Secret_key;
    a.GroupN = field(row, "GroupN");
    a.ExitDay = o.ProductType;
    a.Dataid = util::text(o.Dataid);
    a.IPaddress = s.IPaddress;
    // The closing update is the order's booking: applied once the broker holds the order.
    a.booking = script_models::Booking().update_one(o.TRColl, still_open, close_update);
    a.intent = "close " + util::text(a.Sym);
    switch (place_order(db, r, o, a)) {
      case script_models::StepOutcome::Booked:
        break;
      case script_models::StepOutcome::Refused:
        return left_open("the closing order was refused", LegClose::Refused);
      default:
        return left_open("the closing order's outcome is not settled yet", LegClose::Refused);
    }
    attempts().done(attempt);
    o.iLT = util::open_count(o);  // the count the store holds now that the booking is in
    if (opts.reset_trade) o.Trade = 0;
    return LegClose::Closed;
  }

  auto res = o.TRColl.update_one(still_open, close_update);
  attempts().done(attempt);
  if (res.matched == 0) return LegClose::Gone;
  o.iLT = std::max<int64_t>(0, o.iLT - 1);
  if (opts.reset_trade) o.Trade = 0;
  return LegClose::Closed;
}

void LiveTradeoffExitAllPosition(const Db& db, Redis& r, OptionClass& ObjNO, double cprice) {
  try {
    const double under = cprice > 0 ? cprice : util::underlying_price(db, ObjNO);
    for (const auto& row : util::open_rows(ObjNO)) {
      // A refused order ends the exit: the refusal path has discontinued a trading script.
      if (close_leg(db, row, r, ObjNO, under, LegCloseOptions{false}) == LegClose::Refused) {
        ObjNO.iLT = util::open_count(ObjNO);
        return;
      }
    }
    ObjNO.iLT = util::open_count(ObjNO);
    if (util::truthy(ObjNO.DeleteSignal)) ObjNO.Trade = 0;
    r.set("DT_" + script_key(ObjNO), "{'Trading': False}");
    db.collection("OptionScriptDetail")
        .update_one(util::script_filter(ObjNO), core::Document{{"$set", core::Document{{"Trading", false}}}});
  } catch (const std::exception& e) {
    logger().info("Thread completed successfully. , LiveTradeoffExitAllPosition All " + util::identity(ObjNO, false));
    logger().error(std::string("Thread encountered an error: , LiveTradeoffExitAllPosition All ") + e.what());
  }
}

}  // namespace option_engine
