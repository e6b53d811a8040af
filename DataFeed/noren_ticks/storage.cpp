// Storage worker pools: start and stop, the live-price and time-series workers and their flushes.
#include "DataFeed/noren_ticks/storage.h"

#include <dirent.h>

#include <climits>
#include <cmath>
#include <condition_variable>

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
  while (!pool_ended(generation)) {
    try {
      double since_flush = seconds_since(last_flush_time);
      auto deadline = Steady::now() + ms(BATCH_TIMEOUT);
      std::optional<std::optional<PriceUpdate>> item;
      int64_t seq = 0;
      {
        std::unique_lock take(take_mu_, std::defer_lock);
        if (take.try_lock_until(deadline)) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
          item = f_.LIVEPRICE_QUEUE.get_for(std::max(left, std::chrono::milliseconds(0)));
          if (item && *item) seq = ++next_seq_;
        }
      }
      if (item && !*item) break;  // stop marker
      if (item) {
        PriceUpdate& u = **item;
        // A newer update of a held token replaces the fields it carries and keeps the others.
        PendingPrice& held = live_price_updates[u.token];
        for (auto& field : u.fields) {
          held.seq[field.first] = seq;
          held.fields.set(field.first, std::move(field.second));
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

namespace {

using TokenTicks = std::vector<std::pair<std::string, std::vector<core::Document>>>;  // first-entry order

// The writer threads of one time-series worker. They write one batch at a time, each thread
// taking the next token of it, while the worker gathers its next batch.
class SeriesWriters {
 public:
  // Writes one token's ticks; returns how many were stored.
  using Insert = std::function<int64_t(const std::string& token, std::vector<core::Document>& docs)>;
  // Runs once a batch is written, with the ticks it held and stored and the seconds it took.
  using Written = std::function<void(size_t ticks, int64_t stored, double seconds)>;

  SeriesWriters(const std::string& worker_name, int threads, Insert insert, Written written)
      : insert_(std::move(insert)), written_(std::move(written)) {
    for (int j = 0; j < threads; j++)
      threads_.emplace_back([this, name = worker_name, j] {
        // "TimeSeriesWorker-3" writes on "TimeSeriesWriter-3.<j>".
        core::log::set_thread_name("TimeSeriesWriter-" + name.substr(name.rfind('-') + 1) + "." + std::to_string(j));
        run();
      });
  }
  // Waits for the batch in hand, then ends the threads.
  ~SeriesWriters() {
    wait_idle();
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    work_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool busy() {
    std::lock_guard lk(mu_);
    return in_hand_;
  }
  void wait_idle() {
    std::unique_lock lk(mu_);
    idle_.wait(lk, [&] { return !in_hand_; });
  }
  // Hands a batch over; the writers must be idle.
  void hand(TokenTicks batch, size_t ticks) {
    {
      std::lock_guard lk(mu_);
      batch_ = std::move(batch);
      ticks_ = ticks;
      next_ = finished_ = 0;
      stored_ = 0;
      started_ = Steady::now();
      in_hand_ = !batch_.empty();
    }
    work_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (true) {
      work_.wait(lk, [&] { return stop_ || (in_hand_ && next_ < batch_.size()); });
      if (stop_) return;
      auto& [token, docs] = batch_[next_++];
      lk.unlock();
      int64_t stored = 0;
      try {
        stored = insert_(token, docs);
      } catch (...) {
        // insert_ logs and counts its failures.
      }
      lk.lock();
      stored_ += stored;
      if (++finished_ < batch_.size()) continue;
      // The last token of the batch: report it and let the worker hand over the next.
      const size_t ticks = ticks_;
      const int64_t total = stored_;
      const double took = seconds_since(started_);
      batch_.clear();
      lk.unlock();
      written_(ticks, total, took);
      lk.lock();
      in_hand_ = false;
      idle_.notify_all();
    }
  }

  Insert insert_;
  Written written_;
  std::mutex mu_;
  std::condition_variable work_, idle_;
  TokenTicks batch_;  // guarded by mu_, as the fields below
  size_t ticks_ = 0, next_ = 0, finished_ = 0;
  int64_t stored_ = 0;
  Steady::time_point started_;
  bool in_hand_ = false;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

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

void MongoStorage::timeseries_batch_processor(uint64_t generation, Tally& tally) {
  const std::string thread_name = core::log::thread_name();
  TokenTicks batch_data;
  std::unordered_map<std::string, size_t> slot;
  size_t total_ticks_in_batch = 0;
  auto last_flush_time = Steady::now();
  auto& log = f_.log;
  SeriesWriters writers(
      thread_name, kTimeseriesWritersPerWorker,
      [&](const std::string& token, std::vector<core::Document>& docs) {
        return insert_ticks(thread_name, token, docs, tally);
      },
      [&](size_t ticks, int64_t stored, double flush_time) {
        {
          std::lock_guard lk(f_.STATS_LOCK);
          f_.STATS.ticks_processed += stored;
        }
        if (flush_time > 1.0)
          log->warn("{} - Slow flush detected: {:.2f}s for {} ticks", thread_name, flush_time, ticks);
      });

  // Hands the batch to the writers once they are free; a full batch (or the last one) waits for
  // them, the others keep gathering ticks meanwhile.
  auto flush_batches = [&](bool wait) {
    if (batch_data.empty()) return;
    if (writers.busy()) {
      if (!wait && total_ticks_in_batch < TIMESERIES_BATCH_SIZE) return;
      writers.wait_idle();
    }
    writers.hand(std::move(batch_data), total_ticks_in_batch);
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
        if (total_ticks_in_batch >= TIMESERIES_BATCH_SIZE || since_flush >= BATCH_TIMEOUT) flush_batches(false);
      } else if (total_ticks_in_batch > 0) {
        flush_batches(false);
      }
    } catch (const std::exception& e) {
      log->error("{} - Unexpected error: {}", thread_name, e.what());
    }
  }
  flush_batches(true);
  writers.wait_idle();
  log->info("{} stopped", thread_name);
}

}  // namespace noren_ticks
