// PlanExpiry benchmark: one run of the job over 1,000 users, each with two unexpired plans and
// ten scripts over the six families (a third ending today and due a new date, a third ended
// yesterday and due a stop, the rest held), against a docstore and a redis-server of its own.
// Prints the run's seconds and its store round trips (MongoDB commands, Redis commands).
#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Crons/PlanExpiry/plan_expiry.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

namespace {

using core::Document;

// Calls of one Redis command so far, from INFO commandstats.
int64_t redis_calls(core::redis::Pool& r, const std::string& command) {
  std::string info = r.command({"INFO", "commandstats"}).bytes;
  std::string tag = "cmdstat_" + command + ":calls=";
  auto at = info.find(tag);
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
}

Document script(const std::string& user, int i, const std::string& sedate) {
  std::string g = "G" + std::to_string(i);
  return Document{{"Username", user},
                  {"SEDate", sedate},
                  {"Trading", true},
                  {"DeleteSignal", false},
                  {"GroupN", g},
                  {"MainSymbol", "NIFTY"},
                  {"Targettype", "Future"},
                  {"STG", "Straddle"},
                  {"Expirytype", "Weekly"},
                  {"Token", int32_t{26000 + i}},
                  {"TradePattern", "Candle"},
                  {"Pattern", "Hammer"},
                  {"SPattern", "Hammer"},
                  {"TimeFrame", "5M"},
                  {"Targetselection", "Single"},
                  {"Trading Status", true},
                  {"Expirydate", "2027-01-28"},
                  {"Expiry Date", "2027-01-28"},
                  {"ExpiryDate", "2027-01-28"}};
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"PlanExpiry benchmark"};
  int users = 1000;
  app.add_option("--users", users, "users (1,000 for the target's load)");
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer docstore(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  testing_support::RedisServer redis_server;
  core::mongo::Client client(docstore.uri());
  core::mongo::Database db = client.database("bench_plan_expiry");
  core::redis::Pool r("127.0.0.1", redis_server.port());

  // Ten scripts a user: option 2, pattern 2, new-scalping 2, pattern-option 2, market-wise 1,
  // premium-rotation 1; end dates cycle through today, yesterday and the first plan's end.
  const char* dates[] = {"2026-12-28", "2026-12-27", "2027-01-31"};
  const std::vector<std::pair<const char*, int>> families = {
      {"OptionScriptDetail", 2},         {"PatternScriptDetail", 2},          {"NewScalpingScriptDetail", 2},
      {"PatternOptionScriptDetails", 2}, {"MarketwiseOptionScriptDetail", 1}, {"PremiumRotationScriptDetail", 1}};
  std::vector<Document> profiles, plans;
  std::map<std::string, std::vector<Document>> scripts;
  for (int u = 0; u < users; ++u) {
    std::string user = "user" + std::to_string(u);
    profiles.push_back(Document{{"Username", user}});
    plans.push_back(Document{{"Username", user}, {"NumberofScript", int32_t{4}}, {"EndDate", "2027-01-31"}});
    plans.push_back(Document{{"Username", user}, {"NumberofScript", int32_t{3}}, {"EndDate", "2027-02-28"}});
    int i = 0;
    for (const auto& [coll, n] : families)
      for (int k = 0; k < n; ++k, ++i) scripts[coll].push_back(script(user, i, dates[(u + i) % 3]));
  }
  db.collection("UserProfile").insert_many(profiles);
  db.collection("AllotplanData").insert_many(plans);
  for (const auto& [coll, docs] : scripts) db.collection(coll).insert_many(docs);

  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 6, 0));
  std::ostringstream err;
  int64_t mongo_before = client.commands_sent();
  int64_t sets_before = redis_calls(r, "set");
  auto t0 = std::chrono::steady_clock::now();
  int skipped = plan_expiry::run(db, r, err);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int64_t mongo = client.commands_sent() - mongo_before;
  int64_t sets = redis_calls(r, "set") - sets_before;
  int64_t stops = db.collection("ClientPanelLog").count_documents();
  std::printf(
      "plan_expiry users=%d scripts=%d seconds=%.2f mongo_commands=%lld redis_commands=%lld "
      "(per user %.1f + %.1f) stops=%lld skipped=%d\n",
      users, users * 10, seconds, static_cast<long long>(mongo), static_cast<long long>(sets),
      static_cast<double>(mongo) / users, static_cast<double>(sets) / users, static_cast<long long>(stops), skipped);
  return skipped == 0 ? 0 : 1;
}
