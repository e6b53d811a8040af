/*
 * Turns an aggregation pipeline into stage objects and runs them in order over a vector of
 * documents that each stage changes in place. Parsing tells a $sort about a $limit right after it,
 * and a closing $out or $merge is taken off and kept aside. The run methods differ in where
 * documents come from: the two that read them one by one apply a leading $match or $project while
 * reading, then go on with the second stage. The rest is a cache of derived data with a stamp per
 * entry, and the keying of pipelines that read the clock.
 */
#include "docstore/query/pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "docstore/query/compare.h"
#include "docstore/query/dates.h"
#include "docstore/query/error.h"
#include "docstore/query/expression.h"
#include "docstore/query/matcher.h"
#include "docstore/query/parallel.h"
#include "docstore/query/projection.h"
#include "docstore/query/sort.h"
#include "docstore/query/fields_read.h"
#include "docstore/query/stage.h"

namespace docstore::query {

namespace stages {

void fail(int code, const std::string& msg) { throw Error(code, msg); }

const Document& need_doc(const Value& v, const std::string& stage) {
  if (!v.is_document()) fail(codes::FailedToParse, "the " + stage + " stage specification must be an object");
  return v.as_document();
}

// ---- $match ------------------------------------------------------------------------------------

// ---- $addFields / $set ----------------------------------------------------------------------------

struct FieldTree {
  // Entry i of each vector describes the same key; a branch leaves exprs[i] and slot[i] at their
  // defaults, a leaf leaves kids[i] empty. {"a.b": 1, "a.c": 2} gives one branch a whose kid holds
  // the leaves b and c, with slots 0 and 1.
  std::vector<std::string> keys;
  std::vector<FieldTree> kids;  // Tree nodes
  std::vector<Expression> exprs;
  std::vector<bool> is_leaf;
  std::vector<size_t> slot;  // leaf: index of its value in evaluation order
};

// The pointers lead into the exprs vectors of t, so number the leaves only once the tree is
// complete, and keep the tree where it is while order is in use.
void number_leaves(FieldTree& t, std::vector<const Expression*>& order) {
  t.slot.assign(t.keys.size(), 0);
  for (size_t i = 0; i < t.keys.size(); ++i) {
    if (t.is_leaf[i]) {
      t.slot[i] = order.size();
      order.push_back(&t.exprs[i]);
    } else {
      number_leaves(t.kids[i], order);
    }
  }
}

// Adds one path to the tree, one name per call: "a.b" finds or makes the branch a and goes on with
// "b". A nested specification is a path too, so {a: {b: 1}} builds the same tree as {"a.b": 1}.
void build_tree(FieldTree& t, const std::string& key, const Value& v) {
  size_t dot = key.find('.');
  std::string head = key.substr(0, dot);
  if (head.empty()) fail(40352, "FieldPath cannot be constructed with empty string");
  if (head[0] == '$') fail(16410, "FieldPath field names may not start with '$'");
  size_t i = 0;
  for (; i < t.keys.size(); ++i)
    if (t.keys[i] == head) break;
  // At the end of a path a value is a leaf unless it is a non-empty document whose first key does
  // not start with '$'. So {} and {$add: [...]} are leaves.
  bool leaf_here = dot == std::string::npos &&
                   !(v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$');
  if (i == t.keys.size()) {
    t.keys.push_back(head);
    t.kids.emplace_back();
    t.exprs.emplace_back();
    t.is_leaf.push_back(leaf_here);
    if (leaf_here) {
      t.exprs[i] = Expression(v);
      return;
    }
  } else if (leaf_here || t.is_leaf[i]) {
    // Two branches of the same name merge, but a leaf tolerates no second mention, in either
    // order: a then "a.b" fails, and so does "a.b" then a.
    fail(40176, "specification contains two conflicting paths. Cannot specify both '" + key + "' and '" + head + "'");
  }
  if (dot != std::string::npos) {
    build_tree(t.kids[i], key.substr(dot + 1), v);
  } else {
    for (auto& [k, x] : v.as_document()) build_tree(t.kids[i], k, x);
  }
}

using Values = std::vector<std::optional<Value>>;

// once: each value is set at most once (no array on the way), so it is moved, not copied.
void apply_tree(Document& target, const FieldTree& t, Values& vals, bool once);

// Carries a branch down to the documents in the value: through arrays element by element, while a
// scalar gives way to a new document. Setting "a.b" on {a: [{}, 5]} makes both elements {b: ...}.
// The elements share one value, hence once is false below an array.
void apply_tree_value(Value& slot, const FieldTree& t, Values& vals, bool once) {
  if (slot.is_document()) {
    apply_tree(slot.as_document(), t, vals, once);
  } else if (slot.is_array()) {
    for (auto& e : slot.as_array()) apply_tree_value(e, t, vals, false);
  } else {
    Document d;
    apply_tree(d, t, vals, once);
    slot = Value(std::move(d));
  }
}

void apply_tree(Document& target, const FieldTree& t, Values& vals, bool once) {
  for (size_t i = 0; i < t.keys.size(); ++i) {
    if (t.is_leaf[i]) {
      // An expression that gave no value removes the field. A slot that was moved from must be
      // filled again before the next document.
      auto& v = vals[t.slot[i]];
      if (!v) target.erase(t.keys[i]);
      else if (Value* cur = target.get(t.keys[i])) *cur = once ? std::move(*v) : *v;
      else target.append(t.keys[i], once ? std::move(*v) : *v);
    } else {
      Value* cur = target.get(t.keys[i]);
      if (!cur) {
        // The branch is made even if none of its leaves has a value: setting a.b from a missing
        // field on {} leaves {a: {}}.
        target.set(t.keys[i], Value(Document{}));
        cur = target.get(t.keys[i]);
      }
      apply_tree_value(*cur, t.kids[i], vals, once);
    }
  }
}

struct AddFieldsStage : Stage {
  FieldTree tree;
  std::vector<const Expression*> order;
  explicit AddFieldsStage(const Document& desc) {
    for (auto& [k, v] : desc) build_tree(tree, k, v);
    number_leaves(tree, order);
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    // Chunks may run on several threads. Each has its own variables and value slots and writes
    // only its own range of docs, so the documents need no lock.
    adaptive_for(docs.size(), [&](size_t b, size_t e) {
      env.check_deadline();
      DeadlineTicker t(&env);
      Variables vars(&env);
      Values vals(order.size());
      for (size_t k = b; k < e; ++k) {
        t.tick();
        Document& d = docs[k];
        // Every expression reads the document as it came in; then the fields are set in place.
        for (size_t i = 0; i < order.size(); ++i) vals[i] = order[i]->evaluate(d, vars);
        apply_tree(d, tree, vals, true);
      }
    });
  }
};

// ---- $project / $unset -------------------------------------------------------------------------

// A $project of top-level fields only ({a: 1, b: true, c: "$d.e", f: {$round: ...}, _id: 0}) done
// in place on a document the stage owns: the computed values are evaluated first (over the
// document as it came in), then the fields it drops are erased and the computed ones appended,
// in the order Projection::apply gives (_id first unless the stage names it, kept fields in
// document order, computed ones in the stage's order), without copying the fields kept.
struct FlatProjection {
  std::vector<std::string> keep;
  std::vector<std::pair<std::string, Expression>> computed;
  // Cleared as soon as the stage names _id in any way; {_id: 0} then drops it because it is in
  // neither list.
  bool id_default = true;

  static std::optional<FlatProjection> of(const Document& projection) {
    FlatProjection f;
    for (const auto& [k, v] : projection) {
      if (k.empty() || k[0] == '$' || k.find('.') != std::string::npos) return std::nullopt;
      if (k == "_id") f.id_default = false;
      if (v.is_bool() || v.is_number()) {
        if (v.is_bool() ? v.as_bool() : v.number() != 0) f.keep.push_back(k);
        else if (k != "_id") return std::nullopt;  // an exclusion
      } else if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$') {
        return std::nullopt;  // a sub-projection
      } else {
        f.computed.emplace_back(k, Expression(v));
      }
    }
    // Only {_id: 0} or an empty specification gets here. The first is an exclusion, which keeps
    // the other fields and so needs the general path.
    if (f.keep.empty() && f.computed.empty()) return std::nullopt;
    return f;
  }

  // False (doc unchanged) when the document needs the general path: an _id kept by default that
  // is not its first field.
  bool apply(Document& doc, const EvalEnv& env) const {
    // Must come before anything is changed, as the caller applies the general projection to the
    // same document after false.
    if (id_default && doc.contains("_id") && doc.begin()->first != "_id") return false;
    std::vector<std::optional<Value>> vals;
    if (!computed.empty()) {
      Variables vars(&env);
      vals.reserve(computed.size());
      for (const auto& [name, e] : computed) vals.push_back(e.evaluate(doc, vars));
    }
    // A default _id is kept by position: the test above ensures that if there is one, it comes
    // first.
    auto kept = [&](const std::string& k, bool first) {
      if (k == "_id" && id_default) return first;
      for (const auto& x : keep)
        if (x == k) return true;
      return false;
    };
    // Kept fields slide left over the dropped ones: with a and c kept, {_id, a, b, c} leaves _id
    // and a in place, moves c from 3 to 2 and is cut to length 3. The computed values were
    // evaluated above because this destroys their input.
    size_t w = 0, r = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it, ++r) {
      if (!kept(it->first, r == 0)) continue;
      if (w != r) *(doc.begin() + static_cast<std::ptrdiff_t>(w)) = std::move(*it);
      ++w;
    }
    doc.truncate(w);
    for (size_t i = 0; i < computed.size(); ++i)
      if (vals[i]) doc.append(computed[i].first, std::move(*vals[i]));
    return true;
  }
};

struct ProjectStage : Stage {
  Projection p;
  // Empty when the specification needs the general path, as it does for every $unset, which
  // arrives as exclusions.
  std::optional<FlatProjection> flat;
  explicit ProjectStage(const Document& desc)
      : p(desc, nullptr, nullptr, Projection::Kind::Aggregate), flat(FlatProjection::of(desc)) {}
  // doc projected, in place when it can be.
  void project(Document& doc, const EvalEnv& env) const {
    if (!flat || !flat->apply(doc, env)) doc = p.apply(doc, &env);
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    adaptive_for(docs.size(), [&](size_t b, size_t e) {
      env.check_deadline();
      DeadlineTicker t(&env);
      for (size_t i = b; i < e; ++i) {
        t.tick();
        project(docs[i], env);
      }
    });
  }
};

// ---- $sort $skip $limit $count ---------------------------------------------------------------

struct SortStage : Stage {
  SortSpec desc;
  size_t limit = 0;  // a $limit right after: only the first `limit` are needed
  explicit SortStage(const Document& d) : desc(d) {
    if (d.empty()) fail(15976, "$sort stage must have at least one sort key");
    if (desc.natural()) fail(codes::BadValue, "$natural is not supported in an aggregation $sort");
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    env.check_deadline();
    // A full sort holds every document, a top-k one only those it keeps.
    StageMemory held(StageMemory::Kind::Sort, env.stage_memory_limit);
    if (!limit) held.add_all(docs);
    if (env.deadline) desc.sort(docs, limit, [&] { env.check_deadline(); });
    else desc.sort(docs, limit);
    if (limit) held.add_all(docs);
  }
};

// 2.0 passes and 2.5 does not; NaN is refused as well, since it is unequal to itself.
int64_t whole(const Value& v, int code, const std::string& what) {
  if (!v.is_number()) fail(code, what + " must be a number");
  if (v.is_double() && v.as_double() != std::trunc(v.as_double())) fail(code, what + " must be a whole number");
  return as_int(v);
}

struct SkipStage : Stage {
  int64_t n;
  explicit SkipStage(const Value& v) : n(whole(v, 15972, "$skip")) {
    if (n < 0) fail(15956, "invalid argument to $skip stage: cannot be negative");
  }
  void run(Docs& docs, const EvalEnv&) const override {
    if (static_cast<size_t>(n) >= docs.size()) docs.clear();
    else docs.erase(docs.begin(), docs.begin() + n);
  }
};

struct LimitStage : Stage {
  int64_t n;
  explicit LimitStage(const Value& v) : n(whole(v, 15957, "the limit")) {
    if (n <= 0) fail(codes::LimitZero, "the limit must be positive");
  }
  void run(Docs& docs, const EvalEnv&) const override {
    // resize may only shrink here: with fewer documents than n it would add empty ones.
    if (static_cast<size_t>(n) < docs.size()) docs.resize(static_cast<size_t>(n));
  }
};

// ---- $replaceRoot / $replaceWith ------------------------------------------------------------------

struct ReplaceRootStage : Stage {
  Expression expr;
  explicit ReplaceRootStage(const Value& v) : expr(v) {}
  void run(Docs& docs, const EvalEnv& env) const override {
    Variables vars(&env);
    DeadlineTicker ticker(&env);
    for (auto& d : docs) {
      ticker.tick();
      auto r = expr.evaluate(d, vars);
      if (!r || !r->is_document())
        fail(40228, std::string("'newRoot' expression must evaluate to an object, but resulting value was: ") +
                        (r ? core::to_relaxed_json(Document{{"v", *r}}) : "MISSING") + ". Type of resulting value: '" +
                        (r ? r->type_name() : "missing") + "'.");
      // The row lets go of its own share of the new root first ("$field"): then that document
      // is usually held by r alone and is moved out, not copied.
      d = Document();
      d = std::move(r->as_document());
    }
  }
};

// ---- $sample ------------------------------------------------------------------------------------
struct SampleStage : Stage {
  int64_t size;
  explicit SampleStage(const Document& desc) {
    const Value* s = desc.get("size");
    if (!s || !s->is_number()) fail(28749, "$sample stage must specify a size");
    size = as_int(*s);
    if (size < 0) fail(28747, "size argument to $sample must not be negative");
  }
  void run(Docs& docs, const EvalEnv&) const override {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // Shuffling everything and keeping the front gives a sample without repeats. With size at or
    // above the count all documents come back, in random order.
    std::shuffle(docs.begin(), docs.end(), gen);
    if (static_cast<size_t>(size) < docs.size()) docs.resize(static_cast<size_t>(size));
  }
};

// ---- parsing ---------------------------------------------------------------------------------------

StagePtr parse_stage(const Value& st) {
  if (!st.is_document() || st.as_document().size() != 1)
    fail(40323, "A pipeline stage specification object must contain exactly one field.");
  const auto& [name, arg] = *st.as_document().begin();
  if (name == "$match") {
    const Document& f = need_doc(arg, "$match");
    return std::make_shared<MatchStage>(f);
  }
  if (name == "$addFields" || name == "$set") return std::make_shared<AddFieldsStage>(need_doc(arg, name));
  if (name == "$project") {
    const Document& d = need_doc(arg, name);
    if (d.empty()) fail(51272, "$project specification must have at least one field");
    return std::make_shared<ProjectStage>(d);
  }
  if (name == "$unset") {
    // $unset becomes a $project of exclusions: ["a", "b"] turns into {a: 0, b: 0}.
    Document desc;
    auto add = [&](const Value& v) {
      if (!v.is_string() || v.as_string().empty())
        fail(31120, "$unset specification must be a string or an array containing only string values");
      desc.append(v.as_string(), Value(int32_t{0}));
    };
    if (arg.is_array()) {
      if (arg.as_array().empty())
        fail(31119, "$unset specification must be a string or an array with at least one field");
      for (auto& v : arg.as_array()) add(v);
    } else {
      add(arg);
    }
    return std::make_shared<ProjectStage>(desc);
  }
  if (name == "$group") return make_group_stage(need_doc(arg, name));
  if (name == "$sort") {
    if (!arg.is_document()) fail(15973, "the $sort key specification must be an object");
    return std::make_shared<SortStage>(arg.as_document());
  }
  if (name == "$skip") return std::make_shared<SkipStage>(arg);
  if (name == "$limit") return std::make_shared<LimitStage>(arg);
  if (name == "$count") return std::make_shared<CountStage>(arg);
  if (name == "$unwind") return make_unwind_stage(arg);
  if (name == "$replaceRoot") {
    const Document& d = need_doc(arg, name);
    const Value* nr = d.get("newRoot");
    if (!nr) fail(40231, "no newRoot specified for the $replaceRoot stage");
    for (auto& [k, v] : d)
      if (k != "newRoot") fail(40415, "BSON field '$replaceRoot." + k + "' is an unknown field.");
    return std::make_shared<ReplaceRootStage>(*nr);
  }
  if (name == "$replaceWith") return std::make_shared<ReplaceRootStage>(arg);
  if (name == "$lookup") return make_lookup_stage(need_doc(arg, name));
  if (name == "$facet") return make_facet_stage(need_doc(arg, name));
  if (name == "$unionWith") return make_union_with_stage(arg);
  if (name == "$sortByCount") return make_sort_by_count_stage(arg);
  if (name == "$bucket") return make_bucket_stage(need_doc(arg, name));
  if (name == "$sample") return std::make_shared<SampleStage>(need_doc(arg, name));
  if (name == "$out" || name == "$merge") fail(codes::BadValue, name + " can only be the final stage in the pipeline");
  fail(codes::UnknownStage, "Unrecognized pipeline stage name: '" + name + "'");
}

// Gives one entry per input stage, in the same order. A $limit folded into a $sort stays as a
// stage of its own, which the index pairing in the last loop depends on.
std::vector<StagePtr> parse_stages(const Array& stages) {
  std::vector<StagePtr> out;
  out.reserve(stages.size());
  for (auto& s : stages) {
    StagePtr st = parse_stage(s);
    if (auto* lim = dynamic_cast<const LimitStage*>(st.get()); lim && !out.empty()) {
      if (auto* sort = dynamic_cast<const SortStage*>(out.back().get())) {
        // A copy of the sort gets the bound: [$sort, $limit 10] sorts for the first 10 only. A
        // second $limit finds a $limit before it, not the $sort, and leaves the bound alone.
        auto top_k = std::make_shared<SortStage>(*sort);
        // LimitStage refuses 0 and below, so this cannot become the 0 that means no bound.
        top_k->limit = static_cast<size_t>(lim->n);
        out.back() = top_k;
      }
    }
    out.push_back(std::move(st));
  }
  // Each stage gets to see the raw form of the one after it. Writing i + 1 < size avoids the
  // wraparound that size - 1 has for an empty list.
  for (size_t i = 0; i + 1 < out.size(); ++i) out[i] = unwinding_lookup(out[i], stages[i + 1]);
  return out;
}

void run_stages(const std::vector<StagePtr>& stages, Docs& docs, const EvalEnv& env) {
  for (auto& s : stages) {
    env.check_deadline();
    s->run(docs, env);
  }
}

void stage_names(const std::vector<StagePtr>& stages, std::vector<std::string>& out) {
  for (auto& s : stages) s->names(out);
}

}  // namespace stages

using namespace stages;

namespace {
// The env of one run: the caller's, with a read cache when it has none.
const EvalEnv& with_cache(const EvalEnv& env, std::optional<EvalEnv>& own) {
  // An env that already has a cache is passed on, so what it holds is reused; one without any
  // means of reading needs none.
  if (env.read_cache || (!env.read && !env.read_stored && !env.lookup_index)) return env;
  // The copy lives in the caller's optional, which must therefore outlast the returned reference.
  own.emplace(env);
  own->read_cache = std::make_shared<EvalEnv::ReadCache>();
  own->derived_cache = std::make_shared<EvalEnv::DerivedCache>();
  return *own;
}
}  // namespace

namespace {
bool is_output_stage(const Value& st) {
  return st.is_document() && st.as_document().size() == 1 &&
         (st.as_document().begin()->first == "$out" || st.as_document().begin()->first == "$merge");
}
Array without_output(const Array& stages) {
  if (!stages.empty() && is_output_stage(stages.back())) return Array(stages.begin(), stages.end() - 1);
  return stages;
}
}  // namespace

// stages_ is built first, so a malformed pipeline throws before the body below relies on its
// shape, such as $match having a document.
Pipeline::Pipeline(const Array& stages) : stages_(parse_stages(without_output(stages))) {
  share_reads(stages_);
  const Array body = without_output(stages);
  reads_ = FieldsRead::of(body);
  if (reads_) std::sort(reads_->begin(), reads_->end());
  if (!body.empty()) {
    reads_after_head_ = FieldsRead::of(Array(body.begin() + 1, body.end()));
    if (reads_after_head_) std::sort(reads_after_head_->begin(), reads_after_head_->end());
  }
  room_ = fields_added(body);
  if (!stages.empty() && is_output_stage(stages.back())) output_ = stages.back().as_document();
  if (!stages.empty() && stages[0].is_document() && stages[0].as_document().size() == 1 &&
      stages[0].as_document().begin()->first == "$match") {
    // The leading $match exists twice: as stages_[0], for documents already in memory, and as
    // head_, which tests them as they are read.
    leading_match_ = stages[0].as_document().begin()->second.as_document();
    head_ = std::make_shared<Matcher>(*leading_match_);
  }
}

// Documents are borrowed from source and copied only when kept, so a leading $match avoids copying
// the ones it rejects.
std::vector<Document> Pipeline::run(const Source& source, const EvalEnv& caller_env, size_t size_hint) const {
  std::optional<EvalEnv> own;
  const EvalEnv& env = with_cache(caller_env, own);
  Docs docs;
  if (!head_) docs.reserve(size_hint);
  size_t from = 0;
  const auto* project = stages_.empty() ? nullptr : dynamic_cast<const ProjectStage*>(stages_[0].get());
  DeadlineTicker ticker(&env);
  if (head_) {
    from = 1;
    source([&](const Document& d) {
      ticker.tick();
      if (head_->matches(d, &env)) docs.push_back(d);
      return true;
    });
  } else if (project) {
    // A leading $project builds each output straight from the source document.
    from = 1;
    source([&](const Document& d) {
      ticker.tick();
      // The in-place form cannot be used, as the document belongs to the source.
      docs.push_back(project->p.apply(d, &env));
      return true;
    });
  } else {
    source([&](const Document& d) {
      ticker.tick();
      docs.push_back(d);
      return true;
    });
  }
  for (size_t i = from; i < stages_.size(); ++i) {
    env.check_deadline();
    stages_[i]->run(docs, env);
  }
  return docs;
}

// fetch may be called from several threads at once, so it must allow that; each index is fetched
// once. Results land at their own index, which keeps the order of a sequential run. head_applied
// means that the fetched documents have already passed the leading $match, which is then neither
// tested here nor run as a stage.
std::vector<Document> Pipeline::run(size_t n, const Fetch& fetch, const EvalEnv& caller_env, bool head_applied) const {
  std::optional<EvalEnv> own;
  const EvalEnv& env = with_cache(caller_env, own);
  size_t from = 0;
  const auto* project = stages_.empty() ? nullptr : dynamic_cast<const ProjectStage*>(stages_[0].get());
  Docs docs(n);
  std::vector<char> keep;
  // One char per document rather than vector<bool>, whose packed bits would make neighbouring
  // writes from two threads collide.
  if (head_ && !head_applied) keep.assign(n, 0);
  adaptive_for(n, [&](size_t b, size_t e) {
    env.check_deadline();
    DeadlineTicker t(&env);
    for (size_t i = b; i < e; ++i) {
      t.tick();
      if (head_ && !head_applied) {
        Document d = fetch(i);
        if (head_->matches(d, &env)) {
          docs[i] = std::move(d);
          keep[i] = 1;
        }
      } else if (project && !head_) {
        docs[i] = fetch(i);
        project->project(docs[i], env);
      } else {
        docs[i] = fetch(i);
      }
    }
  });
  if (head_) {
    from = 1;
    if (!head_applied) {
      size_t k = 0;
      for (size_t i = 0; i < n; ++i)
        if (keep[i]) docs[k++] = std::move(docs[i]);
      docs.resize(k);
    }
  } else if (project) {
    from = 1;
  }
  for (size_t i = from; i < stages_.size(); ++i) {
    env.check_deadline();
    stages_[i]->run(docs, env);
  }
  return docs;
}

Pipeline::~Pipeline() = default;
Pipeline::Pipeline(Pipeline&&) noexcept = default;
Pipeline& Pipeline::operator=(Pipeline&&) noexcept = default;

// Every stage runs here, the leading $match included, since nothing was filtered while reading.
std::vector<Document> Pipeline::run(std::vector<Document> input, const EvalEnv& caller_env) const {
  std::optional<EvalEnv> own;
  const EvalEnv& env = with_cache(caller_env, own);
  run_stages(stages_, input, env);
  return input;
}

std::vector<std::string> Pipeline::foreign_names() const {
  std::vector<std::string> out;
  stage_names(stages_, out);
  return out;
}

// Entries live while they are used: one unused for a minute is dropped at the next put, and
// past kMaxLasting entries the least recently used goes (each can hold a column per document
// of a collection).
namespace {
constexpr size_t kMaxLasting = 256;
constexpr auto kLastingIdle = std::chrono::seconds(60);
}  // namespace

std::shared_ptr<EvalEnv::Derived> EvalEnv::LastingCache::get(const std::string& key, const std::string& stamp) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  // A different stamp is a miss, but the entry stays until put replaces or drops it.
  if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
  it->second.used = std::chrono::steady_clock::now();
  return it->second.d;
}

void EvalEnv::LastingCache::put(const std::string& key, const std::string& stamp, std::shared_ptr<Derived> d) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Derived> old;  // freed outside the lock
  // Declared outside the lock's scope like old, so these too are destroyed after the unlock;
  // freeing large entries would otherwise hold up every get.
  std::vector<std::shared_ptr<Derived>> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (now - it->second.used > kLastingIdle) {
        dropped.push_back(std::move(it->second.d));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    // Finds the entry or makes an empty one; the data it held is set aside so that the assignment
    // does not free it under the lock.
    Entry& e = entries_[key];
    old = std::move(e.d);
    e = Entry{stamp, std::move(d), now};
    while (entries_.size() > kMaxLasting) {
      auto lru = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->second.used < lru->second.used) lru = it;
      dropped.push_back(std::move(lru->second.d));
      entries_.erase(lru);
    }
  }
}

size_t EvalEnv::LastingCache::size() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

// Appends a form of v that no different value shares: the type, then either a fixed number of
// bytes or a length and what it counts. Without the lengths, ["ab", "c"] and ["a", "bc"] could not
// be told apart by their text. Int32 1 and double 1.0 differ by type. Numbers are in the machine's
// own byte order, so keys are not portable between machines.
void exact_key(std::string& key, const Value& v) {
  auto raw = [&](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
  auto text = [&](const std::string& s) {
    uint64_t n = s.size();
    raw(&n, sizeof n);
    key += s;
  };
  key += static_cast<char>(v.type());
  switch (v.type()) {
    case Value::Type::Null:
      break;
    case Value::Type::Bool:
      key += v.as_bool() ? '1' : '0';
      break;
    case Value::Type::Int32: {
      int32_t x = v.as_int32();
      raw(&x, sizeof x);
      break;
    }
    case Value::Type::Int64: {
      int64_t x = v.as_int64();
      raw(&x, sizeof x);
      break;
    }
    case Value::Type::Double: {
      double x = v.as_double();
      raw(&x, sizeof x);
      break;
    }
    case Value::Type::String:
      text(v.as_string());
      break;
    case Value::Type::ObjectId:
      raw(v.as_object_id().bytes.data(), 12);
      break;
    case Value::Type::DateTime: {
      int64_t x = v.as_datetime().ms;
      raw(&x, sizeof x);
      break;
    }
    case Value::Type::Array: {
      uint64_t n = v.as_array().size();
      raw(&n, sizeof n);
      for (auto& e : v.as_array()) exact_key(key, e);
      break;
    }
    case Value::Type::Document: {
      // Fields go in document order, so {a: 1, b: 2} and {b: 2, a: 1} give different keys.
      uint64_t n = v.as_document().size();
      raw(&n, sizeof n);
      for (auto& [k, e] : v.as_document()) {
        text(k);
        exact_key(key, e);
      }
      break;
    }
    case Value::Type::Opaque:
      key += static_cast<char>(v.as_opaque().type());
      text(v.as_opaque().raw());
      break;
  }
}

namespace {

// Matches the whole variable name: $$NOW and $$NOW.x count, $$NOWHERE does not.
bool names_clock(const std::string& s) {
  for (std::string_view n : {std::string_view("$$NOW"), std::string_view("$$CLUSTER_TIME")})
    if (s.compare(0, n.size(), n) == 0 && (s.size() == n.size() || s[n.size()] == '.')) return true;
  return false;
}

// What a part of a stage names: the clock; anything else an expression could read (a field path,
// another variable, a field by name, a document's metadata); random draws.
struct Names {
  bool clock = false, other = false, random = false;
};
// Adds to the flags and never clears them, so one Names can gather several values. Strings count
// wherever they stand, even inside a $literal, so it may report more than is really read.
void scan_names(const Value& v, Names& n) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (!s.empty() && s[0] == '$') (names_clock(s) ? n.clock : n.other) = true;
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) scan_names(e, n);
  } else if (v.is_document()) {
    for (const auto& [k, e] : v.as_document()) {
      if (k == "$rand" || k == "$sample") n.random = true;
      // These can take a plain name without '$', which the string test would miss.
      if (k == "$getField" || k == "$meta") n.other = true;
      scan_names(e, n);
    }
  }
}

// The outermost expressions holding the clock that read nothing else, each evaluated once now to
// be sure it is one (a stage's own document or an accumulator may parse as an expression and
// then fail; the search goes on inside it). False when a name of the clock is in none.
bool collect_clock(const Value& v, std::vector<Expression>& parts) {
  // {$subtract: ["$$NOW", "$ts"]} reads a field as well, so the search descends and collects only
  // "$$NOW"; an expression over the clock alone is collected whole. Taking the outermost matters:
  // one that rounds the clock to the day has the same value, and so the same key, all day.
  Names n;
  scan_names(v, n);
  if (!n.clock) return true;
  const bool operator_like =
      v.is_string() || (v.is_document() && v.as_document().size() == 1 && v.as_document().begin()->first[0] == '$');
  if (!n.other && operator_like) {
    try {
      Expression e(v);
      EvalEnv probe;
      probe.now = core::DateTime{
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()};
      Variables vars(&probe);
      (void)e.evaluate(Document(), vars);
      parts.push_back(std::move(e));
      return true;
    } catch (const Error&) {
    }
  }
  // A string has nothing inside it to search, so one that names the clock and was not collected
  // above makes the result false.
  bool all = !v.is_string();
  if (v.is_array()) {
    // The recursive call stands first so that && cannot skip it after an earlier false.
    for (const auto& e : v.as_array()) all = collect_clock(e, parts) && all;
  } else if (v.is_document()) {
    for (const auto& [k, e] : v.as_document()) all = collect_clock(e, parts) && all;
  }
  return all;
}

}  // namespace

ClockReads::ClockReads(const core::Array& stages) {
  Names n;
  for (const auto& st : stages) scan_names(st, n);
  random_ = n.random;
  // One stage whose use of the clock cannot be isolated clears keyed_, and key then gives nothing
  // for the whole pipeline.
  for (const auto& st : stages) keyed_ = collect_clock(st, parts_) && keyed_;
}

// Evaluates the collected expressions with the clock of env and joins their values, so equal keys
// mean that these expressions gave equal results. A missing value is written as 0, a present one
// as 1 and its exact key, which keeps the boundaries clear. A pipeline that does not name the
// clock gets an empty key, not nullopt.
std::optional<std::string> ClockReads::key(const EvalEnv& env) const {
  if (!keyed_) return std::nullopt;
  std::string key;
  for (const auto& e : parts_) {
    try {
      Variables vars(&env);
      std::optional<Value> v = e.evaluate(Document(), vars);
      key += v ? '1' : '0';
      if (v) exact_key(key, *v);
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  return key;
}

}  // namespace docstore::query
