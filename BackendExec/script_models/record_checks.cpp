/*
 * Judges whether numbers can be traded with and returns the reason in words when they cannot.
 * Stored values first pass through number_of; what it cannot read as a number yields no fault, so
 * a nullopt does not prove that the value is a number. Computed prices go straight to entry_fault,
 * which also tests them on the tick.
 */
#include "BackendExec/script_models/record_checks.h"

#include <cmath>

#include "core/py/py.h"

namespace script_models {

namespace {

// Dividing by the tick can overflow: 1e308 / 0.05 would be 2e309, beyond the largest double, so a
// finite price can still fail tick_safe.
constexpr double kTick = 0.05;

// The number a stored value stands for, or nullopt for a kind these checks do not judge.
std::optional<double> number_of(const core::Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  if (v.is_string()) {
    try {
      return core::py::to_float(v.as_string());
    } catch (const core::py::Error&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string is(double x) { return "is " + core::py::repr_float(x); }

// A price the router can put on the tick.
bool tick_safe(double x) { return std::isfinite(x) && std::isfinite(x / kTick); }

}  // namespace

// NaN must be tested first: every later comparison with it but the last is false, and the reason
// given would be wrong.
std::optional<std::string> count_fault(double n, ZeroCount zero, Whole whole) {
  if (std::isnan(n)) return "is not a number";
  if (std::isinf(n) || n > kMaxCount) return is(n) + ", too large to be a count";
  if (n < 0) return is(n) + ", below 0";
  if (n == 0 && zero == ZeroCount::Refused) return "is 0; nothing would be traded";
  if (whole == Whole::Yes && n != std::trunc(n)) return is(n) + ", not a whole number";
  return std::nullopt;
}

std::optional<std::string> count_fault(const core::Value& v, ZeroCount zero, Whole whole) {
  auto n = number_of(v);
  if (!n) return std::nullopt;
  return count_fault(*n, zero, whole);
}

std::optional<std::string> level_fault(const core::Value& v) {
  if (v.is_bool()) return std::nullopt;
  auto n = number_of(v);
  if (!n || std::isfinite(*n)) return std::nullopt;
  return is(*n) + ", not a finite number";
}

std::optional<std::string> entry_fault(double price, std::initializer_list<EntryLevel> levels) {
  // Written as !(price > 0) so that NaN is refused too; price <= 0 would be false for it.
  if (!(price > 0) || !tick_safe(price)) return "the entry price " + is(price) + ", not a price above 0";
  for (const EntryLevel& l : levels)
    if (!tick_safe(l.value))
      return std::string("the ") + l.name + " " + is(l.value) + ", not a level a price can reach";
  return std::nullopt;
}

}  // namespace script_models
