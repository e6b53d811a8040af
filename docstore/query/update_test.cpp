/*
 * Checks how update documents are built, applied, rebound and turned into upsert documents,
 * comparing resulting documents, return values and error codes. Cases that need just a document
 * and an update are rows of a table run by one parameterized test. The tests after it cover what a
 * row can't carry: a clock, array filters, a matcher for the positional `$`, upsert filters, and a
 * rebind followed by apply. The rebind cases use a freshly constructed Update as the reference, so
 * they hold no expected documents of their own.
 */
#include "docstore/query/update.h"

#include <gtest/gtest.h>

#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// One table case. A nonzero code makes it an error case, in which neither expected nor modified is
// read. The pointers refer to string literals, so copying rows into the generated parameters is
// cheap and leaves nothing dangling.
struct UpdateRow {
  const char* doc;
  const char* update;
  const char* expected;  // canonical result, or "" when an error is expected
  // Compared with what apply() returns, so a row with false checks that a no-op is reported as
  // one.
  bool modified;
  // Defaults to 0 so that success rows can leave it out.
  int code = 0;
};

// GoogleTest uses this to print the parameter when a case fails; without it the struct would
// appear as raw bytes. It has to stay in the namespace of UpdateRow to be found by
// argument-dependent lookup.
std::ostream& operator<<(std::ostream& o, const UpdateRow& r) { return o << r.doc << " | " << r.update; }

// Needs no state of its own: both instantiations below feed the same test body, so a new group of
// rows needs no new test.
class UpdateTable : public ::testing::TestWithParam<UpdateRow> {};

TEST_P(UpdateTable, Applies) {
  const auto& r = GetParam();
  core::Document doc = D(r.doc);
  if (r.code) {
    // Construction and apply() share the lambda because a row doesn't say which of them throws:
    // `$foo` is refused with 9 while building, whereas `a.b` through the scalar 5 gives 28 for
    // that particular document.
    EXPECT_EQ(error_code([&] {
                Update u(V(r.update));
                u.apply(doc, false);
              }),
              r.code);
    // Leaves before the success path, since error rows hold "" as their expected text. The
    // document isn't compared either, as a throwing apply() may have changed part of it.
    return;
  }
  Update u(V(r.update));
  // inserting is false for the whole table, which is why the `$setOnInsert` row expects an
  // untouched document.
  bool changed = u.apply(doc, false);
  EXPECT_EQ(J(doc), J(D(r.expected)));
  // Checked apart from the contents, because numeric equality doesn't decide it: `$set` of 1.0
  // over 1 counts as a change of type, while `$addToSet` of 2.0 into [1, 2] finds the value
  // already there and reports false.
  EXPECT_EQ(changed, r.modified);
}

// For `a.1500002` on a one-element array the padding would be 1500002 - 1 = 1,500,001 nulls, one
// over the limit. Path order goes component by component: `a.b` creates `a` ahead of `a-b`,
// although '-' sorts before '.' as a byte. Both ends of a `$rename` take part in conflict
// detection, and its target is created in path order among the `$set` fields, giving a, b, c.
INSTANTIATE_TEST_SUITE_P(
    SetAndReplace, UpdateTable,
    ::testing::Values(
        // $set keeps the position and stores the value's own type; equal value same type is no change
        UpdateRow{R"({"_id": 1, "a": 1, "b": 2})", R"({"$set": {"a": 5.0}})", R"({"_id": 1, "a": 5.0, "b": 2})", true},
        UpdateRow{R"({"_id": 1, "a": 1})", R"({"$set": {"a": 1}})", R"({"_id": 1, "a": 1})", false},
        UpdateRow{R"({"_id": 1, "a": 1})", R"({"$set": {"a": 1.0}})", R"({"_id": 1, "a": 1.0})", true},
        UpdateRow{R"({"_id": 1, "a": 1})", R"({"$set": {"a": null}})", R"({"_id": 1, "a": null})", true},
        // created fields go in path order; dotted paths build subdocuments; numeric components pad
        UpdateRow{R"({"_id": 1})", R"({"$set": {"z": 1, "b.c": 2, "a": 3}})",
                  R"({"_id": 1, "a": 3, "b": {"c": 2}, "z": 1})", true},
        UpdateRow{R"({"_id": 1, "a": [1]})", R"({"$set": {"a.3": 4}})", R"({"_id": 1, "a": [1, null, null, 4]})", true},
        UpdateRow{R"({"_id": 1, "a": [{"b": 1}]})", R"({"$set": {"a.0.b": 2}})", R"({"_id": 1, "a": [{"b": 2}]})",
                  true},
        UpdateRow{R"({"_id": 1, "a": 5})", R"({"$set": {"a.b": 1}})", "", false, 28},
        // padding stops at 1,500,000 nulls, whether the index ends the path or leads on
        UpdateRow{R"({"_id": 1, "a": [1]})", R"({"$set": {"a.1500002": 1}})", "", false, 34},
        UpdateRow{R"({"_id": 1, "a": [1]})", R"({"$set": {"a.999999999.b": 1}})", "", false, 34},
        UpdateRow{R"({"_id": 1, "a": []})", R"({"$inc": {"a.28545114.b": 1}})", "", false, 34},
        UpdateRow{R"({"_id": 1})", R"({"$set": {"_id": 2}})", "", false, 66},
        UpdateRow{R"({"_id": 1})", R"({"$set": {"_id": 1}})", R"({"_id": 1})", false},
        UpdateRow{R"({"_id": 1})", R"({"$set": {"a": 1}, "$inc": {"a": 1}})", "", false, 40},
        UpdateRow{R"({"_id": 1})", R"({"$set": {"a.b": 1, "a": 2}})", "", false, 40},
        // a conflict is found wherever the two paths sort, and sibling paths are no conflict
        UpdateRow{R"({"_id": 1})", R"({"$set": {"a.c": 1, "a.b.x": 1, "a0": 1, "a.b": 2}})", "", false, 40},
        UpdateRow{R"({"_id": 1})", R"({"$set": {"a.b": 1, "ab": 2, "a.c": 3, "a-b": 4}})",
                  R"({"_id": 1, "a": {"b": 1, "c": 3}, "a-b": 4, "ab": 2})", true},
        UpdateRow{R"({"_id": 1, "x": 1})", R"({"$set": {"a": 1}, "$rename": {"x": "a.b"}})", "", false, 40},
        UpdateRow{R"({"_id": 1, "a": {"b": 1}})", R"({"$rename": {"a.b": "z"}, "$set": {"a": 1}})", "", false, 40},
        UpdateRow{R"({"_id": 1, "x": 1})", R"({"$rename": {"x": "b"}, "$set": {"a": 1, "c": 2}})",
                  R"({"_id": 1, "a": 1, "b": 1, "c": 2})", true},
        UpdateRow{R"({"_id": 1})", R"({"$foo": {"a": 1}})", "", false, 9},
        UpdateRow{R"({"_id": 1})", R"({"$set": {"a": 1}, "b": 2})", "", false, 9},
        UpdateRow{R"({"_id": 1})", R"({"$set": 5})", "", false, 9},
        UpdateRow{R"({"_id": 1, "a": 1})", R"({"$setOnInsert": {"b": 1}})", R"({"_id": 1, "a": 1})", false},
        // replacement keeps _id first; another _id is refused
        UpdateRow{R"({"_id": 1, "a": 1, "b": 2})", R"({"c": 3})", R"({"_id": 1, "c": 3})", true},
        UpdateRow{R"({"_id": 1, "a": 1})", R"({"a": 1, "_id": 1})", R"({"_id": 1, "a": 1})", false},
        UpdateRow{R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 1})", "", false, 66}));

// `$push` modifiers act in the order add, sort, slice: [5, 1] plus [3, 4] sorts to [1, 3, 4, 5]
// and is cut to [1, 3, 4]. `$inc` past 2147483647 widens to a 64-bit integer, and `$mul` on a
// missing field stores a zero of the operand's type. `$unset` of an array element leaves null, so
// later indexes don't shift. `$rename` onto an existing field drops the old one and appends the
// new one, hence c before b.
INSTANTIATE_TEST_SUITE_P(
    Operators, UpdateTable,
    ::testing::Values(
        UpdateRow{R"({"_id": 1, "a": 1, "b": 2})", R"({"$unset": {"a": "", "x": ""}})", R"({"_id": 1, "b": 2})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2]})", R"({"$unset": {"a.0": ""}})", R"({"_id": 1, "a": [null, 2]})", true},
        UpdateRow{R"({"_id": 1})", R"({"$unset": {"a.b": ""}})", R"({"_id": 1})", false},
        UpdateRow{R"({"_id": 1, "n": 2147483647})", R"({"$inc": {"n": 1}})",
                  R"({"_id": 1, "n": {"$numberLong": "2147483648"}})", true},
        UpdateRow{R"({"_id": 1, "n": 1})", R"({"$inc": {"n": 0.5, "m": 2}})", R"({"_id": 1, "n": 1.5, "m": 2})", true},
        UpdateRow{R"({"_id": 1, "n": "x"})", R"({"$inc": {"n": 1}})", "", false, 14},
        UpdateRow{R"({"_id": 1})", R"({"$inc": {"n": "1"}})", "", false, 14},
        UpdateRow{R"({"_id": 1, "n": 3})", R"({"$mul": {"n": 2, "m": {"$numberLong": "5"}}})",
                  R"({"_id": 1, "n": 6, "m": {"$numberLong": "0"}})", true},
        UpdateRow{R"({"_id": 1, "n": 3})", R"({"$min": {"n": 1}, "$max": {"m": 4}})", R"({"_id": 1, "n": 1, "m": 4})",
                  true},
        UpdateRow{R"({"_id": 1, "n": 3})", R"({"$max": {"n": 1}})", R"({"_id": 1, "n": 3})", false},
        UpdateRow{R"({"_id": 1, "a": 1, "b": 2})", R"({"$rename": {"a": "c"}})", R"({"_id": 1, "b": 2, "c": 1})", true},
        UpdateRow{R"({"_id": 1, "a": {"x": 1}})", R"({"$rename": {"a.x": "b.y"}})",
                  R"({"_id": 1, "a": {}, "b": {"y": 1}})", true},
        UpdateRow{R"({"_id": 1})", R"({"$rename": {"a": "a"}})", "", false, 2},
        UpdateRow{R"({"_id": 1, "b": 0, "a": 1, "c": 2})", R"({"$rename": {"a": "b"}})",
                  R"({"_id": 1, "c": 2, "b": 1})", true},
        UpdateRow{R"({"_id": 1, "a": [1]})", R"({"$push": {"a": 2}})", R"({"_id": 1, "a": [1, 2]})", true},
        UpdateRow{R"({"_id": 1})", R"({"$push": {"a": 2}})", R"({"_id": 1, "a": [2]})", true},
        UpdateRow{R"({"_id": 1, "a": 5})", R"({"$push": {"a": 2}})", "", false, 2},
        UpdateRow{R"({"_id": 1, "a": [5, 1]})", R"({"$push": {"a": {"$each": [3, 4], "$position": 0}}})",
                  R"({"_id": 1, "a": [3, 4, 5, 1]})", true},
        UpdateRow{R"({"_id": 1, "a": [5, 1]})", R"({"$push": {"a": {"$each": [3, 4], "$sort": 1, "$slice": 3}}})",
                  R"({"_id": 1, "a": [1, 3, 4]})", true},
        UpdateRow{R"({"_id": 1, "a": [5, 1]})", R"({"$push": {"a": {"$each": [3], "$slice": -2}}})",
                  R"({"_id": 1, "a": [1, 3]})", true},
        UpdateRow{R"({"_id": 1, "a": [{"s": 2}, {"s": 1}]})",
                  R"({"$push": {"a": {"$each": [{"s": 3}], "$sort": {"s": -1}}}})",
                  R"({"_id": 1, "a": [{"s": 3}, {"s": 2}, {"s": 1}]})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2]})", R"({"$addToSet": {"a": 2.0}})", R"({"_id": 1, "a": [1, 2]})", false},
        UpdateRow{R"({"_id": 1, "a": [1, 2]})", R"({"$addToSet": {"a": {"$each": [3, 1, 3]}}})",
                  R"({"_id": 1, "a": [1, 2, 3]})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2, 3]})", R"({"$pop": {"a": 1}})", R"({"_id": 1, "a": [1, 2]})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2, 3]})", R"({"$pop": {"a": -1}})", R"({"_id": 1, "a": [2, 3]})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2, 3]})", R"({"$pop": {"a": 2}})", "", false, 9},
        UpdateRow{R"({"_id": 1, "a": [1, 5, 6, 2]})", R"({"$pull": {"a": {"$gte": 5}}})", R"({"_id": 1, "a": [1, 2]})",
                  true},
        UpdateRow{R"({"_id": 1, "a": [{"x": 1, "y": 1}, {"x": 2}]})", R"({"$pull": {"a": {"x": 1}}})",
                  R"({"_id": 1, "a": [{"x": 2}]})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2, 1.0]})", R"({"$pull": {"a": 1}})", R"({"_id": 1, "a": [2]})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2, 3]})", R"({"$pullAll": {"a": [1, 3]}})", R"({"_id": 1, "a": [2]})", true},
        UpdateRow{R"({"_id": 1, "a": [1, 2]})", R"({"$set": {"a.$[]": 0}})", R"({"_id": 1, "a": [0, 0]})", true},
        UpdateRow{R"({"_id": 1, "a": [{"b": 1}, {"b": 2}]})", R"({"$inc": {"a.$[].b": 10}})",
                  R"({"_id": 1, "a": [{"b": 11}, {"b": 12}]})", true},
        UpdateRow{R"({"_id": 1, "a": 1})", R"({"$set": {"a.$[]": 0}})", "", false, 2},
        UpdateRow{R"({"_id": 1, "b": 5})", R"({"$bit": {"b": {"and": 4}}})", R"({"_id": 1, "b": 4})", true}));

TEST(Update, ConflictNamesTheLongerAndTheShorterPath) {
  try {
    // The clashing paths are kept apart by `m`, so comparing just neighbouring entries in document
    // order would miss them.
    Update u(V(R"({"$set": {"q": 1, "a.b.c": 1, "m": 1, "a.b": 2}})"));
    // Reached when the constructor returns normally; without it, a missing exception would let the
    // test pass.
    FAIL() << "no conflict reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.code, 40);
    // Pins the wording as well as the code, including which path is named first.
    EXPECT_STREQ(e.what(), "Updating the path 'a.b.c' would create a conflict at 'a.b'");
  }
}

TEST(Update, CurrentDateUsesTheCommandClock) {
  EvalEnv env;
  // A fixed clock makes the result exact, where the system time would differ on each run.
  env.now = core::DateTime{1735689600000};
  // env is declared before u, so it is destroyed after it, as the borrowed pointer requires.
  // `true` and {"$type": "date"} are two spellings of the same request, so both fields expect the
  // same date.
  Update u(V(R"({"$currentDate": {"t": true, "s": {"$type": "date"}}})"), nullptr, &env);
  auto doc = D(R"({"_id": 1})");
  EXPECT_TRUE(u.apply(doc, false));
  EXPECT_EQ(J(doc), J(D(R"({"_id": 1, "s": {"$date": 1735689600000}, "t": {"$date": 1735689600000}})")));
}

TEST(Update, ArrayFiltersAndPositional) {
  // The first component of a filter's key is the identifier used in `$[...]`. `x` alone tests the
  // element itself, so 102 and 101 match but 95 and 90 don't; `e.k` tests field k of each element,
  // so the second item matches.
  core::Array filters{V(R"({"x": {"$gte": 100}})"), V(R"({"e.k": "b"})")};
  Update u(V(R"({"$set": {"g.$[x]": 100, "items.$[e].v": 0}})"), &filters);
  auto doc = D(R"({"_id": 1, "g": [95, 102, 101, 90], "items": [{"k": "a", "v": 1}, {"k": "b", "v": 2}]})");
  EXPECT_TRUE(u.apply(doc, false));
  EXPECT_EQ(J(doc), J(D(R"({"_id": 1, "g": [95, 100, 100, 90], "items": [{"k": "a", "v": 1}, {"k": "b", "v": 0}]})")));

  core::Array unused{V(R"({"y": 1})")};
  // A filter that no path refers to is an error (9), and so is an identifier without a filter on
  // the next line (2). Both come from construction, as neither lambda calls apply().
  EXPECT_EQ(error_code([&] { Update bad(V(R"({"$set": {"a": 1}})"), &unused); }), 9);
  EXPECT_EQ(error_code([&] { Update bad(V(R"({"$set": {"a.$[z]": 1}})")); }), 2);

  // The positional `$` takes its index from this filter: 85 is found at index 1 of [80, 85, 90],
  // so that element becomes 82. The matcher has to be handed to apply().
  Matcher q(D(R"({"grades": 85})"));
  Update pos(V(R"({"$set": {"grades.$": 82}})"));
  auto d2 = D(R"({"_id": 1, "grades": [80, 85, 90]})");
  EXPECT_TRUE(pos.apply(d2, false, &q));
  EXPECT_EQ(J(d2), J(D(R"({"_id": 1, "grades": [80, 82, 90]})")));
  auto d3 = D(R"({"_id": 1, "grades": [1]})");
  // [1] holds no 85, so there is no index to put in place of `$`. The Update was built and used
  // above, so the error belongs to this document and not to the path.
  EXPECT_EQ(error_code([&] { pos.apply(d3, false, &q); }), 2);
}

TEST(Update, UpsertSeedsFromFilterEqualities) {
  // _id first, then the filter's equalities in filter order (dotted ones nested), then the update.
  Update u(V(R"({"$set": {"Status": "Claimed"}, "$setOnInsert": {"Owner": "w1", "Symbol": "X"}})"));
  // `_id` moves ahead of Symbol, `n.k` becomes a subdocument, `p` is left out because `$gt` fixes
  // no value, and `q` is picked up from the `$eq` inside `$and`. Symbol also appears in
  // `$setOnInsert`, yet keeps the place the filter gave it.
  auto d = u.upsert_document(D(R"({"Symbol": "X", "_id": 7, "n.k": 1, "p": {"$gt": 3}, "$and": [{"q": {"$eq": 2}}]})"));
  EXPECT_EQ(J(d), J(D(R"({"_id": 7, "Symbol": "X", "n": {"k": 1}, "q": 2, "Owner": "w1", "Status": "Claimed"})")));

  Update repl(V(R"({"a": 1})"));
  // The replacement discards the seeded `b` but keeps the filter's `_id`. With no `_id` in either
  // one, the next line expects a result without it.
  EXPECT_EQ(J(repl.upsert_document(D(R"({"_id": 3, "b": 2})"))), J(D(R"({"_id": 3, "a": 1})")));
  EXPECT_EQ(J(repl.upsert_document(D(R"({"b": 2})"))), J(D(R"({"a": 1})")));

  // The filter has no `_id` here, so it comes from the update, and still ends up ahead of the
  // seeded `b`.
  Update with_id(V(R"({"$setOnInsert": {"_id": 9, "a": 1}})"));
  EXPECT_EQ(J(with_id.upsert_document(D(R"({"b": 2})"))), J(D(R"({"_id": 9, "b": 2, "a": 1})")));
}

TEST(Update, PipelineUpdates) {
  // Each stage works on the result of the one before: total is computed as 1 + 2 = 3 while `b` is
  // still present, then `b` is removed.
  Update u(V(R"([{"$set": {"total": {"$add": ["$a", "$b"]}}}, {"$unset": "b"}])"));
  EXPECT_TRUE(u.is_pipeline());
  auto d = D(R"({"_id": 1, "a": 1, "b": 2})");
  EXPECT_TRUE(u.apply(d, false));
  EXPECT_EQ(J(d), J(D(R"({"_id": 1, "a": 1, "total": 3})")));
  // The stage is refused while building, before there is a document to apply it to.
  EXPECT_EQ(error_code([&] { Update bad(V(R"([{"$group": {"_id": 1}}])")); }), 72);
  // Dollar-prefixed and dotted names can only be made by $setField.
  Update dollar(
      V(R"([{"$replaceWith": {"$setField": {"field": {"$literal": "$a"}, "value": 1, "input": "$$ROOT"}}}])"));
  // `$literal` keeps "$a" from being read as a field path, and `$$ROOT` as the input carries `_id`
  // and `foo` over into the new root.
  auto d3 = D(R"({"_id": 1, "foo": {}})");
  EXPECT_TRUE(dollar.apply(d3, false));
  EXPECT_EQ(J(d3), J(D(R"({"_id": 1, "foo": {}, "$a": 1})")));
  Update dotted(
      V(R"([{"$set": {"foo": {"$setField": {"field": {"$literal": "a.b"}, "value": 1, "input": "$foo"}}}}])"));
  // Here "a.b" is one field name containing a dot, unlike the path `a.b` in an operator update,
  // which would build a nested document.
  auto d4 = D(R"({"_id": 1, "foo": {}})");
  EXPECT_TRUE(dotted.apply(d4, false));
  EXPECT_EQ(J(d4), J(D(R"({"_id": 1, "foo": {"a.b": 1}})")));
  // Built outside the lambda because the pipeline itself is valid; error 66 depends on the
  // document, whose `_id` of 1 would become 5.
  Update change_id(V(R"([{"$set": {"_id": 5}}])"));
  auto d2 = D(R"({"_id": 1})");
  EXPECT_EQ(error_code([&] { change_id.apply(d2, false); }), 66);
}

// A rebound Update must behave exactly as one built from the new update document; any change of
// shape (operator, path, count, an operator whose operand is compiled) must refuse.
TEST(Update, RebindTakesNewOperandsOfTheSameShape) {
  // first builds the Update, next is given to rebind(), and rebinds is the answer expected.
  struct Row {
    const char* first;
    const char* next;
    bool rebinds;
  };
  // The refused rows each differ from an accepted shape in one way, such as order, count, operator
  // or form. The `$bogus` row matches up to its last operator and must return false where
  // construction would throw, and `$push` is refused even for the same path because its operand is
  // compiled.
  const Row rows[] = {
      {R"({"$set": {"z": 1, "a.b": 2}, "$inc": {"n": 1}})", R"({"$set": {"z": "s", "a.b": [1]}, "$inc": {"n": 2.5}})",
       true},
      {R"({"$set": {"p": 1}, "$setOnInsert": {"c": 1}, "$unset": {"u": ""}})",
       R"({"$set": {"p": 9}, "$setOnInsert": {"c": 7}, "$unset": {"u": 1}})", true},
      {R"({"$min": {"lo": 5}, "$max": {"hi": 5}, "$mul": {"m": 2}})",
       R"({"$min": {"lo": 1}, "$max": {"hi": 9}, "$mul": {"m": 3}})", true},
      {R"({"$set": {"a": 1, "b": 2}})", R"({"$set": {"b": 2, "a": 1}})", false},
      {R"({"$set": {"a": 1}})", R"({"$set": {"a": 1, "b": 2}})", false},
      {R"({"$set": {"a": 1, "b": 2}})", R"({"$set": {"a": 1}})", false},
      {R"({"$set": {"a": 1}})", R"({"$inc": {"a": 1}})", false},
      {R"({"$set": {"a": 1}})", R"({"$set": {"a": 1}, "$bogus": {}})", false},
      {R"({"$push": {"a": 1}})", R"({"$push": {"a": {"$each": [1, 2]}}})", false},
      {R"({"$set": {"a": 1}})", R"({"a": 1})", false},
      {R"({"a": 1})", R"({"a": 2})", false},
      {R"({"$set": {"a": 1}})", R"([{"$set": {"a": 2}}])", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.first) + " -> " + r.next);
    Update u(V(r.first));
    // An assertion that ends the test, because the answer decides which of the two comparisons
    // below makes sense.
    ASSERT_EQ(u.rebind(V(r.next)), r.rebinds);
    if (!r.rebinds) {
      auto doc = D(R"({"_id": 1, "b": 5})");
      Update fresh(V(r.first));
      // Copied before either apply(), so both updates start from the same document.
      auto want = doc;
      fresh.apply(want, false);
      u.apply(doc, false);
      EXPECT_EQ(J(doc), J(want)) << "a refused rebind changed the Update";
      continue;
    }
    // The first base has none of the fields, so they are created; the second makes old and new
    // operands tell apart. With lo = 3, the old `$min` of 5 would leave 3 but the new 1 lowers it,
    // and m = 2 becomes 6 instead of 4.
    for (const char* base :
         {R"({"_id": 1})", R"({"_id": 1, "a": {"b": 0}, "n": 1, "lo": 3, "hi": 3, "m": 2, "u": 1})"}) {
      auto got = D(base), want = D(base);
      Update fresh(V(r.next));
      EXPECT_EQ(u.apply(got, false), fresh.apply(want, false));
      EXPECT_EQ(J(got), J(want));
      // New copies, since the first pair has already been updated. With inserting true
      // `$setOnInsert` takes effect, so `c` must come out as the rebound 7 and not 1.
      auto got_ins = D(base), want_ins = D(base);
      u.apply(got_ins, true);
      fresh.apply(want_ins, true);
      EXPECT_EQ(J(got_ins), J(want_ins));
    }
  }
}

TEST(Update, RebindRejectsABadOperandAsConstructionDoes) {
  Update u(V(R"({"$inc": {"n": 1}})"));
  EXPECT_EQ(error_code([&] { u.rebind(V(R"({"$inc": {"n": "x"}})")); }), 14);
  // After a throwing rebind the Update must be rebound or rebuilt before use; this shows that
  // rebinding is enough. The result 1 + 3 = 4 proves the new operand is in force, as the original
  // one would give 2.
  ASSERT_TRUE(u.rebind(V(R"({"$inc": {"n": 3}})")));
  auto doc = D(R"({"_id": 1, "n": 1})");
  EXPECT_TRUE(u.apply(doc, false));
  EXPECT_EQ(J(doc), J(D(R"({"_id": 1, "n": 4})")));
}

}  // namespace
}  // namespace docstore::query
