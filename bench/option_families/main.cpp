// A straddle's first trade (its two closed-leg aggregates and two inserts) and one exit's close
// update, on a trade-report collection that already holds 100,000 documents of many users and
// months of closed legs. Paper mode. Prints the time per call. Starts its own docstore and
// redis-server on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/trade_document.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"

using Clock = std::chrono::steady_clock;
using namespace option_engine;
using core::Document;
using core::Value;

namespace {
double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }
// Takes the samples by value so that sorting leaves the caller's order alone. Needs at least one
// sample. The median is the element at half the count: with 50 calls, index 25, the 26th smallest.
void report(const char* what, std::vector<double> us) {
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  std::printf("%-40s median %8.1f us  mean %8.1f us  max %8.1f us  (%zu calls)\n", what, us[us.size() / 2],
              sum / us.size(), us.back(), us.size());
}
}  // namespace

// Fills the trade report, then repeats one cycle on a single record: open the straddle, time a
// lone aggregate, close both legs. Each cycle depends on the one before having closed its
// position, and its two new rows stay in the collection, so 50 calls add 100 documents to the
// report.
int main(int argc, char** argv) {
  CLI::App app{"option family first trade and exit on a large trade report"};
  int docs = 100000, users = 500, calls = 50;
  app.add_option("--docs", docs);
  app.add_option("--users", users);
  app.add_option("--calls", calls);
  CLI11_PARSE(app, argc, argv);

  testing_support::DocstoreServer docstore({{}, {"--sync=never"}});
  testing_support::RedisServer redis;
  core::mongo::Client client(docstore.uri());
  auto db = client.database("bench");
  core::redis::Pool r("127.0.0.1", redis.port());
  core::clock::ScopedTestClock clock(option_test::india(2026, 12, 28, 10, 0), true);
  db.collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});

  // Months of closed legs of many users (asha among them), a few still open.
  auto coll = db.collection("ShortStraddle_PAWTradeReport");
  std::vector<Document> batch;
  // Neighbouring CE and PE rows share a date: i = 50 and 51 give 2026.02.03, at 09:50 and 09:51.
  // Days stop at 28, so the date exists in every month. With the defaults, 200 rows belong to
  // asha, 1,031 are open, and a user's rows spread over three script ids, because Dataid repeats
  // after three times the number of users.
  for (int i = 0; i < docs; ++i) {
    char etime[32];
    std::snprintf(etime, sizeof etime, "2026.%02d.%02d 09:%02d:00", 1 + (i / 2) % 12, 1 + (i / 24) % 28, i % 60);
    batch.push_back(Document{{"SN", int32_t{1}},
                             {"ETime", etime},
                             {"EPrice", 80.0 + i % 40},
                             {"ExitTime", etime},
                             {"ExitPrice", 75.0 + i % 50},
                             {"MOTrade", int32_t{1}},
                             {"LotSize", int32_t{75}},
                             {"MOPnL", int32_t{0}},
                             {"MCPnL", 0.0},
                             {"Trade", i % 97 == 0 ? "Open" : "Close"},
                             {"Target", 60.0},
                             {"SL", 120.0},
                             {"Username", i % users == 0 ? std::string("asha") : "user" + std::to_string(i % users)},
                             {"STG", "ShortStraddle"},
                             {"Option Type", i % 2 ? "PE" : "CE"},
                             {"Strike price", int32_t{24000}},
                             {"Targettype", "Premium Addition"},
                             {"Token", std::to_string(52400 + i % 100)},
                             {"Symbol", "NIFTY" + std::to_string(i % 100)},
                             {"Spot Price", 24000.0},
                             {"Hashing", "First"},
                             {"MainSymbol", "NIFTY"},
                             {"TradeType", "SELL"},
                             {"GroupN", int32_t{1 + i % 6}},
                             {"Planname", "Gold"},
                             {"TradeExecution", "Paper Trade"},
                             {"DeleteSignal", false},
                             {"Dataid", "script" + std::to_string(i % (users * 3))}});
    // Inserting in blocks of 1,000 bounds the memory held here, whatever --docs asks for.
    if (batch.size() == 1000) {
      coll.insert_many(batch);
      batch.clear();
    }
  }
  // Stores the remainder, such as the last 500 of 100,500; the check avoids an insert of nothing.
  if (!batch.empty()) coll.insert_many(batch);

  Document sdoc = option_test::family_doc("ShortStraddle", "Premium Addition");
  db.collection("OptionScriptDetail").insert_one(sdoc);
  // Replaced after the insert, so the string id goes to the in-memory record and not to the stored
  // script.
  sdoc.set("_id", Value(std::string(option_test::kId)));
  OptionClass rec(sdoc, db);

  std::vector<double> first, aggregate, exit;
  for (int i = 0; i < calls; ++i) {
    // Needed in each cycle because the previous one left the CE price at 150 to force the exits.
    option_test::fill_slots(rec, {100, 80});
    auto t = Clock::now();
    FirstStrTradeExe(db, r, rec, 24000);
    first.push_back(us_since(t));

    // Built before the timer starts, so the sample holds the aggregate alone. The filter selects
    // this record's closed CE legs, and the position just opened is not among them.
    Document match = trade_document::aggregate_match(rec, "Close");
    match.append("Option Type", "CE");
    t = Clock::now();
    trade_document::leg_aggregate(rec.TRColl, match);
    aggregate.push_back(us_since(t));

    // Both legs due on the combined premium (levels 160/190): each row's close update.
    rec.MainCEPrice = Value(150.0);
    // The open rows are read once, before the first timer restart, so the query is not part of a
    // sample. Two legs per cycle give this figure twice as many samples as the other two.
    for (const auto& row : util::open_rows(rec)) {
      t = Clock::now();
      ConStrTradeExe(row, db, r, rec, 24000);
      exit.push_back(us_since(t));
    }
    // A position still open would turn the next cycle's call into something other than a first
    // trade, so the benchmark stops without printing figures.
    if (rec.iLT != 0) {
      std::fprintf(stderr, "the position did not close\n");
      return 1;
    }
  }
  std::printf("straddle on a trade report of %d documents (%d users), paper mode\n", docs, users);
  report("first trade (2 aggregates, 2 inserts)", first);
  report("one closed-leg aggregate", aggregate);
  report("exit of one due leg (close update)", exit);
  return 0;
}
