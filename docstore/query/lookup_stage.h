#pragma once
// The $lookup stage: its parsed form and the plan of its joins. Parsing and planning in
// lookup_stage.cpp, running the joins in lookup_join.cpp.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "docstore/query/fields_read.h"
#include "docstore/query/stage.h"

namespace docstore::query::stages {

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
      std::vector<char> fixed;          // per field of A: it reads no field (the same for every document)
      std::vector<std::string> fields;  // what the partial document holds
      std::vector<Term> terms;          // M2's
      std::vector<size_t> tests;        // Eq terms within M2's safe prefix: a Field against a Var, Const or Field
      std::vector<std::vector<std::string>> need_array;  // of M2's safe prefix
      size_t slots = 0;                                  // keys kept per document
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
  static bool varies(const std::string& text);
  static bool system_variable(const std::string& name);
  bool own_variable(const std::string& name) const;
  static std::string variable_name(const std::string& s);

  // Whether a stage may read a variable that is not bound inside it (conservatively: any
  // "$$name" text that no enclosing $lookup `let`, $let, $map/$filter `as` or $reduce binds).
  static bool reads_outer(const Value& v, std::vector<std::string>& bound);
  static bool reads_variables(const Value& stage);

  Side side_of(const Value& x) const;

  bool safe_expr(const Value& e, std::vector<std::vector<std::string>>& need_array) const;
  // The same with the lookup's own variables named. Also date texts of a constant format from a date, $$NOW, or a
  // $dateFromString with both onError and onNull.
  static bool safe_in(const Value& e, std::vector<std::vector<std::string>>& need_array,
                      const std::vector<std::string>& own);

  Term term_of(const Value& t) const;

  // The join plan for the $match `filter` at sub-pipeline stage `at`, if one of its terms can
  // serve as a hash join.
  std::optional<JoinPlan> plan_join(const Value& filter, size_t at, const MatchStage* match) const;

  // The top-level fields an expression may read; false when it may read the whole document
  // ($$ROOT, $$CURRENT, $let).
  static bool fields_read(const Value& e, std::vector<std::string>& out);

  std::optional<JoinPlan::Later> plan_later(size_t at) const;

  // Whether an expression may read one of the given top-level fields of the current document.
  static bool reads_fields(const Value& v, const std::vector<std::string>& fields);

  // [{$addFields: A}, {$match: {$expr: {$and: [c1, ..., cn]}}}, ...] with leading terms c1..ck that
  // read no field A sets becomes [{$match: {$expr: {$and: [c1..ck]}}}, {$addFields: A},
  // {$match: {$expr: {$and: [ck+1..cn]}}}, ...]: the same documents reach the later stages, and the
  // leading $match can then serve as the join of the lookup instead of A running on every foreign
  // document for every input document.
  static Array hoist_match(const Array& stages, const std::vector<std::string>& own);

  explicit LookupStage(const Document& desc);
  // Set when the variable-free prefix of a joined sub-pipeline may be kept across commands: the
  // prefix as written and the collections it reads (of the command's database).
  std::string prefix_id;
  std::vector<std::string> prefix_reads;

  void names(std::vector<std::string>& out) const override;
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
  Array local_values(const Document& d) const;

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

  std::string foreign_dotted() const;

  // An $unwind of `as` follows: MongoDB then unwinds while it joins, builds no array and so
  // sets it no limit.
  bool unwound = false;
  // One document's joined array, refused (4568) once past the stage limit.
  void hold_joined(const Array& joined, const EvalEnv& env) const {
    if (unwound) return;
    size_t n = 0;
    for (const Value& v : joined) n += held_bytes(v);
    StageMemory(StageMemory::Kind::Lookup, env.stage_memory_limit, from).add(n);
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
        if (auto it = rows.find(lk.keys[k]); it != rows.end())
          hits.insert(hits.end(), it->second.begin(), it->second.end());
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
        hold_joined(arr, env);
        set_path(d, as_path, 0, Value(std::move(arr)));
        continue;
      }
      for (size_t h : hits) arr.push_back(value_at(h));
      hold_joined(arr, env);
      Value result(std::move(arr));
      shared.emplace(sig, result);
      set_path(d, as_path, 0, std::move(result));
    }
  }

  static Document parse_hit(std::string_view b, bool trusted);

  // The equality form served by the server's index: one probe per run for the local keys not
  // probed before in the command; each document hit is parsed once per command.
  bool run_indexed(Docs& docs, const EvalEnv& env) const;

  // The equality form over a stored collection the server has no index for: the keys of every
  // foreign document read from its bytes once per command, documents parsed only when joined.
  bool run_equality_stored(Docs& docs, const EvalEnv& env) const;

  // Every variable the sub-pipeline can see (the command's, enclosing lookups', its own) by exact
  // value.
  static std::string variables_key(const Document& vars);

  // Sub-pipeline results by variables_key, kept for the whole command when the run has a cache:
  // the foreign documents, $$NOW and the variables are all a result depends on, so equal keys
  // give equal results wherever in the command this stage runs.
  std::unordered_map<std::string, Value>& memo_results(const EvalEnv& env,
                                                       std::unordered_map<std::string, Value>& local) const;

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

  static std::string path_id(const std::vector<std::string>& path);
  static std::string tag(char c) { return std::string{'\0', c}; }
  // Appends one key of several, so that the whole names each part apart.
  static void key_part(std::string& to, const std::string& part);
  static std::string key_of(const std::optional<Value>& v) { return v ? value_key(*v) : std::string(1, '\0'); }

  // The join over its source: per input document, the candidates the join term's index gives
  // and the risky documents, in natural order, filtered by the key tests.
  bool run_joined(Docs& docs, const EvalEnv& env) const;
  // One run of it, cut into its steps (lookup_join.cpp).
  struct JoinRun;

  // Whether the rows left are worth helper threads and safe on them: the stages after the match
  // read no other collection (they would share the command's caches), and every per-document
  // key of the later tests is known (working one out writes it).
  bool parallel_rows(size_t left, const EvalEnv::Derived* later) const;
  static bool complete(const EvalEnv::Derived& later);

  void run(Docs& docs, const EvalEnv& env) const override;
};

}  // namespace docstore::query::stages
