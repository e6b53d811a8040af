// Comparison and logic operators.
#include "docstore/query/expr_ops.h"

namespace docstore::query::ops {

// ---- comparison and logic --------------------------------------------------------------------

template <int K>
Opt op_cmp_k(const ExprNode& n, const Document& r, Variables& vars) {
  need_args(n, 2);
  // Both Refs have to stay in scope through the comparison, which works on the bare pointers taken
  // from them.
  Ref a = ev_ref(n.kids[0], r, vars), b = ev_ref(n.kids[1], r, vars);
  int c = cmp_ptr(a.get(), b.get());
  switch (K) {
    case 0:
      return Value(c == 0);
    case 1:
      return Value(c != 0);
    case 2:
      return Value(c > 0);
    case 3:
      return Value(c >= 0);
    case 4:
      return Value(c < 0);
    case 5:
      return Value(c <= 0);
    default:
      // Reduces whatever size of result cmp_ptr gives to exactly -1, 0 or 1.
      return Value(static_cast<int32_t>(c < 0 ? -1 : c > 0 ? 1 : 0));
  }
}

// Stops at the first false operand, so later ones are not evaluated and cannot fail. With no
// operands the result is true.
Opt op_and(const ExprNode& n, const Document& r, Variables& vars) {
  for (auto& k : n.kids)
    if (!truthy_ptr(ev_ref(k, r, vars).get())) return Value(false);
  return Value(true);
}
// The mirror of op_and: it stops at the first true operand, and an empty list gives false.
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
  // Only the chosen branch is evaluated, so a condition can guard a branch that would otherwise
  // raise an error.
  return truthy_ptr(ev_ref(*c, r, vars).get()) ? ev(*t, r, vars) : ev(*e, r, vars);
}

Opt op_ifnull(const ExprNode& n, const Document& r, Variables& vars) {
  if (n.kids.size() < 2) fail(1257300, "$ifNull needs at least two arguments");
  // Leaves out the last argument, which is the fallback and is returned as it is, even if null.
  // For [null, null, 5] the loop rejects two values and 5 is returned.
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
      // Steps over the "then" just passed by. With two branches and a default, i takes the values
      // 0, 2 and 4.
      ++i;
    } else if (n.keys[i] == "default") {
      // Returns as soon as it is met, so the default must come after all the branches or those
      // behind it are not tried.
      return ev(n.kids[i], r, vars);
    }
  }
  fail(40066, "$switch could not find a matching branch for an input, and no default was specified.");
}

// The table's operators.
template Opt op_cmp_k<0>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_cmp_k<1>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_cmp_k<2>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_cmp_k<3>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_cmp_k<4>(const ExprNode& n, const Document& r, Variables& vars);
template Opt op_cmp_k<5>(const ExprNode& n, const Document& r, Variables& vars);
// 6 falls to the default case, the three-way result, while 0 to 5 give booleans.
template Opt op_cmp_k<6>(const ExprNode& n, const Document& r, Variables& vars);

}  // namespace docstore::query::ops
