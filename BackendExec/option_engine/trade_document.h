#pragma once
// The option trade document: one document per opened leg in the script's trade-report collection
// (TRColl, "<STG>_<FW|LW|OTE|PAW>TradeReport"). Every option family builds its legs here, so the
// field order and the stored kinds are the same everywhere; readers (the front end, the P&L of
// the trade step, the record's restore) rely on both.
//
// The 28 fields, in order, with their stored kinds:
//    1 SN              int32 1
//    2 ETime           text "%Y.%m.%d %H:%M:%S" (Leg::ETime)
//    3 EPrice          double: float(Leg::EPrice)
//    4 ExitTime        text "" while open
//    5 ExitPrice       int32 0 while open (an exit writes a double)
//    6 MOTrade         int32 1
//    7 LotSize         int: int(Leg::LotSize), int32 when it fits, else int64
//    8 MOPnL           double 0.0 in a converted leg, int32 0 in every other
//    9 MCPnL           Leg::MCPnL as held; float() in a converted leg
//   10 Trade           text "Open"
//   11 Target          double Leg::Target (give it on the tick: round_to_tick)
//   12 SL              double Leg::SL (likewise)
//   13 Username        the record's, as held; str() in a converted leg
//   14 STG             likewise
//   15 Option Type     text "CE", "PE" or "XX" (a covered position's futures leg)
//   16 Strike price    int: int(Leg::Strike) (0 for a futures leg)
//   17 Targettype      the record's, as held; str() in a converted leg
//   18 Token           text: str(Leg::Token)
//   19 Symbol          Leg::Symbol as held; str() in a converted leg
//   20 Spot Price      Leg::Spot as held; float() in a converted leg
//      (Shifting layout: 20 EnFPrice = Leg::Spot, 21 ExFPrice int32 0; 29 fields in all)
//   21 Hashing         text Leg::Hashing: "First" main, "Second" hedge, "Third"
//   22 MainSymbol      the record's, as held; str() in a converted leg
//   23 TradeType       text "SELL" or "BUY"
//   24 GroupN          the record's, as held
//   25 Planname        the record's, as held
//   26 TradeExecution  the record's TE, as held
//   27 DeleteSignal    false
//   28 Dataid          text: str() of the record's Dataid
//
// Conversions follow the writers the stored data came from: float() takes numbers, booleans and
// decimal text; int() truncates a double toward zero and reads whole-number text only ("22000.0"
// is refused). A value that does not convert throws std::invalid_argument naming the field (never
// its value).
#include <cstdint>
#include <optional>
#include <string>

#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::trade_document {

// Where the underlying's price at entry goes.
enum class Layout {
  Spot,      // 28 fields: "Spot Price"
  Shifting,  // 29 fields: "EnFPrice" then "ExFPrice" int32 0 in its place
};

// The leg-dependent values of one document; the rest comes from the script record.
struct Leg {
  std::string ETime;
  core::Value EPrice;
  core::Value LotSize;
  core::Value MCPnL{int32_t{0}};
  double Target = 0;
  double SL = 0;
  std::string OptionType;  // "CE", "PE", "XX"
  core::Value Strike;
  core::Value Token;
  core::Value Symbol;
  core::Value Spot;  // the underlying's price at entry
  std::string Hashing = "First";
  std::string TradeType;  // "SELL" or "BUY"
  // The first leg of a straddle or shifting position converts its held values (see the table);
  // every other leg stores them as held.
  bool converted = false;
};

// The document of one leg, fields in the order above.
core::Document build(const OptionClass& o, const Leg& leg, Layout layout = Layout::Spot);

// float() and int() of a stored value (see above); name goes into the error.
double to_float(const core::Value& v, const char* name);
int64_t to_int(const core::Value& v, const char* name);
// An integer as the store keeps it: int32 when it fits, else int64.
core::Value stored_int(int64_t n);

// ---- Levels ---------------------------------------------------------------------------------

// The 0.05 tick, half to even: round(round(p / 0.05) * 0.05, 2) (as order_router::round_to_tick).
double round_to_tick(double p);

// A leg's target and stop loss around the reference price ref, on the tick. The offsets are
// ref * Targetvalue / 100 and ref * SLvalue / 100 when strategytype is "Percentage", else
// Targetvalue and SLvalue themselves. A sold leg's target lies below ref and its stop above; a
// bought leg's the other way round.
struct Levels {
  double target = 0;
  double sl = 0;
};
Levels levels(const OptionClass& o, double ref, bool sell);

// ---- Leg aggregate --------------------------------------------------------------------------

// [{$match: match}, {$group: {_id: "$Username", AEPrice: {$avg: "$EPrice"}, AQuantity: {$sum:
// "$LotSize"}}}] on the collection. Empty when nothing matched (the match always names one user,
// so there is at most one group).
struct Aggregate {
  double AEPrice = 0;
  double AQuantity = 0;
};
std::optional<Aggregate> leg_aggregate(const Collection& coll, const core::Document& match);
// The match every family starts from: Trade (open or closed), Username, Targettype and STG of
// the script (each a checked scalar); families append "Option Type" and/or "Hashing".
core::Document aggregate_match(const OptionClass& o, const std::string& trade);
// The leg aggregate of aggregate_match(o, "Close") plus {field: value}: every closed leg of the
// user's strategy over all days. Taken from the pass's figures (o.closed_legs) when they can
// answer, which read them once for every script and leg of the user's strategy; else its own.
std::optional<Aggregate> closed_leg_aggregate(const OptionClass& o, const std::string& field, const std::string& value);
// The accumulators of the leg aggregate's $group, for a pass's figures (script_models::PassGroups).
core::Document leg_accumulators();

// ---- Closing update -------------------------------------------------------------------------

// Closes the row's own document while it is still open: by its _id (rows read from the store
// always carry one), "$set" ExitPrice (double, as given: exit prices are not put on the tick),
// ExitTime and Trade "Close", plus the extra fields (e.g. ExFPrice of a shifting leg). True when
// the update matched, i.e. this call closed the leg. Store errors reach the caller.
bool close(const Collection& coll, const core::Document& row, double exit_price, const std::string& exit_time,
           const core::Document& extra = {});

}  // namespace option_engine::trade_document
