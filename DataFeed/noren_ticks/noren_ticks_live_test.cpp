// The feed against real stores and the NorenWS stand-in: docstore for the trade and live
// databases, redis-server for the request keys, the TLS websocket stand-in on a free loopback
// port. The clock is injected (a Monday 10:00) and pauses are short real sleeps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <thread>

#include "DataFeed/noren_broker/broker.h"
#include "DataFeed/noren_ticks/feed.h"
#include "DataFeed/noren_ticks/test_support.h"
#include "core/log/log.h"
#include "core/testing/testing.h"
#include "peers/noren_ws/contracts.h"
#include "peers/noren_ws/noren_ws.h"
#include "core/testing/test_pki.h"

using namespace noren_ticks;
using namespace noren_ticks::testing;
using namespace std::chrono_literals;
using peers::noren_ws::Server;

namespace {

// Inside both the run window and the ATM window from 09:14:57 to 15:30:00, so index ticks can roll
// strikes.
const TimePoint kMonday10 = india(2026, 12, 28, 10, 0, 0);

struct Live : ::testing::Test {
  testing_support::DocstoreServer docstore;
  testing_support::RedisServer redis_server;
  testing_support::TempDir tmp;
  std::filesystem::path contracts = tmp.path() / "contracts";
  std::filesystem::path work = tmp.path() / "work";
  testing_support::Pki pki;
  std::unique_ptr<Server> server;
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  core::redis::Pool redis{"127.0.0.1", redis_server.port()};
  FakeClock clock{kMonday10};
  std::unique_ptr<LocalBroker> broker;
  std::unique_ptr<Feed> feed;
  std::unique_ptr<CountingStorage> storage;

  void SetUp() override {
    std::filesystem::create_directories(contracts);
    std::filesystem::create_directories(work);
    peers::noren_ws::write_contract_masters(contracts);
    pki = testing_support::make_test_pki(tmp.path());
    peers::noren_ws::ServerOptions o;
    o.cert_file = pki.server_cert;
    o.key_file = pki.server_key;
    o.session_id = "SID-LIVE";
    o.user = "ADMIN1";
    o.tick_interval = 50ms;
    server = std::make_unique<Server>(o);
    // Set before any connection, so the first index ticks carry known prices; the streaming test
    // relies on NIFTY starting near 24000.
    for (const auto& ix : peers::noren_ws::index_contracts()) server->set_level(ix.future_token, ix.level);
    broker = std::make_unique<LocalBroker>("SID-LIVE", contracts, work);
    feed = std::make_unique<Feed>(db, client.database("live"), redis, clock, *broker);
    storage = std::make_unique<CountingStorage>(*feed);
    feed->storage = storage.get();
    db.collection("BrokerCredential")
        .insert_one(core::Document{{"PanelUser", "Admin"}, {"username", "ADMIN1"}, {"api_key", "KEY"}});
  }
  void TearDown() override {
    // The storage was built on the feed, so it is destroyed while the feed still exists.
    storage.reset();
    feed.reset();
  }
  void start_up() {
    state_setup(*feed);
    session_startup(*feed);
    load_contract_masters(*feed, work.string());
  }
  // Looks only in the NFO table and returns an empty string when no row matches, so callers assert
  // on the result before using it.
  std::string option_token(const std::string& sym, double strike, const std::string& type, const std::string& exp) {
    for (const auto& r : feed->nfodata)
      if (r.symbol == sym && r.strike == strike && r.option_type == type && r.expiry == exp)
        return std::to_string(*r.token);
    return "";
  }
};

void set_mtime(const std::filesystem::path& p, TimePoint t) {
  struct utimbuf u;
  u.actime = u.modtime = std::chrono::system_clock::to_time_t(t);
  ::utime(p.c_str(), &u);
}

}  // namespace

TEST_F(Live, StartUpLogsInAndRewritesTheContractMasters) {
  // A leftover row, so that the zero count below shows start-up emptied the collection.
  db.collection("LivePrice").insert_one(core::Document{{"_id", 1}, {"Price", 1.0}});
  clock.set(core::clock::now());  // file dates are compared with the start-up date
  start_up();
  EXPECT_EQ(db.collection("LivePrice").count_documents(), 0);
  EXPECT_EQ(feed->sha256_encryption2, peers::noren_ws::login_token("SID-LIVE"));
  for (const char* ex : {"NFO", "NSE", "BFO", "MCX"})
    EXPECT_TRUE(std::filesystem::exists(work / (std::string(ex) + ".csv")));
  auto nfo = db.collection("Raroduviru_NFO");
  EXPECT_EQ(nfo.count_documents(), static_cast<int64_t>(read_csv_file((work / "NFO.csv").string()).rows.size()));
  // The query uses text as well: tokens are stored as read from the file, while the Feed members
  // checked below are integers.
  auto fut = nfo.find_one(core::Document{{"Token", "35001"}});
  ASSERT_TRUE(fut.has_value());
  EXPECT_EQ(fut->at("Strike Price"), core::Value("-1"));  // cells stay text
  EXPECT_EQ(feed->NFToken, 35001);
  EXPECT_EQ(feed->BKToken, 1120011);
  EXPECT_EQ(feed->GoldToken, 440001);
  EXPECT_EQ(feed->SilverToken, 440011);
  EXPECT_EQ(db.collection("Raroduviru_NSE").count_documents(), 5);

  // A file of the start-up date is used as it is, but a header-only one replaces nothing.
  {
    std::ofstream f(work / "NSE.csv", std::ios::trunc);
    f << "Exch,Symbol,Token\n";
  }
  // An NFO file that cannot be read, too old, whose download fails: the collection keeps the
  // previous master, and the feed cannot start without the table.
  {
    // The quote before NIFTY is left open, which is what makes the file unreadable.
    std::ofstream f(work / "NFO.csv", std::ios::trunc);
    f << "Exch,Symbol,Token\nNFO,\"NIFTY,35001\n";
  }
  // Two days back puts the file before the start-up date, so it is not used as it is; with the
  // source removed as well, no fresh copy can replace it.
  set_mtime(work / "NFO.csv", clock.now() - 48h);
  std::filesystem::remove(contracts / "NFO.csv");
  auto before = nfo.count_documents();
  EXPECT_THROW(load_contract_masters(*feed, work.string()), StartupExit);
  EXPECT_EQ(nfo.count_documents(), before);
  EXPECT_EQ(db.collection("Raroduviru_NSE").count_documents(), 5);
}

TEST_F(Live, RefusedLoginEndsStartUp) {
  // An empty session id makes this broker refuse. It gets its own Feed, with the credential row
  // still present, so the exit can only come from the session.
  LocalBroker refusing("", contracts, work);
  Feed f(db, std::nullopt, redis, clock, refusing);
  LogCapture logs;
  EXPECT_THROW(session_startup(f), StartupExit);
  EXPECT_TRUE(logs.contains("Could not get session: no broker session is configured for this account. Exiting."));
  // Now the working broker is used and only the credentials are gone, so the second exit has the
  // other cause.
  db.collection("BrokerCredential").delete_many({});
  EXPECT_THROW(session_startup(*feed), StartupExit);
  EXPECT_TRUE(logs.contains("Broker credentials not found in database. Exiting."));
}

TEST_F(Live, FeedSubscribesStreamsAndReconnectsAfterEveryCloseCode) {
  start_up();
  const std::string today = "2026-12-28";
  // Only the first row reaches the expected channel: 3045 expires on the feed's current date and
  // is left out.
  db.collection("PatternScriptDetail")
      .insert_many(
          {core::Document{{"Token", 2885}, {"Exchange", "NSE"}, {"Expiry Date", "2099-01-01"}, {"DeleteSignal", false}},
           core::Document{{"Token", 3045}, {"Exchange", "NSE"}, {"Expiry Date", today}, {"DeleteSignal", false}}});
  // 35001 is already there as the NIFTY future, so it appears once in the frame; "abc" is logged
  // and skipped without stopping the build of the channel.
  db.collection("AvailableScript")
      .insert_many({core::Document{{"Token", "35001"}, {"Exchange", "NFO"}, {"DeleteSignal", false}},
                    core::Document{{"Token", "abc"}, {"Exchange", "NFO"}, {"DeleteSignal", false}}});
  // The token is a double here and the date key has no space; the channel must still read
  // MCX|440101.
  db.collection("NewScalpingScriptDetail")
      .insert_one(core::Document{
          {"Token", 440101.0}, {"Exchange", "MCX"}, {"ExpiryDate", "2099-01-01"}, {"DeleteSignal", false}});
  // This row names no exchange; the expected entry is NSE|1594, last in the channel.
  db.collection("ChartingTradeReport").insert_one(core::Document{{"Token", 1594}, {"Trade", "Open"}});

  LogCapture logs;
  clock.on_sleep = [] { std::this_thread::sleep_for(20ms); };
  core::ws::Options options;
  options.ca_file = pki.ca_cert;
  options.connect_timeout = 3s;
  std::thread loop([&] {
    core::log::set_thread_name("MainThread");
    run_feed(*feed, server->url(), websocket_connector(options));
  });
  auto wait = [](const std::function<bool()>& p) { return Server::wait_for(p, 15s); };

  // 1594 is the last entry of the initial channel, so once it is subscribed both the connect and
  // the subscribe frame have been received.
  ASSERT_TRUE(wait([&] { return server->logins() == 1 && server->subscribed().count("1594"); }));
  auto frames = server->frames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], connect_message(*feed));
  EXPECT_EQ(frames[1], subscribe_message("NFO|35001#NFO|35011#NFO|35021#NFO|35031#MCX|440001#MCX|440011#BFO|1120011#"
                                         "BFO|1120001#NSE|2885#MCX|440101#NSE|1594#"));
  auto views = storage->view_calls();
  ASSERT_FALSE(views.empty());
  // The first view call covers the index futures and 2885, but not 440101 or 1594, and puts BFO
  // ahead of MCX.
  EXPECT_EQ(views[0], (std::vector<std::string>{"35001", "35011", "35021", "35031", "1120011", "1120001", "440001",
                                                "440011", "2885"}));
  EXPECT_TRUE(logs.contains("Error processing token row in AvailableScript"));

  // Ticks reach the queue and the (counting) storage workers.
  ASSERT_TRUE(wait([&] { return storage->ticks_taken() > 10 && storage->prices_taken() > 10; }));

  // The index strikes around ATM 24000 are subscribed; a move to 24400 adds the new ones.
  std::string atm = option_token("NIFTY", 24000, "CE", "2027-01-07");
  // 24650 is the top strike at ATM 24400 (24400 + 5 * 50). At ATM 24000 the strikes end at 24250,
  // so this token is not subscribed before the move.
  std::string moved = option_token("NIFTY", 24650, "PE", "2027-01-28");
  ASSERT_FALSE(atm.empty());
  ASSERT_FALSE(moved.empty());
  ASSERT_TRUE(wait([&] { return server->subscribed().count(atm) == 1; }));
  EXPECT_EQ(server->subscribed().count(moved), 0u);
  // The tick after the roll records the ATM that later ticks are compared with.
  ASSERT_TRUE(wait([&] {
    // Without this wait, the first tick to set prev_atm could already be at 24400; the difference
    // would be 0 and no roll would follow. The mutex is taken because the loop thread changes the
    // index state.
    std::lock_guard lk(feed->callback_mutex);
    return feed->index[NF].prev_atm == 24000;
  }));
  server->set_level("35001", 24400);
  EXPECT_TRUE(wait([&] { return server->subscribed().count(moved) == 1; }));

  // An on-demand request is subscribed at the next message and consumed.
  redis.set("AST_NFO_40005", "1");
  // Both are awaited because the request is sent first and its key deleted afterwards.
  EXPECT_TRUE(wait([&] { return server->subscribed().count("40005") == 1 && !redis.exists("AST_NFO_40005"); }));

  // Every close code ends the connection; the loop connects and logs in again, and subscribes the
  // request again with the initial channel (the broker forgot it with the connection).
  struct Case {
    std::optional<int> code;
    const char* line;
  };
  for (Case c : {Case{1000, "Code 1000: Normal Closure"}, Case{1001, "Code 1001: Going Away"},
                 Case{1006, "Code 1006: Abnormal Closure"}, Case{1008, "Code 1008: Policy Violation"},
                 Case{1011, "Code 1011: Server Error"}, Case{4000, "Close code: 4000"},
                 Case{std::nullopt, "No close code received"}}) {
    // Read before the close, so that n + 1 proves exactly one new login.
    size_t n = server->logins();
    server->close_all(c.code, "stand-in");
    EXPECT_TRUE(wait([&] {
      auto subs = server->subscribed();
      // 1594 stands for the initial channel. The Redis key of 40005 is already consumed, so that
      // token can only come from the feed's own memory of requests.
      return server->logins() == n + 1 && subs.count("1594") && subs.count("40005");
    })) << c.line;
    EXPECT_TRUE(logs.contains(c.line)) << c.line;
  }
  // Refused connections are retried until the server takes them again.
  server->set_refusing(true);
  size_t n = server->logins();
  server->close_all(1001);
  EXPECT_TRUE(wait([&] { return logs.count("WebSocket Error:") > 0; }));
  server->set_refusing(false);
  EXPECT_TRUE(wait([&] { return server->logins() == n + 1; }));

  {
    // The block releases the mutex before join; held longer, it could block a loop thread that
    // needs it to finish.
    std::lock_guard lk(feed->callback_mutex);
    signal_handler(*feed, 15);
  }
  loop.join();
  EXPECT_TRUE(logs.contains("✅ Application shutdown complete"));
  EXPECT_TRUE(logs.contains("Subscribed again to requested tokens: NFO|40005#"));
  EXPECT_EQ(storage->running_workers(), 0u);
  auto flags = db.collection("SystemFlags");
  EXPECT_EQ(flags.count_documents(core::Document{{"type", "WS_CLOSE_ALERT"}}), 1);  // the clock stood still
  EXPECT_EQ(flags.count_documents(core::Document{{"type", "Feed Interrupted"}}), 1);
  auto alert = flags.find_one(core::Document{{"type", "Feed Interrupted"}});
  EXPECT_TRUE(alert->at("last_alert_time").is_int32());
  EXPECT_TRUE(alert->at("last_alert_datetime").is_datetime());
}

TEST_F(Live, AlertRuleAllowsOneRecordPer900Seconds) {
  auto flags = db.collection("SystemFlags");
  EXPECT_TRUE(apply_alert_rule(*feed, "WS_CLOSE_ALERT"));
  // Exactly 900 s is still refused; the step to 901 s below is what allows the second record.
  clock.advance(900s);
  EXPECT_FALSE(apply_alert_rule(*feed, "WS_CLOSE_ALERT"));
  EXPECT_TRUE(apply_alert_rule(*feed, "Feed Interrupted"));  // other types do not count
  clock.advance(1s);
  EXPECT_TRUE(apply_alert_rule(*feed, "WS_CLOSE_ALERT"));
  // Three calls for this type but two records: the refused one wrote nothing.
  EXPECT_EQ(flags.count_documents(core::Document{{"type", "WS_CLOSE_ALERT"}}), 2);
}

// The program itself, at a Monday 10:00 India time (libfaketime), against the same peers: it logs in,
// subscribes and ends with status 0 on SIGTERM; started on a Saturday it waits, and SIGTERM ends
// the wait at once. With the store gone before the signal, the stop still ends the program, with
// status 0, and the log counts what was not stored.
static void run_program(const char* faketime, bool connects, bool store_gone = false) {
  testing_support::DocstoreServer::Options dopts;
  dopts.users = {{"feeduser", "feed pass"}};
  testing_support::DocstoreServer docstore(dopts);
  testing_support::RedisServer redis_server;
  testing_support::TempDir tmp;
  auto contracts = tmp.path() / "contracts";
  auto work = tmp.path() / "work";
  std::filesystem::create_directories(contracts);
  std::filesystem::create_directories(work);
  peers::noren_ws::write_contract_masters(contracts);
  auto pki = testing_support::make_test_pki(tmp.path());
  peers::noren_ws::ServerOptions o;
  o.cert_file = pki.server_cert;
  o.key_file = pki.server_key;
  o.session_id = "SID-PROG";
  o.user = "ADMIN9";
  o.tick_interval = 100ms;
  Server server(o);
  core::mongo::Client client(docstore.uri());
  client.database("trade")
      .collection("BrokerCredential")
      .insert_one(core::Document{{"PanelUser", "Admin"}, {"username", "ADMIN9"}, {"api_key", "K"}});

  // TZ is UTC, so Indian times in the program must come from its own conversion. Both Redis roles
  // point to one server.
  std::map<std::string, std::string> env{
      {"TZ", "UTC"},
      {"MONGO_HOST", "127.0.0.1"},
      {"MONGO_PORT", std::to_string(docstore.port())},
      {"MONGO_USERNAME", "feeduser"},
      {"MONGO_PASSWORD", "feed pass"},
      {"MONGO_DB_TRADE", "trade"},
      {"MONGO_DB_PATTERN", "pattern"},
      {"MONGO_DB_LIVE", "live"},
      {"REDIS_HOST_LOCAL", "127.0.0.1"},
      {"REDIS_PORT_LOCAL", std::to_string(redis_server.port())},
      {"REDIS_HOST_REMOTE", "127.0.0.1"},
      {"REDIS_PORT_REMOTE", std::to_string(redis_server.port())},
      {"REDIS_PASSWORD_REMOTE", ""},
      {"NOREN_WS_HOST", "127.0.0.1:" + std::to_string(server.port())},
      {"NOREN_WS_CA_FILE", pki.ca_cert.string()},
      {"NOREN_SESSION_ID", "SID-PROG"},
      {"NOREN_CONTRACT_DIR", contracts.string()},
  };
  auto log = tmp.path() / "feed.log";
  for (auto& [k, v] : testing_support::faketime_env(faketime)) env[k] = v;
  auto text = [&] {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  testing_support::Process feed({std::string(CORVANE_BUILD_DIR) + "/DataFeed/noren_ticks/noren_ticks"}, env, log, work);
  // A Saturday start does not log in, so that case waits for the sleep line instead.
  bool up = connects
                ? Server::wait_for([&] { return server.logins() == 1 && server.subscribed().count("35001") == 1; }, 30s)
                : Server::wait_for([&] { return text().find("💤 Sleeping for") != std::string::npos; }, 30s);
  ASSERT_TRUE(up) << text();
  EXPECT_TRUE(std::filesystem::exists(work / "NFO.csv"));
  if (!connects) {
    EXPECT_EQ(server.connections(), 0u);
  }
  if (store_gone) {
    // Stopped only after start-up succeeded, so the failure falls on the shutdown path.
    docstore.stop();
    feed.signal(SIGTERM);
    // The limit is longer than the 20 s below, since the stop may first wait on a store that does
    // not answer.
    EXPECT_EQ(feed.wait(60s), 0) << text();
    std::string out = text();
    EXPECT_NE(out.find("Received interrupt signal. Shutting down gracefully..."), std::string::npos);
    EXPECT_NE(out.find("(the store does not answer): ending now, "), std::string::npos) << out;
    EXPECT_EQ(out.find("SID-PROG"), std::string::npos);
    return;
  }
  feed.signal(SIGTERM);
  EXPECT_EQ(feed.wait(20s), 0) << text();
  std::string out = text();
  EXPECT_NE(out.find("Received interrupt signal. Shutting down gracefully..."), std::string::npos);
  EXPECT_NE(out.find("✅ Application shutdown complete"), std::string::npos);
  EXPECT_EQ(out.find("SID-PROG"), std::string::npos);  // the session never reaches the log
  EXPECT_EQ(
      client.database("trade").collection("SystemFlags").count_documents(core::Document{{"type", "Feed Interrupted"}}),
      1);
}

// 04:30 UTC is 10:00 in India, here on a Monday; the next case starts on Saturday the 26th.
TEST(Program, ConnectsAndStopsOnSigterm) { run_program("@2026-12-28 04:30:00", true); }
TEST(Program, SigtermEndsTheWaitForMonday) { run_program("@2026-12-26 04:30:00", false); }
TEST(Program, StopsWithStatusZeroWhenTheStoreIsGone) { run_program("@2026-12-28 04:30:00", true, true); }
