// The data watchdog and the performance monitor.
#include <cmath>

#include "DataFeed/noren_ticks/storage.h"

namespace noren_ticks {

namespace {
double epoch_seconds(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }
}  // namespace

void MongoStorage::data_watchdog() {
  auto& log = f_.log;
  log->info("🚨 Data Watchdog started");
  while (!f_.shutdown_event.is_set()) {
    f_.clock.sleep(std::chrono::seconds(WATCHDOG_INTERVAL), f_.shutdown_event);
    // The sleep is given the event too and can end early because of it, so the event is tested
    // again before a check is made.
    if (f_.shutdown_event.is_set()) return;
    // A failed check (the store unreachable, say) must not end stall detection for good.
    try {
      watchdog_check();
    } catch (const std::exception& e) {
      log->error("Watchdog check failed: {}", e.what());
    }
  }
}

void MongoStorage::watchdog_check() {
  TimePoint t = f_.clock.now();
  LocalTime l = local(t);
  const int64_t window_start = int64_t{9} * 3600 * 1'000'000;
  const int64_t window_end = (int64_t{23} * 3600 + 59 * 60) * 1'000'000;
  // Checks run Monday to Friday, 09:00:00 to 23:59:00 inclusive, with the time of day in
  // microseconds.
  if (l.weekday >= 5 || l.micros_of_day < window_start || l.micros_of_day > window_end) return;
  double last = f_.LAST_DATA_TIME.load();
  // Zero means no tick has been stamped yet, so there is no idle time to measure.
  if (last == 0) return;
  double idle = epoch_seconds(t) - last;
  if (idle <= STALL_THRESHOLD) return;
  // Asked last, since a permitted alert is recorded. A refusal also skips the close, so a lasting
  // stall forces at most one reconnect per alert period.
  if (!apply_alert_rule(f_, "DATA_STALL_ALERT")) return;  // within the alert period
  f_.log->error("🚨 DATA STALL DETECTED! No ticks for {:.0f}s. Forcing reconnect now...", idle);
  if (auto app = f_.ws_app()) {
    try {
      app->close();
    } catch (const std::exception& e) {
      f_.log->error("Watchdog close error: {}", e.what());
    }
  }
}

void MongoStorage::performance_monitor(uint64_t generation) {
  while (!pool_ended(generation)) {
    if (closing_.wait_for(options_.monitor_interval)) return;
    if (generation_.load() != generation) return;  // a later pool has its own monitor
    // Held from reading the counters to clearing them, so a drop counted by on_message in between
    // cannot be lost.
    std::lock_guard lk(f_.STATS_LOCK);
    double elapsed = epoch_seconds(f_.clock.now()) - f_.STATS.last_report_time;
    // 6000 ticks over 60 s report 100. An elapsed time of zero or below reports 0 instead of
    // dividing.
    double rate = elapsed > 0 ? static_cast<double>(f_.STATS.ticks_processed) / elapsed : 0.0;
    f_.log->info(
        "Performance Stats: Queue: {}/{}, LivePrice Queue: {}/{}, Ticks/sec: {:.0f}, Dropped: {}, Queue Full Events: "
        "{}",
        f_.TICK_QUEUE.size(), f_.TICK_QUEUE.capacity(), f_.LIVEPRICE_QUEUE.size(), f_.LIVEPRICE_QUEUE.capacity(), rate,
        f_.STATS.ticks_dropped, f_.STATS.queue_full_count);
    if (f_.STATS.liveprice_dropped > 0)
      f_.log->warn("Dropped {} live-price updates: the LivePrice queue was full", f_.STATS.liveprice_dropped);
    f_.STATS.ticks_processed = 0;
    f_.STATS.ticks_dropped = 0;
    f_.STATS.queue_full_count = 0;
    f_.STATS.liveprice_dropped = 0;
    f_.STATS.last_report_time = epoch_seconds(f_.clock.now());
  }
}

}  // namespace noren_ticks
