#pragma once
// Helpers of the feed's tests: India wall times, a clock that moves only when told (pauses move it
// and return at once), a capture of log lines, and the feed's settings for the TradeX stand-in.
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "DataFeed/tradex_ticks/handler.h"
#include "peers/tradex_api/tradex_api.h"

namespace tradex_ticks::testing {

// Settings that log in to the stand-in started with options o (its credentials, ports and CA)
// and read the contract masters from masters_dir.
inline Settings stand_in_settings(const peers::tradex_api::ServerOptions& o, const peers::tradex_api::Server& server,
                                  const std::filesystem::path& masters_dir) {
  Settings s;
  s.host = "127.0.0.1";
  s.user = o.user;
  s.appkey = o.app_key;
  s.secretkey = o.secret_key;
  s.rest_port = server.rest_port();
  s.ws_port = server.ws_port();
  s.ca_file = o.pki.ca_cert.string();
  s.login_timeout = std::chrono::seconds(3);
  s.masters_dir = masters_dir.string();
  return s;
}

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
  bool sleep(std::chrono::nanoseconds d, const Event& wake) override {
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      sleeps_.push_back(std::chrono::duration<double>(d).count());
      t_ += std::chrono::duration_cast<TimePoint::duration>(d);
      hook = on_sleep;
    }
    if (hook) hook();
    return wake.is_set();
  }
  void set(TimePoint t) {
    std::lock_guard lk(mu_);
    t_ = t;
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

// Collects "<LEVEL> <message>" lines of a logger (the feed's by default) while it lives.
class LogCapture {
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> lines;
    std::mutex lines_mu;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lk(lines_mu);
      lines.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                      std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}
  };

 public:
  explicit LogCapture(std::shared_ptr<spdlog::logger> log = feed_logger())
      : log_(std::move(log)), sink_(std::make_shared<Sink>()) {
    log_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& s = log_->sinks();
    s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
  }
  // Lines as "info Authentication successful", "error ...".
  std::vector<std::string> lines() const {
    std::lock_guard lk(sink_->lines_mu);
    return sink_->lines;
  }
  bool contains(const std::string& part) const { return count(part) > 0; }
  size_t count(const std::string& part) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }
  std::string text() const {
    std::string t;
    for (const auto& l : lines()) t += l + "\n";
    return t;
  }

 private:
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tradex_ticks::testing
