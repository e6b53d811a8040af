// Straddles and strangles: a call and a put leg, both sold when STG contains "Short", else both
// bought. Errors are not caught here: they reach the trade step.
//
// TradeOpen counts the one-time-exit closes of the current position: the first trade sets it to
// 0, so the partner rule (TradeOpen == 1) serves every position of the record. "Cost to Cost"
// changes nothing.
#include "BackendExec/option_engine/entry.h"
#include "BackendExec/option_engine/family_legs.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"

#include <algorithm>

namespace option_engine {
namespace td = trade_document;
using core::Document;
using core::Value;

namespace {

struct Slot {
  const char* type;
  const Value& price;
  const Value& strike;
  const Value& token;
  const Value& symbol;
};

}  // namespace

void straddle_first_trade(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  const bool sell = util::contains(o.STG, "Short");
  const std::string side = sell ? "SELL" : "BUY";
  const double ce = family::price(o.MainCEPrice), pe = family::price(o.MainPEPrice);
  double ref_c = ce, ref_p = pe;
  if (util::is_text(o.Targettype, "Future")) {
    ref_c = ref_p = CPrice;
  } else if (!util::is_text(o.Targettype, "Leg vice") && !util::is_text(o.Targettype, "OneTimeExit")) {
    ref_c = ref_p = ce + pe;  // the pair's combined premium
  }
  o.TradeOpen = 0;

  const Slot legs[] = {{"CE", o.MainCEPrice, o.MainCEStrike, o.MainCEToken, o.MainCESymbol},
                       {"PE", o.MainPEPrice, o.MainPEStrike, o.MainPEToken, o.MainPESymbol}};
  Value MCPnL{int32_t{0}};
  std::vector<entry::Leg> entered;
  for (int i = 0; i < 2; ++i) {
    const Slot& s = legs[i];
    const double premium = family::price(s.price);
    if (auto agg = td::closed_leg_aggregate(o, "Option Type", s.type))
      MCPnL = Value(sell ? (agg->AEPrice - premium) * agg->AQuantity : (premium - agg->AEPrice) * agg->AQuantity);
    const td::Levels lv = td::levels(o, i == 0 ? ref_c : ref_p, sell);

    td::Leg leg;
    leg.ETime = core::clock::now_datetime_text();  // read anew for each leg
    leg.EPrice = s.price;
    leg.LotSize = Value(o.Quantity);
    leg.MCPnL = MCPnL;
    leg.Target = lv.target;
    leg.SL = lv.sl;
    leg.OptionType = s.type;
    leg.Strike = s.strike;
    leg.Token = s.token;
    leg.Symbol = s.symbol;
    leg.Spot = Value(CPrice);
    leg.Hashing = "First";
    leg.TradeType = side;
    leg.converted = i == 0;
    const Document doc = td::build(o, leg);

    OrderArgs a = family::order_args(o, s.token, premium, Value(o.Quantity), sell ? "MS" : "MB", s.symbol, leg.ETime,
                                     o.STG, o.Targettype, o.GroupN);
    entered.push_back({doc, a});
  }
  if (entry::enter(db, r, o, entered)) o.Trade += 1;
}

void straddle_exit(const Document& x, const Db& db, Redis& r, OptionClass& o, double CPrice) {
  const Value& type = family::field(x, "Option Type");
  const bool ce = util::is_text(type, "CE");
  if (!ce && !util::is_text(type, "PE")) return;  // no leg of this family: the exit-time close takes it
  const Value& tt = family::field(x, "Targettype");
  auto count_close = [&] {
    o.iLT = std::max<int64_t>(0, o.iLT - 1);
    if (util::is_text(tt, "OneTimeExit")) ++o.TradeOpen;
  };
  const double premium = family::price(ce ? o.MainCEPrice : o.MainPEPrice);
  double test = premium;
  if (util::is_text(tt, "Future")) {
    test = CPrice;
  } else if (!util::is_text(tt, "Leg vice") && !util::is_text(tt, "OneTimeExit")) {
    test = family::price(o.MainCEPrice) + family::price(o.MainPEPrice);
  }
  const double target = td::to_float(family::field(x, "Target"), "Target");
  const double sl = td::to_float(family::field(x, "SL"), "SL");
  const Value& stg = family::field(x, "STG");
  const bool short_leg = util::contains(stg, "Short");
  const bool due = ((test < target || test > sl) && short_leg) ||
                   ((test > target || test < sl) && util::contains(stg, "Long")) ||
                   (util::is_text(tt, "OneTimeExit") && o.TradeOpen == 1);
  if (!due) return;
  if (!(premium > 0)) return;  // no quote: never closed at 0

  const std::string exit_time = core::clock::now_datetime_text();
  OrderArgs a = family::exit_args(o, x, premium, short_leg ? "MB" : "MS", exit_time);
  if (family::exit_leg(db, r, o, x, a) == family::Exited::Closed) count_close();
}

}  // namespace option_engine
