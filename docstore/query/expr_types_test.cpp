// Conversions and type tests.
#include <gtest/gtest.h>

#include "docstore/query/expr_table.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Expected values are type checked, so "750.0" demands a double and $numberLong a long. $toDate
// reads the long 1000 as milliseconds, one second after the epoch. $type on an absent field gives
// the string "missing" rather than no value. The last row misspells an argument of $convert and
// expects code 9, although the conversion itself would succeed.
INSTANTIATE_TEST_SUITE_P(
    Conversions, ExprTable,
    ::testing::Values(
        ExprRow{R"({"$toDouble": "750"})", R"({})", "750.0"}, ExprRow{R"({"$toDouble": "7x"})", R"({})", "", 241},
        ExprRow{R"({"$toLong": "12"})", R"({})", R"({"$numberLong": "12"})"},
        ExprRow{R"({"$toString": 2.5})", R"({})", R"("2.5")"}, ExprRow{R"({"$toString": 3})", R"({})", R"("3")"},
        ExprRow{R"({"$toString": {"$date": 1000}})", R"({})", R"("1970-01-01T00:00:01.000Z")"},
        ExprRow{R"({"$toDate": {"$date": 1000}})", R"({})", R"({"$date": 1000})"},
        ExprRow{R"({"$toDate": "2025-03-27"})", R"({})", R"({"$date": "2025-03-27T00:00:00Z"})"},
        ExprRow{R"({"$toDate": {"$numberLong": "1000"}})", R"({})", R"({"$date": 1000})"},
        ExprRow{R"({"$toBool": 0})", R"({})", "false"}, ExprRow{R"({"$type": "$a"})", R"({})", R"("missing")"},
        ExprRow{R"({"$type": "$a"})", R"({"a": {"$numberLong": "1"}})", R"("long")"},
        ExprRow{R"({"$convert": {"input": 1, "to": "int", "onErorr": 0}})", R"({})", "", 9}));

}  // namespace
}  // namespace docstore::query
