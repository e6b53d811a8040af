// Arithmetic operators.
#include <gtest/gtest.h>

#include "docstore/query/expr_table.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// A row holds the expression, the document it runs on and the expected result as JSON; a failing
// row leaves the result empty and gives the error code. The $add rows pin the widening from int32
// to int64 to double. The $round rows use ties that binary stores exactly (450.5, 100.125,
// 99.875), so half to even is visible and not hidden by representation error. The same "number in
// a string" fails in $add but is skipped by $sum, and $max compares strings as text, so "99.95"
// beats "100.05".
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

}  // namespace
}  // namespace docstore::query
