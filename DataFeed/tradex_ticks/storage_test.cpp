// The storage pipeline: tick processors and writers (their batching rules on a clock the test
// moves), batch processing, the writes into the tick collections and LivePrice against docstore,
// the collection cache, the token descriptions and the monitor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/testing/feed_testing.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/tradex_api/tradex_api.h"

using namespace tradex_ticks;
using namespace tradex_ticks::testing;
using namespace std::chrono_literals;
using peers::tradex_api::Server;

namespace {

// This is a Monday inside the 08:59:57 to 23:59:00 span that handle_control_message accepts, so a
// handler on this clock is stopped by neither its weekday check nor its time check.
const TimePoint kMonday10 = india(2026, 12, 28, 10, 0, 0);

bool eventually(const std::function<bool()>& p) { return Server::wait_for(p, 15s); }

// The number travels as the message text, so number() can read it back and a test can follow
// single frames through batches. The text is no market packet although binary is set, which does
// no harm here because the batch callbacks using it never decode.
TickItem frame(int n) { return TickItem{TimePoint{} + std::chrono::seconds(n), std::to_string(n), true}; }
int number(const TickItem& t) { return std::stoi(t.message); }

// Each item holds exactly one record, under token "1", and no live update. Item counts and tick
// counts are therefore equal, as in the expected "2 queued batches (2 ticks)".
DbItem db_item(int n) {
  DbItem d;
  d.token_data["1"].push_back(core::Document{{"n", int32_t(n)}});
  return d;
}
int number(const DbItem& d) { return d.token_data.at("1").front().at("n").as_int32(); }

// A clock of seconds that moves only when told.
struct ManualSeconds {
  // Atomic because the test thread moves the time while the worker thread reads it.
  std::atomic<double> t{1000.0};
  // The returned function keeps a pointer to this object, so the clock has to outlive the thread
  // that uses it.
  Seconds fn() {
    return [this] { return t.load(); };
  }
};

}  // namespace

// ---- Tick processors and writers ----

TEST(TickProcessor, BatchesOfAtMost200AndAFailedBatchKeptThenDropped) {
  // Both scenarios share this queue, so the first must drain it before the second counts its own
  // frames.
  core::BoundedQueue<TickItem> q(kTickQueueCapacity);
  LogCapture logs;
  ManualSeconds clock;  // the window never closes: batches end at 200 or at a 10 ms gap
  {
    SCOPED_TRACE("500 waiting");
    // All 500 frames are queued before the thread starts, which makes the split predictable: 200,
    // 200 and the remaining 100.
    for (int i = 0; i < 500; i++) q.try_put(frame(i));
    Event shutdown;
    std::mutex mu;
    std::vector<std::vector<int>> batches;
    std::thread t([&] {
      run_tick_processor(
          q, shutdown,
          [&](const std::vector<TickItem>& b) {
            std::vector<int> ns;
            for (auto& e : b) ns.push_back(number(e));
            // The callback runs on the processor's thread while the test polls the same vector,
            // hence the lock on both sides.
            std::lock_guard lk(mu);
            batches.push_back(ns);
          },
          *feed_logger(), 2, clock.fn());
    });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return batches.size() == 3;
    }));
    shutdown.set();
    t.join();
    // Checked again after the join: stopping the processor must not produce a fourth batch.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].size(), 200u);
    EXPECT_EQ(batches[1].size(), 200u);
    EXPECT_EQ(batches[2].size(), 100u);
    EXPECT_EQ(batches[1].front(), 200);
    EXPECT_EQ(batches[2].back(), 499);
    EXPECT_TRUE(logs.contains("info Tick processor 2 started"));
  }
  {
    SCOPED_TRACE("a failing batch of 30");
    for (int i = 0; i < 30; i++) q.try_put(frame(i));
    Event shutdown;
    std::vector<std::vector<int>> calls;
    std::mutex mu;
    std::thread t([&] {
      run_tick_processor(
          q, shutdown,
          [&](const std::vector<TickItem>& b) {
            std::vector<int> ns;
            for (auto& e : b) ns.push_back(number(e));
            bool fail;
            {
              std::lock_guard lk(mu);
              calls.push_back(ns);
              // The batch fails as long as it starts with frame 0. A kept batch still starts with
              // it, so attempts one to three fail, while the batch that follows starts with 1170
              // and passes.
              fail = ns.front() == 0;
            }
            // Only the first call adds frames, and it does so before throwing, so they are already
            // waiting when the kept batch is topped up. The 30 old frames leave room for 170 new
            // ones, 1000 to 1169.
            if (calls.size() == 1)
              for (int i = 1000; i < 1300; i++) q.try_put(frame(i));
            if (fail) throw std::runtime_error("bad batch");
          },
          *feed_logger(), 1, clock.fn());
    });
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return calls.size() == 4;
    }));
    shutdown.set();
    t.join();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].size(), 30u);
    // Kept and topped up to 200: the 30 first, then the newer ones in order.
    ASSERT_EQ(calls[1].size(), 200u);
    EXPECT_EQ(std::vector<int>(calls[1].begin(), calls[1].begin() + 30), calls[0]);
    EXPECT_EQ(calls[1][30], 1000);
    // A batch already at 200 has no room left, so the third attempt offers exactly the frames of
    // the second.
    EXPECT_EQ(calls[2], calls[1]);
    // Dropped after the third failure; what follows is new.
    EXPECT_EQ(calls[3].size(), 130u);
    // Of the 300 newer frames 170 went down with the dropped batch, which leaves 130 beginning at
    // 1000 + 170 = 1170.
    EXPECT_EQ(calls[3].front(), 1170);
    EXPECT_EQ(logs.count("error Error in tick processor 1: bad batch"), 3u);
    EXPECT_EQ(logs.count("error Tick processor 1 dropped a batch of 200 frames after 3 failed attempts"), 1u)
        << logs.text();
  }
}

// A flush is due at ten buffered items, or once more than 0.5 s have passed on the manual clock.
// The scenarios keep that clock still unless they test the time rule, so a flush can be put down
// to one rule or the other.
TEST(DbWorker, FlushRules) {
  LogCapture logs;
  // One worker with its own queue, clock and record of flushes. The thread and its hooks reach the
  // members through this, so a Run must stay where it was built until the thread has been joined.
  struct Run {
    core::BoundedQueue<DbItem> q{kDbQueueCapacity};
    Event shutdown;
    ManualSeconds clock;
    std::mutex mu;
    std::vector<std::vector<int>> flushes;
    std::atomic<int> fail_left{0};
    int put_on_failure = 0;            // an item put by the first failing flush
    std::atomic<bool> pending{false};  // prices wait besides the buffer
    std::atomic<int> released{0};      // items given back, written or dropped
    std::thread t;
    void start() {
      t = std::thread([this] {
        DbWorkerHooks hooks;
        hooks.release = [this](const std::vector<DbItem>& b) { released += static_cast<int>(b.size()); };
        hooks.pending = [this] { return pending.load(); };
        run_db_worker(
            q, shutdown,
            [this](const std::vector<DbItem>& b) {
              // The attempt is recorded before it may fail, so flushes lists failed writes as well
              // as successful ones.
              std::vector<int> ns;
              for (auto& d : b) ns.push_back(number(d));
              {
                std::lock_guard lk(mu);
                flushes.push_back(ns);
              }
              if (fail_left > 0) {
                fail_left--;
                // The exchange sets the number back to 0, so only the first failure puts the extra
                // item. It is queued before the throw and can join the retained buffer for a later
                // attempt.
                if (put_on_failure) q.try_put(db_item(std::exchange(put_on_failure, 0)));
                throw std::runtime_error("store down");
              }
            },
            *feed_logger(), 5, clock.fn(), hooks);
      });
    }
    size_t count() {
      std::lock_guard lk(mu);
      return flushes.size();
    }
    // Waits until the queue is drained and one more wait has passed.
    void settle() {
      // An empty queue only shows that the worker has taken the items. The pause after it gives
      // the worker time to buffer them and apply its rules, without which a check that nothing was
      // flushed would prove little.
      eventually([&] { return q.size() == 0; });
      std::this_thread::sleep_for(250ms);
    }
    // A failed ASSERT leaves the scenario early. Stopping and joining here keeps the thread from
    // using members that are being destroyed, and joinable() covers a scenario that has joined it
    // already.
    ~Run() {
      shutdown.set();
      if (t.joinable()) t.join();
    }
  };
  {
    SCOPED_TRACE("ten at once, then an eleventh");
    Run r;
    for (int i = 0; i < 11; i++) r.q.try_put(db_item(i));
    r.start();
    ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
    r.settle();
    // The eleventh item stays buffered: one item is short of ten, and the clock has not moved
    // since the flush.
    ASSERT_EQ(r.count(), 1u);
    EXPECT_EQ(r.flushes[0], (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    r.clock.t = r.clock.t + 0.51;
    ASSERT_TRUE(eventually([&] { return r.count() == 2; }));
    EXPECT_EQ(r.flushes[1], (std::vector<int>{10}));
  }
  {
    SCOPED_TRACE("three within 0.5 s, then the time rule; one after a quiet spell");
    Run r;
    r.start();
    for (int i = 0; i < 3; i++) r.q.try_put(db_item(i));
    r.settle();
    EXPECT_EQ(r.count(), 0u);
    // The clock goes from 1000.0 to 1000.5, both exact as doubles, so the elapsed time is exactly
    // 0.5 and the limit itself is shown not to trigger a flush.
    r.clock.t = r.clock.t + 0.5;  // not more than 0.5 s yet
    r.settle();
    EXPECT_EQ(r.count(), 0u);
    r.clock.t = r.clock.t + 0.01;
    ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
    EXPECT_EQ(r.flushes[0], (std::vector<int>{0, 1, 2}));
    r.settle();
    EXPECT_EQ(r.count(), 1u);  // an empty buffer is never flushed
    // The time runs on before the item arrives, and the item is then flushed without any further
    // step of the clock. The wait is thus not measured from the arrival of an item, and a lone
    // tick after a quiet spell goes out at once.
    r.clock.t = r.clock.t + 5;
    r.q.try_put(db_item(7));
    ASSERT_TRUE(eventually([&] { return r.count() == 2; }));
    EXPECT_EQ(r.flushes[1], (std::vector<int>{7}));
    EXPECT_EQ(r.released, 4);
  }
  {
    SCOPED_TRACE("prices pending with nothing buffered: the time rule flushes them");
    Run r;
    r.start();
    // Pending prices make a flush worthwhile but do not hasten it: nothing happens until the clock
    // has passed 0.5 s, and the flush then gets an empty list of items.
    r.pending = true;
    r.settle();
    EXPECT_EQ(r.count(), 0u);
    r.clock.t = r.clock.t + 0.51;
    ASSERT_TRUE(eventually([&] { return r.count() == 1; }));
    EXPECT_TRUE(r.flushes[0].empty());
  }
  {
    SCOPED_TRACE("shutdown with a buffer held");
    Run r;
    r.start();
    r.q.try_put(db_item(1));
    r.settle();
    r.shutdown.set();
    r.t.join();
    // Shutdown does not flush: an item still in the buffer is given up, not written.
    EXPECT_EQ(r.count(), 0u);
  }
  {
    SCOPED_TRACE("a failing flush is offered again, then dropped");
    Run r;
    // Item 1 fails alone and item 2 is queued by that failure. By the third failure the buffer is
    // {1, 2}, and both are dropped together, so the count of failures belongs to the buffer and
    // not to the single item.
    r.fail_left = 3;
    r.put_on_failure = 2;
    r.start();
    r.q.try_put(db_item(1));
    r.settle();
    r.clock.t = r.clock.t + 1;  // past the time rule: every pass with a buffer flushes
    // Both conditions are needed, because an attempt is recorded before fail_left is lowered.
    // Three recorded flushes alone could mean that the third has not thrown yet.
    ASSERT_TRUE(eventually([&] { return r.count() >= 3 && r.fail_left == 0; }));
    r.settle();
    r.q.try_put(db_item(3));
    r.settle();
    r.clock.t = r.clock.t + 1;
    ASSERT_TRUE(eventually([&] { return r.count() == 4; }));
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.flushes[0], (std::vector<int>{1}));
    EXPECT_EQ(r.flushes[2].front(), 1);
    EXPECT_EQ(r.flushes[2].back(), 2);
    EXPECT_EQ(r.flushes[3], (std::vector<int>{3}));
    EXPECT_EQ(logs.count("error Error in DB worker 5: store down"), 3u);
    EXPECT_EQ(logs.count("error DB worker 5 dropped 2 queued batches (2 ticks) after 3 failed writes"), 1u)
        << logs.text();
    EXPECT_EQ(r.released, 3);  // the dropped two and the one written
  }
}

// The last price wins when it is above 0; otherwise the middle of the book stands in, and only
// when both sides are quoted. With 101.5 and 102.0 the price is 101.75, while 101.5 against an ask
// of 0 gives the bid alone.
TEST(LiveUpdate, FieldsOfATickRecord) {
  struct Case {
    const char* name;
    core::Document record;
    core::Document fields;
  };
  const std::vector<Case> cases{
      {"full record",
       {{"LTP", 101.0}, {"BuyDepths", 100.5}, {"SellDepths", 101.5}},
       {{"Price", 101.0}, {"BidPrice", 100.5}, {"AskPrice", 101.5}}},
      {"no LTP",
       {{"BuyDepths", 101.5}, {"SellDepths", 102.0}},
       {{"Price", 101.75}, {"BidPrice", 101.5}, {"AskPrice", 102.0}}},
      // A price of 0 is no quote: never written, the book's mid standing in for a last price of 0.
      {"no LTP, ask 0", {{"BuyDepths", 101.5}, {"SellDepths", 0.0}}, {{"BidPrice", 101.5}}},
      {"no keys", {{"Token", int32_t{1}}}, {}},
      {"LTP 0", {{"LTP", 0.0}}, {}},
      {"LTP 0, both sides",
       {{"LTP", 0.0}, {"BuyDepths", 99.0}, {"SellDepths", 101.0}},
       {{"Price", 100.0}, {"BidPrice", 99.0}, {"AskPrice", 101.0}}},
      {"all 0", {{"LTP", 0.0}, {"BuyDepths", 0.0}, {"SellDepths", 0.0}}, {}},
      {"integers", {{"LTP", int32_t{7}}}, {{"Price", 7.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole documents are compared, so a field that should have been left out fails the case
    // just as a missing one does.
    EXPECT_EQ(prepare_live_update(c.record), c.fields);
  }
  // The match ignores case and needs the full wording: "already exist" without its last letter is
  // not taken as the answer that a collection exists.
  for (const char* text : {"Collection live.5 already exists", "ALREADY EXISTS", "NamespaceExists: Namespace Exists"})
    EXPECT_TRUE(says_exists(text)) << text;
  for (const char* text : {"not authorized", "already exist", ""}) EXPECT_FALSE(says_exists(text)) << text;
}

// ---- The handler against docstore ----

namespace {

// Each test gets its own docstore, Redis and peer server. Members are destroyed in reverse order,
// so the handler, declared last, goes before the clock, clients and servers it was built on. The
// tests call the handler's steps directly, which is why its queues can be inspected without a
// worker emptying them.
struct Storage : ::testing::Test {
  testing_support::DocstoreServer docstore{
      testing_support::DocstoreServer::Options{{}, {"--sync=never", "--enable-test-commands"}}};
  testing_support::RedisServer redis_server;
  testing_support::TempDir tmp;
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  core::mongo::Database live = client.database("live");
  core::redis::Pool redis{"127.0.0.1", redis_server.port()};
  std::unique_ptr<Server> server;
  FakeClock clock{kMonday10};
  std::unique_ptr<OptimizedWebSocketHandler> h;

  // The contract masters are written and the server is built before the handler, whose settings
  // are made from both the server and this directory.
  void SetUp() override {
    peers::tradex_api::write_contract_masters(tmp.path(), true);
    peers::tradex_api::ServerOptions o;
    o.pki = testing_support::make_test_pki(tmp.path() / "pki");
    o.user = "AB12CD";
    o.app_key = "app.key";
    o.secret_key = "secret.key";
    server = std::make_unique<Server>(o);
    h = std::make_unique<OptimizedWebSocketHandler>(Stores{db, live, redis}, stand_in_settings(o, *server, tmp.path()),
                                                    clock);
  }
  // Makes the next run of the named command fail with the given code. The mode allows one failure,
  // so the run after it works again and a test can show recovery without switching anything off.
  void fail_next(const char* command, int code = 13) {
    client.database("admin").run_command(core::Document{
        {"configureFailPoint", "failCommand"},
        {"mode", core::Document{{"times", int32_t{1}}}},
        {"data", core::Document{{"failCommands", core::Array{core::Value(command)}}, {"errorCode", int32_t(code)}}}});
  }
  // A binary frame of token at ltp (hundredths).
  static TickItem packet(int32_t token, int32_t ltp, TimePoint received, size_t bytes = kPacketSize) {
    // Prices are in hundredths, so an ltp of 100 is read back as 1.0, with the two sides of the
    // book 0.05 below and above it.
    peers::tradex_api::Packet p;
    p.token = token;
    p.ltp = ltp;
    p.buy_depth = ltp - 5;
    p.sell_depth = ltp + 5;
    std::string b = peers::tradex_api::encode(p);
    // A shorter length cuts the packet and a longer one pads it with filler, so 392 bytes are one
    // packet with a tail and not two packets.
    b = bytes <= b.size() ? b.substr(0, bytes) : b + std::string(bytes - b.size(), 'x');
    return TickItem{received, b, true};
  }
  static TickItem text(std::string t) { return TickItem{kMonday10, std::move(t), false}; }
  int64_t processed() {
    std::lock_guard lk(h->metrics_lock);
    return h->metrics.processed;
  }
  int64_t db_writes() {
    std::lock_guard lk(h->metrics_lock);
    return h->metrics.db_writes;
  }
  // A tick record of token with _id at India 10:00 plus ms.
  static core::Document record(int64_t token, double ltp, int64_t ms) {
    // The depths lie 0.05 either side of ltp, so each record carries a full quote. The ms offset
    // goes into _id, which is how a test makes one record older or newer than another.
    core::Document r{{"Token", noren_broker::live_price_id(token)},
                     {"LTP", ltp},
                     {"BuyDepths", ltp - 0.05},
                     {"SellDepths", ltp + 0.05}};
    auto id = core::clock::naive_datetime(core::clock::to_india(kMonday10));
    id.ms += ms;
    r.append("_id", id);
    return r;
  }
  static DbItem item(const std::vector<core::Document>& records) {
    DbItem d;
    for (const auto& r : records) {
      std::string key = std::to_string(r.at("Token").integer());
      d.token_data[key].push_back(r);
      // The last record listed for a token becomes its live update, whatever its _id says, so
      // tests list the records of one item from oldest to newest.
      d.live_updates[key] = r;
    }
    return d;
  }
  void flush(const std::vector<DbItem>& items) { h->flush_db_batch(items, live, db); }
  std::optional<core::Document> price(int64_t token) {
    return db.collection("LivePrice").find_one(core::Document{{"_id", noren_broker::live_price_id(token)}});
  }
  int64_t ticks(const std::string& token) { return live.collection(token).count_documents(); }
};

}  // namespace

TEST_F(Storage, BatchProcessingGateGroupingAndFrames) {
  LogCapture logs;
  // Received before 08:59 in every case, so the different results can only come from the clock at
  // processing time.
  const TimePoint received = india(2026, 12, 28, 8, 58, 0, 123456);
  struct Case {
    const char* name;
    TimePoint now;
    bool processed;
  };
  // The order of the cases matters: initial_subscription_done is not reset between them, so the
  // refused case has to come first. At 00:30 the next day frames are still taken, although that
  // time of day is earlier than 08:59.
  for (const Case& c : {Case{"before 08:59:00", india(2026, 12, 28, 8, 58, 59, 999999), false},
                        Case{"at 08:59:00", india(2026, 12, 28, 8, 59, 0), true},
                        Case{"after midnight", india(2026, 12, 29, 0, 30, 0), true}}) {
    SCOPED_TRACE(c.name);
    clock.set(c.now);
    const int64_t before = processed();
    // The text frame sends no subscription in any case. At 08:59:00 handle_control_message sets
    // the flag and returns, since 08:59:57 has not been reached. After midnight the flag is
    // already set and the text is not empty, so it returns at once.
    h->process_tick_batch({packet(26000, 100, received), text("hello")});
    // Text frames count as processed too, hence 2 for one packet and one text, while only the
    // packet leads to a queue entry.
    EXPECT_EQ(processed(), before + (c.processed ? 2 : 0));
    EXPECT_EQ(h->db_queue.size(), c.processed ? 1u : 0u);
    EXPECT_EQ(h->initial_subscription_done.load(), c.processed);  // the text frame was handled
    EXPECT_EQ(h->TD.load(), c.processed ? 1 : 0);
    // Empties the queue without waiting, so the size checked in the next case counts that case's
    // entries alone.
    while (h->db_queue.get_for(0ms)) {
    }
  }
  clock.set(kMonday10);
  {
    SCOPED_TRACE("two of 26000, one of 11536, frames of 100 and 392 bytes");
    const TimePoint t1 = india(2026, 12, 28, 9, 59, 0, 1000), t2 = t1 + 5ms, t3 = t1 + 9ms;
    // The 100-byte frame is too short for parse_market_packet and vanishes from the series, while
    // the 392-byte one is read from its first 196 bytes. Token 26000 therefore keeps 1.00 and
    // 1.02, but not 1.01.
    h->process_tick_batch(
        {packet(26000, 100, t1), packet(11536, 200, t2), packet(26000, 101, t2, 100), packet(26000, 102, t3, 392)});
    auto d = h->db_queue.get_for(0ms);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->token_data.size(), 2u);
    ASSERT_EQ(d->token_data.at("26000").size(), 2u);
    EXPECT_EQ(d->token_data.at("26000")[0].at("LTP"), core::Value(1.0));
    EXPECT_EQ(d->token_data.at("26000")[1].at("LTP"), core::Value(1.02));
    EXPECT_EQ(d->token_data.at("11536").size(), 1u);
    EXPECT_EQ(d->live_updates.at("26000"), d->token_data.at("26000")[1]);
    EXPECT_EQ(d->live_updates.at("11536"), d->token_data.at("11536")[0]);
    // _id is the receive time as India wall time, not the time of processing.
    EXPECT_EQ(d->token_data.at("26000")[0].at("_id"),
              core::Value(core::clock::naive_datetime(core::clock::to_india(t1))));
    EXPECT_EQ(d->token_data.at("26000")[1].at("_id"),
              core::Value(core::clock::naive_datetime(core::clock::to_india(t3))));
    EXPECT_EQ(d->token_data.at("26000")[0].size(), 21u);
  }
  {
    SCOPED_TRACE("text frames only");
    const int64_t before = processed();
    // An empty text passes the check of the flag, and Monday 10:00 passes the checks of day and
    // time, so this one does try the initial subscription. A std::exception on that path, such as
    // send_text throws without a connection, is caught and logged inside handle_control_message,
    // so both frames still count.
    h->process_tick_batch({text(""), text("x")});
    EXPECT_EQ(h->db_queue.size(), 0u);
    EXPECT_EQ(processed(), before + 2);
    std::lock_guard lk(h->metrics_lock);
    EXPECT_EQ(h->metrics.last_tick_time, kMonday10);
  }
}

TEST_F(Storage, BatchesPastTheRecordLimitLeaveTheSeriesAndKeepTheirNewestPrices) {
  const TimePoint t1 = india(2026, 12, 28, 9, 59, 0), t2 = t1 + 5ms;
  // The writers hold all they may: the next batches are not queued.
  h->queued_records = kQueuedRecordLimit - 2;
  h->process_tick_batch({packet(26000, 100, t1), packet(26000, 101, t2)});
  h->process_tick_batch({packet(26000, 99, t1 - 1s), packet(11536, 200, t1)});  // 26000 older
  EXPECT_EQ(h->db_queue.size(), 0u);
  {
    std::lock_guard lk(h->metrics_lock);
    // Only the ticks missing from the series are counted, two from each batch. The prices are not
    // lost, as they wait in pending_prices.
    EXPECT_EQ(h->metrics.series_dropped, 4);
  }
  {
    std::lock_guard lk(h->pending_prices_lock);
    ASSERT_EQ(h->pending_prices.size(), 2u);
    // The second batch brought 0.99 for this token with a receive time one second earlier. The
    // pending price is replaced only by a newer one, so 1.01 stays.
    EXPECT_EQ(h->pending_prices.at("26000").at("LTP"), core::Value(1.01));
  }
  // The next flush of any writer, with nothing of its own, writes them; no tick reaches a series.
  flush({});
  EXPECT_EQ(price(26000)->at("Price"), core::Value(1.01));
  EXPECT_EQ(price(11536)->at("Price"), core::Value(2.0));
  EXPECT_EQ(ticks("26000"), 0);
  {
    std::lock_guard lk(h->pending_prices_lock);
    EXPECT_TRUE(h->pending_prices.empty());
  }
  // With room again a batch is queued and counted until its writer gives it back.
  h->queued_records = 0;
  h->process_tick_batch({packet(26000, 102, t2 + 5ms), packet(26000, 103, t2 + 9ms)});
  EXPECT_EQ(h->db_queue.size(), 1u);
  EXPECT_EQ(h->queued_records.load(), 3);  // two ticks and the newest price
}

TEST_F(Storage, FlushWritesTicksAndNewestPricesInChunksOf1000) {
  LogCapture logs;
  {
    SCOPED_TRACE("a token in two items; an empty batch");
    flush({});
    EXPECT_EQ(db_writes(), 0);
    // Token 123 comes in two items, and the newer of its prices must win across them. Three ticks
    // are stored but db_writes rises by 2, since it counts the live prices written and not the
    // ticks.
    flush({item({record(123, 10.0, 0), record(124, 20.0, 0)}), item({record(123, 11.0, 5)})});
    ASSERT_EQ(ticks("123"), 2);
    EXPECT_EQ(ticks("124"), 1);
    auto p = price(123);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->at("_id"), core::Value(int32_t{123}));
    EXPECT_EQ(p->at("Price"), core::Value(11.0));
    EXPECT_EQ(db_writes(), 2);
  }
  {
    SCOPED_TRACE("never backwards: an older price in a later flush or later in one batch");
    // This record is 3 ms past ten while the stored price is from 5 ms past, so LivePrice keeps
    // 11.0. The tick itself still joins the series.
    flush({item({record(123, 9.0, 3)})});
    EXPECT_EQ(price(123)->at("Price"), core::Value(11.0));
    // The same rule inside one flush: the second item is the older, 8 ms against 9 ms, so position
    // in the batch does not decide.
    flush({item({record(124, 22.0, 9)}), item({record(124, 21.0, 8)})});
    EXPECT_EQ(price(124)->at("Price"), core::Value(22.0));
    EXPECT_EQ(ticks("123"), 3);  // the ticks are all kept
  }
  std::vector<size_t> chunks;
  std::optional<size_t> failing;
  // The hook runs before its chunk is written, so throwing for chunk 1 leaves exactly the 1000
  // prices of chunk 0 in the store.
  h->on_live_price_chunk = [&](size_t chunk) {
    chunks.push_back(chunk);
    if (failing && chunk == *failing) throw std::runtime_error("link down");
  };
  // Fills live_updates only, so 2,500 prices are written without creating 2,500 tick collections.
  auto many = [](double ltp, int64_t ms) {
    DbItem d;
    for (int64_t t = 0; t < 2500; t++) {
      core::Document r{{"Token", noren_broker::live_price_id(50000 + t)}, {"LTP", ltp}};
      auto id = core::clock::naive_datetime(core::clock::to_india(kMonday10));
      id.ms += ms;
      r.append("_id", id);
      d.live_updates[std::to_string(50000 + t)] = r;
    }
    return d;
  };
  {
    SCOPED_TRACE("2,500 prices, the second bulk failing");
    const int64_t writes = db_writes();
    failing = 1;
    flush({many(1.0, 100)});
    // A failed bulk ends the price update: chunk 2 is not tried. The log names all 2,500 prices
    // and db_writes does not move, although the first 1000 are stored.
    EXPECT_EQ(chunks, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(db.collection("LivePrice").count_documents(core::Document{{"_id", core::Document{{"$gte", 50000}}}}),
              1000);
    EXPECT_EQ(logs.count("error Error updating 2500 live prices: link down"), 1u) << logs.text();
    EXPECT_EQ(db_writes(), writes);
  }
  {
    SCOPED_TRACE("2,500 prices in three bulks");
    const int64_t writes = db_writes();
    failing.reset();
    chunks.clear();
    // These prices are 100 ms newer than the failed round's, so they also replace the 1000 already
    // stored. The bulks hold 1000, 1000 and 500.
    flush({many(2.0, 200)});
    EXPECT_EQ(chunks, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(db.collection("LivePrice").count_documents(core::Document{{"Price", 2.0}}), 2500);
    EXPECT_EQ(db_writes(), writes + 2500);
  }
}

TEST_F(Storage, CollectionsCreatedFoundRefusedAndOfTheOtherShape) {
  // The other feed's collection, known from the start-up listing; another found only when made.
  auto other_shape = core::Document{{"timeseries", core::Document{{"timeField", "timestamp"}, {"metaField", "tk"}}}};
  // Three shapes are prepared: 601 keeps time in another field, 701 uses _id as this feed does,
  // and 555 is a view.
  live.create_collection("601", other_shape);
  live.create_collection("701", core::Document{{"timeseries", core::Document{{"timeField", "_id"}}}});
  live.create_view("555", "701", core::Array{});  // refuses every insert
  {
    LogCapture logs;
    fail_next("listCollections");
    h->refresh_collection_cache();
    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  "error Error refreshing collection cache: Failing command via 'failCommand' failpoint"}));
    std::lock_guard lk(h->collection_cache_lock);
    EXPECT_TRUE(h->known_collections.empty());
  }
  LogCapture logs;
  {
    SCOPED_TRACE("after a failed listing: an existing collection comes back through its creation");
    // With nothing known about 701 the flush tries to create it, learns that it exists, takes its
    // time field into the cache and then stores the tick.
    flush({item({record(701, 1.0, 0)})});
    EXPECT_EQ(ticks("701"), 1);
    std::lock_guard lk(h->collection_cache_lock);
    EXPECT_EQ(h->known_collections.at("701"), "_id");
  }
  // Created after the failed listing, so the cache cannot know it and the flush has to find out
  // from the answer to its own creation attempt.
  live.create_collection("602", other_shape);
  {
    SCOPED_TRACE("the other feed's collections, found by their creation answer and by the listing");
    for (int i = 0; i < 2; i++) flush({item({record(602, 1.0, i)})});
    h->refresh_collection_cache();
    {
      std::lock_guard lk(h->collection_cache_lock);
      EXPECT_EQ(h->known_collections.at("601"), "timestamp");
      // A view has no time field. The empty entry marks it as known, and inserts into it are still
      // tried, as the refused ones below show.
      EXPECT_EQ(h->known_collections.at("555"), "");
    }
    // Token 602 has been warned about already and 601 is new from the listing. Two more flushes
    // must leave each at one warning.
    for (int i = 0; i < 2; i++) flush({item({record(602, 1.0, i), record(601, 1.0, i)})});
    EXPECT_EQ(ticks("602"), 0);
    EXPECT_EQ(ticks("601"), 0);
    EXPECT_EQ(logs.count("warning Ticks of token 602 are not stored: its collection keeps ticks by time field "
                         "timestamp, not _id"),
              1u)
        << logs.text();
    EXPECT_EQ(logs.count("Ticks of token 601 are not stored"), 1u);
    EXPECT_EQ(price(602)->at("Price"), core::Value(1.0));  // LivePrice holds both feeds' prices
  }
  {
    SCOPED_TRACE("another creation error skips only that token, and the next flush tries again");
    // The failure is used up by the first creation, that of 801, so 802 in the same flush is
    // created normally.
    fail_next("create");
    flush({item({record(801, 1.0, 0), record(802, 2.0, 0)})});
    EXPECT_EQ(logs.count("error Error creating collection 801: Failing command via 'failCommand' failpoint"), 1u)
        << logs.text();
    EXPECT_EQ(ticks("801"), 0);
    EXPECT_EQ(ticks("802"), 1);
    EXPECT_EQ(price(801)->at("Price"), core::Value(1.0));
    flush({item({record(801, 1.5, 1)})});
    // One tick and not two: the tick of the flush whose creation failed is not kept for later,
    // although its price was written.
    EXPECT_EQ(ticks("801"), 1);
  }
  {
    SCOPED_TRACE("refused inserts: one line with the count, at most once a minute");
    // Both ticks are refused in one insert and reported in one line with their count. The flush
    // after it falls within the same minute and adds none.
    flush({item({record(555, 1.0, 0), record(555, 1.0, 1)})});
    flush({item({record(555, 1.0, 2)})});
    EXPECT_EQ(logs.count("error Store refused 2 ticks for token 555: "), 1u) << logs.text();
    EXPECT_EQ(logs.count("refused"), 1u);
  }
}

TEST_F(Storage, TokenDescriptions) {
  auto row = [](const char* symbol, const char* token, const char* otype, const char* strike, const char* expiry,
                bool missing = false) {
    ContractRow r;
    r.symbol = symbol;
    r.token_text = token;
    // A text such as "x1" makes stoll throw, which leaves the number unset while token_text keeps
    // the original, giving a row whose token is no number.
    try {
      r.token = std::stoll(token);
    } catch (const std::exception&) {
    }
    r.option_type = otype;
    r.option_type_missing = missing;
    r.strike_text = strike;
    r.expiry = expiry;
    return r;
  };
  // Some tokens repeat on purpose: 900 is in the NFO and BFO tables, 901 in BFO and MCX, and
  // "035001" is the same number as 35001. They show which entry survives when the tables are read
  // in the order NFO, BFO, MCX and the labels come last.
  h->nfodata = {row("NIFTY", "35001", "XX", "0", "2026-12-31"),       row("NIFTY", "700", "CE", "24500", "2025-09-30"),
                row("NIFTY", "701", "PE", "24500.0", "2025-09-30"),   row("BANKNIFTY", "702", "XX", "", "2025-09-30"),
                row("NIFTY", "703", "", "24600", "2025-09-30", true), row("NIFTY", "900", "CE", "1", "2025-09-30")};
  h->bfodata = {row("SENSEX", "900", "CE", "80000", "2025-10-02"),
                row("SENSEX", "901", "", "81000", "2025-10-02", true),
                row("BANKEX", "035001", "XX", "0", "2025-10-02")};
  h->MCXdata = {row("SILVER", "901", "", "", "2025-12-05"), row("GOLD", "440001", "", "", "2027-02-05")};
  h->NFToken = 35001;
  // Starts from an empty map, so the descriptions below can come only from this call and these
  // rows.
  h->token_metadata.clear();
  {
    LogCapture logs;
    h->setup_token_metadata();
    EXPECT_TRUE(logs.lines().empty()) << logs.text();
  }
  struct Case {
    std::string token;
    std::string description;
  };
  // Descriptions are kept under the number and not under the text of the row. The row "035001"
  // therefore lands on 35001, where the index label replaces it, and a look-up of "035001" itself
  // falls back to the plain form.
  for (const Case& c : {Case{"700", "NIFTY_24500_CE_2025-09-30"}, Case{"701", "NIFTY_24500.0_PE_2025-09-30"},
                        Case{"702", "BANKNIFTY_FUT_2025-09-30"}, Case{"703", "NIFTY_24600_nan_2025-09-30"},
                        Case{"900", "SENSEX_80000_CE_2025-10-02"},                           // the later table wins
                        Case{"901", "SILVER_MCX_2025-12-05"}, Case{"35001", "NIFTY_INDEX"},  // labels win
                        Case{"440001", "GOLD_MCX"}, Case{"035001", "Token_035001"}, Case{"12345", "Token_12345"}}) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(h->get_token_description(c.token), c.description);
  }
  EXPECT_EQ(h->get_token_description(int64_t{700}), "NIFTY_24500_CE_2025-09-30");
  EXPECT_EQ(h->get_token_description(int64_t{h->BNToken}), "BANKNIFTY_INDEX");

  // A token that is no number ends the fill: what came before stays, one line.
  h->bfodata.insert(h->bfodata.begin() + 1, row("SENSEX", "x1", "CE", "1", "2025-10-02"));
  h->token_metadata.clear();
  LogCapture logs;
  h->setup_token_metadata();
  EXPECT_EQ(logs.count("error Error setting up token metadata: "), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(h->get_token_description("700"), "NIFTY_24500_CE_2025-09-30");
  EXPECT_EQ(h->get_token_description("900"), "SENSEX_80000_CE_2025-10-02");
  EXPECT_EQ(h->get_token_description("901"), "Token_901");
  EXPECT_EQ(h->get_token_description("35001"), "NIFTY_FUT_2026-12-31");
}

TEST_F(Storage, MonitorBoundsAndCounters) {
  struct Case {
    const char* name;
    size_t ticks;
    size_t items;
    std::optional<double> lag;
    std::vector<std::string> lines;
    int64_t dropped = 0, series_dropped = 0;
  };
  // The limits are exclusive: 80000 of 100000, 40000 of 50000 and a lag of 60.0 s stay silent,
  // while 80001 and 60.4 s are reported. The texts are rounded, so 80001 still reads 80% and 75.6
  // reads 76s.
  const std::vector<Case> cases{
      {"quiet, never a batch", 0, 0, std::nullopt, {}},
      {"80000 and 40000", 80000, 40000, 60.0, {}},
      {"80001", 80001, 0, std::nullopt, {"error 🚨 CRITICAL: Tick queue at 80001/100000 (80%)"}},
      {"both full, lag 60.4",
       100000,
       45000,
       60.4,
       {"error 🚨 CRITICAL: Tick queue at 100000/100000 (100%)", "error 🚨 CRITICAL: DB queue at 45000/50000 (90%)",
        "warning ⚠️ No ticks for 60s"}},
      {"lag 75.6", 0, 0, 75.6, {"warning ⚠️ No ticks for 76s"}},
      // Losses are told once per pass, with their count.
      {"frames and series ticks dropped",
       0,
       0,
       std::nullopt,
       {"warning Dropped 8 frames since the last check: the tick queue was full",
        "warning Left 5 ticks out of the tick series since the last check: the database writers were behind "
        "(their prices were written)"},
       8,
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h->tick_queue.clear();
    h->db_queue.clear();
    // Only the lengths of the queues matter to the monitor, so empty entries do.
    for (size_t i = 0; i < c.ticks; i++) h->tick_queue.try_put(TickItem{});
    for (size_t i = 0; i < c.items; i++) h->db_queue.try_put(DbItem{});
    {
      std::lock_guard lk(h->metrics_lock);
      // The 7 and 9 are there to be cleared: with counters at 0 from the start, the checks at the
      // end of the loop could not show that the pass resets them. Without a last tick time no lag
      // is reported.
      h->metrics = Metrics{7, c.dropped, 9, std::nullopt, c.series_dropped};
      if (c.lag)
        h->metrics.last_tick_time =
            kMonday10 - std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(*c.lag));
    }
    LogCapture logs;
    h->monitor_pass();
    // The full list is compared, so an extra warning or another order of the lines fails the case
    // too.
    EXPECT_EQ(logs.lines(), c.lines);
    std::lock_guard lk(h->metrics_lock);
    EXPECT_EQ(h->metrics.processed, 0);
    EXPECT_EQ(h->metrics.dropped, 0);
    EXPECT_EQ(h->metrics.db_writes, 0);
    EXPECT_EQ(h->metrics.series_dropped, 0);
  }
}
