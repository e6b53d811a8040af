// The feed against real stores and the TradeX stand-in: docstore for the trade and live
// databases, redis-server, the HTTPS login and the plain websocket on free loopback ports. The
// in-process tests inject the clock; the program runs under libfaketime.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/testing/feed_testing.h"
#include "core/log/log.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/tradex_api/tradex_api.h"

using namespace tradex_ticks;
using namespace tradex_ticks::testing;
using namespace std::chrono_literals;
using peers::tradex_api::LoginFault;
using peers::tradex_api::Server;

namespace {

// Exercises the feed end to end, with the stores and the vendor's server running as local peers.
// The in-process tests build a handler through the Live fixture, drive it by callbacks or by
// start() on a second thread, and judge it by captured log lines, queue state and the server's
// counters. The later tests launch the built executable through Program and judge it by its log
// file, its exit status and what reaches the peers. Peers run in real time while the handler's
// clock is faked, so conditions that depend on another thread or process are polled with wait_for.
const TimePoint kMonday10 = india(2026, 12, 28, 10, 0, 0);
const char* kAppKey = "eyJhbGciOiJIUzI1NiJ9.app.key";
const char* kSecret = "eyJhbGciOiJIUzI1NiJ9.secret.key";

// The order of the members matters: client needs the address of docstore, db comes from client,
// and redis needs the port of redis_server. A handler made in a test body is destroyed before the
// fixture, so the clock and the stores it works with outlive it.
struct Live : ::testing::Test {
  testing_support::DocstoreServer docstore;
  testing_support::RedisServer redis_server;
  testing_support::TempDir tmp;
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  core::redis::Pool redis{"127.0.0.1", redis_server.port()};
  std::unique_ptr<Server> server;
  Settings settings;
  FakeClock clock{kMonday10};

  // The contract masters go into the temporary directory that settings later names, so they must
  // exist before the first make(). The server must be running before stand_in_settings, which
  // reads its ports.
  void SetUp() override {
    peers::tradex_api::write_contract_masters(tmp.path());
    peers::tradex_api::ServerOptions o;
    o.pki = testing_support::make_test_pki(tmp.path() / "pki");
    o.user = "AB12CD";
    o.app_key = kAppKey;
    o.secret_key = kSecret;
    o.tick_interval = 50ms;
    server = std::make_unique<Server>(o);
    settings = stand_in_settings(o, *server, tmp.path());
  }
  // Constructing the handler already logs in and reads the masters, so each call adds a login at
  // the server and throws if either step fails. The connect timeout is set afterwards, before a
  // test calls start().
  std::unique_ptr<OptimizedWebSocketHandler> make() {
    auto h = std::make_unique<OptimizedWebSocketHandler>(Stores{db, client.database("live"), redis}, settings, clock);
    h->connection_options.connect_timeout = 3s;
    return h;
  }
  int64_t live_prices() { return db.collection("LivePrice").count_documents(); }
};

}  // namespace

// The row inserted first shows when LivePrice is emptied: it must survive both failed
// constructions and be gone after the one that succeeds. Emptying it any earlier in the
// construction would fail the two checks for 1.
TEST_F(Live, ConstructionBuildsTheConnectionValuesAndEmptiesLivePriceLast) {
  db.collection("LivePrice").insert_one(core::Document{{"_id", 1}, {"Price", 1.0}});
  // A refused login or a missing master leaves the prices of the other feed where they were.
  server->set_login_fault(LoginFault::Unauthorized, 1);
  EXPECT_THROW(make(), LoginError);
  EXPECT_EQ(live_prices(), 1);
  std::filesystem::rename(tmp.path() / "NFO.csv", tmp.path() / "NFO.off");
  EXPECT_ANY_THROW(make());
  EXPECT_EQ(live_prices(), 1);
  std::filesystem::rename(tmp.path() / "NFO.off", tmp.path() / "NFO.csv");

  auto h = make();
  EXPECT_EQ(live_prices(), 0);
  const std::string token = server->last_token();
  // The token must hold characters that URL escaping would change, or the comparison of the whole
  // URL below could not tell an escaped token from an unescaped one.
  ASSERT_NE(token.find('+'), std::string::npos);
  ASSERT_NE(token.find('='), std::string::npos);
  // No "/" before the "?", the token unescaped.
  EXPECT_EQ(h->websocket_url(), "ws://127.0.0.1:" + std::to_string(server->ws_port()) + "?apitoken=" + token);
  EXPECT_EQ(h->headers(), (std::vector<std::pair<std::string, std::string>>{{"UserID", "AB12CD"}, {"Token", token}}));
  EXPECT_EQ(h->tick_queue.capacity(), 100000u);
  EXPECT_EQ(h->db_queue.capacity(), 50000u);
  EXPECT_EQ(h->subscription_queue.capacity(), 1000u);
  // The opening time falls on the day of the injected clock, 28 December 2026, and not on the day
  // the test happens to run.
  EXPECT_EQ(h->STime1, india(2026, 12, 28, 8, 59, 0));
  EXPECT_EQ(h->TD.load(), 0);
  EXPECT_TRUE(h->TokenList.empty());
  EXPECT_EQ(h->PrevNFATM.load(), OptimizedWebSocketHandler::kNoAtm);
  EXPECT_EQ(h->NFToken_next2, 35003);
  EXPECT_EQ(h->metrics.dropped, 0);
  EXPECT_FALSE(h->ws());
  EXPECT_TRUE(h->thread_names().empty());
}

// Covers both the days and the edges of the window. Saturday at 10:00 reconnects and Sunday at
// 10:00 does not; on Monday 08:59:58 and 23:59:00 still reconnect, while one microsecond before
// the first or after the second does not. The messages also tell a missing reason, logged as None,
// from an empty one, logged as nothing.
TEST_F(Live, CloseReconnectsOnlyInsideTheWindow) {
  auto h = make();
  // The test opens no connection with this app; it only fills the first parameter of the
  // callbacks.
  core::ws::App app("ws://127.0.0.1:1", {});
  struct Case {
    TimePoint t;
    std::optional<std::string> msg;
    bool reconnects;
    const char* line;
  };
  for (const Case& c : {Case{india(2027, 1, 2, 10, 0, 0), "going away", true, "info WebSocket closed: going away"},
                        Case{india(2027, 1, 3, 10, 0, 0), std::nullopt, false, "info WebSocket closed: None"},
                        Case{india(2026, 12, 28, 8, 59, 57, 999999), "", false, "info WebSocket closed: "},
                        Case{india(2026, 12, 28, 8, 59, 58), std::nullopt, true, "info WebSocket closed: None"},
                        Case{india(2026, 12, 28, 23, 59, 0), std::nullopt, true, "info WebSocket closed: None"},
                        Case{india(2026, 12, 28, 23, 59, 0, 1), std::nullopt, false, "info WebSocket closed: None"}}) {
    SCOPED_TRACE(core::clock::datetime_text(core::clock::to_india(c.t)));
    clock.set(c.t);
    // The clock keeps its pauses across the cases, so only the growth since this point belongs to
    // the current one: a single pause of 5 seconds when it reconnects, otherwise none.
    size_t sleeps = clock.sleeps().size();
    // Created anew in each pass, so the exact comparison below sees the lines of one case only.
    LogCapture logs;
    h->on_close(app, 1000, c.msg);
    std::vector<std::string> want{c.line};
    if (c.reconnects) want.push_back("info Attempting to reconnect...");
    EXPECT_EQ(logs.lines(), want);
    auto s = clock.sleeps();
    ASSERT_EQ(s.size(), sleeps + (c.reconnects ? 1 : 0));
    if (c.reconnects) {
      EXPECT_EQ(s.back(), 5.0);
    }
  }
  LogCapture logs;
  // The secret key inside an error text must come out as three asterisks, while the words around
  // it stay.
  h->on_error(app, std::string("broken pipe near ") + kSecret);
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"error WebSocket error: broken pipe near ***"}));
}

// No worker thread is started, so nothing drains the queue and the counters can be read without
// their lock. A frame that finds the queue full is counted and lost without a log line, and the
// frames already queued stay in place.
TEST_F(Live, FullTickQueueDropsAndCounts) {
  auto h = make();
  core::ws::App app("ws://127.0.0.1:1", {});
  for (size_t i = 0; i < kTickQueueCapacity; i++) h->on_message(app, "x", true);
  LogCapture logs;
  h->on_message(app, "dropped", false);
  h->on_message(app, "dropped too", true);
  EXPECT_EQ(h->metrics.dropped, 2);
  EXPECT_TRUE(logs.lines().empty());
  // The oldest frame is still at the head, stamped with the injected clock's time. Taking it frees
  // one place, so the next message is accepted, the drop count stays at 2 and the size is back at
  // the capacity.
  auto first = h->tick_queue.get_for(0s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message, "x");
  EXPECT_TRUE(first->binary);
  EXPECT_EQ(first->received, kMonday10);
  h->on_message(app, "{\"t\": \"ck\"}", false);  // room again
  EXPECT_EQ(h->metrics.dropped, 2);
  EXPECT_EQ(h->tick_queue.size(), kTickQueueCapacity);
}

// One handler goes through four connections: the first opening, a close frame from the server, a
// dropped connection and an expired token. The server counts accepted and refused handshakes
// apart, so each step has an exact number to wait for.
TEST_F(Live, ConnectionLifecycleReconnectsLogsInAgainAndStops) {
  LogCapture logs;
  // A pause on the fake clock returns at once, so loops that pause between rounds would spin. The
  // short real sleep slows them down. It is set before the handler's threads share the clock,
  // because the hook itself may not change after that.
  clock.on_sleep = [] { std::this_thread::sleep_for(20ms); };
  server->set_silent(true);  // no packets for the opening's subscriptions until asked below
  auto h = make();
  // start() holds its thread until interrupt() is called, so it runs beside the test body, which
  // plays the part of the outside world.
  std::thread main_thread([&] {
    core::log::set_thread_name("MainThread");
    h->start();
  });
  auto wait = [](const std::function<bool()>& p) { return Server::wait_for(p, 15s); };
  ASSERT_TRUE(wait([&] { return logs.contains("info Initial subscription sent"); })) << logs.text();
  // The expected list has a fixed order: the two single threads, then eight database workers, then
  // four tick processors. The thread that runs start() is not in it.
  std::vector<std::string> names{"subscription", "perf_monitor"};
  for (int i = 0; i < 8; i++) names.push_back("db_worker_" + std::to_string(i));
  for (int i = 0; i < 4; i++) names.push_back("tick_processor_" + std::to_string(i));
  EXPECT_EQ(h->thread_names(), names);
  EXPECT_LT(logs.text().find("info Starting WebSocket handler..."),
            logs.text().find("info WebSocket connection opened"));

  // Binary frames of any length and text frames reach the queue; the tick processors take them.
  peers::tradex_api::Packet p;
  p.token = 35001;
  p.ltp = 2400000;
  std::string packet = peers::tradex_api::encode(p);
  // Four frames go out: a whole packet, its first 100 bytes, two packets in one frame, and a text.
  // The server is silent, so no other frames arrive and the count can be exactly 4. The ping is
  // answered with a pong and does not add to it. The clock stands past STime1, before which
  // process_tick_batch would return without counting.
  server->send_binary(packet);
  server->send_binary(packet.substr(0, 100));
  server->send_binary(packet + packet);
  server->send_text("{\"message\": \"hello\"}");
  server->ping_all();
  EXPECT_TRUE(wait([&] {
    std::lock_guard lk(h->metrics_lock);
    return h->metrics.processed == 4;  // every frame counts, the short one that gives no record too
  }));
  EXPECT_TRUE(wait([&] { return server->pongs() == 1; }));
  // A subscription sent through the current connection starts the stand-in's packets.
  server->set_silent(false);
  h->ws()->send(R"({"a": "full", "x": "NseFO", "v": [35001]})");
  EXPECT_TRUE(wait([&] {
    std::lock_guard lk(h->metrics_lock);
    // Packets now arrive on the server's own timer, so only a lower bound can be checked.
    return h->metrics.processed >= 10;
  }));
  EXPECT_TRUE(server->subscribed().count(35001));

  // A close frame, then a dropped connection: each is followed by a new connection.
  server->close_all(4001, "maintenance");
  // Both conditions are needed: the total shows that a second handshake took place, and the one
  // open session shows that the old one is gone and the new one is in use.
  ASSERT_TRUE(wait([&] { return server->handshakes() == 2 && server->open_sessions() == 1; })) << logs.text();
  EXPECT_TRUE(logs.contains("info WebSocket closed: maintenance"));
  server->drop_all();
  ASSERT_TRUE(wait([&] { return server->handshakes() == 3 && server->open_sessions() == 1; })) << logs.text();
  EXPECT_TRUE(logs.contains("info WebSocket closed: None"));
  EXPECT_EQ(logs.count("info Attempting to reconnect..."), 2u);
  // Both reconnections used the token of the first login, so a lost connection alone does not
  // cause another login.
  EXPECT_EQ(server->logins(), 1u);

  // An expired token: the refused handshake brings a new login and a new URL and headers.
  server->expire_tokens();
  server->drop_all();
  ASSERT_TRUE(wait([&] { return server->handshakes() == 4 && server->open_sessions() == 1; })) << logs.text();
  EXPECT_EQ(server->refused_handshakes(), 1u);
  EXPECT_EQ(server->logins(), 2u);
  // Only the query part is compared, which must carry the token of the second login.
  EXPECT_EQ(h->websocket_url().substr(h->websocket_url().find('?')), "?apitoken=" + server->last_token());
  EXPECT_TRUE(logs.contains("error WebSocket error: websocket handshake refused: HTTP 401"));

  // interrupt() lets start() return, and only after the join does the test call stop(). The log
  // text is taken after that, so it includes the shutdown lines.
  h->interrupt();
  main_thread.join();
  h->stop();
  auto text = logs.text();
  EXPECT_LT(text.find("info Shutting down WebSocket handler..."), text.find("info Shutdown complete"));
  // The capture began before the handler was built, so this search covers the lines logged during
  // construction too.
  for (const std::string& secret : {std::string(kAppKey), std::string(kSecret), server->last_token()})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  // Every opening's messages, and the one sent above.
  for (const auto& frame : server->frames()) EXPECT_EQ(frame.rfind(R"({"a": "full", "x": ")", 0), 0u) << frame;
  // There were four openings, but the interrupt can arrive before the last one has logged its
  // line, so three are enough.
  EXPECT_GE(logs.count("info Initial subscription sent"), 3u);
}

TEST_F(Live, ASilentConnectionIsGivenUpAndTheNextOneOpened) {
  LogCapture logs;
  clock.on_sleep = [] { std::this_thread::sleep_for(20ms); };
  auto h = make();
  // Set after the construction and before start(), so that every connection of this test is opened
  // with the short limit.
  h->connection_options.idle_timeout = 500ms;
  std::thread main_thread([&] {
    core::log::set_thread_name("MainThread");
    h->start();
  });
  auto wait = [](const std::function<bool()>& p) { return Server::wait_for(p, 15s); };
  ASSERT_TRUE(wait([&] { return logs.contains("info Initial subscription sent"); })) << logs.text();
  // The vendor stops sending without closing (a half-open connection): nothing else would notice.
  server->set_silent(true);
  // The silence lasts until it is lifted below, so the new connection may be given up as well. The
  // check therefore asks for at least two handshakes, and the number to hold is read later.
  ASSERT_TRUE(wait([&] { return server->handshakes() >= 2; })) << logs.text();
  EXPECT_TRUE(logs.contains("error WebSocket error: no frame from the peer for ")) << logs.text();
  EXPECT_TRUE(logs.contains("info Attempting to reconnect...")) << logs.text();
  // Packets again: the connection stays.
  server->set_silent(false);
  ASSERT_TRUE(wait([&] { return server->open_sessions() == 1; }));
  const size_t opened = server->handshakes();
  // This is three times the idle limit of 500 ms in real time, so a connection that received
  // nothing would have been replaced by now and the handshake count would have grown.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(server->handshakes(), opened);
  h->interrupt();
  main_thread.join();
  h->stop();
}

// run_main turns the way the wait ends into an exit status: 1 for an exception, 0 for an
// interrupt. In both cases it must still go through the shutdown, as the last log line shows.
TEST_F(Live, MainEndsWithAFailureStatusAfterAnUnexpectedError) {
  struct Case {
    const char* name;
    bool interrupt;  // else the wait fails
    int status;
    const char* line;
  };
  for (const Case& c : {Case{"a failure during the wait", false, 1, "error Unexpected error: clock stopped"},
                        Case{"an interrupt during the wait", true, 0, "info Received interrupt signal"}}) {
    SCOPED_TRACE(c.name);
    clock.set(india(2027, 1, 3, 10, 0, 0));  // Sunday: outside the window
    auto h = make();
    // On a Sunday run_main waits on the clock, so this hook runs inside that wait and decides how
    // it ends. FakeClock calls it after releasing its mutex, so the hook may use the clock again.
    clock.on_sleep = [&] {
      if (c.interrupt) h->interrupt();
      else throw std::runtime_error("clock stopped");
    };
    LogCapture logs;
    EXPECT_EQ(run_main(*h), c.status);
    EXPECT_TRUE(logs.contains(c.line)) << logs.text();
    EXPECT_TRUE(logs.contains("info Shutdown complete"));
    // The hook refers to the handler and the case of this pass, so it is removed before they go
    // out of scope.
    clock.on_sleep = nullptr;
  }
}

// The capture starts after the construction, whose login writes lines of its own, because the
// comparison is exact. A handler without running threads must shut down with the same two lines as
// a started one.
TEST_F(Live, StopBeforeStartLogsItsTwoLines) {
  auto h = make();
  LogCapture logs;
  h->stop();
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{"info Shutting down WebSocket handler...", "info Shutdown complete"}));
}

// The program itself, started at a chosen India time under libfaketime (TZ=UTC, so India's 09:20
// is 03:50), against the same peers; it is stopped with SIGINT.
namespace {

// feed is declared last and is therefore destroyed first, while the servers it talks to and the
// directory with its log still exist. log is built from tmp and so has to follow it.
struct Program {
  testing_support::DocstoreServer docstore{[] {
    testing_support::DocstoreServer::Options o;
    o.users = {{"feeduser", "feed pass"}};
    return o;
  }()};
  testing_support::RedisServer redis_server;
  testing_support::TempDir tmp;
  std::unique_ptr<Server> server;
  std::filesystem::path log = tmp.path() / "feed.log";
  testing_support::Process feed;

  // seed fills the trade database before the program starts.
  explicit Program(const char* faketime, const std::function<void(core::mongo::Database&)>& seed = {}) {
    peers::tradex_api::write_contract_masters(tmp.path());
    peers::tradex_api::ServerOptions o;
    o.pki = testing_support::make_test_pki(tmp.path() / "pki");
    o.user = "ZX98YW";
    o.app_key = kAppKey;
    o.secret_key = kSecret;
    server = std::make_unique<Server>(o);
    core::mongo::Client client(docstore.uri());
    // One row of old prices, so that a later count of 0 proves that the program emptied the
    // collection.
    client.database("trade").collection("LivePrice").insert_one(core::Document{{"_id", 7}, {"Price", 1.5}});
    if (seed) {
      auto trade = client.database("trade");
      seed(trade);
    }
    // The local and the remote Redis settings both point at the one test server, so a key set
    // there is found whichever of the two the program reads.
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
        {"TRADEX_HOST", "127.0.0.1"},
        {"TRADEX_USER_ID", "ZX98YW"},
        {"TRADEX_APP_KEY", kAppKey},
        {"TRADEX_SECRET_KEY", kSecret},
        {"TRADEX_REST_PORT", std::to_string(server->rest_port())},
        {"TRADEX_WS_PORT", std::to_string(server->ws_port())},
        {"TRADEX_CA_FILE", o.pki.ca_cert.string()},
    };
    // The libfaketime variables are merged last and replace entries of the same name.
    for (auto& [k, v] : testing_support::faketime_env(faketime)) env[k] = v;
    feed = testing_support::Process({std::string(CORVANE_BUILD_DIR) + "/DataFeed/tradex_ticks/tradex_ticks"}, env, log,
                                    tmp.path());
  }
  // The file is read anew on each call, so a polled check sees lines written since the last one. A
  // file that cannot be opened gives an empty string.
  std::string text() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool logged(const std::string& part) const { return text().find(part) != std::string::npos; }
  int64_t live_prices() {
    core::mongo::Client client(docstore.uri());
    return client.database("trade").collection("LivePrice").count_documents();
  }
};

}  // namespace

// Repeats the main steps of the connection test on the real executable, where the clock, the log
// format, the signal handling and the exit status are the program's own.
TEST(ProgramRun, ConnectsReconnectsLogsInAgainAndStopsOnSigint) {
  Program p("@2026-12-28 03:50:00");  // Monday 09:20 in India
  auto wait = [](const std::function<bool()>& pred) { return Server::wait_for(pred, 30s); };
  ASSERT_TRUE(wait([&] { return p.server->open_sessions() == 1; })) << p.text();
  EXPECT_EQ(p.live_prices(), 0);
  EXPECT_FALSE(p.logged("Outside trading hours"));

  p.server->close_all(1001, "restart");
  ASSERT_TRUE(wait([&] { return p.server->handshakes() == 2 && p.server->open_sessions() == 1; })) << p.text();
  p.server->expire_tokens();
  p.server->drop_all();
  // The third accepted handshake needs the second login: the token had expired when the connection
  // was dropped, and the refused attempt is not part of this count.
  ASSERT_TRUE(wait([&] { return p.server->handshakes() == 3 && p.server->open_sessions() == 1; })) << p.text();
  EXPECT_EQ(p.server->logins(), 2u);

  p.feed.signal(SIGINT);
  EXPECT_EQ(p.feed.wait(20s), 0) << p.text();
  const std::string out = p.text();
  std::vector<std::string> in_order{"tradex_ticks - INFO - Authentication successful",
                                    "tradex_ticks - INFO - Starting WebSocket handler...",
                                    "tradex_ticks - INFO - WebSocket closed: restart",
                                    "tradex_ticks - INFO - Attempting to reconnect...",
                                    "tradex_ticks - INFO - WebSocket closed: None",
                                    "tradex_ticks - ERROR - WebSocket error: websocket handshake refused: HTTP 401",
                                    "tradex_ticks - INFO - Authentication successful",
                                    "tradex_ticks - INFO - Received interrupt signal",
                                    "tradex_ticks - INFO - Shutting down WebSocket handler...",
                                    "tradex_ticks - INFO - Shutdown complete"};
  size_t at = 0;
  // Each search starts behind the previous match, so the list proves an order and not just
  // presence. The second "Authentication successful" can only match a login logged after the
  // refused handshake.
  for (const auto& line : in_order) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found + line.size();
  }
  // The program starts at 09:20 and its clock runs on, so the prefix accepts any minute from 09:20
  // to 09:29.
  EXPECT_NE(out.find("2026-12-28 09:2"), std::string::npos);  // India wall time on the faked clock
  for (const std::string& secret : {std::string(kAppKey), std::string(kSecret), p.server->last_token()})
    EXPECT_EQ(out.find(secret), std::string::npos);
}

// 04:30 UTC plus 5:30 is 10:00 in India, a time of day inside the window, so it is the Sunday
// alone that makes the program wait. No handshake may take place before the signal ends it.
TEST(ProgramRun, SundayStartWaitsAndSigintEndsTheWait) {
  Program p("@2027-01-03 04:30:00");  // Sunday 10:00 in India
  ASSERT_TRUE(Server::wait_for([&] { return p.logged("Outside trading hours. Waiting..."); }, 30s)) << p.text();
  EXPECT_EQ(p.live_prices(), 0);  // the handler is built before the wait
  p.feed.signal(SIGINT);
  EXPECT_EQ(p.feed.wait(20s), 0) << p.text();
  EXPECT_TRUE(p.logged("Received interrupt signal"));
  EXPECT_TRUE(p.logged("Shutdown complete"));
  EXPECT_EQ(p.server->handshakes(), 0u);
}

// The two seeded scripts expire after the faked date and are not marked as deleted, so they belong
// to every opening.
TEST(ProgramRun, SubscribesTheScriptsAtEveryOpeningAndServesARequestOnce) {
  Program p("@2026-12-28 03:50:00", [](core::mongo::Database& db) {  // Monday 09:20 in India
    db.collection("PatternScriptDetail")
        .insert_one(core::Document{
            {"Token", 2885}, {"Exchange", "NSE"}, {"Expiry Date", "2027-01-28"}, {"DeleteSignal", false}});
    db.collection("NewScalpingScriptDetail")
        .insert_one(core::Document{
            {"Token", 40060}, {"Exchange", "NFO"}, {"ExpiryDate", "2027-01-28"}, {"DeleteSignal", false}});
  });
  auto wait = [](const std::function<bool()>& pred) { return Server::wait_for(pred, 30s); };
  auto m = [](const char* segment, std::vector<int64_t> tokens) { return subscription_message(segment, tokens); };
  // The seeded tokens appear twice in this list: 40060 at the end of the second NseFO message and
  // 2885 as the whole NseCm message. The order of messages and of the tokens in them is part of
  // the check.
  const std::vector<std::string> opening{
      m("NseFO", {35001, 35011, 35021, 35031, 35002, 35003, 35012, 35013, 35022, 35023, 35032, 35033}),
      m("BseFO", {1120012, 1120013, 1120002, 1120003}),
      m("NseFO", {35001, 35011, 35021, 35031, 40060}),
      m("NseCm", {2885}),
      m("MCX", {440001}),
      m("BseFO", {1120001, 1120011}),
  };
  ASSERT_TRUE(wait([&] { return p.server->frames().size() >= opening.size(); })) << p.text();
  EXPECT_EQ(p.server->frames(), opening);

  p.server->close_all(1001, "restart");
  // The server keeps the frames of all its connections, so after one reconnection it must hold the
  // six messages twice, twelve in all and in the same order.
  auto twice = opening;
  twice.insert(twice.end(), opening.begin(), opening.end());
  ASSERT_TRUE(wait([&] { return p.server->frames().size() >= twice.size(); })) << p.text();
  EXPECT_EQ(p.server->frames(), twice);

  // A request of another program: subscribed once, with its candle view.
  core::redis::Pool redis{"127.0.0.1", p.redis_server.port()};
  // The key names the exchange and the token: NFO and 43650 must lead to an NseFO message for that
  // one token.
  redis.set("AST_NFO_43650", "True");
  const std::string request = m("NseFO", {43650});
  auto sent = [&] {
    auto f = p.server->frames();
    return std::count(f.begin(), f.end(), request);
  };
  ASSERT_TRUE(wait([&] { return sent() == 1; })) << p.text();
  core::mongo::Client client(p.docstore.uri());
  auto live = client.database("live");
  // The view is polled for, since it may appear later than the subscription message that the test
  // has just seen.
  ASSERT_TRUE(wait([&] {
    auto names = live.list_collection_names();
    return std::find(names.begin(), names.end(), "1M_43650") != names.end();
  }));
  // The scripts of the opening have their views by now, so these are checked without waiting: the
  // two seeded tokens and one that this test did not seed.
  for (const char* view : {"1M_2885", "1M_40060", "1M_35001"}) {
    auto names = live.list_collection_names();
    EXPECT_NE(std::find(names.begin(), names.end(), view), names.end()) << view;
  }
  // The request key is gone once it has been served, which is what keeps the next look-up from
  // sending the message again.
  EXPECT_TRUE(redis.keys("AST_*").empty());
  std::this_thread::sleep_for(1500ms);  // the next look-up finds nothing to send again
  EXPECT_EQ(sent(), 1);

  p.feed.signal(SIGINT);
  EXPECT_EQ(p.feed.wait(20s), 0) << p.text();
  const std::string out = p.text();
  EXPECT_NE(out.find("tradex_ticks - INFO - Processing new script: AST_NFO_43650"), std::string::npos) << out;
  EXPECT_NE(out.find("tradex_ticks - INFO - Subscribed to 1 NSE tokens"), std::string::npos) << out;
}
