#pragma once
// A bounded first-in first-out queue, safe for several producers and consumers at once. Producers
// choose per put whether to drop (try_put), wait (put) or wait a while (put_for); consumers take
// with a time limit, one item (get_for) or what is there up to a number (get_many_for).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace core {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Without waiting: false (the item is dropped) when the queue is full.
  bool try_put(T item) {
    {
      std::lock_guard lk(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    not_empty_.notify_one();
    return true;
  }
  // Waits for as long as the queue is full.
  void put(T item) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
  }
  // Waits at most `timeout` for room; false (the item is dropped) when there was none.
  bool put_for(T item, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    if (!not_full_.wait_for(lk, timeout, [&] { return items_.size() < capacity_; })) return false;
    items_.push_back(std::move(item));
    lk.unlock();
    not_empty_.notify_one();
    return true;
  }
  // Waits at most `timeout` for an item; nullopt when none came.
  std::optional<T> get_for(std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, timeout, [&] { return !items_.empty(); })) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return item;
  }
  // Waits at most `timeout` for an item, then takes up to `max` of those there, in order; empty
  // when none came. One lock for many items: consumers keep up with bursts.
  std::vector<T> get_many_for(size_t max, std::chrono::nanoseconds timeout) {
    std::vector<T> out;
    std::unique_lock lk(mu_);
    if (!not_empty_.wait_for(lk, timeout, [&] { return !items_.empty(); })) return out;
    const size_t n = std::min(max, items_.size());
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    lk.unlock();
    not_full_.notify_all();
    return out;
  }
  // Drops every entry; returns how many there were.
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

}  // namespace core
