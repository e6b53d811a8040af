// The per-tick dispatcher and its daily profit/loss gate, the market-hours gate with the
// day-start orders, the whole-position exits, the hold exit, the contract roll-over, and the
// ladders' quantity progression and average target.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace scalp_engine {
namespace {

using core::Array;
using core::Document;
using core::Value;
using util::is_text;
using util::number_or;
using util::open_rows;
using util::print;
using util::recount;
using util::text;
using util::truthy;
using util::whole;

const std::string kScriptColl = "NewScalpingScriptDetail";

bool is_live(const Newscalpclass& o) { return is_text(o.TE, "Live Trade"); }
bool is_buy(const Newscalpclass& o) { return is_text(o.TType, "BUY"); }

// The exit price of a tick: the bid for a "BUY" script, else the ask; the last price when that
// quote is 0.
double exit_price(const Newscalpclass& o, double CPrice, double BidPrice, double AskPrice) {
  double q = is_buy(o) ? BidPrice : AskPrice;
  return q == 0 ? CPrice : q;
}

std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

double sum_quantity(const std::vector<Document>& rows) {
  double q = 0;
  for (const auto& d : rows) q += number_or(d.get("Quantity") ? *d.get("Quantity") : Value(), 0.0);
  return q;
}

double field_number(const Document& d, const char* name) {
  const Value* v = d.get(name);
  return v ? number_or(*v, 0.0) : 0.0;
}

Array ids_of(const std::vector<Document>& rows) {
  Array ids;
  for (const auto& d : rows)
    if (const Value* id = d.get("_id")) ids.push_back(*id);
  return ids;
}

// The closing of the given open rows at price.
script_models::Booking close_booking(const Newscalpclass& o, const Array& ids, double price, const std::string& t) {
  script_models::Booking b;
  return b.update_many(o.TRColl, Document{{"_id", Document{{"$in", ids}}}, {"Trade", "Open"}},
                       Document{{"$set", Document{{"ExitPrice", price}, {"ExitTime", t}, {"Trade", "Close"}}}});
}

struct ExitResult {
  bool found = false;   // the script had open rows
  bool closed = false;  // they were closed
  Array ids;            // which
  std::string stamp;    // their ExitTime
};

// ExitAllPosition, telling what it closed. A live position is closed in the book only once the
// broker took the exit order; otherwise the rows stay open, as they are at the broker.
// Books a resting order of the script that filled before its cancel came, so that the exit
// covers what the broker holds (held: the position's quantity, moved by the fill). An order on
// the entry's side is an entry, booked beside the newest at its order's price (rows changed);
// one on the other side only lessens what the exit sends. Its order record is closed with it.
enum class RestingFill { Booked, RowsChanged, Waits };
RestingFill book_resting_fill(const Db& db, Redis& r, Newscalpclass& o, const Value& id,
                              const std::vector<Document>& rows, const std::string& current_t, int64_t& held) {
  auto rec = db.collection("TradeResponse").find_one(Document{{"_id", id}});
  const Value* detail = rec ? rec->get("Orderdetail") : nullptr;
  Value body = core::py::json_loads(detail && detail->is_string() ? detail->as_string() : "{}");
  if (!body.is_document()) return RestingFill::Booked;
  const Document& b = body.as_document();
  const Value* side = b.get("buy_sell");
  const int64_t q = b.get("qty") ? whole(number_or(*b.get("qty"), 0.0)) : 0;
  if (!side || !side->is_string() || q <= 0) return RestingFill::Booked;
  script_models::Booking fill;
  fill.update_one(db.collection("TradeResponse"), Document{{"_id", id}, {"Order", "Open"}},
                  Document{{"$set", Document{{"Order", "Close"}, {"ExitTime", current_t}}}});
  const bool adds = side->as_string() == (is_buy(o) ? "BUY" : "SELL");
  util::log().info("Resting order {} of {} filled before its cancel: {} {}", text(id), script_key(o), side->as_string(),
                   q);
  const bool entry_row = adds && !rows.empty();
  if (entry_row) {
    Document entry;
    for (const auto& [k, v] : rows.back())
      if (k != "_id" && k != script_models::kIntentField) entry.append(k, v);
    double price = b.get("limit_price") ? number_or(*b.get("limit_price"), 0.0) : 0.0;
    if (price <= 0 && b.get("sl_price")) price = number_or(*b.get("sl_price"), 0.0);
    entry.set("Quantity", util::int_value(q));
    if (price > 0) entry.set("EPrice", price);
    entry.set("ETime", current_t);
    fill.insert(o.TRColl, std::move(entry));
  }
  if (!book_fill(db, r, o, "resting fill", fill)) return RestingFill::Waits;
  held += adds ? q : -q;
  return entry_row ? RestingFill::RowsChanged : RestingFill::Booked;
}

ExitResult exit_all(const Db& db, Redis& r, Newscalpclass& o, double cprice) {
  ExitResult res;
  std::vector<Document> rows = open_rows(o);
  if (rows.empty()) return res;
  res.found = true;
  util::EnteredAs as_entered(o, rows);  // the position leaves the way it was entered
  int64_t qty = whole(sum_quantity(rows));
  if (is_live(o)) {
    BrokerSession s = Broradisdata(r, o);
    if (s.missing()) {
      util::log().warn("Exit of {} not sent: no broker session; its trades stay open", script_key(o));
      recount(o);
      return res;
    }
    std::string current_t = core::clock::now_datetime_text();
    bool buy_exit = !is_buy(o);
    if (is_text(o.OrderType, "Pending")) {
      // The exit covers what the broker holds: a resting order that may still fill is not
      // sold beside, and one that filled before its cancel is booked first.
      CancelReport c = CancelTradeConfirmed(db, r, o, "");
      if (!c.confirmed) {
        util::log().warn("Exit of {} waits: a resting order may still stand at the broker; its trades stay open",
                         script_key(o));
        recount(o);
        return res;
      }
      if (c.filled) {
        int64_t held = qty;
        for (const Value& id : c.filled_records) {
          RestingFill f = book_resting_fill(db, r, o, id, rows, current_t, held);
          if (f == RestingFill::Waits) {
            recount(o);
            return res;  // the book is behind the broker until the settle books the fill
          }
          if (f == RestingFill::RowsChanged) rows = open_rows(o);
        }
        if (held < 0) buy_exit = !buy_exit;
        qty = held < 0 ? -held : held;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    res.stamp = core::clock::now_datetime_text();
    res.ids = ids_of(rows);
    script_models::Booking close = close_booking(o, res.ids, cprice, res.stamp);
    bool ok;
    if (qty == 0) {
      ok = book_fill(db, r, o, "exit", close);  // the broker holds nothing: nothing to sell
    } else {
      OrderArgs a = order_args(o, s, cprice, qty, buy_exit ? "BuyM" : "SellM", current_t, "CurrentTrade");
      a.booking = std::move(close);
      ok = buy_exit ? BuyMOrder(db, r, o, a) : SellMOrder(db, r, o, a);
    }
    if (!ok) {
      // The refusal path may have exited the position itself (discontinue); the store tells.
      recount(o);
      return res;
    }
  } else {
    res.stamp = core::clock::now_datetime_text();
    res.ids = ids_of(rows);
    close_booking(o, res.ids, cprice, res.stamp).apply_plain(db.client());
  }
  res.closed = true;
  recount(o);
  o.Trade = 0;
  return res;
}

// ---- Daily profit/loss gate ----------------------------------------------------------------

}  // namespace

Document day_result_match(const Newscalpclass& o, const std::string& day_stamp, bool ranged) {
  Document day{{"$regex", "^" + regex_escape(day_stamp)}};
  if (ranged)
    for (auto& [op, bound] : script_models::text_prefix_range(day_stamp)) day.append(op, bound);
  return Document{{"Username", o.Username}, {"ScalpType", o.TargetSelection}, {"GroupN", o.GroupN},
                  {"Symbol", o.Sym},        {"DeleteSignal", false},          {"ETime", std::move(day)}};
}

Document day_result_sums(const Value& price) {
  Value exit_px(Document{
      {"$cond", Array{Value(Document{{"$eq", Array{Value("$Trade"), Value("Open")}}}), price, Value("$ExitPrice")}}});
  Value buy_pnl(Document{
      {"$multiply", Array{Value(Document{{"$subtract", Array{exit_px, Value("$EPrice")}}}), Value("$Quantity")}}});
  Value sell_pnl(Document{
      {"$multiply", Array{Value(Document{{"$subtract", Array{Value("$EPrice"), exit_px}}}), Value("$Quantity")}}});
  return Document{
      {"TotalPnL",
       Document{{"$sum", Document{{"$cond", Array{Value(Document{{"$eq", Array{Value("$TradeType"), Value("BUY")}}}),
                                                  buy_pnl, sell_pnl}}}}}}};
}

core::Array day_result_pipeline(const Newscalpclass& o, const std::string& day_stamp, double price) {
  Document group{{"_id", Value()}};
  for (auto& [name, acc] : day_result_sums(Value(price))) group.append(name, acc);
  return Array{Value(Document{{"$match", day_result_match(o, day_stamp)}}),
               Value(Document{{"$group", std::move(group)}})};
}

namespace {

// The read-ahead result when it is for this day and price, else one aggregation; nullopt when
// the script made no trade today.
std::optional<double> day_result(Newscalpclass& o, const std::string& day_stamp, double price) {
  auto ahead = std::move(o.day_result_ahead);
  o.day_result_ahead.reset();
  if (ahead && ahead->day_stamp == day_stamp && ahead->price == price) return ahead->total;
  auto out = o.TRColl.aggregate(day_result_pipeline(o, day_stamp, price));
  if (out.empty()) return std::nullopt;
  return field_number(out.front(), "TotalPnL");
}

void update_gate(Newscalpclass& o, const std::string& day_stamp, double price) {
  auto total = day_result(o, day_stamp, price);
  if (!total) return;
  double profit = number_or(o.Profit, 0.0), loss = number_or(o.Loss, 0.0);
  bool closed = (*total >= profit && profit != 0) || (*total <= -1 * loss && loss != 0);
  o.allow_new_trade = !closed;
}

// ---- Market-hours gate ---------------------------------------------------------------------

struct Window {
  const char* start;
  const char* end;
};
Window window_of(const Newscalpclass& o) {
  if (is_text(o.Exchange, "MCX")) return {"09:00:00", "23:55:00"};
  if (is_text(o.Exchange, "CDS")) return {"09:00:00", "17:00:00"};
  return {"09:15:00", "15:30:00"};
}

// The resting orders of a live ladder's open entries: its closing orders and the order for its
// next entry. With cancel_first, orders still resting from before are cancelled first.
void rest_orders(const Db& db, Redis& r, Newscalpclass& o, bool cancel_first, const char* what) {
  std::vector<Document> rows = open_rows(o);
  if (rows.empty()) return;
  util::EnteredAs as_entered(o, rows);  // the position's orders rest the way it was entered
  const Document& newest = rows.back();
  const std::string current_t = core::clock::now_datetime_text();
  const bool fixavg = is_text(o.TargetSelection, "Fixed Target") || is_text(o.TargetSelection, "Average Target");
  const bool entrywise = is_text(o.TargetSelection, "Entry Wise Target");
  const bool reverse = is_text(o.TargetSelection, "Entry Wise SL");
  if (!(fixavg || entrywise || reverse) || !is_live(o)) return;
  BrokerSession s = Broradisdata(r, o);
  if (s.missing()) return;
  if (cancel_first) CancelTrade(db, r, o, "");
  const bool buy = is_buy(o);
  auto place = [&](bool buy_side, const char* limit_kind, double price, int64_t qty, const char* tag) {
    OrderArgs a = order_args(o, s, price, qty, limit_kind, current_t, tag);
    return buy_side ? BuyLOrder(db, r, o, a) : SellLOrder(db, r, o, a);
  };
  auto stop = [&](bool buy_side, double price, int64_t qty, const char* tag) {
    OrderArgs a = order_args(o, s, price, qty, buy_side ? "Slbuy" : "Slsell", current_t, tag);
    return buy_side ? SlbuyOrder(db, r, o, a) : SlsellOrder(db, r, o, a);
  };
  bool last = false;
  if (fixavg) {
    last = place(!buy, buy ? "Sell" : "Buy", field_number(newest, "Target"), whole(sum_quantity(rows)), "Target");
  } else {
    // Entry-wise: one closing order per entry. The reverse ladder closes each entry at its stop
    // ("SL" stops) and adds at the newest entry's target ("Target" stop); the plain entry-wise
    // ladder closes at each entry's target and re-enters at the newest entry's stop level.
    for (const auto& row : rows) {
      if (reverse) last = stop(!buy, field_number(row, "SL"), whole(field_number(row, "Quantity")), "SL");
      else
        last = place(!buy, buy ? "Sell" : "Buy", field_number(row, "Target"), whole(field_number(row, "Quantity")),
                     "Target");
      if (!truthy(o.Trading)) return;  // refused: the script was discontinued
    }
  }
  if (!last || !truthy(o.Trading)) return;
  if (!(o.iLT < number_or(o.RepeatationCount, 0.0))) return;
  o.LotSize = Value(calculate_next_quantity(o, o.iLT));
  print(std::string(what) + " " + (buy ? "BUY" : "SELL") + ": Current iLT=" + std::to_string(o.iLT) +
        ", Calculated next quantity=" + text(o.LotSize));
  if (reverse) stop(buy, field_number(newest, "Target"), o.LotSize.integer(), "Target");
  else place(buy, buy ? "Buy" : "Sell", field_number(newest, "SL"), o.LotSize.integer(), "SL");
}

// The resting orders of a carried "Delivery" ladder, placed again at the first in-window pass of
// a session. Orders still resting from before (a restart within the session) are cancelled first.
void day_start_orders(const Db& db, Redis& r, Newscalpclass& o) {
  if (o.iLT == 0 || !is_text(o.ExitDay, "Delivery")) return;
  rest_orders(db, r, o, true, "Delivery");
}

// ---- Roll-over -------------------------------------------------------------------------------

bool known_exchange(const Value& e) {
  for (const char* x : {"NSE", "NFO", "BFO", "MCX", "CDS"})
    if (is_text(e, x)) return true;
  return false;
}

bool digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::optional<core::clock::IndiaTime> parse_day(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  try {
    return core::clock::parse(v.as_string(), core::clock::kIsoDayFormat);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A roll-over's pending re-open is kept in the store, one document per script (its Dataid), so
// that a restart between the roll-over's exit and the new contract's first price resumes it.
const std::string kRollColl = "ScalpRollOver";

// Each closed trade's re-open gets its _id here, before anything is re-opened: the store holding
// a trade report of that _id is the record that the closed trade was re-opened, written by the
// re-open itself (for a live script, by the booking of its entry order).
void keep_roll(const Db& db, Newscalpclass& o) {
  o.roll.reopen_ids.clear();
  for (size_t i = 0; i < o.roll.closed_ids.size(); ++i) o.roll.reopen_ids.emplace_back(core::ObjectId::generate());
  db.collection(kRollColl).update_one(Document{{"_id", text(o.Dataid)}},
                                      Document{{"$set", Document{{"Username", o.Username},
                                                                 {"Token", o.Token},
                                                                 {"ClosedIds", o.roll.closed_ids},
                                                                 {"ReopenIds", o.roll.reopen_ids},
                                                                 {"ClosedAt", o.roll.closed_at}}}},
                                      true);
}

void forget_roll(const Db& db, Newscalpclass& o) {
  o.roll.closed_ids.clear();
  o.roll.reopen_ids.clear();
  o.roll.closed_at.clear();
  db.collection(kRollColl).delete_one(Document{{"_id", text(o.Dataid)}});
}

// The record's pending re-open, read from the store once per record.
bool has_pending_roll(const Db& db, Newscalpclass& o) {
  if (!o.roll.loaded) {
    if (auto kept = db.collection(kRollColl).find_one(Document{{"_id", text(o.Dataid)}})) {
      const Value* token = kept->get("Token");
      const Value* ids = kept->get("ClosedIds");
      const Value* at = kept->get("ClosedAt");
      const Value* reopen = kept->get("ReopenIds");
      if (token && is_text(*token, o.Token) && ids && ids->is_array() && at && at->is_string()) {
        o.roll.closed_ids = ids->as_array();
        o.roll.closed_at = at->as_string();
        if (reopen && reopen->is_array() && reopen->as_array().size() == o.roll.closed_ids.size())
          o.roll.reopen_ids = reopen->as_array();
        else keep_roll(db, o);  // kept before re-opens had their _id: they get them now
      } else {
        util::log().error("Script {}: the kept roll-over re-open is not for its contract {}; left in {}", script_key(o),
                          o.Token, kRollColl);
      }
    }
    o.roll.loaded = true;
  }
  return !o.roll.closed_ids.empty();
}

}  // namespace

// ---- Market-hours gate ---------------------------------------------------------------------

bool opentotrade(const Db& db, Newscalpclass& ObjNS, Redis& r) {
  core::clock::IndiaTime now = core::clock::india_now();
  const std::string t = core::clock::clock_text(now);
  const std::string today = core::clock::iso_day_text(now);
  const Window w = window_of(ObjNS);
  if (!is_text(ObjNS.LastCheckedDate, today) && t >= w.start) {
    ObjNS.NSE_Open = r.exists("NSE_Open") ? 1 : 0;
    ObjNS.LastCheckedDate = Value(today);
  }
  if (ObjNS.NSE_Open == 0) return false;
  if (ObjNS.FT == 1 && t > w.end) ObjNS.FT = 2;
  if (t > w.start && t < w.end) {
    if (!truthy(ObjNS.Trading)) return true;
    if (ObjNS.FT != 2) return true;
    day_start_orders(db, r, ObjNS);
    ObjNS.FT = 1;
    return true;
  }
  if (is_text(ObjNS.ExitDay, "Intraday")) {
    ObjNS.allow_new_trade = true;
    ObjNS.Trade = 0;
  } else {
    core::clock::IndiaTime again = core::clock::india_now();
    if (is_text(ObjNS.ExpiryDate, core::clock::iso_day_text(again)) &&
        text(ObjNS.ExitTime) >= core::clock::clock_text(again)) {
      ObjNS.allow_new_trade = true;
      ObjNS.Trade = 0;
    }
  }
  return false;
}

// ---- Dispatcher --------------------------------------------------------------------------------

void TradeExecution(const Db& db, Redis& r, Newscalpclass& ObjNS, double CPrice, double BidPrice, double AskPrice,
                    const Collection& CPriceColl) {
  core::clock::IndiaTime now = core::clock::india_now();
  const std::string t = core::clock::clock_text(now);
  const std::string today = core::clock::iso_day_text(now);
  const std::string day_stamp = core::clock::day_text(now);
  const std::string weekday = now.weekday_name();
  // The open rows the pass read ahead serve the ladder's step only when no step before it wrote.
  std::optional<std::vector<Document>> rows_ahead = std::exchange(ObjNS.open_rows_ahead, std::nullopt);

  // Trades of a roll-over that waited for the new contract's first price.
  if (has_pending_roll(db, ObjNS)) {
    ObjNS.day_result_ahead.reset();  // the roll's trades come after what was read ahead
    rows_ahead.reset();
    RoleOverAddNewEntry(db, r, ObjNS);
    if (!truthy(ObjNS.Trading)) return;
  }

  // An open position is traded the way it was entered (its exits, its ladder's steps and
  // orders); changed settings apply from the script's next first entry.
  std::optional<Document> entered;
  if (ObjNS.iLT != 0) {
    if (rows_ahead && !rows_ahead->empty()) entered = rows_ahead->front();
    else entered = util::entered_trade(ObjNS);
  }
  util::EnteredAs as_entered(ObjNS, entered ? &*entered : nullptr);

  if (ObjNS.allow_new_trade) update_gate(ObjNS, day_stamp, CPrice);

  bool working = false;
  if (ObjNS.WorkingDay.is_array())
    for (const auto& d : ObjNS.WorkingDay.as_array())
      if (is_text(d, weekday)) working = true;

  const std::string entry_t = text(ObjNS.EntryTime), exit_t = text(ObjNS.ExitTime);
  const bool intraday = is_text(ObjNS.ExitDay, "Intraday");
  const bool expiry_today = is_text(ObjNS.ExpiryDate, today);

  // Step 1: a new cycle.
  if (ObjNS.iLT == 0 && working && ObjNS.allow_new_trade) {
    bool open =
        entry_t <= t && ((exit_t >= t && intraday) || (expiry_today && exit_t >= t) || (!intraday && !expiry_today));
    if (open) {
      if (number_or(ObjNS.TradeCount, 0.0) > static_cast<double>(ObjNS.Trade) &&
          (ObjNS.iTR == 0 || truthy(ObjNS.TargetExit)))
        FirstSingleEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
    } else {
      ObjNS.Trade = 0;
    }
    return;
  }
  if (!working) return;

  // Step 3: exit time.
  if (t > exit_t) {
    if (intraday || expiry_today) {
      CPrice = exit_price(ObjNS, CPrice, BidPrice, AskPrice);
      rows_ahead.reset();
      ExitAllPosition(db, r, ObjNS, CPrice);
    } else if (is_text(ObjNS.ExitDay, "Delivery") && t > "15:28:00") {
      db.collection("TradeResponse")
          .update_one(Document{{"Username", ObjNS.Username},
                               {"Token", util::token_match(Value(ObjNS.Token))},
                               {"Symbol", ObjNS.Sym},
                               {"Order", "Open"},
                               {"GroupN", ObjNS.GroupN},
                               {"Execution", "Target"},
                               {"StrategyType", ObjNS.TargetSelection},
                               {"Reportid", text(ObjNS.Dataid)}},
                      Document{{"$set", Document{{"Order", "Close"}}}});
    }
    if (!truthy(ObjNS.Trading)) return;
  }

  // Step 4: roll-over to the next contract.
  if (truthy(ObjNS.RolloverTF)) {
    auto expiry = parse_day(ObjNS.ExpiryDate);
    if (!expiry) {
      util::log().warn("Script {} has an ExpiryDate that is not a day; no roll-over", script_key(ObjNS));
    } else {
      auto rollday = core::clock::add_days(*expiry, -static_cast<int>(whole(number_or(ObjNS.RolloverDay, 0.0))));
      std::string marker = text(ObjNS.ExpiryDate) + "|" + today;
      const bool given_up = ObjNS.roll.no_successor == marker;
      if (!given_up && core::clock::iso_day_text(rollday) == today && t > text(ObjNS.RolloverTime)) {
        CPrice = exit_price(ObjNS, CPrice, BidPrice, AskPrice);
        rows_ahead.reset();
        ExitResult ex = exit_all(db, r, ObjNS, CPrice);
        if (ex.found && !ex.closed) return;  // the old position is still held: no roll
        const std::string old_token = ObjNS.Token;
        updatetokenExp(db, r, ObjNS);
        if (ObjNS.Token == old_token) {
          ObjNS.roll.no_successor = marker;
          return;
        }
        ObjNS.roll.no_successor.clear();
        if (ex.closed) {
          ObjNS.roll.closed_ids = ex.ids;
          ObjNS.roll.closed_at = ex.stamp;
          ObjNS.roll.loaded = true;
          keep_roll(db, ObjNS);
        }
        RoleOverAddNewEntry(db, r, ObjNS);
        Prices p = checkprice(Value(ObjNS.Token), CPriceColl);
        CPrice = p.Price;
        BidPrice = p.BidPrice;
        AskPrice = p.AskPrice;
        // No price yet on the new contract: nothing more is decided on this tick.
        if (CPrice <= 0 || !truthy(ObjNS.Trading)) return;
      }
    }
  }

  // Step 5: the day's limit was reached.
  if (!ObjNS.allow_new_trade && ObjNS.iLT != 0) {
    CPrice = exit_price(ObjNS, CPrice, BidPrice, AskPrice);
    rows_ahead.reset();
    ExitAllPosition(db, r, ObjNS, CPrice);
    if (!truthy(ObjNS.Trading)) return;
  }

  // Step 6: the final target of a reverse ladder. A final target of 0 (or none) is no target: it
  // would close every entry on the tick after it opened.
  const double final_target = number_or(ObjNS.FinalTarget, 0.0);
  if (is_text(ObjNS.TargetSelection, "Entry Wise SL") && final_target > 0 && CPrice >= final_target && ObjNS.iLT != 0) {
    CPrice = exit_price(ObjNS, CPrice, BidPrice, AskPrice);
    rows_ahead.reset();
    ExitAllPosition(db, r, ObjNS, CPrice);
    if (!truthy(ObjNS.Trading)) return;
  }

  // Step 7: the live script's broker session has gone.
  if (ObjNS.iLT != 0 && is_live(ObjNS) && !r.exists("BS_" + text(ObjNS.Username))) {
    CPrice = exit_price(ObjNS, CPrice, BidPrice, AskPrice);
    rows_ahead.reset();
    LiveTradeoffExitAllPosition(db, r, ObjNS, CPrice);
    if (!truthy(ObjNS.Trading)) return;
  }

  // Step 8: one continuation step of the ladder.
  if (entry_t <= t && t < exit_t && ObjNS.allow_new_trade && ObjNS.iLT != 0) {
    const bool buy = is_buy(ObjNS);
    ObjNS.open_rows_ahead = std::move(rows_ahead);
    if (is_text(ObjNS.TargetSelection, "Entry Wise Target")) {
      if (buy) ContEntryWiseBuyEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
      else ContEntryWiseSellEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
    } else if (is_text(ObjNS.TargetSelection, "Entry Wise SL")) {
      if (buy) ContEntryWiseBuyReverseEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
      else ContEntryWiseSellReverseEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
    } else if (is_text(ObjNS.TargetSelection, "Average Target") || is_text(ObjNS.TargetSelection, "Fixed Target")) {
      if (buy) ContFixAvgBuyEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
      else ContFixAvgSellEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
    } else if (is_text(ObjNS.TargetSelection, "Single")) {
      ContMultiTargetEntry(db, r, ObjNS, CPrice, BidPrice, AskPrice);
    }
    ObjNS.open_rows_ahead.reset();  // for this step only
  }
}

// ---- Exits -------------------------------------------------------------------------------------

void ExitAllPosition(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice) { exit_all(db, r, ObjNS, cprice); }

void LiveTradeoffExitAllPosition(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice) {
  std::vector<Document> rows = open_rows(ObjNS);
  if (rows.empty()) return;
  // No session, no exit order: the broker still holds the position, so the book keeps it open
  // too. The script stops trading until its user continues it.
  util::log().warn("Script {} lost its broker session with {} open trades at {}; they stay open and the script stops",
                   script_key(ObjNS), rows.size(), cprice);
  recount(ObjNS);
  r.set("US_" + script_key(ObjNS), "{'Trading': False}");
  ObjNS.control_keys_touched = true;
  db.collection(kScriptColl).update_one(util::script_filter(ObjNS), Document{{"$set", Document{{"Trading", false}}}});
  // The settings key does not carry Trading: the record is switched off here, as the document is.
  ObjNS.Trading = false;
}

void HoldExitFun(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, const core::Document& LEntry) {
  (void)LEntry;  // every open entry is closed; the newest one no longer chooses the price
  std::vector<Document> rows = open_rows(ObjNS);
  if (rows.empty()) return;
  util::EnteredAs as_entered(ObjNS, rows);  // the position leaves the way it was entered
  std::string current_t = core::clock::now_datetime_text();
  int64_t qty = whole(sum_quantity(rows));
  // Newest first, each by its own _id.
  script_models::Booking close;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    const Value* id = it->get("_id");
    if (!id) continue;
    close.update_one(ObjNS.TRColl, Document{{"_id", *id}, {"Trade", "Open"}},
                     Document{{"$set", Document{{"ExitPrice", cprice}, {"ExitTime", current_t}, {"Trade", "Close"}}}});
  }
  if (is_live(ObjNS)) {
    BrokerSession s = Broradisdata(r, ObjNS);
    if (s.missing()) {
      util::log().warn("Hold exit of {} not sent: no broker session; its trades stay open", script_key(ObjNS));
      recount(ObjNS);
      return;
    }
    if (is_text(ObjNS.OrderType, "Pending")) CancelTrade(db, r, ObjNS, "");
    // Priced at the tick, as every other exit: a limit at the newest entry's price would rest.
    const bool sell = is_text(ObjNS.TType, "SELL");
    OrderArgs a = order_args(ObjNS, s, cprice, qty, sell ? "BuyM" : "SellM", current_t, "CurrentTrade");
    a.booking = std::move(close);
    if (!(sell ? BuyMOrder(db, r, ObjNS, a) : SellMOrder(db, r, ObjNS, a))) {
      recount(ObjNS);
      return;
    }
  } else {
    close.apply_plain(db.client());
  }
  recount(ObjNS);
}

// ---- Roll-over -------------------------------------------------------------------------------

void updatetokenExp(const Db& db, Redis& r, Newscalpclass& ObjNS) {
  if (!known_exchange(ObjNS.Exchange)) {
    util::log().error("Script {} names no known exchange; no roll-over", script_key(ObjNS));
    return;
  }
  const std::string exchange = ObjNS.Exchange.as_string();
  auto current = parse_day(ObjNS.ExpiryDate);
  if (!current) {
    util::log().error("Script {} has an ExpiryDate that is not a day; no roll-over", script_key(ObjNS));
    return;
  }
  core::mongo::FindOptions opts;
  opts.projection = Document{{"_id", int32_t{0}}};
  auto rows = db.collection("Raroduviru_" + exchange)
                  .find(Document{{"Symbol", ObjNS.MainSymbol}, {"Instrument Type", ObjNS.InsType}}, opts);
  // The next contract is the earliest expiry after the current one (store order breaks ties).
  const Document* next = nullptr;
  core::clock::IndiaTime next_day;
  for (const auto& row : rows) {
    const Value* exp = row.get("Expiry Date");
    const Value* tok = row.get("Token");
    const Value* sym = row.get("Trading Symbol");
    if (!exp || !tok || !sym) continue;
    auto day = parse_day(*exp);
    if (!day || !(*day > *current)) continue;
    if (!digits(text(*tok))) continue;
    if (!next || *day < next_day) {
      next = &row;
      next_day = *day;
    }
  }
  if (!next) {
    util::log().error("No contract of {} {} expires after {}; script {} stays on its contract", text(ObjNS.MainSymbol),
                      text(ObjNS.InsType), text(ObjNS.ExpiryDate), script_key(ObjNS));
    return;
  }
  const std::string new_exp = text(next->at("Expiry Date"));
  const std::string new_token = text(next->at("Token"));
  const Value new_sym(text(next->at("Trading Symbol")));
  const std::string old_token = ObjNS.Token;
  ObjNS.Token = new_token;
  ObjNS.Sym = new_sym;
  ObjNS.ExpiryDate = Value(new_exp);
  r.set("AST_" + exchange + "_" + new_token, "True");
  db.collection(kScriptColl)
      .update_one(Document{{"Exchange", ObjNS.Exchange},
                           {"Targetselection", ObjNS.TargetSelection},
                           {"Username", ObjNS.Username},
                           {"GroupN", ObjNS.GroupN},
                           {"Token", util::token_match(Value(old_token))}},
                  Document{{"$set", Document{{"Token", new_token}, {"Symbol", new_sym}, {"ExpiryDate", new_exp}}}});
}

void RoleOverAddNewEntry(const Db& db, Redis& r, Newscalpclass& ObjNS) {
  if (!has_pending_roll(db, ObjNS)) return;
  if (ObjNS.roll.reopen_ids.size() != ObjNS.roll.closed_ids.size()) keep_roll(db, ObjNS);
  const Newscalpclass::RollOver st = ObjNS.roll;
  const double p = checkprice(Value(ObjNS.Token), db.collection("LivePrice")).Price;
  if (p <= 0) return;  // no price on the new contract yet: the next tick tries again
  const std::string run_t = core::clock::now_datetime_text();
  auto closed = ObjNS.TRColl.find(
      Document{{"_id", Document{{"$in", st.closed_ids}}}, {"Trade", "Close"}, {"ExitTime", st.closed_at}});
  // The re-opens already made, by this run or one before a restart or a failure: never again.
  core::mongo::FindOptions ids_only;
  ids_only.projection = Document{{"_id", int32_t{1}}};
  std::vector<Value> reopened;
  for (const auto& d : ObjNS.TRColl.find(Document{{"_id", Document{{"$in", st.reopen_ids}}}}, ids_only))
    reopened.push_back(d.at("_id"));
  std::optional<BrokerSession> s;
  Document on_new{{"Trade", "Open"},
                  {"ScalpType", ObjNS.TargetSelection},
                  {"Username", ObjNS.Username},
                  {"GroupN", ObjNS.GroupN},
                  {"Symbol", ObjNS.Sym}};
  bool all_done = true;
  for (const auto& row : closed) {
    const Value* closed_id = row.get("_id");
    auto at = closed_id ? std::find(st.closed_ids.begin(), st.closed_ids.end(), *closed_id) : st.closed_ids.end();
    if (at == st.closed_ids.end()) continue;
    const Value& reopen_id = st.reopen_ids[static_cast<size_t>(at - st.closed_ids.begin())];
    if (std::find(reopened.begin(), reopened.end(), reopen_id) != reopened.end()) continue;
    // The re-opened trade carries on the closed one: its mode and side, whatever the settings say.
    util::EnteredAs as_entered(ObjNS, &row);
    const bool sell = is_text(ObjNS.TType, "SELL");
    if (is_live(ObjNS)) {
      if (!s) s = Broradisdata(r, ObjNS);
      if (s->missing()) {
        util::log().warn("Roll-over of {}: no broker session; the closed trades are not re-opened", script_key(ObjNS));
        break;
      }
    }
    const int64_t qty = whole(field_number(row, "Quantity"));
    int64_t motrade = ObjNS.TRColl.count_documents(on_new);
    auto agg = [&](const char* trade, bool with_exit) {
      Document match = on_new;
      match.set("Trade", trade);
      Document group{{"_id", "$Username"},
                     {"AEPrice", Document{{"$avg", "$EPrice"}}},
                     {"AQuantity", Document{{"$sum", "$Quantity"}}}};
      if (with_exit) group.append("AExPrice", Document{{"$avg", "$ExitPrice"}});
      return ObjNS.TRColl.aggregate(Array{Value(Document{{"$match", match}}), Value(Document{{"$group", group}})});
    };
    auto open_agg = agg("Open", false);
    auto close_agg = agg("Close", true);
    double mopnl = 0, mcpnl = 0;
    if (!open_agg.empty()) {
      double ae = field_number(open_agg[0], "AEPrice"), aq = field_number(open_agg[0], "AQuantity");
      mopnl = sell ? (ae - p) * aq : (p - ae) * aq;
    }
    if (!close_agg.empty()) {
      double ae = field_number(close_agg[0], "AEPrice"), aq = field_number(close_agg[0], "AQuantity"),
             ax = field_number(close_agg[0], "AExPrice");
      mcpnl = sell ? (ae - ax) * aq : (ax - ae) * aq;
    }
    double m = p + (field_number(row, "EPrice") - field_number(row, "ExitPrice"));
    double target = sell ? m - ObjNS.Target1 : m + ObjNS.Target1;
    double sl = sell ? m + ObjNS.AvgEntry : m - ObjNS.AvgEntry;
    Document doc{{"_id", reopen_id}};
    for (const auto& [k, v] :
         util::open_entry_row(ObjNS, run_t, p, motrade, qty, Value(mopnl), Value(mcpnl), target, sl))
      doc.append(k, v);
    if (is_live(ObjNS)) {
      // The book follows the broker: a re-opened trade exists only once its entry was taken, and
      // its booking (applied once, also by a later settle) is the record that it was re-opened.
      OrderArgs a = order_args(ObjNS, *s, p, qty, sell ? "SellM" : "BuyM", run_t, "CurrentTrade");
      a.booking.insert(ObjNS.TRColl, std::move(doc));
      a.intent = kRollEntry;
      if (!(sell ? SellMOrder(db, r, ObjNS, a) : BuyMOrder(db, r, ObjNS, a))) {
        all_done = false;
        break;
      }
    } else {
      ObjNS.TRColl.insert_one(doc);
    }
    ObjNS.Trade += 1;
    recount(ObjNS);
  }
  recount(ObjNS);
  // An entry the broker has not (yet) taken leaves the rest for a later tick (a lost answer or
  // a failed booking is settled first); a refused one discontinued the script, and its roll-over
  // ends with it, as does a live one without a session.
  if (!all_done && truthy(ObjNS.Trading)) return;
  forget_roll(db, ObjNS);
  // A resting-order ladder follows its fills through its resting orders: they go out again on
  // the new contract (the old contract's were cancelled by the roll-over's exit).
  if (all_done && is_text(ObjNS.OrderType, "Pending") && ObjNS.iLT > 0 && truthy(ObjNS.Trading))
    rest_orders(db, r, ObjNS, false, "Roll-over");
}

// ---- Quantity progression and average target ---------------------------------------------------

int64_t calculate_next_quantity(const Newscalpclass& ObjNS, int64_t current_position_count) {
  const double lot = number_or(ObjNS.Lot, 0.0);
  const double base = lot * static_cast<double>(ObjNS.Quantity);
  // A "Single" record carries no progression settings: every entry is the base size.
  if (!ObjNS.IncrementType.present() || !ObjNS.StepUp.present() || !ObjNS.Incrementvalue.present())
    return static_cast<int64_t>(std::trunc(base));
  const double step_up = number_or(ObjNS.StepUp.get(), 0.0);
  if (!(step_up > 0)) {
    util::log().warn("Script {} has StepUp {}; entries keep the base size", script_key(ObjNS),
                     util::text(ObjNS.StepUp.get()));
    return static_cast<int64_t>(std::trunc(base));
  }
  const double inc = number_or(ObjNS.Incrementvalue.get(), 0.0);
  const double n = static_cast<double>(current_position_count);
  const int64_t next_repeat_count = current_position_count + 1;
  double calculated_quantity;
  if (util::is_text(ObjNS.IncrementType.get(), "Multiplication")) {
    double step_up_cycles = std::floor(static_cast<double>(next_repeat_count) / step_up);
    double calculated_lot_size_value = step_up_cycles == 0 ? 1.0 : std::pow(inc, step_up_cycles);
    calculated_quantity = base * calculated_lot_size_value;
  } else {
    double step_up_cycles = std::floor(n / step_up);
    double calculated_lot_size_value = step_up_cycles * inc;
    calculated_quantity = lot * (calculated_lot_size_value + static_cast<double>(ObjNS.Quantity));
  }
  if (!(calculated_quantity > 0)) calculated_quantity = base;
  if (!std::isfinite(calculated_quantity) || std::fabs(calculated_quantity) > 9.0e18)
    throw std::overflow_error("next quantity of " + script_key(ObjNS) + " is out of range");
  return static_cast<int64_t>(std::trunc(calculated_quantity));
}

double calculate_average_target1(Newscalpclass& ObjNS, double cprice) {
  const Value& lot_size = ObjNS.LotSize;
  double twp = number_or(ObjNS.total_weighted_price, 0.0) + cprice * number_or(lot_size, 0.0);
  ObjNS.total_weighted_price = Value(twp);
  if (ObjNS.total_quantity.is_integer() && lot_size.is_integer())
    ObjNS.total_quantity = Value(ObjNS.total_quantity.integer() + lot_size.integer());
  else ObjNS.total_quantity = Value(number_or(ObjNS.total_quantity, 0.0) + number_or(lot_size, 0.0));
  const double tq = number_or(ObjNS.total_quantity, 0.0);
  // Empty sums and an entry of no size: the entry's own price is the average.
  double weighted_avg_price = tq != 0 ? twp / tq : cprice;
  const bool pct = util::is_text(ObjNS.TStype, "Percentage");
  double target_price;
  if (util::is_text(ObjNS.TType, "BUY"))
    target_price =
        pct ? weighted_avg_price + (weighted_avg_price * ObjNS.Target1) / 100 : weighted_avg_price + ObjNS.Target1;
  else
    target_price =
        pct ? weighted_avg_price - (weighted_avg_price * ObjNS.Target1) / 100 : weighted_avg_price - ObjNS.Target1;
  return std::nearbyint(target_price / 0.05) * 0.05;
}

}  // namespace scalp_engine
