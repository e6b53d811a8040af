#pragma once
// What the ladder continuation steps share: the side of a ladder, the tick's usable quotes, the
// open entries, the broker status poll that remembers which order record it asked about, and
// the closing of that record once its fill is booked.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BackendExec/scalp_engine/scalp_engine.h"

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
// A stored quantity as the whole number that goes to the broker.
int64_t whole(double q);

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

// Marks the polled order record filled (Order "Close", ExitTime current_t).
void close_record(const Db& db, const Newscalpclass& ObjNS, const std::optional<core::Value>& id,
                  const std::string& current_t);

// The trade-report update that closes one entry, or the given entries, at price.
void close_entries(const Newscalpclass& ObjNS, const std::vector<core::Document>& rows, double price,
                   const std::string& current_t);

bool trading(const Newscalpclass& ObjNS);  // still trading (no refusal discontinued it)
void pause_200ms();

}  // namespace scalp_engine::ladder
