// One tick of an open entry-wise target ladder, buy and sell side.
//
// Every entry carries its own target and stop level. When the newest entry's target is reached
// the entries close last in first out, one per level crossed; when the price passes the newest
// entry's stop level, entries are added, one per level crossed, while fewer than
// RepeatationCount are open. A live pending script keeps one resting target order per entry
// ("Target") and one resting re-entry order ("SL") and follows their fills by asking the broker
// at most once in 30 s; every other script follows the tick's prices.
//
// The book follows the broker: a market exit or entry is recorded once the broker took it; a
// resting order the broker filled is recorded first, then its follow-up orders go out.
#include <algorithm>
#include <cmath>
#include <optional>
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
  bool stop_hit(const Quotes& q, double SL) const { return level_passed(q, SL); }
  // Target levels crossed by the last price from the newest entry; a zero step counts as inside
  // the first level (the entry closes at its own target).
  int64_t target_count(double cprice, double E, double T) const {
    if (T == E) return 0;
    return clamp_floor(buy ? (cprice - E) / (T - E) : (E - cprice) / (E - T));
  }
  // Stop levels crossed; a zero step counts as one level.
  int64_t stop_count(double cprice, double E, double SL) const {
    if (SL == E) return 1;
    return clamp_floor(buy ? (E - cprice) / (E - SL) : (cprice - E) / (SL - E));
  }
  static int64_t clamp_floor(double x) {
    double f = std::floor(x);
    if (!std::isfinite(f)) return 0;
    return static_cast<int64_t>(std::clamp(f, -1e6, 1e6));
  }
};

struct Tick {
  const Db& db;
  Redis& r;
  Newscalpclass& o;
  const Side side;
  const Mode m;
  const Quotes q;
  ladder::Poll p;
  std::string poll_t;  // time of the poll, written on the order records it books
  Document LEntry;     // the newest entry, as the target side leaves it

  // Closes one entry at price. A live market script sends its exit first and closes the entry
  // only once the broker took it; false when the entry stays open.
  bool exit_entry(const Document& entry, double price) {
    script_models::Booking close = ladder::close_entries(o, {entry}, price, now_t());
    if (m.live && !m.pending) {
      BrokerSession s = Broradisdata(r, o);
      if (s.missing()) {
        util::log().warn("Target exit of {} not sent: no broker session; the entry stays open", script_key(o));
        return false;
      }
      OrderArgs a = order_args(o, s, side.exit_quote(q), ladder::whole(ladder::field(entry, "Quantity")),
                               side.exit_kind(), now_t(), "Target Exit");
      a.booking = close;
      if (!side.exit_fn()(db, r, o, a)) return false;
    } else if (!book_fill(db, r, o, "exit", close)) {
      return false;
    }
    recount(o);
    return true;
  }

  // The target order of the entry that was newest at the poll filled: that entry is booked at
  // its target, whatever the price has done since, together with the closing of the order record
  // and before any follow-up. With renew, the resting re-entry order is then moved back to the
  // exited entry's price.
  void target_filled(bool renew) {
    const double E = ladder::field(LEntry, "EPrice"), T = ladder::field(LEntry, "Target");
    const int64_t qty = ladder::whole(ladder::field(LEntry, "Quantity"));
    script_models::Booking fill = ladder::close_record(db, o, p.target, poll_t);
    if (o.iLT > 0) fill.append(ladder::close_entries(o, {LEntry}, T, now_t()));
    if (!book_fill(db, r, o, "target fill", fill) || o.iLT <= 0) return;
    recount(o);
    if (!renew) return;
    BrokerSession s = Broradisdata(r, o);
    if (s.missing()) return;
    CancelTrade(db, r, o, "SL");
    ladder::pause_200ms();
    if (o.iLT > 0 && ladder::trading(o))
      side.next_fn()(db, r, o, order_args(o, s, E, qty, side.next_kind(), now_t(), "SL"));
  }

  // A re-entry the broker filled, booked for the quantity its order rested with and with its
  // order record closed, before any follow-up order.
  struct Booked {
    EntryResult e;
    int64_t qn;
  };
  std::optional<Booked> book_reentry_fill(int64_t tpcal) {
    const int64_t next = calculate_next_quantity(o, o.iLT);
    o.LotSize = Value(ladder::record_quantity(db, p.sl).value_or(next));
    const int64_t qn = o.LotSize.integer();
    EntryResult e = ENTrade(o, q.last, q.bid, q.ask, static_cast<double>(qn), tpcal);
    if (e.docs.empty()) {
      util::log().error("Filled re-entry of {} could not be priced; asked again at the next poll", script_key(o));
      return std::nullopt;
    }
    script_models::Booking fill = ladder::close_record(db, o, p.sl, poll_t);
    fill.insert(o.TRColl, e.docs.front());
    if (!book_fill(db, r, o, "re-entry fill", fill)) return std::nullopt;
    recount(o);
    return Booked{std::move(e), qn};
  }

  void target_side(const std::vector<Document>& rows) {
    const double E = ladder::field(LEntry, "EPrice"), T = ladder::field(LEntry, "Target");
    if (m.live_pending()) {
      target_filled(true);
      return;
    }
    const int64_t levels = side.target_count(q.last, E, T);
    if (levels == 0) {
      if (o.iLT > 0) exit_entry(LEntry, T);
      return;
    }
    std::vector<Document> table = rows;
    for (int64_t x = 0; x < levels; ++x) {
      if (o.iLT <= 0) break;
      if (x != 0) {
        table = o.TRColl.find(util::open_rows_filter(o));
        if (table.empty()) break;
      }
      LEntry = table.back();
      if (!side.target_hit(q, ladder::field(LEntry, "Target"))) break;
      if (!exit_entry(LEntry, side.exit_quote(q))) break;
    }
  }

  // Adds entries for `levels` stop levels crossed (at least one). In the live pending style the
  // first is the resting re-entry order that filled, and it is booked whatever the gate says;
  // further levels are bought at market. Each entry gets its own resting target order, and the
  // last one the next resting re-entry order while there is room.
  // booked: the filled level, when it was booked already.
  void reentries(int64_t levels, bool gate, std::optional<Booked> booked = std::nullopt) {
    const int64_t rc = repeat_count(o);
    if (!gate) levels = 1;
    BrokerSession s;
    bool last_target_placed = false;
    Value last_tsl;
    for (int64_t x = 0; x < levels; ++x) {
      const bool fill = m.live_pending() && x == 0;
      if (!fill && o.iLT >= rc) break;
      if (m.live && !fill && !ladder::trading(o)) break;
      last_target_placed = false;
      const int64_t tpcal = levels >= 2 ? levels - x - 1 : 0;
      EntryResult e;
      int64_t qn = 0;
      if (fill) {
        if (!booked) booked = book_reentry_fill(tpcal);
        if (!booked) break;
        e = std::move(booked->e);
        qn = booked->qn;
        booked.reset();
      } else {
        o.LotSize = Value(calculate_next_quantity(o, o.iLT));
        qn = o.LotSize.integer();
        e = ENTrade(o, q.last, q.bid, q.ask, static_cast<double>(qn), tpcal);
        if (e.docs.empty()) break;
      }
      if (!m.live) {
        o.TRColl.insert_one(e.docs.front());
        o.iLT += 1;
        o.LotSize = Value(calculate_next_quantity(o, o.iLT));
        continue;
      }
      if (fill) {
        s = Broradisdata(r, o);
        if (s.missing()) {
          util::log().warn("Re-entry of {} filled with no broker session: no target order for it", script_key(o));
          break;
        }
      } else {
        s = Broradisdata(r, o);
        if (s.missing()) break;
        OrderArgs a = order_args(o, s, side.entry_quote(q), qn, side.entry_kind(), now_t(), "SL Entry");
        a.booking.insert(o.TRColl, e.docs.front());
        if (!side.entry_fn()(db, r, o, a)) break;
        recount(o);
      }
      if (!m.pending || !ladder::trading(o)) continue;
      if (!side.target_fn()(
              db, r, o,
              order_args(o, s, util::number_or(e.targets.front(), 0.0), qn, side.target_kind(), now_t(), "Target")))
        break;
      last_target_placed = true;
      last_tsl = e.tsl;
    }
    if (m.live_pending() && last_target_placed && gate && o.iLT < rc && o.allow_new_trade && ladder::trading(o)) {
      o.LotSize = Value(calculate_next_quantity(o, o.iLT));
      side.next_fn()(
          db, r, o,
          order_args(o, s, util::number_or(last_tsl, 0.0), o.LotSize.integer(), side.next_kind(), now_t(), "SL"));
    }
  }

  void stop_side() {
    const int64_t rc = repeat_count(o);
    const bool gate = o.iLT < rc && o.allow_new_trade;
    const bool hold_exit = util::is_text(o.HoldExit, "Exit");
    if (m.live_pending()) {
      // Levels the price ran past the filled level are bought at market.
      const int64_t levels =
          gate ? side.stop_count(q.last, ladder::field(LEntry, "EPrice"), ladder::field(LEntry, "SL")) : 1;
      reentries(levels >= 2 ? levels : 1, gate);
      if (!gate && hold_exit) HoldExitFun(db, r, o, q.last, LEntry);
      return;
    }
    if (!gate) {
      if (hold_exit) HoldExitFun(db, r, o, q.last, LEntry);
      return;
    }
    const int64_t levels = side.stop_count(q.last, ladder::field(LEntry, "EPrice"), ladder::field(LEntry, "SL"));
    reentries(levels >= 2 ? levels : 1, gate);
  }

  void run(std::vector<Document> rows) {
    LEntry = rows.back();
    if (m.live_pending() && o.CTStatus && o.CSStatus) {
      // Both resting orders filled since the last poll. Both fills are booked before any order
      // goes out: the re-entry first, at the level and for the quantity its order rested with
      // (its level is read from the entry whose target filled), then that entry closes at its
      // target. The follow-ups then see the book as the broker holds it.
      o.CTStatus = false;
      o.CSStatus = false;
      const bool gate = o.iLT < repeat_count(o) && o.allow_new_trade;
      std::optional<Booked> booked = book_reentry_fill(0);
      target_filled(false);
      if (booked) reentries(1, gate, std::move(booked));
      if (!gate && util::is_text(o.HoldExit, "Exit")) HoldExitFun(db, r, o, q.last, LEntry);
      return;
    }
    if (m.live_pending() ? o.CTStatus : side.target_hit(q, ladder::field(LEntry, "Target"))) {
      target_side(rows);
      o.CTStatus = false;
    }
    if (m.live_pending() ? o.CSStatus : (o.iLT > 0 && side.stop_hit(q, ladder::field(LEntry, "SL")))) {
      stop_side();
      o.CSStatus = false;
    }
  }
};

void tick(const Db& db, Redis& r, Newscalpclass& o, const Side& side, double cprice, double BidPrice, double AskPrice) {
  std::vector<Document> rows = ladder::open_entries(o);
  if (rows.empty()) return;
  const Quotes q = ladder::quotes(cprice, BidPrice, AskPrice);
  if (!q.ok) return;  // no price on this tick: nothing is tested or traded
  Tick t{db, r, o, side, ladder::mode_of(o), q, {}, now_t(), {}};
  // The flags carry the answer of this tick's poll only; an unbooked fill keeps its order record
  // open, so the next poll sees it again.
  o.CTStatus = false;
  o.CSStatus = false;
  if (t.m.live_pending()) t.p = ladder::poll(db, r, o);
  t.run(std::move(rows));
}

}  // namespace

void ContEntryWiseBuyEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                           double AskPrice) {
  tick(db, r, ObjNS, Side{true}, cprice, BidPrice, AskPrice);
}

void ContEntryWiseSellEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                            double AskPrice) {
  try {
    tick(db, r, ObjNS, Side{false}, cprice, BidPrice, AskPrice);
  } catch (const std::exception& e) {
    util::log().error("Thread  encountered an error: , ContEntryWiseSellEntry {} ({})", e.what(), script_key(ObjNS));
  }
}

}  // namespace scalp_engine
