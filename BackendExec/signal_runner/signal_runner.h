#pragma once
// The charting signal executor: ChartingAdmin reads the three charting views in an endless loop
// and hands every row to EXECUTOR, a pool of 8 named workers with one unbounded first-in
// first-out queue. The tasks enter a trade for each entitled user of a signal, close it on an
// exit signal, at its target or stop loss, on a manual or day exit, or at the user's day limit.
//
// Exactly once. Every unit (signal x user x action, and the close of one trade) is claimed in
// processed_charting_signals, whose (username, unique_key, action) index is unique, so of any
// number of simultaneous claims one wins. A claim carries the run (process) holding it, the
// identities chosen before any effect (trade_id: the trade document's _id and its orders'
// Reportid; record_id: the trade event record's _id), what it is to do (intent) and the last step
// done. Every step is idempotent by those identities, so a claim whose task failed, or whose run
// is gone, is taken over by a later pass and finished from its step. A live order goes through
// the shared order step (script_models/order_step.h): step "ordering" is recorded just before
// the request leaves, and a claim left there, or whose answer was lost ("UNKNOWN"), is settled
// on later passes from its order record, booked or refused, never sent twice; with no order
// record nothing was sent and the unit is decided afresh.
//
// The three exit paths of one trade share one close claim (the trade's _id, action "CLOSE"), so
// one trade gets one exit order. The book follows the broker: a refused live entry writes no
// trade and no LiveTradeRecord; a refused live exit leaves the trade open and releases the close
// claim, to be tried again at most once a minute. Live or paper follows the trade's TradeMode.
//
// Store and Redis errors inside a task are caught there and logged as "<task> failed for <user>";
// nothing in a task throws to the pool.
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "BackendExec/script_models/broker_session.h"
#include "BackendExec/script_models/engine_io.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace signal_runner {

using Db = core::mongo::Database;
using Redis = core::redis::Pool;
using core::Document;
using core::Value;

inline constexpr int MAX_BROKER_WORKERS = 8;
inline constexpr std::chrono::seconds kBatchWait{15};
inline constexpr std::chrono::seconds kRetryPause{60};

// The module's logger "signal_runner": the process-wide logger when the program set one up, else
// its own file "thread_logs_CU.log" in the log folder.
spdlog::logger& logger();

// ---- Worker pool ------------------------------------------------------------------------------

// A fixed set of named threads ("signal_runner_<n>") taking tasks first in, first out from one
// unbounded queue. Tasks are never cancelled; the destructor lets queued tasks finish.
class Executor {
 public:
  explicit Executor(int workers);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  std::future<void> submit(std::function<void()> task);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
Executor& EXECUTOR();
// Waits for every future until the deadline; false (and one ERROR line naming the phase) when
// some task had not finished by then. Unfinished tasks go on running.
bool wait_batch(std::vector<std::future<void>>& batch, std::chrono::steady_clock::duration limit,
                const std::string& phase);

// ---- Claims -----------------------------------------------------------------------------------

// The process's run: a claim held by another run is orphaned (the lock file allows one service).
std::string run_id();
// A new run of the executor in this process, as a restart makes one: the claims the earlier run
// held are a gone run's, taken over by the next recovery.
void begin_run();
// Makes the unique index of the claims. Claims already duplicated on an old store are reported
// (one ERROR line per key) and StoreNotReady is thrown: the service must not start on them.
class StoreNotReady : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
void prepare_store(const Db& db);

struct Claim {
  Value id;  // the claim document's _id
  std::string username, unique_key, action;
  core::ObjectId trade_id, record_id;
  Document intent;
  std::string step;
  int64_t orders_before = 0;  // order records of trade_id before the broker call
};
// Inserts the unit's claim (status "PROCESSING", this run, fresh identities, intent) and returns
// it; a claim released for a retry whose time has come is taken instead. nullopt when the unit is
// claimed already (then "Duplicate skipped | user | key | action" at debug level).
std::optional<Claim> acquire_claim(const Db& db, const std::string& username, const std::string& unique_key,
                                   const std::string& action, const Document& intent = {},
                                   const std::optional<core::ObjectId>& trade_id = std::nullopt);
// The claim operation by its text arguments: true when this call owns the unit. A username,
// unique_key or action that is not text throws std::invalid_argument naming it, before any write.
bool claim_client_signal(const Db& db, const Value& username, const Value& unique_key,
                         const Value& action = Value("ENTRY"));
// The text a key is claimed by: text as it is, an ObjectId as its hex, anything else as str().
std::string key_text(const Value& v);
// Records the step done (and extra fields); only while this run holds the claim.
void claim_step(const Db& db, Claim& c, const std::string& step, Document extra = {});
// "COMPLETED" with updated_at the current UTC instant, and the outcome.
void complete_claim(const Db& db, const Claim& c, const std::string& outcome);
// The task failed: "FAILED", taken over by the next pass's recovery.
void fail_claim(const Db& db, const Claim& c, const std::string& why);
// Released for a fresh decision from retry_at on (a refused or impossible live exit).
void release_claim(const Db& db, const Claim& c, const std::string& why, std::chrono::seconds after = kRetryPause);
// The broker call's outcome is not known yet: "UNKNOWN" until a later pass's recovery settles it
// through the order step (never a second placement). settle_later false: an order no record can
// tell of, for good (one ERROR line naming the trade).
void mark_unknown(const Db& db, const Claim& c, bool settle_later = true);
// Takes over every claim that a failed task or a gone run left, or whose order is unsettled, and
// finishes it from its step. A claim that has not acted yet re-reads the live price, the user's
// counts and the clock of this pass first, and waits outside the market window or without a price.
// Returns how many were taken over.
int resume_claims(const Db& db, Redis& r, const std::string& current_t);

// A test's hook at every boundary between two steps of a claim (before each claim or booking
// write, before the order request and after its answer). A test throws from it to stop the
// executor at that point as a kill would; unset, as in the service, it does nothing. where
// names what comes next ("claim", "step decided", "order request", "order answer", ...).
using StepBoundary = std::function<void(const char* where)>;
void set_step_boundary(StepBoundary hook);

// ---- Broker orders and session ----------------------------------------------------------------

using Session = std::tuple<Value, Value, Value, Value, Value>;  // SessId, BName, User_Id, Secret_key, IPaddress
Session Broradisdata(Redis& r, const std::string& Username);
// The entry ("BUY" -> "BuyM", "SELL" -> "SellM") and exit ("SELL"/"SELLEXIT" -> "BuyM",
// "BUY"/"BUYEXIT" -> "SellM") market orders of the trade Reportid, through the shared order step
// of that trade's entry or close (the one its claims place through; db is the trade database).
// True only when the broker took the order; false without a session, for another TradeType, on a
// refusal, or when the order never reached the broker. An earlier order of the same trade found
// standing when the step settles is the trade's order: true, and nothing is sent. A lost answer
// that the order book cannot tell yet, or an earlier order of the trade still unsettled (nothing
// is sent then), throws OrderOutcomeUnknown.
class OrderOutcomeUnknown : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
bool FirstSingleEntry(Redis& r, const Db& db, const Value& Exchange, const Value& t_symbol, const Value& Token,
                      const Value& CPrice, const std::string& Username, const std::string& current_t, const Value& Lot,
                      const std::string& TradeType, const Value& Segment, const Value& Reportid);
bool ContinueSingleEntry(Redis& r, const Db& db, const Value& Exchange, const Value& t_symbol, const Value& Token,
                         const Value& CPrice, const std::string& Username, const std::string& current_t,
                         const Value& LotSize, const std::string& TradeType, const Value& Segment,
                         const Value& Reportid);

// ---- Window, price, pacing --------------------------------------------------------------------

// NSE_Open exists and the India time of day lies strictly inside the window: "09:00:00" to
// "23:55:00" for exactly "MCX", "09:15:00" to "15:30:00" for anything else.
bool opentotrade(Redis& r, const std::string& Exc = "MCX");
// The token's LivePrice Price, 0 without a document. A token that is no integer throws.
Value checkprice(const Value& Token, const core::mongo::Collection& CPriceColl);
void sleeptime();

// ---- Tasks ------------------------------------------------------------------------------------

// Entries of one user and segment within one pass, counted against each other.
class PassTally {
 public:
  // True (and counted) when one more entry stays below both limits.
  bool reserve(const std::string& user, const std::string& segment, int64_t open, int64_t running_limit, int64_t today,
               int64_t day_limit);

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int64_t> taken_;
};

// A signal leaves the views for every user (Trading false) only once every user a pass selected
// for it holds a claim of it: a process killed part way through a burst leaves the unclaimed
// users selectable by the next pass. True when it was consumed.
bool consume_when_claimed(const Db& db, const Value& chartid, const std::string& action,
                          const std::set<std::string>& users);
void process_single_signal(const Db& db, Redis& r, const Document& row, const std::string& current_t,
                           const std::string& CTime, PassTally* tally = nullptr);
void process_target_sl_row(const Db& db, Redis& r, const Document& row, const std::string& current_t);
void process_pnl_limit_group(const Db& db, Redis& r, const std::string& username, const std::string& segment,
                             const std::vector<Document>& docs, const std::string& current_t);

// ---- Resting orders ---------------------------------------------------------------------------

// The filter of the open order records of charting trades (StrategyType one of the seven
// segments) stamped today; of one user when username is not empty. Other engines' orders are
// never touched here.
Document open_charting_orders_of_today(const std::string& username);
// Re-prices the user's first such record at the token's live price (the order's own limit_price
// when there is no live price) through RouteModify. false without a record; null after the call.
// A session of another broker (or none) throws before anything is sent; so do unreadable records.
Value modify(const Db& db, Redis& r, const std::string& Username);
// Cancels every such record through RouteCancel; false without one, else null. A record without
// an order id, or a session of another broker, is skipped with a line on standard output.
Value cancel_order(const Db& db, Redis& r, const std::string& Username);
// One pass over today's open charting orders: a record younger than 60 s has its user's order
// re-priced, an older one its user's orders cancelled. Nothing is caught.
void trade_scheduler_pass(const Db& db, Redis& r);
// trade_scheduler_pass every 15 s until shutdown. The service does not start it.
void trade_scheduler(Db db, Redis& r);

// ---- Rows the trades view leaves out ------------------------------------------------------------

// ChartingTradesView leaves out, rather than fail every user's read, the rows of a signal of today
// whose Target, Sl or Lotsize is present but no number or whose Token is no whole number (an
// object, text that is no number, none: no live price is found for it), and of segment settings
// whose Quantity or Fund is no number: such a signal or setting never trades. sweep() looks for
// them at most once a minute and returns a line for each signal (by _id) or setting (by user and
// segment) and field not named before by this object (empty between sweeps). Thread-safe.
class LeftOutRows {
 public:
  static constexpr double kSpacingSeconds = script_models::LeftOutNotes::kSpacingSeconds;
  std::vector<std::string> sweep(const Db& db);

 private:
  std::mutex mu_;
  script_models::LeftOutNotes notes_;
};

// One pass: recovery, gate, log copy, signal, target/stop-loss and limit phases; each phase runs
// though the one before failed or timed out. With left_out, a phase before the signal phase logs
// (error level) what its sweep finds. Returns the pause before the next pass.
std::chrono::milliseconds run_pass(const Db& db, Redis& r, LeftOutRows* left_out = nullptr);
// The loop: never returns but on shutdown or StoreNotReady.
void ChartingAdmin(Db db, Redis& r);

}  // namespace signal_runner
