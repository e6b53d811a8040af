// Bodies that the subscription and storage work replaces. Until then they keep the feed's shape:
// every thread runs until shutdown, the tick processors keep tick_queue drained (decoding the
// packets and counting them), and nothing is subscribed or stored.
#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

void OptimizedWebSocketHandler::on_open(core::ws::App&) { log->info("WebSocket connection opened"); }

void OptimizedWebSocketHandler::subscription_processor() {
  log->info("Subscription processor started");
  while (!shutdown.is_set()) {
    try {
      auto sub_request = subscription_queue.get_for(std::chrono::seconds(1));
      if (sub_request) {
        process_subscription(*sub_request);
      } else {
        check_new_scripts();
      }
    } catch (const std::exception& e) {
      log->error("Error in subscription processor: {}", e.what());
    }
  }
}

void OptimizedWebSocketHandler::process_subscription(const SubscriptionRequest&) {}
void OptimizedWebSocketHandler::check_new_scripts() {}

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
void OptimizedWebSocketHandler::setup_pipelines() {}
void OptimizedWebSocketHandler::refresh_collection_cache() {}

}  // namespace tradex_ticks
