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
    case AccKind::Count:
      sum_add(s, Value(int32_t{1}));
      return;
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
    case AccKind::Count:
      return sum_result(s);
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
    case AccKind::AddToSet:
      return Value(std::move(s.arr));
    case AccKind::StdDevPop:
      return s.n ? Value(std::sqrt(s.m2 / static_cast<double>(s.n))) : Value(nullptr);
    case AccKind::StdDevSamp:
      return s.n > 1 ? Value(std::sqrt(s.m2 / static_cast<double>(s.n - 1))) : Value(nullptr);
  }
  return Value(nullptr);
}

AccKind acc_kind(const std::string& op) {
  static const std::pair<const char*, AccKind> t[] = {{"$sum", AccKind::Sum},
                                                      {"$avg", AccKind::Avg},
                                                      {"$first", AccKind::First},
                                                      {"$last", AccKind::Last},
                                                      {"$max", AccKind::Max},
                                                      {"$min", AccKind::Min},
                                                      {"$push", AccKind::Push},
                                                      {"$addToSet", AccKind::AddToSet},
                                                      {"$count", AccKind::Count},
                                                      {"$mergeObjects", AccKind::MergeObjects},
                                                      {"$stdDevPop", AccKind::StdDevPop},
                                                      {"$stdDevSamp", AccKind::StdDevSamp}};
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
        if (!arg.is_document() || !arg.as_document().empty())
          fail(codes::FailedToParse, "$count takes no arguments, i.e. $count:{}");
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
        if (l.set &&
            (!g.set || (a.kind == AccKind::Max ? compare_values(l.v, g.v) > 0 : compare_values(l.v, g.v) < 0))) {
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
      default:
        return;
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
                        (r ? core::to_relaxed_json(Document{{"v", *r}}) : "MISSING") + ". Type of resulting value: '" +
                        (r ? r->type_name() : "missing") + "'.");
      // The row lets go of its own share of the new root first ("$field"): then that document
      // is usually held by r alone and is moved out, not copied.
      d = Document();
      d = std::move(r->as_document());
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
          if (n == "$facet" || n == "$out" || n == "$merge")
            fail(40600, n + " is not allowed to be used within a $facet stage");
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
    if (!b->is_array() || b->as_array().size() < 2)
      fail(40192, "The $bucket 'boundaries' field must be an array of at least two values");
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
  if (name == "$lookup") return make_lookup_stage(need_doc(arg, name));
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

}  // namespace stages

using namespace stages;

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
