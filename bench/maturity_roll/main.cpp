// maturity_roll_bench [--scripts N] [--master-rows M]
// One roll-over run (every block) over N due option scripts of 100 underlyings against an NFO
// master of M rows (four futures per underlying, the rest option rows), in a fresh docstore and
// redis-server. Prints the run's seconds and its store round trips (MongoDB commands) per script.
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <sstream>

#include "Crons/maturity_roll/roll.h"
#include "core/testing/testing.h"

// Seeds a futures-and-options master and the due scripts, runs the roll-over once at a fixed time
// and divides time and store commands by the scripts rolled. Seeding finishes before the command
// counter and timer are first read, so the figures cover the run alone. The exit code is 1 when a
// script was skipped, which lets a caller notice a run whose timing does not cover the whole load.
int main(int argc, char** argv) {
  CLI::App app{"roll-over benchmark"};
  int scripts = 1000, master_rows = 100000;
  app.add_option("--scripts", scripts, "due option scripts");
  app.add_option("--master-rows", master_rows, "rows of the NFO master");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer docstore;
  testing_support::RedisServer redis_server;
  core::mongo::Client client(docstore.uri());
  auto db = client.database("trade");
  core::redis::Pool redis("127.0.0.1", redis_server.port());

  std::vector<core::Document> rows;
  const int underlyings = 100;
  // The first date is the nearest one still ahead of the simulated day, 2026-12-28; the scripts
  // carry 2026-12-24, already past, which makes them due.
  const char* expiries[] = {"2026-12-31", "2027-01-28", "2027-02-25", "2027-03-25"};
  // Futures tokens run from 50000 to 50399 (underlying 99, expiry 3), below the option tokens,
  // which start at 100400.
  for (int u = 0; u < underlyings; ++u)
    for (int e = 0; e < 4; ++e)
      rows.push_back(core::Document{{"Exch", "NFO"},
                                    {"Symbol", "U" + std::to_string(u)},
                                    {"Token", std::to_string(50000 + u * 4 + e)},
                                    {"Instrument Type", "FUTSTK"},
                                    {"Option Type", "XX"},
                                    {"Strike Price", "-1"},
                                    {"Trading Symbol", "U" + std::to_string(u) + "F" + std::to_string(e)},
                                    {"Expiry Date", expiries[e]}});
  // Starts at 400, so the futures count towards the requested total. As 100 divides by 2 and 4, an
  // underlying's option rows share one type and expiry: U1 gets PE rows of 2027-01-28.
  for (int i = static_cast<int>(rows.size()); i < master_rows; ++i)
    rows.push_back(core::Document{{"Exch", "NFO"},
                                  {"Symbol", "U" + std::to_string(i % underlyings)},
                                  {"Token", std::to_string(100000 + i)},
                                  {"Instrument Type", "OPTSTK"},
                                  {"Option Type", i % 2 ? "PE" : "CE"},
                                  {"Strike Price", std::to_string(i % 3000)},
                                  {"Trading Symbol", "OPT" + std::to_string(i)},
                                  {"Expiry Date", expiries[i % 4]}});
  db.collection("Raroduviru_NFO").insert_many(rows, false);
  std::vector<core::Document> docs;
  // User names are distinct while underlyings repeat: 1,000 scripts put ten on each underlying.
  for (int s = 0; s < scripts; ++s)
    docs.push_back(core::Document{{"Username", "user" + std::to_string(s)},
                                  {"MainSymbol", "U" + std::to_string(s % underlyings)},
                                  {"Symbol", "OLD" + std::to_string(s)},
                                  {"Targettype", "Premium"},
                                  {"STG", "Straddle"},
                                  {"GroupN", "G1"},
                                  {"Expirytype", "Monthly"},
                                  {"Exchange", "NFO"},
                                  {"Expirydate", "2026-12-24"},
                                  {"Token", "1"},
                                  {"DeleteSignal", false}});
  db.collection("OptionScriptDetail").insert_many(docs, false);

  // India 10:00 on 2026-12-28.
  auto at = core::clock::from_india(2026, 12, 28, 10, 0, 0);
  std::ostringstream out, err;
  int64_t before = client.commands_sent();
  auto t0 = std::chrono::steady_clock::now();
  // The clock callback returns the same instant on each call, so the simulated time does not move
  // while the run is timed.
  auto o = maturity_roll::run(db, redis, out, err, [&] { return at; });
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int64_t commands = client.commands_sent() - before;
  // The divisor is at least 1, so a run that rolled nothing still prints finite figures.
  std::printf(
      "%d scripts rolled (%d skipped) against %d master rows: %.2f s, %.2f ms per script, "
      "%lld MongoDB commands (%.2f per script), %d Redis SETs\n",
      o.rolled, o.skipped, master_rows, secs, secs * 1000 / std::max(1, o.rolled), static_cast<long long>(commands),
      static_cast<double>(commands) / std::max(1, o.rolled), o.rolled);
  return o.skipped ? 1 : 0;
}
