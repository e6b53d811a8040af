/*
 * Defines the parsed expression tree and the value holders that the operator files share, and
 * declares the functions they call in one another. An operator node carries a function pointer of
 * type OpFn, which receives the node, the root document and the variables. Operators read their
 * arguments through ev, ev_ref or ev_all and return an Opt, where an empty Opt means a missing
 * value and is distinct from a Value holding null. Ref and Refs let arguments be read without
 * copying, and Acc keeps a running total whose numeric type widens as needed.
 */
#pragma once
// What the expression operator files share: the parsed node, argument reads and helpers.
// Internal to docstore_query.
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
using Opt = std::optional<core::Value>;

namespace detail {

// Declared ahead because OpFn takes an ExprNode and ExprNode in turn stores an OpFn.
struct ExprNode;
using OpFn = Opt (*)(const ExprNode&, const Document&, Variables&);

// One struct serves all node kinds, and kind decides which of the other fields carry meaning.
// Nodes own their children by value through kids, so copying a node copies its whole subtree.
struct ExprNode {
  enum Kind { Literal, Field, Var, Object, ArrayLit, Op } kind = Literal;
  Value literal;
  std::vector<std::string> path;
  std::string name;
  // For named arguments keys[i] names kids[i]. The two vectors must stay the same length and
  // order, since arg uses an index found in one to read the other.
  std::vector<std::string> keys;
  std::vector<ExprNode> kids;
  bool named_form = false;                                   // Op: kids are named arguments in keys
  enum VarKind { User, Root, Remove, Now } var_kind = User;  // Var: which variable
  // Stays null until an operator function is assigned, so it must be set before anything calls
  // through it.
  OpFn fn = nullptr;

  // Finds a named argument by linear search; the first match wins. It returns null when the name
  // is absent, which is how operators detect optional arguments. The pointer leads into kids, so
  // it is valid only while that vector is not resized or destroyed.
  const ExprNode* arg(std::string_view k) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i].size() == k.size() && keys[i] == k) return &kids[i];
    return nullptr;
  }
};

}  // namespace detail

namespace ops {

using core::Array;
using core::Document;
using core::Value;
using detail::ExprNode;

// Being noreturn, it lets callers dereference a value right after the check that guards it, and
// lets a function such as str_arg end on a failure without a return statement.
[[noreturn]] void fail(int code, const std::string& msg);
bool truthy_ptr(const Value* v);

// An argument's value, read in place when it is a field, a variable or a literal (no copy), or
// owned when computed. Reads like an Opt.
class Ref {
 public:
  Ref() = default;
  // Implicit, so the Opt returned by an operator can be passed where a Ref is wanted. p_ points at
  // the value inside this very object, which is why copying and moving need their own code below.
  Ref(Opt o) : own_(std::move(o)), p_(own_ ? &*own_ : nullptr) {}
  // The caller must keep the pointed-to value alive and in place for as long as the Ref or any
  // copy of it is read. A null pointer gives a Ref that reads as missing.
  static Ref borrow(const Value* p) {
    Ref r;
    r.p_ = p;
    r.borrowed_ = true;
    return r;
  }
  // A borrowed pointer can be shared, but an owned one must be aimed at the new own_. Copying p_
  // as it stands would leave it pointing into the other Ref, and dangling once that one is gone.
  Ref(const Ref& o) : own_(o.own_), p_(o.borrowed_ ? o.p_ : own_ ? &*own_ : nullptr), borrowed_(o.borrowed_) {}
  // Ownership moves over and p_ is aimed at the new own_, as in the copy. The test reads this
  // object's own_, already filled because it is declared before p_. Being noexcept lets
  // std::vector move Refs rather than copy them when it grows.
  Ref(Ref&& o) noexcept
      : own_(std::move(o.own_)),
        p_(o.borrowed_ ? o.p_
           : own_      ? &*own_
                       : nullptr),
        borrowed_(o.borrowed_) {}
  // Taking the argument by value covers both copy and move assignment, and assigning a Ref to
  // itself works from a separate copy.
  Ref& operator=(Ref o) {
    own_ = std::move(o.own_);
    borrowed_ = o.borrowed_;
    // Must come after own_ and borrowed_ are set, as it reads both to choose between the outside
    // pointer and the value now held here.
    p_ = borrowed_ ? o.p_ : own_ ? &*own_ : nullptr;
    return *this;
  }
  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  // Needs a present value: test has_value or nullish first, because p_ is null for a missing
  // argument.
  const Value* operator->() const { return p_; }
  const Value& operator*() const { return *p_; }
  const Value* get() const { return p_; }
  bool borrowed() const { return borrowed_; }
  // A borrowed value belongs to someone else and is copied, while an owned one is moved out. After
  // taking an owned value p_ still points at the moved-from content, so the Ref should not be read
  // again.
  Opt take() { return borrowed_ ? (p_ ? Opt(*p_) : Opt()) : std::move(own_); }
  // Copies even when the value is owned, unlike take. Passing a Ref to a function that wants an
  // Opt, such as str_arg, goes through such a copy.
  operator Opt() const { return p_ ? Opt(*p_) : Opt(); }

 private:
  // Must stay declared before p_: members are initialised in declaration order, and the
  // constructors compute p_ from own_.
  Opt own_;
  const Value* p_ = nullptr;
  // True when p_ points outside this object. It also separates a borrowed missing value from an
  // owned one, though both have a null p_.
  bool borrowed_ = false;
};

// The arguments of an operator, held inline when there are few (most operators take one to
// three): evaluating them allocates nothing of its own.
class Refs {
 public:
  // Four arguments still fit in small_; five make big_ hold all five, with small_ left unused.
  // Each slot starts out as a missing value.
  explicit Refs(size_t n) : n_(n) {
    if (n > kInline) big_.resize(n);
  }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  // The index is not checked, so it must be below size().
  Ref& operator[](size_t i) { return begin()[i]; }
  const Ref& operator[](size_t i) const { return begin()[i]; }
  // The storage is picked from n_ on each call rather than kept as a pointer, so a copied or moved
  // Refs finds its own elements with no special constructors.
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

// Sum/product with int32 -> int64 -> double widening.
struct Acc {
  // Only ever rises, so the result has the widest type met so far, even if the total later
  // shrinks.
  int kind = 0;  // 0 int32, 1 int64, 2 double
  // Holds the total while kind is 0 or 1. Once kind is 2 the total lives in d and this field is
  // stale.
  int64_t i = 0;
  double d = 0;
  // For a product the caller must also set i to 1 before the first add, since the default of 0
  // suits a sum and would keep an integer product at 0.
  bool is_product = false;
  void add(const Value& v) {
    if (v.is_double()) {
      // The first double carries the integer total over before it is combined: a sum of 3 followed
      // by 0.5 sets d to 3.0 and then to 3.5.
      if (kind < 2) d = static_cast<double>(i);
      kind = 2;
      d = is_product ? d * v.as_double() : d + v.as_double();
      return;
    }
    // Decimals are folded in as doubles, so the result is a double and digits beyond its precision
    // are lost.
    if (is_decimal128(v)) {
      if (kind < 2) d = static_cast<double>(i);
      kind = 2;
      d = is_product ? d * decimal128_to_double(v) : d + decimal128_to_double(v);
      return;
    }
    int64_t x = as_int(v);
    // An int64 input widens the result whatever its size: int32 1 plus int64 1 gives int64 2.
    if (v.is_int64() && kind == 0) kind = 1;
    if (kind == 2) {
      d = is_product ? d * static_cast<double>(x) : d + static_cast<double>(x);
      return;
    }
    int64_t r;
    bool over = is_product ? __builtin_mul_overflow(i, x, &r) : __builtin_add_overflow(i, x, &r);
    // On overflow r holds a wrapped number, so the step is redone in double from the untouched i
    // and x. Adding 1 to the largest int64 gives about 9.22e18 as a double.
    if (over) {
      d = is_product ? static_cast<double>(i) * static_cast<double>(x)
                     : static_cast<double>(i) + static_cast<double>(x);
      kind = 2;
      return;
    }
    i = r;
    // Widens when int32 inputs outgrow their type: 2147483647 plus 1 gives 2147483648 as an int64.
    if (kind == 0 && (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max())) kind = 1;
  }
  Value result() const {
    if (kind == 2) return Value(d);
    if (kind == 1) return Value(i);
    // The cast loses nothing, because add raises kind as soon as the total leaves the int32 range.
    return Value(static_cast<int32_t>(i));
  }
};

// op_split and regex_impl call this before they append to their result arrays, so the charge
// precedes the growth.
void charge_values(Variables& vars, size_t n);
Ref path_ref(const Value* base, const std::vector<std::string>& path, size_t from);
Ref ev_ref(const ExprNode& n, const Document& root, Variables& vars);
// The string operators index the result by argument position, so they check the count first, with
// need_args or by hand.
Refs ev_all(const ExprNode& n, const Document& root, Variables& vars);
// Callers treat a missing value and a null alike through these overloads, and dereference straight
// after a false answer. False must therefore mean that a value is present.
bool nullish(const Value* v);
bool nullish(const Opt& v);
bool nullish(const Ref& v);
const char* type_name_of(const Opt& v);
const char* type_name_of(const Ref& v);
const char* type_name_of(const Value* v);
int cmp_ptr(const Value* a, const Value* b);
int cmp_opt(const Opt& a, const Opt& b);
// True must imply a present value, as substr_impl and index_of_str dereference the argument on the
// strength of it.
bool is_num(const Ref& v);
Value make_int(int64_t x);
double num(const Value& v);
Opt op_add(const ExprNode& n, const Document& r, Variables& vars);
Opt op_multiply(const ExprNode& n, const Document& r, Variables& vars);
void need_args(const ExprNode& n, size_t k);
Opt op_subtract(const ExprNode& n, const Document& r, Variables& vars);
Opt op_divide(const ExprNode& n, const Document& r, Variables& vars);
Opt op_mod(const ExprNode& n, const Document& r, Variables& vars);
Ref one_arg(const ExprNode& n, const Document& r, Variables& vars);
Opt op_floor(const ExprNode& n, const Document& r, Variables& vars);
Opt op_ceil(const ExprNode& n, const Document& r, Variables& vars);
Opt op_exp(const ExprNode& n, const Document& r, Variables& vars);
Opt op_sqrt(const ExprNode& n, const Document& r, Variables& vars);
Opt op_ln(const ExprNode& n, const Document& r, Variables& vars);
Opt op_log10(const ExprNode& n, const Document& r, Variables& vars);
Opt op_log(const ExprNode& n, const Document& r, Variables& vars);
Opt op_pow(const ExprNode& n, const Document& r, Variables& vars);
Opt op_abs(const ExprNode& n, const Document& r, Variables& vars);
double round_places(double x, int64_t places, bool truncate);
Opt round_or_trunc(const ExprNode& n, const Document& r, Variables& vars, bool truncate);
Opt op_round(const ExprNode& n, const Document& r, Variables& vars);
Opt op_trunc(const ExprNode& n, const Document& r, Variables& vars);
// Instantiated in their own files for the operators of the table.
template <int K>
Opt op_cmp_k(const ExprNode& n, const Document& r, Variables& vars);
Opt op_and(const ExprNode& n, const Document& r, Variables& vars);
Opt op_or(const ExprNode& n, const Document& r, Variables& vars);
Opt op_not(const ExprNode& n, const Document& r, Variables& vars);
Opt op_cond(const ExprNode& n, const Document& r, Variables& vars);
Opt op_ifnull(const ExprNode& n, const Document& r, Variables& vars);
Opt op_switch(const ExprNode& n, const Document& r, Variables& vars);
std::string double_to_string(double d);
bool parse_int_text(const std::string& s, int64_t& out);
bool parse_double_text(std::string_view t, double& out);
Value convert_to(const Value& v, std::string_view to);
std::string target_name(const Value& t);
Opt convert_simple(const ExprNode& n, const Document& r, Variables& vars, std::string_view to);
Opt op_toint(const ExprNode& n, const Document& r, Variables& vars);
Opt op_tolong(const ExprNode& n, const Document& r, Variables& vars);
Opt op_todouble(const ExprNode& n, const Document& r, Variables& vars);
Opt op_tostring(const ExprNode& n, const Document& r, Variables& vars);
Opt op_tobool(const ExprNode& n, const Document& r, Variables& vars);
Opt op_todate(const ExprNode& n, const Document& r, Variables& vars);
Opt op_toobjectid(const ExprNode& n, const Document& r, Variables& vars);
Opt op_convert(const ExprNode& n, const Document& r, Variables& vars);
Opt op_type(const ExprNode& n, const Document& r, Variables& vars);
Opt op_isnumber(const ExprNode& n, const Document& r, Variables& vars);
Opt op_isarray(const ExprNode& n, const Document& r, Variables& vars);
Opt op_concat(const ExprNode& n, const Document& r, Variables& vars);
std::string str_arg(const Opt& v, const std::string& op);
Opt op_tolower(const ExprNode& n, const Document& r, Variables& vars);
Opt op_toupper(const ExprNode& n, const Document& r, Variables& vars);
size_t cp_count(const std::string& s);
size_t cp_offset(const std::string& s, int64_t k);
Opt op_strlenbytes(const ExprNode& n, const Document& r, Variables& vars);
Opt op_strlencp(const ExprNode& n, const Document& r, Variables& vars);
// The extra flag keeps this from matching OpFn, so thin op_ wrappers supply it and share the one
// body. trim_impl, replace_impl, regex_impl and setfield_impl follow the same pattern.
Opt substr_impl(const ExprNode& n, const Document& r, Variables& vars, bool cp);
Opt op_substr(const ExprNode& n, const Document& r, Variables& vars);
Opt op_substrcp(const ExprNode& n, const Document& r, Variables& vars);
Opt op_split(const ExprNode& n, const Document& r, Variables& vars);
Opt op_strcasecmp(const ExprNode& n, const Document& r, Variables& vars);
Opt trim_impl(const ExprNode& n, const Document& r, Variables& vars, bool left, bool right);
Opt op_trim(const ExprNode& n, const Document& r, Variables& vars);
Opt op_ltrim(const ExprNode& n, const Document& r, Variables& vars);
Opt op_rtrim(const ExprNode& n, const Document& r, Variables& vars);
Opt index_of_str(const ExprNode& n, const Document& r, Variables& vars, bool cp);
Opt op_indexofbytes(const ExprNode& n, const Document& r, Variables& vars);
Opt op_indexofcp(const ExprNode& n, const Document& r, Variables& vars);
Opt replace_impl(const ExprNode& n, const Document& r, Variables& vars, bool all);
Opt op_replaceone(const ExprNode& n, const Document& r, Variables& vars);
Opt op_replaceall(const ExprNode& n, const Document& r, Variables& vars);
Opt regex_impl(const ExprNode& n, const Document& r, Variables& vars, int mode);
Opt op_regexmatch(const ExprNode& n, const Document& r, Variables& vars);
Opt op_regexfind(const ExprNode& n, const Document& r, Variables& vars);
Opt op_regexfindall(const ExprNode& n, const Document& r, Variables& vars);
Opt op_size(const ExprNode& n, const Document& r, Variables& vars);
Opt op_arrayelemat(const ExprNode& n, const Document& r, Variables& vars);
Opt first_last(const ExprNode& n, const Document& r, Variables& vars, bool first);
Opt op_first(const ExprNode& n, const Document& r, Variables& vars);
Opt op_last(const ExprNode& n, const Document& r, Variables& vars);
Opt op_in(const ExprNode& n, const Document& r, Variables& vars);
Opt op_indexofarray(const ExprNode& n, const Document& r, Variables& vars);
Opt op_concatarrays(const ExprNode& n, const Document& r, Variables& vars);
Opt op_slice(const ExprNode& n, const Document& r, Variables& vars);
Opt op_range(const ExprNode& n, const Document& r, Variables& vars);
Opt op_reverse(const ExprNode& n, const Document& r, Variables& vars);
const std::string& as_name(const ExprNode* n);
Opt op_filter(const ExprNode& n, const Document& r, Variables& vars);
Opt op_map(const ExprNode& n, const Document& r, Variables& vars);
Opt op_reduce(const ExprNode& n, const Document& r, Variables& vars);
Opt op_let(const ExprNode& n, const Document& r, Variables& vars);
Opt op_sortarray(const ExprNode& n, const Document& r, Variables& vars);
Opt op_arraytoobject(const ExprNode& n, const Document& r, Variables& vars);
Opt op_objecttoarray(const ExprNode& n, const Document& r, Variables& vars);
Opt op_zip(const ExprNode& n, const Document& r, Variables& vars);
std::vector<Value> set_of(const Value& a);
Opt op_setunion(const ExprNode& n, const Document& r, Variables& vars);
Opt op_setintersection(const ExprNode& n, const Document& r, Variables& vars);
Opt op_setdifference(const ExprNode& n, const Document& r, Variables& vars);
Opt op_setequals(const ExprNode& n, const Document& r, Variables& vars);
Opt op_setissubset(const ExprNode& n, const Document& r, Variables& vars);
Opt op_allelementstrue(const ExprNode& n, const Document& r, Variables& vars);
Opt op_anyelementtrue(const ExprNode& n, const Document& r, Variables& vars);
Opt op_sum(const ExprNode& n, const Document& r, Variables& vars);
Opt op_avg(const ExprNode& n, const Document& r, Variables& vars);
// The variant is a template argument because an OpFn pointer has no room for an extra parameter;
// each instantiation is a separate function of the right shape.
template <int Dir>
Opt op_maxmin(const ExprNode& n, const Document& r, Variables& vars);
Opt op_mergeobjects(const ExprNode& n, const Document& r, Variables& vars);
Opt op_getfield(const ExprNode& n, const Document& r, Variables& vars);
Opt setfield_impl(const ExprNode& n, const Document& r, Variables& vars, bool unset);
Opt op_setfield(const ExprNode& n, const Document& r, Variables& vars);
Opt op_unsetfield(const ExprNode& n, const Document& r, Variables& vars);
Opt op_literal(const ExprNode& n, const Document&, Variables&);
Opt op_rand(const ExprNode&, const Document&, Variables&);
int64_t zone_of(const ExprNode& n, const Document& r, Variables& vars, bool& null_out);
int64_t date_ms(const Value& v, const std::string& op);
template <int Part>
Opt op_datepart(const ExprNode& n, const Document& r, Variables& vars);
Opt datefromstring_read(const ExprNode& n, Ref s, const Document& r, Variables& vars);
Opt op_datefromstring(const ExprNode& n, const Document& r, Variables& vars);
const std::string* plain_literal_format(const ExprNode* f);
Opt datetostring_of(const ExprNode& n, const Ref& d, const Document& r, Variables& vars);
Opt datetostring_plain(const ExprNode& n, const ExprNode& from, const ExprNode& text, const std::string& in_fmt,
                       const std::string& out_fmt, const Document& r, Variables& vars);
Opt op_datetostring(const ExprNode& n, const Document& r, Variables& vars);
Opt op_datetostring_plain(const ExprNode& n, const Document& r, Variables& vars);
// Takes the node by mutable reference, whereas the evaluating functions get it const and cannot
// alter the tree.
void prepare_datetostring(ExprNode& n);
std::string unit_arg(const ExprNode& n, const char* key, const Document& r, Variables& vars, bool& null_out);
int start_of_week_arg(const ExprNode& n, const Document& r, Variables& vars);
Opt op_datetrunc(const ExprNode& n, const Document& r, Variables& vars);
Opt dateadd_impl(const ExprNode& n, const Document& r, Variables& vars, int sign);
Opt op_dateadd(const ExprNode& n, const Document& r, Variables& vars);
Opt op_datesubtract(const ExprNode& n, const Document& r, Variables& vars);
Opt op_datediff(const ExprNode& n, const Document& r, Variables& vars);
Opt op_datetoparts(const ExprNode& n, const Document& r, Variables& vars);
Opt op_datefromparts(const ExprNode& n, const Document& r, Variables& vars);
bool is_date_part(const std::string& op);
std::vector<std::string> split_dots(const std::string& s);
ExprNode parse_op(const std::string& op, const Value& arg);
ExprNode parse_node(const Value& desc);
void set_object_member(Document& d, const std::string& key, Value v);
// Returns an Opt that the caller owns; ev_ref is the counterpart whose Ref may point at an
// existing value instead.
Opt ev(const ExprNode& n, const Document& root, Variables& vars);
bool constant_node(const ExprNode& n);

}  // namespace ops
}  // namespace docstore::query
