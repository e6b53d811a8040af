#include "docstore/query/expression.h"
#include "docstore/query/matcher.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <unordered_map>
#include <unordered_set>

#include "docstore/query/compare.h"
#include "docstore/query/dates.h"
#include "docstore/query/error.h"
#include "docstore/query/regex.h"

namespace docstore::query {

using core::Array;
using core::Document;
using core::Value;
using Opt = std::optional<Value>;

const Value* Variables::find(const std::string& name) const {
  if (scoped_)
    for (auto it = scoped_->rbegin(); it != scoped_->rend(); ++it)
      if (it->name == name) return it->ref ? it->ref : &it->owned;
  if (env_)
    if (auto* v = env_->let.get(name)) return v;
  return nullptr;
}

namespace {
thread_local VariableScope* t_scope = nullptr;

bool system_variable(const std::string& name) {
  for (const char* s : {"NOW", "ROOT", "CURRENT", "REMOVE", "CLUSTER_TIME", "DESCEND", "PRUNE", "KEEP"})
    if (name == s) return true;
  return false;
}

std::vector<std::string> let_names(const Document& let) {
  std::vector<std::string> out;
  for (const auto& [k, v] : let) out.push_back(k);
  return out;
}
}  // namespace

VariableScope::VariableScope(std::vector<std::string> names) : names_(std::move(names)), outer_(t_scope) { t_scope = this; }
VariableScope::VariableScope(const Document& let) : VariableScope(let_names(let)) {}
VariableScope::~VariableScope() { t_scope = outer_; }
bool VariableScope::active() { return t_scope != nullptr; }
bool VariableScope::defined(const std::string& name) {
  if (system_variable(name)) return true;
  for (const VariableScope* s = t_scope; s; s = s->outer_)
    if (std::find(s->names_.begin(), s->names_.end(), name) != s->names_.end()) return true;
  return false;
}

void Variables::charge(size_t bytes) {
  size_t limit = env_ ? env_->eval_memory_limit : size_t{100} << 20;
  built_ += bytes;
  if (built_ > limit)
    throw Error(146, "expression would use too much memory (over " + std::to_string(limit) +
                         " bytes) and cannot spill to disk");
}

namespace {
bool truthy_ptr(const Value* v);
}
bool truthy(const Opt& v) { return truthy_ptr(v ? &*v : nullptr); }

namespace {
bool truthy_ptr(const Value* v) {
  if (!v) return false;
  switch (v->type()) {
    case Value::Type::Null: return false;
    case Value::Type::Bool: return v->as_bool();
    case Value::Type::Int32: return v->as_int32() != 0;
    case Value::Type::Int64: return v->as_int64() != 0;
    case Value::Type::Double: return v->as_double() != 0;
    case Value::Type::Opaque:
      if (is_undefined(*v)) return false;
      if (is_decimal128(*v)) return decimal128_to_double(*v) != 0;
      return true;
    default: return true;
  }
}
}  // namespace

Opt get_agg_path(const Value& v, const std::vector<std::string>& path, size_t i) {
  if (i == path.size()) return v;
  if (v.is_document()) {
    const Value* f = v.as_document().get(path[i]);
    if (!f) return std::nullopt;
    return get_agg_path(*f, path, i + 1);
  }
  if (v.is_array()) {
    Array out;
    for (const Value& e : v.as_array()) {
      if (e.is_document() || e.is_array()) {
        Opt r = get_agg_path(e, path, i);
        if (r) out.push_back(std::move(*r));
      }
    }
    return Value(std::move(out));
  }
  return std::nullopt;
}

namespace {
Opt doc_path(const Document& d, const std::vector<std::string>& path) {
  const Value* f = d.get(path[0]);
  if (!f) return std::nullopt;
  return get_agg_path(*f, path, 1);
}
}  // namespace

Opt get_agg_path(const Document& start, const std::vector<std::string>& path) { return doc_path(start, path); }

Value missing_marker() { return Value(core::Opaque(BSON_TYPE_EOD, "missing")); }
bool is_missing_marker(const Value& v) {
  return v.is_opaque() && v.as_opaque().type() == BSON_TYPE_EOD && v.as_opaque().raw() == "missing";
}

namespace detail {

struct ExprNode;
using OpFn = Opt (*)(const ExprNode&, const Document&, Variables&);

struct ExprNode {
  enum Kind { Literal, Field, Var, Object, ArrayLit, Op } kind = Literal;
  Value literal;
  std::vector<std::string> path;
  std::string name;
  std::vector<std::string> keys;
  std::vector<ExprNode> kids;
  bool named_form = false;  // Op: kids are named arguments in keys
  enum VarKind { User, Root, Remove, Now } var_kind = User;  // Var: which variable
  OpFn fn = nullptr;

  const ExprNode* arg(std::string_view k) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].size() == k.size() && keys[i] == k) return &kids[i];
    return nullptr;
  }
};

}  // namespace detail

using detail::ExprNode;

namespace {

[[noreturn]] void fail(int code, const std::string& msg) { throw Error(code, msg); }

// What building n array elements (or document fields) costs the evaluation's budget.
void charge_values(Variables& vars, size_t n) { vars.charge(n * sizeof(Value)); }

Opt ev(const ExprNode& n, const Document& root, Variables& vars);

// An argument's value, read in place when it is a field, a variable or a literal (no copy), or
// owned when computed. Reads like an Opt.
class Ref {
 public:
  Ref() = default;
  Ref(Opt o) : own_(std::move(o)), p_(own_ ? &*own_ : nullptr) {}
  static Ref borrow(const Value* p) {
    Ref r;
    r.p_ = p;
    r.borrowed_ = true;
    return r;
  }
  Ref(const Ref& o) : own_(o.own_), p_(o.borrowed_ ? o.p_ : own_ ? &*own_ : nullptr), borrowed_(o.borrowed_) {}
  Ref(Ref&& o) noexcept : own_(std::move(o.own_)), p_(o.borrowed_ ? o.p_ : own_ ? &*own_ : nullptr), borrowed_(o.borrowed_) {}
  Ref& operator=(Ref o) {
    own_ = std::move(o.own_);
    borrowed_ = o.borrowed_;
    p_ = borrowed_ ? o.p_ : own_ ? &*own_ : nullptr;
    return *this;
  }
  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  const Value* operator->() const { return p_; }
  const Value& operator*() const { return *p_; }
  const Value* get() const { return p_; }
  bool borrowed() const { return borrowed_; }
  Opt take() { return borrowed_ ? (p_ ? Opt(*p_) : Opt()) : std::move(own_); }
  operator Opt() const { return p_ ? Opt(*p_) : Opt(); }

 private:
  Opt own_;
  const Value* p_ = nullptr;
  bool borrowed_ = false;
};

// A path inside a value without copying, when it crosses no array; else computed.
Ref path_ref(const Value* base, const std::vector<std::string>& path, size_t from) {
  const Value* cur = base;
  for (size_t i = from; i < path.size(); ++i) {
    if (cur->is_document()) {
      cur = cur->as_document().get(path[i]);
      if (!cur) return Ref();
    } else if (cur->is_array()) {
      return Ref(get_agg_path(*cur, path, i));
    } else {
      return Ref();
    }
  }
  return Ref::borrow(cur);
}

Ref ev_ref(const ExprNode& n, const Document& root, Variables& vars) {
  switch (n.kind) {
    case ExprNode::Literal: return Ref::borrow(&n.literal);
    case ExprNode::Field: {
      const Value* top = root.get(n.path[0]);
      if (!top) return Ref();
      return path_ref(top, n.path, 1);
    }
    case ExprNode::Var:
      if (n.var_kind == ExprNode::User) {
        const Value* base = vars.find(n.name);
        if (base && !is_missing_marker(*base)) return path_ref(base, n.path, 0);
      } else if (n.var_kind == ExprNode::Root && !n.path.empty()) {
        const Value* top = root.get(n.path[0]);
        if (!top) return Ref();
        return path_ref(top, n.path, 1);
      }
      return Ref(ev(n, root, vars));
    default: return Ref(ev(n, root, vars));
  }
}

// The arguments of an operator, held inline when there are few (most operators take one to
// three): evaluating them allocates nothing of its own.
class Refs {
 public:
  explicit Refs(size_t n) : n_(n) {
    if (n > kInline) big_.resize(n);
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  Ref& operator[](size_t i) { return begin()[i]; }
  const Ref& operator[](size_t i) const { return begin()[i]; }
  Ref* begin() { return n_ > kInline ? big_.data() : small_.data(); }
  const Ref* begin() const { return n_ > kInline ? big_.data() : small_.data(); }
  Ref* end() { return begin() + n_; }
  const Ref* end() const { return begin() + n_; }

 private:
  static constexpr size_t kInline = 4;
  size_t n_;
  std::array<Ref, kInline> small_;
  std::vector<Ref> big_;
};

Refs ev_all(const ExprNode& n, const Document& root, Variables& vars) {
  Refs out(n.kids.size());
  for (size_t i = 0; i < n.kids.size(); ++i) out[i] = ev_ref(n.kids[i], root, vars);
  return out;
}

bool nullish(const Value* v) { return !v || v->is_null() || is_undefined(*v); }
bool nullish(const Opt& v) { return nullish(v ? &*v : nullptr); }
bool nullish(const Ref& v) { return nullish(v.get()); }

const char* type_name_of(const Value* v);
const char* type_name_of(const Opt& v) { return type_name_of(v ? &*v : nullptr); }
const char* type_name_of(const Ref& v) { return type_name_of(v.get()); }

const char* type_name_of(const Value* v) {
  if (!v) return "missing";
  switch (v->type()) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return "bool";
    case Value::Type::Int32: return "int";
    case Value::Type::Int64: return "long";
    case Value::Type::Double: return "double";
    case Value::Type::String: return "string";
    case Value::Type::ObjectId: return "objectId";
    case Value::Type::DateTime: return "date";
    case Value::Type::Array: return "array";
    case Value::Type::Document: return "object";
    case Value::Type::Opaque:
      switch (v->as_opaque().type()) {
        case BSON_TYPE_BINARY: return "binData";
        case BSON_TYPE_UNDEFINED: return "undefined";
        case BSON_TYPE_REGEX: return "regex";
        case BSON_TYPE_DBPOINTER: return "dbPointer";
        case BSON_TYPE_CODE: return "javascript";
        case BSON_TYPE_SYMBOL: return "symbol";
        case BSON_TYPE_CODEWSCOPE: return "javascriptWithScope";
        case BSON_TYPE_TIMESTAMP: return "timestamp";
        case BSON_TYPE_DECIMAL128: return "decimal";
        case BSON_TYPE_MINKEY: return "minKey";
        case BSON_TYPE_MAXKEY: return "maxKey";
        default: return "unknown";
      }
  }
  return "unknown";
}

// Missing sorts below null in aggregation comparisons.
int cmp_ptr(const Value* a, const Value* b) {
  if (!a || !b) return (a ? 1 : 0) - (b ? 1 : 0);
  return compare_values(*a, *b);
}
int cmp_opt(const Opt& a, const Opt& b) { return cmp_ptr(a ? &*a : nullptr, b ? &*b : nullptr); }

// ---- numbers -------------------------------------------------------------------------------

bool is_num(const Ref& v) { return v && v->is_number(); }

Value make_int(int64_t x) {
  if (x >= std::numeric_limits<int32_t>::min() && x <= std::numeric_limits<int32_t>::max())
    return Value(static_cast<int32_t>(x));
  return Value(x);
}

// Sum/product with int32 -> int64 -> double widening.
struct Acc {
  int kind = 0;  // 0 int32, 1 int64, 2 double
  int64_t i = 0;
  double d = 0;
  bool is_product = false;
  void add(const Value& v) {
    if (v.is_double()) {
      if (kind < 2) d = static_cast<double>(i);
      kind = 2;
      d = is_product ? d * v.as_double() : d + v.as_double();
      return;
    }
    if (is_decimal128(v)) {
      if (kind < 2) d = static_cast<double>(i);
      kind = 2;
      d = is_product ? d * decimal128_to_double(v) : d + decimal128_to_double(v);
      return;
    }
    int64_t x = as_int(v);
    if (v.is_int64() && kind == 0) kind = 1;
    if (kind == 2) {
      d = is_product ? d * static_cast<double>(x) : d + static_cast<double>(x);
      return;
    }
    int64_t r;
    bool over = is_product ? __builtin_mul_overflow(i, x, &r) : __builtin_add_overflow(i, x, &r);
    if (over) {
      d = is_product ? static_cast<double>(i) * static_cast<double>(x) : static_cast<double>(i) + static_cast<double>(x);
      kind = 2;
      return;
    }
    i = r;
    if (kind == 0 && (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())) kind = 1;
  }
  Value result() const {
    if (kind == 2) return Value(d);
    if (kind == 1) return Value(i);
    return Value(static_cast<int32_t>(i));
  }
};

double num(const Value& v) { return is_decimal128(v) ? decimal128_to_double(v) : v.number(); }

Opt op_add(const ExprNode& n, const Document& r, Variables& vars) {
  std::vector<Opt> a;
  Acc acc;
  bool have_date = false;
  for (auto& k : n.kids) {
    a.push_back(ev(k, r, vars));
    auto& x = a.back();
    if (nullish(x)) return Value(nullptr);
    if (x->is_datetime()) {
      if (have_date) fail(16612, "only one date allowed in an $add expression");
      have_date = true;
      continue;
    }
    if (!x->is_number() && !is_decimal128(*x))
      fail(codes::Location16554, std::string("$add only supports numeric or date types, not ") + type_name_of(x));
    acc.add(*x);
  }
  if (have_date) {
    int64_t ms = 0;
    for (auto& x : a)
      if (x->is_datetime()) ms = x->as_datetime().ms;
    Value s = acc.result();
    if (s.is_double() && !(std::fabs(s.as_double()) < 9.2e18)) fail(codes::Overflow, "date overflow in $add");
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

void need_args(const ExprNode& n, size_t k) {
  if (n.kids.size() != k)
    fail(16020, "Expression " + n.name + " takes exactly " + std::to_string(k) + " arguments. " +
                    std::to_string(n.kids.size()) + " were passed in.");
}

Opt op_subtract(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  const Value &x = *a[0], &y = *a[1];
  if (x.is_datetime()) {
    if (y.is_datetime()) return Value(x.as_datetime().ms - y.as_datetime().ms);
    if (y.is_number()) {
      if (y.is_double() && !(std::fabs(y.as_double()) < 9.2e18)) fail(codes::Overflow, "date overflow in $subtract");
      int64_t d = y.is_double() ? static_cast<int64_t>(std::llround(y.as_double())) : as_int(y);
      int64_t res;
      if (__builtin_sub_overflow(x.as_datetime().ms, d, &res)) fail(codes::Overflow, "date overflow in $subtract");
      return Value(core::DateTime{res});
    }
  }
  if ((x.is_number() || is_decimal128(x)) && (y.is_number() || is_decimal128(y))) {
    if (x.is_double() || y.is_double() || is_decimal128(x) || is_decimal128(y)) return Value(num(x) - num(y));
    int64_t res;
    if (__builtin_sub_overflow(as_int(x), as_int(y), &res))
      return Value(static_cast<double>(as_int(x)) - static_cast<double>(as_int(y)));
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
    fail(codes::Location16554, std::string("$divide only supports numeric types, not ") + type_name_of(a[0]) +
                                   " and " + type_name_of(a[1]));
  double d = num(*a[1]);
  if (d == 0) fail(codes::BadValue, "can't $divide by zero");
  return Value(num(*a[0]) / d);
}

Opt op_mod(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_number() || !a[1]->is_number())
    fail(16611, std::string("$mod only supports numeric types, not ") + type_name_of(a[0]) + " and " + type_name_of(a[1]));
  const Value &x = *a[0], &y = *a[1];
  if (x.is_double() || y.is_double()) {
    if (y.number() == 0) fail(16610, "can't $mod by zero");
    return Value(std::fmod(x.number(), y.number()));
  }
  if (as_int(y) == 0) fail(16610, "can't $mod by zero");
  if (as_int(y) == -1) return x.is_int32() && y.is_int32() ? Value(int32_t{0}) : Value(int64_t{0});
  int64_t res = as_int(x) % as_int(y);
  if (x.is_int32() && y.is_int32()) return Value(static_cast<int32_t>(res));
  return Value(res);
}

Ref one_arg(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 1);
  return ev_ref(n.kids[0], r, vars);
}

template <double (*F)(double)>
Opt unary_math(const ExprNode& n, const Document& r, Variables& vars, bool keep_int) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_number() && !is_decimal128(*v))
    fail(28765, n.name + " only supports numeric types, not " + type_name_of(v));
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
  if (num(*v) < 0) fail(28714, "$sqrt's argument must be greater than or equal to 0");
  return Value(std::sqrt(num(*v)));
}
Opt op_ln(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_number()) fail(28765, "$ln only supports numeric types");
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
  double x = num(*a[0]), b = num(*a[1]);
  if (x <= 0) fail(28758, "$log's argument must be a positive number");
  if (b <= 0 || b == 1) fail(28759, "$log's base must be a positive number not equal to 1");
  return Value(std::log(x) / std::log(b));
}
Opt op_pow(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_number() || !a[1]->is_number()) fail(28762, "$pow only supports numeric types");
  const Value &b = *a[0], &e = *a[1];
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
    if (v->as_int32() == std::numeric_limits<int32_t>::min()) return Value(int64_t{2147483648LL});
    return Value(static_cast<int32_t>(std::abs(v->as_int32())));
  }
  if (v->is_int64()) {
    if (v->as_int64() == std::numeric_limits<int64_t>::min()) fail(28680, "can't take $abs of long long min");
    return Value(static_cast<int64_t>(std::llabs(v->as_int64())));
  }
  if (v->is_double()) return Value(std::fabs(v->as_double()));
  fail(28765, std::string("$abs only supports numeric types, not ") + type_name_of(v));
}

// Rounds or truncates a double at `places` decimal places on its exact binary value,
// half to even.
double round_places(double x, int64_t places, bool truncate) {
  if (!std::isfinite(x)) return x;
  if (places >= 0) {
    if (places > 100) return x;
    char buf[512];
    if (!truncate) {
      std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(places), x);
      return std::strtod(buf, nullptr);
    }
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(places) + 40, x);
    std::string s(buf);
    size_t dot = s.find('.');
    if (dot != std::string::npos) s = s.substr(0, places == 0 ? dot : dot + 1 + places);
    double res = std::strtod(s.c_str(), nullptr);
    if (res == 0 && std::signbit(x)) res = -0.0;
    return res;
  }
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
    if (places >= 0) return x;
    int64_t p = 1;
    for (int64_t k = 0; k < -places && k < 19; ++k) p *= 10;
    if (-places >= 19) return x.is_int32() ? Value(int32_t{0}) : Value(int64_t{0});
    int64_t v = as_int(x);
    int64_t q = v / p, rem = v % p;
    if (!truncate) {
      int64_t twice = std::llabs(rem) * 2;
      if (twice > p || (twice == p && (q % 2 != 0))) q += v < 0 ? -1 : 1;
    }
    int64_t res = q * p;
    return x.is_int32() ? make_int(res) : Value(res);
  }
  if (is_decimal128(x)) return Value(round_places(decimal128_to_double(x), places, truncate));
  fail(51081, n.name + " only supports numeric types");
}
Opt op_round(const ExprNode& n, const Document& r, Variables& vars) { return round_or_trunc(n, r, vars, false); }
Opt op_trunc(const ExprNode& n, const Document& r, Variables& vars) { return round_or_trunc(n, r, vars, true); }

// ---- comparison and logic --------------------------------------------------------------------

template <int K>
Opt op_cmp_k(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  Ref a = ev_ref(n.kids[0], r, vars), b = ev_ref(n.kids[1], r, vars);
  int c = cmp_ptr(a.get(), b.get());
  switch (K) {
    case 0: return Value(c == 0);
    case 1: return Value(c != 0);
    case 2: return Value(c > 0);
    case 3: return Value(c >= 0);
    case 4: return Value(c < 0);
    case 5: return Value(c <= 0);
    default: return Value(static_cast<int32_t>(c < 0 ? -1 : c > 0 ? 1 : 0));
  }
}

Opt op_and(const ExprNode& n, const Document& r, Variables& vars) {
  for (auto& k : n.kids)
    if (!truthy_ptr(ev_ref(k, r, vars).get())) return Value(false);
  return Value(true);
}
Opt op_or(const ExprNode& n, const Document& r, Variables& vars) {
  for (auto& k : n.kids)
    if (truthy_ptr(ev_ref(k, r, vars).get())) return Value(true);
  return Value(false);
}
Opt op_not(const ExprNode& n, const Document& r, Variables& vars) { return Value(!truthy(one_arg(n, r, vars))); }

Opt op_cond(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *c, *t, *e;
  if (n.named_form) {
    c = n.arg("if");
    t = n.arg("then");
    e = n.arg("else");
    if (!c) fail(17080, "Missing 'if' parameter to $cond");
    if (!t) fail(17081, "Missing 'then' parameter to $cond");
    if (!e) fail(17082, "Missing 'else' parameter to $cond");
  } else {
    need_args(n, 3);
    c = &n.kids[0];
    t = &n.kids[1];
    e = &n.kids[2];
  }
  return truthy_ptr(ev_ref(*c, r, vars).get()) ? ev(*t, r, vars) : ev(*e, r, vars);
}

Opt op_ifnull(const ExprNode& n, const Document& r, Variables& vars) {
  if (n.kids.size() < 2) fail(1257300, "$ifNull needs at least two arguments");
  for (size_t i = 0; i + 1 < n.kids.size(); ++i) {
    Ref v = ev_ref(n.kids[i], r, vars);
    if (!nullish(v)) return v.take();
  }
  return ev(n.kids.back(), r, vars);
}

Opt op_switch(const ExprNode& n, const Document& r, Variables& vars) {
  // kids: branches as pairs (case, then) flattened under keys "case"/"then", then "default".
  for (size_t i = 0; i < n.keys.size(); ++i) {
    if (n.keys[i] == "case") {
      if (truthy(ev(n.kids[i], r, vars))) return ev(n.kids[i + 1], r, vars);
      ++i;
    } else if (n.keys[i] == "default") {
      return ev(n.kids[i], r, vars);
    }
  }
  fail(40066, "$switch could not find a matching branch for an input, and no default was specified.");
}

// ---- types and conversions -------------------------------------------------------------------

std::string double_to_string(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

struct ConvFail {
  std::string msg;
};

bool parse_int_text(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = 0;
  if (s[0] == '-' || s[0] == '+') i = 1;
  if (i >= s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  auto res = std::from_chars(s.data() + (s[0] == '+' ? 1 : 0), s.data() + s.size(), out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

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
  for (char c : t)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '-' || c == '+'))
      return false;
  auto res = std::from_chars(t.data() + (t[0] == '+' ? 1 : 0), t.data() + t.size(), out);
  return res.ec == std::errc() && res.ptr == t.data() + t.size();
}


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
      double t = std::trunc(d);
      if (t < static_cast<double>(lo) || t >= -static_cast<double>(lo))
        throw ConvFail{"Conversion would overflow target type in $convert with no onError value"};
      return make(static_cast<int64_t>(t));
    }
    if (v.is_bool()) return make(v.as_bool() ? 1 : 0);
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
    return Value(true);
  }
  if (to == "date") {
    if (v.is_datetime()) return v;
    if (v.is_int64()) return Value(core::DateTime{v.as_int64()});
    if (v.is_double()) {
      double d = v.as_double();
      if (!std::isfinite(d)) throw ConvFail{"Unable to convert NaN/Inf to date"};
      if (!(std::fabs(d) < 9.2e18)) throw ConvFail{"Conversion to date would overflow"};
      return Value(core::DateTime{static_cast<int64_t>(d)});
    }
    if (v.is_object_id()) {
      auto& b = v.as_object_id().bytes;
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
      for (int i = 7; i >= 4; --i) secs = (secs << 8) | static_cast<uint8_t>(raw[i]);
      return Value(core::DateTime{int64_t{secs} * 1000});
    }
    throw unsupported();
  }
  if (to == "objectId") {
    if (v.is_object_id()) return v;
    if (v.is_string() && core::ObjectId::is_hex(v.as_string())) return Value(core::ObjectId::from_hex(v.as_string()));
    if (v.is_string()) throw ConvFail{"Failed to parse objectId '" + v.as_string() + "' in $convert with no onError value"};
    throw unsupported();
  }
  throw unsupported();
}

std::string target_name(const Value& t) {
  if (t.is_string()) {
    static const char* ok[] = {"double", "string", "objectId", "bool", "date", "int", "long", "decimal"};
    for (auto* o : ok)
      if (t.as_string() == o) return o;
    fail(codes::BadValue, "Unknown type name: " + t.as_string());
  }
  if (t.is_number()) {
    switch (as_int(t)) {
      case 1: return "double";
      case 2: return "string";
      case 7: return "objectId";
      case 8: return "bool";
      case 9: return "date";
      case 16: return "int";
      case 18: return "long";
      case 19: return "decimal";
    }
    fail(codes::BadValue, "In $convert, numeric value for 'to' does not correspond to a BSON type");
  }
  fail(codes::BadValue, "$convert's 'to' argument must be a string or number");
}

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
Opt op_toobjectid(const ExprNode& n, const Document& r, Variables& vars) { return convert_simple(n, r, vars, "objectId"); }

Opt op_convert(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* in = n.arg("input");
  const ExprNode* to = n.arg("to");
  if (!in) fail(codes::FailedToParse, "Missing 'input' parameter to $convert");
  if (!to) fail(codes::FailedToParse, "Missing 'to' parameter to $convert");
  Opt v = ev(*in, r, vars);
  Opt t = ev(*to, r, vars);
  if (nullish(v)) {
    if (auto* on = n.arg("onNull")) return ev(*on, r, vars);
    return Value(nullptr);
  }
  if (nullish(t)) return Value(nullptr);
  std::string target = target_name(*t);
  try {
    if (target == "decimal") throw ConvFail{"Conversion to decimal is not supported"};
    return convert_to(*v, target);
  } catch (const ConvFail& f) {
    if (auto* oe = n.arg("onError")) return ev(*oe, r, vars);
    fail(codes::ConversionFailure, f.msg);
  }
}

Opt op_type(const ExprNode& n, const Document& r, Variables& vars) { return Value(type_name_of(one_arg(n, r, vars))); }
Opt op_isnumber(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  return Value(v && (v->is_number() || is_decimal128(*v)));
}
Opt op_isarray(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  return Value(v && v->is_array());
}

// ---- strings -----------------------------------------------------------------------------------

Opt op_concat(const ExprNode& n, const Document& r, Variables& vars) {
  std::string out;
  for (auto& k : n.kids) {
    Opt v = ev(k, r, vars);
    if (nullish(v)) return Value(nullptr);
    if (!v->is_string())
      fail(codes::Location16702, std::string("$concat only supports strings, not ") + type_name_of(v));
    vars.charge(v->as_string().size());
    out += v->as_string();
  }
  return Value(std::move(out));
}

std::string str_arg(const Opt& v, const std::string& op) {
  if (nullish(v)) return {};
  if (v->is_string()) return v->as_string();
  if (v->is_number() || v->is_datetime()) return convert_to(*v, "string").as_string();
  fail(16007, op + " requires a string argument, found: " + type_name_of(v));
}

Opt op_tolower(const ExprNode& n, const Document& r, Variables& vars) {
  std::string s = str_arg(one_arg(n, r, vars), "$toLower");
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Value(std::move(s));
}
Opt op_toupper(const ExprNode& n, const Document& r, Variables& vars) {
  std::string s = str_arg(one_arg(n, r, vars), "$toUpper");
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return Value(std::move(s));
}

size_t cp_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}
// Byte offset of code point index k (or s.size()).
size_t cp_offset(const std::string& s, int64_t k) {
  size_t i = 0;
  int64_t seen = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == k) return i;
      ++seen;
    }
    ++i;
  }
  return s.size();
}

Opt op_strlenbytes(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_string()) fail(34473, std::string("$strLenBytes requires a string argument, found: ") + type_name_of(v));
  return make_int(static_cast<int64_t>(v->as_string().size()));
}
Opt op_strlencp(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_string()) fail(34471, std::string("$strLenCP requires a string argument, found: ") + type_name_of(v));
  return make_int(static_cast<int64_t>(cp_count(v->as_string())));
}

Opt substr_impl(const ExprNode& n, const Document& r, Variables& vars, bool cp) {
  need_args(n, 3);
  auto a = ev_all(n, r, vars);
  std::string s = str_arg(a[0], n.name);
  if (!is_num(a[1]) || !is_num(a[2])) fail(16034, n.name + ": starting index and length must be numeric");
  int64_t start = as_int(*a[1]), len = as_int(*a[2]);
  if (cp) {
    if (start < 0) fail(34455, "$substrCP: starting index must be non-negative");
    if (len < 0) fail(34456, "$substrCP: length must be non-negative");
    size_t b = cp_offset(s, start), e = cp_offset(s, start + len);
    return Value(s.substr(b, e - b));
  }
  if (start < 0 || static_cast<size_t>(start) >= s.size()) return Value("");
  size_t l = len < 0 ? std::string::npos : static_cast<size_t>(len);
  return Value(s.substr(static_cast<size_t>(start), l));
}
Opt op_substr(const ExprNode& n, const Document& r, Variables& vars) { return substr_impl(n, r, vars, false); }
Opt op_substrcp(const ExprNode& n, const Document& r, Variables& vars) { return substr_impl(n, r, vars, true); }

Opt op_split(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0])) return Value(nullptr);
  if (!a[0]->is_string()) fail(40085, "$split requires an expression that evaluates to a string as a first argument");
  if (!a[1] || !a[1]->is_string()) fail(40086, "$split requires an expression that evaluates to a string as a second argument");
  const std::string &s = a[0]->as_string(), &d = a[1]->as_string();
  if (d.empty()) fail(40087, "$split requires a non-empty separator");
  Array out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(d, start);
    charge_values(vars, 1);
    out.push_back(Value(s.substr(start, p == std::string::npos ? std::string::npos : p - start)));
    if (p == std::string::npos) break;
    start = p + d.size();
  }
  return Value(std::move(out));
}

Opt op_strcasecmp(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  std::string x = str_arg(a[0], "$strcasecmp"), y = str_arg(a[1], "$strcasecmp");
  for (auto& c : x) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (auto& c : y) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  int c = x.compare(y);
  return Value(static_cast<int32_t>(c < 0 ? -1 : c > 0 ? 1 : 0));
}

Opt trim_impl(const ExprNode& n, const Document& r, Variables& vars, bool left, bool right) {
  const ExprNode* in = n.arg("input");
  if (!in) fail(50695, n.name + " requires an 'input' parameter");
  Opt v = ev(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_string()) fail(50699, n.name + " requires its input to be a string");
  std::string chars = std::string(" \t\n\v\f\r") + '\0';
  if (auto* c = n.arg("chars")) {
    Opt cv = ev(*c, r, vars);
    if (nullish(cv)) return Value(nullptr);
    if (!cv->is_string()) fail(50700, n.name + " requires 'chars' to be a string");
    chars = cv->as_string();
  }
  const std::string& s = v->as_string();
  size_t b = 0, e = s.size();
  if (left)
    while (b < e && chars.find(s[b]) != std::string::npos) ++b;
  if (right)
    while (e > b && chars.find(s[e - 1]) != std::string::npos) --e;
  return Value(s.substr(b, e - b));
}
Opt op_trim(const ExprNode& n, const Document& r, Variables& vars) { return trim_impl(n, r, vars, true, true); }
Opt op_ltrim(const ExprNode& n, const Document& r, Variables& vars) { return trim_impl(n, r, vars, true, false); }
Opt op_rtrim(const ExprNode& n, const Document& r, Variables& vars) { return trim_impl(n, r, vars, false, true); }

Opt index_of_str(const ExprNode& n, const Document& r, Variables& vars, bool cp) {
  if (n.kids.size() < 2 || n.kids.size() > 4) fail(28667, n.name + " takes 2 to 4 arguments");
  auto a = ev_all(n, r, vars);
  if (nullish(a[0])) return Value(nullptr);
  if (!a[0]->is_string()) fail(40091, n.name + " requires a string as the first argument");
  if (!a[1] || !a[1]->is_string()) fail(40092, n.name + " requires a string as the second argument");
  const std::string &s = a[0]->as_string(), &sub = a[1]->as_string();
  int64_t start = a.size() > 2 && is_num(a[2]) ? as_int(*a[2]) : 0;
  int64_t end = a.size() > 3 && is_num(a[3]) ? as_int(*a[3]) : static_cast<int64_t>(cp ? cp_count(s) : s.size());
  if (start < 0 || end < 0) fail(40097, n.name + " index must be non-negative");
  size_t bs = cp ? cp_offset(s, start) : static_cast<size_t>(std::min<int64_t>(start, s.size()));
  size_t be = cp ? cp_offset(s, end) : static_cast<size_t>(std::min<int64_t>(end, s.size()));
  if (bs > be) return Value(int32_t{-1});
  size_t p = s.substr(0, be).find(sub, bs);
  if (p == std::string::npos || p + sub.size() > be) return Value(int32_t{-1});
  if (cp) return make_int(static_cast<int64_t>(cp_count(s.substr(0, p))));
  return make_int(static_cast<int64_t>(p));
}
Opt op_indexofbytes(const ExprNode& n, const Document& r, Variables& vars) { return index_of_str(n, r, vars, false); }
Opt op_indexofcp(const ExprNode& n, const Document& r, Variables& vars) { return index_of_str(n, r, vars, true); }

Opt replace_impl(const ExprNode& n, const Document& r, Variables& vars, bool all) {
  const ExprNode *in = n.arg("input"), *fi = n.arg("find"), *re = n.arg("replacement");
  if (!in || !fi || !re) fail(51065, n.name + " requires input, find and replacement");
  Opt s = ev(*in, r, vars), f = ev(*fi, r, vars), p = ev(*re, r, vars);
  if (nullish(s) || nullish(f) || nullish(p)) return Value(nullptr);
  if (!s->is_string() || !f->is_string() || !p->is_string()) fail(51746, n.name + " requires strings");
  std::string out = s->as_string();
  const std::string &find = f->as_string(), &rep = p->as_string();
  vars.charge(out.size() + rep.size());
  if (!all) {
    size_t pos = out.find(find);
    if (pos != std::string::npos) out.replace(pos, find.size(), rep);
    return Value(std::move(out));
  }
  if (find.empty()) {
    vars.charge((out.size() + 1) * (rep.size() + 1));
    std::string res = rep;
    for (char c : out) res += std::string(1, c) + rep;
    return Value(std::move(res));
  }
  std::string res;
  size_t start = 0;
  while (true) {
    size_t pos = out.find(find, start);
    if (pos == std::string::npos) break;
    vars.charge(pos - start + rep.size());
    res += out.substr(start, pos - start) + rep;
    start = pos + find.size();
  }
  res += out.substr(start);
  return Value(std::move(res));
}
Opt op_replaceone(const ExprNode& n, const Document& r, Variables& vars) { return replace_impl(n, r, vars, false); }
Opt op_replaceall(const ExprNode& n, const Document& r, Variables& vars) { return replace_impl(n, r, vars, true); }

// mode 0: $regexMatch, 1: $regexFind, 2: $regexFindAll
Opt regex_impl(const ExprNode& n, const Document& r, Variables& vars, int mode) {
  const ExprNode *in = n.arg("input"), *rx = n.arg("regex"), *op = n.arg("options");
  if (!in || !rx) fail(31022, n.name + " requires 'input' and 'regex'");
  Opt s = ev(*in, r, vars), p = ev(*rx, r, vars);
  std::string options;
  if (op) {
    Opt o = ev(*op, r, vars);
    if (!nullish(o)) {
      if (!o->is_string()) fail(51106, n.name + " needs 'options' to be a string");
      options = o->as_string();
    }
  }
  auto none = [&]() -> Opt {
    if (mode == 0) return Value(false);
    if (mode == 1) return Value(nullptr);
    return Value(Array{});
  };
  if (nullish(p)) return none();
  std::string pattern;
  if (is_regex(*p)) {
    auto [pp, po] = regex_parts(*p);
    pattern = pp;
    if (!po.empty() && !options.empty()) fail(51107, n.name + ": options set in both regex and options");
    if (options.empty()) options = po;
  } else if (p->is_string()) {
    pattern = p->as_string();
  } else {
    fail(51105, n.name + " needs 'regex' to be of type string or regex");
  }
  if (nullish(s)) return none();
  if (!s->is_string()) fail(51104, n.name + " needs 'input' to be of type string");
  Regex re(pattern, options);
  const std::string& text = s->as_string();
  if (mode == 0) return Value(re.search(text));
  Array all;
  size_t start = 0;
  size_t cp_at = 0, cp_upto = 0;  // code points before byte cp_at, counted once across matches
  while (start <= text.size()) {
    auto m = re.find(text, start);
    if (m.empty()) break;
    Array caps;
    for (size_t i = 1; i < m.size(); ++i)
      caps.push_back(m[i].first < 0 ? Value(nullptr) : Value(text.substr(m[i].first, m[i].second - m[i].first)));
    Document d;
    d.append("match", Value(text.substr(m[0].first, m[0].second - m[0].first)));
    cp_upto += cp_count(text.substr(cp_at, static_cast<size_t>(m[0].first) - cp_at));
    cp_at = static_cast<size_t>(m[0].first);
    d.append("idx", make_int(static_cast<int64_t>(cp_upto)));
    d.append("captures", Value(std::move(caps)));
    if (mode == 1) return Value(std::move(d));
    charge_values(vars, 4 + m.size());
    all.push_back(Value(std::move(d)));
    start = m[0].second > m[0].first ? static_cast<size_t>(m[0].second) : static_cast<size_t>(m[0].second) + 1;
  }
  if (mode == 1) return Value(nullptr);
  return Value(std::move(all));
}
Opt op_regexmatch(const ExprNode& n, const Document& r, Variables& vars) { return regex_impl(n, r, vars, 0); }
Opt op_regexfind(const ExprNode& n, const Document& r, Variables& vars) { return regex_impl(n, r, vars, 1); }
Opt op_regexfindall(const ExprNode& n, const Document& r, Variables& vars) { return regex_impl(n, r, vars, 2); }

// ---- arrays --------------------------------------------------------------------------------------

Opt op_size(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_array())
    fail(codes::Location17124, std::string("The argument to $size must be an array. Type of argument: ") + type_name_of(v));
  return make_int(static_cast<int64_t>(v->as_array().size()));
}

Opt op_arrayelemat(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_array())
    fail(codes::Location28651, std::string("$arrayElemAt's first argument must be an array, but is ") + type_name_of(a[0]));
  if (!a[1]->is_number() || (a[1]->is_double() && a[1]->as_double() != std::trunc(a[1]->as_double())))
    fail(28690, "$arrayElemAt's second argument must be a numeric value");
  const Array& arr = a[0]->as_array();
  int64_t i = as_int(*a[1]);
  if (i < 0) i += static_cast<int64_t>(arr.size());
  if (i < 0 || i >= static_cast<int64_t>(arr.size())) return std::nullopt;
  return arr[static_cast<size_t>(i)];
}

Opt first_last(const ExprNode& n, const Document& r, Variables& vars, bool first) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(28689, n.name + "'s argument must be an array, but is " + type_name_of(v));
  const Array& a = v->as_array();
  if (a.empty()) return std::nullopt;
  return first ? a.front() : a.back();
}
Opt op_first(const ExprNode& n, const Document& r, Variables& vars) { return first_last(n, r, vars, true); }
Opt op_last(const ExprNode& n, const Document& r, Variables& vars) { return first_last(n, r, vars, false); }

Opt op_in(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (!a[1] || !a[1]->is_array())
    fail(codes::Location40081, std::string("$in requires an array as a second argument, found: ") + type_name_of(a[1]));
  for (auto& e : a[1]->as_array())
    if (a[0] && values_equal(*a[0], e)) return Value(true);
  return Value(false);
}

Opt op_indexofarray(const ExprNode& n, const Document& r, Variables& vars) {
  if (n.kids.size() < 2 || n.kids.size() > 4) fail(28667, "$indexOfArray takes 2 to 4 arguments");
  auto a = ev_all(n, r, vars);
  if (nullish(a[0])) return Value(nullptr);
  if (!a[0]->is_array()) fail(40090, "$indexOfArray requires an array as a first argument");
  const Array& arr = a[0]->as_array();
  int64_t start = a.size() > 2 && is_num(a[2]) ? as_int(*a[2]) : 0;
  int64_t end = a.size() > 3 && is_num(a[3]) ? as_int(*a[3]) : static_cast<int64_t>(arr.size());
  for (int64_t i = std::max<int64_t>(start, 0); i < std::min<int64_t>(end, arr.size()); ++i)
    if (a[1] && values_equal(arr[i], *a[1])) return make_int(i);
  return Value(int32_t{-1});
}

Opt op_concatarrays(const ExprNode& n, const Document& r, Variables& vars) {
  Array out;
  for (auto& k : n.kids) {
    Opt v = ev(k, r, vars);
    if (nullish(v)) return Value(nullptr);
    if (!v->is_array()) fail(28664, std::string("$concatArrays only supports arrays, not ") + type_name_of(v));
    charge_values(vars, v->as_array().size());
    for (auto& e : v->as_array()) out.push_back(e);
  }
  return Value(std::move(out));
}

Opt op_slice(const ExprNode& n, const Document& r, Variables& vars) {
  if (n.kids.size() < 2 || n.kids.size() > 3) fail(28667, "$slice takes 2 or 3 arguments");
  auto a = ev_all(n, r, vars);
  for (auto& x : a)
    if (nullish(x)) return Value(nullptr);
  if (!a[0]->is_array()) fail(28724, std::string("First argument to $slice must be an array, but is of type: ") + type_name_of(a[0]));
  const Array& arr = a[0]->as_array();
  int64_t sz = static_cast<int64_t>(arr.size());
  if (!a[1]->is_number()) fail(28725, "Second argument to $slice must be a numeric value");
  int64_t start, count;
  if (a.size() == 2) {
    int64_t k = as_int(*a[1]);
    if (k >= 0) {
      start = 0;
      count = k;
    } else {
      start = std::max<int64_t>(sz + k, 0);
      count = sz;
    }
  } else {
    if (!a[2]->is_number()) fail(28725, "Third argument to $slice must be numeric");
    start = as_int(*a[1]);
    count = as_int(*a[2]);
    if (count <= 0) fail(28729, "Third argument to $slice must be positive");
    if (start < 0) start = std::max<int64_t>(sz + start, 0);
  }
  Array out;
  if (start < sz) charge_values(vars, static_cast<size_t>(std::min(sz - start, count)));
  for (int64_t i = start; i < sz && i < start + count; ++i) out.push_back(arr[i]);
  return Value(std::move(out));
}

Opt op_range(const ExprNode& n, const Document& r, Variables& vars) {
  if (n.kids.size() < 2 || n.kids.size() > 3) fail(28667, "$range takes 2 or 3 arguments");
  auto a = ev_all(n, r, vars);
  auto need_int = [&](const Opt& v, int code, const char* what) {
    if (!v || !v->is_number()) fail(code, std::string("$range requires a numeric ") + what + ", found value of type: " + type_name_of(v));
    if (v->is_double() && v->as_double() != std::trunc(v->as_double()))
      fail(code + 1, std::string("$range requires a ") + what + " that can be represented as a 32-bit integer");
    return as_int(*v);
  };
  int64_t s = need_int(a[0], 34443, "starting value"), e = need_int(a[1], 34445, "ending value");
  int64_t step = a.size() > 2 ? need_int(a[2], 34447, "step value") : 1;
  if (step == 0) fail(34449, "$range requires a non-zero step value");
  // Bounded as the server bounds memory: a range of more than 2^22 elements is refused.
  if (s < INT32_MIN || s > INT32_MAX || e < INT32_MIN || e > INT32_MAX)
    fail(34444, "$range requires values that can be represented as a 32-bit integer");
  int64_t count = step > 0 ? (e > s ? (e - s + step - 1) / step : 0) : (s > e ? (s - e + (-step) - 1) / (-step) : 0);
  if (count > (int64_t{1} << 22)) fail(5785700, "$range would use too much memory");
  charge_values(vars, static_cast<size_t>(count));
  Array out;
  out.reserve(static_cast<size_t>(count));
  DeadlineTicker ticker(vars.env());
  for (int64_t i = s; step > 0 ? i < e : i > e; i += step) {
    ticker.tick();
    out.push_back(make_int(i));
  }
  return Value(std::move(out));
}

Opt op_reverse(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(34435, "The argument to $reverseArray must be an array");
  charge_values(vars, v->as_array().size());
  Array a = v->as_array();
  std::reverse(a.begin(), a.end());
  return Value(std::move(a));
}

const std::string& as_name(const ExprNode* n) {
  static const std::string dflt = "this";
  if (!n) return dflt;
  if (n->kind != ExprNode::Literal || !n->literal.is_string()) fail(codes::FailedToParse, "'as' must be a string");
  return n->literal.as_string();
}

// A variable bound for the elements of an array in turn ($filter, $map), unbound on leaving.
class ElementBinding {
 public:
  ElementBinding(Variables& vars, const std::string& name) : vars_(vars) { vars_.push_ref(name, nullptr); }
  ~ElementBinding() { vars_.pop(); }
  void bind(const Value* e) { vars_.rebind_top(e); }
  ElementBinding(const ElementBinding&) = delete;
  ElementBinding& operator=(const ElementBinding&) = delete;

 private:
  Variables& vars_;
};

Opt op_filter(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *in = n.arg("input"), *cond = n.arg("cond"), *lim = n.arg("limit");
  if (!in) fail(28648, "Missing 'input' parameter to $filter");
  if (!cond) fail(28650, "Missing 'cond' parameter to $filter");
  const std::string& as = as_name(n.arg("as"));
  Ref v = ev_ref(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(28651, std::string("input to $filter must be an array not ") + type_name_of(v));
  int64_t limit = -1;
  if (lim) {
    Opt l = ev(*lim, r, vars);
    if (!nullish(l)) {
      if (!l->is_number() || as_int(*l) <= 0) fail(327391, "$filter: limit must be a positive integer");
      limit = as_int(*l);
    }
  }
  Array out;
  ElementBinding bound(vars, as);
  DeadlineTicker ticker(vars.env());
  for (const Value& e : v->as_array()) {
    ticker.tick();
    bound.bind(&e);
    if (truthy_ptr(ev_ref(*cond, r, vars).get())) {
      charge_values(vars, 1);
      out.push_back(e);
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
  }
  return Value(std::move(out));
}

Opt op_map(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *in = n.arg("input"), *f = n.arg("in");
  if (!in) fail(16880, "Missing 'input' parameter to $map");
  if (!f) fail(16882, "Missing 'in' parameter to $map");
  const std::string& as = as_name(n.arg("as"));
  Ref v = ev_ref(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(16883, std::string("input to $map must be an array not ") + type_name_of(v));
  charge_values(vars, v->as_array().size());
  Array out;
  out.reserve(v->as_array().size());
  ElementBinding bound(vars, as);
  DeadlineTicker ticker(vars.env());
  for (const Value& e : v->as_array()) {
    ticker.tick();
    bound.bind(&e);
    Opt x = ev(*f, r, vars);
    out.push_back(x ? std::move(*x) : Value(nullptr));
  }
  return Value(std::move(out));
}

Opt op_reduce(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *in = n.arg("input"), *init = n.arg("initialValue"), *f = n.arg("in");
  if (!in || !init || !f) fail(40076, "$reduce requires input, initialValue and in");
  Ref v = ev_ref(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(40080, std::string("$reduce requires that 'input' be an array, found: ") + type_name_of(v));
  Opt acc = ev(*init, r, vars);
  DeadlineTicker ticker(vars.env());
  for (const Value& e : v->as_array()) {
    ticker.tick();
    vars.push("value", acc ? std::move(*acc) : Value(nullptr));
    vars.push_ref("this", &e);
    Opt x;
    try {
      x = ev(*f, r, vars);
    } catch (...) {
      vars.pop();
      vars.pop();
      throw;
    }
    vars.pop();
    vars.pop();
    acc = std::move(x);
  }
  return acc;
}

Opt op_let(const ExprNode& n, const Document& r, Variables& vars) {
  // keys: variable names, then "in" last.
  size_t pushed = 0;
  std::vector<std::pair<std::string, Value>> vals;
  for (size_t i = 0; i + 1 < n.keys.size(); ++i) {
    Opt v = ev(n.kids[i], r, vars);
    vals.emplace_back(n.keys[i], v ? std::move(*v) : Value(nullptr));
  }
  for (auto& [k, v] : vals) {
    vars.push(k, std::move(v));
    ++pushed;
  }
  Opt res;
  try {
    res = ev(n.kids.back(), r, vars);
  } catch (...) {
    for (size_t i = 0; i < pushed; ++i) vars.pop();
    throw;
  }
  for (size_t i = 0; i < pushed; ++i) vars.pop();
  return res;
}

Opt op_sortarray(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *in = n.arg("input"), *by = n.arg("sortBy");
  if (!in) fail(2942500, "$sortArray requires 'input'");
  if (!by) fail(2942501, "$sortArray requires 'sortBy'");
  Opt v = ev(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(2942504, std::string("The input argument to $sortArray must be an array, but was of type: ") + type_name_of(v));
  charge_values(vars, v->as_array().size());
  Array a = v->as_array();
  const Value& desc = by->literal;
  if (desc.is_number()) {
    int dir = desc.number() < 0 ? -1 : 1;
    std::stable_sort(a.begin(), a.end(), [dir](const Value& x, const Value& y) { return dir * compare_values(x, y) < 0; });
  } else if (desc.is_document()) {
    std::vector<std::pair<std::vector<std::string>, int>> keys;
    for (auto& [k, d] : desc.as_document()) {
      std::vector<std::string> p;
      size_t s = 0;
      while (true) {
        size_t dot = k.find('.', s);
        p.push_back(k.substr(s, dot == std::string::npos ? std::string::npos : dot - s));
        if (dot == std::string::npos) break;
        s = dot + 1;
      }
      keys.emplace_back(std::move(p), d.is_number() && d.number() < 0 ? -1 : 1);
    }
    std::stable_sort(a.begin(), a.end(), [&](const Value& x, const Value& y) {
      for (auto& [p, dir] : keys) {
        Opt kx = get_agg_path(x, p), ky = get_agg_path(y, p);
        int c = cmp_opt(kx, ky);
        if (c) return dir * c < 0;
      }
      return false;
    });
  } else {
    fail(2942505, "$sortArray sortBy must be a number or a document");
  }
  return Value(std::move(a));
}

Opt op_arraytoobject(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(40386, "$arrayToObject requires an array input");
  Document out;
  for (auto& e : v->as_array()) {
    if (e.is_array() && e.as_array().size() == 2 && e.as_array()[0].is_string()) {
      out.set(e.as_array()[0].as_string(), e.as_array()[1]);
    } else if (e.is_document() && e.as_document().get("k") && e.as_document().get("v") &&
               e.as_document().at("k").is_string()) {
      out.set(e.as_document().at("k").as_string(), e.as_document().at("v"));
    } else {
      fail(40398, "$arrayToObject requires [k, v] pairs or {k, v} documents");
    }
  }
  return Value(std::move(out));
}

Opt op_objecttoarray(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_document()) fail(40390, "$objectToArray requires a document input");
  charge_values(vars, 3 * v->as_document().size());
  Array out;
  for (auto& [k, x] : v->as_document()) out.push_back(Value(Document{{"k", Value(k)}, {"v", x}}));
  return Value(std::move(out));
}

Opt op_zip(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* in = n.arg("inputs");
  if (!in) fail(34460, "$zip requires 'inputs'");
  bool longest = false;
  if (auto* l = n.arg("useLongestLength")) longest = truthy(ev(*l, r, vars));
  Opt v = ev(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(34461, "inputs of $zip must be an array");
  std::vector<Array> ins;
  for (auto& e : v->as_array()) {
    if (e.is_null()) return Value(nullptr);
    if (!e.is_array()) fail(34468, "$zip found a non-array expression in input");
    ins.push_back(e.as_array());
  }
  Array defaults;
  if (auto* d = n.arg("defaults")) {
    Opt dv = ev(*d, r, vars);
    if (dv && dv->is_array()) defaults = dv->as_array();
  }
  size_t len = ins.empty() ? 0 : longest ? 0 : SIZE_MAX;
  for (auto& a : ins) len = longest ? std::max(len, a.size()) : std::min(len, a.size());
  charge_values(vars, len * (ins.size() + 1));
  Array out;
  for (size_t i = 0; i < len; ++i) {
    Array row;
    for (size_t j = 0; j < ins.size(); ++j)
      row.push_back(i < ins[j].size() ? ins[j][i] : j < defaults.size() ? defaults[j] : Value(nullptr));
    out.push_back(Value(std::move(row)));
  }
  return Value(std::move(out));
}

std::vector<Value> set_of(const Value& a) {
  std::vector<Value> out;
  std::unordered_set<std::string> seen;
  for (auto& e : a.as_array())
    if (seen.insert(value_key(e)).second) out.push_back(e);
  return out;
}

Opt op_setunion(const ExprNode& n, const Document& r, Variables& vars) {
  Array out;
  std::unordered_set<std::string> seen;
  for (auto& v : ev_all(n, r, vars)) {
    if (nullish(v)) return Value(nullptr);
    if (!v->is_array()) fail(17043, "All operands of $setUnion must be arrays");
    charge_values(vars, v->as_array().size());
    for (auto& e : v->as_array())
      if (seen.insert(value_key(e)).second) out.push_back(e);
  }
  return Value(std::move(out));
}

Opt op_setintersection(const ExprNode& n, const Document& r, Variables& vars) {
  auto a = ev_all(n, r, vars);
  for (auto& v : a) {
    if (nullish(v)) return Value(nullptr);
    if (!v->is_array()) fail(17047, "All operands of $setIntersection must be arrays");
  }
  if (a.empty()) return Value(Array{});
  Array out;
  for (auto& e : set_of(*a[0])) {
    bool all = true;
    for (size_t i = 1; i < a.size() && all; ++i) {
      bool found = false;
      for (auto& x : a[i]->as_array())
        if (values_equal(x, e)) found = true;
      all = found;
    }
    if (all) out.push_back(e);
  }
  return Value(std::move(out));
}

Opt op_setdifference(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_array() || !a[1]->is_array()) fail(17048, "both operands of $setDifference must be arrays");
  Array out;
  for (auto& e : set_of(*a[0])) {
    bool found = false;
    for (auto& x : a[1]->as_array())
      if (values_equal(x, e)) found = true;
    if (!found) out.push_back(e);
  }
  return Value(std::move(out));
}

Opt op_setequals(const ExprNode& n, const Document& r, Variables& vars) {
  auto a = ev_all(n, r, vars);
  if (a.size() < 2) fail(17045, "$setEquals needs at least two arguments");
  std::unordered_set<std::string> first;
  for (auto& v : a)
    if (!v || !v->is_array()) fail(17044, "All operands of $setEquals must be arrays");
  for (auto& e : a[0]->as_array()) first.insert(value_key(e));
  for (size_t i = 1; i < a.size(); ++i) {
    std::unordered_set<std::string> s;
    for (auto& e : a[i]->as_array()) s.insert(value_key(e));
    if (s != first) return Value(false);
  }
  return Value(true);
}

Opt op_setissubset(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (!a[0] || !a[0]->is_array()) fail(17046, "both operands of $setIsSubset must be arrays");
  if (!a[1] || !a[1]->is_array()) fail(17042, "both operands of $setIsSubset must be arrays");
  std::unordered_set<std::string> b;
  for (auto& e : a[1]->as_array()) b.insert(value_key(e));
  for (auto& e : a[0]->as_array())
    if (!b.count(value_key(e))) return Value(false);
  return Value(true);
}

Opt op_allelementstrue(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_array()) fail(17040, "$allElementsTrue's argument must be an array");
  for (auto& e : v->as_array())
    if (!truthy(e)) return Value(false);
  return Value(true);
}
Opt op_anyelementtrue(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_array()) fail(17041, "$anyElementTrue's argument must be an array");
  for (auto& e : v->as_array())
    if (truthy(e)) return Value(true);
  return Value(false);
}

// $sum/$avg/$max/$min as expressions: one array operand (its elements), or several operands.
template <typename F>
void each_acc_input(const ExprNode& n, const Document& r, Variables& vars, F&& f) {
  if (n.kids.size() == 1) {
    Ref v = ev_ref(n.kids[0], r, vars);
    if (!v) return;
    if (v->is_array()) {
      for (auto& e : v->as_array()) f(e);
      return;
    }
    f(*v);
    return;
  }
  for (auto& k : n.kids) {
    Ref v = ev_ref(k, r, vars);
    if (v) f(*v);
  }
}
Opt op_sum(const ExprNode& n, const Document& r, Variables& vars) {
  Acc acc;
  each_acc_input(n, r, vars, [&](const Value& v) {
    if (v.is_number() || is_decimal128(v)) acc.add(v);
  });
  return acc.result();
}
Opt op_avg(const ExprNode& n, const Document& r, Variables& vars) {
  double s = 0;
  int64_t c = 0;
  each_acc_input(n, r, vars, [&](const Value& v) {
    if (v.is_number() || is_decimal128(v)) s += num(v), ++c;
  });
  if (!c) return Value(nullptr);
  return Value(s / static_cast<double>(c));
}
template <int Dir>
Opt op_maxmin(const ExprNode& n, const Document& r, Variables& vars) {
  Opt best;
  each_acc_input(n, r, vars, [&](const Value& v) {
    if (v.is_null() || is_undefined(v)) return;
    if (!best || Dir * compare_values(v, *best) > 0) best = v;
  });
  if (!best) return Value(nullptr);
  return best;
}

// ---- objects -------------------------------------------------------------------------------------

Opt op_mergeobjects(const ExprNode& n, const Document& r, Variables& vars) {
  Document out;
  for (auto& k : n.kids) {
    Opt v = ev(k, r, vars);
    if (nullish(v)) continue;
    if (!v->is_document()) fail(40400, std::string("$mergeObjects requires object inputs, but input is of type ") + type_name_of(v));
    for (auto& [f, x] : v->as_document()) out.set(f, x);
  }
  return Value(std::move(out));
}

Opt op_getfield(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *f = n.arg("field"), *in = n.arg("input");
  if (!f) fail(3041702, "$getField requires 'field'");
  Opt name = ev(*f, r, vars);
  if (!name || !name->is_string()) fail(3041704, "$getField requires 'field' to evaluate to a string");
  Opt src = in ? ev(*in, r, vars) : Opt(Value(r));
  if (nullish(src)) return std::nullopt;
  if (!src->is_document()) return std::nullopt;
  const Value* v = src->as_document().get(name->as_string());
  if (!v) return std::nullopt;
  return *v;
}

Opt setfield_impl(const ExprNode& n, const Document& r, Variables& vars, bool unset) {
  const ExprNode *f = n.arg("field"), *in = n.arg("input"), *val = n.arg("value");
  if (!f || !in || (!unset && !val)) fail(4161102, n.name + " requires field, input and value");
  Opt name = ev(*f, r, vars);
  if (!name || !name->is_string()) fail(4161106, n.name + " requires 'field' to be a string");
  Opt src = ev(*in, r, vars);
  if (nullish(src)) return Value(nullptr);
  if (!src->is_document()) fail(4161105, n.name + " requires 'input' to be a document");
  Document d = src->as_document();
  Opt v = unset ? Opt() : ev(*val, r, vars);
  if (!v) d.erase(name->as_string());
  else d.set(name->as_string(), std::move(*v));
  return Value(std::move(d));
}
Opt op_setfield(const ExprNode& n, const Document& r, Variables& vars) { return setfield_impl(n, r, vars, false); }
Opt op_unsetfield(const ExprNode& n, const Document& r, Variables& vars) { return setfield_impl(n, r, vars, true); }

Opt op_literal(const ExprNode& n, const Document&, Variables&) { return n.literal; }

Opt op_rand(const ExprNode&, const Document&, Variables&) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return Value(std::uniform_real_distribution<double>(0.0, 1.0)(gen));
}

// ---- dates ---------------------------------------------------------------------------------------

int64_t zone_of(const ExprNode& n, const Document& r, Variables& vars, bool& null_out) {
  const ExprNode* tz = n.arg("timezone");
  null_out = false;
  if (!tz) return 0;
  Opt z = ev(*tz, r, vars);
  if (nullish(z)) {
    null_out = true;
    return 0;
  }
  if (!z->is_string()) fail(40517, "timezone must evaluate to a string");
  return dates::zone_offset_ms(z->as_string());
}

int64_t date_ms(const Value& v, const std::string& op) {
  if (v.is_datetime()) return v.as_datetime().ms;
  if (v.is_object_id()) return convert_to(v, "date").as_datetime().ms;
  if (v.is_opaque() && v.as_opaque().type() == BSON_TYPE_TIMESTAMP) return convert_to(v, "date").as_datetime().ms;
  fail(16006, "can't convert from BSON type " + std::string(type_name_of(v)) + " to Date");
}

// Date part operators: {$year: <date>} or {$year: {date, timezone}}.
template <int Part>
Opt op_datepart(const ExprNode& n, const Document& r, Variables& vars) {
  Opt d;
  int64_t off = 0;
  if (n.named_form) {
    const ExprNode* de = n.arg("date");
    if (!de) fail(40539, "missing 'date' argument to " + n.name);
    d = ev(*de, r, vars);
    bool tznull;
    off = zone_of(n, r, vars, tznull);
    if (tznull) return Value(nullptr);
  } else {
    d = one_arg(n, r, vars);
  }
  if (nullish(d)) return Value(nullptr);
  dates::Parts p = dates::parts(date_ms(*d, n.name), off);
  switch (Part) {
    case 0: return make_int(p.year);
    case 1: return Value(int32_t(p.month));
    case 2: return Value(int32_t(p.day));
    case 3: return Value(int32_t(p.hour));
    case 4: return Value(int32_t(p.minute));
    case 5: return Value(int32_t(p.second));
    case 6: return Value(int32_t(p.millisecond));
    case 7: return Value(int32_t(p.day_of_week));
    case 8: return Value(int32_t(p.day_of_year));
    case 9: return Value(int32_t(p.iso_day_of_week));
    case 10: return Value(int32_t(p.week));
    case 11: return Value(int32_t(p.iso_week));
    default: return make_int(p.iso_year);
  }
}

// The rest of $dateFromString once its dateString has been read.
Opt datefromstring_read(const ExprNode& n, Ref s, const Document& r, Variables& vars) {
  static const std::string no_format;
  const std::string* fmt = &no_format;
  Ref fv;
  if (auto* f = n.arg("format")) {
    fv = ev_ref(*f, r, vars);
    if (!nullish(fv)) {
      if (!fv->is_string()) fail(40684, "$dateFromString requires that 'format' be a string");
      fmt = &fv->as_string();
    }
  }
  bool tznull;
  int64_t off = zone_of(n, r, vars, tznull);
  if (nullish(s)) {
    if (auto* on = n.arg("onNull")) return ev(*on, r, vars);
    return Value(nullptr);
  }
  if (tznull) return Value(nullptr);
  std::string err;
  if (!s->is_string()) {
    err = std::string("$dateFromString requires that 'dateString' be a string, found: ") + type_name_of(s);
  } else {
    auto ms = dates::parse(s->as_string(), *fmt, off);
    if (ms) return Value(core::DateTime{*ms});
    err = "Error parsing date string '" + s->as_string() + "'";
  }
  if (auto* oe = n.arg("onError")) return ev(*oe, r, vars);
  fail(codes::ConversionFailure, err);
}

Opt op_datefromstring(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* ds = n.arg("dateString");
  if (!ds) fail(40542, "Missing 'dateString' parameter to $dateFromString");
  return datefromstring_read(n, ev_ref(*ds, r, vars), r, vars);
}

const std::string* plain_literal_format(const ExprNode* f) {
  if (!f || f->kind != ExprNode::Literal || !f->literal.is_string() || !dates::plain_format(f->literal.as_string()))
    return nullptr;
  return &f->literal.as_string();
}

const std::string kIsoFormat = "%Y-%m-%dT%H:%M:%S.%LZ";

// The rest of $dateToString once its date has been worked out.
Opt datetostring_of(const ExprNode& n, const Ref& d, const Document& r, Variables& vars) {
  const std::string* fmt = &kIsoFormat;
  Ref fv;
  if (auto* f = n.arg("format")) {
    fv = ev_ref(*f, r, vars);
    if (nullish(fv)) return Value(nullptr);
    if (!fv->is_string()) fail(18533, "$dateToString requires that 'format' be a string");
    fmt = &fv->as_string();
  }
  bool tznull;
  int64_t off = zone_of(n, r, vars, tznull);
  if (nullish(d)) {
    if (auto* on = n.arg("onNull")) return ev(*on, r, vars);
    return Value(nullptr);
  }
  if (tznull) return Value(nullptr);
  return Value(dates::format(*fmt, date_ms(*d, "$dateToString"), off));
}

// A text rewritten from one plain format to another (both literal, no zone): the fields read are
// written straight back. Anything else the text is goes the whole way.
Opt datetostring_plain(const ExprNode& n, const ExprNode& from, const ExprNode& text, const std::string& in_fmt,
                       const std::string& out_fmt, const Document& r, Variables& vars) {
  Ref s = ev_ref(text, r, vars);
  if (s && s->is_string())
    if (auto f = dates::parse_plain(s->as_string(), in_fmt)) return Value(dates::format_plain(out_fmt, *f));
  return datetostring_of(n, datefromstring_read(from, std::move(s), r, vars), r, vars);
}

Opt op_datetostring(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* de = n.arg("date");
  if (!de) fail(18628, "Missing 'date' parameter to $dateToString");
  return datetostring_of(n, ev_ref(*de, r, vars), r, vars);
}

// $dateToString of a $dateFromString, both of plain literal formats and no zone, chosen when the
// expression is parsed. Its literal holds where the arguments are, one byte each: the date in
// n.kids, the dateString and format in the date's kids, n's format (0xff: none, ISO).
Opt op_datetostring_plain(const ExprNode& n, const Document& r, Variables& vars) {
  const auto at = static_cast<uint64_t>(n.literal.as_int64());
  const ExprNode& de = n.kids[at & 0xff];
  const ExprNode& ds = de.kids[(at >> 8) & 0xff];
  const std::string& in_fmt = de.kids[(at >> 16) & 0xff].literal.as_string();
  const size_t out = (at >> 24) & 0xff;
  const std::string& out_fmt = out == 0xff ? kIsoFormat : n.kids[out].literal.as_string();
  return datetostring_plain(n, de, ds, in_fmt, out_fmt, r, vars);
}

void prepare_datetostring(ExprNode& n) {
  auto index = [](const ExprNode& p, const char* key) -> uint64_t {
    for (size_t i = 0; i < p.keys.size(); ++i)
      if (p.keys[i] == key) return i;
    return 0xff;
  };
  const uint64_t d = index(n, "date");
  if (d == 0xff || n.kids.size() >= 0xff || n.arg("timezone")) return;
  const ExprNode& de = n.kids[d];
  if (de.kind != ExprNode::Op || de.fn != op_datefromstring || de.kids.size() >= 0xff || de.arg("timezone")) return;
  const uint64_t ds = index(de, "dateString"), in = index(de, "format"), out = index(n, "format");
  if (ds == 0xff || in == 0xff || !plain_literal_format(&de.kids[in])) return;
  if (out != 0xff && !plain_literal_format(&n.kids[out])) return;
  n.literal = Value(static_cast<int64_t>(d | ds << 8 | in << 16 | out << 24));
  n.fn = op_datetostring_plain;
}

std::string unit_arg(const ExprNode& n, const char* key, const Document& r, Variables& vars, bool& null_out) {
  const ExprNode* u = n.arg(key);
  if (!u) fail(5439007, n.name + " requires '" + key + "'");
  Opt v = ev(*u, r, vars);
  null_out = nullish(v);
  if (null_out) return {};
  if (!v->is_string()) fail(5439013, n.name + " requires '" + key + "' to be a string");
  return v->as_string();
}

int start_of_week_arg(const ExprNode& n, const Document& r, Variables& vars) {
  if (auto* s = n.arg("startOfWeek")) {
    Opt v = ev(*s, r, vars);
    if (!nullish(v)) {
      if (!v->is_string()) fail(5439015, "startOfWeek must be a string");
      return dates::weekday_number(v->as_string());
    }
  }
  return 1;
}

Opt op_datetrunc(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* de = n.arg("date");
  if (!de) fail(5439005, "$dateTrunc requires 'date'");
  Opt d = ev(*de, r, vars);
  bool unull, tznull;
  std::string unit = unit_arg(n, "unit", r, vars, unull);
  int64_t bin = 1;
  if (auto* b = n.arg("binSize")) {
    Opt bv = ev(*b, r, vars);
    if (nullish(bv)) return Value(nullptr);
    if (!bv->is_number()) fail(5439017, "$dateTrunc requires 'binSize' to be a positive integer");
    bin = as_int(*bv);
  }
  int64_t off = zone_of(n, r, vars, tznull);
  int sow = start_of_week_arg(n, r, vars);
  if (nullish(d) || unull || tznull) return Value(nullptr);
  return Value(core::DateTime{dates::trunc(date_ms(*d, "$dateTrunc"), unit, bin, off, sow)});
}

Opt dateadd_impl(const ExprNode& n, const Document& r, Variables& vars, int sign) {
  const ExprNode *sd = n.arg("startDate"), *am = n.arg("amount");
  if (!sd || !am) fail(5166402, n.name + " requires startDate, unit and amount");
  Opt d = ev(*sd, r, vars), a = ev(*am, r, vars);
  bool unull, tznull;
  std::string unit = unit_arg(n, "unit", r, vars, unull);
  int64_t off = zone_of(n, r, vars, tznull);
  if (nullish(d) || nullish(a) || unull || tznull) return Value(nullptr);
  if (!a->is_number() || (a->is_double() && a->as_double() != std::trunc(a->as_double())))
    fail(5166403, n.name + " requires an integer 'amount'");
  return Value(core::DateTime{dates::add(date_ms(*d, n.name), unit, sign * as_int(*a), off)});
}
Opt op_dateadd(const ExprNode& n, const Document& r, Variables& vars) { return dateadd_impl(n, r, vars, 1); }
Opt op_datesubtract(const ExprNode& n, const Document& r, Variables& vars) { return dateadd_impl(n, r, vars, -1); }

Opt op_datediff(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *sd = n.arg("startDate"), *ed = n.arg("endDate");
  if (!sd || !ed) fail(5166302, "$dateDiff requires startDate, endDate and unit");
  Opt a = ev(*sd, r, vars), b = ev(*ed, r, vars);
  bool unull, tznull;
  std::string unit = unit_arg(n, "unit", r, vars, unull);
  int64_t off = zone_of(n, r, vars, tznull);
  int sow = start_of_week_arg(n, r, vars);
  if (nullish(a) || nullish(b) || unull || tznull) return Value(nullptr);
  return Value(dates::diff(date_ms(*a, "$dateDiff"), date_ms(*b, "$dateDiff"), unit, off, sow));
}

Opt op_datetoparts(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode* de = n.arg("date");
  if (!de) fail(40522, "missing 'date' argument to $dateToParts");
  Opt d = ev(*de, r, vars);
  bool tznull;
  int64_t off = zone_of(n, r, vars, tznull);
  bool iso = false;
  if (auto* i = n.arg("iso8601")) iso = truthy(ev(*i, r, vars));
  if (nullish(d) || tznull) return Value(nullptr);
  dates::Parts p = dates::parts(date_ms(*d, "$dateToParts"), off);
  Document out;
  if (iso) {
    out.append("isoWeekYear", make_int(p.iso_year));
    out.append("isoWeek", Value(int32_t(p.iso_week)));
    out.append("isoDayOfWeek", Value(int32_t(p.iso_day_of_week)));
  } else {
    out.append("year", make_int(p.year));
    out.append("month", Value(int32_t(p.month)));
    out.append("day", Value(int32_t(p.day)));
  }
  out.append("hour", Value(int32_t(p.hour)));
  out.append("minute", Value(int32_t(p.minute)));
  out.append("second", Value(int32_t(p.second)));
  out.append("millisecond", Value(int32_t(p.millisecond)));
  return Value(std::move(out));
}

Opt op_datefromparts(const ExprNode& n, const Document& r, Variables& vars) {
  bool tznull;
  int64_t off = zone_of(n, r, vars, tznull);
  auto get = [&](const char* k, int64_t dflt, bool& null) -> int64_t {
    const ExprNode* e = n.arg(k);
    if (!e) return dflt;
    Opt v = ev(*e, r, vars);
    if (nullish(v)) {
      null = true;
      return 0;
    }
    if (!v->is_number()) fail(40515, std::string("'") + k + "' must evaluate to an integer");
    return as_int(*v);
  };
  bool null = tznull;
  bool iso = n.arg("isoWeekYear") != nullptr;
  auto range = [](int64_t v, int64_t lo, int64_t hi, const char* what) {
    if (v < lo || v > hi)
      fail(31034, std::string("'") + what + "' must evaluate to a value in the range [" + std::to_string(lo) + ", " +
                      std::to_string(hi) + "]");
    return v;
  };
  if (!iso && !n.arg("year")) fail(40516, "$dateFromParts requires either 'year' or 'isoWeekYear'");
  int64_t H = range(get("hour", 0, null), -32768, 32767, "hour"), M = range(get("minute", 0, null), -32768, 32767, "minute"),
          S = range(get("second", 0, null), -32768, 32767, "second"),
          L = range(get("millisecond", 0, null), -32768, 32767, "millisecond");
  if (iso) {
    int64_t y = range(get("isoWeekYear", 1970, null), 1, 9999, "isoWeekYear"),
            w = range(get("isoWeek", 1, null), -32768, 32767, "isoWeek"),
            d = range(get("isoDayOfWeek", 1, null), -32768, 32767, "isoDayOfWeek");
    if (null) return Value(nullptr);
    return Value(core::DateTime{dates::from_iso_parts(y, w, d, H, M, S, L, off)});
  }
  int64_t y = range(get("year", 1970, null), 1, 9999, "year"), m = range(get("month", 1, null), -32768, 32767, "month"),
          d = range(get("day", 1, null), -32768, 32767, "day");
  if (null) return Value(nullptr);
  return Value(core::DateTime{dates::from_parts(y, m, d, H, M, S, L, off)});
}

// ---- dispatch ------------------------------------------------------------------------------------

struct OpInfo {
  detail::OpFn fn;
  bool named;  // takes a document of named arguments
};

const std::unordered_map<std::string, OpInfo>& op_table() {
  static const std::unordered_map<std::string, OpInfo> t = {
      {"$add", {op_add, false}},
      {"$subtract", {op_subtract, false}},
      {"$multiply", {op_multiply, false}},
      {"$divide", {op_divide, false}},
      {"$mod", {op_mod, false}},
      {"$abs", {op_abs, false}},
      {"$ceil", {op_ceil, false}},
      {"$floor", {op_floor, false}},
      {"$round", {op_round, false}},
      {"$trunc", {op_trunc, false}},
      {"$sqrt", {op_sqrt, false}},
      {"$exp", {op_exp, false}},
      {"$ln", {op_ln, false}},
      {"$log", {op_log, false}},
      {"$log10", {op_log10, false}},
      {"$pow", {op_pow, false}},
      {"$eq", {op_cmp_k<0>, false}},
      {"$ne", {op_cmp_k<1>, false}},
      {"$gt", {op_cmp_k<2>, false}},
      {"$gte", {op_cmp_k<3>, false}},
      {"$lt", {op_cmp_k<4>, false}},
      {"$lte", {op_cmp_k<5>, false}},
      {"$cmp", {op_cmp_k<6>, false}},
      {"$and", {op_and, false}},
      {"$or", {op_or, false}},
      {"$not", {op_not, false}},
      {"$cond", {op_cond, false}},
      {"$ifNull", {op_ifnull, false}},
      {"$switch", {op_switch, true}},
      {"$toInt", {op_toint, false}},
      {"$toLong", {op_tolong, false}},
      {"$toDouble", {op_todouble, false}},
      {"$toString", {op_tostring, false}},
      {"$toBool", {op_tobool, false}},
      {"$toDate", {op_todate, false}},
      {"$toObjectId", {op_toobjectid, false}},
      {"$convert", {op_convert, true}},
      {"$type", {op_type, false}},
      {"$isNumber", {op_isnumber, false}},
      {"$isArray", {op_isarray, false}},
      {"$concat", {op_concat, false}},
      {"$toLower", {op_tolower, false}},
      {"$toUpper", {op_toupper, false}},
      {"$strLenBytes", {op_strlenbytes, false}},
      {"$strLenCP", {op_strlencp, false}},
      {"$substr", {op_substr, false}},
      {"$substrBytes", {op_substr, false}},
      {"$substrCP", {op_substrcp, false}},
      {"$split", {op_split, false}},
      {"$strcasecmp", {op_strcasecmp, false}},
      {"$trim", {op_trim, true}},
      {"$ltrim", {op_ltrim, true}},
      {"$rtrim", {op_rtrim, true}},
      {"$indexOfBytes", {op_indexofbytes, false}},
      {"$indexOfCP", {op_indexofcp, false}},
      {"$replaceOne", {op_replaceone, true}},
      {"$replaceAll", {op_replaceall, true}},
      {"$regexMatch", {op_regexmatch, true}},
      {"$regexFind", {op_regexfind, true}},
      {"$regexFindAll", {op_regexfindall, true}},
      {"$size", {op_size, false}},
      {"$arrayElemAt", {op_arrayelemat, false}},
      {"$first", {op_first, false}},
      {"$last", {op_last, false}},
      {"$in", {op_in, false}},
      {"$indexOfArray", {op_indexofarray, false}},
      {"$concatArrays", {op_concatarrays, false}},
      {"$slice", {op_slice, false}},
      {"$range", {op_range, false}},
      {"$reverseArray", {op_reverse, false}},
      {"$filter", {op_filter, true}},
      {"$map", {op_map, true}},
      {"$reduce", {op_reduce, true}},
      {"$let", {op_let, true}},
      {"$sortArray", {op_sortarray, true}},
      {"$arrayToObject", {op_arraytoobject, false}},
      {"$objectToArray", {op_objecttoarray, false}},
      {"$zip", {op_zip, true}},
      {"$setUnion", {op_setunion, false}},
      {"$setIntersection", {op_setintersection, false}},
      {"$setDifference", {op_setdifference, false}},
      {"$setEquals", {op_setequals, false}},
      {"$setIsSubset", {op_setissubset, false}},
      {"$allElementsTrue", {op_allelementstrue, false}},
      {"$anyElementTrue", {op_anyelementtrue, false}},
      {"$sum", {op_sum, false}},
      {"$avg", {op_avg, false}},
      {"$max", {op_maxmin<1>, false}},
      {"$min", {op_maxmin<-1>, false}},
      {"$mergeObjects", {op_mergeobjects, false}},
      {"$getField", {op_getfield, true}},
      {"$setField", {op_setfield, true}},
      {"$unsetField", {op_unsetfield, true}},
      {"$literal", {op_literal, false}},
      {"$rand", {op_rand, false}},
      {"$year", {op_datepart<0>, false}},
      {"$month", {op_datepart<1>, false}},
      {"$dayOfMonth", {op_datepart<2>, false}},
      {"$hour", {op_datepart<3>, false}},
      {"$minute", {op_datepart<4>, false}},
      {"$second", {op_datepart<5>, false}},
      {"$millisecond", {op_datepart<6>, false}},
      {"$dayOfWeek", {op_datepart<7>, false}},
      {"$dayOfYear", {op_datepart<8>, false}},
      {"$isoDayOfWeek", {op_datepart<9>, false}},
      {"$week", {op_datepart<10>, false}},
      {"$isoWeek", {op_datepart<11>, false}},
      {"$isoWeekYear", {op_datepart<12>, false}},
      {"$dateToString", {op_datetostring, true}},
      {"$dateFromString", {op_datefromstring, true}},
      {"$dateTrunc", {op_datetrunc, true}},
      {"$dateAdd", {op_dateadd, true}},
      {"$dateSubtract", {op_datesubtract, true}},
      {"$dateDiff", {op_datediff, true}},
      {"$dateToParts", {op_datetoparts, true}},
      {"$dateFromParts", {op_datefromparts, true}},
  };
  return t;
}

bool is_date_part(const std::string& op) {
  static const std::unordered_set<std::string> s = {"$year", "$month", "$dayOfMonth", "$hour", "$minute",
                                                    "$second", "$millisecond", "$dayOfWeek", "$dayOfYear",
                                                    "$isoDayOfWeek", "$week", "$isoWeek", "$isoWeekYear"};
  return s.count(op) > 0;
}

ExprNode parse_node(const Value& desc);

std::vector<std::string> split_dots(const std::string& s) {
  check_path_length(s);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (auto& c : out)
    if (c.empty()) fail(15998, "FieldPath field names may not be empty strings.");
  return out;
}

ExprNode parse_op(const std::string& op, const Value& arg) {
  ExprNode n;
  n.kind = ExprNode::Op;
  n.name = op;
  if (op == "$literal") {
    n.fn = op_literal;
    n.literal = arg;
    return n;
  }
  auto& t = op_table();
  auto it = t.find(op);
  if (it == t.end()) fail(codes::InvalidPipelineOperator, "Unrecognized expression '" + op + "'");
  n.fn = it->second.fn;
  bool named = it->second.named;
  if (op == "$cond" && arg.is_document()) named = true;
  if (is_date_part(op) && arg.is_document() && arg.as_document().get("date")) named = true;
  if (op == "$getField" && arg.is_string()) {
    n.named_form = true;
    n.keys.push_back("field");
    n.kids.push_back(parse_node(arg));
    return n;
  }
  if (named) {
    if (!arg.is_document()) fail(codes::FailedToParse, op + " requires an object as an argument");
    n.named_form = true;
    if (op == "$switch") {
      const Value* br = arg.as_document().get("branches");
      if (!br || !br->is_array()) fail(40061, "$switch requires at least one branch");
      for (auto& b : br->as_array()) {
        if (!b.is_document()) fail(40061, "$switch expected an object for each branch");
        const Value *c = b.as_document().get("case"), *th = b.as_document().get("then");
        if (!c) fail(40064, "$switch requires each branch have a 'case' expression");
        if (!th) fail(40065, "$switch requires each branch have a 'then' expression");
        n.keys.push_back("case");
        n.kids.push_back(parse_node(*c));
        n.keys.push_back("then");
        n.kids.push_back(parse_node(*th));
      }
      for (auto& [k, v] : arg.as_document()) {
        if (k == "branches") continue;
        if (k != "default") fail(40067, "$switch found an unknown argument: " + k);
        n.keys.push_back("default");
        n.kids.push_back(parse_node(v));
      }
      return n;
    }
    if (op == "$let") {
      const Value *vs = arg.as_document().get("vars"), *in = arg.as_document().get("in");
      if (!vs || !vs->is_document()) fail(16876, "Missing 'vars' parameter to $let");
      if (!in) fail(16877, "Missing 'in' parameter to $let");
      for (auto& [k, v] : vs->as_document()) {
        n.keys.push_back(k);
        n.kids.push_back(parse_node(v));
      }
      n.keys.push_back("in");
      {
        std::optional<VariableScope> inner;
        if (VariableScope::active()) inner.emplace(vs->as_document());
        n.kids.push_back(parse_node(*in));
      }
      return n;
    }
    static const std::unordered_map<std::string, std::vector<std::string>> allowed = {
        {"$cond", {"if", "then", "else"}},
        {"$convert", {"input", "to", "onError", "onNull"}},
        {"$trim", {"input", "chars"}},
        {"$ltrim", {"input", "chars"}},
        {"$rtrim", {"input", "chars"}},
        {"$replaceOne", {"input", "find", "replacement"}},
        {"$replaceAll", {"input", "find", "replacement"}},
        {"$regexMatch", {"input", "regex", "options"}},
        {"$regexFind", {"input", "regex", "options"}},
        {"$regexFindAll", {"input", "regex", "options"}},
        {"$filter", {"input", "as", "cond", "limit"}},
        {"$map", {"input", "as", "in"}},
        {"$reduce", {"input", "initialValue", "in"}},
        {"$sortArray", {"input", "sortBy"}},
        {"$zip", {"inputs", "useLongestLength", "defaults"}},
        {"$getField", {"field", "input"}},
        {"$setField", {"field", "input", "value"}},
        {"$unsetField", {"field", "input"}},
        {"$dateToString", {"date", "format", "timezone", "onNull"}},
        {"$dateFromString", {"dateString", "format", "timezone", "onError", "onNull"}},
        {"$dateTrunc", {"date", "unit", "binSize", "timezone", "startOfWeek"}},
        {"$dateAdd", {"startDate", "unit", "amount", "timezone"}},
        {"$dateSubtract", {"startDate", "unit", "amount", "timezone"}},
        {"$dateDiff", {"startDate", "endDate", "unit", "timezone", "startOfWeek"}},
        {"$dateToParts", {"date", "timezone", "iso8601"}},
        {"$dateFromParts", {"year", "month", "day", "hour", "minute", "second", "millisecond", "isoWeekYear", "isoWeek",
                            "isoDayOfWeek", "timezone"}},
    };
    auto al = allowed.find(op);
    if (is_date_part(op)) al = allowed.end();
    // The argument evaluated with the operator's own variables bound, and those variables.
    const char* bound_arg = op == "$map" || op == "$reduce" ? "in" : op == "$filter" ? "cond" : nullptr;
    std::vector<std::string> bound;
    if (op == "$reduce") {
      bound = {"value", "this"};
    } else if (bound_arg) {
      const Value* as = arg.as_document().get("as");
      bound.push_back(as && as->is_string() ? as->as_string() : "this");
    }
    for (auto& [k, v] : arg.as_document()) {
      if (al != allowed.end() && std::find(al->second.begin(), al->second.end(), k) == al->second.end())
        fail(codes::FailedToParse, "Unrecognized argument to " + op + ": " + k);
      if (is_date_part(op) && k != "date" && k != "timezone")
        fail(40535, "unrecognized option to " + op + ": \"" + k + "\"");
      n.keys.push_back(k);
      if (op == "$sortArray" && k == "sortBy") {
        ExprNode lit;
        lit.literal = v;
        n.kids.push_back(std::move(lit));
      } else if (bound_arg && k == bound_arg && VariableScope::active()) {
        VariableScope inner(bound);
        n.kids.push_back(parse_node(v));
      } else {
        n.kids.push_back(parse_node(v));
      }
    }
    if (n.fn == op_datetostring) prepare_datetostring(n);
    return n;
  }
  if (arg.is_array()) {
    for (auto& e : arg.as_array()) n.kids.push_back(parse_node(e));
  } else {
    n.kids.push_back(parse_node(arg));
  }
  return n;
}

ExprNode parse_node(const Value& desc) {
  ExprNode n;
  if (desc.is_string()) {
    const std::string& s = desc.as_string();
    if (s.size() >= 2 && s[0] == '$' && s[1] == '$') {
      n.kind = ExprNode::Var;
      auto parts = split_dots(s.substr(2));
      n.name = parts[0];
      n.path.assign(parts.begin() + 1, parts.end());
      n.var_kind = n.name == "ROOT" || n.name == "CURRENT" ? ExprNode::Root
                   : n.name == "REMOVE"                    ? ExprNode::Remove
                   : n.name == "NOW"                       ? ExprNode::Now
                                                           : ExprNode::User;
      if (n.var_kind == ExprNode::User && VariableScope::active() && !VariableScope::defined(n.name))
        fail(codes::UndefinedVariable, "Use of undefined variable: " + n.name);
      return n;
    }
    if (!s.empty() && s[0] == '$') {
      if (s.size() == 1) fail(16872, "'$' by itself is not a valid FieldPath");
      n.kind = ExprNode::Field;
      n.path = split_dots(s.substr(1));
      return n;
    }
    n.literal = desc;
    return n;
  }
  if (desc.is_array()) {
    n.kind = ExprNode::ArrayLit;
    for (auto& e : desc.as_array()) n.kids.push_back(parse_node(e));
    return n;
  }
  if (desc.is_document()) {
    const Document& d = desc.as_document();
    if (!d.empty() && !d.begin()->first.empty() && d.begin()->first[0] == '$') {
      if (d.size() != 1)
        fail(15983, "an expression specification must contain exactly one field, the name of the expression. Found " +
                        std::to_string(d.size()) + " fields");
      return parse_op(d.begin()->first, d.begin()->second);
    }
    n.kind = ExprNode::Object;
    for (auto& [k, v] : d) {
      if (!k.empty() && k[0] == '$') fail(16410, "FieldPath field names may not start with '$'");
      n.keys.push_back(k);
      n.kids.push_back(parse_node(v));
    }
    return n;
  }
  n.literal = desc;
  return n;
}

// A dotted key inside an expression object ({"a.b": ...}) builds nested documents.
void set_object_member(Document& d, const std::string& key, Value v) {
  size_t dot = key.find('.');
  if (dot == std::string::npos) {
    d.set(key, std::move(v));
    return;
  }
  std::string head = key.substr(0, dot);
  Value* sub = d.get(head);
  if (!sub || !sub->is_document()) {
    d.set(head, Value(Document{}));
    sub = d.get(head);
  }
  set_object_member(sub->as_document(), key.substr(dot + 1), std::move(v));
}

Opt ev(const ExprNode& n, const Document& root, Variables& vars) {
  switch (n.kind) {
    case ExprNode::Literal: return n.literal;
    case ExprNode::Field: return doc_path(root, n.path);
    case ExprNode::Var: {
      const Value* base = nullptr;
      Value tmp;
      if (n.var_kind == ExprNode::Root) {
        if (n.path.empty()) return Value(root);
        return doc_path(root, n.path);
      }
      if (n.var_kind == ExprNode::Remove) return std::nullopt;
      if (n.var_kind == ExprNode::Now) {
        if (const Value* v = vars.find("NOW")) {
          base = v;
        } else {
          int64_t ms = vars.env() ? vars.env()->now.ms
                                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
          tmp = Value(core::DateTime{ms});
          base = &tmp;
        }
      } else {
        base = vars.find(n.name);
        if (!base) fail(codes::UndefinedVariable, "Use of undefined variable: " + n.name);
        if (is_missing_marker(*base)) return std::nullopt;
        // A copy of a bound array or text ($reduce's $$value handed on unchanged) is built too.
        if (n.path.empty() && base->is_array()) charge_values(vars, base->as_array().size());
        else if (n.path.empty() && base->is_string()) vars.charge(base->as_string().size());
      }
      if (n.path.empty()) return *base;
      return get_agg_path(*base, n.path);
    }
    case ExprNode::Object: {
      charge_values(vars, n.keys.size());
      Document out;
      for (size_t i = 0; i < n.keys.size(); ++i) {
        Opt v = ev(n.kids[i], root, vars);
        if (v) set_object_member(out, n.keys[i], std::move(*v));
      }
      return Value(std::move(out));
    }
    case ExprNode::ArrayLit: {
      charge_values(vars, n.kids.size());
      Array out;
      out.reserve(n.kids.size());
      for (auto& k : n.kids) {
        Opt v = ev(k, root, vars);
        out.push_back(v ? std::move(*v) : Value(nullptr));
      }
      return Value(std::move(out));
    }
    case ExprNode::Op: return n.fn(n, root, vars);
  }
  return std::nullopt;
}

bool constant_node(const ExprNode& n) {
  switch (n.kind) {
    case ExprNode::Literal: return true;
    case ExprNode::Field:
    case ExprNode::Var: return false;
    case ExprNode::Op:
      if (n.name == "$rand") return false;
      [[fallthrough]];
    default:
      for (auto& k : n.kids)
        if (!constant_node(k)) return false;
      return true;
  }
}

}  // namespace

Expression::Expression() {
  // An expression that evaluates to missing: $$REMOVE.
  auto n = std::make_shared<ExprNode>();
  n->kind = ExprNode::Var;
  n->name = "REMOVE";
  n->var_kind = ExprNode::Remove;
  node_ = n;
}
Expression::Expression(const Value& desc) : node_(std::make_shared<ExprNode>(parse_node(desc))) {}
Expression::~Expression() = default;
Expression::Expression(const Expression&) = default;
Expression& Expression::operator=(const Expression&) = default;
Expression::Expression(Expression&&) noexcept = default;
Expression& Expression::operator=(Expression&&) noexcept = default;

namespace {
struct DepthGuard {
  int& depth;
  ~DepthGuard() { --depth; }
};
}  // namespace

// A top-level evaluation starts the build budget again; nested ones share their caller's.
std::optional<Value> Expression::evaluate(const Document& root, Variables& vars) const {
  if (vars.depth_++ == 0) vars.built_ = 0;
  DepthGuard g{vars.depth_};
  return ev(*node_, root, vars);
}

const Value* Expression::evaluate_ref(const Document& root, Variables& vars, std::optional<Value>& tmp) const {
  if (vars.depth_++ == 0) vars.built_ = 0;
  DepthGuard g{vars.depth_};
  Ref r = ev_ref(*node_, root, vars);
  if (!r) return nullptr;
  if (r.borrowed()) return r.get();
  tmp = r.take();
  return &*tmp;
}

bool Expression::is_constant() const { return constant_node(*node_); }

}  // namespace docstore::query
