/*
 * Turns stored values into checked amounts, does the arithmetic on them and builds the rows that
 * hold the results. Amounts enter through Num::of, which refuses non-numbers and non-finite
 * doubles, pass through the operators, and leave through value() or to_double(). Finite operands
 * can still add or multiply to infinity, so the credit, balance and debit builders check again
 * with finite() before a document exists. No state is kept between calls; the database is touched
 * only to create the indexes on the billing key.
 */
#include "Crons/wallet_debit/money.h"

#include <cmath>
#include <limits>

#include "core/py/py.h"

namespace wallet_debit {

using core::Document;
using core::Value;

Num Num::of(const Value& v, std::string_view what) {
  if (v.is_integer()) return Num(v.integer());
  if (v.is_double()) return Num(finite(v.as_double(), what));
  throw BadValue(std::string(what) + " is " + v.type_name() + ", not a number");
}

double finite(double d, std::string_view what) {
  if (!std::isfinite(d)) throw BadValue(std::string(what) + " is " + core::py::repr_float(d) + ", not a finite number");
  return d;
}

Value whole_value(int64_t i) {
  // Both ends are inclusive: 2147483647 is stored as int32, 2147483648 as int64.
  if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
    return Value(static_cast<int32_t>(i));
  return Value(i);
}

Value Num::value() const { return whole_ ? whole_value(i_) : Value(d_); }

std::string Num::text() const { return whole_ ? std::to_string(i_) : core::py::repr_float(d_); }

Num operator+(const Num& a, const Num& b) {
  if (a.whole_ && b.whole_) {
    int64_t out = 0;
    // The builtin returns true on overflow. The sum is then redone in doubles, so a result too
    // large for int64 becomes a rounded double instead of wrapping to a negative amount.
    if (!__builtin_add_overflow(a.i_, b.i_, &out)) return Num(out);
  }
  return Num(a.to_double() + b.to_double());
}

Num operator-(const Num& a, const Num& b) {
  if (a.whole_ && b.whole_) {
    int64_t out = 0;
    if (!__builtin_sub_overflow(a.i_, b.i_, &out)) return Num(out);
  }
  return Num(a.to_double() - b.to_double());
}

Num operator*(const Num& a, const Num& b) {
  if (a.whole_ && b.whole_) {
    int64_t out = 0;
    if (!__builtin_mul_overflow(a.i_, b.i_, &out)) return Num(out);
  }
  // Mixed operands end here, as does a whole product that overflows: 3 events at 2.5 give 3.0 *
  // 2.5 = 7.5.
  return Num(a.to_double() * b.to_double());
}

bool operator>=(const Num& a, const Num& b) {
  // Whole numbers are compared as integers because doubles cannot tell neighbours above 2^53
  // apart: 9007199254740992 would pass as >= 9007199254740993.
  if (a.whole_ && b.whole_) return a.i_ >= b.i_;
  return a.to_double() >= b.to_double();
}

bool operator>(const Num& a, const Num& b) {
  if (a.whole_ && b.whole_) return a.i_ > b.i_;
  return a.to_double() > b.to_double();
}

std::string billing_key(std::string_view day, std::string_view user) {
  // JSON quoting escapes quotes inside a name, so a user name cannot imitate a key with a plan.
  // The unique index compares this text, so a change in its format would let days already billed
  // be billed again.
  return core::py::json_dumps(Value(core::Array{Value(day), Value(user)}));
}

std::string billing_key(std::string_view day, std::string_view user, std::string_view plan) {
  return core::py::json_dumps(Value(core::Array{Value(day), Value(user), Value(plan)}));
}

// Sparse leaves rows without the key, such as deposits, out of the index. With a plain unique
// index a missing key counts as null, and a second such row in a collection would be refused.
void ensure_billing_indexes(const core::mongo::Database& db) {
  for (const char* name : {"CreditManagment", "AdminAmount", "walletmanagment"})
    db.collection(name).create_index(Document{{kBillingKey, int32_t{1}}},
                                     Document{{"unique", true}, {"sparse", true}, {"name", "BillingKey_1"}});
}

Document credit_row(std::string_view user, std::string_view day, const Num& credit_use, const Num& remaining,
                    std::string_view key) {
  return Document{{"Username", user},
                  {"LicenseStartDate", int32_t{0}},
                  {"ServiceStartDate", day},
                  {"PlanExpiry", day},
                  {"ServiceCount", int32_t{0}},
                  {"Broker", ""},
                  {"Credit Use", finite(credit_use.to_double(), "the credit use")},
                  {"RemainingAmount", finite(remaining.to_double(), "the remaining admin credit")},
                  {"Planname", ""},
                  {"SubAdmin", ""},
                  {kBillingKey, key}};
}

Document balance_row(const Num& amount, std::string_view date, std::string_view key) {
  // Only a check: the row stores amount.value(), so a whole balance stays whole, as 100 - 5 is
  // stored as int32 95.
  finite(amount.to_double(), "the admin balance");
  return Document{{"Amount", amount.value()}, {"Date", date}, {kBillingKey, key}};
}

Document debit_row(std::string_view user, double money, std::string_view date_time, double total, int64_t activity,
                   std::string_view key) {
  return Document{{"Username", user},
                  {"Transactiontype", "TradePrice"},
                  {"money", finite(money, "the charge")},
                  {"DateTime", date_time},
                  {"TotalTrasaction", finite(total, "the balance after the charge")},
                  {"TransactionRequest", "Complete"},
                  {"Activity", whole_value(activity)},
                  {kBillingKey, key}};
}

Document stage_row(bool target, const Value& price, const Value& duration, std::string_view completed_at,
                   std::string_view month) {
  // CreditUsed repeats the price for either stage, which lets offer_cycle add up one field
  // whatever the stage was.
  return Document{{"TargetPrice", target ? price : Value(int32_t{0})},
                  {"OfferPrice", target ? Value(int32_t{0}) : price},
                  {"Duration", duration},
                  {"CreditUsed", price},
                  {"CompletedAt", completed_at},
                  {"Month", month},
                  {"Stage", target ? "Target" : "Offer"}};
}

}  // namespace wallet_debit
