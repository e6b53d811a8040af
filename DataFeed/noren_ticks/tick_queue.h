#pragma once
// The hand-over between the feed's message handler and its storage workers.
//
// The handler is the only producer: it offers entries with try_put() and never waits (a full
// queue drops the entry). The storage workers take entries with get_for(); an empty optional
// entry (std::nullopt) is the end marker that stop_worker_threads() puts once per worker.
//
//   TickQueue  (capacity 2000): tick records, one core::Document per tick, members in this order:
//     "tk"         the message's token text, unchanged
//     "timestamp"  core::DateTime: India wall time of intake stored as if UTC (naive local time)
//     "lp", "v", "bp1", "sp1", "bq1", "sq1"  those the message carried, values exactly as parsed
//                  (numeric text stays text, numbers stay Int32/Int64/Double)
//     The record is stored as it is, as one document of the live-database collection named by "tk".
//   PriceQueue (capacity 5000): PriceUpdate {token, fields}; fields holds, in order, only those of
//     "Price" (from "lp"), "BidPrice" ("bp1"), "AskPrice" ("sp1") the tick carried, as doubles;
//     never empty. Stored as $set of exactly those fields on LivePrice {_id: token}, upserted.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/value/value.h"

namespace noren_ticks {

// A bounded thread-safe FIFO queue.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Without waiting: false (and the item dropped) when the queue is full.
  bool try_put(T item) {
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }
  // Waits at most `timeout` for room; false when there was none.
  bool put_for(T item, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!not_full_.wait_for(lk, timeout, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }
  // Waits at most `timeout` for an entry; nullopt when none came.
  std::optional<T> get_for(std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return item;
  }
  // Empties the queue; returns how many entries were discarded.
  size_t clear() {
    size_t n;
    {
      std::lock_guard lk(mu_);
      n = items_.size();
      items_.clear();
    }
    not_full_.notify_all();
    return n;
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_, not_full_;
  std::deque<T> items_;
};

struct PriceUpdate {
  int64_t token = 0;
  core::Document fields;
};

inline constexpr size_t kTickQueueCapacity = 2000;
inline constexpr size_t kLivePriceQueueCapacity = 5000;

using TickQueue = BoundedQueue<std::optional<core::Document>>;  // nullopt: end marker
using PriceQueue = BoundedQueue<std::optional<PriceUpdate>>;    // nullopt: end marker

}  // namespace noren_ticks
