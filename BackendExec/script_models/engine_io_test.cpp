/*
 * Checks that aggregate_each gives, for a list of pipelines, the same documents in the same order
 * as running each pipeline by itself. The pipelines share one small trades collection, and the
 * comparison is repeated for several chunk sizes so that results are sorted back both within a
 * command and across commands.
 */
#include "BackendExec/script_models/engine_io.h"

#include <gtest/gtest.h>

#include "BackendExec/script_models/records_test_fixture.h"

namespace {

using core::Array;
using core::Document;
using core::Value;

class AggregateEach : public records_test::RecordTest {};

TEST_F(AggregateEach, GivesWhatEachPipelineGivesAlone) {
  auto trades = coll("Trades");
  const char* users[] = {"a", "b", "a", "c", "a", "b"};
  for (int i = 0; i < 6; ++i)
    trades.insert_one(Document{{"Username", users[i]}, {"EPrice", 100.05 + i * 0.1}, {"Quantity", int32_t{50}}});
  auto pipeline = [](const char* user, double price) {
    // Profit per trade is (price - EPrice) x Quantity. For user "a" at 100.15 the entries 100.05,
    // 100.25 and 100.45 give about (0.10 - 0.10 - 0.30) x 50 = -15.
    Value pnl(Document{{"$multiply", Array{Value(Document{{"$subtract", Array{Value(price), Value("$EPrice")}}}),
                                           Value("$Quantity")}}});
    return Array{Value(Document{{"$match", Document{{"Username", user}}}}),
                 Value(Document{{"$group", Document{{"_id", Value()}, {"TotalPnL", Document{{"$sum", pnl}}}}}})};
  };
  // "nobody" matches no trade and so gives no group; its empty result must still keep place 1.
  // User "a" appears three times, so results cannot be told apart by user.
  std::vector<Array> pipelines = {pipeline("a", 100.15),
                                  pipeline("nobody", 1.0),
                                  pipeline("b", 99.95),
                                  pipeline("c", 100.35),
                                  pipeline("a", 100.55),
                                  Array{Value(Document{{"$match", Document{{"Username", "a"}}}}),
                                        Value(Document{{"$project", Document{{"_id", 0}, {"EPrice", 1}}}})}};
  // For six pipelines these sizes mean one command, three commands and six commands without any
  // $unionWith.
  for (size_t chunk : {size_t{250}, size_t{2}, size_t{1}}) {
    SCOPED_TRACE(chunk);
    auto each = script_models::aggregate_each(trades, pipelines, chunk);
    ASSERT_EQ(each.size(), pipelines.size());
    for (size_t i = 0; i < pipelines.size(); ++i) {
      SCOPED_TRACE(i);
      auto alone = trades.aggregate(pipelines[i]);
      ASSERT_EQ(each[i].size(), alone.size());
      for (size_t j = 0; j < alone.size(); ++j) EXPECT_EQ(Value(each[i][j]), Value(alone[j]));  // to the bit, in order
    }
  }
  EXPECT_TRUE(script_models::aggregate_each(trades, {}).empty());
}

}  // namespace
