// The market order functions: the option engine's one road to the broker, through the worker's
// order step (script_models/order_step.h).
//
// Every leg's order declares what it books (the leg's row, or its closing update) before it
// leaves; the step applies that booking exactly once the broker holds the order, at once or at a
// later pass-start settle (a lost answer, a failed write, a restart in between). A refusal of a
// trading script discontinues it on the spot; the discontinue is applied at once (only the DT_
// key: a square-off in progress is not entered again), which tries each open leg once.
#include <mutex>

#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/order_step.h"
#include "core/clock/clock.h"

namespace option_engine {
namespace {

using core::Document;
using core::Value;
using script_models::StepOutcome;

void discontinue_on_refusal(const Db& db, Redis& r, OptionClass& o, const Value& GroupN) {
  auto part = [](const Value& v, const char* name) {
    if (v.is_document() || v.is_array() || v.is_opaque() || v.is_null())
      throw std::invalid_argument(std::string("the script's ") + name + " cannot be part of its key");
    return util::text(v);
  };
  // The group is the order's, as the order was placed for it.
  const std::string key = part(o.Username, "Username") + "_" + part(o.MainSymbol, "MainSymbol") + "_" +
                          part(o.Targettype, "Targettype") + "_" + part(o.STG, "STG") + "_" + part(GroupN, "GroupN") +
                          "_" + part(o.Expirytype, "Expirytype");
  r.set("DT_" + key, "{'Trading': False}");
  db.collection("OptionScriptDetail")
      .update_one(Document{{"Targettype", util::scalar(o.Targettype, "Targettype")},
                           {"Username", util::scalar(o.Username, "Username")},
                           {"STG", util::scalar(o.STG, "STG")},
                           {"MainSymbol", util::scalar(o.MainSymbol, "MainSymbol")},
                           {"GroupN", util::scalar(GroupN, "GroupN")},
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

// What follows a refusal: the refusal path while the script trades, and the count the store holds.
void refused(const Db& db, Redis& r, OptionClass& o, const Value& GroupN) {
  if (util::truthy(o.Trading)) discontinue_on_refusal(db, r, o, GroupN);
  o.iLT = util::open_count(o);
}

// A script held by an unsettled order meets this on every pass: once a minute is enough.
void warn_throttled(const OptionClass& o, const std::string& line) {
  static std::mutex mu;
  static script_models::ErrorThrottle throttle;
  std::optional<int64_t> left_out;
  {
    std::lock_guard<std::mutex> l(mu);
    left_out = throttle.admit("order|" + util::text(o.Dataid), script_models::wall_seconds());
  }
  if (left_out) logger().warn("{}", line);
}

}  // namespace

std::string step_script(const OptionClass& o) { return util::text(o.Dataid); }

script_models::OrderStep& order_step(const Db& db, Redis& r, OptionClass& o) {
  // A record outside a worker pass (a test driving one family) gets a step of its own.
  if (!o.order_step)
    o.order_step = std::make_shared<script_models::OrderStep>(db, r, "option_engine/script/" + step_script(o));
  return *o.order_step;
}

StepOutcome place_order(const Db& db, Redis& r, OptionClass& o, const OrderArgs& a) {
  const std::string what = a.kind + " " + util::text(a.Sym) + " of " + util::text(o.Dataid);
  script_models::OrderIntent intent{
      step_script(o), a.intent.empty() ? a.kind + " " + util::text(a.Sym) : a.intent, o.Username, a.booking, {}};
  script_models::BrokerOrder order{a.bname,     a.user_id,       a.sessid,        a.Exchange,
                                   a.Token,     Value(a.cprice), a.Quantity,      Value(a.kind),
                                   a.Sym,       Value(a.pCode),  a.Username,      Value(a.current_t),
                                   a.ScalpType, a.Targettype,    a.secret_key,    a.GroupN,
                                   a.ExitDay,   Value(""),       Value(a.Dataid), Value(a.IPaddress)};
  const StepOutcome out = order_step(db, r, o).place(intent, order);
  switch (out) {
    case StepOutcome::Booked:
      break;
    case StepOutcome::Refused:
      refused(db, r, o, a.GroupN);
      break;
    case StepOutcome::Dropped:
      logger().warn("{}: answer lost and not in the order book; nothing booked", what);
      break;
    case StepOutcome::Unknown:
    case StepOutcome::Pending:
      logger().warn("{}: {}; booked once the broker's book tells", what, script_models::outcome_name(out));
      break;
    case StepOutcome::Held:
      warn_throttled(o, what + " not sent: an earlier order of the script is not settled yet");
      break;
  }
  return out;
}

bool BuyMOrder(const Db& db, Redis& r, OptionClass& ObjNO, const OrderArgs& a) {
  return place_order(db, r, ObjNO, a) == StepOutcome::Booked;
}
bool SellMOrder(const Db& db, Redis& r, OptionClass& ObjNO, const OrderArgs& a) {
  return place_order(db, r, ObjNO, a) == StepOutcome::Booked;
}

void rebuild_from_store(const Db& db, OptionClass& o) {
  auto stored = db.collection("OptionScriptDetail").find_one(Document{{"_id", util::script_oid(o)}});
  if (!stored) {
    o.iLT = util::open_count(o);
    return;
  }
  Document sdata = *stored;
  if (auto* id = sdata.get("_id"); id && id->is_object_id()) *id = Value(id->as_object_id().hex());
  OptionClass fresh(sdata, db);
  fresh.order_step = o.order_step;
  fresh.allow_new_trade = o.allow_new_trade;
  fresh.NSE_Open = o.NSE_Open;
  fresh.entry_plan = std::move(o.entry_plan);
  fresh.entry_read = o.entry_read;
  o = std::move(fresh);
}

void settle_orders(const Db& db, Redis& r, RecordList& AObjNO, script_models::OrderStep& step) {
  for (const auto& s : step.settle()) {
    OptionClass* o = nullptr;
    for (const auto& rec : AObjNO)
      if (rec && step_script(*rec) == s.script) {
        o = rec.get();
        break;
      }
    if (!o) {
      logger().warn("Settled {} order of script {}, which this worker no longer runs", s.name, s.script);
      continue;
    }
    switch (s.outcome) {
      // The legs, counters and expiry the store now holds, as a restarted process reads them.
      case StepOutcome::Booked:
        rebuild_from_store(db, *o);
        break;
      case StepOutcome::Refused:
        refused(db, r, *o, o->GroupN);
        break;
      default:
        break;  // nothing stands: the script decides afresh
    }
  }
}

}  // namespace option_engine
