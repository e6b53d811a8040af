#pragma once
// Four-leg positions (STG contains "ShortFourLegStretegy" or "LongFourLegStretegy"): a main call
// and a main put ("Hashing" "First"), sold in a short strategy and bought in a long one, with a
// hedge call and a hedge put ("Second") on the other side. All four legs carry one target and
// one stop loss on the net premium (main call + main put - hedge call - hedge put), defined for
// Targettype "Premium Addition" only; every leg closes when the net premium crosses them.
//
// Orders go out in four blocks: a short strategy buys each hedge before it sells the main leg of
// the same option type, calls before puts; a long one orders the legs in their own order. After
// each accepted order the ordered leg's own document is inserted, so the book holds exactly the
// legs traded. A missing broker session or a refused order ends the entry there (Trade rises
// only with the fourth leg); a paper entry records the four legs in leg order. A live leg is
// closed in the report only after its closing order was accepted (close_leg).
#include <array>
#include <string>

#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::fourleg {

// A leg of the position on the record.
struct Leg {
  const char* name;         // "main call", ...
  const char* option_type;  // "CE", "PE"
  const char* hashing;      // "First" (main) or "Second" (hedge)
  core::Value OptionClass::*strike;
  core::Value OptionClass::*token;
  core::Value OptionClass::*symbol;
  core::Value OptionClass::*price;
};
// Main call, hedge call, main put, hedge put.
const std::array<Leg, 4>& legs();

// Whether STG names a short strategy (contains "Short").
bool is_short(const core::Value& STG);
// The side of leg i (0..3): a short strategy sells the main legs, a long one buys them.
std::string side(bool short_strategy, int i);
// The leg each order block (0..3) trades, and its order kind.
struct Block {
  int leg;
  const char* kind;  // "MB" or "MS"
};
const std::array<Block, 4>& blocks(bool short_strategy);

// The net premium at the record's current premiums.
double net_premium(const OptionClass& o);
// Target and stop loss on the net premium N, on the tick.
struct Levels {
  double target = 0;
  double sl = 0;
};
Levels levels(const OptionClass& o, bool short_strategy, double N);
// Whether an open row is due to close at net premium N (strict comparisons).
bool due(const core::Document& row, double N);

// The family's rows of the operation table (FirstTradeExeFourleg, ConTradeExeFourleg). Each
// catches and logs its own failures.
void first_entry(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void leg_exit(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);

}  // namespace option_engine::fourleg
