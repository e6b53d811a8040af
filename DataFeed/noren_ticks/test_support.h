#pragma once
// Helpers of the feed's tests: a clock that only moves when told (pauses move it and return at
// once), a capture of the feed's log lines, India wall times.
#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string>
#include <vector>

#include "DataFeed/noren_ticks/feed.h"

namespace noren_ticks::testing {

inline TimePoint india(int y, int mo, int d, int h, int mi, int s, int us = 0) {
  return core::clock::from_india(y, mo, d, h, mi, s) + std::chrono::microseconds(us);
}

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint t) : t_(t) {}
  TimePoint now() override {
    std::lock_guard lk(mu_);
    return t_;
  }
  // Records the requested length in seconds, even for zero or negative pauses, but only a positive
  // one moves the time. A pause of 1.5 s adds 1.5 to sleeps() and puts now() 1.5 s ahead. The
  // result tells whether stop is set, including when the hook has just set it.
  bool sleep(std::chrono::nanoseconds d, const Event& stop) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(std::chrono::duration<double>(d).count());
      if (d.count() > 0) t_ += std::chrono::duration_cast<TimePoint::duration>(d);
      hook = on_sleep;
    }
    // Called after the lock is released, because the mutex is not recursive: a hook that calls
    // now(), set() or advance() would otherwise deadlock.
    if (hook) hook();
    return stop.is_set();
  }
  void set(TimePoint t) {
    std::lock_guard lk(mu_);
    t_ = t;
  }
  // Moves the time without adding to sleeps() or running the hook.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lk(mu_);
    t_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }
  std::vector<double> sleeps() const {
    std::lock_guard lk(mu_);
    return sleeps_;
  }
  std::function<void()> on_sleep;  // runs after each pause (set before the clock is shared)

 private:
  mutable std::mutex mu_;
  TimePoint t_;
  std::vector<double> sleeps_;
};

// Collects the messages of the feed's log while it lives.
class LogCapture {
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    // The base class locks its own mutex around sink_it_, but readers outside the sink cannot take
    // that one, so the lines have their own.
    std::mutex lines_mu;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lk(lines_mu);
      // The payload is a view valid only during this call, hence the copy. It is the bare message,
      // without time or level prefix.
      lines.emplace_back(msg.level, std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };

 public:
  // The level drops to debug so that debug lines are captured too. The logger's sink list is
  // changed without a lock, so create and destroy the capture while no other thread is logging.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    feed_logger()->sinks().push_back(sink_);
    feed_logger()->set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& s = feed_logger()->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    // Sets info outright rather than the level found at construction.
    feed_logger()->set_level(spdlog::level::info);
  }
  std::vector<std::string> messages() const {
    std::lock_guard lk(sink_->lines_mu);
    std::vector<std::string> out;
    for (auto& [l, m] : sink_->lines) out.push_back(m);
    return out;
  }
  bool contains(const std::string& text) const {
    for (auto& m : messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts messages, not occurrences: one line holding the text twice adds 1.
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (auto& m : messages()) n += m.find(text) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard lk(sink_->lines_mu);
    sink_->lines.clear();
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// A broker that records what was asked and answers as told.
class FakeBroker : public Broker {
 public:
  core::Document session{{"sessionID", "SESSION-1"}};
  core::Document invalid{{"stat", "Not_Ok"}};
  core::Document created{{"stat", "Ok"}};
  std::vector<std::string> downloads;
  std::function<void(const std::string&)> download;  // what get_contract_master does
  int mails = 0;
  core::Document get_session(const std::string&, const std::string&) override { return session; }
  core::Document invalid_sess(const std::string&, const std::string&) override { return invalid; }
  core::Document createSession(const std::string&, const std::string&) override { return created; }
  void Aliceblue(const std::string&, const std::string&) override {}
  void get_contract_master(const std::string& exchange) override {
    downloads.push_back(exchange);
    // Left empty, the hook is skipped and the call is only recorded. A hook that throws stands for
    // a failed download, with the exchange already in downloads.
    if (download) download(exchange);
  }
  void mail_thread_start() override { mails++; }
};

}  // namespace noren_ticks::testing
