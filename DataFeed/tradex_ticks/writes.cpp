// The database writers, their flush into the tick collections and LivePrice, and the collection
// cache.
#include <algorithm>
#include <cctype>
#include <climits>
#include <unordered_map>

#include "DataFeed/tradex_ticks/handler.h"

namespace tradex_ticks {

// Carries ticks and newest prices from the processors to the store. queue_db_item puts items on a
// bounded queue, run_db_worker gathers them into batches, and flush_db_batch merges a batch by
// token, then writes LivePrice and after it the tick collections. When the queue is full, the
// prices wait in pending_prices for the next flush. The workers share that map, the queued_records
// count and the cache of known collections; the map and the cache each have their own lock. What
// is added to queued_records on queueing must be taken off again when the batch is released.
int64_t order_key(const core::Document& record) {
  const core::Value* id = record.get("_id");
  return id && id->is_datetime() ? id->as_datetime().ms : INT64_MIN;
}

void OptimizedWebSocketHandler::queue_db_item(DbItem item) {
  const auto n = static_cast<int64_t>(record_count(item));
  if (queued_records.load() + n <= kQueuedRecordLimit && db_queue.size() < db_queue.capacity()) {
    // Counted before the put, because a worker may take, write and release the item at once, and
    // its subtraction must not come ahead of this addition. The count also covers batches that
    // workers hold in their buffers, not just those still in the queue.
    queued_records += n;
    db_queue.put(std::move(item));
    return;
  }
  // The writers are behind the store: memory stays bounded by leaving these ticks out of the
  // series, and no token loses its newest price, which the next flush of any writer takes.
  int64_t ticks = 0;
  for (const auto& [key, records] : item.token_data) ticks += static_cast<int64_t>(records.size());
  {
    std::lock_guard lk(pending_prices_lock);
    for (auto& [key, record] : item.live_updates) {
      auto it = pending_prices.find(key);
      if (it == pending_prices.end()) {
        pending_prices.emplace(key, std::move(record));
      } else if (order_key(record) >= order_key(it->second)) {
        it->second = std::move(record);
      }
    }
  }
  std::lock_guard lk(metrics_lock);
  metrics.series_dropped += ticks;
}

// Counts series records and live updates alike: three ticks of one token plus its live update make
// 4. Queueing and releasing both use this measure, which is what brings queued_records back to
// where it was.
size_t record_count(const DbItem& item) {
  size_t n = item.live_updates.size();
  for (const auto& [key, records] : item.token_data) n += records.size();
  return n;
}

// A throw leaves the buffer and last_flush untouched, so the batch is tried again on a later pass,
// together with whatever was taken from the queue meanwhile. Once kBatchAttempts failures have
// come without a successful flush between them, the batch is given up, so that one bad batch
// cannot hold the worker for good.
void run_db_worker(core::BoundedQueue<DbItem>& queue, const Event& shutdown,
                   const std::function<void(const std::vector<DbItem>&)>& flush, spdlog::logger& log, int worker_id,
                   const Seconds& now, const DbWorkerHooks& hooks) {
  std::vector<DbItem> batch_buffer;
  double last_flush = now();
  int failures = 0;  // of the buffer held
  // The hook has to run before the clear, since it counts the records still in the buffer. Dropped
  // batches pass through here as well; otherwise their share of queued_records would stay and
  // queue_db_item would turn away more and more items.
  auto release = [&] {
    if (hooks.release) hooks.release(batch_buffer);
    batch_buffer.clear();
  };
  while (!shutdown.is_set()) {
    try {
      if (auto item = queue.get_for(kDbWait)) batch_buffer.push_back(std::move(*item));
      // The time condition also holds for an empty buffer when prices are pending: the flush
      // collects those itself, so they reach LivePrice even if no further item is queued.
      if (batch_buffer.size() >= kDbFlushItems ||
          (now() - last_flush > kDbFlushAfter && (!batch_buffer.empty() || (hooks.pending && hooks.pending())))) {
        flush(batch_buffer);
        release();
        failures = 0;
        last_flush = now();
      }
    } catch (const std::exception& e) {
      log.error("Error in DB worker {}: {}", worker_id, e.what());
      // Offered again, or every retry would insert its ticks anew.
      if (++failures >= kBatchAttempts) {
        size_t ticks = 0;
        for (const auto& item : batch_buffer)
          for (const auto& [key, records] : item.token_data) ticks += records.size();
        log.error("DB worker {} dropped {} queued batches ({} ticks) after {} failed writes", worker_id,
                  batch_buffer.size(), ticks, failures);
        release();
        failures = 0;
        last_flush = now();
      }
    }
  }
}

void OptimizedWebSocketHandler::db_worker(int worker_id) {
  const core::mongo::Database worker_dblp = dblp;
  const core::mongo::Database worker_db = db;
  DbWorkerHooks hooks;
  hooks.release = [this](const std::vector<DbItem>& b) {
    int64_t n = 0;
    for (const DbItem& item : b) n += static_cast<int64_t>(record_count(item));
    queued_records -= n;
  };
  hooks.pending = [this] {
    std::lock_guard lk(pending_prices_lock);
    return !pending_prices.empty();
  };
  noren_broker::GroupWriters writers("db_writer_" + std::to_string(worker_id), kSeriesWritersPerDbWorker);
  run_db_worker(
      db_queue, shutdown, [&](const std::vector<DbItem>& b) { flush_db_batch(b, worker_dblp, worker_db, &writers); },
      *log, worker_id, steady_seconds, hooks);
}

bool says_exists(const std::string& error_text) {
  std::string lower = error_text;
  // Goes through unsigned char because tolower is undefined for the negative values that bytes
  // outside ASCII can have as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("already exists") != std::string::npos || lower.find("namespace exists") != std::string::npos;
}

core::Document prepare_live_update(const core::Document& data) {
  // A price of 0 is no quote (a contract not traded yet, an empty side of the book): it is left
  // out, so that LivePrice keeps the last real one; a last price of 0 takes the mid of the book
  // as a missing one does.
  auto quote = [&](const char* key) -> std::optional<double> {
    const core::Value* v = data.get(key);
    if (!v) return std::nullopt;
    const double price = v->number();
    return price != 0 ? std::optional<double>(price) : std::nullopt;
  };
  const auto ltp = quote("LTP"), bid = quote("BuyDepths"), ask = quote("SellDepths");
  core::Document out;
  // With LTP 0, bid 100 and ask 101 the Price is 100.5. With ask 0 as well there is no mid, and
  // only BidPrice is given. If all three are missing or 0 the result is empty, and
  // write_live_prices skips the token.
  if (ltp) {
    out.append("Price", *ltp);
  } else if (bid && ask && *bid > 0 && *ask > 0) {
    out.append("Price", (*bid + *ask) * 0.5);
  }
  if (bid) out.append("BidPrice", *bid);
  if (ask) out.append("AskPrice", *ask);
  return out;
}

// The merged lists hold pointers into batch_buffer and pending, so both must stay alive and
// unchanged until the two writes at the end have returned.
void OptimizedWebSocketHandler::flush_db_batch(const std::vector<DbItem>& batch_buffer,
                                               const core::mongo::Database& dblp_, const core::mongo::Database& db_,
                                               noren_broker::GroupWriters* writers) {
  // Merge: tokens in order of first appearance; the newest record of each token by _id (items of
  // different processors arrive in any order), a later item winning a tie.
  TokenRecords all_token_data;
  std::unordered_map<std::string, size_t> slot;
  std::vector<std::pair<std::string, const core::Document*>> all_live_updates;
  std::unordered_map<std::string, size_t> live_slot;
  // Prices of batches that were not queued come first: a newer record of the items replaces them.
  std::map<std::string, core::Document> pending;
  {
    std::lock_guard lk(pending_prices_lock);
    // The swap empties the shared map in one step, so each waiting price is taken by one worker
    // only, and the lock is not held during the store calls.
    pending.swap(pending_prices);
  }
  for (const auto& [key, record] : pending) {
    live_slot.emplace(key, all_live_updates.size());
    all_live_updates.emplace_back(key, &record);
  }
  for (const DbItem& item : batch_buffer) {
    for (const auto& [key, records] : item.token_data) {
      // The map keeps positions, not pointers, because all_token_data may move its elements as it
      // grows. Items for tokens A, B, A get slots 0, 1, 0, and the records of the third are
      // appended to those of the first.
      auto [it, fresh] = slot.try_emplace(key, all_token_data.size());
      if (fresh) all_token_data.emplace_back(key, std::vector<const core::Document*>{});
      for (const auto& r : records) all_token_data[it->second].second.push_back(&r);
    }
    for (const auto& [key, record] : item.live_updates) {
      auto [it, fresh] = live_slot.try_emplace(key, all_live_updates.size());
      if (fresh) {
        all_live_updates.emplace_back(key, &record);
      } else if (order_key(record) >= order_key(*all_live_updates[it->second].second)) {
        all_live_updates[it->second].second = &record;
      }
    }
  }
  // Store failures in the price write are caught and logged inside it, so the tick series is still
  // written afterwards.
  write_live_prices(all_live_updates, db_);
  write_tick_series(all_token_data, dblp_, writers);
}

void OptimizedWebSocketHandler::write_live_prices(
    const std::vector<std::pair<std::string, const core::Document*>>& newest, const core::mongo::Database& db_) {
  struct Op {
    int64_t token;
    int64_t key;
    core::Document fields;
  };
  std::vector<Op> ops;
  ops.reserve(newest.size());
  for (const auto& [key, record] : newest) {
    core::Document fields = prepare_live_update(*record);
    if (!fields.empty()) ops.push_back(Op{record->at("Token").integer(), order_key(*record), std::move(fields)});
  }
  if (ops.empty()) return;
  try {
    int64_t total_modified = 0, total_upserted = 0;
    // Held over all chunks, so that comparing with newer, executing the bulk and noting the result
    // with written form one unit among the workers. Without it an older price could be stored over
    // a newer one.
    auto flushing = price_order.lock_flush();
    core::mongo::Collection live_price = db_.collection("LivePrice");
    for (size_t start = 0, chunk = 0; start < ops.size(); start += kLivePriceChunk, chunk++) {
      const size_t end = std::min(ops.size(), start + kLivePriceChunk);
      core::mongo::Bulk bulk = live_price.bulk(false);
      // Remembers which ops went into this bulk and with which fields, since newer may have
      // dropped some of them; only these may be marked as written.
      std::vector<std::pair<size_t, core::Document>> sent;
      for (size_t i = start; i < end; i++) {
        core::Document fields = price_order.newer(ops[i].token, ops[i].fields, ops[i].key);
        if (fields.empty()) continue;  // a newer price of the token is already written
        sent.emplace_back(i, fields);
        bulk.update_one(core::Document{{"_id", noren_broker::live_price_id(ops[i].token)}},
                        core::Document{{"$set", std::move(fields)}}, true);
      }
      if (on_live_price_chunk) on_live_price_chunk(chunk);
      if (bulk.empty()) continue;
      core::mongo::BulkResult res = bulk.execute();
      // Marked only after execute has returned. If it throws, the chunk stays unmarked, and a
      // price that was not confirmed does not hold back later ones.
      for (const auto& [i, fields] : sent) price_order.written(ops[i].token, fields, ops[i].key);
      if (on_live_prices_written) {
        std::vector<std::pair<int64_t, int64_t>> written;
        for (const auto& [i, fields] : sent) written.emplace_back(ops[i].token, ops[i].key);
        on_live_prices_written(written);
      }
      total_modified += res.modified;
      total_upserted += res.upserted;
    }
    std::lock_guard lk(metrics_lock);
    metrics.db_writes += total_modified + total_upserted;
  } catch (const std::exception& e) {
    log->error("Error updating {} live prices: {}", ops.size(), e.what());
  }
}

void OptimizedWebSocketHandler::write_tick_series(const TokenRecords& all_token_data,
                                                  const core::mongo::Database& dblp_,
                                                  noren_broker::GroupWriters* writers) {
  if (!writers) {
    for (const auto& [token, records] : all_token_data) write_token_series(token, records, dblp_);
    return;
  }
  writers->hand(all_token_data.size(),
                [&](size_t i) { write_token_series(all_token_data[i].first, all_token_data[i].second, dblp_); });
  // The jobs refer to all_token_data and to records owned by the caller's batch, so this must not
  // return while one of them is still running.
  writers->wait_idle();
}

// Store errors end in the log here and are not passed on, so run_db_worker regards the batch as
// written and does not insert the ticks of the other tokens a second time.
void OptimizedWebSocketHandler::write_token_series(const std::string& token,
                                                   const std::vector<const core::Document*>& records,
                                                   const core::mongo::Database& dblp_) {
  try {
    std::optional<std::string> time_field;
    {
      // The lock covers just the lookup, not the store calls that follow. Two threads can
      // therefore both miss the same token; the one that creates second lands in the branch for an
      // existing collection.
      std::lock_guard lk(collection_cache_lock);
      auto it = known_collections.find(token);
      if (it != known_collections.end()) time_field = it->second;
    }
    if (!time_field) {
      try {
        dblp_.create_collection(token, core::Document{{"timeseries", core::Document{{"timeField", kTimeField}}}});
        time_field = kTimeField;
      } catch (const std::exception& e) {
        if (!says_exists(e.what())) {
          log->error("Error creating collection {}: {}", token, e.what());
          // Nothing is cached on this path, so the next batch with this token tries the creation
          // again.
          return;
        }
        log->debug("Collection {} already exists - updating cache", token);
        // Made by the views, by another writer or by the other feed: which shape it has decides
        // whether our ticks belong in it.
        time_field = noren_broker::time_field_of(dblp_, token);
      }
      std::lock_guard lk(collection_cache_lock);
      known_collections[token] = *time_field;
    }
    if (!time_field->empty() && *time_field != kTimeField) {
      bool first;
      {
        std::lock_guard lk(collection_cache_lock);
        // insert reports true only for a token not yet in the set, so the warning comes once per
        // token although each of its batches is skipped.
        first = foreign_logged.insert(token).second;
      }
      if (first)
        log->warn("Ticks of token {} are not stored: its collection keeps ticks by time field {}, not {}", token,
                  *time_field, kTimeField);
      return;
    }
    // Tested after the creation step, so a token without records still gets its collection.
    if (records.empty()) return;
    std::vector<core::Document> docs;
    docs.reserve(records.size());
    for (const core::Document* r : records) docs.push_back(*r);
    try {
      dblp_.collection(token).insert_many(docs, false);
    } catch (const core::mongo::BulkWriteError& e) {
      // If the store lists single errors, those are counted; if it lists none, the whole batch is.
      // Of 100 ticks with 3 listed errors, 3 count as refused.
      auto n = static_cast<int64_t>(e.write_errors().empty() ? docs.size() : e.write_errors().size());
      if (int64_t report = refusals.refused(token, n))
        log->error("Store refused {} ticks for token {}: {}", report, token,
                   e.write_errors().empty() ? std::string(e.what()) : e.write_errors().front().message);
    } catch (const core::mongo::OperationFailure& e) {
      if (int64_t report = refusals.refused(token, static_cast<int64_t>(docs.size())))
        log->error("Store refused {} ticks for token {}: {}", report, token, e.what());
    }
  } catch (const std::exception& e) {
    log->error("Error inserting {} ticks for token {}: {}", records.size(), token, e.what());
  }
}

void OptimizedWebSocketHandler::refresh_collection_cache() {
  try {
    // Read before the lock is taken, so writers are not held up by the query, and a failure leaves
    // the old cache in place. An entry added between the read and the swap may be lost, which
    // costs its token one more creation attempt before it is cached again.
    auto fresh = noren_broker::collection_time_fields(dblp);
    std::lock_guard lk(collection_cache_lock);
    known_collections.swap(fresh);
  } catch (const std::exception& e) {
    log->error("Error refreshing collection cache: {}", e.what());
  }
}

void OptimizedWebSocketHandler::periodic_cache_refresh() {
  while (!shutdown.is_set()) {
    // Returns true as soon as shutdown is set, so stopping does not wait out the interval. The
    // first refresh comes one full interval after the start.
    if (shutdown.wait_for(kCacheRefreshInterval)) return;
    refresh_collection_cache();
  }
}

}  // namespace tradex_ticks
