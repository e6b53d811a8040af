// One pass of the straddle worker over 1,000 flat and 1,000 open "Paper Trade" scripts, every
// underlying and leg with a live price, the market open and no control keys. Strike choice and
// premiums are simple stand-ins (the ATM strike, the contract's LivePrice through the pass's
// price book); the control keys and the families are the engine's own (no key is set; no open
// leg reaches its target or stop). --history N puts N closed legs of earlier days into the trade report, spread over
// the scripts. Prints the pass time and the store and Redis round trips per script. Starts its
// own docstore and redis-server on loopback.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/option_engine/engine_test.h"
#include "core/clock/clock.h"

using Clock = std::chrono::steady_clock;
using namespace option_engine;

namespace {
// Reads the server's running command total from the INFO text; 25 is the length of the searched
// label, and std::stoll stops at the line end after the digits. Gives 0 if the label is absent.
// The reading is itself a command, so the difference between two readings contains one INFO.
int64_t redis_commands(core::redis::Pool& r) {
  auto info = r.command({"INFO", "stats"}).bytes;
  auto p = info.find("total_commands_processed:");
  return p == std::string::npos ? 0 : std::stoll(info.substr(p + 25));
}
// Gives each strike step of 50 two neighbouring tokens, even for the call and odd for the put:
// 24000 gives 50960 and 50961. A strike between steps is rounded down to the step below.
int32_t leg_token(int strike, bool call) { return 50000 + strike / 50 * 2 + (call ? 0 : 1); }
}  // namespace

// Builds a market, flat scripts and scripts with two open legs, then runs the worker's pass over
// all of them in one thread. The seeded prices trigger no exit, so the passes after the first face
// the same positions and can be compared. The first pass also chooses expiries and is timed apart;
// the command baselines are taken after it.
int main(int argc, char** argv) {
  CLI::App app{"option worker pass"};
  int flat = 1000, open = 1000, passes = 10, history = 0;
  app.add_option("--flat", flat);
  app.add_option("--open", open);
  app.add_option("--passes", passes);
  app.add_option("--history", history, "closed legs of earlier days in the trade report");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer docstore({{}, {"--sync=never"}});
  testing_support::RedisServer redis;
  core::mongo::Client client(docstore.uri());
  auto db = client.database("bench");
  core::redis::Pool r("127.0.0.1", redis.port());
  core::clock::ScopedTestClock clock(option_test::india(2026, 12, 28, 10, 0), true);

  db.collection("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  r.set("NSE_Open", "1");
  std::vector<core::Document> rows, prices;
  // 41 strikes with two sides make 82 contracts, tokens 50920 to 51001. A strike outside 23000 to
  // 25000 would have neither a contract row nor a price.
  for (int strike = 23000; strike <= 25000; strike += 50)
    for (bool call : {true, false}) {
      rows.push_back(core::Document{{"Symbol", "NIFTY"},
                                    {"Option Type", call ? "CE" : "PE"},
                                    {"Strike Price", std::to_string(strike)},
                                    {"Expiry Date", "2026-12-31"},
                                    {"Lot Size", "75"},
                                    {"Token", std::to_string(leg_token(strike, call))}});
      // 120 lies between the target of 60 and the stop of 150 on the open legs below, which is
      // what keeps them open from pass to pass.
      prices.push_back(core::Document{{"_id", leg_token(strike, call)}, {"Price", 120.0}});
    }
  db.collection("Raroduviru_NFO").insert_many(rows);

  const int scripts = flat + open;
  std::vector<core::Document> docs, trades;
  for (int i = 0; i < scripts; ++i) {
    char id[25];
    // Ten fixed characters and fourteen digits form the 24 hex digits of an object id, and the
    // 25th byte holds the terminator.
    std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
    // A distinct token per script means each one needs its own underlying price. Script tokens
    // stay below the contract tokens, which share the LivePrice ids, for up to 20,920 scripts.
    int32_t token = 30000 + i;
    core::Document d =
        option_test::with(option_test::with(option_test::option_doc(id), "Token", token), "GroupN", int32_t{i});
    docs.push_back(d);
    prices.push_back(core::Document{{"_id", token}, {"Price", 24010.0}});
    // The first scripts, up to the flat count, get no trades. The rest get a call and a put leg
    // sold at 100 that morning, tied to the script by Dataid and GroupN.
    if (i >= flat)
      for (bool call : {true, false})
        trades.push_back(core::Document{{"Username", "asha"},
                                        {"Targettype", "Leg vice"},
                                        {"STG", "ShortStraddle"},
                                        {"MainSymbol", "NIFTY"},
                                        {"GroupN", int32_t{i}},
                                        {"DeleteSignal", false},
                                        {"Dataid", std::string(id)},
                                        {"ETime", "2026.12.28 09:30:00"},
                                        {"Trade", "Open"},
                                        {"Option Type", call ? "CE" : "PE"},
                                        {"Hashing", "First"},
                                        {"Strike price", int32_t{24000}},
                                        {"Token", std::to_string(leg_token(24000, call))},
                                        {"Symbol", std::string("NIFTY24000") + (call ? "CE" : "PE")},
                                        {"EPrice", 100.0},
                                        {"ExitPrice", 0.0},
                                        {"TradeType", "SELL"},
                                        {"LotSize", int32_t{150}},
                                        {"Target", 60.0},
                                        {"SL", 150.0}});
  }
  db.collection("OptionScriptDetail").insert_many(docs);
  db.collection("LivePrice").insert_many(prices);
  // With --open 0 there are no legs to insert.
  if (!trades.empty()) db.collection("ShortStraddle_LWTradeReport").insert_many(trades);
  {
    // Closed legs of the 100 trading days before, as the families wrote them.
    std::vector<core::Document> rows;
    for (int h = 0; h < history; ++h) {
      // Deals the closed legs out in turn, so with 2,000 scripts row 2,001 belongs to script 1.
      const int i = h % scripts;
      char id[25], etime[32];
      std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
      // Makes 100 dates, days 1 to 25 of August to November, with 100 rows each: h = 2600 gives
      // 2026.09.02 09:20. All precede the simulated day, and after 10,000 rows the dates start
      // again.
      std::snprintf(etime, sizeof etime, "2026.%02d.%02d 09:%02d:00", 8 + h / 2500 % 4, 1 + h / 100 % 25, h % 60);
      const bool call = h % 2 == 0;
      // One row in ten carries a true DeleteSignal, so the history holds both kinds.
      rows.push_back(core::Document{{"Username", "asha"},
                                    {"Targettype", "Leg vice"},
                                    {"STG", "ShortStraddle"},
                                    {"MainSymbol", "NIFTY"},
                                    {"GroupN", int32_t{i}},
                                    {"DeleteSignal", h % 10 == 0},
                                    {"Dataid", std::string(id)},
                                    {"ETime", etime},
                                    {"Trade", "Close"},
                                    {"Option Type", call ? "CE" : "PE"},
                                    {"Hashing", "First"},
                                    {"Strike price", int32_t{24000}},
                                    {"Token", std::to_string(leg_token(24000, call))},
                                    {"Symbol", std::string("NIFTY24000") + (call ? "CE" : "PE")},
                                    {"EPrice", 100.0},
                                    {"ExitPrice", 90.0},
                                    {"ExitTime", etime},
                                    {"TradeType", "SELL"},
                                    {"LotSize", int32_t{150}}});
      // Writes in blocks of 10,000 and once more at the last row: 25,000 rows go out as 10,000,
      // 10,000 and 5,000. Without history the loop does not run, so no empty insert is made.
      if (rows.size() == 10000 || h + 1 == history) {
        db.collection("ShortStraddle_LWTradeReport").insert_many(rows);
        rows.clear();
      }
    }
  }

  RecordList list;
  script_models::ContractCache cache;
  for (auto& d : docs) {
    core::Document sdata = d;
    // The record gets the id as a hex string, the same text the seeded trades carry in Dataid. It
    // is set on a copy, so docs keeps the object id.
    sdata.set("_id", d.at("_id").as_object_id().hex());
    list.push_back(std::make_shared<OptionClass>(sdata, db, &cache));
  }

  // Starts from the engine's own operations and swaps two, so the remaining steps of the pass run
  // as the engine defines them.
  Operations ops = default_operations();
  // Rounds to the nearest step of 50: the seeded 24010 gives 24000, the strike of the open legs,
  // while 24030 would give 24050. Both sides get the same strike, and the tokens are stored as
  // strings, as in the contract rows.
  ops.strikeselection = [](const ContractRows&, PriceBook&, const std::string&, OptionClass& o, double CPrice) {
    const int atm = static_cast<int>(std::lround(CPrice / 50) * 50);
    o.MainCEStrike = o.MainPEStrike = core::Value(int32_t{atm});
    o.MainCEToken = core::Value(std::to_string(leg_token(atm, true)));
    o.MainPEToken = core::Value(std::to_string(leg_token(atm, false)));
  };
  // Looks the contract up by its numeric token, the form used for LivePrice ids. Going through the
  // price book keeps these reads inside the pass's own price handling.
  ops.getpremium = [](const core::Value& strike, const std::string& type, const ContractRows&, PriceBook& pb,
                      const std::string&) {
    return pb.get(int64_t{leg_token(static_cast<int>(strike.integer()), type == "CE")}).Price;
  };
  ScopedOperations scoped(ops);

  // One state serves all passes, the first included, so anything the worker keeps in it carries
  // over.
  LoopState state;
  auto t0 = Clock::now();
  worker_pass(Loop::TwoLeg, db, db, r, list, state);  // chooses every record's expiry
  double first_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();

  std::vector<double> ms;
  // Read after the first pass, which leaves its expiry lookups out of the per-script figures.
  int64_t m0 = client.commands_sent(), r0 = redis_commands(r), price_trips = 0;
  for (int p = 0; p < passes; ++p) {
    auto t = Clock::now();
    worker_pass(Loop::TwoLeg, db, db, r, list, state);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    price_trips += state.price_round_trips;
  }
  // Averages over passes and scripts: 40,000 commands in 10 passes over 2,000 scripts print as
  // 2.00.
  double mongo = double(client.commands_sent() - m0) / passes / scripts;
  double redis_rt = double(redis_commands(r) - r0 - 1) / passes / scripts;  // less the INFO itself
  std::sort(ms.begin(), ms.end());
  std::printf("scripts %d (%d flat, %d open), history rows %d, first pass (expiry choice) %.1f ms\n", scripts, flat,
              open, history, first_ms);
  // The time per script is the median pass in microseconds divided by the script count, so 50 ms
  // over 2,000 scripts is 25 us.
  std::printf("pass: median %.1f ms, max %.1f ms (%.1f us per script)\n", ms[ms.size() / 2], ms.back(),
              1000.0 * ms[ms.size() / 2] / scripts);
  std::printf("per script per pass: store commands %.2f, redis commands %.2f; LivePrice queries per pass %.1f\n", mongo,
              redis_rt, double(price_trips) / passes);
  return 0;
}
