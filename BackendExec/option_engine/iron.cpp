// Iron butterflies and condors: the main call and put legs ("First") bought, the hedge call and put
// legs ("Second") sold, whatever "Long" or "Short" says. Every error is caught and logged with the
// family's two lines; what was done before it stays.
//
// Levels. "Future" and "Leg vice" set each leg's levels around its reference by its side. Every
// other target type sets them around the net premium D = (main call + main put) - (hedge call +
// hedge put) at D + Targetvalue and D - SLvalue on all four legs, and the exit tests D against
// them; D is what the exit tests, so entry and exit agree.
//
// A live exit closes every leg at the broker: main legs with "MS", hedge legs with "MB". "Cost to
// Cost" changes nothing.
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

bool per_leg_levels(const Value& targettype) {
  return util::is_text(targettype, "Future") || util::is_text(targettype, "Leg vice");
}

double net_premium(const OptionClass& o) {
  return (family::price(o.MainCEPrice) + family::price(o.MainPEPrice)) -
         (family::price(o.HedgeCEPrice) + family::price(o.HedgePEPrice));
}

struct IronLeg {
  const char* type;
  const char* hashing;
  bool sell;
  const Value& price;
  const Value& strike;
  const Value& token;
  const Value& symbol;
};

}  // namespace

void iron_first_trade(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    o.TradeOpen = 0;  // the one-time-exit count belongs to the position
    double main_ref = 0, hedge_ref = 0;
    if (util::is_text(o.Targettype, "Future")) {
      main_ref = hedge_ref = CPrice;
    } else if (util::is_text(o.Targettype, "Leg vice")) {
      const bool lng = util::contains(o.STG, "Long");
      main_ref = family::price(lng ? o.MainCEPrice : o.HedgeCEPrice);
      hedge_ref = family::price(lng ? o.MainPEPrice : o.HedgePEPrice);
    }
    const double D = net_premium(o);
    const std::string current_t = core::clock::now_datetime_text();  // one entry time for the position

    const IronLeg legs[] = {
        {"CE", "First", false, o.MainCEPrice, o.MainCEStrike, o.MainCEToken, o.MainCESymbol},
        {"CE", "Second", true, o.HedgeCEPrice, o.HedgeCEStrike, o.HedgeCEToken, o.HedgeCESymbol},
        {"PE", "First", false, o.MainPEPrice, o.MainPEStrike, o.MainPEToken, o.MainPESymbol},
        {"PE", "Second", true, o.HedgePEPrice, o.HedgePEStrike, o.HedgePEToken, o.HedgePESymbol},
    };
    Value MCPnL{int32_t{0}};
    std::vector<entry::Leg> entered;
    for (const IronLeg& l : legs) {
      const double premium = family::price(l.price);
      td::Levels lv;
      if (per_leg_levels(o.Targettype)) {
        lv = td::levels(o, l.type[0] == 'C' ? main_ref : hedge_ref, l.sell);
      } else {
        lv.target = td::round_to_tick(D + o.Targetvalue);
        lv.sl = td::round_to_tick(D - o.SLvalue);
      }
      Document match = td::aggregate_match(o, "Open");
      match.append("Option Type", l.type);
      match.append("Hashing", l.hashing);
      if (auto agg = td::leg_aggregate(o.TRColl, match)) {
        // The put legs take the opposite sign of the call leg of the same side.
        const double diff = premium - agg->AEPrice;
        const bool positive = (l.type[0] == 'C') != l.sell;
        MCPnL = Value((positive ? diff : -diff) * agg->AQuantity);
      }
      td::Leg leg;
      leg.ETime = current_t;
      leg.EPrice = l.price;
      leg.LotSize = Value(o.Quantity);
      leg.MCPnL = MCPnL;
      leg.Target = lv.target;
      leg.SL = lv.sl;
      leg.OptionType = l.type;
      leg.Strike = l.strike;
      leg.Token = l.token;
      leg.Symbol = l.symbol;
      leg.Spot = Value(CPrice);
      leg.Hashing = l.hashing;
      leg.TradeType = l.sell ? "SELL" : "BUY";
      const Document doc = td::build(o, leg);
      OrderArgs a = family::order_args(o, l.token, premium, Value(o.Quantity), l.sell ? "MS" : "MB", l.symbol,
                                       current_t, o.STG, o.Targettype, o.GroupN);
      entered.push_back({doc, a});
    }
    if (entry::enter(db, r, o, entered)) o.Trade += 1;
  } catch (const std::exception& e) {
    family::log_failure(o, "FirstTradeExeiron butterfly/condor ", e);
  }
}

void iron_exit(const Document& x, const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    auto count_close = [&] { o.iLT = std::max<int64_t>(0, o.iLT - 1); };
    const Value& type = family::field(x, "Option Type");
    const Value& hashing = family::field(x, "Hashing");
    const bool ce = util::is_text(type, "CE"), pe = util::is_text(type, "PE");
    const bool main = util::is_text(hashing, "First"), hedge = util::is_text(hashing, "Second");
    const Value* slot = nullptr;
    if (ce && main) slot = &o.MainCEPrice;
    if (ce && hedge) slot = &o.HedgeCEPrice;
    if (pe && main) slot = &o.MainPEPrice;
    if (pe && hedge) slot = &o.HedgePEPrice;

    const Value& tt = family::field(x, "Targettype");
    std::optional<double> test;
    if (util::is_text(tt, "Future")) {
      test = CPrice;
    } else if (util::is_text(tt, "Leg vice")) {
      const bool lng = util::contains(family::field(x, "STG"), "Long");
      if (ce) test = family::price(lng ? o.MainCEPrice : o.HedgeCEPrice);
      if (pe) test = family::price(lng ? o.MainPEPrice : o.HedgePEPrice);
    } else {
      test = net_premium(o);
    }
    const double target = td::to_float(family::field(x, "Target"), "Target");
    const double sl = td::to_float(family::field(x, "SL"), "SL");
    auto need = [&] {
      if (!test)
        throw std::invalid_argument("a Leg vice row of option type " + util::text(type) + " has no test price");
      return *test;
    };
    bool due = false;
    // Net-premium rows and bought (main) legs rise to their target; sold (hedge) legs fall to it.
    if (!per_leg_levels(tt) || main) {
      due = need() > target || need() < sl;
    } else if (hedge) {
      due = need() < target || need() > sl;
    }
    if (!due) return;
    if (!slot)
      throw std::invalid_argument("a due row with Option Type " + util::text(type) + " and Hashing " +
                                  util::text(hashing) + " has no leg premium");
    const double premium = family::price(*slot);
    if (!(premium > 0)) return;  // no quote: never closed at 0

    const std::string exit_time = core::clock::now_datetime_text();
    // The side the first trade opened the leg with, reversed.
    OrderArgs a = family::exit_args(o, x, premium, main ? "MS" : "MB", exit_time);
    if (family::exit_leg(db, r, o, x, a) == family::Exited::Closed) count_close();
  } catch (const std::exception& e) {
    family::log_failure(o, "ConTradeExeiron butterfly/condor ", e);
  }
}

}  // namespace option_engine
