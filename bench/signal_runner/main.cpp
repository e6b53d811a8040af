// The charting executor's cost. 1: passes of ChartingAdmin over the charting view benchmark's day
// (20 signals, 2,000 users, 50,000 trade reports; about 2,000 entries on the first pass), then
// passes that find every unit claimed. 2: one signal reaching 200 entitled users, half of them
// live through the broker stand-in: time from the start of the signal phase to each user's trade
// document, median and p99, and to the last one. Starts its own docstore, redis-server and broker
// stand-in on loopback; India time is fixed at 10:00 for the executor and the store.
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "BackendExec/graph_lists/refresh.h"
#include "BackendExec/graph_lists/views.h"
#include "BackendExec/signal_runner/signal_runner.h"
#include "bench/view_data/view_data.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/py/py.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

using core::Document;
using core::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Takes a copy so that sorting leaves the caller's order alone, then picks the nearest rank
// without interpolating. With 20 samples, q = 0.5 gives index 10 and q = 0.99 gives index 19, the
// largest. It needs at least one sample.
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
}
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// The row handed to process_single_signal for one user. Only Username and Chartid vary, so all
// users of a round carry the same contract, prices and limits, and Chartid ties the row to the
// ChartingPlatform document inserted for that round.
Document row_for(const std::string& user, const core::ObjectId& sig) {
  return Document{{"Username", user},
                  {"Segment", "NSE_Future"},
                  {"TSymbol", "NIFTY26DECFUT"},
                  {"Token", "26000"},
                  {"CPrice", 100.0},
                  {"Target", 110.0},
                  {"SL", 95.0},
                  {"Lot", int32_t{50}},
                  {"TType", "BUY"},
                  {"Chartid", sig},
                  {"StrategyTag", "S1"},
                  {"Planname", "Gold"},
                  {"Exchange", "NFO"},
                  {"DayExittime", "15:00:00"},
                  {"Status", "Off"},
                  {"MaxProfit", int32_t{0}},
                  {"MaxLoss", int32_t{0}},
                  {"PaperPnL", Value()},
                  {"LivePnL", Value()},
                  {"DataSource", "TV"},
                  {"ExitDay", "Intraday"},
                  {"Expirydate", "2026-12-31"},
                  {"TradeOpen", int32_t{0}},
                  {"PerdayTrade", int32_t{0}},
                  {"RunningTrade", int32_t{5}},
                  {"TradeCount", int32_t{5}}};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"charting executor benchmark"};
  int passes = 20, signals = 20, users = 2000, trades = 50000, fanout = 200, rounds = 10;
  app.add_option("--passes", passes, "timed passes after the first");
  app.add_option("--signals", signals);
  app.add_option("--users", users);
  app.add_option("--trades", trades);
  app.add_option("--fanout", fanout, "users one signal reaches (half live)");
  app.add_option("--rounds", rounds, "signals sent to them");
  bool outcomes = false;
  app.add_flag("--outcomes", outcomes, "also count the claims by status and outcome");
  CLI11_PARSE(app, argc, argv);
  // The null sink drops what goes through the default logger, which keeps log output off the
  // terminal and its writing out of the timings.
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("signal_runner", std::make_shared<spdlog::sinks::null_sink_mt>()));

  testing_support::TempDir dir;
  auto pki = peers::broker_api::make_test_pki(dir.path() / "pki");
  peers::broker_api::Server::Options bo;
  bo.pki = pki;
  peers::broker_api::Server broker(bo);
  // Token and symbol are the same as in row_for.
  broker.add_instrument(1, "26000", "NIFTY26DECFUT");
  testing_support::DocstoreServer::Options o;
  o.users = {{"bench", "bench-pw"}};
  // 04:30 UTC is 10:00 in India (UTC+5:30), the same instant the executor's test clock is set to
  // below.
  o.extra_args = {"--sync=never", "--clock=fixed:2026-12-28T04:30:00Z", "--enable-test-commands"};
  testing_support::DocstoreServer server(o);
  testing_support::RedisServer redis;
  // The adapter reaches the store through store_links and the broker through these settings.
  setenv("MONGO_HOST", "127.0.0.1", 1);
  // The ports are known only once the servers have started, so the environment is filled in here,
  // ahead of the calls that use it. The final 1 overwrites a value inherited from the shell.
  setenv("MONGO_PORT", std::to_string(server.port()).c_str(), 1);
  setenv("MONGO_USERNAME", "bench", 1);
  setenv("MONGO_PASSWORD", "bench-pw", 1);
  setenv("MONGO_DB_TRADE", "trade", 1);
  setenv("MONGO_DB_PATTERN", "pattern", 1);
  setenv("REDIS_HOST_LOCAL", "127.0.0.1", 1);
  setenv("REDIS_PORT_LOCAL", std::to_string(redis.port()).c_str(), 1);
  setenv("REDIS_HOST_REMOTE", "127.0.0.1", 1);
  // The local and the remote Redis settings lead to the same server, which is also the one behind
  // the pool r.
  setenv("REDIS_PORT_REMOTE", std::to_string(redis.port()).c_str(), 1);
  std::string host = "127.0.0.1:" + std::to_string(broker.port());
  setenv("BAJAJ_ORDER_HOST", host.c_str(), 1);
  setenv("BAJAJ_SCRIP_HOST", host.c_str(), 1);
  setenv("BAJAJ_CA_FILE", pki.ca_cert.c_str(), 1);
  setenv("BROKER_PROBE_ADDRESS", "127.0.0.1", 1);

  // This has to agree with the store's --clock option and with the 10:00:00 strings given to
  // process_single_signal. It lies before the 15:00:00 exit time in row_for.
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 10, 0), false);
  core::mongo::Client client(server.uri());
  core::mongo::Database db = client.database("trade");
  core::redis::Pool r("127.0.0.1", redis.port());
  r.set("NSE_Open", "1");
  signal_runner::prepare_store(db);

  // 1: passes over the day's views.
  bench_data::load_charting(db, signals, users, trades);
  auto quiet = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  // The views are built after the data is loaded and before the timer starts, so their cost is not
  // part of the first pass. They are not refreshed here between the later passes.
  graph_lists::refresh_views(db, *quiet, graph_lists::build_pipelines());
  // Reports counted before the pass are subtracted afterwards, so that just the entries it made
  // remain.
  int64_t before = db.collection("ChartingTradeReport").count_documents();
  auto t0 = Clock::now();
  signal_runner::run_pass(db, r);
  double first = ms_since(t0);
  int64_t entered = db.collection("ChartingTradeReport").count_documents() - before;
  auto admin = client.database("admin");
  std::vector<double> pass_ms;
  for (int i = 0; i < passes; ++i) {
    // The store's clock and the executor's move by the same second, which keeps them in step:
    // after 20 passes both stand at 10:00:20. Both moves come before the timer is restarted.
    admin.run_command(Document{{"advanceClock", int32_t{1000}}});
    clock.advance(std::chrono::seconds(1));
    t0 = Clock::now();
    signal_runner::run_pass(db, r);
    pass_ms.push_back(ms_since(t0));
  }
  std::printf(
      "Pass over %d signals, %d users, %d trade reports: first pass %.0f ms (%lld entries); "
      "later passes p50 %.0f ms, p99 %.0f ms (%d passes)\n",
      signals, users, trades, first, static_cast<long long>(entered), pct(pass_ms, 0.5), pct(pass_ms, 0.99), passes);

  // 2: one signal, fanout users, half live.
  for (int u = 0; u < fanout; u += 2)
    r.set("BS_fan" + std::to_string(u),
          "{'SessId': 'tok-fan" + std::to_string(u) + "', 'BName': 'BAJAJ', 'User_Id': 'U-fan', 'Secret_key': 'sk'}");
  // each pools the times of all users over all rounds, 2,000 values by default, while last gets
  // one value per round, 10 by default. The p99 of last is therefore simply the slowest round.
  std::vector<double> each, last;
  for (int round = 0; round < rounds; ++round) {
    // A new id makes every round a signal of its own instead of a repeat of the previous one.
    core::ObjectId sig = core::ObjectId::generate();
    db.collection("ChartingPlatform").insert_one(Document{{"_id", sig}, {"Trading", true}});
    // The tasks share done under mu and capture both by reference, so they must have finished
    // before the round's scope ends.
    std::mutex mu;
    std::vector<double> done;
    std::vector<std::future<void>> batch;
    // Taken before the first submit, so a user's time includes the wait for a free worker as well
    // as the processing.
    t0 = Clock::now();
    // Even-numbered users have a BS_ entry in Redis from the loop above and odd ones have none,
    // which makes the live and the paper half. The task copies u because the loop goes on changing
    // it.
    for (int u = 0; u < fanout; ++u)
      batch.push_back(signal_runner::EXECUTOR().submit([&, u] {
        signal_runner::process_single_signal(db, r, row_for("fan" + std::to_string(u), sig), "2026.12.28 10:00:00",
                                             "10:00:00");
        std::lock_guard<std::mutex> l(mu);
        done.push_back(ms_since(t0));
      }));
    // Waiting here is what lets the next lines read done without taking the lock.
    signal_runner::wait_batch(batch, std::chrono::minutes(5), "bench");
    last.push_back(*std::max_element(done.begin(), done.end()));
    each.insert(each.end(), done.begin(), done.end());
  }
  size_t orders = 0;
  for (const auto& q : broker.requests())
    if (q.method == "POST" && q.target.rfind("/api/orders/regular", 0) == 0) ++orders;
  // Part 1 wrote its entries to the same collection; the prefix restricts the count to this part's
  // users.
  int64_t booked =
      db.collection("ChartingTradeReport").count_documents(Document{{"Username", Document{{"$regex", "^fan"}}}});
  std::printf(
      "One signal to %d users (%d live through the stand-in), %d signals: per user p50 %.0f ms, p99 %.0f ms; "
      "to the last trade document p50 %.0f ms, p99 %.0f ms; %lld trades booked, %zu orders sent\n",
      fanout, fanout / 2, rounds, pct(each, 0.5), pct(each, 0.99), pct(last, 0.5), pct(last, 0.99),
      static_cast<long long>(booked), orders);
  if (outcomes) {
    // Groups by the combination of status, outcome and reason, giving one printed line for each
    // combination with its count. Claims from both parts are included, since they share the
    // database.
    core::Array pipeline{
        Value(Document{{"$group", Document{{"_id", Document{{"s", "$status"}, {"o", "$outcome"}, {"r", "$reason"}}},
                                           {"n", Document{{"$sum", int32_t{1}}}}}}})};
    for (const auto& d : db.collection("processed_charting_signals").aggregate(pipeline))
      std::printf("%s\n", core::py::str(Value(d)).c_str());
  }
  return 0;
}
