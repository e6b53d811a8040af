#pragma once
// The hand-over between the feed's message handler and its storage workers.
//
// The handler is the only producer: it offers entries with try_put() and never waits (a full
// queue drops the entry). The storage workers take what is there in one go (get_many_for); an
// empty optional entry (std::nullopt) is the end marker that stop_worker_threads() puts once per
// worker.
//
//   TickQueue  (capacity 2000): tick records, one core::Document per tick, members in this order:
//     "tk"         the message's token text, unchanged
//     "timestamp"  core::DateTime: India wall time of intake stored as if UTC (naive local time)
//     "lp", "v", "bp1", "sp1", "bq1", "sq1"  those the message carried, values exactly as parsed
//                  (numeric text stays text, numbers stay Int32/Int64/Double)
//     The record is stored as it is, as one document of the live-database collection named by "tk".
//   PriceQueue (capacity 5000): PriceUpdate {token, fields}; fields holds, in order, only those of
//     "Price" (from "lp"), "BidPrice" ("bp1"), "AskPrice" ("sp1") the tick carried with a value
//     other than 0, as doubles; never empty. Stored as $set of exactly those fields on LivePrice
//     {_id: token}, upserted. An update the full queue refuses is counted and reported by the
//     monitor.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/queue/bounded_queue.h"
#include "core/value/value.h"

namespace noren_ticks {

using core::BoundedQueue;

struct PriceUpdate {
  int64_t token = 0;
  core::Document fields;
};

inline constexpr size_t kTickQueueCapacity = 2000;
inline constexpr size_t kLivePriceQueueCapacity = 5000;

using TickQueue = BoundedQueue<std::optional<core::Document>>;  // nullopt: end marker
using PriceQueue = BoundedQueue<std::optional<PriceUpdate>>;    // nullopt: end marker

}  // namespace noren_ticks
