// $lookup: the equality and pipeline forms, and the joins that serve them.
#include "docstore/query/stage.h"

#include "docstore/query/fields_read.h"

namespace docstore::query::stages {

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
          if (const Value* sub = d.get("pipeline"); sub && scoped(Document{{"pipeline", *sub}}, names, {"pipeline"}))
            return true;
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
  // The same with the lookup's own variables named. Also date texts of a constant format from a date, $$NOW, or a
  // $dateFromString with both onError and onNull.
  static bool safe_in(const Value& e, std::vector<std::vector<std::string>>& need_array,
                      const std::vector<std::string>& own) {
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
        if (std::find_if(keys.begin(), keys.end(), [&](const char* n) { return kv.first == n; }) == keys.end())
          return false;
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
        if (!x.is_document() || x.as_document().size() != 1 || x.as_document().begin()->first != "$dateFromString")
          return false;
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
      if (i != p.key && t.kind == Term::Eq && t.a.kind == Side::Field &&
          (t.b.kind == Side::Var || t.b.kind == Side::Const))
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
    if (!add || !add->is_document() || !match || !match->is_document() || match->as_document().size() != 1)
      return stages;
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
    if (!equality && !has_pipeline)
      fail(codes::FailedToParse,
           "$lookup requires either 'pipeline' or both 'localField' and 'foreignField' to be specified");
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
          if (auto* l = dynamic_cast<const LookupStage*>(st); l && (!l->from_db.empty() || l->from.empty()))
            lasting = false;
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
        if (it == idx->by_pos.end())
          it = idx->by_pos.emplace(pos, Value(parse_hit(hits->bytes[i], hits->trusted))).first;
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
                 .emplace(i, Value(idx->stored->parse
                                       ? idx->stored->parse(i)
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
  std::unordered_map<std::string, Value>& memo_results(const EvalEnv& env,
                                                       std::unordered_map<std::string, Value>& local) const {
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
        if (out.stored) out.parsed.resize(out.stored->bytes.size());
        else out.source = from.empty() ? std::make_shared<const Docs>() : read_foreign(env, db, from);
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
          if (path.size() != 1 || cache.count(id) || std::find(names.begin(), names.end(), path[0]) != names.end())
            return;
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
              if (!bson_iter_init_from_data(&it, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))
                continue;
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
      } else if (kt.kind == Term::Eq ||
                 k != std::string(1, '\0')) {  // a missing value is in no array ($in never matches it)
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
        } else if (Document f = src.take(i, room);
                   p.match->m.matches(f, &sub) && (!later || later_passes(i, later_wanted))) {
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
      std::vector<char> kind;  // 0 joined (match decided), 1 match, kept; 2 match, then left out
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
          if (auto it = index->rows.find(k); it != index->rows.end())
            hits.insert(hits.end(), it->second.begin(), it->second.end());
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

StagePtr make_lookup_stage(const Document& spec) { return std::make_shared<LookupStage>(spec); }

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

}  // namespace docstore::query::stages
