// The market order functions: the option engine's one road to the broker.
//
// A refusal of a trading script discontinues it on the spot; the discontinue is applied at once
// (only the DT_ key: a square-off in progress is not entered again), which tries each open leg
// once. A placement whose answer was lost is no refusal: its order record waits "Unknown", and the
// next order of the same contract first asks the broker's order book what became of it.
#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace option_engine {
namespace {

using core::Document;
using core::Value;

enum class Settled { Clear, StillUnknown, ThisOrder };

bool same_side(const Document& rec, const OrderArgs& a) {
  const Value* detail = rec.get("Orderdetail");
  if (!detail || !detail->is_string()) return false;
  try {
    Value body = core::py::json_loads(detail->as_string());
    const Value* side = body.is_document() ? body.as_document().get("buy_sell") : nullptr;
    return side && util::is_text(*side, a.kind == "MB" ? "BUY" : "SELL");
  } catch (const std::exception&) {
    return false;
  }
}

// Settles the contract's order records whose answer was lost. ThisOrder when one stood at the
// broker on the side asked for now.
Settled settle_unknowns(const Db& db, const OrderArgs& a) {
  if (!util::is_text(a.bname, "BAJAJ")) return Settled::Clear;
  auto recs = db.collection("TradeResponse")
                  .find(Document{{"Username", util::scalar(a.Username, "Username")},
                                 {"Symbol", util::scalar(a.Sym, "Symbol")},
                                 {"Reportid", a.Dataid},
                                 {"Order", "Unknown"}});
  bool mine = false;
  for (const Document& rec : recs) {
    auto p = order_router::RouteSettle(a.bname, a.user_id, a.sessid, rec.at("_id"), Value(a.IPaddress));
    if (p == order_router::Placement::Unknown) return Settled::StillUnknown;
    if (p == order_router::Placement::Placed && same_side(rec, a)) mine = true;
  }
  return mine ? Settled::ThisOrder : Settled::Clear;
}

void discontinue_on_refusal(const Db& db, Redis& r, OptionClass& o, const OrderArgs& a) {
  auto part = [](const Value& v, const char* name) {
    if (v.is_document() || v.is_array() || v.is_opaque() || v.is_null())
      throw std::invalid_argument(std::string("the script's ") + name + " cannot be part of its key");
    return util::text(v);
  };
  // The group is the order's, as the order was placed for it.
  const std::string key = part(o.Username, "Username") + "_" + part(o.MainSymbol, "MainSymbol") + "_" +
                          part(o.Targettype, "Targettype") + "_" + part(o.STG, "STG") + "_" +
                          part(a.GroupN, "GroupN") + "_" + part(o.Expirytype, "Expirytype");
  r.set("DT_" + key, "{'Trading': False}");
  db.collection("OptionScriptDetail")
      .update_one(Document{{"Targettype", util::scalar(o.Targettype, "Targettype")},
                           {"Username", util::scalar(o.Username, "Username")},
                           {"STG", util::scalar(o.STG, "STG")},
                           {"MainSymbol", util::scalar(o.MainSymbol, "MainSymbol")},
                           {"GroupN", util::scalar(a.GroupN, "GroupN")},
                           {"DeleteSignal", false},
                           {"Expirytype", util::scalar(o.Expirytype, "Expirytype")},
                           {"_id", util::script_oid(o)}},
                  Document{{"$set", Document{{"Trading", false}}}});
  db.collection("ClientPanelLog")
      .insert_one(Document{{"Username", o.Username},
                           {"Activity", "Discontinue Script"},
                           {"message", key},
                           {"System IP", ""},
                           {"Time", core::clock::now_datetime_text()},
                           {"InitiatedBy", "Broker_" + util::text(o.Username)}});
  logger().warn("Order refused by the broker; script {} discontinued", key);
  // The rows it closes carry the underlying's price, not the refused leg's premium.
  util::discontinue_now(db, r, o, util::underlying_price(db, o));
}

bool place(const Db& db, Redis& r, OptionClass& o, const OrderArgs& a) {
  const std::string what = a.kind + " " + util::text(a.Sym) + " of " + util::text(o.Dataid);
  switch (settle_unknowns(db, a)) {
    case Settled::StillUnknown:
      logger().warn("{} not sent: an earlier order's outcome is still unknown", what);
      return false;
    case Settled::ThisOrder:
      logger().info("{} found standing at the broker; not sent again", what);
      return true;
    case Settled::Clear: break;
  }
  auto placed = order_router::RoutePlace(a.bname, a.user_id, a.sessid, a.Exchange, a.Token, Value(a.cprice),
                                         a.Quantity, Value(a.kind), a.Sym, Value(a.pCode), a.Username,
                                         Value(a.current_t), a.ScalpType, a.Targettype, a.secret_key, a.GroupN,
                                         a.ExitDay, Value(""), Value(a.Dataid), Value(a.IPaddress));
  if (placed == order_router::Placement::Placed) return true;
  if (placed == order_router::Placement::Unknown) {
    if (settle_unknowns(db, a) == Settled::ThisOrder) return true;
    logger().warn("{}: answer lost; nothing booked until the order book tells", what);
    return false;
  }
  if (!util::truthy(o.Trading)) return false;
  discontinue_on_refusal(db, r, o, a);
  // The book follows the broker: whatever the discontinue closed, the count is the store's.
  Document f = o.rows_filter();
  f.append("Trade", "Open");
  o.iLT = o.TRColl.count_documents(f);
  return false;
}

}  // namespace

bool BuyMOrder(const Db& db, Redis& r, OptionClass& ObjNO, const OrderArgs& a) { return place(db, r, ObjNO, a); }
bool SellMOrder(const Db& db, Redis& r, OptionClass& ObjNO, const OrderArgs& a) { return place(db, r, ObjNO, a); }

}  // namespace option_engine
