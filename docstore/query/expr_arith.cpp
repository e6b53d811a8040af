// Arithmetic operators.
#include "docstore/query/expr_ops.h"

namespace docstore::query::ops {

// ---- numbers -------------------------------------------------------------------------------

bool is_num(const Ref& v) { return v && v->is_number(); }

// Picks the narrowest integer type that holds x: 2147483647 stays int32, 2147483648 becomes int64.
Value make_int(int64_t x) {
  if (x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max())
    return Value(static_cast<int32_t>(x));
  return Value(x);
}

// Decimal128 goes through double here, so digits beyond double precision are lost in operators
// that use this.
double num(const Value& v) { return is_decimal128(v) ? decimal128_to_double(v) : v.number(); }

// Operands are evaluated one by one, and the first null or missing one ends the work. Order
// therefore decides the outcome: [null, "x"] gives null, while ["x", null] fails with 16554.
Opt op_add(const ExprNode& n, const Document& r, Variables& vars) {
  std::vector<Opt> a;
  Acc acc;
  bool have_date = false;
  for (auto& k : n.kids) {
    a.push_back(ev(k, r, vars));
    // This reference is valid only until the next push_back, which may move the vector's elements.
    auto& x = a.back();
    if (nullish(x)) return Value(nullptr);
    if (x->is_datetime()) {
      if (have_date) fail(16612, "only one date allowed in an $add expression");
      have_date = true;
      // The date stays out of the accumulator, which sums just the offsets; the date itself is
      // found again in a below.
      continue;
    }
    if (!x->is_number() && !is_decimal128(*x))
      fail(codes::Location16554, std::string("$add only supports numeric or date types, not ") + type_name_of(x));
    acc.add(*x);
  }
  if (have_date) {
    int64_t ms = 0;
    // The entries can be dereferenced without a test, because a null or missing operand has
    // already returned. At most one of them is a date.
    for (auto& x : a)
      if (x->is_datetime()) ms = x->as_datetime().ms;
    Value s = acc.result();
    // The negated comparison also catches NaN, for which a plain >= would be false. The bound lies
    // just under 2^63 (about 9.22e18), so llround below gets a value that fits int64.
    if (s.is_double() && !(std::fabs(s.as_double()) < 9.2e18)) fail(codes::Overflow, "date overflow in $add");
    // A fractional offset is rounded to whole milliseconds, halves away from zero: 2.5 adds 3 ms.
    int64_t delta = s.is_double() ? static_cast<int64_t>(std::llround(s.as_double())) : as_int(s);
    int64_t res;
    if (__builtin_add_overflow(ms, delta, &res)) fail(codes::Overflow, "date overflow in $add");
    return Value(core::DateTime{res});
  }
  return acc.result();
}

Opt op_multiply(const ExprNode& n, const Document& r, Variables& vars) {
  Acc acc;
  acc.is_product = true;
  // A product has to start from 1, the neutral factor.
  acc.i = 1;
  for (auto& k : n.kids) {
    Opt x = ev(k, r, vars);
    if (nullish(x)) return Value(nullptr);
    if (!x->is_number() && !is_decimal128(*x))
      fail(codes::Location16554, std::string("$multiply only supports numeric types, not ") + type_name_of(x));
    acc.add(*x);
  }
  return acc.result();
}

// Has to run before a caller indexes kids or the evaluated operands by position, since those
// indexes are not checked again.
void need_args(const ExprNode& n, size_t k) {
  if (n.kids.size() != k)
    fail(16020, "Expression " + n.name + " takes exactly " + std::to_string(k) + " arguments. " +
                    std::to_string(n.kids.size()) + " were passed in.");
}

// Dates are tried first: date minus date gives the difference in milliseconds as int64, date minus
// number gives a date. A number minus a date matches neither branch and ends in the error at the
// bottom.
Opt op_subtract(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  const Value &x = *a[0], &y = *a[1];
  if (x.is_datetime()) {
    if (y.is_datetime()) return Value(x.as_datetime().ms - y.as_datetime().ms);
    if (y.is_number()) {
      // Same bound as in $add: it refuses NaN and offsets llround could not return as int64.
      if (y.is_double() && !(std::fabs(y.as_double()) < 9.2e18)) fail(codes::Overflow, "date overflow in $subtract");
      int64_t d = y.is_double() ? static_cast<int64_t>(std::llround(y.as_double())) : as_int(y);
      int64_t res;
      if (__builtin_sub_overflow(x.as_datetime().ms, d, &res)) fail(codes::Overflow, "date overflow in $subtract");
      return Value(core::DateTime{res});
    }
  }
  if ((x.is_number() || is_decimal128(x)) && (y.is_number() || is_decimal128(y))) {
    // One double or decimal128 operand is enough to make the result a double.
    if (x.is_double() || y.is_double() || is_decimal128(x) || is_decimal128(y)) return Value(num(x) - num(y));
    int64_t res;
    // A difference outside int64 is computed again in double, trading exactness for range, instead
    // of failing.
    if (__builtin_sub_overflow(as_int(x), as_int(y), &res))
      return Value(static_cast<double>(as_int(x)) - static_cast<double>(as_int(y)));
    // Two int32 operands widen only when needed: -2147483648 - 1 becomes an int64. If either
    // operand is int64, the result stays int64 even when it is small.
    if (x.is_int32() && y.is_int32()) return make_int(res).is_int32() ? make_int(res) : Value(res);
    return Value(res);
  }
  fail(codes::Location16554, std::string("cant $subtract a ") + type_name_of(a[1]) + " from a " + type_name_of(a[0]));
}

Opt op_divide(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!(a[0]->is_number() || is_decimal128(*a[0])) || !(a[1]->is_number() || is_decimal128(*a[1])))
    fail(codes::Location16554,
         std::string("$divide only supports numeric types, not ") + type_name_of(a[0]) + " and " + type_name_of(a[1]));
  // The quotient is a double even for two integers, so 10 / 5 gives 2.0. The zero test also
  // matches -0.0.
  double d = num(*a[1]);
  if (d == 0) fail(codes::BadValue, "can't $divide by zero");
  return Value(num(*a[0]) / d);
}

Opt op_mod(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_number() || !a[1]->is_number())
    fail(16611,
         std::string("$mod only supports numeric types, not ") + type_name_of(a[0]) + " and " + type_name_of(a[1]));
  const Value &x = *a[0], &y = *a[1];
  // Both the fmod and the integer branch give the remainder the sign of the dividend: -7 mod 3 is
  // -1.
  if (x.is_double() || y.is_double()) {
    if (y.number() == 0) fail(16610, "can't $mod by zero");
    return Value(std::fmod(x.number(), y.number()));
  }
  if (as_int(y) == 0) fail(16610, "can't $mod by zero");
  // Answered without dividing, because the smallest int64 divided by -1 overflows, which is
  // undefined for % as well. The remainder is 0 for any dividend.
  if (as_int(y) == -1) return x.is_int32() && y.is_int32() ? Value(int32_t{0}) : Value(int64_t{0});
  int64_t res = as_int(x) % as_int(y);
  // The narrowing loses nothing: the remainder is smaller in magnitude than the int32 divisor.
  if (x.is_int32() && y.is_int32()) return Value(static_cast<int32_t>(res));
  return Value(res);
}

// The result can be empty when the operand is missing, so callers test it before they dereference
// it.
Ref one_arg(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 1);
  return ev_ref(n.kids[0], r, vars);
}

// F is a template argument of type double(*)(double), which also selects the double overload of
// names such as std::floor.
template <double (*F)(double)>
Opt unary_math(const ExprNode& n, const Document& r, Variables& vars, bool keep_int) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_number() && !is_decimal128(*v))
    fail(28765, n.name + " only supports numeric types, not " + type_name_of(v));
  // Returning integers untouched keeps their type ($ceil of 2 is 2, not 2.0) and spares large
  // int64 values a trip through double, which is exact only up to 2^53.
  if (keep_int && v->is_integer()) return v;
  return Value(F(num(*v)));
}

Opt op_floor(const ExprNode& n, const Document& r, Variables& vars) { return unary_math<std::floor>(n, r, vars, true); }
Opt op_ceil(const ExprNode& n, const Document& r, Variables& vars) { return unary_math<std::ceil>(n, r, vars, true); }
Opt op_exp(const ExprNode& n, const Document& r, Variables& vars) { return unary_math<std::exp>(n, r, vars, false); }
Opt op_sqrt(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_number()) fail(28765, "$sqrt only supports numeric types");
  // NaN compares false here, so it passes the test and comes out as NaN.
  if (num(*v) < 0) fail(28714, "$sqrt's argument must be greater than or equal to 0");
  return Value(std::sqrt(num(*v)));
}
Opt op_ln(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_number()) fail(28765, "$ln only supports numeric types");
  // Zero is refused too, as its logarithm would be minus infinity.
  if (num(*v) <= 0) fail(28766, "$ln's argument must be a positive number");
  return Value(std::log(num(*v)));
}
Opt op_log10(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_number()) fail(28765, "$log10 only supports numeric types");
  if (num(*v) <= 0) fail(28761, "$log10's argument must be a positive number");
  return Value(std::log10(num(*v)));
}
Opt op_log(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_number() || !a[1]->is_number()) fail(28756, "$log only supports numeric types");
  // The argument comes first and the base second: [8, 2] computes log(8) / log(2), about 3.
  double x = num(*a[0]), b = num(*a[1]);
  if (x <= 0) fail(28758, "$log's argument must be a positive number");
  // Base 1 is excluded because log(1) is 0 and would be the divisor below.
  if (b <= 0 || b == 1) fail(28759, "$log's base must be a positive number not equal to 1");
  return Value(std::log(x) / std::log(b));
}
Opt op_pow(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_number() || !a[1]->is_number()) fail(28762, "$pow only supports numeric types");
  const Value &b = *a[0], &e = *a[1];
  // Integer powers are multiplied out exactly as long as they fit int64. 2^10 gives int32 1024,
  // 2^40 an int64, and 2^63 overflows, which stops the loop and falls through to std::pow for a
  // double. A negative exponent also ends there: 2^-1 is 0.5.
  if (b.is_integer() && e.is_integer()) {
    if (as_int(b) == 0 && as_int(e) < 0) fail(28764, "$pow cannot take a base of 0 and a negative exponent");
    if (as_int(e) >= 0) {
      int64_t res = 1, base = as_int(b);
      bool over = false;
      for (int64_t k = 0; k < as_int(e) && !over; ++k) over = __builtin_mul_overflow(res, base, &res);
      if (!over) {
        if (b.is_int32() && e.is_int32() && make_int(res).is_int32()) return make_int(res);
        if (b.is_int32() && e.is_int32()) return Value(res);
        return Value(res);
      }
    }
  }
  return Value(std::pow(b.number(), e.number()));
}
Opt op_abs(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (v->is_int32()) {
    // The smallest int32 has no positive int32 counterpart, so the result widens to int64.
    if (v->as_int32() == std::numeric_limits<int32_t>::min()) return Value(int64_t{2147483648LL});
    return Value(static_cast<int32_t>(std::abs(v->as_int32())));
  }
  if (v->is_int64()) {
    // There is no wider integer type to move to here, so this one value is an error.
    if (v->as_int64() == std::numeric_limits<int64_t>::min()) fail(28680, "can't take $abs of long long min");
    return Value(static_cast<int64_t>(std::llabs(v->as_int64())));
  }
  if (v->is_double()) return Value(std::fabs(v->as_double()));
  fail(28765, std::string("$abs only supports numeric types, not ") + type_name_of(v));
}

// Rounds or truncates a double at `places` decimal places on its exact binary value,
// half to even.
double round_places(double x, int64_t places, bool truncate) {
  // NaN and infinities have no decimal places, and their printed form has no digits to cut.
  if (!std::isfinite(x)) return x;
  if (places >= 0) {
    if (places > 100) return x;
    // Large enough for the longest output: a sign, 309 integer digits, the point and 140 decimals
    // (100 places plus the 40 extra ones used for truncation).
    char buf[512];
    if (!truncate) {
      // The decimal text is rounded from the exact binary value, then read back. 100.125 and
      // 99.875 are exact ties, so at 2 places they go to the even digit: 100.12 and 99.88.
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(places), x);
      return std::strtod(buf, nullptr);
    }
    // The 40 extra digits move printf's own rounding far behind the cut. 7.89 is stored slightly
    // low and prints as 7.88999..., so cutting after one place gives 7.8.
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(places) + 40, x);
    std::string s(buf);
    size_t dot = s.find('.');
    // With no places the point goes as well; otherwise the cut keeps the point and the requested
    // digits.
    if (dot != std::string::npos) s = s.substr(0, places == 0 ? dot : dot + 1 + places);
    double res = std::strtod(s.c_str(), nullptr);
    // A value cut down to zero keeps its sign: -0.04 at 1 place gives -0.0.
    if (res == 0 && std::signbit(x)) res = -0.0;
    return res;
  }
  // Negative places round to a power of ten: 250.0 at -2 becomes 2.5, then 2 under the default
  // half-to-even mode, then 200.
  double p = std::pow(10.0, static_cast<double>(-places));
  double q = x / p;
  q = truncate ? std::trunc(q) : std::nearbyint(q);
  return q * p;
}

Opt round_or_trunc(const ExprNode& n, const Document& r, Variables& vars, bool truncate) {
  if (n.kids.empty() || n.kids.size() > 2) fail(28667, n.name + " takes 1 or 2 arguments");
  auto a = ev_all(n, r, vars);
  if (nullish(a[0])) return Value(nullptr);
  int64_t places = 0;
  if (a.size() == 2) {
    if (nullish(a[1])) return Value(nullptr);
    if (!a[1]->is_number()) fail(51081, n.name + " requires an integral place argument");
    places = as_int(*a[1]);
    if (places < -20 || places > 100) fail(51083, n.name + " place argument out of range");
  }
  const Value& x = *a[0];
  if (x.is_double()) return Value(round_places(x.as_double(), places, truncate));
  if (x.is_integer()) {
    // An integer has no decimals to drop, so it is returned with its type unchanged.
    if (places >= 0) return x;
    int64_t p = 1;
    for (int64_t k = 0; k < -places && k < 19; ++k) p *= 10;
    if (-places >= 19) return x.is_int32() ? Value(int32_t{0}) : Value(int64_t{0});
    int64_t v = as_int(x);
    // Integer half-to-even on quotient and remainder. 25 at -1 gives q 2 and rem 5, a tie with q
    // even, so 20; 35 gives q 3, which is odd, so 40. Division truncates toward zero, so a
    // negative value moves q down by 1: -35 gives -40. Truncation uses q as it is.
    int64_t q = v / p, rem = v % p;
    if (!truncate) {
      int64_t twice = std::llabs(rem) * 2;
      if (twice > p || (twice == p && (q % 2 != 0))) q += v < 0 ? -1 : 1;
    }
    int64_t res = q * p;
    // Rounding up can leave the int32 range: 2147483647 at -1 becomes 2147483650, which make_int
    // returns as int64.
    return x.is_int32() ? make_int(res) : Value(res);
  }
  // A decimal128 is rounded as a double, and a double is returned.
  if (is_decimal128(x)) return Value(round_places(decimal128_to_double(x), places, truncate));
  fail(51081, n.name + " only supports numeric types");
}
Opt op_round(const ExprNode& n, const Document& r, Variables& vars) { return round_or_trunc(n, r, vars, false); }
Opt op_trunc(const ExprNode& n, const Document& r, Variables& vars) { return round_or_trunc(n, r, vars, true); }

}  // namespace docstore::query::ops
