// One tick of an open fixed-target or average-target ladder, buy and sell side.
//
// The ladder adds one entry each time the price passes its newest entry's stop level, up to
// RepeatationCount entries, and closes all of them together when the newest entry's target is
// reached. A live pending script keeps a resting target order ("Target", the whole position) and
// a resting re-entry order ("SL") at the broker and learns of their fills by asking the broker,
// at most once in 30 s; every other script follows the tick's prices.
//
// Both sides run the same steps. The book follows the broker: a market exit or re-entry is
// recorded once the broker took it; a resting order the broker filled is recorded first, then
// its follow-up orders go out.
#include <cmath>
#include <string>

#include "BackendExec/scalp_engine/ladder_common.h"
#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"

namespace scalp_engine {
namespace {

using core::Document;
using core::Value;
using ladder::Mode;
using ladder::now_t;
using ladder::Quotes;
using ladder::recount;
using ladder::repeat_count;

struct Side : ladder::SideBase {
  // Re-entry level passed, strictly: the ask below it (buy), the bid above it (sell).
  bool reentry_hit(const Quotes& q, double SL) const { return level_passed(q, SL); }
  // Levels the last price has moved toward the target from the newest entry; a zero step has
  // no level inside it, so the exit is booked at the quote.
  int64_t level_count(double cprice, double E, double T) const {
    if (T == E) return 1;
    double quotient = buy ? (cprice - E) / (T - E) : (E - cprice) / (E - T);
    double f = std::floor(quotient);
    if (!std::isfinite(f)) return 1;
    return f == 0 ? 0 : 1;  // only "inside the first step" matters here
  }
};

// The target stage: every open entry closes at one price, the target while the last price is
// still inside the newest entry's first step, else the quote.
void target_stage(const Db& db, Redis& r, Newscalpclass& o, const Side& side, const Mode& m, const Quotes& q,
                  const std::vector<Document>& rows, const Document& LEntry, const ladder::Poll& p,
                  const std::string& poll_t) {
  const double E = ladder::field(LEntry, "EPrice"), T = ladder::field(LEntry, "Target");
  const double ExPrice = side.level_count(q.last, E, T) == 0 ? T : side.exit_quote(q);

  if (m.live && !m.pending) {
    // Market style: the exit is booked once the broker took it.
    BrokerSession s = Broradisdata(r, o);
    if (s.missing()) {
      util::log().warn("Target exit of {} not sent: no broker session; its entries stay open", script_key(o));
      return;
    }
    OrderArgs a =
        order_args(o, s, side.exit_quote(q), ladder::total_quantity(rows), side.exit_kind(), now_t(), "Target Exit");
    a.booking = ladder::close_entries(o, rows, ExPrice, a.current_t);
    if (!side.exit_fn()(db, r, o, a)) return;  // not booked: refused (discontinued), or left to the settle
    recount(o);
    o.CTStatus = false;
    return;
  }

  // Paper, or the broker has filled the resting target order: book the exit first.
  script_models::Booking fill;
  if (m.live_pending()) fill = ladder::close_record(db, o, p.target, poll_t);
  fill.append(ladder::close_entries(o, rows, ExPrice, now_t()));
  if (!book_fill(db, r, o, "target fill", fill)) return;
  recount(o);
  if (m.live_pending()) {
    BrokerSession s = Broradisdata(r, o);
    if (s.missing()) {
      util::log().warn("Target of {} filled with no broker session: its resting re-entry order stays", script_key(o));
    } else {
      CancelTrade(db, r, o, "SL");
      if (p.sl && ladder::trading(o)) {
        // The re-entry order filled in the same poll: the broker holds that entry beyond the
        // closed ladder. It has no place in a finished cycle, so it is squared off at once.
        int64_t qty =
            ladder::record_quantity(db, p.sl).value_or(calculate_next_quantity(o, static_cast<int64_t>(rows.size())));
        OrderArgs a = order_args(o, s, side.exit_quote(q), qty, side.exit_kind(), now_t(), "Target Exit");
        a.booking = ladder::close_record(db, o, p.sl, poll_t);
        side.exit_fn()(db, r, o, a);
      }
    }
  }
  o.CTStatus = false;
}

// Cancels the resting target and tells whether none of it may still rest. A target the broker
// filled before its cancel came closed the entries it covered (the oldest, for its quantity):
// those are booked at its price and its record closed.
bool old_target_gone(const Db& db, Redis& r, Newscalpclass& o, const std::vector<Document>& rows) {
  CancelReport c = CancelTradeConfirmed(db, r, o, "Target");
  if (c.filled) {
    std::vector<Document> covered;
    int64_t left = c.filled_quantity;
    for (const auto& d : rows) {
      if (left <= 0) break;
      covered.push_back(d);
      left -= ladder::whole(ladder::field(d, "Quantity"));
    }
    const std::string t = now_t();
    double price = covered.empty() ? 0.0 : ladder::field(covered.back(), "Target");
    script_models::Booking fill;
    for (const Value& id : c.filled_records) fill.append(ladder::close_record(db, o, id, t));
    fill.append(ladder::close_entries(o, covered, price, t));
    if (!book_fill(db, r, o, "target fill", fill)) return false;
    recount(o);
  }
  if (!c.confirmed)
    util::log().warn("Target of {} may still rest at the broker (cancel not confirmed); no new target yet",
                     script_key(o));
  return c.confirmed;
}

// A live pending ladder whose resting target does not cover its open entries (its renewal waited
// for a cancel that failed) renews it: the old one cancelled first, then one target for the whole
// position at the newest entry's target, and the re-entry order when none rests and there is room.
void renew_target(const Db& db, Redis& r, Newscalpclass& o, const Side& side) {
  std::vector<Document> rows = ladder::open_entries(o);
  if (rows.empty() || !ladder::trading(o)) return;
  auto target = ladder::newest_open_record(db, o, "Target");
  const int64_t qty = ladder::total_quantity(rows);
  if (target && ladder::record_quantity(db, target).value_or(qty) == qty) return;
  BrokerSession s = Broradisdata(r, o);
  if (s.missing()) return;
  if (!old_target_gone(db, r, o, rows)) return;
  rows = ladder::open_entries(o);
  if (rows.empty() || !ladder::trading(o)) return;
  const Document& LEntry = rows.back();
  const std::string current_t = now_t();
  if (!side.target_fn()(db, r, o,
                        order_args(o, s, ladder::field(LEntry, "Target"), ladder::total_quantity(rows),
                                   side.target_kind(), current_t, "Target")))
    return;
  if (!ladder::newest_open_record(db, o, "SL") && o.iLT < repeat_count(o) && o.allow_new_trade && ladder::trading(o)) {
    o.LotSize = Value(calculate_next_quantity(o, o.iLT));
    side.next_fn()(
        db, r, o,
        order_args(o, s, ladder::field(LEntry, "SL"), o.LotSize.integer(), side.next_kind(), current_t, "SL"));
  }
}

void reentry_stage(const Db& db, Redis& r, Newscalpclass& o, const Side& side, const Mode& m, const Quotes& q,
                   const std::vector<Document>& rows, const Document& LEntry, const ladder::Poll& p,
                   const std::string& poll_t) {
  const int64_t rc = repeat_count(o);
  const bool gate = o.iLT < rc && o.allow_new_trade;
  const bool hold_exit = util::is_text(o.HoldExit, "Exit");

  if (m.live_pending()) {
    // The resting re-entry order has filled: the broker holds the entry, so the book takes it
    // before any follow-up order, for the quantity the order rested with.
    o.LotSize = Value(ladder::record_quantity(db, p.sl).value_or(calculate_next_quantity(o, o.iLT)));
    const int64_t qn = o.LotSize.integer();
    EntryResult e = ENTrade(o, q.last, q.bid, q.ask, static_cast<double>(qn));
    if (e.docs.empty()) {
      util::log().error("Filled re-entry of {} could not be priced; asked again at the next poll", script_key(o));
      return;
    }
    script_models::Booking fill = ladder::close_record(db, o, p.sl, poll_t);
    fill.insert(o.TRColl, e.docs.front());
    if (!book_fill(db, r, o, "re-entry fill", fill)) return;
    recount(o);
    if (!gate && hold_exit) {
      HoldExitFun(db, r, o, q.last, LEntry);
      return;
    }
    BrokerSession s = Broradisdata(r, o);
    if (s.missing()) {
      util::log().warn("Re-entry of {} filled with no broker session: its target order is not renewed", script_key(o));
      return;
    }
    if (!ladder::trading(o)) return;
    const std::string current_t = now_t();
    // A second target beside one that may still rest would sell the position twice: the new
    // target goes out once the old one is known gone; until then renew_target asks each tick.
    if (!old_target_gone(db, r, o, rows)) return;
    const int64_t qty = ladder::total_quantity(ladder::open_entries(o));
    ladder::pause_200ms();
    if (!side.target_fn()(
            db, r, o,
            order_args(o, s, util::number_or(e.targets.front(), 0.0), qty, side.target_kind(), current_t, "Target")))
      return;
    if (gate && o.iLT < rc && o.allow_new_trade && ladder::trading(o)) {
      o.LotSize = Value(calculate_next_quantity(o, o.iLT));
      side.next_fn()(
          db, r, o,
          order_args(o, s, util::number_or(e.tsl, 0.0), o.LotSize.integer(), side.next_kind(), current_t, "SL"));
    }
    return;
  }

  if (!gate) {
    if (hold_exit) HoldExitFun(db, r, o, q.last, LEntry);
    return;
  }
  o.LotSize = Value(calculate_next_quantity(o, o.iLT));
  const int64_t qn = o.LotSize.integer();
  // An average-target entry that is not booked must not move the ladder's average.
  const Value twp = o.total_weighted_price, tq = o.total_quantity;
  EntryResult e = ENTrade(o, q.last, q.bid, q.ask, static_cast<double>(qn));
  if (e.docs.empty()) return;
  if (!m.live) {
    o.TRColl.insert_one(e.docs.front());
    o.iLT += 1;
    o.LotSize = Value(calculate_next_quantity(o, o.iLT));
    return;
  }
  BrokerSession s = Broradisdata(r, o);
  bool ok = false;
  if (!s.missing()) {
    OrderArgs a = order_args(o, s, side.entry_quote(q), qn, side.entry_kind(), now_t(), "SL Entry");
    a.booking.insert(o.TRColl, e.docs.front());
    ok = side.entry_fn()(db, r, o, a);
  }
  if (!ok) {
    // Not booked now; one the settle books later brings the ladder's sums from the store.
    o.total_weighted_price = twp;
    o.total_quantity = tq;
    return;
  }
  recount(o);
}

void tick(const Db& db, Redis& r, Newscalpclass& o, const Side& side, double cprice, double BidPrice, double AskPrice) {
  std::vector<Document> rows = ladder::open_entries(o);
  if (rows.empty()) return;
  const Quotes q = ladder::quotes(cprice, BidPrice, AskPrice);
  if (!q.ok) return;  // no price on this tick: nothing is tested or traded
  const Document LEntry = rows.back();
  const std::string current_t = now_t();
  const Mode m = ladder::mode_of(o);

  // The flags carry the answer of this tick's poll only; an unbooked fill keeps its order record
  // open, so the next poll sees it again.
  o.CTStatus = false;
  o.CSStatus = false;
  ladder::Poll p;
  if (m.live_pending()) p = ladder::poll(db, r, o);

  if (m.live_pending() ? o.CTStatus : side.target_hit(q, ladder::field(LEntry, "Target")))
    target_stage(db, r, o, side, m, q, rows, LEntry, p, current_t);

  // No re-entry follows a target exit of the same tick.
  if (o.iLT > 0 && (m.live_pending() ? o.CSStatus : side.reentry_hit(q, ladder::field(LEntry, "SL")))) {
    reentry_stage(db, r, o, side, m, q, rows, LEntry, p, current_t);
    o.CSStatus = false;
  } else if (m.live_pending() && !p.target) {
    renew_target(db, r, o, side);
  }
}

}  // namespace

void ContFixAvgBuyEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice) {
  tick(db, r, ObjNS, Side{true}, cprice, BidPrice, AskPrice);
}

void ContFixAvgSellEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                         double AskPrice) {
  try {
    tick(db, r, ObjNS, Side{false}, cprice, BidPrice, AskPrice);
  } catch (const std::exception& e) {
    util::log().error("Thread  encountered an error: , ContFixAvgSellEntry{} ({})", e.what(), script_key(ObjNS));
  }
}

}  // namespace scalp_engine
