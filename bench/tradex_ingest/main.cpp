// tradex_ingest_bench [--seconds S] [--sizes 2000,9000] [--tick-ms 400,200,100,50,25]
// For each subscribed-token count, the TradeX stand-in streams a packet of every token each tick
// interval, at shorter intervals in turn until the feed first drops a frame; the feed runs whole
// (its 4 tick processors and 8 writers) against a fresh docstore. Prints per step the packets
// processed per second, frames dropped at the tick queue, ticks left out of the tick series at
// the queued-record limit, the lag from a packet's arrival to its LivePrice write (median, p99),
// the feed's store commands per second, CPU of this process (stand-in and feed) and of docstore,
// and peak memory of each (this process's peak so far: the steps run one after another in it).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <thread>
#include <tuple>

#include "DataFeed/tradex_ticks/handler.h"
#include "DataFeed/tradex_ticks/testing/feed_testing.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/tradex_api/tradex_api.h"

using namespace tradex_ticks;
using Steady = std::chrono::steady_clock;

namespace {

using testing_support::percentile;
using testing_support::self_cpu_seconds;
using testing_support::self_max_rss_mb;
int64_t naive_now_ms() { return core::clock::naive_datetime(core::clock::to_india(core::clock::now())).ms; }

struct Figures {
  double offered, processed, lag_p50, lag_p99, commands, cpu, docstore_cpu;
  int64_t dropped, series_dropped;
  long rss, docstore_rss;
};

Figures run(int tokens, int tick_ms, int seconds, const std::filesystem::path& dir) {
  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{}, {"--sync=never"}}};
  testing_support::RedisServer redis_server;
  core::mongo::Client client(docstore.uri());
  core::redis::Pool redis("127.0.0.1", redis_server.port());
  peers::tradex_api::write_contract_masters(dir, true);
  peers::tradex_api::ServerOptions o;
  o.pki = testing_support::make_test_pki(dir / "pki");
  o.user = "BENCH";
  o.app_key = "bench.app";
  o.secret_key = "bench.secret";
  o.tick_interval = std::chrono::milliseconds(tick_ms);
  peers::tradex_api::Server server(o);
  Settings s = tradex_ticks::testing::stand_in_settings(o, server, dir);
  SystemClock clock;
  OptimizedWebSocketHandler h(Stores{client.database("trade"), client.database("live"), redis}, s, clock);
  h.TD = 1;  // the day's data gate open at any hour the benchmark runs

  std::mutex mu;
  std::vector<double> lags;
  std::atomic<bool> measuring{false};
  h.on_live_prices_written = [&](const std::vector<std::pair<int64_t, int64_t>>& written) {
    if (!measuring) return;
    const int64_t now = naive_now_ms();
    std::lock_guard lk(mu);
    for (const auto& [token, key] : written) lags.push_back(static_cast<double>(now - key));
  };
  std::thread main_thread([&] { h.start(); });
  peers::tradex_api::Server::wait_for([&] { return server.open_sessions() == 1 && server.frames().size() >= 5; },
                                      std::chrono::seconds(30));
  std::vector<int64_t> list;
  for (int i = 0; i < tokens; i++) {
    list.push_back(100000 + i);
    server.set_level(100000 + i, 500.0 + i);
  }
  h.send_text(subscription_message("NseCm", list));
  peers::tradex_api::Server::wait_for([&] { return server.subscribed().size() >= static_cast<size_t>(tokens); },
                                      std::chrono::seconds(30));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the collections made, the flow steady

  auto counters = [&] {
    std::lock_guard lk(h.metrics_lock);
    return std::tuple(h.metrics.processed, h.metrics.dropped, h.metrics.series_dropped);
  };
  auto [p0, d0, s0] = counters();
  const int64_t c0 = client.commands_sent();
  const double cpu0 = self_cpu_seconds(), dcpu0 = testing_support::process_cpu_seconds(docstore.pid());
  const auto t0 = Steady::now();
  measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  measuring = false;
  const double elapsed = std::chrono::duration<double>(Steady::now() - t0).count();
  auto [p1, d1, s1] = counters();
  Figures r{};
  r.offered = tokens * 1000.0 / tick_ms;
  r.processed = static_cast<double>(p1 - p0) / elapsed;
  r.dropped = d1 - d0;
  r.series_dropped = s1 - s0;
  r.commands = static_cast<double>(client.commands_sent() - c0) / elapsed;
  r.cpu = (self_cpu_seconds() - cpu0) / elapsed;
  r.docstore_cpu = (testing_support::process_cpu_seconds(docstore.pid()) - dcpu0) / elapsed;
  r.rss = self_max_rss_mb();
  r.docstore_rss = static_cast<long>(testing_support::process_status_kib(docstore.pid(), "VmHWM") / 1024);
  {
    std::lock_guard lk(mu);
    r.lag_p50 = percentile(lags, 0.5);
    r.lag_p99 = percentile(lags, 0.99);
  }
  h.interrupt();
  main_thread.join();
  h.stop();
  return r;
}

std::vector<int> numbers(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  for (std::string s; std::getline(ss, s, ',');) out.push_back(std::stoi(s));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli{"TradeX feed ingest benchmark"};
  int seconds = 8;
  std::string sizes = "2000,9000", intervals = "400,200,100,50,25";
  cli.add_option("--seconds", seconds, "measured seconds per step (under the monitor's 30 s)");
  cli.add_option("--sizes", sizes, "subscribed-token counts");
  cli.add_option("--tick-ms", intervals, "stand-in tick intervals, tried in turn until a drop");
  CLI11_PARSE(cli, argc, argv);
  feed_logger()->set_level(spdlog::level::err);
  std::printf("%-7s %8s %10s %11s %8s %14s %11s %11s %11s %6s %9s %7s %11s\n", "tokens", "tick ms", "offered/s",
              "processed/s", "dropped", "series dropped", "lag p50 ms", "lag p99 ms", "commands/s", "CPU", "store CPU",
              "RSS MB", "store RSS MB");
  for (int n : numbers(sizes)) {
    for (int ms : numbers(intervals)) {
      testing_support::TempDir tmp;
      Figures r = run(n, ms, seconds, tmp.path());
      std::printf("%-7d %8d %10.0f %11.0f %8lld %14lld %11.0f %11.0f %11.0f %5.0f%% %8.0f%% %7ld %11ld\n", n, ms,
                  r.offered, r.processed, static_cast<long long>(r.dropped), static_cast<long long>(r.series_dropped),
                  r.lag_p50, r.lag_p99, r.commands, r.cpu * 100, r.docstore_cpu * 100, r.rss, r.docstore_rss);
      std::fflush(stdout);
      if (r.dropped > 0) break;
    }
  }
}
