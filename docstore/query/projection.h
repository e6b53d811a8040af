#pragma once
// find projections: inclusion ({a:1, "b.c":1}, `_id` kept unless `_id:0`), exclusion
// ({a:0}), and computed fields (any non-0/1 value is an expression, as since 4.4). Mixing
// inclusion and exclusion (other than `_id`) gives 31254; {a:1, "a.b":1} gives 31249.
// In find, {a: {$slice: n | [skip, n]}} slices an array.
// Immutable once built; apply() may be called from several threads at once.
#include <memory>
#include <string>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/env.h"

namespace docstore::query {

namespace detail {
struct ProjNode;
}

class Projection {
 public:
  explicit Projection(const core::Document& spec, const EvalEnv* env = nullptr);
  ~Projection();
  Projection(Projection&&) noexcept;
  Projection& operator=(Projection&&) noexcept;
  core::Document apply(const core::Document& doc) const;
  // The same with another env (a pipeline's $project runs with the command's env).
  core::Document apply(const core::Document& doc, const EvalEnv* env) const;
  bool is_inclusion() const { return inclusion_; }
  bool empty() const { return empty_; }

 private:
  std::unique_ptr<detail::ProjNode> root_;
  bool inclusion_ = false;
  bool empty_ = true;
  const EvalEnv* env_ = nullptr;
};

}  // namespace docstore::query
