// The option service as deployed, under load: 1,000 "Paper Trade" NIFTY scripts spread over the
// six groups, half of them holding a position (the other half flat, their entry time not yet
// come, so every pass selects their strikes), plus one "Live Trade" short straddle on BANKNIFTY
// whose user holds a session at the broker stand-in. Prints
//  - the start-up load time (the service's own log: fetch to categorised, and to all threads up);
//  - the pass time of each worker, read from the service's Redis traffic (MONITOR): each pass
//    starts with the SCAN of its group's intake keys, and a pass is followed by a 200 ms pause;
//  - CPU and memory of the service process, and CPU per worker thread;
//  - the latency from a LivePrice change that stops the live straddle out to the exit order's
//    arrival at the broker stand-in (median, p99).
// Starts docstore, redis-server, the broker stand-in and the service on loopback; the service
// runs at Monday 10:00 India time through faketime.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/option_engine/engine_test.h"
#include "core/csv/csv.h"
#include "peers/broker_api/broker_api.h"
#include "peers/noren_ws/contracts.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/live_broker.h"

using core::Document;
using core::Value;
using option_test::with;
using Clock = std::chrono::steady_clock;

namespace {

using testing_support::percentile;

struct Group {
  const char* stg;
  const char* worker;  // the thread's name
  const char* intake;  // its intake keys
  const char* report;
  int legs;
};
const Group kGroups[] = {
    {"ShortStraddle", "Straddle/Strangle", "ASOSS_*", "ShortStraddle_LWTradeReport", 2},
    {"IronCondor", "Butterfly/Condor", "ASOBC_*", "IronCondor_LWTradeReport", 4},
    {"BullCallSpread", "CoverdRatioSpread", "ASOSRC_*", "BullCallSpread_LWTradeReport", 2},
    {"LongCollar", "Collar/Ladder", "ASOCL_*", "LongCollar_LWTradeReport", 3},
    {"ShortShifting", "Shifting", "ASOS_*", "ShortShifting_LWTradeReport", 2},
    {"ShortFourLegStretegy", "FourLegStretegy", "ASOF_*", "ShortFourLegStretegy_PAWTradeReport", 4},
};
constexpr const char* kLiveId = "65a0c0ffee0000000000ffff";

std::string oid(int i) {
  char id[25];
  std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
  return id;
}

// The e2e scripts' settings: trades once today; the four-leg legs by premium windows.
Document script(int i, const Group& g, const std::string& user, bool holding) {
  Document d = option_test::option_doc(oid(i));
  d = with(d, "STG", g.stg);
  d = with(d, "Username", user);
  d = with(d, "GroupN", int32_t{i});
  d = with(d, "TradeCount", int32_t{1});
  if (!holding) d = with(d, "Entry Time", "15:00:00");
  if (std::string(g.stg) == "ShortFourLegStretegy") {
    d = with(d, "Targettype", "Premium Addition");
    d = with(d, "StrikeType", "Premium_Range");
    for (const char* k : {"CEDepthLower", "PEDepthLower"}) d = with(d, k, int32_t{85});
    for (const char* k : {"CEDepthHigher", "PEDepthHigher"}) d = with(d, k, int32_t{95});
    for (const char* k : {"CEDeepLower", "PEDeepLower"}) d = with(d, k, int32_t{65});
    for (const char* k : {"CEDeepHigher", "PEDeepHigher"}) d = with(d, k, int32_t{75});
  }
  return d;
}

// Premiums: 100 at the money, 10 less per 100 points out of it, 10 more per 100 points in it.
void price_options(core::mongo::Database& db, const std::string& symbol, double level, std::vector<int64_t>* tokens) {
  std::vector<Document> prices;
  for (const auto& c : db.collection("Raroduviru_NFO").find(Document{{"Symbol", symbol}})) {
    const std::string type = c.at("Option Type").as_string();
    if (type != "CE" && type != "PE") continue;
    const double strike = std::stod(c.at("Strike Price").as_string());
    const double p = std::max(5.0, 100.0 + (type == "CE" ? level - strike : strike - level) / 10.0);
    const int64_t token = std::stoll(c.at("Token").as_string());
    prices.push_back(Document{{"_id", token}, {"Price", p}});
    if (tokens) tokens->push_back(token);
  }
  db.collection("LivePrice").insert_many(prices);
}

// Milliseconds of the day of a log line's "YYYY-MM-DD HH:MM:SS,mmm" stamp; -1 without the text.
double stamp_ms(const std::string& log, const std::string& text) {
  size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  size_t line = log.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  const std::string s = log.substr(line, 23);
  return ((std::stoi(s.substr(11, 2)) * 60 + std::stoi(s.substr(14, 2))) * 60 + std::stoi(s.substr(17, 2))) * 1000.0 +
         std::stoi(s.substr(20, 3));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"option service under load"};
  int scripts = 1000, samples = 50, window_s = 10;
  app.add_option("--scripts", scripts, "paper scripts, spread evenly over the six groups, every other one holding");
  app.add_option("--samples", samples, "stop-outs of the live straddle timed to the broker");
  app.add_option("--window", window_s, "seconds of steady running measured for pass time and CPU");
  CLI11_PARSE(app, argc, argv);

  e2e::Stores stores;
  e2e::LiveBroker live_broker;
  auto& broker = live_broker.server();
  auto& db = stores.db();
  auto& r = stores.redis();
  r.set("NSE_Open", "True");

  auto csv = core::csv::parse_file(peers::noren_ws::contract_master_csv("NFO"), "NFO.csv");
  db.collection("Raroduviru_NFO").insert_many(core::csv::row_documents(csv));
  db.collection("LivePrice")
      .insert_many(std::vector<Document>{Document{{"_id", int32_t{26000}}, {"Price", 24000.0}},
                                         Document{{"_id", int32_t{26009}}, {"Price", 52000.0}}});
  price_options(db, "NIFTY", 24000, nullptr);
  std::vector<int64_t> bank_tokens;
  price_options(db, "BANKNIFTY", 52000, &bank_tokens);

  std::vector<Document> docs, users;
  for (int u = 0; u < 20; ++u)
    users.push_back(Document{{"Username", "p" + std::to_string(u)}, {"PlanExpiry", "2027-03-31"}});
  users.push_back(Document{{"Username", "l0"}, {"PlanExpiry", "2027-03-31"}});
  int64_t want_rows = 0;
  for (int i = 0; i < scripts; ++i) {
    const Group& g = kGroups[i % 6];
    const bool holding = (i / 6) % 2 == 0;
    docs.push_back(script(i, g, "p" + std::to_string(i % 20), holding));
    if (holding) want_rows += g.legs;
  }
  // The live straddle: BANKNIFTY, traded again after each stop-out; the broker knows its contracts.
  Document live = script(scripts, kGroups[0], "l0", true);
  live.set("_id", Value(core::ObjectId::from_hex(kLiveId)));
  for (auto& [k, v] : std::vector<std::pair<std::string, Value>>{{"TradeExecution", "Live Trade"},
                                                                 {"TradeCount", int32_t{1000000}},
                                                                 {"MainSymbol", "BANKNIFTY"},
                                                                 {"Token", "26009"},
                                                                 {"Symbol", "NIFTY BANK"},
                                                                 {"Spread", int32_t{100}},
                                                                 {"Expirydate", "2027-01-27"}})
    live.set(k, v);
  docs.push_back(live);
  for (const auto& c : db.collection("Raroduviru_NFO").find(Document{{"Symbol", "BANKNIFTY"}}))
    broker.add_instrument(1, c.at("Token").as_string(), c.at("Trading Symbol").as_string());
  e2e::LiveBroker::store_session(r, "l0");
  db.collection("UserProfile").insert_many(users);
  db.collection("OptionScriptDetail").insert_many(docs);

  auto env = live_broker.env();
  env["OPTION_LOCK_FILE"] = (stores.dir() / "option.lock").string();
  auto t_start = Clock::now();
  auto service = stores.start("BackendExec/option_launcher/option_launcher", e2e::utc_text(2026, 12, 28, 10, 0), env);
  auto paper_rows = [&] {
    int64_t n = 0;
    for (const auto& g : kGroups) n += db.collection(g.report).count_documents(Document{{"Trade", "Open"}});
    return n;
  };
  auto live_filter = [] { return Document{{"Dataid", kLiveId}, {"Trade", "Open"}}; };
  auto live_open = [&] { return db.collection("ShortStraddle_LWTradeReport").count_documents(live_filter()); };
  auto placed = [&] { return live_broker.placed().size(); };
  if (!e2e::eventually([&] { return paper_rows() >= want_rows + 2 && live_open() == 2; }, std::chrono::seconds(180))) {
    std::fprintf(stderr, "the service did not settle: %lld of %lld rows, live legs %lld\n%s\n", (long long)paper_rows(),
                 (long long)(want_rows + 2), (long long)live_open(), stores.log_text("trade_execution_OU.log").c_str());
    return 1;
  }
  const double settle_s = std::chrono::duration<double>(Clock::now() - t_start).count();
  const std::string log = stores.log_text("trade_execution_OU.log");
  const double fetch = stamp_ms(log, "Fetching option strategy configurations"),
               sorted = stamp_ms(log, "Successfully categorized option strategies."),
               up = stamp_ms(log, "All option threads started.");

  // Steady running: CPU over the window, and the passes seen in Redis.
  std::string monitor_out = (stores.dir() / "monitor.txt").string();
  auto c0 = testing_support::thread_cpu_seconds(service.pid());
  double p0 = testing_support::process_cpu_seconds(service.pid());
  auto w0 = Clock::now();
  {
    testing_support::Process monitor({"redis-cli", "-p", std::to_string(stores.redis_port()), "monitor"}, {},
                                     monitor_out);
    std::this_thread::sleep_for(std::chrono::seconds(window_s));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - w0).count();
  auto c1 = testing_support::thread_cpu_seconds(service.pid());
  double p1 = testing_support::process_cpu_seconds(service.pid());

  std::printf(
      "option service: %d paper scripts over 6 groups (%lld legs held by half of them), 1 live straddle; "
      "settled in %.1f s\n",
      scripts, (long long)want_rows, settle_s);
  std::printf("start-up: scripts loaded and grouped in %.0f ms, all threads up %.0f ms after the fetch began\n",
              sorted - fetch, up - fetch);
  std::printf("\nworker passes over %d s (start to start; each pass is followed by a 200 ms pause)\n", window_s);
  std::printf("%-18s %8s %7s %12s %12s %12s %8s\n", "worker", "scripts", "passes", "period ms", "pass ms(med)",
              "pass ms(max)", "CPU %");
  {
    std::ifstream in(monitor_out);
    std::string line;
    std::map<std::string, std::vector<double>> starts;
    while (std::getline(in, line)) {
      if (line.find("\"SCAN\"") == std::string::npos) continue;
      for (const auto& g : kGroups)
        if (line.find("\"MATCH\" \"" + std::string(g.intake) + "\"") != std::string::npos)
          starts[g.worker].push_back(std::stod(line.substr(0, line.find(' '))));
    }
    for (int s = 0; s < 6; ++s) {
      const Group& g = kGroups[s];
      auto& v = starts[g.worker];
      std::vector<double> periods, passes;
      for (size_t i = 1; i < v.size(); ++i) {
        periods.push_back((v[i] - v[i - 1]) * 1000);
        passes.push_back(std::max(0.0, (v[i] - v[i - 1]) * 1000 - 200));
      }
      const int n = scripts / 6 + (s < scripts % 6 ? 1 : 0) + (s == 0 ? 1 : 0);
      // Thread names are cut to 15 characters.
      const std::string comm = std::string(g.worker).substr(0, 15);
      const double cpu_pct = 100 * (c1[comm] - c0[comm]) / wall;
      std::printf("%-18s %8d %7zu %12.1f %12.1f %12.1f %8.1f\n", g.worker, n, v.size(), percentile(periods, 0.5),
                  percentile(passes, 0.5), passes.empty() ? 0 : *std::max_element(passes.begin(), passes.end()),
                  cpu_pct);
    }
  }
  std::printf("\nprocess: CPU %.1f %% of one core over the window; RSS %.0f kB (peak %.0f kB); %zu threads\n",
              100 * (p1 - p0) / wall, testing_support::process_status_kib(service.pid(), "VmRSS"),
              testing_support::process_status_kib(service.pid(), "VmHWM"), c1.size());

  // Latency: every BANKNIFTY premium doubles in one write, stopping both short legs out; the
  // first exit order is timed to its arrival at the broker. The premiums then return and the
  // straddle enters again (two more orders) before the next sample.
  std::vector<double> lat;
  auto bank = db.collection("LivePrice");
  const Document bank_filter{{"_id", Document{{"$in", [&] {
                                                 core::Array a;
                                                 for (auto t : bank_tokens) a.push_back(Value(t));
                                                 return a;
                                               }()}}}};
  for (int k = 0; k < samples; ++k) {
    const size_t before = placed();
    auto t0 = Clock::now();
    bank.update_many(bank_filter, Document{{"$mul", Document{{"Price", 2.0}}}});
    // Polled finely: the harness's 100 ms polling would round every sample up to its step.
    while (placed() == before && Clock::now() - t0 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    if (placed() == before) {
      std::fprintf(stderr, "no exit order for sample %d\n", k);
      break;
    }
    lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    e2e::eventually([&] { return placed() >= before + 2 && live_open() == 0; }, std::chrono::seconds(10));
    bank.update_many(bank_filter, Document{{"$mul", Document{{"Price", 0.5}}}});
    if (!e2e::eventually([&] { return placed() >= before + 4 && live_open() == 2; }, std::chrono::seconds(10))) {
      std::fprintf(stderr, "the straddle did not enter again after sample %d\n", k);
      break;
    }
  }
  std::printf(
      "\nLivePrice change -> exit order at the broker stand-in, live straddle (%zu samples): median %.1f ms, "
      "p99 %.1f ms, max %.1f ms\n",
      lat.size(), percentile(lat, 0.5), percentile(lat, 0.99),
      lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end()));
  service.signal(SIGTERM);
  service.wait(std::chrono::seconds(30));
  return 0;
}
