// Object operators.
#include "docstore/query/expr_ops.h"

namespace docstore::query::ops {

// ---- objects -------------------------------------------------------------------------------------

Opt op_mergeobjects(const ExprNode& n, const Document& r, Variables& vars) {
  Document out;
  // Inputs merge left to right, so a later field replaces an earlier one of the same name: {"a":
  // 1} then {"b": 2, "a": 3} leaves a at 3.
  for (auto& k : n.kids) {
    Opt v = ev(k, r, vars);
    // Null and missing inputs are skipped before the type check, so they raise no error; if
    // nothing else is given the result is an empty document.
    if (nullish(v)) continue;
    if (!v->is_document())
      fail(40400, std::string("$mergeObjects requires object inputs, but input is of type ") + type_name_of(v));
    for (auto& [f, x] : v->as_document()) out.set(f, x);
  }
  return Value(std::move(out));
}

Opt op_getfield(const ExprNode& n, const Document& r, Variables& vars) {
  const ExprNode *f = n.arg("field"), *in = n.arg("input");
  if (!f) fail(3041702, "$getField requires 'field'");
  Opt name = ev(*f, r, vars);
  if (!name || !name->is_string()) fail(3041704, "$getField requires 'field' to evaluate to a string");
  // Without an input argument the lookup runs on a copy of the whole root document.
  Opt src = in ? ev(*in, r, vars) : Opt(Value(r));
  if (nullish(src)) return std::nullopt;
  if (!src->is_document()) return std::nullopt;
  // The name is one key and not a path: "a.b" finds a field literally called a.b.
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
  // A null or missing input ends here, before the value argument is evaluated.
  if (nullish(src)) return Value(nullptr);
  if (!src->is_document()) fail(4161105, n.name + " requires 'input' to be a document");
  // The change is made on a copy, so the evaluated input keeps its fields.
  Document d = src->as_document();
  Opt v = unset ? Opt() : ev(*val, r, vars);
  // A missing value removes the field even when setting, while an explicit null is present in the
  // Opt and gets stored.
  if (!v) d.erase(name->as_string());
  else d.set(name->as_string(), std::move(*v));
  return Value(std::move(d));
}
Opt op_setfield(const ExprNode& n, const Document& r, Variables& vars) { return setfield_impl(n, r, vars, false); }
Opt op_unsetfield(const ExprNode& n, const Document& r, Variables& vars) { return setfield_impl(n, r, vars, true); }

Opt op_literal(const ExprNode& n, const Document&, Variables&) { return n.literal; }

Opt op_rand(const ExprNode&, const Document&, Variables&) {
  // Each thread seeds its own generator on first use, so threads share no generator state and need
  // no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return Value(std::uniform_real_distribution<double>(0.0, 1.0)(gen));
}

}  // namespace docstore::query::ops
