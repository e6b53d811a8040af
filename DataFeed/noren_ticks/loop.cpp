// The connection loop: run window at start, night and weekend pauses, back-off between attempts.
#include <cstdio>

#include "DataFeed/noren_ticks/feed.h"

namespace noren_ticks {

namespace {
constexpr int64_t kMicrosPerSecond = 1'000'000;
const std::string kRule(80, '=');

std::string one_decimal(double d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", d);  // ties to even on the exact value, as Python prints
  return buf;
}

// Both parts are cut, not rounded: 32,398 s gives 8 h with 3,598 s left, which prints as "8h 59m";
// anything under a minute prints as "0h 0m".
std::string hours_minutes(double s) {
  long long h = static_cast<long long>(s / 3600);
  long long m = static_cast<long long>(std::fmod(s, 3600.0) / 60);
  return std::to_string(h) + "h " + std::to_string(m) + "m";
}

// India has no daylight saving, so 24 hours later is the same wall time on the next date.
TimePoint day_later(TimePoint t, int days) { return t + std::chrono::hours(24) * days; }
}  // namespace

// The bound is 32,100 s and inclusive: 08:55:00.000000 is still night, one microsecond later is
// not. The weekday plays no part, so weekend mornings count too.
bool in_night_window(TimePoint t) { return local(t).micros_of_day <= (int64_t{8} * 3600 + 55 * 60) * kMicrosPerSecond; }

// Both ends are inclusive. Weekday times after 08:55:00 and before 08:59:58 lie in neither this
// window nor the night window. Only run_feed asks this, at the start; the loop does not test it
// again.
bool in_run_window(TimePoint t) {
  return local(t).weekday < 5 && t >= at_time_of_day(t, 8, 59, 58) && t <= at_time_of_day(t, 23, 59, 0);
}

// Waking at the run-window start (08:59:58, not 08:59:00) means a program that ends after the
// wait and is started again by the process manager finds itself inside the window.
TimePoint next_weekday_start(TimePoint now) {
  TimePoint target = at_time_of_day(now, 8, 59, 58);
  // The comparison is strict, so at exactly 08:59:58 the result is a later day. Friday 10:00 steps
  // over Saturday and Sunday to Monday 08:59:58.
  if (now < target && local(now).weekday < 5) return target;
  TimePoint next = day_later(now, 1);
  while (local(next).weekday >= 5) next = day_later(next, 1);
  return at_time_of_day(next, 8, 59, 58);
}

// Stays on the date of now, so it lies ahead only for times before 08:59:58, which the night
// window guarantees: from 08:55:00 the pause is 4 min 58 s.
TimePoint night_wake_time(TimePoint now) { return at_time_of_day(now, 8, 59, 58); }

void sleep_until_next_0855(Feed& f) {
  TimePoint now = f.clock.now();
  TimePoint wake = next_weekday_start(now);
  double s = std::max(0.0, std::chrono::duration<double>(wake - now).count());
  f.log->info("💤 Sleeping for {} until {}", hours_minutes(s),
              core::clock::format(core::clock::to_india(wake), "%Y-%m-%d %H:%M:%S"));
  // A stop request ends the pause early, and the result is ignored: the loop tests shutdown_event
  // on its next pass, and run_feed goes on to its clean-up either way.
  f.clock.sleep(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)),
                f.shutdown_event);
}

std::string backoff_after_return(LoopCounters& c) {
  // retry_count includes the attempt that just ended. Attempts 1 to 3 wait 5 s; starting from 5 s,
  // the fourth waits 7.5 s and the fifth 11.25 s, up to the 60 s cap.
  if (c.retry_count > 3) {
    c.retry_delay = std::min(c.retry_delay * 1.5, kMaxRetryDelay);
    return "⏱️  Exponential backoff: Waiting " + one_decimal(c.retry_delay) + "s before retry #" +
           std::to_string(c.retry_count + 1);
  }
  c.retry_delay = kMinRetryDelay;
  return "⏱️  Waiting " + std::to_string(static_cast<int>(c.retry_delay)) + "s before retry #" +
         std::to_string(c.retry_count + 1);
}

std::string backoff_after_error(LoopCounters& c) {
  // Grows from the first failure on, whatever retry_count is: 5 s becomes 7.5 s. A normal return
  // within the first three attempts sets it back to 5 s.
  c.retry_delay = std::min(c.retry_delay * 1.5, kMaxRetryDelay);
  return "⏱️  Error backoff: Waiting " + one_decimal(c.retry_delay) + "s before retry #" +
         std::to_string(c.retry_count + 1);
}

namespace {
std::chrono::nanoseconds seconds(double s) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}
}  // namespace

void connection_loop(Feed& f, const std::string& url, const Connector& connect, LoopCounters& c) {
  while (!f.shutdown_event.is_set()) {
    TimePoint t = f.clock.now();
    // Tested before the weekend: on Saturday at 03:00 the loop first sleeps until 08:59:58, then
    // the next pass takes the weekend branch.
    if (in_night_window(t)) {
      TimePoint now = f.clock.now();
      TimePoint wake_up_time = night_wake_time(now);
      double s = std::max(0.0, std::chrono::duration<double>(wake_up_time - now).count());
      f.log->info("🌙 NIGHT MODE ({}) - Sleeping for {} until 08:59:58 AM",
                  core::clock::format(local(t).date_time, "%H:%M:%S"), hours_minutes(s));
      f.clock.sleep(seconds(s), f.shutdown_event);
      // This is the only place the loop resets the attempt count, so it runs on across normal
      // sessions and weekend pauses until the next night pause.
      c.retry_count = 0;
      c.retry_delay = kMinRetryDelay;
      continue;
    }
    if (local(t).weekday >= 5) {
      sleep_until_next_0855(f);
      continue;
    }
    try {
      // Counted before connecting, so an attempt that throws counts as well.
      c.retry_count += 1;
      f.log->info("{}", kRule);
      if (c.retry_count == 1) f.log->info("🔌 Attempting WebSocket connection...");
      else
        f.log->info("🔄 Reconnection attempt #{} (Previous successful connections: {})", c.retry_count,
                    c.successful_connections);
      f.log->info("🔍 DIAGNOSTIC: WebSocket URL = {}", url);
      f.log->info("🔍 DIAGNOSTIC: URL type = str");
      f.log->info("🔍 DIAGNOSTIC: URL length = {}", url.size());
      f.log->info("🔍 DIAGNOSTIC: URL starts with = {}", url.substr(0, 10));
      connect(f, url);
      c.successful_connections += 1;
      f.log->info("Connection closed after normal operation. Total successful sessions: {}", c.successful_connections);
      // Computed and logged before the shutdown test, so the waiting message appears even when the
      // loop then ends. The error path logs its message only if it goes on to wait.
      f.log->info("{}", backoff_after_return(c));
      if (f.shutdown_event.is_set()) {
        f.log->info("Shutdown event detected. Exiting connection loop.");
        break;
      }
      f.clock.sleep(seconds(c.retry_delay), f.shutdown_event);
    } catch (const std::exception& e) {
      f.log->error("❌ WebSocket run error: {}", e.what());
      std::string msg = backoff_after_error(c);
      if (f.shutdown_event.is_set()) break;
      f.log->warn("{}", msg);
      f.clock.sleep(seconds(c.retry_delay), f.shutdown_event);
    }
  }
}

void run_feed(Feed& f, const std::string& url, const Connector& connect) {
  LoopCounters c;
  TimePoint start = f.clock.now();
  LocalTime l = local(start);
  std::string hms = core::clock::format(l.date_time, "%H:%M:%S");
  if (in_run_window(start)) {
    f.log->info("✅ Market hours confirmed. Starting connection loop. Day: {} (Mon=0), Time: {}", l.weekday, hms);
    connection_loop(f, url, connect, c);
    f.log->info("{}", kRule);
    f.log->info("🛑 Connection loop exited");
  } else {
    f.log->info("❌ Outside market hours or weekend. Day: {} (Mon=0), Time: {}. Not connecting.", l.weekday, hms);
    // No connection follows this wait: control falls through to the clean-up and the function
    // returns, so connecting takes a new start of the program.
    sleep_until_next_0855(f);
  }
  f.log->info("Performing final cleanup...");
  // Runs on both paths, so storage must be set even when the start test fails.
  f.storage->stop_worker_threads();
  f.log->info("✅ Application shutdown complete");
}

Connector websocket_connector(core::ws::Options base) {
  base.ping_interval = std::chrono::seconds(15);
  base.ping_timeout = std::chrono::seconds(5);
  base.ping_payload = "keepalive";
  return [base](Feed& f, const std::string& url) {
    core::ws::App::Callbacks cb;
    cb.on_open = [&f](core::ws::App& app) {
      // The signal thread holds the same mutex while it runs signal_handler, so that never
      // overlaps a callback. The mutex is not recursive: code called from a callback must not lock
      // it again.
      std::lock_guard lk(f.callback_mutex);
      on_open(f, app);
    };
    cb.on_message = [&f](core::ws::App& app, const std::string& m) {
      std::lock_guard lk(f.callback_mutex);
      // The send function refers to app by reference, so on_message must not keep it for use after
      // the connection.
      on_message(f, m, [&app](const std::string& text) { app.send(text); });
    };
    cb.on_error = [&f](core::ws::App&, const std::string& e) {
      std::lock_guard lk(f.callback_mutex);
      on_error(f, e);
    };
    cb.on_close = [&f](core::ws::App&, std::optional<int> code, std::optional<std::string> msg) {
      std::lock_guard lk(f.callback_mutex);
      on_close(f, code, msg);
    };
    auto app = std::make_shared<core::ws::App>(url, std::move(cb), base);
    f.set_ws_app(app);
    // A stop request that came before this application was published has closed the previous
    // one only: this one must not run.
    if (f.shutdown_event.is_set()) app->close();
    f.log->info("🔍 DIAGNOSTIC: WebSocketApp created = {}", app->describe());
    f.log->info("🔍 DIAGNOSTIC: ws_app.url = {}", app->url());
    // The local shared_ptr keeps the App alive for the whole run, even if the published pointer is
    // replaced.
    app->run_forever();
  };
}

}  // namespace noren_ticks
