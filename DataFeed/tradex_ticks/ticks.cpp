// The tick processors and the processing of one batch of frames.
#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

// Worker loops take frames off the tick queue in batches, turn the binary ones into records
// grouped by token, and pass each batch on as one database item. The loop holds a batch until
// processing succeeds or kBatchAttempts failures in a row drop it. Text frames are handled once
// the batch's records are queued, and the counters change last, under metrics_lock.
double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void run_tick_processor(core::BoundedQueue<TickItem>& queue, const Event& shutdown,
                        const std::function<void(const std::vector<TickItem>&)>& process, spdlog::logger& log,
                        int processor_id, const Seconds& now) {
  log.info("Tick processor {} started", processor_id);
  std::vector<TickItem> batch;
  batch.reserve(kTickBatchSize);
  int failures = 0;  // of the batch held
  while (!shutdown.is_set()) {
    try {
      const double deadline = now() + kTickWindow;
      // A batch kept after a failure is topped up here before its next attempt. A wait that brings
      // nothing ends the gathering, so a few frames go out without filling the batch.
      while (batch.size() < kTickBatchSize && now() < deadline) {
        auto item = queue.get_for(kTickWait);
        if (!item) break;
        batch.push_back(std::move(*item));
      }
      if (!batch.empty()) {
        process(batch);
        batch.clear();
        failures = 0;
      }
    } catch (const std::exception& e) {
      log.error("Error in tick processor {}: {}", processor_id, e.what());
      // Handed over again, or every retry would run its triggers and queue its ticks anew.
      if (++failures >= kBatchAttempts) {
        log.error("Tick processor {} dropped a batch of {} frames after {} failed attempts", processor_id, batch.size(),
                  failures);
        batch.clear();
        failures = 0;
      }
    }
  }
}

void OptimizedWebSocketHandler::tick_processor(int processor_id) {
  run_tick_processor(
      tick_queue, shutdown, [this](const std::vector<TickItem>& b) { process_tick_batch(b); }, *log, processor_id);
}

void OptimizedWebSocketHandler::process_tick_batch(const std::vector<TickItem>& batch) {
  if (TD.load() != 1) {
    // Before STime1 the batch is discarded uncounted, since a plain return counts as success and
    // the caller clears it. Once TD is 1 the time is not checked again.
    if (clock.now() < STime1) return;
    TD = 1;
  }
  DbItem item;
  std::vector<const std::string*> control_messages;
  const TimePoint current_time = clock.now();
  for (const TickItem& entry : batch) {
    if (!entry.binary) {
      control_messages.push_back(&entry.message);
      continue;
    }
    auto record = parse_market_packet(entry.message);
    if (!record || record->empty()) continue;
    std::string key = std::to_string(record->at("Token").integer());
    record->set("_id", core::clock::naive_datetime(core::clock::to_india(entry.received)));
    auto& list = item.token_data[key];
    // The record is moved from here, so the lines below read list.back(). A token's last record in
    // the batch becomes its live update.
    list.push_back(std::move(*record));
    item.live_updates[key] = list.back();
    check_subscription_triggers(list.back());
  }
  if (!item.token_data.empty()) queue_db_item(std::move(item));
  for (const std::string* m : control_messages) handle_control_message(*m);
  std::lock_guard lk(metrics_lock);
  metrics.processed += static_cast<int64_t>(batch.size());
  metrics.last_tick_time = current_time;
}

}  // namespace tradex_ticks
