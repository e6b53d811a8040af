// Bodies that the storage work replaces. Until then they keep the feed's shape: every thread runs
// until shutdown, the tick processors keep tick_queue drained (decoding the packets and counting
// them), and nothing is stored.
#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

void OptimizedWebSocketHandler::enhanced_performance_monitor() {
  while (!shutdown.wait_for(std::chrono::seconds(30))) {
  }
}

void OptimizedWebSocketHandler::db_worker(int) {
  while (!shutdown.wait_for(std::chrono::milliseconds(500))) {
  }
}

void OptimizedWebSocketHandler::tick_processor(int processor_id) {
  log->info("Tick processor {} started", processor_id);
  while (!shutdown.is_set()) {
    auto item = tick_queue.get_for(std::chrono::milliseconds(10));
    if (!item) continue;
    if (item->binary && !parse_market_packet(item->message)) continue;
    std::lock_guard lk(metrics_lock);
    metrics.processed++;
    metrics.last_tick_time = clock.now();
  }
}

void OptimizedWebSocketHandler::setup_token_metadata() {}
void OptimizedWebSocketHandler::refresh_collection_cache() {}

}  // namespace tradex_ticks
