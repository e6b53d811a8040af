/*
 * Checks expression parsing and evaluation, mostly through tables whose rows pair a JSON
 * expression with the outcome it must give. ExprTable rows are evaluated against a document and
 * compared with a JSON text, the word "missing" or an error code; three tables here feed that one
 * body. VariableScopeTable rows are only parsed, with a VariableScope alive, so their errors come
 * from the parser alone. The remaining tests cover what a single row cannot: repeated evaluations
 * through one Variables object, parsing with no scope at all, and scopes reaching into pipelines
 * and filters.
 */
#include "docstore/query/expression.h"

#include <gtest/gtest.h>

#include "docstore/query/matcher.h"
#include "docstore/query/pipeline.h"
#include "docstore/query/expr_table.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Parsing and evaluation sit in the same lambda, so a row's code matches whichever of them throws:
// 168 for an unknown operator while parsing, 28651 for $arrayElemAt on the number 5 while
// evaluating. No VariableScope is made here, which leaves the "$$undefinedVar" row to fail at
// evaluation.
TEST_P(ExprTable, Evaluates) {
  const auto& r = GetParam();
  EvalEnv env;
  env.now = core::DateTime{1709668800000};  // 2024-03-05T20:00:00Z
  // Read by the $in rows as $$CurrentDay: "Tuesday" is in ["Monday", "Tuesday"], hence true, while
  // a document without WorkingDay gives 40081 because the second operand is no array.
  env.let.set("CurrentDay", core::Value("Tuesday"));
  // Variables keeps only the pointer, so env has to outlive it.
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
  // "missing" is a marker, not JSON, so it must be handled before V() parses the expected text
  // below. A null result holds a value and fails here, which keeps null and missing apart.
  if (std::string(r.result) == "missing") {
    EXPECT_FALSE(v.has_value()) << (v ? JV(*v) : "");
    return;
  }
  ASSERT_TRUE(v.has_value());
  // The expected text is parsed and printed again, so both sides go through the same printer and
  // the spacing used in a row does not matter.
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

// A missing value is treated differently by each container: with only x set, the object {"a":
// "$x", "b": "$y"} drops b and gives {"a": 1}, while the array ["$x", "$y"] keeps its length and
// gives [1, null]. A path through an array skips elements without the member, so three elements,
// one lacking b, give [1, 3].
INSTANTIATE_TEST_SUITE_P(Evaluation, ExprTable,
                         ::testing::Values(ExprRow{R"("$$undefinedVar")", R"({})", "", 17276},
                                           ExprRow{R"({"$noSuchOp": 1})", R"({})", "", 168},
                                           ExprRow{R"({"a": "$x", "b": "$y"})", R"({"x": 1})", R"({"a": 1})"},
                                           ExprRow{R"(["$x", "$y"])", R"({"x": 1})", "[1, null]"},
                                           ExprRow{R"("$$REMOVE")", R"({})", "missing"},
                                           ExprRow{R"("$a.b")", R"({"a": [{"b": 1}, {"c": 2}, {"b": 3}]})", "[1, 3]"},
                                           ExprRow{R"("$$ROOT.a")", R"({"a": 1})", "1"}));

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

// All evaluations share one Variables object, whose byte count restarts at each top-level
// evaluate. Without that restart the second pass of the loop would reach 144 MB and fail with 146.
TEST(ExpressionBounds, EachEvaluationHasItsOwnBudget) {
  EvalEnv env;
  Variables vars(&env);
  Expression e(V(R"({"$size": {"$range": [0, 1500000]}})"));  // 72 MB of 100
  for (int i = 0; i < 3; ++i) EXPECT_EQ(JV(*e.evaluate(D("{}"), vars)), JV(V("1500000")));
  // Lowering the limit on env reaches the existing vars through its pointer, so the same
  // expression that just passed three times now needs 72 MB against 1,048,576 bytes.
  env.eval_memory_limit = 1 << 20;
  EXPECT_EQ(error_code([&] { e.evaluate(D("{}"), vars); }), 146);
  // Each step doubles the number of a's: "ab", "aab", "aaaab". After 20 steps the string alone is
  // 2^20 + 1 = 1,048,577 bytes, just over the limit set above, so the error has to come long
  // before the 40 steps are done.
  Expression doubling(V(R"({"$strLenBytes": {"$reduce": {"input": {"$range": [0, 40]}, "initialValue": "ab",
      "in": {"$replaceAll": {"input": "$$value", "find": "a", "replacement": "aa"}}}}})"));
  EXPECT_EQ(error_code([&] { doubling.evaluate(D("{}"), vars); }), 146);
}

// Parsing under a VariableScope (what a command has): an undefined variable is 17276 before any
// document is read.
struct ScopeRow {
  // JSON text of the expression, also used as the row's name in failure output.
  const char* expr;
  std::vector<std::string> defined;  // the command's `let` names
  // 0 means that parsing must succeed; rows that expect success leave it out.
  int code = 0;
};

// googletest finds this overload by argument type and prints the expression for a failing row
// instead of a dump of the struct's bytes.
std::ostream& operator<<(std::ostream& o, const ScopeRow& r) { return o << r.expr; }

class VariableScopeTable : public ::testing::TestWithParam<ScopeRow> {};

// The expression is built and dropped without being evaluated, so a 17276 can only come from its
// constructor.
TEST_P(VariableScopeTable, Parses) {
  const auto& r = GetParam();
  // Has to be alive while the Expression is constructed. It ends with the test body, so the names
  // of one row do not leak into the next.
  VariableScope scope(r.defined);
  EXPECT_EQ(error_code([&] { Expression e(V(r.expr)); }), r.code);
}

// A bound name holds only in the part that runs per element or in the body: $map's `as` is seen in
// `in` but not in `input` or in a sibling operand, $filter's in `cond` but not in `limit`, and the
// `vars` of a $let do not see each other. The order in which keys are written makes no difference,
// as the $map with `in` before `input` shows. Inner bindings add to outer ones, so the nested $map
// reads both $$o and $$i.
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
  // Fails if an earlier test left a scope behind on this thread, which would make the parse below
  // throw.
  EXPECT_FALSE(VariableScope::active());
  // Built outside error_code, so an error at parse would fail the test instead of passing for the
  // evaluation error expected below.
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
  // Each pass makes and destroys its own scope naming only cmd. The $facet row is accepted because
  // its branch sees that outer scope, while $$k is accepted only inside the $lookup that defines
  // it.
  for (const auto& r : rows) {
    VariableScope scope(std::vector<std::string>{"cmd"});
    EXPECT_EQ(error_code([&] { Pipeline p(V(r.pipeline).as_array()); }), r.code) << r.pipeline;
  }
  // A scope with no names still turns checking on, unlike having no scope, so $$x is refused when
  // the Matcher parses its $expr.
  VariableScope scope(std::vector<std::string>{});
  EXPECT_EQ(error_code([] { Matcher m(D(R"({"$expr": {"$eq": ["$a", "$$x"]}})")); }), 17276);
}

}  // namespace
}  // namespace docstore::query
