// The scalping service as deployed, under load: 1,000 "Paper Trade" scripts spread over the five
// target selections (each on a token with a live price, first entries open), plus a few
// "Live Trade" scripts whose users hold a broker session at the broker stand-in. Prints
//  - the pass time of each worker, read from the service's own Redis traffic (MONITOR): the
//    control-key check of a group's first script marks the start of each of its passes;
//  - CPU and memory of the service process, and CPU per worker thread;
//  - the latency from a LivePrice change to the order's arrival at the broker stand-in.
// Starts docstore, redis-server, the broker stand-in and the service itself, on loopback; the
// service runs at Monday 10:00 India time through faketime.
// BENCH_DEBUG=1: an order later than 2 s (or missing) dumps the service's thread stacks (gdb), its
// log and the script's rows, to find where a worker waited.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "peers/broker_api/broker_api.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/live_broker.h"

using core::Document;
using core::Value;
using engine_test::with;
using Clock = std::chrono::steady_clock;

namespace {

using testing_support::percentile;

const char* kSelections[] = {"Single", "Fixed Target", "Average Target", "Entry Wise Target", "Entry Wise SL"};
const char* kThreads[] = {"Single", "FixedTarget", "AvreageTarget", "EntryWiseTarget", "EntryWiseSL"};

Document paper_script(int i, int32_t token, const std::string& user, const std::string& selection) {
  char id[25];
  std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
  Document d = engine_test::scalp_doc(id);
  d = with(d, "Token", token);
  d = with(d, "Username", user);
  d = with(d, "GroupN", int32_t{i});
  d = with(d, "Targetselection", selection);
  d = with(d, "Incrementvalue", int32_t{1});
  d = with(d, "RepeatationCount", int32_t{3});
  if (selection == "Entry Wise SL") {
    d = with(d, "Booking Point", 1.0);
    d = with(d, "Re-entry Point", 1.0);
    d = with(d, "FinalTarget", 1000.0);
  } else if (selection == "Single") {
    for (auto& [k, v] : std::vector<std::pair<std::string, Value>>{{"PositionType", "Single"},
                                                                   {"Booking Point", 1.0},
                                                                   {"Re-entry Point", 2.0},
                                                                   {"Booking Point2", 2.0},
                                                                   {"Booking Point3", 3.0},
                                                                   {"Quantity2", int32_t{2}},
                                                                   {"Quantity3", int32_t{3}}})
      d = with(d, k, v);
  }
  return d;
}

struct CpuSample {
  double process_s = 0;
  std::map<std::string, double> thread_s;  // by thread name
};

CpuSample cpu(int pid) {
  return CpuSample{testing_support::process_cpu_seconds(pid), testing_support::thread_cpu_seconds(pid)};
}

long status_kb(int pid, const std::string& field) {
  return static_cast<long>(testing_support::process_status_kib(pid, field));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"scalping service under load"};
  int scripts = 1000, live = 5, samples = 100, window_s = 10;
  app.add_option("--scripts", scripts, "paper scripts, spread evenly over the five target selections");
  app.add_option("--live", live, "live scripts (Fixed Target), one user and token each");
  app.add_option("--samples", samples, "price changes timed to the broker");
  app.add_option("--window", window_s, "seconds of steady running measured for pass time and CPU");
  CLI11_PARSE(app, argc, argv);

  e2e::Stores stores;
  e2e::LiveBroker live_broker;
  auto& broker = live_broker.server();
  auto& db = stores.db();
  auto& r = stores.redis();
  r.set("NSE_Open", "True");

  // Paper scripts: 20 users, 100 tokens, the selections in turn.
  std::vector<Document> docs, prices, users;
  for (int u = 0; u < 20; ++u)
    users.push_back(Document{{"Username", "p" + std::to_string(u)}, {"PlanExpiry", "2027-03-31"}});
  for (int t = 0; t < 100; ++t)
    prices.push_back(Document{{"_id", int32_t{30000 + t}}, {"Price", 100.0}, {"BidPrice", 99.95}, {"AskPrice", 100.0}});
  std::map<std::string, std::string> first_key;  // thread name -> SO_ key of the group's first script
  for (int i = 0; i < scripts; ++i) {
    int sel = i % 5;
    int32_t token = 30000 + (i / 5) % 100;
    std::string user = "p" + std::to_string(i % 20);
    docs.push_back(paper_script(i, token, user, kSelections[sel]));
    if (!first_key.count(kThreads[sel]))
      first_key[kThreads[sel]] =
          "SO_" + user + "_" + std::to_string(token) + "_" + kSelections[sel] + "_" + std::to_string(i);
  }
  // Live scripts: each user's orders leave from its own loopback address.
  for (int l = 0; l < live; ++l) {
    std::string user = "l" + std::to_string(l);
    int32_t token = 40000 + l;
    users.push_back(Document{{"Username", user}, {"PlanExpiry", "2027-03-31"}});
    prices.push_back(Document{{"_id", token}, {"Price", 100.0}, {"BidPrice", 99.95}, {"AskPrice", 100.0}});
    Document d = paper_script(scripts + l, token, user, "Fixed Target");
    d = with(d, "TradeExecution", "Live Trade");
    d = with(d, "TradeCount", int32_t{100000});
    d = with(d, "Symbol", "LIVE" + std::to_string(l));
    docs.push_back(d);
    broker.add_instrument(1, std::to_string(token), "LIVE" + std::to_string(l));
    r.set("BS_" + user, "{'SessId': 'tok-" + user + "', 'BName': 'BAJAJ', 'User_Id': 'U-" + user +
                            "', 'Secret_key': 'sk-" + user + "', 'IPaddress': '127.0.0." + std::to_string(2 + l) +
                            "'}");
  }
  db.collection("UserProfile").insert_many(users);
  db.collection("LivePrice").insert_many(prices);
  db.collection("NewScalpingScriptDetail").insert_many(docs);

  auto env = live_broker.env();
  env["SCALP_LOCK_FILE"] = (stores.dir() / "scalp.lock").string();
  auto t_start = Clock::now();
  auto service = stores.start("BackendExec/scalp_launcher/scalp_launcher", e2e::utc_text(2026, 12, 28, 10, 0), env);
  // Settled: every script holds its first entry, every live first entry is at the broker.
  int64_t want_rows = 0;
  for (int i = 0; i < scripts; ++i) want_rows += (i % 5 == 0) ? 3 : 1;
  auto open_rows = [&] {
    int64_t n = 0;
    for (const char* s : kSelections) n += db.collection(std::string(s) + "_BUYTradeReport").count_documents({});
    return n;
  };
  auto placed = [&] { return live_broker.placed().size(); };
  if (!e2e::eventually([&] { return open_rows() >= want_rows + live && placed() >= static_cast<size_t>(live); },
                       std::chrono::seconds(120))) {
    std::fprintf(stderr, "the service did not settle: %lld of %lld rows, %zu orders\n%s\n", (long long)open_rows(),
                 (long long)(want_rows + live), placed(), stores.log_text("trade_execution_SU.log").c_str());
    return 1;
  }
  double settle_s = std::chrono::duration<double>(Clock::now() - t_start).count();

  // Steady running: CPU over the window, and the passes seen in Redis.
  std::string monitor_out = (stores.dir() / "monitor.txt").string();
  CpuSample c0 = cpu(service.pid());
  auto w0 = Clock::now();
  {
    testing_support::Process monitor({"redis-cli", "-p", std::to_string(stores.redis_port()), "monitor"}, {},
                                     monitor_out);
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
  }
  double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  CpuSample c1 = cpu(service.pid());

  std::printf("scalping service: %d paper scripts over 5 target selections, %d live scripts; settled in %.1f s\n",
              scripts, live, settle_s);
  std::printf("\nworker passes over %d s (start to start; each pass is followed by a 200 ms pause)\n", window_s);
  std::printf("%-16s %8s %7s %12s %12s %12s %10s\n", "worker", "scripts", "passes", "period ms", "pass ms(med)",
              "pass ms(max)", "CPU %");
  {
    std::ifstream in(monitor_out);
    std::string line;
    std::map<std::string, std::vector<double>> starts;
    while (std::getline(in, line)) {
      if (line.find("\"EXISTS\" \"SO_") == std::string::npos) continue;
      for (auto& [thread, key] : first_key)
        if (line.find("\"" + key + "\"") != std::string::npos)
          starts[thread].push_back(std::stod(line.substr(0, line.find(' '))));
    }
    for (int s = 0; s < 5; ++s) {
      auto& v = starts[kThreads[s]];
      std::vector<double> periods, passes;
      for (size_t i = 1; i < v.size(); ++i) {
        periods.push_back((v[i] - v[i - 1]) * 1000);
        passes.push_back(std::max(0.0, (v[i] - v[i - 1]) * 1000 - 200));
      }
      int n = scripts / 5 + (s == 1 ? live : 0);
      double cpu_pct = 100 * (c1.thread_s[kThreads[s]] - c0.thread_s[kThreads[s]]) / wall;
      std::printf("%-16s %8d %7zu %12.1f %12.1f %12.1f %10.1f\n", kThreads[s], n, v.size(), percentile(periods, 0.5),
                  percentile(passes, 0.5), passes.empty() ? 0 : *std::max_element(passes.begin(), passes.end()),
                  cpu_pct);
    }
  }
  std::printf("\nprocess: CPU %.1f %% of one core over the window; RSS %ld kB (peak %ld kB); %d threads\n",
              100 * (c1.process_s - c0.process_s) / wall, status_kb(service.pid(), "VmRSS"),
              status_kb(service.pid(), "VmHWM"), static_cast<int>(c1.thread_s.size()));

  // Latency: one live script at a time moves to its target; the exit order is timed to its
  // arrival at the broker. The next cycle's entry follows on the next pass and is waited for.
  std::vector<double> lat;
  std::vector<double> level(live, 100.0);
  for (int k = 0; k < samples; ++k) {
    int l = k % live;
    int32_t token = 40000 + l;
    size_t before = placed();
    double p = level[l] + 10;
    auto t0 = Clock::now();
    db.collection("LivePrice")
        .update_one(Document{{"_id", token}},
                    Document{{"$set", Document{{"Price", p}, {"BidPrice", p}, {"AskPrice", p}}}});
    bool dumped = false;
    while (placed() == before && Clock::now() - t0 < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (getenv("BENCH_DEBUG") && !dumped && Clock::now() - t0 > std::chrono::seconds(2)) {
        dumped = true;
        std::fprintf(stderr, "STALL sample %d script %d\n", k, l);
        std::string cmd =
            "gdb -p " + std::to_string(service.pid()) + " -batch -ex 'thread apply all bt' 2>&1 | grep -v '^\\[' >&2";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "gdb failed\n");
      }
    }
    if (placed() == before) {
      std::fprintf(stderr, "no order for a price change of live script %d (sample %d, price %g)\n", l, k, p);
      if (getenv("BENCH_DEBUG")) {
        for (auto& d : db.collection("Fixed Target_BUYTradeReport").find(Document{{"Token", std::to_string(token)}}))
          std::fprintf(stderr, "  %s\n", core::to_relaxed_json(d).c_str());
        for (auto& d : db.collection("TradeResponse").find(Document{{"Username", "l" + std::to_string(l)}}))
          std::fprintf(stderr, "  %s\n", core::to_relaxed_json(d).c_str());
        std::string log = stores.log_text("trade_execution_SU.log");
        std::fprintf(stderr, "%s\n====\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
        std::string cmd =
            "gdb -p " + std::to_string(service.pid()) + " -batch -ex 'thread apply all bt' 2>&1 | grep -v '^\\[' >&2";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "gdb failed\n");
        e2e::eventually([&] { return placed() > before; }, std::chrono::seconds(60));
        std::fprintf(stderr, "after 60 s more: %zu orders (was %zu)\n", placed(), before);
      }
      break;
    }
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (getenv("BENCH_DEBUG") && lat.back() > 1000) {
      std::string out = stores.log_text("scalp_launcher.out");
      std::fprintf(stderr, "SLOW sample %d (%0.f ms)\n%s\n----\n", k, lat.back(),
                   out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
      std::string log = stores.log_text("trade_execution_SU.log");
      std::fprintf(stderr, "%s\n====\n", log.substr(log.size() > 3000 ? log.size() - 3000 : 0).c_str());
    }
    level[l] = p;
    // The re-entry of the next cycle.
    e2e::eventually([&] { return placed() >= before + 2; }, std::chrono::seconds(10));
  }
  std::printf(
      "\nLivePrice change -> order at the broker stand-in (%zu samples): median %.1f ms, p99 %.1f ms, max %.1f ms\n",
      lat.size(), percentile(lat, 0.5), percentile(lat, 0.99),
      lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()));
  service.signal(SIGTERM);
  service.wait(std::chrono::seconds(30));
  return 0;
}
