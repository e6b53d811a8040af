// The performance monitor and the token descriptions.
#include <cstdio>
#include <utility>

#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

namespace {
// A fixed-point number without decimals, rounded as printf rounds.
std::string whole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}
}  // namespace

void OptimizedWebSocketHandler::enhanced_performance_monitor() {
  // A stop cuts the pause short: the process need not wait out 30 s to end.
  while (!shutdown.is_set()) {
    if (shutdown.wait_for(kMonitorInterval)) return;
    monitor_pass();
  }
}

void OptimizedWebSocketHandler::monitor_pass() {
  std::optional<TimePoint> last_tick;
  int64_t dropped = 0, series_dropped = 0;
  {
    std::lock_guard lk(metrics_lock);
    last_tick = metrics.last_tick_time;
    dropped = std::exchange(metrics.dropped, 0);
    series_dropped = std::exchange(metrics.series_dropped, 0);
    metrics.processed = 0;
    metrics.db_writes = 0;
  }
  const size_t tick_q = tick_queue.size();
  const size_t db_q = db_queue.size();
  auto queue_line = [&](const char* text, size_t fill, size_t capacity) {
    if (static_cast<double>(fill) > static_cast<double>(capacity) * 0.8)
      log->error("🚨 CRITICAL: {} at {}/{} ({}%)", text, fill, capacity,
                 whole(static_cast<double>(fill) / static_cast<double>(capacity) * 100));
  };
  queue_line("Tick queue", tick_q, tick_queue.capacity());
  queue_line("DB queue", db_q, db_queue.capacity());
  if (last_tick) {
    const double lag = std::chrono::duration<double>(clock.now() - *last_tick).count();
    if (lag > 60) log->warn("⚠️ No ticks for {}s", whole(lag));
  }
  // Losses leave a line, once per pass with their count.
  if (dropped > 0) log->warn("Dropped {} frames since the last check: the tick queue was full", dropped);
  if (series_dropped > 0)
    log->warn(
        "Left {} ticks out of the tick series since the last check: the database writers were behind "
        "(their prices were written)",
        series_dropped);
}

void OptimizedWebSocketHandler::setup_token_metadata() {
  try {
    auto key_of = [](const ContractRow& r) {
      if (!r.token) throw std::runtime_error("token " + r.token_text + " is not a whole number");
      return std::to_string(*r.token);
    };
    // NFO's blank option type stays a missing value ("nan"), which takes the option form; BFO's
    // blanks were made empty text when the table was read.
    auto describe = [&](const ContractTable& table, bool blank_is_missing) {
      for (const ContractRow& r : table) {
        const std::string ot = blank_is_missing && r.option_type_missing ? std::string("nan") : r.option_type;
        if (!ot.empty() && ot != "XX")
          token_metadata[key_of(r)] = r.symbol + "_" + r.strike_text + "_" + ot + "_" + r.expiry;
        else token_metadata[key_of(r)] = r.symbol + "_FUT_" + r.expiry;
      }
    };
    describe(nfodata, true);
    describe(bfodata, false);
    for (const ContractRow& r : MCXdata) token_metadata[key_of(r)] = r.symbol + "_MCX_" + r.expiry;
    const std::pair<int64_t, const char*> labels[] = {{NFToken, "NIFTY_INDEX"},    {BNToken, "BANKNIFTY_INDEX"},
                                                      {FNToken, "FINNIFTY_INDEX"}, {MNToken, "MIDCPNIFTY_INDEX"},
                                                      {SSToken, "SENSEX_INDEX"},   {BKToken, "BANKEX_INDEX"},
                                                      {GoldToken, "GOLD_MCX"}};
    for (const auto& [token, label] : labels) token_metadata[std::to_string(token)] = label;
  } catch (const std::exception& e) {
    log->error("Error setting up token metadata: {}", e.what());
  }
}

std::string OptimizedWebSocketHandler::get_token_description(int64_t token) const {
  return get_token_description(std::to_string(token));
}

std::string OptimizedWebSocketHandler::get_token_description(const std::string& token) const {
  auto it = token_metadata.find(token);
  return it != token_metadata.end() ? it->second : "Token_" + token;
}

}  // namespace tradex_ticks
