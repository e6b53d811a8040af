// docstore benchmarks: point reads, inserts, the driver benchmark tasks, bulk loads and upserts,
// latency isolation, counts, the gate aggregation and a large find, against redis-server driven the same way (hiredis,
// same threads and connections, no pipelining). Prints one line per task with its target.
#include <sys/mman.h>
#include <bson/bson.h>
#include <unistd.h>
#include <hiredis/hiredis.h>
#include <mongoc/mongoc.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/testing.h"

using Clock = std::chrono::steady_clock;
using testing_support::DocstoreServer;
using testing_support::Process;
using testing_support::TempDir;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The caller owns the result and frees it with bson_destroy. Bad JSON ends the program with status
// 2, which keeps it apart from the status 1 that --enforce gives for missed targets.
bson_t* json(const std::string& j) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(j.data()), static_cast<ssize_t>(j.size()), &err);
  if (!b) {
    std::fprintf(stderr, "bad JSON: %s\n", err.message);
    std::exit(2);
  }
  return b;
}

// A file that cannot be opened yields an empty string, with no message from here.
std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A mongoc_client_t must not be used by two threads at once, so the threaded tasks call this once
// per thread. The caller destroys the client, after the collections taken from it.
mongoc_client_t* client(const std::string& uri) {
  mongoc_client_t* c = mongoc_client_new(uri.c_str());
  mongoc_client_set_error_api(c, MONGOC_ERROR_API_VERSION_2);
  return c;
}

// The result of one run_timed() call. p99_us stays 0 when no operation was timed.
struct Rate {
  double ops_per_s = 0;
  double p99_us = 0;
};

// Runs f(thread, i) from `threads` threads for about `secs` seconds.
Rate run_timed(int threads, double secs, const std::function<void(int)>& setup,
               const std::function<void(int, long)>& op) {
  // One list of latencies per thread: a thread appends to its own list without a lock, and the
  // lists are merged after the join.
  std::vector<std::vector<double>> lat(static_cast<size_t>(threads));
  std::atomic<long> total{0};
  std::vector<std::thread> ts;
  // Setup runs here on the calling thread, one index after another and before the clock starts, so
  // what it does is not part of the rate.
  for (int t = 0; t < threads; ++t) setup(t);
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      long i = 0;
      // The time is checked before each operation, so one begun just before the deadline still
      // finishes and is counted. The elapsed time is taken after the join for that reason and can
      // be a little over `secs`.
      while (seconds_since(start) < secs) {
        auto a = Clock::now();
        op(t, i++);
        lat[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
      }
      // Each thread adds its count once at its end, so the threads do not contend for the shared
      // counter while they are being timed.
      total += i;
    });
  for (auto& t : ts) t.join();
  double el = seconds_since(start);
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Rate r;
  r.ops_per_s = static_cast<double>(total) / el;
  // The index is rounded down: with 1,000 samples 0.99 * 999 = 989.01, so the 990th smallest
  // latency is taken.
  r.p99_us = all.empty() ? 0 : all[static_cast<size_t>(0.99 * static_cast<double>(all.size() - 1))];
  return r;
}

// A redis-server of its own on a free port, with its files in a temporary directory. Members are
// destroyed in reverse order, so proc goes before the directory that its log and data lie in.
// `port` has to be set before the constructor body uses it.
struct Redis {
  TempDir dir;
  int port = testing_support::free_port();
  Process proc;
  explicit Redis(bool fsync_always) {
    std::vector<std::string> argv = {
        "redis-server", "--port",           std::to_string(port), "--bind", "127.0.0.1", "--save", "",
        "--dir",        dir.path().string()};
    // With appendfsync always, redis syncs its log before it answers a write, which makes it the
    // counterpart of a docstore at default durability. Without it nothing is appended to a log.
    if (fsync_always) {
      argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
    } else {
      argv.insert(argv.end(), {"--appendonly", "no"});
    }
    proc = Process(argv, {}, dir.path() / "redis.log");
    // The constructor waits for the port, so connect() can be called as soon as the object exists.
    testing_support::wait_for_port(port);
  }
  // Opens a new connection at each call; the caller releases it with redisFree. Each benchmark
  // thread takes its own, as a redisContext must not be shared between threads.
  redisContext* connect() const { return redisConnect("127.0.0.1", port); }
};

// Raised by report() for each missed target and read at the end of main() for the summary and the
// exit status. It is a plain int because main's thread does all the reporting.
int failures = 0;

// `met` is worked out by the caller, and the target text is printed as given, so the two must be
// changed together. The flush shows each result as soon as its task is done, even when stdout is a
// pipe.
void report(const char* id, const std::string& what, const std::string& figure, bool met, const std::string& target) {
  std::printf("%-4s %-64s %-36s target %-24s %s\n", id, what.c_str(), figure.c_str(), target.c_str(),
              met ? "met" : "MISSED");
  std::fflush(stdout);
  if (!met) ++failures;
}

// Takes doubles only, so whole numbers are cast by the caller and printed with %.0f; a %d in the
// format would be undefined behaviour. Arguments the format does not use are ignored. Longer texts
// are joined from two calls, as there are three figures at most, and a result is cut at 159
// characters.
std::string fmt(const char* f, double a, double b = 0, double c = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a, b, c);
  return buf;
}

// Median, smallest and largest of a set of figures, for tasks repeated a few times.
struct Spread {
  // All three are in the unit of the figures passed to spread(): seconds, milliseconds or MB/s,
  // depending on the task.
  double median = 0, lo = 0, hi = 0;
};
// Sorts a copy, so the caller's list keeps its order. For an even count the upper of the two
// middle figures is the median: of 10 figures, the sixth smallest. An empty list gives zeros.
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

// For setup commands whose reply is not needed. A failure is printed with the first 60 characters
// of the command, and the benchmark goes on.
void command(mongoc_client_t* c, const char* db, const std::string& j) {
  bson_t* cmd = json(j);
  bson_error_t err;
  if (!mongoc_client_command_simple(c, db, cmd, nullptr, nullptr, &err))
    std::fprintf(stderr, "%s: %s\n", j.substr(0, 60).c_str(), err.message);
  bson_destroy(cmd);
}

void drop(mongoc_collection_t* coll) {
  bson_error_t err;
  mongoc_collection_drop(coll, &err);  // "ns not found" on a fresh name is fine
}

// One bulk of update-one upserts {filter: {$set: update}}; false (and a message) on any error.
bool upsert_bulk(mongoc_collection_t* coll, bool ordered, const std::vector<std::pair<bson_t*, bson_t*>>& ops,
                 const mongoc_write_concern_t* wc = nullptr) {
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "ordered", ordered);
  // The write concern has to be in the options before the bulk is created from them. Without one
  // the bulk uses the default of the collection handle. The const_cast is there because the
  // driver's function takes a non-const pointer.
  if (wc) mongoc_write_concern_append(const_cast<mongoc_write_concern_t*>(wc), &opts);
  mongoc_bulk_operation_t* b = mongoc_collection_create_bulk_operation_with_opts(coll, &opts);
  bson_t uopts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&uopts, "upsert", true);
  bson_error_t err;
  bool ok = true;
  // The bulk is given the filters and updates but does not take them over; the caller frees them
  // with free_ops(). If the driver refuses an operation, the loop stops and nothing is sent,
  // because execute is skipped when ok is false.
  for (const auto& [f, u] : ops)
    if (!mongoc_bulk_operation_update_one_with_opts(b, f, u, &uopts, &err)) {
      std::fprintf(stderr, "bulk op: %s\n", err.message);
      ok = false;
      break;
    }
  bson_t reply;
  if (ok && !mongoc_bulk_operation_execute(b, &reply, &err)) {
    std::fprintf(stderr, "bulk: %s\n", err.message);
    ok = false;
  }
  if (ok) bson_destroy(&reply);
  mongoc_bulk_operation_destroy(b);
  bson_destroy(&uopts);
  bson_destroy(&opts);
  return ok;
}

// Destroys both documents of each pair and empties the list, so the caller can fill the same
// vector again for the next bulk.
void free_ops(std::vector<std::pair<bson_t*, bson_t*>>& ops) {
  for (auto& [f, u] : ops) {
    bson_destroy(f);
    bson_destroy(u);
  }
  ops.clear();
}

// A contract-master row as the feed stores it: the master file's twelve columns, all text.
bson_t* contract_row(int i) {
  // Row i is the same at each run. For i = 9 the symbol is BANKNIFTY, the day 1 + 1 = 2, the
  // strike 10000 + 9 * 50 = 10450 and the trading symbol BANKNIFTY02JAN27C10450, with option type
  // CE, lot size 50 and token 35010. The token is what tells all rows apart, since symbol, day and
  // strike repeat.
  static const char* kSym[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "RELIANCE", "TCS", "INFY", "SBIN"};
  const char* sym = kSym[i % 8];
  char token[16], strike[24], tsym[64], expiry[16], lot[8];
  int day = 1 + (i / 8) % 28;
  std::snprintf(token, sizeof token, "%d", 35001 + i);
  std::snprintf(strike, sizeof strike, "%d.0", 10000 + (i % 400) * 50);
  std::snprintf(tsym, sizeof tsym, "%s%02dJAN27%c%d", sym, day, i % 2 ? 'C' : 'P', 10000 + (i % 400) * 50);
  std::snprintf(expiry, sizeof expiry, "2027-01-%02d", day);
  std::snprintf(lot, sizeof lot, "%d", 25 * (1 + i % 4));
  // BCON_NEW copies the strings into the document, so the buffers on the stack may go when the
  // function returns. The caller owns the document.
  return BCON_NEW("Exch", BCON_UTF8("NFO"), "Exchange Segment", BCON_UTF8("nse_fo"), "Symbol", BCON_UTF8(sym), "Token",
                  BCON_UTF8(token), "Instrument Type", BCON_UTF8("OPTIDX"), "Option Type",
                  BCON_UTF8(i % 2 ? "CE" : "PE"), "Strike Price", BCON_UTF8(strike), "Instrument Name", BCON_UTF8(sym),
                  "Trading Symbol", BCON_UTF8(tsym), "Expiry Date", BCON_UTF8(expiry), "Lot Size", BCON_UTF8(lot),
                  "Tick Size", BCON_UTF8("0.05"));
}

// A Fyers symbol document: seventeen fields, upserted by symbol.
bson_t* symbol_doc(int i, int64_t now_ms) {
  // The symbol depends on i alone and is the upsert key. now_ms goes into lastUpdated and nowhere
  // else, so writing the same i with a later time changes that one field.
  char symbol[48], fy[24], ex[16], desc[64];
  std::snprintf(symbol, sizeof symbol, "NSE:NIFTY27JAN%dCE", 10000 + i);
  std::snprintf(fy, sizeof fy, "1011270128%06d", i);
  std::snprintf(ex, sizeof ex, "%d", 40000 + i);
  std::snprintf(desc, sizeof desc, "NIFTY 28 Jan 27 %d CE", 10000 + i);
  // symbol + 4 skips the "NSE:" prefix: for i = 5 the symbol is NSE:NIFTY27JAN10005CE and the
  // short name NIFTY27JAN10005CE.
  return BCON_NEW("symbol", BCON_UTF8(symbol), "fyToken", BCON_UTF8(fy), "exToken", BCON_INT32(40000 + i), "exchange",
                  BCON_INT32(10), "segment", BCON_INT32(11), "instrument", BCON_INT32(14), "underlying",
                  BCON_UTF8("NIFTY"), "expiryDate", BCON_UTF8("1801389600"), "strikePrice", BCON_DOUBLE(10000.0 + i),
                  "optionType", BCON_UTF8("CE"), "lotSize", BCON_INT32(75), "tickSize", BCON_DOUBLE(0.05), "shortName",
                  BCON_UTF8(symbol + 4), "symbolDesc", BCON_UTF8(desc), "currency", BCON_UTF8("INR"), "source",
                  BCON_UTF8("NSE_Equity_Derivatives"), "lastUpdated", BCON_DATE_TIME(now_ms));
}

// find by _id on a LivePrice-like collection, the way the engines read a price.
void point_read(mongoc_collection_t* coll, int32_t id) {
  bson_t* f = BCON_NEW("_id", BCON_INT32(id));
  // With a limit of 1 and singleBatch, the reply carries the whole result and the server keeps no
  // cursor open, so a read costs one round trip.
  bson_t* o =
      BCON_NEW("projection", "{", "_id", BCON_INT32(0), "}", "limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, f, o, nullptr);
  const bson_t* d;
  // The driver sends the find at the first call of next, so the loop is what does the read. The
  // document belongs to the cursor and is not freed here.
  while (mongoc_cursor_next(cur, &d)) {
  }
  mongoc_cursor_destroy(cur);
  bson_destroy(f);
  bson_destroy(o);
}

// utime + stime of a process in milliseconds (a figure the machine's other load disturbs less).
double cpu_ms(int pid) { return testing_support::process_cpu_seconds(pid) * 1000.0; }

// Reads the cursor to its end and destroys it, so a caller can pass in a fresh cursor and forget
// it. The BSON lengths are added to *bytes, which the caller must have set to 0. After an error
// the count covers the documents received until then, which is why P8 also compares it with the
// number expected.
long drain(mongoc_cursor_t* cur, size_t* bytes = nullptr) {
  const bson_t* d;
  long n = 0;
  while (mongoc_cursor_next(cur, &d)) {
    ++n;
    if (bytes) *bytes += d->len;
  }
  bson_error_t err;
  if (mongoc_cursor_error(cur, &err)) std::fprintf(stderr, "cursor: %s\n", err.message);
  mongoc_cursor_destroy(cur);
  return n;
}

}  // namespace

// The tasks run in the order written, and most share the servers `fast` and `redis`. Tasks that
// measure default durability start a docstore of their own. Collections on `fast` outlive their
// block unless it drops them, so a new task needs a name of its own; LivePrice is shared on
// purpose by P1/P2 and the gate aggregation of P13.
int main(int argc, char** argv) {
  CLI::App app{"docstore benchmarks"};
  double secs = 2.0;
  bool enforce = false;
  std::string only;
  std::vector<std::string> extra;
  app.add_option("--docstore-arg", extra, "extra docstore argument (repeatable)");
  app.add_option("--seconds", secs, "duration of each timed task");
  app.add_flag("--enforce", enforce, "exit non-zero when a result is over 20 % worse than its target");
  app.add_option("--only", only, "comma-separated task ids (P1,P3,...; MEM only when named)");
  double mem_mb = 600;
  app.add_option("--mem-mb", mem_mb, "MB of BSON the MEM task loads");
  CLI11_PARSE(app, argc, argv);
  // The commas added on both sides make the match exact: P1 is not found in ",P10,". The list must
  // hold no spaces, since "P1, P3" contains ", P3," and not ",P3,".
  auto want = [&](const char* id) {
    return only.empty() || ("," + only + ",").find(std::string(",") + id + ",") != std::string::npos;
  };
  // No counters file left in /dev/shm: off, and its name removed where the library made
  // it as it was loaded.
  setenv("MONGOC_DISABLE_SHM", "1", 0);
  // Has to run before the first client is made; its counterpart mongoc_cleanup() comes after the
  // last client is destroyed.
  mongoc_init();
  shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
  std::string data = std::string(CORVANE_SHARED_DIR) + "/conformance/benchmark-data/";
  // Used by P2, P3 and P4, whose printed descriptions say 16 in plain text.
  const int kThreads = 16;

  // The extra arguments follow --sync=never and reach `fast` and the MEM server. The servers that
  // tasks create without options run on defaults and do not get them.
  std::vector<std::string> fast_args = {"--sync=never"};
  fast_args.insert(fast_args.end(), extra.begin(), extra.end());
  // Both shared servers are started whatever --only names, and live until main() returns.
  DocstoreServer fast(DocstoreServer::Options{{}, fast_args});
  Redis redis(false);
  std::string uri = fast.uri();

  // ---- P1/P2: LivePrice point reads --------------------------------------------------------------
  if (want("P1") || want("P2")) {
    mongoc_client_t* c = client(uri);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "LivePrice");
    // The ids run from 26000 to 30999. Redis gets the same range below, so that both sides look up
    // keys that exist.
    for (int i = 0; i < 5000; ++i) {
      bson_t* d = BCON_NEW("_id", BCON_INT32(26000 + i), "Price", BCON_DOUBLE(22500.5 + i), "BidPrice",
                           BCON_DOUBLE(22500.0), "AskPrice", BCON_DOUBLE(22501.0));
      mongoc_collection_insert_one(coll, d, nullptr, nullptr, nullptr);
      bson_destroy(d);
    }
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(c);
    redisContext* rc = redis.connect();
    for (int i = 0; i < 5000; ++i) {
      // redisCommand splits its format at spaces, so the JSON text must have none to be stored as
      // one value.
      auto* r = static_cast<redisReply*>(redisCommand(rc, "SET LivePrice:%d {\"Price\":22500.5}", 26000 + i));
      freeReplyObject(r);
    }
    redisFree(rc);
    // One body serves both tasks: a single thread is P1, and kThreads is P2. The documents loaded
    // above are shared by the two.
    for (int threads : {1, kThreads}) {
      const char* id = threads == 1 ? "P1" : "P2";
      if (!want(id)) continue;
      // Slot t is filled by setup and then used by thread t alone, so the handles need no lock.
      std::vector<mongoc_client_t*> cs(static_cast<size_t>(threads));
      std::vector<mongoc_collection_t*> cols(static_cast<size_t>(threads));
      Rate ds = run_timed(
          threads, secs,
          [&](int t) {
            cs[static_cast<size_t>(t)] = client(uri);
            cols[static_cast<size_t>(t)] =
                mongoc_client_get_collection(cs[static_cast<size_t>(t)], "bench", "LivePrice");
          },
          [&](int t, long i) {
            // Each thread walks through the 5,000 ids in order and starts again at 26000, so a
            // lookup finds a document however long the run lasts.
            bson_t* f = BCON_NEW("_id", BCON_INT32(26000 + static_cast<int32_t>(i % 5000)));
            bson_t* o = BCON_NEW("projection", "{", "_id", BCON_INT32(0), "}", "limit", BCON_INT64(1), "singleBatch",
                                 BCON_BOOL(true));
            mongoc_cursor_t* cur = mongoc_collection_find_with_opts(cols[static_cast<size_t>(t)], f, o, nullptr);
            const bson_t* d;
            while (mongoc_cursor_next(cur, &d)) {
            }
            mongoc_cursor_destroy(cur);
            bson_destroy(f);
            bson_destroy(o);
          });
      // run_timed() has joined its threads by now, so nothing uses the handles any more. A
      // collection is destroyed before the client it came from.
      for (int t = 0; t < threads; ++t) {
        mongoc_collection_destroy(cols[static_cast<size_t>(t)]);
        mongoc_client_destroy(cs[static_cast<size_t>(t)]);
      }
      std::vector<redisContext*> rcs(static_cast<size_t>(threads));
      Rate rd = run_timed(
          threads, secs, [&](int t) { rcs[static_cast<size_t>(t)] = redis.connect(); },
          [&](int t, long i) {
            // A blocking call, one command and one reply, so redis too pays a full round trip per
            // read. The key sequence is the same as for the docstore.
            auto* r = static_cast<redisReply*>(
                redisCommand(rcs[static_cast<size_t>(t)], "GET LivePrice:%d", 26000 + static_cast<int>(i % 5000)));
            freeReplyObject(r);
          });
      for (auto* r : rcs) redisFree(r);
      // Here and in the tasks below, "met" allows 20 % beyond the printed target: a ratio of 0.30
      // passes from 0.24, one of 0.50 from 0.40, and a p99 of 250 us up to 300 us. The factor is
      // 0.8 where higher is better and 1.2 where lower is better.
      double ratio = ds.ops_per_s / rd.ops_per_s;
      if (threads == 1)
        report(id, "find by _id, 1 thread (p99)",
               fmt("%.0f/s p99 %.0f us (redis %.0f/s)", ds.ops_per_s, ds.p99_us, rd.ops_per_s),
               ratio >= 0.30 * 0.8 && ds.p99_us <= 250 * 1.2, fmt(">=0.30x, p99<=250us: %.2fx", ratio));
      else
        report(id, "find by _id, 16 threads", fmt("%.0f/s (redis %.0f/s)", ds.ops_per_s, rd.ops_per_s),
               ratio >= 0.50 * 0.8, fmt(">=0.50x: %.2fx", ratio));
    }
  }

  // ---- P3/P4: insertOne of 275 bytes, 16 threads -------------------------------------------------
  std::string small = read_file(data + "small_doc.json");
  // P3 and P4 are the same load at two durabilities: P3 goes to the shared server with
  // --sync=never, P4 to a docstore started with its defaults.
  for (const char* id : {"P3", "P4"}) {
    if (!want(id)) continue;
    bool durable = std::string(id) == "P4";
    // Held by pointer so that the second server exists for P4 only. It is declared before the
    // clients are made and goes at the end of the iteration, after they are destroyed.
    std::unique_ptr<DocstoreServer> dur;
    std::string u = uri;
    if (durable) {
      dur = std::make_unique<DocstoreServer>();
      u = dur->uri();
    }
    std::vector<mongoc_client_t*> cs(kThreads);
    std::vector<mongoc_collection_t*> cols(kThreads);
    // The threads share this one document, which the driver only reads. The data file must hold no
    // _id: the driver then gives each insert a new one, whereas a fixed _id would make each insert
    // after the first a duplicate.
    bson_t* tmpl = json(small);
    Rate ds = run_timed(
        kThreads, secs,
        [&](int t) {
          cs[static_cast<size_t>(t)] = client(u);
          // The task id serves as the collection name, so P3 and P4 write to collections named
          // after them.
          cols[static_cast<size_t>(t)] = mongoc_client_get_collection(cs[static_cast<size_t>(t)], "bench", id);
        },
        [&](int t, long) {
          mongoc_collection_insert_one(cols[static_cast<size_t>(t)], tmpl, nullptr, nullptr, nullptr);
        });
    for (int t = 0; t < kThreads; ++t) {
      mongoc_collection_destroy(cols[static_cast<size_t>(t)]);
      mongoc_client_destroy(cs[static_cast<size_t>(t)]);
    }
    bson_destroy(tmpl);
    // A fresh redis for each pass, with its sync setting matched to the docstore's, so that the
    // ratio compares like with like.
    Redis r2(durable);
    std::vector<redisContext*> rcs(kThreads);
    Rate rd = run_timed(
        kThreads, secs, [&](int t) { rcs[static_cast<size_t>(t)] = r2.connect(); },
        [&](int t, long i) {
          // Thread and counter together make each key new, so redis adds keys as the docstore adds
          // documents. %b takes a pointer and a size_t length, and so passes the text whole
          // whatever bytes it holds.
          auto* r = static_cast<redisReply*>(
              redisCommand(rcs[static_cast<size_t>(t)], "SET k:%d:%ld %b", t, i, small.data(), small.size()));
          freeReplyObject(r);
        });
    for (auto* r : rcs) redisFree(r);
    double ratio = ds.ops_per_s / rd.ops_per_s;
    double target = durable ? 0.50 : 0.40;
    report(id,
           durable ? "insertOne 275 B, 16 threads, default durability" : "insertOne 275 B, 16 threads, --sync=never",
           fmt("%.0f/s (redis %.0f/s)", ds.ops_per_s, rd.ops_per_s), ratio >= target * 0.8,
           fmt(">=%.2fx: %.2fx", target, ratio));
  }

  // ---- P5: find one by ID (tweet.json x 10,000) --------------------------------------------------
  if (want("P5")) {
    std::string tweet = read_file(data + "tweet.json");
    mongoc_client_t* c = client(uri);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "tweets");
    bson_t* t = json(tweet);
    for (int i = 0; i < 10000; ++i) {
      // The _id is written first and the tweet's fields are appended after it. The numbers 0 to
      // 9,999 let the loop below find each document by its key.
      bson_t d;
      bson_init(&d);
      BSON_APPEND_INT32(&d, "_id", i);
      bson_concat(&d, t);
      mongoc_collection_insert_one(coll, &d, nullptr, nullptr, nullptr);
      bson_destroy(&d);
    }
    // Counts the BSON of the documents returned. The rate is in millions of bytes: 10,000
    // documents of 1,500 bytes in one second would be 15 MB/s.
    size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < 10000; ++i) {
      bson_t* f = BCON_NEW("_id", BCON_INT32(i));
      // Neither projection nor limit here, unlike P1: the whole document travels, as the figure is
      // a data rate.
      mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, f, nullptr, nullptr);
      const bson_t* d;
      while (mongoc_cursor_next(cur, &d)) bytes += d->len;
      mongoc_cursor_destroy(cur);
      bson_destroy(f);
    }
    double mbs = static_cast<double>(bytes) / 1e6 / seconds_since(start);
    report("P5", "find one by ID (tweet.json, 10,000 finds)", fmt("%.1f MB/s", mbs), mbs >= 15 * 0.8, ">=15 MB/s");
    bson_destroy(t);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(c);
  }

  // ---- P6/P7: small doc insertOne and bulk insert -----------------------------------------------
  if (want("P6") || want("P7")) {
    bson_t* s = json(small);
    // Length of the BSON template. Both rates are based on it, and so leave out any _id the driver
    // adds while sending.
    size_t sz = s->len;
    // Takes the URI as a parameter, like `bulk` below, so that the same load can be run on another
    // server. Client setup is outside the timed part, but the driver connects at its first
    // operation, which falls inside it.
    auto insert_one_loop = [&](const std::string& u) {
      mongoc_client_t* c = client(u);
      mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "small1");
      auto start = Clock::now();
      for (int i = 0; i < 10000; ++i) mongoc_collection_insert_one(coll, s, nullptr, nullptr, nullptr);
      double mbs = static_cast<double>(sz) * 10000 / 1e6 / seconds_since(start);
      mongoc_collection_destroy(coll);
      mongoc_client_destroy(c);
      return mbs;
    };
    auto bulk = [&](const std::string& u) {
      mongoc_client_t* c = client(u);
      mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "small2");
      // 10,000 pointers to one document, so the list takes no copies. The driver adds a separate
      // _id to each as it writes the message.
      std::vector<const bson_t*> docs(10000, s);
      auto start = Clock::now();
      bson_error_t err;
      if (!mongoc_collection_insert_many(coll, docs.data(), docs.size(), nullptr, nullptr, &err))
        std::fprintf(stderr, "insert_many: %s\n", err.message);
      double mbs = static_cast<double>(sz) * 10000 / 1e6 / seconds_since(start);
      mongoc_collection_destroy(coll);
      mongoc_client_destroy(c);
      return mbs;
    };
    if (want("P6")) {
      double mbs = insert_one_loop(uri);
      report("P6", "small doc insertOne x 10,000", fmt("%.1f MB/s", mbs), mbs >= 3 * 0.8, ">=3 MB/s");
    }
    if (want("P7")) {
      // The server's CPU time is read around the whole of bulk(), so it also covers the work of
      // the connection, which the MB/s figure shares.
      double cpu0 = cpu_ms(fast.pid());
      double mbs = bulk(uri);
      double cpu = cpu_ms(fast.pid()) - cpu0;
      report("P7", "small doc bulk insert (insertMany of 10,000)", fmt("%.1f MB/s (server CPU %.0f ms)", mbs, cpu),
             mbs >= 50 * 0.8, ">=50 MB/s");
      // P7d comes with P7 and cannot be named on its own in --only. Its server is new, so small2
      // starts empty there too.
      DocstoreServer dur;
      double mbs2 = bulk(dur.uri());
      report("P7d", "  the same, default durability", fmt("%.1f MB/s", mbs2), mbs2 >= 25 * 0.8, ">=25 MB/s");
    }
    bson_destroy(s);
  }

  // ---- P8: large doc bulk insert, find many and empty cursor -------------------------------------
  if (want("P8")) {
    mongoc_client_t* c = client(uri);
    bson_t* large = json(read_file(data + "large_doc.json"));
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "large");
    std::vector<const bson_t*> docs(10, large);
    std::vector<double> rates;
    double cpu = 0;
    for (int rep = 0; rep < 5; ++rep) {
      // Each round inserts into an empty collection. The drop comes before both the CPU reading
      // and the clock, so it is in neither figure.
      drop(coll);
      double cpu0 = cpu_ms(fast.pid());
      auto start = Clock::now();
      bson_error_t err;
      if (!mongoc_collection_insert_many(coll, docs.data(), docs.size(), nullptr, nullptr, &err))
        std::fprintf(stderr, "insert_many large: %s\n", err.message);
      rates.push_back(static_cast<double>(large->len) * 10 / 1e6 / seconds_since(start));
      // Adds a fifth of each round's CPU time, which leaves the mean of the five rounds in `cpu`.
      cpu += (cpu_ms(fast.pid()) - cpu0) / 5;
    }
    Spread r = spread(rates);
    report("P8", "large doc bulk insert (large_doc.json x 10)",
           fmt("%.0f MB/s (%.0f-%.0f", r.median, r.lo, r.hi) + fmt(", server CPU %.0f ms)", cpu), r.median >= 100 * 0.8,
           ">=100 MB/s");
    drop(coll);
    mongoc_collection_destroy(coll);
    bson_destroy(large);

    bson_t* tweet = json(read_file(data + "tweet.json"));
    mongoc_collection_t* tw = mongoc_client_get_collection(c, "bench", "tweets_many");
    drop(tw);
    std::vector<bson_t*> many;
    // Each tweet gets a number as _id, placed before its other fields. These copies are owned by
    // `many` and freed as soon as they are inserted.
    for (int i = 0; i < 10000; ++i) {
      bson_t* d = bson_new();
      BSON_APPEND_INT32(d, "_id", i);
      bson_concat(d, tweet);
      many.push_back(d);
    }
    mongoc_collection_insert_many(tw, const_cast<const bson_t**>(many.data()), many.size(), nullptr, nullptr, nullptr);
    for (auto* d : many) bson_destroy(d);
    // The vector is used again for the find rounds; without clearing it the insert rates would be
    // mixed into their median.
    rates.clear();
    long n = 0;
    for (int rep = 0; rep < 5; ++rep) {
      bson_t* f = bson_new();
      size_t bytes = 0;
      auto start = Clock::now();
      // The clock covers the find and the reading of all its batches, because drain() runs the
      // cursor to the end before it returns.
      n = drain(mongoc_collection_find_with_opts(tw, f, nullptr, nullptr), &bytes);
      rates.push_back(static_cast<double>(bytes) / 1e6 / seconds_since(start));
      bson_destroy(f);
    }
    r = spread(rates);
    // The insert above passes no error pointer, so the count is what shows a short load: the task
    // is met only if the last round returned all 10,000 documents.
    report("P8", "find many and empty cursor (10,000 tweets)",
           fmt("%.0f MB/s (%.0f-%.0f", r.median, r.lo, r.hi) + fmt(", %.0f docs)", static_cast<double>(n)),
           r.median >= 100 * 0.8 && n == 10000, ">=100 MB/s");
    drop(tw);
    mongoc_collection_destroy(tw);
    bson_destroy(tweet);
    mongoc_client_destroy(c);
  }

  // ---- P9: ordered insert_many of 100,000 contract rows, default durability ---------------------------
  if (want("P9")) {
    DocstoreServer dur;
    mongoc_client_t* c = client(dur.uri());
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "Raroduviru_NFO");
    std::vector<bson_t*> rows;
    size_t bytes = 0;
    // Built once, before any timing, and inserted again in each round. The rows have no _id of
    // their own, so the driver supplies new ones each time.
    for (int i = 0; i < 100000; ++i) {
      rows.push_back(contract_row(i));
      bytes += rows.back()->len;
    }
    std::vector<double> secs_taken;
    double cpu0 = cpu_ms(dur.pid());
    for (int rep = 0; rep < 3; ++rep) {
      drop(coll);  // the feed replaces the master the same way: drop, then one ordered insert_many
      bson_t* o = BCON_NEW("ordered", BCON_BOOL(true));
      bson_error_t err;
      auto start = Clock::now();
      if (!mongoc_collection_insert_many(coll, const_cast<const bson_t**>(rows.data()), rows.size(), o, nullptr, &err))
        std::fprintf(stderr, "insert_many contracts: %s\n", err.message);
      secs_taken.push_back(seconds_since(start));
      bson_destroy(o);
    }
    // Total over the three rounds divided by three. Unlike P8, the CPU reading spans the loop, and
    // so takes in more than the inserts.
    double cpu = (cpu_ms(dur.pid()) - cpu0) / 3;  // the drops are included
    for (auto* d : rows) bson_destroy(d);
    Spread r = spread(secs_taken);
    // A time, so lower is better: with the 20 % allowance the median of the three rounds may be up
    // to 1.2 s.
    report("P9", "ordered insert_many, 100,000 contract rows, default durability",
           fmt("%.2f s (%.2f-%.2f", r.median, r.lo, r.hi) +
               fmt(", %.0f MB, server CPU %.0f ms)", static_cast<double>(bytes) / 1e6, cpu),
           r.median <= 1.0 * 1.2, "<=1.0 s");
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(c);
  }

  // ---- P10: 2,000-statement LivePrice upsert bulk over 5,000 documents ---------------------------------
  if (want("P10")) {
    // Set by each call of run() for the server it was given. It must be read before the next call,
    // which overwrites it.
    double cpu_per_bulk = 0;
    // Returns the milliseconds of each bulk. The same load is used for three settings: no sync,
    // default durability, and default durability with j:false.
    auto run = [&](const DocstoreServer& server, bool journal_off, int bulks) {
      const std::string u = server.uri();
      mongoc_client_t* c = client(u);
      mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "LivePrice10");
      // Two of the runs share a server. The drop brings the collection back to 5,000 documents, so
      // that the ids from 40000 up are new again in the second of them.
      drop(coll);
      std::vector<bson_t*> docs;
      for (int i = 0; i < 5000; ++i)
        docs.push_back(BCON_NEW("_id", BCON_INT32(26000 + i), "Price", BCON_DOUBLE(22500.5), "BidPrice",
                                BCON_DOUBLE(22500.0), "AskPrice", BCON_DOUBLE(22501.0)));
      mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr, nullptr,
                                    nullptr);
      for (auto* d : docs) bson_destroy(d);
      mongoc_write_concern_t* wc = mongoc_write_concern_new();
      // j:false asks for an acknowledgement without waiting for the journal to reach the disk. The
      // write concern is handed to the bulk only when this is wanted.
      if (journal_off) mongoc_write_concern_set_journal(wc, false);
      std::vector<double> ms;
      double cpu0 = cpu_ms(server.pid());
      for (int b = 0; b < bulks; ++b) {
        std::vector<std::pair<bson_t*, bson_t*>> ops;
        for (int k = 0; k < 2000; ++k) {
          // 7 and 5,000 have no common factor, so the 2,000 steps of a bulk give 2,000 different
          // ids. For b = 1 and k = 3 it is 26000 + 2021 = 28021.
          int id = 26000 + (b * 2000 + k * 7) % 5000;  // spread over the 5,000, a few also new each round
          // Five of the 2,000 statements insert instead of update: k = 0, 400, 800, 1200 and 1600
          // give 40000 + b * 10 and the four ids after it. The step of 10 keeps the bulks apart.
          if (k % 400 == 0) id = 40000 + b * 10 + k / 400;
          // The remainder is taken first and then divided, which gives prices from 22500 to
          // 22599.75 in steps of 0.25. They shift with b, so that updates carry changed values.
          double p = 22500.0 + (b * 31 + k) % 400 / 4.0;
          ops.emplace_back(BCON_NEW("_id", BCON_INT32(id)),
                           BCON_NEW("$set", "{", "Price", BCON_DOUBLE(p), "BidPrice", BCON_DOUBLE(p - 0.5), "AskPrice",
                                    BCON_DOUBLE(p + 0.5), "}"));
        }
        // The clock covers building the driver's bulk, sending it and the reply, but not making or
        // freeing the 2,000 pairs.
        auto start = Clock::now();
        upsert_bulk(coll, false, ops, journal_off ? wc : nullptr);
        ms.push_back(seconds_since(start) * 1000);
        free_ops(ops);
      }
      // Mean server CPU over all bulks of this run; the initial load of 5,000 documents lies
      // before cpu0.
      cpu_per_bulk = (cpu_ms(server.pid()) - cpu0) / bulks;
      mongoc_write_concern_destroy(wc);
      mongoc_collection_destroy(coll);
      mongoc_client_destroy(c);
      return ms;
    };
    std::vector<double> ms = run(fast, false, 50);
    Spread r = spread(ms);
    report("P10", "LivePrice upsert bulk, 2,000 statements over 5,000 (unordered)",
           fmt("%.2f ms (%.2f-%.2f", r.median, r.lo, r.hi) + fmt(", server CPU %.1f ms)", cpu_per_bulk),
           r.median <= 8 * 1.2, "<=8 ms");
    DocstoreServer dur;
    ms = run(dur, false, 30);
    r = spread(ms);
    // Passes `true` as the result, so this line is for information and cannot count as a miss: the
    // cost of one sync depends on the disk.
    report("P10d", "  the same, default durability (one sync)", fmt("%.2f ms (%.2f-%.2f)", r.median, r.lo, r.hi), true,
           "8 ms + one sync");
    // Same server as P10d, but held to the same 8 ms target as the run without sync, since no
    // statement has to wait for the disk.
    ms = run(dur, true, 30);
    r = spread(ms);
    report("P10j", "  the same, default durability, j:false as the feed writes",
           fmt("%.2f ms (%.2f-%.2f)", r.median, r.lo, r.hi), r.median <= 8 * 1.2, "<=8 ms");
  }

  // ---- P11: 5,000 upserts by unique symbol over 10^5 documents ------------------------------------------
  if (want("P11")) {
    mongoc_client_t* c = client(uri);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "Fyers_Symbol_Master");
    drop(coll);
    // Created before the load, because the upserts look their document up by symbol: without the
    // index each of them would have to search the collection.
    command(
        c, "bench",
        R"({"createIndexes":"Fyers_Symbol_Master","indexes":[{"key":{"symbol":1},"name":"symbol_1","unique":true}]})");
    int64_t now_ms = 1798761600000;
    std::vector<std::pair<bson_t*, bson_t*>> ops;
    // Load the 10^5 documents the way the synchroniser first does: upsert bulks of 5,000.
    for (int i = 0; i < 100000; ++i) {
      bson_t* d = symbol_doc(i, now_ms);
      bson_iter_t it;
      bson_iter_init_find(&it, d, "symbol");
      // bson_iter_utf8 returns a pointer into d. BCON_NEW copies the text, and BCON_DOCUMENT on
      // the next line copies the fields, so d can be destroyed after both but not before.
      bson_t* f = BCON_NEW("symbol", BCON_UTF8(bson_iter_utf8(&it, nullptr)));
      bson_t* u = BCON_NEW("$set", BCON_DOCUMENT(d));
      bson_destroy(d);
      ops.emplace_back(f, u);
      // 100,000 is a multiple of 5,000, so the last bulk goes out within the loop and `ops` is
      // empty afterwards. With another total the rest would end up in the first timed bulk.
      if (ops.size() == 5000) {
        upsert_bulk(coll, false, ops);
        free_ops(ops);
      }
    }
    std::vector<double> ms;
    double cpu0 = cpu_ms(fast.pid());
    for (int b = 0; b < 10; ++b) {
      // Moves the time on by a day (86,400,000 ms), so lastUpdated differs and the updates really
      // change their documents.
      now_ms += 86400000;
      for (int k = 0; k < 5000; ++k) {
        // k * 19 stays below 100,000 (4,999 * 19 = 94,981), so the symbols within one bulk differ.
        // For b = 2 and k = 3 it is document 10,057.
        int i = (b * 5000 + k * 19) % 100000;
        // 50 of the 5,000 statements are inserts, numbered past the loaded range: b = 1 and k =
        // 200 give 100,052. The step of 50 for each bulk keeps them from meeting again.
        if (k % 100 == 0) i = 100000 + b * 50 + k / 100;  // a few new symbols each run
        bson_t* d = symbol_doc(i, now_ms);
        bson_iter_t it;
        bson_iter_init_find(&it, d, "symbol");
        bson_t* f = BCON_NEW("symbol", BCON_UTF8(bson_iter_utf8(&it, nullptr)));
        ops.emplace_back(f, BCON_NEW("$set", BCON_DOCUMENT(d)));
        bson_destroy(d);
      }
      // Only the bulk is timed, as in P10; the documents were made beforehand.
      auto start = Clock::now();
      upsert_bulk(coll, false, ops);
      ms.push_back(seconds_since(start) * 1000);
      free_ops(ops);
    }
    double cpu = (cpu_ms(fast.pid()) - cpu0) / 10;
    Spread r = spread(ms);
    report("P11", "5,000 upserts by unique symbol over 10^5 documents",
           fmt("%.1f ms (%.1f-%.1f", r.median, r.lo, r.hi) + fmt(", server CPU %.0f ms)", cpu), r.median <= 60 * 1.2,
           "<=60 ms");
    drop(coll);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(c);
  }

  // ---- M9: point reads while another connection reads a ~300 ms view in a loop ----------------------
  if (want("M9")) {
    mongoc_client_t* c = client(uri);
    mongoc_collection_t* lp = mongoc_client_get_collection(c, "bench", "LivePriceM9");
    mongoc_collection_t* src = mongoc_client_get_collection(c, "bench", "m9_trades");
    drop(lp);
    drop(src);
    std::vector<bson_t*> docs;
    for (int i = 0; i < 5000; ++i)
      docs.push_back(
          BCON_NEW("_id", BCON_INT32(26000 + i), "Price", BCON_DOUBLE(22500.5), "BidPrice", BCON_DOUBLE(22500.0)));
    mongoc_collection_insert_many(lp, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr, nullptr, nullptr);
    for (auto* d : docs) bson_destroy(d);
    docs.clear();
    // The view reads $$NOW, so the view cache does not serve it: every read computes it again.
    command(c, "bench", R"({"create":"m9_view","viewOn":"m9_trades","pipeline":[
      {"$addFields":{"age":{"$subtract":["$$NOW","$t"]}}},
      {"$group":{"_id":"$user","n":{"$sum":1},"pnl":{"$sum":{"$multiply":["$q",{"$subtract":["$x","$e"]}]}},"last":{"$max":"$age"}}},
      {"$sort":{"pnl":-1}}]})");
    mongoc_collection_t* view = mongoc_client_get_collection(c, "bench", "m9_view");
    // Reads the whole view through an empty pipeline and returns the milliseconds taken. drain()
    // runs the cursor to its end, so the sending of all rows is included.
    auto view_ms = [&] {
      bson_t* p = json(R"({"pipeline":[]})");
      auto start = Clock::now();
      drain(mongoc_collection_aggregate(view, MONGOC_QUERY_NONE, p, nullptr, nullptr));
      bson_destroy(p);
      return seconds_since(start) * 1000;
    };
    // Counts the documents over all rounds and also numbers them, so that user and time go on
    // where the last round stopped.
    int total = 0;
    double took = 0;
    // The size of the source is found by trial, so the view takes about as long on a fast machine
    // as on a slow one. The limit of 3,000,000 documents ends the search if 300 ms is not reached.
    while (took < 300 && total < 3000000) {  // grow the source until one read takes about 300 ms
      // Users repeat after 5,000 documents, so from the first round on the view returns 5,000
      // groups; later rounds add work per group and not more rows.
      for (int i = 0; i < 25000; ++i, ++total)
        docs.push_back(BCON_NEW("user", BCON_INT32(total % 5000), "t", BCON_DATE_TIME(1798761600000 + total), "q",
                                BCON_INT32(50), "e", BCON_DOUBLE(100.0 + total % 13), "x",
                                BCON_DOUBLE(101.0 + total % 7)));
      mongoc_collection_insert_many(src, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr, nullptr,
                                    nullptr);
      for (auto* d : docs) bson_destroy(d);
      docs.clear();
      // The quicker of two reads is used, so that one disturbed read does not end the growth too
      // early.
      took = std::min(view_ms(), view_ms());
    }
    const int kReaders = 4;
    // The same readers are run twice, with and without the heavy thread, so that the two p99
    // figures differ by that load alone. Each call makes its own clients and destroys them.
    auto readers = [&] {
      std::vector<mongoc_client_t*> cs(kReaders);
      std::vector<mongoc_collection_t*> cols(kReaders);
      Rate rr = run_timed(
          kReaders, secs * 2,
          [&](int t) {
            cs[static_cast<size_t>(t)] = client(uri);
            cols[static_cast<size_t>(t)] =
                mongoc_client_get_collection(cs[static_cast<size_t>(t)], "bench", "LivePriceM9");
            // The driver connects at its first operation. Doing one read here keeps the connection
            // setup out of the measured latencies, where it would raise the p99.
            point_read(cols[static_cast<size_t>(t)], 26000);
          },
          [&](int t, long i) {
            // 13 and 5,000 have no common factor, so each thread passes through all the ids in a
            // scattered order; adding t sets the threads apart from one another.
            point_read(cols[static_cast<size_t>(t)], 26000 + static_cast<int32_t>((i * 13 + t) % 5000));
          });
      for (int t = 0; t < kReaders; ++t) {
        mongoc_collection_destroy(cols[static_cast<size_t>(t)]);
        mongoc_client_destroy(cs[static_cast<size_t>(t)]);
      }
      return rr;
    };
    // Must be taken before the heavy thread starts, as it is the base from which the delay is
    // counted.
    Rate quiet = readers();
    std::atomic<bool> stop{false};
    std::atomic<long> heavy_reads{0};
    // Has a client of its own, because clients cannot be shared between threads. It counts the
    // reads finished, which the report prints as a sign of how much load there was.
    std::thread heavy([&] {
      mongoc_client_t* hc = client(uri);
      mongoc_collection_t* hv = mongoc_client_get_collection(hc, "bench", "m9_view");
      bson_t* p = json(R"({"pipeline":[]})");
      // The flag is looked at between reads, so the join below may wait for one whole view read.
      while (!stop) {
        drain(mongoc_collection_aggregate(hv, MONGOC_QUERY_NONE, p, nullptr, nullptr));
        ++heavy_reads;
      }
      bson_destroy(p);
      mongoc_collection_destroy(hv);
      mongoc_client_destroy(hc);
    });
    // Gives the heavy thread time to connect and start its first read before the loaded run
    // begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Rate loaded = readers();
    stop = true;
    heavy.join();
    // From microseconds to milliseconds: a p99 of 150 us that rises to 950 us is a delay of 0.80
    // ms. The figure can be negative through noise, hence the sign in the format, and up to 1.2 ms
    // passes.
    double delay_ms = (loaded.p99_us - quiet.p99_us) / 1000;
    report("M9", "point-read p99 while a ~300 ms view is read in a loop",
           fmt("%+.2f ms (p99 %.0f -> %.0f us", delay_ms, quiet.p99_us, loaded.p99_us) +
               fmt(", view %.0f ms x %.0f, %.0f docs)", took, static_cast<double>(heavy_reads), total),
           delay_ms <= 1 * 1.2, "<=1 ms over no-load p99");
    // The source can hold millions of documents. Later tasks use the same server, so it is dropped
    // here and does not weigh on them.
    drop(src);
    drop(lp);
    mongoc_collection_destroy(view);
    mongoc_collection_destroy(src);
    mongoc_collection_destroy(lp);
    mongoc_client_destroy(c);
  }

  // ---- P12/P13: counts and the gate aggregation over 10^5 trade reports ----------------------------
  if (want("P12") || want("P13")) {
    mongoc_client_t* c = client(uri);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "Single_BUYTradeReport");
    mongoc_collection_t* lp = mongoc_client_get_collection(c, "bench", "LivePrice");
    std::vector<bson_t*> docs;
    // Each field repeats at its own period: 100 users, 27 days, every third trade open, and the
    // two symbols in turn. The number of matches for the filters below follows from these periods.
    for (int i = 0; i < 100000; ++i) {
      char user[32], day[40];
      std::snprintf(user, sizeof user, "user%d", i % 100);
      std::snprintf(day, sizeof day, "2025.03.%02d 09:%02d:00", 1 + (i % 27), i % 60);
      docs.push_back(BCON_NEW("Username", BCON_UTF8(user), "ScalpType", BCON_UTF8("Single"), "GroupN", BCON_UTF8("G1"),
                              "Trade", BCON_UTF8(i % 3 ? "Close" : "Open"), "Symbol",
                              BCON_UTF8(i % 2 ? "NIFTY" : "BANKNIFTY"), "DeleteSignal", BCON_BOOL(false), "ETime",
                              BCON_UTF8(day), "TradeType", BCON_UTF8("BUY"), "EPrice", BCON_DOUBLE(100.0 + i % 50),
                              "ExitPrice", BCON_DOUBLE(101.0), "Quantity", BCON_INT32(50), "Token",
                              BCON_UTF8("26000")));
    }
    mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr, nullptr,
                                  nullptr);
    for (auto* d : docs) bson_destroy(d);
    // Matches where i % 100 is 7 and i % 3 is 0, so i = 207, 507 and so on: 333 documents. Such an
    // i is odd, so the symbol is NIFTY as the filter asks.
    bson_t* count_filter =
        json(R"({"Username":"user7","ScalpType":"Single","GroupN":"G1","Trade":"Open","Symbol":"NIFTY"})");
    // The match keeps i = 7, 2707, ... 99907, which is 38 trades, all closed, each (101 - 107) *
    // 50 = -300. The group gives one row with -11,400, which is under the limit of -300, so
    // allow_new_trade is false. The $lookup joins the price with _id 26000 that the P1/P2 block
    // puts into LivePrice; $unwind drops a trade for which no price is found.
    bson_t* pipeline = json(R"({"pipeline":[
      {"$match":{"Username":"user7","ScalpType":"Single","GroupN":"G1","Symbol":"NIFTY","DeleteSignal":false,"ETime":{"$regex":"^2025.03.08"}}},
      {"$addFields":{"TokenInt":{"$toInt":"26000"}}},
      {"$lookup":{"from":"LivePrice","localField":"TokenInt","foreignField":"_id","as":"LivePriceData"}},
      {"$unwind":"$LivePriceData"},
      {"$addFields":{"CPrice":"$LivePriceData.Price"}},
      {"$addFields":{"ExitPrice":{"$cond":{"if":{"$eq":["$Trade","Open"]},"then":"$CPrice","else":"$ExitPrice"}}}},
      {"$addFields":{"PnL":{"$cond":{"if":{"$eq":["$TradeType","BUY"]},"then":{"$multiply":[{"$subtract":["$ExitPrice","$EPrice"]},"$Quantity"]},"else":{"$multiply":[{"$subtract":["$EPrice","$ExitPrice"]},"$Quantity"]}}}}},
      {"$group":{"_id":null,"TotalPnL":{"$sum":"$PnL"}}},
      {"$addFields":{"allow_new_trade":{"$cond":{"if":{"$or":[{"$and":[{"$gte":["$TotalPnL",500]},{"$ne":[500,0]}]},{"$and":[{"$lte":["$TotalPnL",{"$multiply":[-1,300]}]},{"$ne":[300,0]}]}]},"then":false,"else":true}}}}]})");
    // Average ms of n counts / gate aggregations; *out gets the count / the rows of one.
    auto count_ms = [&](int n, int64_t* out) {
      bson_error_t err;
      auto start = Clock::now();
      for (int i = 0; i < n; ++i)
        *out = mongoc_collection_count_documents(coll, count_filter, nullptr, nullptr, nullptr, &err);
      return seconds_since(start) * 1000 / n;
    };
    // Each run names a `let` value of its own, so that the server works the result out rather
    // than answering from the one it kept of an identical command.
    int run = 0;
    // Stores the average number of rows per run, so the report shows the size of one result and
    // not the sum over n runs.
    auto gate_ms = [&](int n, int* rows) {
      *rows = 0;
      auto start = Clock::now();
      for (int i = 0; i < n; ++i) {
        bson_t* opts = BCON_NEW("let", "{", "run", BCON_INT32(++run), "}");
        mongoc_cursor_t* cur = mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, pipeline, opts, nullptr);
        // The driver has copied the options into the cursor, so they can be freed before the
        // cursor is read.
        bson_destroy(opts);
        const bson_t* d;
        while (mongoc_cursor_next(cur, &d)) ++*rows;
        bson_error_t err;
        if (mongoc_cursor_error(cur, &err)) std::fprintf(stderr, "gate: %s\n", err.message);
        mongoc_cursor_destroy(cur);
      }
      *rows /= n;
      return seconds_since(start) * 1000 / n;
    };
    int64_t found = 0;
    int rows = 0;
    // By scan: few enough runs that no automatic index is built yet (it takes 16 uses of a field).
    if (want("P12")) {
      // Seven counts and then seven gate runs make 14 uses of the fields they share, still under
      // the 16 named above. Raising either number could let an index be built in the middle of a
      // scan figure.
      double ms = count_ms(7, &found);
      report("P12", "count, 5-field equality, 10^5 documents (scan)",
             fmt("%.2f ms (n=%.0f)", ms, static_cast<double>(found)), ms <= 15 * 1.2, "<=15 ms by scan");
    }
    if (want("P13")) {
      double ms = gate_ms(7, &rows);
      report("P13", "gate aggregation, 10^5 documents (scan)",
             fmt("%.2f ms (%.0f rows)", ms, static_cast<double>(rows)), ms <= 20 * 1.2, "<=20 ms by scan");
    }
    // Then with the automatic indexes the repeated filters earn.
    count_ms(30, &found);
    // Thirty unreported runs of each query, well past the 16 uses, so that the timed runs below
    // start after the threshold. Both are done even if one task alone was asked for.
    gate_ms(30, &rows);
    if (want("P12")) {
      // 300 runs instead of 7: a single one should take a fraction of a millisecond, so the mean
      // is taken over more of them.
      double ms = count_ms(300, &found);
      report("P12", "count, 5-field equality, 10^5 documents (automatic indexes)",
             fmt("%.3f ms (n=%.0f)", ms, static_cast<double>(found)), ms <= 0.3 * 1.2, "<=0.3 ms with M4");
    }
    if (want("P13")) {
      double ms = gate_ms(300, &rows);
      report("P13", "gate aggregation, 10^5 documents (automatic indexes)",
             fmt("%.3f ms (%.0f rows)", ms, static_cast<double>(rows)), ms <= 0.5 * 1.2, "<=0.5 ms with M4");
    }
    // And once a declared index on Username serves their equality.
    bson_t* ix =
        json(R"({"createIndexes":"Single_BUYTradeReport","indexes":[{"key":{"Username":1},"name":"Username_1"}]})");
    bson_error_t ierr;
    if (!mongoc_client_command_simple(c, "bench", ix, nullptr, nullptr, &ierr))
      std::fprintf(stderr, "createIndexes: %s\n", ierr.message);
    bson_destroy(ix);
    // The same measurement as before with the same filter, so the two result lines differ only in
    // the indexes the server has.
    if (want("P12")) {
      double ms = count_ms(300, &found);
      report("P12", "count, 5-field equality, 10^5 documents (Username index)",
             fmt("%.3f ms (n=%.0f)", ms, static_cast<double>(found)), ms <= 0.3 * 1.2, "<=0.3 ms with an index");
    }
    if (want("P13")) {
      double ms = gate_ms(300, &rows);
      report("P13", "gate aggregation, 10^5 documents (Username index)",
             fmt("%.3f ms (%.0f rows)", ms, static_cast<double>(rows)), ms <= 0.5 * 1.2, "<=0.5 ms with an index");
    }
    bson_destroy(pipeline);
    bson_destroy(count_filter);
    mongoc_collection_destroy(lp);
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(c);
  }

  // ---- P14: find of 145,000 small documents ---------------------------------------------------------
  if (want("P14")) {
    mongoc_client_t* c = client(uri);
    mongoc_collection_t* coll = mongoc_client_get_collection(c, "bench", "candles");
    std::vector<bson_t*> docs;
    // One document per minute, with the time as _id. The LL matters: 145,000 * 60,000 is 8.7
    // billion, which does not fit in an int.
    for (int i = 0; i < 145000; ++i)
      docs.push_back(BCON_NEW("_id", BCON_DATE_TIME(1743047400000 + i * 60000LL), "lp", BCON_UTF8("22500.5"), "v",
                              BCON_UTF8("75")));
    mongoc_collection_insert_many(coll, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr, nullptr,
                                  nullptr);
    for (auto* d : docs) bson_destroy(d);
    // The clock starts before the find is created and stops after the cursor is destroyed, so all
    // batches are covered.
    auto start = Clock::now();
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(coll, json("{}"), nullptr, nullptr);
    const bson_t* d;
    long n = 0;
    while (mongoc_cursor_next(cur, &d)) ++n;
    mongoc_cursor_destroy(cur);
    double ms = seconds_since(start) * 1000;
    // The time counts only if all 145,000 documents came back. The insert above reports no error,
    // so this also guards against a short load.
    report("P14", "find of 145,000 small documents, all batches",
           fmt("%.0f ms (%.0f docs)", ms, static_cast<double>(n)), ms <= 250 * 1.2 && n == 145000, "<=250 ms");
    mongoc_collection_destroy(coll);
    mongoc_client_destroy(c);
  }
  // ---- P15: a one-minute candle view over 80,000 ticks, read as the chart reads it --------------------
  // The feed's own tick collection (time-series, prices and volumes as the feed's texts) and its
  // 1M_ view pipeline.
  if (want("P15")) {
    mongoc_client_t* c = client(uri);
    bson_error_t err;
    // The collection has to be created before the first insert, which would otherwise make an
    // ordinary one under this name.
    bson_t* ts = json(
        R"({"create":"ticks_26000","timeseries":{"timeField":"timestamp","metaField":"tk","granularity":"seconds"}})");
    if (!mongoc_client_command_simple(c, "bench", ts, nullptr, nullptr, &err))
      std::fprintf(stderr, "create ticks: %s\n", err.message);
    bson_destroy(ts);
    mongoc_collection_t* ticks = mongoc_client_get_collection(c, "bench", "ticks_26000");
    // Tick i comes 250 ms after the one before, which makes 240 ticks a minute. The price moves
    // between 22500.00 and 22549.75, and the volume is a running total that grows by 3 per tick.
    // The caller frees the document.
    auto tick = [](int i) {
      std::string lp = fmt("%.2f", 22500.0 + (i * 37 % 200) / 4.0), v = std::to_string(1000 + i * 3);
      return BCON_NEW("tk", BCON_UTF8("26000"), "timestamp", BCON_DATE_TIME(1743047400000 + i * 250LL), "lp",
                      BCON_UTF8(lp.c_str()), "v", BCON_UTF8(v.c_str()));
    };
    std::vector<bson_t*> docs;
    for (int i = 0; i < 80000; ++i) docs.push_back(tick(i));
    mongoc_collection_insert_many(ticks, const_cast<const bson_t**>(docs.data()), docs.size(), nullptr, nullptr,
                                  nullptr);
    for (auto* d : docs) bson_destroy(d);
    // The sort by time comes before the group, so that $push keeps the ticks in order and elements
    // 0 and -1 are the open and the close. Volume is the last total less the first: a full minute
    // gives 239 * 3 = 717. The 80,000 ticks make 334 candles, so a limit of 100 is filled.
    bson_t* view = json(R"({"create":"1M_26000","viewOn":"ticks_26000","pipeline":[
      {"$project":{"_id":"$timestamp","lp":1,"v":1}},
      {"$sort":{"_id":1}},
      {"$group":{"_id":{"$dateToString":{"format":"%Y-%m-%d %H:%M","date":"$_id"}},
                 "vol":{"$push":"$v"},"lp_values":{"$push":"$lp"}}},
      {"$project":{"_id":1,
                   "open":{"$toDouble":{"$arrayElemAt":["$lp_values",0]}},
                   "close":{"$toDouble":{"$arrayElemAt":["$lp_values",-1]}},
                   "high":{"$max":{"$map":{"input":"$lp_values","as":"p","in":{"$toDouble":"$$p"}}}},
                   "low":{"$min":{"$map":{"input":"$lp_values","as":"p","in":{"$toDouble":"$$p"}}}},
                   "volume":{"$subtract":[{"$toDouble":{"$arrayElemAt":["$vol",-1]}},{"$toDouble":{"$arrayElemAt":["$vol",0]}}]}}}]})");
    if (!mongoc_client_command_simple(c, "bench", view, nullptr, nullptr, &err))
      std::fprintf(stderr, "create view: %s\n", err.message);
    bson_destroy(view);
    mongoc_collection_t* candles = mongoc_client_get_collection(c, "bench", "1M_26000");
    // Takes the newest 100 candles and then turns them back into rising order.
    bson_t* pipeline = json(R"({"pipeline":[{"$sort":{"_id":-1}},{"$limit":100},{"$sort":{"_id":1}}]})");
    // Returns the number of candles read. An error is printed and the rows received until then are
    // returned, so a failed read shows up as a count other than 100.
    auto read = [&] {
      long n = 0;
      mongoc_cursor_t* cur = mongoc_collection_aggregate(candles, MONGOC_QUERY_NONE, pipeline, nullptr, nullptr);
      const bson_t* d;
      while (mongoc_cursor_next(cur, &d)) ++n;
      if (mongoc_cursor_error(cur, &err)) std::fprintf(stderr, "1M_ read: %s\n", err.message);
      mongoc_cursor_destroy(cur);
      return n;
    };
    // Computed: a tick arrives before every read.
    int n = 10;
    long rows = 0;
    double computed = 0;
    for (int i = 0; i < n; ++i) {
      // Ticks 80,000 to 80,009 continue the series and fall into its last minute, so the candle
      // count stays the same. The insert lies before the clock and is not timed; its purpose is to
      // make the next read compute the view anew.
      bson_t* t = tick(80000 + i);
      mongoc_collection_insert_one(ticks, t, nullptr, nullptr, nullptr);
      bson_destroy(t);
      auto start = Clock::now();
      rows = read();
      computed += seconds_since(start) * 1000;
    }
    computed /= n;
    report("P15", "1M_ view read [$sort -1, $limit 100, $sort 1], 80,000 ticks (computed)",
           fmt("%.2f ms (%.0f rows)", computed, static_cast<double>(rows)), computed <= 30 * 1.2 && rows == 100,
           "<=30 ms computed");
    // Unchanged ticks: served from the view cache.
    read();
    // The read just before is not timed: it computes the view after the last insert, so that the
    // 50 timed reads find a result already kept.
    auto start = Clock::now();
    for (int i = 0; i < 50; ++i) rows = read();
    double cached = seconds_since(start) * 1000 / 50;
    report("P15", "the same read, ticks unchanged (view cache)",
           fmt("%.2f ms (%.0f rows)", cached, static_cast<double>(rows)), cached <= 2 * 1.2 && rows == 100,
           "<=2 ms from the cache");
    bson_destroy(pipeline);
    mongoc_collection_destroy(candles);
    mongoc_collection_destroy(ticks);
    mongoc_client_destroy(c);
  }

  // ---- MEM: resident memory against the BSON size of the data held ------------------------------
  // Only with --only MEM: it loads several hundred MB into a docstore of its own.
  if (!only.empty() && want("MEM")) {
    // A separate server, so that its resident memory reflects only what this block loads. It gets
    // the same arguments as `fast`.
    DocstoreServer mem(DocstoreServer::Options{{}, fast_args});
    mongoc_client_t* c = client(mem.uri());
    // Divides the amount asked for into 55 % trades and 45 % ticks: the default 600 MB becomes 330
    // and 270.
    const double trade_mb = mem_mb * 0.55, tick_mb = mem_mb - trade_mb;
    uint64_t bson_bytes = 0;
    // Inserts a batch, then frees its documents and empties the vector, which the caller goes on
    // filling.
    auto load = [&](mongoc_collection_t* coll, std::vector<bson_t*>& batch) {
      bson_error_t err;
      if (!mongoc_collection_insert_many(coll, const_cast<const bson_t**>(batch.data()), batch.size(), nullptr, nullptr,
                                         &err))
        std::fprintf(stderr, "MEM insert: %s\n", err.message);
      for (auto* d : batch) bson_destroy(d);
      batch.clear();
    };
    // Current resident memory of the server in bytes, not its peak; the status figure is in KiB.
    auto rss_now = [&] { return testing_support::process_status_kib(mem.pid(), "VmRSS") * 1024; };
    // Base for the growth figures at the end: what the server takes before it holds any data.
    double rss_empty = rss_now();
    auto start = Clock::now();
    // Trade database: trade-report-shaped documents of about 400 bytes, in 20 collections.
    {
      std::vector<mongoc_collection_t*> colls;
      for (int k = 0; k < 20; ++k)
        colls.push_back(mongoc_client_get_collection(
            c, "trade_mem", fmt("Single_BUYTradeReport_%.0f", static_cast<double>(k)).c_str()));
      std::vector<bson_t*> batch;
      // Runs until the BSON bytes reach the share for trades, so the number of documents follows
      // from their size and is not fixed.
      for (long i = 0; static_cast<double>(bson_bytes) < trade_mb * 1e6; ++i) {
        char user[32], sym[48], etime[40], xtime[40];
        std::snprintf(user, sizeof user, "user%ld", i % 997);
        std::snprintf(sym, sizeof sym, "NIFTY25MAR%ldCE", 21000 + (i % 80) * 50);
        std::snprintf(etime, sizeof etime, "2025-03-%02ld 09:%02ld:%02ld", 1 + i % 27, i % 60, (i * 7) % 60);
        std::snprintf(xtime, sizeof xtime, "2025-03-%02ld 15:%02ld:%02ld", 1 + i % 27, i % 30, (i * 11) % 60);
        bson_t* d = BCON_NEW(
            "Username", BCON_UTF8(user), "ScalpType", BCON_UTF8("Single"), "GroupN", BCON_UTF8("G1"), "Trade",
            BCON_UTF8(i % 3 ? "Close" : "Open"), "Symbol", BCON_UTF8(sym), "Token", BCON_INT64(40000 + i % 5000),
            "Exchange", BCON_UTF8("NFO"), "DeleteSignal", BCON_BOOL(false), "TradeType",
            BCON_UTF8(i % 2 ? "BUY" : "SELL"), "ETime", BCON_UTF8(etime), "ExitTime", BCON_UTF8(xtime), "EPrice",
            BCON_DOUBLE(100.0 + static_cast<double>(i % 500) / 4), "ExitPrice", BCON_DOUBLE(101.25), "Quantity",
            BCON_INT32(50), "LotSize", BCON_INT32(25), "Strategy", BCON_UTF8("Scalping_Reverse"), "Target",
            BCON_DOUBLE(12.5), "StopLoss", BCON_DOUBLE(8.0), "PnL", BCON_DOUBLE(static_cast<double>(i % 1000) - 500),
            "OrderId", BCON_UTF8(fmt("2503%012.0f", static_cast<double>(i)).c_str()), "ExitReason",
            BCON_UTF8(i % 4 ? "Target hit" : "Stop loss hit"), "Broker", BCON_UTF8("Broker1"));
        // The 17 bytes are one for the type, four for "_id" with its terminator and twelve for the
        // ObjectId.
        bson_bytes += d->len + 17;  // the _id the server adds (ObjectId element)
        batch.push_back(d);
        // The batches go round the 20 collections: the one filled at i = 9,999 goes to collection
        // 0, the one at i = 19,999 to collection 1, and after collection 19 it starts again.
        if (batch.size() == 10000) load(colls[static_cast<size_t>(i / 10000 % 20)], batch);
      }
      if (!batch.empty()) load(colls[0], batch);
      for (auto* coll : colls) mongoc_collection_destroy(coll);
    }
    // Marks where the trades end. The tick loop measures its own share from here, and the report
    // uses it to separate the two kinds.
    uint64_t trade_bytes = bson_bytes;
    double rss_trade = rss_now();
    // Live database: ticks of about 180 bytes in 500 time-series collections keyed by time.
    {
      const int kColls = 500;
      std::vector<mongoc_collection_t*> colls;
      for (int k = 0; k < kColls; ++k) {
        std::string name = fmt("ticks_%.0f", static_cast<double>(40000 + k));
        // The time field is _id itself, so a tick needs no separate timestamp.
        bson_t* cmd =
            BCON_NEW("create", BCON_UTF8(name.c_str()), "timeseries", "{", "timeField", BCON_UTF8("_id"), "}");
        bson_error_t err;
        if (!mongoc_client_command_simple(c, "live_mem", cmd, nullptr, nullptr, &err))
          std::fprintf(stderr, "MEM create: %s\n", err.message);
        bson_destroy(cmd);
        colls.push_back(mongoc_client_get_collection(c, "live_mem", name.c_str()));
      }
      // Consecutive ticks belong to different collections, so each collection gathers its own
      // batch.
      std::vector<std::vector<bson_t*>> batches(kColls);
      for (long i = 0; static_cast<double>(bson_bytes - trade_bytes) < tick_mb * 1e6; ++i) {
        size_t k = static_cast<size_t>(i % kColls);
        // The time moves on by 250 ms after each round of the 500 collections, so ticks of one
        // round share a time and those within a collection differ. For i = 1,001 the collection is
        // 1 and the offset 500 ms.
        int64_t t = 1743047400000 + (i / kColls) * 250;
        bson_t* d =
            BCON_NEW("_id", BCON_DATE_TIME(t), "tk", BCON_UTF8(fmt("%.0f", static_cast<double>(40000 + k)).c_str()),
                     "lp", BCON_DOUBLE(22500.0 + static_cast<double>(i % 400) / 4), "bp", BCON_DOUBLE(22499.5), "ap",
                     BCON_DOUBLE(22500.5), "v", BCON_INT64(i % 100000), "oi", BCON_INT64(1200000 + i % 1000), "ltt",
                     BCON_UTF8("2025-03-27 09:15:00"), "seconds", BCON_INT32(static_cast<int32_t>(i / kColls % 22500)));
        // Nothing is added for the _id here, since each tick already carries one.
        bson_bytes += d->len;
        batches[k].push_back(d);
        if (batches[k].size() == 1000) load(colls[k], batches[k]);
      }
      // Sends the batches that did not reach 1,000 ticks. Their bytes are already counted, so
      // leaving them out would make the memory per byte look too low.
      for (size_t k = 0; k < batches.size(); ++k)
        if (!batches[k].empty()) load(colls[k], batches[k]);
      for (auto* coll : colls) mongoc_collection_destroy(coll);
    }
    double load_s = seconds_since(start);
    mongoc_client_destroy(c);
    // A second of rest, with the client closed, lets the server settle before its memory is read
    // for the last time.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double rss = rss_now();
    double bson = static_cast<double>(bson_bytes), gib = 1024.0 * 1024 * 1024;
    // Leaves out a fixed 1 GiB before dividing. With 1,700 MB resident and 600 MB of BSON it is
    // (1700 - 1074) / 600, about 1.04; up to 1.5 passes. A small --mem-mb can make the figure
    // negative.
    double ratio = (rss - gib) / bson;
    report("MEM",
           fmt("resident memory, %.0f MB of BSON (trade %.0f MB", bson / 1e6, static_cast<double>(trade_bytes) / 1e6) +
               fmt(", ticks %.0f MB; loaded in %.1f s)", static_cast<double>(bson_bytes - trade_bytes) / 1e6, load_s),
           fmt("RSS %.0f MB, (RSS-1GiB)/BSON %.2f, RSS/BSON %.2f", rss / 1e6, ratio, rss / bson), ratio <= 1.25 * 1.2,
           "(RSS-1GiB)/BSON <= 1.25");
    // The growth of each kind is measured from the reading before it, without the 1 GiB allowance,
    // so that the cost of trade documents and of ticks can be told apart.
    std::printf("MEM  growth per BSON byte: trade documents %.2f, time-series ticks %.2f (empty server %.0f MB)\n",
                (rss_trade - rss_empty) / static_cast<double>(trade_bytes),
                (rss - rss_trade) / static_cast<double>(bson_bytes - trade_bytes), rss_empty / 1e6);
  }

  // By now each block has destroyed its clients, which must happen before this call.
  mongoc_cleanup();
  std::printf("docstore_bench: %d task(s) missed their target\n", failures);
  // Missed targets change the exit status only with --enforce; without it the run ends with 0 and
  // the misses show in the printed lines alone.
  return enforce && failures ? 1 : 0;
}
