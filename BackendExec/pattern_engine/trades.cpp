// Pattern trades: the entry document and its order, the daily gate, the target and stop-loss exits.
#include "BackendExec/pattern_engine/trades.h"

#include <algorithm>
#include <cstdlib>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/runtime_util.h"
#include "BackendExec/pattern_engine/trade_util.h"
#include "BackendExec/script_models/entered.h"
#include "BackendExec/script_models/record_checks.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace pattern_engine {

using core::Array;
using core::Document;
using core::Value;

namespace util {

double number(const Value& v, const char* name) {
  if (v.is_number()) return v.number();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_string()) {
    const std::string& s = v.as_string();
    char* end = nullptr;
    // strtod skips leading blanks and leaves end on the first character it could not read; the
    // loop after it steps over trailing spaces and tabs, so that only real leftovers count against
    // the text.
    double d = std::strtod(s.c_str(), &end);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    // The whole text must be used up: "12.5 " gives 12.5, while "12x" stops at the x and falls
    // through to the throw. Empty text needs its own test, because strtod returns 0 for it with
    // end already on the terminator.
    if (!s.empty() && end && *end == '\0') return d;
  }
  throw std::invalid_argument(std::string(name) + " " + core::py::repr(v) + " is not a number");
}

Value py_int(int64_t n) {
  // Both bounds are inclusive: 2147483647 stays int32, 2147483648 becomes int64.
  if (n >= INT32_MIN && n <= INT32_MAX) return Value(static_cast<int32_t>(n));
  return Value(n);
}

bool nonzero(const Value& v) { return !core::py::equals(v, Value(int32_t{0})); }

bool is_text(const Value& v, const char* s) { return v.is_string() && v.as_string() == s; }

// Only wholeness is checked here. Whether the count may be zero is decided by the caller, as
// ENTrade does with count_fault.
int64_t lot_quantity(const PatternObj& o) {
  auto q = script_models::token_integer(o.LotSize);
  if (!q) throw std::invalid_argument("LotSize " + core::py::repr(o.LotSize) + " is not a whole number");
  return *q;
}

}  // namespace util

// ---- Entry --------------------------------------------------------------------------------------

Entry ENTrade(const PatternObj& ObjNP, double CPrice, const std::string& PatternName, const std::string& TType) {
  // part throws on a value that is not text, so a malformed record stops here, before any query
  // runs.
  const std::string& user = util::part(ObjNP.Username, "Username");
  const std::string& family = util::part(ObjNP.TradePattern, "TradePattern");
  const std::string dataid = util::dataid_text(ObjNP);
  // Target and SL are distances from the entry price, not prices; the levels are worked out from
  // them below.
  const double target = util::number(ObjNP.Target, "Target value");
  const double sl = util::number(ObjNP.SL, "SL value");
  const bool percent = util::is_text(ObjNP.TStype, "Percantage");
  const bool buy = TType == "BUY";
  Entry e;
  // With CPrice 200, target 2 and SL 1, a BUY in percent gets target 204 and stop 198, and in
  // points 202 and 199. A SELL mirrors this: 196 and 202 in percent, 198 and 201 in points. Any
  // TStype other than the exact percent text is taken as points.
  if (buy) {
    e.target = percent ? CPrice * (1 + target * 0.01) : CPrice + target;
    e.stop_loss = percent ? CPrice * (1 - sl * 0.01) : CPrice - sl;
  } else {
    e.target = percent ? CPrice * (1 - target * 0.01) : CPrice - target;
    e.stop_loss = percent ? CPrice * (1 + sl * 0.01) : CPrice + sl;
  }

  // No entry at a level no price reaches (a NaN stop never fires, a stop of -1e308 neither) nor of
  // no units: nothing is sent or booked.
  auto refuse = [&](const std::optional<std::string>& why, const char* what) {
    // An empty optional means the check passed. Otherwise the exception leaves ENTrade, and
    // FirstTrade does not catch it, so its caller must be ready for EntryRefused.
    if (why) throw script_models::EntryRefused("no entry for " + dt_key(ObjNP).substr(3) + ": " + what + *why);
  };
  refuse(script_models::entry_fault(CPrice, {{"target", e.target}, {"stop", e.stop_loss}}), "");
  refuse(script_models::count_fault(static_cast<double>(util::lot_quantity(ObjNP)), script_models::ZeroCount::Refused),
         "the quantity ");

  // Counted before the new row is stored, so the first trade of a pattern carries MOTrade 0. The
  // match includes Dataid, which keeps the count to this script.
  const int64_t mo_trade = ObjNP.TRColl.count_documents(Document{{"DeleteSignal", false},
                                                                 {"Username", user},
                                                                 {"Trade", "Open"},
                                                                 {"TradePattern", family},
                                                                 {"SPattern", PatternName},
                                                                 {"Dataid", dataid}});
  // Unlike the count above, this match has no Dataid: the figures cover the user's rows of this
  // family and pattern across scripts. As the match fixes one Username and the group key is that
  // same field, the result has at most one row, which is why only element 0 is read.
  auto sums = [&](const char* trade, bool closed) {
    Document group{{"_id", "$Username"},
                   {"AEPrice", Document{{"$avg", "$EPrice"}}},
                   {"AQuantity", Document{{"$sum", "$Quantity"}}}};
    // Open rows hold a placeholder ExitPrice of 0, so the exit average is asked for closed rows
    // only.
    if (closed) group.set("AExPrice", Document{{"$avg", "$ExitPrice"}});
    return ObjNP.TRColl.aggregate(Array{Document{{"$match", Document{{"Trade", trade},
                                                                     {"Username", user},
                                                                     {"TradePattern", family},
                                                                     {"SPattern", PatternName},
                                                                     {"DeleteSignal", false}}}},
                                        Document{{"$group", group}}});
  };
  // An average over no numeric values comes back as null; it is read as 0 here rather than failing
  // the entry.
  auto num = [](const Document& d, const char* k) {
    const Value* v = d.get(k);
    return v && v->is_number() ? v->number() : 0.0;
  };
  // These stay integer 0 when there are no matching rows.
  Value mo_pnl(int32_t{0}), mc_pnl(int32_t{0});
  auto open = sums("Open", false);
  auto closed = sums("Close", true);
  // Profit of this pattern's trades, on the entry's side.
  if (!open.empty()) {
    const double avg = num(open[0], "AEPrice"), qty = num(open[0], "AQuantity");
    // Two open BUY rows at 100 and 104 with quantity 10 each give average 102 and quantity 20; at
    // CPrice 105 the open profit is (105 - 102) * 20 = 60. For a SELL entry the sign turns round.
    mo_pnl = Value(buy ? (CPrice - avg) * qty : (avg - CPrice) * qty);
  }
  if (!closed.empty()) {
    const double avg = num(closed[0], "AEPrice"), qty = num(closed[0], "AQuantity"), exit = num(closed[0], "AExPrice");
    mc_pnl = Value(buy ? (exit - avg) * qty : (avg - exit) * qty);
  }

  // SN takes iLT as it stands before FirstTrade raises it. ExitTime and ExitPrice are placeholders
  // that close_row overwrites, and Trade "Open" is the state its filter looks for. Dataid is
  // stored as text because the queries here compare it with dataid_text.
  e.doc = Document{{"SN", util::py_int(ObjNP.iLT)},
                   {"Symbol", ObjNP.Sym},
                   {"ETime", core::clock::now_datetime_text()},
                   {"EPrice", CPrice},
                   {"ExitTime", ""},
                   {"ExitPrice", int32_t{0}},
                   {"MOTrade", util::py_int(mo_trade)},
                   {"TradeType", TType},
                   {"Quantity", util::py_int(util::lot_quantity(ObjNP))},
                   {"MOPnL", mo_pnl},
                   {"MCPnL", mc_pnl},
                   {"Trade", "Open"},
                   {"Target", e.target},
                   {"SL", e.stop_loss},
                   {"Username", ObjNP.Username},
                   {"TradePattern", ObjNP.TradePattern},
                   {"SPattern", PatternName},
                   {"TimeFrame", ObjNP.TimeFrame},
                   {"PatternTime", ObjNP.PatternTime},
                   {"Token", ObjNP.Token},
                   {"Planname", ObjNP.Planname},
                   {"TradeExecution", ObjNP.TE},
                   {"DeleteSignal", false},
                   {"Dataid", dataid}};
  return e;
}

// Returns true only once the entry is booked, and only then raises the counters; a false leaves
// the record's counters untouched. ENTrade runs first, so a refused entry throws before a session
// is looked up or an order is sent.
bool FirstTrade(const Db& db, PatternObj& ObjNP, double CPrice, Redis& r, const std::string& PatternName,
                const std::string& TType) {
  Entry e = ENTrade(ObjNP, CPrice, PatternName, TType);
  if (util::is_text(ObjNP.TE, "Live Trade")) {
    BrokerSession s = Broradisdata(r, ObjNP);
    if (s.missing()) {
      // Nothing can be sent, so nothing is booked.
      logger().warn("No broker session for {}; the {} entry on {} is not made", dt_key(ObjNP), TType, PatternName);
      return false;
    }
    const bool buy = TType == "BUY";
    OrderArgs a = order_args(ObjNP, s, CPrice, buy ? "MB" : "MS", Value(PatternName));
    a.intent = kEntry;
    // The row is handed over with the order instead of being inserted here, so this branch must
    // not insert it a second time.
    a.booking.insert(ObjNP.TRColl, e.doc);
    if (!(buy ? BuyMOrder(db, r, ObjNP, a) : SellMOrder(db, r, ObjNP, a))) return false;
  } else {
    ObjNP.TRColl.insert_one(e.doc);
  }
  // iLT goes down again when close_row closes a trade; Trade is not lowered there.
  ObjNP.iLT += 1;
  ObjNP.Trade += 1;
  return true;
}

// ---- Daily gate ---------------------------------------------------------------------------------

bool MaxPnl(PatternObj& ObjNP, double CPrice) {
  const std::string day = core::clock::now_day_text();
  // The gate latches: once the flag is false this function returns without a query, and nothing in
  // it sets the flag back to true.
  if (!ObjNP.allow_new_trade) return false;
  // Builds an anchored pattern for today's rows, such as ^2026\.12\.28 for the day 2026.12.28. The
  // dots are escaped because a bare dot in a regex matches any character.
  std::string prefix = "^";
  for (char c : day) {
    if (c == '.') prefix += '\\';
    prefix += c;
  }
  // $literal keeps the store from reading a value as an expression, for instance text beginning
  // with a dollar sign as a field path.
  auto lit = [](Value v) { return Document{{"$literal", std::move(v)}}; };
  // The lookup compares this with LivePrice's _id, and a number never equals text there, so a
  // token held as "26000" must become the integer 26000.
  const Value token = util::py_int(std::stoll(util::token_text(ObjNP.Token)));
  const Value P = ObjNP.Profit, L = ObjNP.Loss;
  // Open rows are valued at the live price, or at CPrice without one, and closed rows at their
  // exit price. A closed BUY from 100 to 103 and an open SELL from 104 with the price at 106,
  // quantity 10 each, give 30 - 20 = 10. A Profit of 10 then shuts the gate, as reaching the limit
  // is enough; a Loss of 20 would need a total of -20 or lower. A limit of 0 switches that side
  // off.
  Array pipeline{
      Document{{"$match", Document{{"Username", util::part(ObjNP.Username, "Username")},
                                   {"TradePattern", util::part(ObjNP.TradePattern, "TradePattern")},
                                   {"DeleteSignal", false},
                                   {"TimeFrame", util::part(ObjNP.TimeFrame, "TimeFrame")},
                                   {"Symbol", util::part(ObjNP.Sym, "Symbol")},
                                   {"Dataid", util::dataid_text(ObjNP)},
                                   {"ETime", Document{{"$regex", prefix}}}}}},
      Document{{"$addFields", Document{{"TokenInt", lit(token)}}}},
      Document{
          {"$lookup",
           Document{
               {"from", "LivePrice"}, {"localField", "TokenInt"}, {"foreignField", "_id"}, {"as", "LivePriceData"}}}},
      // A token without a live price keeps its rows: closed ones count at their exit price.
      Document{{"$unwind", Document{{"path", "$LivePriceData"}, {"preserveNullAndEmptyArrays", true}}}},
      Document{{"$addFields", Document{{"CPrice", Document{{"$ifNull", Array{"$LivePriceData.Price", lit(CPrice)}}}}}}},
      Document{{"$addFields",
                Document{{"ExitPrice", Document{{"$cond", Document{{"if", Document{{"$eq", Array{"$Trade", "Open"}}}},
                                                                   {"then", "$CPrice"},
                                                                   {"else", "$ExitPrice"}}}}}}}},
      Document{
          {"$addFields",
           Document{
               {"PnL",
                Document{{"$cond",
                          Document{{"if", Document{{"$eq", Array{"$TradeType", "BUY"}}}},
                                   {"then", Document{{"$multiply",
                                                      Array{Document{{"$subtract", Array{"$ExitPrice", "$EPrice"}}},
                                                            "$Quantity"}}}},
                                   {"else", Document{{"$multiply",
                                                      Array{Document{{"$subtract", Array{"$EPrice", "$ExitPrice"}}},
                                                            "$Quantity"}}}}}}}}}}},
      Document{{"$group", Document{{"_id", Value()}, {"TotalPnL", Document{{"$sum", "$PnL"}}}}}},
      Document{
          {"$addFields",
           Document{
               {"allow_new_trade",
                Document{
                    {"$cond",
                     Document{
                         {"if",
                          Document{
                              {"$or",
                               Array{Document{{"$and", Array{Document{{"$gte", Array{"$TotalPnL", lit(P)}}},
                                                             Document{{"$ne", Array{lit(P), Value(int32_t{0})}}}}}},
                                     Document{{"$and", Array{Document{{"$lte", Array{"$TotalPnL",
                                                                                     Document{{"$multiply",
                                                                                               Array{Value(int32_t{-1}),
                                                                                                     lit(L)}}}}}},
                                                             Document{{"$ne", Array{lit(L), Value(int32_t{0})}}}}}}}}}},
                         {"then", false},
                         {"else", true}}}}}}}}};
  auto rows = ObjNP.TRColl.aggregate(pipeline);
  // Without trades today the group stage yields no row, and the gate stays open.
  if (!rows.empty()) {
    const Value* v = rows[0].get("allow_new_trade");
    if (v) ObjNP.allow_new_trade = core::py::truthy(*v);
  }
  return ObjNP.allow_new_trade;
}

// ---- Target and stop-loss -----------------------------------------------------------------------

namespace {

// Closes row x at CPrice when it is still open; for a live script after the closing order (kind)
// was accepted.
bool close_row(const Document& x, const Db& db, PatternObj& o, double CPrice, Redis& r, const char* kind) {
  const Value* id = x.get("_id");
  // A filter on a null _id would not single out one row, so the close is refused before anything
  // is sent.
  if (!id || id->is_null()) throw std::invalid_argument("a trade row without _id cannot be closed by identity");
  // Asking for "Open" as well as the _id makes the close happen once: after the first update the
  // filter no longer matches.
  const Document still_open{{"_id", *id}, {"Trade", "Open"}};
  const Document close{
      {"$set", Document{{"ExitPrice", CPrice}, {"ExitTime", core::clock::now_datetime_text()}, {"Trade", "Close"}}}};
  // The row leaves the way it came in: by its own recorded mode, whatever the script says now.
  if (script_models::entered_live(x, o.TE)) {
    if (!o.TRColl.find_one(still_open)) return false;  // closed earlier: no second order
    BrokerSession s = Broradisdata(r, o);
    if (s.missing()) {
      logger().warn("No broker session for {}; its trade stays open at its level", dt_key(o));
      return false;
    }
    // The row's own pattern wins, since the script's SPattern need not be the one this trade was
    // entered on.
    const Value pattern = x.contains("SPattern") ? x.at("SPattern") : o.SPattern;
    OrderArgs a = order_args(o, s, CPrice, kind, pattern);
    a.intent = kExit;
    a.booking.update_one(o.TRColl, still_open, close);
    // "MS" sells to close a BUY row; any other kind goes out as a buy.
    if (!(std::string(kind) == "MS" ? SellMOrder(db, r, o, a) : BuyMOrder(db, r, o, a))) return false;
  } else if (o.TRColl.update_one(still_open, close).modified == 0) {
    // Nothing was changed, so the row was no longer open; leaving here keeps iLT from being
    // lowered twice for one trade.
    return false;
  }
  // The floor stops iLT from going negative when more rows are closed than this record has
  // counted.
  o.iLT = std::max<int64_t>(0, o.iLT - 1);
  return true;
}

// Throws on a missing level instead of taking it as 0, which a price comparison would treat as a
// real level.
double level(const Document& x, const char* name) {
  const Value* v = x.get(name);
  if (!v) throw std::invalid_argument(std::string("trade row without ") + name);
  return util::number(*v, name);
}

}  // namespace

bool ConStrTradeBuy(const Document& x, const Db& db, PatternObj& ObjNP, double CPrice, Redis& r) {
  // Both levels are inclusive: with target 204 and stop 198, prices of 204 and 198 close the trade
  // and 200 does not. A NaN price fails both comparisons and closes nothing. Exceptions pass to
  // the caller here.
  if (!(CPrice >= level(x, "Target") || CPrice <= level(x, "SL"))) return false;
  return close_row(x, db, ObjNP, CPrice, r, "MS");
}

bool ConStrTradeSell(const Document& x, const Db& db, PatternObj& ObjNP, double CPrice, Redis& r) {
  try {
    // The mirror of the BUY test: with target 196 and stop 202, the trade closes at 196 or below
    // and at 202 or above.
    if (!(CPrice <= level(x, "Target") || CPrice >= level(x, "SL"))) return false;
    return close_row(x, db, ObjNP, CPrice, r, "MB");
  } catch (const std::exception& e) {
    logger().error("Thread  encountered an error: , ConTradeExe sellpattern {}", e.what());
  } catch (...) {
    logger().error("Thread  encountered an error: , ConTradeExe sellpattern unknown error");
  }
  // Reached only after a logged exception, so for a SELL row false can mean an error as well as a
  // level not reached or a close not made.
  return false;
}

}  // namespace pattern_engine
