// $facet and $unionWith.
#include <gtest/gtest.h>

#include "docstore/query/pipeline_table.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Empty input still makes $facet return one document, and $count over nothing gives an empty
// branch rather than a zero. In the second row $unwind drops that document because its array is
// empty.
INSTANTIATE_TEST_SUITE_P(
    FacetTrickyCases, StageTable,
    ::testing::Values(StageRow{R"([{"$facet": {"a": [{"$match": {"x": 1}}], "b": [{"$count": "n"}]}}])", R"([])",
                               R"([{"a": [], "b": []}])"},
                      StageRow{R"([{"$facet": {"a": [{"$match": {"x": 1}}]}}, {"$unwind": "$a"}])", R"([])", R"([])"}));

// Branch x sets c to 2 on the promoted root, yet y must still show c as 0. In the last row the
// input document stays first.
INSTANTIATE_TEST_SUITE_P(
    Facet, StageTable,
    ::testing::Values(
        // A new root still shared elsewhere (the other facet's rows) is changed on a copy only.
        StageRow{
            R"([{"$facet": {"x": [{"$replaceRoot": {"newRoot": "$a"}}, {"$set": {"c": 2}}], "y": [{"$project": {"_id": 0, "a": 1}}]}}])",
            R"([{"a": {"b": 1}}, {"a": {"b": 2, "c": 0}}])",
            R"([{"x": [{"b": 1, "c": 2}, {"b": 2, "c": 2}], "y": [{"a": {"b": 1}}, {"a": {"b": 2, "c": 0}}]}])"},
        StageRow{R"([{"$unionWith": {"coll": "G", "pipeline": [{"$project": {"_id": 0, "x": 1}}]}}])",
                 R"([{"x": "z"}])", R"([{"x": "z"}, {"x": "a"}, {"x": "b"}])"}));

}  // namespace
}  // namespace docstore::query
