#pragma once
// Projections: inclusion ({a:1, "b.c":1}, `_id` kept unless `_id:0`), exclusion ({a:0}), and
// computed fields (any non-0/1 value is an expression, as since 4.4). Mixing inclusion and
// exclusion (other than `_id`) gives 31254; {a:1, "a.b":1} gives 31249.
//
// A find projection (Kind::Find) also takes the find-only operators:
// - {a: {$slice: n | [skip, n]}} slices an array;
// - {a: {$elemMatch: cond}} (top-level fields only, else 31275) keeps the first element of
//   array a matching cond, as the query operator would; the field is left out when a is no
//   array or nothing matches. Alone it makes an inclusion; with inclusions it comes after them.
// - {"a.$": 1} / {"a.b.$": 1} keeps the element of array a.b that the query's predicates on
//   paths below it select (Matcher::first_array_match); a document whose array has no such
//   element fails the command with 51246. One per projection (31276), at the end of its path
//   (31394), only as an inclusion (31395 for 0, 31271 with an operator), not with $elemMatch
//   (31255); it needs the query (51050 without one).
// In a pipeline's $project (Kind::Aggregate) those forms are expressions or field names like
// any other ({$slice: [...]} the array expression, $elemMatch an unknown operator, "a.$" an
// invalid field name).
// Immutable once built; apply() may be called from several threads at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/env.h"

namespace docstore::query {

class Matcher;

namespace detail {
struct ProjNode;
}

class Projection {
 public:
  enum class Kind { Find, Aggregate };
  // `query` (a find's filter) is what positional projections read; it must outlive this.
  explicit Projection(const core::Document& desc, const EvalEnv* env = nullptr, const Matcher* query = nullptr,
                      Kind kind = Kind::Find);
  ~Projection();
  Projection(Projection&&) noexcept;
  Projection& operator=(Projection&&) noexcept;
  core::Document apply(const core::Document& doc) const;
  // The same with another env (a pipeline's $project runs with the command's env).
  core::Document apply(const core::Document& doc, const EvalEnv* env) const;
  bool is_inclusion() const { return inclusion_; }
  bool empty() const { return empty_; }
  // Uses $slice, $elemMatch or a positional path (which a view's find refuses).
  bool uses_find_operators() const { return find_ops_; }
  // For an exclusion of top-level fields only ({_id: 0}, {a: 0, b: 0}): the fields apply()
  // erases, in order (the first field of each name); nullopt for any other projection.
  std::optional<std::vector<std::string>> top_level_exclusions() const;

 private:
  std::unique_ptr<detail::ProjNode> root_;
  bool inclusion_ = false;
  bool empty_ = true;
  bool find_ops_ = false;
  const EvalEnv* env_ = nullptr;
  const Matcher* query_ = nullptr;
};

}  // namespace docstore::query
