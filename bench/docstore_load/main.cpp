// docstore reference load: one docstore, and through client pools the way the programs hold them,
// at once: scalping, option and pattern passes, charting and Golden view reads, ticks into
// time-series collections and LivePrice upsert bulks. Prints point-read and insert latencies, what
// each part delivered, the server's CPU cores used and its resident memory against the BSON size
// of the data it holds.
//
// The charting and Golden views are the system's own (created by their builders) over a day of
// each platform's data as the view benchmarks load it, each in a database of its own ("Charting",
// "Golden") so that the engine parts' collections stay as they are. The server's clock starts at
// 10:00 India time on Monday 28 December 2026, the day both data sets are of.
#include <unistd.h>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BackendExec/graph_lists/refresh.h"
#include "BackendExec/graph_lists/views.h"
#include "BackendExec/reversal_views/views.h"
#include "bench/view_data/view_data.h"
#include "core/log/log.h"
#include "core/mongo/mongo.h"
#include "core/testing/testing.h"
#include "core/value/value.h"

using Clock = std::chrono::steady_clock;
using core::Array;
using core::Document;
using core::Value;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Latency samples of one kind of operation, from many threads.
class Samples {
 public:
  // Every successful operation adds one entry for the whole run, so the vector grows with the
  // load, and the lock is held just long enough to append.
  void add(double ms) {
    std::lock_guard lk(mu_);
    v_.push_back(ms);
  }
  // Needs no lock because the counter is atomic. A failed operation leaves no latency, so n and
  // the percentiles describe successes alone.
  void error() { ++errors_; }
  struct Figures {
    size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;
    long errors = 0;
  };
  // Sorts the samples in place under the lock, which is fine because their order carries no
  // meaning. With no samples the latencies stay 0 while the error count is still reported.
  Figures figures() {
    std::lock_guard lk(mu_);
    Figures f;
    f.n = v_.size();
    f.errors = errors_;
    if (v_.empty()) return f;
    std::sort(v_.begin(), v_.end());
    // Picks a real sample, with no interpolation, by cutting the rank down to a whole index: for
    // 200 samples p99 is index 197 (0.99 * 199 = 197.01) and p50 is index 99.
    auto at = [&](double q) { return v_[static_cast<size_t>(q * static_cast<double>(v_.size() - 1))]; };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = v_.back();
    return f;
  }

 private:
  std::mutex mu_;
  std::vector<double> v_;
  std::atomic<long> errors_{0};
};

// One instance is shared by reference between main and all load threads, so its members are
// atomics or lock themselves. It must outlive the threads, which main ensures by joining them
// before it returns.
struct Load {
  Samples point, tick_insert, liveprice_bulk, find, count, gate, contracts;
  Samples charting_log, charting_signals, charting_exits, charting_pnl, golden_entry, golden_exit, golden_control;
  std::atomic<long> passes_scalp{0}, passes_option{0}, passes_pattern{0}, passes_charting{0}, passes_golden{0};
  std::atomic<int64_t> bson_bytes{0};  // BSON size of everything the server holds, as inserted
  // Set once by main. Threads look at it between passes and while sleeping, so an operation in
  // progress is always finished first.
  std::atomic<bool> stop{false};
};

// Failures derived from std::exception are counted and end here; escaping a thread's function, one
// would terminate the whole program. The caller isn't told, so code after a timed() call runs
// either way.
template <typename F>
void timed(Samples& s, F&& f) {
  // The time covers all that f does, including any filter or pipeline built inside the lambda.
  auto t = Clock::now();
  try {
    f();
    s.add(ms_since(t));
  } catch (const std::exception& e) {
    s.error();
    // A static in a template exists once per instantiation, and each lambda has a type of its own,
    // so the limit of ten messages applies to each call site rather than to the whole run.
    static std::atomic<int> shown{0};
    if (shown++ < 10) std::fprintf(stderr, "error: %s\n", e.what());
  }
}

// Wraps the text in a document under the key "p" so that a bare JSON array can be parsed, then
// returns the array by value, as the parsed document is a temporary.
Array pipeline(const std::string& json) { return core::from_json("{\"p\":" + json + "}").at("p").as_array(); }

int64_t encoded_size(const Document& d) { return static_cast<int64_t>(core::to_bson_bytes(d).size()); }

// Sleeps until t or until the run ends; false when it ended.
bool sleep_until(Load& load, Clock::time_point t) {
  while (!load.stop) {
    auto now = Clock::now();
    if (now >= t) return true;
    // Sleeping in slices of at most 50 ms bounds how long a stop goes unnoticed. A time already
    // past returns true at once, without any sleep.
    std::this_thread::sleep_for(std::min<Clock::duration>(t - now, std::chrono::milliseconds(50)));
  }
  return false;
}

// Runs `scripts` scripts, each doing pass(script) every `period`, over `threads` threads; a late
// pass runs at once and the next one keeps the script's own timetable.
void run_scripts(Load& load, const std::string& name, int scripts, int threads, std::chrono::milliseconds period,
                 const std::function<void(int)>& pass, std::vector<std::thread>& out) {
  // Scripts are dealt out round robin: with 500 scripts on 48 threads, thread 0 gets 0, 48, ...
  // 480 (11 scripts) and thread 47 gets 47, 95, ... 479 (10). The name and pass are copied into
  // each thread because the caller's arguments are gone before the threads end.
  for (int t = 0; t < threads; ++t)
    out.emplace_back([&load, name, scripts, threads, period, pass, t] {
      core::log::set_thread_name(name + "-" + std::to_string(t));
      std::vector<int> mine;
      // threads must not exceed scripts: a thread left with no script would have an empty due
      // list, and the loop below indexes it without checking.
      for (int s = t; s < scripts; s += threads) mine.push_back(s);
      auto start = Clock::now();
      std::vector<Clock::time_point> due;
      // The offset is in whole milliseconds: of 500 scripts over 200 ms, script 250 starts 100 ms
      // in, while scripts 0, 1 and 2 all start at 0.
      for (int s : mine) due.push_back(start + period * s / scripts);  // spread over the period
      while (!load.stop) {
        // The script that has waited longest goes first. A thread runs one pass at a time, so a
        // slow pass delays all the scripts it holds.
        size_t k = static_cast<size_t>(std::min_element(due.begin(), due.end()) - due.begin());
        if (!sleep_until(load, due[k])) break;
        pass(mine[k]);
        // Counting from the due time, not from now, means no pass is dropped: after a 500 ms pass
        // due at 0, those due at 200 and 400 follow at once. The lag isn't part of any latency
        // sample; it shows up as fewer passes per second.
        due[k] += period;
      }
    });
}

// ---- Data -------------------------------------------------------------------------------------

const char* kSymbols[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "RELIANCE", "TCS", "INFY", "SBIN"};

// Each field follows from i by its own modulus, so filters can be built to match a known share of
// rows. Username, GroupN and Symbol together repeat every 200 rows, and a row is open when i is a
// multiple of 97. Days 10 to 27 and minutes 10 to 59 always have two digits, which keeps ETime at
// a fixed width for prefix matching.
Document trade_row(int i, const std::string& scalp_type, int64_t day_ms) {
  return Document{{"Username", "user" + std::to_string(i % 100)},
                  {"ScalpType", scalp_type},
                  {"GroupN", "G" + std::to_string(i % 5)},
                  {"Trade", i % 97 ? "Close" : "Open"},  // a few open entries per script, as in a day of trading
                  {"Symbol", kSymbols[i % 8]},
                  {"DeleteSignal", false},
                  {"ETime", "2026.12." + std::to_string(10 + i % 18) + " 09:" + std::to_string(10 + i % 50) + ":00"},
                  {"ETimeDate", core::DateTime{day_ms - (i % 10) * 86400000LL}},
                  {"TradeType", i % 2 ? "BUY" : "SELL"},
                  {"EPrice", 100.0 + i % 50},
                  {"ExitPrice", 101.0},
                  {"Quantity", int32_t{50}},
                  {"Token", std::to_string(26000 + i % 5000)},
                  {"TokenInt", int32_t{26000 + i % 5000}},
                  {"SN", int32_t{i}}};
}

// Row 9, for example, is BANKNIFTY, expiry 2027-01-02, strike 10450, CE, lot size 50. The day
// moves on once every 8 rows, so every symbol gets all 28 expiries; taking it from i % 28 directly
// would tie certain days to certain symbols.
Document contract_row(int i) {
  const char* sym = kSymbols[i % 8];
  int day = 1 + (i / 8) % 28;
  char expiry[16];
  std::snprintf(expiry, sizeof expiry, "2027-01-%02d", day);
  int strike = 10000 + (i % 400) * 50;
  return Document{{"Exch", "NFO"},
                  {"Exchange Segment", "nse_fo"},
                  {"Symbol", sym},
                  {"Token", std::to_string(35001 + i)},
                  {"Instrument Type", "OPTIDX"},
                  {"Option Type", i % 2 ? "CE" : "PE"},
                  {"Strike Price", std::to_string(strike) + ".0"},
                  {"Instrument Name", sym},
                  {"Trading Symbol", std::string(sym) + expiry + (i % 2 ? "C" : "P") + std::to_string(strike)},
                  {"Expiry Date", expiry},
                  {"Lot Size", std::to_string(25 * (1 + i % 4))},
                  {"Tick Size", "0.05"}};
}

// Sends slices of 10,000 documents, so 100,000 rows take ten calls and the 5,000 prices take one.
void insert_all(Load& load, const core::mongo::Collection& c, const std::vector<Document>& docs) {
  for (size_t i = 0; i < docs.size(); i += 10000) {
    std::vector<Document> part(docs.begin() + static_cast<long>(i),
                               docs.begin() + static_cast<long>(std::min(docs.size(), i + 10000)));
    c.insert_many(part, true);
  }
  // The 17 bytes are one for the BSON type, four for the name "_id" with its terminator and twelve
  // for an ObjectId.
  for (const auto& d : docs) load.bson_bytes += encoded_size(d) + 17;  // + the _id the driver adds
}

// Values are spliced into the JSON unescaped, so they must hold no quotes or backslashes. Open
// rows are valued at the live price and closed ones at their stored ExitPrice: row 2, a closed
// SELL from 102 to 101 with quantity 50, gives 50. All rows join LivePrice _id 26000, and $unwind
// would drop them if it were absent. New trades are refused from a total of 500 up or -300 down;
// if no row matches, $group returns no document at all.
Array gate_pipeline(const std::string& user, const std::string& group, const std::string& sym) {
  return pipeline(R"([{"$match":{"Username":")" + user + R"(","ScalpType":"Single","GroupN":")" + group +
                  R"(","Symbol":")" + sym +
                  R"(","DeleteSignal":false,"ETime":{"$regex":"^2026.12.2"}}},
    {"$addFields":{"TokenInt":{"$toInt":"26000"}}},
    {"$lookup":{"from":"LivePrice","localField":"TokenInt","foreignField":"_id","as":"LivePriceData"}},
    {"$unwind":"$LivePriceData"},
    {"$addFields":{"CPrice":"$LivePriceData.Price"}},
    {"$addFields":{"ExitPrice":{"$cond":{"if":{"$eq":["$Trade","Open"]},"then":"$CPrice","else":"$ExitPrice"}}}},
    {"$addFields":{"PnL":{"$cond":{"if":{"$eq":["$TradeType","BUY"]},"then":{"$multiply":[{"$subtract":["$ExitPrice","$EPrice"]},"$Quantity"]},"else":{"$multiply":[{"$subtract":["$EPrice","$ExitPrice"]},"$Quantity"]}}}}},
    {"$group":{"_id":null,"TotalPnL":{"$sum":"$PnL"}}},
    {"$addFields":{"allow_new_trade":{"$cond":{"if":{"$or":[{"$and":[{"$gte":["$TotalPnL",500]},{"$ne":[500,0]}]},{"$and":[{"$lte":["$TotalPnL",{"$multiply":[-1,300]}]},{"$ne":[300,0]}]}]},"then":false,"else":true}}}}])");
}

// Must use the same moduli as trade_row, or nothing matches. A script's rows are those with i
// equal to s modulo 200 and also a multiple of 97, one in 19,400: 5 or 6 of the 100,000 Single
// rows.
Document open_rows(int s) {
  return Document{{"DeleteSignal", false}, {"Username", "user" + std::to_string(s % 100)},
                  {"ScalpType", "Single"}, {"GroupN", "G" + std::to_string(s % 5)},
                  {"Trade", "Open"},       {"Symbol", kSymbols[s % 8]}};
}

core::mongo::FindOptions no_id() {
  core::mongo::FindOptions o;
  o.projection = Document{{"_id", int32_t{0}}};
  return o;
}

// This is the machine's wall clock, which is separate from the clock the server is started with.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Used as a running total: the load figures come from the difference between two readings.
double cpu_seconds(int pid) { return testing_support::process_cpu_seconds(pid); }

// A line of /proc/<pid>/status in MiB (VmRSS, VmHWM).
double status_mib(int pid, const std::string& key) { return testing_support::process_status_kib(pid, key) / 1024.0; }

}  // namespace

// Loads the data, starts the threads of the chosen parts, measures while they run, then stops and
// joins them before printing. The server, the pools and the load are declared before the threads
// that use them, so they are destroyed after them.
int main(int argc, char** argv) {
  CLI::App app{"docstore reference load"};
  double minutes = 1.0;
  int tick_collections = 1000, ticks_per_s = 5000;
  std::vector<std::string> extra;
  std::string parts = "scalp,option,pattern,charting,golden,ticks,liveprice";
  app.add_option("--parts", parts, "comma-separated parts of the load to run (to see what each costs)");
  app.add_option("--minutes", minutes, "length of the run (10 for the full reference load)");
  app.add_option("--tick-collections", tick_collections, "time-series collections the ticks go into");
  app.add_option("--ticks-per-second", ticks_per_s, "tick rate");
  app.add_option("--docstore-arg", extra, "extra docstore argument (repeatable)");
  CLI11_PARSE(app, argc, argv);
  core::log::set_thread_name("load-main");

  std::vector<std::string> args = {"--clock=start:2026-12-28T04:30:00Z"};  // 10:00 India time, the views' day
  args.insert(args.end(), extra.begin(), extra.end());
  testing_support::DocstoreServer server(testing_support::DocstoreServer::Options{{}, args});
  const int pid = server.pid();
  // Every program holds its own client pools.
  auto pool = [&] { return core::mongo::Client(server.uri() + "?maxPoolSize=64"); };
  // Each pool allows 64 connections, more than the largest group of threads sharing one (48 for
  // scalping), so threads needn't queue for a connection. The option is appended as the URI's
  // whole query, so uri() must not already contain one.
  core::mongo::Client setup = pool(), scalp = pool(), option = pool(), pattern = pool(), charting = pool(),
                      golden = pool(), feed_ticks = pool(), feed_prices = pool();
  Load load;
  auto on = [&](const char* part) {
    // The commas on both sides make a name match only as a whole entry. Spaces are not trimmed, so
    // "scalp, option" runs scalp alone, and unknown names are ignored.
    return ("," + parts + ",").find(std::string(",") + part + ",") != std::string::npos;
  };

  // ---- the data the passes read ----
  std::printf("setting up...\n");
  std::fflush(stdout);
  auto t0 = Clock::now();
  const int64_t today = now_ms();
  auto trade = setup.database("Trade");
  {
    std::vector<Document> docs;
    for (int i = 0; i < 5000; ++i)
      docs.push_back(
          Document{{"_id", int32_t{26000 + i}}, {"Price", 22500.5}, {"BidPrice", 22500.0}, {"AskPrice", 22501.0}});
    insert_all(load, trade.collection("LivePrice"), docs);
    docs.clear();
    for (int i = 0; i < 100000; ++i) docs.push_back(trade_row(i, "Single", today));
    insert_all(load, trade.collection("Single_BUYTradeReport"), docs);
    docs.clear();
    for (int i = 0; i < 20000; ++i) docs.push_back(trade_row(i, "Pattern", today));
    insert_all(load, trade.collection("PatternTradeReport"), docs);
    docs.clear();
    for (int i = 0; i < 100000; ++i) docs.push_back(contract_row(i));
    insert_all(load, trade.collection("Raroduviru_NFO"), docs);
    docs.clear();
  }
  {
    // The null sink discards what the view builder logs, keeping it out of the printed figures.
    auto quiet = std::make_shared<spdlog::logger>("load", std::make_shared<spdlog::sinks::null_sink_mt>());
    auto db = setup.database("Charting");
    load.bson_bytes += bench_data::load_charting(db);
    graph_lists::refresh_views(db, *quiet, graph_lists::build_pipelines());
  }
  {
    auto db = setup.database("Golden");
    load.bson_bytes += bench_data::load_golden(db, 100, bench_data::golden_december_day());
    // Takes the listing that run() writes; it is not printed.
    std::ostringstream listing;
    reversal_views::run(db, listing);
  }
  auto lived = setup.database("LiveD");
  // The index of a token is the slot the tick writers use. The vector is complete before any
  // thread starts and isn't changed after, so the writers read it without a lock.
  std::vector<std::string> tokens;
  for (int i = 0; i < tick_collections; ++i) {
    tokens.push_back(std::to_string(40000 + i));
    // Created explicitly because in MongoDB an insert into a missing collection creates an
    // ordinary one. The time and meta field names must match the tick documents built below.
    lived.create_collection(
        tokens.back(),
        Document{
            {"timeseries", Document{{"timeField", "timestamp"}, {"metaField", "tk"}, {"granularity", "seconds"}}}});
  }
  std::printf("set up in %.1f s: %.0f MB of BSON\n", ms_since(t0) / 1000, static_cast<double>(load.bson_bytes) / 1e6);
  // Reads each view whole, whichever parts are chosen. A count of 0 here would mean that the
  // latencies of that view say little.
  std::printf("view rows:");
  for (const auto& [db, view] :
       std::vector<std::pair<std::string, std::string>>{{"Charting", "ChartingTradesView"},
                                                        {"Charting", "ChartingTargetSLView"},
                                                        {"Charting", "ChartingPnlReport"},
                                                        {"Golden", reversal_views::kGoldenTradeView},
                                                        {"Golden", reversal_views::kExitView},
                                                        {"Golden", reversal_views::kControlView}})
    std::printf(" %s %zu", view.c_str(), setup.database(db).collection(view).find().size());
  std::printf("\n");
  std::fflush(stdout);

  // ---- the load ----
  std::vector<std::thread> threads;
  // The passes/s goals printed at the end, 2500, 1000, 500 and 5, are the script counts times the
  // five passes a second this period gives, and are typed in there by hand. Change them together.
  const auto period = std::chrono::milliseconds(200);  // 5 passes/s per script
  if (on("scalp")) {
    auto lp = scalp.database("Trade").collection("LivePrice");
    auto tr = scalp.database("Trade").collection("Single_BUYTradeReport");
    run_scripts(
        load, "scalp", 500, 48, period,
        [&load, lp, tr](int s) {
          // The product is reduced before the offset is added, so script 499 reads _id 26000 +
          // 3493 = 29493. The ids stay within the 5,000 rows loaded, and no two scripts share one.
          timed(load.point, [&] { lp.find(Document{{"_id", int32_t{26000 + s * 7 % 5000}}}, no_id()); });
          timed(load.find, [&] { tr.find(open_rows(s)); });
          timed(load.count, [&] { tr.count_documents(open_rows(s)); });
          timed(load.gate, [&] {
            tr.aggregate(gate_pipeline("user" + std::to_string(s % 100), "G" + std::to_string(s % 5), kSymbols[s % 8]));
          });
          // Counts passes attempted, as timed() absorbs failures; read it along with the error
          // counts.
          ++load.passes_scalp;
        },
        threads);
  }
  if (on("option")) {
    auto lp = option.database("Trade").collection("LivePrice");
    auto nfo = option.database("Trade").collection("Raroduviru_NFO");
    run_scripts(
        load, "option", 200, 24, period,
        [&load, lp, nfo](int s) {
          timed(load.point, [&] { lp.find(Document{{"_id", int32_t{26000 + s * 11 % 5000}}}, no_id()); });
          timed(load.contracts, [&] {
            char e[16];
            // The date has to be written exactly as contract_row writes it. Eight symbols by 28
            // days make 224 combinations, so each read returns 446 or 447 of the 100,000 rows.
            std::snprintf(e, sizeof e, "2027-01-%02d", 1 + s % 28);
            nfo.find(Document{{"Symbol", kSymbols[s % 8]}, {"Expiry Date", e}}, no_id());
          });
          ++load.passes_option;
        },
        threads);
  }
  if (on("pattern")) {
    auto lp = pattern.database("Trade").collection("LivePrice");
    auto tr = pattern.database("Trade").collection("PatternTradeReport");
    run_scripts(
        load, "pattern", 100, 12, period,
        [&load, lp, tr](int s) {
          timed(load.point, [&] { lp.find(Document{{"_id", int32_t{26000 + s * 13 % 5000}}}, no_id()); });
          Document f = open_rows(s);
          // The rows in PatternTradeReport were made with this type, so the "Single" from
          // open_rows would match none of them. With 20,000 rows, a script finds one or two.
          f.set("ScalpType", "Pattern");
          timed(load.find, [&] { tr.find(f); });
          timed(load.count, [&] { tr.count_documents(f); });
          ++load.passes_pattern;
        },
        threads);
  }
  if (on("charting")) {
    // A pass of the charting executor: the whole trades view (its log copy), the trades view again
    // with the signal projection, the open trades due for exit, the day's P&L per user.
    core::mongo::FindOptions signal_rows;
    // MongoDB allows _id to be excluded alongside included fields, the one exception to its rule
    // against mixing the two.
    signal_rows.projection = Document{{"_id", int32_t{0}}};
    for (const char* f :
         {"Username",   "Segment",   "TSymbol",     "Token",        "CPrice",    "Target",     "SL",
          "Lot",        "TType",     "Chartid",     "StrategyTag",  "Planname",  "Exchange",   "DayExittime",
          "Status",     "MaxProfit", "MaxLoss",     "PaperPnL",     "LivePnL",   "DataSource", "ExitDay",
          "Expirydate", "TradeOpen", "PerdayTrade", "RunningTrade", "TradeCount"})
      signal_rows.projection->append(f, int32_t{1});
    // CTime is the server's time of day in India as zero-padded HH:MM:SS, so comparing it with
    // DayExittime as text gives time order. The pipeline is parsed once, yet $$NOW is evaluated
    // afresh on each run. Inside $expr a missing Greter does not equal null, so the first branch
    // needs the field to be present and null.
    const Array due = pipeline(R"([
      {"$addFields":{"CTime":{"$dateToString":{"format":"%H:%M:%S","date":"$$NOW","timezone":"Asia/Kolkata"}}}},
      {"$match":{"$or":[{"$and":[{"$expr":{"$gte":["$CTime","$DayExittime"]}},{"$expr":{"$eq":["$Greter",null]}}]},
                        {"$expr":{"$in":["$Greter",["Target","SL"]]}},
                        {"ManuallyExit":true}]}},
      {"$project":{"_id":0}}])");
    // With a single script on one thread the four reads never overlap; when they take over 200 ms
    // together, passes follow each other without a pause.
    run_scripts(
        load, "charting", 1, 1, period,
        [&load, db = charting.database("Charting"), signal_rows, due](int) {
          auto trades = db.collection("ChartingTradesView");
          timed(load.charting_log, [&] { trades.find(); });
          // In a find filter, unlike in $expr, null also matches rows that lack the field.
          timed(load.charting_signals, [&] { trades.find(Document{{"ExitTimeValid", nullptr}}, signal_rows); });
          timed(load.charting_exits, [&] { db.collection("ChartingTargetSLView").aggregate(due); });
          timed(load.charting_pnl, [&] { db.collection("ChartingPnlReport").find({}, no_id()); });
          ++load.passes_charting;
        },
        threads);
  }
  // Has no timetable, so its rate is simply what the server can deliver to one client. The stop
  // flag is checked between cycles, so the final join may wait for all three reads.
  if (on("golden"))
    threads.emplace_back([&load, db = golden.database("Golden")] {
      core::log::set_thread_name("golden");
      while (!load.stop) {  // a cycle of the Golden executor: its three views whole, back to back
        timed(load.golden_entry, [&] { db.collection(reversal_views::kGoldenTradeView).find(); });
        timed(load.golden_exit, [&] { db.collection(reversal_views::kExitView).find(); });
        timed(load.golden_control, [&] { db.collection(reversal_views::kControlView).find(); });
        ++load.passes_golden;
      }
    });
  // Ticks: flushes every 0.5 s, one insert_many per token, by 8 writers, acknowledged without
  // the journal sync as the feed asks.
  const int kTickWriters = 8;
  // Measured once so that the writers needn't encode every tick a second time. It holds because
  // all fields are of fixed width except tk, and the tokens have five digits as long as there are
  // at most 60,000 collections.
  const int64_t tick_bytes = encoded_size(Document{{"_id", core::ObjectId{}},
                                                   {"tk", "40000"},
                                                   {"lp", 22500.5},
                                                   {"v", int32_t{75}},
                                                   {"bp1", 22500.0},
                                                   {"sp1", 22501.0},
                                                   {"timestamp", core::DateTime{today}}});
  for (int w = 0; w < kTickWriters && on("ticks"); ++w)
    threads.emplace_back([&, w] {
      core::log::set_thread_name("ticks-" + std::to_string(w));
      auto db = feed_ticks.database("LiveD");
      // Seeding with the writer's number makes the choice of tokens repeat from run to run.
      std::mt19937 rng(static_cast<unsigned>(w));
      auto next = Clock::now();
      int64_t seq = 0;
      while (sleep_until(load, next)) {
        next += std::chrono::milliseconds(500);
        std::map<int, std::vector<Document>> batch;  // token slot -> its ticks of this flush
        // Integer division drops the remainder: 5,000 a second gives 312 ticks per writer and
        // flush, or 4,992 a second over all eight writers.
        int n = ticks_per_s / 2 / kTickWriters;
        // Needs at least 8 tick collections, as the upper bound must not fall below 0. The count
        // should be a multiple of 8: with 1,003, slots 1,000 to 1,002 get no ticks.
        std::uniform_int_distribution<int> pick(0, tick_collections / kTickWriters - 1);
        for (int i = 0; i < n; ++i) {
          // Each writer owns every eighth slot, so no two write to the same collection: writer 3
          // with pick 2 gets slot 19, token 40019.
          int slot = w + kTickWriters * pick(rng);
          batch[slot].push_back(Document{{"tk", tokens[static_cast<size_t>(slot)]},
                                         {"lp", 22500.0 + static_cast<double>(seq % 400) / 4},
                                         {"v", int32_t{75}},
                                         {"bp1", 22500.0},
                                         {"sp1", 22501.0},
                                         {"timestamp", core::DateTime{now_ms()}}});
          ++seq;
        }
        // By default 312 ticks fall on 125 slots, so a flush is over a hundred small inserts of
        // two or three ticks on average, made one after another.
        for (auto& [slot, docs] : batch) {
          auto coll = db.collection(tokens[static_cast<size_t>(slot)]).with_journal(false);
          timed(load.tick_insert, [&] { coll.insert_many(docs, false); });
          load.bson_bytes += tick_bytes * static_cast<int64_t>(docs.size());
        }
      }
    });
  // LivePrice: unordered upsert bulks of up to 2,000 statements every 0.5 s, j:false.
  if (on("liveprice"))
    threads.emplace_back([&] {
      core::log::set_thread_name("liveprice");
      auto lp = feed_prices.database("Trade").collection("LivePrice").with_journal(false);
      auto next = Clock::now();
      int round = 0;
      while (sleep_until(load, next)) {
        next += std::chrono::milliseconds(500);
        auto bulk = lp.bulk(false);
        for (int k = 0; k < 2000; ++k) {
          // The price moves with the round so that the updates change something: _id 26000 gets
          // 22500.00 in round 0 and 22565.50 when it comes up again in round 2.
          double p = 22500.0 + static_cast<double>((round * 31 + k) % 400) / 4;
          // Each round carries on where the last one stopped: round 0 covers 26000 to 27999, round
          // 1 goes to 29999, and round 2 wraps round to 26999. All these ids were loaded at setup,
          // so the upserts update rows and add no data to bson_bytes.
          bulk.update_one(Document{{"_id", int32_t{26000 + (round * 2000 + k) % 5000}}},
                          Document{{"$set", Document{{"Price", p}, {"BidPrice", p - 0.5}, {"AskPrice", p + 0.5}}}},
                          true);
        }
        // Only sending the bulk is timed; building its 2,000 statements is not.
        timed(load.liveprice_bulk, [&] { bulk.execute(); });
        ++round;
      }
    });

  const auto run_start = Clock::now();
  // Taken after setup so that loading data and building views don't count towards the cores used.
  const double cpu0 = cpu_seconds(pid);
  const double self0 = cpu_seconds(static_cast<int>(::getpid()));
  const double run_ms = minutes * 60000;
  // The length is checked after each 10 s sleep, so a run is rounded up: 0.25 minutes lasts 20 s.
  // Rates use the measured time instead of the requested one.
  while (ms_since(run_start) < run_ms) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    double el = ms_since(run_start) / 1000;
    std::printf(
        "  %4.0f s: %.0f scalping, %.0f option, %.0f pattern, %.1f charting, %.1f Golden passes/s; docstore %.2f cores "
        "(clients %.2f); RSS %.0f MiB\n",
        el, static_cast<double>(load.passes_scalp) / el, static_cast<double>(load.passes_option) / el,
        static_cast<double>(load.passes_pattern) / el, static_cast<double>(load.passes_charting) / el,
        static_cast<double>(load.passes_golden) / el, (cpu_seconds(pid) - cpu0) / el,
        (cpu_seconds(static_cast<int>(::getpid())) - self0) / el, status_mib(pid, "VmRSS"));
    std::fflush(stdout);
  }
  const double cpu1 = cpu_seconds(pid);
  const double elapsed_s = ms_since(run_start) / 1000;
  // Read before the stop flag is set, while the clients are still connected and working.
  const double rss = status_mib(pid, "VmRSS"), hwm = status_mib(pid, "VmHWM");
  load.stop = true;
  // Once all threads are joined the samples are final.
  for (auto& t : threads) t.join();

  auto line = [](const char* what, Samples& s) {
    auto f = s.figures();
    std::printf("  %-34s n %8zu  p50 %7.2f ms  p99 %7.2f ms  max %8.2f ms  errors %ld\n", what, f.n, f.p50, f.p99,
                f.max, f.errors);
    return f;
  };
  std::printf("P18 reference load, %.1f min\n", elapsed_s / 60);
  auto pr = line("point reads (LivePrice by _id)", load.point);
  auto ti = line("tick insert_many (j:false)", load.tick_insert);
  auto lb = line("LivePrice upsert bulks (j:false)", load.liveprice_bulk);
  line("trade-report finds", load.find);
  line("counts", load.count);
  line("gate aggregations", load.gate);
  line("contract-row reads", load.contracts);
  line("ChartingTradesView (whole)", load.charting_log);
  line("ChartingTradesView (signal rows)", load.charting_signals);
  line("ChartingTargetSLView (due exits)", load.charting_exits);
  line("ChartingPnlReport", load.charting_pnl);
  line("GoldenTradeView", load.golden_entry);
  line("TGSL_ExitViewGolden", load.golden_exit);
  line("Exit_DSCont_Sq_Off", load.golden_control);
  std::printf(
      "  passes/s: scalping %.0f (of 2500), option %.0f (of 1000), pattern %.0f (of 500), charting %.1f (of 5), Golden "
      "%.1f\n",
      static_cast<double>(load.passes_scalp) / elapsed_s, static_cast<double>(load.passes_option) / elapsed_s,
      static_cast<double>(load.passes_pattern) / elapsed_s, static_cast<double>(load.passes_charting) / elapsed_s,
      static_cast<double>(load.passes_golden) / elapsed_s);
  // Average over the run: 240 CPU seconds in 60 s make 4 cores.
  const double cores = (cpu1 - cpu0) / elapsed_s;
  const double bson_mib = static_cast<double>(load.bson_bytes) / (1024.0 * 1024.0);
  // For 400 MiB of BSON the limit is 1.25 * 400 + 1024 = 1524 MiB; it is the peak that is held
  // against it, not the last reading.
  const double bound = 1.25 * bson_mib + 1024;
  // A part left out through --parts has a p99 of 0 and so counts as within the limit.
  bool ok_lat = pr.p99 <= 50 && ti.p99 <= 50 && lb.p99 <= 50;
  std::printf("P18  point-read p99 %.2f ms, insert p99 %.2f ms (LivePrice bulk %.2f ms)   target <=50 ms  %s\n", pr.p99,
              ti.p99, lb.p99, ok_lat ? "met" : "MISSED");
  std::printf("P18  docstore CPU %.2f cores                                 target <=4      %s\n", cores,
              cores <= 4 ? "met" : "MISSED");
  std::printf(
      "P18  docstore RSS %.0f MiB (peak %.0f) for %.0f MiB of BSON       target <=%.0f MiB (1.25x + 1 GiB)  %s\n", rss,
      hwm, bson_mib, bound, hwm <= bound ? "met" : "MISSED");
  // The exit status is 0 even when a target is missed, so a calling script has to read the printed
  // verdicts.
  return 0;
}
