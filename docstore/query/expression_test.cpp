#include "docstore/query/expression.h"

#include <gtest/gtest.h>

#include "docstore/query/matcher.h"
#include "docstore/query/pipeline.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

struct ExprRow {
  const char* expr;
  const char* doc;
  const char* result;  // a JSON value (type checked), "missing", or "" with code
  int code = 0;
};

std::ostream& operator<<(std::ostream& o, const ExprRow& r) { return o << r.expr << " | " << r.doc; }

class ExprTable : public ::testing::TestWithParam<ExprRow> {};

TEST_P(ExprTable, Evaluates) {
  const auto& r = GetParam();
  EvalEnv env;
  env.now = core::DateTime{1709668800000};  // 2024-03-05T20:00:00Z
  env.let.set("CurrentDay", core::Value("Tuesday"));
  Variables vars(&env);
  if (r.code) {
    EXPECT_EQ(error_code([&] {
                Expression e(V(r.expr));
                e.evaluate(D(r.doc), vars);
              }),
              r.code);
    return;
  }
  Expression e(V(r.expr));
  auto v = e.evaluate(D(r.doc), vars);
  if (std::string(r.result) == "missing") {
    EXPECT_FALSE(v.has_value()) << (v ? JV(*v) : "");
    return;
  }
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(JV(*v), JV(V(r.result)));
}

// The evaluation-model edge cases the views rely on.
INSTANTIATE_TEST_SUITE_P(
    TrickyCases, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$gt": ["$LivePriceData.Price", null]})", R"({})", "false"},
        ExprRow{R"({"$gt": ["$LivePriceData.Price", null]})", R"({"LivePriceData": {"Price": null}})", "false"},
        ExprRow{R"({"$gt": ["$LivePriceData.Price", null]})", R"({"LivePriceData": {"Price": 5}})", "true"},
        ExprRow{R"({"$lte": [2, "$x"]})", R"({})", "false"}, ExprRow{R"({"$lte": ["$x", "a"]})", R"({})", "true"},
        ExprRow{R"({"$eq": ["$x", null]})", R"({})", "false"}, ExprRow{R"({"$ne": ["$x", null]})", R"({})", "true"},
        ExprRow{R"({"$eq": ["$x", "$y"]})", R"({})", "true"}, ExprRow{R"({"$gt": ["$x", null]})", R"({})", "false"},
        ExprRow{R"({"$arrayElemAt": ["$a", 0]})", R"({"a": []})", "missing"},
        ExprRow{R"({"$arrayElemAt": ["$a", 0]})", R"({"a": null})", "null"},
        ExprRow{R"({"$arrayElemAt": ["$a", -1]})", R"({"a": [1, 2]})", "2"},
        ExprRow{R"({"$arrayElemAt": ["$LivePriceData.Price", 0]})", R"({"LivePriceData": [{"_id": 1}]})", "missing"},
        ExprRow{R"({"$arrayElemAt": ["$a", 0]})", R"({"a": 5})", "", 28651},
        ExprRow{R"({"$toInt": "24500"})", R"({})", "24500"}, ExprRow{R"({"$toInt": "24500.0"})", R"({})", "", 241},
        ExprRow{R"({"$toInt": 24500.9})", R"({})", "24500"}, ExprRow{R"({"$toInt": null})", R"({})", "null"},
        ExprRow{R"({"$toInt": "$missing"})", R"({})", "null"}, ExprRow{R"({"$toInt": "2147483648"})", R"({})", "", 241},
        ExprRow{R"({"$toInt": " 5"})", R"({})", "", 241}, ExprRow{R"({"$toInt": "-5"})", R"({})", "-5"},
        ExprRow{R"({"$toInt": true})", R"({})", "1"}, ExprRow{R"({"$toInt": {"$numberLong": "7"}})", R"({})", "7"},
        ExprRow{R"({"$convert": {"input": "$Token", "to": "int", "onError": 0, "onNull": 0}})", R"({"Token": "abc"})",
                "0"},
        ExprRow{R"({"$convert": {"input": "$Token", "to": "int", "onError": 0, "onNull": 0}})", R"({})", "0"},
        ExprRow{R"({"$convert": {"input": "$Token", "to": "int", "onError": 0, "onNull": 0}})", R"({"Token": "35001"})",
                "35001"},
        ExprRow{R"({"$convert": {"input": "abc", "to": "int"}})", R"({})", "", 241},
        ExprRow{R"({"$round": [{"$divide": [22525, 50]}, 0]})", R"({})", "450.0"},
        ExprRow{R"({"$and": [false, {"$in": ["x", "$notArray"]}]})", R"({})", "false"},
        ExprRow{R"({"$or": [true, {"$in": ["x", "$notArray"]}]})", R"({})", "true"},
        ExprRow{R"({"$in": ["$$CurrentDay", "$WorkingDay"]})", R"({})", "", 40081},
        ExprRow{R"({"$in": ["$$CurrentDay", "$WorkingDay"]})", R"({"WorkingDay": ["Monday", "Tuesday"]})", "true"},
        ExprRow{
            R"({"$dateToString": {"date": {"$dateFromString": {"dateString": "bad", "onError": "$$REMOVE"}}, "format": "%Y"}})",
            R"({})", "null"},
        ExprRow{R"({"$dateFromString": {"dateString": "bad", "onError": "$$REMOVE"}})", R"({})", "missing"},
        ExprRow{R"({"$eq": [{"$multiply": [22500.0, 1]}, 22500]})", R"({})", "true"}));

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$add": [1, 2]})", R"({})", "3"},
        ExprRow{R"({"$add": [2147483647, 1]})", R"({})", R"({"$numberLong": "2147483648"})"},
        ExprRow{R"({"$add": [9223372036854775807, 1]})", R"({})", R"({"$numberDouble": "9.2233720368547758E+18"})"},
        ExprRow{R"({"$add": [1, 2.5]})", R"({})", "3.5"}, ExprRow{R"({"$add": [1, null]})", R"({})", "null"},
        ExprRow{R"({"$add": [1, "$nope"]})", R"({})", "null"}, ExprRow{R"({"$add": [1, "2"]})", R"({})", "", 16554},
        ExprRow{R"({"$add": [{"$date": 1000}, 500]})", R"({})", R"({"$date": 1500})"},
        ExprRow{R"({"$subtract": [{"$date": 1000}, {"$date": 400}]})", R"({})", R"({"$numberLong": "600"})"},
        ExprRow{R"({"$subtract": [{"$date": 1000}, 400]})", R"({})", R"({"$date": 600})"},
        ExprRow{R"({"$subtract": [5, 7]})", R"({})", "-2"}, ExprRow{R"({"$multiply": [3, 4]})", R"({})", "12"},
        ExprRow{R"({"$multiply": [-1, 500]})", R"({})", "-500"}, ExprRow{R"({"$divide": [10, 4]})", R"({})", "2.5"},
        ExprRow{R"({"$divide": [10, 0]})", R"({})", "", 2}, ExprRow{R"({"$mod": [10, 3]})", R"({})", "1"},
        ExprRow{R"({"$round": [450.5, 0]})", R"({})", "450.0"}, ExprRow{R"({"$round": [451.5, 0]})", R"({})", "452.0"},
        ExprRow{R"({"$round": [100.125, 2]})", R"({})", "100.12"},
        ExprRow{R"({"$round": [99.875, 2]})", R"({})", "99.88"}, ExprRow{R"({"$round": [25, -1]})", R"({})", "20"},
        ExprRow{R"({"$round": 7})", R"({})", "7"}, ExprRow{R"({"$trunc": [7.89, 1]})", R"({})", "7.8"},
        ExprRow{R"({"$floor": 2.5})", R"({})", "2.0"}, ExprRow{R"({"$ceil": 2})", R"({})", "2"},
        ExprRow{R"({"$abs": -3})", R"({})", "3"}, ExprRow{R"({"$sum": [1, 2, "3"]})", R"({})", "3"},
        ExprRow{R"({"$sum": []})", R"({})", "0"}, ExprRow{R"({"$sum": "$a"})", R"({"a": [1, 2.5]})", "3.5"},
        ExprRow{R"({"$avg": "$a"})", R"({"a": [1, 2]})", "1.5"},
        ExprRow{R"({"$avg": "$a"})", R"({"a": ["x"]})", "null"},
        ExprRow{R"({"$max": ["99.95", "100.05"]})", R"({})", R"("99.95")"},
        ExprRow{R"({"$max": [1, null, 3]})", R"({})", "3"}, ExprRow{R"({"$min": [null]})", R"({})", "null"},
        ExprRow{R"({"$cmp": [1, 2]})", R"({})", "-1"}, ExprRow{R"({"$eq": [450, 450.0]})", R"({})", "true"},
        ExprRow{R"({"$gt": ["a", 5]})", R"({})", "true"}));

INSTANTIATE_TEST_SUITE_P(
    ConditionalsAndConversions, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$cond": {"if": {"$eq": ["$Trade", "Open"]}, "then": "$CPrice", "else": "$ExitPrice"}})",
                R"({"Trade": "Open", "CPrice": 5})", "5"},
        ExprRow{R"({"$cond": [false, {"$divide": [1, 0]}, 2]})", R"({})", "2"},
        ExprRow{R"({"$cond": [null, 1, 2]})", R"({})", "2"},
        ExprRow{R"({"$ifNull": ["$a", "d"]})", R"({"a": null})", R"("d")"},
        ExprRow{R"({"$ifNull": ["$a", {"$divide": [1, 0]}]})", R"({"a": 1})", "1"},
        ExprRow{R"({"$ifNull": ["$a", "$b", 3]})", R"({"b": 2})", "2"},
        ExprRow{R"({"$switch": {"branches": [{"case": {"$gt": ["$a", 5]}, "then": "big"}], "default": "small"}})",
                R"({"a": 1})", R"("small")"},
        ExprRow{R"({"$switch": {"branches": [{"case": false, "then": 1}]}})", R"({})", "", 40066},
        ExprRow{R"({"$toDouble": "750"})", R"({})", "750.0"}, ExprRow{R"({"$toDouble": "7x"})", R"({})", "", 241},
        ExprRow{R"({"$toLong": "12"})", R"({})", R"({"$numberLong": "12"})"},
        ExprRow{R"({"$toString": 2.5})", R"({})", R"("2.5")"}, ExprRow{R"({"$toString": 3})", R"({})", R"("3")"},
        ExprRow{R"({"$toString": {"$date": 1000}})", R"({})", R"("1970-01-01T00:00:01.000Z")"},
        ExprRow{R"({"$toDate": {"$date": 1000}})", R"({})", R"({"$date": 1000})"},
        ExprRow{R"({"$toDate": "2025-03-27"})", R"({})", R"({"$date": "2025-03-27T00:00:00Z"})"},
        ExprRow{R"({"$toDate": {"$numberLong": "1000"}})", R"({})", R"({"$date": 1000})"},
        ExprRow{R"({"$toBool": 0})", R"({})", "false"}, ExprRow{R"({"$type": "$a"})", R"({})", R"("missing")"},
        ExprRow{R"({"$type": "$a"})", R"({"a": {"$numberLong": "1"}})", R"("long")"},
        ExprRow{R"({"$literal": "$a"})", R"({})", R"("$a")"},
        ExprRow{R"({"$let": {"vars": {"x": 2}, "in": {"$multiply": ["$$x", 3]}}})", R"({})", "6"},
        ExprRow{R"("$$undefinedVar")", R"({})", "", 17276}, ExprRow{R"({"$noSuchOp": 1})", R"({})", "", 168},
        ExprRow{R"({"$convert": {"input": 1, "to": "int", "onErorr": 0}})", R"({})", "", 9},
        ExprRow{R"({"$month": {"date": {"$date": 0}, "tz": "UTC"}})", R"({})", "", 40535},
        ExprRow{R"({"a": "$x", "b": "$y"})", R"({"x": 1})", R"({"a": 1})"},
        ExprRow{R"(["$x", "$y"])", R"({"x": 1})", "[1, null]"}, ExprRow{R"("$$REMOVE")", R"({})", "missing"},
        ExprRow{R"("$a.b")", R"({"a": [{"b": 1}, {"c": 2}, {"b": 3}]})", "[1, 3]"},
        ExprRow{R"("$$ROOT.a")", R"({"a": 1})", "1"}));

INSTANTIATE_TEST_SUITE_P(
    StringsAndArrays, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$concat": ["a", "b"]})", R"({})", R"("ab")"},
        ExprRow{R"({"$concat": ["a", null]})", R"({})", "null"},
        ExprRow{R"({"$concat": ["a", 1]})", R"({})", "", 16702},
        ExprRow{R"({"$concat": ["a", null, 1]})", R"({})", "null"},
        ExprRow{R"({"$add": [null, {"$divide": [1, 0]}]})", R"({})", "null"},
        ExprRow{R"({"$substr": ["hello", 1, 3]})", R"({})", R"("ell")"},
        ExprRow{R"({"$toUpper": "ab"})", R"({})", R"("AB")"},
        ExprRow{R"({"$split": ["a,b", ","]})", R"({})", R"(["a", "b"])"},
        ExprRow{R"({"$strLenCP": "héllo"})", R"({})", "5"},
        ExprRow{R"({"$trim": {"input": "  x "}})", R"({})", R"("x")"},
        ExprRow{R"({"$regexMatch": {"input": "NIFTY25MAR", "regex": "^NIFTY"}})", R"({})", "true"},
        ExprRow{R"~({"$regexFind": {"input": "ab12", "regex": "(\\d)"}})~", R"({})",
                R"({"match": "1", "idx": 2, "captures": ["1"]})"},
        ExprRow{R"({"$replaceAll": {"input": "a.b.c", "find": ".", "replacement": "-"}})", R"({})", R"("a-b-c")"},
        ExprRow{R"({"$size": "$a"})", R"({"a": [1, 2]})", "2"}, ExprRow{R"({"$size": "$a"})", R"({})", "", 17124},
        ExprRow{R"({"$isArray": "$a"})", R"({"a": 1})", "false"}, ExprRow{R"({"$in": [2, [1, 2.0]]})", R"({})", "true"},
        ExprRow{R"({"$filter": {"input": "$a", "cond": {"$gt": ["$$this", 1]}}})", R"({"a": [1, 2, 3]})", "[2, 3]"},
        ExprRow{R"({"$filter": {"input": "$a", "as": "x", "cond": {"$gt": ["$$x", 1]}}})", R"({"a": null})", "null"},
        ExprRow{R"({"$filter": {"input": "$a", "cond": true}})", R"({"a": 1})", "", 28651},
        ExprRow{R"({"$map": {"input": "$a", "as": "x", "in": {"$multiply": ["$$x", 2]}}})", R"({"a": [1, 2]})",
                "[2, 4]"},
        ExprRow{R"({"$reduce": {"input": [1, 2, 3], "initialValue": 0, "in": {"$add": ["$$value", "$$this"]}}})",
                R"({})", "6"},
        ExprRow{
            R"({"$map": {"input": [[1, 2], [3]], "as": "x", "in": {"$map": {"input": "$$x", "as": "y", "in": {"$add": ["$$y", {"$size": "$$x"}]}}}}})",
            R"({})", "[[3, 4], [4]]"},
        ExprRow{
            R"({"$reduce": {"input": [[1], [2, 3]], "initialValue": [], "in": {"$concatArrays": ["$$value", "$$this", {"$filter": {"input": "$$this", "cond": {"$gt": ["$$this", 2]}}}]}}})",
            R"({})", "[1, 2, 3, 3]"},
        ExprRow{
            R"({"$let": {"vars": {"a": "$a"}, "in": {"$map": {"input": "$$a", "in": {"$let": {"vars": {"b": "$$this"}, "in": {"$multiply": ["$$b", 10]}}}}}}})",
            R"({"a": [1, 2]})", "[10, 20]"},
        ExprRow{R"({"$slice": [[1, 2, 3], -2]})", R"({})", "[2, 3]"},
        ExprRow{R"({"$slice": [[1, 2, 3], 1, 1]})", R"({})", "[2]"},
        ExprRow{R"({"$concatArrays": [[1], [2, 3]]})", R"({})", "[1, 2, 3]"},
        ExprRow{R"({"$range": [0, 6, 2]})", R"({})", "[0, 2, 4]"},
        ExprRow{R"({"$range": [0, null]})", R"({})", "", 34445},
        ExprRow{R"({"$range": [0, 100000000]})", R"({})", "", 5785700},
        ExprRow{R"({"$sortArray": {"input": [{"a": 2, "i": 1}, {"a": 1}, {"a": 2, "i": 2}], "sortBy": {"a": 1}}})",
                R"({})", R"([{"a": 1}, {"a": 2, "i": 1}, {"a": 2, "i": 2}])"},
        ExprRow{R"({"$sortArray": {"input": [3, 1, 2], "sortBy": -1}})", R"({})", "[3, 2, 1]"},
        ExprRow{R"({"$mergeObjects": [{"a": 1}, null, {"b": 2, "a": 3}]})", R"({})", R"({"a": 3, "b": 2})"},
        ExprRow{R"({"$first": [[5, 6]]})", R"({})", "5"}, ExprRow{R"({"$first": [5, 6]})", R"({})", "", 16020},
        ExprRow{R"({"$setUnion": [[1, 2], [2, 3]]})", R"({})", "[1, 2, 3]"},
        ExprRow{R"({"$arrayToObject": [[["a", 1]]]})", R"({})", R"({"a": 1})"},
        ExprRow{R"({"$getField": "a.b"})", R"({"a.b": 4})", "4"}));

// What one evaluation may build is bounded (146), so a small expression cannot take minutes or
// gigabytes; quadratic accumulators hit the bound early.
INSTANTIATE_TEST_SUITE_P(
    Bounds, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$size": {"$range": [0, 1000000]}})", R"({})", "1000000"},
        ExprRow{R"({"$range": [0, 3000000]})", R"({})", "", 146},
        ExprRow{R"({"$size": {"$map": {"input": {"$range": [0, 1500000]}, "in": "$$this"}}})", R"({})", "", 146},
        ExprRow{R"({"$size": {"$map": {"input": {"$range": [0, 2000]}, "in": {"$range": [0, 2000]}}}})", R"({})", "",
                146},
        ExprRow{R"({"$size": {"$reduce": {"input": {"$range": [0, 100000]}, "initialValue": [],
                  "in": {"$concatArrays": ["$$value", ["$$this"]]}}}})",
                R"({})", "", 146},
        ExprRow{R"({"$strLenBytes": {"$reduce": {"input": {"$range": [0, 40]}, "initialValue": "ab",
                  "in": {"$concat": ["$$value", "$$value"]}}}})",
                R"({})", "", 146},
        // the accumulator handed on unchanged is copied at each step
        ExprRow{R"({"$size": {"$reduce": {"input": {"$range": [0, 100000]}, "initialValue": {"$range": [0, 100000]},
                  "in": {"$cond": [true, "$$value", 0]}}}})",
                R"({})", "", 146},
        ExprRow{R"({"$size": {"$reduce": {"input": {"$range": [0, 100]}, "initialValue": {"$range": [0, 1000]},
                  "in": {"$cond": [true, "$$value", 0]}}}})",
                R"({})", "1000"},
        ExprRow{R"({"$strLenBytes": {"$reduce": {"input": {"$range": [0, 10]}, "initialValue": "ab",
                  "in": {"$concat": ["$$value", "$$value"]}}}})",
                R"({})", "2048"}));

TEST(ExpressionBounds, EachEvaluationHasItsOwnBudget) {
  EvalEnv env;
  Variables vars(&env);
  Expression e(V(R"({"$size": {"$range": [0, 1500000]}})"));  // 72 MB of 100
  for (int i = 0; i < 3; ++i) EXPECT_EQ(JV(*e.evaluate(D("{}"), vars)), JV(V("1500000")));
  env.eval_memory_limit = 1 << 20;
  EXPECT_EQ(error_code([&] { e.evaluate(D("{}"), vars); }), 146);
  Expression doubling(V(R"({"$strLenBytes": {"$reduce": {"input": {"$range": [0, 40]}, "initialValue": "ab",
      "in": {"$replaceAll": {"input": "$$value", "find": "a", "replacement": "aa"}}}}})"));
  EXPECT_EQ(error_code([&] { doubling.evaluate(D("{}"), vars); }), 146);
}

// Parsing under a VariableScope (what a command has): an undefined variable is 17276 before any
// document is read.
struct ScopeRow {
  const char* expr;
  std::vector<std::string> defined;  // the command's `let` names
  int code = 0;
};

std::ostream& operator<<(std::ostream& o, const ScopeRow& r) { return o << r.expr; }

class VariableScopeTable : public ::testing::TestWithParam<ScopeRow> {};

TEST_P(VariableScopeTable, Parses) {
  const auto& r = GetParam();
  VariableScope scope(r.defined);
  EXPECT_EQ(error_code([&] { Expression e(V(r.expr)); }), r.code);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, VariableScopeTable,
    ::testing::Values(
        ScopeRow{R"("$$x")", {}, 17276}, ScopeRow{R"("$$x.a")", {"x"}},
        ScopeRow{R"({"$add": ["$a", "$$NOW", "$$ROOT.a", "$$CURRENT", "$$REMOVE", "$$CLUSTER_TIME"]})", {}},
        ScopeRow{R"({"$cond": ["$$KEEP", "$$PRUNE", "$$DESCEND"]})", {}},
        ScopeRow{R"({"$map": {"input": [1], "as": "y", "in": "$$y"}})", {}},
        ScopeRow{R"({"$map": {"in": "$$this", "input": [1]}})", {}},
        ScopeRow{R"({"$map": {"input": "$$y", "as": "y", "in": 1}})", {}, 17276},
        ScopeRow{
            R"({"$map": {"input": [[1]], "as": "o", "in": {"$map": {"input": "$$o", "as": "i", "in": {"$add": ["$$i", {"$size": "$$o"}]}}}}})",
            {}},
        ScopeRow{R"({"$add": [{"$map": {"input": [1], "as": "y", "in": "$$y"}}, "$$y"]})", {}, 17276},
        ScopeRow{R"({"$filter": {"input": [1], "as": "e", "cond": "$$e"}})", {}},
        ScopeRow{R"({"$filter": {"input": [1], "as": "e", "cond": true, "limit": "$$e"}})", {}, 17276},
        ScopeRow{R"({"$reduce": {"input": [1], "initialValue": 0, "in": {"$add": ["$$value", "$$this"]}}})", {}},
        ScopeRow{R"({"$reduce": {"input": [1], "initialValue": "$$value", "in": 1}})", {}, 17276},
        ScopeRow{R"({"$let": {"vars": {"a": 1}, "in": "$$a"}})", {}},
        ScopeRow{R"({"$let": {"vars": {"a": 1, "b": "$$a"}, "in": "$$b"}})", {}, 17276},
        ScopeRow{R"({"$let": {"vars": {"a": "$$k"}, "in": "$$a"}})", {"k"}}, ScopeRow{R"("$$this")", {}, 17276}));

TEST(VariableScope, WithoutAScopeNothingIsCheckedAtParse) {
  EXPECT_FALSE(VariableScope::active());
  Expression e(V(R"("$$x")"));
  EvalEnv env;
  Variables vars(&env);
  EXPECT_EQ(error_code([&] { e.evaluate(D("{}"), vars); }), 17276);
}

TEST(VariableScope, PipelinesAndFilters) {
  struct Row {
    const char* pipeline;
    int code;
  } rows[] = {
      // a $lookup's let is seen by its sub-pipeline (wherever `let` is written), not after it
      {R"([{"$lookup": {"from": "f", "let": {"k": "$a"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$b", "$$k"]}}}], "as": "j"}}])",
       0},
      {R"([{"$lookup": {"from": "f", "pipeline": [{"$match": {"$expr": {"$eq": ["$b", "$$k"]}}}], "let": {"k": "$a"}, "as": "j"}}])",
       0},
      {R"([{"$lookup": {"from": "f", "pipeline": [{"$match": {"$expr": "$$k"}}], "as": "j"}}])", 17276},
      {R"([{"$lookup": {"from": "f", "let": {"k": 1}, "pipeline": [], "as": "j"}}, {"$addFields": {"x": "$$k"}}])",
       17276},
      {R"([{"$facet": {"a": [{"$project": {"x": "$$cmd"}}]}}])", 0},
      {R"([{"$group": {"_id": null, "n": {"$sum": "$$nope"}}}])", 17276},
      {R"([{"$match": {"a": "$$nope"}}])", 0},  // a filter's value is no expression
  };
  for (const auto& r : rows) {
    VariableScope scope(std::vector<std::string>{"cmd"});
    EXPECT_EQ(error_code([&] { Pipeline p(V(r.pipeline).as_array()); }), r.code) << r.pipeline;
  }
  VariableScope scope(std::vector<std::string>{});
  EXPECT_EQ(error_code([] { Matcher m(D(R"({"$expr": {"$eq": ["$a", "$$x"]}})")); }), 17276);
}

// India is UTC+05:30 all year: the zone the system's day boundaries use.
INSTANTIATE_TEST_SUITE_P(
    Dates, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$dateTrunc": {"date": "$$NOW", "unit": "day", "timezone": "Asia/Kolkata"}})", R"({})",
                R"({"$date": "2024-03-05T18:30:00Z"})"},
        ExprRow{
            R"({"$dateAdd": {"startDate": {"$dateTrunc": {"date": "$$NOW", "unit": "day", "timezone": "Asia/Kolkata"}}, "unit": "day", "amount": 1}})",
            R"({})", R"({"$date": "2024-03-06T18:30:00Z"})"},
        ExprRow{R"({"$dateTrunc": {"date": "$$NOW", "unit": "day"}})", R"({})", R"({"$date": "2024-03-05T00:00:00Z"})"},
        ExprRow{R"({"$dateTrunc": {"date": {"$date": "2024-03-05T20:07:00Z"}, "unit": "minute", "binSize": 5}})",
                R"({})", R"({"$date": "2024-03-05T20:05:00Z"})"},
        ExprRow{R"({"$dateTrunc": {"date": {"$date": "2024-03-05T20:07:00Z"}, "unit": "hour", "timezone": "+05:30"}})",
                R"({})", R"({"$date": "2024-03-05T19:30:00Z"})"},
        ExprRow{
            R"({"$dateFromString": {"dateString": "2024.03.06 01:00:00", "format": "%Y.%m.%d %H:%M:%S", "timezone": "Asia/Kolkata"}})",
            R"({})", R"({"$date": "2024-03-05T19:30:00Z"})"},
        ExprRow{R"({"$dateFromString": {"dateString": "2025-03-27 09:20:00", "format": "%Y.%m.%d %H:%M:%S"}})", R"({})",
                "", 241},
        ExprRow{R"({"$dateFromString": {"dateString": "2025-03-27"}})", R"({})",
                R"({"$date": "2025-03-27T00:00:00Z"})"},
        ExprRow{R"({"$dateFromString": {"dateString": "2025-03-27T09:20:00+05:30"}})", R"({})",
                R"({"$date": "2025-03-27T03:50:00Z"})"},
        ExprRow{R"({"$dateFromString": {"dateString": null, "onNull": "n"}})", R"({})", R"("n")"},
        ExprRow{R"({"$dateFromString": {"dateString": 5}})", R"({})", "", 241},
        ExprRow{
            R"({"$dateToString": {"date": {"$date": "2025-03-27T03:50:00Z"}, "format": "%Y.%m.%d %H:%M:%S", "timezone": "Asia/Kolkata"}})",
            R"({})", R"("2025.03.27 09:20:00")"},
        ExprRow{R"({"$dateToString": {"date": {"$date": "2025-03-27T03:50:00.123Z"}, "format": "%j %u %L %%"}})",
                R"({})", R"("086 4 123 %")"},
        ExprRow{R"({"$dateToString": {"date": "$d", "format": "%Y"}})", R"({})", "null"},
        ExprRow{R"({"$dateToString": {"date": {"$date": 0}, "timezone": "Europe/Paris"}})", R"({})", "", 40485},
        ExprRow{R"({"$isoDayOfWeek": {"$date": "2024-03-10T12:00:00Z"}})", R"({})", "7"},
        ExprRow{R"({"$isoDayOfWeek": {"date": {"$date": "2024-03-10T20:00:00Z"}, "timezone": "Asia/Kolkata"}})",
                R"({})", "1"},
        ExprRow{R"({"$month": {"$date": "2024-03-10T12:00:00Z"}})", R"({})", "3"},
        ExprRow{R"({"$year": {"date": {"$date": "2024-12-31T20:00:00Z"}, "timezone": "+0530"}})", R"({})", "2025"},
        ExprRow{R"({"$dateAdd": {"startDate": {"$date": "2024-01-31T00:00:00Z"}, "unit": "month", "amount": 1}})",
                R"({})", R"({"$date": "2024-02-29T00:00:00Z"})"},
        ExprRow{
            R"({"$dateDiff": {"startDate": {"$date": "2024-01-31T00:00:00Z"}, "endDate": {"$date": "2024-02-01T00:00:00Z"}, "unit": "month"}})",
            R"({})", R"({"$numberLong": "1"})"},
        ExprRow{R"({"$dateToParts": {"date": {"$date": "2024-03-05T20:00:00Z"}, "timezone": "Asia/Kolkata"}})", R"({})",
                R"({"year": 2024, "month": 3, "day": 6, "hour": 1, "minute": 30, "second": 0, "millisecond": 0})"},
        ExprRow{
            R"({"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": {"$toDate": {"$subtract": [{"$toLong": "$_id"}, {"$mod": [{"$toLong": "$_id"}, 60000]}]}}}})",
            R"({"_id": {"$date": "2024-03-05T09:20:42.500Z"}})", R"("2024-03-05 09:20")"},
        ExprRow{R"({"$dateAdd": {"startDate": {"$date": 0}, "unit": "day", "amount": 9000000000000000000}})", R"({})",
                "", 15},
        ExprRow{R"({"$dateFromParts": {"year": 10000}})", R"({})", "", 31034},
        ExprRow{R"({"$toDate": 1e300})", R"({})", "", 241},
        ExprRow{R"({"$dateTrunc": {"date": {"$date": 0}, "unit": "week", "binSize": 99999999999}})", R"({})", "", 2},
        ExprRow{R"({"$dateFromParts": {"year": 2024, "month": 3, "day": 6, "timezone": "Asia/Kolkata"}})", R"({})",
                R"({"$date": "2024-03-05T18:30:00Z"})"}));

}  // namespace
}  // namespace docstore::query
