// The engine's eight order functions, the status and cancel of a script's resting orders, and
// the engine's use of the shared order step (script_models/order_step.h).
//
// An order function places one order through the step, with the booking its caller declared.
// When the broker refuses it and the script is still trading, the script is discontinued on the
// spot: a DT_ key, Trading false in its document, a "Discontinue Script" activity entry, and an
// immediate control-key run that consumes the key and exits the position. Afterwards the
// record's open-entry count is taken from the store again, so the caller never books what the
// broker refused.
//
// A placement whose answer was lost is no refusal: the step asks the broker's order book at once
// and books the order when the book holds it; while it cannot tell, nothing more is sent for the
// script, and the pass-start settle (settle_orders) asks again. A booking whose write failed is
// applied by that settle, from the store, also after a restart.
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

// What follows a refusal: the refusal path while the script trades, and the count the store holds.
void refused(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  if (util::truthy(ObjNS.Trading)) discontinue_on_refusal(db, r, ObjNS, a);
  // The book follows the broker: whatever the control-key run exited, the count is the store's.
  util::recount(ObjNS);
}

std::string script_id(const Newscalpclass& ObjNS) { return text(ObjNS.Dataid); }

bool place(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  script_models::OrderIntent intent{
      script_id(ObjNS), a.intent.empty() ? a.Execution : a.intent, ObjNS.Username, a.booking, {}};
  script_models::BrokerOrder order{a.bname,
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
                                   Value(""),
                                   a.secret_key,
                                   a.GroupN,
                                   a.ExitDay,
                                   Value(a.Execution),
                                   Value(a.Dataid),
                                   Value(a.IPaddress)};
  switch (order_step(db, r, ObjNS).place(intent, order)) {
    case script_models::StepOutcome::Booked:
      return true;
    case script_models::StepOutcome::Refused:
      refused(db, r, ObjNS, a);
      return false;
    case script_models::StepOutcome::Dropped:
      util::log().warn("{} order of {}: answer lost and not in the order book; nothing booked", a.Execution,
                       script_key(ObjNS));
      return false;
    default:
      return false;
  }
}

// An order of the script is unsettled: its resting orders may not be what the records say.
bool unsettled(const Db& db, Redis& r, Newscalpclass& ObjNS) {
  return util::is_text(ObjNS.TE, "Live Trade") && order_step(db, r, ObjNS).held(script_id(ObjNS));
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

// After a booking the pass did not see: the open count and the ladder's sums, from the store.
void from_store(Newscalpclass& o) {
  double weighted = 0, quantity = 0;
  bool whole = true;
  for (const auto& row : util::open_rows(o)) {
    const Value* q = row.get("Quantity");
    const Value* p = row.get("EPrice");
    if (!q || !q->is_number()) continue;
    whole = whole && q->is_integer();
    quantity += q->number();
    if (p && p->is_number()) weighted += p->number() * q->number();
  }
  util::recount(o);
  if (o.iLT == 0) return;
  o.total_weighted_price = Value(weighted);
  o.total_quantity = whole ? util::int_value(static_cast<int64_t>(quantity)) : Value(quantity);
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
  if (recs.empty()) return false;
  // An unsettled order of the script comes first: a fill is booked on a book the broker agrees with.
  if (unsettled(db, r, ObjNS)) return false;
  BrokerSession s = Broradisdata(r, ObjNS);
  // Without a session of the one served broker there is no order id to ask about: not known yet.
  if (s.missing() || !is_bajaj(s.BName)) return false;
  const Document& last = recs.back();
  Value id = order_id(last);
  std::optional<bool> done = order_router::RouteStatus(db, s.BName, s.User_Id, s.SessId, ObjNS.Exchange, s.Secret_key,
                                                       id, Value(ObjNS.Token), Value(s.IPaddress));
  // A lookup that could not tell is not a fill; the ladders ask again on a later poll.
  return done.value_or(false);
}

void CancelTrade(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution) {
  CancelTradeConfirmed(db, r, ObjNS, Execution);
}

CancelReport CancelTradeConfirmed(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution) {
  CancelReport report;
  const std::string current_t = core::clock::now_datetime_text();
  // An order that may stand cannot be cancelled before the book names it.
  if (unsettled(db, r, ObjNS)) report.confirmed = false;
  auto recs =
      db.collection("TradeResponse").find(order_records_filter(ObjNS, Execution.empty() ? nullptr : &Execution));
  for (const Document& rec : recs) {
    Value id;
    try {
      id = order_id(rec);
    } catch (const std::exception& e) {
      // One unreadable record must not keep the script's other orders resting.
      util::log().error("Order record {} of {} cannot be cancelled: {}",
                        text(rec.get("_id") ? *rec.get("_id") : Value()), script_key(ObjNS), e.what());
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
      case order_router::CancelResult::Unknown:
        report.confirmed = false;
        break;
      default:
        break;
    }
  }
  return report;
}

// ---- The order step ----------------------------------------------------------------------------

std::string step_engine(const Value& TargetSelection) { return "scalp_engine/" + text(TargetSelection); }

script_models::OrderStep& order_step(const Db& db, Redis& r, Newscalpclass& ObjNS) {
  if (!ObjNS.order_step)
    ObjNS.order_step = std::make_shared<script_models::OrderStep>(db, r, step_engine(ObjNS.TargetSelection));
  return *ObjNS.order_step;
}

bool book_fill(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& name,
               const script_models::Booking& booking) {
  if (booking.empty()) return true;
  if (!util::is_text(ObjNS.TE, "Live Trade")) {
    booking.apply_plain(db.client());
    return true;
  }
  script_models::OrderIntent intent{script_id(ObjNS), name, ObjNS.Username, booking, {}};
  return order_step(db, r, ObjNS).book(intent) == script_models::StepOutcome::Booked;
}

void settle_orders(const Db& db, Redis& r, RecordList& AObjNS, script_models::OrderStep& step) {
  for (const auto& s : step.settle()) {
    Newscalpclass* o = nullptr;
    for (const auto& rec : AObjNS)
      if (rec && script_id(*rec) == s.script) {
        o = rec.get();
        break;
      }
    if (!o) {
      util::log().warn("Settled {} order of script {}, which this worker no longer runs", s.name, s.script);
      continue;
    }
    switch (s.outcome) {
      case script_models::StepOutcome::Booked:
        from_store(*o);
        if (s.name == kFirstEntry || s.name == kRollEntry) o->Trade += 1;
        break;
      case script_models::StepOutcome::Refused:
        refused(db, r, *o, order_args(*o, BrokerSession{}, 0, 0, "", "", s.name));
        break;
      default:
        break;  // nothing stands: the script decides afresh
    }
  }
}

}  // namespace scalp_engine
