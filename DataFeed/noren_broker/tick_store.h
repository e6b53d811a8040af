#pragma once
// What both feeds' storage shares: the LivePrice _id, the order of LivePrice writes across
// parallel writers, the shape (time field) of existing tick collections, the report of ticks
// the store refused, and the helper threads that write a batch's tokens side by side.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace noren_broker {

// The LivePrice _id of a token as every writer and reader stores it: the integer, 32 bits when it
// fits.
core::Value live_price_id(int64_t token);

// The newest order key written to LivePrice per token and field, for writers that run in
// parallel. A flush holds the lock of lock_flush() from choosing its fields until its write has
// been answered, so that the order of the keys is the order the store applies them in.
class PriceOrder {
 public:
  std::unique_lock<std::mutex> lock_flush() { return std::unique_lock(flush_mu_); }
  // The fields of `fields` whose last written value is older than key (all of them for a token
  // never written).
  core::Document newer(int64_t token, const core::Document& fields, int64_t key) const;
  // The fields were written with key (a key never moves backwards).
  void written(int64_t token, const core::Document& fields, int64_t key);

 private:
  mutable std::mutex mu_;
  std::unordered_map<int64_t, std::unordered_map<std::string, int64_t>> newest_;
  std::mutex flush_mu_;
};

// The time field of an existing time-series collection; "" for any other kind or a missing name.
// Throws when the listing fails.
std::string time_field_of(const core::mongo::Database& dblp, const std::string& name);
// Every collection and view of the database with its time field ("" for a plain collection or a
// view), in one listing. Throws when the listing fails.
std::map<std::string, std::string> collection_time_fields(const core::mongo::Database& dblp);

// Ticks the store refused, reported at most once per period and token with the count refused
// since the last report.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::chrono::seconds period = std::chrono::seconds(60)) : period_(period) {}
  // Notes n refused ticks of token; the count to report (these and those held back since the last
  // report) when a report is due, else 0.
  int64_t refused(const std::string& token, int64_t n, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    Clock::time_point last{};
    bool reported = false;
    int64_t held = 0;
  };
  const std::chrono::seconds period_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

// A writer's helper threads for the tokens of one batch: each insert into a token's collection is
// a round trip to the store, so several go at once, each thread taking the next token until all
// are written. One batch at a time: the owner hands a batch over and goes on, or waits for it.
class GroupWriters {
 public:
  // Writes group i of the batch in hand (its failures are its own to log); runs on a helper.
  using Write = std::function<void(size_t group)>;
  // Threads named "<name>.<j>", j from 0.
  GroupWriters(const std::string& name, int threads);
  ~GroupWriters();  // waits for the batch in hand, then ends the threads
  GroupWriters(const GroupWriters&) = delete;
  GroupWriters& operator=(const GroupWriters&) = delete;

  // Hands over a batch of `groups` groups; the writers must be idle. `done` runs on the helper that
  // finished the last group, before the writers count as idle again.
  void hand(size_t groups, Write write, std::function<void()> done = {});
  bool busy();
  void wait_idle();

 private:
  void run();

  std::mutex mu_;
  std::condition_variable work_, idle_;
  Write write_;  // guarded by mu_, as the fields below
  std::function<void()> done_;
  size_t groups_ = 0, next_ = 0, finished_ = 0;
  bool in_hand_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace noren_broker
