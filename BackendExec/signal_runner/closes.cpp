// The close of one trade under its close claim, shared by the exit signal, the target/stop-loss
// path and the profit and loss limit path.
#include "BackendExec/signal_runner/internal.h"

namespace signal_runner::detail {

Document event_record(const core::ObjectId& id, const Document& trade, const std::string& current_t) {
  return Document{{"_id", id},
                  {"Username", need(trade, "Username")},
                  {"StretegyType", "ChartingPlatform"},
                  {"SelectionType", need(trade, "Segment")},
                  {"Symbol", need(trade, "Symbol")},
                  {"DateTime", current_t},
                  {"Planname", need(trade, "Planname")},
                  {"TradeExecution", "Trade"}};
}

namespace {

// An insert by a chosen _id: a duplicate key means an earlier attempt made it.
void insert_once(const core::mongo::Collection& coll, const Document& doc) {
  step_boundary("insert");
  try {
    coll.insert_one(doc);
  } catch (const core::mongo::OperationFailure& e) {
    if (!e.is_duplicate_key()) throw;
  }
}

// The closing update of the trade at the claim's price.
Document close_fields(const Claim& c, const Document& trade, const std::string& current_t) {
  double exit_price = as_float(need(c.intent, "CPrice"));
  const Value* pnl = c.intent.get("PnL");
  Document set{{"Trade", "Close"},
               {"ExitTime", current_t},
               {"ExitPrice", exit_price},
               {"PnL", pnl && !pnl->is_null() ? *pnl : Value(trade_pnl(trade, exit_price))}};
  if (auto* m = c.intent.get("ManuallyExit")) set.append("ManuallyExit", *m);
  if (auto* x = c.intent.get("ExitId")) set.append("ExitId", *x);
  return set;
}

}  // namespace

void insert_event(const Db& db, bool live, const core::ObjectId& id, const Document& trade, const std::string& t) {
  insert_once(db.collection(live ? "LiveTradeRecord" : "PaperTradeRecord"), event_record(id, trade, t));
}
void insert_trade(const Db& db, const Document& trade) { insert_once(db.collection("ChartingTradeReport"), trade); }

CloseOutcome run_close(const Db& db, Redis& r, Claim& c) {
  auto trades = db.collection("ChartingTradeReport");
  auto trade = trades.find_one(Document{{"_id", c.trade_id}});
  if (!trade) {
    complete_claim(db, c, "no such trade");
    return CloseOutcome::NotOpen;
  }
  const std::string current_t = need(c.intent, "current_t").as_string();
  const bool live = is_text(trade->get("TradeMode") ? trade->at("TradeMode") : Value(), "LiveTrade");
  // A paper close marks the trade with the claim's event record: a take-over tells its own
  // earlier update apart from a trade some other way closed.
  const Value* mark = trade->get(script_models::kIntentField);
  const bool closed_here = !live && mark && *mark == Value(c.record_id);
  if (c.step == "claimed") {
    if (!is_text(need(*trade, "Trade"), "Open") && !closed_here) {
      complete_claim(db, c, "not open");
      return CloseOutcome::NotOpen;
    }
    if (live) {
      if (script_models::broker_session_of(r, c.username).missing()) {
        // No order can be sent: the position stays open at the broker, so it stays open here.
        logger().warn("Live trade {} of {} has no broker session: left open, tried again in a minute", c.trade_id.hex(),
                      c.username);
        release_claim(db, c, "no broker session");
        return CloseOutcome::Released;
      }
      script_models::Booking booking;
      booking.update_one(trades, Document{{"_id", c.trade_id}, {"Trade", "Open"}},
                         Document{{"$set", close_fields(c, *trade, current_t)}});
      booking.insert(db.collection("LiveTradeRecord"), event_record(c.record_id, *trade, current_t));
      switch (
          place_claim_order(db, r, c, *trade, need(c.intent, "CPrice"), need(*trade, "Quantity"), booking, "closed")) {
        case ClaimOrder::Booked:
          return CloseOutcome::Done;
        case ClaimOrder::Refused:
          logger().warn("Exit order of trade {} of {} refused: left open, tried again in a minute", c.trade_id.hex(),
                        c.username);
          release_claim(db, c, "exit order refused");
          return CloseOutcome::Released;
        case ClaimOrder::NotSent:
          release_claim(db, c, "exit order not taken", std::chrono::seconds(10));
          return CloseOutcome::Released;
        default:
          mark_unknown(db, c);
          return CloseOutcome::Unknown;
      }
    }
  }
  if (c.step == "claimed" || c.step == "ordered") {
    Document set = close_fields(c, *trade, current_t);
    if (!live) set.append(script_models::kIntentField, c.record_id);
    step_boundary("close update");
    auto res = trades.update_one(Document{{"_id", c.trade_id}, {"Trade", "Open"}}, Document{{"$set", set}});
    if (res.matched == 0 && !live && !closed_here) {
      complete_claim(db, c, "not open");
      return CloseOutcome::NotOpen;
    }
    claim_step(db, c, "closed");
  }
  if (c.step == "closed") {
    insert_event(db, live, c.record_id, *trade, current_t);
    complete_claim(db, c, "closed");
  }
  return CloseOutcome::Done;
}

}  // namespace signal_runner::detail
