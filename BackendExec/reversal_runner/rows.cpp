/*
 * Reads the fields of a view row as C++ values and turns values back into text for log and printed
 * lines. The throwing row readers go through field, so a missing field and a value of the wrong
 * kind end in the same RowError. The converters take a value already fetched and translate the
 * errors of the Python-style parsing into RowError too. log_key uses none of these, so it can
 * still name a row that one of them has just refused.
 */
#include "BackendExec/reversal_runner/rows.h"

#include <cmath>

#include "core/py/py.h"

namespace reversal_runner::rows {

const core::Value& field(const Row& row, const char* name) {
  const core::Value* v = row.get(name);
  if (!v) throw RowError(std::string("the row lacks ") + name);
  return *v;
}

const std::string& text_field(const Row& row, const char* name) {
  const core::Value& v = field(row, name);
  if (!v.is_string()) throw RowError(std::string(name) + " is not text");
  return v.as_string();
}

double number(const Row& row, const char* name) {
  const core::Value& v = field(row, name);
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (!v.is_number()) throw RowError(std::string(name) + " is not a number");
  return v.number();
}

double to_double(const core::Value& v, const char* name) {
  double d;
  if (v.is_bool()) {
    d = v.as_bool() ? 1.0 : 0.0;
  } else if (v.is_number()) {
    d = v.number();
  } else if (v.is_string()) {
    try {
      d = core::py::to_float(v.as_string());
    } catch (const core::py::Error&) {
      throw RowError(std::string(name) + " is not a number");
    }
  } else {
    throw RowError(std::string(name) + " is not a number");
  }
  // Python's float() accepts the texts "nan" and "inf", and a stored double can hold them too, so
  // this check follows all the branches.
  if (!std::isfinite(d)) throw RowError(std::string(name) + " is not a finite number");
  return d;
}

int64_t to_integer(const core::Value& v, const char* name) {
  try {
    if (v.is_bool()) return v.as_bool() ? 1 : 0;
    if (v.is_integer()) return v.integer();
    if (v.is_double()) return core::py::to_int(v.as_double());
    if (v.is_string()) return core::py::to_int(v.as_string());
  } catch (const core::py::Error&) {
    throw RowError(std::string(name) + " is not a whole number");
  }
  // Null, arrays and other kinds without a conversion fall through to here.
  throw RowError(std::string(name) + " is not a whole number");
}

std::string log_key(const Row& row, const char* strategy_field) {
  std::string k;
  for (const char* f : {"Username", "MainSymbol", strategy_field, "GroupN"}) {
    if (!k.empty()) k += '_';
    const core::Value* v = row.get(f);
    k += v ? core::py::str(*v) : "?";
  }
  return k;
}

std::string id_text(const core::Value& id) { return id.is_object_id() ? id.as_object_id().hex() : core::py::str(id); }

bool is_zero(const core::Value& v) { return core::py::equals(v, core::Value(int32_t{0})); }

core::Value int_value(int64_t v) {
  // 2147483647 still becomes an int32, while 2147483648 is kept as an int64.
  if (v >= INT32_MIN && v <= INT32_MAX) return core::Value(static_cast<int32_t>(v));
  return core::Value(v);
}

std::string line(std::initializer_list<core::Value> items) {
  std::string out;
  bool first = true;
  for (const core::Value& v : items) {
    if (!first) out += ' ';
    first = false;
    out += core::py::str(v);
  }
  return out;
}

}  // namespace reversal_runner::rows
