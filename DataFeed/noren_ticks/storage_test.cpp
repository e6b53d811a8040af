// The storage side against docstore: LivePrice upserts and their order across workers, tick
// inserts per token, pool start and stop, the candle views, the watchdog with an injected clock
// and the performance monitor's line.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "DataFeed/noren_ticks/storage.h"
#include "DataFeed/noren_ticks/test_support.h"
#include "core/testing/testing.h"

using namespace noren_ticks;
using namespace noren_ticks::testing;
using namespace std::chrono_literals;

namespace {

// A Monday at 10:00 India time, well inside the watchdog's window of 09:00:00 to 23:59:00. The
// fixture's clock starts here and moves only when a test sets or advances it, so stall ages and
// alert times can be compared exactly.
const TimePoint kMonday10 = india(2026, 12, 28, 10, 0, 0);

// Polls in real time, whatever the fixture's fake clock says. The predicate is tried once more
// after the deadline, so a condition that came true during the last 20 ms sleep still counts. It
// may run many times, so it must not change what it tests.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 15s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

}  // namespace
namespace core {
// Declared in namespace core so that gtest finds it by argument-dependent lookup and prints a
// failed document comparison as JSON.
inline void PrintTo(const Document& d, std::ostream* os) { *os << to_canonical_json(d); }
}  // namespace core
namespace {

// Seconds with their fraction, the unit of LAST_DATA_TIME. The fraction matters to the stall test,
// which tells 60 s from 60.1 s.
double epoch(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

class NoBroker : public FakeBroker {};

// Gives each test its own store process, feed and storage. MongoStorage keeps a reference to the
// Feed, so the storage must go first whenever either is replaced. The db and live handles are
// plain members that a test may reassign, but a feed built earlier does not follow: make() has to
// be called afterwards.
struct StorageFixture : ::testing::Test {
  testing_support::DocstoreServer docstore{
      testing_support::DocstoreServer::Options{{}, {"--sync=never", "--enable-test-commands"}}};
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  core::mongo::Database live = client.database("live");
  // Feed takes a redis pool in its constructor. The tests here issue no redis command of their
  // own, and the fixture starts no server for this port.
  core::redis::Pool redis{"127.0.0.1", 1};
  FakeClock clock{kMonday10};
  NoBroker broker;
  std::unique_ptr<Feed> feed;
  std::unique_ptr<MongoStorage> storage;
  LogCapture logs;

  void SetUp() override { make(StorageOptions{}); }
  // Builds a fresh feed and storage, since the options are taken only at construction. The old
  // storage is reset first because its destructor joins threads that still use the old feed. SetUp
  // has already called this once, so a test calling it again starts with empty queues and
  // statistics but keeps the same store and clock.
  void make(StorageOptions o) {
    storage.reset();
    feed = std::make_unique<Feed>(db, live, redis, clock, broker);
    storage = std::make_unique<MongoStorage>(*feed, std::move(o));
    feed->storage = storage.get();
  }
  // Done explicitly rather than left to member destruction: logs is declared last and would be
  // destroyed first, while worker threads could still be logging.
  void TearDown() override {
    storage.reset();
    feed.reset();
  }
  // Waits up to 5 s for room, so a test can feed more than the queue holds. A failed ASSERT in a
  // helper leaves only the helper, not the test that called it.
  void put_price(int64_t token, core::Document fields) {
    ASSERT_TRUE(feed->LIVEPRICE_QUEUE.put_for(PriceUpdate{token, std::move(fields)}, 5s));
  }
  void put_tick(core::Document tick) { ASSERT_TRUE(feed->TICK_QUEUE.put_for(std::move(tick), 5s)); }
  std::optional<core::Document> price(int64_t token) {
    return db.collection("LivePrice").find_one(core::Document{{"_id", token}});
  }
};

}  // namespace

// ---- Live prices ----

TEST_F(StorageFixture, LivePriceUpsertsSetOnlyTheFieldsAnUpdateCarries) {
  storage->start_worker_threads(0, 1);
  put_price(26000, core::Document{{"Price", 100.5}, {"BidPrice", 100.45}, {"AskPrice", 100.55}});
  put_price(1594, core::Document{{"BidPrice", 9.5}, {"AskPrice", 9.6}});
  ASSERT_TRUE(eventually([&] { return price(26000) && price(1594); }));
  // Only the update's fields (the store orders fields an upsert creates by name).
  EXPECT_EQ(*price(1594), (core::Document{{"_id", int32_t{1594}}, {"AskPrice", 9.6}, {"BidPrice", 9.5}}));

  // A later update with the price only keeps the stored bid and ask.
  put_price(26000, core::Document{{"Price", 101.0}});
  ASSERT_TRUE(eventually([&] { return price(26000)->at("Price") == core::Value(101.0); }));
  EXPECT_EQ(price(26000)->at("BidPrice"), core::Value(100.45));
  EXPECT_EQ(price(26000)->at("AskPrice"), core::Value(100.55));
  // A reader's integer _id finds the document.
  EXPECT_TRUE(db.collection("LivePrice").find_one(core::Document{{"_id", int32_t{26000}}}).has_value());

  // Updates of one token between two flushes merge: the newest value of every field.
  storage->stop_worker_threads();
  // Queued only after the stop, because a stop discards what the queue still holds. With no worker
  // running, all three wait together for the next pool's single worker. Token 7 gives {Price 1.0,
  // BidPrice 0.9} and then {Price 2.0}, which merge to Price 2.0 with BidPrice 0.9.
  put_price(7, core::Document{{"Price", 1.0}, {"BidPrice", 0.9}});
  put_price(7, core::Document{{"Price", 2.0}});
  put_price(8, core::Document{{"Price", 3.0}});
  storage->start_worker_threads(0, 1);
  ASSERT_TRUE(eventually([&] { return price(7) && price(8); }));
  EXPECT_EQ(*price(7), (core::Document{{"_id", int32_t{7}}, {"BidPrice", 0.9}, {"Price", 2.0}}));
  storage->stop_worker_threads();
  EXPECT_TRUE(logs.contains("LivePriceWorker-0 started for LivePrice processing"));
  EXPECT_TRUE(logs.contains("LivePriceWorker-0 stopped"));
}

// Checks the order of the writes themselves, not just the final price: the hook notes every price
// the store accepted, and each token's list must never fall.
TEST_F(StorageFixture, AnOlderUpdateNeverOverwritesANewerOneAcrossWorkers) {
  std::mutex mu;
  std::map<int64_t, std::vector<double>> written;  // per token, in write order
  StorageOptions o;
  // Runs on whichever worker wrote the bulk, hence the mutex. Reading Price unconditionally relies
  // on this test feeding no update without one.
  o.on_liveprice_written = [&](const std::vector<PriceUpdate>& us) {
    std::lock_guard lk(mu);
    for (auto& u : us) written[u.token].push_back(u.fields.at("Price").as_double());
  };
  make(o);
  storage->start_worker_threads(0, 3);
  // Rising prices for a few tokens, fed in bursts so that every worker holds some of each.
  const int kTokens = 4, kRounds = 1500;
  // 6000 updates in bursts of 200. The 30 pauses of 30 ms add up to at least 0.9 s, longer than
  // the 0.5 s batch timeout, so flushes happen during the feeding and not only at its end.
  for (int i = 1; i <= kRounds; i++) {
    for (int t = 0; t < kTokens; t++) put_price(t + 1, core::Document{{"Price", double(i)}});
    if (i % 50 == 0) std::this_thread::sleep_for(30ms);
  }
  ASSERT_TRUE(eventually([&] {
    for (int t = 1; t <= kTokens; t++) {
      auto p = price(t);
      if (!p || p->at("Price") != core::Value(double(kRounds))) return false;
    }
    return true;
  }));
  // The hook refers to locals of this test, so the workers are ended before the lists are read and
  // before those locals go out of scope.
  storage->stop_worker_threads();
  std::lock_guard lk(mu);
  // Merging skips prices, so gaps are expected. Only a fall would show that an older update was
  // written after a newer one.
  for (auto& [token, prices] : written) EXPECT_TRUE(std::is_sorted(prices.begin(), prices.end())) << token;
  for (int t = 1; t <= kTokens; t++) EXPECT_EQ(price(t)->at("Price"), core::Value(double(kRounds)));
}

TEST_F(StorageFixture, APriceOnlyUpdateKeepsTheNewestBidAndAskAcrossWorkers) {
  storage->start_worker_threads(0, 3);
  // Full quotes and price-only updates alternate, spread over the three workers.
  const int kRounds = 1200;
  for (int i = 1; i <= kRounds; i++) {
    if (i % 2) put_price(9, core::Document{{"Price", double(i)}, {"BidPrice", i - 0.5}, {"AskPrice", i + 0.5}});
    else put_price(9, core::Document{{"Price", double(i)}});
    if (i % 50 == 0) std::this_thread::sleep_for(30ms);
  }
  // A worker whose price was overtaken may create the document with its bid and ask alone.
  ASSERT_TRUE(eventually([&] {
    auto p = price(9);
    const core::Value* last = p ? p->get("Price") : nullptr;
    return last && *last == core::Value(double(kRounds));
  }));
  // Seeing price 1200 does not prove that the last bid and ask are stored, as another worker may
  // still hold them. The stop's final flush brings them in before they are read.
  storage->stop_worker_threads();
  // Round 1200 is even and carries the price alone, so the newest quote is that of round 1199: bid
  // 1199 - 0.5 = 1198.5, which is kRounds - 1.5, and ask 1199.5, which is kRounds - 0.5.
  EXPECT_EQ(price(9)->at("BidPrice"), core::Value(kRounds - 1.5));
  EXPECT_EQ(price(9)->at("AskPrice"), core::Value(kRounds - 0.5));
}

TEST_F(StorageFixture, ARefusedBulkIsDroppedAndTheWorkerGoesOn) {
  // A LivePrice that cannot take upserts: an update whose field cannot be set is refused.
  storage->start_worker_threads(0, 1);
  // MongoDB does not accept a $set on a field name starting with a dollar sign. The test waits for
  // the error line before queueing token 6, so the good update travels in a later bulk and its
  // arrival proves the worker survived.
  put_price(5, core::Document{{"$bad", 1.0}});
  ASSERT_TRUE(eventually([&] { return logs.contains("LivePriceWorker-0 - LivePrice bulk update error:"); }));
  put_price(6, core::Document{{"Price", 6.0}});
  EXPECT_TRUE(eventually([&] { return price(6).has_value(); }));
  storage->stop_worker_threads();
}

// ---- Ticks ----

TEST_F(StorageFixture, TicksGoToTheCollectionOfTheirTokenTextAndAreCounted) {
  auto ts = core::clock::naive_datetime(core::clock::to_india(kMonday10));
  // Views are read-only, so an insert into "555" is refused. The view has to exist before the tick
  // arrives, as an insert into a missing name would simply create a collection.
  live.create_view("555", "1594", core::Array{});
  // Either of the two workers may take or own a given tick, which is why the log checks below
  // leave out the worker's name.
  storage->start_worker_threads(2, 0);
  // A textual and a numeric "tk" share one collection because grouping goes by the text. The
  // stored documents keep their own type, which the two counts below check.
  put_tick(core::Document{{"tk", "26000"}, {"timestamp", ts}, {"lp", "22000.5"}, {"v", "10"}});
  put_tick(core::Document{{"tk", int32_t{26000}}, {"timestamp", ts}, {"lp", 22001.0}});
  put_tick(core::Document{{"tk", "1594"}, {"timestamp", ts}, {"bp1", "9.5"}, {"sp1", "9.6"}, {"bq1", "10"}});
  put_tick(core::Document{{"timestamp", ts}, {"lp", "1"}});                 // no token: dropped with an error line
  put_tick(core::Document{{"tk", "555"}, {"timestamp", ts}, {"lp", "1"}});  // a view: refused
  ASSERT_TRUE(eventually([&] {
    return live.collection("26000").count_documents() == 2 && live.collection("1594").count_documents() == 1;
  }));
  auto docs = live.collection("26000").find();
  std::vector<core::Value> tks;
  for (auto& d : docs) tks.push_back(d.at("tk"));
  EXPECT_TRUE(std::count(tks.begin(), tks.end(), core::Value("26000")) == 1);
  EXPECT_TRUE(std::count(tks.begin(), tks.end(), core::Value(int32_t{26000})) == 1);
  auto bid = live.collection("1594").find_one();
  EXPECT_EQ(bid->at("bp1"), core::Value("9.5"));
  EXPECT_EQ(bid->at("timestamp"), core::Value(ts));
  EXPECT_TRUE(bid->at("_id").is_object_id());
  EXPECT_TRUE(eventually([&] { return logs.contains("- Unexpected error:"); }));
  EXPECT_TRUE(eventually([&] { return logs.contains("- Batch insert error for token 555: "); }));
  storage->stop_worker_threads();
  std::lock_guard lk(feed->STATS_LOCK);
  // Two ticks for 26000 and one for 1594. The tick without a token and the one the view refused
  // are not counted as processed.
  EXPECT_EQ(feed->STATS.ticks_processed, 3);
}

TEST_F(StorageFixture, RefusedTicksAreLoggedWithTheirCountOnceAMinutePerToken) {
  auto ts = core::clock::naive_datetime(core::clock::to_india(kMonday10));
  // The other feed's collection: its time field is _id, which these ticks lack.
  live.create_collection("26009", core::Document{{"timeseries", core::Document{{"timeField", "_id"}}}});
  // A single worker owns both tokens, so the accepted 1594 ticks can serve as a sign of progress
  // for the refused 26009 ones.
  storage->start_worker_threads(1, 0);
  // Waiting at the end of each round keeps the next round's ticks out of the current batch, so the
  // store refuses ticks in several separate flushes, all well within one minute.
  for (int round = 0; round < 3; round++) {
    put_tick(core::Document{{"tk", "26009"}, {"timestamp", ts}, {"lp", "1"}});
    put_tick(core::Document{{"tk", "26009"}, {"timestamp", ts}, {"lp", "2"}});
    put_tick(core::Document{{"tk", "1594"}, {"timestamp", ts}, {"lp", "3"}});
    // The 1594 tick stored: the flush that held the refused ones has run.
    ASSERT_TRUE(eventually([&] { return live.collection("1594").count_documents() == round + 1; }));
  }
  storage->stop_worker_threads();
  // The first flush is reported (it held one or both refused ticks); the later ones are held back.
  EXPECT_EQ(logs.count(" ticks refused: '_id' must be present"), 1u);
  EXPECT_EQ(logs.count("Batch insert error"), 1u);
  EXPECT_EQ(live.collection("26009").count_documents(), 0);
}

TEST_F(StorageFixture, AWorkerTakesTicksOffTheQueueWhileItsLastBatchIsWritten) {
  auto ts = core::clock::naive_datetime(core::clock::to_india(kMonday10));
  // The first inserts take 1.5 s: a worker that waited for them would leave the queue to fill.
  client.database("admin").run_command(
      core::Document{{"configureFailPoint", "failCommand"},
                     {"mode", core::Document{{"times", int32_t{kTimeseriesWritersPerWorker}}}},
                     {"data", core::Document{{"failCommands", core::Array{core::Value("insert")}},
                                             {"blockConnection", true},
                                             {"blockTimeMS", int32_t{1500}}}}});
  // The fail point is armed before the start and holds the first 8 inserts, one for each writer of
  // this worker. The first batch has 10 tokens, so all its writers are blocked and two tokens wait
  // for a free one.
  storage->start_worker_threads(1, 0);
  auto tick = [&](int i, const char* lp) {
    return core::Document{{"tk", std::to_string(700 + i % 10)}, {"timestamp", ts}, {"lp", lp}};
  };
  for (int i = 0; i < 10; i++) put_tick(tick(i, "1"));
  // The batch goes to the writers 0.5 s after the start; then three queues' worth arrive.
  std::this_thread::sleep_for(700ms);
  int refused = 0;
  // The queue holds 2000, so this is 6000 ticks, fed at 200 per 20 ms in about 0.6 s. That falls
  // within the 1.5 s hold and still fits the next batch of 10000. An undrained queue would be full
  // after some 200 ms.
  const int kTicks = 3 * static_cast<int>(kTickQueueCapacity);
  for (int i = 0; i < kTicks; i++) {
    // try_put does not wait for room, so each tick that meets a full queue is counted as refused,
    // where put_tick would hide the delay.
    refused += !feed->TICK_QUEUE.try_put(tick(i, "2"));
    if (i % 200 == 199) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(refused, 0);
  // The performance monitor zeroes ticks_processed at each report, by default every 10 s, so the
  // count is a running total only until the first report after the start.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(feed->STATS_LOCK);
    return feed->STATS.ticks_processed == kTicks + 10;
  }));
  storage->stop_worker_threads();
}

TEST_F(StorageFixture, ATokensTicksTakenByAnyWorkerGoIntoOneInsert) {
  auto ts = core::clock::naive_datetime(core::clock::to_india(kMonday10));
  // The first insert takes 1 s: meanwhile every worker takes some of the token's ticks.
  client.database("admin").run_command(
      core::Document{{"configureFailPoint", "failCommand"},
                     {"mode", core::Document{{"times", int32_t{1}}}},
                     {"data", core::Document{{"failCommands", core::Array{core::Value("insert")}},
                                             {"blockConnection", true},
                                             {"blockTimeMS", int32_t{1000}}}}});
  storage->start_worker_threads(3, 0);
  // Leaves the last flush more than 0.5 s behind, so the single tick below is flushed on arrival
  // and uses up the one held insert.
  std::this_thread::sleep_for(600ms);
  const int64_t commands = client.commands_sent();
  put_tick(core::Document{{"tk", "26000"}, {"timestamp", ts}, {"lp", "1"}});
  std::this_thread::sleep_for(100ms);  // written at once: the last flush was over 0.5 s ago
  // 300 ticks over at least 0.3 s, inside the 1 s for which the first insert is held. They all
  // gather in the owning worker's next batch, whichever worker takes them.
  for (int i = 0; i < 30; i++) {
    for (int j = 0; j < 10; j++) put_tick(core::Document{{"tk", "26000"}, {"timestamp", ts}, {"lp", "2"}});
    std::this_thread::sleep_for(10ms);
  }
  // Progress is read from the statistics, not from the store: a query would itself raise
  // commands_sent and spoil the count of two inserts. The documents are counted only after that
  // check.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(feed->STATS_LOCK);
    return feed->STATS.ticks_processed == 301;
  }));
  // The held-up insert and one more with the 300 ticks that came meanwhile.
  EXPECT_EQ(client.commands_sent() - commands, 2);
  storage->stop_worker_threads();
  EXPECT_EQ(live.collection("26000").count_documents(), 301);
}

TEST_F(StorageFixture, BatchesFilledWhileTheStoreHoldsThemUpLoseNoTick) {
  auto ts = core::clock::naive_datetime(core::clock::to_india(kMonday10));
  // Every worker's first inserts are held up, so the batches fill while the queue is kept full.
  client.database("admin").run_command(
      core::Document{{"configureFailPoint", "failCommand"},
                     {"mode", core::Document{{"times", int32_t{2 * kTimeseriesWritersPerWorker}}}},
                     {"data", core::Document{{"failCommands", core::Array{core::Value("insert")}},
                                             {"blockConnection", true},
                                             {"blockTimeMS", int32_t{1000}}}}});
  storage->start_worker_threads(2, 0);
  // 30000 ticks over 40 tokens, 750 each, against a queue of 2000 and batches of 10000. put_tick
  // waits for room, so the feeding slows down instead of dropping ticks while the batches are
  // full. One lost tick would keep the total below 30000 and let the wait below run out.
  const int kTicks = 3 * static_cast<int>(TIMESERIES_BATCH_SIZE);
  for (int i = 0; i < kTicks; i++)
    put_tick(core::Document{{"tk", std::to_string(800 + i % 40)}, {"timestamp", ts}, {"lp", "1"}});
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(feed->STATS_LOCK);
    return feed->STATS.ticks_processed == kTicks;
  }));
  storage->stop_worker_threads();
}

// ---- Pools ----

TEST_F(StorageFixture, AStopWithTheStoreGoneEndsWithinItsLimitAndCountsWhatItDrops) {
  // A client that gives up on an unreachable store after 3 s, past the stop's limits.
  core::mongo::Client gives_up(docstore.uri() + "?serverSelectionTimeoutMS=3000");
  db = gives_up.database("trade");
  live = gives_up.database("live");
  StorageOptions o;
  o.final_flush = 200ms;
  o.join_timeout = 1s;
  // Rebuilds the feed so that it uses the two handles just reassigned. The one built in SetUp was
  // given the fixture client's databases.
  make(o);
  docstore.stop();
  // Queued first, so that each worker takes all of them into one batch.
  for (const char* tk : {"26000", "26009", "26037"}) put_tick(core::Document{{"tk", tk}, {"lp", "1.5"}});
  put_price(26000, core::Document{{"Price", 1.5}});
  storage->start_worker_threads(1, 1);
  // The pair is ticks, then live prices. Waiting until the workers hold all four entries matters,
  // since a stop reports entries still in the queue as cleared, not as dropped.
  ASSERT_TRUE(eventually([&] { return storage->unstored() == std::make_pair(int64_t{3}, int64_t{1}); }));
  storage->stop_worker_threads();
  EXPECT_EQ(storage->stragglers(), 2u);  // both still wait on the store
  EXPECT_TRUE(logs.contains("Dropped at the stop: 3 ticks and 1 live-price updates the store did not take within 0.2s"))
      << ::testing::PrintToString(logs.messages());
  // The destructor waits for every thread, so the stopped line is certain to be logged before it
  // is checked, and no thread is left using gives_up, which is local to this test.
  storage.reset();  // the stragglers end once the driver gives up, and drop the rest
  EXPECT_TRUE(logs.contains("TimeSeriesWorker-0 stopped")) << ::testing::PrintToString(logs.messages());
}

TEST_F(StorageFixture, PoolsStartAndStopTwiceAndLeftoverMarkersEndNoNewWorker) {
  storage->stop_worker_threads();  // nothing running: harmless
  EXPECT_TRUE(logs.contains("Stopping worker threads..."));
  EXPECT_EQ(feed->TICK_QUEUE.size(), 0u);

  for (int round = 0; round < 2; round++) {
    // Cleared each round so that the exact counts below cover one pool only.
    logs.clear();
    storage->start_worker_threads(5, 3);
    EXPECT_EQ(storage->timeseries_workers(), 5u);
    EXPECT_EQ(storage->liveprice_workers(), 3u);
    EXPECT_TRUE(logs.contains("Started TimeSeriesWorker-0"));
    EXPECT_TRUE(logs.contains("Started LivePriceWorker-2"));
    // Five tick workers, three live-price workers and the performance monitor make nine.
    EXPECT_TRUE(logs.contains("✅ All workers started successfully. Total: 9 threads"));
    storage->start_worker_threads(5, 3);  // refused while the pool is recorded
    EXPECT_TRUE(logs.contains("Workers already exist! TimeSeries: 5, LivePrice: 3."));
    EXPECT_EQ(logs.count("Started PerformanceMonitor"), 1u);
    storage->stop_worker_threads();
    EXPECT_EQ(storage->timeseries_workers(), 0u);
    EXPECT_FALSE(feed->STOP_THREADS.is_set());
    auto msgs = logs.messages();
    // Counts the lines ending in " stopped", one for each of the 5 + 3 workers. The monitor is not
    // among them.
    EXPECT_EQ(
        std::count_if(msgs.begin(), msgs.end(),
                      [](const std::string& m) { return m.size() > 8 && m.compare(m.size() - 8, 8, " stopped") == 0; }),
        8);
    EXPECT_TRUE(logs.contains("All worker threads stopped. Remaining threads:"));
    EXPECT_FALSE(logs.contains("did not stop gracefully"));
  }

  // Markers that an earlier stop left queued, ahead of real entries: the new pool's workers
  // live on and store what follows.
  for (int i = 0; i < 3; i++) {
    // An empty optional is the stop marker. These go in ahead of the real update, so a worker that
    // obeyed one would end before reaching token 11.
    feed->TICK_QUEUE.try_put(std::nullopt);
    feed->LIVEPRICE_QUEUE.try_put(std::nullopt);
  }
  feed->LIVEPRICE_QUEUE.try_put(PriceUpdate{11, core::Document{{"Price", 11.0}}});
  logs.clear();
  storage->start_worker_threads(1, 1);
  EXPECT_TRUE(eventually([&] { return price(11).has_value(); }));
  // Gives a worker time to end on a leftover marker, without which the negative check below would
  // prove little.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(logs.contains("TimeSeriesWorker-0 stopped"));
  put_price(12, core::Document{{"Price", 12.0}});
  put_tick(core::Document{
      {"tk", "12"}, {"timestamp", core::clock::naive_datetime(core::clock::to_india(kMonday10))}, {"lp", "12"}});
  EXPECT_TRUE(eventually([&] { return price(12).has_value() && live.collection("12").count_documents() == 1; }));

  // A stop discards what is still queued and says so.
  storage->stop_worker_threads();
  // No worker is running now, so the five updates stay queued and the second stop has exactly five
  // to clear.
  for (int i = 0; i < 5; i++) feed->LIVEPRICE_QUEUE.try_put(PriceUpdate{99, core::Document{{"Price", 1.0}}});
  storage->stop_worker_threads();
  EXPECT_TRUE(logs.contains("Cleared pending data: 0 ticks, 5 live-price updates"));
  EXPECT_FALSE(price(99).has_value());
}

// ---- Candle views ----

TEST_F(StorageFixture, CreateViewMakesWhatIsMissingOnce) {
  auto at = [](int h, int m, int s) {
    return core::clock::naive_datetime(core::clock::to_india(india(2026, 12, 28, h, m, s)));
  };
  // The insert creates "1594" as a base collection, so CreateView has only its candle view to add.
  // 26000 is passed twice and starts with neither.
  live.collection("1594").insert_one(core::Document{{"tk", "1594"}, {"timestamp", at(9, 0, 0)}, {"lp", "5"}});
  storage->CreateView({"26000", "26000", "1594"});
  std::vector<std::string> names;
  for (auto& n : live.list_collection_names())
    if (n.rfind("system.", 0) != 0) names.push_back(n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"1594", "1M_1594", "1M_26000", "26000"}));
  EXPECT_EQ(logs.count("Created base collection: 26000"), 1u);
  EXPECT_FALSE(logs.contains("Created base collection: 1594"));
  logs.clear();
  storage->CreateView({"26000"});
  storage->CreateView({});
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(StorageFixture, CandleViewsGiveOneCandlePerLocalMinuteWithNumericHighAndLow) {
  auto at = [](int h, int m, int s, int ms = 0) {
    return core::clock::naive_datetime(core::clock::to_india(india(2026, 12, 28, h, m, s, ms * 1000)));
  };
  storage->CreateView({"26000"});
  // Inserted out of time order; prices as text and as numbers; text order differs from numeric.
  auto ticks = live.collection("26000");
  // In time order, 09:15 has 100.05, a tick with bid and ask only, 99.95 and 100.0. So open is
  // 100.05, close 100.0, high 100.05 and low 99.95, and volume is 1500 - 1000 = 500. Compared as
  // text, "99.95" would rank above "100.05" and swap high and low.
  ticks.insert_many({
      core::Document{{"tk", "26000"}, {"timestamp", at(9, 15, 30)}, {"lp", "99.95"}, {"v", "1200"}},
      core::Document{{"tk", "26000"}, {"timestamp", at(9, 15, 10)}, {"lp", "100.05"}, {"v", "1000"}},
      core::Document{{"tk", "26000"}, {"timestamp", at(9, 15, 59, 900)}, {"lp", 100.0}, {"v", int32_t{1500}}},
      core::Document{{"tk", "26000"}, {"timestamp", at(9, 15, 20)}, {"bp1", "1"}, {"sp1", "2"}},
      core::Document{{"tk", "26000"}, {"timestamp", at(9, 16, 0)}, {"lp", "101"}, {"v", "1600"}},
      core::Document{{"tk", "26000"}, {"timestamp", at(9, 17, 5)}, {"bp1", "100.9"}, {"sp1", "101.1"}},
  });
  // Grouped output has no guaranteed order. The _id text runs from year to minute, so sorting by
  // it is sorting by time.
  auto rows = live.collection("1M_26000")
                  .aggregate(core::Array{core::Value(core::Document{{"$sort", core::Document{{"_id", 1}}}})});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (core::Document{{"_id", "2026-12-28 09:15"},
                                     {"open", 100.05},
                                     {"close", 100.0},
                                     {"high", 100.05},
                                     {"low", 99.95},
                                     {"volume", 500.0}}));
  // Volume is the difference within the minute, so a single traded tick gives 1600 - 1600 = 0, not
  // the 100 gained since the minute before.
  EXPECT_EQ(rows[1], (core::Document{{"_id", "2026-12-28 09:16"},
                                     {"open", 101.0},
                                     {"close", 101.0},
                                     {"high", 101.0},
                                     {"low", 101.0},
                                     {"volume", 0.0}}));
  // A minute of bid and ask ticks only has no prices.
  EXPECT_EQ(rows[2], (core::Document{{"_id", "2026-12-28 09:17"},
                                     {"open", nullptr},
                                     {"close", nullptr},
                                     {"high", nullptr},
                                     {"low", nullptr},
                                     {"volume", nullptr}}));
}

// ---- Watchdog ----

TEST_F(StorageFixture, WatchdogAlertsOncePerPeriodInsideItsWindow) {
  auto flags = db.collection("SystemFlags");
  auto alerts = [&] { return flags.count_documents(core::Document{{"type", "DATA_STALL_ALERT"}}); };
  clock.set(kMonday10);
  storage->watchdog_check();  // no tick yet in this process
  EXPECT_EQ(alerts(), 0);

  feed->LAST_DATA_TIME = epoch(kMonday10) - 60;
  storage->watchdog_check();  // exactly 60 s: no stall
  EXPECT_EQ(alerts(), 0);
  // A fresh alert of another type must not hold this one back: the alert period counts rows of
  // type DATA_STALL_ALERT only.
  flags.insert_one(core::Document{{"type", "WS_CLOSE_ALERT"}, {"last_alert_time", int32_t(epoch(kMonday10))}});
  feed->LAST_DATA_TIME = epoch(kMonday10) - 60.1;
  storage->watchdog_check();
  EXPECT_EQ(alerts(), 1);
  EXPECT_TRUE(logs.contains("🚨 DATA STALL DETECTED! No ticks for 60s. Forcing reconnect now..."));
  auto row = flags.find_one(core::Document{{"type", "DATA_STALL_ALERT"}});
  EXPECT_EQ(row->at("last_alert_time"), core::Value(int32_t(epoch(kMonday10))));
  EXPECT_EQ(row->at("last_alert_datetime"), core::Value(core::clock::naive_datetime(core::clock::to_india(kMonday10))));

  // LAST_DATA_TIME stays put, so the stall only grows. What decides here is the age of the last
  // alert: 900 s is still held back and 901 s is not.
  clock.advance(900s);  // exactly 900 s after the alert: still held back
  storage->watchdog_check();
  EXPECT_EQ(alerts(), 1);
  clock.advance(1s);
  storage->watchdog_check();
  EXPECT_EQ(alerts(), 2);

  // Outside the window nothing is checked.
  struct Case {
    TimePoint t;
    bool checked;
  };
  // Saturday and Sunday, then Monday one second before the opening and 1 s and 0.5 s past the end
  // are all outside. Tuesday at exactly 09:00:00 and 23:59:00 is inside, as both ends belong to
  // the window. Each case is over 900 s after the last alert, so only the window can hold an alert
  // back.
  for (Case c : {Case{india(2027, 1, 2, 12, 0, 0), false}, Case{india(2027, 1, 3, 12, 0, 0), false},
                 Case{india(2027, 1, 4, 8, 59, 59), false}, Case{india(2027, 1, 4, 23, 59, 1), false},
                 Case{india(2027, 1, 4, 23, 59, 0, 500000), false}, Case{india(2027, 1, 5, 9, 0, 0), true},
                 Case{india(2027, 1, 5, 23, 59, 0), true}}) {
    clock.set(c.t);
    auto before = alerts();
    storage->watchdog_check();
    EXPECT_EQ(alerts(), before + (c.checked ? 1 : 0)) << epoch(c.t);
  }
}

TEST_F(StorageFixture, WatchdogSurvivesAStoreErrorAndEndsOnShutdown) {
  // Nothing is expected to listen on this port, and the 100 ms limit makes each failing check end
  // quickly.
  core::mongo::Client dead{"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=100"};
  storage.reset();
  feed = std::make_unique<Feed>(dead.database("trade"), live, redis, clock, broker);
  storage = std::make_unique<MongoStorage>(*feed);
  feed->LAST_DATA_TIME = epoch(kMonday10) - 3600;
  int pauses = 0;
  // Called at each pause of the watchdog loop, which runs on the test's own thread. The third
  // pause sets the shutdown event, so the loop ends without a third check: three sleeps of 15 s,
  // but only two failures logged.
  clock.on_sleep = [&] {
    if (++pauses == 3) feed->shutdown_event.set();
  };
  storage->data_watchdog();
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(logs.count("Watchdog check failed:"), 2u);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{15, 15, 15}));
  // The hook refers to the local pauses, while the clock belongs to the fixture and outlives this
  // body.
  clock.on_sleep = nullptr;
}

// ---- Monitor ----

TEST_F(StorageFixture, MonitorReportsQueueFiguresAndTheWriteRate) {
  StorageOptions o;
  o.monitor_interval = 100ms;
  make(o);
  {
    // Held only for this block, so the lock is free again before the monitor starts and needs the
    // figures. 250 ticks since a report 10 s ago on the fake clock give the 25 ticks per second
    // expected below.
    std::lock_guard lk(feed->STATS_LOCK);
    feed->STATS.ticks_processed = 250;
    feed->STATS.ticks_dropped = 7;
    feed->STATS.queue_full_count = 7;
    feed->STATS.liveprice_dropped = 3;
    feed->STATS.last_report_time = epoch(kMonday10) - 10;
  }
  // The pool is started without live-price workers, so this update stays queued and shows as
  // 1/5000.
  feed->LIVEPRICE_QUEUE.try_put(PriceUpdate{1, core::Document{{"Price", 1.0}}});
  storage->start_worker_threads(0, 0);
  EXPECT_TRUE(logs.contains("✅ All workers started successfully. Total: 1 threads"));
  ASSERT_TRUE(eventually([&] { return logs.contains("Performance Stats:"); }));
  storage->stop_worker_threads();
  EXPECT_TRUE(logs.contains(
      "Performance Stats: Queue: 0/2000, LivePrice Queue: 1/5000, Ticks/sec: 25, Dropped: 7, Queue Full Events: 7"));
  // More reports may follow every 100 ms, but the first one zeroes the drop count, so the warning
  // appears once.
  EXPECT_EQ(logs.count("Dropped 3 live-price updates: the LivePrice queue was full"), 1u);
  std::lock_guard lk(feed->STATS_LOCK);
  EXPECT_EQ(feed->STATS.ticks_processed, 0);
  EXPECT_EQ(feed->STATS.liveprice_dropped, 0);
  EXPECT_EQ(feed->STATS.last_report_time, epoch(kMonday10));
}
