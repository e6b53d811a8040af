#pragma once
// What the ladder continuation steps share: the side of a ladder, the tick's usable quotes, the
// open entries, the broker status poll that remembers which order record it asked about, and
// the closing of that record once its fill is booked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"

namespace scalp_engine::ladder {

// The mode of a script: paper (reports only), live market orders, or live resting orders.
struct Mode {
  bool live = false;
  bool pending = false;  // OrderType "Pending" (in either mode)
  bool live_pending() const { return live && pending; }
};
Mode mode_of(const Newscalpclass& ObjNS);

// The tick's quotes. A bid or ask of 0 (no quote) is replaced by the last price; ok is false when
// no usable price remains, and the tick is then skipped.
struct Quotes {
  double last = 0, bid = 0, ask = 0;
  bool ok = false;
};
Quotes quotes(double cprice, double BidPrice, double AskPrice);

// The script's open entries, _id included, in store order. When there are none while the record
// counts some, the count is taken from the store again (and logged once per mismatch).
std::vector<core::Document> open_entries(Newscalpclass& ObjNS);

double field(const core::Document& d, const char* name);  // a number field; throws when absent
// Sum of Quantity over the rows, truncated to a whole number.
int64_t total_quantity(const std::vector<core::Document>& rows);
using util::whole;  // a stored quantity as the whole number that goes to the broker

// _id of the order record that OrderStatus asks about for this tag (the newest open one).
std::optional<core::Value> newest_open_record(const Db& db, const Newscalpclass& ObjNS, const std::string& tag);

// The status poll of a live pending script: both tags, at most once in 30 s. CTStatus and
// CSStatus are set from the broker; the _ids of the records found filled are kept so that the
// fill is booked on exactly those records.
struct Poll {
  std::optional<core::Value> target;  // the "Target" record seen filled
  std::optional<core::Value> sl;      // the "SL" record seen filled
};
Poll poll(const Db& db, Redis& r, Newscalpclass& ObjNS);

// The quantity the order of a record was placed for (its order detail), when it can be read.
std::optional<int64_t> record_quantity(const Db& db, const std::optional<core::Value>& id);

// The booking that marks the polled order record filled (Order "Close", ExitTime current_t);
// empty without a record.
script_models::Booking close_record(const Db& db, const Newscalpclass& ObjNS, const std::optional<core::Value>& id,
                                    const std::string& current_t);

// The booking that closes the given open entries (by _id) at price; empty without entries.
script_models::Booking close_entries(const Newscalpclass& ObjNS, const std::vector<core::Document>& rows, double price,
                                     const std::string& current_t);

bool trading(const Newscalpclass& ObjNS);  // still trading (no refusal discontinued it)
void pause_200ms();

std::string now_t();                               // the current India time as stored text
int64_t repeat_count(const Newscalpclass& ObjNS);  // RepeatationCount as a whole number
using util::recount;                               // iLT taken from the store's open entries

using OrderFn = bool (*)(const Db&, Redis&, Newscalpclass&, const OrderArgs&);

// What a side of the fixed/average and entry-wise ladders decides alike: the quote that reaches
// a target, the quotes an exit and an entry are priced at, and the orders that exit, rest at a
// target, rest for the next entry and enter (with their kinds).
struct SideBase {
  bool buy;
  // Target reached: the bid at or above it (buy), the ask at or below it (sell).
  bool target_hit(const Quotes& q, double T) const { return buy ? q.bid >= T : q.ask <= T; }
  // A level below (buy) or above (sell) the entry passed, strictly: the ask below it (buy), the
  // bid above it (sell).
  bool level_passed(const Quotes& q, double L) const { return buy ? q.ask < L : q.bid > L; }
  double exit_quote(const Quotes& q) const { return buy ? q.bid : q.ask; }
  double entry_quote(const Quotes& q) const { return buy ? q.ask : q.bid; }
  OrderFn exit_fn() const { return buy ? SellMOrder : BuyMOrder; }
  const char* exit_kind() const { return buy ? "SellM" : "BuyM"; }
  OrderFn target_fn() const { return buy ? SellLOrder : BuyLOrder; }
  const char* target_kind() const { return buy ? "Sell" : "Buy"; }
  OrderFn next_fn() const { return buy ? BuyLOrder : SellLOrder; }
  const char* next_kind() const { return buy ? "Buy" : "Sell"; }
  OrderFn entry_fn() const { return buy ? BuyMOrder : SellMOrder; }
  const char* entry_kind() const { return buy ? "BuyM" : "SellM"; }
};

}  // namespace scalp_engine::ladder
