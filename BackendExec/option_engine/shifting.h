#pragma once
// Shifting positions (STG contains "ShortShifting" or "LongShifting"): one call and one put leg
// ("Hashing" "First"), sold when STG contains "Short" and bought otherwise, whose target and stop
// loss are levels of the underlying's price, Targetvalue points either side of it.
//
// A leg closes when the underlying crosses its level (a call leg its Target, a put leg its SL) or
// lies more than (DepthofStrike + 1) x 100 points from the leg's own strike. The closed leg is
// then rolled: a new leg of the same option type at the at-the-money strike (steps of 100, half
// to even) of the current expiry. Once the position has been rolled DepthofStrike times in either
// option type, the next exit closes the whole position instead.
//
// The roll counters (TradeOpenCE, TradeOpenPE) count the rolls of the current position: the first
// entry sets both to 0 and each recorded roll raises its own; a record built with its position
// open (a restart) takes them once from the position's own reports. A second position of the day
// thus starts from no roll, and the limit is never jumped over.
//
// Live legs are booked only after the broker took their order: a missing session or a refused
// order ends an entry there, leaves an exiting leg open (tried again), and writes no rolled leg.
// At the roll limit the other leg is ordered first; until it is closed the script keeps closing
// it on every visit.
#include <cstdint>

#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::shifting {

// Target and stop loss of a leg opened at the underlying's price, on the tick.
struct Levels {
  double target = 0;
  double sl = 0;
};
Levels levels(bool sell, double price, double Targetvalue);

// Which exit case holds for an open row at the underlying's price (1-4 the levels, 5-6 the
// strike distance; the first that holds), or 0.
int exit_case(const core::Value& STG, const core::Value& option_type, double target, double sl, double price,
              double strike, int64_t DepthofStrike);

// The at-the-money strike of the roll.
int64_t atm_strike(double underlying);

// The rolls of the script's current position, by option type, from its reports in the store: the
// position starts with the last report entered when every earlier report of the script had closed
// (an exit in the same second counts as before); each leg of one option type after its first is
// a roll.
struct Rolls {
  int64_t ce = 0;
  int64_t pe = 0;
};
Rolls position_rolls(const OptionClass& o);
// The roll limit: either counter has reached DepthofStrike.
bool at_limit(const Rolls& rolls, int64_t DepthofStrike);

// The family's rows of the operation table (FirstTradeExeDelta, ConTradeExeDelta). Each catches
// and logs its own failures.
void first_entry(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void leg_exit(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);

}  // namespace option_engine::shifting
