// $unwind.
#include <gtest/gtest.h>

#include "docstore/query/pipeline_table.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// Rows give a pipeline, its input and the expected output. The first two set the options apart:
// with preserve an empty array loses its field but its document stays, without it empty, null and
// missing all drop the document, and the scalar 5 passes through as one output.
INSTANTIATE_TEST_SUITE_P(
    UnwindTrickyCases, StageTable,
    ::testing::Values(
        StageRow{R"([{"$unwind": {"path": "$a", "preserveNullAndEmptyArrays": true}}])",
                 R"([{"_id": 1, "a": []}, {"_id": 2, "a": null}, {"_id": 3}])",
                 R"([{"_id": 1}, {"_id": 2, "a": null}, {"_id": 3}])"},
        StageRow{
            R"([{"$unwind": "$a"}])",
            R"([{"_id": 1, "a": []}, {"_id": 2, "a": null}, {"_id": 3}, {"_id": 4, "a": 5}, {"_id": 5, "a": [1, 2]}])",
            R"([{"_id": 4, "a": 5}, {"_id": 5, "a": 1}, {"_id": 5, "a": 2}])"},
        StageRow{R"([{"$unwind": {"path": "$a", "includeArrayIndex": "i"}}])", R"([{"a": ["x", "y"]}])",
                 R"([{"a": "x", "i": {"$numberLong": "0"}}, {"a": "y", "i": {"$numberLong": "1"}}])"},
        // A nested array unwound leaves the copies of its sub-document in other fields whole.
        StageRow{
            R"([{"$addFields": {"y": "$x"}}, {"$unwind": "$x.arr"}])", R"([{"_id": 1, "x": {"arr": [1, 2], "k": 0}}])",
            R"([{"_id": 1, "x": {"arr": 1, "k": 0}, "y": {"arr": [1, 2], "k": 0}}, {"_id": 1, "x": {"arr": 2, "k": 0}, "y": {"arr": [1, 2], "k": 0}}])"}));

INSTANTIATE_TEST_SUITE_P(
    Unwind, StageTable,
    ::testing::Values(StageRow{
        R"([{"$unwind": "$a"}])", R"([{"_id": 1, "a": [1, 2, 3], "b": "x"}])",
        R"([{"_id": 1, "a": 1, "b": "x"}, {"_id": 1, "a": 2, "b": "x"}, {"_id": 1, "a": 3, "b": "x"}])"}));

// Long arrays are unwound on helper threads: every element once, in document and array order,
// each output a copy of its own document (kept or dropped as the options say).
TEST(Pipeline, UnwindsLongArraysInOrder) {
  // Documents 0 and 1 hold 20000 elements, document 2 an empty array and document 3 no "a" at all,
  // so long, empty and missing arrays meet in one run.
  Docs in;
  for (int k = 0; k < 4; ++k) {
    core::Document d;
    d.append("_id", core::Value(k));
    core::Array a;
    // The value names its source: 100005 can only be element 5 of document 1, as 20000 elements
    // never reach the next multiple of 100000.
    for (int i = 0; i < (k == 2 ? 0 : 20000); ++i) a.emplace_back(k * 100000 + i);
    if (k != 3) d.append("a", core::Value(std::move(a)));
    d.append("tag", core::Value(std::string("document number ") + std::to_string(k)));
    in.push_back(std::move(d));
  }
  for (bool preserve : {false, true}) {
    Store s;
    std::string p =
        std::string(R"([{"$unwind": {"path": "$a", "includeArrayIndex": "i", "preserveNullAndEmptyArrays": )") +
        (preserve ? "true" : "false") + "}}]";
    Docs out = run(p, in, &s);
    // Two arrays of 20000 elements, plus documents 2 and 3 when they are preserved.
    ASSERT_EQ(out.size(), 40000u + (preserve ? 2 : 0));
    size_t j = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 2) {
        if (!preserve) continue;
        // The preserved documents come last, without "a" and with a null index appended.
        EXPECT_EQ(J(Docs{out[j]}), J(docs(k == 2 ? R"([{"_id": 2, "tag": "document number 2", "i": null}])"
                                                 : R"([{"_id": 3, "tag": "document number 3", "i": null}])")));
        ++j;
        continue;
      }
      // j runs on across documents, so a lost, repeated or swapped element shows at its first
      // position, where ASSERT ends the test instead of reporting thousands of mismatches.
      for (int i = 0; i < 20000; ++i, ++j) {
        ASSERT_EQ(out[j].get("a")->as_int32(), k * 100000 + i) << j;
        ASSERT_EQ(out[j].get("i")->as_int64(), i) << j;
        ASSERT_EQ(out[j].get("tag")->as_string(), "document number " + std::to_string(k)) << j;
      }
    }
  }
}

}  // namespace
}  // namespace docstore::query
