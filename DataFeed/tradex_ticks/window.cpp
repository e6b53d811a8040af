// Events, workers, the trading window and the program's guarded steps.
#include "DataFeed/tradex_ticks/handler.h"
#include "core/log/log.h"

namespace tradex_ticks {

// Provides a flag that threads can wait on, a named thread that reports its end through such a
// flag, and the main step, which waits for trading hours, starts the feed and stops it on
// interrupt or failure. The flag is changed and tested under one mutex, so a waiter cannot miss a
// set that falls between its test and its sleep.
void Event::set() {
  {
    std::lock_guard lk(mu_);
    set_ = true;
  }
  cv_.notify_all();
}
bool Event::is_set() const {
  std::lock_guard lk(mu_);
  return set_;
}
bool Event::wait_for(std::chrono::nanoseconds d) const {
  std::unique_lock lk(mu_);
  if (d.count() <= 0) return set_;
  return cv_.wait_for(lk, d, [&] { return set_; });
}

Worker::Worker(std::string name, std::function<void()> body)
    : name_(std::move(name)), done_(std::make_shared<Event>()) {
  // The thread holds its own copy of the name and shares ownership of the done flag, so it reads
  // no member of the Worker.
  thread_ = std::thread([name = name_, done = done_, body = std::move(body)] {
    core::log::set_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      feed_logger()->error("Thread {} ended: {}", name, e.what());
    }
    done->set();
  });
}

Worker::~Worker() {
  // Blocks until body returns, so the body must have been told to end before the Worker is
  // destroyed.
  if (thread_.joinable()) thread_.join();
}

bool Worker::wait_for(std::chrono::nanoseconds d) { return done_->wait_for(d); }

bool in_trading_window(TimePoint t) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() +
                     int64_t{330} * 60 * 1'000'000;  // India time, UTC+05:30
  const int64_t day = int64_t{86'400} * 1'000'000;
  // The second modulo keeps times before 1970 in range: a remainder of -1 becomes day - 1.
  const int64_t of_day = ((us % day) + day) % day;
  if (core::clock::to_india(t).weekday >= 6) return false;  // Sunday
  const int64_t start = int64_t{(8 * 60 + 59) * 60 + 58} * 1'000'000;
  const int64_t end = int64_t{(23 * 60 + 59) * 60} * 1'000'000;
  return start <= of_day && of_day <= end;
}

int run_main(OptimizedWebSocketHandler& h) {
  try {
    if (!in_trading_window(h.clock.now())) {
      h.log->info("Outside trading hours. Waiting...");
      while (!in_trading_window(h.clock.now())) {
        if (h.clock.sleep(std::chrono::seconds(60), h.interrupted_event())) break;
      }
    }
    if (!h.interrupted()) h.start();
    if (h.interrupted()) {
      h.log->info("Received interrupt signal");
      h.stop();
    }
    return 0;
  } catch (const std::exception& e) {
    // An exception during an interrupt counts as part of the shutdown and gives exit code 0, so it
    // is not reported as a failure.
    if (h.interrupted()) {
      h.log->info("Received interrupt signal");
      h.stop();
      return 0;
    }
    h.log->error("Unexpected error: {}", h.scrub(e.what()));
    h.stop();
    return 1;  // a failure, so that the process manager starts the feed again
  }
}

}  // namespace tradex_ticks
