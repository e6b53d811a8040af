// Connection events (open, close, error), the interrupt sequence and the rate-limited alerts.
#include <iostream>

#include "DataFeed/noren_ticks/feed.h"
#include "core/py/py.h"

namespace noren_ticks {

// Rate-limits alerts per type through records in the store, so the limit also holds across
// restarts. A true result means that a new record was written and the caller may send its alert.
bool apply_alert_rule(Feed& f, const std::string& type) {
  TimePoint t = f.clock.now();
  int64_t current_time = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  core::mongo::FindOptions opts;
  // Each alert adds a record instead of updating one, so the highest _id is taken as the latest.
  opts.sort = core::Document{{"_id", -1}};
  auto coll = f.db.collection("SystemFlags");
  auto record = coll.find_one(core::Document{{"type", type}}, opts);
  // Without a usable record the last time counts as 0, which lets the first alert through.
  int64_t last = 0;
  if (record) {
    if (const core::Value* v = record->get("last_alert_time"); v && v->is_number()) last = v->integer();
  }
  // Exactly 900 seconds is still too soon: after an alert at 1000, 1900 is refused and 1901
  // passes.
  if (current_time - last <= 900) return false;
  core::Value stored_time(current_time);
  if (current_time <= INT32_MAX) stored_time = core::Value(static_cast<int32_t>(current_time));
  coll.insert_one(core::Document{{"type", type},
                                 {"last_alert_time", stored_time},
                                 {"last_alert_datetime", core::clock::naive_datetime(core::clock::to_india(t))}});
  return true;
}

void on_open(Feed& f, core::ws::App& ws) {
  f.log->info("WebSocket connection opened.");
  TimePoint t = f.clock.now();
  LocalTime l = local(t);
  // 8 h 45 min is 31,500 s, or 31,500,000,000 microseconds; the 64-bit factor keeps the product
  // from overflowing an int.
  const int64_t restricted_end = (int64_t{8} * 3600 + 45 * 60) * 1'000'000;  // 08:45:00, included
  bool is_restricted = l.micros_of_day <= restricted_end;
  bool is_weekend = l.weekday >= 5;
  std::cout << "Time check: restricted=" << (is_restricted ? "True" : "False")
            << ", weekend=" << (is_weekend ? "True" : "False") << ", time=" << time_text(t) << std::endl;
  // Leaves before any worker is started or the connect message is sent.
  if (is_restricted || is_weekend) {
    f.log->warn("⏹ RESTRICTED TIME {}! Closing WebSocket immediately.", time_text(t));
    ws.close();
    return;
  }
  // Cleared before the workers start, so they do not meet a stop flag left set from earlier.
  f.STOP_THREADS.clear();
  f.storage->start_worker_threads(5, 3);
  // Sent last, so the workers are already started when the server answers.
  ws.send(connect_message(f));
  f.log->info("Sent init payload");
}

void on_close(Feed& f, std::optional<int> code, std::optional<std::string> msg) {
  std::cout << "warning massage  " << std::endl;
  f.log->warn("### WebSocket closed ### Code: {}, Message: {}, Time: {}", code ? std::to_string(*code) : "None",
              msg ? *msg : "None", datetime_text(f.clock.now()));
  // The result is not used: a close leaves its record in the store but sends no mail.
  apply_alert_rule(f, "WS_CLOSE_ALERT");
  // A missing code becomes 0, which has its own case below.
  int c = code.value_or(0);
  switch (c) {
    case 1000:
      f.log->warn("Code 1000: Normal Closure - Server initiated close (Should not occur with ping_interval fix)");
      break;
    case 1001:
      f.log->warn("Code 1001: Going Away - Server shutdown");
      break;
    case 1006:
      f.log->error("Code 1006: Abnormal Closure - Network issue or timeout");
      break;
    case 1008:
      f.log->error("Code 1008: Policy Violation");
      break;
    case 1011:
      f.log->error("Code 1011: Server Error");
      break;
    case 0:
      f.log->warn("No close code received - likely idle timeout or network drop");
      break;
    default:
      f.log->warn("Close code: {}", c);
      break;
  }
  // Logged before the workers are stopped, to show the backlog as it stood at the close.
  f.log->info("Queue states at close - TICK_QUEUE: {}/{}, LIVEPRICE_QUEUE: {}/{}", f.TICK_QUEUE.size(),
              f.TICK_QUEUE.capacity(), f.LIVEPRICE_QUEUE.size(), f.LIVEPRICE_QUEUE.capacity());
  f.storage->stop_worker_threads();
  f.log->info("on_close completed - main loop will handle reconnection");
}

void on_error(Feed& f, const std::string& error) { f.log->error("WebSocket Error: {}", error); }

void signal_handler(Feed& f, int signum) {
  f.log->info("Received interrupt signal. Shutting down gracefully...");
  // The alert is best effort: a store that cannot be reached must not keep the feed running.
  try {
    // Mail is started only when the rule lets the alert through, so repeated interrupts within 15
    // minutes send one.
    if (apply_alert_rule(f, "Feed Interrupted")) {
      f.broker.mail_thread_start();
      std::cout << "📧 Mail thread started in background" << std::endl;
    }
  } catch (const std::exception& e) {
    f.log->error("Interrupt alert could not be recorded: {}", e.what());
  }
  // Set before the socket is closed, so code that reacts to the close can already see that a
  // shutdown is wanted.
  f.shutdown_event.set();
  // There may be no connection at this moment, hence the null check.
  if (auto app = f.ws_app()) app->close();
  // on_close makes the same call, so one shutdown can reach it twice.
  f.storage->stop_worker_threads();
}

}  // namespace noren_ticks
