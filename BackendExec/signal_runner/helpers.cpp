/*
 * Turns loosely typed stored values into the filters, numbers and text the executor works with.
 * The float and int conversions take numeric text as well as numbers and booleans, while the
 * conversion for comparisons refuses text. A type that a conversion does not take is thrown as
 * invalid_argument, an absent field as out_of_range. The profit calculation builds on the field
 * lookup and the float conversion, so prices stored as text work there too.
 */
#include <climits>
#include <cmath>

#include "BackendExec/signal_runner/internal.h"
#include "core/py/py.h"

namespace signal_runner::detail {

const Value& need(const Document& d, const char* field) {
  const Value* v = d.get(field);
  if (!v) throw std::out_of_range(std::string("row lacks ") + field);
  return *v;
}

Value eq(const Value& v) {
  if (v.is_document() || v.is_array() || v.is_opaque())
    throw std::invalid_argument(std::string("a ") + v.type_name() + " cannot be a filter value");
  return Value(Document{{"$eq", v}});
}

double as_float(const Value& v) {
  if (v.is_number() || v.is_bool()) return v.is_bool() ? (v.as_bool() ? 1.0 : 0.0) : v.number();
  if (v.is_string()) return core::py::to_float(v.as_string());
  throw std::invalid_argument(std::string("float() of a ") + v.type_name());
}

int64_t as_int(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_integer()) return v.integer();
  if (v.is_double()) return core::py::to_int(v.as_double());
  if (v.is_string()) return core::py::to_int(v.as_string());
  throw std::invalid_argument(std::string("int() of a ") + v.type_name());
}

double num(const Value& v, const char* field) {
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_number()) return v.number();
  throw std::invalid_argument(std::string(field) + " is a " + v.type_name() + ", not a number");
}

std::string text(const Value& v) { return core::py::str(v); }
bool is_text(const Value& v, const char* s) { return v.is_string() && v.as_string() == s; }

Value int_value(int64_t v) {
  // Both bounds are inclusive: 2147483647 is still stored as int32, 2147483648 as int64.
  if (v >= INT32_MIN && v <= INT32_MAX) return Value(static_cast<int32_t>(v));
  return Value(v);
}

double trade_pnl(const Document& trade, double exit_price) {
  double e = as_float(need(trade, "EPrice"));
  double q = as_float(need(trade, "Quantity"));
  // Entry 100, exit 110 and quantity 50 give 500 for "BUY" and -500 for any other type.
  return is_text(need(trade, "TradeType"), "BUY") ? (exit_price - e) * q : (e - exit_price) * q;
}

}  // namespace signal_runner::detail
