// tradex_subscriptions_bench
// 1. create_view for 2,000 tokens on an empty live database (2,000 tick collections and 2,000
//    views), then the same call again when everything exists.
// 2. build_initial_subscriptions over 1,000 pattern scripts and one option script with 1,000 open
//    legs: the first build (which makes their 2,000 collections and views) and a second one.
// Against docstore and the TradeX stand-in, as the program runs.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/testing/feed_testing.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/tradex_api/tradex_api.h"

using Steady = std::chrono::steady_clock;

namespace {
// Calls f exactly once and measures it with the steady clock, so a change of the system time
// cannot distort the result. What f returns is dropped, so a caller that needs it assigns to a
// captured variable, as the builds at the end of main do.
template <class F>
double seconds(F&& f) {
  auto t0 = Steady::now();
  f();
  return std::chrono::duration<double>(Steady::now() - t0).count();
}
}  // namespace

// The servers and the temporary directory are declared before the client, the pool and the
// handlers. Locals are destroyed in reverse order, so the handlers go first and the servers they
// talk to go last; keep that order when adding one.
int main() {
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
  auto quiet = tradex_ticks::feed_logger();
  quiet->set_level(spdlog::level::warn);  // 4,000 "Created ..." lines would time the terminal

  {
    // This handler works in the database live_views, while the second benchmark uses live_initial.
    // With one shared name the second benchmark would not start from a database of its own.
    tradex_ticks::OptimizedWebSocketHandler h(
        tradex_ticks::Stores{client.database("trade"), client.database("live_views"), redis}, s, clock);
    std::vector<std::string> tokens;
    // Tokens 500000 to 501999, apart from the 600000 and 700000 ranges used further down.
    for (int i = 0; i < 2000; i++) tokens.push_back(std::to_string(500000 + i));
    double first = seconds([&] { h.create_view(tokens); });
    double again = seconds([&] { h.create_view(tokens); });
    std::printf("create_view, 2,000 tokens, empty live database: %.3f s (%.0f tokens/s); all present: %.3f s\n", first,
                2000 / first, again);
  }

  auto trade = client.database("trade");
  std::vector<core::Document> scripts, legs;
  // Odd i gives NFO and even i gives NSE, so 500 scripts go to either exchange. The expiry lies in
  // 2099 to stay in the future whenever the benchmark runs.
  for (int i = 0; i < 1000; i++) {
    scripts.push_back(core::Document{{"Token", 600000 + i},
                                     {"Exchange", i % 2 ? "NFO" : "NSE"},
                                     {"Expiry Date", "2099-01-01"},
                                     {"DeleteSignal", false}});
    legs.push_back(core::Document{{"Token", 700000 + i}, {"Trade", "Open"}, {"DeleteSignal", false}});
  }
  trade.collection("PatternScriptDetail").insert_many(scripts);
  // The legs go into a collection whose name starts with this script's STG value, Bench, so the
  // two texts have to change together.
  trade.collection("OptionScriptDetail")
      .insert_one(core::Document{{"STG", "Bench"},
                                 {"Targettype", "Leg vice"},
                                 {"MainSymbol", "NIFTY"},
                                 {"Expirydate", "2099-01-01"},
                                 {"DeleteSignal", false}});
  trade.collection("Bench_LWTradeReport").insert_many(legs);
  tradex_ticks::OptimizedWebSocketHandler h(tradex_ticks::Stores{trade, client.database("live_initial"), redis}, s,
                                            clock);
  tradex_ticks::SegmentLists lists;
  // The lambda assigns to lists by reference, and the second build replaces the first result. The
  // sizes printed below are therefore those of the second build.
  double first = seconds([&] { lists = h.build_initial_subscriptions(); });
  double again = seconds([&] { lists = h.build_initial_subscriptions(); });
  std::printf(
      "build_initial_subscriptions, 1,000 scripts and 1,000 open legs: first %.3f s (views made), "
      "again %.3f s; lists %zu NFO, %zu NSE, %zu MCX, %zu BFO\n",
      first, again, lists.FNO_Tokens.size(), lists.NSE_Tokens.size(), lists.MCX_Tokens.size(), lists.BFO_Tokens.size());
  return 0;
}
