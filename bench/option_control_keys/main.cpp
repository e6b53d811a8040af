// The control-key step of 1,000 option scripts with no key present, as every worker pass makes it
// for every record. Prints the time per record per call and the Redis commands and round trips
// (the server's read events) per record per call. Starts its own docstore and redis-server on
// loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/option_engine/engine_test.h"
#include "core/clock/clock.h"

using Clock = std::chrono::steady_clock;
using namespace option_engine;

namespace {
int64_t stat(core::redis::Pool& r, const std::string& name) {
  auto info = r.command({"INFO", "stats"}).bytes;
  auto p = info.find(name + ":");
  return p == std::string::npos ? 0 : std::stoll(info.substr(p + name.size() + 1));
}
}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"option control-key step"};
  int scripts = 1000, passes = 20;
  app.add_option("--scripts", scripts);
  app.add_option("--passes", passes);
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer docstore({{}, {"--sync=never"}});
  testing_support::RedisServer redis;
  core::mongo::Client client(docstore.uri());
  auto db = client.database("bench");
  core::redis::Pool r("127.0.0.1", redis.port());
  core::clock::ScopedTestClock clock(option_test::india(2026, 12, 28, 10, 0), true);
  db.collection("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});

  RecordList list;
  for (int i = 0; i < scripts; ++i) {
    char id[25];
    std::snprintf(id, sizeof id, "65a0c0ffee%014d", i);
    core::Document d = option_test::with(option_test::option_doc(id), "GroupN", std::to_string(i));
    db.collection("OptionScriptDetail").insert_one(d);
    d.set("_id", std::string(id));
    list.push_back(std::make_shared<OptionClass>(d, db));
  }

  std::vector<double> us;
  const int64_t c0 = stat(r, "total_commands_processed"), r0 = stat(r, "total_reads_processed");
  const int64_t m0 = client.commands_sent();
  for (int p = 0; p < passes; ++p) {
    auto t = Clock::now();
    for (auto& rec : list) DataUpdateReadOption(db, r, *rec, 0, &list);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / scripts);
  }
  // Less the first INFO's own command and read.
  const double calls = double(passes) * scripts;
  const double commands = double(stat(r, "total_commands_processed") - c0 - 1) / calls;
  const double trips = double(stat(r, "total_reads_processed") - r0 - 1) / calls;
  const double store = double(client.commands_sent() - m0) / calls;
  std::sort(us.begin(), us.end());
  std::printf("control keys, %d records, no key present, %d calls each\n", scripts, passes);
  std::printf(
      "per record per call: median %.1f us, max %.1f us; redis commands %.2f, round trips %.2f, store "
      "commands %.2f\n",
      us[us.size() / 2], us.back(), commands, trips, store);
  return 0;
}
