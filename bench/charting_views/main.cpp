// Cost of one read of ChartingTradesView as the charting executor makes it on every pass (a find
// with its 26-field projection), and of one read of ChartingPnlReport (every row), over 20 signals of the day, 2,000
// user profiles each holding one plan allotment and its segment settings, and 50,000 trade reports (a tenth of them
// today's). Each signal's strategy tag is followed by a twentieth of the users, so a read yields about 2,000 rows. The
// views are created by the builder's own refresh. Starts its own docstore on loopback with the clock fixed at 10:00
// India time, moved on a second before each timed read: the view reads the time of day, so every read computes it
// afresh, as the executor's passes of a new second do. Reads within the same second, served from the server's kept
// result, are timed apart.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BackendExec/graph_lists/refresh.h"
#include "BackendExec/graph_lists/views.h"
#include "bench/view_data/view_data.h"
#include "core/mongo/mongo.h"
#include "core/testing/testing.h"

using core::Array;
using core::Document;
using core::Value;
using Clock = std::chrono::steady_clock;

namespace {

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"ChartingTradesView read benchmark"};
  int reads = 50, signals = 20, users = 2000, trades = 50000;
  app.add_option("--reads", reads, "timed reads");
  app.add_option("--signals", signals);
  app.add_option("--users", users, "profiles, allotments and settings documents per segment");
  app.add_option("--trades", trades, "trade reports");
  bool breakdown = false;
  app.add_flag("--breakdown", breakdown, "also time growing prefixes of the branches");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer::Options o;
  o.extra_args = {"--sync=never", "--clock=fixed:2026-12-28T04:30:00Z", "--enable-test-commands"};
  testing_support::DocstoreServer server(o);
  core::mongo::Client client(server.uri());
  core::mongo::Database db = client.database("trade");
  bench_data::load_charting(db, signals, users, trades);
  auto quiet = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  graph_lists::refresh_views(db, *quiet, graph_lists::build_pipelines());

  // The executor's read: every row, 26 fields.
  Document projection{{"_id", int32_t{0}}};
  for (const char* f :
       {"Username",   "Segment",   "TSymbol",     "Token",        "CPrice",    "Target",     "SL",
        "Lot",        "TType",     "Chartid",     "StrategyTag",  "Planname",  "Exchange",   "DayExittime",
        "Status",     "MaxProfit", "MaxLoss",     "PaperPnL",     "LivePnL",   "DataSource", "ExitDay",
        "Expirydate", "TradeOpen", "PerdayTrade", "RunningTrade", "TradeCount"})
    projection.append(f, int32_t{1});
  core::mongo::FindOptions fo;
  fo.projection = projection;
  auto view = db.collection("ChartingTradesView");
  size_t rows = view.find(Document{{"ExitTimeValid", nullptr}}, fo).size();  // warm-up
  auto admin = client.database("admin");
  std::vector<double> ms, kept;
  for (int i = 0; i < reads; ++i) {
    admin.run_command(Document{{"advanceClock", int32_t{1000}}});
    auto t0 = Clock::now();
    rows = view.find(Document{{"ExitTimeValid", nullptr}}, fo).size();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    view.find(Document{{"ExitTimeValid", nullptr}}, fo);
    kept.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The executor's read of the day's P&L per user and segment: every row, whole.
  auto pnl_view = db.collection("ChartingPnlReport");
  size_t pnl_rows = pnl_view.find(Document{}).size();  // warm-up
  std::vector<double> pnl_ms;
  for (int i = 0; i < reads; ++i) {
    admin.run_command(Document{{"advanceClock", int32_t{1000}}});
    auto t0 = Clock::now();
    pnl_rows = pnl_view.find(Document{}).size();
    pnl_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  if (breakdown) {
    // Where a read's time goes: growing prefixes of each branch, run on the signal collection.
    const auto p = graph_lists::build_pipelines();
    auto time_prefix = [&](const char* name, const Array& pipeline, size_t n) {
      Array prefix(pipeline.begin(), pipeline.begin() + static_cast<long>(std::min(n, pipeline.size())));
      auto t0 = Clock::now();
      size_t out = db.collection("ChartingPlatform").aggregate(prefix).size();
      std::printf("  %s stages 1-%zu: %zu documents, %.1f ms\n", name, std::min(n, pipeline.size()), out,
                  std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    };
    for (size_t n : {4, 8, 9, 13, 14, 16, 18, 19, 21, 30}) time_prefix("client", p.pipeline, n);
    for (size_t n : {9, 11, 12, 23}) time_prefix("admin", p.Adminpipeline, n);
    for (size_t n : {1, 2, 3, 4, 5, 6, 10}) time_prefix("final", p.final_pipeline, n);
  }
  std::printf(
      "P16 ChartingTradesView read (%d signals, %d profiles, %d allotments, %d trade reports): %zu rows, "
      "p50 %.1f ms (target <= 60), p99 %.1f ms (target <= 120), %d reads; again within the second: p50 %.1f ms\n",
      signals, users, users, trades, rows, pct(ms, 0.5), pct(ms, 0.99), reads, pct(kept, 0.5));
  std::printf(
      "ChartingPnlReport read (%d trade reports, %d of them today's): %zu rows, p50 %.1f ms, p99 %.1f ms, %d reads\n",
      trades, (trades + 9) / 10, pnl_rows, pct(pnl_ms, 0.5), pct(pnl_ms, 0.99), reads);
  return 0;
}
