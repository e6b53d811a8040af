// Conditional operators (comparisons and $and/$or are in the other tables).
#include <gtest/gtest.h>

#include "docstore/query/expr_table.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Each row gives an expression, an input document and the expected result, with an error code
// where a failure is expected. The rows holding a division by zero expect a plain value, so an
// untaken branch or fallback must stay unevaluated. In the last row no case matches and there is
// no default, hence 40066.
INSTANTIATE_TEST_SUITE_P(
    Conditionals, ExprTable,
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
        ExprRow{R"({"$switch": {"branches": [{"case": false, "then": 1}]}})", R"({})", "", 40066}));

}  // namespace
}  // namespace docstore::query
