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
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BackendExec/reversal_views/views.h"
#include "core/mongo/mongo.h"
#include "core/testing/testing.h"

using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50 = 0, p99 = 0, min = 0;
  size_t rows = 0;
};

Figures time_reads(const core::mongo::Collection& view, int reads) {
  std::vector<double> ms;
  size_t rows = 0;
  for (int i = 0; i < reads; ++i) {
    auto t = Clock::now();
    rows = 0;
    view.for_each({}, {}, [&](const core::Document&) { ++rows; });
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  return Figures{at(0.5), at(0.99), ms.front(), rows};
}

const char* kIndices[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY"};
const int kIndexPrice[] = {22524, 48130, 21310, 11205};
const int kIndexStep[] = {50, 100, 50, 25};

std::string expiry(int i) {  // ten weekly expiries from 12 March 2026
  static const char* e[] = {"2026-03-12", "2026-03-19", "2026-03-26", "2026-04-02", "2026-04-09",
                            "2026-04-16", "2026-04-23", "2026-04-30", "2026-05-28", "2026-06-25"};
  return e[i];
}

void load(const core::mongo::Database& db, int n_scripts) {
  // Contract master: 4 indices x 10 expiries x 150 strikes x CE/PE, then stock options to 100,000.
  std::vector<core::Document> master;
  std::vector<core::Document> prices;
  int32_t token = 100000;
  for (int s = 0; s < 4; ++s) {
    prices.push_back(core::Document{{"_id", int32_t{26000 + s}}, {"Price", static_cast<double>(kIndexPrice[s])}});
    int base = (kIndexPrice[s] / kIndexStep[s] - 75) * kIndexStep[s];
    for (int e = 0; e < 10; ++e)
      for (int k = 0; k < 150; ++k)
        for (const char* o : {"CE", "PE"}) {
          int strike = base + k * kIndexStep[s];
          master.push_back(core::Document{{"Symbol", kIndices[s]}, {"Expiry Date", expiry(e)}, {"Lot Size", "75"},
                                          {"Strike Price", std::to_string(strike)}, {"Option Type", o},
                                          {"Token", std::to_string(token)},
                                          {"Trading Symbol", std::string(kIndices[s]) + expiry(e) + std::to_string(strike) + o},
                                          {"Instrument Type", "OPTIDX"}});
          double premium = std::max(0.05, 300.0 - std::abs(k - 75) * 4.0);
          prices.push_back(core::Document{{"_id", token}, {"Price", premium}});
          ++token;
        }
  }
  for (int i = 0; master.size() < 100000; ++i)
    master.push_back(core::Document{{"Symbol", "STOCK" + std::to_string(i % 180)}, {"Expiry Date", expiry(i % 3 + 2)},
                                    {"Lot Size", "500"}, {"Strike Price", std::to_string(100 + (i / 360) * 10)},
                                    {"Option Type", (i % 2) ? "CE" : "PE"}, {"Token", std::to_string(token++)},
                                    {"Trading Symbol", "S" + std::to_string(i)}, {"Instrument Type", "OPTSTK"}});
  db.collection("Raroduviru_NFO").insert_many(master);
  db.collection("LivePrice").insert_many(prices);

  // 100 eligible scripts, 25 per index, a mix of strike and expiry rules.
  std::vector<core::Document> scripts;
  const char* strike_types[] = {"ATM", "Depth_of_Strike", "Premium_Range"};
  const char* expiry_types[] = {"Weekly", "Next Week", "Monthly"};
  for (int i = 0; i < n_scripts; ++i) {
    int s = i % 4;
    scripts.push_back(core::Document{
        {"Username", "user" + std::to_string(i)}, {"STG", "MomentumPicker"}, {"MainSymbol", kIndices[s]},
        {"GroupN", int32_t{1}}, {"Exchange", "NFO"}, {"Token", std::to_string(26000 + s)}, {"Trading", true},
        {"DeleteSignal", false}, {"Entry Time", "09:20:00"}, {"Exit Time", "15:15:00"}, {"Product Type", "Intraday"},
        {"WorkingDay", core::Array{core::Value("Monday"), core::Value("Tuesday"), core::Value("Wednesday"),
                                   core::Value("Thursday"), core::Value("Friday")}},
        {"Expirytype", expiry_types[i % 3]}, {"Lot Size1", int32_t{2}}, {"Lot Size2", int32_t{1}},
        {"Lot Size3", int32_t{1}}, {"LowerRange", int32_t{100}}, {"HigherRange", int32_t{150}},
        {"StrikeType", strike_types[(i / 4) % 3]}, {"DepthofStrike", int32_t{2}}, {"strategytype", "Percentage"},
        {"TradeType", "BUY"}, {"Target value", int32_t{10}}, {"Target value1", int32_t{20}},
        {"Target value2", int32_t{30}}, {"SL value", int32_t{5}}, {"SL value1", int32_t{10}},
        {"SL value2", int32_t{15}}, {"TradeExecution", "Paper Trade"}, {"TradeCount", int32_t{5}},
        {"Profit", int32_t{0}}, {"Loss", int32_t{0}}});
  }
  db.collection("GoldenStretegyScriptDetail").insert_many(scripts);

  // 10,000 trade reports: 9,000 of earlier days, 1,000 of today (10 per script, one still open).
  std::vector<core::Document> trades;
  for (int i = 0; i < 10000; ++i) {
    bool today = i < 1000;
    int script = i % 100;  // trades of scripts beyond n_scripts belong to nobody
    bool open = today && i < 100;
    char etime[32];
    std::snprintf(etime, sizeof etime, "2026.%s %02d:%02d:00", today ? "03.09" : (i % 2 ? "03.06" : "03.05"), 9 + (i % 6),
                  i % 60);
    trades.push_back(core::Document{
        {"Username", "user" + std::to_string(script)}, {"Strategy", "MomentumPicker"},
        {"MainSymbol", kIndices[script % 4]}, {"GroupN", int32_t{1}}, {"Trade", open ? "Open" : "Close"},
        {"DeleteSignal", false}, {"ETime", etime}, {"statusofExit", open ? core::Value() : core::Value("BTarget")},
        {"TradeType", "BUY"}, {"Option Type", "CE"}, {"Token", std::to_string(100000 + (i % 3000))},
        {"EPrice", 120.0}, {"ExitPrice", open ? 0.0 : 131.0}, {"ExitTime", open ? "" : "2026.03.09 11:00:00"},
        {"LotSize", int32_t{150}}, {"LotSize1", int32_t{150}}, {"LotSize2", int32_t{75}}, {"LotSize3", int32_t{75}},
        {"Lot1SOE", nullptr}, {"Lot2SOE", nullptr}, {"Lot3SOE", nullptr}, {"FinalTarget", 132.0}, {"FinalSL", 114.0},
        {"Intraday Exit", "15:15:00"}});
  }
  db.collection("MomentumPicker_TradeReport").insert_many(trades);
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
  app.add_option("--uri", uri, "a disposable server to use instead of a docstore of our own (its 'bench_golden' database is dropped)");
  app.add_option("--docstore-arg", extra, "extra docstore argument (repeatable)");
  app.add_flag("--enforce", enforce, "exit non-zero when the p50 is over 20 % worse than its target");
  bool by_stage = false;
  app.add_flag("--by-stage", by_stage, "also time aggregates of GoldenTradeView's first n stages, to see where a read spends its time");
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
    client.database("admin").run_command(core::from_json(R"({"setClock": {"$date": "2026-03-09T04:30:00Z"}, "mode": "fixed"})"));
  } catch (const core::mongo::OperationFailure&) {
    fixed_clock = false;
  }
  auto t = Clock::now();
  load(db, n_scripts);
  std::ostringstream listing;
  reversal_views::run(db, listing);
  std::printf("loaded 100,000 master rows, %d scripts, 10,000 trade reports and created the views in %.1f s%s\n",
              n_scripts, std::chrono::duration<double>(Clock::now() - t).count(),
              fixed_clock ? "" : " (server clock not settable: rows depend on the time of day)");

  int failures = 0;
  auto line = [&](const char* id, const char* view, const Figures& f, double target) {
    bool met = target <= 0 || f.p50 <= target * (enforce ? 1.2 : 1.0);
    std::printf("%-4s %-22s rows %4zu  p50 %8.1f ms  p99 %8.1f ms  min %8.1f ms", id, view, f.rows, f.p50, f.p99, f.min);
    if (target > 0) std::printf("  target p50 <= %.0f ms  %s", target, met ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
    if (!met) ++failures;
  };
  line("P17", reversal_views::kGoldenTradeView, time_reads(db.collection(reversal_views::kGoldenTradeView), reads), 300);
  line("", reversal_views::kExitView, time_reads(db.collection(reversal_views::kExitView), reads), 0);
  line("", reversal_views::kControlView, time_reads(db.collection(reversal_views::kControlView), reads), 0);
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
