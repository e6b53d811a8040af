// The engine's eight order functions, and the status and cancel of a script's resting orders.
//
// An order function places one order through the router. When the broker refuses it and the
// script is still trading, the script is discontinued on the spot: a DT_ key, Trading false in
// its document, a "Discontinue Script" activity entry, and an immediate control-key run that
// consumes the key and exits the position. Afterwards the record's open-entry count is taken
// from the store again, so the caller never books what the broker refused.
//
// A placement whose answer was lost leaves an "Unknown" order record and is no refusal: the
// broker's order book is asked at once, and the order counts as accepted when the book holds it.
// A record the book could not settle then stays Unknown, and before anything else is sent for the
// script its Unknown records are settled first: one found standing that is the very order now
// asked for (same tag, side and quantity) answers that call as accepted, without a second
// placement; while one cannot be settled, nothing is sent for the script.
#include <cmath>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace scalp_engine {
namespace {

using core::Document;
using core::Value;
using util::text;

constexpr const char* kBajaj = "BAJAJ";

// A token in key text: its decimal digits, also when a caller holds it as a whole double.
std::string token_text(const Value& Token) {
  if (Token.is_double() && std::isfinite(Token.as_double()) && Token.as_double() == std::trunc(Token.as_double()))
    return std::to_string(static_cast<int64_t>(Token.as_double()));
  return text(Token);
}

// A value that goes into a filter stays a value: anything but a scalar is compared with $eq.
Value eq(const Value& v) {
  if (v.is_document() || v.is_array() || v.is_opaque()) return Value(Document{{"$eq", v}});
  return v;
}

bool is_bajaj(const Value& name) { return name.is_string() && name.as_string() == kBajaj; }

Value quantity_value(int64_t q) {
  if (q >= INT32_MIN && q <= INT32_MAX) return Value(static_cast<int32_t>(q));
  return Value(q);
}

// The refusal path of an order for a script that is still trading.
void discontinue_on_refusal(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  const std::string key = text(a.Username) + "_" + token_text(a.Token) + "_" + text(a.ScalpType) + "_" + text(a.GroupN);
  r.set("DT_" + key, "{'Trading': False}");
  ObjNS.control_keys_touched = true;
  db.collection("NewScalpingScriptDetail")
      .update_one(Document{{"Token", util::token_match(a.Token)},
                           {"Username", eq(a.Username)},
                           {"Targetselection", eq(a.ScalpType)},
                           {"GroupN", eq(a.GroupN)},
                           {"DeleteSignal", false}},
                  Document{{"$set", Document{{"Trading", false}}}});
  std::string initiated = "Broker_" + text(a.Username);
  std::string when = core::clock::now_datetime_text();
  Prices p = checkprice(ObjNS.Token, db.collection("LivePrice"));
  db.collection("ClientPanelLog")
      .insert_one(Document{{"Username", a.Username},
                           {"Activity", "Discontinue Script"},
                           {"message", key},
                           {"System IP", ""},
                           {"Time", when},
                           {"InitiatedBy", initiated}});
  util::log().warn("Order refused by the broker; script {} discontinued", key);
  DataUpdateReadScalp(db, r, ObjNS, p.Price, p.BidPrice, p.AskPrice);
}

// The script's order records whose placement answer was lost.
Document unknown_records_filter(const Newscalpclass& ObjNS) {
  return Document{{"Username", eq(ObjNS.Username)},   {"Symbol", eq(ObjNS.Sym)},
                  {"StrategyType", eq(ObjNS.TargetSelection)}, {"Order", "Unknown"},
                  {"GroupN", eq(ObjNS.GroupN)},         {"Reportid", text(ObjNS.Dataid)}};
}

bool buy_kind(const std::string& kind) {
  return kind == "BuyM" || kind == "MB" || kind == "Buy" || kind == "Slbuy" || kind == "SllBuy";
}

// Whether an order record was placed for the order a asks for: its tag, side and quantity.
bool same_intent(const Document& rec, const OrderArgs& a) {
  const Value* exec = rec.get("Execution");
  if (!exec || !exec->is_string() || exec->as_string() != a.Execution) return false;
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

// Settles the script's Unknown order records through the session's broker. ThisIntent when one
// of them stood and is the order a asks for (a may be null).
Settled settle_unknowns(const Db& db, const Newscalpclass& ObjNS, const Value& bname, const Value& user_id,
                        const Value& sessid, const std::string& ip, const OrderArgs* a) {
  auto recs = db.collection("TradeResponse").find(unknown_records_filter(ObjNS));
  if (recs.empty()) return Settled::Clear;
  bool mine = false;
  for (const Document& rec : recs) {
    order_router::Placement p = order_router::RouteSettle(bname, user_id, sessid, rec.at("_id"), Value(ip));
    if (p == order_router::Placement::Unknown) return Settled::StillUnknown;
    if (p == order_router::Placement::Placed) {
      if (!mine && a && same_intent(rec, *a)) {
        mine = true;
      } else {
        util::log().warn("Order {} of {} stood at the broker although its answer was lost", text(rec.at("_id")),
                         script_key(ObjNS));
      }
    }
  }
  return mine ? Settled::ThisIntent : Settled::Clear;
}

bool place(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  if (is_bajaj(a.bname)) {
    switch (settle_unknowns(db, ObjNS, a.bname, a.user_id, a.sessid, a.IPaddress, &a)) {
      case Settled::StillUnknown:
        util::log().warn("{} order of {} not sent: an earlier order's outcome is still unknown", a.Execution,
                         script_key(ObjNS));
        return false;
      case Settled::ThisIntent:
        util::log().info("{} order of {} found standing at the broker; not sent again", a.Execution,
                         script_key(ObjNS));
        return true;
      case Settled::Clear: break;
    }
  }
  order_router::Placement placed = order_router::RoutePlace(
      a.bname, a.user_id, a.sessid, a.Exchange, a.Token, Value(a.cprice), quantity_value(a.Quantity), Value(a.kind),
      a.Sym, Value(a.pCode), a.Username, Value(a.current_t), a.ScalpType, Value(""), a.secret_key, a.GroupN, a.ExitDay,
      Value(a.Execution), Value(a.Dataid), Value(a.IPaddress));
  if (placed == order_router::Placement::Placed) return true;
  if (placed == order_router::Placement::Unknown) {
    // Not refused: the broker's book tells at once whether it holds the order; while it cannot,
    // nothing is booked and the next order of the script asks again first.
    switch (settle_unknowns(db, ObjNS, a.bname, a.user_id, a.sessid, a.IPaddress, &a)) {
      case Settled::ThisIntent: return true;
      case Settled::StillUnknown:
        util::log().warn("{} order of {}: answer lost, outcome unknown until the order book is read", a.Execution,
                         script_key(ObjNS));
        return false;
      case Settled::Clear:
        util::log().warn("{} order of {}: answer lost and not in the order book; nothing booked", a.Execution,
                         script_key(ObjNS));
        return false;
    }
  }
  if (util::truthy(ObjNS.Trading)) discontinue_on_refusal(db, r, ObjNS, a);
  // The book follows the broker: whatever the control-key run exited, the count is the store's.
  ObjNS.iLT = ObjNS.TRColl.count_documents(util::open_rows_filter(ObjNS));
  return false;
}

// The script's open order records in TradeResponse, with the tag when one is given.
Document order_records_filter(const Newscalpclass& ObjNS, const std::string* Execution) {
  Document f{{"Username", eq(ObjNS.Username)},
             {"Symbol", eq(ObjNS.Sym)},
             {"StrategyType", eq(ObjNS.TargetSelection)},
             {"Order", "Open"},
             {"GroupN", eq(ObjNS.GroupN)},
             {"Reportid", text(ObjNS.Dataid)}};
  if (Execution) f.append("Execution", *Execution);
  return f;
}

// The broker's order id of an order record: data.rms_order_id of its Response.
Value order_id(const Document& rec) {
  const Value* resp = rec.get("Response");
  if (!resp || !resp->is_string()) throw std::invalid_argument("order record has no Response text");
  Value parsed = core::py::json_loads(resp->as_string());
  if (!parsed.is_document()) throw std::invalid_argument("order record's Response is not an object");
  const Value* data = parsed.as_document().get("data");
  if (!data || !data->is_document()) throw std::invalid_argument("order record's Response has no data");
  const Value* id = data->as_document().get("rms_order_id");
  if (!id || id->is_null()) throw std::invalid_argument("order record's Response has no rms_order_id");
  return *id;
}

}  // namespace

OrderArgs order_args(const Newscalpclass& ObjNS, const BrokerSession& s, double price, int64_t quantity,
                     std::string kind, std::string current_t, std::string execution) {
  OrderArgs a;
  a.bname = s.BName;
  a.user_id = s.User_Id;
  a.sessid = s.SessId;
  a.Exchange = ObjNS.Exchange;
  a.Token = Value(ObjNS.Token);
  a.cprice = price;
  a.Quantity = quantity;
  a.kind = std::move(kind);
  a.Sym = ObjNS.Sym;
  a.pCode = ObjNS.pCode;
  a.Username = ObjNS.Username;
  a.current_t = std::move(current_t);
  a.ScalpType = ObjNS.TargetSelection;
  a.secret_key = s.Secret_key;
  a.GroupN = ObjNS.GroupN;
  a.ExitDay = ObjNS.ExitDay;
  a.Execution = std::move(execution);
  a.Dataid = text(ObjNS.Dataid);
  // Orders leave from the user's own address when the session names one (the broker checks it);
  // otherwise from the machine's outgoing address (the router's default).
  a.IPaddress = s.IPaddress;
  return a;
}

bool BuyMOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }
bool SellMOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }
bool SLLBuyOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }
bool SLLSellOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }
bool SellLOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }
bool BuyLOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }
bool SlsellOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }
bool SlbuyOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) { return place(db, r, ObjNS, a); }

bool OrderStatus(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution) {
  auto recs = db.collection("TradeResponse").find(order_records_filter(ObjNS, &Execution));
  bool unknowns = db.collection("TradeResponse").count_documents(unknown_records_filter(ObjNS)) > 0;
  if (recs.empty() && !unknowns) return false;
  BrokerSession s = Broradisdata(r, ObjNS);
  // Without a session of the one served broker there is no order id to ask about: not known yet.
  if (s.missing() || !is_bajaj(s.BName)) return false;
  if (unknowns) {
    if (settle_unknowns(db, ObjNS, s.BName, s.User_Id, s.SessId, s.IPaddress, nullptr) == Settled::StillUnknown)
      return false;
    recs = db.collection("TradeResponse").find(order_records_filter(ObjNS, &Execution));
    if (recs.empty()) return false;
  }
  const Document& last = recs.back();
  Value id = order_id(last);
  std::optional<bool> done =
      order_router::RouteStatus(db, s.BName, s.User_Id, s.SessId, ObjNS.Exchange, s.Secret_key, id, Value(ObjNS.Token),
                                Value(s.IPaddress));
  // A lookup that could not tell is not a fill; the ladders ask again on a later poll.
  return done.value_or(false);
}

void CancelTrade(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution) {
  CancelTradeConfirmed(db, r, ObjNS, Execution);
}

CancelReport CancelTradeConfirmed(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution) {
  CancelReport report;
  const std::string current_t = core::clock::now_datetime_text();
  if (db.collection("TradeResponse").count_documents(unknown_records_filter(ObjNS)) > 0) {
    BrokerSession s = Broradisdata(r, ObjNS);
    // An order that may stand cannot be cancelled before the book names it.
    if (s.missing() || !is_bajaj(s.BName) ||
        settle_unknowns(db, ObjNS, s.BName, s.User_Id, s.SessId, s.IPaddress, nullptr) == Settled::StillUnknown)
      report.confirmed = false;
  }
  auto recs = db.collection("TradeResponse")
                  .find(order_records_filter(ObjNS, Execution.empty() ? nullptr : &Execution));
  for (const Document& rec : recs) {
    Value id;
    try {
      id = order_id(rec);
    } catch (const std::exception& e) {
      // One unreadable record must not keep the script's other orders resting.
      util::log().error("Order record {} of {} cannot be cancelled: {}", text(rec.get("_id") ? *rec.get("_id") : Value()),
                        script_key(ObjNS), e.what());
      continue;
    }
    BrokerSession s = Broradisdata(r, ObjNS);
    if (s.missing() || !is_bajaj(s.BName)) {
      util::log().warn("No broker session to cancel order {} of {}", text(id), script_key(ObjNS));
      report.confirmed = false;
      continue;
    }
    util::print("nord_no " + text(id));
    order_router::CancelResult c =
        order_router::RouteCancelOrder(s.BName, s.User_Id, s.SessId, id, Value(current_t), s.Secret_key, rec.at("_id"),
                                       ObjNS.Exchange, ObjNS.Sym, Value(ObjNS.Token), Value(s.IPaddress));
    switch (c) {
      case order_router::CancelResult::Filled: {
        const Value* exec = rec.get("Execution");
        const std::string tag = exec && exec->is_string() ? exec->as_string() : "";
        if (tag == "CurrentTrade" || tag == "SL Entry" || tag == "Target Exit") {
          // A market order sent as a limit: its fill was booked when it was accepted.
          db.collection("TradeResponse")
              .update_one(Document{{"_id", rec.at("_id")}, {"Order", "Open"}},
                          Document{{"$set", Document{{"Order", "Close"}, {"ExitTime", current_t}}}});
          break;
        }
        report.filled = true;
        report.filled_records.push_back(rec.at("_id"));
        const Value* detail = rec.get("Orderdetail");
        try {
          Value body = core::py::json_loads(detail && detail->is_string() ? detail->as_string() : "{}");
          const Value* q = body.is_document() ? body.as_document().get("qty") : nullptr;
          if (q && q->is_number()) report.filled_quantity += static_cast<int64_t>(q->number());
        } catch (const std::exception&) {
        }
        break;
      }
      case order_router::CancelResult::StillOpen:
      case order_router::CancelResult::Unknown: report.confirmed = false; break;
      default: break;
    }
  }
  return report;
}

}  // namespace scalp_engine
