// $lookup: parsing, planning and the indexed and stored equality paths.
#include "docstore/query/lookup_stage.h"

namespace docstore::query::stages {

// One read of db.coll per pipeline run (the run's snapshot does not change under it).
std::shared_ptr<const Docs> read_foreign(const EvalEnv& env, const std::string& db, const std::string& coll) {
  // One shared empty list stands in when the environment has no reader, so a caller still gets
  // documents to walk and not a null pointer.
  static const auto empty = std::make_shared<const Docs>();
  if (!env.read) return empty;
  if (!env.read_cache) return std::make_shared<const Docs>(env.read(db, coll));
  // Database and collection together form the key, so collections of the same name in two
  // databases stay apart. Callers share ownership of the cached documents and must treat them as
  // read-only.
  auto key = std::make_pair(db, coll);
  auto it = env.read_cache->find(key);
  if (it != env.read_cache->end()) return it->second;
  auto docs = std::make_shared<const Docs>(env.read(db, coll));
  env.read_cache->emplace(std::move(key), docs);
  return docs;
}

// Searches canonical JSON text, so a plain string or a $literal that holds one of these words
// counts too. Such a false hit only costs caching. The $$ names have no closing quote in the
// pattern, which lets "$$NOW.x" match as well.
bool LookupStage::varies(const std::string& text) {
  for (const char* varying : {"$$NOW", "$$CLUSTER_TIME", "\"$rand\"", "\"$sample\""})
    if (text.find(varying) != std::string::npos) return true;
  return false;
}

// Variables that need no `let`. $$CLUSTER_TIME is not in the list, so reads_outer takes it for an
// outer variable and safe_in rejects it, which only makes the plans more cautious.
bool LookupStage::system_variable(const std::string& name) {
  return name == "NOW" || name == "ROOT" || name == "CURRENT" || name == "REMOVE";
}

bool LookupStage::own_variable(const std::string& name) const {
  for (auto& [n, e] : let)
    if (n == name) return true;
  return false;
}

std::string LookupStage::variable_name(const std::string& s) {  // "$$name.x" -> "name"
  // Needs a string that starts with "$$". In "$$name.x" the dot is at 6, so 6 - 2 = 4 characters
  // are taken from position 2; without a dot the whole rest is the name.
  size_t dot = s.find('.');
  return s.substr(2, dot == std::string::npos ? std::string::npos : dot - 2);
}

// Tells whether v reads a variable that is neither a system one nor in `bound`. It answers true
// when in doubt, which at worst keeps a stage out of the shared prefix; a wrong false would reuse
// one document's result for another. `bound` works as a stack and has its old length again after
// each call.
bool LookupStage::reads_outer(const Value& v, std::vector<std::string>& bound) {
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
      // The members outside the new scope are checked first, while `names` are not yet bound: the
      // input of a $map cannot see the variable that the $map introduces.
      const std::string& k = kv.first;
      bool in = std::find_if(inner.begin(), inner.end(), [&](const char* x) { return k == x; }) != inner.end();
      if (!in && reads_outer(kv.second, bound)) return true;
    }
    const size_t n = bound.size();
    bound.insert(bound.end(), names.begin(), names.end());
    // The answer is collected in r and not returned from inside the loop, since `bound` must first
    // be cut back to n names.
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
            // The `let` expressions are checked before their names are bound, so one entry cannot
            // hide a read of an outer variable that has the same name as another entry.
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
      // Only `in` sees $$value and $$this; `input` and `initialValue` are checked as part of the
      // surrounding scope.
      if (k == "$reduce") {
        if (scoped(d, {"value", "this"}, {"in"})) return true;
        continue;
      }
      // This is $map or $filter. For {input: "$xs", as: "x", in: "$$x.q"}, x is bound while `in`
      // is read and the answer is false; with input "$$ys" it is true. Without `as` the variable
      // is called "this".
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

// Starts with nothing bound, so the lookup's own `let` names count as variables here, just like
// those of an enclosing lookup.
bool LookupStage::reads_variables(const Value& stage) {
  std::vector<std::string> bound;
  return reads_outer(stage, bound);
}

// Sorts one operand of a comparison into field, variable or constant; what fits none of these
// keeps the default kind. "$a.b" is a field with path [a, b], "abc" and null are constants, and
// {$literal: "$a"} is the constant text "$a". Arrays and other expressions are not classified.
LookupStage::Side LookupStage::side_of(const Value& x) const {
  Side s;
  if (x.is_string()) {
    const std::string& t = x.as_string();
    if (t.rfind("$$", 0) == 0) {
      // Only a whole variable from this lookup's `let` qualifies. "$$x.y" or a variable of an
      // outer scope keeps the default kind, so no join key is built from it.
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

// True when evaluating e cannot fail, provided each path put into need_array holds an array in the
// document. The caller has to check those paths or give up on the expression.
bool LookupStage::safe_expr(const Value& e, std::vector<std::vector<std::string>>& need_array) const {
  std::vector<std::string> own;
  for (auto& [n, x] : let) own.push_back(n);
  return safe_in(e, need_array, own);
}

// Works by an allow list: an operator not handled below makes the expression count as one that may
// fail. Paths may already have been added to need_array when the answer is false, so the list
// means something only together with true.
bool LookupStage::safe_in(const Value& e, std::vector<std::vector<std::string>>& need_array,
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
  // Operators are documents with exactly one member. Empty documents and object literals with
  // several members are refused and not examined further.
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
    // $in fails when its second operand is not an array. A literal array settles that at once; a
    // field path such as "$tags" is accepted on the condition noted in need_array; a variable or a
    // computed list is refused.
    const Value& list = (*args)[1];
    if (list.is_array()) return safe(list);
    if (list.is_string() && list.as_string().size() > 1 && list.as_string()[0] == '$' && list.as_string()[1] != '$') {
      need_array.push_back(split_path(list.as_string().substr(1)));
      return true;
    }
    return false;
  }
  // An option outside the list, for example `timezone`, makes the whole expression count as one
  // that may fail, because its value is not examined here.
  auto only = [&](std::initializer_list<const char*> keys) {
    if (!arg.is_document()) return false;
    for (const auto& kv : arg.as_document())  // (not a structured binding: clang 14 cannot capture one)
      if (std::find_if(keys.begin(), keys.end(), [&](const char* n) { return kv.first == n; }) == keys.end())
        return false;
    return true;
  };
  // Tries a constant format once, at planning time, on time 0. For parsing, the text just written
  // must also read back, so a format that can be written but not parsed is refused. A format that
  // starts with "$" is taken for a field path, which is known only per document.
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
    // Both onError and onNull must be present: without onError an unreadable string would raise an
    // error, and that is the failure this check has to rule out.
    return s && err && none && safe(*s) && safe(*err) && safe(*none) && constant_format(true);
  }
  if (op == "$dateToString") {
    if (!only({"date", "format", "onNull"}) || !constant_format(false)) return false;
    const Document& a = arg.as_document();
    if (const Value* none = a.get("onNull"); none && !safe(*none)) return false;
    // The date must be a date, null or missing.
    std::function<bool(const Value&)> dated = [&](const Value& x) -> bool {
      // $$NOW is a date, and $$REMOVE counts as missing. Other strings are refused, since a field
      // or variable may hold a value that is not a date.
      if (x.is_null() || (x.is_string() && (x.as_string() == "$$NOW" || x.as_string() == "$$REMOVE"))) return true;
      if (!x.is_document() || x.as_document().size() != 1 || x.as_document().begin()->first != "$dateFromString")
        return false;
      // This check has to come first: it proves that the argument is a document holding both
      // onError and onNull, and the lines below dereference them. Either one can become the date,
      // so both must pass the same test.
      if (!safe(x)) return false;
      const Document& f = x.as_document().begin()->second.as_document();
      return dated(*f.get("onError")) && dated(*f.get("onNull"));
    };
    const Value* date = a.get("date");
    return date && dated(*date);
  }
  return false;
}

// Describes one term of an $and for the planner. The field goes to side a of an $eq: {$eq: ["$$x",
// "$a"]} gives a = field a and b = variable x. An $in becomes Term::In only when its list is a
// field. Other terms keep the default kind, but their `safe` flag is still set and used.
LookupStage::Term LookupStage::term_of(const Value& t) const {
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

// Looks for a term that can drive a key lookup in place of running the whole $match per input
// document. It accepts a filter that consists of $expr alone; a lone expression is handled as an
// $and with one term. The result points at `match`, which the pipeline must keep alive.
std::optional<LookupStage::JoinPlan> LookupStage::plan_join(const Value& filter, size_t at,
                                                            const MatchStage* match) const {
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
  // Only the leading terms that cannot fail may supply the key. A key taken from behind a term
  // that may fail would drop documents on which that term should still raise its error. A field =
  // variable term is preferred; a variable inside an array field is the second choice.
  std::optional<size_t> key;
  for (size_t i = 0; i < p.safe && !key; ++i)
    if (p.terms[i].kind == Term::Eq && p.terms[i].a.kind == Side::Field && p.terms[i].b.kind == Side::Var) key = i;
  for (size_t i = 0; i < p.safe && !key; ++i)
    if (p.terms[i].kind == Term::In && p.terms[i].a.kind == Side::Var) key = i;
  if (!key) return std::nullopt;
  p.key = *key;
  // The remaining field = variable and field = constant terms become tests by key. The array
  // conditions of the leading terms are gathered here, whether or not the term itself turned into
  // a test.
  for (size_t i = 0; i < p.safe; ++i) {
    const Term& t = p.terms[i];
    if (i != p.key && t.kind == Term::Eq && t.a.kind == Side::Field &&
        (t.b.kind == Side::Var || t.b.kind == Side::Const))
      p.tests.push_back(i);
    p.need_array.insert(p.need_array.end(), t.need_array.begin(), t.need_array.end());
  }
  // The key and the tests settle the match only if they cover the full list of terms. With a key,
  // one constant test and a $gt, 1 + 1 is less than 3, so the $match has to be evaluated as well.
  p.decided = p.safe == p.terms.size() && p.tests.size() + 1 == p.terms.size();
  // When a $count is the only stage after a settled match, the number of hits is enough and the
  // documents themselves are not needed.
  p.count_only = p.decided && pipeline.size() == at + 2 && dynamic_cast<const CountStage*>(pipeline[at + 1].get());
  p.later = plan_later(at);
  return p;
}

// Collects the top-level fields that e reads: "$a.b" adds "a". It returns false when they cannot
// be listed, which is so for $$ROOT, $$CURRENT and $let. The list may hold duplicates and is
// incomplete after false.
bool LookupStage::fields_read(const Value& e, std::vector<std::string>& out) {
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

// Plans the two stages behind the join when they are an $addFields and a $match on $expr, so that
// tests on the added fields can also be done by key. Any shape it does not fully understand gives
// no plan, and the stages then run as they are. It reads stages_spec, so it must run before the
// constructor clears that.
std::optional<LookupStage::JoinPlan::Later> LookupStage::plan_later(size_t at) const {
  if (stages_spec.size() < at + 3 || !dynamic_cast<const MatchStage*>(pipeline[at + 2].get())) return std::nullopt;
  const Value& st = stages_spec[at + 1];
  if (!st.is_document() || st.as_document().size() != 1) return std::nullopt;
  const std::string& name = st.as_document().begin()->first;
  const Value& desc = st.as_document().begin()->second;
  // An $addFields that reads a variable gives other values for other input documents, so its
  // results could not be shared between them.
  if ((name != "$addFields" && name != "$set") || !desc.is_document() || reads_variables(st)) return std::nullopt;
  JoinPlan::Later l;
  l.lasting = true;
  for (auto& [k, v] : desc.as_document()) {
    // Only plain top-level names are planned. A dotted name or a nested object without an operator
    // sets part of a field, and a repeated name would make the result depend on order.
    if (k.empty() || k[0] == '$' || k.find('.') != std::string::npos) return std::nullopt;
    if (v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] != '$') return std::nullopt;
    for (auto& [k2, v2] : l.set)
      if (k2 == k) return std::nullopt;
    const size_t before = l.fields.size();
    if (!fields_read(v, l.fields)) return std::nullopt;
    const std::string text = core::to_canonical_json(Document{{"v", v}});
    // A value is fixed when it reads no field and draws no random number: it is then the same for
    // each foreign document and need not be worked out per document.
    l.fixed.push_back(l.fields.size() == before && text.find("\"$rand\"") == std::string::npos);
    // Only values worked out per document count against `lasting`. A bare "$$NOW" is fixed and
    // leaves it true, while an expression that combines a field with "$$NOW", or one that uses
    // $rand, clears it.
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
  // As in plan_join, the walk stops at the first term that may fail, so a test never jumps ahead
  // of an error.
  for (size_t i = 0; i < l.terms.size() && l.terms[i].safe; ++i) {
    const Term& t = l.terms[i];
    for (auto& path : t.need_array) {
      // An array condition on a dotted path ends the planning, because it cannot be checked by
      // looking at one top-level field.
      if (path.size() != 1) return std::nullopt;
      l.fields.push_back(path[0]);
      l.need_array.push_back(path);
    }
    if (t.kind != Term::Eq || t.a.kind != Side::Field || t.a.path.size() != 1) continue;
    // The other side may be a variable, a constant or a top-level field. Each field side takes a
    // slot: $a = $$x needs one, $a = $b needs two.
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
  // The id is made of the added expressions, the tested paths and the array conditions, with a
  // different separator byte for each part. A variable or constant on side b adds nothing but an
  // empty path, so plans that differ only there have the same id.
  l.id = core::to_canonical_json(Document{{"a", desc}});
  for (size_t t : l.tests) l.id += '\0' + path_id(l.terms[t].a.path) + '\1' + path_id(l.terms[t].b.path);
  for (auto& path : l.need_array) l.id += '\2' + path_id(path);
  std::sort(l.fields.begin(), l.fields.end());
  l.fields.erase(std::unique(l.fields.begin(), l.fields.end()), l.fields.end());
  return l;
}

// Tells whether an expression may read one of the given top-level fields. $$ROOT and $$CURRENT
// reach the whole document and always count; other variables do not. "$a.b" is compared as "a".
bool LookupStage::reads_fields(const Value& v, const std::vector<std::string>& fields) {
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

// Moves the leading $match terms that do not depend on added fields in front of the $addFields, so
// that documents drop out before the fields are computed. With $addFields {n} and the terms [$a =
// $$x, $n > 1], the result is $match [$a = $$x], $addFields, $match [$n > 1]. Any other shape
// comes back unchanged.
Array LookupStage::hoist_match(const Array& stages, const std::vector<std::string>& own) {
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
  // Adding "a.b" changes what "$a" gives, so only the first part of the name is compared.
  for (auto& [k, e] : add->as_document()) added.push_back(k.substr(0, k.find('.')));
  const Array& all = terms->as_array();
  // Stops at the first term that reads an added field. Later terms stay behind it even if they are
  // independent, which keeps the order of the terms.
  size_t k = 0;
  while (k < all.size() && !reads_fields(all[k], added)) ++k;
  if (k == 0) return stages;
  // Sound only where the $addFields cannot fail (it then no longer runs on the documents the
  // hoisted terms drop) and one side of the split cannot either (a failure of the other side
  // is then met on the same document first).
  std::vector<std::vector<std::string>> need;
  // Nothing checks array conditions at this point, so an expression that is sound only if some
  // field holds an array blocks the move.
  for (auto& [f, e] : add->as_document())
    if (!safe_in(e, need, own) || !need.empty()) return stages;
  auto all_safe = [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      if (!safe_in(all[i], need, own) || !need.empty()) return false;
    return true;
  };
  // When k covers the full list, the second range is empty and passes at once; the whole $match
  // then moves and no second one is written below.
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

// Reads the members in the order given, so nothing inside the loop may rely on another member
// having been seen. That is why `let` is fetched from desc directly where the pipeline needs it.
// Checks that span several members, and the planning, follow after the loop.
LookupStage::LookupStage(const Document& desc) {
  for (auto& [k, v0] : desc) {
    std::vector<std::string> own;  // the lookup's own variables
    if (const Value* lv = desc.get("let"); lv && lv->is_document())
      for (auto& [n, x] : lv->as_document()) own.push_back(n);
    // The rewritten pipeline is kept in a local because v refers to it for the rest of this round.
    // Everything derived below, from the parsed stages to prefix_len, must come from this same
    // list or the positions would not agree.
    const Value hoisted = k == "pipeline" && v0.is_array() ? Value(hoist_match(v0.as_array(), own)) : Value();
    const Value& v = k == "pipeline" && v0.is_array() ? hoisted : v0;
    if (k == "from") {
      if (v.is_string()) {
        from = v.as_string();
      } else if (v.is_document() && v.as_document().get("coll") && v.as_document().at("coll").is_string()) {
        // The object form {db, coll} also names a database; from_db stays empty otherwise, and the
        // database of the environment is used when the stage runs.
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
      // A borrowed pointer: the stage belongs to `pipeline`, so head is valid as long as this
      // stage holds that list.
      if (!pipeline.empty()) head = dynamic_cast<const MatchStage*>(pipeline[0].get());
      // Counts the leading stages that read no variable. For [$match on a constant, $sort, $match
      // on $$x, $limit] prefix_len is 2; the $limit does not count because it runs on documents
      // that already depend on $$x.
      for (auto& st : v.as_array()) {
        if (reads_variables(st)) break;
        ++prefix_len;
      }
      std::string text = core::to_canonical_json(Document{{"p", v}});
      // Only random draws rule out reuse of results by variable values. Clock variables do not,
      // although `varies` counts them for results that are to outlast the command.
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
  // A lookup without `from` is accepted when it has a pipeline; `run` then starts that pipeline on
  // an empty list.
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
        // `names` reports collection names without a database, so a lookup into another database,
        // or one without `from`, could not be tracked by the list of names read.
        if (auto* l = dynamic_cast<const LookupStage*>(st); l && (!l->from_db.empty() || l->from.empty()))
          lasting = false;
        st->names(read);
        st->nested(todo);
      }
    if (lasting) {
      // The id and the list of collections are set together; both stay empty when the prefix must
      // not outlast the command.
      prefix_id = std::move(text);
      prefix_reads = std::move(read);
    }
  }
  // The raw stages are needed only for planning. plan_join and plan_later index into them, so this
  // has to stay the last step.
  stages_spec.clear();
}

void LookupStage::names(std::vector<std::string>& out) const {
  if (!from.empty()) out.push_back(from);
  stage_names(pipeline, out);
}

Array LookupStage::local_values(const Document& d) const {
  Array vals;
  for_each_local(d, [&](const Value& v) { vals.push_back(v); });
  return vals;
}

std::string LookupStage::foreign_dotted() const {
  std::string field;
  for (auto& p : foreign) field += (field.empty() ? "" : ".") + p;
  return field;
}

// With `trusted` set, the bytes are wrapped as a document value and handed to from_bson_value;
// otherwise from_bson reads them from the start with their length. The wrapper only borrows the
// bytes, so it must not be passed to bson_value_destroy, which would free memory owned elsewhere.
// The const_cast is there because bson_value_t has no const pointer.
Document LookupStage::parse_hit(std::string_view b, bool trusted) {
  const auto* data = reinterpret_cast<const uint8_t*>(b.data());
  if (!trusted) return core::from_bson(data, b.size());
  bson_value_t v;
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = const_cast<uint8_t*>(data);
  v.value.v_doc.data_len = static_cast<uint32_t>(b.size());
  return std::move(core::from_bson_value(v).as_document());
}

// Answers an equality lookup through an index and returns false when it cannot, leaving the work
// to the next path in `run`. Results pile up in a Derived entry: rows maps a key to positions,
// by_pos a position to its parsed document. Later batches ask the index only for keys that are
// still unknown.
bool LookupStage::run_indexed(Docs& docs, const EvalEnv& env) const {
  if (!equality || !env.lookup_index || from.empty()) return false;
  const std::string& db = from_db.empty() ? env.db : from_db;
  const std::string field = foreign_dotted();
  std::shared_ptr<EvalEnv::Derived> local_idx;
  EvalEnv::Derived* idx = nullptr;
  // The letter tells apart the structures kept for one collection and field: "i" here, "e" in
  // run_equality_stored, "q" in `run`. Their rows hold positions from different sources and must
  // not be mixed.
  const std::string key = db + '\0' + from + '\0' + "i" + field;
  if (env.derived_cache) {
    auto& slot = (*env.derived_cache)[key];
    if (!slot) slot = std::make_shared<EvalEnv::Derived>();
    idx = slot.get();
    // The "none" entry is a marker with a null value. It spares later batches from collecting
    // values and asking for an index that is not there.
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
  // With no rows yet, the index is asked even if there is nothing to look up, because the answer
  // also tells whether an index exists.
  if (!values.empty() || idx->rows.empty()) {
    auto hits = env.lookup_index(db, from, field, values);
    if (!hits) {
      if (env.derived_cache && idx->rows.empty()) env.derived_cache->emplace(key + '\0' + "none", nullptr);
      return false;
    }
    std::unordered_map<std::string, std::vector<size_t>> fresh;
    // Each key asked for gets a row, even an empty one. A key without hits is then known and is
    // not asked for again.
    for (auto& k : probed) fresh[k];
    std::vector<std::string> keys;
    for (size_t i = 0; i < hits->pos.size(); ++i) {
      const uint64_t pos = hits->pos[i];
      auto it = idx->by_pos.find(pos);
      if (it == idx->by_pos.end()) it = idx->by_pos.emplace(pos, Value(parse_hit(hits->bytes[i], hits->trusted))).first;
      // The index may answer more than asked: each hit joins under the keys it has.
      keys.clear();
      equality_keys(it->second.as_document(), foreign, keys);
      // Duplicates go, so a document whose values give the same key twice is listed once under it.
      // Keys that were not asked for in this round are skipped below: their row is either complete
      // already or would be only partly filled.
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

// Equality join without an index: it reads the stored bytes of the collection once and builds a
// table from key to positions. Returns false when there is no stored form or no cache to keep the
// table in.
bool LookupStage::run_equality_stored(Docs& docs, const EvalEnv& env) const {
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
    // The table keeps the stored bytes alive, since its rows are positions in them and documents
    // are parsed from them later.
    idx->stored = stored;
    DeadlineTicker ticker(&env);
    std::vector<std::string> keys;
    for (size_t i = 0; i < stored->bytes.size(); ++i) {
      ticker.tick();
      keys.clear();
      // Keys are taken from the bytes directly, so documents that never match are not parsed here.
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
    // A document is parsed at its first hit and kept in by_pos, so a foreign document that joins
    // to many inputs is parsed once.
    auto it = idx->by_pos.find(i);
    if (it == idx->by_pos.end()) {
      const std::string_view b = idx->stored->bytes[i];
      it = idx->by_pos
               .emplace(
                   i, Value(idx->stored->parse ? idx->stored->parse(i)
                                               : core::from_bson(reinterpret_cast<const uint8_t*>(b.data()), b.size())))
               .first;
    }
    return it->second;
  });
  return true;
}

// Builds the memo key from names and values in the order of vars. The zero byte ends a name, so
// that it cannot run into the value behind it.
std::string LookupStage::variables_key(const Document& vars) {
  std::string key;
  for (auto& [n, v] : vars) {
    key += n;
    key += '\0';
    exact_key(key, v);  // the missing marker is an Opaque of its own type
  }
  return key;
}

// Gives the table of finished results for this stage: the shared one if there is a cache,
// otherwise the caller's local table, which lasts for one call of `run`.
std::unordered_map<std::string, Value>& LookupStage::memo_results(const EvalEnv& env,
                                                                  std::unordered_map<std::string, Value>& local) const {
  if (!env.derived_cache) return local;
  char self[32];
  // The key is the address of the stage, so an entry has meaning only while this object lives. The
  // leading zero byte keeps it apart from keys that begin with a database name.
  int n = std::snprintf(self, sizeof self, "m%p", static_cast<const void*>(this));
  auto& slot = (*env.derived_cache)[std::string(1, '\0') + std::string(self, static_cast<size_t>(n))];
  if (!slot) slot = std::make_shared<EvalEnv::Derived>();
  return slot->results;
}

// Ends each part with a zero byte: [a, b] and [ab] would otherwise both give "ab".
std::string LookupStage::path_id(const std::vector<std::string>& path) {
  std::string s;
  for (auto& p : path) s += p + '\0';
  return s;
}

// Writes the length before the text, so that parts cannot run together: "ab", "c" is stored as 2
// ab 1 c and "a", "bc" as 1 a 2 bc. The length has the byte order of the machine, so such a key
// suits use in memory.
void LookupStage::key_part(std::string& to, const std::string& part) {
  const uint32_t n = static_cast<uint32_t>(part.size());
  to.append(reinterpret_cast<const char*>(&n), sizeof n);
  to += part;
}

// Tries the faster paths in turn; each returns false to pass the work on and true when the
// documents are done. The general path below handles whatever is left, and gives each input
// document an array at `as`, empty if nothing matched.
void LookupStage::run(Docs& docs, const EvalEnv& env) const {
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
    // Positions and prefix results fit one particular list of foreign documents. Sharing them
    // therefore requires the read cache, which makes later runs see that same list.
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
      // The address makes the entry specific to this stage, since two lookups on one collection
      // can have different prefixes.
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
      // The variables are bound before the memo is consulted, as their values form its key.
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
      // Two local values can hit the same document. With rows [4, 7] and [2, 7] the hits become 2,
      // 4, 7: each document joins once, in the order of the foreign collection.
      std::sort(hits.begin(), hits.end());
      hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
      for (size_t h : hits) matched.push_back(foreign_docs[h]);
    }
    if (has_pipeline) {
      const EvalEnv& sub = sub_env->env;
      size_t from_stage = 0;
      if (!equality && use_prefix) {
        // This assignment copies the list. The remaining stages change `matched` in place and must
        // not touch the shared prefix result.
        matched = prefix();
        from_stage = prefix_len;
      } else if (!equality) {
        // Copy only what the sub-pipeline's leading $match keeps.
        if (head) {
          // The first stage is applied right here, so the loop below starts at stage 1. Documents
          // that fail the match are never copied.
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
    hold_joined(arr, env);
    Value result(std::move(arr));
    if (memo) results.emplace(memo_key, result);  // shared, not copied
    set_path(d, as_path, 0, std::move(result));
  }
}

StagePtr make_lookup_stage(const Document& desc) { return std::make_shared<LookupStage>(desc); }

// Marks a lookup whose output the next stage unwinds at once, as with as "items" and {$unwind:
// "$items"} or {$unwind: {path: "$items"}}. If the path differs in any way, the stage is returned
// unchanged.
StagePtr unwinding_lookup(const StagePtr& st, const Value& next) {
  const auto* l = dynamic_cast<const LookupStage*>(st.get());
  if (!l || !next.is_document() || next.as_document().size() != 1) return st;
  const auto& [name, arg] = *next.as_document().begin();
  const Value* path = arg.is_document() ? arg.as_document().get("path") : &arg;
  if (name != "$unwind" || !path || !path->is_string() || path->as_string() != "$" + l->as) return st;
  // The mark is set on a copy because others may hold the same stage. The copy shares the
  // sub-pipeline's stages, so its borrowed pointers to them remain valid.
  auto copy = std::make_shared<LookupStage>(*l);
  copy->unwound = true;
  return copy;
}

// Gives the lookups on one source a common list of fields to read, nested pipelines included. If
// one reads [a, b] and another [b, c], both end up with [a, b, c]. Lookups whose fields are not
// known have no list; they stay out and are not changed.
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
    // Sorting makes the list independent of the order in which the stages were visited.
    std::sort(all.begin(), all.end());
    for (const LookupStage* l : lookups) l->reads = all;
  }
}

}  // namespace docstore::query::stages
