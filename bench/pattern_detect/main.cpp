// pattern_detect_bench [--ticks 25000] [--reads 20] [--scripts 1000]
// A fresh docstore holds one token's ticks of a whole NSE day (09:15-15:30) behind the feed's
// own 1-minute view. Prints, at 15:31 India time:
//   - get_token_dataframe of 50 bars of "5M" and of "4H": median and p90 time per call, calls/s;
//   - chart detection of 50 candles (mark, reduce, scan, as the chart executor does) and
//     candlestick detection (window, check, two patterns) for `scripts` scripts: calls/s.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "DataFeed/noren_ticks/storage.h"
#include "core/testing/testing.h"

using namespace pattern_engine;
using Steady = std::chrono::steady_clock;

namespace {

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

void seed_ticks(const core::mongo::Database& live, const std::string& token, int ticks) {
  live.create_collection(token, noren_ticks::tick_collection_options());
  for (const auto& [prefix, pipeline] : noren_ticks::timeframe_pipelines())
    live.create_view(prefix + token, token, pipeline);
  const auto open = core::clock::from_india(2026, 12, 28, 9, 15, 0);
  const double span_ms = 375.0 * 60 * 1000;
  std::mt19937 rng(7);
  std::normal_distribution<double> step(0, 0.8);
  double price = 22000, volume = 100000;
  std::vector<core::Document> batch;
  for (int i = 0; i < ticks; ++i) {
    price = std::max(1.0, price + step(rng));
    volume += 1 + (i % 7);
    auto at = open + std::chrono::milliseconds(static_cast<int64_t>(span_ms * i / ticks));
    batch.push_back(core::Document{{"tk", token},
                                   {"timestamp", core::clock::naive_datetime(core::clock::to_india(at))},
                                   {"lp", std::to_string(price)},
                                   {"v", std::to_string(static_cast<int64_t>(volume))}});
    if (batch.size() == 5000) {
      live.collection(token).insert_many(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) live.collection(token).insert_many(batch);
}

// fresh: a tick is written before each read, as the feed does all day, so the server computes
// the view afresh instead of answering from a result it kept.
void time_reads(const core::mongo::Database& live, const char* tf, int reads, bool fresh) {
  std::vector<double> times;
  size_t bars = 0;
  static int extra = 0;
  for (int i = 0; i < reads; ++i) {
    if (fresh) {
      auto at = core::clock::from_india(2026, 12, 28, 15, 29, 59) + std::chrono::milliseconds(++extra);
      live.collection("35001").insert_one(
          core::Document{{"tk", "35001"},
                         {"timestamp", core::clock::naive_datetime(core::clock::to_india(at))},
                         {"lp", "22000"},
                         {"v", "999999"}});
    }
    auto t0 = Steady::now();
    CandleTable t = get_token_dataframe(live, core::Value(tf), core::Value("35001"), 50);
    times.push_back(ms_since(t0));
    bars = t.size();
  }
  double median = pct(times, 0.5);
  std::printf("get_token_dataframe %-3s 50 bars (%s): %zu bars, median %.1f ms, p90 %.1f ms, %.1f calls/s\n", tf,
              fresh ? "after a new tick" : "unchanged view", bars, median, pct(times, 0.9), 1000.0 / median);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"candle reads and pattern detection"};
  int ticks = 25000, reads = 20, scripts = 1000;
  app.add_option("--ticks", ticks, "ticks in the day");
  app.add_option("--reads", reads, "reads per time frame");
  app.add_option("--scripts", scripts, "scripts per detection pass");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer server(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  core::mongo::Client client(server.uri());
  core::mongo::Database live = client.database("live");
  seed_ticks(live, "35001", ticks);
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 15, 31, 0));

  std::printf("%d ticks, 09:15-15:30\n", ticks);
  for (bool fresh : {true, false}) {
    time_reads(live, "5M", reads, fresh);
    time_reads(live, "4H", reads, fresh);
  }

  // Detection on the 50 newest 5-minute bars.
  const CandleTable candles = get_token_dataframe(live, core::Value("5M"), core::Value("35001"), 50);
  const char* const chart_names[] = {"Head_And_Shoulders", "Double_Top", "Double_Bottom", "Triangle_Bottom",
                                     "Rectangle_Top"};
  size_t found = 0;
  auto t0 = Steady::now();
  for (int s = 0; s < scripts; ++s) {
    std::string name = chart_names[s % std::size(chart_names)];
    if (!detector.detect_chart(candles, {name}).empty()) {
      // The executor then rebuilds the chain to read the newest result row.
      auto rows = detector.chart_results(candles, name);
      found += !rows.empty();
    }
  }
  double chart_ms = ms_since(t0);
  std::printf("chart detection, %zu candles: %d scripts in %.2f ms, %.0f calls/s (%zu found)\n", candles.size(),
              scripts, chart_ms, scripts * 1000.0 / chart_ms, found);

  std::vector<std::pair<std::string, std::string>> pairs;
  const auto& reg = detector.candlestick_patterns();
  for (int s = 0; s < scripts; ++s) pairs.emplace_back(reg[s % reg.size()].first, reg[(s * 7 + 3) % reg.size()].first);
  size_t hits = 0;
  t0 = Steady::now();
  for (const auto& [p1, p2] : pairs) {
    size_t window =
        std::max(detector.get_pattern_window_size(core::Value(p1)), detector.get_pattern_window_size(core::Value(p2)));
    CandleTable last(candles.end() - static_cast<long>(std::min(window, candles.size())), candles.end());
    if (last.size() < window || !detector._validate_candle_data(last)) continue;
    hits += detector.detect_candlestick(last, std::vector<std::string>{p1, p2}).size();
  }
  double candle_ms = ms_since(t0);
  std::printf("candlestick detection: %d scripts in %.2f ms, %.0f calls/s (%zu hits)\n", scripts, candle_ms,
              scripts * 1000.0 / candle_ms, hits);
  return 0;
}
