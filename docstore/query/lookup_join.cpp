// $lookup joins: the sub-pipeline run once per distinct key of the local documents.
#include "docstore/query/lookup_stage.h"

namespace docstore::query::stages {

namespace {
// No candidates.
const std::vector<size_t> none;
}  // namespace

// One run of the join over the stage's input: the source it reads, what it derives from it
// (built when the first row needs it, kept in the command's caches), then the rows.
struct LookupStage::JoinRun {
  const LookupStage& stage;
  const EvalEnv& env;
  const JoinPlan& p;
  const std::string& db;
  EvalEnv::DerivedCache& cache;
  // The collection is read (and its read refused) whatever the input, as in a plain run.
  Source src;
  // Set when what is derived from the stored documents may be kept beyond the command.
  const std::string* stamp = nullptr;
  std::string prefix_stamp;
  std::shared_ptr<const Docs> read;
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
  size_t n = 0;  // documents in the source, once open
  Variables vars;
  std::vector<std::string> wanted;

  JoinRun(const LookupStage& stage, const EvalEnv& env);
  // The entry `key` of the command's cache, made by build when missing.
  template <class Build>
  std::shared_ptr<EvalEnv::Derived> entry(const std::string& key, const Build& build);
  // The same, kept beyond the command under the stamp when there is one.
  template <class Build>
  std::shared_ptr<EvalEnv::Derived> kept(const std::string& key, const Build& build);
  void later_compute(size_t i);
  // Opens the join: the prefix's output, the key columns, the index of the join term, the later
  // tests' keys and the risky documents.
  void open();
  void open_prefix();
  std::shared_ptr<EvalEnv::Derived> column(const std::vector<std::string>& path);
  void read_columns();
  void open_index(DeadlineTicker& ticker);
  void open_later();
  void open_risky(DeadlineTicker& ticker);
  bool later_passes(size_t i, const std::vector<std::string>& later_wanted);
  template <class Visit>
  void candidates(const EvalEnv& sub, std::vector<std::string>& wanted, std::vector<std::string>& later_wanted,
                  const Visit& visit);
  void gather_later(Docs& docs);
  Value finish(Docs& matched, const EvalEnv& sub);
  // The rows in order until the join is open and the rest may go to helper threads; returns
  // the first row left.
  size_t rows_in_order(Docs& docs, std::unordered_map<std::string, Value>& results);
  void rows_on_helpers(Docs& docs, size_t first, std::unordered_map<std::string, Value>& results);
  // The rows left to helper threads: each row's picks (pick_rows), the stored documents several
  // rows pick parsed once (parse_shared), then each row's match and later stages (finish_rows).
  struct Row {
    std::vector<Value> values;  // of the `let` variables, in env slot order
    std::string key;            // memo key
    bool hit = false;           // the memo had the result before this run
    std::vector<uint32_t> picks;
    std::vector<char> kind;  // 0 joined (match decided), 1 match, kept; 2 match, then left out
  };
  struct Rest {
    size_t first = 0;
    std::vector<Row> rows;
    std::mutex memo_mu;
    size_t failed = 0;  // the lowest row that failed (the input's size: none)
    std::exception_ptr failure;
  };
  void pick_rows(Docs& docs, Rest& rest, std::unordered_map<std::string, Value>& results);
  void parse_shared(Rest& rest);
  void finish_rows(Docs& docs, Rest& rest, std::unordered_map<std::string, Value>& results);
};

LookupStage::JoinRun::JoinRun(const LookupStage& stage, const EvalEnv& env)
    : stage(stage),
      env(env),
      p(*stage.plan),
      db(stage.from_db.empty() ? env.db : stage.from_db),
      cache(*env.derived_cache),
      vars(&env),
      wanted(p.tests.size()) {
  if (p.at == 0) {
    // A sub-pipeline that cannot see the fields it does not read has its documents parsed
    // with those only, apart from lookups that parse them whole.
    src.id = db + '\0' + stage.from + tag(stage.reads ? 'J' : 'j');
    if (stage.reads)
      for (const std::string& f : *stage.reads) src.id += f + '\0';
    src.d = entry(src.id, [&](EvalEnv::Derived& out) {
      if (!stage.from.empty() && env.read_stored) out.stored = env.read_stored(db, stage.from);
      if (out.stored) out.parsed.resize(out.stored->bytes.size());
      else out.source = stage.from.empty() ? std::make_shared<const Docs>() : read_foreign(env, db, stage.from);
    });
    if (stage.reads) src.fields = &*stage.reads;
    if (env.lasting && src.d->stored && !src.d->stored->stamp.empty()) stamp = &src.d->stored->stamp;
  } else if (stage.prefix_id.empty() || !env.lasting || !env.read_stored || stage.from.empty() ||
             !env.read_stored(db, stage.from)) {
    read = stage.from.empty() ? std::make_shared<const Docs>() : read_foreign(env, db, stage.from);
  }  // else read (parsed) only if the prefix is not kept
}

template <class Build>
std::shared_ptr<EvalEnv::Derived> LookupStage::JoinRun::entry(const std::string& key, const Build& build) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto made = std::make_shared<EvalEnv::Derived>();
  build(*made);
  return cache.emplace(key, std::move(made)).first->second;
}

template <class Build>
std::shared_ptr<EvalEnv::Derived> LookupStage::JoinRun::kept(const std::string& key, const Build& build) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::shared_ptr<EvalEnv::Derived> d = stamp ? env.lasting->get(key, *stamp) : nullptr;
  if (!d) {
    d = std::make_shared<EvalEnv::Derived>();
    build(*d);
    if (stamp) env.lasting->put(key, *stamp, d);
  }
  return cache.emplace(key, std::move(d)).first->second;
}

void LookupStage::JoinRun::later_compute(size_t i) {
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
}

void LookupStage::JoinRun::open() {
  DeadlineTicker ticker(&env);
  if (p.at > 0) open_prefix();
  n = src.size();
  // The top-level columns of a stored collection that this join needs and no other lookup
  // has built yet are read in one pass over the bytes (each document is touched once).
  if (src.d->stored) read_columns();
  open_index(ticker);
  for (size_t t : p.tests) columns.push_back(column(p.terms[t].a.path));
  if (p.later) open_later();
  open_risky(ticker);
}

void LookupStage::JoinRun::open_prefix() {
  // Kept across commands by the stamps of every collection the prefix reads.
  std::string stamps;
  if (!stage.prefix_id.empty() && env.lasting && env.read_stored && !stage.from.empty()) {
    for (size_t k = 0; k <= stage.prefix_reads.size(); ++k) {
      auto st = env.read_stored(k == 0 ? db : env.db, k == 0 ? stage.from : stage.prefix_reads[k - 1]);
      if (!st || st->stamp.empty()) {
        stamps.clear();
        break;
      }
      stamps += st->stamp + '\0';
    }
  }
  auto run_prefix = [&](EvalEnv::Derived& out) {
    if (!read) read = read_foreign(env, db, stage.from);
    out.docs = *read;
    for (size_t i = 0; i < p.at; ++i) stage.pipeline[i]->run(out.docs, env);
  };
  if (!stamps.empty()) {
    src.id = db + '\0' + stage.from + tag('P') + stage.prefix_id;
    prefix_stamp = std::move(stamps);
    stamp = &prefix_stamp;
    src.d = kept(src.id, run_prefix);
  } else {
    char self[32];
    std::snprintf(self, sizeof self, "p%p", static_cast<const void*>(&stage));
    src.id = db + '\0' + stage.from + '\0' + self;
    src.d = entry(src.id, run_prefix);
  }
}

std::shared_ptr<EvalEnv::Derived> LookupStage::JoinRun::column(const std::vector<std::string>& path) {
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
}

void LookupStage::JoinRun::read_columns() {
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

void LookupStage::JoinRun::open_index(DeadlineTicker& ticker) {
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
}

void LookupStage::JoinRun::open_later() {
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

void LookupStage::JoinRun::open_risky(DeadlineTicker& ticker) {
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
}

bool LookupStage::JoinRun::later_passes(size_t i, const std::vector<std::string>& later_wanted) {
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
}

// Calls visit(i, risky) for each document of the row's join that passes the key tests, and
// for each risky one, in natural order.
template <class Visit>
void LookupStage::JoinRun::candidates(const EvalEnv& sub, std::vector<std::string>& wanted,
                                      std::vector<std::string>& later_wanted, const Visit& visit) {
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
}

// With the match answered on keys, the later keys of every row's documents are worked out
// first, on helper threads. A row whose variables fail ends the gathering: the loop below
// meets that failure in its turn.
void LookupStage::JoinRun::gather_later(Docs& docs) {
  std::vector<size_t> todo;
  std::vector<char> queued;
  SubEnv gather(env, stage.let);
  const EvalEnv& sub = gather.env;
  for (auto& d : docs) {
    try {
      gather.bind(d, vars, stage.let);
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

// The stages after the match turned into a list of documents.
Value LookupStage::JoinRun::finish(Docs& matched, const EvalEnv& sub) {
  for (size_t i = p.at + 1; i < stage.pipeline.size(); ++i) stage.pipeline[i]->run(matched, sub);
  Array arr;
  arr.reserve(matched.size());
  for (auto& m : matched) arr.push_back(Value(std::move(m)));
  stage.hold_joined(arr, sub);
  return Value(std::move(arr));
}

size_t LookupStage::JoinRun::rows_in_order(Docs& docs, std::unordered_map<std::string, Value>& results) {
  std::string memo_key;
  SubEnv sub_env(env, stage.let);
  const EvalEnv& sub = sub_env.env;
  size_t row = 0;
  std::optional<bool> spread;
  for (; row < docs.size(); ++row) {
    // Once the join is open, the other rows may go to helper threads.
    if (index && !spread) spread = stage.parallel_rows(docs.size() - row, later.get());
    if (spread && *spread) break;
    Document& d = docs[row];
    env.check_deadline();
    sub_env.bind(d, vars, stage.let);
    if (stage.memoizable) {
      memo_key = variables_key(sub.let);
      if (auto it = results.find(memo_key); it != results.end()) {
        set_path(d, stage.as_path, 0, it->second);
        continue;
      }
    }
    if (!index) open();
    Docs matched;
    candidates(sub, wanted, later_wanted, [&](size_t i, bool odd) {
      if (!odd && p.decided) {
        if (!later || later_passes(i, later_wanted))
          matched.push_back(p.count_only ? Document() : src.take(i, stage.room));
        return;
      }
      if (const Document* f = src.parsed(i)) {
        if (p.match->m.matches(*f, &sub) && (!later || later_passes(i, later_wanted)))
          matched.push_back(copy_with_room(*f, stage.room));
      } else if (Document f = src.take(i, stage.room);
                 p.match->m.matches(f, &sub) && (!later || later_passes(i, later_wanted))) {
        matched.push_back(std::move(f));
      }
    });
    Value result = finish(matched, sub);
    if (stage.memoizable) results.emplace(memo_key, result);
    set_path(d, stage.as_path, 0, std::move(result));
  }
  return row;
}

// The rest of the rows on helper threads, in two passes as the loop above does them: first
// each row's variables and the documents its join picks, then (with the documents that
// several rows pick parsed once, in between) the match and the stages after it. Nothing
// shared is written but under `memo_mu`, and the error thrown is the one of the lowest row
// that fails, in either pass: the one the loop above would meet first.
void LookupStage::JoinRun::rows_on_helpers(Docs& docs, size_t first, std::unordered_map<std::string, Value>& results) {
  Rest rest;
  rest.first = first;
  rest.rows.resize(docs.size() - first);
  rest.failed = docs.size();
  pick_rows(docs, rest, results);
  parse_shared(rest);
  finish_rows(docs, rest, results);
  if (rest.failure) std::rethrow_exception(rest.failure);
}

void LookupStage::JoinRun::pick_rows(Docs& docs, Rest& rest, std::unordered_map<std::string, Value>& results) {
  const size_t first = rest.first;
  std::vector<Row>& rows = rest.rows;
  std::mutex& memo_mu = rest.memo_mu;
  size_t& failed = rest.failed;
  std::exception_ptr& failure = rest.failure;
  adaptive_for(rows.size(), [&](size_t b, size_t e) {
    SubEnv se(env, stage.let);
    Variables v(&env);
    std::vector<std::string> w(p.tests.size()), lw(later_wanted.size());
    for (size_t k = b; k < e; ++k) {
      Row& r = rows[k];
      try {
        env.check_deadline();
        se.bind(docs[first + k], v, stage.let);
        if (stage.memoizable) {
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
        for (size_t j = 0; j < stage.let.size(); ++j)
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
}

void LookupStage::JoinRun::parse_shared(Rest& rest) {
  const size_t first = rest.first;
  std::vector<Row>& rows = rest.rows;
  size_t& failed = rest.failed;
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
}

void LookupStage::JoinRun::finish_rows(Docs& docs, Rest& rest, std::unordered_map<std::string, Value>& results) {
  const size_t first = rest.first;
  std::vector<Row>& rows = rest.rows;
  std::mutex& memo_mu = rest.memo_mu;
  size_t& failed = rest.failed;
  adaptive_for(failed - first, [&](size_t b, size_t e) {
    SubEnv se(env, stage.let);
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
        set_path(d, stage.as_path, 0, std::move(result));
        continue;
      }
      for (size_t j = 0; j < stage.let.size(); ++j)
        (se.env.let.begin() + static_cast<std::ptrdiff_t>(se.slot[j]))->second = std::move(r.values[j]);
      Docs matched;
      for (size_t q = 0; q < r.picks.size(); ++q) {
        const size_t i = r.picks[q];
        const Document* f = src.parsed(i);
        if (r.kind[q] == 0) {
          matched.push_back(p.count_only ? Document() : f ? copy_with_room(*f, stage.room) : src.parse(i, stage.room));
          continue;
        }
        if (f) {
          if (p.match->m.matches(*f, &sub) && r.kind[q] == 1) matched.push_back(copy_with_room(*f, stage.room));
        } else if (Document g = src.parse(i, stage.room); p.match->m.matches(g, &sub) && r.kind[q] == 1) {
          matched.push_back(std::move(g));
        }
      }
      Value result = finish(matched, sub);
      if (stage.memoizable) {
        std::lock_guard lk(memo_mu);
        results.emplace(r.key, result);
      }
      set_path(d, stage.as_path, 0, std::move(result));
    }
  });
}

bool LookupStage::run_joined(Docs& docs, const EvalEnv& env) const {
  if (!plan || equality || !env.derived_cache || !env.read_cache) return false;
  JoinRun j(*this, env);
  const JoinPlan& p = *plan;
  // With the match answered on keys, the later keys of every row's documents are worked out
  // first, on helper threads. A row whose variables fail ends the gathering: the loop below
  // meets that failure in its turn.
  if (p.later && p.decided && p.at == 0 && docs.size() > 1) j.gather_later(docs);
  std::unordered_map<std::string, Value> local_results;
  auto& results = memo_results(env, local_results);
  const size_t row = j.rows_in_order(docs, results);
  if (row == docs.size()) return true;
  j.rows_on_helpers(docs, row, results);
  return true;
}

bool LookupStage::parallel_rows(size_t left, const EvalEnv::Derived* later) const {
  if (left < 2 || parallel_helpers() == 0) return false;
  for (size_t i = plan->at + 1; i < pipeline.size(); ++i) {
    std::vector<const std::vector<StagePtr>*> inner;
    pipeline[i]->nested(inner);
    if (!inner.empty() || dynamic_cast<const LookupStage*>(pipeline[i].get())) return false;
  }
  return !later || complete(*later);
}

bool LookupStage::complete(const EvalEnv::Derived& later) {
  return std::find(later.flags.begin(), later.flags.end(), 0) == later.flags.end();
}

}  // namespace docstore::query::stages
