// Unit tests of the feed's logic: frames, back-off, pauses, the loop with an injected clock,
// tick intake and the ATM strike step. Stores are not contacted except a real redis-server for
// the on-demand check that every frame runs.
#include <gtest/gtest.h>

#include <filesystem>

#include "DataFeed/noren_ticks/feed.h"
#include "DataFeed/noren_ticks/test_support.h"
#include "core/py/py.h"
#include "core/testing/testing.h"
#include "peers/noren_ws/contracts.h"
#include "peers/noren_ws/noren_ws.h"

using namespace noren_ticks;
using namespace noren_ticks::testing;
using namespace std::chrono_literals;

namespace {

// Monday 2026-12-28.
const TimePoint kMonday10 = india(2026, 12, 28, 10, 0, 0);

struct FeedFixture : ::testing::Test {
  core::mongo::Client client{"mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200"};
  std::unique_ptr<core::redis::Pool> redis;
  FakeClock clock{kMonday10};
  FakeBroker broker;
  std::unique_ptr<Feed> feed;
  std::unique_ptr<CountingStorage> storage;
  std::vector<std::string> sent;
  std::function<void(const std::string&)> send = [this](const std::string& s) { sent.push_back(s); };

  void make_feed(int redis_port = 1) {
    redis = std::make_unique<core::redis::Pool>("127.0.0.1", redis_port);
    feed = std::make_unique<Feed>(client.database("trade"), std::nullopt, *redis, clock, broker);
    storage = std::make_unique<CountingStorage>(*feed);
    feed->storage = storage.get();
    feed->STime1 = at_time_of_day(feed->now, 8, 59, 0);
  }
  void SetUp() override { make_feed(); }
  void TearDown() override {
    storage.reset();
    feed.reset();
  }

  // The stand-in's contract masters as tables.
  void load_tables() {
    testing_support::TempDir d;
    peers::noren_ws::write_contract_masters(d.path());
    feed->nfodata = make_table(read_csv_file(d.path() / "NFO.csv"), false);
    feed->bfodata = make_table(read_csv_file(d.path() / "BFO.csv"), true);
    feed->MCXdata = make_table(read_csv_file(d.path() / "MCX.csv"), false);
    pick_futures(*feed);
  }
};

}  // namespace

// ---- Frames ----

TEST_F(FeedFixture, ConnectAndSubscribeFramesByteForByte) {
  feed->username = "AB1234";
  feed->sha256_encryption2 = login_token("abc");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(feed->sha256_encryption2, peers::noren_ws::login_token("abc"));
  EXPECT_EQ(connect_message(*feed), R"({"susertoken": ")" + peers::noren_ws::login_token("abc") +
                                        R"(", "t": "c", "actid": "AB1234_API", "uid": "AB1234_API", "source": "API"})");
  EXPECT_EQ(subscribe_message("NFO|111#NSE|0222#"),
            R"({"k": "NFO|111#NSE|0222#", "t": "t", "m": "compact_marketdata"})");
  for (std::string sid : std::vector<std::string>{"", "x", std::string(500, 'q')}) {
    std::string t = login_token(sid);
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

// ---- Back-off and pauses ----

TEST(Backoff, ReturnedRunsFollowTheTable) {
  LoopCounters c;
  const char* expected[] = {"⏱️  Waiting 5s before retry #2",
                            "⏱️  Waiting 5s before retry #3",
                            "⏱️  Waiting 5s before retry #4",
                            "⏱️  Exponential backoff: Waiting 7.5s before retry #5",
                            "⏱️  Exponential backoff: Waiting 11.2s before retry #6",
                            "⏱️  Exponential backoff: Waiting 16.9s before retry #7",
                            "⏱️  Exponential backoff: Waiting 25.3s before retry #8",
                            "⏱️  Exponential backoff: Waiting 38.0s before retry #9",
                            "⏱️  Exponential backoff: Waiting 57.0s before retry #10",
                            "⏱️  Exponential backoff: Waiting 60.0s before retry #11",
                            "⏱️  Exponential backoff: Waiting 60.0s before retry #12"};
  double delays[] = {5, 5, 5, 7.5, 11.25, 16.875, 25.3125, 37.96875, 56.953125, 60, 60};
  for (int i = 0; i < 11; i++) {
    c.retry_count++;
    EXPECT_EQ(backoff_after_return(c), expected[i]);
    EXPECT_DOUBLE_EQ(c.retry_delay, delays[i]);
  }
  LoopCounters fresh;
  fresh.retry_count = 1;
  EXPECT_EQ(backoff_after_error(fresh), "⏱️  Error backoff: Waiting 7.5s before retry #2");
  fresh.retry_count = 2;
  EXPECT_EQ(backoff_after_return(fresh), "⏱️  Waiting 5s before retry #3");
}

TEST(Pauses, RunNightAndWakeTimes) {
  struct Case {
    TimePoint now;
    TimePoint wake;
  };
  // Weekdays before the run-window start wake the same day; later, the next weekday.
  Case cases[] = {
      {india(2026, 12, 28, 8, 0, 0), india(2026, 12, 28, 8, 59, 58)},    // Monday early
      {india(2026, 12, 28, 8, 59, 30), india(2026, 12, 28, 8, 59, 58)},  // inside 08:59:00-08:59:57
      {india(2026, 12, 28, 8, 59, 58), india(2026, 12, 29, 8, 59, 58)},  // Monday at the start
      {india(2026, 12, 31, 23, 59, 30), india(2027, 1, 1, 8, 59, 58)},   // Thursday late
      {india(2027, 1, 1, 23, 59, 30), india(2027, 1, 4, 8, 59, 58)},     // Friday late -> Monday
      {india(2026, 12, 26, 10, 0, 0), india(2026, 12, 28, 8, 59, 58)},   // Saturday
      {india(2026, 12, 27, 7, 0, 0), india(2026, 12, 28, 8, 59, 58)},    // Sunday early
  };
  for (const auto& c : cases) EXPECT_EQ(next_weekday_start(c.now), c.wake) << datetime_text(c.now);

  EXPECT_TRUE(in_run_window(india(2026, 12, 28, 8, 59, 58)));
  EXPECT_TRUE(in_run_window(india(2026, 12, 28, 23, 59, 0)));
  EXPECT_FALSE(in_run_window(india(2026, 12, 28, 8, 59, 57)));
  EXPECT_FALSE(in_run_window(india(2026, 12, 28, 23, 59, 1)));
  EXPECT_FALSE(in_run_window(india(2026, 12, 26, 12, 0, 0)));

  EXPECT_TRUE(in_night_window(india(2026, 12, 28, 0, 0, 0)));
  EXPECT_TRUE(in_night_window(india(2026, 12, 28, 8, 55, 0)));
  EXPECT_FALSE(in_night_window(india(2026, 12, 28, 8, 55, 0, 1)));
  EXPECT_FALSE(in_night_window(india(2026, 12, 28, 23, 59, 59)));
  // Every wake-up lands inside the run window.
  EXPECT_TRUE(in_run_window(night_wake_time(india(2026, 12, 28, 0, 0, 10))));
}

TEST_F(FeedFixture, StartOnSaturdayWaitsForMondayAndEndsWithoutConnecting) {
  clock.set(india(2026, 12, 26, 10, 0, 0));
  LogCapture logs;
  int connects = 0;
  run_feed(*feed, "wss://x/NorenWS/", [&](Feed&, const std::string&) { connects++; });
  EXPECT_EQ(connects, 0);
  EXPECT_TRUE(logs.contains("❌ Outside market hours or weekend. Day: 5 (Mon=0), Time: 10:00:00. Not connecting."));
  EXPECT_TRUE(logs.contains("💤 Sleeping for 46h 59m until 2026-12-28 08:59:58"));
  EXPECT_TRUE(logs.contains("✅ Application shutdown complete"));
  ASSERT_EQ(clock.sleeps().size(), 1u);
}

TEST_F(FeedFixture, LoopBacksOffResetsAtNightAndStopsOnSignal) {
  LogCapture logs;
  clock.set(india(2026, 12, 28, 23, 58, 0));
  int runs = 0;
  // Each connection lives 30 s; the loop crosses midnight, pauses until the run-window start and
  // starts counting attempts again; a stop request during the 16th wait ends it.
  Connector connect = [&](Feed&, const std::string&) {
    runs++;
    clock.advance(30s);
  };
  clock.on_sleep = [&] {
    if (clock.sleeps().size() == 16) signal_handler(*feed, 15);
  };
  LoopCounters c;
  connection_loop(*feed, "wss://x/NorenWS/", connect, c);
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 16u);
  // 23:58:00 +30 s per run plus the waits: attempts at 23:58:00, :35, 23:59:10, :45 (+7.5 wait),
  // then the pass at 00:00:22.5 is in the night window.
  EXPECT_DOUBLE_EQ(sleeps[0], 5);
  EXPECT_DOUBLE_EQ(sleeps[1], 5);
  EXPECT_DOUBLE_EQ(sleeps[2], 5);
  EXPECT_DOUBLE_EQ(sleeps[3], 7.5);
  EXPECT_NEAR(sleeps[4], 8 * 3600 + 59 * 60 + 58 - 22.5, 1e-6);  // night pause to 08:59:58
  EXPECT_DOUBLE_EQ(sleeps[5], 5);                                // counters were reset
  EXPECT_TRUE(logs.contains("🌙 NIGHT MODE (00:00:22) - Sleeping for 8h 59m until 08:59:58 AM"));
  EXPECT_EQ(logs.count("🔌 Attempting WebSocket connection..."), 2u);
  EXPECT_TRUE(logs.contains("🔄 Reconnection attempt #2 (Previous successful connections: 1)"));
  // The stop came during a wait: the loop ends at the top of the next pass.
  EXPECT_FALSE(logs.contains("Shutdown event detected. Exiting connection loop."));
  EXPECT_EQ(c.successful_connections, runs);
}

TEST_F(FeedFixture, FailingAttemptsGrowTheDelayAtOnce) {
  LogCapture logs;
  int runs = 0;
  Connector connect = [&](Feed&, const std::string&) {
    if (++runs == 3) feed->shutdown_event.set();
    throw std::runtime_error("refused");
  };
  LoopCounters c;
  connection_loop(*feed, "wss://x/NorenWS/", connect, c);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{7.5, 11.25}));
  EXPECT_TRUE(logs.contains("❌ WebSocket run error: refused"));
  EXPECT_TRUE(logs.contains("⏱️  Error backoff: Waiting 7.5s before retry #2"));
  EXPECT_FALSE(logs.contains("Shutdown event detected"));  // the error path leaves silently
  EXPECT_EQ(c.successful_connections, 0);
}

TEST_F(FeedFixture, WeekendPassWaitsForMonday) {
  clock.set(india(2026, 12, 26, 0, 30, 0));  // Saturday in the night window
  clock.on_sleep = [&] {
    if (clock.sleeps().size() == 2) feed->shutdown_event.set();
  };
  LoopCounters c;
  connection_loop(
      *feed, "u", [](Feed&, const std::string&) {}, c);
  auto s = clock.sleeps();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_DOUBLE_EQ(s[0], 8 * 3600 + 29 * 60 + 58);  // to Saturday 08:59:58
  EXPECT_DOUBLE_EQ(s[1], 48 * 3600);                // to Monday 08:59:58
}

// ---- The interrupt sequence stops the feed even without its store ----

TEST_F(FeedFixture, InterruptShutsDownWhenTheAlertCannotBeRecorded) {
  LogCapture logs;
  storage->start_worker_threads(2, 1);
  signal_handler(*feed, 15);  // the trade database is unreachable
  EXPECT_TRUE(feed->shutdown_event.is_set());
  EXPECT_EQ(storage->running_workers(), 0u);
  EXPECT_TRUE(logs.contains("Interrupt alert could not be recorded"));
  EXPECT_EQ(broker.mails, 0);
}

// ---- ATM strike step ----

TEST(Atm, RoundsHalfToEven) {
  EXPECT_EQ(atm_of(24524.99, 50), 24500);
  EXPECT_EQ(atm_of(24525.0, 50), 24500);
  EXPECT_EQ(atm_of(24575.0, 50), 24600);
  EXPECT_EQ(atm_of(12312.5, 25), 12300);
  EXPECT_EQ(atm_of(52275, 50), 52300);
  EXPECT_EQ(atm_of(52260, 50), 52250);
}

namespace {
std::vector<std::string> channel_tokens(const std::string& frame) {
  auto v = core::py::json_loads(frame);
  std::string k = v.as_document().at("k").as_string();
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < k.size()) {
    size_t bar = k.find('|', pos), hash = k.find('#', pos);
    out.push_back(k.substr(bar + 1, hash - bar - 1));
    pos = hash + 1;
  }
  return out;
}
core::Document tick(const std::string& tk, core::Value lp) {
  return core::Document{{"t", "tf"}, {"tk", tk}, {"ft", "1"}, {"lp", std::move(lp)}};
}
}  // namespace

TEST_F(FeedFixture, AtmSubscriptionsFollowTheIndex) {
  load_tables();
  EXPECT_EQ(feed->NFToken, 35001);  // the near future, though the far one comes first in the file
  EXPECT_EQ(feed->ExpN, (std::vector<std::string>{"2027-01-07", "2027-01-28", "2027-02-28"}));
  EXPECT_EQ(feed->ExpBK, (std::vector<std::string>{"2027-01-25"}));
  EXPECT_EQ(feed->ExpSS, (std::vector<std::string>{"2027-01-08", "2027-01-29"}));
  clock.set(india(2026, 12, 28, 9, 20, 0));
  LogCapture logs;

  // First NIFTY tick after start-up: roll at ATM 24000, 11 strikes x CE/PE x 2 option expiries.
  atm_step(*feed, tick("35001", "24010.35"), send);
  ASSERT_EQ(sent.size(), 1u);
  auto first = channel_tokens(sent[0]);
  EXPECT_EQ(first.size(), 44u);
  EXPECT_EQ(sent[0].find("BFO|"), std::string::npos);
  EXPECT_FALSE(feed->index[NF].sub);
  EXPECT_FALSE(feed->index[NF].prev_atm.has_value());

  // Next tick records the ATM; a move of 250 does nothing; 300 rolls on the same tick.
  atm_step(*feed, tick("35001", 24000.0), send);
  EXPECT_EQ(feed->index[NF].prev_atm, 24000);
  atm_step(*feed, tick("35001", 24250.0), send);
  EXPECT_EQ(sent.size(), 1u);
  atm_step(*feed, tick("35001", 24300.0), send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(channel_tokens(sent[1]).size(), 6u * 2 * 2);  // 24300 +-250: six strikes are new
  EXPECT_EQ(feed->index[NF].prev_atm, 24300);

  // Back to 24000: every contract is subscribed already: nothing sent, flag lowered.
  atm_step(*feed, tick("35001", 24000.0), send);
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(feed->index[NF].sub);

  // BANKEX from the mid price when "lp" is 0; all zero changes nothing.
  atm_step(*feed, core::Document{{"tk", "1120011"}, {"lp", 0.0}, {"bp1", 0.0}, {"sp1", 0.0}}, send);
  EXPECT_TRUE(feed->index[BK].sub);
  atm_step(*feed, core::Document{{"tk", "1120011"}, {"lp", "0"}, {"bp1", 58000}, {"sp1", "58010"}}, send);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(channel_tokens(sent[2]).size(), 22u);
  EXPECT_NE(sent[2].find("BFO|"), std::string::npos);
  EXPECT_FALSE(feed->index[BK].sub);

  // A text price that is no number fails the message and leaves the raised flag raised.
  EXPECT_ANY_THROW(atm_step(*feed, tick("35011", "abc"), send));
  EXPECT_TRUE(feed->index[BN].sub);
}

TEST_F(FeedFixture, AtmWindowIsTheStartUpDateFrom091457To153000) {
  load_tables();
  for (auto [t, acts] : {std::pair{india(2026, 12, 28, 9, 14, 56), false},
                         {india(2026, 12, 28, 9, 14, 57), true},
                         {india(2026, 12, 28, 15, 30, 0), true},
                         {india(2026, 12, 28, 15, 30, 1), false},
                         {india(2026, 12, 29, 10, 0, 0), false}}) {
    sent.clear();
    feed->TokenList.clear();
    feed->index[SS].sub = true;
    clock.set(t);
    atm_step(*feed, tick("1120001", 80010.0), send);
    EXPECT_EQ(!sent.empty(), acts) << datetime_text(t);
  }
}

// ---- Tick intake (each frame also runs the on-demand check against a real Redis) ----

struct IntakeFixture : FeedFixture {
  testing_support::RedisServer redis_server;
  void SetUp() override { make_feed(redis_server.port()); }
};

TEST_F(IntakeFixture, TickTestRecordsAndPriceUpdates) {
  feed->TD = 1;
  struct Case {
    const char* frame;
    bool tick;
    std::vector<std::string> members;  // of the tick record
    std::vector<std::string> prices;   // of the price update
  };
  Case cases[] = {
      {R"({"tk": "26000", "lp": "1"})", false, {}, {}},
      {R"({"tk": "26000", "ft": "1", "bp1": "1"})", false, {}, {}},
      {R"({"tk": "26000", "ft": "1", "bq1": "1", "sq1": "2"})", false, {}, {}},
      {R"({"tk": "26000", "ft": "1", "bp1": "1.5", "sp1": 2})",
       true,
       {"tk", "timestamp", "bp1", "sp1"},
       {"BidPrice", "AskPrice"}},
      {R"({"tk": "26000", "ft": "1", "v": "100"})", true, {"tk", "timestamp", "v"}, {}},
      {R"({"sq1": "5", "tk": "26000", "ft": "1", "lp": "22000.5"})", true, {"tk", "timestamp", "lp", "sq1"}, {"Price"}},
      // A price of 0 is no quote: stored in the series as received, never in LivePrice.
      {R"({"tk": "26000", "ft": "1", "lp": "0", "bp1": 0, "sp1": "101.5"})",
       true,
       {"tk", "timestamp", "lp", "bp1", "sp1"},
       {"AskPrice"}},
      {R"({"tk": "26000", "ft": "1", "lp": 0.0, "v": "9"})", true, {"tk", "timestamp", "lp", "v"}, {}},
  };
  for (const auto& c : cases) {
    feed->LAST_DATA_TIME = 0;
    on_message(*feed, c.frame, send);
    EXPECT_EQ(feed->LAST_DATA_TIME > 0, c.tick) << c.frame;
    auto rec = feed->TICK_QUEUE.get_for(0ms);
    ASSERT_EQ(rec.has_value(), c.tick) << c.frame;
    if (rec) {
      std::vector<std::string> keys;
      for (auto& [k, v] : **rec) keys.push_back(k);
      EXPECT_EQ(keys, c.members) << c.frame;
      EXPECT_TRUE((**rec).at("timestamp").is_datetime());
    }
    auto up = feed->LIVEPRICE_QUEUE.get_for(0ms);
    ASSERT_EQ(up.has_value(), !c.prices.empty()) << c.frame;
    if (up) {
      EXPECT_EQ((*up)->token, 26000);
      std::vector<std::string> keys;
      for (auto& [k, v] : (*up)->fields) keys.push_back(k);
      EXPECT_EQ(keys, c.prices);
    }
  }
  // Values stay as received in the record, prices become doubles in the update.
  on_message(*feed, R"({"tk": "26000", "ft": "1", "lp": "22000.50", "v": 7})", send);
  auto rec = **feed->TICK_QUEUE.get_for(0ms);
  EXPECT_EQ(rec.at("lp"), core::Value("22000.50"));
  EXPECT_EQ(rec.at("v"), core::Value(int32_t{7}));
  auto up = **feed->LIVEPRICE_QUEUE.get_for(0ms);
  EXPECT_EQ(up.fields.at("Price"), core::Value(22000.5));
}

TEST_F(IntakeFixture, GateOpensAtStartOfDataAndDropsAreCounted) {
  LogCapture logs;
  clock.set(india(2026, 12, 28, 8, 58, 0));
  on_message(*feed, R"({"tk": "1", "ft": "1", "lp": "5"})", send);
  EXPECT_EQ(feed->TD, 0);
  clock.set(india(2026, 12, 28, 8, 59, 0));
  on_message(*feed, R"({"tk": "1", "ft": "1", "lp": "5"})", send);
  EXPECT_EQ(feed->TD, 1);
  EXPECT_EQ(feed->TICK_QUEUE.size(), 0u);  // the opening tick is not queued
  EXPECT_TRUE(logs.contains("Trading data processing enabled (TD = 1)"));
  for (size_t i = 0; i < kTickQueueCapacity + 250; i++) on_message(*feed, R"({"tk": "1", "ft": "1", "v": 1})", send);
  EXPECT_EQ(feed->TICK_QUEUE.size(), kTickQueueCapacity);
  EXPECT_EQ(feed->STATS.ticks_dropped, 250);
  EXPECT_EQ(feed->STATS.queue_full_count, 250);
  // One line in the monitor's period, however many drops follow (the monitor gives the count).
  EXPECT_EQ(logs.count("Queue full! Dropped"), 1u);
  EXPECT_TRUE(logs.contains("Queue full! Dropped 100 ticks. Queue size: 2000"));
  // Price updates the full LivePrice queue refuses are counted too.
  for (size_t i = 0; i < kLivePriceQueueCapacity + 3; i++)
    on_message(*feed, R"({"tk": "1", "ft": "1", "lp": "5"})", send);
  EXPECT_EQ(feed->LIVEPRICE_QUEUE.size(), kLivePriceQueueCapacity);
  EXPECT_EQ(feed->STATS.liveprice_dropped, 3);
}

TEST_F(IntakeFixture, BadFramesFailBeforeTheLaterSteps) {
  redis->set("AST_NFO_111", "1");
  EXPECT_ANY_THROW(on_message(*feed, "not json", send));
  EXPECT_ANY_THROW(on_message(*feed, "[1, 2]", send));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(redis->exists("AST_NFO_111"));  // the on-demand check did not run
  on_message(*feed, R"({"t": "om"})", send);
  ASSERT_EQ(sent.size(), 1u);
}

TEST_F(IntakeFixture, OnDemandRequestsAreCheckedSentThenConsumed) {
  LogCapture logs;
  redis->set("AST_NFO_111", "x");
  redis->set("AST_NSE_0222", "x");
  redis->set("AST_NFO_1#NSE|2", "x");       // would add entries to the channel
  redis->set("AST_NSE_system.views", "x");  // would name a collection
  redis->set("AST_NFO", "x");
  CheckNewScript(*feed, send);
  ASSERT_EQ(sent.size(), 1u);
  auto k = core::py::json_loads(sent[0]).as_document().at("k").as_string();
  // KEYS order is the server's: both entries, once each.
  EXPECT_TRUE(k == "NFO|111#NSE|0222#" || k == "NSE|0222#NFO|111#") << k;
  EXPECT_TRUE(redis->keys("AST_*").empty());
  auto views = storage->view_calls();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].size(), 2u);
  EXPECT_EQ(logs.count("Dropped a subscription request key"), 3u);

  // A failed send keeps the requests for the next message.
  redis->set("AST_MCX_440001", "x");
  EXPECT_ANY_THROW(CheckNewScript(*feed, [](const std::string&) { throw core::ws::Error("not open"); }));
  EXPECT_TRUE(redis->exists("AST_MCX_440001"));
  CheckNewScript(*feed, send);
  EXPECT_FALSE(redis->exists("AST_MCX_440001"));
  EXPECT_EQ(sent.back(), subscribe_message("MCX|440001#"));
}

TEST_F(IntakeFixture, OnDemandCheckListsAtMostEveryTenthOfASecondWhenIdle) {
  auto lists = [&] {
    auto info = redis->command({"INFO", "commandstats"}).bytes;
    auto at = info.find("cmdstat_scan:calls=");
    return at == std::string::npos ? 0L : std::stol(info.substr(at + 19));
  };
  auto elapsed = std::chrono::steady_clock::time_point{} + 1h;
  feed->steady_now = [&] { return elapsed; };
  const std::string quiet = R"({"t": "dk"})";
  on_message(*feed, quiet, send);  // nothing asked: the next 100 ms do not list again
  EXPECT_EQ(lists(), 1);
  redis->set("AST_NFO_111", "x");
  for (auto step : {0ms, 40ms, 59ms}) {
    elapsed += step;
    on_message(*feed, quiet, send);
  }
  EXPECT_EQ(lists(), 1);
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(redis->exists("AST_NFO_111"));
  elapsed += 1ms;  // 100 ms after the empty listing: the request goes out on this frame
  on_message(*feed, quiet, send);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], subscribe_message("NFO|111#"));
  EXPECT_FALSE(redis->exists("AST_NFO_111"));
  // After serving requests the next frame looks again at once.
  redis->set("AST_NSE_222", "x");
  on_message(*feed, quiet, send);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], subscribe_message("NSE|222#"));
  EXPECT_TRUE(redis->command({"INFO", "commandstats"}).bytes.find("cmdstat_keys") == std::string::npos);
}

// ---- Opening a connection ----

TEST_F(FeedFixture, OpeningInRestrictedHoursClosesAtOnce) {
  LogCapture logs;
  struct Case {
    TimePoint t;
    bool starts;
  };
  for (Case c : {Case{india(2026, 12, 28, 0, 0, 0), false}, Case{india(2026, 12, 28, 8, 45, 0), false},
                 Case{india(2026, 12, 28, 8, 45, 0, 1), true}, Case{india(2026, 12, 28, 8, 46, 0), true},
                 Case{india(2026, 12, 26, 12, 0, 0), false}}) {
    clock.set(c.t);
    size_t before = storage->start_calls();
    core::ws::App app("wss://127.0.0.1:1/NorenWS/", {});
    if (c.starts) {
      EXPECT_THROW(on_open(*feed, app), core::ws::Error);  // started the workers, then the send: not open
    } else {
      on_open(*feed, app);
    }
    EXPECT_EQ(storage->start_calls() - before, c.starts ? 1u : 0u) << datetime_text(c.t);
    storage->stop_worker_threads();
  }
  EXPECT_EQ(logs.count("⏹ RESTRICTED TIME"), 3u);
  EXPECT_TRUE(logs.contains("⏹ RESTRICTED TIME 08:45:00! Closing WebSocket immediately."));
}
