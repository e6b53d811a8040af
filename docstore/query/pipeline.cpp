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

namespace docstore::query {

using core::Array;
using core::Document;
using core::Value;
using Docs = std::vector<Document>;

namespace detail {
struct Stage {
  virtual ~Stage() = default;
  virtual void run(Docs& docs, const EvalEnv& env) const = 0;
  virtual void names(std::vector<std::string>&) const {}
  // The stage lists nested in this stage ($lookup, $facet, $unionWith).
  virtual void nested(std::vector<const std::vector<std::shared_ptr<const Stage>>*>&) const {}
};
}  // namespace detail

using detail::Stage;
using StagePtr = std::shared_ptr<const Stage>;

namespace {

[[noreturn]] void fail(int code, const std::string& msg) { throw Error(code, msg); }

const Document& need_doc(const Value& v, const std::string& stage) {
  if (!v.is_document()) fail(codes::FailedToParse, "the " + stage + " stage specification must be an object");
  return v.as_document();
}

// ---- $match ------------------------------------------------------------------------------------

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

// ---- $addFields / $set ----------------------------------------------------------------------------

struct FieldTree {
  std::vector<std::string> keys;
  std::vector<FieldTree> kids;  // Tree nodes
  std::vector<Expression> exprs;
  std::vector<bool> is_leaf;
  std::vector<size_t> slot;  // leaf: index of its value in evaluation order
};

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

void build_tree(FieldTree& t, const std::string& key, const Value& v) {
  size_t dot = key.find('.');
  std::string head = key.substr(0, dot);
  if (head.empty()) fail(40352, "FieldPath cannot be constructed with empty string");
  if (head[0] == '$') fail(16410, "FieldPath field names may not start with '$'");
  size_t i = 0;
  for (; i < t.keys.size(); ++i)
    if (t.keys[i] == head) break;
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
      auto& v = vals[t.slot[i]];
      if (!v) target.erase(t.keys[i]);
      else if (Value* cur = target.get(t.keys[i])) *cur = once ? std::move(*v) : *v;
      else target.append(t.keys[i], once ? std::move(*v) : *v);
    } else {
      Value* cur = target.get(t.keys[i]);
      if (!cur) {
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
    if (f.keep.empty() && f.computed.empty()) return std::nullopt;
    return f;
  }

  // False (doc unchanged) when the document needs the general path: an _id kept by default that
  // is not its first field.
  bool apply(Document& doc, const EvalEnv& env) const {
    if (id_default && doc.contains("_id") && doc.begin()->first != "_id") return false;
    std::vector<std::optional<Value>> vals;
    if (!computed.empty()) {
      Variables vars(&env);
      vals.reserve(computed.size());
      for (const auto& [name, e] : computed) vals.push_back(e.evaluate(doc, vars));
    }
    auto kept = [&](const std::string& k, bool first) {
      if (k == "_id" && id_default) return first;
      for (const auto& x : keep)
        if (x == k) return true;
      return false;
    };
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

// ---- $group ------------------------------------------------------------------------------------------

enum class AccKind { Sum, Avg, First, Last, Max, Min, Push, AddToSet, Count, MergeObjects, StdDevPop, StdDevSamp };

struct AccSpec {
  std::string name;
  AccKind kind;
  Expression expr;
};

struct AccState {
  // $sum / $avg
  int kind = 0;
  int64_t i = 0;
  double d = 0;
  int64_t n = 0;
  double m2 = 0, mean = 0;
  bool set = false;
  Value v;  // $first $last $max $min $mergeObjects
  Array arr;
  std::unordered_set<std::string> seen;
};

void sum_add(AccState& s, const Value& x) {
  double xv = is_decimal128(x) ? decimal128_to_double(x) : x.number();
  if (x.is_double() || is_decimal128(x) || s.kind == 2) {
    if (s.kind < 2) s.d = static_cast<double>(s.i);
    s.kind = 2;
    s.d += xv;
    return;
  }
  if (x.is_int64() && s.kind == 0) s.kind = 1;
  int64_t r;
  if (__builtin_add_overflow(s.i, as_int(x), &r)) {
    s.d = static_cast<double>(s.i) + static_cast<double>(as_int(x));
    s.kind = 2;
    return;
  }
  s.i = r;
  if (s.kind == 0 && (r < INT32_MIN || r > INT32_MAX)) s.kind = 1;
}

Value sum_result(const AccState& s) {
  if (s.kind == 2) return Value(s.d);
  if (s.kind == 1) return Value(s.i);
  return Value(static_cast<int32_t>(s.i));
}

void acc_add(const AccSpec& a, AccState& s, const Value* x) {
  switch (a.kind) {
    case AccKind::Sum:
    case AccKind::Avg:
      if (x && (x->is_number() || is_decimal128(*x))) {
        sum_add(s, *x);
        ++s.n;
      }
      return;
    case AccKind::Count: sum_add(s, Value(int32_t{1})); return;
    case AccKind::First:
      if (!s.set) {
        s.v = x ? *x : Value(nullptr);
        s.set = true;
      }
      return;
    case AccKind::Last:
      s.v = x ? *x : Value(nullptr);
      s.set = true;
      return;
    case AccKind::Max:
    case AccKind::Min:
      if (!x || x->is_null() || is_undefined(*x)) return;
      if (!s.set || (a.kind == AccKind::Max ? compare_values(*x, s.v) > 0 : compare_values(*x, s.v) < 0)) {
        s.v = *x;
        s.set = true;
      }
      return;
    case AccKind::Push:
      if (x) s.arr.push_back(*x);
      return;
    case AccKind::AddToSet:
      if (x && s.seen.insert(value_key(*x)).second) s.arr.push_back(*x);
      return;
    case AccKind::MergeObjects:
      if (!x || x->is_null()) return;
      if (!x->is_document()) fail(40400, "$mergeObjects requires object inputs");
      if (!s.set) {
        s.v = Value(Document{});
        s.set = true;
      }
      for (auto& [k, v] : x->as_document()) s.v.as_document().set(k, v);
      return;
    case AccKind::StdDevPop:
    case AccKind::StdDevSamp:
      if (x && x->is_number()) {
        double v = x->number();
        ++s.n;
        double delta = v - s.mean;
        s.mean += delta / static_cast<double>(s.n);
        s.m2 += delta * (v - s.mean);
      }
      return;
  }
}

// The accumulator's value, taken from s (left unspecified).
Value acc_result(const AccSpec& a, AccState& s) {
  switch (a.kind) {
    case AccKind::Sum:
    case AccKind::Count: return sum_result(s);
    case AccKind::Avg:
      if (!s.n) return Value(nullptr);
      return Value((s.kind == 2 ? s.d : static_cast<double>(s.i)) / static_cast<double>(s.n));
    case AccKind::First:
    case AccKind::Last:
    case AccKind::Max:
    case AccKind::Min:
    case AccKind::MergeObjects:
      return s.set ? std::move(s.v) : (a.kind == AccKind::MergeObjects ? Value(Document{}) : Value(nullptr));
    case AccKind::Push:
    case AccKind::AddToSet: return Value(std::move(s.arr));
    case AccKind::StdDevPop: return s.n ? Value(std::sqrt(s.m2 / static_cast<double>(s.n))) : Value(nullptr);
    case AccKind::StdDevSamp: return s.n > 1 ? Value(std::sqrt(s.m2 / static_cast<double>(s.n - 1))) : Value(nullptr);
  }
  return Value(nullptr);
}

AccKind acc_kind(const std::string& op) {
  static const std::pair<const char*, AccKind> t[] = {
      {"$sum", AccKind::Sum},           {"$avg", AccKind::Avg},           {"$first", AccKind::First},
      {"$last", AccKind::Last},         {"$max", AccKind::Max},           {"$min", AccKind::Min},
      {"$push", AccKind::Push},         {"$addToSet", AccKind::AddToSet}, {"$count", AccKind::Count},
      {"$mergeObjects", AccKind::MergeObjects}, {"$stdDevPop", AccKind::StdDevPop}, {"$stdDevSamp", AccKind::StdDevSamp}};
  for (auto& [n, k] : t)
    if (op == n) return k;
  fail(15952, "unknown group operator '" + op + "'");
}

struct GroupStage : Stage {
  Expression id;
  std::vector<AccSpec> accs;
  explicit GroupStage(const Document& desc) {
    const Value* idv = desc.get("_id");
    if (!idv) fail(15955, "a group specification must include an _id");
    id = Expression(*idv);
    for (auto& [k, v] : desc) {
      if (k == "_id") continue;
      if (k.find('.') != std::string::npos) fail(40235, "The field name '" + k + "' cannot contain '.'");
      if (!v.is_document() || v.as_document().size() != 1)
        fail(40234, "The field '" + k + "' must be an accumulator object");
      auto& [op, arg] = *v.as_document().begin();
      AccKind kind = acc_kind(op);
      if (kind == AccKind::Count) {
        if (!arg.is_document() || !arg.as_document().empty()) fail(codes::FailedToParse, "$count takes no arguments, i.e. $count:{}");
        accs.push_back({k, kind, Expression(Value(int32_t{1}))});
      } else {
        accs.push_back({k, kind, Expression(arg)});
      }
    }
  }
  static constexpr size_t kGroupChunk = 16384;
  // Accumulators whose result does not depend on how a run of documents is split ($sum and
  // $avg of doubles round differently when added in another order).
  bool mergeable() const {
    for (auto& a : accs)
      if (a.kind != AccKind::First && a.kind != AccKind::Last && a.kind != AccKind::Max && a.kind != AccKind::Min &&
          a.kind != AccKind::Push && a.kind != AccKind::AddToSet && a.kind != AccKind::MergeObjects)
        return false;
    return true;
  }
  // Folds the state of a later run of documents (l) into that of the earlier ones (g).
  static void merge_state(const AccSpec& a, AccState& g, AccState& l) {
    switch (a.kind) {
      case AccKind::First:
        if (!g.set && l.set) {
          g.v = std::move(l.v);
          g.set = true;
        }
        return;
      case AccKind::Last:
        if (l.set) {
          g.v = std::move(l.v);
          g.set = true;
        }
        return;
      case AccKind::Max:
      case AccKind::Min:
        if (l.set && (!g.set || (a.kind == AccKind::Max ? compare_values(l.v, g.v) > 0 : compare_values(l.v, g.v) < 0))) {
          g.v = std::move(l.v);
          g.set = true;
        }
        return;
      case AccKind::Push:
        g.arr.reserve(g.arr.size() + l.arr.size());
        for (auto& x : l.arr) g.arr.push_back(std::move(x));
        return;
      case AccKind::AddToSet:
        for (auto& x : l.arr)
          if (g.seen.insert(value_key(x)).second) g.arr.push_back(std::move(x));
        return;
      case AccKind::MergeObjects:
        if (!l.set) return;
        if (!g.set) {
          g.v = std::move(l.v);
          g.set = true;
          return;
        }
        for (auto& [k, v] : l.v.as_document()) g.v.as_document().set(k, std::move(v));
        return;
      default: return;
    }
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    static const Value null_key;
    // The key of every document, computed in parallel chunks when that is costly: the key
    // value in place (or computed) and its canonical bytes.
    size_t n = docs.size();
    std::vector<const Value*> key_at(n);
    std::vector<std::optional<Value>> key_owned(n);
    std::vector<std::string> key_bytes(n);
    // same_as_before[i]: document i has the key of document i - 1 (runs of equal keys, as in
    // sorted input): nothing of its key is kept. Never set on the first document of a run that
    // is grouped apart (a multiple of kGroupChunk).
    std::vector<char> same_as_before(n, 0);
    adaptive_for(n, [&](size_t b, size_t e) {
      env.check_deadline();
      DeadlineTicker t(&env);
      Variables kvars(&env);
      std::string bytes;
      const std::string* before = nullptr;
      for (size_t i = b; i < e; ++i) {
        t.tick();
        const Value* k = id.evaluate_ref(docs[i], kvars, key_owned[i]);
        if (!(key_owned[i] && k == &*key_owned[i])) key_owned[i].reset();
        bytes.clear();
        append_value_key(bytes, k ? *k : null_key);
        if (before && i % kGroupChunk != 0 && bytes == *before) {
          same_as_before[i] = 1;
          key_owned[i].reset();
          continue;
        }
        key_at[i] = k ? k : &null_key;
        key_bytes[i] = bytes;
        before = &key_bytes[i];
      }
    });
    // The groups of a run of documents, in order of first appearance.
    struct Groups {
      std::unordered_map<std::string, size_t> index;
      std::vector<Value> keys;
      std::vector<std::string> key_bytes;
      std::vector<std::vector<AccState>> states;
    };
    auto accumulate = [&](size_t b, size_t e, Groups& gs, bool keep_bytes) {
      Variables vars(&env);
      DeadlineTicker ticker(&env);
      env.check_deadline();
      std::optional<Value> tmp;
      std::string last_kk;
      size_t last_g = SIZE_MAX;
      for (size_t di = b; di < e; ++di) {
        ticker.tick();
        const Document& d = docs[di];
        size_t g;
        if (same_as_before[di]) {
          g = last_g;  // sorted or clustered input: the same group as the document before
        } else if (last_g != SIZE_MAX && key_bytes[di] == last_kk) {
          g = last_g;
        } else {
          std::string& kk = key_bytes[di];
          const Value& key = *key_at[di];
          auto it = gs.index.find(kk);
          if (it == gs.index.end()) {
            g = gs.keys.size();
            gs.index.emplace(kk, g);
            gs.keys.push_back(key_owned[di] ? std::move(*key_owned[di]) : key);
            if (keep_bytes) gs.key_bytes.push_back(kk);
            gs.states.emplace_back(accs.size());
          } else {
            g = it->second;
          }
          last_g = g;
          last_kk = std::move(kk);
        }
        for (size_t a = 0; a < accs.size(); ++a) {
          if (accs[a].kind == AccKind::First && gs.states[g][a].set) continue;
          acc_add(accs[a], gs.states[g][a], accs[a].expr.evaluate_ref(d, vars, tmp));
        }
      }
    };
    Groups all;
    if (n >= 2 * kGroupChunk && parallel_helpers() > 0 && mergeable()) {
      // Runs of documents grouped in parallel, then merged in input order: every group, its
      // key and its values come out as from one pass.
      size_t chunks = (n + kGroupChunk - 1) / kGroupChunk;
      std::vector<Groups> part(chunks);
      parallel_for(chunks, 1, [&](size_t b, size_t e) {
        for (size_t c = b; c < e; ++c) accumulate(c * kGroupChunk, std::min(n, (c + 1) * kGroupChunk), part[c], true);
      });
      for (auto& p : part) {
        for (size_t lg = 0; lg < p.keys.size(); ++lg) {
          auto [it, fresh] = all.index.try_emplace(std::move(p.key_bytes[lg]), all.keys.size());
          if (fresh) {
            all.keys.push_back(std::move(p.keys[lg]));
            all.states.push_back(std::move(p.states[lg]));
          } else {
            for (size_t a = 0; a < accs.size(); ++a) merge_state(accs[a], all.states[it->second][a], p.states[lg][a]);
          }
        }
      }
    } else {
      accumulate(0, n, all, false);
    }
    auto& keys = all.keys;
    auto& states = all.states;
    Docs out;
    out.reserve(keys.size());
    for (size_t g = 0; g < keys.size(); ++g) {
      Document r;
      r.append("_id", std::move(keys[g]));
      for (size_t a = 0; a < accs.size(); ++a) r.append(accs[a].name, acc_result(accs[a], states[g][a]));
      out.push_back(std::move(r));
    }
    // Freeing many input documents costs as much as a step of its own: in parallel too.
    if (n > 4096) {
      parallel_for(n, 4096, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          docs[i] = Document();
          std::string().swap(key_bytes[i]);
          key_owned[i].reset();
        }
      });
    }
    docs = std::move(out);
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
    if (env.deadline) desc.sort(docs, limit, [&] { env.check_deadline(); });
    else desc.sort(docs, limit);
  }
};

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
    if (static_cast<size_t>(n) < docs.size()) docs.resize(static_cast<size_t>(n));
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

// ---- $unwind ---------------------------------------------------------------------------------------

void set_path(Document& d, const std::vector<std::string>& path, size_t i, Value v) {
  if (i + 1 == path.size()) {
    d.set(path[i], std::move(v));
    return;
  }
  Value* c = d.get(path[i]);
  if (!c || !c->is_document()) {
    d.set(path[i], Value(Document{}));
    c = d.get(path[i]);
  }
  set_path(c->as_document(), path, i + 1, std::move(v));
}

void erase_path(Document& d, const std::vector<std::string>& path, size_t i) {
  if (i + 1 == path.size()) {
    d.erase(path[i]);
    return;
  }
  Value* c = d.get(path[i]);
  if (c && c->is_document()) erase_path(c->as_document(), path, i + 1);
}

const Value* doc_get_path(const Document& d, const std::vector<std::string>& path) {
  const Document* cur = &d;
  for (size_t i = 0; i < path.size(); ++i) {
    const Value* v = cur->get(path[i]);
    if (!v) return nullptr;
    if (i + 1 == path.size()) return v;
    if (!v->is_document()) return nullptr;
    cur = &v->as_document();
  }
  return nullptr;
}

// For writing: each sub-document on the way that other values share is copied first, so the
// write reaches this document only.
Value* doc_get_path(Document& d, const std::vector<std::string>& path) {
  Document* cur = &d;
  for (size_t i = 0; i < path.size(); ++i) {
    Value* v = cur->get(path[i]);
    if (!v) return nullptr;
    if (i + 1 == path.size()) return v;
    if (!v->is_document()) return nullptr;
    cur = &v->as_document();
  }
  return nullptr;
}

std::vector<std::string> field_path_arg(const Value& v, const std::string& stage) {
  if (!v.is_string() || v.as_string().size() < 2 || v.as_string()[0] != '$')
    fail(28818, stage + " path must be specified as a string prefixed with '$'");
  return split_path(v.as_string().substr(1));
}

struct UnwindStage : Stage {
  std::vector<std::string> path;
  std::vector<std::string> index_path;
  bool preserve = false;
  explicit UnwindStage(const Value& v) {
    if (v.is_string()) {
      path = field_path_arg(v, "$unwind");
      return;
    }
    if (!v.is_document()) fail(15981, "expected either a string or an object as specification for $unwind stage");
    for (auto& [k, x] : v.as_document()) {
      if (k == "path") {
        path = field_path_arg(x, "$unwind");
      } else if (k == "preserveNullAndEmptyArrays") {
        if (!x.is_bool()) fail(28809, "expected a boolean for the preserveNullAndEmptyArrays option to $unwind stage");
        preserve = x.as_bool();
      } else if (k == "includeArrayIndex") {
        if (!x.is_string() || x.as_string().empty() || x.as_string()[0] == '$')
          fail(28810, "expected a non-empty string for the includeArrayIndex option to $unwind stage");
        index_path = split_path(x.as_string());
      } else {
        fail(28811, "unrecognized option to $unwind stage: " + k);
      }
    }
    if (path.empty()) fail(28812, "no path specified to $unwind stage");
  }
  // First where each document's outputs go, then the outputs built on helper threads, a
  // document at a time: the array leaves its document (so that the copies do not each carry
  // it) and each element goes into a copy of the document, the last one into the document.
  void run(Docs& docs, const EvalEnv& env) const override {
    enum : char { kDrop, kAsIs, kEmpty, kElements };
    std::vector<char> kind(docs.size(), kDrop);
    std::vector<size_t> at(docs.size() + 1, 0);  // first output of each document
    DeadlineTicker ticker(&env);
    for (size_t k = 0; k < docs.size(); ++k) {
      ticker.tick();
      const Value* v = doc_get_path(std::as_const(docs[k]), path);
      size_t n = 0;
      if (v && v->is_array()) {
        if (!v->as_array().empty()) {
          kind[k] = kElements;
          n = v->as_array().size();
        } else if (preserve) {
          kind[k] = kEmpty;
          n = 1;
        }
      } else if (preserve || (v && !v->is_null() && !is_undefined(*v))) {
        kind[k] = kAsIs;
        n = 1;
      }
      at[k + 1] = at[k] + n;
    }
    Docs out(at.back());
    adaptive_for(docs.size(), [&](size_t b, size_t e) {
      env.check_deadline();
      DeadlineTicker t(&env);
      for (size_t k = b; k < e; ++k) {
        Document& d = docs[k];
        if (kind[k] == kAsIs || kind[k] == kEmpty) {
          if (kind[k] == kEmpty) erase_path(d, path, 0);
          if (!index_path.empty()) set_path(d, index_path, 0, Value(nullptr));
          out[at[k]] = std::move(d);
        } else if (kind[k] == kElements) {
          Array elems = std::move(doc_get_path(d, path)->as_array());
          for (size_t i = 0; i < elems.size(); ++i) {
            t.tick();
            Document c = i + 1 == elems.size() ? std::move(d) : d;
            set_path(c, path, 0, std::move(elems[i]));
            if (!index_path.empty()) set_path(c, index_path, 0, Value(static_cast<int64_t>(i)));
            out[at[k] + i] = std::move(c);
          }
        }
      }
    });
    docs = std::move(out);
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
                        (r ? core::to_relaxed_json(Document{{"v", *r}}) : "MISSING") +
                        ". Type of resulting value: '" + (r ? r->type_name() : "missing") + "'.");
      // The row lets go of its own share of the new root first ("$field"): then that document
      // is usually held by r alone and is moved out, not copied.
      d = Document();
      d = std::move(r->as_document());
    }
  }
};

// ---- $lookup ---------------------------------------------------------------------------------------

// One read of db.coll per pipeline run (the run's snapshot does not change under it).
std::shared_ptr<const Docs> read_foreign(const EvalEnv& env, const std::string& db, const std::string& coll) {
  static const auto empty = std::make_shared<const Docs>();
  if (!env.read) return empty;
  if (!env.read_cache) return std::make_shared<const Docs>(env.read(db, coll));
  auto key = std::make_pair(db, coll);
  auto it = env.read_cache->find(key);
  if (it != env.read_cache->end()) return it->second;
  auto docs = std::make_shared<const Docs>(env.read(db, coll));
  env.read_cache->emplace(std::move(key), docs);
  return docs;
}

std::vector<StagePtr> parse_stages(const Array& stages);
void run_stages(const std::vector<StagePtr>& stages, Docs& docs, const EvalEnv& env);
void stage_names(const std::vector<StagePtr>& stages, std::vector<std::string>& out);


// ---- what a sub-pipeline reads ----------------------------------------------------------------

// How many top-level fields the stages may add to a document before one builds new documents
// (at most 16): a copy made with that much room is not moved again as they are added.
size_t fields_added(const Array& stages) {
  size_t n = 0;
  for (const Value& st : stages) {
    if (!st.is_document() || st.as_document().size() != 1) break;
    const auto& [name, arg] = *st.as_document().begin();
    if ((name == "$addFields" || name == "$set") && arg.is_document()) n += arg.as_document().size();
    else if (name == "$lookup" || name == "$unwind") n += 1;
    else if (name != "$match" && name != "$sort" && name != "$skip" && name != "$limit" && name != "$unset") break;
  }
  return std::min<size_t>(n, 16);
}

Document copy_with_room(const Document& d, size_t room) {
  if (room == 0) return d;
  Document c;
  c.reserve(d.size() + room);
  for (const auto& [k, v] : d) c.append(k, v);
  return c;
}

// The top-level fields of its input documents a pipeline can observe, gathered generously
// (every "$name" text, every field a stage names); `all` once it may see any other field.
struct FieldsRead {
  std::vector<std::string> fields;
  bool all = false;

  void add(std::string_view path) {
    std::string top(path.substr(0, path.find('.')));
    if (std::find(fields.begin(), fields.end(), top) == fields.end()) fields.push_back(std::move(top));
  }
  // An expression (or any part of a stage's arguments holding expressions).
  void expr(const Value& v) {
    if (all) return;
    if (v.is_string()) {
      const std::string& t = v.as_string();
      if (t.rfind("$$", 0) == 0) {
        // The whole document, or a variable that may have been bound to it.
        if (t.rfind("$$ROOT", 0) == 0 || t.rfind("$$CURRENT", 0) == 0) all = true;
      } else if (t.size() > 1 && t[0] == '$') {
        add(std::string_view(t).substr(1));
      } else if (t == "CURRENT" || t == "ROOT") {
        all = true;  // $map/$filter `as` naming CURRENT
      }
    } else if (v.is_array()) {
      for (const Value& e : v.as_array()) expr(e);
    } else if (v.is_document()) {
      for (const auto& [k, e] : v.as_document()) {
        // Operators that read the current document without naming a field, and $let rebinding it.
        if (k == "$getField" || k == "$setField" || k == "$unsetField" || k == "$function" || k == "$accumulator" ||
            k == "CURRENT" || k == "ROOT")
          all = true;
        expr(e);
      }
    }
  }
  // A query filter: its field names, and the expressions of $expr.
  void filter(const Document& f) {
    for (const auto& [k, v] : f) {
      if (all) return;
      if (k == "$expr") {
        expr(v);
      } else if (k == "$and" || k == "$or" || k == "$nor") {
        if (!v.is_array()) {
          all = true;
          return;
        }
        for (const Value& e : v.as_array()) {
          if (!e.is_document()) {
            all = true;
            return;
          }
          filter(e.as_document());
        }
      } else if (k == "$comment") {
      } else if (!k.empty() && k[0] == '$') {
        all = true;  // $where, $text, $jsonSchema ...
      } else {
        add(k);
      }
    }
  }
  // A $project document that keeps the rest of the document ({a: 0, "b.c": false}).
  static bool excludes(const Document& desc) {
    for (const auto& [k, v] : desc) {
      if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$') {
        if (!excludes(v.as_document())) return false;
      } else if (!((v.is_bool() && !v.as_bool()) || (v.is_number() && v.number() == 0))) {
        return false;
      }
    }
    return true;
  }

  // Over a whole pipeline: nullopt when it may observe fields beyond those listed (it outputs
  // whole documents, reads $$ROOT, or holds a stage not looked into).
  static std::optional<std::vector<std::string>> of(const Array& stages) {
    FieldsRead r;
    for (const Value& st : stages) {
      if (!st.is_document() || st.as_document().size() != 1) return std::nullopt;
      const auto& [name, arg] = *st.as_document().begin();
      bool ends = false;  // later stages see only what this one builds
      if (name == "$match") {
        if (!arg.is_document()) return std::nullopt;
        r.filter(arg.as_document());
      } else if (name == "$addFields" || name == "$set") {
        if (!arg.is_document()) return std::nullopt;
        for (const auto& [k, v] : arg.as_document()) {
          r.add(k);  // where an existing field stands decides where it stays
          r.expr(v);
        }
      } else if (name == "$project") {
        if (!arg.is_document()) return std::nullopt;
        r.add("_id");
        for (const auto& [k, v] : arg.as_document()) {
          r.add(k);
          r.expr(v);
        }
        ends = !excludes(arg.as_document());
      } else if (name == "$unset") {
        r.expr(arg);
        if (arg.is_string()) r.add(arg.as_string());
        if (arg.is_array())
          for (const Value& e : arg.as_array())
            if (e.is_string()) r.add(e.as_string());
      } else if (name == "$group" || name == "$sortByCount" || name == "$bucket" || name == "$replaceRoot" ||
                 name == "$replaceWith") {
        r.expr(arg);
        ends = true;
      } else if (name == "$count") {
        ends = true;
      } else if (name == "$sort") {
        if (!arg.is_document()) return std::nullopt;
        for (const auto& [k, v] : arg.as_document()) r.add(k);
      } else if (name == "$skip" || name == "$limit") {
      } else if (name == "$unwind") {
        if (arg.is_string()) {
          r.expr(arg);
        } else if (arg.is_document()) {
          for (const auto& [k, v] : arg.as_document()) {
            if (k == "path") r.expr(v);
            if (k == "includeArrayIndex" && v.is_string()) r.add(v.as_string());
          }
        } else {
          return std::nullopt;
        }
      } else if (name == "$lookup") {
        // Its own pipeline reads other documents; this one gives it localField and `let`.
        if (!arg.is_document()) return std::nullopt;
        for (const auto& [k, v] : arg.as_document()) {
          if ((k == "localField" || k == "as") && v.is_string()) r.add(v.as_string());
          if (k == "let") r.expr(v);
        }
      } else {
        return std::nullopt;
      }
      if (r.all) return std::nullopt;
      if (ends) return r.fields;
    }
    return std::nullopt;  // whole documents come out
  }
};

struct LookupStage : Stage {
  std::string from_db, from;
  std::string as;
  std::vector<std::string> as_path;
  bool equality = false;
  std::vector<std::string> local, foreign;
  std::vector<std::pair<std::string, Expression>> let;
  std::vector<StagePtr> pipeline;
  bool has_pipeline = false;
  const MatchStage* head = nullptr;
  size_t prefix_len = 0;  // leading sub-pipeline stages that read no variable of the lookup
  // One conjunct of a sub-pipeline's $match {$expr: {$and: [...]}} as the join planner sees it.
  struct Side {
    enum Kind { Field, Var, Const, Other } kind = Other;
    std::vector<std::string> path;  // Field: the foreign document's field
    std::string var;                // Var: a variable of this lookup's `let`
    std::string key;                // Const: value_key of the constant
  };
  struct Term {
    enum Kind { Eq, In, Other } kind = Other;
    Side a, b;  // Eq: a is the Field when one side is; In: the value sought, then the array
    // Evaluating the term raises no error on a document where every need_array path is an
    // array (comparisons, $and/$or/$not, $in over a literal list or a field, constants, fields
    // and the lookup's own variables never fail; anything else might).
    bool safe = false;
    std::vector<std::vector<std::string>> need_array;
  };
  // A hash join for the $match at `at` (the sub-pipeline's first stage, or the first after its
  // variable-free prefix). A document left out by the join or by a key test is one for which the
  // $and is false without any error: every term before the one that is false is safe on it.
  // Documents that are not known safe ("risky": a need_array path that is no array) are always
  // handed to the $match itself, in natural order with the candidates, so that results, their
  // order and the first error raised are those of a plain run.
  struct JoinPlan {
    size_t at = 0;
    const MatchStage* match = nullptr;
    std::vector<Term> terms;
    size_t key = 0;             // the join term: Field = Var ($eq) or Var in Field ($in)
    size_t safe = 0;            // terms [0, safe) are safe
    std::vector<size_t> tests;  // other Eq terms of a Field against a Var or a Const, within [0, safe)
    bool decided = false;       // the join term and the tests are the whole $match
    bool count_only = false;    // decided, and the sub-pipeline then only counts
    std::vector<std::vector<std::string>> need_array;  // of terms [0, safe)
    // The sub-pipeline going on with an $addFields A that reads no variable and a $match M2:
    // a joined document on which M2's leading equalities fail after A is left out before it is
    // parsed. A and the tests run once per document and command on a partial document holding
    // only the fields they read; one on which A fails, or an $in field of M2 is no array, is
    // always kept (the plain stages then meet the same error in the same order).
    struct Later {
      std::vector<std::pair<std::string, Expression>> set;  // A, top-level fields
      std::vector<char> fixed;  // per field of A: it reads no field (the same for every document)
      std::vector<std::string> fields;                      // what the partial document holds
      std::vector<Term> terms;                              // M2's
      std::vector<size_t> tests;  // Eq terms within M2's safe prefix: a Field against a Var, Const or Field
      std::vector<std::vector<std::string>> need_array;     // of M2's safe prefix
      size_t slots = 0;                                     // keys kept per document
      std::string id;  // what the keys depend on: lookups with the same A and tests share them
      // A's fields that read a document depend on nothing else (no clock, no randomness), so
      // the keys can outlast the command, keyed also by the values of the fixed fields.
      bool lasting = false;
    };
    std::optional<Later> later;
  };
  std::optional<JoinPlan> plan;
  Array stages_spec;  // the sub-pipeline as written, while it is planned
  // Whether the sub-pipeline's result depends on nothing but the lookup's variables (and the
  // command's): then input documents with the same variable values share one result.
  bool memoizable = false;
  // The only top-level fields of the foreign documents the sub-pipeline can observe (nullopt:
  // any of them), so that a stored document joined needs only those parsed. Widened, once the
  // whole pipeline is parsed, to what every lookup of the same collection reads, so that each
  // document is parsed once for all of them.
  mutable std::optional<std::vector<std::string>> reads;
  size_t room = 0;  // fields the sub-pipeline may add to a foreign document (fields_added)

  // Whether the canonical JSON of stages or expressions reads the clock or draws random numbers
  // (what they give can then differ between commands on the same documents).
  static bool varies(const std::string& text) {
    for (const char* varying : {"$$NOW", "$$CLUSTER_TIME", "\"$rand\"", "\"$sample\""})
      if (text.find(varying) != std::string::npos) return true;
    return false;
  }
  static bool system_variable(const std::string& name) {
    return name == "NOW" || name == "ROOT" || name == "CURRENT" || name == "REMOVE";
  }
  bool own_variable(const std::string& name) const {
    for (auto& [n, e] : let)
      if (n == name) return true;
    return false;
  }
  static std::string variable_name(const std::string& s) {  // "$$name.x" -> "name"
    size_t dot = s.find('.');
    return s.substr(2, dot == std::string::npos ? std::string::npos : dot - 2);
  }

  // Whether a stage may read a variable that is not bound inside it (conservatively: any
  // "$$name" text that no enclosing $lookup `let`, $let, $map/$filter `as` or $reduce binds).
  static bool reads_outer(const Value& v, std::vector<std::string>& bound) {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (s.rfind("$$", 0) != 0) return false;
      std::string name = variable_name(s);
      return !system_variable(name) && std::find(bound.begin(), bound.end(), name) == bound.end();
    }
    if (v.is_array()) {
      for (auto& e : v.as_array())
        if (reads_outer(e, bound)) return true;
      return false;
    }
    if (!v.is_document()) return false;
    // Reads the listed members with `names` bound, the others without.
    auto scoped = [&](const Document& d, std::vector<std::string> names, std::initializer_list<const char*> inner) {
      // (Named members, not structured bindings: clang 14 cannot capture those in the lambdas.)
      for (const auto& kv : d) {
        const std::string& k = kv.first;
        bool in = std::find_if(inner.begin(), inner.end(), [&](const char* x) { return k == x; }) != inner.end();
        if (!in && reads_outer(kv.second, bound)) return true;
      }
      const size_t n = bound.size();
      bound.insert(bound.end(), names.begin(), names.end());
      bool r = false;
      for (const auto& kv : d) {
        const std::string& k = kv.first;
        if (std::find_if(inner.begin(), inner.end(), [&](const char* x) { return k == x; }) != inner.end())
          r = r || reads_outer(kv.second, bound);
      }
      bound.resize(n);
      return r;
    };
    for (auto& [k, e] : v.as_document()) {
      if (e.is_document() && (k == "$lookup" || k == "$map" || k == "$filter" || k == "$let" || k == "$reduce")) {
        const Document& d = e.as_document();
        std::vector<std::string> names;
        if (k == "$lookup") {
          const Value* l = d.get("let");
          if (l && !l->is_document()) return true;
          if (l)
            for (auto& [n, x] : l->as_document()) {
              if (reads_outer(x, bound)) return true;
              names.push_back(n);
            }
          // `as` and `from` name fields and collections here, not variables.
          if (const Value* sub = d.get("pipeline"); sub && scoped(Document{{"pipeline", *sub}}, names, {"pipeline"})) return true;
          continue;
        }
        if (k == "$let") {
          const Value* l = d.get("vars");
          if (!l || !l->is_document()) return true;
          for (auto& [n, x] : l->as_document()) {
            if (reads_outer(x, bound)) return true;
            names.push_back(n);
          }
          if (const Value* in = d.get("in"); in && scoped(Document{{"in", *in}}, names, {"in"})) return true;
          continue;
        }
        if (k == "$reduce") {
          if (scoped(d, {"value", "this"}, {"in"})) return true;
          continue;
        }
        const Value* as = d.get("as");
        if (as && !as->is_string()) return true;
        if (scoped(d, {as ? as->as_string() : std::string("this")}, {"cond", "in", "as"})) return true;
        continue;
      }
      if (k == "let" || k == "as" || k == "vars") return true;  // another scope: be safe
      if (reads_outer(e, bound)) return true;
    }
    return false;
  }
  static bool reads_variables(const Value& stage) {
    std::vector<std::string> bound;
    return reads_outer(stage, bound);
  }

  Side side_of(const Value& x) const {
    Side s;
    if (x.is_string()) {
      const std::string& t = x.as_string();
      if (t.rfind("$$", 0) == 0) {
        if (t.size() > 2 && t.find('.') == std::string::npos && own_variable(t.substr(2))) {
          s.kind = Side::Var;
          s.var = t.substr(2);
        }
      } else if (t.size() > 1 && t[0] == '$') {
        s.kind = Side::Field;
        s.path = split_path(t.substr(1));
      } else if (t.empty() || t[0] != '$') {
        s.kind = Side::Const;
        s.key = value_key(x);
      }
    } else if (x.is_document()) {
      if (x.as_document().size() == 1 && x.as_document().begin()->first == "$literal") {
        s.kind = Side::Const;
        s.key = value_key(x.as_document().begin()->second);
      }
    } else if (!x.is_array()) {
      s.kind = Side::Const;
      s.key = value_key(x);
    }
    return s;
  }

  bool safe_expr(const Value& e, std::vector<std::vector<std::string>>& need_array) const {
    std::vector<std::string> own;
    for (auto& [n, x] : let) own.push_back(n);
    return safe_in(e, need_array, own);
  }
  // The same with the lookup's own variables named. Also date texts of a constant format from a date, $$NOW, or a $dateFromString
  // with both onError and onNull.
  static bool safe_in(const Value& e, std::vector<std::vector<std::string>>& need_array, const std::vector<std::string>& own) {
    auto safe = [&](const Value& x) { return safe_in(x, need_array, own); };
    if (e.is_string()) {
      const std::string& t = e.as_string();
      if (t.rfind("$$", 0) == 0)
        return system_variable(variable_name(t)) || std::find(own.begin(), own.end(), variable_name(t)) != own.end();
      return true;  // a field path or a text
    }
    if (e.is_array()) {
      for (auto& x : e.as_array())
        if (!safe(x)) return false;
      return true;
    }
    if (!e.is_document()) return true;
    const Document& d = e.as_document();
    if (d.size() != 1) return false;
    const std::string& op = d.begin()->first;
    const Value& arg = d.begin()->second;
    const Array* args = arg.is_array() ? &arg.as_array() : nullptr;
    if (op == "$literal") return true;
    if (op == "$eq" || op == "$ne" || op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte" || op == "$cmp")
      return args && args->size() == 2 && safe((*args)[0]) && safe((*args)[1]);
    if (op == "$and" || op == "$or") return safe(arg);
    if (op == "$not") return args ? args->size() == 1 && safe((*args)[0]) : safe(arg);
    if (op == "$in") {
      if (!args || args->size() != 2 || !safe((*args)[0])) return false;
      const Value& list = (*args)[1];
      if (list.is_array()) return safe(list);
      if (list.is_string() && list.as_string().size() > 1 && list.as_string()[0] == '$' && list.as_string()[1] != '$') {
        need_array.push_back(split_path(list.as_string().substr(1)));
        return true;
      }
      return false;
    }
    auto only = [&](std::initializer_list<const char*> keys) {
      if (!arg.is_document()) return false;
      for (const auto& kv : arg.as_document())  // (not a structured binding: clang 14 cannot capture one)
        if (std::find_if(keys.begin(), keys.end(), [&](const char* n) { return kv.first == n; }) == keys.end()) return false;
      return true;
    };
    auto constant_format = [&](bool parsed) {
      const Value* f = arg.as_document().get("format");
      if (!f) return parsed;  // $dateFromString without one reads ISO 8601
      if (!f->is_string() || (!f->as_string().empty() && f->as_string()[0] == '$')) return false;
      try {
        std::string text = dates::format(f->as_string(), 0, 0);
        return !parsed || dates::parse(text, f->as_string(), 0).has_value();
      } catch (const Error&) {
        return false;
      }
    };
    if (op == "$dateFromString") {
      if (!only({"dateString", "format", "onError", "onNull"})) return false;
      const Document& a = arg.as_document();
      const Value *s = a.get("dateString"), *err = a.get("onError"), *none = a.get("onNull");
      return s && err && none && safe(*s) && safe(*err) && safe(*none) && constant_format(true);
    }
    if (op == "$dateToString") {
      if (!only({"date", "format", "onNull"}) || !constant_format(false)) return false;
      const Document& a = arg.as_document();
      if (const Value* none = a.get("onNull"); none && !safe(*none)) return false;
      // The date must be a date, null or missing.
      std::function<bool(const Value&)> dated = [&](const Value& x) -> bool {
        if (x.is_null() || (x.is_string() && (x.as_string() == "$$NOW" || x.as_string() == "$$REMOVE"))) return true;
        if (!x.is_document() || x.as_document().size() != 1 || x.as_document().begin()->first != "$dateFromString") return false;
        if (!safe(x)) return false;
        const Document& f = x.as_document().begin()->second.as_document();
        return dated(*f.get("onError")) && dated(*f.get("onNull"));
      };
      const Value* date = a.get("date");
      return date && dated(*date);
    }
    return false;
  }

  Term term_of(const Value& t) const {
    Term r;
    r.safe = safe_expr(t, r.need_array);
    if (!t.is_document() || t.as_document().size() != 1) return r;
    const std::string& op = t.as_document().begin()->first;
    const Value& arg = t.as_document().begin()->second;
    if ((op != "$eq" && op != "$in") || !arg.is_array() || arg.as_array().size() != 2) return r;
    Side a = side_of(arg.as_array()[0]), b = side_of(arg.as_array()[1]);
    if (op == "$eq") {
      if (b.kind == Side::Field && a.kind != Side::Field) std::swap(a, b);
      r.kind = Term::Eq;
    } else if (b.kind == Side::Field) {
      r.kind = Term::In;
    }
    r.a = std::move(a);
    r.b = std::move(b);
    return r;
  }

  // The join plan for the $match `filter` at sub-pipeline stage `at`, if one of its terms can
  // serve as a hash join.
  std::optional<JoinPlan> plan_join(const Value& filter, size_t at, const MatchStage* match) const {
    if (!filter.is_document() || filter.as_document().size() != 1) return std::nullopt;
    const Value* e = filter.as_document().get("$expr");
    if (!e) return std::nullopt;
    JoinPlan p;
    p.at = at;
    p.match = match;
    const Value* all = e->is_document() && e->as_document().size() == 1 ? e->as_document().get("$and") : nullptr;
    if (all && all->is_array()) {
      for (auto& t : all->as_array()) p.terms.push_back(term_of(t));
    } else {
      p.terms.push_back(term_of(*e));
    }
    while (p.safe < p.terms.size() && p.terms[p.safe].safe) ++p.safe;
    std::optional<size_t> key;
    for (size_t i = 0; i < p.safe && !key; ++i)
      if (p.terms[i].kind == Term::Eq && p.terms[i].a.kind == Side::Field && p.terms[i].b.kind == Side::Var) key = i;
    for (size_t i = 0; i < p.safe && !key; ++i)
      if (p.terms[i].kind == Term::In && p.terms[i].a.kind == Side::Var) key = i;
    if (!key) return std::nullopt;
    p.key = *key;
    for (size_t i = 0; i < p.safe; ++i) {
      const Term& t = p.terms[i];
      if (i != p.key && t.kind == Term::Eq && t.a.kind == Side::Field && (t.b.kind == Side::Var || t.b.kind == Side::Const))
        p.tests.push_back(i);
      p.need_array.insert(p.need_array.end(), t.need_array.begin(), t.need_array.end());
    }
    p.decided = p.safe == p.terms.size() && p.tests.size() + 1 == p.terms.size();
    p.count_only = p.decided && pipeline.size() == at + 2 && dynamic_cast<const CountStage*>(pipeline[at + 1].get());
    p.later = plan_later(at);
    return p;
  }

  // The top-level fields an expression may read; false when it may read the whole document
  // ($$ROOT, $$CURRENT, $let).
  static bool fields_read(const Value& e, std::vector<std::string>& out) {
    if (e.is_string()) {
      const std::string& s = e.as_string();
      if (s.rfind("$$", 0) == 0) return variable_name(s) != "ROOT" && variable_name(s) != "CURRENT";
      if (s.size() > 1 && s[0] == '$') {
        size_t dot = s.find('.');
        out.push_back(s.substr(1, dot == std::string::npos ? std::string::npos : dot - 1));
      }
      return true;
    }
    if (e.is_array()) {
      for (auto& x : e.as_array())
        if (!fields_read(x, out)) return false;
      return true;
    }
    if (e.is_document()) {
      for (auto& [k, x] : e.as_document()) {
        if (k == "$literal") continue;
        if (k == "$let") return false;
        if (!fields_read(x, out)) return false;
      }
    }
    return true;
  }

  std::optional<JoinPlan::Later> plan_later(size_t at) const {
    if (stages_spec.size() < at + 3 || !dynamic_cast<const MatchStage*>(pipeline[at + 2].get())) return std::nullopt;
    const Value& st = stages_spec[at + 1];
    if (!st.is_document() || st.as_document().size() != 1) return std::nullopt;
    const std::string& name = st.as_document().begin()->first;
    const Value& desc = st.as_document().begin()->second;
    if ((name != "$addFields" && name != "$set") || !desc.is_document() || reads_variables(st)) return std::nullopt;
    JoinPlan::Later l;
    l.lasting = true;
    for (auto& [k, v] : desc.as_document()) {
      if (k.empty() || k[0] == '$' || k.find('.') != std::string::npos) return std::nullopt;
      if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$') return std::nullopt;
      for (auto& [k2, v2] : l.set)
        if (k2 == k) return std::nullopt;
      const size_t before = l.fields.size();
      if (!fields_read(v, l.fields)) return std::nullopt;
      const std::string text = core::to_canonical_json(Document{{"v", v}});
      l.fixed.push_back(l.fields.size() == before && text.find("\"$rand\"") == std::string::npos);
      if (!l.fixed.back() && varies(text)) l.lasting = false;
      l.set.emplace_back(k, Expression(v));
    }
    const Value& m = stages_spec[at + 2].as_document().begin()->second;
    const Value* e = m.is_document() && m.as_document().size() == 1 ? m.as_document().get("$expr") : nullptr;
    if (!e) return std::nullopt;
    const Value* all = e->is_document() && e->as_document().size() == 1 ? e->as_document().get("$and") : nullptr;
    if (all && all->is_array()) {
      for (auto& t : all->as_array()) l.terms.push_back(term_of(t));
    } else {
      l.terms.push_back(term_of(*e));
    }
    for (size_t i = 0; i < l.terms.size() && l.terms[i].safe; ++i) {
      const Term& t = l.terms[i];
      for (auto& path : t.need_array) {
        if (path.size() != 1) return std::nullopt;
        l.fields.push_back(path[0]);
        l.need_array.push_back(path);
      }
      if (t.kind != Term::Eq || t.a.kind != Side::Field || t.a.path.size() != 1) continue;
      if (t.b.kind == Side::Field ? t.b.path.size() != 1 : t.b.kind == Side::Other) continue;
      l.tests.push_back(i);
      l.fields.push_back(t.a.path[0]);
      l.slots += 1;
      if (t.b.kind == Side::Field) {
        l.fields.push_back(t.b.path[0]);
        l.slots += 1;
      }
    }
    if (l.tests.empty()) return std::nullopt;
    l.id = core::to_canonical_json(Document{{"a", desc}});
    for (size_t t : l.tests) l.id += '\0' + path_id(l.terms[t].a.path) + '\1' + path_id(l.terms[t].b.path);
    for (auto& path : l.need_array) l.id += '\2' + path_id(path);
    std::sort(l.fields.begin(), l.fields.end());
    l.fields.erase(std::unique(l.fields.begin(), l.fields.end()), l.fields.end());
    return l;
  }

  // Whether an expression may read one of the given top-level fields of the current document.
  static bool reads_fields(const Value& v, const std::vector<std::string>& fields) {
    if (v.is_string()) {
      const std::string& s = v.as_string();
      if (s.rfind("$$", 0) == 0) return s.rfind("$$CURRENT", 0) == 0 || s.rfind("$$ROOT", 0) == 0;
      if (s.empty() || s[0] != '$') return false;
      std::string top = s.substr(1, s.find('.') == std::string::npos ? std::string::npos : s.find('.') - 1);
      return std::find(fields.begin(), fields.end(), top) != fields.end();
    }
    if (v.is_array()) {
      for (auto& e : v.as_array())
        if (reads_fields(e, fields)) return true;
    }
    if (v.is_document()) {
      for (auto& [k, e] : v.as_document())
        if (k == "$let" || reads_fields(e, fields)) return true;  // $let may rebind CURRENT
    }
    return false;
  }

  // [{$addFields: A}, {$match: {$expr: {$and: [c1, ..., cn]}}}, ...] with leading terms c1..ck that
  // read no field A sets becomes [{$match: {$expr: {$and: [c1..ck]}}}, {$addFields: A},
  // {$match: {$expr: {$and: [ck+1..cn]}}}, ...]: the same documents reach the later stages, and the
  // leading $match can then serve as the join of the lookup instead of A running on every foreign
  // document for every input document.
  static Array hoist_match(const Array& stages, const std::vector<std::string>& own) {
    if (stages.size() < 2) return stages;
    auto only = [](const Value& st, const char* name) -> const Value* {
      if (!st.is_document() || st.as_document().size() != 1 || st.as_document().begin()->first != name) return nullptr;
      return &st.as_document().begin()->second;
    };
    const Value* add = only(stages[0], "$addFields");
    if (!add) add = only(stages[0], "$set");
    const Value* match = only(stages[1], "$match");
    if (!add || !add->is_document() || !match || !match->is_document() || match->as_document().size() != 1) return stages;
    const Value* expr = match->as_document().get("$expr");
    if (!expr || !expr->is_document() || expr->as_document().size() != 1) return stages;
    const Value* terms = expr->as_document().get("$and");
    if (!terms || !terms->is_array()) return stages;
    std::vector<std::string> added;
    for (auto& [k, e] : add->as_document()) added.push_back(k.substr(0, k.find('.')));
    const Array& all = terms->as_array();
    size_t k = 0;
    while (k < all.size() && !reads_fields(all[k], added)) ++k;
    if (k == 0) return stages;
    // Sound only where the $addFields cannot fail (it then no longer runs on the documents the
    // hoisted terms drop) and one side of the split cannot either (a failure of the other side
    // is then met on the same document first).
    std::vector<std::vector<std::string>> need;
    for (auto& [f, e] : add->as_document())
      if (!safe_in(e, need, own) || !need.empty()) return stages;
    auto all_safe = [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i)
        if (!safe_in(all[i], need, own) || !need.empty()) return false;
      return true;
    };
    if (!all_safe(0, k) && !all_safe(k, all.size())) return stages;
    auto match_of = [](Array t) {
      return Value(Document{{"$match", Document{{"$expr", Document{{"$and", Value(std::move(t))}}}}}});
    };
    Array out;
    out.push_back(match_of(Array(all.begin(), all.begin() + static_cast<long>(k))));
    out.push_back(stages[0]);
    if (k < all.size()) out.push_back(match_of(Array(all.begin() + static_cast<long>(k), all.end())));
    out.insert(out.end(), stages.begin() + 2, stages.end());
    return out;
  }

  explicit LookupStage(const Document& desc) {
    for (auto& [k, v0] : desc) {
      std::vector<std::string> own;  // the lookup's own variables
      if (const Value* lv = desc.get("let"); lv && lv->is_document())
        for (auto& [n, x] : lv->as_document()) own.push_back(n);
      const Value hoisted = k == "pipeline" && v0.is_array() ? Value(hoist_match(v0.as_array(), own)) : Value();
      const Value& v = k == "pipeline" && v0.is_array() ? hoisted : v0;
      if (k == "from") {
        if (v.is_string()) {
          from = v.as_string();
        } else if (v.is_document() && v.as_document().get("coll") && v.as_document().at("coll").is_string()) {
          from = v.as_document().at("coll").as_string();
          if (auto* db = v.as_document().get("db"); db && db->is_string()) from_db = db->as_string();
        } else {
          fail(codes::FailedToParse, "$lookup 'from' must be a string");
        }
      } else if (k == "as") {
        if (!v.is_string()) fail(codes::FailedToParse, "$lookup 'as' must be a string");
        as = v.as_string();
      } else if (k == "localField") {
        if (!v.is_string()) fail(codes::FailedToParse, "$lookup 'localField' must be a string");
        local = split_path(v.as_string());
      } else if (k == "foreignField") {
        if (!v.is_string()) fail(codes::FailedToParse, "$lookup 'foreignField' must be a string");
        foreign = split_path(v.as_string());
      } else if (k == "let") {
        if (!v.is_document()) fail(codes::FailedToParse, "$lookup 'let' must be an object");
        for (auto& [n, e] : v.as_document()) let.emplace_back(n, Expression(e));
      } else if (k == "pipeline") {
        if (!v.is_array()) fail(codes::FailedToParse, "$lookup 'pipeline' must be an array");
        std::optional<VariableScope> own;  // the sub-pipeline also sees the lookup's `let`
        if (const Value* lv = desc.get("let"); lv && lv->is_document() && VariableScope::active())
          own.emplace(lv->as_document());
        pipeline = parse_stages(v.as_array());
        has_pipeline = true;
        stages_spec = v.as_array();
        reads = FieldsRead::of(stages_spec);
        room = fields_added(stages_spec);
        if (!pipeline.empty()) head = dynamic_cast<const MatchStage*>(pipeline[0].get());
        for (auto& st : v.as_array()) {
          if (reads_variables(st)) break;
          ++prefix_len;
        }
        std::string text = core::to_canonical_json(Document{{"p", v}});
        memoizable = text.find("\"$rand\"") == std::string::npos && text.find("\"$sample\"") == std::string::npos;
      } else {
        fail(codes::FailedToParse, "unknown argument to $lookup: " + k);
      }
    }
    if (as.empty()) fail(codes::FailedToParse, "must specify 'as' field for a $lookup");
    as_path = split_path(as);
    if (local.empty() != foreign.empty())
      fail(codes::FailedToParse, "$lookup requires both or neither of 'localField' and 'foreignField' to be specified");
    equality = !local.empty();
    if (!equality && !has_pipeline) fail(codes::FailedToParse, "$lookup requires either 'pipeline' or both 'localField' and 'foreignField' to be specified");
    if (from.empty() && !has_pipeline) fail(codes::FailedToParse, "must specify 'from' field for a $lookup");
    // The join: on the first stage, or on the first after the variable-free prefix.
    if (has_pipeline && !equality && prefix_len < pipeline.size())
      if (auto* m = dynamic_cast<const MatchStage*>(pipeline[prefix_len].get()))
        plan = plan_join(stages_spec[prefix_len].as_document().begin()->second, prefix_len, m);
    if (plan && plan->at > 0) {
      // What the variable-free prefix gives depends on the collections it reads and on nothing
      // else when it reads no clock and draws no random numbers: then it can outlast the command.
      Array prefix(stages_spec.begin(), stages_spec.begin() + static_cast<std::ptrdiff_t>(plan->at));
      std::string text = core::to_canonical_json(Document{{"p", Value(prefix)}});
      bool lasting = !varies(text);
      std::vector<std::string> read;
      std::vector<const std::vector<StagePtr>*> todo{&pipeline};
      for (size_t n = 0; n < todo.size() && lasting; ++n)
        for (size_t i = 0; i < (n == 0 ? plan->at : todo[n]->size()); ++i) {
          const Stage* st = (*todo[n])[i].get();
          if (auto* l = dynamic_cast<const LookupStage*>(st); l && (!l->from_db.empty() || l->from.empty())) lasting = false;
          st->names(read);
          st->nested(todo);
        }
      if (lasting) {
        prefix_id = std::move(text);
        prefix_reads = std::move(read);
      }
    }
    stages_spec.clear();
  }
  // Set when the variable-free prefix of a joined sub-pipeline may be kept across commands: the
  // prefix as written and the collections it reads (of the command's database).
  std::string prefix_id;
  std::vector<std::string> prefix_reads;

  void names(std::vector<std::string>& out) const override {
    if (!from.empty()) out.push_back(from);
    stage_names(pipeline, out);
  }
  void nested(std::vector<const std::vector<StagePtr>*>& out) const override { out.push_back(&pipeline); }

  // Calls f(value) for each local value of the join: each value the path reaches, array
  // elements, null when none.
  template <typename F>
  void for_each_local(const Document& d, F&& f) const {
    static const Value null_value(nullptr);
    const Value* top = d.get(local[0]);
    auto add = [&](const Value* v) {
      if (!v) {
        f(null_value);
      } else if (v->is_array()) {
        if (v->as_array().empty()) f(null_value);
        for (auto& e : v->as_array()) f(e);
      } else {
        f(*v);
      }
      return false;
    };
    if (!top) {
      f(null_value);
    } else if (local.size() == 1) {
      add(top);
    } else {
      for_each_path_value(*top, std::vector<std::string>(local.begin() + 1, local.end()), add);
    }
  }
  Array local_values(const Document& d) const {
    Array vals;
    for_each_local(d, [&](const Value& v) { vals.push_back(v); });
    return vals;
  }

  // The value_key()s of each input document's local values, end to end: those of docs[i] are
  // keys[ends[i - 1]] .. keys[ends[i] - 1].
  struct LocalKeys {
    std::vector<std::string> keys;
    std::vector<size_t> ends;
  };
  // f(key, value) sees each local value as its key is taken.
  template <typename F>
  LocalKeys local_keys(const Docs& docs, F&& f) const {
    LocalKeys lk;
    lk.ends.reserve(docs.size());
    for (auto& d : docs) {
      for_each_local(d, [&](const Value& v) {
        lk.keys.push_back(value_key(v));
        f(lk.keys.back(), v);
      });
      lk.ends.push_back(lk.keys.size());
    }
    return lk;
  }

  std::string foreign_dotted() const {
    std::string field;
    for (auto& p : foreign) field += (field.empty() ? "" : ".") + p;
    return field;
  }

  // The equality form once the foreign documents are keyed: each input document gets, in
  // natural order, the documents under any of its local keys (rows: key -> ascending places;
  // value_at(place): the document as a Value, shared), then the sub-pipeline when there is one.
  template <typename ValueAt>
  void join_on_keys(Docs& docs, const EvalEnv& env, const LocalKeys& lk,
                    const std::unordered_map<std::string, std::vector<size_t>>& rows, const ValueAt& value_at) const {
    Variables vars(&env);
    DeadlineTicker ticker(&env);
    std::vector<size_t> hits;
    // Without a sub-pipeline, documents with the same local keys share one result (copy on
    // write keeps a later stage's change to one document's copy from the others).
    std::unordered_map<std::string, Value> shared;
    std::string sig;
    for (size_t i = 0; i < docs.size(); ++i) {
      ticker.tick();
      Document& d = docs[i];
      const size_t begin = i ? lk.ends[i - 1] : 0, end = lk.ends[i];
      if (!has_pipeline) {
        sig.clear();
        for (size_t k = begin; k < end; ++k) {
          uint32_t n = static_cast<uint32_t>(lk.keys[k].size());
          sig.append(reinterpret_cast<const char*>(&n), sizeof n);
          sig += lk.keys[k];
        }
        if (auto it = shared.find(sig); it != shared.end()) {
          set_path(d, as_path, 0, it->second);
          continue;
        }
      }
      hits.clear();
      for (size_t k = begin; k < end; ++k)
        if (auto it = rows.find(lk.keys[k]); it != rows.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
      std::sort(hits.begin(), hits.end());
      hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
      Array arr;
      arr.reserve(hits.size());
      if (has_pipeline) {
        Docs matched;
        matched.reserve(hits.size());
        for (size_t h : hits) matched.push_back(value_at(h).as_document());
        EvalEnv sub = env;
        for (auto& [n, e] : let) {
          auto v = e.evaluate(d, vars);
          sub.let.set(n, v ? std::move(*v) : missing_marker());
        }
        run_stages(pipeline, matched, sub);
        for (auto& m : matched) arr.push_back(Value(std::move(m)));
        set_path(d, as_path, 0, Value(std::move(arr)));
        continue;
      }
      for (size_t h : hits) arr.push_back(value_at(h));
      Value result(std::move(arr));
      shared.emplace(sig, result);
      set_path(d, as_path, 0, std::move(result));
    }
  }

  static Document parse_hit(std::string_view b, bool trusted) {
    const auto* data = reinterpret_cast<const uint8_t*>(b.data());
    if (!trusted) return core::from_bson(data, b.size());
    bson_value_t v;
    v.value_type = BSON_TYPE_DOCUMENT;
    v.value.v_doc.data = const_cast<uint8_t*>(data);
    v.value.v_doc.data_len = static_cast<uint32_t>(b.size());
    return std::move(core::from_bson_value(v).as_document());
  }

  // The equality form served by the server's index: one probe per run for the local keys not
  // probed before in the command; each document hit is parsed once per command.
  bool run_indexed(Docs& docs, const EvalEnv& env) const {
    if (!equality || !env.lookup_index || from.empty()) return false;
    const std::string& db = from_db.empty() ? env.db : from_db;
    const std::string field = foreign_dotted();
    std::shared_ptr<EvalEnv::Derived> local_idx;
    EvalEnv::Derived* idx = nullptr;
    const std::string key = db + '\0' + from + '\0' + "i" + field;
    if (env.derived_cache) {
      auto& slot = (*env.derived_cache)[key];
      if (!slot) slot = std::make_shared<EvalEnv::Derived>();
      idx = slot.get();
      if (env.derived_cache->count(key + '\0' + "none")) return false;  // an earlier run found no index
    } else {
      local_idx = std::make_shared<EvalEnv::Derived>();
      idx = local_idx.get();
    }
    // The keys no earlier probe of this command asked for, one value each.
    Array values;
    std::vector<std::string> probed;
    std::unordered_set<std::string> seen;
    const LocalKeys lk = local_keys(docs, [&](const std::string& k, const Value& v) {
      if (idx->rows.count(k) || !seen.insert(k).second) return;
      probed.push_back(k);
      values.push_back(v);
    });
    if (!values.empty() || idx->rows.empty()) {
      auto hits = env.lookup_index(db, from, field, values);
      if (!hits) {
        if (env.derived_cache && idx->rows.empty()) env.derived_cache->emplace(key + '\0' + "none", nullptr);
        return false;
      }
      std::unordered_map<std::string, std::vector<size_t>> fresh;
      for (auto& k : probed) fresh[k];
      std::vector<std::string> keys;
      for (size_t i = 0; i < hits->pos.size(); ++i) {
        const uint64_t pos = hits->pos[i];
        auto it = idx->by_pos.find(pos);
        if (it == idx->by_pos.end()) it = idx->by_pos.emplace(pos, Value(parse_hit(hits->bytes[i], hits->trusted))).first;
        // The index may answer more than asked: each hit joins under the keys it has.
        keys.clear();
        equality_keys(it->second.as_document(), foreign, keys);
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (auto& k : keys)
          if (auto f = fresh.find(k); f != fresh.end()) f->second.push_back(static_cast<size_t>(pos));
      }
      for (auto& [k, list] : fresh) idx->rows.emplace(k, std::move(list));
    }
    join_on_keys(docs, env, lk, idx->rows, [&](size_t pos) -> const Value& { return idx->by_pos.at(pos); });
    return true;
  }

  // The equality form over a stored collection the server has no index for: the keys of every
  // foreign document read from its bytes once per command, documents parsed only when joined.
  bool run_equality_stored(Docs& docs, const EvalEnv& env) const {
    if (!equality || from.empty() || !env.read_stored || !env.derived_cache) return false;
    const std::string& db = from_db.empty() ? env.db : from_db;
    std::string key = db + '\0' + from + '\0' + "e" + foreign_dotted();
    std::shared_ptr<EvalEnv::Derived> idx;
    if (auto it = env.derived_cache->find(key); it != env.derived_cache->end()) {
      idx = it->second;
    } else {
      auto stored = env.read_stored(db, from);
      if (!stored) return false;
      idx = std::make_shared<EvalEnv::Derived>();
      idx->stored = stored;
      DeadlineTicker ticker(&env);
      std::vector<std::string> keys;
      for (size_t i = 0; i < stored->bytes.size(); ++i) {
        ticker.tick();
        keys.clear();
        equality_keys_bson(stored->bytes[i], foreign, keys);
        if (keys.size() > 1) {
          std::sort(keys.begin(), keys.end());
          keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        }
        for (auto& k : keys) idx->rows[k].push_back(i);
      }
      env.derived_cache->emplace(std::move(key), idx);
    }
    const LocalKeys lk = local_keys(docs, [](const std::string&, const Value&) {});
    join_on_keys(docs, env, lk, idx->rows, [&](size_t i) -> const Value& {
      auto it = idx->by_pos.find(i);
      if (it == idx->by_pos.end()) {
        const std::string_view b = idx->stored->bytes[i];
        it = idx->by_pos
                 .emplace(i, Value(idx->stored->parse ? idx->stored->parse(i)
                                                      : core::from_bson(reinterpret_cast<const uint8_t*>(b.data()), b.size())))
                 .first;
      }
      return it->second;
    });
    return true;
  }

  // Every variable the sub-pipeline can see (the command's, enclosing lookups', its own) by exact
  // value.
  static std::string variables_key(const Document& vars) {
    std::string key;
    for (auto& [n, v] : vars) {
      key += n;
      key += '\0';
      exact_key(key, v);  // the missing marker is an Opaque of its own type
    }
    return key;
  }

  // Sub-pipeline results by variables_key, kept for the whole command when the run has a cache:
  // the foreign documents, $$NOW and the variables are all a result depends on, so equal keys
  // give equal results wherever in the command this stage runs.
  std::unordered_map<std::string, Value>& memo_results(const EvalEnv& env, std::unordered_map<std::string, Value>& local) const {
    if (!env.derived_cache) return local;
    char self[32];
    int n = std::snprintf(self, sizeof self, "m%p", static_cast<const void*>(this));
    auto& slot = (*env.derived_cache)[std::string(1, '\0') + std::string(self, static_cast<size_t>(n))];
    if (!slot) slot = std::make_shared<EvalEnv::Derived>();
    return slot->results;
  }

  // The sub-pipeline's env: the caller's with the lookup's own variables, made once per run of
  // the stage; each input document then only rebinds their values in place.
  struct SubEnv {
    EvalEnv env;
    std::vector<size_t> slot;  // position in env.let of each `let` variable
    SubEnv(const EvalEnv& outer, const std::vector<std::pair<std::string, Expression>>& let) : env(outer) {
      slot.reserve(let.size());
      for (auto& [n, e] : let) {
        env.let.set(n, Value());
        size_t i = 0;
        for (auto it = env.let.begin(); it != env.let.end() && it->first != n; ++it) ++i;
        slot.push_back(i);
      }
    }
    // As a copy of the caller's env with `set` of each variable in turn would be.
    void bind(const Document& d, Variables& vars, const std::vector<std::pair<std::string, Expression>>& let) {
      for (size_t j = 0; j < let.size(); ++j) {
        auto v = let[j].second.evaluate(d, vars);
        (env.let.begin() + static_cast<std::ptrdiff_t>(slot[j]))->second = v ? std::move(*v) : missing_marker();
      }
    }
  };

  // The documents a join reads: the foreign collection as stored (top-level keys read from the
  // bytes, each document parsed once, when first needed), its documents as read (a view), or
  // the output of the variable-free prefix. Cache entries derived from it are keyed by `id`.
  struct Source {
    std::string id;
    std::shared_ptr<EvalEnv::Derived> d;
    // Stored documents are parsed with only these fields (checked bytes only; part of id).
    const std::vector<std::string>* fields = nullptr;
    size_t size() const { return d->stored ? d->stored->bytes.size() : d->source ? d->source->size() : d->docs.size(); }
    Document parse(size_t i, size_t room) const {
      const std::string_view b = d->stored->bytes[i];
      const auto* data = reinterpret_cast<const uint8_t*>(b.data());
      if (!d->stored->parse) return core::from_bson(data, b.size());
      if (fields) return core::from_checked_bson_fields(data, b.size(), *fields, room);
      return d->stored->parse(i);
    }
    const Document& doc(size_t i) const {
      if (!d->stored) return d->source ? (*d->source)[i] : d->docs[i];
      auto& slot = d->parsed[i];
      if (!slot) slot = parse(i, 0);
      return *slot;
    }
    // Document i as it stands, when that costs no parse (nullptr: not parsed yet).
    const Document* parsed(size_t i) const {
      if (!d->stored) return &doc(i);
      return d->parsed[i] ? &*d->parsed[i] : nullptr;
    }
    // A copy of document i for the rest of a sub-pipeline, with room for `room` more fields.
    // Most documents are joined once per command: the first use parses one straight into that
    // copy, and only a document used again is kept parsed.
    Document take(size_t i, size_t room) const {
      if (const Document* p = parsed(i)) return copy_with_room(*p, room);
      if (d->used.size() != d->parsed.size()) d->used.assign(d->parsed.size(), 0);
      if (d->used[i]) return copy_with_room(doc(i), room);
      d->used[i] = 1;
      return parse(i, room);
    }
    // The value of an aggregation field path ("$a.b"), nullopt when missing.
    std::optional<Value> get(size_t i, const std::vector<std::string>& path) const {
      if (d->stored && path.size() == 1) {
        const std::string_view b = d->stored->bytes[i];
        bson_t doc;
        bson_iter_t it;
        if (!bson_init_static(&doc, reinterpret_cast<const uint8_t*>(b.data()), b.size()) ||
            !bson_iter_init_find(&it, &doc, path[0].c_str()))
          return std::nullopt;
        return core::from_bson_value(*bson_iter_value(&it));
      }
      return get_agg_path(doc(i), path);
    }
    // value_key of the same ("\0" when missing); a text read from the bytes as it is.
    std::string key(size_t i, const std::vector<std::string>& path) const {
      if (!d->stored || path.size() != 1) return key_of(get_agg_path(doc(i), path));
      const std::string_view b = d->stored->bytes[i];
      bson_iter_t it;
      if (!bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(b.data()), b.size()) ||
          !bson_iter_find_w_len(&it, path[0].data(), static_cast<int>(path[0].size())))
        return std::string(1, '\0');
      return element_key(it);
    }
    static std::string element_key(bson_iter_t it) {
      if (!BSON_ITER_HOLDS_UTF8(&it)) return value_key(core::from_bson_value(*bson_iter_value(&it)));
      uint32_t n = 0;
      const char* text = bson_iter_utf8(&it, &n);
      std::string k;
      k.reserve(5 + n);
      k += static_cast<char>(canonical_rank(Value(std::string())));
      k.append(reinterpret_cast<const char*>(&n), 4);
      k.append(text, n);
      return k;
    }
  };

  static std::string path_id(const std::vector<std::string>& path) {
    std::string s;
    for (auto& p : path) s += p + '\0';
    return s;
  }
  static std::string tag(char c) { return std::string{'\0', c}; }
  // Appends one key of several, so that the whole names each part apart.
  static void key_part(std::string& to, const std::string& part) {
    const uint32_t n = static_cast<uint32_t>(part.size());
    to.append(reinterpret_cast<const char*>(&n), sizeof n);
    to += part;
  }
  static std::string key_of(const std::optional<Value>& v) { return v ? value_key(*v) : std::string(1, '\0'); }

  // The join over its source: per input document, the candidates the join term's index gives
  // and the risky documents, in natural order, filtered by the key tests.
  bool run_joined(Docs& docs, const EvalEnv& env) const {
    if (!plan || equality || !env.derived_cache || !env.read_cache) return false;
    const JoinPlan& p = *plan;
    const std::string& db = from_db.empty() ? env.db : from_db;
    auto& cache = *env.derived_cache;
    auto entry = [&](const std::string& key, const auto& build) {
      if (auto it = cache.find(key); it != cache.end()) return it->second;
      auto made = std::make_shared<EvalEnv::Derived>();
      build(*made);
      return cache.emplace(key, std::move(made)).first->second;
    };
    // The collection is read (and its read refused) whatever the input, as in a plain run.
    Source src;
    // Set when what is derived from the stored documents may be kept beyond the command.
    const std::string* stamp = nullptr;
    std::string prefix_stamp;
    auto kept = [&](const std::string& key, const auto& build) {
      if (auto it = cache.find(key); it != cache.end()) return it->second;
      std::shared_ptr<EvalEnv::Derived> d = stamp ? env.lasting->get(key, *stamp) : nullptr;
      if (!d) {
        d = std::make_shared<EvalEnv::Derived>();
        build(*d);
        if (stamp) env.lasting->put(key, *stamp, d);
      }
      return cache.emplace(key, std::move(d)).first->second;
    };
    std::shared_ptr<const Docs> read;
    if (p.at == 0) {
      // A sub-pipeline that cannot see the fields it does not read has its documents parsed
      // with those only, apart from lookups that parse them whole.
      src.id = db + '\0' + from + tag(reads ? 'J' : 'j');
      if (reads)
        for (const std::string& f : *reads) src.id += f + '\0';
      src.d = entry(src.id, [&](EvalEnv::Derived& out) {
        if (!from.empty() && env.read_stored) out.stored = env.read_stored(db, from);
        if (out.stored)
          out.parsed.resize(out.stored->bytes.size());
        else
          out.source = from.empty() ? std::make_shared<const Docs>() : read_foreign(env, db, from);
      });
      if (reads) src.fields = &*reads;
      if (env.lasting && src.d->stored && !src.d->stored->stamp.empty()) stamp = &src.d->stored->stamp;
    } else if (prefix_id.empty() || !env.lasting || !env.read_stored || from.empty() || !env.read_stored(db, from)) {
      read = from.empty() ? std::make_shared<const Docs>() : read_foreign(env, db, from);
    }  // else read (parsed) only if the prefix is not kept
    // Built at the first input document that needs them, after its variables (as a plain run
    // meets the prefix's errors), and kept for the whole command.
    std::shared_ptr<EvalEnv::Derived> index, risky;
    std::vector<std::shared_ptr<EvalEnv::Derived>> columns;
    // With an equality key and further equality tests: documents by all their keys at once, so
    // that a row's candidates are the documents passing every test (rather than all those of
    // the first key, each tested).
    std::shared_ptr<EvalEnv::Derived> composite;
    // The later tests' keys per document (flags: 0 not yet, 1 known, 2 always kept).
    std::shared_ptr<EvalEnv::Derived> later;
    std::vector<std::string> later_wanted;
    // The values of A's fields that read no field, worked out once (one that fails is left to
    // each document, where it fails the same way).
    std::vector<std::optional<Value>> fixed;
    std::vector<char> fixed_ok;
    auto later_compute = [&](size_t i) {
      const JoinPlan::Later& l = *p.later;
      EvalEnv::Derived& c = *later;
      {
        Document part;
        auto wanted = [&](std::string_view k) {
          return std::find(l.fields.begin(), l.fields.end(), k) != l.fields.end() && !part.contains(k);
        };
        if (src.d->stored) {
          const std::string_view b = src.d->stored->bytes[i];
          bson_iter_t it;
          if (bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(b.data()), b.size()))
            while (bson_iter_next(&it))
              if (std::string_view k(bson_iter_key(&it), bson_iter_key_len(&it)); wanted(k))
                part.append(std::string(k), core::from_bson_value(*bson_iter_value(&it)));
        } else {
          for (auto& [k, v] : src.doc(i))
            if (wanted(k)) part.append(k, v);
        }
        c.flags[i] = 1;
        try {
          Variables vars(&env);
          std::vector<std::optional<Value>> vals;
          for (size_t k = 0; k < l.set.size(); ++k)
            vals.push_back(fixed_ok[k] ? fixed[k] : l.set[k].second.evaluate(part, vars));
          for (size_t k = 0; k < l.set.size(); ++k) {
            if (vals[k]) part.set(l.set[k].first, std::move(*vals[k]));
            else part.erase(l.set[k].first);
          }
        } catch (const Error&) {
          c.flags[i] = 2;
        }
        for (auto& path : l.need_array)
          if (const Value* v = part.get(path[0]); !v || !v->is_array()) c.flags[i] = 2;
        if (c.flags[i] == 1) {
          size_t slot = i * l.slots;
          for (size_t t : l.tests) {
            const Term& term = l.terms[t];
            const Value* a = part.get(term.a.path[0]);
            c.keys[slot++] = a ? value_key(*a) : std::string(1, '\0');
            if (term.b.kind == Side::Field) {
              const Value* b = part.get(term.b.path[0]);
              c.keys[slot++] = b ? value_key(*b) : std::string(1, '\0');
            }
          }
        }
      }
    };
    auto open = [&] {
      DeadlineTicker ticker(&env);
      if (p.at > 0) {
        // Kept across commands by the stamps of every collection the prefix reads.
        std::string stamps;
        if (!prefix_id.empty() && env.lasting && env.read_stored && !from.empty()) {
          for (size_t k = 0; k <= prefix_reads.size(); ++k) {
            auto st = env.read_stored(k == 0 ? db : env.db, k == 0 ? from : prefix_reads[k - 1]);
            if (!st || st->stamp.empty()) {
              stamps.clear();
              break;
            }
            stamps += st->stamp + '\0';
          }
        }
        auto run_prefix = [&](EvalEnv::Derived& out) {
          if (!read) read = read_foreign(env, db, from);
          out.docs = *read;
          for (size_t i = 0; i < p.at; ++i) pipeline[i]->run(out.docs, env);
        };
        if (!stamps.empty()) {
          src.id = db + '\0' + from + tag('P') + prefix_id;
          prefix_stamp = std::move(stamps);
          stamp = &prefix_stamp;
          src.d = kept(src.id, run_prefix);
        } else {
          char self[32];
          std::snprintf(self, sizeof self, "p%p", static_cast<const void*>(this));
          src.id = db + '\0' + from + '\0' + self;
          src.d = entry(src.id, run_prefix);
        }
      }
      const size_t n = src.size();
      auto column = [&](const std::vector<std::string>& path) {
        return kept(src.id + tag('k') + path_id(path), [&](EvalEnv::Derived& out) {
          out.keys.resize(n);
          // From the bytes, or from documents already parsed: nothing is parsed here then.
          const bool bytes = src.d->stored && path.size() == 1;
          if (!bytes)
            for (size_t i = 0; i < n; ++i) src.doc(i);
          adaptive_for(n, [&](size_t b, size_t e) {
            env.check_deadline();
            for (size_t i = b; i < e; ++i) out.keys[i] = src.key(i, path);
          });
        });
      };
      // The top-level columns of a stored collection that this join needs and no other lookup
      // has built yet are read in one pass over the bytes (each document is touched once).
      if (src.d->stored) {
        std::vector<std::string> names, ids;
        std::vector<std::shared_ptr<EvalEnv::Derived>> made;
        auto want = [&](const std::vector<std::string>& path) {
          std::string id = src.id + tag('k') + path_id(path);
          if (path.size() != 1 || cache.count(id) || std::find(names.begin(), names.end(), path[0]) != names.end()) return;
          if (stamp)
            if (auto d = env.lasting->get(id, *stamp)) {
              cache.emplace(std::move(id), std::move(d));
              return;
            }
          names.push_back(path[0]);
          ids.push_back(std::move(id));
          made.push_back(std::make_shared<EvalEnv::Derived>());
          made.back()->keys.assign(n, std::string(1, '\0'));
        };
        if (p.terms[p.key].kind == Term::Eq) want(p.terms[p.key].a.path);
        for (size_t t : p.tests) want(p.terms[t].a.path);
        if (!names.empty())
          adaptive_for(n, [&](size_t b, size_t e) {
            env.check_deadline();
            std::vector<char> seen(names.size());
            for (size_t i = b; i < e; ++i) {
              const std::string_view bytes = src.d->stored->bytes[i];
              bson_iter_t it;
              if (!bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) continue;
              std::fill(seen.begin(), seen.end(), 0);
              size_t left = names.size();
              while (left && bson_iter_next(&it)) {
                const std::string_view k(bson_iter_key(&it), bson_iter_key_len(&it));
                for (size_t j = 0; j < names.size(); ++j)
                  if (!seen[j] && names[j] == k) {  // the first of equal names, as a lookup finds it
                    seen[j] = 1;
                    --left;
                    made[j]->keys[i] = Source::element_key(it);
                  }
              }
            }
          });
        for (size_t j = 0; j < ids.size(); ++j) {
          if (stamp) env.lasting->put(ids[j], *stamp, made[j]);
          cache.emplace(ids[j], made[j]);
        }
      }
      const Term& kt = p.terms[p.key];
      if (kt.kind == Term::Eq) {
        auto keys = column(kt.a.path);
        index = kept(src.id + tag('i') + path_id(kt.a.path), [&](EvalEnv::Derived& out) {
          for (size_t i = 0; i < n; ++i) out.rows[keys->keys[i]].push_back(i);
        });
        if (!p.tests.empty()) {
          std::vector<std::shared_ptr<EvalEnv::Derived>> cols;
          std::string cid = src.id + tag('c') + path_id(kt.a.path);
          for (size_t t : p.tests) {
            cols.push_back(column(p.terms[t].a.path));
            cid += tag('c') + path_id(p.terms[t].a.path);
          }
          composite = kept(cid, [&](EvalEnv::Derived& out) {
            std::string k;
            for (size_t i = 0; i < n; ++i) {
              k.clear();
              key_part(k, keys->keys[i]);
              for (const auto& c : cols) key_part(k, c->keys[i]);
              out.rows[k].push_back(i);
            }
          });
        }
      } else {
        index = kept(src.id + tag('e') + path_id(kt.b.path), [&](EvalEnv::Derived& out) {
          std::vector<std::string> ks;
          for (size_t i = 0; i < n; ++i) {
            ticker.tick();
            auto v = src.get(i, kt.b.path);
            if (!v || !v->is_array()) continue;
            ks.clear();
            for (auto& e : v->as_array()) ks.push_back(value_key(e));
            std::sort(ks.begin(), ks.end());
            ks.erase(std::unique(ks.begin(), ks.end()), ks.end());
            for (auto& k : ks) out.rows[k].push_back(i);
          }
        });
      }
      for (size_t t : p.tests) columns.push_back(column(p.terms[t].a.path));
      if (p.later) {
        later_wanted.resize(p.later->tests.size());
        fixed.resize(p.later->set.size());
        fixed_ok.resize(p.later->set.size());
        for (size_t k = 0; k < p.later->set.size(); ++k) {
          if (!p.later->fixed[k]) continue;
          try {
            Variables vars(&env);
            fixed[k] = p.later->set[k].second.evaluate(Document(), vars);
            fixed_ok[k] = 1;
          } catch (const Error&) {
          }
        }
        // Kept beyond the command, the keys are worked out for every document at once and
        // found again by the fixed fields' values as well.
        const bool keep = stamp && p.later->lasting;
        std::string lid = src.id + tag('l') + p.later->id;
        if (keep) {
          lid += tag('f');
          for (size_t k = 0; k < fixed.size(); ++k) {
            if (!p.later->fixed[k]) continue;
            lid += !fixed_ok[k] ? '2' : fixed[k] ? '1' : '0';
            if (fixed_ok[k] && fixed[k]) exact_key(lid, *fixed[k]);
          }
        }
        if (auto it = cache.find(lid); it != cache.end()) {
          later = it->second;
        } else {
          if (keep) later = env.lasting->get(lid, *stamp);
          if (!later) {
            later = std::make_shared<EvalEnv::Derived>();
            later->flags.resize(n);
            later->keys.resize(n * p.later->slots);
            if (keep) {
              adaptive_for(n, [&](size_t b, size_t e) {
                env.check_deadline();
                for (size_t i = b; i < e; ++i) later_compute(i);
              });
              env.lasting->put(lid, *stamp, later);
            }
          }
          cache.emplace(std::move(lid), later);
        }
      }
      std::string rid = src.id + tag('r');
      for (auto& path : p.need_array) rid += path_id(path) + '\1';
      risky = kept(rid, [&](EvalEnv::Derived& out) {
        auto& list = out.rows[std::string()];
        for (size_t i = 0; i < n; ++i) {
          ticker.tick();
          for (auto& path : p.need_array) {
            auto v = src.get(i, path);
            if (!v || !v->is_array()) {
              list.push_back(i);
              break;
            }
          }
        }
      });
    };
    auto later_passes = [&](size_t i, const std::vector<std::string>& later_wanted) {
      const JoinPlan::Later& l = *p.later;
      EvalEnv::Derived& c = *later;
      if (!c.flags[i]) later_compute(i);
      if (c.flags[i] == 2) return true;
      size_t slot = i * l.slots;
      for (size_t j = 0; j < l.tests.size(); ++j) {
        const Side& b = l.terms[l.tests[j]].b;
        const std::string& ka = c.keys[slot++];
        if (ka != (b.kind == Side::Field ? c.keys[slot++] : later_wanted[j])) return false;
      }
      return true;
    };
    static const std::vector<size_t> none;
    Variables vars(&env);
    std::vector<std::string> wanted(p.tests.size());
    // Calls visit(i, risky) for each document of the row's join that passes the key tests, and
    // for each risky one, in natural order.
    auto candidates = [&](const EvalEnv& sub, std::vector<std::string>& wanted, std::vector<std::string>& later_wanted,
                          const auto& visit) {
      auto var_key = [&](const std::string& name) {
        const Value* v = sub.let.get(name);
        return v && !is_missing_marker(*v) ? value_key(*v) : std::string(1, '\0');
      };
      const Term& kt = p.terms[p.key];
      const std::vector<size_t>* cand = &none;
      const std::string k = var_key(kt.kind == Term::Eq ? kt.b.var : kt.a.var);
      for (size_t j = 0; j < p.tests.size(); ++j) {
        const Side& b = p.terms[p.tests[j]].b;
        wanted[j] = b.kind == Side::Var ? var_key(b.var) : b.key;
      }
      bool tested = false;  // the candidates pass every test already
      if (composite) {
        std::string all;
        key_part(all, k);
        for (const auto& w : wanted) key_part(all, w);
        if (auto it = composite->rows.find(all); it != composite->rows.end()) cand = &it->second;
        tested = true;
      } else if (kt.kind == Term::Eq || k != std::string(1, '\0')) {  // a missing value is in no array ($in never matches it)
        if (auto it = index->rows.find(k); it != index->rows.end()) cand = &it->second;
      }
      for (size_t j = 0; j < later_wanted.size(); ++j) {
        const Side& b = p.later->terms[p.later->tests[j]].b;
        later_wanted[j] = b.kind == Side::Var ? var_key(b.var) : b.key;
      }
      auto rit = risky->rows.find(std::string());
      const std::vector<size_t>& odd = rit == risky->rows.end() ? none : rit->second;
      DeadlineTicker ticker(&env);
      for (size_t a = 0, b = 0; a < cand->size() || b < odd.size();) {
        ticker.tick();
        if (b == odd.size() || (a < cand->size() && (*cand)[a] < odd[b])) {
          size_t i = (*cand)[a++];
          bool pass = true;
          for (size_t j = 0; j < columns.size() && pass && !tested; ++j) pass = columns[j]->keys[i] == wanted[j];
          if (pass) visit(i, false);
        } else {
          size_t i = odd[b++];
          if (a < cand->size() && (*cand)[a] == i) ++a;
          visit(i, true);
        }
      }
    };
    // With the match answered on keys, the later keys of every row's documents are worked out
    // first, on helper threads. A row whose variables fail ends the gathering: the loop below
    // meets that failure in its turn.
    if (p.later && p.decided && p.at == 0 && docs.size() > 1) {
      std::vector<size_t> todo;
      std::vector<char> queued;
      SubEnv gather(env, let);
      const EvalEnv& sub = gather.env;
      for (auto& d : docs) {
        try {
          gather.bind(d, vars, let);
        } catch (const Error&) {
          break;
        }
        if (!index) {
          open();
          if (complete(*later)) break;  // kept from an earlier command
        }
        if (queued.empty()) queued.resize(src.size());
        candidates(sub, wanted, later_wanted, [&](size_t i, bool odd) {
          if (!odd && !later->flags[i] && !queued[i]) {
            queued[i] = 1;
            todo.push_back(i);
          }
        });
      }
      adaptive_for(todo.size(), [&](size_t b, size_t e) {
        env.check_deadline();
        for (size_t k = b; k < e; ++k) later_compute(todo[k]);
      });
    }
    std::unordered_map<std::string, Value> local_results;
    auto& results = memo_results(env, local_results);
    std::string memo_key;
    SubEnv sub_env(env, let);
    const EvalEnv& sub = sub_env.env;
    // The stages after the match turned into a list of documents.
    auto finish = [&](Docs& matched, const EvalEnv& sub) {
      for (size_t i = p.at + 1; i < pipeline.size(); ++i) pipeline[i]->run(matched, sub);
      Array arr;
      arr.reserve(matched.size());
      for (auto& m : matched) arr.push_back(Value(std::move(m)));
      return Value(std::move(arr));
    };
    size_t row = 0;
    std::optional<bool> spread;
    for (; row < docs.size(); ++row) {
      // Once the join is open, the other rows may go to helper threads.
      if (index && !spread) spread = parallel_rows(docs.size() - row, later.get());
      if (spread && *spread) break;
      Document& d = docs[row];
      env.check_deadline();
      sub_env.bind(d, vars, let);
      if (memoizable) {
        memo_key = variables_key(sub.let);
        if (auto it = results.find(memo_key); it != results.end()) {
          set_path(d, as_path, 0, it->second);
          continue;
        }
      }
      if (!index) open();
      Docs matched;
      candidates(sub, wanted, later_wanted, [&](size_t i, bool odd) {
        if (!odd && p.decided) {
          if (!later || later_passes(i, later_wanted)) matched.push_back(p.count_only ? Document() : src.take(i, room));
          return;
        }
        if (const Document* f = src.parsed(i)) {
          if (p.match->m.matches(*f, &sub) && (!later || later_passes(i, later_wanted)))
            matched.push_back(copy_with_room(*f, room));
        } else if (Document f = src.take(i, room); p.match->m.matches(f, &sub) && (!later || later_passes(i, later_wanted))) {
          matched.push_back(std::move(f));
        }
      });
      Value result = finish(matched, sub);
      if (memoizable) results.emplace(memo_key, result);
      set_path(d, as_path, 0, std::move(result));
    }
    if (row == docs.size()) return true;

    // The rest of the rows on helper threads, in two passes as the loop above does them: first
    // each row's variables and the documents its join picks, then (with the documents that
    // several rows pick parsed once, in between) the match and the stages after it. Nothing
    // shared is written but under `memo_mu`, and the error thrown is the one of the lowest row
    // that fails, in either pass: the one the loop above would meet first.
    struct Row {
      std::vector<Value> values;  // of the `let` variables, in env slot order
      std::string key;            // memo key
      bool hit = false;           // the memo had the result before this run
      std::vector<uint32_t> picks;
      std::vector<char> kind;     // 0 joined (match decided), 1 match, kept; 2 match, then left out
    };
    const size_t first = row;
    std::vector<Row> rows(docs.size() - first);
    std::mutex memo_mu;
    size_t failed = docs.size();
    std::exception_ptr failure;
    adaptive_for(rows.size(), [&](size_t b, size_t e) {
      SubEnv se(env, let);
      Variables v(&env);
      std::vector<std::string> w(p.tests.size()), lw(later_wanted.size());
      for (size_t k = b; k < e; ++k) {
        Row& r = rows[k];
        try {
          env.check_deadline();
          se.bind(docs[first + k], v, let);
          if (memoizable) {
            r.key = variables_key(se.env.let);
            if (results.count(r.key)) {
              r.hit = true;
              continue;
            }
          }
          candidates(se.env, w, lw, [&](size_t i, bool odd) {
            if (!odd && p.decided) {
              if (!later || later_passes(i, lw)) {
                r.picks.push_back(static_cast<uint32_t>(i));
                r.kind.push_back(0);
              }
              return;
            }
            r.picks.push_back(static_cast<uint32_t>(i));
            r.kind.push_back(!later || later_passes(i, lw) ? 1 : 2);
          });
          for (size_t j = 0; j < let.size(); ++j)
            r.values.push_back(std::move((se.env.let.begin() + static_cast<std::ptrdiff_t>(se.slot[j]))->second));
        } catch (...) {
          std::lock_guard lk(memo_mu);
          if (first + k < failed) {
            failed = first + k;
            failure = std::current_exception();
          }
          return;
        }
      }
    });
    // A stored document that more than one row picks is parsed once, here; the others are
    // parsed straight into their row's copy.
    if (src.d->stored && !p.count_only) {
      std::vector<uint8_t> uses(src.size());
      std::vector<uint32_t> shared;
      for (size_t k = 0; k + first < failed; ++k)
        for (uint32_t i : rows[k].picks)
          if (uses[i] < 2 && ++uses[i] == 2 && !src.d->parsed[i]) shared.push_back(i);
      adaptive_for(shared.size(), [&](size_t b, size_t e) {
        env.check_deadline();
        for (size_t k = b; k < e; ++k) src.doc(shared[k]);
      });
    }
    adaptive_for(failed - first, [&](size_t b, size_t e) {
      SubEnv se(env, let);
      const EvalEnv& sub = se.env;
      for (size_t k = b; k < e; ++k) {
        env.check_deadline();
        Row& r = rows[k];
        Document& d = docs[first + k];
        if (r.hit) {
          Value result;
          {
            std::lock_guard lk(memo_mu);
            result = results.at(r.key);
          }
          set_path(d, as_path, 0, std::move(result));
          continue;
        }
        for (size_t j = 0; j < let.size(); ++j)
          (se.env.let.begin() + static_cast<std::ptrdiff_t>(se.slot[j]))->second = std::move(r.values[j]);
        Docs matched;
        for (size_t q = 0; q < r.picks.size(); ++q) {
          const size_t i = r.picks[q];
          const Document* f = src.parsed(i);
          if (r.kind[q] == 0) {
            matched.push_back(p.count_only ? Document() : f ? copy_with_room(*f, room) : src.parse(i, room));
            continue;
          }
          if (f) {
            if (p.match->m.matches(*f, &sub) && r.kind[q] == 1) matched.push_back(copy_with_room(*f, room));
          } else if (Document g = src.parse(i, room); p.match->m.matches(g, &sub) && r.kind[q] == 1) {
            matched.push_back(std::move(g));
          }
        }
        Value result = finish(matched, sub);
        if (memoizable) {
          std::lock_guard lk(memo_mu);
          results.emplace(r.key, result);
        }
        set_path(d, as_path, 0, std::move(result));
      }
    });
    if (failure) std::rethrow_exception(failure);
    return true;
  }

  // Whether the rows left are worth helper threads and safe on them: the stages after the match
  // read no other collection (they would share the command's caches), and every per-document
  // key of the later tests is known (working one out writes it).
  bool parallel_rows(size_t left, const EvalEnv::Derived* later) const {
    if (left < 2 || parallel_helpers() == 0) return false;
    for (size_t i = plan->at + 1; i < pipeline.size(); ++i) {
      std::vector<const std::vector<StagePtr>*> inner;
      pipeline[i]->nested(inner);
      if (!inner.empty() || dynamic_cast<const LookupStage*>(pipeline[i].get())) return false;
    }
    return !later || complete(*later);
  }
  static bool complete(const EvalEnv::Derived& later) {
    return std::find(later.flags.begin(), later.flags.end(), 0) == later.flags.end();
  }

  void run(Docs& docs, const EvalEnv& env) const override {
    if (run_indexed(docs, env)) return;
    if (run_equality_stored(docs, env)) return;
    if (run_joined(docs, env)) return;
    static const Docs none;
    std::shared_ptr<const Docs> holder;
    if (!from.empty()) holder = read_foreign(env, from_db.empty() ? env.db : from_db, from);
    const Docs& foreign_docs = holder ? *holder : none;
    DeadlineTicker ticker(&env);
    // What is derived from the foreign documents is built once per run (the read cache keeps
    // them, unchanged, for the whole run), not once per run of this stage.
    const std::string source_key = (from_db.empty() ? env.db : from_db) + '\0' + from + '\0';
    auto derived = [&](const std::string& what, const auto& build) -> std::shared_ptr<const EvalEnv::Derived> {
      const bool shared = env.derived_cache && holder && env.read_cache;
      std::string key = source_key + what;
      if (shared)
        if (auto it = env.derived_cache->find(key); it != env.derived_cache->end()) return it->second;
      auto made = std::make_shared<EvalEnv::Derived>();
      build(*made);
      if (shared) env.derived_cache->emplace(std::move(key), made);
      return made;
    };
    auto joined = [](const std::vector<std::string>& path) {
      std::string s;
      for (auto& p : path) s += p + '\0';
      return s;
    };
    std::shared_ptr<const EvalEnv::Derived> index;
    if (equality) {
      index = derived("q" + joined(foreign), [&](EvalEnv::Derived& out) {
        std::vector<std::string> keys;
        for (size_t i = 0; i < foreign_docs.size(); ++i) {
          ticker.tick();
          keys.clear();
          equality_keys(foreign_docs[i], foreign, keys);
          std::sort(keys.begin(), keys.end());
          keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
          for (auto& k : keys) out.rows[k].push_back(i);
        }
      });
    }
    // The part of the sub-pipeline that is the same for every input document, computed once
    // (it reads no variable, so it is the same wherever in the run this stage runs), at the first
    // input document that needs it, after that document's variables as in a plain run.
    std::shared_ptr<const EvalEnv::Derived> prefix_docs;
    const bool use_prefix = has_pipeline && !equality && prefix_len > 0;
    auto prefix = [&]() -> const Docs& {
      if (!prefix_docs) {
        char self[32];
        std::snprintf(self, sizeof self, "p%p", static_cast<const void*>(this));
        prefix_docs = derived(self, [&](EvalEnv::Derived& out) {
          out.docs = foreign_docs;
          for (size_t i = 0; i < prefix_len; ++i) pipeline[i]->run(out.docs, env);
        });
      }
      return prefix_docs->docs;
    };
    Variables vars(&env);
    std::vector<std::string> lkeys;
    std::vector<size_t> hits;
    const bool memo = memoizable && has_pipeline && !equality;
    std::unordered_map<std::string, Value> local_results;
    auto& results = memo_results(env, local_results);
    std::string memo_key;
    std::optional<SubEnv> sub_env;
    if (has_pipeline) sub_env.emplace(env, let);
    for (auto& d : docs) {
      env.check_deadline();
      Docs matched;
      if (has_pipeline) {
        sub_env->bind(d, vars, let);
        if (memo) {
          memo_key = variables_key(sub_env->env.let);
          if (auto it = results.find(memo_key); it != results.end()) {
            set_path(d, as_path, 0, it->second);
            continue;
          }
        }
      }
      if (equality) {
        lkeys.clear();
        hits.clear();
        for (auto& v : local_values(d)) lkeys.push_back(value_key(v));
        for (auto& k : lkeys)
          if (auto it = index->rows.find(k); it != index->rows.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
        std::sort(hits.begin(), hits.end());
        hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
        for (size_t h : hits) matched.push_back(foreign_docs[h]);
      }
      if (has_pipeline) {
        const EvalEnv& sub = sub_env->env;
        size_t from_stage = 0;
        if (!equality && use_prefix) {
          matched = prefix();
          from_stage = prefix_len;
        } else if (!equality) {
          // Copy only what the sub-pipeline's leading $match keeps.
          if (head) {
            for (auto& f : foreign_docs) {
              ticker.tick();
              if (head->m.matches(f, &sub)) matched.push_back(copy_with_room(f, room));
            }
            from_stage = 1;
          } else {
            matched = foreign_docs;
          }
        }
        for (size_t i = from_stage; i < pipeline.size(); ++i) pipeline[i]->run(matched, sub);
      } else if (!equality) {
        matched = foreign_docs;
      }
      Array arr;
      arr.reserve(matched.size());
      for (auto& m : matched) arr.push_back(Value(std::move(m)));
      Value result(std::move(arr));
      if (memo) results.emplace(memo_key, result);  // shared, not copied
      set_path(d, as_path, 0, std::move(result));
    }
  }
};

// ---- $facet $unionWith ------------------------------------------------------------------------

struct FacetStage : Stage {
  std::vector<std::pair<std::string, std::vector<StagePtr>>> facets;
  explicit FacetStage(const Document& desc) {
    if (desc.empty()) fail(40169, "$facet takes a non-empty object");
    for (auto& [k, v] : desc) {
      if (!v.is_array()) fail(40170, "arguments to $facet must be arrays, " + k + " is type " + v.type_name());
      for (auto& st : v.as_array())
        if (st.is_document() && st.as_document().size() == 1) {
          const std::string& n = st.as_document().begin()->first;
          if (n == "$facet" || n == "$out" || n == "$merge") fail(40600, n + " is not allowed to be used within a $facet stage");
        }
      facets.emplace_back(k, parse_stages(v.as_array()));
    }
  }
  void names(std::vector<std::string>& out) const override {
    for (auto& [k, s] : facets) stage_names(s, out);
  }
  void nested(std::vector<const std::vector<StagePtr>*>& out) const override {
    for (auto& [k, s] : facets) out.push_back(&s);
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    Document out;
    for (size_t i = 0; i < facets.size(); ++i) {
      Docs copy = i + 1 == facets.size() ? std::move(docs) : docs;
      run_stages(facets[i].second, copy, env);
      Array arr;
      for (auto& d : copy) arr.push_back(Value(std::move(d)));
      out.append(facets[i].first, Value(std::move(arr)));
    }
    if (core::to_bson_bytes(out).size() > 16 * 1024 * 1024)
      fail(codes::BSONObjectTooLarge, "document constructed by $facet is larger than 16 MB");
    docs.clear();
    docs.push_back(std::move(out));
  }
};

struct UnionWithStage : Stage {
  std::string coll;
  std::vector<StagePtr> pipeline;
  explicit UnionWithStage(const Value& v) {
    if (v.is_string()) {
      coll = v.as_string();
      return;
    }
    if (!v.is_document()) fail(codes::FailedToParse, "the $unionWith stage specification must be an object or string");
    for (auto& [k, x] : v.as_document()) {
      if (k == "coll") {
        if (!x.is_string()) fail(codes::FailedToParse, "$unionWith 'coll' must be a string");
        coll = x.as_string();
      } else if (k == "pipeline") {
        if (!x.is_array()) fail(codes::FailedToParse, "$unionWith 'pipeline' must be an array");
        pipeline = parse_stages(x.as_array());
      } else {
        fail(codes::UnknownField, "BSON field '$unionWith." + k + "' is an unknown field.");
      }
    }
    if (coll.empty() && pipeline.empty()) fail(codes::FailedToParse, "$unionWith requires 'coll'");
  }
  void names(std::vector<std::string>& out) const override {
    if (!coll.empty()) out.push_back(coll);
    stage_names(pipeline, out);
  }
  void nested(std::vector<const std::vector<StagePtr>*>& out) const override { out.push_back(&pipeline); }
  void run(Docs& docs, const EvalEnv& env) const override {
    Docs other;
    if (!coll.empty()) other = *read_foreign(env, env.db, coll);
    run_stages(pipeline, other, env);
    for (auto& d : other) docs.push_back(std::move(d));
  }
};

// ---- $sortByCount $bucket $sample ----------------------------------------------------------------

struct SortByCountStage : Stage {
  std::shared_ptr<GroupStage> group;
  SortSpec sort{Document{{"count", Value(int32_t{-1})}}};
  explicit SortByCountStage(const Value& v) {
    if (!(v.is_string() && !v.as_string().empty() && v.as_string()[0] == '$') &&
        !(v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] == '$'))
      fail(40148, "the sortByCount field must be defined as a $-prefixed path or an expression object");
    group = std::make_shared<GroupStage>(Document{{"_id", v}, {"count", Value(Document{{"$sum", Value(int32_t{1})}})}});
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    group->run(docs, env);
    sort.sort(docs);
  }
};

struct BucketStage : Stage {
  Expression group_by;
  Array boundaries;
  std::optional<Value> dflt;
  std::vector<AccSpec> accs;
  explicit BucketStage(const Document& desc) {
    const Value* gb = desc.get("groupBy");
    const Value* b = desc.get("boundaries");
    if (!gb || !b) fail(40198, "$bucket requires 'groupBy' and 'boundaries' to be specified");
    group_by = Expression(*gb);
    if (!b->is_array() || b->as_array().size() < 2) fail(40192, "The $bucket 'boundaries' field must be an array of at least two values");
    boundaries = b->as_array();
    for (size_t i = 1; i < boundaries.size(); ++i)
      if (compare_values(boundaries[i - 1], boundaries[i]) >= 0)
        fail(40194, "The 'boundaries' option to $bucket must be sorted in ascending order");
    if (auto* d = desc.get("default")) dflt = *d;
    if (auto* o = desc.get("output")) {
      if (!o->is_document()) fail(40196, "The $bucket 'output' field must be an object");
      Document gs;
      gs.append("_id", Value(nullptr));
      for (auto& [k, v] : o->as_document()) gs.append(k, v);
      accs = GroupStage(gs).accs;
    } else {
      accs.push_back({"count", AccKind::Sum, Expression(Value(int32_t{1}))});
    }
    for (auto& [k, v] : desc)
      if (k != "groupBy" && k != "boundaries" && k != "default" && k != "output")
        fail(40197, "Unrecognized option to $bucket: " + k);
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    Variables vars(&env);
    size_t nb = boundaries.size() - 1;
    std::vector<std::vector<AccState>> states(nb + 1, std::vector<AccState>(accs.size()));
    std::vector<bool> used(nb + 1, false);
    DeadlineTicker ticker(&env);
    for (auto& d : docs) {
      ticker.tick();
      auto v = group_by.evaluate(d, vars);
      Value key = v ? *v : Value(nullptr);
      size_t b = nb;
      if (compare_values(key, boundaries.front()) >= 0 && compare_values(key, boundaries.back()) < 0 &&
          canonical_rank(key) == canonical_rank(boundaries.front())) {
        for (size_t i = 0; i < nb; ++i)
          if (compare_values(key, boundaries[i + 1]) < 0) {
            b = i;
            break;
          }
      }
      if (b == nb && !dflt)
        fail(40066, "$bucket could not find a matching branch for an input, and no default was specified.");
      used[b] = true;
      std::optional<Value> tmp;
      for (size_t a = 0; a < accs.size(); ++a) acc_add(accs[a], states[b][a], accs[a].expr.evaluate_ref(d, vars, tmp));
    }
    Docs out;
    for (size_t b = 0; b <= nb; ++b) {
      if (!used[b]) continue;
      Document r;
      r.append("_id", b == nb ? *dflt : boundaries[b]);
      for (size_t a = 0; a < accs.size(); ++a) r.append(accs[a].name, acc_result(accs[a], states[b][a]));
      out.push_back(std::move(r));
    }
    docs = std::move(out);
  }
};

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
    Document desc;
    auto add = [&](const Value& v) {
      if (!v.is_string() || v.as_string().empty()) fail(31120, "$unset specification must be a string or an array containing only string values");
      desc.append(v.as_string(), Value(int32_t{0}));
    };
    if (arg.is_array()) {
      if (arg.as_array().empty()) fail(31119, "$unset specification must be a string or an array with at least one field");
      for (auto& v : arg.as_array()) add(v);
    } else {
      add(arg);
    }
    return std::make_shared<ProjectStage>(desc);
  }
  if (name == "$group") return std::make_shared<GroupStage>(need_doc(arg, name));
  if (name == "$sort") {
    if (!arg.is_document()) fail(15973, "the $sort key specification must be an object");
    return std::make_shared<SortStage>(arg.as_document());
  }
  if (name == "$skip") return std::make_shared<SkipStage>(arg);
  if (name == "$limit") return std::make_shared<LimitStage>(arg);
  if (name == "$count") return std::make_shared<CountStage>(arg);
  if (name == "$unwind") return std::make_shared<UnwindStage>(arg);
  if (name == "$replaceRoot") {
    const Document& d = need_doc(arg, name);
    const Value* nr = d.get("newRoot");
    if (!nr) fail(40231, "no newRoot specified for the $replaceRoot stage");
    for (auto& [k, v] : d)
      if (k != "newRoot") fail(40415, "BSON field '$replaceRoot." + k + "' is an unknown field.");
    return std::make_shared<ReplaceRootStage>(*nr);
  }
  if (name == "$replaceWith") return std::make_shared<ReplaceRootStage>(arg);
  if (name == "$lookup") return std::make_shared<LookupStage>(need_doc(arg, name));
  if (name == "$facet") return std::make_shared<FacetStage>(need_doc(arg, name));
  if (name == "$unionWith") return std::make_shared<UnionWithStage>(arg);
  if (name == "$sortByCount") return std::make_shared<SortByCountStage>(arg);
  if (name == "$bucket") return std::make_shared<BucketStage>(need_doc(arg, name));
  if (name == "$sample") return std::make_shared<SampleStage>(need_doc(arg, name));
  if (name == "$out" || name == "$merge") fail(codes::BadValue, name + " can only be the final stage in the pipeline");
  fail(codes::UnknownStage, "Unrecognized pipeline stage name: '" + name + "'");
}

std::vector<StagePtr> parse_stages(const Array& stages) {
  std::vector<StagePtr> out;
  out.reserve(stages.size());
  for (auto& s : stages) {
    StagePtr st = parse_stage(s);
    if (auto* lim = dynamic_cast<const LimitStage*>(st.get()); lim && !out.empty()) {
      if (auto* sort = dynamic_cast<const SortStage*>(out.back().get())) {
        auto top_k = std::make_shared<SortStage>(*sort);
        top_k->limit = static_cast<size_t>(lim->n);
        out.back() = top_k;
      }
    }
    out.push_back(std::move(st));
  }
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

// Gives every lookup of the pipeline (nested ones included) that parses only some fields of its
// collection the union of the fields all of them read there.
void share_reads(const std::vector<StagePtr>& stages) {
  std::map<std::string, std::vector<const LookupStage*>> by_source;
  std::vector<const std::vector<StagePtr>*> todo{&stages};
  while (!todo.empty()) {
    const std::vector<StagePtr>* list = todo.back();
    todo.pop_back();
    for (const StagePtr& st : *list) {
      st->nested(todo);
      const auto* l = dynamic_cast<const LookupStage*>(st.get());
      if (l && l->reads) by_source[l->from_db + '\0' + l->from].push_back(l);
    }
  }
  for (auto& [source, lookups] : by_source) {
    std::vector<std::string> all;
    for (const LookupStage* l : lookups)
      for (const std::string& f : *l->reads)
        if (std::find(all.begin(), all.end(), f) == all.end()) all.push_back(f);
    std::sort(all.begin(), all.end());
    for (const LookupStage* l : lookups) l->reads = all;
  }
}

}  // namespace

namespace {
// The env of one run: the caller's, with a read cache when it has none.
const EvalEnv& with_cache(const EvalEnv& env, std::optional<EvalEnv>& own) {
  if (env.read_cache || (!env.read && !env.read_stored && !env.lookup_index)) return env;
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
    leading_match_ = stages[0].as_document().begin()->second.as_document();
    head_ = std::make_shared<Matcher>(*leading_match_);
  }
}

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

std::vector<Document> Pipeline::run(size_t n, const Fetch& fetch, const EvalEnv& caller_env, bool head_applied) const {
  std::optional<EvalEnv> own;
  const EvalEnv& env = with_cache(caller_env, own);
  size_t from = 0;
  const auto* project = stages_.empty() ? nullptr : dynamic_cast<const ProjectStage*>(stages_[0].get());
  Docs docs(n);
  std::vector<char> keep;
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
  if (it == entries_.end() || it->second.stamp != stamp) return nullptr;
  it->second.used = std::chrono::steady_clock::now();
  return it->second.d;
}

void EvalEnv::LastingCache::put(const std::string& key, const std::string& stamp, std::shared_ptr<Derived> d) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Derived> old;  // freed outside the lock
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

void exact_key(std::string& key, const Value& v) {
  auto raw = [&](const void* p, size_t n) { key.append(static_cast<const char*>(p), n); };
  auto text = [&](const std::string& s) {
    uint64_t n = s.size();
    raw(&n, sizeof n);
    key += s;
  };
  key += static_cast<char>(v.type());
  switch (v.type()) {
    case Value::Type::Null: break;
    case Value::Type::Bool: key += v.as_bool() ? '1' : '0'; break;
    case Value::Type::Int32: { int32_t x = v.as_int32(); raw(&x, sizeof x); break; }
    case Value::Type::Int64: { int64_t x = v.as_int64(); raw(&x, sizeof x); break; }
    case Value::Type::Double: { double x = v.as_double(); raw(&x, sizeof x); break; }
    case Value::Type::String: text(v.as_string()); break;
    case Value::Type::ObjectId: raw(v.as_object_id().bytes.data(), 12); break;
    case Value::Type::DateTime: { int64_t x = v.as_datetime().ms; raw(&x, sizeof x); break; }
    case Value::Type::Array: {
      uint64_t n = v.as_array().size();
      raw(&n, sizeof n);
      for (auto& e : v.as_array()) exact_key(key, e);
      break;
    }
    case Value::Type::Document: {
      uint64_t n = v.as_document().size();
      raw(&n, sizeof n);
      for (auto& [k, e] : v.as_document()) {
        text(k);
        exact_key(key, e);
      }
      break;
    }
    case Value::Type::Opaque: key += static_cast<char>(v.as_opaque().type()); text(v.as_opaque().raw()); break;
  }
}

namespace {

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
void scan_names(const Value& v, Names& n) {
  if (v.is_string()) {
    const std::string& s = v.as_string();
    if (!s.empty() && s[0] == '$') (names_clock(s) ? n.clock : n.other) = true;
  } else if (v.is_array()) {
    for (const auto& e : v.as_array()) scan_names(e, n);
  } else if (v.is_document()) {
    for (const auto& [k, e] : v.as_document()) {
      if (k == "$rand" || k == "$sample") n.random = true;
      if (k == "$getField" || k == "$meta") n.other = true;
      scan_names(e, n);
    }
  }
}

// The outermost expressions holding the clock that read nothing else, each evaluated once now to
// be sure it is one (a stage's own document or an accumulator may parse as an expression and
// then fail; the search goes on inside it). False when a name of the clock is in none.
bool collect_clock(const Value& v, std::vector<Expression>& parts) {
  Names n;
  scan_names(v, n);
  if (!n.clock) return true;
  const bool operator_like =
      v.is_string() || (v.is_document() && v.as_document().size() == 1 && v.as_document().begin()->first[0] == '$');
  if (!n.other && operator_like) {
    try {
      Expression e(v);
      EvalEnv probe;
      probe.now = core::DateTime{std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count()};
      Variables vars(&probe);
      (void)e.evaluate(Document(), vars);
      parts.push_back(std::move(e));
      return true;
    } catch (const Error&) {
    }
  }
  bool all = !v.is_string();
  if (v.is_array()) {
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
  for (const auto& st : stages) keyed_ = collect_clock(st, parts_) && keyed_;
}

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
