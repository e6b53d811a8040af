// The close of one trade under its close claim, shared by the exit signal, the target/stop-loss
// path and the profit and loss limit path.
#include "BackendExec/signal_runner/internal.h"
#include "core/http/http.h"

namespace signal_runner::detail {

namespace {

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

// An insert by a chosen _id: a duplicate key means an earlier attempt made it.
void insert_once(const core::mongo::Collection& coll, const Document& doc) {
  try {
    coll.insert_one(doc);
  } catch (const core::mongo::OperationFailure& e) {
    if (!e.is_duplicate_key()) throw;
  }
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
  if (c.step == "claimed") {
    if (!is_text(need(*trade, "Trade"), "Open")) {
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
      claim_step(db, c, "ordering", Document{{"orders_before", Value(order_count(db, c.trade_id, "Exit"))}});
      bool taken = false;
      try {
        taken = ContinueSingleEntry(r, db, need(*trade, "Exchange"), need(*trade, "Symbol"), need(*trade, "Token"),
                                    need(c.intent, "CPrice"), c.username, current_t, need(*trade, "Quantity"),
                                    text(need(*trade, "TradeType")), need(*trade, "Segment"), Value(c.trade_id.hex()));
      } catch (const core::http::Error& e) {
        // The order may have reached the broker: never sent again, the trade stays open.
        if (e.nothing_sent()) throw;
        mark_unknown(db, c);
        return CloseOutcome::Unknown;
      } catch (const detail::OrderOutcomeUnknown&) {
        mark_unknown(db, c);
        return CloseOutcome::Unknown;
      }
      if (!taken) {
        logger().warn("Exit order of trade {} of {} refused: left open, tried again in a minute", c.trade_id.hex(),
                      c.username);
        release_claim(db, c, "exit order refused");
        return CloseOutcome::Released;
      }
      claim_step(db, c, "ordered");
    }
  }
  if (c.step == "claimed" || c.step == "ordered") {
    double exit_price = as_float(need(c.intent, "CPrice"));
    const Value* pnl = c.intent.get("PnL");
    Document set{{"Trade", "Close"},
                 {"ExitTime", current_t},
                 {"ExitPrice", exit_price},
                 {"PnL", pnl && !pnl->is_null() ? *pnl : Value(trade_pnl(*trade, exit_price))}};
    if (auto* m = c.intent.get("ManuallyExit")) set.append("ManuallyExit", *m);
    if (auto* x = c.intent.get("ExitId")) set.append("ExitId", *x);
    auto res = trades.update_one(Document{{"_id", c.trade_id}, {"Trade", "Open"}}, Document{{"$set", set}});
    if (res.matched == 0 && !live) {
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
