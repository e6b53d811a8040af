// Array, set and accumulator operators.
#include "docstore/query/expr_ops.h"

namespace docstore::query::ops {

// ---- arrays --------------------------------------------------------------------------------------

Opt op_size(const ExprNode& n, const Document& r, Variables& vars) {
  // A null or missing argument is an error here, not a null result as in many of the other
  // operators.
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_array())
    fail(codes::Location17124,
         std::string("The argument to $size must be an array. Type of argument: ") + type_name_of(v));
  return make_int(static_cast<int64_t>(v->as_array().size()));
}

Opt op_arrayelemat(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  if (nullish(a[0]) || nullish(a[1])) return Value(nullptr);
  if (!a[0]->is_array())
    fail(codes::Location28651,
         std::string("$arrayElemAt's first argument must be an array, but is ") + type_name_of(a[0]));
  // A double index is accepted if it is whole: 2.0 works, 2.5 fails.
  if (!a[1]->is_number() || (a[1]->is_double() && a[1]->as_double() != std::trunc(a[1]->as_double())))
    fail(28690, "$arrayElemAt's second argument must be a numeric value");
  const Array& arr = a[0]->as_array();
  int64_t i = as_int(*a[1]);
  // Negative indexes count from the end. With 3 elements, -1 becomes 2, the last one; -4 becomes
  // -1 and is out of range.
  if (i < 0) i += static_cast<int64_t>(arr.size());
  // Out of range gives a missing value, not null, so a caller can tell it from an element that is
  // null.
  if (i < 0 || i >= static_cast<int64_t>(arr.size())) return std::nullopt;
  return arr[static_cast<size_t>(i)];
}

Opt first_last(const ExprNode& n, const Document& r, Variables& vars, bool first) {
  Ref v = one_arg(n, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(28689, n.name + "'s argument must be an array, but is " + type_name_of(v));
  const Array& a = v->as_array();
  // An empty array gives a missing value, while a null or missing argument gives null.
  if (a.empty()) return std::nullopt;
  return first ? a.front() : a.back();
}
Opt op_first(const ExprNode& n, const Document& r, Variables& vars) { return first_last(n, r, vars, true); }
Opt op_last(const ExprNode& n, const Document& r, Variables& vars) { return first_last(n, r, vars, false); }

Opt op_in(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  auto a = ev_all(n, r, vars);
  // Only the second operand is checked: null there is an error. A missing first operand is allowed
  // and matches nothing, so the result is false.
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
  // A bound that is absent or not a number falls back to the full range.
  int64_t start = a.size() > 2 && is_num(a[2]) ? as_int(*a[2]) : 0;
  int64_t end = a.size() > 3 && is_num(a[3]) ? as_int(*a[3]) : static_cast<int64_t>(arr.size());
  // The start is clamped to 0 and the end, which is exclusive, to the array size, so each index
  // read is valid. Searching [1, 2, 1] for 1 from start 1 returns 2.
  for (int64_t i = std::max<int64_t>(start, 0); i < std::min<int64_t>(end, arr.size()); ++i)
    if (a[1] && values_equal(arr[i], *a[1])) return make_int(i);
  // Reached when nothing matches and also when the search value is missing.
  return Value(int32_t{-1});
}

Opt op_concatarrays(const ExprNode& n, const Document& r, Variables& vars) {
  Array out;
  for (auto& k : n.kids) {
    Opt v = ev(k, r, vars);
    // The first null or missing operand decides the result; operands after it are not evaluated.
    if (nullish(v)) return Value(nullptr);
    if (!v->is_array()) fail(28664, std::string("$concatArrays only supports arrays, not ") + type_name_of(v));
    // Charged before the copy, so if the charge is refused, none of this array has been added to
    // out.
    charge_values(vars, v->as_array().size());
    for (auto& e : v->as_array()) out.push_back(e);
  }
  return Value(std::move(out));
}

Opt op_slice(const ExprNode& n, const Document& r, Variables& vars) {
  if (n.kids.size() < 2 || n.kids.size() > 3) fail(28667, "$slice takes 2 or 3 arguments");
  auto a = ev_all(n, r, vars);
  // This runs before the type checks, so a null in one position gives null even if another operand
  // has the wrong type.
  for (auto& x : a)
    if (nullish(x)) return Value(nullptr);
  if (!a[0]->is_array())
    fail(28724, std::string("First argument to $slice must be an array, but is of type: ") + type_name_of(a[0]));
  const Array& arr = a[0]->as_array();
  int64_t sz = static_cast<int64_t>(arr.size());
  if (!a[1]->is_number()) fail(28725, "Second argument to $slice must be a numeric value");
  int64_t start, count;
  // With two arguments the number is a count from the front, or from the back if negative. For [1,
  // 2, 3, 4], 2 gives [1, 2] and -2 gives start 2, so [3, 4]; -9 is clamped to start 0 and gives
  // the whole array.
  if (a.size() == 2) {
    int64_t k = as_int(*a[1]);
    if (k >= 0) {
      start = 0;
      count = k;
    } else {
      start = std::max<int64_t>(sz + k, 0);
      // Deliberately generous: the copy loop also stops at the array's end.
      count = sz;
    }
  } else {
    if (!a[2]->is_number()) fail(28725, "Third argument to $slice must be numeric");
    start = as_int(*a[1]);
    count = as_int(*a[2]);
    // Zero is refused in this form, whereas a count of 0 in the two-argument form gives an empty
    // array.
    if (count <= 0) fail(28729, "Third argument to $slice must be positive");
    // A negative start counts from the end and stops at 0: for 4 elements, -3 with count 2 takes
    // the elements at 1 and 2.
    if (start < 0) start = std::max<int64_t>(sz + start, 0);
  }
  Array out;
  // The guard keeps a start past the end from producing a negative number, which would turn into a
  // huge size_t.
  if (start < sz) charge_values(vars, static_cast<size_t>(std::min(sz - start, count)));
  for (int64_t i = start; i < sz && i < start + count; ++i) out.push_back(arr[i]);
  return Value(std::move(out));
}

Opt op_range(const ExprNode& n, const Document& r, Variables& vars) {
  if (n.kids.size() < 2 || n.kids.size() > 3) fail(28667, "$range takes 2 or 3 arguments");
  auto a = ev_all(n, r, vars);
  // Uses two neighbouring codes for each argument: the given one for a value that is no number,
  // null and missing included, and the next one for a fraction. A starting value of "a" fails with
  // 34443, one of 1.5 with 34444.
  auto need_int = [&](const Opt& v, int code, const char* what) {
    if (!v || !v->is_number())
      fail(code, std::string("$range requires a numeric ") + what + ", found value of type: " + type_name_of(v));
    if (v->is_double() && v->as_double() != std::trunc(v->as_double()))
      fail(code + 1, std::string("$range requires a ") + what + " that can be represented as a 32-bit integer");
    return as_int(*v);
  };
  int64_t s = need_int(a[0], 34443, "starting value"), e = need_int(a[1], 34445, "ending value");
  int64_t step = a.size() > 2 ? need_int(a[2], 34447, "step value") : 1;
  // A zero step would divide by zero in the count below and would never reach the end.
  if (step == 0) fail(34449, "$range requires a non-zero step value");
  // Bounded as the server bounds memory: a range of more than 2^22 elements is refused.
  if (s < INT32_MIN || s > INT32_MAX || e < INT32_MIN || e > INT32_MAX)
    fail(34444, "$range requires values that can be represented as a 32-bit integer");
  // The number of elements, rounded up: 0 to 10 by 3 gives (10 + 2) / 3 = 4, for 0, 3, 6, 9; 10 to
  // 0 by -4 gives (10 + 3) / 4 = 3, for 10, 6, 2. A step that points away from the end gives 0.
  // The count has to be known first, as the limit, the charge and the reservation depend on it.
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
  // The reversal works on a copy, so the evaluated array keeps its order.
  Array a = v->as_array();
  std::reverse(a.begin(), a.end());
  return Value(std::move(a));
}

// The name must be a literal string; it is read from the node and not evaluated. The result refers
// either to the static default or to the node's literal, so it must not outlive the node.
const std::string& as_name(const ExprNode* n) {
  static const std::string dflt = "this";
  if (!n) return dflt;
  if (n->kind != ExprNode::Literal || !n->literal.is_string()) fail(codes::FailedToParse, "'as' must be a string");
  return n->literal.as_string();
}

// A variable bound for the elements of an array in turn ($filter, $map), unbound on leaving.
class ElementBinding {
 public:
  // The slot starts without a value, so bind has to be called before an expression that reads the
  // variable. The destructor pops it even when that expression throws, which keeps the variable
  // stack balanced.
  ElementBinding(Variables& vars, const std::string& name) : vars_(vars) { vars_.push_ref(name, nullptr); }
  ~ElementBinding() { vars_.pop(); }
  // Only the pointer is passed on, so the element has to stay alive and in place while it is
  // bound.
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
  // v has to live until the loop ends, since the variable is bound to elements inside its array.
  Ref v = ev_ref(*in, r, vars);
  if (nullish(v)) return Value(nullptr);
  if (!v->is_array()) fail(28651, std::string("input to $filter must be an array not ") + type_name_of(v));
  // -1 stands for no limit; a limit that evaluates to null or missing leaves it so.
  int64_t limit = -1;
  if (lim) {
    Opt l = ev(*lim, r, vars);
    if (!nullish(l)) {
      if (!l->is_number() || as_int(*l) <= 0) fail(327391, "$filter: limit must be a positive integer");
      limit = as_int(*l);
    }
  }
  Array out;
  // Bound only after input and limit are evaluated, so those two expressions see the outer
  // variables and not this one.
  ElementBinding bound(vars, as);
  DeadlineTicker ticker(vars.env());
  for (const Value& e : v->as_array()) {
    ticker.tick();
    bound.bind(&e);
    if (truthy_ptr(ev_ref(*cond, r, vars).get())) {
      // Just the kept elements are charged, as the number of matches is not known beforehand.
      charge_values(vars, 1);
      out.push_back(e);
      // Stopping here also spares the condition for the rest: [1, 5, 7, 9] with a condition of
      // "above 4" and limit 2 gives [5, 7], and 9 is not tested.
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
  // The output has exactly one value per input element, so it can be charged and reserved as a
  // whole.
  charge_values(vars, v->as_array().size());
  Array out;
  out.reserve(v->as_array().size());
  ElementBinding bound(vars, as);
  DeadlineTicker ticker(vars.env());
  for (const Value& e : v->as_array()) {
    ticker.tick();
    bound.bind(&e);
    Opt x = ev(*f, r, vars);
    // A missing result becomes null instead of being dropped, which keeps output positions in line
    // with the input.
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
  // Also the result for an empty array. Summing [1, 2, 3] from 0 takes acc through 1, 3 and 6.
  Opt acc = ev(*init, r, vars);
  DeadlineTicker ticker(vars.env());
  for (const Value& e : v->as_array()) {
    ticker.tick();
    // The accumulator is moved into the variable, so acc must not be read again until it gets the
    // new result below. A missing value is seen as null by the expression.
    vars.push("value", acc ? std::move(*acc) : Value(nullptr));
    vars.push_ref("this", &e);
    Opt x;
    // Both variables have to go before the error travels on, or enclosing expressions would find
    // the wrong entries on top of the stack.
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
  // The values are all evaluated before the first variable is pushed, so they cannot see one
  // another: with a and b defined together, a reference to a inside b reads an outer a.
  std::vector<std::pair<std::string, Value>> vals;
  // Written as i + 1 < size so that the last key, "in", is left out without subtracting from an
  // unsigned size.
  for (size_t i = 0; i + 1 < n.keys.size(); ++i) {
    Opt v = ev(n.kids[i], r, vars);
    vals.emplace_back(n.keys[i], v ? std::move(*v) : Value(nullptr));
  }
  for (auto& [k, v] : vals) {
    vars.push(k, std::move(v));
    ++pushed;
  }
  Opt res;
  // The pushed variables must be removed on both ways out, after a result and after an exception.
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
  if (!v->is_array())
    fail(2942504,
         std::string("The input argument to $sortArray must be an array, but was of type: ") + type_name_of(v));
  charge_values(vars, v->as_array().size());
  // Sorts a copy. The stable sort below keeps elements that compare equal in their input order,
  // for both forms of sortBy.
  Array a = v->as_array();
  // The sort order is read straight from the literal and is not evaluated against the document.
  const Value& desc = by->literal;
  if (desc.is_number()) {
    // The sign alone matters: a negative number sorts descending, any other ascending.
    int dir = desc.number() < 0 ? -1 : 1;
    std::stable_sort(a.begin(), a.end(),
                     [dir](const Value& x, const Value& y) { return dir * compare_values(x, y) < 0; });
  } else if (desc.is_document()) {
    // Paths are split once up front, not in each comparison. The order of the fields in the
    // document is the order of the sort keys.
    std::vector<std::pair<std::vector<std::string>, int>> keys;
    for (auto& [k, d] : desc.as_document()) {
      std::vector<std::string> p;
      size_t s = 0;
      // Splits at each dot: "a.b" gives "a" and "b", and a name without a dot gives one part.
      while (true) {
        size_t dot = k.find('.', s);
        p.push_back(k.substr(s, dot == std::string::npos ? std::string::npos : dot - s));
        if (dot == std::string::npos) break;
        s = dot + 1;
      }
      keys.emplace_back(std::move(p), d.is_number() && d.number() < 0 ? -1 : 1);
    }
    // The first key that differs decides. If none does, the comparator must return false in both
    // directions, as a strict ordering requires.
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
    // The form is chosen for each element, so pairs and documents may be mixed: [["a", 1], {k:
    // "b", v: 2}] gives {a: 1, b: 2}. The name has to be a string in both.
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
  // Three values per field: the new document, its k and its v.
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
    // One null input makes the whole result null, but only if no earlier input failed the array
    // check.
    if (e.is_null()) return Value(nullptr);
    if (!e.is_array()) fail(34468, "$zip found a non-array expression in input");
    ins.push_back(e.as_array());
  }
  Array defaults;
  if (auto* d = n.arg("defaults")) {
    Opt dv = ev(*d, r, vars);
    if (dv && dv->is_array()) defaults = dv->as_array();
  }
  // Starting values for the loop below: 0 for a maximum, SIZE_MAX for a minimum. With no inputs
  // the loop does not run, so 0 is set directly to avoid a length of SIZE_MAX.
  size_t len = ins.empty() ? 0 : longest ? 0 : SIZE_MAX;
  for (auto& a : ins) len = longest ? std::max(len, a.size()) : std::min(len, a.size());
  // Each row counts as its values plus the row itself: two inputs and 3 rows charge 3 * 3 = 9.
  charge_values(vars, len * (ins.size() + 1));
  Array out;
  for (size_t i = 0; i < len; ++i) {
    Array row;
    // Defaults are picked by input position, not by row, and null fills in where there is none.
    // Zipping [1, 2, 3] and ["a"] to the longest length without defaults gives [1, "a"], [2,
    // null], [3, null]; to the shortest, just [1, "a"].
    for (size_t j = 0; j < ins.size(); ++j)
      row.push_back(i < ins[j].size() ? ins[j][i] : j < defaults.size() ? defaults[j] : Value(nullptr));
    out.push_back(Value(std::move(row)));
  }
  return Value(std::move(out));
}

// Keeps the first of several elements with the same key, in input order. The argument must already
// be known to be an array.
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
    // Charges the operand's full size, duplicates included, as an upper bound on what it can add:
    // [1, 2] and [2, 3] charge 4 and give [1, 2, 3].
    charge_values(vars, v->as_array().size());
    for (auto& e : v->as_array())
      if (seen.insert(value_key(e)).second) out.push_back(e);
  }
  return Value(std::move(out));
}

Opt op_setintersection(const ExprNode& n, const Document& r, Variables& vars) {
  auto a = ev_all(n, r, vars);
  // The operands are checked before any set work, so the code below can read them as arrays.
  for (auto& v : a) {
    if (nullish(v)) return Value(nullptr);
    if (!v->is_array()) fail(17047, "All operands of $setIntersection must be arrays");
  }
  if (a.empty()) return Value(Array{});
  Array out;
  // Results come from the distinct elements of the first operand and keep its order; the inner
  // loop stops at the first operand that lacks the element.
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
  // Duplicates in the first operand collapse too: [1, 1, 2, 3] without [2] gives [1, 3].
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
  // Null and missing operands are errors here, unlike in the set operators above that return null.
  for (auto& v : a)
    if (!v || !v->is_array()) fail(17044, "All operands of $setEquals must be arrays");
  // Comparing sets of keys makes order and repeats irrelevant: [1, 2, 2] equals [2, 1].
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
  // The message is the same for both operands, but the code tells which one was wrong: 17046 for
  // the first, 17042 for the second.
  if (!a[0] || !a[0]->is_array()) fail(17046, "both operands of $setIsSubset must be arrays");
  if (!a[1] || !a[1]->is_array()) fail(17042, "both operands of $setIsSubset must be arrays");
  std::unordered_set<std::string> b;
  for (auto& e : a[1]->as_array()) b.insert(value_key(e));
  // An empty first operand leaves the loop at once and counts as a subset.
  for (auto& e : a[0]->as_array())
    if (!b.count(value_key(e))) return Value(false);
  return Value(true);
}

Opt op_allelementstrue(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_array()) fail(17040, "$allElementsTrue's argument must be an array");
  for (auto& e : v->as_array())
    if (!truthy(e)) return Value(false);
  // Also the answer for an empty array, in which no element is false.
  return Value(true);
}
Opt op_anyelementtrue(const ExprNode& n, const Document& r, Variables& vars) {
  Ref v = one_arg(n, r, vars);
  if (!v || !v->is_array()) fail(17041, "$anyElementTrue's argument must be an array");
  for (auto& e : v->as_array())
    if (truthy(e)) return Value(true);
  // Also the answer for an empty array, in which no element is true.
  return Value(false);
}

// $sum/$avg/$max/$min as expressions: one array operand (its elements), or several operands.
template <typename F>
void each_acc_input(const ExprNode& n, const Document& r, Variables& vars, F&& f) {
  // Only a lone operand that is an array is spread, and by one level. Among several operands an
  // array reaches f whole, so $sum of [[1, 2], 3] skips it and gives 3. Missing operands are not
  // passed on.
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
    // Values that are not numbers are skipped, not refused as in $add.
    if (v.is_number() || is_decimal128(v)) acc.add(v);
  });
  return acc.result();
}
Opt op_avg(const ExprNode& n, const Document& r, Variables& vars) {
  double s = 0;
  int64_t c = 0;
  each_acc_input(n, r, vars, [&](const Value& v) {
    // Only numbers count toward the divisor: [1, "x", 2] averages to 3 / 2 = 1.5.
    if (v.is_number() || is_decimal128(v)) s += num(v), ++c;
  });
  // Without a number there is nothing to divide by, so the result is null, whereas $sum gives 0.
  if (!c) return Value(nullptr);
  return Value(s / static_cast<double>(c));
}
// Dir is 1 for the maximum and -1 for the minimum, which flips the sign of the comparison. As the
// test is strict, the first of several equal values is kept.
template <int Dir>
Opt op_maxmin(const ExprNode& n, const Document& r, Variables& vars) {
  Opt best;
  each_acc_input(n, r, vars, [&](const Value& v) {
    // Skipped so that null cannot win the minimum; if nothing else is left, the result is null
    // after all.
    if (v.is_null() || is_undefined(v)) return;
    if (!best || Dir * compare_values(v, *best) > 0) best = v;
  });
  if (!best) return Value(nullptr);
  return best;
}

// The table's operators.
template Opt op_maxmin<1>(const ExprNode& n, const Document& r, Variables& vars);
// The template body is in this source file, so code elsewhere can link only to the instances
// requested here.
template Opt op_maxmin<-1>(const ExprNode& n, const Document& r, Variables& vars);

}  // namespace docstore::query::ops
