// Builds 100 option records against a contract master of 20,000 rows (four underlyings) on a
// docstore of its own, once with every record reading its own rows and once with the rows shared
// per underlying through a ContractCache, and prints time and memory per record.
//
//   script_models_bench [--records N] [--rows N]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "BackendExec/script_models/script_models.h"
#include "core/mongo/mongo.h"
#include "core/testing/testing.h"

namespace {

// Resident memory comes from the second field of statm, which counts pages, so it is multiplied by
// the page size to get bytes. If the file cannot be read, both counts stay 0 and so does the
// result.
size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  size_t pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// The number appended to the fixed 20 hex digits has four digits for i up to 8999, which gives the
// 24 characters of an ObjectId. A few fields vary with i and the rest are constant: i = 3 gives
// user3, "Leg vice" and "IronCondor", while i = 6 gives user6, "Future" and "IronCondor".
core::Document option_doc(int i, const std::string& underlying) {
  return core::Document{{"_id", "65a0c0ffee0000000000" + std::to_string(1000 + i)},
                        {"Exchange", "NFO"},
                        {"Token", "26000"},
                        {"Symbol", underlying + " INDEX"},
                        {"Username", "user" + std::to_string(i % 10)},
                        {"Expirytype", "Weekly"},
                        {"Targettype", i % 2 ? "Leg vice" : "Future"},
                        {"strategytype", "Neutral"},
                        {"Target value", int32_t{40}},
                        {"SL value", int32_t{20}},
                        {"Lot Size", int32_t{1}},
                        {"DepthofStrike", int32_t{1}},
                        {"Spread", int32_t{50}},
                        {"Product Type", "Intraday"},
                        {"TradeExecution", "Paper Trade"},
                        {"Entry Time", "09:20:00"},
                        {"Exit Time", "15:10:00"},
                        {"Expirydate", "2026-12-31"},
                        {"MainSymbol", underlying},
                        {"Trading", true},
                        {"STG", i % 3 ? "ShortStraddle" : "IronCondor"},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"Planname", "Gold"},
                        {"DeleteSignal", false},
                        {"DeepStrike", int32_t{2}},
                        {"StrikeType", "Per_ATM"},
                        {"LowerRange", int32_t{0}},
                        {"HigherRange", int32_t{0}},
                        {"CEDepthLower", int32_t{0}},
                        {"CEDepthHigher", int32_t{0}},
                        {"PEDepthLower", int32_t{0}},
                        {"PEDepthHigher", int32_t{0}},
                        {"CEDeepLower", int32_t{0}},
                        {"CEDeepHigher", int32_t{0}},
                        {"PEDeepLower", int32_t{0}},
                        {"PEDeepHigher", int32_t{0}},
                        {"GroupN", int32_t{i}},
                        {"SEDate", "2027-03-31"},
                        {"TradeCount", int32_t{3}},
                        {"ExitRuleO", "Cost to Cost"},
                        {"Lot", int32_t{75}},
                        {"TaskTime", "2026.12.20 09:15:00"},
                        {"WorkingDay", core::Array{"Monday", "Friday"}}};
}

// Totals for one whole run; main divides them by the number of records when it prints.
struct Run {
  double seconds = 0;
  size_t rss_growth = 0;
  size_t table_bytes = 0;  // distinct contract tables held
  size_t tables = 0;
};

// Both modes go through the same loop and differ in the cache pointer alone. Records and cache are
// locals, so the tables they own are released on return and just the totals reach main.
Run build(const core::mongo::Database& db, const std::vector<core::Document>& docs, bool shared) {
  Run run;
  size_t rss0 = rss_bytes();
  script_models::ContractCache cache;
  std::vector<script_models::OptionClass> records;
  // Reserving up front keeps vector growth, and the moving of finished records, out of the timed
  // loop.
  records.reserve(docs.size());
  auto t0 = std::chrono::steady_clock::now();
  // A null cache pointer selects the mode in which each record reads its own rows.
  for (const auto& d : docs) records.emplace_back(d, db, shared ? &cache : nullptr);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Read while records and cache are still alive, and before the set below adds allocations of its
  // own.
  run.rss_growth = rss_bytes() - rss0;
  // Tables are told apart by address: insert reports true at the first sighting only, so a table
  // that 25 records point to adds its bytes once.
  std::set<const script_models::ContractTable*> seen;
  for (const auto& r : records)
    if (seen.insert(r.nfodata.get()).second) run.table_bytes += r.nfodata->memory_bytes();
  run.tables = seen.size();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  int n_records = 100, n_rows = 20000;
  // Arguments are taken in name and value pairs. A last name without a value is ignored, and an
  // unknown name is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--records")) n_records = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--rows")) n_rows = std::atoi(argv[i + 1]);
  }
  // Declared before the client and the database handle, so it is destroyed after them.
  testing_support::DocstoreServer server;
  core::mongo::Client client(server.uri());
  core::mongo::Database db = client.database("bench_trade");

  // Contract master: 40 % NIFTY, 30 % BANKNIFTY, 20 % FINNIFTY, 10 % MIDCPNIFTY.
  const std::vector<std::pair<std::string, double>> underlyings = {
      {"NIFTY", 0.4}, {"BANKNIFTY", 0.3}, {"FINNIFTY", 0.2}, {"MIDCPNIFTY", 0.1}};
  std::vector<core::Document> rows;
  int token = 35000;
  for (const auto& [name, share] : underlyings) {
    // The cast truncates, so the total can fall short of n_rows: 20,000 gives 8000, 6000, 4000 and
    // 2000, but 15 gives 6, 4, 3 and 1, which is 14. The heading therefore prints rows.size().
    int count = static_cast<int>(n_rows * share);
    for (int i = 0; i < count; ++i) {
      // Halving i puts a CE and the PE after it on the same strike. The 200 strikes run from 20000
      // to 29950 and start over every 400 rows: i = 401 is the PE at 20000.
      int strike = 20000 + 50 * (i / 2 % 200);
      std::string type = i % 2 ? "PE" : "CE";
      // Each block of 400 rows is one expiry, on days 10 to 27. NIFTY's 8000 rows make 20 blocks,
      // so the last two return to days 10 and 11 and repeat trading symbols; the token still
      // differs on every row.
      std::string expiry = "2027-01-" + std::to_string(10 + i / 400 % 18);
      rows.push_back(core::Document{{"Exchange", "NFO"},
                                    {"Symbol", name},
                                    {"Option Type", type},
                                    {"Strike Price", std::to_string(strike) + ".0"},
                                    {"Expiry Date", expiry},
                                    {"Token", std::to_string(token++)},
                                    {"Trading Symbol", name + expiry.substr(2) + type + std::to_string(strike)},
                                    {"Lot Size", "75"},
                                    {"Instrument Type", "OPTIDX"}});
    }
  }
  auto master = db.collection("Raroduviru_NFO");
  // Batches of 1000, with the end clamped to the row count: 2500 rows go in as 1000, 1000 and 500.
  for (size_t i = 0; i < rows.size(); i += 1000)
    master.insert_many(std::vector<core::Document>(rows.begin() + i, rows.begin() + std::min(rows.size(), i + 1000)));
  // These ten names are the ones option_doc produces with i % 10, so every record's user has a
  // profile.
  for (int u = 0; u < 10; ++u)
    db.collection("UserProfile")
        .insert_one(core::Document{{"Username", "user" + std::to_string(u)}, {"PlanExpiry", "2027-03-31"}});

  std::vector<core::Document> docs;
  // Records rotate through the underlyings evenly, whatever their share of the rows: 100 records
  // make 25 for each.
  for (int i = 0; i < n_records; ++i) docs.push_back(option_doc(i, underlyings[i % 4].first));

  std::printf("script_models_bench: %d option records, contract master of %zu rows (4 underlyings)\n", n_records,
              rows.size());
  for (bool shared : {true, false}) {  // shared first: RSS growth of the second run is then its own
    Run r = build(db, docs, shared);
    // Table bytes are spread over all records, shared or not, so a table used by 25 records weighs
    // on each with a 25th of its size.
    std::printf("%-28s %8.2f ms/record  %8.1f KiB RSS/record  %3zu tables, %8.1f KiB rows/record\n",
                shared ? "rows shared per underlying:" : "rows read per record:", 1000 * r.seconds / n_records,
                r.rss_growth / 1024.0 / n_records, r.tables, r.table_bytes / 1024.0 / n_records);
  }
  return 0;
}
