// Golden exits benchmark, paper scripts, India 10:00: a lot-exit pass over 100 positions due
// (each marks lot 1 at its target) and a control-key pass over 1,000 script rows with no key
// present (four key tests each). Prints the time per pass (median and worst of the runs).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_views/views.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

using Steady = std::chrono::steady_clock;
using core::Document;
using core::Value;

namespace {

// Gives both passes their input: the lot-exit pass turns each row into a trade document first,
// while the control-key pass hands the rows over as they are.
Document view_row(int i) {
  Document d = core::from_json(R"({
    "Username": "u", "MainSymbol": "NIFTY", "STG": "MomentumPicker", "GroupN": "G1", "Exchange": "NFO",
    "TradeType": "BUY", "Trading": true, "DeleteSignal": false, "TradeExecution": "Paper Trade",
    "Product Type": "Intraday", "Exit Time": "15:15:00", "TradeCount": 5, "Profit": 0, "Loss": 0, "Lot Size2": 1,
    "Lot Size3": 1, "FirstOptiontype": "CE", "CallExitTargettype": "PE", "CallExitSltype": "PE",
    "PutExitTargettype": "CE", "PutExitSltype": "CE", "iLT": 0, "iTR": 0, "TotalPnL": 0, "LastStatus": null,
    "TRColl": "MomentumPicker_TradeReport", "CPrice": 24510.5, "MainCEStrike": 24500, "MainPEStrike": 24500,
    "MainCEToken": 35001, "MainPEToken": 35002, "MainCESymbol": "NIFTY24500CE", "MainPESymbol": "NIFTY24500PE",
    "MainCEPrice": 130.0, "MainPEPrice": 120.5, "Quantity1": 50, "Quantity2": 50, "Quantity3": 50,
    "C_ttg1": 143.0, "C_ttg2": 156.0, "C_ttg3": 169.0, "C_tsl1": 123.5, "C_tsl2": 117.0, "C_tsl3": 110.5,
    "P_ttg1": 132.55, "P_ttg2": 144.6, "P_ttg3": 156.6, "P_tsl1": 114.45, "P_tsl2": 108.45, "P_tsl3": 102.4,
    "LTdf": []})");
  // The user name tells the rows apart (u0, u1 and so on) while the prices and settings stay the
  // same; the id is new on each call, even for the same i.
  d.set("Username", Value("u" + std::to_string(i)));
  d.set("_id", Value(core::ObjectId::generate()));
  return d;
}

// Sorts its own copy, so the caller's vector keeps run order. For an even count it takes the upper
// middle value: 20 runs give index 10, the 11th smallest. v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Golden exits benchmark"};
  int runs = 20;
  app.add_option("--runs", runs, "passes of each kind");
  CLI11_PARSE(app, argc, argv);

  // Puts the time after the positions' 09:16:00 stamp and before the rows' 15:15:00 exit time, on
  // the same date as that stamp.
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 10, 0, 0));
  // Both servers are declared before the client and pool that connect to them, so they are
  // destroyed after them.
  testing_support::DocstoreServer store(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  testing_support::RedisServer redis;
  core::mongo::Client client(store.uri());
  auto db = client.database("golden_bench");
  core::redis::Pool r("127.0.0.1", redis.port());
  reversal_runner::Context ctx(db, r);
  // Printed lines are dropped to keep console output out of the timings; errors still reach
  // stderr.
  ctx.print = [](const std::string&) {};
  ctx.log_error = [](const std::string& s) { std::fprintf(stderr, "%s\n", s.c_str()); };

  // Lot-exit pass: 100 stored positions, each row due at its first target.
  std::vector<double> lot_ms;
  // Positions are dropped and rebuilt on each run because a pass changes the stored ones, and a
  // second pass over them would not do the same work.
  for (int run = 0; run < runs; ++run) {
    auto trades = db.collection("MomentumPicker_TradeReport");
    trades.drop();
    std::vector<Document> docs, rows;
    for (int i = 0; i < 100; ++i) {
      Document t = reversal_runner::golden_trade_document(view_row(i), "CE", "2026.12.28 09:16:00", 0, 3);
      // The stored copy is taken before the exit fields are set, so only the row passed to the
      // exit step carries them.
      docs.push_back(t);
      t.set("statusofExit", Value("BTarget"));
      // 150.0 lies between the call side's first target, 143.0, and its second, 156.0.
      t.set("OptionPrice", Value(150.0));
      t.set("ExitQuantity", t.at("LotSize1"));
      rows.push_back(t);
    }
    // Done before the clock starts, so loading is not timed.
    trades.insert_many(docs);
    const auto t0 = Steady::now();
    for (const auto& row : rows) reversal_runner::ContReversalTrades(ctx, row);
    lot_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }

  // Control-key pass: 1,000 script rows, no key present.
  std::vector<Document> scripts;
  // Built once and reused by all runs, outside the timing.
  for (int i = 0; i < 1000; ++i) scripts.push_back(view_row(i));
  std::vector<double> key_ms;
  for (int run = 0; run < runs; ++run) {
    const auto t0 = Steady::now();
    for (const auto& row : scripts) reversal_runner::control_keys(ctx, row);
    key_ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::printf("lot-exit pass, 100 positions due:   median %.2f ms, worst %.2f ms (%d passes)\n", median(lot_ms),
              *std::max_element(lot_ms.begin(), lot_ms.end()), runs);
  std::printf("control-key pass, 1,000 scripts:    median %.2f ms, worst %.2f ms (%d passes)\n", median(key_ms),
              *std::max_element(key_ms.begin(), key_ms.end()), runs);
  return 0;
}
