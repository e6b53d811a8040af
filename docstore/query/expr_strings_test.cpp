// String and regular expression operators.
#include <gtest/gtest.h>

#include "docstore/query/expr_table.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Each row goes through ExprTable: expression, document, then the expected JSON value or an error
// code. The $concat rows fix the precedence of null over a wrong type: ["a", 1] fails with 16702,
// but ["a", null, 1] gives null. Likewise $add gives null although a later operand divides by
// zero. "héllo" counts 5 code points, not its 6 UTF-8 bytes. The $regexFind row needs the ~
// delimiter because its pattern contains )" which would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Strings, ExprTable,
    ::testing::Values(ExprRow{R"({"$concat": ["a", "b"]})", R"({})", R"("ab")"},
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
                      ExprRow{R"({"$replaceAll": {"input": "a.b.c", "find": ".", "replacement": "-"}})", R"({})",
                              R"("a-b-c")"}));

}  // namespace
}  // namespace docstore::query
