/*
 * Table-driven checks of value order and keys. Each row holds two values as JSON text and the
 * expected sign; one parameterised test parses both, compares them in both directions and checks
 * that their keys match exactly when the sign is 0.
 */
#include "docstore/query/compare.h"

#include <gtest/gtest.h>

#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// The sign is that of a against b: -1, 0 or 1.
struct CmpRow {
  const char* a;
  const char* b;
  int sign;
};

// GoogleTest prints the parameter with this operator, so a failing row shows its two texts.
std::ostream& operator<<(std::ostream& o, const CmpRow& r) { return o << r.a << " vs " << r.b; }

class CompareTable : public ::testing::TestWithParam<CmpRow> {};

TEST_P(CompareTable, OrdersAndKeys) {
  const auto& r = GetParam();
  core::Value a = V(r.a), b = V(r.b);
  int c = compare_values(a, b);
  // Reduced to a sign because compare_values promises no particular magnitude.
  EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, r.sign);
  // Swapping the operands must flip the sign, which catches rules that treat the two sides
  // differently.
  EXPECT_EQ(compare_values(b, a) < 0 ? -1 : compare_values(b, a) > 0 ? 1 : 0, -r.sign);
  EXPECT_EQ(value_key(a) == value_key(b), r.sign == 0);
}

// Two rows guard the integer/double boundary. 2^53 + 1 must beat 2^53, which a conversion to
// double would make equal. INT64_MAX must lose to the same digits read as a double, since those
// round up to 2^63.
INSTANTIATE_TEST_SUITE_P(
    TypeOrder, CompareTable,
    ::testing::Values(
        CmpRow{"26000", R"({"$numberLong": "26000"})", 0}, CmpRow{"26000", "26000.0", 0},
        CmpRow{R"({"$numberLong": "9007199254740993"})", R"({"$numberDouble": "9007199254740992"})", 1},
        CmpRow{R"({"$numberLong": "9223372036854775807"})", R"({"$numberDouble": "9223372036854775807"})", -1},
        CmpRow{"0.0", R"({"$numberDouble": "-0.0"})", 0},
        CmpRow{R"({"$numberDouble": "NaN"})", R"({"$numberDouble": "-Infinity"})", -1},
        CmpRow{R"({"$numberDouble": "NaN"})", R"({"$numberDouble": "NaN"})", 0},
        CmpRow{R"({"$minKey": 1})", "null", -1}, CmpRow{"null", R"({"$undefined": true})", 0},
        CmpRow{"null", "-1e300", -1}, CmpRow{"1e300", R"("")", -1}, CmpRow{R"("b")", R"("ab")", 1},
        CmpRow{R"("Z")", R"("a")", -1}, CmpRow{R"("zzz")", "{}", -1}, CmpRow{R"({"a": 1})", R"({"a": 1.0})", 0},
        CmpRow{R"({"a": 1})", R"({"b": 0})", -1}, CmpRow{R"({"a": 1})", R"({"a": 1, "b": 1})", -1},
        CmpRow{"{}", "[]", -1}, CmpRow{"[1, 2]", "[1, 3]", -1}, CmpRow{"[1]", "[1, 0]", -1},
        CmpRow{"[]", R"({"$binary": {"base64": "", "subType": "00"}})", -1},
        CmpRow{R"({"$binary": {"base64": "AQ==", "subType": "00"}})", R"({"$oid": "000000000000000000000000"})", -1},
        CmpRow{R"({"$oid": "ffffffffffffffffffffffff"})", "false", -1}, CmpRow{"false", "true", -1},
        CmpRow{"true", R"({"$date": 0})", -1}, CmpRow{R"({"$date": 0})", R"({"$timestamp": {"t": 0, "i": 1}})", -1},
        CmpRow{R"({"$timestamp": {"t": 2, "i": 1}})", R"({"$timestamp": {"t": 1, "i": 9}})", 1},
        CmpRow{R"({"$timestamp": {"t": 1, "i": 1}})", R"({"$regularExpression": {"pattern": "a", "options": ""}})", -1},
        CmpRow{R"({"$regularExpression": {"pattern": "a", "options": ""}})", R"({"$maxKey": 1})", -1},
        CmpRow{R"({"$numberDecimal": "1.5"})", "1.5", 0}));

}  // namespace
}  // namespace docstore::query
