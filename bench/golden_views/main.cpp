// Golden views benchmark: reads of GoldenTradeView with 100 eligible scripts, an NFO contract
// master of 100,000 rows and 10,000 Golden trade reports (1,000 of them today), the views
// installed by the builder's own run. Also times the two other views the executor reads back to
// back. Prints one line per view with its figures; target P17: GoldenTradeView p50 <= 300 ms.
// At the target's load a docstore GoldenTradeView read peaks at a few hundred MB resident;
// --scripts runs a smaller load.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BackendExec/reversal_views/views.h"
#include "bench/view_data/view_data.h"
#include "core/mongo/mongo.h"
#include "core/testing/testing.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50 = 0, p99 = 0, min = 0;
  size_t rows = 0;
};

// before_each: run untimed before each read (the clock moved on a second, so that a view reading
// the time of day is computed afresh).
Figures time_reads(const core::mongo::Collection& view, int reads, const std::function<void()>& before_each) {
  std::vector<double> ms;
  size_t rows = 0;
  for (int i = 0; i < reads; ++i) {
    if (before_each) before_each();
    auto t = Clock::now();
    rows = 0;
    view.for_each({}, {}, [&](const core::Document&) { ++rows; });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))];
  };
  return Figures{at(0.5), at(0.99), ms.front(), rows};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Golden views benchmark"};
  int reads = 30;
  int n_scripts = 100;
  bool enforce = false;
  std::string uri;
  std::vector<std::string> extra;
  app.add_option("--reads", reads, "reads of each view");
  app.add_option("--scripts", n_scripts, "eligible scripts (100 for the target's load)");
  app.add_option(
      "--uri", uri,
      "a disposable server to use instead of a docstore of our own (its 'bench_golden' database is dropped)");
  app.add_option("--docstore-arg", extra, "extra docstore argument (repeatable)");
  app.add_flag("--enforce", enforce, "exit non-zero when the p50 is over 20 % worse than its target");
  bool by_stage = false;
  app.add_flag("--by-stage", by_stage,
               "also time aggregates of GoldenTradeView's first n stages, to see where a read spends its time");
  CLI11_PARSE(app, argc, argv);

  std::unique_ptr<testing_support::DocstoreServer> server;
  if (uri.empty()) {
    std::vector<std::string> args = {"--sync=never", "--enable-test-commands"};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<testing_support::DocstoreServer>(testing_support::DocstoreServer::Options{{}, args});
    uri = server->uri();
  }
  core::mongo::Client client(uri);
  core::mongo::Database db = client.database("bench_golden");
  db.drop();
  bool fixed_clock = true;
  try {  // India 10:00 on Monday 9 March 2026, so that every script is eligible
    client.database("admin").run_command(
        core::from_json(R"({"setClock": {"$date": "2026-03-09T04:30:00Z"}, "mode": "fixed"})"));
  } catch (const core::mongo::OperationFailure&) {
    fixed_clock = false;
  }
  auto t = Clock::now();
  bench_data::load_golden(db, n_scripts);
  std::ostringstream listing;
  reversal_views::run(db, listing);
  std::printf("loaded 100,000 master rows, %d scripts, 10,000 trade reports and created the views in %.1f s%s\n",
              n_scripts, std::chrono::duration<double>(Clock::now() - t).count(),
              fixed_clock ? "" : " (server clock not settable: rows depend on the time of day)");

  int failures = 0;
  auto line = [&](const char* id, const char* view, const Figures& f, double target) {
    bool met = target <= 0 || f.p50 <= target * (enforce ? 1.2 : 1.0);
    std::printf("%-4s %-22s rows %4zu  p50 %8.1f ms  p99 %8.1f ms  min %8.1f ms", id, view, f.rows, f.p50, f.p99,
                f.min);
    if (target > 0) std::printf("  target p50 <= %.0f ms  %s", target, met ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
    if (!met) ++failures;
  };
  // The views read the time of day: each timed read comes a second after the one before, as the
  // executor's cycles of a new second do, and is computed afresh; reads again within the same
  // second are served from the server's kept result (docstore) and timed apart.
  std::function<void()> next_second;
  if (fixed_clock)
    next_second = [&client] { client.database("admin").run_command(core::from_json(R"({"advanceClock": 1000})")); };
  for (const char* view : {reversal_views::kGoldenTradeView, reversal_views::kExitView, reversal_views::kControlView}) {
    const bool golden = std::string(view) == reversal_views::kGoldenTradeView;
    line(golden ? "P17" : "", view, time_reads(db.collection(view), reads, next_second), golden ? 300 : 0);
    if (fixed_clock) {
      const Figures again = time_reads(db.collection(view), reads, nullptr);
      std::printf("     %-22s again within the second: p50 %8.1f ms\n", view, again.p50);
    }
  }
  if (by_stage) {
    const core::Array full = reversal_views::golden_trade_pipeline();
    for (int variant = 0; variant < 2; ++variant) {
      core::Array suffix;
      if (variant) suffix.push_back(core::Document{{"$project", core::Document{{"_id", int32_t{1}}}}});
      std::vector<double> ms;
      for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        db.collection(reversal_views::kGoldenTradeView).aggregate(suffix);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      std::printf("     aggregate on the view%s p50 %8.1f ms\n", variant ? ", _id only" : "          ", ms[1]);
    }
    for (size_t n : {2, 5, 7, 12, 14, 19, 22, 25, 29, 30, 36, 41, 45, 48, 56, 57, 60, 63, 67}) {
      core::Array prefix(full.begin(), full.begin() + static_cast<long>(n));
      prefix.push_back(core::Document{{"$project", core::Document{{"_id", int32_t{1}}}}});  // small replies
      std::vector<double> ms;
      for (int i = 0; i < std::max(3, reads / 5); ++i) {
        auto t0 = Clock::now();
        db.collection(reversal_views::kScripts).aggregate(prefix);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      std::printf("     first %2zu stages          p50 %8.1f ms\n", n, ms[ms.size() / 2]);
    }
  }
  if (server) client.database("admin").run_command(core::from_json(R"({"setClock": null})"));
  db.drop();
  return enforce && failures ? 1 : 0;
}
