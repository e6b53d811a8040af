// Ladder and collar entries and leg exits.
#include "BackendExec/option_engine/ladder.h"

#include "BackendExec/option_engine/family_legs.h"
#include "BackendExec/option_engine/family_steps.h"
#include "BackendExec/option_engine/trade_document.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"

namespace option_engine::ladder {
namespace {

using family_steps::field;
using family_steps::number;

// Pointers to members, not values: plan picks a contract without needing a record, and first_entry
// reads it later through o.*slot. The three members of a slot must belong to one contract, since
// the row and the order take them together.
const Slot kOneMain{&OptionClass::OneMainStrike, &OptionClass::OneMainSymbol, &OptionClass::OneMainToken};
const Slot kOneHedge{&OptionClass::OneHedgeStrike, &OptionClass::OneHedgeSymbol, &OptionClass::OneHedgeToken};
const Slot kTwoMain{&OptionClass::TwoMainStrike, &OptionClass::TwoMainSymbol, &OptionClass::TwoMainToken};
const Slot kTwoHedge{&OptionClass::TwoHedgeStrike, &OptionClass::TwoHedgeSymbol, &OptionClass::TwoHedgeToken};
const Slot kThreeMain{&OptionClass::ThreeMainStrike, &OptionClass::ThreeMainSymbol, &OptionClass::ThreeMainToken};
const Slot kThreeHedge{&OptionClass::ThreeHedgeStrike, &OptionClass::ThreeHedgeSymbol, &OptionClass::ThreeHedgeToken};

// Indexed by leg position. The same texts are compared in leg_premium, due and closing_kind and
// stand in stored rows, so a changed spelling would leave open rows unmatched.
const char* const kHashing[] = {"First", "Second", "Third"};
const char* const kWhat[] = {"FirstTradeExeBullLS ladder/Collar", "ConTradeExeBullLS ladder/Collar"};

// Target above the basis and stop below (up), or the other way round.
Levels around(const OptionClass& o, double basis, bool up) {
  const double tv = o.Targetvalue, sv = o.SLvalue;
  // Percentage takes both settings as a share of the basis: 80 with 10 and 5 gives 88/76 upwards,
  // 200 gives 180/210 downwards. Any other strategytype takes them as points.
  if (util::is_text(o.strategytype, "Percentage")) {
    return up ? Levels{basis + (basis * tv) / 100, basis - (basis * sv) / 100}
              : Levels{basis - (basis * tv) / 100, basis + (basis * sv) / 100};
  }
  return up ? Levels{basis + tv, basis - sv} : Levels{basis - tv, basis + sv};
}

// Rounding comes last, after the percentage or points are applied, so the figures stored in the
// row and later compared by due lie on the tick.
Levels on_tick(Levels l) {
  return Levels{trade_document::round_to_tick(l.target), trade_document::round_to_tick(l.sl)};
}

// The record's current premium of a leg by its Hashing; nullptr for any other value.
const core::Value* leg_premium(const OptionClass& o, const core::Value& hashing) {
  if (util::is_text(hashing, "First")) return &o.OnePrice;
  if (util::is_text(hashing, "Second")) return &o.TwoPrice;
  if (util::is_text(hashing, "Third")) return &o.ThreePrice;
  return nullptr;
}

}  // namespace

// The word must stand unbroken: "MyShortCollarX" counts, "ShortPutCollar" does not. plan, levels,
// due and closing_kind all ask here, which keeps leg Two on one side from entry to exit.
bool two_sold(const core::Value& STG) { return util::contains(STG, "ShortCollar"); }

std::array<LegPlan, 3> plan(const core::Value& STG) {
  auto has = [&](const char* w) { return util::contains(STG, w); };
  std::array<LegPlan, 3> legs;

  // Leg One: "Put" wins over "Call"; a collar without either takes "Long" (Hedge, PE) or "Short".
  const Slot* slot = nullptr;
  std::string type;
  // Two chains in turn, the second overwriting the first: "CallPutLadder" gets OneMain CE here and
  // OneHedge PE from the next one. "Short" overrides "Long" in the same way.
  if (has("Call")) slot = &kOneMain, type = "CE";
  else if (has("Long")) slot = &kOneHedge, type = "PE";
  if (has("Put")) slot = &kOneHedge, type = "PE";
  else if (has("Short")) slot = &kOneMain, type = "CE";
  if (!slot)
    throw std::invalid_argument("STG " + util::text(STG) +
                                " names no side (Call, Put, Long or Short): leg One has no option type");
  legs[0] = LegPlan{kHashing[0], *slot, type, "BUY", "MB"};

  // Leg Two: Main slot for "Call"/"Long", else Hedge; on the underlying ("XX") without "Call"/"Put".
  const bool sold = two_sold(STG);
  // "Call" is asked before "Put" here, the reverse of leg One, so "CallPutLadder" buys a PE as leg
  // One and a CE as leg Two.
  if (has("Call") || has("Long")) legs[1] = LegPlan{kHashing[1], kTwoMain, has("Call") ? "CE" : "XX", "", ""};
  else legs[1] = LegPlan{kHashing[1], kTwoHedge, has("Put") ? "PE" : "XX", "", ""};
  // Both come from one flag: side goes into the row and kind into the order, and the two must not
  // differ.
  legs[1].side = sold ? "SELL" : "BUY";
  legs[1].kind = sold ? "MS" : "MB";

  // Leg Three: always sold; without a word of its own it takes leg Two's contract.
  if (has("Call") || has("LongCollar")) legs[2] = LegPlan{kHashing[2], kThreeMain, "CE", "SELL", "MS"};
  else if (has("Put") || has("ShortCollar")) legs[2] = LegPlan{kHashing[2], kThreeHedge, "PE", "SELL", "MS"};
  else legs[2] = LegPlan{kHashing[2], legs[1].slot, legs[1].option_type, "SELL", "MS"};
  return legs;
}

std::array<Levels, 3> levels(const OptionClass& o, double CPrice) {
  const double one = number(o.OnePrice, "OnePrice"), two = number(o.TwoPrice, "TwoPrice"),
               three = number(o.ThreePrice, "ThreePrice");
  const bool future = util::is_text(o.Targettype, "Future"), leg_vice = util::is_text(o.Targettype, "Leg vice");
  const bool addition = util::is_text(o.Targettype, "Premium Addition");
  double basis[3];
  // Premiums of 120, 80 and 150 give -50 here; added below turns the sign, so "Premium Addition"
  // works around 50.
  for (int i = 0; i < 3; ++i) basis[i] = future ? CPrice : three - (one + two);
  if (leg_vice) basis[0] = one, basis[1] = two, basis[2] = three;

  std::array<Levels, 3> out;
  // On the combined premium the levels lie around its negation: One + Two - Three.
  auto added = [&](double b) { return Levels{-b + o.Targetvalue, -b - o.SLvalue}; };
  // "Premium Addition" uses the same upward levels for all three legs and takes the settings as
  // points, whatever strategytype says. Otherwise leg One, being bought, has its target above.
  out[0] = on_tick(addition ? added(basis[0]) : around(o, basis[0], true));
  if (addition) out[1] = on_tick(added(basis[1]));
  else if (two_sold(o.STG)) out[1] = on_tick(around(o, basis[1], false));
  else if (util::contains(o.STG, "Ladder") || util::contains(o.STG, "Long") || util::contains(o.STG, "Short"))
    out[1] = on_tick(around(o, basis[1], true));
  else out[1] = out[0];
  out[2] = on_tick(addition ? added(basis[2]) : around(o, basis[2], false));
  return out;
}

// Leg, Targettype, STG and levels come from the row as recorded at entry; only the prices come
// from the record. Changed settings therefore leave the test of an open leg as it was.
bool due(const core::Document& row, const OptionClass& o, double CPrice) {
  const core::Value& hashing = field(row, "Hashing");
  const core::Value& targettype = field(row, "Targettype");
  const core::Value& stg = field(row, "STG");
  const bool addition = util::is_text(targettype, "Premium Addition");
  const bool first = util::is_text(hashing, "First"), second = util::is_text(hashing, "Second"),
             third = util::is_text(hashing, "Third");
  // "Premium Addition" puts all legs on the bought test, matching the upward levels they were
  // given at entry, so even leg Three closes when the combined premium rises above its target.
  const bool bought = addition || first || (second && !two_sold(stg));
  const bool sold = !addition && (third || (second && two_sold(stg)));
  if (!bought && !sold) return false;

  double price;
  if (util::is_text(targettype, "Future")) {
    price = CPrice;
  } else if (util::is_text(targettype, "Leg vice")) {
    const core::Value* p = leg_premium(o, hashing);
    if (!p) throw std::invalid_argument("the trade row's Hashing " + util::text(hashing) + " names no leg");
    price = number(*p, "the leg's premium");
  } else {
    // With 120, 80 and 150 this is 50. The sign is that of the levels made by added, so the two
    // must change together.
    price = number(o.OnePrice, "OnePrice") + number(o.TwoPrice, "TwoPrice") - number(o.ThreePrice, "ThreePrice");
  }
  const double target = number(field(row, "Target"), "Target"), sl = number(field(row, "SL"), "SL");
  return bought ? (price > target || price < sl) : (price < target || price > sl);
}

// The opposite of the kind plan gave the leg. Any Hashing other than "First" and "Second" is
// closed as leg Three, with a buy.
std::string closing_kind(const core::Value& row_stg, const core::Value& hashing) {
  if (util::is_text(hashing, "First")) return "MS";
  if (util::is_text(hashing, "Second")) return two_sold(row_stg) ? "MB" : "MS";
  return "MB";
}

// Works in two phases: the loop builds all three rows and order arguments, and only then does
// entry::enter send them. A leg that cannot be built thus stops the entry before the first order.
void first_entry(const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    const core::Value STG = o.STG;
    const std::array<LegPlan, 3> legs = plan(STG);
    const std::array<Levels, 3> lv = levels(o, CPrice);
    const core::Value* premiums[] = {&o.OnePrice, &o.TwoPrice, &o.ThreePrice};

    // One value for the whole entry: a leg without closed legs of its own carries the last one.
    core::Value MCPnL{int32_t{0}};
    std::string current_t = core::clock::now_datetime_text();
    std::vector<entry::Leg> entered;
    for (int i = 0; i < 3; ++i) {
      const LegPlan& leg = legs[i];
      if (i == 2) current_t = core::clock::now_datetime_text();  // leg Three starts later
      const double premium = number(*premiums[i], "the leg's premium");
      // Values the user's closed legs at the current premium: average entry 100 over 150 units
      // with a premium of 120 gives 3000. Without closed legs MCPnL keeps the previous leg's
      // value.
      if (auto closed = trade_document::closed_leg_aggregate(o, "Hashing", leg.hashing))
        MCPnL = core::Value((premium - closed->AEPrice) * closed->AQuantity);

      trade_document::Leg d;
      d.ETime = current_t;
      d.EPrice = *premiums[i];
      d.LotSize = core::Value(o.Quantity);
      d.MCPnL = MCPnL;
      d.Target = lv[i].target;
      d.SL = lv[i].sl;
      d.OptionType = leg.option_type;
      d.Strike = o.*leg.slot.strike;
      d.Token = o.*leg.slot.token;
      d.Symbol = o.*leg.slot.symbol;
      d.Spot = core::Value(CPrice);
      d.Hashing = leg.hashing;
      d.TradeType = leg.side;
      const core::Document doc = trade_document::build(o, d);
      // Token, lot size and symbol are read back from the built row, so the order and the book
      // name the same contract and quantity.
      entered.push_back({doc, family::order_args(o, doc.at("Token"), premium, doc.at("LotSize"), leg.kind,
                                                 doc.at("Symbol"), current_t, o.STG, o.Targettype, o.GroupN)});
    }
    // No session or a refusal ends the entry: the next legs would stand without this one.
    if (entry::enter(db, r, o, entered, [&](const entry::Leg& l) {
          // The leg's index is found by pointer distance. This needs entry::enter to hand over the
          // elements of entered themselves, not copies, and entered to keep the order of legs.
          return family_steps::enter_leg(db, r, o, l, std::string("leg ") + legs[&l - entered.data()].hashing);
        }))
      o.Trade += 1;
  } catch (const std::exception& e) {
    family_steps::log_failure(o, kWhat[0], e);
  }
}

void leg_exit(const core::Document& row, const Db& db, Redis& r, OptionClass& o, double CPrice) {
  try {
    // Inside the try, so a row whose fields make due throw is logged like a failed close and does
    // not stop the caller's loop over the other rows.
    if (!due(row, o, CPrice)) return;
    // The order, the report and iLT: close_leg, which books the close only once the broker took it.
    close_leg(db, row, r, o, CPrice, LegCloseOptions{false});
  } catch (const std::exception& e) {
    family_steps::log_failure(o, kWhat[1], e);
  }
}

}  // namespace option_engine::ladder
