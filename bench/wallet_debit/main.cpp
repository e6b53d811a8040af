// Wallet job benchmarks, each against a docstore of its own:
//   billing: one wallet_debit run over 1,000 users and 20 plans, each user trading in five
//     scalping report collections that hold 30 days of trades (two a day per collection): the
//     run's seconds, its store round trips, and the median latency of one grouped count;
//   stops: one overdraft_halt run over 1,000,000 wallet documents (1,000 users, the last of every
//     tenth user negative): the run's seconds and docstore's resident memory before and at peak.
#include <CLI/CLI.hpp>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "Crons/overdraft_halt/halt.h"
#include "Crons/wallet_debit/billing.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

namespace {

using core::Document;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Counts back from the date the test clock in billing is set to, so 0 is the day being billed and
// 28 is 30 November. Moving one date without the other would leave the billed day without trades.
std::string day_text(int days_back) {
  return core::clock::day_text(core::clock::add_days(core::clock::IndiaTime{2026, 12, 28}, -days_back));
}

// Loads the data, times 200 single counts, then times one full run. The order matters: the counts
// see the store before the run has written to it. users and plans must be at least 1, since both
// are used as divisors.
void billing(int users, int plans, int days) {
  testing_support::DocstoreServer docstore(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  core::mongo::Client client(docstore.uri());
  core::mongo::Database db = client.database("bench_wallet_debit");
  // These texts serve twice, as the scripts' Targetselection and as the first part of the report
  // collection names, where _BUY repeats the scripts' TType. A script and its collection must
  // agree in both.
  const char* selections[] = {"Single", "Fixed Target", "Average Target", "Entry Wise Target", "Entry Wise SL"};
  db.collection("UserProfile")
      .insert_one(Document{{"Username", "Admin"}, {"CVNLiveTrade", int32_t{1}}, {"CVNPaperTrade", 0.5}});
  db.collection("AdminAmount").insert_one(Document{{"Amount", int32_t{1000000}}});
  // The plan cards hold their prices as a number, as numeric text and as "N/A", so the data covers
  // all three forms.
  std::vector<Document> cards;
  for (int p = 0; p < plans; ++p)
    cards.push_back(Document{{"Planname", "Plan" + std::to_string(p)},
                             {"CVNLiveTrade", int32_t{2}},
                             {"CVNPaperTrade", "1.5"},
                             {"ChartLiveTrade", "N/A"}});
  db.collection("AdminAddPlan").insert_many(cards);
  std::vector<Document> scripts, wallet;
  for (const char* s : selections) scripts.push_back(Document{{"Targetselection", s}, {"TType", "BUY"}});
  db.collection("NewScalpingScriptDetail").insert_many(scripts);
  for (const char* s : selections) {
    std::vector<Document> trades;
    for (int u = 0; u < users; ++u) {
      std::string user = "user" + std::to_string(u);
      std::string plan = "Plan" + std::to_string(u % plans);
      // Each user gets one closed live trade and one paper trade with an empty ExitTime per day
      // and collection. The defaults make 1,000 x 30 x 2 = 60,000 rows in a collection and 300,000
      // over the five, the figure printed as trade_rows.
      for (int d = 0; d < days; ++d) {
        std::string day = day_text(d);
        trades.push_back(Document{{"Username", user},
                                  {"Planname", plan},
                                  {"TradeExecution", "Live Trade"},
                                  {"ETime", day + " 10:00:00"},
                                  {"ExitTime", day + " 11:00:00"}});
        trades.push_back(Document{{"Username", user},
                                  {"Planname", plan},
                                  {"TradeExecution", "Paper Trade"},
                                  {"ETime", day + " 12:00:00"},
                                  {"ExitTime", ""}});
      }
    }
    db.collection(std::string(s) + "_BUYTradeReport").insert_many(trades);
  }
  // The wallets start with deposits and no TradePrice rows, so counting TradePrice rows after the
  // run gives the debits it made.
  for (int u = 0; u < users; ++u)
    wallet.push_back(Document{{"Username", "user" + std::to_string(u)},
                              {"Transactiontype", "Deposit"},
                              {"money", int32_t{500}},
                              {"DateTime", "2026.12.01 10:00:00"},
                              {"TransactionRequest", "Complete"}});
  db.collection("walletmanagment").insert_many(wallet);

  // Replaces the process clock until the function returns, so that both run_times and the run
  // below take their time from 23:59 on the last day loaded. It must be in place before either of
  // them.
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 23, 59));
  const wallet_debit::RunTimes t = wallet_debit::run_times(core::clock::now());
  std::vector<double> latencies;
  auto coll = db.collection("Fixed Target_BUYTradeReport");
  // Steps through the users by 7 so that successive counts ask for different ones. With 1,000
  // users the 200 counts meet 200 distinct users; count 150 asks for user 1050 % 1000 = 50.
  for (int i = 0; i < 200; ++i) {
    core::Array pipeline{
        core::Value(Document{
            {"$match", wallet_debit::report_filter("user" + std::to_string(i * 7 % users), "Live Trade", true, t)}}),
        core::Value(Document{{"$group", Document{{"_id", "$Planname"}, {"n", Document{{"$sum", 1}}}}}})};
    auto t0 = Clock::now();
    coll.aggregate(pipeline);
    latencies.push_back(since(t0) * 1000.0);
  }
  // Sorting puts the median in the middle; of 200 values, the one at index 100 is printed, the
  // upper of the two middle ones.
  std::sort(latencies.begin(), latencies.end());

  std::ostringstream out, err;
  // The command counter is read directly before and after the run, which leaves out the loading,
  // the 200 counts and the count made for the printed line. The run's texts go to string streams,
  // so the terminal is not timed.
  int64_t before = client.commands_sent();
  auto t0 = Clock::now();
  int missed = wallet_debit::run(db, out, err);
  double seconds = since(t0);
  int64_t commands = client.commands_sent() - before;
  std::printf(
      "wallet_debit users=%d plans=%d report_collections=5 days=%d trade_rows=%d seconds=%.2f mongo_commands=%lld "
      "(per user %.1f) median_count_ms=%.3f debits=%lld missed=%d\n",
      users, plans, days, 5 * users * days * 2, seconds, static_cast<long long>(commands),
      static_cast<double>(commands) / users, latencies[latencies.size() / 2],
      static_cast<long long>(
          db.collection("walletmanagment").count_documents(Document{{"Transactiontype", "TradePrice"}})),
      missed);
}

void stops(int users, int documents) {
  testing_support::DocstoreServer docstore(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  testing_support::RedisServer redis_server;
  core::mongo::Client client(docstore.uri());
  core::mongo::Database db = client.database("bench_overdraft_halt");
  core::redis::Pool r("127.0.0.1", redis_server.port());
  auto wallet = db.collection("walletmanagment");
  // Integer division: documents that do not divide evenly among the users are not written, which
  // is why the printed number is asked from the collection.
  const int per_user = documents / users;
  std::vector<Document> batch;
  // Rounds are the outer loop, so the users' rows are interleaved in the store as they would be
  // over time, and the final round holds the last row of every user.
  for (int k = 0; k < per_user; ++k) {
    for (int u = 0; u < users; ++u) {
      bool last = k == per_user - 1;
      // Users 0, 10, 20 and so on end at -1. All other totals are positive, 100 + k, so a negative
      // balance shows up in a user's last row and nowhere else.
      double total = last && u % 10 == 0 ? -1.0 : 100.0 + k;
      // One minute passes per round: k = 125 is 02:05. With the default 1,000 rounds the rows stay
      // on 1 January, and the last row is dated 28 December, which makes it the latest by a wide
      // margin.
      int minute = k % 60, hour = k / 60 % 24;
      char at[32];
      std::snprintf(at, sizeof at, "2026.%02d.%02d %02d:%02d:00", 1 + k / 1440 % 12, 1 + k / 60 / 24 % 28, hour,
                    minute);
      batch.push_back(Document{{"Username", "user" + std::to_string(u)},
                               {"Transactiontype", "TradePrice"},
                               {"money", 1.0},
                               {"DateTime", last ? std::string("2026.12.28 23:59:00") : std::string(at)},
                               {"TotalTrasaction", total},
                               {"TransactionRequest", "Complete"}});
    }
    // Checked once per round, so a batch can pass 50,000 by less than one round. With 1,000 users
    // it is sent after exactly 50 rounds.
    if (batch.size() >= 50000) {
      wallet.insert_many(batch);
      batch.clear();
    }
  }
  wallet.insert_many(batch);
  std::vector<Document> scripts;
  // The step of 10 selects the same users whose last total is negative, 100 of 1,000. Their
  // scripts start with Trading true, so the count of false ones printed at the end is what the run
  // stopped.
  for (int u = 0; u < users; u += 10)
    scripts.push_back(Document{{"Username", "user" + std::to_string(u)},
                               {"Token", int32_t{26000}},
                               {"Targetselection", "Single"},
                               {"GroupN", "1"},
                               {"Trading", true},
                               {"DeleteSignal", false}});
  db.collection("NewScalpingScriptDetail").insert_many(scripts);

  // Turns the KiB figure of the docstore process, not of this program, into MiB.
  auto rss = [&] { return testing_support::process_status_kib(docstore.pid(), "VmRSS") / 1024.0; };
  double rss_before = rss();
  // The loading's peak is not the run's: sample the resident size while the run goes on.
  std::atomic<bool> done{false};
  // While the sampler runs, it alone touches this plain double. The main thread reads it after
  // join, which makes the last write visible; reading it earlier would be a data race.
  double peak = rss_before;
  std::thread sampler([&] {
    pthread_setname_np(pthread_self(), "rss_sampler");
    // A peak shorter than the 10 ms between samples can be missed, so run_peak is a lower bound.
    while (!done.load()) {
      peak = std::max(peak, rss());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::ostringstream out, err;
  auto t0 = Clock::now();
  int missed = overdraft_halt::run(db, r, out, err);
  double seconds = since(t0);
  // Must be set before join, because the sampler loops until it sees the flag.
  done = true;
  sampler.join();
  double rss_after = rss();
  // Includes one reading taken after the sampler has ended, so growth since its last sample still
  // counts.
  double hwm = std::max(peak, rss_after);
  std::printf(
      "overdraft_halt wallet_documents=%lld users=%d seconds=%.2f docstore_rss_mb before=%.0f after=%.0f run_peak=%.0f "
      "stopped=%lld missed=%d\n",
      static_cast<long long>(wallet.estimated_document_count()), users, seconds, rss_before, rss_after, hwm,
      static_cast<long long>(db.collection("NewScalpingScriptDetail").count_documents(Document{{"Trading", false}})),
      missed);
}

}  // namespace

// With no --only, both benchmarks run one after the other; any word other than the two known ones
// runs neither and still returns 0. CLI11_PARSE itself returns from main on a bad option or on
// --help.
int main(int argc, char** argv) {
  CLI::App app{"wallet job benchmarks"};
  int users = 1000, plans = 20, days = 30, documents = 1000000;
  std::string only;
  app.add_option("--users", users, "users (1,000 for the target's load)");
  app.add_option("--plans", plans, "plan cards");
  app.add_option("--days", days, "days of trade reports");
  app.add_option("--wallet-documents", documents, "wallet documents for overdraft_halt");
  app.add_option("--only", only, "billing or stops");
  CLI11_PARSE(app, argc, argv);
  if (only.empty() || only == "billing") billing(users, plans, days);
  if (only.empty() || only == "stops") stops(users, documents);
  return 0;
}
