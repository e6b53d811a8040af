/*
 * Runs projections and sorts over tables of JSON rows, each row being one test. A projection row
 * is parsed, built and applied, and its result or error code is compared with the expected one;
 * the find, positional, $elemMatch and pipeline tables share that body. Sorting is tested at two
 * levels, first comparing pairs of documents, then sorting whole lists. A plain test at the end
 * covers $natural and rejected sort specifications.
 */
#include "docstore/query/projection.h"

#include <gtest/gtest.h>

#include "docstore/query/matcher.h"
#include "docstore/query/sort.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// A row with a nonzero code expects an error and its result is not read; the others leave code at
// 0 and are compared by result.
struct ProjRow {
  const char* desc;
  const char* doc;
  const char* result;
  int code = 0;             // from building the projection or from applying it
  const char* filter = "";  // the find's filter, for positional paths ("": none)
  // Pipeline rows must set this, as the same text is read differently: {a: {$slice: ["$a", 1]}} is
  // an expression there, but a find rejects it because "$a" is no number.
  Projection::Kind kind = Projection::Kind::Find;
};

// GoogleTest uses this to print the row's parameter, so a failure shows the JSON involved.
std::ostream& operator<<(std::ostream& o, const ProjRow& r) {
  return o << r.desc << " | " << r.doc << " | " << r.filter;
}

// Holds no state; it only ties the row type to the tests, and several tables below feed it.
class ProjTable : public ::testing::TestWithParam<ProjRow> {};

TEST_P(ProjTable, Projects) {
  const auto& r = GetParam();
  // Declared outside run because the projection keeps just a pointer to the matcher, which has to
  // outlive it.
  std::optional<Matcher> m;
  // A row without a filter passes a null query, which differs from the filter {}: "a.$" then fails
  // with 51050 while building, but with 51246 while applying when the filter is {}.
  if (*r.filter) m.emplace(D(r.filter));
  // Building and applying share one callable, so error_code sees a throw from either step.
  auto run = [&] {
    Projection p(D(r.desc), nullptr, m ? &*m : nullptr, r.kind);
    // Rows that fail while building give no document; the {} is reached only if building did not
    // throw as expected.
    return J(p.apply(D(*r.doc ? r.doc : "{}")));
  };
  if (r.code) {
    EXPECT_EQ(error_code(run), r.code);
    return;
  }
  // Both sides are written out by J, so the spacing inside a row makes no difference.
  EXPECT_EQ(run(), J(D(r.result)));
}

// In the first $slice row b survives because a slice alone makes no inclusion. [-2, 1] on [1, 2,
// 3] starts at index 1 and takes one element, the 2. For "a.b" over an array, inclusion drops the
// scalar 5 and exclusion keeps it. The last three rows fail while building.
INSTANTIATE_TEST_SUITE_P(
    Find, ProjTable,
    ::testing::Values(
        ProjRow{R"({})", R"({"_id": 1, "a": 1})", R"({"_id": 1, "a": 1})"},
        ProjRow{R"({"b": 1, "a": 1})", R"({"_id": 1, "a": 1, "b": 2, "c": 3})", R"({"_id": 1, "a": 1, "b": 2})"},
        ProjRow{R"({"_id": 0, "a": 1})", R"({"_id": 1, "a": 1, "b": 2})", R"({"a": 1})"},
        ProjRow{R"({"_id": 0})", R"({"_id": 1, "a": 1})", R"({"a": 1})"},
        ProjRow{R"({"_id": 1})", R"({"_id": 1, "a": 1})", R"({"_id": 1})"},
        ProjRow{R"({"a": 0})", R"({"_id": 1, "a": 1, "b": 2})", R"({"_id": 1, "b": 2})"},
        ProjRow{R"({"a.b": 1})", R"({"_id": 1, "a": {"b": 1, "c": 2}, "d": 1})", R"({"_id": 1, "a": {"b": 1}})"},
        ProjRow{R"({"a.b": 1})", R"({"_id": 1, "a": [{"b": 1, "c": 2}, 5, {"c": 3}]})",
                R"({"_id": 1, "a": [{"b": 1}, {}]})"},
        ProjRow{R"({"a.b": 1})", R"({"_id": 1, "a": 5})", R"({"_id": 1})"},
        ProjRow{R"({"a.b": 0})", R"({"_id": 1, "a": [{"b": 1, "c": 2}, 5]})", R"({"_id": 1, "a": [{"c": 2}, 5]})"},
        ProjRow{R"({"a": {"b": 1}})", R"({"_id": 1, "a": {"b": 1, "c": 2}})", R"({"_id": 1, "a": {"b": 1}})"},
        ProjRow{R"({"System IP": 1, "_id": 0})", R"({"_id": 1, "System IP": "10.0.0.1"})",
                R"({"System IP": "10.0.0.1"})"},
        ProjRow{R"({"n": {"$add": ["$a", 1]}})", R"({"_id": 1, "a": 1})", R"({"_id": 1, "n": 2})"},
        ProjRow{R"({"a": {"$slice": 2}})", R"({"_id": 1, "a": [1, 2, 3], "b": 1})",
                R"({"_id": 1, "a": [1, 2], "b": 1})"},
        ProjRow{R"({"a": {"$slice": [-2, 1]}, "b": 1})", R"({"_id": 1, "a": [1, 2, 3], "b": 1})",
                R"({"_id": 1, "a": [2], "b": 1})"},
        ProjRow{R"({"a": 1, "b": 0})", "", "", 31254}, ProjRow{R"({"a": 0, "b": 1})", "", "", 31254},
        ProjRow{R"({"a": 1, "a.b": 1})", "", "", 31249}));

// The positional path keeps the element the filter's predicates on the array select.
INSTANTIATE_TEST_SUITE_P(
    Positional, ProjTable,
    ::testing::Values(
        ProjRow{R"({"grades.$": 1})", R"({"_id": 1, "grades": [80, 85, 90], "x": 1})", R"({"_id": 1, "grades": [85]})",
                0, R"({"grades": {"$gte": 85}})"},
        ProjRow{R"({"items.$": 1, "_id": 0})",
                R"({"_id": 1, "items": [{"sku": "a", "qty": 5}, {"sku": "b", "qty": 0}, {"sku": "b", "qty": 2}]})",
                R"({"items": [{"sku": "b", "qty": 2}]})", 0,
                R"({"items": {"$elemMatch": {"sku": "b", "qty": {"$gt": 0}}}})"},
        ProjRow{R"({"items.$": 1})", R"({"_id": 1, "items": [{"sku": "a"}, {"sku": "b", "qty": 0}]})",
                R"({"_id": 1, "items": [{"sku": "b", "qty": 0}]})", 0, R"({"items.sku": "b"})"},
        ProjRow{R"({"d.arr.$": 1})", R"({"_id": 1, "d": {"arr": [1, 3], "x": 1}})", R"({"_id": 1, "d": {"arr": [3]}})",
                0, R"({"d.arr": 3})"},
        // an array crossed above the positional end is the one limited
        ProjRow{R"({"a.b.$": 1})", R"({"_id": 1, "a": [{"b": 1, "c": 1}, {"b": 2, "c": 2}]})",
                R"({"_id": 1, "a": [{"b": 2}]})", 0, R"({"a.b": 2})"},
        ProjRow{R"({"a.$": 1, "b": 1})", R"({"_id": 1, "a": [1, 2], "b": 3, "c": 4})",
                R"({"_id": 1, "a": [2], "b": 3})", 0, R"({"a": 2})"},
        ProjRow{R"({"a.$": 1})", R"({"_id": 1, "b": 1})", R"({"_id": 1})", 0, R"({"b": 1})"},
        // of an $or, the branch that matched
        ProjRow{R"({"a.$": 1})", R"({"_id": 1, "a": [1, 2, 3]})", R"({"_id": 1, "a": [3]})", 0,
                R"({"$or": [{"a": 9}, {"a": 3}, {"a": 1}]})"},
        ProjRow{R"({"a.$": 1})", R"({"_id": 1, "a": 7})", R"({"_id": 1, "a": 7})", 0, R"({"a": 7})"},
        // the filter says nothing about the array: no element to keep
        ProjRow{R"({"a.$": 1})", R"({"_id": 1, "x": 1, "a": [1, 2]})", "", 51246, R"({"x": 1})"},
        ProjRow{R"({"a.$": 1})", R"({"_id": 1, "a": [1, 2]})", "", 51246, R"({})"},
        ProjRow{R"({"a.$": 1, "b.$": 1})", "", "", 31276, R"({"a": 1, "b": 1})"},
        ProjRow{R"({"a.$.b": 1})", "", "", 31394, R"({"a.b": 1})"},
        ProjRow{R"({"a.$b": 1})", "", "", 16410, R"({"a": 1})"}, ProjRow{R"({"a.$": 0})", "", "", 31395, R"({"a": 1})"},
        ProjRow{R"({"a.$": {"$slice": 1}})", "", "", 31271, R"({"a": 1})"},
        ProjRow{R"({"a.$": 1, "b": 0})", "", "", 31254, R"({"a": 1})"},
        ProjRow{R"({"a.$": 1, "b": {"$elemMatch": {"x": 1}}})", "", "", 31255, R"({"a": 1})"},
        ProjRow{R"({"b": {"$elemMatch": {"x": 1}}, "a.$": 1})", "", "", 31255, R"({"a": 1})"},
        ProjRow{R"({"a.$": 1})", "", "", 51050}));

// Two elements have school 102 in the first row and only the first is kept. A field that is
// missing, is no array or has no match is left out. The two rows with x: 0 take the exclusion
// route: [1, 3] becomes [3] in place under $gt 2, and a is erased under $gt 5.
INSTANTIATE_TEST_SUITE_P(
    ElemMatch, ProjTable,
    ::testing::Values(
        ProjRow{
            R"({"s": {"$elemMatch": {"school": 102}}})",
            R"({"_id": 1, "zip": "63109", "s": [{"n": "john", "school": 102}, {"n": "jess", "school": 102}, {"n": "jeff", "school": 108}]})",
            R"({"_id": 1, "s": [{"n": "john", "school": 102}]})"},
        ProjRow{R"({"s": {"$elemMatch": {"school": 102, "age": {"$gt": 10}}}})",
                R"({"_id": 1, "s": [{"school": 102, "age": 10}, {"school": 102, "age": 11}]})",
                R"({"_id": 1, "s": [{"school": 102, "age": 11}]})"},
        ProjRow{R"({"s": {"$elemMatch": {"school": 102}}})", R"({"_id": 3, "s": [{"school": 100}]})", R"({"_id": 3})"},
        ProjRow{R"({"s": {"$elemMatch": {"school": 102}}})", R"({"_id": 3, "s": {"school": 102}})", R"({"_id": 3})"},
        ProjRow{R"({"s": {"$elemMatch": {"school": 102}}})", R"({"_id": 3})", R"({"_id": 3})"},
        ProjRow{R"({"a": {"$elemMatch": {"$gt": 2}}})", R"({"_id": 1, "a": [1, 3, 5]})", R"({"_id": 1, "a": [3]})"},
        // after the other fields kept, whatever the document's order
        ProjRow{R"({"games": {"$elemMatch": {"score": {"$gt": 5}}}, "joined": 1})",
                R"({"_id": 1, "name": "p", "games": [{"score": 8}, {"score": 5}], "joined": 2})",
                R"({"_id": 1, "joined": 2, "games": [{"score": 8}]})"},
        ProjRow{R"({"_id": 0, "a": {"$elemMatch": {"$gt": 2}}})", R"({"_id": 1, "a": [1, 3], "b": 1})",
                R"({"a": [3]})"},
        // with exclusions: everything else stays, the field in place or gone
        ProjRow{R"({"x": 0, "a": {"$elemMatch": {"$gt": 2}}})", R"({"_id": 1, "x": 1, "a": [1, 3], "b": 2})",
                R"({"_id": 1, "a": [3], "b": 2})"},
        ProjRow{R"({"x": 0, "a": {"$elemMatch": {"$gt": 5}}})", R"({"_id": 1, "x": 1, "a": [1, 3], "b": 2})",
                R"({"_id": 1, "b": 2})"},
        ProjRow{R"({"a.b": {"$elemMatch": {"x": 1}}})", "", "", 31275},
        ProjRow{R"({"a": {"b": {"$elemMatch": {"x": 1}}}})", "", "", 31275},
        ProjRow{R"({"a": {"$elemMatch": 1}})", "", "", 31274}));

// A pipeline's $project has no find operators: they are expressions or field names.
INSTANTIATE_TEST_SUITE_P(
    Aggregate, ProjTable,
    ::testing::Values(ProjRow{R"({"a": {"$slice": ["$a", 1]}})", R"({"_id": 1, "a": [1, 2], "b": 1})",
                              R"({"_id": 1, "a": [1]})", 0, "", Projection::Kind::Aggregate},
                      ProjRow{R"({"a.$": 1})", "", "", 16410, R"({"a": 1})", Projection::Kind::Aggregate},
                      ProjRow{R"({"a": {"$elemMatch": {"x": 1}}})", "", "", 168, "", Projection::Kind::Aggregate}));

// sign is the expected place of a against b with the key's direction already applied: -1 means a
// comes first, 0 that they tie.
struct SortRow {
  const char* desc;
  const char* a;
  const char* b;
  int sign;
};

std::ostream& operator<<(std::ostream& o, const SortRow& r) { return o << r.desc << " | " << r.a << " vs " << r.b; }

class SortTable : public ::testing::TestWithParam<SortRow> {};

TEST_P(SortTable, Orders) {
  const auto& r = GetParam();
  SortSpec s(D(r.desc));
  int c = s.compare(D(r.a), D(r.b));
  // Reduced to -1, 0 or 1, so the test relies on the sign of the comparison and not on its size.
  EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, r.sign);
}

// An array counts as its least element going up and its greatest going down: [5, 1] is 1 against
// 2, then 5 against 2, so it comes first both times. A missing field ties with null, and an empty
// array precedes null. In the two-key row 1 and 1.0 tie, then descending b puts 2 ahead of 1,
// giving 1.
INSTANTIATE_TEST_SUITE_P(
    Keys, SortTable,
    ::testing::Values(SortRow{R"({"a": 1})", R"({})", R"({"a": null})", 0},
                      SortRow{R"({"a": 1})", R"({"a": null})", R"({"a": 0})", -1},
                      SortRow{R"({"a": 1})", R"({"a": 5})", R"({"a": "1"})", -1},
                      SortRow{R"({"a": 1})", R"({"a": []})", R"({"a": null})", -1},
                      SortRow{R"({"a": 1})", R"({"a": [5, 1]})", R"({"a": 2})", -1},
                      SortRow{R"({"a": -1})", R"({"a": [5, 1]})", R"({"a": 2})", -1},
                      SortRow{R"({"a": 1, "b": -1})", R"({"a": 1, "b": 1})", R"({"a": 1.0, "b": 2})", 1},
                      SortRow{R"({"_id": -1})", R"({"_id": {"$oid": "5e8f8c0e1c9d440000a1b2c4"}})",
                              R"({"_id": {"$oid": "5e8f8c0e1c9d440000a1b2c3"}})", -1},
                      SortRow{R"({"a.b": 1})", R"({"a": [{"b": 3}, {"b": 1}]})", R"({"a": {"b": 2}})", -1}));

// Whole sorts, above all of input that is (nearly) in order already: the order (ties in input
// order), the kinds that sort apart, and a limit.
struct SortRunRow {
  const char* desc;
  // The test dereferences "i" without a null check, so a document must not leave it out.
  std::vector<const char*> docs;  // each with an "i" giving its input position
  // 0 stands for no limit: rows with it expect all their documents back.
  size_t limit;
  std::vector<int> want;  // the "i" of each document out
};

std::ostream& operator<<(std::ostream& o, const SortRunRow& r) { return o << r.desc << " over " << r.docs.size(); }

class SortRunTable : public ::testing::TestWithParam<SortRunRow> {};

TEST_P(SortRunTable, Sorts) {
  const auto& r = GetParam();
  std::vector<core::Document> docs;
  for (const char* d : r.docs) docs.push_back(D(d));
  // Sorts in place and cuts the vector to the limit, so docs itself is checked: keys 2, 1, 3 with
  // limit 2 leave inputs 1 and 0.
  SortSpec(D(r.desc)).sort(docs, r.limit);
  std::vector<int> got;
  // Input positions are compared instead of keys because they reveal the order of ties, which
  // equal keys would hide.
  for (const auto& d : docs) got.push_back(static_cast<int>(d.get("i")->integer()));
  EXPECT_EQ(got, r.want);
}

// Descending keys 3, 3, 1 must give 0, 1, 2, as ties keep their input order in that direction too.
// Going up, a missing key comes before 1, the array [0, 5] sorts as 0, and text follows numbers,
// so keys 1, "a", 2 give 0, 2, 1.
INSTANTIATE_TEST_SUITE_P(
    Runs, SortRunTable,
    ::testing::Values(
        SortRunRow{R"({"t": 1})",
                   {R"({"i": 0, "t": {"$date": 1000}})", R"({"i": 1, "t": {"$date": 1000}})",
                    R"({"i": 2, "t": {"$date": 2000}})"},
                   0,
                   {0, 1, 2}},
        SortRunRow{R"({"t": 1})",
                   {R"({"i": 0, "t": {"$date": 1000}})", R"({"i": 1, "t": {"$date": 3000}})",
                    R"({"i": 2, "t": {"$date": 2000}})"},
                   0,
                   {0, 2, 1}},
        SortRunRow{R"({"t": -1})", {R"({"i": 0, "t": 3})", R"({"i": 1, "t": 3})", R"({"i": 2, "t": 1})"}, 0, {0, 1, 2}},
        SortRunRow{R"({"t": -1})", {R"({"i": 0, "t": 1})", R"({"i": 1, "t": 2})"}, 0, {1, 0}},
        // Integers and doubles in order, a missing field, an array (its least element), a text.
        SortRunRow{
            R"({"t": 1})", {R"({"i": 0, "t": 1})", R"({"i": 1, "t": 1.5})", R"({"i": 2, "t": 2})"}, 0, {0, 1, 2}},
        SortRunRow{
            R"({"t": 1})", {R"({"i": 0, "t": 2})", R"({"i": 1, "t": 1.5})", R"({"i": 2, "t": 3})"}, 0, {1, 0, 2}},
        SortRunRow{R"({"t": 1})", {R"({"i": 0, "t": 1})", R"({"i": 1})", R"({"i": 2, "t": 2})"}, 0, {1, 0, 2}},
        SortRunRow{
            R"({"t": 1})", {R"({"i": 0, "t": 1})", R"({"i": 1, "t": [0, 5]})", R"({"i": 2, "t": 2})"}, 0, {1, 0, 2}},
        SortRunRow{
            R"({"t": 1})", {R"({"i": 0, "t": 1})", R"({"i": 1, "t": "a"})", R"({"i": 2, "t": 2})"}, 0, {0, 2, 1}},
        SortRunRow{
            R"({"t": 1})", {R"({"i": 0, "t": "b"})", R"({"i": 1, "t": "b"})", R"({"i": 2, "t": "ba"})"}, 0, {0, 1, 2}},
        SortRunRow{R"({"t": 1})", {R"({"i": 0, "t": "b"})", R"({"i": 1, "t": "a"})"}, 0, {1, 0}},
        SortRunRow{R"({"t": 1})", {R"({"i": 0, "t": 1})", R"({"i": 1, "t": 2})", R"({"i": 2, "t": 3})"}, 2, {0, 1}},
        SortRunRow{R"({"t": 1})", {R"({"i": 0, "t": 2})", R"({"i": 1, "t": 1})", R"({"i": 2, "t": 3})"}, 2, {1, 0}},
        SortRunRow{R"({"t.x": 1})", {R"({"i": 0, "t": {"x": 2}})", R"({"i": 1, "t": {"x": 1}})"}, 0, {1, 0}}));

// The errors come from constructing the specification, so no documents are needed. A number that
// is no valid direction and a value that is no number have separate codes, and $natural is refused
// beside another key.
TEST(SortSpec, NaturalAndErrors) {
  SortSpec n(D(R"({"$natural": -1})"));
  EXPECT_TRUE(n.natural());
  EXPECT_EQ(n.natural_direction(), -1);
  EXPECT_EQ(error_code([] { SortSpec s(D(R"({"a": 2})")); }), 15975);
  EXPECT_EQ(error_code([] { SortSpec s(D(R"({"a": "x"})")); }), 15974);
  EXPECT_EQ(error_code([] { SortSpec s(D(R"({"$natural": 1, "a": 1})")); }), 2);
}

}  // namespace
}  // namespace docstore::query
