#pragma once
// Ladders and collars (STG contains "Ladder" or "Collar"): three legs One, Two, Three ("Hashing"
// "First", "Second", "Third") opened in one entry and closed one by one at their own target or
// stop loss, on the leg's premium ("Leg vice"), the underlying ("Future") or the combined premium
// One + Two - Three (any other Targettype, e.g. "Premium Addition").
//
// Sides. Leg One is always bought and leg Three sold. Leg Two is sold only when STG contains
// "ShortCollar", bought otherwise; that one test decides its recorded TradeType, its order, the
// direction of its target and its exit test, so the book, the broker and the P&L agree. Leg One
// is closed with a sell for every ladder and collar, leg Two with the opposite of its side, leg
// Three with a buy: one closing order per leg.
//
// Live legs: a leg is recorded only after its order was accepted; a missing broker session or a
// refused order ends the entry there (Trade rises only with leg Three). A live leg is closed in
// the report only after its closing order was accepted (close_leg); without a session it stays
// open and is tried again.
#include <array>
#include <string>

#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::ladder {

// The contract slot of a leg on the record.
struct Slot {
  core::Value OptionClass::*strike;
  core::Value OptionClass::*symbol;
  core::Value OptionClass::*token;
};
// One leg as the entry opens it.
struct LegPlan {
  const char* hashing;  // "First", "Second", "Third"
  Slot slot;
  std::string option_type;  // "CE", "PE" or "XX" (leg Two on the underlying)
  std::string side;         // "BUY" or "SELL", recorded and ordered
  std::string kind;         // "MB" or "MS"
};
// The three legs by the words of STG. Throws std::invalid_argument when STG holds none of
// "Call", "Put", "Long" and "Short" (leg One has no contract).
std::array<LegPlan, 3> plan(const core::Value& STG);

// Whether leg Two is sold (STG contains "ShortCollar").
bool two_sold(const core::Value& STG);

// Target and stop loss of the three legs, on the tick, from the record's settings and premiums
// (OnePrice, TwoPrice, ThreePrice) and the underlying's price.
struct Levels {
  double target = 0;
  double sl = 0;
};
std::array<Levels, 3> levels(const OptionClass& o, double CPrice);

// Whether an open row is due to close at the record's premiums and the underlying's price (strict
// comparisons: a level reached exactly does not close).
bool due(const core::Document& row, const OptionClass& o, double CPrice);

// The closing order kind of a row's leg: "MS" for leg One and a bought leg Two, "MB" for a sold
// leg Two and leg Three.
std::string closing_kind(const core::Value& row_stg, const core::Value& hashing);

// The family's rows of the operation table (FirstTradeExeBullLS, ConTradeExeBullLS). Each catches
// and logs its own failures.
void first_entry(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void leg_exit(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);

}  // namespace option_engine::ladder
