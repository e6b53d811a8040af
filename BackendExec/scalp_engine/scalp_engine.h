#pragma once
// The scalping engine: five worker loops, one per target selection, each owning a list of
// scalping script records. On every pass a loop takes in new scripts from Redis, prices each
// eligible script from LivePrice, runs one dispatcher tick (daily profit/loss gate, first entry,
// the ladder's continuation step, exits, roll-over) and then applies the script's control keys.
//
// Every function runs on the worker thread that owns the record and takes no lock. Broker and
// store calls block that thread. A live order and what it books go through the worker's order
// step (script_models/order_step.h), so that the book follows the broker across lost answers,
// failed writes and restarts; paper trades are booked by plain writes. An open position is traded
// and exited the way it was entered, by the "TradeExecution" and "TradeType" recorded on its
// trades (util::EnteredAs); a settings key's new mode or side applies from the next first entry. Unless a function says
// otherwise, store errors are not caught here: core::mongo::OperationFailure reaches the worker loop, which handles it
// per script; anything else ends the loop's thread and the launcher's monitor restarts it.
//
// The implementation is split by area:
//   runtime.cpp         loops, live price, pacing, intake, control keys
//   dispatch.cpp        TradeExecution and its daily gate, the market-hours gate, exits,
//                       hold exit, roll-over, quantity progression and average target
//   orders.cpp          the eight order functions, order status and cancel, and the engine's use
//                       of the shared order step (settle_orders, book_fill)
//   entries.cpp         ENTrade, FirstSingleEntry, ContMultiTargetEntry
//   ladder_fixavg.cpp   ContFixAvgBuyEntry / ContFixAvgSellEntry
//   ladder_entrywise.cpp ContEntryWiseBuyEntry / ContEntryWiseSellEntry
//   ladder_reverse.cpp  ContEntryWiseBuyReverseEntry / ContEntryWiseSellReverseEntry
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BackendExec/script_models/broker_session.h"
#include "BackendExec/script_models/bulk_reads.h"
#include "BackendExec/script_models/engine_io.h"
#include "BackendExec/script_models/order_step.h"
#include "BackendExec/script_models/script_models.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace scalp_engine {

using script_models::Newscalpclass;
using Db = core::mongo::Database;
using Collection = core::mongo::Collection;
using Redis = core::redis::Pool;
// A worker's list of records. Records are shared pointers so that a record removed from the list
// during a pass (square-off) stays valid until the step that holds it has finished.
using RecordList = std::vector<std::shared_ptr<Newscalpclass>>;

// ---- Live price and pacing ----------------------------------------------------------------

using Prices = script_models::Prices;
// The LivePrice document whose _id is the token as an integer; 0 for a missing document, field
// or null. A token that is not an integer throws std::invalid_argument.
Prices checkprice(const core::Value& Token, const Collection& CPriceColl);
Prices checkprice(const std::string& Token, const Collection& CPriceColl);
// 0.2 s, or 30 s once the India clock is past 15:35 (sleeptime_pause() tells which, for now()).
using script_models::sleeptime;
using script_models::sleeptime_pause;

// ---- Script key and broker session ----------------------------------------------------------

// "<Username>_<Token>_<TargetSelection>_<GroupN>", each part as Python's str() writes it; the
// suffix of every control key of the script.
std::string script_key(const Newscalpclass& ObjNS);

// The user's broker session from BS_<Username> (script_models reads it for every engine). The
// value holds a token and a secret: never log it.
using script_models::BrokerSession;
using script_models::Broradisdata;

// ---- Intake and control keys ----------------------------------------------------------------

// Consumes the intake keys matching CKeys (e.g. "ASTSS_*"): each value is one script document
// (JSON, or literal dict text). A document is taken in only when the trade database holds a live
// script with its _id and user (NewScalpingScriptDetail, DeleteSignal false) and AObjNS holds no
// record of that script yet; the record is built from that stored document and appended to
// AObjNS. Every key is consumed once read; a bad value is reported by key name and dropped.
void newscriptinit(const Db& db, Redis& r, RecordList& AObjNS, const std::string& CKeys);
// Applies the script's SO_, DT_, CT_, US_, TempStop_ and SExp_ keys. AObjNS, when given, is the
// worker's list (a square-off removes the record from it). A key is consumed once its effect is
// applied: an error on the way (a cancel, the session read, an exit, a store write) reaches the
// caller and leaves the key for the next call. A value key that cannot be used is logged by name
// and dropped.
// present: which of the six keys (in that order) exist, as the pass read them ahead; without it
// one pipelined round trip tests them.
void DataUpdateReadScalp(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice,
                         RecordList* AObjNS = nullptr, const std::array<bool, 6>* present = nullptr);
// The names of a script's six control keys for a script key suffix, in the order above.
std::array<std::string, 6> control_keys(const std::string& suffix);

// ---- Worker loops -----------------------------------------------------------------------------

enum class Loop { Single, FixedTarget, AverageTarget, EntryWiseTarget, EntryWiseSL };
struct LoopInfo {
  const char* thread_name;  // launcher group and thread name ("Single", "FixedTarget", "AvreageTarget", ...)
  const char* selection;    // TargetSelection text it serves ("Single", "Fixed Target", ...)
  const char* intake_keys;  // "ASTSS_*", ...
  const char* error_text;   // the loop's error line prefix
};
const LoopInfo& loop_info(Loop l);

// State a loop keeps between passes.
// The fields that pick a script's rows out of its trade report (user, target selection, group, symbol).
inline const std::vector<std::string> kTradeIdentity = {"Username", "ScalpType", "GroupN", "Symbol"};
// The index the pass's reads of a trade report use: the identity, then open or closed, then the day.
inline const std::vector<std::string> kReportIndex = {"Username", "ScalpType", "GroupN", "Symbol", "Trade", "ETime"};
struct LoopState {
  double last_intake = 0;  // wall-clock seconds of the last intake; 0 runs it on the first pass
  // Per script key: a script failing on every pass is logged once a minute.
  script_models::ErrorThrottle errors;
  // The index of the pass's trade-report reads, asked for once per collection.
  script_models::ReportIndex report_index{kReportIndex};
  // The worker's order step, made on the first pass and shared by its scripts.
  std::shared_ptr<script_models::OrderStep> orders;
};
// One pass of a loop without its pause (the loops call it, then sleeptime()). It first settles
// the worker's unsettled orders (settle_orders). Each script's tick and its control keys are
// guarded apart: a script whose tick fails still gets its keys, and one failing script never
// stops the others.
void worker_pass(Loop l, const Db& db, Redis& r, RecordList& AObjNS, const Collection& CPriceColl, LoopState& state);
// The thread bodies: run passes until an error other than a store operation failure, which is
// logged with the loop's error text; then return. They also return when shutdown is requested.
void SinglePrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS);
void FixTargetPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS);
void AvgTargetPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS);
void EntrywisetargetPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS);
void EntrywiseslPrice(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> AObjNS);

// ---- Dispatcher and market gate ---------------------------------------------------------------

// True when the cached NSE_Open flag is 1 and the India clock is strictly inside the script's
// session window; runs the day-start orders once per session.
bool opentotrade(const Db& db, Newscalpclass& ObjNS, Redis& r);
// The daily profit/loss aggregation of one script for a day stamp ("%Y.%m.%d") and tick price:
// the script's rows of the day (day_result_match), grouped into one at the price
// (day_result_sums: a number, or the path of a field that holds it).
core::Array day_result_pipeline(const Newscalpclass& o, const std::string& day_stamp, double price);
// ranged: the day also as the range of text it spans, which an index serves (the same rows).
core::Document day_result_match(const Newscalpclass& o, const std::string& day_stamp, bool ranged = false);
core::Document day_result_sums(const core::Value& price);
// One tick of one script.
void TradeExecution(const Db& db, Redis& r, Newscalpclass& ObjNS, double CPrice, double BidPrice, double AskPrice,
                    const Collection& CPriceColl);

// ---- Orders -----------------------------------------------------------------------------------

// The arguments every order function takes after (db, r, ObjNS).
struct OrderArgs {
  core::Value bname;
  core::Value user_id;
  core::Value sessid;
  core::Value Exchange;
  core::Value Token;
  double cprice = 0;
  int64_t Quantity = 0;
  std::string kind;  // "BuyM", "SellM", "Buy", "Sell", "Slbuy", "Slsell", "SllBuy", "SllSell"
  core::Value Sym;
  std::string pCode;
  core::Value Username;
  std::string current_t;  // "%Y.%m.%d %H:%M:%S"
  core::Value ScalpType;
  core::Value secret_key;
  core::Value GroupN;
  core::Value ExitDay;
  std::string Execution;  // "CurrentTrade", "Target", "SL", "SL Entry", "SL Exit", "Target Entry", "Target Exit"
  std::string Dataid;
  std::string IPaddress;  // the user's source address, empty for the machine's default
  // What the order books once the broker holds it (the shared order step applies it exactly
  // once); empty for a resting order, whose fill is booked when it is learnt of (book_fill).
  script_models::Booking booking;
  std::string intent;  // the order's role for the log and the settle; empty: the Execution tag
};
// The arguments most call sites pass: the record's own fields and the session's.
OrderArgs order_args(const Newscalpclass& ObjNS, const BrokerSession& s, double price, int64_t quantity,
                     std::string kind, std::string current_t, std::string execution);

// Each places one order through the shared order step (script_models/order_step.h) and answers
// true when the broker took it and its booking (a.booking) is applied. A refusal of a trading
// script discontinues it (DT_ key, Trading false, "Discontinue Script" activity entry, and the
// control keys applied at once, which exits the open position). On false nothing of a.booking is
// written now and the record's iLT is the store's count of open trades; the caller sends no
// further order in that step. A lost answer is no refusal: false without a discontinue, and the
// script sends nothing more until the pass-start settle (settle_orders) knows what became of it;
// a booking whose write failed is applied by that settle, never by a second order. order_args
// passes the session's IPaddress: orders leave from the user's address when the session names
// one; an address the host cannot use is a refusal.
bool BuyMOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);
bool SellMOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);
bool SLLBuyOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);
bool SLLSellOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);
bool SellLOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);
bool BuyLOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);
bool SlsellOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);
bool SlbuyOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a);

// The order step of the record's worker; a record that has none gets one of its own (its engine
// name is that of its worker, "scalp_engine/<TargetSelection>").
script_models::OrderStep& order_step(const Db& db, Redis& r, Newscalpclass& ObjNS);
std::string step_engine(const core::Value& TargetSelection);
// Books what the broker did with an order placed earlier (a resting order it filled): at once
// for a paper script; for a live one through the order step, so that a failed write is applied by
// the next settle. False when the booking waits for that settle (nothing is to follow it now).
bool book_fill(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& name,
               const script_models::Booking& booking);
// The worker's pass-start settle of its scripts' unsettled orders (one query when there are
// none): a settled booking takes iLT from the store (and counts a first entry's cycle); a
// refusal runs the refusal path of a script still trading. A script whose order is still
// unsettled sends nothing until a later settle.
void settle_orders(const Db& db, Redis& r, RecordList& AObjNS, script_models::OrderStep& step);
// The intent names of the entries whose settle counts a trade (Trade): a first entry's orders
// and a roll-over's re-opened trades.
inline constexpr const char* kFirstEntry = "first entry";
inline constexpr const char* kRollEntry = "roll-over entry";

// The script's order records in TradeResponse are those of its Username, Symbol, StrategyType
// (TargetSelection), GroupN and Reportid (Dataid as text), with Order "Open".
// Broker status of the script's newest open order record with this execution tag: false when
// there is none, the broker still holds it open, the lookup could not tell (ask again later), or
// an order of the script is unsettled; true when it is no longer open.
bool OrderStatus(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution);
// Cancels the script's resting orders with this tag (empty: every tag).
void CancelTrade(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution);
// What became of the resting orders CancelTradeConfirmed cancelled: confirmed when none of them
// may still rest (each cancelled, filled or gone, and no order of the script is unsettled); filled when a resting order
// had filled before its cancel came (filled_quantity: their sum; filled_records: their order records, still "Open" for
// the caller to book and close). The record of a filled market order (booked when it was placed) is closed here, so
// that later sweeps do not send its cancel again.
struct CancelReport {
  bool confirmed = true;
  bool filled = false;
  int64_t filled_quantity = 0;
  std::vector<core::Value> filled_records;
};
CancelReport CancelTradeConfirmed(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution);

// ---- Exits, roll-over, sizing -------------------------------------------------------------------

// Closes every open trade of the script at cprice; a live one is first squared off at the broker
// (resting orders cancelled, one market order for the whole quantity). A live position stays open
// in the book when no exit order was sent or the broker refused it. iLT is then the store's count
// of open trades, and Trade 0 once trades were closed.
void ExitAllPosition(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice);
// A live script whose broker session has gone, with open trades: no order can be sent, so the
// trades stay open (as at the broker) and are logged; leaves a US_ key and switches Trading off
// in the document and the record, and iLT is the store's count. Nothing open: nothing happens.
void LiveTradeoffExitAllPosition(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice);
// Closes every open entry at once when a ladder may not add its next entry, at cprice (the tick's
// price); a live position is closed in the book only when the broker took the exit order. LEntry
// (the newest open entry's trade report) is accepted for the callers' convenience.
void HoldExitFun(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, const core::Document& LEntry);
// Moves the record (and its script document) to the next contract of its underlying: the
// earliest expiry after the current one in Raroduviru_<Exchange>; none: nothing changes.
void updatetokenExp(const Db& db, Redis& r, Newscalpclass& ObjNS);
// Re-opens on the new contract the trades that the dispatcher's roll-over closed, once the new
// token has a price (until then it does nothing and the dispatcher asks again on later ticks).
// The pending re-open is kept in the record (ObjNS.roll) and in the store ("ScalpRollOver", by
// Dataid), so that a restart resumes it. Each closed trade's re-open is its own trade report
// under an _id chosen at the roll: once the store holds it, that trade is never re-opened again
// (a failure or a restart between two re-opens resumes with the rest). Each re-open follows its
// closed trade's own mode and side. A live one is booked only when the broker took its entry
// order; one not (yet) taken leaves the rest for a later tick, a refused one ends the roll-over.
// Once every trade is re-opened, a live "Pending" ladder rests its closing and next-entry orders
// again.
void RoleOverAddNewEntry(const Db& db, Redis& r, Newscalpclass& ObjNS);
int64_t calculate_next_quantity(const Newscalpclass& ObjNS, int64_t current_position_count);
double calculate_average_target1(Newscalpclass& ObjNS, double cprice);

// ---- Entries ----------------------------------------------------------------------------------

// What ENTrade returns: the targets (1 to 3, as computed), tsl, and the trade-report documents
// (one per leg) for the caller to insert; the caller raises iLT by 1 per inserted document.
// docs is empty (and targets too) when there is nothing to book: no price (the quote and the last
// price both 0, or a re-entry level at or below 0), or a re-entry whose trade report holds no open
// entry. The caller then inserts nothing and sends no order for that entry.
struct EntryResult {
  std::vector<core::Value> targets;
  core::Value tsl;
  std::vector<core::Document> docs;
};
EntryResult ENTrade(Newscalpclass& ObjNS, double cprice1, double BidPrice, double AskPrice, double LotSize,
                    int64_t tpcal = 0);
void FirstSingleEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice);
void ContMultiTargetEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                          double AskPrice);

// ---- Ladder continuation steps (one tick of an open ladder) -------------------------------------

void ContFixAvgBuyEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice);
void ContFixAvgSellEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice);
void ContEntryWiseBuyEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                           double AskPrice);
void ContEntryWiseSellEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                            double AskPrice);
void ContEntryWiseBuyReverseEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                                  double AskPrice);
void ContEntryWiseSellReverseEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                                   double AskPrice);

}  // namespace scalp_engine
