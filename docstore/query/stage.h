#pragma once
// What the pipeline stages share: the stage interface and the helpers stage files use.
// Internal to docstore_query.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "docstore/query/pipeline.h"
#include "docstore/query/compare.h"
#include "docstore/query/dates.h"
#include "docstore/query/error.h"
#include "docstore/query/expression.h"
#include "docstore/query/matcher.h"
#include "docstore/query/memory.h"
#include "docstore/query/parallel.h"
#include "docstore/query/projection.h"
#include "docstore/query/sort.h"

namespace docstore::query {

using Docs = std::vector<core::Document>;

namespace detail {
struct Stage {
  virtual ~Stage() = default;
  virtual void run(Docs& docs, const EvalEnv& env) const = 0;
  virtual void names(std::vector<std::string>&) const {}
  // The stage lists nested in this stage ($lookup, $facet, $unionWith).
  virtual void nested(std::vector<const std::vector<std::shared_ptr<const Stage>>*>&) const {}
};
}  // namespace detail

namespace stages {

using core::Array;
using core::Document;
using core::Value;
using detail::Stage;
using StagePtr = std::shared_ptr<const Stage>;

[[noreturn]] void fail(int code, const std::string& msg);
const Document& need_doc(const Value& v, const std::string& stage);
// One read of db.coll per pipeline run (the run's snapshot does not change under it).
std::shared_ptr<const Docs> read_foreign(const EvalEnv& env, const std::string& db, const std::string& coll);
std::vector<StagePtr> parse_stages(const Array& stages);
void run_stages(const std::vector<StagePtr>& stages, Docs& docs, const EvalEnv& env);
void stage_names(const std::vector<StagePtr>& stages, std::vector<std::string>& out);

// The stage families in files of their own: $group, $sortByCount, $bucket (group_stage.cpp); $unwind
// (unwind_stage.cpp); $facet, $unionWith (facet_stage.cpp).
StagePtr make_group_stage(const Document& desc);
StagePtr make_sort_by_count_stage(const Value& v);
StagePtr make_bucket_stage(const Document& desc);
StagePtr make_unwind_stage(const Value& v);
StagePtr make_facet_stage(const Document& desc);
StagePtr make_union_with_stage(const Value& v);

// $lookup (lookup_stage.cpp).
StagePtr make_lookup_stage(const Document& desc);
// st itself, or when st is a $lookup and the stage after it (next) unwinds its `as`, a copy
// that builds its arrays with no limit (LookupStage::unwound).
StagePtr unwinding_lookup(const StagePtr& st, const Value& next);
// Gives every lookup of the pipeline (nested ones included) that parses only some fields of its
// collection the union of the fields all of them read there.
void share_reads(const std::vector<StagePtr>& stages);

// Stages other stage files look into.
struct MatchStage : Stage {
  Matcher m;
  explicit MatchStage(const Document& f) : m(f) {}
  void run(Docs& docs, const EvalEnv& env) const override {
    if (m.empty()) return;
    std::vector<char> keep(docs.size());
    adaptive_for(docs.size(), [&](size_t b, size_t e) {
      env.check_deadline();
      DeadlineTicker t(&env);
      for (size_t i = b; i < e; ++i) {
        t.tick();
        keep[i] = m.matches(docs[i], &env);
      }
    });
    Docs out;
    out.reserve(docs.size());
    for (size_t i = 0; i < docs.size(); ++i)
      if (keep[i]) out.push_back(std::move(docs[i]));
    docs = std::move(out);
  }
};

struct CountStage : Stage {
  std::string name;
  explicit CountStage(const Value& v) {
    if (!v.is_string()) fail(40156, "the count field must be a non-empty string");
    name = v.as_string();
    if (name.empty()) fail(40157, "the count field must be a non-empty string");
    if (name[0] == '$') fail(40158, "the count field cannot be a $-prefixed path");
    if (name.find('.') != std::string::npos) fail(40160, "the count field cannot contain '.'");
  }
  void run(Docs& docs, const EvalEnv&) const override {
    if (docs.empty()) return;
    int64_t n = static_cast<int64_t>(docs.size());
    Document d;
    d.append(name, n <= INT32_MAX ? Value(static_cast<int32_t>(n)) : Value(n));
    docs.clear();
    docs.push_back(std::move(d));
  }
};

// Sets d.path[i..] to v, making the documents on the way.
void set_path(Document& d, const std::vector<std::string>& path, size_t i, Value v);

}  // namespace stages
}  // namespace docstore::query
