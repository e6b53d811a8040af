// The broker session, the two market order functions, the exits that close a script's rows, and
// the engine's use of the shared order step (script_models/order_step.h).
//
// Every live order goes through the step with the booking its caller declared (the trade row an
// entry inserts, the close of the row an exit ends), so that what the broker took is booked once:
// a lost answer holds the script until the broker's order book tells, a booking whose write failed
// is applied by the pass-start settle (settle_orders), also after a restart, and nothing is sent
// again meanwhile.
#include <algorithm>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/runtime_util.h"
#include "BackendExec/pattern_engine/trade_util.h"
#include "BackendExec/script_models/entered.h"
#include "BackendExec/script_models/order_step.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace pattern_engine {

using core::Document;
using core::Value;

// ---- Filters ------------------------------------------------------------------------------------

// Every open row of the script, whichever of its patterns opened it: an exit of the whole script
// must leave none open.
Document open_rows_filter(const PatternObj& o) {
  return Document{{"DeleteSignal", false},
                  {"Username", util::part(o.Username, "Username")},
                  {"TradePattern", util::part(o.TradePattern, "TradePattern")},
                  {"Symbol", util::part(o.Sym, "Symbol")},
                  {"TimeFrame", util::part(o.TimeFrame, "TimeFrame")},
                  {"Dataid", util::dataid_text(o)},
                  {"Trade", "Open"}};
}

Document script_filter(const PatternObj& o) {
  return Document{{"Username", util::part(o.Username, "Username")},
                  {"Token", util::token_text(o.Token)},
                  {"TradePattern", util::part(o.TradePattern, "TradePattern")},
                  {"Pattern", util::part(o.SPattern, "Pattern")},
                  {"TimeFrame", util::part(o.TimeFrame, "TimeFrame")},
                  {"DeleteSignal", false},
                  {"_id", util::script_id(o)}};
}

// ---- Session ------------------------------------------------------------------------------------

BrokerSession Broradisdata(Redis& r, const PatternObj& ObjNP) {
  return script_models::broker_session_of(r, util::part(ObjNP.Username, "Username"));
}

OrderArgs order_args(const PatternObj& o, const BrokerSession& s, double price, std::string kind,
                     const Value& pattern) {
  OrderArgs a;
  a.bname = s.BName;
  a.user_id = s.User_Id;
  a.sessid = s.SessId;
  a.Exchange = o.Exchange;
  a.Token = o.Token;
  a.cprice = price;
  auto q = script_models::token_integer(o.LotSize);
  if (!q) throw std::invalid_argument("LotSize " + core::py::repr(o.LotSize) + " is not a whole number");
  a.Quantity = *q;
  a.kind = std::move(kind);
  a.Sym = o.Sym;
  a.pCode = o.pCode;
  a.Username = o.Username;
  a.current_t = core::clock::now_datetime_text();
  a.ScalpType = o.TradePattern;
  a.Targettype = pattern;
  a.secret_key = s.Secret_key;
  a.GroupN = "";
  a.ExitDay = o.ExitDay;
  a.Dataid = util::dataid_text(o);
  a.IPaddress = s.IPaddress;
  return a;
}

// ---- Orders -------------------------------------------------------------------------------------

namespace {

Value quantity_value(int64_t q) {
  if (q >= INT32_MIN && q <= INT32_MAX) return Value(static_cast<int32_t>(q));
  return Value(q);
}

// The store's count of the script's open rows: what the broker holds for it.
void recount(PatternObj& o) { o.iLT = o.TRColl.count_documents(open_rows_filter(o)); }

bool market_order(const Db& db, Redis& r, PatternObj& o, const OrderArgs& a) {
  const script_models::OrderIntent intent{util::dataid_text(o), a.intent, o.Username, a.booking,
                                          Document{{"Pattern", a.Targettype}}};
  const script_models::BrokerOrder order{a.bname,
                                         a.user_id,
                                         a.sessid,
                                         a.Exchange,
                                         a.Token,
                                         Value(a.cprice),
                                         quantity_value(a.Quantity),
                                         Value(a.kind),
                                         a.Sym,
                                         Value(a.pCode),
                                         a.Username,
                                         Value(a.current_t),
                                         a.ScalpType,
                                         a.Targettype,
                                         a.secret_key,
                                         Value(a.GroupN),
                                         a.ExitDay,
                                         Value(""),
                                         Value(a.Dataid),
                                         Value(a.IPaddress)};
  switch (order_step(db, r, o).place(intent, order)) {
    case script_models::StepOutcome::Booked:
      return true;
    case script_models::StepOutcome::Refused:
      discontinue_script(db, r, o, a.cprice, a.Token, a.ScalpType, a.GroupN);
      recount(o);
      return false;
    case script_models::StepOutcome::Dropped:
      logger().warn("{} order of {}: answer lost and not in the order book; nothing booked", a.intent, dt_key(o));
      return false;
    default:
      return false;  // unsettled: nothing more is sent for the script until it is
  }
}

}  // namespace

void discontinue_script(const Db& db, Redis& r, PatternObj& ObjNP, double cprice, const Value& Token,
                        const Value& ScalpType, const std::string& GroupN) {
  if (!core::py::truthy(ObjNP.Trading)) return;
  const std::string key = dt_key(ObjNP);
  r.set(key, "{'Trading': False}");
  db.collection("PatternScriptDetail")
      .update_one(script_filter(ObjNP), Document{{"$set", Document{{"Trading", false}}}});
  const std::string message = util::part(ObjNP.Username, "Username") + "_" + util::token_text(Token) + "_" +
                              core::py::str(ScalpType) + "_" + GroupN + "_" + core::py::str(ObjNP.SPattern) + "_" +
                              (ObjNP.SPattern2.is_null() ? std::string() : core::py::str(ObjNP.SPattern2));
  db.collection("ClientPanelLog")
      .insert_one(Document{{"Username", ObjNP.Username},
                           {"Activity", "Discontinue Script"},
                           {"message", message},
                           {"System IP", ""},
                           {"Time", core::clock::now_datetime_text()},
                           {"InitiatedBy", "Broker_" + util::part(ObjNP.Username, "Username")}});
  logger().warn("Order of {} refused or not sent; script discontinued", key);
  DataUpdateReadPattern(db, r, ObjNP, cprice);
}

bool BuyMOrder(const Db& db, Redis& r, PatternObj& ObjNP, const OrderArgs& a) { return market_order(db, r, ObjNP, a); }
bool SellMOrder(const Db& db, Redis& r, PatternObj& ObjNP, const OrderArgs& a) { return market_order(db, r, ObjNP, a); }

// ---- Exits --------------------------------------------------------------------------------------

bool ExitAllPosition(const Document& x, const Db& db, PatternObj& ObjNP, double CPrice, Redis& r) {
  const Value* id = x.get("_id");
  if (!id || id->is_null()) throw std::invalid_argument("a trade row without _id cannot be closed by identity");
  const Document still_open{{"_id", *id}, {"Trade", "Open"}};
  if (!ObjNP.TRColl.find_one(still_open)) return false;  // closed meanwhile: no order, no count
  const Document close{
      {"$set", Document{{"ExitPrice", CPrice}, {"ExitTime", core::clock::now_datetime_text()}, {"Trade", "Close"}}}};
  // The row leaves the way it came in: by its own recorded mode, whatever the script says now.
  if (script_models::entered_live(x, ObjNP.TE)) {
    BrokerSession s = Broradisdata(r, ObjNP);
    if (s.missing()) {
      // No order can be sent: the position stays open at the broker and in the book.
      logger().warn("No broker session for {}; its open trade stays open", dt_key(ObjNP));
      discontinue_script(db, r, ObjNP, CPrice, ObjNP.Token, ObjNP.TradePattern, "");
      return false;
    }
    // The closing side undoes the row's own side (a second pattern may trade the other side).
    const Value* side = x.get("TradeType");
    const std::string opened = side && side->is_string() ? side->as_string() : core::py::str(ObjNP.TType);
    const Value pattern = x.contains("SPattern") ? x.at("SPattern") : ObjNP.SPattern;
    OrderArgs a = order_args(ObjNP, s, CPrice, opened == "BUY" ? "MS" : "MB", pattern);
    a.intent = kExitAll;
    a.booking.update_one(ObjNP.TRColl, still_open, close);
    if (!(opened == "BUY" ? SellMOrder(db, r, ObjNP, a) : BuyMOrder(db, r, ObjNP, a))) return false;
  } else if (ObjNP.TRColl.update_one(still_open, close).modified == 0) {
    return false;
  }
  ObjNP.iLT = std::max<int64_t>(0, ObjNP.iLT - 1);
  ObjNP.Trade = 0;
  return true;
}

void LiveTradeoffExitAllPosition(const Db& db, Redis& r, PatternObj& ObjNS, double cprice) {
  const int64_t open = ObjNS.TRColl.count_documents(open_rows_filter(ObjNS));
  if (open == 0) return;
  // Without a session no closing order can be sent: the rows stay open, as they are at the broker.
  const std::string key = dt_key(ObjNS);
  logger().warn("No broker session for {}: {} open trade(s) stay open at {}; script discontinued", key, open, cprice);
  ObjNS.iLT = open;
  r.set(key, "{'Trading': False}");
  db.collection("PatternScriptDetail")
      .update_one(script_filter(ObjNS), Document{{"$set", Document{{"Trading", false}}}});
}

// ---- The order step ----------------------------------------------------------------------------

std::string step_engine(Family f) { return f == Family::Candle ? "pattern_engine/Candle" : "pattern_engine/Chart"; }

Family family_of(const PatternObj& o) {
  return util::is_text(o.TradePattern, "ChartingPattern") ? Family::Chart : Family::Candle;
}

script_models::OrderStep& order_step(const Db& db, Redis& r, PatternObj& o) {
  if (!o.order_step) o.order_step = std::make_shared<script_models::OrderStep>(db, r, step_engine(family_of(o)));
  return *o.order_step;
}

void settle_orders(const Db& db, Redis& r, RecordList& list, script_models::OrderStep& step) {
  for (const auto& s : step.settle()) {
    PatternObj* o = nullptr;
    for (const auto& rec : list)
      if (rec && util::dataid_text(*rec) == s.script) {
        o = rec.get();
        break;
      }
    if (!o) {
      logger().warn("Settled {} order of script {}, which this worker no longer runs", s.name, s.script);
      continue;
    }
    switch (s.outcome) {
      case script_models::StepOutcome::Booked: {
        recount(*o);
        if (s.name == kEntry) {
          o->Trade += 1;
          // The breakout that entry spent stays spent.
          const Value* pattern = s.detail.get("Pattern");
          if (pattern && core::py::equals(*pattern, o->SPattern)) o->PC = 0;
          if (pattern && core::py::equals(*pattern, o->SPattern2)) o->PC2 = 0;
        } else if (s.name == kExitAll) {
          o->Trade = 0;
        }
        break;
      }
      case script_models::StepOutcome::Refused:
        discontinue_script(db, r, *o, 0, o->Token, o->TradePattern, "");
        recount(*o);
        break;
      default:
        break;  // nothing stands: the script decides afresh
    }
  }
}

}  // namespace pattern_engine
