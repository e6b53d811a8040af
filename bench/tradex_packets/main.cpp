// tradex_packets_bench [rounds]
// 1. parse_market_packet over 1,000 distinct 196-byte packets, repeated: packets per second on the
//    calling thread (one core).
// 2. on_message with 196-byte binary frames into an empty tick queue that nobody drains: frames
//    per second up to the first drop (the queue's 100,000 places), best of the rounds. The handler
//    is built against docstore and the TradeX stand-in, as the program builds it.
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/testing/feed_testing.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/tradex_api/tradex_api.h"

using Steady = std::chrono::steady_clock;

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);  // the measuring thread stays on one core

  std::vector<std::string> packets;
  for (int i = 0; i < 1000; i++)
    packets.push_back(peers::tradex_api::encode(peers::tradex_api::model_packet(35001 + i, 24000, i, 33000 + i)));
  size_t sink = 0;
  const int per_round = 2'000'000;
  double best_parse = 0;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Steady::now();
    for (int i = 0; i < per_round; i++) {
      auto rec = tradex_ticks::parse_market_packet(packets[static_cast<size_t>(i) % packets.size()]);
      sink += rec->size();
    }
    double s = std::chrono::duration<double>(Steady::now() - t0).count();
    best_parse = std::max(best_parse, per_round / s);
  }
  std::printf("parse_market_packet: %.0f packets/s on one core (best of %d rounds of %d)\n", best_parse, rounds,
              per_round);

  testing_support::DocstoreServer docstore;
  testing_support::RedisServer redis_server;
  testing_support::TempDir tmp;
  peers::tradex_api::write_contract_masters(tmp.path());
  peers::tradex_api::ServerOptions o;
  o.pki = testing_support::make_test_pki(tmp.path() / "pki");
  o.user = "BENCH1";
  o.app_key = "bench.app.key";
  o.secret_key = "bench.secret.key";
  peers::tradex_api::Server server(o);
  tradex_ticks::Settings s = tradex_ticks::testing::stand_in_settings(o, server, tmp.path());
  core::mongo::Client client(docstore.uri());
  core::redis::Pool redis("127.0.0.1", redis_server.port());
  tradex_ticks::SystemClock clock;
  core::ws::App app("ws://127.0.0.1:1", {});
  double best_intake = 0;
  for (int r = 0; r < rounds; r++) {
    tradex_ticks::OptimizedWebSocketHandler h(
        tradex_ticks::Stores{client.database("trade"), client.database("live"), redis}, s, clock);
    const size_t n = tradex_ticks::kTickQueueCapacity;
    auto t0 = Steady::now();
    for (size_t i = 0; i < n; i++) h.on_message(app, packets[i % packets.size()], true);
    double secs = std::chrono::duration<double>(Steady::now() - t0).count();
    h.on_message(app, packets[0], true);  // the first drop
    {
      std::lock_guard lk(h.metrics_lock);
      if (h.metrics.dropped != 1) {
        std::fprintf(stderr, "the queue did not fill as expected\n");
        return 1;
      }
    }
    best_intake = std::max(best_intake, static_cast<double>(n) / secs);
  }
  std::printf("on_message: %.0f frames/s before the first drop (%zu places, best of %d rounds)\n", best_intake,
              tradex_ticks::kTickQueueCapacity, rounds);
  return sink == 0;
}
