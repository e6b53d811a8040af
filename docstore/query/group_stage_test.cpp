// $group, $sortByCount and $bucket.
#include <gtest/gtest.h>

#include <algorithm>

#include "docstore/query/pipeline_table.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;

// A row gives the pipeline, the input and the expected output. The first document lacks the key
// and the second has it as null; both must fall into the one null group, hence n is 2.
INSTANTIATE_TEST_SUITE_P(GroupTrickyCases, StageTable,
                         ::testing::Values(StageRow{R"([{"$group": {"_id": "$Username", "n": {"$sum": 1}}}])",
                                                    R"([{"a": 1}, {"Username": null}])",
                                                    R"([{"_id": null, "n": 2}])"}));

// Expected groups are listed in order of first appearance. In the row with $avg the null input is
// left out of the average, (3 + 1) / 2 = 2.0, yet still counted by $count, which gives 3. In the
// $bucket row, 1 and 5 go to bucket 0, 15 to bucket 10, and 25 lies past the last boundary and so
// goes to "other".
INSTANTIATE_TEST_SUITE_P(
    Group, StageTable,
    ::testing::Values(
        // $group: equal numbers group together, array keys by deep equality, first-appearance order
        StageRow{
            R"([{"$group": {"_id": "$k", "n": {"$sum": 1}, "f": {"$first": "$v"}, "l": {"$last": "$v"}, "s": {"$addToSet": "$v"}, "p": {"$push": "$v"}}}])",
            R"([{"k": 2, "v": "a"}, {"k": 1}, {"k": 2.0, "v": "b"}, {"k": {"$numberLong": "2"}, "v": "a"}])",
            R"([{"_id": 2, "n": 3, "f": "a", "l": "a", "s": ["a", "b"], "p": ["a", "b", "a"]}, {"_id": 1, "n": 1, "f": null, "l": null, "s": [], "p": []}])"},
        // Runs of equal keys: of one type, and of types whose numbers are equal
        StageRow{R"([{"$group": {"_id": "$k", "p": {"$push": "$i"}}}])",
                 R"([{"i": 0, "k": 1}, {"i": 1, "k": {"$numberLong": "1"}}, {"i": 2, "k": 1.0}, {"i": 3, "k": "a"},
                     {"i": 4, "k": "a"}, {"i": 5, "k": "ab"}, {"i": 6, "k": "a"}, {"i": 7, "k": true}, {"i": 8, "k": true},
                     {"i": 9, "k": false}, {"i": 10, "k": 2}, {"i": 11, "k": 2}, {"i": 12, "k": 1},
                     {"i": 13, "k": {"$date": {"$numberLong": "1000"}}}, {"i": 14, "k": {"$date": {"$numberLong": "1000"}}},
                     {"i": 15, "k": {"$date": {"$numberLong": "2000"}}}, {"i": 16}, {"i": 17, "k": null}])",
                 R"([{"_id": 1, "p": [0, 1, 2, 12]}, {"_id": "a", "p": [3, 4, 6]}, {"_id": "ab", "p": [5]},
                     {"_id": true, "p": [7, 8]}, {"_id": false, "p": [9]}, {"_id": 2, "p": [10, 11]},
                     {"_id": {"$date": {"$numberLong": "1000"}}, "p": [13, 14]}, {"_id": {"$date": {"$numberLong": "2000"}}, "p": [15]},
                     {"_id": null, "p": [16, 17]}])"},
        StageRow{
            R"([{"$group": {"_id": {"a": "$a"}, "mx": {"$max": "$v"}, "mn": {"$min": "$v"}, "avg": {"$avg": "$v"}, "c": {"$count": {}}}}])",
            R"([{"a": [1, 2], "v": 3}, {"a": [1, 2], "v": null}, {"a": [1, 2], "v": 1}])",
            R"([{"_id": {"a": [1, 2]}, "mx": 3, "mn": 1, "avg": 2.0, "c": 3}])"},
        StageRow{R"([{"$group": {"_id": null, "s": {"$sum": "$n"}, "a": {"$avg": "$n"}}}])", R"([{"n": "3"}])",
                 R"([{"_id": null, "s": 0, "a": null}])"},
        StageRow{
            R"([{"$sort": {"DateTime": -1}}, {"$group": {"_id": "$s", "doc": {"$first": "$$ROOT"}}}, {"$replaceRoot": {"newRoot": "$doc"}}, {"$project": {"_id": 0, "s": 1, "DateTime": 1}}])",
            R"([{"_id": 1, "s": "A", "DateTime": "2025.03.27 09:00:00"}, {"_id": 2, "s": "A", "DateTime": "2025.03.27 10:00:00"}, {"_id": 3, "s": "B", "DateTime": "2025.03.27 08:00:00"}])",
            R"([{"s": "A", "DateTime": "2025.03.27 10:00:00"}, {"s": "B", "DateTime": "2025.03.27 08:00:00"}])"},
        StageRow{R"([{"$sortByCount": "$k"}])", R"([{"k": "a"}, {"k": "b"}, {"k": "b"}])",
                 R"([{"_id": "b", "count": 2}, {"_id": "a", "count": 1}])"},
        StageRow{R"([{"$bucket": {"groupBy": "$n", "boundaries": [0, 10, 20], "default": "other"}}])",
                 R"([{"n": 1}, {"n": 15}, {"n": 5}, {"n": 25}])",
                 R"([{"_id": 0, "count": 2}, {"_id": 10, "count": 1}, {"_id": "other", "count": 1}])"}));

// 70000 documents exceed the 32768 needed and make five runs, the last of 4464; helper threads are
// needed too. $sum, $avg, $count and the standard deviations must stay out of this pipeline: a
// single one makes mergeable() false, and the whole test would then take the one-pass path.
TEST(Pipeline, LargeGroupsMergeAsOnePass) {
  // Enough documents that runs of them are grouped apart and merged: every accumulator whose
  // result does not depend on the split must give what one pass in input order gives. Keys
  // scattered, and in runs of equal keys (as sorted input gives) that straddle the runs grouped
  // apart; a computed key too.
  for (int shape = 0; shape < 3; ++shape) {
    // Shape 0 changes key at each step (0, 940, ...). Shape 1 has runs of 50, and key 327 covers
    // documents 16350 to 16399, across the boundary at 16384. Shape 2 has runs of 77 whose keys
    // return after 23100 documents, so later runs meet groups that already exist.
    auto key_of = [&](int i) { return shape == 0 ? (i * 7919) % 997 : shape == 1 ? i / 50 : (i / 77) % 300; };
    const int n = 70000;
    Docs in;
    for (int i = 0; i < n; ++i) {
      core::Document d;
      d.append("k", static_cast<int32_t>(key_of(i)));
      d.append("v", static_cast<int32_t>(i));
      // Numbers as strings, so $min and $max compare text: "1008" sorts before "31". The expected
      // values use std::string comparison to match.
      d.append("s", std::to_string((i * 31) % 1009));
      // Just five distinct values, so runs sharing a group hold the same set members and the merge
      // has duplicates to drop.
      d.append("m", static_cast<int32_t>(i % 5));
      // The field name cycles through f0, f1 and f2, so merging objects both adds fields and
      // overwrites them; the last document to write a field must win.
      d.append("o", core::Document{{"f" + std::to_string(i % 3), static_cast<int32_t>(i)}});
      if (i % 11 == 0) d.append("opt", static_cast<int32_t>(i));
      in.push_back(std::move(d));
    }
    // What a plain pass in input order gives for one key. As v starts at 0, -1 can stand for "none
    // yet". The set is a vector because its order is compared as well.
    struct G {
      int first = -1, last = -1;
      std::string smin, smax;
      std::vector<int> push, set, opt_first;
      core::Document merged;
      int opt_max = -1;
    };
    // Keys in order of first appearance, which the map, sorted by key, cannot supply.
    std::vector<int> order;
    std::map<int, G> want;
    for (int i = 0; i < n; ++i) {
      int k = key_of(i);
      auto [it, fresh] = want.try_emplace(k);
      G& g = it->second;
      if (fresh) order.push_back(k);
      std::string sv = std::to_string((i * 31) % 1009);
      // The commas make all three assignments part of the if, so the first document of a group
      // seeds its minimum and maximum.
      if (g.first < 0) g.first = i, g.smin = sv, g.smax = sv;
      g.last = i;
      if (sv < g.smin) g.smin = sv;
      if (sv > g.smax) g.smax = sv;
      g.push.push_back(i);
      if (std::find(g.set.begin(), g.set.end(), i % 5) == g.set.end()) g.set.push_back(i % 5);
      g.merged.set("f" + std::to_string(i % 3), core::Value(static_cast<int32_t>(i)));
      if (i % 11 == 0) g.opt_max = std::max(g.opt_max, i);
    }
    // Adding 0 keeps the key's value but makes it a computed one, so shape 2 covers keys held by
    // the stage instead of in the documents.
    const char* key = shape == 2 ? R"({"$add": ["$k", 0]})" : R"("$k")";
    // No document has a field "nothing", so "none" checks that $first over missing values stays
    // null through the merge.
    auto out = run(std::string(R"([{"$group": {"_id": )") + key +
                       R"(, "first": {"$first": "$v"}, "last": {"$last": "$v"}, "smin": {"$min": "$s"},
                                   "smax": {"$max": "$s"}, "push": {"$push": "$v"}, "set": {"$addToSet": "$m"},
                                   "merged": {"$mergeObjects": "$o"}, "opt": {"$max": "$opt"}, "none": {"$first": "$nothing"}}}])",
                   in);
    // An assertion rather than an expectation, since the loop below indexes out by positions in
    // order.
    ASSERT_EQ(out.size(), order.size());
    for (size_t gi = 0; gi < order.size(); ++gi) {
      const G& g = want[order[gi]];
      const core::Document& r = out[gi];
      // Checks the order of the groups along with their keys; after a mismatch the remaining
      // comparisons would be against the wrong group.
      ASSERT_EQ(r.get("_id")->as_int32(), order[gi]) << gi;
      EXPECT_EQ(r.get("first")->as_int32(), g.first);
      EXPECT_EQ(r.get("last")->as_int32(), g.last);
      EXPECT_EQ(r.get("smin")->as_string(), g.smin);
      EXPECT_EQ(r.get("smax")->as_string(), g.smax);
      const auto& push = r.get("push")->as_array();
      ASSERT_EQ(push.size(), g.push.size());
      // Element by element, because values from later runs must follow those of earlier ones.
      // Stopping at the first difference avoids a flood of failures.
      for (size_t i = 0; i < push.size(); ++i) ASSERT_EQ(push[i].as_int32(), g.push[i]);
      const auto& set = r.get("set")->as_array();
      ASSERT_EQ(set.size(), g.set.size());
      for (size_t i = 0; i < set.size(); ++i) EXPECT_EQ(set[i].as_int32(), g.set[i]);
      EXPECT_EQ(core::to_canonical_json(r.get("merged")->as_document()), core::to_canonical_json(g.merged));
      // Tests for below zero, not for zero: document 0 carries opt, so 0 is a possible maximum.
      if (g.opt_max < 0) {
        EXPECT_TRUE(r.get("opt")->is_null());
      } else {
        EXPECT_EQ(r.get("opt")->as_int32(), g.opt_max);
      }
      EXPECT_TRUE(r.get("none")->is_null());
    }
  }
}

}  // namespace
}  // namespace docstore::query
