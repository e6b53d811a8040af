#pragma once
// Aggregation pipelines. Parsing (construction) throws Error: 40324 unknown stage, 168
// unknown expression operator, 15958 $limit:0, 9/40415 malformed stages, 31254 projection
// mixing. run() throws Error on run-time expression failures.
//
// Stages: $match $group $addFields/$set $project $unset $lookup (both forms) $unwind $sort
// $skip $limit $count $replaceRoot/$replaceWith $facet $unionWith $sortByCount $bucket $sample.
// A final $out or $merge is not run here: output_stage() hands it to the server, and run()
// returns the documents it would write. Elsewhere in a pipeline they are refused (2).
//
// Each collection or view a run reads ($lookup, $unionWith, nested) is read once per run through
// EvalEnv::read; a $lookup on localField/foreignField asks EvalEnv::lookup_index first, when set.
//
// A Pipeline is immutable once built; run() may be called from several threads at once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/env.h"
#include "docstore/query/expression.h"

namespace docstore::query {

namespace detail {
struct Stage;
}

class Pipeline {
 public:
  explicit Pipeline(const core::Array& stages);
  ~Pipeline();
  Pipeline(Pipeline&&) noexcept;
  Pipeline& operator=(Pipeline&&) noexcept;

  std::vector<core::Document> run(std::vector<core::Document> input, const EvalEnv& env) const;

  // The same over documents the caller streams without copying: source calls sink once per
  // document in order (stopping early when sink returns false). Only documents that pass a
  // leading $match are copied. size_hint: about how many documents the source holds (0: unknown).
  using Sink = std::function<bool(const core::Document&)>;
  using Source = std::function<void(const Sink& sink)>;
  std::vector<core::Document> run(const Source& source, const EvalEnv& env, size_t size_hint = 0) const;

  // The same over n documents the caller builds on request (fetch may be called from several
  // threads at once, once per index): fetching and the first stage's per-document work ($match,
  // $project) run in parallel chunks when that is costly. head_applied: the caller has already
  // kept only the documents the leading $match accepts.
  using Fetch = std::function<core::Document(size_t i)>;
  std::vector<core::Document> run(size_t n, const Fetch& fetch, const EvalEnv& env, bool head_applied = false) const;

  // The leading $match filter, if the pipeline starts with one (the server may serve it from
  // an index; run() still applies it).
  const core::Document* leading_match() const { return leading_match_ ? &*leading_match_ : nullptr; }
  // Names of the collections/views the pipeline reads ($lookup, $unionWith, nested), for
  // view cycle checks.
  std::vector<std::string> foreign_names() const;
  size_t size() const { return stages_.size(); }
  // {$out: ...} or {$merge: ...} when the pipeline ends with one.
  const core::Document* output_stage() const { return output_ ? &*output_ : nullptr; }
  // The only top-level fields of its input documents the pipeline can observe (nullptr: any),
  // so that a caller may hand it documents of those fields alone (head_applied: as run() with
  // the leading $match already applied, which then reads nothing); and how many fields its
  // stages may add to a document (room worth reserving).
  const std::vector<std::string>* fields_read(bool head_applied) const {
    const auto& r = head_applied && head_ ? reads_after_head_ : reads_;
    return r ? &*r : nullptr;
  }
  size_t room() const { return room_; }
  // The parsed stages, for a stage that nests this pipeline.
  const std::vector<std::shared_ptr<const detail::Stage>>& stages() const { return stages_; }

 private:
  std::vector<std::shared_ptr<const detail::Stage>> stages_;
  std::optional<core::Document> leading_match_;
  std::optional<core::Document> output_;
  std::shared_ptr<const class Matcher> head_;  // the leading $match, compiled
  std::optional<std::vector<std::string>> reads_, reads_after_head_;
  size_t room_ = 0;
};

// Appends v to key exactly: its type and bits, so that 1 and 1.0 (and -0.0) stay apart.
void exact_key(std::string& key, const core::Value& v);

// What a pipeline's result can owe to the clock. Every $$NOW and $$CLUSTER_TIME it names sits
// in some expression that reads no document and no other variable (the date of today, the time
// of day); those expressions are found once, outermost first, and their values under a command's
// clock make its key: two runs over the same documents whose keys are equal give the same result.
// A name used where no such expression holds it is its own expression (the key is then the
// instant itself). Immutable; key() may be called from several threads at once.
class ClockReads {
 public:
  explicit ClockReads(const core::Array& stages);
  // The pipeline draws random numbers ($rand, $sample): no two runs need agree.
  bool random() const { return random_; }
  bool reads_clock() const { return !parts_.empty() || !keyed_; }
  // The values of those expressions under env's clock, or nullopt when one fails to evaluate (or
  // a name of the clock could be held by none).
  std::optional<std::string> key(const EvalEnv& env) const;

 private:
  bool random_ = false;
  bool keyed_ = true;
  std::vector<Expression> parts_;
};

}  // namespace docstore::query
