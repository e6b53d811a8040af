// Type tests and conversions.
#include "docstore/query/expr_ops.h"

namespace docstore::query::ops {

// ---- types and conversions -------------------------------------------------------------------

std::string double_to_string(double d) {
  // NaN and the infinities are spelled out first because std::to_chars would write them as nan and
  // inf.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, so
  // 2.5 gives "2.5" and 3.0 gives "3". That form fits easily in 64 bytes, and no terminator is
  // written, hence the use of res.ptr as the end.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

// Carries only the message of a failed conversion, without an error code. The catching operator
// decides what it means: convert_simple turns it into ConversionFailure, while op_convert first
// tries its onError argument.
struct ConvFail {
  std::string msg;
};

// Accepts an optional sign followed by decimal digits and nothing else, so "", "-", " 5" and "1.0"
// are refused. When it returns false, out must not be used.
bool parse_int_text(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  // from_chars takes a minus sign but no plus, so a leading plus is stepped over. A value beyond
  // int64 sets res.ec, which makes the text a parse failure.
  auto res = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// Reads a double from the whole text. The special values are matched by exact spelling before the
// character check, which would refuse their letters.
bool parse_double_text(std::string_view t, double& out) {
  if (t.empty()) return false;
  if (t == "Infinity" || t == "inf" || t == "infinity") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (t == "-Infinity" || t == "-inf" || t == "-infinity") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  if (t == "NaN" || t == "nan") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // Limits the text to digits, point, exponent and signs, because from_chars by itself also
  // accepts nan and inf in other letter cases. Spaces are refused here too.
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return false;
  auto res = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), out);
  // The whole text must be used up: "7x" is already refused above, and "1.2.3" stops at the second
  // point and fails here. A magnitude outside double's range, such as 1e400, fails through res.ec.
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}

// Each target type has its own block that returns a value or throws ConvFail, so no conversion
// falls into the next block. Callers must deal with missing and null first: the bool block, for
// example, would turn a null into true.
Value convert_to(const Value& v, std::string_view to) {
  auto unsupported = [&]() -> ConvFail {
    return {"Unsupported conversion from " + std::string(type_name_of(&v)) + " to " + std::string(to) +
            " in $convert with no onError value"};
  };
  if (to == "double") {
    if (v.is_double()) return v;
    if (v.is_integer()) return Value(static_cast<double>(as_int(v)));
    if (is_decimal128(v)) return Value(decimal128_to_double(v));
    if (v.is_bool()) return Value(v.as_bool() ? 1.0 : 0.0);
    if (v.is_datetime()) return Value(static_cast<double>(v.as_datetime().ms));
    if (v.is_string()) {
      double d;
      if (!parse_double_text(v.as_string(), d))
        throw ConvFail{"Failed to parse number '" + v.as_string() + "' in $convert with no onError value"};
      return Value(d);
    }
    throw unsupported();
  }
  if (to == "int" || to == "long") {
    bool is_int = to == "int";
    int64_t lo = is_int ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int64_t>::min();
    int64_t hi = is_int ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int64_t>::max();
    // The cast to int32_t does not check anything itself, so each caller of make has to establish
    // the range beforehand.
    auto make = [&](int64_t x) { return is_int ? Value(static_cast<int32_t>(x)) : Value(x); };
    if (v.is_int32()) return make(v.as_int32());
    if (v.is_int64()) {
      if (v.as_int64() < lo || v.as_int64() > hi)
        throw ConvFail{"Conversion would overflow target type in $convert with no onError value"};
      return make(v.as_int64());
    }
    if (v.is_double() || is_decimal128(v)) {
      double d = num(v);
      if (std::isnan(d) || std::isinf(d))
        throw ConvFail{"Attempt to convert NaN or infinity value to integer type in $convert with no onError value"};
      // The fraction is dropped before the range check, so 2147483647.9 still converts to int as
      // 2147483647.
      double t = std::trunc(d);
      // The upper bound is written as -lo because the largest int64 has no exact double and would
      // round up to 2^63. With lo at -2^63, -lo is exactly 2^63, so 2^63 itself is refused and the
      // cast below stays defined.
      if (t < static_cast<double>(lo) || t >= -static_cast<double>(lo))
        throw ConvFail{"Conversion would overflow target type in $convert with no onError value"};
      return make(static_cast<int64_t>(t));
    }
    if (v.is_bool()) return make(v.as_bool() ? 1 : 0);
    // Milliseconds since the epoch are given only as a long; a date converted to int ends in the
    // unsupported error.
    if (v.is_datetime() && !is_int) return Value(v.as_datetime().ms);
    if (v.is_string()) {
      int64_t x;
      if (!parse_int_text(v.as_string(), x) || x < lo || x > hi)
        throw ConvFail{"Failed to parse number '" + v.as_string() + "' in $convert with no onError value"};
      return make(x);
    }
    throw unsupported();
  }
  if (to == "string") {
    if (v.is_string()) return v;
    if (v.is_int32()) return Value(std::to_string(v.as_int32()));
    if (v.is_int64()) return Value(std::to_string(v.as_int64()));
    if (v.is_double()) return Value(double_to_string(v.as_double()));
    if (v.is_bool()) return Value(v.as_bool() ? "true" : "false");
    if (v.is_object_id()) return Value(v.as_object_id().hex());
    if (v.is_datetime()) return Value(dates::iso_string(v.as_datetime().ms));
    if (is_decimal128(v)) return Value(double_to_string(decimal128_to_double(v)));
    throw unsupported();
  }
  if (to == "bool") {
    if (v.is_bool()) return v;
    if (v.is_number() || is_decimal128(v)) return Value(num(v) != 0);
    // Whatever is not a bool or a number becomes true, including the empty string and the text
    // "false".
    return Value(true);
  }
  if (to == "date") {
    if (v.is_datetime()) return v;
    // Integers are taken as milliseconds since the epoch. Only int64 qualifies, so an int32 input
    // reaches the unsupported error.
    if (v.is_int64()) return Value(core::DateTime{v.as_int64()});
    if (v.is_double()) {
      double d = v.as_double();
      if (!std::isfinite(d)) throw ConvFail{"Unable to convert NaN/Inf to date"};
      // The limit lies a little below 2^63 (about 9.223e18), which keeps the cast to int64_t
      // defined. The cast drops any fraction of a millisecond.
      if (!(std::fabs(d) < 9.2e18)) throw ConvFail{"Conversion to date would overflow"};
      return Value(core::DateTime{static_cast<int64_t>(d)});
    }
    if (v.is_object_id()) {
      auto& b = v.as_object_id().bytes;
      // An ObjectId begins with its creation time in seconds, four bytes with the highest first.
      // Bytes 00 00 00 0A give 10 seconds, which become 10000 ms.
      int64_t secs = (int64_t{b[0]} << 24) | (int64_t{b[1]} << 16) | (int64_t{b[2]} << 8) | b[3];
      return Value(core::DateTime{secs * 1000});
    }
    if (v.is_string()) {
      auto ms = dates::parse(v.as_string(), "", 0);
      if (!ms) throw ConvFail{"Error parsing date string '" + v.as_string() + "'"};
      return Value(core::DateTime{*ms});
    }
    if (v.is_opaque() && v.as_opaque().type() == BSON_TYPE_TIMESTAMP && v.as_opaque().raw().size() >= 8) {
      auto& raw = v.as_opaque().raw();
      uint32_t secs = 0;
      // The eight raw bytes are little-endian with the seconds in the upper half, so the loop goes
      // from byte 7 down to 4. The cast to uint8_t stops a byte above 127 from being sign-extended
      // into the higher bits.
      for (int i = 7; i >= 4; --i) secs = (secs << 8) | static_cast<uint8_t>(raw[i]);
      return Value(core::DateTime{int64_t{secs} * 1000});
    }
    throw unsupported();
  }
  if (to == "objectId") {
    if (v.is_object_id()) return v;
    if (v.is_string() && core::ObjectId::is_hex(v.as_string())) return Value(core::ObjectId::from_hex(v.as_string()));
    if (v.is_string())
      throw ConvFail{"Failed to parse objectId '" + v.as_string() + "' in $convert with no onError value"};
    throw unsupported();
  }
  throw unsupported();
}

// Turns the evaluated 'to' value into one of the names convert_to compares against. A string must
// match exactly, including case; a number is read as a BSON type code, so 16 gives "int" and 18
// gives "long".
std::string target_name(const Value& t) {
  if (t.is_string()) {
    static const char* ok[] = {"double", "string", "objectId", "bool", "date", "int", "long", "decimal"};
    for (auto* o : ok)
      if (t.as_string() == o) return o;
    fail(codes::BadValue, "Unknown type name: " + t.as_string());
  }
  if (t.is_number()) {
    switch (as_int(t)) {
      case 1:
        return "double";
      case 2:
        return "string";
      case 7:
        return "objectId";
      case 8:
        return "bool";
      case 9:
        return "date";
      case 16:
        return "int";
      case 18:
        return "long";
      case 19:
        return "decimal";
    }
    fail(codes::BadValue, "In $convert, numeric value for 'to' does not correspond to a BSON type");
  }
  fail(codes::BadValue, "$convert's 'to' argument must be a string or number");
}

// Shared body of the $toX operators. Missing, null and undefined inputs all give null, never an
// error. There is no onError here, so a failed conversion always raises ConversionFailure.
Opt convert_simple(const ExprNode& n, const Document& r, Variables& vars, std::string_view to) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  try {
    return convert_to(*v, to);
  } catch (const ConvFail& f) {
    fail(codes::ConversionFailure, f.msg);
  }
}
Opt op_toint(const ExprNode& n, const Document& r, Variables& vars) { return convert_simple(n, r, vars, "int"); }
Opt op_tolong(const ExprNode& n, const Document& r, Variables& vars) { return convert_simple(n, r, vars, "long"); }
Opt op_todouble(const ExprNode& n, const Document& r, Variables& vars) { return convert_simple(n, r, vars, "double"); }
Opt op_tostring(const ExprNode& n, const Document& r, Variables& vars) { return convert_simple(n, r, vars, "string"); }
Opt op_tobool(const ExprNode& n, const Document& r, Variables& vars) { return convert_simple(n, r, vars, "bool"); }
Opt op_todate(const ExprNode& n, const Document& r, Variables& vars) { return convert_simple(n, r, vars, "date"); }
Opt op_toobjectid(const ExprNode& n, const Document& r, Variables& vars) {
  return convert_simple(n, r, vars, "objectId");
}

// The parser rejects unknown argument names but not absent ones, so the two required ones are
// checked here on evaluation.
Opt op_convert(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* in = n.arg("input");
  const ExprNode* to = n.arg("to");
  if (!in) fail(codes::FailedToParse, "Missing 'input' parameter to $convert");
  if (!to) fail(codes::FailedToParse, "Missing 'to' parameter to $convert");
  Opt v = ev(*in, r, vars);
  Opt t = ev(*to, r, vars);
  // A null input is decided before a null target, so onNull applies even when 'to' is null as
  // well. The onNull result is returned unconverted.
  if (nullish(v)) {
    if (auto* on = n.arg("onNull")) return ev(*on, r, vars);
    return Value(nullptr);
  }
  if (nullish(t)) return Value(nullptr);
  // This stays outside the try block, so an unknown target type raises BadValue even when onError
  // is given.
  std::string target = target_name(*t);
  try {
    // Thrown as a ConvFail so that onError can still supply a value for the decimal target.
    if (target == "decimal") throw ConvFail{"Conversion to decimal is not supported"};
    return convert_to(*v, target);
  } catch (const ConvFail& f) {
    // onError is evaluated only after a failure, so its own errors cannot disturb a successful
    // conversion. Only ConvFail is caught; an Error raised elsewhere passes through.
    if (auto* oe = n.arg("onError")) return ev(*oe, r, vars);
    fail(codes::ConversionFailure, f.msg);
  }
}

Opt op_type(const ExprNode& n, const Document& r, Variables& vars) { return Value(type_name_of(one_arg(n, r, vars))); }
Opt op_isnumber(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  // Decimal128 values are held as opaque values, hence the separate test. A missing operand gives
  // false, not null.
  return Value(v && (v->is_number() || is_decimal128(*v)));
}
Opt op_isarray(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  return Value(v && v->is_array());
}

}  // namespace docstore::query::ops
