#pragma once
// The pattern engine's runtime: the two worker loops, the market window and live price, the
// intake of new pattern scripts, the control keys, the broker session and the market orders,
// and the exit-all and trading-off exits.
//
// Seam for the executors. The worker loops reach the candlestick and chart-pattern executors
// (trades.h: entries through FirstTrade/ENTrade, target and stop exits, the MaxPnl gate) through
// one process-wide table, executors(), which holds them by default. The executors call
// BuyMOrder/SellMOrder, ExitAllPosition and LiveTradeoffExitAllPosition below; a refused order's
// discontinue runs DataUpdateReadPattern nested, without a list. Tests put recording doubles in
// with ScopedExecutors.
//
// The book follows the broker: a live trade row is closed only after its closing order was
// accepted; a refused order, or one that could not be sent (no broker session), leaves the row
// open. Rows are closed by their _id while still "Open", and iLT falls only for a row closed here,
// never below 0.
//
// Threads: every function runs on the worker thread that owns the record and takes no lock. Store
// and Redis errors reach the caller unless a function says otherwise; a worker pass catches a
// record's error, logs it with the script's key (once a minute per script) and goes on.
//
// Files:
//   frame.cpp     load, the logger, the executor table, opentotrade, checkprice
//   intake.cpp    get_keys_using_scan, newscriptinit_optimized
//   control.cpp   the control-key names and DataUpdateReadPattern
//   orders.cpp    Broradisdata, BuyMOrder, SellMOrder, ExitAllPosition,
//                 LiveTradeoffExitAllPosition
//   loops.cpp     worker_pass and the thread bodies TradeCandlePattern, TradeChartingPattern
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "BackendExec/script_models/broker_session.h"
#include "BackendExec/script_models/bulk_reads.h"
#include "BackendExec/script_models/engine_io.h"
#include "BackendExec/script_models/order_step.h"
#include "BackendExec/script_models/script_models.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace pattern_engine {

using script_models::PatternObj;
using Db = core::mongo::Database;
using Collection = core::mongo::Collection;
using Redis = core::redis::Pool;
// A worker's records. Shared pointers: a record that a square-off removes from the list during a
// pass stays valid until the step holding it has finished.
using RecordList = std::vector<std::shared_ptr<PatternObj>>;
// The two workers: candlestick and chart-pattern scripts.
enum class Family { Candle, Chart };

// ---- Set-up -----------------------------------------------------------------------------------

// Once per process (later calls do nothing): loads script_models, the logger and the detector.
void load();
// The engine's logger "pattern_engine": through the sinks of the process-wide default logger when
// the program configured one (named it), else "pattern_engine.log" in the log folder.
spdlog::logger& logger();
// An operational line on standard output.
void print(const std::string& line);

// ---- Executor seam ------------------------------------------------------------------------------

struct Executors {
  std::function<void(const Db& db, PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD)> TradeExecCandlePattern;
  std::function<void(PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD, const Db& db)> TradeExecChartPattern;
};
Executors default_executors();  // candle_executor and chart_executor
// The process-wide table. Fill it before the worker threads start; it is read without a lock.
Executors& executors();
class ScopedExecutors {
 public:
  explicit ScopedExecutors(Executors e);
  ~ScopedExecutors();
  ScopedExecutors(const ScopedExecutors&) = delete;
  ScopedExecutors& operator=(const ScopedExecutors&) = delete;

 private:
  Executors saved_;
};
void TradeExecCandlePattern(const Db& db, PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD);
void TradeExecChartPattern(PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD, const Db& db);

// ---- Market window and live price -------------------------------------------------------------

// True when NSE_Open exists and the India clock is strictly inside the exchange's window ("MCX"
// 09:00:00-23:55:00, "CDS" 09:00:00-17:00:00, any other text 09:15:00-15:30:00). Outside it, with
// the flag present, an "Intraday" script is re-armed (allow_new_trade true, Trade 0); any other
// only on its expiry day while ExitTime >= now. Without the flag nothing changes.
bool opentotrade(PatternObj& ObjNP, Redis& r);
// The same with the market-open flag as read (once per pass) by the caller.
bool opentotrade(PatternObj& ObjNP, bool market_open);
// LivePrice "Price" of the token (a whole number or its text); 0 without a document or price.
double checkprice(const core::Value& Token, const Collection& CPriceColl);
using script_models::sleeptime;

// ---- Intake -------------------------------------------------------------------------------------

// Every key matching pattern (SCAN with the count hint, never KEYS), repeats kept.
std::vector<std::string> get_keys_using_scan(Redis& r, const std::string& pattern, int64_t count = 1000);
// Takes in the scripts the keys announce, in batches of 100 (one pipelined GET and one pipelined
// DEL per batch). A value is a script document as JSON or literal dict text whose identity fields
// (Username, TradePattern, Pattern, TimeFrame, Symbol as text, Token a whole number, _id) are
// checked before they reach a filter. It only announces the script: the record is built from the
// user's live PatternScriptDetail document of that _id (its counts read from db) and appended,
// unless the list holds one with the same Dataid; its key is deleted. A value that can never
// apply is logged and its key deleted; a store error leaves the key for the next pass. A key
// name that is not UTF-8 is skipped.
void newscriptinit_optimized(const Db& db, Redis& r, RecordList& PatternObjNP, const std::vector<std::string>& keys);

// ---- Control keys -------------------------------------------------------------------------------

// Key names of the record (Token and Dataid as text; a part that is not text throws).
std::string so_key(const PatternObj& o);    // SO_<Username>_<Token>_<TradePattern>_<Dataid>_<TimeFrame>
std::string ct_key(const PatternObj& o);    // CT_<Username>_<TradePattern>_<Dataid>_<Token>_<TimeFrame>
std::string dt_key(const PatternObj& o);    // DT_<Username>_<Token>_<TradePattern>_<Dataid>_<TimeFrame>
std::string us_key(const PatternObj& o);    // US_<Username>_<Token>_<TradePattern>_<SPattern>_<TimeFrame>
std::string sexp_key(const PatternObj& o);  // SExp_ ... as US_

// Applies the record's SO_, CT_, DT_, US_ and SExp_ keys, in this order (their five existence
// tests in one round trip). SO_ switches trading off and exits the open rows of both patterns
// (also of a paused script), each by its _id and its own side; once none is open it marks the
// script deleted and removes the record from PatternObjNP (null: the nested call of an order
// refusal, whose list never holds a record). DT_ switches trading off and exits the open rows of a
// trading script; once they are closed it sets "Trading" false in the document. Either key is
// deleted only once its exits are done: an exit that was refused, could not be sent (no broker
// session) or is not yet settled leaves the key, and the next call tries again. Exits never happen
// at price 0: without CPrice the LivePrice is read, and without one the key waits for a later call. A US_ or SExp_
// value that can never apply is logged and dropped before anything is assigned; so is a US_ value holding a setting of
// a kind the executors cannot use (Target value, SL value or TradeCount no number, Profit or Loss no number, ExitDay,
// EntryTime or ExitTime not text, WorkingDay neither a list nor text), with a line naming the key and the setting.
// Store and Redis errors reach the caller, the key left in place.
void DataUpdateReadPattern(const Db& db, Redis& r, PatternObj& ObjNP, double CPrice,
                           RecordList* PatternObjNP = nullptr);

// ---- Broker session and orders ------------------------------------------------------------------

// The user's broker session from BS_<Username>, read by the reader every engine shares (a missing
// key gives SessId "Error: "). The value holds a token and a secret: never log it.
using script_models::BrokerSession;
BrokerSession Broradisdata(Redis& r, const PatternObj& ObjNP);

struct OrderArgs {
  core::Value bname, user_id, sessid, Exchange, Token;
  double cprice = 0;
  int64_t Quantity = 0;
  std::string kind;  // "MB" or "MS"
  core::Value Sym;
  std::string pCode = "CNC";
  core::Value Username;
  std::string current_t;   // "%Y.%m.%d %H:%M:%S"
  core::Value ScalpType;   // the script's TradePattern
  core::Value Targettype;  // the pattern traded
  core::Value secret_key;
  std::string GroupN;
  core::Value ExitDay;
  std::string Dataid;
  std::string IPaddress;  // orders leave from the user's address when the session names one
  // What the order is for (kEntry, kExit, kExitAll) and the store writes that book it once the
  // broker holds it.
  std::string intent;
  script_models::Booking booking;
};
inline constexpr const char* kEntry = "entry";
inline constexpr const char* kExit = "exit";         // a target or stop-loss exit of one row
inline constexpr const char* kExitAll = "exit all";  // an end-of-day, daily-cap or control-key exit
// The arguments of one market order of the record for a session.
OrderArgs order_args(const PatternObj& o, const BrokerSession& s, double price, std::string kind,
                     const core::Value& pattern);
// One market order through the worker's order step, with a.booking: true when the broker took it
// and the booking is applied. A refusal of a trading script discontinues it (DT_ key, "Trading"
// false in its document, a "Discontinue Script" activity entry, and the control keys applied at
// once); iLT is then the store's count. Any other outcome (a lost answer, a failed booking, an
// earlier order of the script unsettled) books nothing here and sends nothing more for the script
// until the pass-start settle knows what became of it.
bool BuyMOrder(const Db& db, Redis& r, PatternObj& ObjNP, const OrderArgs& a);
bool SellMOrder(const Db& db, Redis& r, PatternObj& ObjNP, const OrderArgs& a);
// The discontinue of a refused order (also run when a live exit cannot be sent for want of a
// session); does nothing while Trading is false.
void discontinue_script(const Db& db, Redis& r, PatternObj& ObjNP, double cprice, const core::Value& Token,
                        const core::Value& ScalpType, const std::string& GroupN);

// Closes the open trade row x (a trade document with its _id) at CPrice. A live row is closed
// only after the closing order (side opposite to the row's TradeType) was accepted; no session
// or a refusal leaves it open (and discontinues a trading script). A row no longer open is left
// alone, with no order. When the row closes, iLT falls by one (not below 0) and Trade becomes 0.
// Returns whether the row closed.
bool ExitAllPosition(const core::Document& x, const Db& db, PatternObj& ObjNP, double CPrice, Redis& r);
// A live script whose broker session is gone, with open rows (of either pattern): no order can be
// sent, so the rows stay open (as at the broker) and are logged; sets the DT_ key and "Trading"
// false in the script document. iLT is then the store's count of the script's open rows.
void LiveTradeoffExitAllPosition(const Db& db, Redis& r, PatternObj& ObjNS, double cprice);

// The order step: one per worker, named by its family ("pattern_engine/Candle", ".../Chart"); a
// record without one gets a step of its own under its family's name.
std::string step_engine(Family f);
Family family_of(const PatternObj& o);
script_models::OrderStep& order_step(const Db& db, Redis& r, PatternObj& o);
// The pass-start settle: what the step settled is taken into the records of list: a booked entry
// or exit re-reads iLT from the store (an entry adds to Trade and leaves its pattern disarmed, an
// exit-all sets Trade 0), a refusal runs the discontinue.
void settle_orders(const Db& db, Redis& r, RecordList& list, script_models::OrderStep& step);

// Store filters of the record: its open rows (by Dataid, both patterns); its script document (by _id).
core::Document open_rows_filter(const PatternObj& o);
core::Document script_filter(const PatternObj& o);

// ---- Worker loops -------------------------------------------------------------------------------

// The index a pass asks for on every trade report its scripts read: their reads pick a script's
// rows by these fields' equality (the day's by ETime's prefix).
inline const std::vector<std::string> kReportIndex = {"Username", "TradePattern", "TimeFrame", "Symbol",
                                                      "Dataid",   "Trade",        "ETime"};
struct LoopState {
  script_models::ErrorThrottle errors;
  std::string last;                                       // key of the record visited last (thread-end line)
  script_models::ReportIndex report_index{kReportIndex};  // asked once per trade report
  // The worker's order step, made on the first pass and shared by its records.
  std::shared_ptr<script_models::OrderStep> orders;
};
// One pass without the pause: intake, the settle of the worker's unsettled orders
// (settle_orders), then every record: eligibility, window, price, executor, control keys. A
// record's failure is logged with its script key and the pass goes on; a record whose executor
// failed still gets its control keys.
void worker_pass(Family f, const Db& db, const Db& dblp, Redis& r, RecordList& PatternObjNP,
                 const Collection& CPriceColl, LoopState& state);
// The thread bodies: passes and pauses until shutdown; an error outside a record's step is logged
// and ends the call, and the launcher starts it again on the same list.
void TradeCandlePattern(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> PatternObjNP);
void TradeChartingPattern(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> PatternObjNP);

}  // namespace pattern_engine
