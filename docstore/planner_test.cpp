// Index-served filters against scans: random documents (mixed types, arrays, nested documents,
// missing fields) and random filters (equalities, $in, ranges, and shapes no index serves).
// Whatever the key maps narrow to, candidates filtered by the filter's remainder must be
// exactly the scan's matches, in natural order, through updates, deletes and renumbering.
#include "docstore/planner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <atomic>
#include <random>
#include <map>
#include <set>
#include <thread>

#include "docstore/query/compare.h"
#include "docstore/query/matcher.h"
#include "docstore/storage.h"

using namespace docstore;
using core::Array;
using core::Document;
using core::Value;

namespace {

// Draws random documents and filters from one seeded generator, so a given seed repeats its
// sequence of draws. Values come from a small shared pool, which makes filters hit documents often
// enough for the comparisons to mean something.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  size_t pick(size_t n) { return rng_() % n; }
  bool chance(int pct) { return static_cast<int>(pick(100)) < pct; }

  Value scalar() {
    // The pool gathers values that are easy to confuse: 2 as int32, int64, double and string, and
    // 2^53 beside 2^53 + 1, which a double cannot tell apart. NaN, -0.0, minus infinity, the empty
    // string and null are there as edge cases of ordering and equality.
    static const std::vector<Value> pool = {Value(int32_t{-1}),
                                            Value(int32_t{0}),
                                            Value(int32_t{1}),
                                            Value(int32_t{2}),
                                            Value(int32_t{5}),
                                            Value(int64_t{2}),
                                            Value(int64_t{5}),
                                            Value(int64_t{1} << 53),
                                            Value(int64_t{(int64_t{1} << 53) + 1}),
                                            Value(2.0),
                                            Value(2.5),
                                            Value(-0.0),
                                            Value(std::nan("")),
                                            Value(-std::numeric_limits<double>::infinity()),
                                            Value(std::string()),
                                            Value("2"),
                                            Value("a"),
                                            Value("ab"),
                                            Value("b"),
                                            Value(core::DateTime{0}),
                                            Value(core::DateTime{1000}),
                                            Value(core::DateTime{2000}),
                                            Value(core::ObjectId::from_hex("65f000000000000000000001")),
                                            Value(core::ObjectId::from_hex("65f000000000000000000002")),
                                            Value(true),
                                            Value(false),
                                            Value(nullptr)};
    return pool[pick(pool.size())];
  }
  Value value() {
    switch (pick(10)) {
      case 0: {
        Array a;
        // Zero to three elements, so empty arrays occur. About 15 in 100 elements are themselves
        // one-element arrays, to test that a lookup goes no deeper into nested arrays than the
        // matcher does.
        for (size_t i = pick(4); i > 0; --i) a.push_back(chance(15) ? Value(Array{scalar()}) : scalar());
        return Value(std::move(a));
      }
      case 1:
        return Value(Document{{"x", scalar()}});
      default:
        return scalar();
    }
  }
  Document document() {
    Document d;
    // Fields are left out on purpose: a and b are missing from about 15 documents in 100 and c
    // from 40, so an index also has to cope with absent paths. c is always an int32 from 0 to 39,
    // a range later tests rely on.
    if (chance(85)) d.append("a", value());
    if (chance(85)) d.append("b", chance(70) ? Value(static_cast<int32_t>(pick(6))) : scalar());
    if (chance(60)) d.append("c", Value(static_cast<int32_t>(pick(40))));
    // n is a document, an array of two documents, a scalar or absent, so the path n.k may reach
    // one value, several or none, and n.1.k may name an array position.
    switch (pick(4)) {
      case 0:
        d.append("n", Value(Document{{"k", value()}}));
        break;
      case 1:
        d.append("n", Value(Array{Value(Document{{"k", scalar()}}), Value(Document{{"k", scalar()}})}));
        break;
      case 2:
        d.append("n", scalar());
        break;
      default:
        break;
    }
    return d;
  }
  // An operand: mostly scalars, sometimes what no index serves.
  Value operand() {
    // Four draws in sixteen give an array, a document, a regex or MinKey, the kinds key_preds
    // leaves to the matcher; the rest are scalars.
    switch (pick(16)) {
      case 0:
        return Value(Array{scalar(), scalar()});
      case 1:
        return Value(Document{{"x", scalar()}});
      case 2:
        return query::make_regex("^a", "");
      case 3:
        return Value(core::Opaque(BSON_TYPE_MINKEY, ""));
      default:
        return scalar();
    }
  }
  Value predicate() {
    static const char* cmp[] = {"$gt", "$gte", "$lt", "$lte"};
    switch (pick(9)) {
      case 0:
        return operand();
      case 1:
        return Value(Document{{"$eq", operand()}});
      case 2: {
        Array in;
        // The list may be empty, which key_preds still takes as a $in predicate without values. A
        // single array, document, regex or MinKey among the elements keeps the whole list out of
        // the predicates.
        for (size_t i = pick(4); i > 0; --i) in.push_back(chance(90) ? scalar() : operand());
        return Value(Document{{"$in", Value(std::move(in))}});
      }
      case 3:
      case 4:
        return Value(Document{{cmp[pick(4)], operand()}});
      case 5: {
        // Usually both bounds of one type.
        Value lo = scalar(), hi = chance(70) ? scalar() : operand();
        // The first index picks $gt or $gte, the second $lt or $lte. Bounds of one type rank
        // become one range, bounds of different ranks two. An added $ne yields no predicate, so
        // the field then stays in the remainder.
        Document d{{cmp[pick(2)], lo}, {cmp[2 + pick(2)], hi}};
        if (chance(20)) d.append("$ne", scalar());
        return Value(std::move(d));
      }
      case 6:
        return Value(Document{{"$ne", scalar()}});
      case 7:
        return Value(Document{{"$regex", Value("^a")}});
      default:
        // The range becomes a predicate but $exists does not, so the index may narrow the
        // candidates while the field must still be evaluated in full.
        return Value(Document{{cmp[pick(2)], scalar()}, {"$exists", Value(true)}});
    }
  }
  Document filter() {
    static const char* paths[] = {"a", "b", "c", "n.k", "n", "z", "_id", "a.0", "n.1.k"};
    Document f;
    for (size_t i = 1 + pick(3); i > 0; --i) {
      // No generated document has a field z, so that path tests lookups on something always
      // absent. a.0 and n.1.k address array elements by position.
      std::string path = paths[pick(9)];
      // Predicates found inside $and carry field -1: they can narrow the candidates, but the $and
      // itself is never dropped from the remainder.
      if (chance(15)) f.append("$and", Value(Array{Value(Document{{path, predicate()}})}));
      else f.append(path, predicate());  // a repeated name is a second conjunct
    }
    return f;
  }

 private:
  std::mt19937 rng_;
};

// The reference answer: each live slot is tested with the full filter, in slot order. A null
// document marks a hole left by a delete.
std::vector<size_t> by_scan(const Collection& c, const query::Matcher& m) {
  std::vector<size_t> out;
  for (size_t s = 0; s < c.slot_count(); ++s)
    if (DocPtr d = c.at_slot(s); d && m.matches_bson(d->data(), d->size())) out.push_back(s);
  return out;
}

// What the query paths do: the candidates the key maps give, filtered by the remainder.
std::optional<std::vector<size_t>> by_index(const Collection& c, const Document& filter, const query::Matcher& m,
                                            size_t* exact_count) {
  // nullopt means that no index took part, either because the filter has no usable predicate or
  // because the collection has no index for them; callers then have nothing to compare.
  KeyPreds kp = key_preds(filter);
  if (kp.preds.empty()) return std::nullopt;
  auto km = c.key_slots(kp.preds);
  if (!km) return std::nullopt;
  // Three outcomes follow. Without a remainder nothing could be dropped, so the full matcher runs;
  // an empty remainder accepts each candidate as it is; otherwise only the rest is evaluated. If a
  // is answered exactly in {a: 1, b: {$ne: 2}}, only {b: {$ne: 2}} is left to check.
  auto rest_doc = residual_filter(filter, kp, km->exact);
  std::optional<query::Matcher> rest;
  if (rest_doc && !rest_doc->empty()) rest.emplace(*rest_doc);
  std::vector<size_t> out;
  for (size_t s : km->slots) {
    DocPtr d = c.at_slot(s);
    if (!d) continue;
    if (rest_doc ? (!rest || rest->matches_bson(d->data(), d->size())) : m.matches_bson(d->data(), d->size()))
      out.push_back(s);
  }
  // A bare count is believed only if it came without slots and the remainder is empty, since
  // otherwise some candidates might still be rejected. SIZE_MAX tells the caller there is no count
  // to compare.
  auto counted = c.key_candidates(kp.preds, kp.all_whole());
  *exact_count = counted && counted->slots.empty() && (rest_doc && rest_doc->empty()) ? counted->count : SIZE_MAX;
  return out;
}

// One collection with its generator. served and exact_counts record how often an index really
// answered, so that a test can tell agreement from never having used one.
struct Fixture {
  Collection c{"t", "ix", CollKind::kCollection, Document{}};
  Gen g;
  size_t served = 0, exact_counts = 0;
  int ids = 0;
  explicit Fixture(uint32_t seed) : g(seed) {}

  // A new document with a distinct `_id` of one of several types.
  DocPtr fresh() {
    int i = ids++;
    // The types rotate: the first documents get 0, 0.5, "s2", 1, 1.5 and "s5". Whole numbers and
    // halves cannot collide, so each `_id` stays distinct even where numeric types compare equal.
    Value id = i % 3 == 0 ? Value(int32_t{i / 3}) : i % 3 == 1 ? Value(i / 3 + 0.5) : Value("s" + std::to_string(i));
    Document d{{"_id", id}};
    for (auto& [k, v] : g.document()) d.append(k, v);
    return make_doc(core::to_bson_bytes(d));
  }

  // Compares the index answer with the scan for freshly drawn filters. An ASSERT here ends only
  // this call, and the calling test goes on to its next step.
  void check(int filters, const std::string& when) {
    for (int i = 0; i < filters; ++i) {
      Document f = g.filter();
      std::string text = core::to_relaxed_json(f);
      std::optional<query::Matcher> m;
      try {
        m.emplace(f);
      } catch (const std::exception&) {
        continue;  // refused filters never reach an index
      }
      size_t counted = SIZE_MAX;
      auto got = by_index(c, f, *m, &counted);
      if (!got) continue;
      ++served;
      auto want = by_scan(c, *m);
      // Compares the order as well as the members: candidates must come back in ascending slot
      // order, without duplicates.
      ASSERT_EQ(*got, want) << when << ": " << text;
      if (counted != SIZE_MAX) {
        ++exact_counts;
        ASSERT_EQ(counted, want.size()) << when << ": " << text;
      }
    }
  }
};

// For each seed the same collection is checked after building, after mixed writes and after
// compaction, so errors in index upkeep are caught as well as errors in the first build.
TEST(Planner, IndexedFiltersMatchScansThroughWrites) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    Fixture fx(seed);
    Collection& c = fx.c;
    // One index kept up while documents arrive, the others built over them afterwards.
    std::vector<IndexSpec> specs = {index_from_spec(Document{{"name", "a_1"}, {"key", Document{{"a", 1}}}})};
    ASSERT_TRUE(c.set_indexes(specs, nullptr, nullptr));
    for (int i = 0; i < 1500; ++i) c.insert(fx.fresh());
    specs.push_back(index_from_spec(Document{{"name", "b_a"}, {"key", Document{{"b", 1}, {"a", -1}}}}));
    specs.push_back(index_from_spec(Document{{"name", "nk"}, {"key", Document{{"n.k", 1}}}}));
    specs.push_back(index_from_spec(Document{{"name", "a0_n1k"}, {"key", Document{{"a.0", 1}, {"n.1.k", 1}}}}));
    ASSERT_TRUE(c.set_indexes(specs, nullptr, nullptr));
    // An automatic index on c, from its use by equality.
    KeyPreds uses = key_preds(Document{{"c", 3}});
    // Stands for twenty equality queries on c that found no index; by then the collection must
    // have built one of its own.
    for (int i = 0; i < 20; ++i) c.note_unserved(uses.preds);
    ASSERT_TRUE(c.key_slots(uses.preds)) << "no automatic index";
    fx.check(1500, "built");

    // Updates move documents between keys (or leave their keys alone); deletes leave holes.
    for (int i = 0; i < 600; ++i) {
      size_t s = fx.g.pick(c.slot_count());
      DocPtr old = c.at_slot(s);
      if (!old) continue;
      if (fx.g.chance(30)) {
        c.remove_slot(s);
        continue;
      }
      // The document keeps its `_id`, so this is an update in place and the `_id` values stay
      // distinct.
      Document d{{"_id", *old->id()}};
      // Half of the updates draw new fields, which can move index keys. The other half copy the
      // old fields and add one that no index covers, so the keys must stay as they were.
      if (fx.g.chance(50)) {
        for (auto& [k, v] : fx.g.document()) d.append(k, v);
      } else {
        for (auto& [k, v] : old->doc())
          if (k != "_id") d.append(k, v);
        d.append("extra", Value(int32_t{1}));
      }
      c.replace_slot(s, make_doc(core::to_bson_bytes(d)));
    }
    for (int i = 0; i < 200; ++i) c.insert(fx.fresh());
    fx.check(1000, "after writes");

    // Enough deletes to renumber the slots.
    for (size_t s = 0; s < c.slot_count(); ++s)
      if (s % 5 && c.at_slot(s)) c.remove_slot(s);
    for (int i = 0; i < 5000; ++i) c.insert(fx.fresh());
    for (size_t s = 0; s < c.slot_count(); ++s)
      if (s % 3 && c.at_slot(s)) c.remove_slot(s);
    size_t before = c.slot_count();
    c.compact();
    // Proves that compaction really dropped slots; without that the next check would not exercise
    // renumbered ones.
    ASSERT_LT(c.slot_count(), before);
    fx.check(1000, "after compaction");
    // Of the 3500 filters drawn per seed, over 1000 must have been served by an index and over 100
    // answered by a bare count. Otherwise the checks could pass while comparing almost nothing.
    EXPECT_GT(fx.served, 1000u);
    EXPECT_GT(fx.exact_counts, 100u);
  }
}

// An automatic index is built from a snapshot while a writer goes on, then catches up with
// what the writer did meanwhile.
TEST(Planner, AutomaticIndexBuiltDuringWritesIsExact) {
  Fixture fx(9);
  Collection& c = fx.c;
  for (int i = 0; i < 20000; ++i) c.insert(fx.fresh());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer has its own generator, because fx.g is not synchronised between threads.
    Gen g(10);
    // Starts far above the whole-number ids of the first 20000 documents, which end at 6666, so
    // inserts never repeat an `_id`.
    int ids = 1000000;
    while (!stop.load()) {
      size_t s = g.pick(c.slot_count());
      // Roughly 20 in 100 rounds delete, 24 insert (30 in 100 of the remaining 80) and the rest
      // replace, unless the slot is a hole.
      if (g.chance(20)) {
        c.remove_slot(s);
      } else if (g.chance(30)) {
        Document d{{"_id", ids++}};
        for (auto& [k, v] : g.document()) d.append(k, v);
        c.insert(make_doc(core::to_bson_bytes(d)));
      } else if (DocPtr old = c.at_slot(s)) {
        Document d{{"_id", *old->id()}};
        for (auto& [k, v] : g.document()) d.append(k, v);
        c.replace_slot(s, make_doc(core::to_bson_bytes(d)));
      }
    }
  });
  KeyPreds uses = key_preds(Document{{"c", 3}});
  // Keeps reporting until the index answers, at most 100 times, while the writer is still running,
  // so that the build overlaps with writes.
  for (int i = 0; i < 100 && !c.key_slots(uses.preds); ++i) c.note_unserved(uses.preds);
  stop = true;
  // The writer must be finished before the comparisons: index and scan are read one after the
  // other and would differ if a write fell between them.
  writer.join();
  ASSERT_TRUE(c.key_slots(uses.preds)) << "no automatic index";
  // 0 to 39 are the values the generator gives c, so each key in use is looked up.
  for (int32_t v = 0; v < 40; ++v) {
    Document f{{"c", v}};
    query::Matcher m(f);
    size_t counted = SIZE_MAX;
    auto got = by_index(c, f, m, &counted);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, by_scan(c, m)) << v;
    // {c: v} leaves no remainder, so a bare count is required here: a counted still at SIZE_MAX
    // fails the test.
    EXPECT_EQ(counted, got->size()) << v;
  }
}

// $lookup's index probes answer as of the command's snapshot: the slots of the snapshot whose
// document has one of the values under the path (the keys the engine joins on), whatever was
// written after the snapshot, whether the index came before or after it.
TEST(Planner, JoinProbesAnswerAsOfTheSnapshot) {
  Fixture fx(21);
  Collection& c = fx.c;
  std::vector<IndexSpec> specs = {index_from_spec(Document{{"name", "a_1"}, {"key", Document{{"a", 1}}}}),
                                  index_from_spec(Document{{"name", "nk"}, {"key", Document{{"n.k", 1}}}})};
  ASSERT_TRUE(c.set_indexes(specs, nullptr, nullptr));
  for (int i = 0; i < 3000; ++i) c.insert(fx.fresh());
  // The engine's join keys of every document of a snapshot, by path.
  auto keyed = [](const CollSnapshot& snap, const std::string& path) {
    const auto parts = query::split_path(path);
    std::vector<std::pair<uint32_t, std::vector<std::string>>> out;
    // Slot s is entry s % kChunkSize of chunk s / kChunkSize. A chunk may hold fewer slots than
    // kChunkSize, so its size is tested before the slot is read.
    for (size_t s = 0; s < snap.chunks.size() * kChunkSize; ++s) {
      if (s % kChunkSize >= snap.chunks[s / kChunkSize]->slots.size() || !snap.at(s)) continue;
      out.emplace_back(static_cast<uint32_t>(s), std::vector<std::string>{});
      query::equality_keys(snap.at(s)->doc(), parts, out.back().second);
    }
    return out;
  };
  // The expected answer: a slot counts once if any of its document's keys is among the wanted
  // ones, however many match, and slots stay in ascending order.
  auto want = [](const std::vector<std::pair<uint32_t, std::vector<std::string>>>& docs,
                 const std::vector<Value>& values) {
    std::set<std::string> keys;
    for (const auto& v : values) keys.insert(query::value_key(v));
    std::vector<uint32_t> out;
    for (const auto& [slot, doc_keys] : docs)
      if (std::any_of(doc_keys.begin(), doc_keys.end(), [&](const std::string& k) { return keys.count(k) > 0; }))
        out.push_back(slot);
    return out;
  };
  // check captures this by reference, so setting it later makes the same lambda demand answers for
  // c where it first demanded none.
  bool c_indexed = false;
  auto check = [&](const CollSnapshot& snap, const std::string& when) {
    std::map<std::string, std::vector<std::pair<uint32_t, std::vector<std::string>>>> docs;
    // The keys are worked out once per call, from the snapshot itself, and then serve all 300
    // draws.
    for (const char* path : {"a", "n.k", "_id", "c"}) docs[path] = keyed(snap, path);
    for (int i = 0; i < 300; ++i) {
      std::vector<Value> values;
      for (size_t n = 1 + fx.g.pick(3); n > 0; --n) values.push_back(fx.g.scalar());
      // The first 3000 documents include the integer ids 0 to 999, so the extra value matches one
      // of them unless it was deleted before the snapshot.
      if (fx.g.chance(20)) values.push_back(Value(int32_t(fx.g.pick(1000))));  // an `_id`
      for (const char* path : {"a", "n.k", "_id", "c"}) {
        auto got = c.slots_as_of(snap, path, values);
        if (std::string(path) == "c" && !c_indexed) {
          EXPECT_FALSE(got) << "no index on c";
          continue;
        }
        if (std::string(path) == "_id" &&
            std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); }))
          continue;  // every document has an `_id`: null is for the caller to refuse
        ASSERT_TRUE(got) << path;
        ASSERT_EQ(*got, want(docs[path], values))
            << when << " " << path << " " << core::to_relaxed_json(Document{{"v", Value(values)}});
      }
    }
  };
  CollSnapshot snap = c.snapshot();
  check(snap, "unchanged");
  // Writes after the snapshot: updates that move keys, deletes, inserts into the last chunk and
  // beyond. The probes must still see the snapshot's documents only.
  for (int i = 0; i < 400; ++i) {
    size_t s = fx.g.pick(c.slot_count());
    DocPtr old = c.at_slot(s);
    if (!old) continue;
    if (fx.g.chance(30)) {
      c.remove_slot(s);
      continue;
    }
    Document d{{"_id", *old->id()}};
    for (auto& [k, v] : fx.g.document()) d.append(k, v);
    c.replace_slot(s, make_doc(core::to_bson_bytes(d)));
  }
  for (int i = 0; i < 700; ++i) c.insert(fx.fresh());
  // The same snapshot is probed again: its expected slots are unchanged although the live
  // collection has moved on.
  check(snap, "after writes");
  CollSnapshot later = c.snapshot();
  check(later, "later snapshot");
  // An index made after the snapshot, and a renumbering: still the snapshot's documents.
  specs.push_back(index_from_spec(Document{{"name", "c_1"}, {"key", Document{{"c", 1}}}}));
  ASSERT_TRUE(c.set_indexes(specs, nullptr, nullptr));
  c_indexed = true;
  for (size_t s = 0; s < c.slot_count(); ++s)
    if (s % 2 && c.at_slot(s)) c.remove_slot(s);
  for (int i = 0; i < 4000; ++i) c.insert(fx.fresh());
  for (size_t s = 0; s < c.slot_count(); ++s)
    if (s % 3 && c.at_slot(s)) c.remove_slot(s);
  // From here on the live slot numbers no longer agree with those of the two older snapshots, yet
  // answers must still use each snapshot's own numbering.
  c.compact();
  for (const CollSnapshot* sn : {&snap, &later}) {
    const auto docs = keyed(*sn, "c");
    for (int i = 0; i < 100; ++i) {
      // The second value lies in the range of c, so probes regularly find documents even when the
      // random scalar matches nothing.
      std::vector<Value> values{fx.g.scalar(), Value(int32_t(fx.g.pick(40)))};
      auto got = c.slots_as_of(*sn, "c", values);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, want(docs, values)) << "after compaction";
    }
  }
  // Runs the full check once more on a snapshot in the new numbering, now with c expected to be
  // indexed.
  check(c.snapshot(), "after compaction, new snapshot");
}

// The pieces of a filter an index may answer, and what is left of the filter when it did.
TEST(Planner, KeyPredicatesAndRemainder) {
  struct Case {
    Document filter;
    size_t preds;
    bool all_whole;
    std::string rest;  // remainder when every predicate is answered exactly
  };
  const std::vector<Case> cases = {
      {Document{{"a", 1}, {"b", "x"}}, 2, true, "{ }"},
      {Document{{"a", Document{{"$gt", 1}, {"$lte", 5}}}}, 1, true, "{ }"},
      {Document{{"a", Document{{"$gt", 1}, {"$lt", "z"}}}}, 2, true, "{ }"},  // two type ranks: two ranges
      {Document{{"a", Document{{"$gt", 1}, {"$ne", 3}}}}, 1, false, ""},      // "": nothing to drop
      {Document{{"a", Document{{"$in", Array{1, "x", nullptr}}}}}, 1, true, "{ }"},
      {Document{{"a", Document{{"$in", Array{1, Array{2}}}}}}, 0, false, ""},
      {Document{{"a", Array{1, 2}}}, 0, false, ""},
      {Document{{"a", Document{{"x", 1}}}}, 0, false, ""},
      {Document{{"a", query::make_regex("^a", "")}}, 0, false, ""},
      {Document{{"a", Document{{"$gt", Value(core::Opaque(BSON_TYPE_MAXKEY, ""))}}}}, 0, false, ""},
      {Document{{"a", 1}, {"$and", Array{Document{{"b", 2}}}}}, 2, false, R"({ "$and" : [ { "b" : 2 } ] })"},
      {Document{{"a", 1}, {"e", Document{{"$exists", true}}}}, 1, false, R"({ "e" : { "$exists" : true } })"},
  };
  for (const auto& c : cases) {
    KeyPreds kp = key_preds(c.filter);
    EXPECT_EQ(kp.preds.size(), c.preds) << core::to_relaxed_json(c.filter);
    EXPECT_EQ(kp.all_whole(), c.all_whole) << core::to_relaxed_json(c.filter);
    // Marks each predicate as answered exactly, the best an index can do, so whatever is left is
    // what no index could have taken over.
    auto rest = residual_filter(c.filter, kp, std::vector<bool>(kp.preds.size(), true));
    // An absent remainder is written as "", an empty filter as "{ }". For {a: 1, $and: [{b: 2}]},
    // a is dropped; b's predicate has field -1 and $and is not whole, so the $and remains.
    EXPECT_EQ(rest ? core::to_relaxed_json(*rest) : "", c.rest) << core::to_relaxed_json(c.filter);
  }
}

}  // namespace
