#pragma once
// The option engine: six worker loops, one per option strategy group, each owning a list of option
// script records. A pass takes in the group's new scripts, then for every record applies the
// market window gate, chooses the contract expiry when armed, reads the underlying's and the legs'
// live prices (all tokens of the pass in one query), chooses strikes while the script is flat and
// runs the per-script trade step; the script's control keys are applied on every visit.
//
// Seams. The control keys, the leg close, strike choice, the premium lookup and the six strategy
// families are reached through one process-wide table of operations (operations()), filled by
// default_operations(): apply_control_keys, close_leg, the strike choice of strikes.h (its rules
// in strike_rules.cpp, the premium-range searches in premium_range.cpp) and the families (straddle.cpp, iron.cpp,
// spread.cpp, ladder.cpp, shifting.cpp, fourleg.cpp; shared leg opening and closing in family_legs.h, the leg documents
// in trade_document.h). Tests put recording doubles in with ScopedOperations.
//
// Every function runs on the worker thread that owns the record and takes no lock. Store and
// Redis errors reach the caller unless a function says otherwise; a worker pass catches every
// error per record, logs it (once a minute per script) and goes on with the next record.
//
// Split by area:
//   frame.cpp       load, logger, operation table, checkprice, opentotrade,
//                   ExpiryCal
//   intake.cpp      newscriptinit
//   trade_step.cpp  TradeExecOption
//   control_keys.cpp apply_control_keys (DataUpdateReadOption)
//   exits.cpp       close_leg (ExitFunction), LiveTradeoffExitAllPosition
//   orders.cpp      BuyMOrder, SellMOrder through the worker's order step, the pass-start settle
//   entry.cpp       the first trades of several legs, written down before they leave (entry.h)
//   loops.cpp       the pass of each loop and the thread bodies
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

namespace option_engine {

using script_models::BrokerSession;
using script_models::Broradisdata;
using script_models::ContractRows;
using script_models::OptionClass;
using script_models::PriceBook;
using script_models::Prices;
using Db = core::mongo::Database;
using Collection = core::mongo::Collection;
using Redis = core::redis::Pool;
// A worker's records. Shared pointers: a record that a square-off removes from the list during a
// pass stays valid until the step holding it has finished.
using RecordList = std::vector<std::shared_ptr<OptionClass>>;

// ---- Load frame -----------------------------------------------------------------------------

// Once per process (later calls do nothing): binds the store handles of script_models and the
// logger. The order router finds the broker adapter itself; nothing is added to a search path.
void load();
// The engine's logger "option_engine": through the sinks of the process-wide default logger when
// the program configured one (named it), else a rotating "option_engine.log" in the log folder
// (52428800 bytes, 5 backups) and standard error, in the launchers' line format.
spdlog::logger& logger();
// A progress line on standard output.
void print(const std::string& line);

// ---- Operation table (filled by the control-key, exit, strike and family code) --------------

struct Operations {
  // Applies the script's SO_, CT_, DT_, US_, SExp_ and ExpUpdate_ keys; a square-off removes the
  // record from AObjNO (when given) and sets DeleteSignal true. Catches and logs its own errors.
  std::function<void(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice, RecordList* AObjNO)>
      DataUpdateReadOption;
  // Closes one open trade row of the script.
  std::function<void(const Db& db, const core::Document& row, Redis& r, OptionClass& ObjNO, double CPrice)>
      ExitFunction;
  // Writes the leg strikes (and their tokens and symbols) of a flat script into the record.
  std::function<void(const ContractRows& nfodata, PriceBook& prices, const std::string& Expirydate, OptionClass& ObjNO,
                     double CPrice)>
      strikeselection;
  // The live premium of the contract of one leg (0 when it has no price).
  std::function<double(const core::Value& strike, const std::string& option_type, const ContractRows& nfodata,
                       PriceBook& prices, const std::string& Expirydate)>
      getpremium;

  using First = std::function<void(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice)>;
  using Cont =
      std::function<void(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice)>;
  struct Family {
    std::string name;                   // for log lines
    std::vector<std::string> keywords;  // STG contains one of them (case-sensitive)
    First first;                        // opens a position
    Cont cont;                          // examines one open row
    bool stop_from_sl_value = true;     // false: its stops come from Target value alone (shifting)
  };
  // Straddle/Strangle, IronButterfly/IronCondor, Spread/Ratio/Covered, Ladder/Collar,
  // ShortShifting/LongShifting, ShortFourLegStretegy/LongFourLegStretegy: the dispatch order.
  std::vector<Family> families;
};
// The table described at the top.
Operations default_operations();
// The process-wide table. Fill it before the worker threads start; it is read without a lock.
Operations& operations();
// Replaces the table while it lives (tests).
class ScopedOperations {
 public:
  explicit ScopedOperations(Operations ops);
  ~ScopedOperations();
  ScopedOperations(const ScopedOperations&) = delete;
  ScopedOperations& operator=(const ScopedOperations&) = delete;

 private:
  Operations saved_;
};

// The table's entries under their own names (each calls the current table).
void DataUpdateReadOption(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice, RecordList* AObjNO = nullptr);
void ExitFunction(const Db& db, const core::Document& row, Redis& r, OptionClass& ObjNO, double CPrice);
void strikeselection(const ContractRows& nfodata, PriceBook& prices, const std::string& Expirydate, OptionClass& ObjNO,
                     double CPrice);
double getpremium(const core::Value& strike, const std::string& option_type, const ContractRows& nfodata,
                  PriceBook& prices, const std::string& Expirydate);
void FirstStrTradeExe(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void ConStrTradeExe(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void FirstTradeExeiron(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void ConTradeExeiron(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void FirstTradeExeBear(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void ConTradeExeBear(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void FirstTradeExeBullLS(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void ConTradeExeBullLS(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void FirstTradeExeDelta(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void ConTradeExeDelta(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void FirstTradeExeFourleg(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);
void ConTradeExeFourleg(const core::Document& row, const Db& db, Redis& r, OptionClass& ObjNO, double CPrice);

// ---- Control keys, leg close, market orders ---------------------------------------------------

// "<Username>_<MainSymbol>_<Targettype>_<STG>_<GroupN>_<Expirytype>", the suffix of every control
// key of the script. A part that is not text throws std::invalid_argument.
std::string script_key(const OptionClass& ObjNO);
// The six control keys of a script key, in the order the control-key step applies them.
std::vector<std::string> control_key_names(const std::string& suffix);

// The control-key step (the table's DataUpdateReadOption): one round trip tells which of SO_,
// CT_, DT_, US_, SExp_ and ExpUpdate_ exist (or what the pass read of them, when the record holds
// it: taken); each present key is applied in that order and
// consumed once its effect is applied. SO_ and DT_ close the open legs (close_leg) and wait, key
// kept, while a leg stays open; SO_ is deleted last, after the rows are retired; a CT_ waits,
// key kept, while a DT_ is present. A value key is
// checked before anything changes (one bad value drops the key, logged by name, and changes
// nothing) and deleted only while it still holds the value applied. Catches and logs its errors.
void apply_control_keys(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice, RecordList* AObjNO);

// What became of one leg's close.
enum class LegClose {
  Closed,   // the row is "Close" now (this call matched it)
  Gone,     // the row was no longer open: nothing sent, nothing counted
  Waiting,  // left open: no price, no broker session, or tried less than a minute ago
  Refused,  // the broker refused the closing order (or its outcome is not known yet)
};
struct LegCloseOptions {
  bool reset_trade = true;  // Trade 0 after the close (the per-leg exits)
};
// Closes one open trade row (the table's ExitFunction). The side and price come from the row's
// Hashing and "Option Type" and the strategy family; the price is the live price of the row's
// Token, the record's slot only where the leg has no live price, and without either the leg waits. A live leg is closed
// in the report only when the broker took its closing order. The row is closed by its _id while
// it is still "Open"; iLT goes down only when that update matched, never below 0. A leg left
// open is logged (script key and leg) and tried again at most once a minute. ExFPrice is the
// underlying's price: CPrice, or its live price when CPrice is 0.
LegClose close_leg(const Db& db, const core::Document& row, Redis& r, OptionClass& ObjNO, double CPrice,
                   LegCloseOptions opts = {});

// The closing side and leg price of a row by the family table: side "MB"/"MS" and the record's
// premium slot (0 when no family rule names one).
struct LegSide {
  std::string side;
  double price = 0;
};
LegSide leg_side(const core::Document& row, const OptionClass& ObjNO);

// The arguments of a market order after (db, r, ObjNO).
struct OrderArgs {
  core::Value bname, user_id, sessid;  // from the session (sessid: never logged)
  core::Value Exchange;
  core::Value Token;
  double cprice = 0;
  core::Value Quantity;
  std::string kind;  // "MB" or "MS", sent as given
  core::Value Sym;
  std::string pCode = "CNC";
  core::Value Username;
  std::string current_t;  // "%Y.%m.%d %H:%M:%S"
  core::Value ScalpType;
  core::Value Targettype;
  core::Value secret_key;  // never logged
  core::Value GroupN;
  core::Value ExitDay;  // the record's ProductType
  std::string Dataid;
  std::string IPaddress;           // the session's source address, empty for the machine's own
  script_models::Booking booking;  // the leg's row or closing update, applied once the broker holds the order
  std::string intent;  // the order's role in log lines and settles ("entry CE", "exit"); default kind+symbol
};
// One market order through the record's order step (order_step.h): the booking is applied exactly
// once the broker holds the order, now (Booked) or by a later pass-start settle (Unknown, Pending).
// Nothing is sent while an earlier order of the script is unsettled (Held). A refusal of a
// trading script discontinues it on the spot (DT_ key, Trading false in its document, a
// "Discontinue Script" activity entry, then the discontinue applied at once, which tries each
// open leg once) and sets iLT from the store.
script_models::StepOutcome place_order(const Db& db, Redis& r, OptionClass& ObjNO, const OrderArgs& a);
// place_order(...) == Booked.
bool BuyMOrder(const Db& db, Redis& r, OptionClass& ObjNO, const OrderArgs& a);
bool SellMOrder(const Db& db, Redis& r, OptionClass& ObjNO, const OrderArgs& a);
// The record's order step: the worker's (set by worker_pass), else one of the record's own.
script_models::OrderStep& order_step(const Db& db, Redis& r, OptionClass& ObjNO);
// The script's identity in the order step (its _id as text).
std::string step_script(const OptionClass& ObjNO);
// The pass-start settle: what the broker did with the worker's unsettled orders. A script whose
// order was booked now is rebuilt from the store (its legs, counters and held expiry, as a
// restarted process reads them); a refusal runs the refusal path.
void settle_orders(const Db& db, Redis& r, RecordList& AObjNO, script_models::OrderStep& step);
// The record as the launcher builds it from its stored document (kept: its order step, today's
// allowance and its unfinished entry, entry.h); only iLT from the store when the document is gone.
void rebuild_from_store(const Db& db, OptionClass& ObjNO);

// Closes every open leg (stopping at the first refused order), then leaves the script's DT_ key
// and sets Trading false in its document; Trade 0 when DeleteSignal is true. Logs its errors.
void LiveTradeoffExitAllPosition(const Db& db, Redis& r, OptionClass& ObjNO, double cprice);

// ---- Live price, gate, expiry ---------------------------------------------------------------

// The pause after a pass: 0.2 s, or 30 s once the India clock is past 15:35.
using script_models::sleeptime;

// The underlying's live price (Token): LivePrice "Price", 0 when there is none. A Token that is no
// whole number throws std::invalid_argument.
double checkprice(const OptionClass& ObjNO, PriceBook& prices);
double checkprice(const OptionClass& ObjNO, const Collection& CPriceColl);

// May the script act now: NSE_Open exists and the India clock is strictly between 09:15:00 and
// 15:30:00 (every exchange). Outside the window with the flag present the daily allowance is
// re-armed (rearm_closed); without the flag nothing changes.
bool opentotrade(OptionClass& ObjNO, Redis& r);
// The same with the flag read once for the whole pass.
bool opentotrade(OptionClass& ObjNO, bool market_open);
// The re-arm of a closed window: "Intraday" always; any other product only on its expiry day
// while ExitTime >= now. allow_new_trade true and Trade 0.
void rearm_closed(OptionClass& ObjNO);

struct Expiry {
  std::string date;   // "%Y-%m-%d"
  ContractRows rows;  // every row of the underlying, without _id
};
// Chooses the expiry by Expirytype ("Weekly", "Next Week", "Monthly", "Next Month", else the
// third month's) among the dates on or after today that have option rows (a "CE" or "PE" in
// "Option Type"); rows without a date in "Expiry Date" are left out. Sets Quantity (and for the
// weekly rules Lotvalue). Throws std::runtime_error "No future expiry dates found in database"
// when nothing is left, and another std::runtime_error when the rule finds no expiry.
Expiry ExpiryCal(const Db& db, OptionClass& ObjNO, const core::Value& Expirytype);

// ---- Intake -----------------------------------------------------------------------------------

// Consumes the intake keys matching pattern (one SCAN, one MULTI of GET/DEL; every key is
// consumed). A value must be literal dict text of a document whose "_id" and "Username" name a
// live OptionScriptDetail script; the record is built from that stored document and appended,
// unless the list already serves the script, and logged (script and key). A value that fails is
// logged by key name (with the field a setting failed on) and dropped at once; only a failure a
// later pass may not meet (the store failing, the script or its user's profile not written yet)
// puts the key back, for up to five minutes. Progress lines go to standard output.
void newscriptinit(const Db& db, Redis& r, RecordList& AObjNO, const std::string& pattern);

// ---- Trade step -------------------------------------------------------------------------------

// One script's step: the day's P&L against Profit/Loss (skipped, CPnL kept, while a leg of today
// has no price), a first trade when flat and allowed, else exits at ExitTime or when closed to new
// trades, else the family's continuation of every open row. Does nothing for a record whose
// DeleteSignal is true. prices: the pass's live prices (null: read from db's LivePrice).
// A first trade whose levels no price reaches (a missing "Target value" or "SL value" leaves them
// NaN, a huge one puts them off the tick), whose premiums are below 0 or whose quantity is below 1
// is refused before any leg: script_models::EntryRefused naming the script, nothing sent or booked.
// ahead: the script's rows the pass read with every other script's; each set serves the read it
// stands for once (taken), an empty slot leaves the script to its own read.
struct RowsAhead {
  std::optional<std::vector<core::Document>> today;  // the day's rows (day_rows_filter), without _id
  std::optional<std::vector<core::Document>> open;   // the open rows (open_rows_filter)
};
void TradeExecOption(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice, const Db& dblp,
                     PriceBook* prices = nullptr, RowsAhead* ahead = nullptr);

// ---- Worker loops -----------------------------------------------------------------------------

// The fields that tell one script's trade-report rows from another's (besides DeleteSignal), and
// the index its pass asks for on every trade report it reads.
inline const std::vector<std::string> kTradeIdentity = {"Username",   "Targettype", "STG",
                                                        "MainSymbol", "GroupN",     "Dataid"};
inline const std::vector<std::string> kReportIndex = {"Username", "Targettype", "STG",   "MainSymbol",
                                                      "GroupN",   "Dataid",     "Trade", "ETime"};

enum class Loop { TwoLeg, FourLeg, SameOptTwoLeg, ThreeLeg, TwoLegShift, NewFourLeg };
struct LoopInfo {
  const char* name;         // "TwoLegStrategy", ...
  const char* intake_keys;  // "ASOSS_*", ...
  const char* error_text;   // the per-script error literal
  bool with_symbol;         // MainSymbol in the per-script identity
  bool end_with_symbol;     // MainSymbol in the thread-end identity
};
const LoopInfo& loop_info(Loop l);

// State a loop keeps between passes (it survives a restart only where the caller keeps it).
struct LoopState {
  script_models::ErrorThrottle errors;
  std::string day;                                        // "%Y-%m-%d" of the two sets below
  std::set<std::string> asked;                            // tokens asked of the feed today
  std::set<std::string> unpriced;                         // "<Dataid>|<leg>" held legs logged without a premium today
  int64_t price_round_trips = 0;                          // LivePrice queries of the last pass
  std::string last;                                       // identity of the record visited last (thread-end line)
  std::shared_ptr<script_models::OrderStep> orders;       // the worker's order step, made on the first pass
  script_models::ReportIndex report_index{kReportIndex};  // asked once per trade report
};
// One pass without the pause: the intake, then the order settle (before any script acts; a store
// error there leaves the scripts it holds sending nothing), then every record; a record whose
// first trade the store holds only part of has it completed first (entry.h). A record's failure is logged through the
// process's default logger with the loop's per-script line (identity, literal, error), once a minute per script.
void worker_pass(Loop l, const Db& db, const Db& dblp, Redis& r, RecordList& AObjNO, LoopState& state);
// The thread bodies: passes and pauses until shutdown is requested; an error outside the
// per-record catch is logged (thread-end lines) and ends the call, and the launcher starts it
// again on the same list.
void TwoLegStrategy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO);
void FourLegStretegy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO);
void SameOptTwoLegStg(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO);
void ThreeLegStrategy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO);
void TwoLegShiftStrategy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO);
void NewFourLegStretegy(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNO);

}  // namespace option_engine
