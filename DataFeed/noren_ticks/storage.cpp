// Storage worker pools: start and stop, the live-price and time-series workers and their flushes.
#include "DataFeed/noren_ticks/storage.h"

#include <dirent.h>

#include <climits>
#include <cmath>

#include "core/log/log.h"
#include "core/py/py.h"

namespace noren_ticks {

namespace {
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point t) { return std::chrono::duration<double>(Steady::now() - t).count(); }

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

// Threads of this process, from /proc/self/task.
size_t live_thread_count() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') n++;
    closedir(d);
  }
  return n;
}

// Only takes while entries are there: a timed wait on an empty queue is never needed.
template <class V>
void drop_markers(BoundedQueue<std::optional<V>>& q) {
  std::vector<V> keep;
  while (q.size() > 0) {
    auto e = q.get_for(std::chrono::milliseconds(1));
    if (!e) break;
    if (*e) keep.push_back(std::move(**e));
  }
  for (auto& e : keep) q.try_put(std::move(e));
}

std::string tick_token_text(const core::Document& tick) {
  const core::Value& tk = tick.at("tk");
  if (tk.is_string()) return tk.as_string();
  return core::py::str(tk);
}
}  // namespace

MongoStorage::MongoStorage(Feed& f, StorageOptions options)
    : f_(f), options_(std::move(options)), Lcollection(f.db.collection("LivePrice").with_journal(false)) {}

MongoStorage::~MongoStorage() {
  try {
    stop_worker_threads();
  } catch (...) {
  }
  closing_.set();
  generation_++;
  std::vector<Worker> rest;
  {
    std::lock_guard lk(others_mu_);
    rest.swap(others_);
  }
  for (auto& w : rest)
    if (w.thread.joinable()) w.thread.join();
}

bool MongoStorage::pool_ended(uint64_t generation) const {
  return f_.STOP_THREADS.is_set() || generation_.load() != generation;
}

bool MongoStorage::Tally::past_deadline() const {
  int64_t d = deadline_ns.load();
  return d != 0 && Steady::now().time_since_epoch().count() >= d;
}

MongoStorage::Worker MongoStorage::spawn(std::string name, std::function<void(Tally&)> body, bool ticks) {
  Worker w;
  w.name = name;
  w.done = std::make_shared<Event>();
  w.tally = std::make_shared<Tally>();
  w.tally->ticks = ticks;
  w.thread = std::thread([name, body = std::move(body), done = w.done, tally = w.tally] {
    core::log::set_thread_name(name);
    try {
      body(*tally);
    } catch (const std::exception& e) {
      feed_logger()->error("{} ended: {}", name, e.what());
    }
    done->set();
  });
  return w;
}

void MongoStorage::reap_finished() {
  std::lock_guard lk(others_mu_);
  for (auto it = others_.begin(); it != others_.end();) {
    if (it->done->is_set()) {
      it->thread.join();
      it = others_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t MongoStorage::stragglers() {
  reap_finished();
  std::lock_guard lk(others_mu_);
  size_t n = 0;
  for (auto& w : others_)
    if (w.tally && !w.done->is_set()) n++;
  return n;
}

std::pair<int64_t, int64_t> MongoStorage::unstored() {
  int64_t ticks = 0, prices = 0;
  auto add = [&](const Worker& w) {
    if (!w.tally || w.done->is_set()) return;
    (w.tally->ticks ? ticks : prices) += w.tally->held.load();
  };
  {
    // Not pool_mu_: a stop holds it while it waits for the workers.
    std::lock_guard lk(others_mu_);
    for (auto& w : others_) add(w);
  }
  std::unique_lock pool(pool_mu_, std::try_to_lock);
  if (pool.owns_lock()) {
    for (auto& w : TIMESERIES_WORKERS) add(w);
    for (auto& w : LIVEPRICE_WORKERS) add(w);
  }
  return {ticks, prices};
}

size_t MongoStorage::timeseries_workers() const {
  std::lock_guard lk(pool_mu_);
  return TIMESERIES_WORKERS.size();
}
size_t MongoStorage::liveprice_workers() const {
  std::lock_guard lk(pool_mu_);
  return LIVEPRICE_WORKERS.size();
}

void MongoStorage::start_worker_threads(int num_timeseries_workers, int num_liveprice_workers) {
  std::lock_guard pool(pool_mu_);
  auto& log = f_.log;
  if (!TIMESERIES_WORKERS.empty() || !LIVEPRICE_WORKERS.empty()) {
    log->warn("Workers already exist! TimeSeries: {}, LivePrice: {}. Skipping worker creation to prevent memory leak.",
              TIMESERIES_WORKERS.size(), LIVEPRICE_WORKERS.size());
    return;
  }
  reap_finished();
  // Stop markers that no worker of the last pool took (it saw the flag first) would end this
  // pool's workers: take them out, keeping the queued entries in order.
  drop_markers(f_.TICK_QUEUE);
  drop_markers(f_.LIVEPRICE_QUEUE);
  f_.STOP_THREADS.clear();
  const uint64_t gen = generation_.load();
  log->info("Creating {} time-series workers...", num_timeseries_workers);
  for (int i = 0; i < num_timeseries_workers; i++) {
    std::string name = "TimeSeriesWorker-" + std::to_string(i);
    TIMESERIES_WORKERS.push_back(spawn(name, [this, gen](Tally& t) { timeseries_batch_processor(gen, t); }));
    log->info("Started {}", name);
  }
  log->info("Creating {} live-price workers...", num_liveprice_workers);
  for (int i = 0; i < num_liveprice_workers; i++) {
    std::string name = "LivePriceWorker-" + std::to_string(i);
    LIVEPRICE_WORKERS.push_back(spawn(name, [this, gen](Tally& t) { liveprice_batch_processor(gen, t); }, false));
    log->info("Started {}", name);
  }
  {
    Worker m = spawn("PerformanceMonitor", [this, gen](Tally&) { performance_monitor(gen); });
    m.tally.reset();  // holds nothing
    std::lock_guard lk(others_mu_);
    others_.push_back(std::move(m));
  }
  log->info("Started PerformanceMonitor");
  log->info("✅ All workers started successfully. Total: {} threads",
            TIMESERIES_WORKERS.size() + LIVEPRICE_WORKERS.size() + 1);
}

void MongoStorage::stop_worker_threads() {
  std::lock_guard pool(pool_mu_);
  auto& log = f_.log;
  log->info("Stopping worker threads...");
  // The last flush has a limit, so that a store that does not answer cannot hold the stop.
  const auto stop_start = Steady::now();
  const int64_t flush_end = (stop_start + options_.final_flush).time_since_epoch().count();
  for (auto* pool_of : {&TIMESERIES_WORKERS, &LIVEPRICE_WORKERS})
    for (auto& w : *pool_of) w.tally->deadline_ns.store(flush_end);
  f_.STOP_THREADS.set();
  size_t ticks = f_.TICK_QUEUE.clear();
  size_t prices = f_.LIVEPRICE_QUEUE.clear();
  if (ticks > 0 || prices > 0)
    log->warn("Cleared pending data: {} ticks, {} live-price updates", ticks, prices);
  for (size_t i = 0; i < TIMESERIES_WORKERS.size(); i++)
    f_.TICK_QUEUE.put_for(std::nullopt, std::chrono::seconds(1));
  for (size_t i = 0; i < LIVEPRICE_WORKERS.size(); i++)
    f_.LIVEPRICE_QUEUE.put_for(std::nullopt, std::chrono::seconds(1));
  std::vector<Worker> all;
  for (auto& w : TIMESERIES_WORKERS) all.push_back(std::move(w));
  for (auto& w : LIVEPRICE_WORKERS) all.push_back(std::move(w));
  TIMESERIES_WORKERS.clear();
  LIVEPRICE_WORKERS.clear();
  // One limit for all of them, not one each.
  const auto join_end = stop_start + options_.join_timeout;
  int64_t dropped_ticks = 0, dropped_prices = 0;
  for (auto& w : all) {
    auto left = std::max(join_end - Steady::now(), Steady::duration::zero());
    if (w.done->wait_for(left)) {
      w.thread.join();
      (w.tally->ticks ? dropped_ticks : dropped_prices) += w.tally->dropped.load();
    } else {
      log->warn("{} did not stop gracefully within {}s", w.name,
                std::chrono::duration_cast<std::chrono::seconds>(options_.join_timeout).count());
      // Still waiting on the store: what it holds counts as dropped (a write already sent may
      // yet land).
      (w.tally->ticks ? dropped_ticks : dropped_prices) += w.tally->dropped.load() + w.tally->held.load();
      std::lock_guard lk(others_mu_);
      others_.push_back(std::move(w));  // it ends at its next turn: its pool is over
    }
  }
  if (dropped_ticks > 0 || dropped_prices > 0)
    log->warn("Dropped at the stop: {} ticks and {} live-price updates the store did not take within {:g}s",
              dropped_ticks, dropped_prices, std::chrono::duration<double>(options_.final_flush).count());
  // The pool is over: its stragglers and its monitor end at their next turn.
  generation_++;
  f_.STOP_THREADS.clear();
  log->info("All worker threads stopped. Remaining threads: {}", live_thread_count());
}

// ---- Live-price workers ----

void MongoStorage::liveprice_batch_processor(uint64_t generation, Tally& tally) {
  const std::string thread_name = core::log::thread_name();
  std::unordered_map<int64_t, PendingPrice> live_price_updates;
  auto last_flush_time = Steady::now();
  auto& log = f_.log;

  auto flush_liveprice = [&] {
    if (live_price_updates.empty()) return;
    tally.held.store(static_cast<int64_t>(live_price_updates.size()));
    {
      std::lock_guard flush_lk(flush_mu_);
      core::mongo::Bulk bulk = Lcollection.bulk(false);
      std::vector<PriceUpdate> written;
      written.reserve(live_price_updates.size());
      {
        std::lock_guard lk(claims_mu_);
        for (auto& [token, p] : live_price_updates) {
          // Only the fields of which no newer value was taken elsewhere.
          const auto& newest = newest_seq_[token];
          core::Document fields;
          for (const auto& [name, value] : p.fields) {
            auto it = newest.find(name);
            if (it == newest.end() || it->second == p.seq[name]) fields.append(name, value);
          }
          if (fields.empty()) continue;
          // An integer _id as the other writers store it: 32 bits when the token fits.
          core::Value id = token >= INT32_MIN && token <= INT32_MAX ? core::Value(static_cast<int32_t>(token))
                                                                    : core::Value(token);
          if (options_.on_liveprice_written) written.push_back(PriceUpdate{token, fields});
          bulk.update_one(core::Document{{"_id", id}}, core::Document{{"$set", std::move(fields)}}, true);
        }
      }
      try {
        bulk.execute();
        if (options_.on_liveprice_written && !written.empty()) options_.on_liveprice_written(written);
      } catch (const std::exception& e) {
        log->error("{} - LivePrice bulk update error: {}", thread_name, e.what());
      }
    }
    live_price_updates.clear();
    tally.held.store(0);
    last_flush_time = Steady::now();
  };

  log->info("{} started for LivePrice processing", thread_name);
  while (!pool_ended(generation)) {
    try {
      double since_flush = seconds_since(last_flush_time);
      auto deadline = Steady::now() + ms(BATCH_TIMEOUT);
      std::optional<std::optional<PriceUpdate>> item;
      uint64_t seq = 0;
      {
        std::unique_lock take(take_mu_, std::defer_lock);
        if (take.try_lock_until(deadline)) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
          item = f_.LIVEPRICE_QUEUE.get_for(std::max(left, std::chrono::milliseconds(0)));
          if (item && *item) {
            std::lock_guard lk(claims_mu_);
            seq = ++next_seq_;
            auto& newest = newest_seq_[(*item)->token];
            for (const auto& field : (*item)->fields) newest[field.first] = seq;
          }
        }
      }
      if (item && !*item) break;  // stop marker
      if (item) {
        PriceUpdate& u = **item;
        // A newer update of a held token replaces the fields it carries and keeps the others.
        PendingPrice& held = live_price_updates[u.token];
        for (auto& field : u.fields) {
          held.fields.set(field.first, std::move(field.second));
          held.seq[field.first] = seq;
        }
        if (live_price_updates.size() >= LIVEPRICE_BATCH_SIZE || since_flush >= BATCH_TIMEOUT) flush_liveprice();
      } else if (!live_price_updates.empty()) {
        flush_liveprice();
      }
    } catch (const std::exception& e) {
      log->error("{} - Unexpected error: {}", thread_name, e.what());
    }
  }
  if (tally.past_deadline()) {
    tally.dropped += static_cast<int64_t>(live_price_updates.size());
    live_price_updates.clear();
  }
  flush_liveprice();
  log->info("{} stopped", thread_name);
}

// ---- Time-series workers ----

void MongoStorage::timeseries_batch_processor(uint64_t generation, Tally& tally) {
  const std::string thread_name = core::log::thread_name();
  std::vector<std::pair<std::string, std::vector<core::Document>>> batch_data;  // first-entry order
  std::unordered_map<std::string, size_t> slot;
  size_t total_ticks_in_batch = 0;
  auto last_flush_time = Steady::now();
  auto& log = f_.log;

  auto flush_batches = [&] {
    if (batch_data.empty()) return;
    auto start = Steady::now();
    int64_t stored = 0;
    for (auto& [token, docs] : batch_data) {
      if (docs.empty()) continue;
      const auto n = static_cast<int64_t>(docs.size());
      if (tally.past_deadline()) {  // a stop's limit has passed: the rest is dropped
        tally.dropped += n;
        tally.held -= n;
        continue;
      }
      try {
        if (!f_.dblp) throw std::runtime_error("no live database");
        f_.dblp->collection(token).insert_many(docs, false);
        stored += static_cast<int64_t>(docs.size());
      } catch (const core::mongo::OperationFailure& e) {
        // Refused by the store (a collection of the other feed's shape refuses every tick): one
        // line a minute per token, with what it refused since the last one.
        const auto* bulk = dynamic_cast<const core::mongo::BulkWriteError*>(&e);
        const bool per_tick = bulk && !bulk->write_errors().empty();
        const int64_t refused = per_tick ? static_cast<int64_t>(bulk->write_errors().size()) : n;
        if (int64_t report = refusals_.refused(token, refused))
          log->error("{} - Batch insert error for token {}: {} ticks refused: {}", thread_name, token, report,
                     per_tick ? bulk->write_errors().front().message : std::string(e.what()));
      } catch (const std::exception& e) {
        log->error("{} - Batch insert error for token {}: {}", thread_name, token, e.what());
      }
      tally.held -= n;
    }
    {
      std::lock_guard lk(f_.STATS_LOCK);
      f_.STATS.ticks_processed += stored;
    }
    double flush_time = seconds_since(start);
    if (flush_time > 1.0)
      log->warn("{} - Slow flush detected: {:.2f}s for {} ticks", thread_name, flush_time, total_ticks_in_batch);
    batch_data.clear();
    slot.clear();
    total_ticks_in_batch = 0;
    last_flush_time = Steady::now();
  };

  log->info("{} started for time-series processing", thread_name);
  while (!pool_ended(generation)) {
    try {
      double since_flush = seconds_since(last_flush_time);
      size_t places = TIMESERIES_BATCH_SIZE - std::min(total_ticks_in_batch, TIMESERIES_BATCH_SIZE);
      double wait = places < 1000 ? std::min(0.1, BATCH_TIMEOUT) : BATCH_TIMEOUT;
      auto item = f_.TICK_QUEUE.get_for(ms(wait));
      if (item && !*item) break;  // stop marker
      if (item) {
        core::Document& tick = **item;
        std::string token = tick_token_text(tick);
        auto [it, fresh] = slot.try_emplace(token, batch_data.size());
        if (fresh) batch_data.emplace_back(token, std::vector<core::Document>{});
        batch_data[it->second].second.push_back(std::move(tick));
        total_ticks_in_batch++;
        tally.held++;
        if (total_ticks_in_batch >= TIMESERIES_BATCH_SIZE || since_flush >= BATCH_TIMEOUT) flush_batches();
      } else if (total_ticks_in_batch > 0) {
        flush_batches();
      }
    } catch (const std::exception& e) {
      log->error("{} - Unexpected error: {}", thread_name, e.what());
    }
  }
  flush_batches();
  log->info("{} stopped", thread_name);
}

}  // namespace noren_ticks
