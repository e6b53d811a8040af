#pragma once
// Aggregation expressions ("$field", "$$var", {$op: args}, literals, objects, arrays), parsed
// once (unknown operator: 168; malformed: 9 / the operator's own code) and evaluated per
// document. Missing is not null: evaluate() returns std::nullopt for a missing value (an absent
// field, $$REMOVE). Run-time failures throw Error and fail the whole command.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/env.h"

namespace docstore::query {

namespace detail {
struct ExprNode;
}

// Variables visible to an evaluation: $$ROOT/$$CURRENT (the document), $$NOW (env), the env's
// `let`, and scoped ones ($let, $map/$filter `as`, $reduce's $$value/$$this). An undefined one
// is 17276.
class Variables {
 public:
  explicit Variables(const EvalEnv* env) : env_(env) {}
  const EvalEnv* env() const { return env_; }
  void push(std::string name, core::Value v) { stack().push_back(Entry{std::move(name), std::move(v), nullptr}); }
  // Binds name to a value that outlives the binding (an array element being iterated).
  void push_ref(std::string name, const core::Value* v) { stack().push_back(Entry{std::move(name), core::Value(), v}); }
  void pop() { scoped_->pop_back(); }
  // Points the innermost binding (made by push_ref) at another value.
  void rebind_top(const core::Value* v) { scoped_->back().ref = v; }
  // nullptr when not defined here or in env's let.
  const core::Value* find(const std::string& name) const;
  // Counts bytes an evaluation builds; 146 past the env's eval_memory_limit (100 MB without
  // an env). The count starts again at each top-level Expression::evaluate.
  void charge(size_t bytes);

 private:
  friend class Expression;
  size_t built_ = 0;
  int depth_ = 0;
  struct Entry {
    std::string name;
    core::Value owned;
    const core::Value* ref;
  };
  const EvalEnv* env_;
  std::deque<Entry>& stack() {
    if (!scoped_) scoped_.emplace();
    return *scoped_;
  }
  // A deque, so that pointers to bound values stay valid while others are pushed; made at the
  // first binding (most evaluations bind nothing).
  std::optional<std::deque<Entry>> scoped_;
};

// Parse-time variable checks. While a VariableScope lives on this thread, parsing an expression
// refuses (17276) a $$name that is neither a system variable ($$NOW, $$ROOT, $$CURRENT,
// $$REMOVE, $$CLUSTER_TIME, $$DESCEND, $$PRUNE, $$KEEP), nor bound around it inside the
// expression ($let, $map/$filter `as`, $reduce's $$value/$$this), nor named by a live scope
// (a command's `let`, a $lookup's `let` for its sub-pipeline). Without a scope nothing is
// checked at parse; evaluation still refuses an undefined variable. Scopes nest (innermost
// last) and must be destroyed in reverse order of creation, on the thread that made them.
class VariableScope {
 public:
  explicit VariableScope(std::vector<std::string> names);
  // The names of a `let` document.
  explicit VariableScope(const core::Document& let);
  ~VariableScope();
  VariableScope(const VariableScope&) = delete;
  VariableScope& operator=(const VariableScope&) = delete;

  // Whether parsing on this thread checks variables, and whether name is defined for it.
  static bool active();
  static bool defined(const std::string& name);

 private:
  std::vector<std::string> names_;
  VariableScope* outer_;
};

class Expression {
 public:
  Expression();  // evaluates to missing
  explicit Expression(const core::Value& desc);
  ~Expression();
  Expression(const Expression&);
  Expression& operator=(const Expression&);
  Expression(Expression&&) noexcept;
  Expression& operator=(Expression&&) noexcept;

  std::optional<core::Value> evaluate(const core::Document& root, Variables& vars) const;
  // The same without copying when the result is a field, a variable or a constant: a pointer to
  // the value in place (valid while root, vars and this expression are), or to tmp, or nullptr
  // for missing.
  const core::Value* evaluate_ref(const core::Document& root, Variables& vars, std::optional<core::Value>& tmp) const;
  // True when the expression is a constant (no field, variable or non-deterministic operator).
  bool is_constant() const;

 private:
  std::shared_ptr<const detail::ExprNode> node_;
};

// Truthiness of an expression result: false, null, missing, 0 (any kind) are false.
bool truthy(const std::optional<core::Value>& v);

// Aggregation field-path lookup ("a.b.c" without "$"): documents descend, arrays map over
// their elements (missing members dropped); no numeric indexing.
std::optional<core::Value> get_agg_path(const core::Value& start, const std::vector<std::string>& path,
                                        size_t from = 0);
std::optional<core::Value> get_agg_path(const core::Document& start, const std::vector<std::string>& path);

// A variable value standing for "missing" (a `let` bound to an absent field): reading it gives
// missing, not null. Only for EvalEnv::let.
core::Value missing_marker();
bool is_missing_marker(const core::Value& v);

}  // namespace docstore::query
