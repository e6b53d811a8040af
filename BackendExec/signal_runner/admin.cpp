// The loop, its pool, the market window and the pacing.
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <random>
#include <thread>

#include "BackendExec/script_models/engine_io.h"
#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/proc/proc.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace signal_runner {

using namespace detail;

// Chooses the log once, on the first call, so a default logger set later is not picked up.
// spdlog's own default logger has an empty name; that case gets a file logger of this module, and
// its directory is made first.
spdlog::logger& logger() {
  static std::once_flag once;
  static std::shared_ptr<spdlog::logger> log;
  std::call_once(once, [] {
    auto def = spdlog::default_logger();
    // A program that set up the process-wide log (the launcher) named its default logger.
    if (def && !def->name().empty()) {
      log = def;
      return;
    }
    auto dir = std::filesystem::path(store_links::log_dir());
    std::filesystem::create_directories(dir);
    log = core::log::module_logger("signal_runner", dir / "thread_logs_CU.log");
  });
  return *log;
}

// ---- Pool -------------------------------------------------------------------------------------

struct Executor::Impl {
  // Guards queue and stop; the condition variable signals a change of either.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::packaged_task<void()>> queue;
  bool stop = false;
  std::vector<std::thread> threads;
};

Executor::Executor(int workers) : impl_(std::make_unique<Impl>()) {
  for (int i = 0; i < workers; ++i)
    impl_->threads.emplace_back([this, i] {
      core::log::set_thread_name("signal_runner_" + std::to_string(i));
      for (;;) {
        std::packaged_task<void()> task;
        {
          std::unique_lock<std::mutex> l(impl_->mu);
          impl_->cv.wait(l, [&] { return impl_->stop || !impl_->queue.empty(); });
          // Reached with an empty queue only when stop is set, so tasks queued before the stop are
          // still run before the worker leaves.
          if (impl_->queue.empty()) return;
          task = std::move(impl_->queue.front());
          impl_->queue.pop_front();
        }
        // Runs outside the lock, so workers do not block each other. An exception of the task is
        // stored in its future and does not end the worker.
        task();
      }
    });
}

Executor::~Executor() {
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    // Set under the mutex: otherwise a worker that has just found its wait condition false could
    // miss the notification, sleep on, and hang the join below.
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

std::future<void> Executor::submit(std::function<void()> task) {
  std::packaged_task<void()> p(std::move(task));
  // The future has to be taken before the task is moved into the queue.
  auto f = p.get_future();
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->queue.push_back(std::move(p));
  }
  impl_->cv.notify_one();
  return f;
}

Executor& EXECUTOR() {
  static auto* pool = new Executor(MAX_BROKER_WORKERS);  // lives as long as the process
  return *pool;
}

// Waits for the futures in order against one deadline for the whole batch, not one per task: with
// a limit of 30 s, a first task that takes 20 s leaves 10 s for the rest. Returns false at the
// first task not ready in time; that task is not cancelled and may overlap the next phase, and
// failures of the futures after it are not logged. A failed task is logged and does not make the
// result false.
bool wait_batch(std::vector<std::future<void>>& batch, std::chrono::steady_clock::duration limit,
                const std::string& phase) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& f : batch) {
    if (f.wait_until(deadline) != std::future_status::ready) {
      logger().error("ChartingAdmin {} phase: tasks still running after {} s; the next phase goes on", phase,
                     std::chrono::duration_cast<std::chrono::seconds>(limit).count());
      return false;
    }
    try {
      f.get();
    } catch (const std::exception& e) {
      logger().error("ChartingAdmin {} phase: task failed: {}", phase, e.what());
    }
  }
  return true;
}

// ---- Window, price, pacing --------------------------------------------------------------------

bool opentotrade(Redis& r, const std::string& Exc) {
  // The key is required for every exchange, MCX included.
  if (!r.exists("NSE_Open")) return false;
  std::string now = core::clock::now_clock_text();
  bool mcx = Exc == "MCX";
  // Fixed-width clock texts sort in time order, so comparing strings is enough. Both ends are
  // excluded: outside MCX, 09:15:00 is still closed and 09:15:01 is open.
  return (mcx ? "09:00:00" : "09:15:00") < now && now < (mcx ? "23:55:00" : "15:30:00");
}

Value checkprice(const Value& Token, const core::mongo::Collection& CPriceColl) {
  core::mongo::FindOptions o;
  o.projection = Document{{"_id", int32_t{0}}};
  auto docs = CPriceColl.find(Document{{"_id", int_value(as_int(Token))}}, o);
  // A token without a row gives 0, which a caller cannot tell from a stored price of 0.
  if (docs.empty()) return Value(int32_t{0});
  return need(docs.front(), "Price");
}

void sleeptime() { script_models::sleeptime(); }

// ---- Loop -------------------------------------------------------------------------------------

namespace {

std::string uuid4() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint64_t a = gen(), b = gen();
  // Puts the version digit 4 at the start of the third group; the next line sets the top two bits
  // of b to 10, the UUID variant, so the fourth group starts with 8, 9, a or b.
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;
  // 32 hex digits, 4 dashes and the terminating zero.
  char s[37];
  std::snprintf(s, sizeof s, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return s;
}

// False for an id that is missing, null, an empty string, false or 0. The text "0" counts as an
// id, and so does a value of any other type, such as an ObjectId.
bool truthy_id(const Value* v) {
  if (!v || v->is_null()) return false;
  if (v->is_string()) return !v->as_string().empty();
  if (v->is_bool()) return v->as_bool();
  if (v->is_number()) return v->number() != 0;
  return true;
}

void copy_rows(const Db& db) {
  auto rows = db.collection("ChartingTradesView").find();
  if (rows.empty()) return;
  for (auto& row : rows) {
    // The view's _id is dropped so that it is not carried into the log collection.
    row.erase("_id");
    if (!truthy_id(row.get("SignalId"))) row.set("SignalId", uuid4());
  }
  try {
    db.collection("ChartingExecutionLog").insert_many(rows, false);
  } catch (const core::mongo::OperationFailure& e) {
    // Only an OperationFailure ends here; other exceptions go up to the phase wrapper, which logs
    // them.
    std::printf("Insert error: %s\n", e.what());
    std::fflush(stdout);
  }
}

// The projection of the signal phase. A task sees no other field of the row, so a field newly read
// by signal_action or process_single_signal must be added here too.
const char* kSignalFields[] = {"Username",     "Segment",     "TSymbol", "Token",      "CPrice",      "Target",
                               "SL",           "Lot",         "TType",   "Chartid",    "StrategyTag", "Planname",
                               "Exchange",     "DayExittime", "Status",  "MaxProfit",  "MaxLoss",     "PaperPnL",
                               "LivePnL",      "DataSource",  "ExitDay", "Expirydate", "TradeOpen",   "PerdayTrade",
                               "RunningTrade", "TradeCount"};

// A row without Username or Segment is skipped alone, logged.
bool keyed(const Document& row, const char* phase) {
  if (row.contains("Username") && row.contains("Segment")) return true;
  logger().error("ChartingAdmin {} phase: row without Username or Segment skipped", phase);
  return false;
}

// Keeps a std::exception inside its phase: it is logged and the following phases of the pass still
// run.
template <typename Fn>
void phase(const char* name, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logger().error("ChartingAdmin main loop error ({} phase): {}", name, e.what());
  }
}

}  // namespace

// Makes one pass over the views and returns how long to pause before the next. The phases run one
// after another, while the tasks within a batch run side by side on the pool. Both time texts are
// read once, so all tasks of a pass share the same current_t even when they start late.
std::chrono::milliseconds run_pass(const Db& db, Redis& r, LeftOutRows* left_out) {
  const std::string current_t = core::clock::now_datetime_text();
  const std::string CTime = core::clock::now_clock_text();
  // The MCX window contains the other one (09:00 to 23:55 against 09:15 to 15:30), so outside it
  // there is nothing to do for either.
  if (!opentotrade(r, "MCX")) return std::chrono::milliseconds(1000);
  phase("recovery", [&] { resume_claims(db, r, current_t); });
  phase("log copy", [&] { copy_rows(db); });
  if (left_out)
    phase("left-out rows", [&] {
      for (const auto& line : left_out->sweep(db)) logger().error("{}", line);
    });
  phase("signal", [&] {
    core::mongo::FindOptions o;
    Document proj{{"_id", int32_t{0}}};
    for (const char* f : kSignalFields) proj.append(f, int32_t{1});
    o.projection = proj;
    // In MongoDB a match on null takes rows whose ExitTimeValid is null and rows that lack the
    // field.
    auto rows = db.collection("ChartingTradesView").find(Document{{"ExitTimeValid", Value()}}, o);
    // Each signal of the pass, with the users it was selected for.
    std::vector<std::tuple<Value, std::string, std::set<std::string>>> signals;
    for (const auto& row : rows) {
      const Value* id = row.get("Chartid");
      const Value* user = row.get("Username");
      // Rows no task claims (skipped alone) do not hold the signal back.
      if (!id || !user || !user->is_string() || !row.get("TType") || !row.contains("Segment")) continue;
      std::string action = signal_action(row);
      auto it = std::find_if(signals.begin(), signals.end(),
                             [&](auto& s) { return std::get<0>(s) == *id && std::get<1>(s) == action; });
      // Rows with the same Chartid and action share one entry: two rows of chart 7 with one
      // action, for users A and B, give a single signal with the set {A, B}. This must be done
      // before the grouping below, which moves the rows away.
      if (it == signals.end()) it = signals.insert(signals.end(), {*id, action, {}});
      std::get<2>(*it).insert(user->as_string());
    }
    // Pairs in the order of their first row, rows of a pair in the order read.
    std::vector<std::pair<std::string, std::vector<Document>>> grouped;
    for (auto& row : rows) {
      if (!keyed(row, "signal")) continue;
      // The separator keeps pairs apart whose joined texts would be equal, such as "ab" with "c"
      // and "a" with "bc".
      std::string key = text(row.at("Username")) + "\x1f" + text(row.at("Segment"));
      auto it = std::find_if(grouped.begin(), grouped.end(), [&](auto& g) { return g.first == key; });
      if (it == grouped.end()) it = grouped.insert(grouped.end(), {key, {}});
      it->second.push_back(std::move(row));
    }
    auto tally = std::make_shared<PassTally>();
    std::vector<std::future<void>> batch;
    for (auto& [key, list] : grouped)
      for (auto& row : list)
        batch.push_back(EXECUTOR().submit([db, &r, row = std::move(row), current_t, CTime, tally] {
          process_single_signal(db, r, row, current_t, CTime, tally.get());
        }));
    wait_batch(batch, kBatchWait, "signal");
    // Comes after the batch so that the tasks have had their chance to claim. It runs after a
    // timeout too, since the result of wait_batch is not read.
    for (const auto& [id, action, users] : signals) consume_when_claimed(db, id, action, users);
  });
  // The exit time is compared with the database server's $$NOW, shown as an India clock text, so a
  // test clock does not move it. Inside $expr a missing Greter does not equal null; the view has
  // to supply the null.
  phase("target/stop-loss", [&] {
    // The trades whose day exit time has come with no level hit, a level hit, or a manual exit.
    static const core::Array pipeline = core::py::json_loads(R"([
      {"$addFields": {"CTime": {"$dateToString": {"date": "$$NOW", "format": "%H:%M:%S", "timezone": "Asia/Kolkata"}}}},
      {"$match": {"$or": [
        {"$and": [{"$expr": {"$gte": ["$CTime", "$DayExittime"]}}, {"$expr": {"$eq": ["$Greter", null]}}]},
        {"$expr": {"$in": ["$Greter", ["Target", "SL"]]}},
        {"ManuallyExit": true}]}}])")
                                            .as_array();
    auto rows = db.collection("ChartingTargetSLView").aggregate(pipeline);
    std::vector<std::future<void>> batch;
    for (auto& row : rows)
      batch.push_back(EXECUTOR().submit(
          [db, &r, row = std::move(row), current_t] { process_target_sl_row(db, r, row, current_t); }));
    wait_batch(batch, kBatchWait, "target/stop-loss");
  });
  phase("limit", [&] {
    core::mongo::FindOptions o;
    o.projection = Document{{"_id", int32_t{0}}};
    auto rows = db.collection("ChartingPnlReport").find({}, o);
    std::vector<std::pair<std::pair<std::string, std::string>, std::vector<Document>>> grouped;
    for (auto& row : rows) {
      if (!keyed(row, "limit")) continue;
      std::pair<std::string, std::string> key{text(row.at("Username")), text(row.at("Segment"))};
      auto it = std::find_if(grouped.begin(), grouped.end(), [&](auto& g) { return g.first == key; });
      if (it == grouped.end()) it = grouped.insert(grouped.end(), {key, {}});
      it->second.push_back(std::move(row));
    }
    std::vector<std::future<void>> batch;
    for (auto& [key, docs] : grouped)
      batch.push_back(EXECUTOR().submit([db, &r, key = key, docs = std::move(docs), current_t] {
        process_pnl_limit_group(db, r, key.first, key.second, docs, current_t);
      }));
    wait_batch(batch, kBatchWait, "limit");
  });
  return script_models::sleeptime_pause();
}

// Prepares the store and then repeats run_pass until shutdown. An exception of prepare_store is
// not caught here and leaves the function, while one from a pass is logged and the loop goes on.
void ChartingAdmin(Db db, Redis& r) {
  logger().info("ChartingAdmin concurrent v3 started - handling all 3 views");
  prepare_store(db);
  // Lives outside the loop, so the same object serves every sweep.
  LeftOutRows left_out;
  while (!core::proc::Shutdown::requested()) {
    // The pause that applies when run_pass throws, which keeps a lasting failure from spinning the
    // loop.
    std::chrono::milliseconds pause{1000};
    try {
      pause = run_pass(db, r, &left_out);
    } catch (const std::exception& e) {
      logger().error("ChartingAdmin main loop error: {}", e.what());
    }
    // Waiting on the shutdown request instead of sleeping lets a stop cut the pause short.
    core::proc::Shutdown::wait_for(pause);
  }
}

}  // namespace signal_runner
