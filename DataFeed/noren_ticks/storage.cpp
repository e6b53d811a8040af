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

MongoStorage::Worker MongoStorage::spawn(std::string name, std::function<void(Tally&)> body, bool ticks,
                                         std::shared_ptr<Tally> tally) {
  Worker w;
  w.name = name;
  w.done = std::make_shared<Event>();
  w.tally = tally ? std::move(tally) : std::make_shared<Tally>();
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
  // Every shard is there before the first worker runs: any worker may fill any of them.
  auto shards = std::make_shared<TickShards>();
  for (int i = 0; i < num_timeseries_workers; i++) {
    shards->push_back(std::make_shared<TickShard>());
    shards->back()->tally = std::make_shared<Tally>();
  }
  for (int i = 0; i < num_timeseries_workers; i++) {
    std::string name = "TimeSeriesWorker-" + std::to_string(i);
    const auto own = static_cast<size_t>(i);
    TIMESERIES_WORKERS.push_back(spawn(
        name, [this, gen, shards, own](Tally& t) { timeseries_batch_processor(gen, t, shards, own); }, true,
        (*shards)[own]->tally));
    log->info("Started {}", name);
  }
  log->info("Creating {} live-price workers...", num_liveprice_workers);
  for (int i = 0; i < num_liveprice_workers; i++) {
    std::string name = "LivePriceWorker-" + std::to_string(i);
    LIVEPRICE_WORKERS.push_back(spawn(
        name, [this, gen](Tally& t) { liveprice_batch_processor(gen, t); }, false));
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
  if (ticks > 0 || prices > 0) log->warn("Cleared pending data: {} ticks, {} live-price updates", ticks, prices);
  for (size_t i = 0; i < TIMESERIES_WORKERS.size(); i++) f_.TICK_QUEUE.put_for(std::nullopt, std::chrono::seconds(1));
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
      // From choosing the fields until the store has answered: the order of the numbers is the
      // order the store applies the writes in.
      auto flushing = price_order_.lock_flush();
      core::mongo::Bulk bulk = Lcollection.bulk(false);
      std::vector<std::pair<int64_t, const PendingPrice*>> sent;
      std::vector<PriceUpdate> written;
      for (auto& [token, p] : live_price_updates) {
        // Only the fields of which no newer value was written by another worker.
        core::Document fields;
        for (const auto& [name, value] : p.fields)
          if (!price_order_.newer(token, core::Document{{name, value}}, p.seq.at(name)).empty())
            fields.append(name, value);
        if (fields.empty()) continue;
        sent.emplace_back(token, &p);
        if (options_.on_liveprice_written) written.push_back(PriceUpdate{token, fields});
        bulk.update_one(core::Document{{"_id", noren_broker::live_price_id(token)}},
                        core::Document{{"$set", std::move(fields)}}, true);
      }
      try {
        if (!bulk.empty()) bulk.execute();
        for (const auto& [token, p] : sent)
          for (const auto& [name, value] : p->fields)
            price_order_.written(token, core::Document{{name, value}}, p->seq.at(name));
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
  bool stop_marker = false;
  while (!stop_marker && !pool_ended(generation)) {
    double since_flush = seconds_since(last_flush_time);
    auto deadline = Steady::now() + ms(BATCH_TIMEOUT);
    std::vector<std::optional<PriceUpdate>> items;
    int64_t first_seq = 0;
    {
      std::unique_lock take(take_mu_, std::defer_lock);
      if (take.try_lock_until(deadline)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
        items = f_.LIVEPRICE_QUEUE.get_many_for(kLivePriceTake, std::max(left, std::chrono::milliseconds(0)));
        first_seq = next_seq_ + 1;
        next_seq_ += static_cast<int64_t>(items.size());
      }
    }
    for (size_t i = 0; i < items.size(); i++) {
      if (!items[i]) {  // stop marker
        stop_marker = true;
        break;
      }
      try {
        PriceUpdate& u = *items[i];
        // A newer update of a held token replaces the fields it carries and keeps the others.
        PendingPrice& held = live_price_updates[u.token];
        for (auto& field : u.fields) {
          held.seq[field.first] = first_seq + static_cast<int64_t>(i);
          held.fields.set(field.first, std::move(field.second));
        }
        if (live_price_updates.size() >= LIVEPRICE_BATCH_SIZE || since_flush >= BATCH_TIMEOUT) {
          flush_liveprice();
          since_flush = 0;  // the later items of this take came after that flush
        }
      } catch (const std::exception& e) {
        log->error("{} - Unexpected error: {}", thread_name, e.what());
      }
    }
    if (items.empty() && !live_price_updates.empty()) flush_liveprice();
    if (!items.empty() && items.size() < kTakePauseBelow && !stop_marker) std::this_thread::sleep_for(kTakePause);
  }
  if (tally.past_deadline()) {
    tally.dropped += static_cast<int64_t>(live_price_updates.size());
    live_price_updates.clear();
  }
  flush_liveprice();
  log->info("{} stopped", thread_name);
}

// ---- Time-series workers ----

int64_t MongoStorage::insert_ticks(const std::string& worker, const std::string& token,
                                   std::vector<core::Document>& docs, Tally& tally) {
  const auto n = static_cast<int64_t>(docs.size());
  struct Release {  // whatever happens, the worker no longer holds these ticks
    Tally& t;
    int64_t n;
    ~Release() { t.held -= n; }
  } release{tally, n};
  if (docs.empty()) return 0;
  if (tally.past_deadline()) {  // a stop's limit has passed: the rest is dropped
    tally.dropped += n;
    return 0;
  }
  try {
    if (!f_.dblp) throw std::runtime_error("no live database");
    f_.dblp->collection(token).insert_many(docs, false);
    return n;
  } catch (const core::mongo::OperationFailure& e) {
    // Refused by the store (a collection of the other feed's shape refuses every tick): one
    // line a minute per token, with what it refused since the last one.
    const auto* bulk = dynamic_cast<const core::mongo::BulkWriteError*>(&e);
    const bool per_tick = bulk && !bulk->write_errors().empty();
    const int64_t refused = per_tick ? static_cast<int64_t>(bulk->write_errors().size()) : n;
    if (int64_t report = refusals_.refused(token, refused))
      f_.log->error("{} - Batch insert error for token {}: {} ticks refused: {}", worker, token, report,
                    per_tick ? bulk->write_errors().front().message : std::string(e.what()));
  } catch (const std::exception& e) {
    f_.log->error("{} - Batch insert error for token {}: {}", worker, token, e.what());
  }
  return 0;
}

void MongoStorage::timeseries_batch_processor(uint64_t generation, Tally& tally, std::shared_ptr<TickShards> shards,
                                              size_t own_index) {
  const std::string thread_name = core::log::thread_name();
  TickShard& own = *(*shards)[own_index];
  auto last_flush_time = Steady::now();
  auto& log = f_.log;
  // The batch the writers hold ("TimeSeriesWorker-3" writes on "TimeSeriesWriter-3.<j>").
  TokenTicks in_flight;
  std::atomic<int64_t> stored{0};
  noren_broker::GroupWriters writers("TimeSeriesWriter-" + thread_name.substr(thread_name.rfind('-') + 1),
                                     kTimeseriesWritersPerWorker);

  auto own_total = [&] {
    std::lock_guard lk(own.mu);
    return own.total;
  };
  // Takes the gathered batch and hands it to the writers, which must be idle.
  auto hand = [&] {
    size_t ticks;
    {
      std::lock_guard lk(own.mu);
      if (own.total == 0) return;
      in_flight = std::move(own.batch);
      own.batch.clear();
      own.slot.clear();
      ticks = own.total;
      own.total = 0;
    }
    own.room.notify_all();
    stored = 0;
    writers.hand(
        in_flight.size(),
        [&](size_t i) { stored += insert_ticks(thread_name, in_flight[i].first, in_flight[i].second, tally); },
        [&, ticks, start = Steady::now()] {
          {
            std::lock_guard lk(f_.STATS_LOCK);
            f_.STATS.ticks_processed += stored.load();
          }
          double flush_time = seconds_since(start);
          if (flush_time > 1.0)
            log->warn("{} - Slow flush detected: {:.2f}s for {} ticks", thread_name, flush_time, ticks);
        });
    last_flush_time = Steady::now();
  };
  // Hands the batch over once the writers are free; a full batch (or the last one) waits for
  // them, the others keep gathering ticks meanwhile.
  auto flush_batches = [&](bool wait) {
    const size_t n = own_total();
    if (n == 0) return;
    if (writers.busy()) {
      if (!wait && n < TIMESERIES_BATCH_SIZE) return;
      writers.wait_idle();
    }
    hand();
  };
  // Puts a tick into the batch of the worker that owns its token.
  auto put = [&](std::string token, core::Document tick) {
    const size_t s = std::hash<std::string>{}(token) % shards->size();
    TickShard* to = (*shards)[s].get();
    std::unique_lock lk(to->mu);
    if (to == &own) {
      while (own.total >= TIMESERIES_BATCH_SIZE) {
        lk.unlock();
        flush_batches(true);
        lk.lock();
      }
    } else {
      // Room comes when its worker hands its batch over. Two workers may wait on each other's
      // batch: each hands its own full one over meanwhile.
      while (to->open && to->total >= TIMESERIES_BATCH_SIZE && !pool_ended(generation)) {
        to->room.wait_for(lk, std::chrono::milliseconds(20));
        if (!to->open || to->total < TIMESERIES_BATCH_SIZE) break;
        lk.unlock();
        if (own_total() >= TIMESERIES_BATCH_SIZE && !writers.busy()) hand();
        lk.lock();
      }
      if (!to->open) {  // its worker has ended: this one writes the tick
        lk.unlock();
        to = &own;
        lk = std::unique_lock(own.mu);
      }
    }
    auto [it, fresh] = to->slot.try_emplace(token, to->batch.size());
    if (fresh) to->batch.emplace_back(std::move(token), std::vector<core::Document>{});
    to->batch[it->second].second.push_back(std::move(tick));
    to->total++;
    to->tally->held++;
  };

  log->info("{} started for time-series processing", thread_name);
  bool stop_marker = false;
  while (!stop_marker && !pool_ended(generation)) {
    const double since_flush = seconds_since(last_flush_time);
    size_t places = TIMESERIES_BATCH_SIZE - std::min(own_total(), TIMESERIES_BATCH_SIZE);
    double wait = places < 1000 ? std::min(0.1, BATCH_TIMEOUT) : BATCH_TIMEOUT;
    // What the queue holds, up to the batch's room, in one take: a burst is drained at once.
    auto items = f_.TICK_QUEUE.get_many_for(std::max<size_t>(places, 1), ms(wait));
    for (auto& item : items) {
      if (!item) {  // stop marker (what a stop leaves behind it is discarded)
        stop_marker = true;
        break;
      }
      try {
        std::string token = tick_token_text(*item);
        put(std::move(token), std::move(*item));
      } catch (const std::exception& e) {
        log->error("{} - Unexpected error: {}", thread_name, e.what());
      }
    }
    // Full, 0.5 s since the last flush, or the queue stayed empty for the wait.
    const size_t held = own_total();
    if (held > 0 && (held >= TIMESERIES_BATCH_SIZE || since_flush >= BATCH_TIMEOUT || items.empty()))
      flush_batches(false);
    if (!items.empty() && items.size() < kTakePauseBelow && !stop_marker) std::this_thread::sleep_for(kTakePause);
  }
  {
    std::lock_guard lk(own.mu);
    own.open = false;
  }
  own.room.notify_all();
  flush_batches(true);
  writers.wait_idle();
  log->info("{} stopped", thread_name);
}

}  // namespace noren_ticks
