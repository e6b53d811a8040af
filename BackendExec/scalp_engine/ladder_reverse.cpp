// The reverse ladder ("Entry Wise SL"): one tick of a pyramiding ladder that adds an entry each
// time the newest open entry's target is reached and exits entries last in, first out at their
// stop losses. Both sides run one body; the side only chooses quotes, comparisons and orders.
//
// What the tick holds to:
// - A bid or ask that is 0 (no quote) never fires a level; resting-order fills still act, and an
//   order or booking that needs the quote falls back to the last price.
// - A target or stop distance of 0 leaves no level count: no add over several levels, no count
//   of stop-loss levels (the newest entry alone is exited); logged once per entry.
// - Live books follow the broker: a market entry or exit is booked only once accepted; an entry
//   whose resting add stop the broker reported filled is recorded before its protection is sent.
//   No order goes out for a level the ladder will not record, and a refusal (which discontinues
//   the script) ends the tick's remaining work.
// - In resting-order mode the broker decides fills on both sides: a reported stop-loss fill books
//   the entry it protects (the newest at the poll), and only that one; the order records closed
//   are those the poll asked about. Every fill of a poll is booked, its order record closed with
//   it, before any follow-up order goes out, so a failed follow-up never loses or repeats a fill;
//   a filled add stop is booked whatever the ladder's room, and the add stop that follows rests
//   at the newest open entry's target.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BackendExec/scalp_engine/ladder_common.h"
#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/clock/clock.h"

namespace scalp_engine {
namespace {

using core::Document;
using core::Value;
using util::is_text;
using util::text;

using OrderFn = bool (*)(const Db&, Redis&, Newscalpclass&, const OrderArgs&);

constexpr int64_t kPollSpacingSeconds = 30;
constexpr auto kCancelPause = std::chrono::milliseconds(200);

struct Side {
  bool buy;
  OrderFn sl_stop;  // protects one entry at its SL
  const char* sl_kind;
  OrderFn add_stop;  // opens the next entry at the newest entry's Target
  const char* add_kind;
  OrderFn entry;  // market entry
  const char* entry_kind;
  OrderFn exit;  // market exit
  const char* exit_kind;

  // The quote that reaches a target and prices an entry; the quote that crosses a stop loss and
  // prices an exit.
  double entry_quote(double bid, double ask) const { return buy ? bid : ask; }
  double exit_quote(double bid, double ask) const { return buy ? ask : bid; }
  bool target_reached(double quote, double target) const { return buy ? quote >= target : quote <= target; }
  bool sl_crossed(double quote, double sl) const { return buy ? quote < sl : quote > sl; }
};

const Side kBuySide{true, SlsellOrder, "Slsell", SlbuyOrder, "Slbuy", BuyMOrder, "BuyM", SellMOrder, "SellM"};
const Side kSellSide{false, SlbuyOrder, "Slbuy", SlsellOrder, "Slsell", SellMOrder, "SellM", BuyMOrder, "BuyM"};

double field(const Document& d, const char* name) {
  const Value* v = d.get(name);
  if (!v) throw std::invalid_argument(std::string("trade report has no ") + name);
  if (v->is_bool()) return v->as_bool() ? 1.0 : 0.0;
  if (!v->is_number()) throw std::invalid_argument(std::string("trade report's ") + name + " is not a number");
  return v->number();
}

// A stored quantity as the whole number the broker gets (fraction dropped).
int64_t whole(double q) {
  if (!std::isfinite(q) || std::fabs(q) > 9.0e18) throw std::overflow_error("quantity is out of range");
  return static_cast<int64_t>(std::trunc(q));
}

// The largest whole number not above num / den; none when the distance den is 0 (or the quotient
// is not a number), so that no conversion of an infinite value happens.
std::optional<int64_t> level_count(double num, double den) {
  if (den == 0) return std::nullopt;
  const double q = num / den;
  if (!std::isfinite(q)) return std::nullopt;
  // Passes beyond the ladder's room do nothing; the bound only keeps the conversion defined.
  return static_cast<int64_t>(std::clamp(std::floor(q), -1.0e6, 1.0e6));
}

void warn_once(const std::string& key, const std::string& message) {
  static std::mutex mu;
  static std::set<std::string> seen;
  {
    std::lock_guard<std::mutex> l(mu);
    if (!seen.insert(key).second) return;
  }
  util::log().warn("{}", message);
}

std::string id_text(const Document& d) {
  const Value* id = d.get("_id");
  return id ? text(*id) : std::string("?");
}

class Tick {
 public:
  Tick(const Db& db, Redis& r, Newscalpclass& o, const Side& side, double cprice, double bid, double ask)
      : db_(db), r_(r), o_(o), side_(side), cprice_(cprice), bid_(bid), ask_(ask) {
    const ladder::Mode mode = ladder::mode_of(o);
    live_ = mode.live;
    pending_live_ = mode.live_pending();
  }

  void run() {
    TRdf_ = util::take_open_rows(o_);
    if (TRdf_.empty()) {
      // The record counts entries the store does not hold: the store's count holds.
      if (o_.iLT != 0) {
        warn_once("no-open:" + script_key(o_) + ":" + std::to_string(o_.iLT),
                  "Script " + script_key(o_) + " counts " + std::to_string(o_.iLT) +
                      " open entries but its trade report holds none; count taken from the store");
        o_.iLT = 0;
      }
      return;
    }
    LEntry_ = TRdf_.back();
    current_t_ = core::clock::now_datetime_text();
    // The flags carry this tick's poll only: a fill that was not booked keeps its order record
    // open, so the next poll reports it again.
    o_.CTStatus = false;
    o_.CSStatus = false;
    if (pending_live_) {
      poll();
      resting_stage();
      return;
    }

    if (target_reached()) target_stage();
    if (!trading()) return;  // a refusal discontinued the script: nothing more for it this tick
    stop_loss_stage();
  }

 private:
  // ---- snapshot and poll ----

  std::vector<Document> open_entries() const { return o_.TRColl.find(util::open_rows_filter(o_)); }

  void poll() {
    const int64_t now_s =
        std::chrono::duration_cast<std::chrono::seconds>(core::clock::now().time_since_epoch()).count();
    if (now_s - o_.last_order_status_check < kPollSpacingSeconds) return;
    polled_target_ = ladder::newest_open_record(db_, o_, "Target");
    o_.CTStatus = OrderStatus(db_, r_, o_, "Target");
    polled_sl_ = ladder::newest_open_record(db_, o_, "SL");
    o_.CSStatus = OrderStatus(db_, r_, o_, "SL");
    o_.last_order_status_check = now_s;
  }

  // The order record whose fill is being booked: exactly the one polled this tick.
  script_models::Booking close_record(const std::optional<Value>& polled) const {
    return ladder::close_record(db_, o_, polled, current_t_);
  }

  // ---- helpers ----

  bool trading() const { return ladder::trading(o_); }
  double room() const { return util::number_or(o_.RepeatationCount, 0.0); }
  bool has_room() const { return static_cast<double>(o_.iLT) < room(); }
  int64_t lot() const { return whole(util::number_or(o_.LotSize, 0.0)); }
  void next_quantity() { o_.LotSize = Value(calculate_next_quantity(o_, o_.iLT)); }
  // A quote for an order price: the last price when the quote is missing.
  double or_last(double quote) const { return quote > 0 ? quote : cprice_; }

  // One order of the ladder with a fresh session read, booking what it does; false when there is
  // no session (nothing sent), or the order is not booked (the broker refused it, and the order
  // function has discontinued the script; or it is left to the settle).
  bool send(OrderFn fn, const char* kind, double price, int64_t qty, const char* tag,
            script_models::Booking booking = {}) {
    BrokerSession s = Broradisdata(r_, o_);
    if (s.missing()) {
      util::log().warn("No broker session for {}: {} order ({}) not sent", script_key(o_), kind, tag);
      return false;
    }
    OrderArgs a = order_args(o_, s, price, qty, kind, core::clock::now_datetime_text(), tag);
    a.booking = std::move(booking);
    if (!fn(db_, r_, o_, a)) return false;
    if (!a.booking.empty()) util::recount(o_);
    return true;
  }
  script_models::Booking entry_booking(const Document& column) const {
    script_models::Booking b;
    return b.insert(o_.TRColl, column);
  }

  // A paper entry.
  void record(const Document& column) {
    o_.TRColl.insert_one(column);
    o_.iLT += 1;
  }

  // ---- target stage ----

  bool target_reached() const {
    if (o_.iLT <= 0) return false;
    const double quote = side_.entry_quote(bid_, ask_);
    if (!(quote > 0)) return false;  // no quote: nothing is reached on it
    return side_.target_reached(quote, field(LEntry_, "Target"));
  }

  void target_stage() {
    if (has_room() && o_.allow_new_trade) {
      const double E = field(LEntry_, "EPrice"), T = field(LEntry_, "Target");
      std::optional<int64_t> levels = level_count(cprice_ - E, T - E);
      if (!levels)
        warn_once("target-distance:" + script_key(o_) + ":" + id_text(LEntry_),
                  "Script " + script_key(o_) + ": entry " + id_text(LEntry_) +
                      " has no target distance; one entry is added at a time");
      if (levels && *levels >= 2) add_levels(*levels);
      else add_one();
    } else if (is_text(o_.HoldExit, "Exit")) {
      HoldExitFun(db_, r_, o_, cprice_, LEntry_);
    }
  }

  void add_one() {
    next_quantity();
    EntryResult e = ENTrade(o_, cprice_, bid_, ask_, static_cast<double>(lot()), 0);
    if (e.docs.empty() || e.targets.empty()) return;
    const Document& column = e.docs[0];
    if (!live_) {
      record(column);
      next_quantity();
      return;
    }
    send(side_.entry, side_.entry_kind, side_.entry_quote(bid_, ask_), lot(), "Target Entry", entry_booking(column));
  }

  void add_levels(int64_t levels) {
    // Resting orders: the level the previous level's market order bought, booked with that order.
    std::optional<EntryResult> bought;
    for (int64_t x = 0; x < levels; ++x) {
      const bool held = pending_live_ && x > 0;  // booked already: its room was checked before it was bought
      if ((!held && !has_room()) || !trading()) break;
      EntryResult e;
      if (held) {
        if (!bought) break;  // that market order was not booked: nothing stands to protect
        e = std::move(*bought);
        bought.reset();
      } else {
        next_quantity();
        e = ENTrade(o_, cprice_, bid_, ask_, static_cast<double>(lot()), levels - x - 1);
        if (e.docs.empty() || e.targets.empty()) break;
      }
      const double ttg = util::number_or(e.targets[0], 0.0), tsl = util::number_or(e.tsl, 0.0);
      const Document& column = e.docs[0];
      if (!live_) {
        record(column);
        next_quantity();
        continue;
      }
      if (!pending_live_) {
        if (!send(side_.entry, side_.entry_kind, side_.entry_quote(bid_, ask_), lot(), "Target Entry",
                  entry_booking(column)))
          break;
        continue;
      }
      // Resting orders: this level is held at the broker (the add stop, or the previous level's
      // market order), so it is booked first and then protected; the first level's fill is booked
      // with its order record closed.
      if (x == 0) {
        script_models::Booking fill = close_record(polled_target_);
        fill.append(entry_booking(column));
        if (!book_fill(db_, r_, o_, "add fill", fill)) break;
        util::recount(o_);
      }
      if (!send(side_.sl_stop, side_.sl_kind, tsl, lot(), "SL")) break;
      if (!has_room()) break;  // no order for a level the ladder would not record
      next_quantity();
      if (x < levels - 1) {
        EntryResult next = ENTrade(o_, cprice_, bid_, ask_, static_cast<double>(lot()), levels - x - 2);
        if (next.docs.empty() || next.targets.empty()) break;
        if (send(side_.entry, side_.entry_kind, or_last(side_.entry_quote(bid_, ask_)), lot(), "Target",
                 entry_booking(next.docs[0])))
          bought = std::move(next);
      } else {
        send(side_.add_stop, side_.add_kind, ttg, lot(), "Target");
      }
    }
  }

  // ---- stop-loss stage ----

  void stop_loss_stage() {
    const double quote = side_.exit_quote(bid_, ask_);
    if (!(quote > 0)) return;  // no quote: no level is crossed on it
    const double S = field(LEntry_, "SL");
    if (!side_.sl_crossed(quote, S)) return;
    const double E = field(LEntry_, "EPrice");
    std::optional<int64_t> levels = level_count(E - cprice_, E - S);
    if (!levels) {
      warn_once("stop-distance:" + script_key(o_) + ":" + id_text(LEntry_),
                "Script " + script_key(o_) + ": entry " + id_text(LEntry_) +
                    " has no stop-loss distance; only the newest entry is exited");
      levels = 0;
    }
    if (*levels == 0) {
      if (o_.iLT > 0) exit_entry(TRdf_.back(), quote);
    } else {
      exit_levels(*levels, quote);
    }
  }

  // Price mode: one entry out at the quote; a live one only once the broker took the exit.
  bool exit_entry(const Document& entry, double quote) {
    if (live_)
      return send(side_.exit, side_.exit_kind, quote, whole(field(entry, "Quantity")), "SL Exit",
                  close_entry(entry, quote));
    // The count moves once the store holds the close: a failed write leaves both as they were.
    close_entry(entry, quote).apply_plain(db_.client());
    o_.iLT = std::max<int64_t>(0, o_.iLT - 1);
    return true;
  }

  void exit_levels(int64_t levels, double quote) {
    std::vector<Document> rows = TRdf_;
    for (int64_t x = 0; x < levels; ++x) {
      if (o_.iLT <= 0) break;
      if (x != 0) rows = open_entries();
      if (rows.empty()) {
        o_.iLT = o_.TRColl.count_documents(util::open_rows_filter(o_));
        break;
      }
      const Document entry = rows.back();
      if (!side_.sl_crossed(quote, field(entry, "SL"))) break;  // this level holds
      if (!exit_entry(entry, quote) || !trading()) break;
    }
  }

  // ---- resting orders ----

  // The broker's fills of this poll: the add stop (a new entry at the newest entry's target) and
  // the stop of the entry that was newest at the poll (that entry alone is booked; the stops of
  // older entries are reported on later polls). Both are booked first, then the follow-ups: the
  // new entry's stop, the cancel of an add stop left resting, and the next add stop at the newest
  // open entry's target while there is room.
  void resting_stage() {
    const bool add_filled = o_.CTStatus && polled_target_ && o_.iLT > 0;
    const bool stop_filled = o_.CSStatus && polled_sl_ && o_.iLT > 0;
    o_.CTStatus = false;
    o_.CSStatus = false;
    if (!add_filled && !stop_filled) return;
    const bool room = has_room() && o_.allow_new_trade;  // as the ladder stood at the poll

    if (add_filled && room && !stop_filled) {
      const double E = field(LEntry_, "EPrice"), T = field(LEntry_, "Target");
      std::optional<int64_t> levels = level_count(cprice_ - E, T - E);
      if (!levels)
        warn_once("target-distance:" + script_key(o_) + ":" + id_text(LEntry_),
                  "Script " + script_key(o_) + ": entry " + id_text(LEntry_) +
                      " has no target distance; one entry is added at a time");
      if (levels && *levels >= 2) {
        add_levels(*levels);  // the price ran on: the further levels are bought at market
        return;
      }
    }

    std::optional<EntryResult> added;
    if (add_filled) added = book_add_fill();
    const bool stop_booked = !stop_filled || book_stop_fill();
    if (add_filled && !added) return;  // the add stop's fill is booked later: no order for now
    if (!stop_booked) return;
    if (!trading()) return;

    if (added && !send(side_.sl_stop, side_.sl_kind, util::number_or(added->tsl, 0.0), lot(), "SL")) return;
    if (stop_filled && !add_filled) {
      // The add stop of the exited entry still rests at its target.
      BrokerSession s = Broradisdata(r_, o_);
      if (!s.missing()) {
        CancelTrade(db_, r_, o_, "Target");
        std::this_thread::sleep_for(kCancelPause);
      }
    }
    if (!room && added) {
      if (is_text(o_.HoldExit, "Exit")) HoldExitFun(db_, r_, o_, cprice_, LEntry_);
      return;
    }
    if (o_.iLT <= 0 || !has_room() || !o_.allow_new_trade || !trading()) return;
    std::vector<Document> rows = open_entries();
    if (rows.empty()) return;
    next_quantity();
    send(side_.add_stop, side_.add_kind, field(rows.back(), "Target"), lot(), "Target");
  }

  // The filled add stop, booked for the quantity it rested with, with its order record closed.
  // Nothing is booked when no price can be set (the next poll reports the fill again).
  std::optional<EntryResult> book_add_fill() {
    o_.LotSize = Value(ladder::record_quantity(db_, polled_target_).value_or(calculate_next_quantity(o_, o_.iLT)));
    EntryResult e = ENTrade(o_, cprice_, bid_, ask_, static_cast<double>(lot()), 0);
    if (e.docs.empty() || e.targets.empty()) {
      util::log().error("Filled add stop of {} could not be priced; asked again at the next poll", script_key(o_));
      return std::nullopt;
    }
    script_models::Booking fill = close_record(polled_target_);
    fill.append(entry_booking(e.docs[0]));
    if (!book_fill(db_, r_, o_, "add fill", fill)) return std::nullopt;
    util::recount(o_);
    return e;
  }

  // The filled stop: the entry that was newest at the poll, at the quote or, without one, the
  // last price, with its order record closed.
  bool book_stop_fill() {
    script_models::Booking fill = close_record(polled_sl_);
    fill.append(close_entry(LEntry_, or_last(side_.exit_quote(bid_, ask_))));
    if (!book_fill(db_, r_, o_, "stop fill", fill)) return false;
    util::recount(o_);
    return true;
  }

  script_models::Booking close_entry(const Document& entry, double price) const {
    const Value* id = entry.get("_id");
    if (!id) throw std::invalid_argument("trade report has no _id");
    script_models::Booking b;
    return b.update_one(
        o_.TRColl,
        Document{{"_id", *id},
                 {"Symbol", o_.Sym},
                 {"ScalpType", o_.TargetSelection},
                 {"Username", o_.Username},
                 {"Trade", "Open"}},
        Document{{"$set",
                  Document{{"ExitPrice", price}, {"ExitTime", core::clock::now_datetime_text()}, {"Trade", "Close"}}}});
  }

  const Db& db_;
  Redis& r_;
  Newscalpclass& o_;
  const Side& side_;
  const double cprice_, bid_, ask_;
  bool live_ = false, pending_live_ = false;
  std::vector<Document> TRdf_;
  Document LEntry_;
  std::string current_t_;
  std::optional<Value> polled_target_, polled_sl_;
};

}  // namespace

void ContEntryWiseBuyReverseEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                                  double AskPrice) {
  Tick(db, r, ObjNS, kBuySide, cprice, BidPrice, AskPrice).run();
}

void ContEntryWiseSellReverseEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                                   double AskPrice) {
  Tick(db, r, ObjNS, kSellSide, cprice, BidPrice, AskPrice).run();
}

}  // namespace scalp_engine
