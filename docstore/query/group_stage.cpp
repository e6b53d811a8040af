// $group and the stages built on its accumulators: $sortByCount and $bucket.
#include "docstore/query/stage.h"

namespace docstore::query::stages {

// ---- $group ------------------------------------------------------------------------------------------

enum class AccKind { Sum, Avg, First, Last, Max, Min, Push, AddToSet, Count, MergeObjects, StdDevPop, StdDevSamp };

// One output field of a group: its name, the accumulator, and the expression whose value feeds it
// for a document.
struct AccSpec {
  std::string name;
  AccKind kind;
  Expression expr;
};

// Running state of one accumulator in one group; which fields matter depends on the AccKind. A
// default-built state is the valid empty one, so groups start without further setup.
struct AccState {
  // $sum / $avg
  int kind = 0;
  // For sums, kind says where the total lives and what type comes out: 0 is i within int32 range,
  // 1 is i as int64, 2 is d. It only ever rises.
  int64_t i = 0;
  double d = 0;
  // Inputs that counted, not documents seen: $avg and the standard deviations divide by it, and
  // values they skip leave it alone.
  int64_t n = 0;
  // Running sum of squared deviations from the mean, and the mean itself, for $stdDevPop and
  // $stdDevSamp.
  double m2 = 0, mean = 0;
  // Tells "no value yet" from a stored null: $first over a missing field stores null and sets
  // this, so later documents cannot replace it.
  bool set = false;
  Value v;             // $first $last $max $min $mergeObjects
  size_t v_bytes = 0;  // what v is charged to the stage
  Array arr;
  // Keys of the values already in arr, kept in step with it so that $addToSet needs no search
  // through the array.
  std::unordered_set<std::string> seen;
};

// What a run of documents adds to the stage, passed on to it in steps: helper threads grouping
// runs of their own would otherwise contend on its count for every value.
// A run grouped beside others (per_run) holds groups that other runs may hold too, and that merge
// into one: their keys and single values ($first ... $mergeObjects) are charged when the runs
// merge; only what $push and $addToSet keep is charged as it comes.
struct Held {
  StageMemory& stage;
  bool per_run = false;
  int64_t pending = 0;
  // Passes the count on once it reaches 65536: two additions of 40000 go out together as 80000. A
  // negative balance waits for flush(). There is no destructor to do this, so whoever owns a Held
  // must flush it at the end or the remainder never reaches the stage.
  void add(int64_t n) {
    pending += n;
    if (pending >= (int64_t{1} << 16)) flush();
  }
  void add_group_state(int64_t n) {
    if (!per_run) add(n);
  }
  // A negative balance, left when values were replaced by smaller ones or duplicates dropped, is
  // given back rather than added.
  void flush() {
    if (pending > 0) stage.add(static_cast<size_t>(pending));
    else stage.release(static_cast<size_t>(-pending));
    pending = 0;
  }
};

// Charges the stage for the value s now holds in place of the one before.
void hold_value(AccState& s, Held& held) {
  // Charges only the difference: a value growing from 40 to 100 bytes adds 60, and one shrinking
  // to 70 then takes off 30. v_bytes is updated even when per_run suppresses the charge, because
  // the merge reads it later.
  size_t n = held_bytes(s.v);
  held.add_group_state(static_cast<int64_t>(n) - static_cast<int64_t>(s.v_bytes));
  s.v_bytes = n;
}

// Adds one number, widening the total from int32 to int64 to double as needed and never narrowing
// it again. Callers must pass a number or a decimal128.
void sum_add(AccState& s, const Value& x) {
  double xv = is_decimal128(x) ? decimal128_to_double(x) : x.number();
  if (x.is_double() || is_decimal128(x) || s.kind == 2) {
    // The integer total is carried over once, at the switch to double; from then on i is stale and
    // must not be read.
    if (s.kind < 2) s.d = static_cast<double>(s.i);
    s.kind = 2;
    s.d += xv;
    return;
  }
  // An int64 input makes the result int64 even when it is small: int32 5 plus int64 1 gives int64
  // 6.
  if (x.is_int64() && s.kind == 0) s.kind = 1;
  int64_t r;
  // The sum goes to r, not s.i, so on overflow the old total is still intact and the addition can
  // be redone in double.
  if (__builtin_add_overflow(s.i, as_int(x), &r)) {
    s.d = static_cast<double>(s.i) + static_cast<double>(as_int(x));
    s.kind = 2;
    return;
  }
  s.i = r;
  // 2147483647 + 1 no longer fits int32, so the total becomes int64 and stays so even if later
  // inputs bring it back into range. This is what lets sum_result narrow kind 0 without loss.
  if (s.kind == 0 && (r < INT32_MIN || r > INT32_MAX)) s.kind = 1;
}

Value sum_result(const AccState& s) {
  if (s.kind == 2) return Value(s.d);
  if (s.kind == 1) return Value(s.i);
  return Value(static_cast<int32_t>(s.i));
}

// Adds x to s; what s comes to hold is charged to held.
void acc_add(const AccSpec& a, AccState& s, const Value* x, Held& held) {
  // A null x means the expression gave no value for the document, which is not the same as a value
  // that is null: $push keeps the null and skips the missing one.
  switch (a.kind) {
    case AccKind::Sum:
    case AccKind::Avg:
      // Other types are skipped without counting in n, so $avg over 3, null and 1 is 4 / 2 = 2.0.
      if (x && (x->is_number() || is_decimal128(*x))) {
        sum_add(s, *x);
        ++s.n;
      }
      return;
    case AccKind::Count:
      // Ignores x, so a document counts whatever its expression gave; going through sum_add lets
      // the count widen like any other sum.
      sum_add(s, Value(int32_t{1}));
      return;
    case AccKind::First:
      if (!s.set) {
        s.v = x ? *x : Value(nullptr);
        s.set = true;
        hold_value(s, held);
      }
      return;
    case AccKind::Last:
      s.v = x ? *x : Value(nullptr);
      s.set = true;
      hold_value(s, held);
      return;
    case AccKind::Max:
    case AccKind::Min:
      if (!x || x->is_null() || is_undefined(*x)) return;
      // Strict comparison keeps the earlier of two equal values. merge_state compares the same
      // way, so a split run picks the same one as a single pass.
      if (!s.set || (a.kind == AccKind::Max ? compare_values(*x, s.v) > 0 : compare_values(*x, s.v) < 0)) {
        s.v = *x;
        s.set = true;
        hold_value(s, held);
      }
      return;
    case AccKind::Push:
      if (x) {
        held.add(static_cast<int64_t>(held_bytes(*x)));
        s.arr.push_back(*x);
      }
      return;
    case AccKind::AddToSet:
      // The insert doubles as the membership test: only a key not seen before is charged and
      // appended, which leaves arr in order of first appearance.
      if (x && s.seen.insert(value_key(*x)).second) {
        held.add(static_cast<int64_t>(held_bytes(*x)));
        s.arr.push_back(*x);
      }
      return;
    case AccKind::MergeObjects:
      if (!x || x->is_null()) return;
      if (!x->is_document()) fail(40400, "$mergeObjects requires object inputs");
      if (!s.set) {
        s.v = Value(Document{});
        s.set = true;
      }
      // Fields of later documents overwrite those of earlier ones, so the result depends on input
      // order. The merged document is then measured again as a whole.
      for (auto& [k, v] : x->as_document()) s.v.as_document().set(k, v);
      hold_value(s, held);
      return;
    case AccKind::StdDevPop:
    case AccKind::StdDevSamp:
      if (x && x->is_number()) {
        double v = x->number();
        ++s.n;
        // Welford's update: delta uses the old mean, the last factor the new one, so the order of
        // these lines matters. For 2 then 4, mean goes 2, 3 and m2 goes 0, 2, giving sqrt(2 / 2) =
        // 1 for the population and sqrt(2 / 1) for the sample.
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
      // With no numeric input there is nothing to divide by, so the average is null while $sum of
      // the same values is 0.
      if (!s.n) return Value(nullptr);
      return Value((s.kind == 2 ? s.d : static_cast<double>(s.i)) / static_cast<double>(s.n));
    case AccKind::First:
    case AccKind::Last:
    case AccKind::Max:
    case AccKind::Min:
    case AccKind::MergeObjects:
      // An accumulator that never took a value gives null, except $mergeObjects, which gives an
      // empty document.
      return s.set ? std::move(s.v) : (a.kind == AccKind::MergeObjects ? Value(Document{}) : Value(nullptr));
    case AccKind::Push:
    case AccKind::AddToSet:
      return Value(std::move(s.arr));
    case AccKind::StdDevPop:
      return s.n ? Value(std::sqrt(s.m2 / static_cast<double>(s.n))) : Value(nullptr);
    case AccKind::StdDevSamp:
      // The sample form divides by n - 1 and so needs two values; a single one gives null here but
      // 0 from $stdDevPop.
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

// The constructor checks and parses the specification; run() keeps its groups in locals and leaves
// the parsed members unchanged.
struct GroupStage : Stage {
  Expression id;
  std::vector<AccSpec> accs;
  explicit GroupStage(const Document& desc) {
    // Only a missing _id is refused. An _id of null is a valid constant key that puts all
    // documents in one group.
    const Value* idv = desc.get("_id");
    if (!idv) fail(15955, "a group specification must include an _id");
    id = Expression(*idv);
    // The order of the fields here becomes their order in the output documents, after _id.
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
        // The constant is only a placeholder to evaluate: acc_add adds 1 for $count without
        // looking at it.
        accs.push_back({k, kind, Expression(Value(int32_t{1}))});
      } else {
        accs.push_back({k, kind, Expression(arg)});
      }
    }
  }
  // Length of the runs that are grouped apart. The key pass in run() uses the same number to
  // decide where a run starts, so the two must agree.
  static constexpr size_t kGroupChunk = 16384;
  // Accumulators whose result does not depend on how a run of documents is split ($sum and
  // $avg of doubles round differently when added in another order).
  bool mergeable() const {
    // merge_state has a case for each kind let through here and ignores the others. A kind added
    // to this list without a case there would lose what the later runs collected. An empty list of
    // accumulators is mergeable.
    for (auto& a : accs)
      if (a.kind != AccKind::First && a.kind != AccKind::Last && a.kind != AccKind::Max && a.kind != AccKind::Min &&
          a.kind != AccKind::Push && a.kind != AccKind::AddToSet && a.kind != AccKind::MergeObjects)
        return false;
    return true;
  }
  // Folds the state of a later run of documents (l) into that of the earlier ones (g); returns
  // what the stage holds more (or less) for it: g's new value, less the $addToSet values l
  // shares with g.
  static int64_t merge_state(const AccSpec& a, AccState& g, AccState& l) {
    const size_t before = g.v_bytes;
    int64_t dropped = 0;
    // Moves the value together with its size, so that v_bytes keeps describing v.
    auto take = [&] {
      g.v = std::move(l.v);
      g.v_bytes = l.v_bytes;
      g.set = true;
    };
    switch (a.kind) {
      case AccKind::First:
        if (!g.set && l.set) take();
        break;
      case AccKind::Last:
        if (l.set) take();
        break;
      case AccKind::Max:
      case AccKind::Min:
        if (l.set && (!g.set || (a.kind == AccKind::Max ? compare_values(l.v, g.v) > 0 : compare_values(l.v, g.v) < 0)))
          take();
        break;
      case AccKind::Push:
        // Appending the later run's values after the earlier ones keeps input order. They were
        // charged when pushed, so moving them changes nothing in the returned amount.
        g.arr.reserve(g.arr.size() + l.arr.size());
        for (auto& x : l.arr) g.arr.push_back(std::move(x));
        break;
      case AccKind::AddToSet:
        for (auto& x : l.arr) {
          // Both runs charged the values they kept, so one found in both is paid for twice until
          // it is dropped here: merging ["b", "c"] into ["a", "b"] appends "c" and returns minus
          // the bytes of "b".
          if (g.seen.insert(value_key(x)).second) g.arr.push_back(std::move(x));
          else dropped += static_cast<int64_t>(held_bytes(x));
        }
        break;
      case AccKind::MergeObjects:
        if (!l.set) break;
        if (!g.set) {
          take();
          break;
        }
        for (auto& [k, v] : l.v.as_document()) g.v.as_document().set(k, std::move(v));
        g.v_bytes = held_bytes(g.v);
        break;
      default:
        break;
    }
    // The later run's single value was never charged, so only the change in g counts: a 100-byte
    // value replacing a 40-byte one returns 60.
    return static_cast<int64_t>(g.v_bytes) - static_cast<int64_t>(before) - dropped;
  }
  void run(Docs& docs, const EvalEnv& env) const override {
    // Stands in for a key that is missing, so such documents share a group with those whose key is
    // null. It is static, so key_at may point to it from any thread.
    static const Value null_key;
    // The key of every document, computed in parallel chunks when that is costly: the key
    // value in place (or computed) and its canonical bytes.
    size_t n = docs.size();
    // Points into the document, into key_owned or to null_key, so neither docs nor key_owned may
    // change before grouping is done. It stays null for documents marked same_as_before.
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
        // Clears a leftover when the result lies elsewhere. A filled key_owned[i] thus means that
        // it is the key itself, which accumulate relies on when it moves from it.
        if (!(key_owned[i] && k == &*key_owned[i])) key_owned[i].reset();
        bytes.clear();
        append_value_key(bytes, k ? *k : null_key);
        // The first document of a run must carry its own key: accumulate starts with last_g at
        // SIZE_MAX, and a mark there would use that as a group number.
        if (before && i % kGroupChunk != 0 && bytes == *before) {
          same_as_before[i] = 1;
          key_owned[i].reset();
          continue;
        }
        key_at[i] = k ? k : &null_key;
        key_bytes[i] = bytes;
        // Points at the stored copy, as bytes is overwritten for the next document. key_bytes is
        // never resized, so the pointer holds.
        before = &key_bytes[i];
      }
    });
    // Each group holds its key and its accumulators' states and values.
    StageMemory stage_held(StageMemory::Kind::Group, env.stage_memory_limit);
    const size_t group_bytes = accs.size() * sizeof(AccState);
    // The groups of a run of documents, in order of first appearance.
    struct Groups {
      // Maps key bytes to a position shared by keys and states, which grow together. key_bytes is
      // filled only for runs to be merged, where the keys are looked up again.
      std::unordered_map<std::string, size_t> index;
      std::vector<Value> keys;
      std::vector<std::string> key_bytes;
      std::vector<std::vector<AccState>> states;
    };
    // Groups documents b to e into gs. keep_bytes marks a run that will be merged later, so it
    // also selects per_run charging.
    auto accumulate = [&](size_t b, size_t e, Groups& gs, bool keep_bytes) {
      Held run_held{stage_held, keep_bytes};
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
          // Catches equal neighbours that the key pass left unmarked, such as those on either side
          // of a boundary between its ranges, without a hash lookup.
          g = last_g;
        } else {
          std::string& kk = key_bytes[di];
          const Value& key = *key_at[di];
          auto it = gs.index.find(kk);
          if (it == gs.index.end()) {
            g = gs.keys.size();
            run_held.add_group_state(static_cast<int64_t>(kk.size() + group_bytes));
            gs.index.emplace(kk, g);
            // A computed key is moved, but one lying in the document is copied, because the
            // accumulators below still read that document.
            gs.keys.push_back(key_owned[di] ? std::move(*key_owned[di]) : key);
            if (keep_bytes) gs.key_bytes.push_back(kk);
            gs.states.emplace_back(accs.size());
          } else {
            g = it->second;
          }
          last_g = g;
          // The index already has its own copy, and this document's bytes are not needed again, so
          // they can be moved.
          last_kk = std::move(kk);
        }
        for (size_t a = 0; a < accs.size(); ++a) {
          // Once $first has its value, evaluating the expression for further documents of the
          // group would be wasted work.
          if (accs[a].kind == AccKind::First && gs.states[g][a].set) continue;
          acc_add(accs[a], gs.states[g][a], accs[a].expr.evaluate_ref(d, vars, tmp), run_held);
        }
      }
      run_held.flush();
    };
    Groups all;
    // Needs at least 32768 documents, helper threads, and accumulators that can be merged;
    // otherwise one pass does it all.
    if (n >= 2 * kGroupChunk && parallel_helpers() > 0 && mergeable()) {
      // Runs of documents grouped in parallel, then merged in input order: every group, its
      // key and its values come out as from one pass.
      size_t chunks = (n + kGroupChunk - 1) / kGroupChunk;
      std::vector<Groups> part(chunks);
      parallel_for(chunks, 1, [&](size_t b, size_t e) {
        // Each chunk writes only its own part, so the threads share no groups. The last chunk may
        // be shorter, hence the min.
        for (size_t c = b; c < e; ++c) accumulate(c * kGroupChunk, std::min(n, (c + 1) * kGroupChunk), part[c], true);
      });
      Held merged{stage_held};
      // Taking the parts in input order, and the groups of a part in order of appearance, keeps
      // the overall order of first appearance and lets merge_state treat all.states as the earlier
      // side.
      for (auto& p : part) {
        for (size_t lg = 0; lg < p.keys.size(); ++lg) {
          // Read before the key is moved into the index on the next line.
          const size_t key_size = p.key_bytes[lg].size();
          auto [it, fresh] = all.index.try_emplace(std::move(p.key_bytes[lg]), all.keys.size());
          if (fresh) {
            // Makes up for what the run left uncharged: the key, the states and the single values.
            // Array elements were charged as they came.
            int64_t held = static_cast<int64_t>(key_size + group_bytes);
            for (const auto& st : p.states[lg]) held += static_cast<int64_t>(st.v_bytes);
            merged.add(held);
            all.keys.push_back(std::move(p.keys[lg]));
            all.states.push_back(std::move(p.states[lg]));
          } else {
            for (size_t a = 0; a < accs.size(); ++a)
              merged.add(merge_state(accs[a], all.states[it->second][a], p.states[lg][a]));
          }
        }
      }
      merged.flush();
    } else {
      accumulate(0, n, all, false);
    }
    auto& keys = all.keys;
    auto& states = all.states;
    Docs out;
    out.reserve(keys.size());
    // Without input documents there are no groups, so the result is empty even for a constant _id.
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

// A $group on the given key counting with $sum of 1, followed by a descending sort on that count.
struct SortByCountStage : Stage {
  std::shared_ptr<GroupStage> group;
  SortSpec sort{Document{{"count", Value(int32_t{-1})}}};
  explicit SortByCountStage(const Value& v) {
    // The emptiness checks come before the look at the first character or field, so an empty
    // string or document is refused rather than read.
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
    // Equal neighbours are refused too, since they would enclose an empty range.
    for (size_t i = 1; i < boundaries.size(); ++i)
      if (compare_values(boundaries[i - 1], boundaries[i]) >= 0)
        fail(40194, "The 'boundaries' option to $bucket must be sorted in ascending order");
    // An explicit default of null still fills the optional, so it counts as a default.
    if (auto* d = desc.get("default")) dflt = *d;
    if (auto* o = desc.get("output")) {
      if (!o->is_document()) fail(40196, "The $bucket 'output' field must be an object");
      Document gs;
      gs.append("_id", Value(nullptr));
      for (auto& [k, v] : o->as_document()) gs.append(k, v);
      // Borrows the parser of $group by adding a dummy _id, so output fields obey the same rules
      // and raise the same errors.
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
    // Boundaries [0, 10, 20] make two buckets, 0 and 1; the extra slot at index nb collects what
    // goes to the default.
    std::vector<std::vector<AccState>> states(nb + 1, std::vector<AccState>(accs.size()));
    std::vector<bool> used(nb + 1, false);
    StageMemory stage_held(StageMemory::Kind::Group, env.stage_memory_limit);
    Held held{stage_held};
    DeadlineTicker ticker(&env);
    for (auto& d : docs) {
      ticker.tick();
      auto v = group_by.evaluate(d, vars);
      Value key = v ? *v : Value(nullptr);
      size_t b = nb;
      // The lower end is included and the upper end is not. A key whose canonical rank differs
      // from that of the first boundary goes to the default even if it sorts between the ends.
      if (compare_values(key, boundaries.front()) >= 0 && compare_values(key, boundaries.back()) < 0 &&
          canonical_rank(key) == canonical_rank(boundaries.front())) {
        // The first upper boundary above the key decides: 15 is not below 10 but is below 20, so
        // it lands in bucket 1, whose _id is 10. A key of exactly 10 lands there too.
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
      for (size_t a = 0; a < accs.size(); ++a)
        acc_add(accs[a], states[b][a], accs[a].expr.evaluate_ref(d, vars, tmp), held);
    }
    held.flush();
    Docs out;
    // Buckets come out in boundary order with the default last, and those that received no
    // document are left out.
    for (size_t b = 0; b <= nb; ++b) {
      if (!used[b]) continue;
      Document r;
      // dflt is set whenever slot nb was used, because a document heading there without a default
      // has already failed.
      r.append("_id", b == nb ? *dflt : boundaries[b]);
      for (size_t a = 0; a < accs.size(); ++a) r.append(accs[a].name, acc_result(accs[a], states[b][a]));
      out.push_back(std::move(r));
    }
    docs = std::move(out);
  }
};

// Specifications are checked in the constructors, so a malformed one fails here, before any
// document is processed.
StagePtr make_group_stage(const Document& desc) { return std::make_shared<GroupStage>(desc); }
StagePtr make_sort_by_count_stage(const Value& v) { return std::make_shared<SortByCountStage>(v); }
StagePtr make_bucket_stage(const Document& desc) { return std::make_shared<BucketStage>(desc); }

}  // namespace docstore::query::stages
