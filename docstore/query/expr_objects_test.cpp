// Object operators and $literal.
#include <gtest/gtest.h>

#include "docstore/query/expr_table.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// The $literal row expects the text "$a" back and not a field read, the merge row checks that the
// last writer wins past a null, and the $getField row checks that a dotted name is a single key.
INSTANTIATE_TEST_SUITE_P(Objects, ExprTable,
                         ::testing::Values(ExprRow{R"({"$literal": "$a"})", R"({})", R"("$a")"},
                                           ExprRow{R"({"$mergeObjects": [{"a": 1}, null, {"b": 2, "a": 3}]})", R"({})",
                                                   R"({"a": 3, "b": 2})"},
                                           ExprRow{R"({"$getField": "a.b"})", R"({"a.b": 4})", "4"}));

}  // namespace
}  // namespace docstore::query
