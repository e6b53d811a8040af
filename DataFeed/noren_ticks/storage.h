#pragma once
// The storage side of the NorenWS feed: worker pools that drain the feed's two queues into
// MongoDB, the per-token tick collections with their 1-minute candle views, the data watchdog
// and the performance monitor.
//
//   - Live-price workers ("LivePriceWorker-<i>") keep the latest update per token and write them
//     to LivePrice (trade database) as one unordered bulk of {$set: fields} upserts per flush,
//     at most 2000 distinct tokens, with an unjournalled write concern (prices are rewritten by
//     the next tick). An older update never overwrites a newer one of the same token, field by
//     field: every update taken off the queue gets a sequence number in queue order, a worker
//     merges the updates of a token it holds, and the flushes keep the shared ordering record of
//     both feeds (noren_broker::PriceOrder): one flush at a time, and a field is written only
//     when its number is newer than the one last written (an update carrying only the price
//     keeps the bid and ask an older one brought).
//   - Time-series workers ("TimeSeriesWorker-<i>") group ticks by the text of "tk". The tokens are
//     shared out among the workers of a pool: whichever worker takes a tick off the queue, it goes
//     into the batch of the worker that owns its token, so that one insert carries all the ticks
//     of a token since the last flush (each insert is a round trip to the store). A flush hands
//     the groups to the worker's own writer threads ("TimeSeriesWriter-<i>.<j>"), which insert
//     each group, unordered, into the live-database collection of that name, several tokens at
//     once, while the workers go on taking ticks off the queue into the next batch. One batch
//     of a worker is written at a time: the next is handed over once the one before is written;
//     a worker whose next batch is full (10000 ticks) first waits for that, and a worker with a
//     tick for another's full batch waits for room there (handing its own full batch over
//     meanwhile). A worker that has ended takes no more ticks: what others take for its tokens
//     goes into their own batches. Ticks the store
//     refuses are logged with their count at most once a minute per token. Both kinds flush when
//     the batch is full, when an item arrives 0.5 s or more after the last flush, and when the
//     queue stays empty for the wait.
//   - Each pool has a generation: a worker or monitor of an earlier pool ends at its next turn,
//     and stop markers left in a queue by one stop are taken out when the next pool starts.
//   - "PerformanceMonitor" logs the queue figures and the written ticks per second every 10 s,
//     and a warning with the number of price updates the full LivePrice queue dropped when there
//     were any; one runs at a time (a monitor of an earlier pool ends when it wakes).
//   - data_watchdog: every 15 s, Monday to Friday 09:00:00-23:59:00 India time, more than 60 s
//     without a tick records a "DATA_STALL_ALERT" in SystemFlags (at most one per 900 s) and
//     closes the connection so that the connection loop connects afresh. A failed check (the
//     store unreachable) is logged and the watchdog goes on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "DataFeed/noren_broker/tick_store.h"
#include "DataFeed/noren_ticks/feed.h"

namespace noren_ticks {

inline constexpr size_t TIMESERIES_BATCH_SIZE = 10000;
inline constexpr size_t LIVEPRICE_BATCH_SIZE = 2000;
inline constexpr double BATCH_TIMEOUT = 0.5;  // seconds
inline constexpr int WATCHDOG_INTERVAL = 15;  // seconds
inline constexpr int STALL_THRESHOLD = 60;    // seconds
// Writer threads of each time-series worker: the tokens of a batch in flight at once.
inline constexpr int kTimeseriesWritersPerWorker = 8;
// Updates a live-price worker takes off its queue at once, at most.
inline constexpr size_t kLivePriceTake = 500;
// A worker whose take found only a few entries pauses this long before its next take: the next
// take then finds the ticks of that time waiting, where a worker asleep on the queue is woken by
// every tick (a thread switch the message handler pays for, tick after tick). A take that found
// many (a burst) is followed by the next at once.
inline constexpr std::chrono::milliseconds kTakePause{2};
inline constexpr size_t kTakePauseBelow = 100;

// The candle pipeline of the "1M_<token>" views, and the table of view prefixes.
core::Array pipeline_1M();
const std::vector<std::pair<std::string, core::Array>>& timeframe_pipelines();
// The options of a token's tick collection: time field "timestamp", meta field "tk", seconds.
core::Document tick_collection_options();

struct StorageOptions {
  std::chrono::milliseconds monitor_interval{10'000};
  // A stop gives the workers' last flush final_flush; what is left then is dropped and counted in
  // the log. It waits join_timeout in all for the workers to end: one still waiting on the store
  // is left behind (it ends when the store answers) and what it held is counted as dropped.
  std::chrono::milliseconds final_flush{3'000};
  std::chrono::milliseconds join_timeout{5'000};
  // Runs on the writing worker after LivePrice accepted a bulk, with the updates it carried
  // (measurements only).
  std::function<void(const std::vector<PriceUpdate>&)> on_liveprice_written;
};

class MongoStorage : public Storage {
 public:
  // Writes LivePrice through f.db and the tick collections through f.dblp.
  explicit MongoStorage(Feed& f, StorageOptions options = {});
  ~MongoStorage() override;  // stops the pools and waits for every thread it started

  void start_worker_threads(int num_timeseries_workers = 10, int num_liveprice_workers = 3) override;
  void stop_worker_threads() override;
  void CreateView(const std::vector<std::string>& view_tokens) override;
  void data_watchdog() override;

  // One watchdog check (the steps after the pause); throws on a store failure.
  void watchdog_check();

  size_t timeseries_workers() const;
  size_t liveprice_workers() const;
  // Workers of stopped pools still waiting on the store (the process must not tear down the
  // storage while they run).
  size_t stragglers();
  // Ticks and live-price updates the workers hold that are not stored yet.
  std::pair<int64_t, int64_t> unstored();

 private:
  // What a worker holds and what a stop's limit made it drop; shared with its thread.
  struct Tally {
    bool ticks = true;                    // a time-series worker (else live prices)
    std::atomic<int64_t> held{0};         // taken off the queue, not yet stored or dropped
    std::atomic<int64_t> dropped{0};      // dropped at the flush limit
    std::atomic<int64_t> deadline_ns{0};  // steady-clock end of the last flush; 0: no stop yet
    bool past_deadline() const;
  };
  struct Worker {
    std::string name;
    std::thread thread;
    std::shared_ptr<Event> done;
    std::shared_ptr<Tally> tally;
  };
  // The merged updates of one token a worker holds, with the sequence number of each field's
  // value.
  struct PendingPrice {
    core::Document fields;
    std::unordered_map<std::string, int64_t> seq;
  };

  // Ticks of one batch per token, tokens in order of first entry.
  using TokenTicks = std::vector<std::pair<std::string, std::vector<core::Document>>>;
  // The batch a time-series worker gathers, filled by every worker of its pool.
  struct TickShard {
    std::mutex mu;
    std::condition_variable room;  // the batch was handed over, or the shard closed
    TokenTicks batch;              // guarded by mu, as the fields below
    std::unordered_map<std::string, size_t> slot;
    size_t total = 0;
    bool open = true;              // false once its worker ended
    std::shared_ptr<Tally> tally;  // of the worker that writes it
  };
  using TickShards = std::vector<std::shared_ptr<TickShard>>;

  void timeseries_batch_processor(uint64_t generation, Tally& tally, std::shared_ptr<TickShards> shards, size_t own);
  // Inserts one token's ticks of a worker's batch; the number stored (0 when refused or dropped at
  // a stop's limit).
  int64_t insert_ticks(const std::string& worker, const std::string& token, std::vector<core::Document>& docs,
                       Tally& tally);
  void liveprice_batch_processor(uint64_t generation, Tally& tally);
  void performance_monitor(uint64_t generation);
  bool pool_ended(uint64_t generation) const;
  Worker spawn(std::string name, std::function<void(Tally&)> body, bool ticks = true,
               std::shared_ptr<Tally> tally = nullptr);
  void reap_finished();

  Feed& f_;
  StorageOptions options_;
  core::mongo::Collection Lcollection;

  // Start and stop run one at a time: the connection callbacks, the interrupt sequence and the
  // final clean-up may call them from different threads.
  mutable std::mutex pool_mu_;
  std::vector<Worker> TIMESERIES_WORKERS, LIVEPRICE_WORKERS;  // guarded by pool_mu_
  std::mutex others_mu_;
  std::vector<Worker> others_;  // monitors and workers that outlived their stop
  std::atomic<uint64_t> generation_{0};
  Event closing_;  // set by the destructor: monitors end their pause

  // Live-price ordering: takes are serialised so that sequence numbers follow queue order.
  std::timed_mutex take_mu_;
  int64_t next_seq_ = 0;                  // guarded by take_mu_
  noren_broker::PriceOrder price_order_;  // what each flush may write
  noren_broker::RefusalLog refusals_;     // ticks the store refused, per token
};

}  // namespace noren_ticks
