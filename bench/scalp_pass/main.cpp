// One pass of a scalping worker over many scripts: 1,000 "Fixed Target" paper scripts, each on
// its own token with a live price, the market open and no control keys. After a first pass that
// takes the scripts in and opens their first entries, every pass is a ladder tick per script.
// --history N puts N closed trades of earlier days into the trade report, spread over the
// scripts. Prints the pass time and the store and Redis round trips per script, and the day
// gate's bulk read on its own: one grouped aggregation, and for comparison one $unionWith
// sub-pipeline per script. Starts its own docstore and redis-server on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/script_models/bulk_reads.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "core/clock/clock.h"

using Clock = std::chrono::steady_clock;

namespace {
int64_t redis_commands(core::redis::Pool& r) {
  auto info = r.command({"INFO", "stats"}).bytes;
  auto p = info.find("total_commands_processed:");
  return p == std::string::npos ? 0 : std::stoll(info.substr(p + 25));
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"scalping worker pass"};
  int scripts = 1000, passes = 10, history = 0;
  app.add_option("--scripts", scripts);
  app.add_option("--passes", passes);
  app.add_option("--history", history, "closed trades of earlier days in the trade report");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer docstore({{}, {"--sync=never"}});
  testing_support::RedisServer redis;
  core::mongo::Client client(docstore.uri());
  auto db = client.database("bench");
  core::redis::Pool r("127.0.0.1", redis.port());
  core::clock::ScopedTestClock clock(engine_test::india(2026, 12, 28, 10, 0), true);

  db.collection("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  r.set("NSE_Open", "True");
  scalp_engine::RecordList list;
  std::vector<core::Document> docs, prices;
  for (int i = 0; i < scripts; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
    int32_t token = 30000 + i;
    docs.push_back(
        engine_test::with(engine_test::with(engine_test::scalp_doc(id), "Token", token), "GroupN", int32_t{i}));
    prices.push_back(core::Document{{"_id", token}, {"Price", 100.0}, {"BidPrice", 99.95}, {"AskPrice", 100.05}});
  }
  db.collection("NewScalpingScriptDetail").insert_many(docs);
  db.collection("LivePrice").insert_many(prices);
  {
    // Closed trades of the 100 trading days before, as the entries and exits wrote them.
    std::vector<core::Document> rows;
    for (int h = 0; h < history; ++h) {
      char etime[32];
      std::snprintf(etime, sizeof etime, "2026.%02d.%02d 10:%02d:00", 8 + h / 2500 % 4, 1 + h / 100 % 25, h % 60);
      rows.push_back(core::Document{{"Symbol", "NIFTY26DECFUT"},
                                    {"SN", int32_t{0}},
                                    {"ETime", etime},
                                    {"EPrice", 100.0},
                                    {"ExitTime", etime},
                                    {"ExitPrice", 110.0},
                                    {"TradeType", "BUY"},
                                    {"Quantity", int32_t{1}},
                                    {"Trade", "Close"},
                                    {"Target", 110.0},
                                    {"SL", 95.0},
                                    {"Username", "asha"},
                                    {"ScalpType", "Fixed Target"},
                                    {"GroupN", int32_t{h % scripts}},
                                    {"Planname", "Gold"},
                                    {"TradeExecution", "Paper Trade"},
                                    {"DeleteSignal", h % 10 == 0},
                                    {"Token", std::to_string(30000 + h % scripts)}});
      if (rows.size() == 10000 || h + 1 == history) {
        db.collection("Fixed Target_BUYTradeReport").insert_many(rows);
        rows.clear();
      }
    }
  }
  for (auto& d : docs) {
    core::Document sdata = d;
    sdata.set("_id", d.at("_id").as_object_id().hex());
    list.push_back(std::make_shared<scalp_engine::Newscalpclass>(sdata, db));
  }

  auto live = db.collection("LivePrice");
  scalp_engine::LoopState state;
  auto t0 = Clock::now();
  scalp_engine::worker_pass(scalp_engine::Loop::FixedTarget, db, r, list, live, state);
  double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::vector<double> ms;
  int64_t m0 = client.commands_sent(), r0 = redis_commands(r);
  for (int p = 0; p < passes; ++p) {
    auto t = Clock::now();
    scalp_engine::worker_pass(scalp_engine::Loop::FixedTarget, db, r, list, live, state);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  double mongo = double(client.commands_sent() - m0) / passes / scripts;
  double redis_rt = double(redis_commands(r) - r0 - 1) / passes / scripts;  // less the INFO itself
  std::sort(ms.begin(), ms.end());

  // The day gate's read of every script at once, as the pass makes it, and as one sub-pipeline
  // per script in one command.
  const std::string day = core::clock::day_text(core::clock::india_now());
  std::vector<core::Document> matches;
  std::vector<core::Array> pipelines;
  std::vector<double> at_price(list.size(), 100.0);
  for (const auto& rec : list) {
    matches.push_back(scalp_engine::day_result_match(*rec, day, true));
    pipelines.push_back(scalp_engine::day_result_pipeline(*rec, day, 100.0));
  }
  const auto& report = list.front()->TRColl;
  auto timed = [](const auto& fn) {
    auto t = Clock::now();
    fn();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  };
  const double grouped_ms = timed([&] {
    script_models::group_per_script(report, scalp_engine::kTradeIdentity, matches, at_price,
                                    scalp_engine::day_result_sums);
  });
  const double unions_ms = timed([&] { script_models::aggregate_each(report, pipelines); });

  std::printf("scripts %d, history rows %d, first pass (entries) %.1f ms\n", scripts, history, first_ms);
  std::printf("pass: median %.1f ms, max %.1f ms (%.1f us per script)\n", ms[ms.size() / 2], ms.back(),
              1000.0 * ms[ms.size() / 2] / scripts);
  std::printf(
      "per script per pass: store commands %.2f (one round trip each), redis commands %.2f (the six control-key tests "
      "go as one pipelined round trip)\n",
      mongo, redis_rt);
  std::printf("day gate read of all scripts: one grouped aggregation %.1f ms, one $unionWith per script %.1f ms\n",
              grouped_ms, unions_ms);
  return 0;
}
