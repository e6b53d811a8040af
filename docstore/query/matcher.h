#pragma once
// Query filters ({a: 1, b: {$gt: 2}, $or: [...]}), compiled once and evaluated many times.
// Construction throws Error (2 BadValue for unknown/refused operators and a non-string $regex,
// 51091 for an invalid pattern); matches() throws only for $expr run-time errors.
// A Matcher is immutable once built; matches() may be called from several threads at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/env.h"

namespace docstore::query {

namespace detail {
struct MatchNode;
}

class Matcher {
 public:
  // `env` (may be null) gives $expr its $$NOW and `let`; it must outlive the Matcher.
  explicit Matcher(const core::Document& filter, const EvalEnv* env = nullptr);
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  bool matches(const core::Document& doc) const;
  // The same with another env for $expr (a pipeline's $match runs with the command's env).
  bool matches(const core::Document& doc, const EvalEnv* env) const;
  // The same on a document's BSON bytes (valid BSON): the filter reads only the fields it
  // tests and builds only the values it compares.
  bool matches_bson(const uint8_t* data, size_t len) const;
  bool matches_bson(const uint8_t* data, size_t len, const EvalEnv* env) const;

  // True for an empty filter (matches everything).
  bool empty() const { return empty_; }

  // Top-level equality predicates (plain `f: v`, `{$eq: v}`, and those inside a top-level
  // $and), in filter order: what an upsert seeds its new document with, and what an index or an
  // `_id` point lookup can serve. Regex and document-with-operator values are not equalities.
  struct Equality {
    std::string path;  // dotted as written
    core::Value value;
  };
  const std::vector<Equality>& equalities() const { return equalities_; }
  // The value of an `_id` equality, if the filter has one at top level.
  const core::Value* id_equality() const;

  // For the positional update operator `a.$`: the index of the first element of the array at
  // `array_path` for which the filter's predicates on paths below it hold. nullopt: none.
  std::optional<size_t> first_array_match(const core::Document& doc, const std::string& array_path) const;

 private:
  std::unique_ptr<detail::MatchNode> root_;
  std::vector<Equality> equalities_;
  bool empty_ = false;
  const EvalEnv* env_ = nullptr;
};

// One value of a path in a document, query style: descends documents, at an array into every
// element (a numeric component also indexes). Calls f(value) for each value reached, nullptr for
// a missing end; stops when f returns true. Returns whether f returned true.
bool for_each_path_value(const core::Value& start, const std::vector<std::string>& path,
                         const std::function<bool(const core::Value*)>& f);
bool for_each_path_value(const core::Document& start, const std::vector<std::string>& path,
                         const std::function<bool(const core::Value*)>& f);
// A dotted path's components. A path of more components than a document may nest levels
// (kMaxPathComponents) can match nothing, and walking it would recurse once per component: it is
// refused with 22, as an over-deep document is.
inline constexpr size_t kMaxPathComponents = 1000;
std::vector<std::string> split_path(const std::string& dotted);
// Throws that refusal when dotted has too many components.
void check_path_length(std::string_view dotted);

// The value_key()s under which doc matches an equality predicate {path: v}: each value the path
// reaches, each element of an array value, and null for a missing end (unsorted, may repeat).
// What a hash index or a $lookup join keys a document by.
void equality_keys(const core::Document& doc, const std::vector<std::string>& path, std::vector<std::string>& out);
// The same keys read from a document's BSON bytes (valid BSON, as stored): only the top-level
// field the path starts with is built.
void equality_keys_bson(std::string_view bytes, const std::vector<std::string>& path, std::vector<std::string>& out);

// distinct: the values of a path over documents, array values unwound, numerically equal values
// once, in first-seen order.
class Distinct {
 public:
  explicit Distinct(const std::string& dotted) : path_(split_path(dotted)) {}
  void add(const core::Document& doc);
  const core::Array& values() const { return values_; }

 private:
  std::vector<std::string> path_;
  core::Array values_;
  std::unordered_set<std::string> seen_;
};

}  // namespace docstore::query
