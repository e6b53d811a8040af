/*
 * Runs query filters against small documents and checks the result, the error code or the derived
 * data. Two tables share one parameterized test, which evaluates each row through both matches()
 * and matches_bson(), so the two readers cannot drift apart unnoticed on those rows. A second
 * parameterized test covers filters that construction must refuse, and the single tests after it
 * cover $expr at run time, equalities(), equality_keys(), Distinct, first_array_match() and the
 * path length limit. Each test builds its own Matcher and shares no state with the others, so they
 * can run in any order.
 */
#include "docstore/query/matcher.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "docstore/query/compare.h"

#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// One case for MatchTable: a filter, a document and the expected answer. The texts are string
// literals, so the raw pointers stay valid for as long as gtest keeps the registered rows.
struct MatchRow {
  const char* filter;
  const char* doc;
  // The answer both readers must give. A missing field makes the direction matter: on {} the
  // filter {"Exchange": {"$ne": "MCX"}} expects true, because $ne is the negation of an equality
  // that fails, while {"Expiry Date": {"$gt": "2025-03-27"}} expects false, because a range needs
  // a string to compare with.
  bool match;
};

// gtest finds this overload through the argument's namespace and uses it to describe the parameter
// of a failing case. Without it the row would be printed as raw object bytes, so it has to stay in
// the same namespace as MatchRow.
std::ostream& operator<<(std::ostream& o, const MatchRow& r) { return o << r.filter << " | " << r.doc; }

// Holds nothing itself; it exists to carry the row type. Both the TrickyCases and the Operators
// tables instantiate it, so a row added to either one goes through the same two checks.
class MatchTable : public ::testing::TestWithParam<MatchRow> {};

// Compiles the filter once and uses the same Matcher for the document and for its bytes, which
// also exercises reuse after a first evaluation. The checks are EXPECT rather than ASSERT, so a
// failure in the first still lets the second run and shows whether one reader or both are wrong.
TEST_P(MatchTable, Matches) {
  const auto& r = GetParam();
  Matcher m(D(r.filter));
  EXPECT_EQ(m.matches(D(r.doc)), r.match) << r.filter << " on " << r.doc;
  // Stored documents are matched as bytes, with the same result.
  std::string bytes = core::to_bson_bytes(D(r.doc));
  // The string holds char while the matcher takes uint8_t, hence the cast. The length is passed
  // along because BSON contains zero bytes and cannot be measured as a C string. The bytes stay in
  // a named variable so that the pointer is valid throughout the call.
  EXPECT_EQ(m.matches_bson(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), r.match)
      << r.filter << " on the bytes of " << r.doc;
}

// The query-language edge cases the system's filters rely on.
INSTANTIATE_TEST_SUITE_P(
    TrickyCases, MatchTable,
    ::testing::Values(
        MatchRow{R"({"DeleteSignal": false})", R"({})", false},
        MatchRow{R"({"DeleteSignal": false})", R"({"DeleteSignal": 0})", false},
        MatchRow{R"({"DeleteSignal": false})", R"({"DeleteSignal": false})", true},
        MatchRow{R"({"Dataid": null})", R"({})", true}, MatchRow{R"({"Dataid": null})", R"({"Dataid": null})", true},
        MatchRow{R"({"Dataid": null})", R"({"Dataid": "None"})", false},
        MatchRow{R"({"Exchange": {"$ne": "MCX"}})", R"({})", true},
        MatchRow{R"({"Exchange": {"$ne": "MCX"}})", R"({"Exchange": null})", true},
        MatchRow{R"({"Exchange": {"$ne": "MCX"}})", R"({"Exchange": "MCX"})", false},
        MatchRow{R"({"NumberofScript": {"$ne": 0}})", R"({"NumberofScript": 0})", false},
        MatchRow{R"({"NumberofScript": {"$ne": 0}})", R"({"NumberofScript": 0.0})", false},
        MatchRow{R"({"NumberofScript": {"$ne": 0}})", R"({"NumberofScript": {"$numberLong": "0"}})", false},
        MatchRow{R"({"NumberofScript": {"$ne": 0}})", R"({})", true},
        MatchRow{R"({"Expiry Date": {"$gt": "2025-03-27"}})", R"({"Expiry Date": "2025-03-28"})", true},
        MatchRow{R"({"Expiry Date": {"$gt": "2025-03-27"}})", R"({"Expiry Date": 20250328})", false},
        MatchRow{R"({"Expiry Date": {"$gt": "2025-03-27"}})", R"({})", false},
        MatchRow{R"({"ExpiryDate": {"$lt": "2025-03-27", "$ne": ""}})", R"({"ExpiryDate": ""})", false},
        MatchRow{R"({"ExpiryDate": {"$lt": "2025-03-27", "$ne": ""}})", R"({})", false},
        MatchRow{R"({"ExpiryDate": {"$lt": "2025-03-27", "$ne": ""}})", R"({"ExpiryDate": "2025-03-01"})", true},
        MatchRow{R"({"_id": 26000})", R"({"_id": {"$numberLong": "26000"}})", true},
        MatchRow{R"({"_id": 26000})", R"({"_id": 26000.0})", true},
        MatchRow{R"({"_id": 26000})", R"({"_id": "26000"})", false},
        MatchRow{R"({"ETime": {"$regularExpression": {"pattern": "^2025.03.27", "options": ""}}})",
                 R"({"ETime": "2025-03-27 09:20:00"})", true},
        MatchRow{R"({"ETime": {"$regularExpression": {"pattern": "^2025.03.27", "options": ""}}})",
                 R"({"ETime": "2025.03.26 10:00:00"})", false},
        MatchRow{R"({"ETime": {"$regularExpression": {"pattern": "^2025.03.27", "options": ""}}})",
                 R"({"ETime": 20250327})", false},
        MatchRow{R"({"Response": {"$regularExpression": {"pattern": "123", "options": ""}}})",
                 R"({"Response": "order 51234 placed"})", true},
        MatchRow{R"({"Username": {"$nin": ["Admin", "SuperAdmin"]}})", R"({})", true},
        MatchRow{R"({"Username": {"$nin": ["Admin", "SuperAdmin"]}})", R"({"Username": "Admin"})", false},
        MatchRow{R"({"ExitTime": "", "ExitPrice": 0})", R"({"ExitTime": null, "ExitPrice": 0})", false},
        MatchRow{R"({"ExitTime": "", "ExitPrice": 0})", R"({"ExitTime": "", "ExitPrice": 0.0})", true},
        MatchRow{R"({"LivePriceData.Price": {"$ne": 0}})", R"({"LivePriceData": {}})", true},
        MatchRow{R"({"LivePriceData.Price": {"$ne": 0}})", R"({"LivePriceData": {"Price": 0.0}})", false},
        MatchRow{R"({"LivePriceData.Price": {"$ne": 0}})", R"({"LivePriceData": {"Price": 5}})", true},
        MatchRow{R"({"TotalTrasaction": {"$lt": 0}})", R"({"TotalTrasaction": "-5"})", false},
        MatchRow{R"({"TotalTrasaction": {"$lt": 0}})", R"({"TotalTrasaction": -5.5})", true},
        MatchRow{R"({"lastUpdated": {"$lt": {"$date": "2025-03-27T00:00:00Z"}}})", R"({"lastUpdated": "2025-03-01"})",
                 false},
        MatchRow{R"({"lastUpdated": {"$lt": {"$date": "2025-03-27T00:00:00Z"}}})", R"({})", false},
        MatchRow{R"({"lastUpdated": {"$lt": {"$date": "2025-03-27T00:00:00Z"}}})",
                 R"({"lastUpdated": {"$date": "2025-03-26T00:00:00Z"}})", true},
        MatchRow{R"({"DateTime": {"$gte": "2025.03.27 00:00:00", "$lte": "2025.03.27 23:58:00"}})",
                 R"({"DateTime": "2025.03.27 23:58:00"})", true},
        MatchRow{R"({"DateTime": {"$gte": "2025.03.27 00:00:00", "$lte": "2025.03.27 23:58:00"}})",
                 R"({"DateTime": "2025.03.27 23:59:00"})", false},
        MatchRow{R"({"WorkingDay": "Monday"})", R"({"WorkingDay": ["Monday", "Friday"]})", true},
        MatchRow{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"y": 2, "x": 1}})", false},
        MatchRow{R"({"a": {"x": 1, "y": 2}})", R"({"a": {"x": 1.0, "y": 2}})", true},
        MatchRow{R"({"Option Type": {"$in": ["", "XX"]}})", R"({"Option Type": ""})", true},
        MatchRow{R"({"Option Type": {"$in": ["", "XX"]}})", R"({})", false}));

// Several rows here pin down rules that are easy to break. {"$gt": 1, "$lt": 5} matches [0, 10]
// because 10 satisfies one bound and 0 the other, whereas $elemMatch with {"$gte": 2, "$lt": 3}
// fails on [1, 4], since a single element must pass both. 9007199254740993 is 2^53 + 1, which a
// double cannot hold, so comparing it through double would lose the difference from 2^53. NaN
// sorts below 1 and equals itself, unlike in C++. For $mod [4, 1], 9.9 is truncated to 9, and 9
// mod 4 is 1.
INSTANTIATE_TEST_SUITE_P(
    Operators, MatchTable,
    ::testing::Values(
        // ranges: null bounds, brackets, several on one field, arrays
        MatchRow{R"({"a": {"$gte": null}})", R"({})", true},
        MatchRow{R"({"a": {"$lte": null}})", R"({"a": null})", true},
        MatchRow{R"({"a": {"$gt": null}})", R"({"a": 1})", false},
        MatchRow{R"({"a": {"$gt": 1, "$lt": 5}})", R"({"a": [0, 10]})", true},
        MatchRow{R"({"a": {"$gt": 9007199254740992}})", R"({"a": {"$numberLong": "9007199254740993"}})", true},
        MatchRow{R"({"a": {"$lt": 1}})", R"({"a": {"$numberDouble": "NaN"}})", true},
        MatchRow{R"({"a": {"$numberDouble": "NaN"}})", R"({"a": {"$numberDouble": "NaN"}})", true},
        MatchRow{R"({"a": 0})", R"({"a": -0.0})", true}, MatchRow{R"({"a": true})", R"({"a": 1})", false},
        MatchRow{R"({"a": "5e8f8c0e1c9d440000a1b2c3"})", R"({"a": {"$oid": "5e8f8c0e1c9d440000a1b2c3"}})", false},
        MatchRow{R"({"a": {"$oid": "5e8f8c0e1c9d440000a1b2c3"}})", R"({"a": {"$oid": "5e8f8c0e1c9d440000a1b2c3"}})",
                 true},
        // equality compares whole arrays as well as elements
        MatchRow{R"({"a": [1, 2]})", R"({"a": [1, 2]})", true},
        MatchRow{R"({"a": [1, 2]})", R"({"a": [[1, 2], 3]})", true},
        MatchRow{R"({"a": [1, 2]})", R"({"a": [2, 1]})", false},
        // paths through arrays and numeric components
        MatchRow{R"({"a.b": 2})", R"({"a": [{"b": 1}, {"b": 2}]})", true},
        MatchRow{R"({"a.1": 5})", R"({"a": [4, 5]})", true}, MatchRow{R"({"a.0.b": 1})", R"({"a": [{"b": 1}]})", true},
        MatchRow{R"({"a.b": null})", R"({"a": [{"b": 1}, {"c": 2}]})", true},
        MatchRow{R"({"a.b": {"$exists": true}})", R"({"a": 5})", false},
        MatchRow{R"({"a": {"$exists": true}})", R"({"a": null})", true},
        MatchRow{R"({"a": {"$exists": false}})", R"({})", true},
        MatchRow{R"({"a": {"$ne": 2}})", R"({"a": [1, 2]})", false},
        MatchRow{R"({"a": {"$in": [null]}})", R"({})", true},
        MatchRow{R"({"a": {"$in": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "x", null]}})",
                 R"({"a": 17.0})", true},
        MatchRow{R"({"a": {"$in": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "x", null]}})",
                 R"({"a": [0, "x"]})", true},
        MatchRow{R"({"a": {"$in": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, "x"]}})", R"({"a": "y"})",
                 false},
        MatchRow{R"({"a": {"$nin": [null, 1]}})", R"({})", false},
        MatchRow{R"({"a": {"$in": [{"$regularExpression": {"pattern": "^x", "options": "i"}}]}})", R"({"a": "Xy"})",
                 true},
        MatchRow{R"({"a": {"$regex": "b", "$options": "i"}})", R"({"a": "ABC"})", true},
        MatchRow{R"({"a": {"$regex": "^a.c$", "$options": "s"}})", R"({"a": "a\nc"})", true},
        MatchRow{R"({"a": {"$regex": "^c", "$options": "m"}})", R"({"a": "ab\ncd"})", true},
        MatchRow{R"({"a": {"$regex": "a b", "$options": "x"}})", R"({"a": "ab"})", true},
        MatchRow{R"({"a": {"$regex": "1"}})", R"({"a": 1})", false},
        MatchRow{R"({"a": {"$regex": "x"}})", R"({"a": ["y", "xx"]})", true},
        MatchRow{R"({"a.b": {"$regex": "^x.z"}})", R"({"a": {"b": "xyz"}})", true},
        MatchRow{R"({"a.b": {"$regex": "^x.z"}})", R"({"a": {"c": "xyz"}})", false},
        MatchRow{R"({"a.b": {"$regex": "^x.z"}})", R"({"a": [{"b": "x"}, {"b": "xyz"}]})", true},
        MatchRow{R"({"a.b": {"$regex": "^x.z"}})", R"({"a": "xyz"})", false},
        MatchRow{R"({"a": {"$regex": "^x.z"}})", R"({"a": "x\nz"})", false},
        MatchRow{R"({"a": {"$regex": "^x.z"}})", R"({"a": "xéz"})", true},
        MatchRow{R"({"a": {"$regex": "^x"}})", R"({"b": "x", "a": "yx", "a": "x"})", false},
        MatchRow{R"({"a": {"$not": {"$regex": "^x"}}})", R"({"a": 5})", true},
        // logical
        MatchRow{R"({"$or": [{"a": 1}, {"b": 1}]})", R"({"b": 1})", true},
        MatchRow{R"({"$nor": [{"a": 1}, {"b": 1}]})", R"({"c": 1})", true},
        MatchRow{R"({"$and": [{"a": 1}, {"b": 1}]})", R"({"a": 1})", false},
        MatchRow{R"({"$or": [{"$expr": {"$eq": ["$a", "$b"]}}, {"c": 1}]})", R"({"a": 2, "b": 2})", true},
        MatchRow{R"({"$expr": {"$eq": ["$a", null]}})", R"({})", false},
        MatchRow{R"({"$expr": {"$gt": ["$a", "$b"]}})", R"({"a": 3, "b": 2.5})", true},
        // B operators
        MatchRow{R"({"a": {"$not": {"$gt": 2}}})", R"({"a": 1})", true},
        MatchRow{R"({"a": {"$not": {"$gt": 2}}})", R"({})", true},
        MatchRow{R"({"a": {"$not": {"$regularExpression": {"pattern": "^x", "options": ""}}}})", R"({"a": "xy"})",
                 false},
        MatchRow{R"({"a": {"$elemMatch": {"$gte": 2, "$lt": 3}}})", R"({"a": [1, 2.5, 4]})", true},
        MatchRow{R"({"a": {"$elemMatch": {"$gte": 2, "$lt": 3}}})", R"({"a": [1, 4]})", false},
        MatchRow{R"({"a": {"$elemMatch": {"x": 1, "y": 2}}})", R"({"a": [{"x": 1, "y": 1}, {"x": 1, "y": 2}]})", true},
        MatchRow{R"({"a": {"$elemMatch": {"x": 1, "y": 2}}})", R"({"a": [{"x": 1}, {"y": 2}]})", false},
        MatchRow{R"({"a": {"$elemMatch": {"x": 1}}})", R"({"a": {"x": 1}})", false},
        MatchRow{R"({"a": {"$size": 2}})", R"({"a": [1, 2]})", true},
        MatchRow{R"({"a": {"$size": 0}})", R"({})", false},
        MatchRow{R"({"a": {"$all": [1, 2]}})", R"({"a": [2, 3, 1]})", true},
        MatchRow{R"({"a": {"$all": [1, 2]}})", R"({"a": [1]})", false},
        MatchRow{R"({"a": {"$all": []}})", R"({"a": [1]})", false},
        MatchRow{R"({"a": {"$type": "string"}})", R"({"a": "x"})", true},
        MatchRow{R"({"a": {"$type": "number"}})", R"({"a": {"$numberLong": "1"}})", true},
        MatchRow{R"({"a": {"$type": 16}})", R"({"a": 1.0})", false},
        MatchRow{R"({"a": {"$type": "array"}})", R"({"a": []})", true},
        MatchRow{R"({"a": {"$type": ["null", "int"]}})", R"({"a": null})", true},
        MatchRow{R"({"a": {"$mod": [4, 1]}})", R"({"a": 9})", true},
        MatchRow{R"({"a": {"$mod": [4, 1]}})", R"({"a": 9.9})", true},
        MatchRow{R"({"a": {"$mod": [4, 1]}})", R"({"a": "9"})", false},
        MatchRow{R"({"a": {"$eq": {"$regularExpression": {"pattern": "x", "options": ""}}}})", R"({"a": "x"})", false},
        MatchRow{R"({"$comment": "why", "a": 1})", R"({"a": 1})", true}));

// One case for MatchErrors: a filter that must not compile, with the error code its construction
// must give. There is no document, as the refusal has to come before any evaluation.
struct ErrorRow {
  const char* filter;
  int code;
};

// Serves the same purpose as the printer for MatchRow, but leaves out the code, which the failing
// comparison already shows.
std::ostream& operator<<(std::ostream& o, const ErrorRow& r) { return o << r.filter; }

// A separate fixture because TestWithParam is tied to one parameter type, and these rows carry a
// code instead of a document and an answer.
class MatchErrors : public ::testing::TestWithParam<ErrorRow> {};

// Only constructs the Matcher and never calls matches(), so an error postponed until evaluation
// would make the case fail. The filter is parsed inside the lambda too, within reach of
// error_code.
TEST_P(MatchErrors, Refused) {
  EXPECT_EQ(error_code([&] { Matcher m(D(GetParam().filter)); }), GetParam().code) << GetParam().filter;
}

// Most rows expect 2, but the codes distinguish the stage that objects: an unbalanced "(" is a bad
// pattern and gives 51091, the unknown regex option "q" gives 51108, and an unknown operator
// inside $expr gives 168 instead of the 2 that an unknown query operator gets. Empty or wrongly
// typed operands are refused as well, such as an empty $or, a $mod divisor of 0 and a fractional
// $size.
INSTANTIATE_TEST_SUITE_P(
    Refusals, MatchErrors,
    ::testing::Values(ErrorRow{R"({"a": {"$regex": 5}})", 2}, ErrorRow{R"({"a": {"$regex": null}})", 2},
                      ErrorRow{R"({"a": {"$options": "i"}})", 2}, ErrorRow{R"({"a": {"$regex": "("}})", 51091},
                      ErrorRow{R"({"a": {"$regex": "a", "$options": "q"}})", 51108},
                      ErrorRow{R"({"$where": "this.a == 1"})", 2}, ErrorRow{R"({"$text": {"$search": "x"}})", 2},
                      ErrorRow{R"({"$jsonSchema": {}})", 2}, ErrorRow{R"({"a": {"$near": [0, 0]}})", 2},
                      ErrorRow{R"({"a": {"$foo": 1}})", 2}, ErrorRow{R"({"$foo": 1})", 2},
                      ErrorRow{R"({"$or": []})", 2}, ErrorRow{R"({"$and": {}})", 2},
                      ErrorRow{R"({"a": {"$in": 1}})", 2}, ErrorRow{R"({"a": {"$mod": [0, 1]}})", 2},
                      ErrorRow{R"({"a": {"$size": 1.5}})", 2}, ErrorRow{R"({"a": {"$type": "nope"}})", 2},
                      ErrorRow{R"({"$expr": {"$nope": 1}})", 168}));

// The operand "$notArray" is a field path, so whether it yields an array depends on the document
// and cannot be decided at construction. The Matcher is therefore built outside the error_code
// lambda: if the constructor threw, the test would fail instead of passing for the wrong reason.
TEST(Matcher, ExprFailsAtRunTimeOnBadOperands) {
  Matcher m(D(R"({"$expr": {"$in": ["x", "$notArray"]}})"));
  // The empty document has no notArray field, so $in gets no array to search and the evaluation
  // ends with 40081.
  EXPECT_EQ(error_code([&] { m.matches(D("{}")); }), 40081);
}

// Checks that $expr reads $$NOW and the let variables from the environment given at construction.
// The environment is declared before the Matchers because they keep a pointer to it, and locals
// are destroyed in reverse order.
TEST(Matcher, ExprSeesNowAndLet) {
  EvalEnv env;
  env.now = core::DateTime{1000};
  env.let.set("limit", core::Value(int32_t{5}));
  Matcher m(D(R"({"$expr": {"$and": [{"$lt": ["$t", "$$NOW"]}, {"$lt": ["$n", "$$limit"]}]}})"), &env);
  // Both conditions hold: 500 is before the environment's 1000, and 4 is below the limit of 5. The
  // next document changes only t, to 1500, so its false result can come from the $$NOW comparison
  // alone.
  EXPECT_TRUE(m.matches(D(R"({"t": {"$date": 500}, "n": 4})")));
  EXPECT_FALSE(m.matches(D(R"({"t": {"$date": 1500}, "n": 4})")));
  // An undefined variable is not a construction error: this line has to succeed, and only the
  // matches() call below reports 17276.
  Matcher undefined_var(D(R"({"$expr": {"$eq": ["$a", "$$nope"]}})"), &env);
  EXPECT_EQ(error_code([&] { undefined_var.matches(D("{}")); }), 17276);
}

// Of the six entries in the filter, b is a range and r is a regex, so neither yields an equality.
// The plain values of _id and a, the explicit $eq on c and the d.e predicate lifted out of $and
// make up the four expected, in the order in which the filter writes them.
TEST(Matcher, EqualitiesForUpsertsAndIndexes) {
  Matcher m(D(
      R"({"_id": 7, "a": 1, "b": {"$gt": 2}, "c": {"$eq": "x"}, "$and": [{"d.e": 4}], "r": {"$regularExpression": {"pattern": "x", "options": ""}}})"));
  // ASSERT stops the test here when the count is wrong; the indexing below would otherwise read
  // past the end of the vector.
  ASSERT_EQ(m.equalities().size(), 4u);
  EXPECT_EQ(m.equalities()[0].path, "_id");
  EXPECT_EQ(m.equalities()[1].path, "a");
  EXPECT_EQ(m.equalities()[2].path, "c");
  EXPECT_EQ(m.equalities()[3].path, "d.e");
  // id_equality() returns null when the filter has no top-level _id equality, so this must hold
  // before the next line dereferences the result.
  ASSERT_NE(m.id_equality(), nullptr);
  EXPECT_EQ(*m.id_equality(), core::Value(int32_t{7}));
  EXPECT_TRUE(Matcher(D("{}")).empty());
}

// Compares two independent routes to the same answer, the keys derived from a document and the
// filter evaluation, so that a lookup by key and a full scan find the same documents.
TEST(Matcher, EqualityKeysAgreeWithEquality) {
  // A document is found under a key exactly when {path: value} matches it.
  std::vector<std::string> keys;
  // The path reaches 1 in the first element, the array [2, 3] in the second and a missing end in
  // the third. The keys are thus those of 1, of the whole array, of its elements 2 and 3, and of
  // null.
  equality_keys(D(R"({"a": [{"b": 1}, {"b": [2, 3]}, {"c": 0}]})"), split_path("a.b"), keys);
  // Each probe covers one source of keys. "2.0" additionally requires that value_key() give
  // numerically equal values the same key, as the document holds the integer 2.
  for (const char* v : {"1", "2.0", "3", "[2, 3]", "null"}) {
    bool keyed = std::find(keys.begin(), keys.end(), value_key(V(v))) != keys.end();
    core::Document filter;
    // The dotted path goes in as one field name, the way a query writes it. A nested document
    // {"a": {"b": v}} would instead compare the whole value of a.
    filter.append("a.b", V(v));
    EXPECT_EQ(keyed, Matcher(filter).matches(D(R"({"a": [{"b": 1}, {"b": [2, 3]}, {"c": 0}]})"))) << v;
  }
  // Traced through the five documents: 1 is new; from [2, 1.0] the 2 is new and 1.0 repeats 1; the
  // document without x adds nothing, not even a null; the 64-bit 2 repeats 2; and the string "1"
  // is new because it is no number. That leaves [1, 2, "1"] in first-seen order.
  Distinct dist("x");
  for (const char* d :
       {R"({"x": 1})", R"({"x": [2, 1.0]})", R"({})", R"({"x": {"$numberLong": "2"}})", R"({"x": "1"})"})
    dist.add(D(d));
  EXPECT_EQ(JV(core::Value(dist.values())), JV(V(R"([1, 2, "1"])")));
}

// Each part expects the index of the first element that passes, counted from 0. In [80, 85, 90]
// the 80 is below the bound and 85 meets it, as $gte is inclusive, so the result is 1.
TEST(Matcher, FirstArrayMatchForPositionalUpdates) {
  Matcher m(D(R"({"grades": {"$gte": 85}})"));
  auto i = m.first_array_match(D(R"({"grades": [80, 85, 90]})"), "grades");
  // Dereferencing an empty optional is undefined behaviour, so the test stops here if no element
  // was found.
  ASSERT_TRUE(i.has_value());
  EXPECT_EQ(*i, 1u);
  // Two separate predicates below the same array must hold for one and the same element. Element 0
  // passes on qty but has the wrong sku, element 1 has the right sku but qty 0, and element 2
  // passes both, so the answer is 2.
  Matcher m2(D(R"({"items.sku": "b", "items.qty": {"$gt": 1}})"));
  auto j = m2.first_array_match(
      D(R"({"items": [{"sku": "a", "qty": 5}, {"sku": "b", "qty": 0}, {"sku": "b", "qty": 2}]})"), "items");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(*j, 2u);
  // The same data with the conditions wrapped in $elemMatch on the array itself must lead to the
  // same index, although the predicate's path is now the array path and not one below it.
  Matcher m3(D(R"({"items": {"$elemMatch": {"sku": "b", "qty": {"$gt": 1}}}})"));
  auto k = m3.first_array_match(
      D(R"({"items": [{"sku": "a", "qty": 5}, {"sku": "b", "qty": 0}, {"sku": "b", "qty": 2}]})"), "items");
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(*k, 2u);
}

// A path past the component limit is refused with a message quoting its start: cut between
// characters, so that the reply carrying it stays valid UTF-8 (two-byte letters put a character
// across byte 40).
TEST(Matcher, OverlongPathMessageStaysUtf8) {
  // The letters take one, two, three and four bytes in UTF-8. With the two-byte letter each
  // component and its dot take 3 bytes, so the fourteenth letter occupies bytes 39 and 40 counted
  // from 0, and a cut after 40 bytes would split it.
  for (const std::string letter : {"a", "\xd2\xa7", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
    std::string path = letter;
    // The path starts with one component and the loop adds kMaxPathComponents + 1 more, giving
    // 1002 components against a limit of 1000.
    for (size_t i = 0; i < kMaxPathComponents + 1; ++i) path += "." + letter;
    try {
      split_path(path);
      // Reached only if split_path() returned normally. Without this line a path that was wrongly
      // accepted would pass the test silently, since the checks sit in the catch block.
      ADD_FAILURE() << "accepted " << kMaxPathComponents + 2 << " components";
    } catch (const Error& e) {
      const std::string msg = e.what();
      EXPECT_EQ(e.code, 22);
      // The last argument disallows embedded zero bytes, so the check covers more than broken
      // multi-byte sequences.
      EXPECT_TRUE(bson_utf8_validate(msg.data(), msg.size(), false)) << msg;
      // The opening quote is part of the search text, which ties the match to the start of the
      // path: the message must quote it from its first component, not from somewhere in the
      // middle.
      EXPECT_NE(msg.find("'" + letter + "." + letter), std::string::npos) << msg;
    }
  }
  // The limit counts bytes. Byte 3 falls inside the two-byte letter, so the whole letter is
  // dropped and two bytes remain; with a limit of 4 it fits exactly, and a limit beyond the end
  // leaves the text as it is.
  EXPECT_EQ(clip_utf8("ab\xd2\xa7", 3), "ab");
  EXPECT_EQ(clip_utf8("ab\xd2\xa7", 4), "ab\xd2\xa7");
  EXPECT_EQ(clip_utf8("ab", 5), "ab");
}

}  // namespace
}  // namespace docstore::query
