// Array, set and variable-binding operators.
#include <gtest/gtest.h>

#include "docstore/query/expr_table.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Runs array, set and variable operators through the shared ExprTable suite, each row giving an
// expression, an input document and the expected JSON, or an empty text and an error code. The
// nested rows pin down variable scope: in the double $map, $$x stays bound inside the inner loop,
// so [1, 2] gives 1+2 and 2+2. In the $reduce over [[1], [2, 3]], the $filter rebinds $$this to
// single elements, then the outer $$this returns, so 3 appears twice. Ties in $sortArray must keep
// input order, and $first takes one array, so [5, 6] counts as two arguments and fails.
INSTANTIATE_TEST_SUITE_P(
    Arrays, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$let": {"vars": {"x": 2}, "in": {"$multiply": ["$$x", 3]}}})", R"({})", "6"},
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
        ExprRow{R"({"$first": [[5, 6]]})", R"({})", "5"}, ExprRow{R"({"$first": [5, 6]})", R"({})", "", 16020},
        ExprRow{R"({"$setUnion": [[1, 2], [2, 3]]})", R"({})", "[1, 2, 3]"},
        ExprRow{R"({"$arrayToObject": [[["a", 1]]]})", R"({})", R"({"a": 1})"}));

}  // namespace
}  // namespace docstore::query
