#pragma once
// Script records: the in-memory state of one strategy script, built from one script document.
//
//   Newscalpclass  a scalping script (NewScalpingScriptDetail), family code FT 2
//   PatternObj     a candlestick / chart-pattern script (PatternScriptDetail), FT 1
//   OptionClass    a multi-leg option script (OptionScriptDetail), FT 0
//
// A constructor copies the document's settings into public attributes, opens the handle of the
// script's trade-report collection (TRColl), counts the script's stored trades and, for scalping
// and option scripts, restores the running position from the trade report, so that a restarted
// service carries on with scripts that hold positions. Constructors only read the trade database
// (counts, finds, one UserProfile lookup), write nothing, use no Redis and catch nothing: any
// failure is thrown to the caller and no record exists. A document without "_id" gives a record
// whose Dataid is null, after the line "Warning: _id column not found in sdata!" on stdout.
//
// After construction the record belongs to the engine worker that runs the script; it reads and
// assigns the attributes freely (no locking here: one owner thread).
//
// Kinds of attribute:
//   core::Value      "as stored": the document's value with its own BSON kind, unchanged
//                    (an int32 stays an int32; a field of one document never borrows a kind from
//                    another). Start values that are "integer 0" are int32 0, "empty text" is "".
//   double/int64_t   a converted setting or a counter (the conversions are documented per field).
//   Maybe<T>         an attribute that some scripts do not have at all; reading it when absent
//                    throws AbsentAttribute naming it.
//
// Text comparisons made here are exact and case-sensitive; a value that is not text is unequal
// to every text. Values that go into a filter or a collection name must be scalars (a document,
// array or BSON regex is refused), and collection names are checked (no "$", NUL, empty piece or
// "system." prefix), so a front-end value cannot become a query operator or choose a system
// collection.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace script_models {

class OrderStep;   // order_step.h
class PassGroups;  // bulk_reads.h

// ---- Errors -------------------------------------------------------------------------------

// A script document that cannot become a record. Store errors are not wrapped: they reach the
// caller as core::mongo::OperationFailure / ConnectionFailure.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A field that the record needs is not in the document (or a trade-report field the restore
// needs is in none of the documents found).
class MissingField : public RecordError {
 public:
  explicit MissingField(std::string field);
  const std::string& field() const { return field_; }

 private:
  std::string field_;
};
// A field whose value does not convert, or is of a kind that the step cannot use.
class ConversionError : public RecordError {
 public:
  using RecordError::RecordError;
};
// A document the record reads besides the script (the user's UserProfile) is not in the store:
// the script may be announced before it is written, so a later try can succeed. Every other
// RecordError is a value the record can never take.
class NotYetStored : public RecordError {
 public:
  using RecordError::RecordError;
};
// Reading an attribute that this record does not have.
class AbsentAttribute : public std::logic_error {
 public:
  explicit AbsentAttribute(const std::string& name);
};

// An attribute that a record may lack. Assigning gives it a value; get() on an absent one throws.
template <typename T>
class Maybe {
 public:
  explicit Maybe(const char* name) : name_(name) {}
  Maybe& operator=(T v) {
    v_ = std::move(v);
    return *this;
  }
  bool present() const { return v_.has_value(); }
  const T& get() const {
    if (!v_) throw AbsentAttribute(name_);
    return *v_;
  }
  T& get() {
    if (!v_) throw AbsentAttribute(name_);
    return *v_;
  }
  void reset() { v_.reset(); }
  const char* name() const { return name_; }

 private:
  const char* name_;
  std::optional<T> v_;
};

// ---- Module-level store handles -------------------------------------------------------------

// The trade database (store_links::Get_Mongo_Conn()) and the live database
// (store_links::Get_Mongo_Conn_Live(), the MONGO_DB_LIVE name at first use), each bound once per
// process at the first call; later changes of the environment do not rebind them. A failing
// store_links initialisation is thrown to the caller (and tried again at the next call).
core::mongo::Database& db();
core::mongo::Database& dblp();
// Binds both now; programs call it at start so that a missing setting stops them early.
void load();

// ---- Contract rows (nfodata) ----------------------------------------------------------------

// The contract rows of one underlying: every document of Raroduviru_<Exchange> whose "Symbol"
// equals the script's "MainSymbol", without "_id", in natural order. Column-wise names, one cell
// per row and column; a row that lacks a field holds null there (the master's values are text).
// Immutable once built, so records may share one table (std::shared_ptr<const ContractTable>).
class ContractTable {
 public:
  ContractTable() = default;
  explicit ContractTable(const std::vector<core::Document>& docs);

  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const std::vector<std::string>& columns() const { return columns_; }
  // Index of a column, or nullopt.
  std::optional<size_t> column(std::string_view name) const;
  // The cell of a row; null when the column is unknown or the row lacks the field.
  const core::Value& at(size_t row, std::string_view column) const;
  const core::Value& at(size_t row, size_t column) const { return rows_[row][column]; }
  const std::vector<core::Value>& row(size_t i) const { return rows_[i]; }
  // The row as a document (its present, non-null fields in column order).
  core::Document row_document(size_t i) const;
  // Approximate heap bytes held (for the benchmark).
  size_t memory_bytes() const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::vector<core::Value>> rows_;
};
using ContractRows = std::shared_ptr<const ContractTable>;

// Shares the contract rows of one (Exchange, MainSymbol) between the records built with it: the
// first construction fetches them, later ones reuse the same table. A launcher passes one cache
// for its start-up load and then drops it, so that rows are held once per underlying while a
// script taken in later still reads the master afresh. Thread-safe.
class ContractCache {
 public:
  ContractRows get_or_fetch(const std::string& exchange, const core::Value& main_symbol,
                            const std::function<ContractRows()>& fetch);
  size_t fetches() const;

 private:
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, ContractRows> rows_;
  size_t fetches_ = 0;
};

// ---- Scalping record ------------------------------------------------------------------------

// One NewScalpingScriptDetail script. Conversions: Token -> text (text unchanged, a number as
// Python's str); Target1/AvgEntry -> float (a number, or text holding a decimal number; null is
// NaN); Quantity -> integer (a whole number; a double truncated toward zero, NaN refused; text
// holding a whole decimal number with optional sign and blanks). Every other setting as stored.
class Newscalpclass {
 public:
  // sdata: the script document; every field read must be present except "_id".
  explicit Newscalpclass(const core::Document& sdata);                          // uses db()
  Newscalpclass(const core::Document& sdata, const core::mongo::Database& db);  // explicit store

  core::Value Dataid;        // "_id" as handed over (launchers pass text); null when absent
  std::string Token;         // "Token" as text
  core::Value Sym;           // "Symbol"
  core::Value Username;      // "Username"
  core::Value TType;         // "TType": side, "BUY"/"SELL"; text (names TRColl)
  core::Value TStype;        // "TStype"
  double Target1;            // "Booking Point"
  double AvgEntry;           // "Re-entry Point"
  int64_t Quantity;          // "Quantity"
  core::Value Trading;       // "Trading"
  core::Value Exchange;      // "Exchange"
  core::Value TE;            // "TradeExecution": "Live Trade" / "Paper Trade"
  core::Value ExpiryDate;    // "ExpiryDate"
  core::Value Profit;        // "Profit"
  core::Value Loss;          // "Loss"
  core::Value HoldExit;      // "HoldExit"
  core::Value Planname;      // "Planname"
  core::Value ExitDay;       // "ExitDay": "Intraday" counts today's trades, else TaskTime's day
  core::Value EntryTime;     // "EntryTime"
  core::Value DeleteSignal;  // "DeleteSignal"
  core::Value ExitTime;      // "ExitTime"
  core::Value Expirytype;    // "Expirytype"
  core::Value GroupN;        // "GroupN"
  core::Value EntryPrice;    // "EntryPrice"
  core::Value EntryRange;    // "EntryRange"
  bool allow_new_trade = true;
  core::Value SEDate;                                 // "SEDate"
  core::Value WorkingDay;                             // "WorkingDay"
  core::Value PositionType;                           // "PositionType": "Single" / "Multiple" / ...
  core::Value TargetSelection;                        // "Targetselection"; text (names TRColl; "ScalpType" in reports)
  core::mongo::Collection TRColl;                     // <TargetSelection>_<TType>TradeReport of the trade database
  core::Value FinalTarget;                            // "FinalTarget"
  core::Value MatchPosition;                          // "MatchPosition"
  core::Value Target2;                                // "Booking Point2" for "Single", else int32 0
  core::Value Target3;                                // "Booking Point3" for "Single", else int32 0
  Maybe<core::Value> Quantity2{"Quantity2"};          // "Quantity2", only for "Single"
  Maybe<core::Value> Quantity3{"Quantity3"};          // "Quantity3", only for "Single"
  Maybe<core::Value> StepUp{"StepUp"};                // only when not "Single"
  Maybe<core::Value> IncrementType{"IncrementType"};  // only when not "Single"
  Maybe<core::Value> Incrementvalue{"Incrementvalue"};  // only when not "Single"
  core::Value OrderType;                                // "OrderType"
  int64_t iLT = 0;                                      // open trades (DeleteSignal false)
  core::Value TaskTime;                                 // "TaskTime"
  int64_t iTR = 0;                                      // trades entered on the counting day, open or closed
  int64_t last_order_status_check = 0;
  bool CTStatus = false;
  bool CSStatus = false;
  core::Value InSym;       // "Instrument Symbol"
  core::Value InsType;     // "Instrument Type"
  core::Value MainSymbol;  // "MainSymbol"
  core::Value TradeCount;  // "TradeCount"
  int64_t Trade = 0;       // "Single": 1 with 1..3 open legs, else 0; otherwise iLT
  core::Value Lot;         // "Lot"
  core::Value ClientEx;    // UserProfile "PlanExpiry" of the user
  int FT = 2;
  std::string pCode = "CNC";
  core::Value RolloverTF;        // "RolloverTF"
  core::Value RolloverDay;       // "RolloverDay"
  core::Value RolloverTime;      // "RolloverTime"
  core::Value TargetExit;        // "TargetExit"
  core::Value RepeatationCount;  // "RepeatationCount"
  // The open ladder restored from the open trades (int32 0 when nothing is restored; integer
  // when every term is an integer, else double; LotSize is a double after a "Multiplication").
  core::Value total_weighted_price{int32_t{0}};  // sum of EPrice x Quantity
  core::Value total_quantity{int32_t{0}};        // sum of Quantity
  core::Value LotSize{int32_t{0}};               // position size of a "Multiple" ladder
  int64_t LotSizeValue = 1;                      // 0 for "Multiple" + "Addition", else 1
  int64_t repeat_count = 0;
  core::Value LastCheckedDate{int32_t{0}};  // engine's day of its last market-open check
  int NSE_Open = 0;                         // its cached answer
  // The scalping engine's contract roll-over of this script: the trades its exit closed, waiting
  // to re-open on the new contract (the engine also keeps them in the store, so that a restart
  // resumes them), and the expiry of a contract that found no successor today.
  struct RollOver {
    core::Array closed_ids;    // the trades the roll-over's exit closed
    core::Array reopen_ids;    // the _id each one's re-opened trade gets, in the same order
    std::string closed_at;     // their ExitTime
    std::string no_successor;  // "<ExpiryDate>|<today>" of a roll that found no next contract
    bool loaded = false;       // what the store keeps was read
  };
  RollOver roll;
  // While the engine trades the script's open position as it was entered, TE and TType hold the
  // position's own "TradeExecution" and "TradeType"; the script's settings wait here (a settings
  // update writes them here) and are back in TE and TType once that step is over.
  struct Settings {
    core::Value TE, TType;
  };
  std::optional<Settings> settings_aside;
  // This script's day result read ahead with every script of the engine's pass (one round trip),
  // for that day and tick price; the pass's gate takes it, anything else reads its own.
  struct DayResultAhead {
    std::string day_stamp;
    double price = 0;
    std::optional<double> total;  // nullopt: no trade today
  };
  std::optional<DayResultAhead> day_result_ahead;
  // This script's open trade reports read ahead with every script of the pass, for the ladder's
  // first read of the tick; taken by that read, dropped by anything that writes before it.
  std::optional<std::vector<core::Document>> open_rows_ahead;
  // The engine set or consumed one of this script's control keys since the pass read them ahead:
  // its keys are tested again.
  bool control_keys_touched = false;
  // The order step of the worker that runs the script (shared by the worker's scripts); the
  // engine gives a record that has none a step of its own.
  std::shared_ptr<OrderStep> order_step;

 private:
  void build(const core::Document& sdata, const core::mongo::Database& db);
};

// ---- Pattern record -------------------------------------------------------------------------

// One PatternScriptDetail script. Every setting is kept as stored.
class PatternObj {
 public:
  explicit PatternObj(const core::Document& sdata);
  PatternObj(const core::Document& sdata, const core::mongo::Database& db);

  core::Value Dataid;        // "_id"; null when absent (reports then carry "Dataid" "None")
  core::Value Token;         // "Token"
  core::Value SPattern;      // "Pattern"
  core::Value SPattern2;     // "Pattern2", null when the field is absent
  core::Value TType2;        // "TType2", null when absent
  core::Value Reversalexit;  // "Reversalexit", false when absent
  core::Value Sym;           // "Symbol"
  core::Value TType;         // "TType"
  core::Value Quantity;      // "Quantity"
  core::Value TimeFrame;     // "TimeFrame"
  core::Value Exchange;      // "Exchange"
  core::Value SL;            // "SL value"
  core::Value Target;        // "Target value"
  core::Value Username;      // "Username"
  core::Value TStype;        // "TStype"
  // The newest entry's (else 0); then the arming candle's time text or the chart match's date.
  core::Value PatternTime{int32_t{0}};
  core::Value Profit;              // "Profit"
  core::Value Loss;                // "Loss"
  core::Value WorkingDay;          // "WorkingDay"
  core::Value Planname;            // "Planname"
  core::Value TradePattern;        // "TradePattern": text ("CandlestickPattern"/"ChartingPattern")
  core::Value ExpiryDate;          // "Expiry Date"
  core::mongo::Collection TRColl;  // <Token><TradePattern>TradeReport
  int64_t iLT = 0;                 // open trades of any day
  // The open trades the pass read with every script of its report, for the step's first read of
  // them; taken by that read, dropped at the end of the visit.
  std::optional<std::vector<core::Document>> open_rows_ahead;
  core::Value TE;            // "TradeExecution"
  core::Value TaskTime;      // "TaskTime"
  core::Value DeleteSignal;  // "DeleteSignal"
  core::Value ExitDay;       // "ExitDay"
  core::Value EntryTime;     // "EntryTime"
  core::Value ExitTime;      // "ExitTime"
  core::Value TradeCount;    // "TradeCount"
  int64_t iTR = 0;           // trades entered on the counting day, open or closed
  int64_t Trade = 0;         // = iTR; the engine adds 1 per entry
  bool allow_new_trade = true;
  core::Value SEDate;   // "SEDate"
  int64_t PC = 0;       // no first pattern armed
  int64_t PC2 = 0;      // no second pattern armed
  core::Value Trading;  // "Trading"
  core::Value Trend;    // "Trend"
  int FT = 1;
  std::string pCode = "CNC";
  int64_t PMin = -1;
  Maybe<double> BAPrice{"BAPrice"};  // breakout levels: absent until the first arming
  Maybe<double> SBPrice{"SBPrice"};
  core::Value Lot;      // "Lot"
  core::Value LotSize;  // = Lot
  core::Value LastCheckedDate{int32_t{0}};
  int NSE_Open = 0;
  // The order step of the worker that runs the script (shared by the worker's scripts); the
  // engine gives a record that has none a step of its own.
  std::shared_ptr<OrderStep> order_step;
  // A DT_ key applied while the script traded whose exits are not all done yet: the key stays
  // and the exits are tried again although trading is already off.
  bool exits_owed = false;

  // The text that this record's trade reports carry in "Dataid" ("None" when Dataid is null);
  // the pattern report writer must write the same.
  std::string dataid_text() const;

 private:
  void build(const core::Document& sdata, const core::mongo::Database& db);
};

// ---- Option record --------------------------------------------------------------------------

// One OptionScriptDetail script. Conversions: Targetvalue/SLvalue -> float (null is NaN);
// LotSize/DepthofStrike/Spread -> integer (null refused). Every other setting as stored.
// Construction runs: settings and contract rows; counters, working days, service end and leg
// slots; for Targettype "Leg vice" the restore from the newest closed legs (by _id); the restore
// from open legs (first in natural order; "XX" main legs of covered strategies fill both main
// triples); the three-level slots (closed, then open legs; "XX" only at level Two).
class OptionClass {
 public:
  explicit OptionClass(const core::Document& sdata, ContractCache* cache = nullptr);
  OptionClass(const core::Document& sdata, const core::mongo::Database& db, ContractCache* cache = nullptr);

  core::Value Exchange;      // "Exchange": text; names the contract master Raroduviru_<Exchange>
  ContractRows nfodata;      // contract rows of MainSymbol; never null (empty table when none)
  core::Value Dataid;        // "_id"; null when absent (filters then ask for a null "Dataid")
  core::Value Token;         // "Token": the followed instrument
  core::Value Sym;           // "Symbol"
  core::Value Username;      // "Username"
  core::Value Expirytype;    // "Expirytype"
  core::Value Targettype;    // "Targettype": "Future" FW, "Leg vice" LW, "OneTimeExit" OTE, else PAW
  core::Value strategytype;  // "strategytype"
  double Targetvalue;        // "Target value"
  double SLvalue;            // "SL value"
  int64_t LotSize;           // "Lot Size": lots per leg
  int64_t DepthofStrike;     // "DepthofStrike"
  int64_t Spread;            // "Spread"
  core::Value ProductType;   // "Product Type": "Intraday" counts today's legs, else TaskTime's day
  core::Value TE;            // "TradeExecution"
  core::Value EntryTime;     // "Entry Time"
  core::Value ExitTime;      // "Exit Time"
  core::Value Expirydate;    // "Expirydate"
  core::Value MainSymbol;    // "MainSymbol"
  core::Value Trading;       // "Trading"
  core::Value STG;           // "STG": strategy name, text (names TRColl)
  core::Value Profit;        // "Profit"
  core::Value Loss;          // "Loss"
  core::Value Planname;      // "Planname"
  bool allow_new_trade = true;
  core::Value DeleteSignal;                                              // "DeleteSignal"
  core::Value DeepStrike;                                                // "DeepStrike"
  core::Value StrikeType;                                                // "StrikeType"
  core::Value LowerRange;                                                // "LowerRange"
  core::Value HigherRange;                                               // "HigherRange"
  core::Value CEDepthLower, CEDepthHigher, PEDepthLower, PEDepthHigher;  // same-named fields
  core::Value CEDeepLower, CEDeepHigher, PEDeepLower, PEDeepHigher;      // same-named fields
  core::Value GroupN;                                                    // "GroupN"
  core::Value SEDate;                                                    // "SEDate"
  int FT = 0;
  core::Value TradeCount;  // "TradeCount"
  double CPnL = 0;
  bool ReCheck = true;  // the engine works out the expiry on its first pass
  // Set by the control-key step when it found none of the script's keys (it changed nothing).
  bool control_keys_idle = false;
  // Which of the six control keys (SO_, CT_, DT_, US_, SExp_, ExpUpdate_) the pass found, for the
  // first control-key step of the script's visit; taken by that step, dropped at the visit's end.
  std::optional<std::array<bool, 6>> control_keys_ahead;
  // The pass's figures of closed legs, shared by the scripts a first trade of the visit values its
  // legs against; set for the visit by the worker pass (null: the script reads its own).
  std::shared_ptr<PassGroups> closed_legs;
  core::Value ExitRuleO;           // "ExitRuleO"
  int64_t TradeOpen = 0;           // one-time-exit closes of the position (1 when rebuilt with one leg of a
                                   // one-time-exit pair closed)
  core::mongo::Collection TRColl;  // <STG>_<FW|LW|OTE|PAW>TradeReport
  core::Value Lot;                 // "Lot"
  int64_t Quantity = 0;
  int64_t Lotvalue = 0;

  core::Value TaskTime;  // "TaskTime"
  int64_t iLT = 0;       // open legs
  int64_t iTR = 0;       // legs entered on the counting day, open or closed
  // Positions entered on the counting day: iTR / legs per position of the family named in STG
  // (2: Straddle Strangle Spread Ratio Covered ShortShifting LongShifting; 4: IronButterfly
  // IronCondor ShortFourLegStretegy LongFourLegStretegy; 3: Ladder Collar; a later family wins).
  // A name of no family gives 0.0 (logged once), so the engine's entry test never fails on it.
  double Trade = 0.0;
  int64_t TradeOpenCE = 0;  // call legs of the counting day
  int64_t TradeOpenPE = 0;  // put legs of the counting day
  core::Value WorkingDay;   // "WorkingDay"
  core::Value ClientEx;     // UserProfile "PlanExpiry" of the user

  // Leg slots: price, strike, token, symbol per leg. Start values int32 0 ("" for symbols); a
  // restore copies the trade report's "Strike price", "Token", "Symbol" as stored (token text).
  core::Value MainCEPrice{int32_t{0}}, MainPEPrice{int32_t{0}};
  core::Value MainCEStrike{int32_t{0}}, MainPEStrike{int32_t{0}};
  core::Value MainCEToken{int32_t{0}}, MainPEToken{int32_t{0}};
  core::Value MainCESymbol{""}, MainPESymbol{""};
  core::Value HedgeCEPrice{int32_t{0}}, HedgePEPrice{int32_t{0}};
  core::Value HedgeCEStrike{int32_t{0}}, HedgePEStrike{int32_t{0}};
  core::Value HedgeCEToken{int32_t{0}}, HedgePEToken{int32_t{0}};
  core::Value HedgeCESymbol{""}, HedgePESymbol{""};
  core::Value MainPrice{int32_t{0}}, HedgePrice{int32_t{0}};

  // Three-level slots (levels One/Two/Three = "Hashing" First/Second/Third; Main = call legs,
  // Hedge = put legs; an "XX" leg fills both at level Two). Prices are never restored.
  core::Value OnePrice{int32_t{0}}, TwoPrice{int32_t{0}}, ThreePrice{int32_t{0}};
  core::Value OneMainStrike{int32_t{0}}, TwoMainStrike{int32_t{0}}, ThreeMainStrike{int32_t{0}};
  core::Value OneMainToken{int32_t{0}}, TwoMainToken{int32_t{0}}, ThreeMainToken{int32_t{0}};
  core::Value OneMainSymbol{""}, TwoMainSymbol{""}, ThreeMainSymbol{""};
  core::Value OneHedgeStrike{int32_t{0}}, TwoHedgeStrike{int32_t{0}}, ThreeHedgeStrike{int32_t{0}};
  core::Value OneHedgeToken{int32_t{0}}, TwoHedgeToken{int32_t{0}}, ThreeHedgeToken{int32_t{0}};
  core::Value OneHedgeSymbol{""}, TwoHedgeSymbol{""}, ThreeHedgeSymbol{""};

  core::Value LastCheckedDate{int32_t{0}};
  int NSE_Open = 0;
  // The order step of the worker that runs the script (shared by the worker's scripts); the
  // engine gives a record that has none a step of its own.
  std::shared_ptr<OrderStep> order_step;
  // The option engine's first trade of several legs that is not wholly recorded yet (its entry
  // plan, as stored), and whether it was read since the record was built.
  std::optional<core::Document> entry_plan;
  bool entry_read = false;

  // The filter with which the record finds its own legs in TRColl ("Username", "Targettype",
  // "Option Type", "MainSymbol", "Trade", "GroupN", "DeleteSignal" false, "Dataid"), for engines
  // that look legs up the same way.
  core::Document leg_filter(std::string_view option_type, std::string_view trade) const;
  // The identity of every trade row of the script: DeleteSignal false, its Username, Targettype,
  // STG, MainSymbol, GroupN and Dataid (each a checked scalar).
  core::Document rows_filter() const;
  // "Raroduviru_<Exchange>", checked as a collection name.
  std::string contract_collection() const;

 private:
  void build(const core::Document& sdata, const core::mongo::Database& db, ContractCache* cache);
  void restore_closed_legs();
  void restore_open_legs();
  void restore_three_levels();
};

// ---- Trade-report names ---------------------------------------------------------------------

// The trade-report collection a script's engine writes, as the records name TRColl; each throws
// ConversionError when a piece is not usable text (or, for Token, not text or a whole number).
//   scalping  <Targetselection>_<TType>TradeReport
//   option    <STG>_<code>TradeReport, code of Targettype: "Future" FW, "Leg vice" LW,
//             "OneTimeExit" OTE, anything else PAW
//   pattern   <Token><TradePattern>TradeReport
std::string scalp_report_name(const core::Value& targetselection, const core::Value& ttype);
const char* option_report_code(const core::Value& targettype);
std::string option_report_name(const core::Value& stg, const core::Value& targettype);
std::string pattern_report_name(const core::Value& token, const core::Value& trade_pattern);

}  // namespace script_models
