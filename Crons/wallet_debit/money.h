#pragma once
// The money documents of the billing run in one place: the credit-ledger row, the admin balance
// row, the wallet debit and the offer stage, each with its fields in the stored order and its
// number kinds exact (counts and zeros int32 when they fit, money double); the billing key that
// lets each ledger row, balance row and debit be written once per day, user (and plan); and the
// arithmetic of amounts, which follows what the front end's Python stores (whole numbers stay
// whole until a double joins them).
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace wallet_debit {

// A stored value the run cannot use as it needs it (a rate, a balance, a price that is no number).
class BadValue : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An amount: a whole number or a double. Whole with whole stays whole; a double makes a double.
class Num {
 public:
  Num(int64_t i) : whole_(true), i_(i) {}  // NOLINT: amounts mix freely with counts
  Num(double d) : whole_(false), d_(d) {}  // NOLINT
  // A stored number as it is; BadValue (naming `what`) for anything else, NaN and infinity
  // included.
  static Num of(const core::Value& v, std::string_view what);

  bool whole() const { return whole_; }
  double to_double() const { return whole_ ? static_cast<double>(i_) : d_; }
  bool is_zero() const { return whole_ ? i_ == 0 : d_ == 0.0; }
  // As stored: int32 when it fits, else int64; a double as a double.
  core::Value value() const;
  // Python's str(): "97", "997.5", "0.0".
  std::string text() const;

  friend Num operator+(const Num& a, const Num& b);
  friend Num operator-(const Num& a, const Num& b);
  friend Num operator*(const Num& a, const Num& b);
  friend bool operator>=(const Num& a, const Num& b);
  friend bool operator>(const Num& a, const Num& b);

 private:
  bool whole_;
  int64_t i_ = 0;
  double d_ = 0.0;
};

// `d` when it is finite; BadValue naming `what` for NaN or infinity.
double finite(double d, std::string_view what);

// A whole number as a Python writer stores it: int32 when it fits, else int64.
core::Value whole_value(int64_t i);

// ---- Billing keys ---------------------------------------------------------------------------

// The field every ledger row, balance row and debit of the run carries, under a unique sparse
// index in each of the three collections, so that a rerun of the day writes only what is missing.
inline constexpr const char* kBillingKey = "BillingKey";
// ["<day>", "<user>"] and ["<day>", "<user>", "<plan>"] as JSON text: unambiguous whatever the
// names hold.
std::string billing_key(std::string_view day, std::string_view user);
std::string billing_key(std::string_view day, std::string_view user, std::string_view plan);
// Creates the three unique sparse indexes on BillingKey (a no-op once they exist).
void ensure_billing_indexes(const core::mongo::Database& db);

// ---- Documents ------------------------------------------------------------------------------
// Each throws BadValue for an amount that is not finite: no ledger or wallet row holds NaN or
// infinity.

// CreditManagment: Username, LicenseStartDate 0, ServiceStartDate and PlanExpiry the run day,
// ServiceCount 0, Broker "", "Credit Use" and RemainingAmount as doubles, Planname "", SubAdmin
// "", then BillingKey.
core::Document credit_row(std::string_view user, std::string_view day, const Num& credit_use, const Num& remaining,
                          std::string_view key);
// AdminAmount: Amount (as the arithmetic left it), Date, BillingKey.
core::Document balance_row(const Num& amount, std::string_view date, std::string_view key);
// walletmanagment: Username, Transactiontype "TradePrice", money (double), DateTime,
// TotalTrasaction (double), TransactionRequest "Complete", Activity (whole), BillingKey.
core::Document debit_row(std::string_view user, double money, std::string_view date_time, double total,
                         int64_t activity, std::string_view key);
// OfferCompleted: TargetPrice, OfferPrice, Duration, CreditUsed, CompletedAt, Month, Stage; the
// price of the other stage is the int32 0.
core::Document stage_row(bool target, const core::Value& price, const core::Value& duration,
                         std::string_view completed_at, std::string_view month);

}  // namespace wallet_debit
