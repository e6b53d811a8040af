// Golden executor benchmark: the engine loop on the Golden views' benchmark day (100 eligible
// scripts, an NFO master of 100,000 rows, 10,000 trade reports), paper scripts, India 10:00.
// Prints cycles per second, the Redis commands per second and the CPU of the loop and of the
// docstore, with the gate open, with the gate closed (the loop's 1 s pause), and with the gate
// closed and no pause (each check at once after the last). The lot-exit and control-key steps
// are no-ops here: their passes read their views and do nothing with the rows.
#include <time.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_views/views.h"
#include "bench/view_data/view_data.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

using Steady = std::chrono::steady_clock;

namespace {

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t redis_commands(core::redis::Pool& r) {
  const std::string info = r.command({"INFO", "stats"}).bytes;
  const std::string tag = "total_commands_processed:";
  auto at = info.find(tag);
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
}

struct Figures {
  double seconds = 0, cycles = 0, redis = 0, loop_cpu = 0, store_cpu = 0;
};

// Runs cycles (pausing as the loop does after a closed gate, when pause is set) for `seconds`.
Figures measure(reversal_runner::Context& ctx, core::redis::Pool& r, int store_pid, double seconds, bool pause) {
  Figures f;
  const int64_t redis0 = redis_commands(r) + 1;  // the INFO itself
  const double cpu0 = thread_cpu(), store0 = testing_support::process_cpu_seconds(store_pid);
  const int64_t cycles0 = ctx.cycles;
  const auto t0 = Steady::now();
  while (std::chrono::duration<double>(Steady::now() - t0).count() < seconds) {
    if (!reversal_runner::cycle(ctx) && pause) ctx.pause(reversal_runner::kClosedGatePause);
  }
  f.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  f.cycles = static_cast<double>(ctx.cycles - cycles0) / f.seconds;
  f.redis = static_cast<double>(redis_commands(r) - redis0) / f.seconds;
  f.loop_cpu = (thread_cpu() - cpu0) / f.seconds * 100;
  f.store_cpu = (testing_support::process_cpu_seconds(store_pid) - store0) / f.seconds * 100;
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-34s cycles/s %9.1f  redis cmds/s %9.1f  loop CPU %5.1f %%  docstore CPU %5.1f %%\n", what, f.cycles,
              f.redis, f.loop_cpu, f.store_cpu);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Golden executor benchmark"};
  double seconds = 10;
  int n_scripts = 100;
  app.add_option("--seconds", seconds, "length of each measurement");
  app.add_option("--scripts", n_scripts, "eligible scripts");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer store(
      testing_support::DocstoreServer::Options{{}, {"--sync=never", "--enable-test-commands"}});
  testing_support::RedisServer redis_server;
  core::mongo::Client client(store.uri());
  core::mongo::Database db = client.database("bench_golden");
  // India 10:00 on Monday 9 March 2026; the server clock runs on from there.
  client.database("admin").run_command(
      core::from_json(R"({"setClock": {"$date": "2026-03-09T04:30:00Z"}, "mode": "running"})"));
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 3, 9, 10, 0, 0), true);
  bench_data::load_golden(db, n_scripts);
  // Key parts are text in the front end's documents.
  for (const char* c : {"GoldenStretegyScriptDetail", "MomentumPicker_TradeReport"})
    db.collection(c).update_many(core::Document{}, core::Document{{"$set", core::Document{{"GroupN", "1"}}}});
  std::ostringstream listing;
  reversal_views::run(db, listing);

  core::redis::Pool r("127.0.0.1", redis_server.port());
  r.set("NSE_Open", "1");
  reversal_runner::Context ctx(db, r);
  int64_t lines = 0;
  ctx.print = [&lines](const std::string&) { ++lines; };
  ctx.log_error = [](const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); };
  reversal_runner::cycle(ctx);  // warm: the first cycle may open positions
  const size_t rows = db.collection(reversal_views::kGoldenTradeView).find(core::Document{}).size();
  std::printf("GoldenTradeView rows %zu, lines printed in the first cycle %lld\n", rows, static_cast<long long>(lines));

  print("gate open, entry pass", measure(ctx, r, store.pid(), seconds, true));
  // The lot-exit and control-key passes read their views once their steps are in place.
  ctx.steps.lot_exit = [](reversal_runner::Context&, const reversal_runner::Row&) {};
  ctx.steps.control_keys = [](reversal_runner::Context&, const reversal_runner::Row&) {};
  print("gate open, three views read", measure(ctx, r, store.pid(), seconds, true));
  r.del("NSE_Open");
  print("gate closed, 1 s pause", measure(ctx, r, store.pid(), seconds, true));
  print("gate closed, no pause (as written)", measure(ctx, r, store.pid(), seconds, false));
  db.drop();
  return 0;
}
