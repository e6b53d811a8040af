#pragma once
// Update specifications: an operator document ({$set:..., $inc:...}), a replacement document,
// or a pipeline array ([$set/$addFields, $unset, $project, $replaceRoot/$replaceWith]).
// Construction throws Error: 9 unknown modifier / mixed document / bad form, 40 overlapping
// paths, 2 bad operand, 72 a stage an update pipeline may not hold. apply() throws Error: 66 changing `_id`, 14 $inc on
// a non-number, 28 a path through a scalar, 2 positional without a match, ...; on a throw the document may be partly
// changed, so apply to a copy when the original must survive. An Update is immutable once built; apply() may be called
// from several threads at once.
#include <memory>
#include <string>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/env.h"
#include "docstore/query/matcher.h"

namespace docstore::query {

namespace detail {
struct UpdateImpl;
}

class Update {
 public:
  // array_filters: the update statement's `arrayFilters`; env: $$NOW / $currentDate / let
  // (must outlive the Update; nullptr: now = 0, no let).
  explicit Update(const core::Value& update, const core::Array* array_filters = nullptr, const EvalEnv* env = nullptr);
  ~Update();
  Update(Update&&) noexcept;
  Update& operator=(Update&&) noexcept;

  bool is_replacement() const;
  bool is_pipeline() const;

  // Takes the operands of `update` when it names the same operators and paths in the same order
  // as this Update (only $set, $setOnInsert, $unset, $inc, $mul, $min, $max; no arrayFilters):
  // the result is what Update(update, nullptr, env) would build, without compiling the paths
  // again. Returns false (this Update unchanged) when the shape differs. Throws what the
  // constructor throws for a bad operand; the Update must then be rebound or rebuilt before use.
  // Not thread-safe (a bulk's statements reuse one Update in turn).
  bool rebind(const core::Value& update);

  // Applies the update to doc. inserting: the document is being created by an upsert
  // ($setOnInsert applies, `_id` may be set). query: the statement's filter (for the
  // positional `$`). Returns true when the document's stored bytes changed (nModified).
  bool apply(core::Document& doc, bool inserting, const Matcher* query = nullptr) const;

  // The document an upsert inserts when nothing matched: `_id` (from an `_id` equality of the
  // filter, else from the update) first, then the filter's equality fields in filter order
  // (dotted ones build subdocuments), then the update applied with inserting = true (a
  // replacement replaces everything but `_id`). Without any `_id` the result has none: the
  // server adds an ObjectId first.
  core::Document upsert_document(const Matcher& filter) const;
  core::Document upsert_document(const core::Document& filter) const;

 private:
  std::unique_ptr<detail::UpdateImpl> impl_;
};

}  // namespace docstore::query
