// Spreads, ratios and covered positions: a main leg ("First") and a sold hedge leg ("Second") on
// one option side (calls when STG contains "Call"). A ratio sells twice the quantity on the hedge;
// a covered position's main leg is the script's futures contract ("XX", strike 0), bought on the
// call side and sold on the put side. Every error is caught and logged with the family's two
// lines; what was done before it stays.
//
// A covered put is one test everywhere: "Covered" in STG and not "Call". Target types other than
// "Future", "Leg vice" and "OneTimeExit" set both legs' levels around the net premium N (main -
// hedge, twice the hedge for a ratio) and the exit tests N against them, each leg in the
// direction its levels were set (the covered put's sold futures leg falls to its target). Orders
// carry the script's Exchange. "Cost to Cost" changes nothing.
#include <algorithm>

#include "BackendExec/option_engine/entry.h"
#include "BackendExec/option_engine/family_legs.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"

namespace option_engine {
namespace td = trade_document;
using core::Document;
using core::Value;

namespace {

bool covered_put(const OptionClass& o) { return util::contains(o.STG, "Covered") && !util::contains(o.STG, "Call"); }
bool ratio(const OptionClass& o) { return util::contains(o.STG, "Ratio"); }
bool own_leg_levels(const Value& targettype) {
  return util::is_text(targettype, "Future") || util::is_text(targettype, "Leg vice") ||
         util::is_text(targettype, "OneTimeExit");
}
// The net premium of the position: main less hedge (twice the hedge for a ratio).
double net_premium(const OptionClass& o) {
  return family::price(o.MainPrice) - (ratio(o) ? 2 : 1) * family::price(o.HedgePrice);
}

td::Levels net_levels(const OptionClass& o, double N, bool sell) {
  td::Levels l;
  l.target = td::round_to_tick(sell ? N - o.Targetvalue : N + o.Targetvalue);
  l.sl = td::round_to_tick(sell ? N + o.SLvalue : N - o.SLvalue);
  return l;
}

}  // namespace

void spread_first_trade(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    o.TradeOpen = 0;  // the one-time-exit count belongs to the position
    const bool call = util::contains(o.STG, "Call");
    const bool covered = util::contains(o.STG, "Covered");
    const bool main_sell = covered_put(o);
    const double main_price = family::price(o.MainPrice), hedge_price = family::price(o.HedgePrice);
    const bool own = own_leg_levels(o.Targettype);
    double main_ref = main_price, hedge_ref = hedge_price;
    if (util::is_text(o.Targettype, "Future")) main_ref = hedge_ref = CPrice;
    const double N = net_premium(o);
    const std::string current_t = core::clock::now_datetime_text();  // one entry time for both legs

    Value MCPnL{int32_t{0}};
    Document main_match = td::aggregate_match(o, "Open");
    main_match.append("Hashing", "First");
    if (auto agg = td::leg_aggregate(o.TRColl, main_match)) MCPnL = Value((main_price - agg->AEPrice) * agg->AQuantity);
    const td::Levels main_lv = own ? td::levels(o, main_ref, main_sell) : net_levels(o, N, main_sell);

    const Value& mstrike = call ? o.MainCEStrike : o.MainPEStrike;
    const Value& mtoken = call ? o.MainCEToken : o.MainPEToken;
    const Value& msym = call ? o.MainCESymbol : o.MainPESymbol;
    td::Leg m;
    m.ETime = current_t;
    m.EPrice = o.MainPrice;
    m.LotSize = Value(o.Quantity);
    m.MCPnL = MCPnL;
    m.Target = main_lv.target;
    m.SL = main_lv.sl;
    m.OptionType = covered ? "XX" : (call ? "CE" : "PE");
    m.Strike = mstrike;
    m.Token = mtoken;
    m.Symbol = msym;
    m.Spot = Value(CPrice);
    m.Hashing = "First";
    m.TradeType = main_sell ? "SELL" : "BUY";
    const Document main_doc = td::build(o, m);
    OrderArgs ma = family::order_args(o, mtoken, main_price, Value(o.Quantity), main_sell ? "MS" : "MB", msym,
                                      current_t, o.STG, o.Targettype, o.GroupN);

    const int64_t hedge_qty = o.Quantity * (ratio(o) ? 2 : 1);
    if (auto agg = td::closed_leg_aggregate(o, "Hashing", "Second"))
      MCPnL = Value((agg->AEPrice - hedge_price) * agg->AQuantity);
    const td::Levels hedge_lv = own ? td::levels(o, hedge_ref, true) : net_levels(o, N, false);
    const Value& hstrike = call ? o.HedgeCEStrike : o.HedgePEStrike;
    const Value& htoken = call ? o.HedgeCEToken : o.HedgePEToken;
    const Value& hsym = call ? o.HedgeCESymbol : o.HedgePESymbol;
    td::Leg h;
    h.ETime = current_t;
    h.EPrice = o.HedgePrice;
    h.LotSize = Value(hedge_qty);
    h.MCPnL = MCPnL;
    h.Target = hedge_lv.target;
    h.SL = hedge_lv.sl;
    h.OptionType = call ? "CE" : "PE";
    h.Strike = hstrike;
    h.Token = htoken;
    h.Symbol = hsym;
    h.Spot = Value(CPrice);
    h.Hashing = "Second";
    h.TradeType = "SELL";
    const Document hedge_doc = td::build(o, h);
    OrderArgs ha = family::order_args(o, htoken, hedge_price, Value(hedge_qty), "MS", hsym, current_t, o.STG,
                                      o.Targettype, o.GroupN);
    std::vector<entry::Leg> entered{{main_doc, ma}, {hedge_doc, ha}};
    if (entry::enter(db, r, o, entered)) o.Trade += 1;
  } catch (const std::exception& e) {
    family::log_failure(o, "FirstTradeExeBear bear/bull/ratio/Covered ", e);
  }
}

void spread_exit(const Document& x, const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    const Value& tt = family::field(x, "Targettype");
    auto count_close = [&] {
      o.iLT = std::max<int64_t>(0, o.iLT - 1);
      if (util::is_text(tt, "OneTimeExit")) ++o.TradeOpen;
    };
    const Value& hashing = family::field(x, "Hashing");
    const bool main = util::is_text(hashing, "First");
    if (!main && !util::is_text(hashing, "Second")) return;  // no leg of this family: the exit-time close takes it
    const double premium = family::price(main ? o.MainPrice : o.HedgePrice);
    double test = premium;
    if (util::is_text(tt, "Future")) test = CPrice;
    else if (!own_leg_levels(tt)) test = net_premium(o);
    const double target = td::to_float(family::field(x, "Target"), "Target");
    const double sl = td::to_float(family::field(x, "SL"), "SL");

    const bool cp = covered_put(o);
    // Sold legs: every hedge, and the covered put's futures leg; except that net-premium hedge
    // levels were set in the bought direction.
    bool sold_direction = cp && main;
    if (own_leg_levels(tt) && !main) sold_direction = true;
    const bool crossed = sold_direction ? (test < target || test > sl) : (test > target || test < sl);
    const bool due = crossed || (util::is_text(tt, "OneTimeExit") && o.TradeOpen == 1);
    if (!due) return;
    if (!(premium > 0)) return;  // no quote: never closed at 0

    const std::string exit_time = core::clock::now_datetime_text();
    // A covered put's legs were both sold; otherwise the main leg was bought and the hedge sold.
    const std::string kind = (cp || !main) ? "MB" : "MS";
    OrderArgs a = family::exit_args(o, x, premium, kind, exit_time);
    if (family::exit_leg(db, r, o, x, a) == family::Exited::Closed) count_close();
  } catch (const std::exception& e) {
    family::log_failure(o, "ConTradeExeBear bear/bull/ratio/Covered ", e);
  }
}

}  // namespace option_engine
