// The pattern service as deployed, under load: 500 candlestick ("Hammer") and 500 chart-pattern
// ("Double_Bottom") "Paper Trade" scripts, five per token, on one-minute candles the feed's views
// build from ticks; every script is armed and its price sits at the breakout level. Prints
//  - the pass time of each worker, read from the service's own Redis traffic (MONITOR): the
//    control-key check of a family's first script marks the start of each of its passes;
//  - CPU and memory of the service process, and CPU per worker thread;
//  - the latency from a breakout price written to LivePrice to the first trade document of that
//    token (median, p99).
// Starts docstore, redis-server and the service itself on loopback; the service runs at Monday
// 10:00 India time through faketime.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "DataFeed/noren_ticks/storage.h"
#include "core/py/py.h"
#include "tests/e2e/harness/harness.h"

using core::Document;
using core::Value;
using Clock = std::chrono::steady_clock;

namespace {

using testing_support::percentile;

struct Bar {
  double open, high, low, close;
};

Document script(int i, int32_t token, const char* family, const char* pattern) {
  char id[25];
  std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
  return Document{{"_id", core::ObjectId::from_hex(id)},
                  {"Token", std::to_string(token)},
                  {"Pattern", pattern},
                  {"Symbol", "SYM" + std::to_string(token)},
                  {"TType", "BUY"},
                  {"Quantity", int32_t{10}},
                  {"TimeFrame", "1M"},
                  {"Exchange", "NSE"},
                  {"SL value", 1.5},
                  {"Target value", int32_t{3}},
                  {"Username", "p" + std::to_string(i % 20)},
                  {"TStype", "Percantage"},
                  {"Profit", int32_t{0}},
                  {"Loss", int32_t{0}},
                  {"WorkingDay", core::Array{"Monday"}},
                  {"Planname", "Gold"},
                  {"TradePattern", family},
                  {"Expiry Date", "2026-12-31"},
                  {"TradeExecution", "Paper Trade"},
                  {"TaskTime", "2026.12.20 09:15:00"},
                  {"DeleteSignal", false},
                  {"ExitDay", "Intraday"},
                  {"EntryTime", "09:20:00"},
                  {"ExitTime", "15:00:00"},
                  {"TradeCount", int32_t{3}},
                  {"SEDate", "2027-03-31"},
                  {"Trading", true},
                  {"Trend", "Up"},
                  {"Lot", int32_t{25}}};
}

// 09:10-09:59: 44 quiet minutes, then five falling candles and a hammer (high 100.15), or, for a
// chart token, a double bottom ending at 09:45 (high 100.1).
std::vector<Bar> candles(bool chart) {
  std::vector<Bar> rows;
  auto mid = [&](double c) { rows.push_back({c, c + 0.1, c - 0.1, c}); };
  if (!chart) {
    for (int i = 0; i < 44; ++i) mid(106);
    for (int i = 0; i < 5; ++i) {
      double c = 105 - i;
      rows.push_back({c + 0.5, c + 0.7, c - 0.2, c});
    }
    rows.push_back({100, 100.15, 99, 100.1});
    return rows;
  }
  const double pivots[] = {100, 99, 100.2, 99.1, 100.1, 99};
  for (int i = 0; i < 7; ++i) mid(99.5);
  for (int p = 0; p < 6; ++p) {
    const double e = pivots[p];
    if (p % 2 == 0) rows.push_back({e - 0.1, e, e - 0.2, e - 0.1});
    else rows.push_back({e + 0.1, e + 0.2, e, e + 0.1});
    if (p < 5)
      for (int i = 0; i < 6; ++i) mid(99.55);
  }
  for (int i = 0; i < 7; ++i) mid(99.5);
  return rows;
}

void series(core::mongo::Database& live, const std::string& token, const std::vector<Bar>& bars) {
  live.create_collection(token, noren_ticks::tick_collection_options());
  for (const auto& [prefix, pipeline] : noren_ticks::timeframe_pipelines())
    live.create_view(prefix + token, token, pipeline);
  std::vector<Document> ticks;
  for (size_t m = 0; m < bars.size(); ++m) {
    auto tick = [&](int s, double lp) {
      auto at = core::clock::to_india(core::clock::from_india(2026, 12, 28, 9, 10 + static_cast<int>(m), s));
      return Document{{"tk", token},
                      {"timestamp", core::clock::naive_datetime(at)},
                      {"lp", core::py::repr_float(lp)},
                      {"v", "1000"}};
    };
    for (auto [s, lp] : {std::pair{5, bars[m].open}, {15, bars[m].high}, {25, bars[m].low}, {50, bars[m].close}})
      ticks.push_back(tick(s, lp));
  }
  live.collection(token).insert_many(ticks);
}

// The kernel keeps the first 15 bytes of a thread's name.
std::string comm(const std::string& name) { return name.substr(0, 15); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pattern service under load"};
  int per_family = 500, samples = 40, window_s = 10;
  app.add_option("--scripts", per_family, "paper scripts of each family, five per token");
  app.add_option("--samples", samples, "breakouts timed per family (at most one per token)");
  app.add_option("--window", window_s, "seconds of steady running measured for pass time and CPU");
  CLI11_PARSE(app, argc, argv);

  e2e::Stores stores;
  auto& db = stores.db();
  auto& r = stores.redis();
  core::mongo::Database live = db.client().database("CorvaneLive");
  r.set("NSE_Open", "True");

  const int tokens = std::max(1, per_family / 5);
  const char* kFamily[] = {"CandlestickPattern", "ChartingPattern"};
  const char* kPattern[] = {"Hammer", "Double_Bottom"};
  const int32_t kBase[] = {30000, 40000};
  std::vector<Document> docs, prices;
  std::map<std::string, std::string> first_key;  // thread name -> SO_ key of its first script
  for (int f = 0; f < 2; ++f) {
    for (int t = 0; t < tokens; ++t) {
      series(live, std::to_string(kBase[f] + t), candles(f == 1));
      prices.push_back(Document{{"_id", int32_t{kBase[f] + t}}, {"Price", 100.0}});
    }
    for (int i = 0; i < per_family; ++i) {
      int n = f * per_family + i;
      int32_t token = kBase[f] + i % tokens;
      docs.push_back(script(n, token, kFamily[f], kPattern[f]));
      if (!first_key.count(kFamily[f])) {
        char id[25];
        std::snprintf(id, sizeof id, "65a0c0ffee%014d", n);
        first_key[kFamily[f]] =
            "SO_p" + std::to_string(n % 20) + "_" + std::to_string(token) + "_" + kFamily[f] + "_" + id + "_1M";
      }
    }
  }
  db.collection("LivePrice").insert_many(prices);
  db.collection("PatternScriptDetail").insert_many(docs);

  auto t_start = Clock::now();
  auto service = stores.start("BackendExec/pattern_launcher/pattern_launcher", e2e::utc_text(2026, 12, 28, 10, 0),
                              {{"PATTERN_LOCK_FILE", (stores.dir() / "pattern.lock").string()}});
  if (!e2e::eventually(
          [&] {
            return db.collection("ThreadReportPattern").count_documents(Document{{"Status", "Running"}}) == 3;
          },
          std::chrono::seconds(120))) {
    std::fprintf(stderr, "the service did not start\n%s\n", stores.log_text("pattern_launcher.out").c_str());
    return 1;
  }
  double start_s = std::chrono::duration<double>(Clock::now() - t_start).count();
  // A few passes to arm every script.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  std::string monitor_out = (stores.dir() / "monitor.txt").string();
  double p0 = testing_support::process_cpu_seconds(service.pid());
  auto c0 = testing_support::thread_cpu_seconds(service.pid());
  auto w0 = Clock::now();
  {
    testing_support::Process monitor({"redis-cli", "-p", std::to_string(stores.redis_port()), "monitor"}, {},
                                     monitor_out);
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
  }
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  double p1 = testing_support::process_cpu_seconds(service.pid());
  auto c1 = testing_support::thread_cpu_seconds(service.pid());

  std::printf(
      "pattern service: %d candlestick and %d chart-pattern paper scripts on %d tokens each; threads reported in %.1f "
      "s\n",
      per_family, per_family, tokens, start_s);
  std::printf("\nworker passes over %d s (start to start; each pass is followed by a 200 ms pause)\n", window_s);
  std::printf("%-20s %7s %12s %12s %12s %8s\n", "worker", "passes", "period ms", "pass ms(med)", "pass ms(max)",
              "CPU %");
  {
    std::ifstream in(monitor_out);
    std::string line;
    std::map<std::string, std::vector<double>> starts;
    while (std::getline(in, line))
      for (auto& [thread, key] : first_key)
        if (line.find("\"" + key + "\"") != std::string::npos) {
          // The candlestick loop reads a script's keys twice in its visit: a pass starts at least
          // one pause after the previous one.
          double at = std::stod(line.substr(0, line.find(' ')));
          if (starts[thread].empty() || at - starts[thread].back() > 0.1) starts[thread].push_back(at);
        }
    for (const char* thread : kFamily) {
      auto& v = starts[thread];
      std::vector<double> periods, passes;
      for (size_t i = 1; i < v.size(); ++i) {
        periods.push_back((v[i] - v[i - 1]) * 1000);
        passes.push_back(std::max(0.0, (v[i] - v[i - 1]) * 1000 - 200));
      }
      std::printf("%-20s %7zu %12.1f %12.1f %12.1f %8.1f\n", thread, v.size(), percentile(periods, 0.5),
                  percentile(passes, 0.5), passes.empty() ? 0 : *std::max_element(passes.begin(), passes.end()),
                  100 * (c1[comm(thread)] - c0[comm(thread)]) / wall);
    }
  }
  std::printf("\nprocess: CPU %.1f %% of one core over the window; RSS %.0f kB (peak %.0f kB)\n",
              100 * (p1 - p0) / wall, testing_support::process_status_kib(service.pid(), "VmRSS"),
              testing_support::process_status_kib(service.pid(), "VmHWM"));

  // Breakouts: one token at a time goes past its level; timed to the first trade document.
  for (int f = 0; f < 2; ++f) {
    std::vector<double> lat;
    auto coll = [&](int t) { return db.collection(std::to_string(kBase[f] + t) + kFamily[f] + "TradeReport"); };
    for (int k = 0; k < std::min(samples, tokens); ++k) {
      auto t0 = Clock::now();
      db.collection("LivePrice")
          .update_one(Document{{"_id", int32_t{kBase[f] + k}}}, Document{{"$set", Document{{"Price", 100.2}}}});
      while (coll(k).count_documents() == 0 && Clock::now() - t0 < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (coll(k).count_documents() == 0) {
        std::fprintf(stderr, "no entry on %s token %d\n", kFamily[f], kBase[f] + k);
        break;
      }
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::printf("%s breakout in LivePrice -> trade document (%zu samples): median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                kFamily[f], lat.size(), percentile(lat, 0.5), percentile(lat, 0.99),
                lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()));
  }
  service.signal(SIGTERM);
  service.wait(std::chrono::seconds(30));
  return 0;
}
