// Orders per second through router, adapter and the broker API stand-in on one machine, and the
// router's own added latency per order. Starts its own stand-in and docstore on loopback ports.
// The system's per-order console lines go to /dev/null; the figures go to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "core/http/http.h"
#include "core/mongo/mongo.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

using core::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Measures how many orders per second pass through the router with different numbers of concurrent
// senders, then times the router alone, its planning step, one HTTPS request and one insert. main
// first moves standard output aside, starts both servers and sets the environment, then makes one
// untimed order before the runs. The timings are collected in microseconds and reduced by stats to
// a median and a 99th percentile. Results must be printed through figures, because plain standard
// output is discarded by then.
FILE* figures = nullptr;

struct Stats {
  double median_us, p99_us;
};

// Picks the nearest rank of the sorted values without interpolating: for 5 values the median is
// index 0.5 * 4 + 0.5 = 2.5, cut to 2, and the 99th percentile is index 4. It needs at least one
// value, since v.size() - 1 wraps round for an empty vector.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99)};
}

// Keeps every other order field fixed, so that runs differ only in kind, token and source address.
bool route(const char* kind, const std::string& token, const std::string& ip) {
  return order_router::RouteOrder("BAJAJ", "U1", Value(token), "NSE", "26000", 100.0, int32_t{1}, Value(kind), "SYM",
                                  "CNC", "bench", "2026.12.27 10:00:00", "Single", "", "k", int32_t{1}, "Intraday",
                                  "Entry", "rep", Value(ip));
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"broker order throughput and router latency"};
  int orders = 2000;
  std::vector<int> thread_counts{1, 4, 16};
  int samples = 20000;
  app.add_option("--orders", orders, "orders per throughput run");
  app.add_option("--threads", thread_counts, "concurrent senders of each run");
  app.add_option("--samples", samples, "router-only calls for the latency figures");
  CLI11_PARSE(app, argc, argv);

  // The duplicate has to be made before dup2 replaces descriptor 1; it keeps the real output
  // reachable while everything else printed there disappears.
  figures = fdopen(dup(STDOUT_FILENO), "w");
  int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);

  testing_support::TempDir dir;
  auto pki = peers::broker_api::make_test_pki(dir.path() / "pki");
  peers::broker_api::Server::Options o;
  o.pki = pki;
  o.threads = 64;
  peers::broker_api::Server broker(o);
  testing_support::DocstoreServer store(testing_support::DocstoreServer::Options{{{"bench", "pw"}}, {}});

  // The environment must be complete before the first route call, which loads the adapter and
  // connects the store. It is also set before the senders start, because setenv must not run
  // beside getenv in another thread.
  setenv("MONGO_HOST", "127.0.0.1", 1);
  setenv("MONGO_PORT", std::to_string(store.port()).c_str(), 1);
  setenv("MONGO_USERNAME", "bench", 1);
  setenv("MONGO_PASSWORD", "pw", 1);
  setenv("MONGO_DB_TRADE", "bench_trade", 1);
  setenv("MONGO_DB_PATTERN", "bench_pattern", 1);
  setenv("REDIS_HOST_LOCAL", "127.0.0.1", 1);
  setenv("REDIS_PORT_LOCAL", "1", 1);
  setenv("REDIS_HOST_REMOTE", "127.0.0.1", 1);
  setenv("REDIS_PORT_REMOTE", "1", 1);
  std::string host = "127.0.0.1:" + std::to_string(broker.port());
  setenv("BAJAJ_ORDER_HOST", host.c_str(), 1);
  setenv("BAJAJ_SCRIP_HOST", host.c_str(), 1);
  setenv("BAJAJ_CA_FILE", pki.ca_cert.c_str(), 1);
  setenv("BROKER_PROBE_ADDRESS", "127.0.0.1", 1);

  fprintf(figures,
          "broker orders: router -> adapter -> stand-in (HTTPS, new TLS connection per request) -> docstore\n");
  fprintf(figures, "each order: instrument lookup + placement + order-book status + one TradeResponse insert\n\n");

  // Made outside the timed runs, so that this one-time cost does not fall on the first sender.
  route("Buy", "warm", "127.0.0.2");  // loads the adapter, connects the store

  for (int threads : thread_counts) {
    std::atomic<int> next{0}, failed{0};
    // One vector per sender, sized before the threads start, so each thread appends to its own
    // without a lock.
    std::vector<std::vector<double>> lat(threads);
    // Each sender is one user with its own token and loopback address; small books keep status
    // look-ups comparable across runs.
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        // Senders 0 to 199 get 1 as third octet and 2 to 201 as the last; sender 200 goes on with
        // 2 and 2. No two senders of a run share an address this way.
        std::string ip = "127.0." + std::to_string(1 + t / 200) + "." + std::to_string(2 + t % 200);
        int mine = 0;
        // Each sender claims the next number until they run out, so exactly the requested orders
        // are placed however they spread over the threads. The final claim of each sender lies
        // past the end and just stops it.
        while (next.fetch_add(1) < orders) {
          // A sender's orders 0 to 49 share one token and order 50 begins the next. The thread
          // count in the token keeps the books of one run apart from those of another.
          std::string token =
              "bench-" + std::to_string(threads) + "-" + std::to_string(t) + "-" + std::to_string(mine++ / 50);
          auto s = Clock::now();
          if (!route("Buy", token, ip)) ++failed;
          lat[t].push_back(us_since(s));
        }
      });
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::vector<double> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    auto st = stats(all);
    fprintf(
        figures,
        "%3d senders: %6d orders in %6.2f s = %7.1f orders/s; per order median %7.0f us, p99 %7.0f us; refused %d\n",
        threads, orders, secs, orders / secs, st.median_us, st.p99_us, failed.load());
  }

  // The router's own work per order, without the adapter's requests: probe (or not), the line,
  // binding the adapter, the kind table and the price. An unknown kind stops right there.
  auto router_only = [&](const char* ip) {
    std::vector<double> v;
    v.reserve(samples);
    for (int i = 0; i < samples; ++i) {
      auto s = Clock::now();
      route("none", "tok", ip);
      v.push_back(us_since(s));
    }
    return stats(v);
  };
  // An empty address makes the router probe for one, while the second call supplies it; the gap
  // between the two figures is the cost of the probe.
  auto probed = router_only("");
  auto given = router_only("127.0.0.2");
  std::vector<double> plan;
  for (int i = 0; i < samples; ++i) {
    auto s = Clock::now();
    auto p = order_router::detail::plan_order(Value("BuyM"), Value(123.45));
    (void)p;
    plan.push_back(us_since(s));
  }
  auto pl = stats(plan);
  // Where an order's time goes: one HTTPS exchange on a new connection, one record insert.
  std::vector<double> req, ins;
  core::http::Request rq;
  rq.url = broker.base_url() + "/api/reports/orderbook";
  rq.headers = {{"Authorization", "Bearer parts"}};
  rq.source_ip = "127.0.0.2";
  rq.ca_file = pki.ca_cert.string();
  core::mongo::Client client(store.uri());
  auto coll = client.database("bench_trade").collection("BenchInsert");
  // Runs 300 rounds whatever the samples option says. The clock is read afresh between request and
  // insert, so neither figure contains the other.
  for (int i = 0; i < 300; ++i) {
    auto s = Clock::now();
    core::http::perform(rq);
    req.push_back(us_since(s));
    s = Clock::now();
    coll.insert_one(core::Document{{"i", Value(int32_t{i})}, {"Response", Value(std::string(120, 'x'))}});
    ins.push_back(us_since(s));
  }
  auto rqs = stats(req), ins_s = stats(ins);
  fprintf(figures,
          "\nparts of an order: one HTTPS request (new TCP+TLS connection) median %6.0f us, p99 %6.0f us;\n"
          "                   one TradeResponse insert median %6.0f us, p99 %6.0f us\n",
          rqs.median_us, rqs.p99_us, ins_s.median_us, ins_s.p99_us);

  fprintf(figures, "\nrouter's own added latency per order (%d calls each):\n", samples);
  fprintf(figures, "  address probed:  median %6.2f us, p99 %6.2f us\n", probed.median_us, probed.p99_us);
  fprintf(figures, "  address given:   median %6.2f us, p99 %6.2f us\n", given.median_us, given.p99_us);
  fprintf(figures, "  kind table and market price alone: median %6.3f us, p99 %6.3f us\n", pl.median_us, pl.p99_us);
  fflush(figures);
  return 0;
}
