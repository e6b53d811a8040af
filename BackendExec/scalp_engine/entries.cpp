// New entries of a scalping script: the trade-report documents of an entry (ENTrade), the first
// entry of a cycle (FirstSingleEntry: a ladder's first entry, or the legs of a multi-target
// position), and the ticks of an open multi-target position (ContMultiTargetEntry).
//
// Live books follow the broker: a document is inserted only once its order was accepted, a
// refused order stops the step (the order function has already discontinued the script, which
// exits what was accepted), and a leg or position is closed only once its exit order went out
// accepted.
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"
#include "BackendExec/script_models/record_checks.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace scalp_engine {
namespace {

using core::Array;
using core::Document;
using core::Value;
using util::int_value;
using util::is_text;
using util::text;
using util::truthy;

constexpr auto kCancelPause = std::chrono::milliseconds(200);

// A setting used in arithmetic; anything but a number (booleans count 0/1) is refused by name.
double num(const Value& v, const char* name) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  throw std::invalid_argument(std::string(name) + " is not a number: " + text(v));
}

double field_num(const Document& d, const char* name) {
  const Value* v = d.get(name);
  if (!v) throw std::invalid_argument(std::string("trade report has no ") + name);
  return num(*v, name);
}

// Python's int() of a product: truncated toward zero.
int64_t whole(double x, const char* what) {
  if (!std::isfinite(x) || std::fabs(x) > 9.0e18) throw std::overflow_error(std::string(what) + " is out of range");
  return static_cast<int64_t>(std::trunc(x));
}

// Numeric test against 0 of a stored value ("not 0" for any non-number, as Python's != 0 is).
bool nonzero(const Value& v) { return !util::py_equal(v, Value(int32_t{0})); }

bool buy_side(const Newscalpclass& o) { return is_text(o.TType, "BUY"); }
bool live(const Newscalpclass& o) { return is_text(o.TE, "Live Trade"); }
bool pending(const Newscalpclass& o) { return is_text(o.OrderType, "Pending"); }

// A third target only exists with a second: a record holding Target3 without Target2 is
// corrected once, so that the entry, its documents and the exits all see the same legs.
void normalise_targets(Newscalpclass& o) {
  if (!nonzero(o.Target2) && nonzero(o.Target3)) {
    util::log().warn("Script {} has a third target without a second; the third target is ignored", script_key(o));
    o.Target3 = Value(int32_t{0});
  }
}

// Lot x quantity of a leg, truncated to whole units.
int64_t leg_quantity(const Newscalpclass& o, const Value& lots, const char* name) {
  return whole(num(o.Lot, "Lot") * num(lots, name), "leg quantity");
}

// The first entry's window on the last price; both bounds 0 means no window.
bool in_entry_window(const Newscalpclass& o, double cprice) {
  if (!nonzero(o.EntryPrice) && !nonzero(o.EntryRange)) return true;
  return num(o.EntryPrice, "EntryPrice") <= cprice && cprice <= num(o.EntryRange, "EntryRange");
}

// An entry at a level no price reaches (a missing Booking Point leaves it NaN: its target never
// fills, its stop never fires) or for a count below 1 is not sent nor booked.
void refuse_entry(const Newscalpclass& o, const std::optional<std::string>& why, const char* what = "") {
  if (why) throw script_models::EntryRefused("no entry for " + script_key(o) + ": " + what + *why);
}

Document close_set(double price, const std::string& t) {
  return Document{{"$set", Document{{"ExitPrice", price}, {"ExitTime", t}, {"Trade", "Close"}}}};
}

}  // namespace

// ---- ENTrade ------------------------------------------------------------------------------------

EntryResult ENTrade(Newscalpclass& ObjNS, double cprice1, double BidPrice, double AskPrice, double LotSize,
                    int64_t tpcal) {
  EntryResult out;
  const bool buy = buy_side(ObjNS);
  const bool multiple = is_text(ObjNS.PositionType, "Multiple");
  const bool single = is_text(ObjNS.TargetSelection, "Single");
  if (!multiple) normalise_targets(ObjNS);

  // Entry price: the quote of the entry side on a first entry (the last price when that quote is
  // 0); on a re-entry, the newest open entry's stop level (its target on "Entry Wise SL").
  double cprice2;
  std::optional<Document> newest;
  if (ObjNS.iLT == 0) {
    cprice2 = buy ? (AskPrice != 0 ? AskPrice : cprice1) : (BidPrice != 0 ? BidPrice : cprice1);
  } else {
    auto rows = ObjNS.TRColl.find(util::open_rows_filter(ObjNS), {Document{{"_id", int32_t{0}}}, {}, 0, 0});
    if (rows.empty()) {
      util::log().error("Script {} counts {} open entries but the trade report holds none; no entry booked",
                        script_key(ObjNS), ObjNS.iLT);
      return out;
    }
    newest = std::move(rows.back());
    cprice2 = is_text(ObjNS.TargetSelection, "Entry Wise SL") ? field_num(*newest, "Target") : field_num(*newest, "SL");
  }
  // A missing quote is not a price: nothing is booked at 0.
  if (!(cprice2 > 0) || !std::isfinite(cprice2)) {
    util::log().warn("Script {} has no price to enter at ({}); no entry booked", script_key(ObjNS),
                     core::py::repr_float(cprice2));
    return out;
  }

  const std::string current_t = core::clock::now_datetime_text();

  // Levels, each bracketed as the formulas have always been so that results agree to the bit.
  const double p = cprice2, T1 = ObjNS.Target1, AE = ObjNS.AvgEntry, k = static_cast<double>(tpcal);
  const bool pct = is_text(ObjNS.TStype, "Percentage");
  double ttg1, tsl, ttg2 = 0, ttg3 = 0;
  if (multiple) {
    if (buy) {
      ttg1 = pct ? p + ((p * T1) / 100 + ((p * AE) / 100) * k) : (p + T1) + (AE * k);
      tsl = pct ? p - (p * AE) / 100 : p - AE;
    } else {
      ttg1 = pct ? p - ((p * T1) / 100 + ((p * AE) / 100) * k) : (p - T1) - (AE * k);
      tsl = pct ? p + (p * AE) / 100 : p + AE;
    }
  } else {
    const double sign = buy ? 1.0 : -1.0;
    auto level = [&](double dist) { return pct ? p + sign * ((p * dist) / 100) : p + sign * dist; };
    ttg1 = level(T1);
    tsl = pct ? p - sign * ((p * AE) / 100) : p - sign * AE;
    if (nonzero(ObjNS.Target2)) ttg2 = level(num(ObjNS.Target2, "Target2"));
    if (nonzero(ObjNS.Target3)) ttg3 = level(num(ObjNS.Target3, "Target3"));
  }
  refuse_entry(ObjNS, script_models::entry_fault(
                          p, {{"target", ttg1}, {"second target", ttg2}, {"third target", ttg3}, {"stop", tsl}}));
  ttg1 = core::py::round_to_tick(ttg1);
  ttg2 = core::py::round_to_tick(ttg2);
  ttg3 = core::py::round_to_tick(ttg3);
  tsl = core::py::round_to_tick(tsl);

  // The script's open entries on the symbol (any group), and the group's open and closed result.
  const int64_t MOTrade = ObjNS.TRColl.count_documents(Document{{"Trade", "Open"},
                                                                {"ScalpType", ObjNS.TargetSelection},
                                                                {"Username", ObjNS.Username},
                                                                {"Symbol", ObjNS.Sym},
                                                                {"DeleteSignal", false}});
  auto match = [&](const char* trade) {
    return Document{{"$match", Document{{"Trade", trade},
                                        {"Username", ObjNS.Username},
                                        {"ScalpType", ObjNS.TargetSelection},
                                        {"GroupN", ObjNS.GroupN},
                                        {"DeleteSignal", false}}}};
  };
  Array OPLine{match("Open"), Document{{"$group", Document{{"_id", "$Username"},
                                                           {"AEPrice", Document{{"$avg", "$EPrice"}}},
                                                           {"AQuantity", Document{{"$sum", "$Quantity"}}}}}}};
  Array CPLine{match("Close"), Document{{"$group", Document{{"_id", "$Username"},
                                                            {"AEPrice", Document{{"$avg", "$EPrice"}}},
                                                            {"AQuantity", Document{{"$sum", "$Quantity"}}},
                                                            {"AExPrice", Document{{"$avg", "$ExitPrice"}}}}}}};
  auto OList = ObjNS.TRColl.aggregate(OPLine);
  auto CList = ObjNS.TRColl.aggregate(CPLine);
  Value MOPnL{int32_t{0}}, MCPnL{int32_t{0}};
  const bool sell_pnl = is_text(ObjNS.TType, "SELL");
  if (!OList.empty()) {
    const double ae = field_num(OList[0], "AEPrice"), aq = field_num(OList[0], "AQuantity");
    MOPnL = Value(sell_pnl ? (ae - cprice2) * aq : (cprice2 - ae) * aq);
  }
  if (!CList.empty()) {
    const double ae = field_num(CList[0], "AEPrice"), aq = field_num(CList[0], "AQuantity"),
                 ax = field_num(CList[0], "AExPrice");
    MCPnL = Value(sell_pnl ? (ae - ax) * aq : (ax - ae) * aq);
  }

  // The document, fields in the order every reader of the reports knows.
  auto build = [&](int64_t quantity, double target) {
    return util::open_entry_row(ObjNS, current_t, cprice2, MOTrade, quantity, MOPnL, MCPnL, target, tsl);
  };

  out.tsl = Value(tsl);
  if (ObjNS.iLT != 0 && is_text(ObjNS.TargetSelection, "Fixed Target")) {
    // Every re-entry carries the target of the entry before it.
    const Value* t = newest->get("Target");
    if (!t) throw std::invalid_argument("trade report has no Target");
    out.targets.push_back(*t);
    out.docs.push_back(build(whole(LotSize, "LotSize"), num(*t, "Target")));
  } else if (ObjNS.iLT != 0 && is_text(ObjNS.TargetSelection, "Average Target")) {
    double avg = calculate_average_target1(ObjNS, cprice2);
    out.targets.push_back(Value(avg));
    out.docs.push_back(build(whole(LotSize, "LotSize"), avg));
  } else if (single) {
    out.targets.push_back(Value(ttg1));
    out.docs.push_back(build(leg_quantity(ObjNS, Value(ObjNS.Quantity), "Quantity"), ttg1));
    if (nonzero(ObjNS.Target2)) {
      out.targets.push_back(Value(ttg2));
      out.docs.push_back(build(leg_quantity(ObjNS, ObjNS.Quantity2.get(), "Quantity2"), ttg2));
      if (nonzero(ObjNS.Target3)) {
        out.targets.push_back(Value(ttg3));
        out.docs.push_back(build(leg_quantity(ObjNS, ObjNS.Quantity3.get(), "Quantity3"), ttg3));
      }
    }
  } else {
    out.targets.push_back(Value(ttg1));
    out.docs.push_back(build(whole(LotSize, "LotSize"), ttg1));
  }
  for (const auto& d : out.docs) {
    refuse_entry(ObjNS, script_models::count_fault(d.at("Quantity"), script_models::ZeroCount::Refused),
                 "the quantity ");
    refuse_entry(ObjNS, script_models::entry_fault(p, {{"target", num(d.at("Target"), "Target")}}));
  }
  return out;
}

// ---- FirstSingleEntry ---------------------------------------------------------------------------

namespace {

// A paper entry.
void record_entry(Newscalpclass& o, const Document& doc) {
  o.TRColl.insert_one(doc);
  o.iLT += 1;
}

// The multi-target path: one leg document per leg, one market order per leg when live, and one
// resting stop for the whole position in the pending style.
void first_multi_target_entry(const Db& db, Redis& r, Newscalpclass& o, double cprice, double BidPrice, double AskPrice,
                              const std::string& current_t) {
  if (!in_entry_window(o, cprice)) return;
  o.LotSize = Value(int32_t{0});
  EntryResult e = ENTrade(o, cprice, BidPrice, AskPrice, 0.0);
  if (e.docs.empty()) return;

  if (!live(o)) {
    for (const auto& d : e.docs) record_entry(o, d);
    o.Trade += 1;
    return;
  }
  BrokerSession s = Broradisdata(r, o);
  if (s.missing()) return;

  const bool buy = buy_side(o);
  int64_t held = 0;
  for (const auto& d : e.docs) {
    const int64_t q = d.at("Quantity").integer();
    OrderArgs a = order_args(o, s, cprice, q, buy ? "BuyM" : "SellM", current_t, "CurrentTrade");
    a.booking.insert(o.TRColl, d);
    a.intent = kFirstEntry;
    if (!(buy ? BuyMOrder : SellMOrder)(db, r, o, a)) {
      // Refused: the refusal discontinued the script and exits the legs already held. Otherwise
      // the leg is left to the settle. Nothing more is sent.
      util::log().warn("Script {}: leg order not booked after {} of {} legs; entry stopped", script_key(o), held,
                       e.docs.size());
      return;
    }
    util::recount(o);
    held += q;
  }
  o.Trade += 1;

  if (pending(o)) {
    // One resting stop for the position's whole quantity.
    OrderArgs a = order_args(o, s, e.tsl.as_double(), held, buy ? "SllSell" : "SllBuy", current_t, "SL");
    (buy ? SLLSellOrder : SLLBuyOrder)(db, r, o, a);
  }
}

// The ladder path: one document, the entry order when live, and in the pending style the resting
// orders the ladder works with.
void first_ladder_entry(const Db& db, Redis& r, Newscalpclass& o, double cprice, double BidPrice, double AskPrice,
                        const std::string& current_t) {
  if (!in_entry_window(o, cprice)) return;
  const Value& lot = o.Lot;
  if (lot.is_integer()) o.LotSize = int_value(lot.integer() * o.Quantity);
  else o.LotSize = Value(num(lot, "Lot") * static_cast<double>(o.Quantity));
  const double lot_size = num(o.LotSize, "LotSize");
  o.total_weighted_price = Value(cprice * lot_size);
  o.total_quantity = o.LotSize;

  EntryResult e = ENTrade(o, cprice, BidPrice, AskPrice, lot_size);
  if (e.docs.empty()) return;
  Document column = e.docs.front();
  // The ladder's weighted price starts from the entry price the report records, as a restarted
  // record restores it.
  o.total_weighted_price = Value(column.at("EPrice").as_double() * lot_size);
  const double ttg = num(e.targets.front(), "Target"), tsl = e.tsl.as_double();

  if (!live(o)) {
    record_entry(o, column);
    o.Trade += 1;
    return;
  }
  BrokerSession s = Broradisdata(r, o);
  const bool buy = buy_side(o);
  if (s.missing()) return;

  int64_t entry_qty = whole(lot_size, "LotSize");
  bool taken = false;
  if (pending(o)) {
    // A resting order of the finished cycle whose cancel failed may still fill beside the new
    // cycle's: it goes first. One that filled on the entry's side is this cycle's entry.
    CancelReport c = CancelTradeConfirmed(db, r, o, "");
    if (!c.confirmed) {
      util::log().warn("First entry of {} waits: an earlier resting order may still stand", script_key(o));
      return;
    }
    if (c.filled) {
      for (const Value& id : c.filled_records) {
        auto rec = db.collection("TradeResponse").find_one(Document{{"_id", id}});
        const Value* detail = rec ? rec->get("Orderdetail") : nullptr;
        Value body = core::py::json_loads(detail && detail->is_string() ? detail->as_string() : "{}");
        const Value* side = body.is_document() ? body.as_document().get("buy_sell") : nullptr;
        if (!side || !side->is_string() || side->as_string() != (buy ? "BUY" : "SELL")) {
          util::log().error("Script {}: resting order {} of a finished cycle filled against the position",
                            script_key(o), text(id));
          return;
        }
      }
      script_models::Booking fill;
      for (const Value& id : c.filled_records)
        fill.update_one(db.collection("TradeResponse"), Document{{"_id", id}, {"Order", "Open"}},
                        Document{{"$set", Document{{"Order", "Close"}, {"ExitTime", current_t}}}});
      entry_qty = c.filled_quantity;
      column.set("Quantity", int_value(entry_qty));
      fill.insert(o.TRColl, column);
      if (!book_fill(db, r, o, kFirstEntry, fill)) return;
      taken = true;
    }
  }
  if (!taken) {
    OrderArgs entry = order_args(o, s, cprice, entry_qty, buy ? "BuyM" : "SellM", current_t, "CurrentTrade");
    entry.booking.insert(o.TRColl, column);
    entry.intent = kFirstEntry;
    if (!(buy ? BuyMOrder : SellMOrder)(db, r, o, entry)) return;
  }
  o.Trade += 1;
  util::recount(o);
  if (!pending(o)) return;

  const bool room = static_cast<double>(o.iLT) < num(o.RepeatationCount, "RepeatationCount");
  auto next_size = [&] {
    o.LotSize = int_value(calculate_next_quantity(o, o.iLT));
    return o.LotSize.integer();
  };
  if (is_text(o.TargetSelection, "Entry Wise SL")) {
    // A pyramid: a stop that closes the entry at its stop level, and a stop that adds the next
    // level at its target.
    OrderArgs stop = order_args(o, s, tsl, entry_qty, buy ? "Slsell" : "Slbuy", current_t, "SL");
    if (!(buy ? SlsellOrder : SlbuyOrder)(db, r, o, stop)) return;
    if (room) {
      int64_t q = next_size();
      OrderArgs add = order_args(o, s, ttg, q, buy ? "Slbuy" : "Slsell", current_t, "Target");
      (buy ? SlbuyOrder : SlsellOrder)(db, r, o, add);
    }
    return;
  }
  OrderArgs target = order_args(o, s, ttg, entry_qty, buy ? "Sell" : "Buy", current_t, "Target");
  if (!(buy ? SellLOrder : BuyLOrder)(db, r, o, target)) return;
  if (room) {
    int64_t q = next_size();
    OrderArgs reentry = order_args(o, s, tsl, q, buy ? "Buy" : "Sell", current_t, "SL");
    (buy ? BuyLOrder : SellLOrder)(db, r, o, reentry);
  }
}

}  // namespace

void FirstSingleEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice) {
  const std::string current_t = core::clock::now_datetime_text();
  // A tick without a last price is not traded.
  if (!(cprice > 0)) return;
  // Legs are for the multi-target selection; any other selection is a ladder whatever its
  // position type says, so that its entry carries the base size rather than no size at all.
  if (!is_text(ObjNS.PositionType, "Multiple") && is_text(ObjNS.TargetSelection, "Single"))
    first_multi_target_entry(db, r, ObjNS, cprice, BidPrice, AskPrice, current_t);
  else first_ladder_entry(db, r, ObjNS, cprice, BidPrice, AskPrice, current_t);
}

// ---- ContMultiTargetEntry -----------------------------------------------------------------------

namespace {

struct Leg {
  Value id;
  double target;
  int64_t quantity;
  bool open = true;
};

// Sends a live exit of quantity at p: cancels the resting stop first in the pending style. True
// when the broker took the exit; false when it refused (the script is then discontinued) or no
// session exists (nothing was sent, so nothing may be booked).
// In the pending style the resting stop goes first, and the exit leaves only once its cancel was
// confirmed: a stop that filled meanwhile has closed the position already (StopFilled: book it),
// and one whose cancel is not confirmed may still fill (NotSent: ask again on a later tick).
enum class Exit { Sent, NotSent, StopFilled };

// booking: what the exit books once the broker took it. A stop found filled is booked here:
// every leg still open closes at p, with the stop's records.
Exit live_exit(const Db& db, Redis& r, Newscalpclass& o, double p, int64_t quantity, const std::string& t,
               script_models::Booking booking) {
  BrokerSession s = Broradisdata(r, o);
  if (s.missing()) {
    util::log().warn("Script {} has no broker session; its exit waits", script_key(o));
    return Exit::NotSent;
  }
  if (pending(o)) {
    CancelReport c = CancelTradeConfirmed(db, r, o, "SL");
    if (c.filled) {
      // The stop closed the position at the broker: its records close as the fill is booked.
      script_models::Booking fill;
      for (const Value& id : c.filled_records)
        fill.update_one(db.collection("TradeResponse"), Document{{"_id", id}, {"Order", "Open"}},
                        Document{{"$set", Document{{"Order", "Close"}, {"ExitTime", t}}}});
      fill.update_many(o.TRColl, util::open_rows_filter(o), close_set(p, t));
      if (!book_fill(db, r, o, "stop fill", fill)) return Exit::NotSent;
      util::recount(o);
      return Exit::StopFilled;
    }
    if (!c.confirmed) {
      util::log().warn("Resting stop of {} not confirmed cancelled; its exit waits", script_key(o));
      return Exit::NotSent;
    }
    std::this_thread::sleep_for(kCancelPause);
  }
  const bool buy = buy_side(o);
  OrderArgs a = order_args(o, s, p, quantity, buy ? "SellM" : "BuyM", t, "CurrentTrade");
  a.booking = std::move(booking);
  return (buy ? SellMOrder : BuyMOrder)(db, r, o, a) ? Exit::Sent : Exit::NotSent;
}

}  // namespace

void ContMultiTargetEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                          double AskPrice) {
  normalise_targets(ObjNS);
  const bool buy = buy_side(ObjNS);
  double p = buy ? BidPrice : AskPrice;
  if (p == 0) p = cprice;
  if (!(p > 0)) return;  // no price: nothing is exited at 0

  auto rows = util::take_open_rows(ObjNS);
  if (rows.empty()) return;
  const size_t n = rows.size();
  std::vector<Leg> legs;
  legs.reserve(n);
  for (const auto& d : rows)
    legs.push_back(Leg{d.at("_id"), field_num(d, "Target"), whole(field_num(d, "Quantity"), "Quantity")});
  const double sl = field_num(rows.front(), "SL");
  const bool has2 = nonzero(ObjNS.Target2) && n >= 2;
  const bool has3 = has2 && nonzero(ObjNS.Target3) && n >= 3;

  const std::string t = core::clock::now_datetime_text();
  auto reached = [&](double level) { return buy ? p >= level : p <= level; };

  // One leg at its own target; false when the step must stop (the exit was refused, not sent or
  // not booked, or the resting stop had closed the position).
  auto exit_leg = [&](Leg& leg) {
    script_models::Booking close;
    close.update_one(ObjNS.TRColl, Document{{"_id", leg.id}, {"Trade", "Open"}}, close_set(p, t));
    if (live(ObjNS)) {
      if (live_exit(db, r, ObjNS, p, leg.quantity, t, close) != Exit::Sent) return false;
    } else {
      close.apply_plain(db.client());
    }
    util::recount(ObjNS);
    leg.open = false;
    return true;
  };

  std::vector<Leg*> tested{&legs[0]};
  if (has2) tested.push_back(&legs[1]);
  if (has3) tested.push_back(&legs[n - 1]);
  for (Leg* leg : tested) {
    if (!reached(leg->target)) continue;
    if (!exit_leg(*leg)) return;
  }

  if (!(buy ? p <= sl : p >= sl)) return;
  // The stop level: every leg still open closes together.
  std::vector<Value> ids;
  int64_t remaining = 0;
  for (const auto& leg : legs)
    if (leg.open) {
      ids.push_back(leg.id);
      remaining += leg.quantity;
    }
  if (ids.empty()) return;
  Array in;
  for (auto& id : ids) in.push_back(id);
  script_models::Booking close;
  close.update_many(ObjNS.TRColl, Document{{"_id", Document{{"$in", in}}}, {"Trade", "Open"}}, close_set(p, t));
  if (live(ObjNS)) {
    BrokerSession s = Broradisdata(r, ObjNS);
    if (s.missing()) {
      util::log().warn("Script {} has no broker session; its stop-loss exit waits", script_key(ObjNS));
      return;
    }
    // In the pending style the resting stop may already have closed the position at the broker:
    // its cancel tells (and books it), and the exit leaves only once the stop is confirmed gone.
    Exit e = live_exit(db, r, ObjNS, p, remaining, t, close);
    if (e == Exit::NotSent) return;  // refused (the discontinue exits), the stop may still fill, or left to the settle
  } else {
    close.apply_plain(db.client());
  }
  util::recount(ObjNS);
}

}  // namespace scalp_engine
