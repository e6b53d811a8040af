#include "docstore/query/projection.h"

#include <gtest/gtest.h>

#include "docstore/query/sort.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

struct ProjRow {
  const char* spec;
  const char* doc;
  const char* result;
  int code = 0;
};

std::ostream& operator<<(std::ostream& o, const ProjRow& r) { return o << r.spec << " | " << r.doc; }

class ProjTable : public ::testing::TestWithParam<ProjRow> {};

TEST_P(ProjTable, Projects) {
  const auto& r = GetParam();
  if (r.code) {
    EXPECT_EQ(error_code([&] { Projection p(D(r.spec)); }), r.code);
    return;
  }
  Projection p(D(r.spec));
  EXPECT_EQ(J(p.apply(D(r.doc))), J(D(r.result)));
}

INSTANTIATE_TEST_SUITE_P(
    Find, ProjTable,
    ::testing::Values(
        ProjRow{R"({})", R"({"_id": 1, "a": 1})", R"({"_id": 1, "a": 1})"},
        ProjRow{R"({"b": 1, "a": 1})", R"({"_id": 1, "a": 1, "b": 2, "c": 3})", R"({"_id": 1, "a": 1, "b": 2})"},
        ProjRow{R"({"_id": 0, "a": 1})", R"({"_id": 1, "a": 1, "b": 2})", R"({"a": 1})"},
        ProjRow{R"({"_id": 0})", R"({"_id": 1, "a": 1})", R"({"a": 1})"},
        ProjRow{R"({"_id": 1})", R"({"_id": 1, "a": 1})", R"({"_id": 1})"},
        ProjRow{R"({"a": 0})", R"({"_id": 1, "a": 1, "b": 2})", R"({"_id": 1, "b": 2})"},
        ProjRow{R"({"a.b": 1})", R"({"_id": 1, "a": {"b": 1, "c": 2}, "d": 1})", R"({"_id": 1, "a": {"b": 1}})"},
        ProjRow{R"({"a.b": 1})", R"({"_id": 1, "a": [{"b": 1, "c": 2}, 5, {"c": 3}]})", R"({"_id": 1, "a": [{"b": 1}, {}]})"},
        ProjRow{R"({"a.b": 1})", R"({"_id": 1, "a": 5})", R"({"_id": 1})"},
        ProjRow{R"({"a.b": 0})", R"({"_id": 1, "a": [{"b": 1, "c": 2}, 5]})", R"({"_id": 1, "a": [{"c": 2}, 5]})"},
        ProjRow{R"({"a": {"b": 1}})", R"({"_id": 1, "a": {"b": 1, "c": 2}})", R"({"_id": 1, "a": {"b": 1}})"},
        ProjRow{R"({"System IP": 1, "_id": 0})", R"({"_id": 1, "System IP": "10.0.0.1"})", R"({"System IP": "10.0.0.1"})"},
        ProjRow{R"({"n": {"$add": ["$a", 1]}})", R"({"_id": 1, "a": 1})", R"({"_id": 1, "n": 2})"},
        ProjRow{R"({"a": {"$slice": 2}})", R"({"_id": 1, "a": [1, 2, 3], "b": 1})", R"({"_id": 1, "a": [1, 2], "b": 1})"},
        ProjRow{R"({"a": {"$slice": [-2, 1]}, "b": 1})", R"({"_id": 1, "a": [1, 2, 3], "b": 1})", R"({"_id": 1, "a": [2], "b": 1})"},
        ProjRow{R"({"a": 1, "b": 0})", "", "", 31254},
        ProjRow{R"({"a": 0, "b": 1})", "", "", 31254},
        ProjRow{R"({"a": 1, "a.b": 1})", "", "", 31249},
        ProjRow{R"({"a.$": 1})", "", "", 2}));

struct SortRow {
  const char* spec;
  const char* a;
  const char* b;
  int sign;
};

std::ostream& operator<<(std::ostream& o, const SortRow& r) { return o << r.spec << " | " << r.a << " vs " << r.b; }

class SortTable : public ::testing::TestWithParam<SortRow> {};

TEST_P(SortTable, Orders) {
  const auto& r = GetParam();
  SortSpec s(D(r.spec));
  int c = s.compare(D(r.a), D(r.b));
  EXPECT_EQ(c < 0 ? -1 : c > 0 ? 1 : 0, r.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, SortTable,
    ::testing::Values(
        SortRow{R"({"a": 1})", R"({})", R"({"a": null})", 0},
        SortRow{R"({"a": 1})", R"({"a": null})", R"({"a": 0})", -1},
        SortRow{R"({"a": 1})", R"({"a": 5})", R"({"a": "1"})", -1},
        SortRow{R"({"a": 1})", R"({"a": []})", R"({"a": null})", -1},
        SortRow{R"({"a": 1})", R"({"a": [5, 1]})", R"({"a": 2})", -1},
        SortRow{R"({"a": -1})", R"({"a": [5, 1]})", R"({"a": 2})", -1},
        SortRow{R"({"a": 1, "b": -1})", R"({"a": 1, "b": 1})", R"({"a": 1.0, "b": 2})", 1},
        SortRow{R"({"_id": -1})", R"({"_id": {"$oid": "5e8f8c0e1c9d440000a1b2c4"}})", R"({"_id": {"$oid": "5e8f8c0e1c9d440000a1b2c3"}})", -1},
        SortRow{R"({"a.b": 1})", R"({"a": [{"b": 3}, {"b": 1}]})", R"({"a": {"b": 2}})", -1}));

TEST(SortSpec, NaturalAndErrors) {
  SortSpec n(D(R"({"$natural": -1})"));
  EXPECT_TRUE(n.natural());
  EXPECT_EQ(n.natural_direction(), -1);
  EXPECT_EQ(error_code([] { SortSpec s(D(R"({"a": 2})")); }), 15975);
  EXPECT_EQ(error_code([] { SortSpec s(D(R"({"a": "x"})")); }), 15974);
  EXPECT_EQ(error_code([] { SortSpec s(D(R"({"$natural": 1, "a": 1})")); }), 2);
}

}  // namespace
}  // namespace docstore::query
