// The broker session, the two market order functions and the exits that close a script's rows.
//
// A placement whose answer was lost leaves an "Unknown" order record and is no refusal. Before
// anything else is sent for the script its Unknown records are settled by the broker's order
// book: one found standing that is the very order now asked for (same side and quantity) answers
// that call as accepted, without a second placement; while one cannot be settled, nothing is sent.
#include <algorithm>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/runtime_util.h"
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

OrderArgs order_args(const PatternObj& o, const BrokerSession& s, double price, std::string kind, const Value& pattern) {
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

bool buy_kind(const std::string& kind) { return kind == "MB" || kind == "BuyM"; }

// The script's order records whose placement answer was lost.
Document unknown_records_filter(const PatternObj& o) {
  return Document{{"Username", util::part(o.Username, "Username")}, {"Symbol", util::part(o.Sym, "Symbol")},
                  {"StrategyType", util::part(o.TradePattern, "TradePattern")}, {"Order", "Unknown"},
                  {"GroupN", ""},  {"Reportid", util::dataid_text(o)}};
}

bool same_intent(const Document& rec, const OrderArgs& a) {
  const Value* detail = rec.get("Orderdetail");
  if (!detail || !detail->is_string()) return false;
  Value body = core::py::json_loads(detail->as_string());
  if (!body.is_document()) return false;
  const Value* side = body.as_document().get("buy_sell");
  const Value* qty = body.as_document().get("qty");
  return side && side->is_string() && side->as_string() == (buy_kind(a.kind) ? "BUY" : "SELL") && qty &&
         qty->is_number() && qty->number() == static_cast<double>(a.Quantity);
}

enum class Settled { Clear, StillUnknown, ThisIntent };

Settled settle_unknowns(const Db& db, const PatternObj& o, const OrderArgs& a) {
  auto recs = db.collection("TradeResponse").find(unknown_records_filter(o));
  if (recs.empty()) return Settled::Clear;
  bool mine = false;
  for (const Document& rec : recs) {
    auto p = order_router::RouteSettle(a.bname, a.user_id, a.sessid, rec.at("_id"), Value(a.IPaddress));
    if (p == order_router::Placement::Unknown) return Settled::StillUnknown;
    if (p == order_router::Placement::Placed) {
      if (!mine && same_intent(rec, a))
        mine = true;
      else
        logger().warn("Order {} of {} stood at the broker although its answer was lost", core::py::str(rec.at("_id")),
                      dt_key(o));
    }
  }
  return mine ? Settled::ThisIntent : Settled::Clear;
}

bool market_order(const Db& db, Redis& r, PatternObj& o, const OrderArgs& a) {
  switch (settle_unknowns(db, o, a)) {
    case Settled::ThisIntent:
      return true;
    case Settled::StillUnknown:
      logger().warn("An earlier order of {} has no known outcome yet; nothing is sent", dt_key(o));
      return false;
    case Settled::Clear:
      break;
  }
  auto p = order_router::RoutePlace(a.bname, a.user_id, a.sessid, a.Exchange, a.Token, Value(a.cprice),
                                    quantity_value(a.Quantity), Value(a.kind), a.Sym, Value(a.pCode), a.Username,
                                    Value(a.current_t), a.ScalpType, a.Targettype, a.secret_key, Value(a.GroupN),
                                    a.ExitDay, Value(""), Value(a.Dataid), Value(a.IPaddress));
  if (p == order_router::Placement::Placed) return true;
  if (p == order_router::Placement::Unknown) {
    // The order book may hold it: asked at once, and else by the next order of the script.
    if (settle_unknowns(db, o, a) == Settled::ThisIntent) return true;
    logger().warn("The answer to an order of {} was lost; it is settled before the next one", dt_key(o));
    return false;
  }
  discontinue_script(db, r, o, a.cprice, a.Token, a.ScalpType, a.GroupN);
  return false;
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
  const std::string when = core::clock::now_datetime_text();
  if (core::py::str(ObjNP.TE) == "Live Trade") {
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
    bool accepted = opened == "BUY" ? SellMOrder(db, r, ObjNP, order_args(ObjNP, s, CPrice, "MS", pattern))
                                    : BuyMOrder(db, r, ObjNP, order_args(ObjNP, s, CPrice, "MB", pattern));
    if (!accepted) return false;
  }
  auto res = ObjNP.TRColl.update_one(
      still_open, Document{{"$set", Document{{"ExitPrice", CPrice}, {"ExitTime", when}, {"Trade", "Close"}}}});
  if (res.modified == 0) return false;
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

}  // namespace pattern_engine
