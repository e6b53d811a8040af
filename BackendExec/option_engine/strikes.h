#pragma once
// Strike choice of a flat option script: the at-the-money strike and strike step of its
// underlying, the four strike rules ("Per_ATM", "Depth_of_Strike", "Straddle_Width",
// "Premium_Range"), the contract (token, trading symbol) of every leg slot, and the live premium
// of one contract. These fill the strikeselection and getpremium entries of the operation table.
//
// Numbers keep their kind as the stored settings give it: +, - and * of integers stay integers,
// / is true division, and a setting that is no number (text, null) is an error where a formula
// uses it, never a repetition of the text. Strikes written to the record are int64 or double.
//
// Contract rows are indexed once per table by (option type, expiry, whole-number strike); the
// first row in table order wins. A row whose "Strike Price" is no whole number ("24000.0" is
// one, "24000.5" and "" are not) matches no strike and is skipped: one bad row never fails the
// table. Every function runs on the worker thread that owns the record and takes no lock.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::strikes {

// ---- Numbers ----------------------------------------------------------------------------------

// An integer or a double, with Python's arithmetic between them.
struct Num {
  std::variant<int64_t, double> v;
  Num(int64_t i) : v(i) {}  // NOLINT: numbers mix freely in the rule rows
  Num(double d) : v(d) {}   // NOLINT
  bool integral() const { return v.index() == 0; }
  double real() const;
  core::Value value() const;
};
Num operator+(const Num& a, const Num& b);
Num operator-(const Num& a, const Num& b);
Num operator*(const Num& a, const Num& b);
double operator/(const Num& a, const Num& b);  // true division; std::domain_error on 0
// A stored setting as a number: integers and booleans as integers, doubles as doubles; anything
// else throws std::invalid_argument naming the setting.
Num number(const core::Value& v, const char* name);

// x / 100 rounded to the nearest integer, an exact half to the even one, times 100: 450 -> 400,
// 550 -> 600, 449.99 -> 400. std::domain_error for a value that is no finite number.
int64_t round_to_hundred(double x);
// The strike step of an underlying, by exact MainSymbol: NIFTY and FINNIFTY 50, MIDCPNIFTY 25,
// anything else 100.
int64_t strike_step(const core::Value& MainSymbol);

// ---- Contract rows ----------------------------------------------------------------------------

// The whole number a "Strike Price" cell holds: a whole integer or double, or text of a number
// with no fraction ("500", " 500 ", "24000.0", "-1"); nullopt for anything else.
std::optional<int64_t> strike_of_cell(const core::Value& cell);
// A strike on the record as the whole number it matches: integers, whole doubles (500.0 is 500);
// nullopt for a fraction, text or anything else (such a strike matches no row).
std::optional<int64_t> strike_to_match(const core::Value& strike);

// First row, in table order, per (option type, expiry, strike) and per (option type, strike).
class ContractIndex {
 public:
  explicit ContractIndex(const script_models::ContractTable& rows);
  // nullopt when no row is that contract. expiry null: any expiry (the table is of one expiry).
  std::optional<size_t> find(const std::string& type, const std::string* expiry, int64_t strike) const;
  const script_models::ContractTable& rows() const { return rows_; }
  const core::Value& cell(size_t row, const char* column) const { return rows_.at(row, column); }

 private:
  const script_models::ContractTable& rows_;
  std::map<std::tuple<std::string, std::string, int64_t>, size_t> by_expiry_;
  std::map<std::pair<std::string, int64_t>, size_t> by_type_;
};
// The index of a table, built once and kept for the table most recently asked on this thread
// (a pass asks the same table for its strikes and then for each leg's premium).
std::shared_ptr<const ContractIndex> index_of(const ContractRows& nfodata);

// ---- The table's entries ----------------------------------------------------------------------

// The strike choice: ATM strike, Spread, main strikes at ATM, the StrikeType's rule, the contract
// lookup of the ten slots (a strike of 0, or one without a row, clears the slot's token and
// symbol), then the covered and collar slots take the record's own Token and Sym.
// Errors of a rule (a missing at-the-money contract, a setting that is no number) reach the
// caller with the strikes written so far left on the record.
void strikeselection(const ContractRows& nfodata, PriceBook& prices, const std::string& Expirydate, OptionClass& ObjNO,
                     double CPrice);
// The live "Price" of the contract (int(AStrike), OType, Expirydate); 0 when it has no usable
// price. Throws std::out_of_range when no row is that contract (never turned into 0), and
// std::invalid_argument for a strike or token that is no number.
double getpremium(const core::Value& AStrike, const std::string& OType, const ContractRows& nfodata, PriceBook& prices,
                  const std::string& Expirydate);
double getpremium(int64_t AStrike, const std::string& OType, const ContractIndex& rows, PriceBook& prices,
                  const std::string& Expirydate);

// ---- Premium-range searches -------------------------------------------------------------------

// The first candidate ATMStrike +/- 100 x (x = 0..9, side taken anew from the last premium read)
// whose live premium lies strictly between LowerRange and HigherRange; ATMStrike when the given
// premium already does; 0 when none of the ten does. A candidate without a contract row or without
// a usable price (no document, a Price missing, null, no number or 0) is passed over. The call
// search walks up while premiums are above HigherRange, the put search down.
int64_t callrangestrike(int64_t ATMStrike, double CEPrice, const ContractRows& nfodata, PriceBook& prices,
                        double HigherRange, double LowerRange);
int64_t putrangestrike(int64_t ATMStrike, double PEPrice, const ContractRows& nfodata, PriceBook& prices,
                       double HigherRange, double LowerRange);
enum class Side { Call, Put };
// The search over an index, restricted to one expiry when expiry is given.
int64_t rangestrike(Side side, int64_t ATMStrike, double premium, const ContractIndex& rows, const std::string* expiry,
                    PriceBook& prices, double HigherRange, double LowerRange);

// ---- Rules ------------------------------------------------------------------------------------

// What a rule works with: the record, the working values of the frame, and its own.
struct RuleInput {
  OptionClass& o;
  int64_t ATMStrike;
  core::Value MDS, HDS;
  double CPrice;
  const ContractIndex& rows;
  PriceBook& prices;
  const std::string& Expirydate;
};
// The four rules (each writes leg strikes only).
void per_atm(RuleInput& in);
void depth_of_strike(RuleInput& in);
void straddle_width(RuleInput& in);
void premium_range(RuleInput& in);

}  // namespace option_engine::strikes
