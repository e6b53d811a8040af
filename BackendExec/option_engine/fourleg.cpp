// Four-leg entries and leg exits.
#include "BackendExec/option_engine/fourleg.h"

#include "BackendExec/option_engine/family_legs.h"
#include "BackendExec/option_engine/family_steps.h"
#include "BackendExec/option_engine/trade_document.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"

namespace option_engine::fourleg {
namespace {

using family_steps::field;
using family_steps::number;

// These names are part of the logged text and also go to the failure throttle, so entry and exit
// failures of one script are counted apart.
const char* const kFirst = "FirstTradeExe FourLegStretegy";
const char* const kCont = "ConTradeExe FourLegStretegy";

// The record's premium of a row's leg by its option type and Hashing; nullptr for another pair.
const core::Value* leg_premium(const OptionClass& o, const core::Document& row) {
  // A row without either field throws here; nullptr is left for a row that has both but matches
  // none of the four legs.
  const core::Value& type = field(row, "Option Type");
  const core::Value& hashing = field(row, "Hashing");
  for (const Leg& l : legs())
    if (util::is_text(type, l.option_type) && util::is_text(hashing, l.hashing)) return &(o.*l.price);
  return nullptr;
}

}  // namespace

// The order is relied on elsewhere: blocks names legs by index, side takes even indexes as main
// legs, and a paper entry writes its rows in this sequence. Moving an entry means changing those
// too.
const std::array<Leg, 4>& legs() {
  static const std::array<Leg, 4> l{{
      {"main call", "CE", "First", &OptionClass::MainCEStrike, &OptionClass::MainCEToken, &OptionClass::MainCESymbol,
       &OptionClass::MainCEPrice},
      {"hedge call", "CE", "Second", &OptionClass::HedgeCEStrike, &OptionClass::HedgeCEToken,
       &OptionClass::HedgeCESymbol, &OptionClass::HedgeCEPrice},
      {"main put", "PE", "First", &OptionClass::MainPEStrike, &OptionClass::MainPEToken, &OptionClass::MainPESymbol,
       &OptionClass::MainPEPrice},
      {"hedge put", "PE", "Second", &OptionClass::HedgePEStrike, &OptionClass::HedgePEToken,
       &OptionClass::HedgePESymbol, &OptionClass::HedgePEPrice},
  }};
  return l;
}

bool is_short(const core::Value& STG) { return util::contains(STG, "Short"); }

// The comparison is true for a main leg of a short strategy and for a hedge of a long one, the two
// cases that sell. For side(true, 1), main is false, so the hedge call is a BUY.
std::string side(bool short_strategy, int i) {
  const bool main = i % 2 == 0;
  return main == short_strategy ? "SELL" : "BUY";
}

// The order takes its kind from here while the row takes its TradeType from side, so the two must
// agree: in shorts leg 1 is "MB", and side(true, 1) is "BUY".
const std::array<Block, 4>& blocks(bool short_strategy) {
  static const std::array<Block, 4> shorts{{{1, "MB"}, {0, "MS"}, {3, "MB"}, {2, "MS"}}};
  static const std::array<Block, 4> longs{{{0, "MB"}, {1, "MS"}, {2, "MB"}, {3, "MS"}}};
  return short_strategy ? shorts : longs;
}

double net_premium(const OptionClass& o) {
  return number(o.MainCEPrice, "MainCEPrice") + number(o.MainPEPrice, "MainPEPrice") -
         number(o.HedgeCEPrice, "HedgeCEPrice") - number(o.HedgePEPrice, "HedgePEPrice");
}

Levels levels(const OptionClass& o, bool short_strategy, double N) {
  const double tv = o.Targetvalue, sv = o.SLvalue;
  const bool pct = util::is_text(o.strategytype, "Percentage");
  // With N 120, target value 10 and SL value 20, a percentage gives a long strategy 132 and 96,
  // and a short one 108 and 144. Any strategytype other than "Percentage" counts as points: 130
  // and 100, or 110 and 140.
  const double up = pct ? N + N * tv / 100 : N + tv, down_sl = pct ? N - N * sv / 100 : N - sv;
  const double down = pct ? N - N * tv / 100 : N - tv, up_sl = pct ? N + N * sv / 100 : N + sv;
  const Levels raw = short_strategy ? Levels{down, up_sl} : Levels{up, down_sl};
  return Levels{trade_document::round_to_tick(raw.target), trade_document::round_to_tick(raw.sl)};
}

// A short position gains as N falls, so its target lies below its stop. With target 90 and SL 130,
// 89.95 and 130.05 are due, but 90 and 130 are not. An STG with neither word is never due.
bool due(const core::Document& row, double N) {
  const double target = number(field(row, "Target"), "Target"), sl = number(field(row, "SL"), "SL");
  const core::Value& stg = field(row, "STG");
  if ((N < target || N > sl) && util::contains(stg, "Short")) return true;
  return (N > target || N < sl) && util::contains(stg, "Long");
}

// All four legs are built before entry::enter is called. A premium that is not a number, even in
// the last leg, therefore throws before the first order is sent.
void first_entry(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    if (!util::is_text(o.Targettype, "Premium Addition"))
      throw std::invalid_argument("the net premium is defined only for Targettype \"Premium Addition\", not " +
                                  util::text(o.Targettype));
    const bool short_strategy = is_short(o.STG);
    const bool live = util::is_text(o.TE, "Live Trade");
    const Levels lv = levels(o, short_strategy, net_premium(o));

    // Lives outside the loop, so a leg without open rows stores the value of the leg before it,
    // and 0 until a first match is found.
    core::Value MCPnL{int32_t{0}};
    std::string clock = core::clock::now_datetime_text();
    std::vector<entry::Leg> entered;
    std::vector<std::string> names;
    for (int k = 0; k < 4; ++k) {
      const Block& block = blocks(short_strategy)[k];
      // Live: the document of the leg this block orders; paper: the legs in their own order.
      const int i = live ? block.leg : k;
      const Leg& leg = legs()[i];
      const double premium = number(o.*leg.price, "the leg's premium");
      // The rows of this entry are not in the book yet, so they cannot enter their own average.
      core::Document match = trade_document::aggregate_match(o, "Open");
      match.append("Option Type", leg.option_type);
      match.append("Hashing", leg.hashing);
      // The sign follows the strategy, not the side of the single leg. An average entry of 120, a
      // premium of 100 and a quantity of 10 give 200 for a short strategy and -200 for a long one.
      if (auto held = trade_document::leg_aggregate(o.TRColl, match))
        MCPnL = core::Value(short_strategy ? (held->AEPrice - premium) * held->AQuantity
                                           : (premium - held->AEPrice) * held->AQuantity);

      trade_document::Leg d;
      d.ETime = clock;
      d.EPrice = o.*leg.price;
      d.LotSize = core::Value(o.Quantity);
      d.MCPnL = MCPnL;
      d.Target = lv.target;
      d.SL = lv.sl;
      d.OptionType = leg.option_type;
      d.Strike = o.*leg.strike;
      d.Token = o.*leg.token;
      d.Symbol = o.*leg.symbol;
      d.Spot = core::Value(CPrice);
      d.Hashing = leg.hashing;
      d.TradeType = side(short_strategy, i);
      const core::Document doc = trade_document::build(o, d);
      // Moving the clock only after the row is built gives each later leg the previous block's
      // order time as its ETime. The first leg uses one reading for both its row and its order.
      if (k > 0) clock = core::clock::now_datetime_text();  // this block's order, the next leg's entry

      entered.push_back({doc, family::order_args(o, o.*leg.token, premium, core::Value(o.Quantity), block.kind,
                                                 o.*leg.symbol, clock, o.STG, o.Targettype, o.GroupN)});
      names.push_back(std::string("the ") + leg.name);
    }
    // No session or a refusal ends the entry: a main leg sold without its hedge is naked.
    if (entry::enter(db, r, o, entered, [&](const entry::Leg& l) {
          // The name is found by the leg's position inside entered, so this needs entry::enter to
          // pass the vector's own elements; a copy would give a meaningless index.
          return family_steps::enter_leg(db, r, o, l, names[&l - entered.data()]);
        }))
      o.Trade += 1;
  } catch (const std::exception& e) {
    family_steps::log_failure(o, kFirst, e);
  }
}

// Judges one row at a time. The position closes as a whole because its rows carry the same Target
// and SL and are compared with the same net premium.
void leg_exit(const core::Document& row, const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    if (!due(row, net_premium(o))) return;
    // The premium itself is not used, only whether the leg is known. Since this follows the due
    // test, an unknown leg stays silent until a level is crossed; it then throws before close_leg
    // and remains open.
    if (!leg_premium(o, row))
      throw std::invalid_argument("the trade row's Option Type and Hashing name no leg of the position");
    close_leg(db, row, r, o, CPrice, LegCloseOptions{false});
  } catch (const std::exception& e) {
    family_steps::log_failure(o, kCont, e);
  }
}

}  // namespace option_engine::fourleg
