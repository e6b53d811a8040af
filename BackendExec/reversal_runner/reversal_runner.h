#pragma once
// The Golden strategy executor: one endless loop, GoldenAdmin, run as the single worker thread
// "GoldenAdmin" of the Golden service. It keeps no script state: every cycle asks the market gate
// and, while it is open, reads the Golden views afresh (reversal_views) and walks them:
//
//   entry pass      GoldenTradeView: opens a three-lot reversal position (FirstReversalTrades)
//                   for a "MomentumPicker" script with no open position inside its daily limits;
//                   past a limit it hands the row to the limit exit (Steps::limit_exit)
//   lot-exit pass   TGSL_ExitViewGolden: rows of "MomentumPicker" trades (Steps::lot_exit)
//   control keys    Exit_DSCont_Sq_Off: every script row (Steps::control_keys)
//
// Seams for what arrives later: the lot-wise exit, the whole exit at the daily limit and the
// control-key steps are the Steps hooks. An empty hook leaves its work undone and its view
// unread; the service launcher starts GoldenAdmin in its thread and restarts it.
//
// Errors. A row that lacks a field or holds a value the steps cannot use (RowError), a broker
// session that cannot be read and an error of the order router are logged once per script key
// at ERROR in the process log and the row is skipped, so one bad row never stops the others.
// Store failures (core::mongo::Error, core::redis::Error) end GoldenAdmin; the launcher starts
// it again, and what the cycle wrote stays.
//
// Output: the executor's messages are lines on standard output (Context::print), Python print
// style (items joined by one blank, True/False/None). A session id or secret key is never
// printed, logged or put in an error text.
//
// Files: engine.cpp (loop, order settle, passes), left_out.cpp (scripts the trade view leaves
// out), gate.cpp (load, market gate, session),
// orders.cpp (market orders, refusal handling), openings.cpp (FirstReversalTrades and the trade
// document), lot_exits.cpp (ContReversalTrades), exits.cpp (ExitFunction), keys.cpp (control
// keys), rows.cpp (row fields, conversions, printed lines).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "BackendExec/script_models/engine_io.h"
#include "BackendExec/script_models/order_step.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace reversal_runner {

using Db = core::mongo::Database;
using Redis = core::redis::Pool;
using Row = core::Document;  // one view document, fields as the view gave them

inline constexpr const char* kStrategy = "MomentumPicker";
inline constexpr const char* kMarketFlag = "NSE_Open";
inline constexpr const char* kGateOpensAfter = "00:15:00";  // strict, clock text "%H:%M:%S"
inline constexpr const char* kGateClosesAt = "19:30:00";    // strict
inline constexpr const char* kLogFile = "thread_logs.txt";
// The order step's worker name: the one GoldenAdmin thread settles what an earlier one sent.
inline constexpr const char* kOrderEngine = "reversal_runner/GoldenAdmin";
// While the gate is closed the loop asks again after this pause, not in a spin.
inline constexpr std::chrono::milliseconds kClosedGatePause{1000};

// A row the steps cannot use: a field missing, or a value of a kind or form they cannot take.
// The message names the field, never a value.
class RowError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Module set-up ----------------------------------------------------------------------------

// Once per process (later calls do nothing): initialises store_links (its error is thrown),
// configures the process log as "thread_logs.txt" in the working directory ("%(asctime)s
// %(message)s", INFO) unless a process log is configured already, and binds the module-level
// trade database. The launcher calls it before it configures its own log; GoldenAdmin calls it.
void load();
// The module-level trade database (store_links::Get_Mongo_Conn()); load() first.
Db& module_db();

// ---- Context of one loop ----------------------------------------------------------------------

struct Context;
// Hooks the later steps fill; each takes the row of its view.
struct Steps {
  std::function<void(Context&, const Row&)> limit_exit;    // ExitFunction(r, row)
  std::function<void(Context&, const Row&)> lot_exit;      // ContReversalTrades(db, r, row)
  std::function<void(Context&, const Row&)> control_keys;  // square-off ... settings update
};

struct Context {
  Context(Db db, Redis& r);
  Db db;
  Redis& r;
  Steps steps;
  // Every live buy and sale goes through it: an order whose answer was lost is settled by the
  // broker's order book at the start of a later cycle (never sent again), and a booking that
  // failed after the broker took the order is completed then, also by a restarted loop.
  std::shared_ptr<script_models::OrderStep> orders;
  std::function<void(const std::string&)> print;         // one line on standard output
  std::function<void(const std::string&)> log_error;     // one line at ERROR in the process log
  std::function<bool(std::chrono::milliseconds)> pause;  // true: shutdown requested
  // "<script key>|<error text>" -> the step that logged it, so a row failing every cycle is
  // logged once.
  std::map<std::string, std::string> logged;
  // The scripts GoldenTradeView leaves out, named once each (name_left_out).
  script_models::LeftOutNotes left_out;
  // Counts for the benchmark and the tests.
  int64_t cycles = 0;
  int64_t open_cycles = 0;
};

// ---- Engine loop ------------------------------------------------------------------------------

// The thread body: cycles until a store failure escapes (thrown) or shutdown is requested
// (returns). dblp is accepted and not used.
void GoldenAdmin(Db db, Db dblp, Redis& r);
// The same on a context of the caller's.
void run(Context& ctx);
// One cycle: the gate; when it is open, the settle of the orders still unsettled (a refusal found
// there runs the refusal path), the scripts the trade view leaves out named, then the three passes. Returns whether the
// gate was open. Does not pause.
bool cycle(Context& ctx);

// GoldenTradeView leaves out, rather than fail every script's read, a trading script (Trading
// true, DeleteSignal false) whose MainSymbol is empty or no text (no contract is found), whose
// Token is no whole number (no live price is found), whose Entry Time no clock time reaches (a
// date, say), whose Exit Time every clock time is past (a number, or none) or whose WorkingDay is
// no list: such a script never trades. At most once a minute (on the India clock) this logs one
// line at ERROR for each such script (its key and _id) and field not named before by the context.
// cycle() calls it while the gate is open; store errors are thrown.
void name_left_out(Context& ctx);

// The entry test (iLT 0, iTR below TradeCount, inside both limits) and the limit test (a limit
// crossed) of a GoldenTradeView row; throw RowError for a missing or non-numeric field.
bool entry_test(const Row& row);
bool limit_test(const Row& row);

// ---- Market gate and broker session -----------------------------------------------------------

// True when NSE_Open exists (any value) and the India clock text lies strictly between
// "00:15:00" and "19:30:00". Without the flag the clock is not read.
bool opentotrade(Redis& r);

struct BrokerSession {
  core::Value SessId{std::string()};
  core::Value BName{std::string()};
  core::Value User_Id{std::string()};
  core::Value Secret_key{std::string()};
  std::string IPaddress;  // the user's own source address when the session names one
  // The session id is text, not empty and without "Error: ": only then is a live order placed.
  bool usable() const;
};
// Prints "utkey:  BS_<Username>"; four empty texts when the key is absent. Throws RowError for a
// row without text Username, script_models::SessionError for a value it cannot use (naming the
// key only).
BrokerSession Broradisdata(Context& ctx, const Row& ObjNO);

// ---- Market orders ----------------------------------------------------------------------------

// The values every order carries after the row (the router's order, IPaddress last).
struct OrderArgs {
  core::Value bname, user_id, sessid, Exchange, Token, cprice, Quantity;
  core::Value Sym;
  std::string pCode = "CNC";
  core::Value Username;
  std::string current_t;                    // "%Y.%m.%d %H:%M:%S"
  core::Value ScalpType;                    // the script's strategy name
  core::Value secret_key, GroupN, ExitDay;  // ExitDay: the script's "Product Type"
  std::string IPaddress;                    // from the session: orders leave from the user's own address
};
// One market buy ("MB") / sell ("MS") through the order step, for the script of the row (its
// script key), with booking: the store writes that record the order, applied once the broker
// holds it. Booked: taken and booked. Refused: for a row whose Trading is true the script is
// discontinued: DT_<key> = "{'Trading': False}", Trading false in its GoldenStretegyScriptDetail
// document, a "Discontinue Script" entry in ClientPanelLog. Anything else books nothing now (a
// later settle books what the broker turns out to hold). The strategy name is the row's STG
// (script rows) or Strategy (trade rows). No order is sent for a quantity that is not a positive
// number (Dropped, nothing written, logged). SellMOrder prints the values it hands over (no
// session id, no secret) and whether they were booked. Router errors are not caught (the
// script stays held until a settle tells what happened).
script_models::StepOutcome BuyMOrder(Context& ctx, const Row& ObjNO, const OrderArgs& a,
                                     const script_models::Booking& booking, const std::string& name);
script_models::StepOutcome SellMOrder(Context& ctx, const Row& ObjNO, const OrderArgs& a,
                                      const script_models::Booking& booking, const std::string& name);
// The refusal path of an order that a settle found refused: the script is discontinued when its
// document (not retired) still trades.
void refused_on_settle(Context& ctx, const core::Document& detail);

// ---- Opening a reversal position --------------------------------------------------------------

// The legs that open for a GoldenTradeView row: CE then PE, each when one of its five clauses
// holds (first position of the day, or the leg named for how the last position ended).
struct Legs {
  bool CE = false;
  bool PE = false;
};
Legs choose_legs(const Row& row);
// 3 when "Lot Size3" is not 0, else 2 when "Lot Size2" is not 0, else 1 (null and text: not 0).
int32_t LotCount(const Row& row);
// The closed-trade figure: (premium - mean entry) x quantity for "BUY", the reverse otherwise;
// 0 with no closed trades (closed is the result of CECPLine or PECPLine, at most one row).
double MCPnL(const Row& row, const std::string& premium_field, const std::vector<core::Document>& closed);
// The two closed-trade pipelines of the user and strategy.
core::Array CECPLine(const core::Value& Username, const core::Value& STG);
core::Array PECPLine(const core::Value& Username, const core::Value& STG);
// The 57-field Golden trade document of one leg ("CE" or "PE").
core::Document golden_trade_document(const Row& row, const std::string& leg, const std::string& current_t, double mcpnl,
                                     int32_t lot_count);

// Opens the row's position: both pipelines, the leg choice, then per leg the document (printed),
// and for "Live Trade" the buy of all three lots (inserted only when the broker took it); any
// other mode inserts at once. The whole row is checked before anything is ordered or stored.
// A script whose TRColl is not a collection the Golden views cover, or which has an order not
// yet settled, opens nothing. A live "SELL" script opens nothing (RowError): its opening is a
// buy, which its views would value and exit as a short position.
void FirstReversalTrades(Context& ctx, const Row& ObjNO);

// ---- Lot-wise exits -----------------------------------------------------------------------------

// What the lot step does for a TGSL_ExitViewGolden row: the lot it marks (0: none), the band it
// moves to (ladder field names; empty: unchanged) and the line it prints.
struct LotStep {
  int lot = 0;
  std::string target, stop;  // e.g. "Target2", "SL1"
  std::string message;
};
// After lot 1 exited at the exit time, lot 2 is marked at its next listing whatever the status
// (an exit-time exit), so a target or stop status never leaves the lot unmarked and listed.
LotStep lot_step(const Row& row);

// Takes one open position one lot further out. Paper: the lot is marked at once and the
// position closed after its last lot or at the exit time. Live: the lot is marked, and the
// position closed after its last lot, only once the broker took the sale (booked by the order
// step); an unusable session or a sale not (yet) booked leaves the document as it was (a refusal
// goes through the refusal path, which discontinues only a script that still trades). A script
// switched off or retired keeps its lots sold until the position is flat. A lot of size 0 is
// marked without an order; a position whose lots are all marked closes without a sale. Without
// a live price above 0 nothing is sold or marked. Returns true.
bool ContReversalTrades(Context& ctx, const Row& ObjNO);

// ---- Whole exits --------------------------------------------------------------------------------

enum class ExitOutcome {
  None,     // not a Golden script, or no open trade: nothing to do
  Waiting,  // no live price, or the sale not (yet) booked: nothing booked now, ask again later
  Done,     // closed (paper, or live after an accepted sale), or found closed already
  Failed,   // live: no usable session or the sale was refused; the trade stays open
};
// Exits whatever is still open of the row's first open trade (LTdf element 0), priced by its own
// live price. The trade is re-read by the update filter first: one no longer open gets nothing.
// A live trade is closed only after the broker took the sale of its open lots (no order for a
// quantity of 0).
ExitOutcome ExitFunction(Context& ctx, const Row& ObjNO);

// ---- Control keys -------------------------------------------------------------------------------

// The four key steps of one Exit_DSCont_Sq_Off row, in order: square-off, discontinue, continue,
// settings update; one pipelined round trip tells which keys exist. A key is deleted once its
// effect is applied; a square-off or discontinue whose exit waits for a price keeps its key; a
// square-off whose live exit failed (no session, refused) is logged, its key deleted and the
// script not retired, so the open trade stays in view. A
// settings value that cannot be applied is logged by key name and its key deleted.
void control_keys(Context& ctx, const Row& row);

// The hooks of the full executor: limit exit, lot exit and control keys.
Steps golden_steps();

// The Golden script key: Username, MainSymbol, strategy name and GroupN joined by "_"; each
// must be text (RowError otherwise). strategy_field: "STG" or "Strategy".
std::string script_key(const Row& row, const char* strategy_field = "STG");

}  // namespace reversal_runner
