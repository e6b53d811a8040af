// The storage side inside the running feed: docstore for the stores, redis-server for the request
// keys and the TLS NorenWS stand-in. The clock is injected (a Monday 10:00): ticks reach LivePrice
// and the tick series, and a stall that the watchdog sees closes the connection, after which the
// feed connects and logs in again.
#include <gtest/gtest.h>

#include <thread>

#include "DataFeed/noren_broker/broker.h"
#include "DataFeed/noren_ticks/storage.h"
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

TEST(StorageLive, TicksAreStoredAndAStallForcesAReconnect) {
  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{}, {"--sync=never"}}};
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
  o.session_id = "SID-STORE";
  o.user = "ADMIN1";
  o.tick_interval = 50ms;
  Server server(o);
  for (const auto& ix : peers::noren_ws::index_contracts()) server.set_level(ix.future_token, ix.level);

  core::mongo::Client client(docstore.uri());
  auto db = client.database("trade");
  auto live = client.database("live");
  core::redis::Pool redis("127.0.0.1", redis_server.port());
  FakeClock clock(india(2026, 12, 28, 10, 0, 0));
  clock.on_sleep = [] { std::this_thread::sleep_for(20ms); };
  LocalBroker broker("SID-STORE", contracts, work);
  Feed feed(db, live, redis, clock, broker);
  MongoStorage storage(feed);
  feed.storage = &storage;
  db.collection("BrokerCredential")
      .insert_one(core::Document{{"PanelUser", "Admin"}, {"username", "ADMIN1"}, {"api_key", "K"}});
  db.collection("LivePrice").insert_one(core::Document{{"_id", 1}, {"Price", 1.0}});
  state_setup(feed);
  session_startup(feed);
  load_contract_masters(feed, work.string());
  feed.STime1 = at_time_of_day(feed.now, 8, 59, 0);

  LogCapture logs;
  core::ws::Options options;
  options.ca_file = pki.ca_cert;
  options.connect_timeout = 3s;
  std::thread loop([&] {
    core::log::set_thread_name("MainThread");
    run_feed(feed, server.url(), websocket_connector(options));
  });
  auto wait = [](const std::function<bool()>& p) { return Server::wait_for(p, 20s); };

  // The stale document of an earlier run is gone; the futures' prices and ticks arrive.
  auto prices = db.collection("LivePrice");
  ASSERT_TRUE(wait([&] {
    return server.logins() == 1 && prices.find_one(core::Document{{"_id", 35001}}).has_value();
  }));
  EXPECT_FALSE(prices.find_one(core::Document{{"_id", 1}}).has_value());
  ASSERT_TRUE(wait([&] { return live.collection("35001").count_documents() >= 3; }));
  auto names = live.list_collection_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "1M_35001"), names.end());
  auto tick = live.collection("35001").find_one();
  EXPECT_TRUE(tick->at("timestamp").is_datetime());

  // The stand-in goes silent; a minute later the watchdog closes the connection and the loop
  // connects again.
  server.set_silent(true);
  std::this_thread::sleep_for(300ms);
  clock.advance(61s);
  storage.watchdog_check();
  EXPECT_TRUE(logs.contains("🚨 DATA STALL DETECTED! No ticks for"));
  EXPECT_TRUE(wait([&] { return server.logins() == 2; }));
  EXPECT_EQ(db.collection("SystemFlags").count_documents(core::Document{{"type", "DATA_STALL_ALERT"}}), 1);
  // Within the alert period the next stall check does nothing visible.
  storage.watchdog_check();
  EXPECT_EQ(logs.count("🚨 DATA STALL DETECTED!"), 1u);
  EXPECT_EQ(server.logins(), 2u);
  // The pool of the first connection was stopped and a new one started.
  EXPECT_GE(logs.count("All worker threads stopped."), 1u);
  EXPECT_EQ(logs.count("Workers already exist!"), 0u);

  server.set_silent(false);
  {
    std::lock_guard lk(feed.callback_mutex);
    signal_handler(feed, 15);
  }
  loop.join();
  EXPECT_EQ(storage.timeseries_workers() + storage.liveprice_workers(), 0u);
}
