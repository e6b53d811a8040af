// One pass of each pattern worker loop over 500 "Paper Trade" scripts, every token with a live
// price, the market open and no control keys; the executors do nothing. --history N puts N closed
// trades of earlier days into the scripts' trade reports. Prints the pass time and the Redis round
// trips (commands, and pipelines counted once) and store commands per script. Starts its own
// docstore and redis-server on loopback.
#include <algorithm>
#include <chrono>
#include <map>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "core/clock/clock.h"
#include "core/py/py.h"
#include "core/testing/testing.h"

using Clock = std::chrono::steady_clock;
using namespace pattern_engine;

namespace {
// Reads the server's running command total out of the INFO text. 25 is the length of the searched
// label, so the number parse starts right after the colon and stops at the line end. A missing
// label gives 0. The total covers the whole server, so only the difference of two readings is of
// use.
int64_t redis_commands(core::redis::Pool& r) {
  auto info = r.command({"INFO", "stats"}).bytes;
  auto p = info.find("total_commands_processed:");
  return p == std::string::npos ? 0 : std::stoll(info.substr(p + 25));
}

// The dates and times fit the test clock set in main, Monday 28 December 2026 10:00: the working
// day is Monday, the time lies between EntryTime and ExitTime, and both end dates are still ahead.
// Moving the clock means moving these fields too.
core::Document script(const std::string& id, int32_t token, const char* family) {
  return core::Document{{"_id", id},
                        {"Token", std::to_string(token)},
                        {"Pattern", "Hammer"},
                        {"Symbol", "SYM" + std::to_string(token)},
                        {"TType", "BUY"},
                        {"Quantity", int32_t{10}},
                        {"TimeFrame", "5M"},
                        {"Exchange", "NSE"},
                        {"SL value", 1.5},
                        {"Target value", 3.0},
                        {"Username", "asha"},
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
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"pattern worker passes"};
  int scripts = 500, passes = 10, history = 0;
  app.add_option("--scripts", scripts);
  app.add_option("--passes", passes);
  app.add_option("--history", history, "closed trades of earlier days in the trade reports, per family");
  CLI11_PARSE(app, argc, argv);

  // Both servers are declared before the client and the pool, so they are destroyed after them.
  testing_support::DocstoreServer docstore({{}, {"--sync=never"}});
  testing_support::RedisServer redis;
  core::mongo::Client client(docstore.uri());
  auto db = client.database("bench");
  core::redis::Pool r("127.0.0.1", redis.port());
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 10, 0), true);
  r.set("NSE_Open", "1");

  // Empty executors keep order handling out of the measured time and command counts.
  Executors none;
  none.TradeExecCandlePattern = [](const Db&, PatternObj&, double, Redis&, const Db&) {};
  none.TradeExecChartPattern = [](PatternObj&, double, Redis&, const Db&, const Db&) {};
  ScopedExecutors scoped(none);

  // Candle has to come first: its turn writes the LivePrice rows that the Chart turn reads again.
  for (auto [family, name] :
       {std::pair{Family::Candle, "CandlestickPattern"}, std::pair{Family::Chart, "ChartingPattern"}}) {
    std::vector<core::Document> prices;
    RecordList list;
    for (int i = 0; i < scripts; ++i) {
      char id[25];
      // Ten fixed characters and fourteen digits make 24, plus the terminator. The chart offset of
      // 100000 keeps the ids of the two families apart as long as there are no more than 100000
      // scripts.
      std::snprintf(id, sizeof id, "65a0c0ffee%014d", i + (family == Family::Chart ? 100000 : 0));
      int32_t token = 30000 + i;
      // Both families use the same tokens, so inserting the prices in the second turn as well
      // would repeat each _id.
      if (family == Family::Candle) prices.push_back(core::Document{{"_id", token}, {"Price", 250.0}});
      list.push_back(std::make_shared<PatternObj>(script(id, token, name), db));
    }
    if (!prices.empty()) db.collection("LivePrice").insert_many(prices);
    // Closed trades of the 100 trading days before, each in its script's report.
    std::map<std::string, std::vector<core::Document>> rows;
    // Rows are dealt to the scripts in turn: 1200 rows over 500 scripts give the first 200 scripts
    // three each and the rest two.
    for (int h = 0; h < history; ++h) {
      const PatternObj& o = *list[static_cast<size_t>(h % scripts)];
      char etime[32];
      // Months run 8 to 11 and days 1 to 25, which gives 100 dates, all before the test day. Row
      // 2600 becomes 2026.09.02 10:20:00; from row 10000 the dates repeat.
      std::snprintf(etime, sizeof etime, "2026.%02d.%02d 10:%02d:00", 8 + h / 2500 % 4, 1 + h / 100 % 25, h % 60);
      rows[o.TRColl.name()].push_back(core::Document{{"Username", "asha"},
                                                     {"TradePattern", name},
                                                     {"SPattern", "Hammer"},
                                                     {"TimeFrame", "5M"},
                                                     {"Symbol", o.Sym},
                                                     {"Dataid", core::py::str(o.Dataid)},
                                                     {"DeleteSignal", h % 10 == 0},
                                                     {"ETime", etime},
                                                     {"Trade", "Close"},
                                                     {"TradeType", "BUY"},
                                                     {"EPrice", 250.0},
                                                     {"ExitPrice", 255.0},
                                                     {"ExitTime", etime},
                                                     {"Quantity", int32_t{10}}});
    }
    // Written before the warm-up, so every pass, including that one, runs against the full
    // reports.
    for (auto& [coll, docs] : rows) db.collection(coll).insert_many(docs);
    const Collection CPriceColl = db.collection("LivePrice");
    // One state serves the warm-up and the timed passes, so work done only on a first pass stays
    // out of the figures.
    LoopState state;
    worker_pass(family, db, db, r, list, CPriceColl, state);  // warm-up

    std::vector<double> ms;
    // Both counters are read after the warm-up and after all the seeding, so neither is counted.
    int64_t m0 = client.commands_sent(), r0 = redis_commands(r);
    for (int p = 0; p < passes; ++p) {
      auto t = Clock::now();
      worker_pass(family, db, db, r, list, CPriceColl, state);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    const double mongo = double(client.commands_sent() - m0) / passes / scripts;
    const double redis_cmds = double(redis_commands(r) - r0 - 1) / passes / scripts;  // less the INFO itself
    // Each control-key call sends its five EXISTS as one pipeline.
    const double calls = family == Family::Candle ? 2 : 1;
    // Five EXISTS count as five commands but travel once, so each call takes off four: 12 commands
    // per candle script would be 4 round trips.
    const double redis_trips = redis_cmds - calls * 4;
    // The median and the maximum below are read by position. With 10 passes the median is the
    // sixth smallest, the upper of the two middle values.
    std::sort(ms.begin(), ms.end());
    std::printf("%s: %d scripts, history rows %d, pass median %.1f ms, max %.1f ms (%.1f us per script)\n", name,
                scripts, history, ms[ms.size() / 2], ms.back(), 1000.0 * ms[ms.size() / 2] / scripts);
    std::printf("  per script per pass: redis commands %.2f (round trips %.2f), store commands %.2f\n", redis_cmds,
                redis_trips, mongo);
  }
  return 0;
}
