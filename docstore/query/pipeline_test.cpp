#include "docstore/query/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>

#include "docstore/query/matcher.h"
#include "docstore/query/projection.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;
using Docs = std::vector<core::Document>;

struct Store {
  std::map<std::string, Docs> colls;
  EvalEnv env() {
    EvalEnv e;
    e.db = "trade";
    e.now = core::DateTime{1709668800000};  // 2024-03-05T20:00:00Z
    e.read = [this](const std::string& db, const std::string& c) {
      auto it = colls.find(db + "." + c);
      return it == colls.end() ? Docs{} : it->second;
    };
    return e;
  }
};

Docs run(const std::string& pipeline, const Docs& input, Store* store = nullptr) {
  Store empty;
  Pipeline p(V(pipeline).as_array());
  return p.run(input, (store ? store : &empty)->env());
}

// The scalping daily profit/loss gate: today's trades of one script, open ones valued at the
// live price, summed, and compared with the profit and loss limits.
std::string gate(double profit, double loss) {
  char buf[4096];
  std::snprintf(buf, sizeof buf, R"([
    {"$match": {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "Symbol": "NIFTY", "DeleteSignal": false,
                "ETime": {"$regex": "^2025.03.27"}}},
    {"$addFields": {"TokenInt": {"$toInt": "26000"}}},
    {"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "LivePriceData"}},
    {"$unwind": "$LivePriceData"},
    {"$addFields": {"CPrice": "$LivePriceData.Price"}},
    {"$addFields": {"ExitPrice": {"$cond": {"if": {"$eq": ["$Trade", "Open"]}, "then": "$CPrice", "else": "$ExitPrice"}}}},
    {"$addFields": {"PnL": {"$cond": {"if": {"$eq": ["$TradeType", "BUY"]},
        "then": {"$multiply": [{"$subtract": ["$ExitPrice", "$EPrice"]}, "$Quantity"]},
        "else": {"$multiply": [{"$subtract": ["$EPrice", "$ExitPrice"]}, "$Quantity"]}}}}},
    {"$group": {"_id": null, "TotalPnL": {"$sum": "$PnL"}}},
    {"$addFields": {"allow_new_trade": {"$cond": {"if": {"$or": [
        {"$and": [{"$gte": ["$TotalPnL", %g]}, {"$ne": [%g, 0]}]},
        {"$and": [{"$lte": ["$TotalPnL", {"$multiply": [-1, %g]}]}, {"$ne": [%g, 0]}]}]},
        "then": false, "else": true}}}}
  ])",
                profit, profit, loss, loss);
  return buf;
}

const char* kTradeReport = R"([
  {"_id": 1, "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "Symbol": "NIFTY", "DeleteSignal": false,
   "ETime": "2025.03.27 09:20:00", "Trade": "Open", "TradeType": "BUY", "EPrice": 100.0, "ExitPrice": 0, "Quantity": 50},
  {"_id": 2, "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "Symbol": "NIFTY", "DeleteSignal": false,
   "ETime": "2025.03.27 10:00:00", "Trade": "Close", "TradeType": "SELL", "EPrice": 110.0, "ExitPrice": 108.0, "Quantity": 25},
  {"_id": 3, "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "Symbol": "NIFTY", "DeleteSignal": false,
   "ETime": "2025.03.26 10:00:00", "Trade": "Close", "TradeType": "BUY", "EPrice": 1.0, "ExitPrice": 500.0, "Quantity": 10},
  {"_id": 4, "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "Symbol": "NIFTY", "DeleteSignal": true,
   "ETime": "2025.03.27 11:00:00", "Trade": "Close", "TradeType": "BUY", "EPrice": 1.0, "ExitPrice": 500.0, "Quantity": 10},
  {"_id": 5, "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "Symbol": "BANKNIFTY", "DeleteSignal": false,
   "ETime": "2025.03.27 11:00:00", "Trade": "Open", "TradeType": "BUY", "EPrice": 1.0, "ExitPrice": 0, "Quantity": 10}
])";

TEST(Pipeline, ProfitLossGate) {
  Store s;
  s.colls["trade.LivePrice"] =
      docs(R"([{"_id": {"$numberLong": "26000"}, "Price": 105.5}, {"_id": 26009, "Price": 1.0}])");
  // (105.5 - 100) * 50 + (110 - 108) * 25 = 325
  auto out = run(gate(300, 0), docs(kTradeReport), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"_id": null, "TotalPnL": 325.0, "allow_new_trade": false}])")));
  out = run(gate(500, 0), docs(kTradeReport), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"_id": null, "TotalPnL": 325.0, "allow_new_trade": true}])")));
  // A loss limit: the live price fell to 90: (90 - 100) * 50 + 50 = -450
  s.colls["trade.LivePrice"] = docs(R"([{"_id": 26000, "Price": 90.0}])");
  out = run(gate(0, 400), docs(kTradeReport), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"_id": null, "TotalPnL": -450.0, "allow_new_trade": false}])")));
  // No live price for the token: every document is dropped by $unwind, so no result.
  s.colls.clear();
  EXPECT_TRUE(run(gate(300, 0), docs(kTradeReport), &s).empty());
}

TEST(Pipeline, OpenAndClosedAggregates) {
  const char* rows = R"([
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Open", "EPrice": 100.0, "Quantity": 50},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Open", "EPrice": 103, "Quantity": 25},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Close", "EPrice": 90, "ExitPrice": 95.5, "Quantity": 10},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Close", "EPrice": 91, "ExitPrice": 96, "Quantity": 10},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": true, "Trade": "Open", "EPrice": 1, "Quantity": 1}
  ])";
  auto open = run(
      R"([{"$match": {"Trade": "Open", "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false}},
                      {"$group": {"_id": "$Username", "AEPrice": {"$avg": "$EPrice"}, "AQuantity": {"$sum": "$Quantity"}}}])",
      docs(rows));
  EXPECT_EQ(J(open), J(docs(R"([{"_id": "u1", "AEPrice": 101.5, "AQuantity": 75}])")));
  auto closed = run(
      R"([{"$match": {"Trade": "Close", "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false}},
                        {"$group": {"_id": "$Username", "AEPrice": {"$avg": "$EPrice"}, "AQuantity": {"$sum": "$Quantity"},
                                    "AExPrice": {"$avg": "$ExitPrice"}}}])",
      docs(rows));
  EXPECT_EQ(J(closed), J(docs(R"([{"_id": "u1", "AEPrice": 90.5, "AQuantity": 20, "AExPrice": 95.75}])")));
}

// The 1-minute candle view over a token's ticks, then the reader's last-n stages.
const char* kCandles = R"([
  {"$project": {"_id": "$timestamp", "lp": 1, "v": 1}},
  {"$sort": {"_id": 1}},
  {"$group": {"_id": {"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": "$_id"}}, "vol": {"$push": "$v"}, "lp_values": {"$push": "$lp"}}},
  {"$project": {"_id": 1,
     "open": {"$toDouble": {"$arrayElemAt": ["$lp_values", 0]}},
     "close": {"$toDouble": {"$arrayElemAt": ["$lp_values", -1]}},
     "high": {"$max": {"$map": {"input": "$lp_values", "as": "p", "in": {"$toDouble": "$$p"}}}},
     "low": {"$min": {"$map": {"input": "$lp_values", "as": "p", "in": {"$toDouble": "$$p"}}}},
     "volume": {"$subtract": [{"$toDouble": {"$arrayElemAt": ["$vol", -1]}}, {"$toDouble": {"$arrayElemAt": ["$vol", 0]}}]}}},
  {"$sort": {"_id": -1}}, {"$limit": 1}, {"$sort": {"_id": 1}}
])";

TEST(Pipeline, MinuteCandles) {
  auto out = run(kCandles, docs(R"([
    {"timestamp": {"$date": "2025-03-27T09:15:10Z"}, "tk": "26000", "lp": "100.5", "v": 1000},
    {"timestamp": {"$date": "2025-03-27T09:16:02Z"}, "tk": "26000", "lp": "101", "v": 1500},
    {"timestamp": {"$date": "2025-03-27T09:16:01Z"}, "tk": "26000", "lp": 99.5, "v": 1200},
    {"timestamp": {"$date": "2025-03-27T09:16:40Z"}, "tk": "26000", "v": 1900},
    {"timestamp": {"$date": "2025-03-27T09:16:59Z"}, "tk": "26000", "lp": "100", "v": 2000}
  ])"));
  EXPECT_EQ(
      J(out),
      J(docs(
          R"([{"_id": "2025-03-27 09:16", "open": 99.5, "close": 100.0, "high": 101.0, "low": 99.5, "volume": 800.0}])")));
}

TEST(Pipeline, CountDocumentsShape) {
  const char* p = R"([{"$match": {"a": 1}}, {"$skip": 1}, {"$limit": 5}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])";
  EXPECT_EQ(J(run(p, docs(R"([{"a": 1}, {"a": 1}, {"a": 2}, {"a": 1}])"))), J(docs(R"([{"_id": 1, "n": 2}])")));
  EXPECT_TRUE(run(p, docs("[]")).empty());
}

struct StageRow {
  const char* pipeline;
  const char* input;
  const char* output;
  int code = 0;
};

std::ostream& operator<<(std::ostream& o, const StageRow& r) { return o << r.pipeline << " | " << r.input; }

class StageTable : public ::testing::TestWithParam<StageRow> {};

TEST_P(StageTable, Runs) {
  const auto& r = GetParam();
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1, "k": null}, {"_id": 2}, {"_id": 3, "k": 1}, {"_id": 4, "k": [1, 2]}])");
  s.colls["trade.G"] = docs(R"([{"_id": 10, "x": "a"}, {"_id": 11, "x": "b"}])");
  if (r.code) {
    EXPECT_EQ(error_code([&] { run(r.pipeline, docs(r.input), &s); }), r.code);
    return;
  }
  EXPECT_EQ(J(run(r.pipeline, docs(r.input), &s)), J(docs(r.output)));
}

INSTANTIATE_TEST_SUITE_P(
    TrickyCases, StageTable,
    ::testing::Values(
        StageRow{R"([{"$group": {"_id": "$Username", "n": {"$sum": 1}}}])", R"([{"a": 1}, {"Username": null}])",
                 R"([{"_id": null, "n": 2}])"},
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
            R"([{"_id": 1, "x": {"arr": 1, "k": 0}, "y": {"arr": [1, 2], "k": 0}}, {"_id": 1, "x": {"arr": 2, "k": 0}, "y": {"arr": [1, 2], "k": 0}}])"},
        StageRow{
            R"([{"$lookup": {"from": "F", "localField": "x", "foreignField": "k", "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"_id": 0}])", R"([{"ids": [1, 2]}])"},
        StageRow{
            R"([{"$lookup": {"from": "F", "localField": "x", "foreignField": "k", "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"x": 1}, {"x": [2, 9]}, {"x": 1.0}])", R"([{"ids": [3, 4]}, {"ids": [4]}, {"ids": [3, 4]}])"},
        StageRow{R"([{"$lookup": {"from": "Nope", "localField": "x", "foreignField": "k", "as": "m"}}])",
                 R"([{"_id": 0}])", R"([{"_id": 0, "m": []}])"},
        StageRow{R"([{"$count": "n"}])", R"([])", R"([])"},
        StageRow{R"([{"$count": "n"}])", R"([{}, {}])", R"([{"n": 2}])"},
        StageRow{R"([{"$facet": {"a": [{"$match": {"x": 1}}], "b": [{"$count": "n"}]}}])", R"([])",
                 R"([{"a": [], "b": []}])"},
        StageRow{R"([{"$facet": {"a": [{"$match": {"x": 1}}]}}, {"$unwind": "$a"}])", R"([])", R"([])"},
        StageRow{R"([{"$limit": 0}])", R"([])", "", 15958}, StageRow{R"([{"$nope": {}}])", R"([])", "", 40324},
        StageRow{R"([{"$project": {"a": 1, "b": 0}}])", R"([])", "", 31254},
        StageRow{R"([{"$addFields": {"x": {"$noSuchOp": 1}}}])", R"([])", "", 168},
        StageRow{R"([{"$addFields": {"x": {"$size": "$a"}}}])", R"([{"a": 1}])", "", 17124},
        StageRow{R"([{"$replaceRoot": {"newRoot": "$a"}}])", R"([{"a": 1}])", "", 40228}));

INSTANTIATE_TEST_SUITE_P(
    Stages, StageTable,
    ::testing::Values(
        // $addFields: missing removes, dotted keys nest, expressions see the incoming document
        StageRow{R"([{"$addFields": {"a": "$nope", "b.c": 1, "d": {"e": "$x"}, "x": 5, "y": "$x"}}])",
                 R"([{"a": 1, "b": {"z": 0}, "d": {"f": 2}, "x": 1}])",
                 R"([{"b": {"z": 0, "c": 1}, "d": {"f": 2, "e": 1}, "x": 5, "y": 1}])"},
        StageRow{R"([{"$set": {"a": "$$REMOVE"}}])", R"([{"a": 1, "b": 2}])", R"([{"b": 2}])"},
        // $project: inclusion keeps _id, exclusion, computed, names with spaces
        StageRow{R"([{"$project": {"Option Type": 1, "t": {"$add": ["$n", 1]}, "gone": "$nope"}}])",
                 R"([{"_id": 1, "n": 1, "Option Type": "CE", "z": 0}])",
                 R"([{"_id": 1, "Option Type": "CE", "t": 2}])"},
        StageRow{R"([{"$project": {"_id": 0, "z": 0}}])", R"([{"_id": 1, "n": 1, "z": 0}])", R"([{"n": 1}])"},
        StageRow{R"([{"$unset": ["a", "b.c"]}])", R"([{"a": 1, "b": {"c": 1, "d": 2}}])", R"([{"b": {"d": 2}}])"},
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
        // A new root still shared elsewhere (the other facet's rows) is changed on a copy only.
        StageRow{
            R"([{"$facet": {"x": [{"$replaceRoot": {"newRoot": "$a"}}, {"$set": {"c": 2}}], "y": [{"$project": {"_id": 0, "a": 1}}]}}])",
            R"([{"a": {"b": 1}}, {"a": {"b": 2, "c": 0}}])",
            R"([{"x": [{"b": 1, "c": 2}, {"b": 2, "c": 2}], "y": [{"a": {"b": 1}}, {"a": {"b": 2, "c": 0}}]}])"},
        StageRow{
            R"([{"$sort": {"DateTime": -1}}, {"$group": {"_id": "$s", "doc": {"$first": "$$ROOT"}}}, {"$replaceRoot": {"newRoot": "$doc"}}, {"$project": {"_id": 0, "s": 1, "DateTime": 1}}])",
            R"([{"_id": 1, "s": "A", "DateTime": "2025.03.27 09:00:00"}, {"_id": 2, "s": "A", "DateTime": "2025.03.27 10:00:00"}, {"_id": 3, "s": "B", "DateTime": "2025.03.27 08:00:00"}])",
            R"([{"s": "A", "DateTime": "2025.03.27 10:00:00"}, {"s": "B", "DateTime": "2025.03.27 08:00:00"}])"},
        // $sort is stable; arrays sort by their smallest element ascending, largest descending
        StageRow{R"([{"$sort": {"a": 1}}])", R"([{"i": 1, "a": 2}, {"i": 2, "a": [3, 0]}, {"i": 3, "a": 2}, {"i": 4}])",
                 R"([{"i": 4}, {"i": 2, "a": [3, 0]}, {"i": 1, "a": 2}, {"i": 3, "a": 2}])"},
        StageRow{R"([{"$sort": {"a": -1}}])", R"([{"i": 1, "a": 2}, {"i": 2, "a": [3, 0]}, {"i": 3, "a": "x"}])",
                 R"([{"i": 3, "a": "x"}, {"i": 2, "a": [3, 0]}, {"i": 1, "a": 2}])"},
        StageRow{R"([{"$sort": {"_id": -1}}, {"$limit": 2}, {"$sort": {"_id": 1}}])",
                 R"([{"_id": 1}, {"_id": 2}, {"_id": 3}])", R"([{"_id": 2}, {"_id": 3}])"},
        StageRow{R"([{"$sort": {"a": 1}}, {"$limit": 3}])",
                 R"([{"i": 1, "a": 2}, {"i": 2, "a": 1}, {"i": 3, "a": 2}, {"i": 4, "a": 2}, {"i": 5, "a": 0}])",
                 R"([{"i": 5, "a": 0}, {"i": 2, "a": 1}, {"i": 1, "a": 2}])"},
        StageRow{R"([{"$skip": 2}])", R"([{"_id": 1}, {"_id": 2}, {"_id": 3}])", R"([{"_id": 3}])"},
        StageRow{R"([{"$replaceWith": {"x": "$a"}}])", R"([{"a": 1}])", R"([{"x": 1}])"},
        StageRow{R"([{"$sortByCount": "$k"}])", R"([{"k": "a"}, {"k": "b"}, {"k": "b"}])",
                 R"([{"_id": "b", "count": 2}, {"_id": "a", "count": 1}])"},
        StageRow{R"([{"$bucket": {"groupBy": "$n", "boundaries": [0, 10, 20], "default": "other"}}])",
                 R"([{"n": 1}, {"n": 15}, {"n": 5}, {"n": 25}])",
                 R"([{"_id": 0, "count": 2}, {"_id": 10, "count": 1}, {"_id": "other", "count": 1}])"},
        StageRow{R"([{"$unionWith": {"coll": "G", "pipeline": [{"$project": {"_id": 0, "x": 1}}]}}])",
                 R"([{"x": "z"}])", R"([{"x": "z"}, {"x": "a"}, {"x": "b"}])"},
        // $lookup with let and a sub-pipeline; $$NOW is the command's
        StageRow{
            R"([{"$lookup": {"from": "G", "let": {"want": "$w"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$x", "$$want"]}}}, {"$project": {"_id": 1, "t": {"$toString": "$$NOW"}}}], "as": "m"}}])",
            R"([{"w": "b"}])", R"([{"w": "b", "m": [{"_id": 11, "t": "2024-03-05T20:00:00.000Z"}]}])"},
        StageRow{R"([{"$lookup": {"from": "G", "pipeline": [{"$count": "n"}], "as": "m"}}])", R"([{}])",
                 R"([{"m": [{"n": 2}]}])"},
        // the hash-joined form: aggregation equality (missing apart from null, no array traversal)
        StageRow{
            R"([{"$lookup": {"from": "F", "let": {"v": "$x"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$k", "$$v"]}, {"$gt": ["$_id", 0]}]}}}], "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"x": null}, {}, {"x": 1.0}, {"x": [1, 2]}, {"x": 2}])",
            R"([{"ids": [1]}, {"ids": [2]}, {"ids": [3]}, {"ids": [4]}, {"ids": []}])"},
        StageRow{
            R"([{"$lookup": {"from": "F", "let": {"v": "$x"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$$v", "$k"]}}}, {"$project": {"_id": 1, "v": "$$v"}}], "as": "m"}}, {"$project": {"_id": 0, "m": 1}}])",
            R"([{}])", R"([{"m": [{"_id": 2}]}])"},
        // a sub-pipeline's $match after $addFields: terms that read no added field filter first,
        // a term that reads one sees the added value
        StageRow{
            R"([{"$lookup": {"from": "G", "let": {"v": "$w"}, "pipeline": [{"$addFields": {"d": {"$add": ["$_id", 10]}}}, {"$match": {"$expr": {"$and": [{"$eq": ["$x", "$$v"]}, {"$gt": ["$d", 20]}]}}}, {"$project": {"_id": 1, "d": 1}}], "as": "m"}}, {"$project": {"_id": 0, "m": 1}}])",
            R"([{"w": "b"}, {"w": "a"}, {"w": "z"}])", R"([{"m": [{"_id": 11, "d": 21}]}, {"m": []}, {"m": []}])"},
        StageRow{
            R"([{"$lookup": {"from": "G", "let": {"v": "$w"}, "pipeline": [{"$addFields": {"x": "b"}}, {"$match": {"$expr": {"$and": [{"$eq": ["$x", "$$v"]}]}}}, {"$project": {"_id": 1}}], "as": "m"}}, {"$project": {"_id": 0, "ids": "$m._id"}}])",
            R"([{"w": "b"}, {"w": "a"}])", R"([{"ids": [10, 11]}, {"ids": []}])"},
        StageRow{R"([{"$unwind": "$a"}])", R"([{"_id": 1, "a": [1, 2, 3], "b": "x"}])",
                 R"([{"_id": 1, "a": 1, "b": "x"}, {"_id": 1, "a": 2, "b": "x"}, {"_id": 1, "a": 3, "b": "x"}])"},
        StageRow{R"([{"$match": {"$expr": {"$lt": ["$t", "$$NOW"]}}}])",
                 R"([{"t": {"$date": 0}}, {"t": {"$date": 1809668800000}}])", R"([{"t": {"$date": 0}}])"}));

TEST(Pipeline, RunsOverAStreamedSource) {
  Pipeline p(V(R"([{"$match": {"a": {"$gt": 1}}}, {"$project": {"_id": 0, "a": 1}}])").as_array());
  Docs in = docs(R"([{"_id": 1, "a": 1}, {"_id": 2, "a": 2}, {"_id": 3, "a": 3}])");
  EvalEnv env;
  auto out = p.run(
      [&](const Pipeline::Sink& sink) {
        for (auto& d : in)
          if (!sink(d)) break;
      },
      env);
  EXPECT_EQ(J(out), J(docs(R"([{"a": 2}, {"a": 3}])")));
}

TEST(Pipeline, EachCollectionReadOncePerRun) {
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1}, {"_id": 2}])");
  s.colls["trade.G"] = docs(R"([{"_id": 10}])");
  int reads = 0;
  EvalEnv env = s.env();
  auto inner = env.read;
  env.read = [&](const std::string& db, const std::string& c) {
    ++reads;
    return inner(db, c);
  };
  Pipeline p(
      V(R"([{"$lookup": {"from": "F", "pipeline": [{"$lookup": {"from": "G", "pipeline": [], "as": "g"}}], "as": "f"}},
                   {"$unionWith": "G"}])")
          .as_array());
  auto out = p.run(docs(R"([{"_id": 0}, {"_id": 1}, {"_id": 2}])"), env);
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(reads, 2);
}

// A stand-in for the server's index probes over a Store: the documents matching
// {field: {$in: values}} (the matcher's query equality), each with its place and bytes. Refuses
// (nullopt) what the server's indexes refuse; `everything` instead answers every document,
// as an index may answer more than asked.
struct Probes {
  Store* store;
  bool everything = false;
  std::vector<std::string> asked;                   // "coll.field=values" per probe
  std::vector<std::shared_ptr<std::string>> bytes;  // alive for the test
  std::optional<EvalEnv::IndexHits> operator()(const std::string& db, const std::string& coll, const std::string& field,
                                               const core::Array& values) {
    asked.push_back(coll + "." + field + "=" + JV(core::Value(values)));
    EvalEnv::IndexHits out;
    auto it = store->colls.find(db + "." + coll);
    if (it == store->colls.end()) return out;
    for (auto& v : values)
      if (!everything &&
          (v.is_array() || v.is_document() || v.is_opaque() || (v.is_double() && std::isnan(v.as_double()))))
        return std::nullopt;
    std::optional<Matcher> m;
    if (!everything) m.emplace(core::Document{{field, core::Document{{"$in", core::Value(values)}}}});
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (m && !m->matches(it->second[i])) continue;
      bytes.push_back(std::make_shared<std::string>(core::to_bson_bytes(it->second[i])));
      out.pos.push_back(i);
      out.bytes.push_back(*bytes.back());
    }
    return out;
  }
};

EvalEnv::Stored stored_of(const Docs& ds, std::shared_ptr<std::vector<std::string>>& keep) {
  keep = std::make_shared<std::vector<std::string>>();
  for (auto& d : ds) keep->push_back(core::to_bson_bytes(d));
  EvalEnv::Stored out;
  for (auto& b : *keep) out.bytes.emplace_back(b);
  out.keep = keep;
  return out;
}

// read_stored over a Store (nullptr for a name it lacks, as for a view or a missing name).
void serve_bytes(EvalEnv& env, Store& s, int* reads = nullptr) {
  env.read_stored = [&s, reads](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
    auto it = s.colls.find(db + "." + c);
    if (it == s.colls.end()) return nullptr;
    if (reads) ++*reads;
    std::shared_ptr<std::vector<std::string>> keep;
    return std::make_shared<EvalEnv::Stored>(stored_of(it->second, keep));
  };
}

TEST(Pipeline, LookupServedByAnIndex) {
  // One probe per run for the local values of every input document, each value once (1 and 1.0
  // are one key); hits the index gives beyond them join nowhere; a later lookup on the same
  // field probes only the values not asked for before.
  Store s;
  s.colls["trade.LivePrice"] =
      docs(R"([{"_id": 26000, "Price": 1.5}, {"_id": 1, "Price": 2.5}, {"_id": 2, "Price": 3.5},
                                        {"_id": 99, "Price": 0}])");
  EvalEnv env;
  env.db = "trade";
  Probes probes{&s, false, {}, {}};
  env.lookup_index = std::ref(probes);
  Pipeline p(V(R"([{"$lookup": {"from": "LivePrice", "localField": "t", "foreignField": "_id", "as": "lp"}},
                   {"$lookup": {"from": "LivePrice", "localField": "t", "foreignField": "_id", "as": "again"}},
                   {"$set": {"u": [26000, 99]}},
                   {"$lookup": {"from": "LivePrice", "localField": "u", "foreignField": "_id", "as": "next"}},
                   {"$project": {"_id": 0, "lp": "$lp.Price", "again": "$again.Price", "next": "$next.Price"}}])")
                 .as_array());
  auto out = p.run(docs(R"([{"t": 26000}, {"t": [1, 2]}, {"t": 1.0}, {"t": 1}])"), env);
  EXPECT_EQ(
      J(out),
      J(docs(
          R"([{"lp": [1.5], "again": [1.5], "next": [1.5, 0]}, {"lp": [2.5, 3.5], "again": [2.5, 3.5], "next": [1.5, 0]},
                               {"lp": [2.5], "again": [2.5], "next": [1.5, 0]}, {"lp": [2.5], "again": [2.5], "next": [1.5, 0]}])")));
  ASSERT_EQ(probes.asked.size(), 2u);
  EXPECT_EQ(probes.asked[0], "LivePrice._id=" + JV(V("[26000, 1, 2]")));
  EXPECT_EQ(probes.asked[1], "LivePrice._id=" + JV(V("[99]")));
}

TEST(Pipeline, LookupRowsWithEqualKeysKeepTheirOwnResults) {
  // Rows joining the same documents may share them, but what a later stage writes into one
  // row's joined documents stays in that row, however the join was served.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1, "k": "a", "p": 10}, {"_id": 2, "k": "a", "p": 20}])");
  const std::string pipeline = R"([{"$lookup": {"from": "F", "localField": "w", "foreignField": "k", "as": "m"}},
      {"$set": {"m.row": "$_id"}}, {"$unwind": "$m"}, {"$set": {"m.p": {"$add": ["$m.p", "$_id"]}}}, {"$project": {"_id": 0, "m": 1}}])";
  const std::string want =
      J(docs(R"([{"m": {"_id": 1, "k": "a", "p": 11, "row": 1}}, {"m": {"_id": 2, "k": "a", "p": 21, "row": 1}},
                                      {"m": {"_id": 1, "k": "a", "p": 12, "row": 2}}, {"m": {"_id": 2, "k": "a", "p": 22, "row": 2}}])"));
  const Docs input = docs(R"([{"_id": 1, "w": "a"}, {"_id": 2, "w": "a"}])");
  Pipeline p(V(pipeline).as_array());
  EXPECT_EQ(J(p.run(input, s.env())), want) << "parsed";
  EvalEnv bytes = s.env();
  bytes.read = nullptr;
  serve_bytes(bytes, s);
  EXPECT_EQ(J(p.run(input, bytes)), want) << "bytes";
  EvalEnv indexed = s.env();
  indexed.read = nullptr;
  Probes probes{&s, false, {}, {}};
  indexed.lookup_index = std::ref(probes);
  EXPECT_EQ(J(p.run(input, indexed)), want) << "index";
  EXPECT_EQ(J(p.run(input, indexed)), want) << "index, again";
}

// The equality form answers alike whether the documents come parsed, as stored bytes, from an
// index, or from an index answering more than asked: numbers across types, null and missing,
// arrays on both sides, nested and dotted paths, duplicates, values no index serves.
struct EqualityRow {
  std::string lookup;  // the $lookup's other arguments
};
class LookupEquality : public ::testing::TestWithParam<EqualityRow> {};

TEST_P(LookupEquality, AnswersAlikeHoweverServed) {
  Store s;
  s.colls["trade.F"] =
      docs(R"([{"_id": 1, "k": 1}, {"_id": 2, "k": 1.0}, {"_id": 3, "k": {"$numberLong": "1"}}, {"_id": 4, "k": null},
      {"_id": 5}, {"_id": 6, "k": [1, 2]}, {"_id": 7, "k": "1"}, {"_id": 8, "k": [[1], 3]}, {"_id": 9, "k": {"a": 1}},
      {"_id": 10, "k": []}, {"_id": 11, "k": 2, "n": {"m": 1}}, {"_id": 12, "n": [{"m": 1}, {"m": [2, 3]}, {}]},
      {"_id": 13, "n": {"m": null}}, {"_id": 14, "n": [1, 2]}, {"_id": 15, "k": 1, "n": {"m": [1, 1]}},
      {"_id": 16, "k": {"$numberDouble": "NaN"}}, {"_id": 17, "k": {"$date": "2024-03-05T00:00:00Z"}},
      {"_id": 18, "k": {"$oid": "65f000000000000000000001"}}, {"_id": 19, "k": true}, {"_id": 20, "k": [null]},
      {"_id": 21, "k": {"$numberDecimal": "1"}}, {"_id": 22, "k": [{"a": 1}, "x"]}, {"_id": 23, "k": "x"}])");
  s.colls["trade.G"] = docs(R"([{"_id": "g1", "g": 1}, {"_id": "g2", "g": [2, "x"]}, {"_id": "g3"}])");
  const Docs input =
      docs(R"([{"x": 1}, {"x": 1.0}, {"x": {"$numberLong": "1"}}, {"x": null}, {}, {"x": [1, 2]}, {"x": []},
      {"x": [[1]]}, {"x": {"a": 1}}, {"x": "1"}, {"x": 3}, {"x": {"$numberDouble": "NaN"}}, {"x": [1, 1, 2]}, {"x": 2},
      {"x": {"$date": "2024-03-05T00:00:00Z"}}, {"x": {"$oid": "65f000000000000000000001"}}, {"x": true}, {"x": [null]},
      {"x": {"$numberDecimal": "1.0"}}, {"x": {"$regularExpression": {"pattern": "^x", "options": ""}}}, {"x": "x"}, {"y": [{"z": 1}, {"z": 2}]}, {"y": {"z": null}},
      {"y": [{"z": [3]}, {}]}, {"y": 5}])");
  const std::string pipeline = R"([{"$lookup": {"as": "m", )" + GetParam().lookup + R"(}},
      {"$project": {"_id": 0, "ids": {"$map": {"input": "$m", "in": "$$this._id"}}, "v": "$m.v", "g": "$m.m._id"}}])";
  Pipeline p(V(pipeline).as_array());
  const std::string parsed = J(p.run(input, s.env()));

  EvalEnv bytes = s.env();
  bytes.read = nullptr;
  int reads = 0;
  serve_bytes(bytes, s, &reads);
  EXPECT_EQ(J(p.run(input, bytes)), parsed) << "bytes";

  EvalEnv indexed = s.env();
  indexed.read = nullptr;
  serve_bytes(indexed, s);  // for what the index refuses
  Probes probes{&s, false, {}, {}};
  indexed.lookup_index = std::ref(probes);
  EXPECT_EQ(J(p.run(input, indexed)), parsed) << "index";
  // One value the index refuses sends the whole run to the bytes: one document per run too.
  const Docs each_parsed = p.run(input, s.env());
  for (size_t i = 0; i < input.size(); ++i)
    EXPECT_EQ(J(p.run(Docs{input[i]}, indexed)), J(Docs{each_parsed[i]})) << "index, alone: " << J(Docs{input[i]});

  EvalEnv wide = s.env();
  wide.read = nullptr;
  Probes all{&s, true, {}, {}};
  wide.lookup_index = std::ref(all);
  EXPECT_EQ(J(p.run(input, wide)), parsed) << "index answering more";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, LookupEquality,
    ::testing::Values(EqualityRow{R"("from": "F", "localField": "x", "foreignField": "k")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "n.m")"},
                      EqualityRow{R"("from": "F", "localField": "y.z", "foreignField": "k")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "_id")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "n.0.m")"},
                      EqualityRow{R"("from": "F", "localField": "x", "foreignField": "k", "let": {"v": "$x"},
                                     "pipeline": [{"$addFields": {"v": "$$v"}}])"},
                      EqualityRow{R"("from": "G", "localField": "x", "foreignField": "g", "pipeline": [
                                     {"$lookup": {"from": "F", "localField": "g", "foreignField": "k", "as": "m"}}])"},
                      EqualityRow{R"("from": "Nope", "localField": "x", "foreignField": "k")"}));

TEST(Pipeline, LookupEqualityOnBytesParsesOnlyWhatJoins) {
  // Keys come from the bytes, once per run however many lookups read them; only the joined
  // documents are parsed.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1, "k": "a"}, {"_id": 2, "k": "b"}, {"_id": 3, "k": "a"}])");
  EvalEnv env = s.env();
  env.read = nullptr;
  int reads = 0;
  std::vector<size_t> parsed;
  std::shared_ptr<std::vector<std::string>> keep;
  env.read_stored = [&](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
    ++reads;
    auto out = std::make_shared<EvalEnv::Stored>(stored_of(s.colls[db + "." + c], keep));
    out->parse = [&, k = keep](size_t i) {
      parsed.push_back(i);
      return core::from_bson(reinterpret_cast<const uint8_t*>((*k)[i].data()), (*k)[i].size());
    };
    return out;
  };
  Pipeline p(V(R"([{"$lookup": {"from": "F", "localField": "w", "foreignField": "k", "as": "m"}},
                   {"$lookup": {"from": "F", "localField": "w", "foreignField": "k", "as": "again"}},
                   {"$project": {"_id": 0, "m": "$m._id", "again": "$again._id"}}])")
                 .as_array());
  auto out = p.run(docs(R"([{"w": "a"}, {"w": "c"}, {"w": "a"}])"), env);
  EXPECT_EQ(J(out),
            J(docs(R"([{"m": [1, 3], "again": [1, 3]}, {"m": [], "again": []}, {"m": [1, 3], "again": [1, 3]}])")));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(parsed, (std::vector<size_t>{0, 2}));
}

TEST(Pipeline, LookupPrefixWithoutVariablesRunsOnce) {
  // The $group reads no lookup variable, so it runs once; the $match after it per document.
  Store s;
  s.colls["trade.F"] = docs(R"([{"k": "a", "n": 1}, {"k": "a", "n": 2}, {"k": "b", "n": 5}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"want": "$w"}, "pipeline": [
                       {"$group": {"_id": "$k", "t": {"$sum": "$n"}}}, {"$match": {"$expr": {"$eq": ["$_id", "$$want"]}}}], "as": "m"}},
                     {"$project": {"_id": 0, "w": 1, "m": 1}}])",
                 docs(R"([{"w": "a"}, {"w": "b"}, {"w": "c"}])"), &s);
  EXPECT_EQ(
      J(out),
      J(docs(
          R"([{"w": "a", "m": [{"_id": "a", "t": 3}]}, {"w": "b", "m": [{"_id": "b", "t": 5}]}, {"w": "c", "m": []}])")));
}

TEST(Pipeline, LookupResultsSharedByEqualVariablesOnly) {
  // Rows with the same variable values share one computed result, and a later stage that writes
  // into one row's result leaves the others' alone; 1 and 1.0 are different values here.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 7, "k": 1}, {"_id": 8, "k": 2}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [
                       {"$match": {"$expr": {"$eq": ["$k", "$$v"]}}}, {"$addFields": {"seen": "$$v"}}], "as": "m"}},
                     {"$set": {"m.mark": "$_id"}}])",
                 docs(R"([{"_id": "a", "w": 1}, {"_id": "b", "w": 1.0}, {"_id": "c", "w": 1}, {"_id": "d"}])"), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"_id": "a", "w": 1, "m": [{"_id": 7, "k": 1, "seen": 1, "mark": "a"}]},
                               {"_id": "b", "w": 1.0, "m": [{"_id": 7, "k": 1, "seen": 1.0, "mark": "b"}]},
                               {"_id": "c", "w": 1, "m": [{"_id": 7, "k": 1, "seen": 1, "mark": "c"}]},
                               {"_id": "d", "m": []}])")));
}

TEST(Pipeline, NestedLookupsShareTheirIndexesAcrossSubPipelineRuns) {
  // The inner lookups run once per outer document; their hash indexes and the variable-free
  // prefix are built on the first run and must serve every later one with the same answers.
  Store s;
  s.colls["trade.F"] =
      docs(R"([{"_id": 1, "k": "a", "g": 10}, {"_id": 2, "k": "b", "g": [10, 11]}, {"_id": 3, "k": "b"}])");
  s.colls["trade.G"] = docs(R"([{"_id": 10, "p": 1.5}, {"_id": 11, "p": 2.5}, {"_id": null, "p": 0}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"w": "$w"}, "pipeline": [
                       {"$match": {"$expr": {"$eq": ["$k", "$$w"]}}},
                       {"$lookup": {"from": "G", "localField": "g", "foreignField": "_id", "as": "gs"}},
                       {"$lookup": {"from": "G", "let": {"x": "$_id"}, "pipeline": [{"$sort": {"p": -1}}, {"$limit": 1},
                                    {"$project": {"_id": 0, "p": 1, "x": "$$x"}}], "as": "top"}},
                       {"$project": {"_id": 1, "ps": "$gs.p", "top": 1}}], "as": "m"}},
                     {"$project": {"_id": 0}}])",
                 docs(R"([{"w": "a"}, {"w": "b"}, {"w": "c"}])"), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"w": "a", "m": [{"_id": 1, "top": [{"p": 2.5, "x": 1}], "ps": [1.5]}]},
                               {"w": "b", "m": [{"_id": 2, "top": [{"p": 2.5, "x": 2}], "ps": [1.5, 2.5]},
                                                {"_id": 3, "top": [{"p": 2.5, "x": 3}], "ps": [0]}]},
                               {"w": "c", "m": []}])")));
}

TEST(Pipeline, LookupJoinOnStoredBytesAnswersAsOnParsedDocuments) {
  // The join keys read from stored bytes must pair documents exactly as the parsed path does:
  // missing only with missing, null only with null, 1 with 1.0 and 1L, an array only with an
  // equal array; the rest of the $match still applies.
  Store s;
  s.colls["trade.F"] = docs(
      R"([{"_id": 1, "k": 1, "t": "x"}, {"_id": 2, "k": 1.0, "t": "y"}, {"_id": 3, "k": {"$numberLong": "1"}, "t": "x"},
                                {"_id": 4, "k": null, "t": "x"}, {"_id": 5, "t": "x"}, {"_id": 6, "k": [1, 2], "t": "x"},
                                {"_id": 7, "k": "1", "t": "x"}])");
  const std::string pipeline = R"([{"$lookup": {"from": "F", "let": {"v": "$w"}, "pipeline": [
      {"$match": {"$expr": {"$and": [{"$eq": ["$k", "$$v"]}, {"$eq": ["$t", "x"]}]}}}, {"$project": {"_id": 1}}], "as": "m"}},
      {"$project": {"_id": 0}}])";
  const Docs input = docs(R"([{"w": 1}, {"w": 1.0}, {"w": null}, {}, {"w": [1, 2]}, {"w": "1"}, {"w": 3}])");
  Pipeline p(V(pipeline).as_array());
  auto parsed = p.run(input, s.env());
  EvalEnv env = s.env();
  int stored_reads = 0;
  env.read_stored = [&](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
    ++stored_reads;
    auto bytes = std::make_shared<std::vector<std::string>>();
    for (auto& d : s.colls[db + "." + c]) bytes->push_back(core::to_bson_bytes(d));
    auto out = std::make_shared<EvalEnv::Stored>();
    for (auto& b : *bytes) out->bytes.emplace_back(b);
    out->keep = bytes;
    return out;
  };
  env.read = nullptr;  // the stored form must serve every row on its own
  auto stored = p.run(input, env);
  EXPECT_EQ(stored_reads, 1);
  EXPECT_EQ(J(stored), J(parsed));
  EXPECT_EQ(J(parsed), J(docs(R"([{"w": 1, "m": [{"_id": 1}, {"_id": 3}]}, {"w": 1.0, "m": [{"_id": 1}, {"_id": 3}]},
                                  {"w": null, "m": [{"_id": 4}]}, {"m": [{"_id": 5}]}, {"w": [1, 2], "m": [{"_id": 6}]},
                                  {"w": "1", "m": [{"_id": 7}]}, {"w": 3, "m": []}])")));
}

TEST(Pipeline, LookupParsingOnlyTheFieldsItReadsAnswersAsOnWholeDocuments) {
  // Over checked stored bytes a join parses only the fields its sub-pipeline can observe: every
  // sub-pipeline here must answer exactly as over whole documents (values, field order, which
  // documents), whether it ends in a stage that builds new documents or hands whole ones on.
  Store s;
  s.colls["trade.F"] = docs(R"([
      {"_id": 1, "k": "a", "t": "x", "n": 2, "o": {"p": 1}, "z": [1, 2]},
      {"k": "a", "_id": 2, "n": 3, "t": "y", "z": "s"},
      {"_id": 3, "t": "x", "k": "a", "q": null},
      {"_id": 4, "k": "b", "t": "x", "n": 7, "k": "c"},
      {"_id": 5, "k": "b", "n": {"$numberLong": "9"}, "t": "x", "extra": true}])");
  const char* join = R"({"$match": {"$expr": {"$and": [{"$eq": ["$k", "$$v"]}, {"$ne": ["$t", "none"]}]}}})";
  const char* rests[] = {
      R"({"$count": "c"})",
      R"({"$group": {"_id": "$t", "s": {"$sum": "$n"}, "f": {"$first": "$o.p"}}})",
      R"({"$project": {"n": 1, "t": 1}})",
      R"({"$project": {"_id": 0, "t": 1, "m": "$n"}})",
      R"({"$addFields": {"n": {"$add": ["$n", 1]}, "w": 1}}, {"$project": {"w": 1, "n": 1, "_id": 0}})",
      R"({"$set": {"t": "$$REMOVE"}}, {"$project": {"t": 1, "z": 1}})",
      R"({"$unset": "n"}, {"$project": {"_id": 0, "z": 1}})",
      R"({"$project": {"n": 0}})",
      R"({"$sort": {"n": -1}}, {"$project": {"_id": 1}})",
      R"({"$unwind": {"path": "$z", "includeArrayIndex": "i"}}, {"$project": {"z": 1, "i": 1}})",
      R"({"$group": {"_id": null, "d": {"$push": "$$ROOT"}}})",
      R"({"$replaceRoot": {"newRoot": {"x": "$$CURRENT"}}})",
      R"({"$project": {"r": {"$getField": "extra"}}})",
      R"({"$project": {"r": {"$let": {"vars": {"CURRENT": "$o"}, "in": "$p"}}}})",
      R"({"$project": {"e": {"$map": {"input": [1], "as": "CURRENT", "in": "$extra"}}}})",
      R"({"$match": {"extra": {"$exists": false}}}, {"$count": "c"})",
      R"({"$addFields": {"m": 1}})",
      R"({"$limit": 1})",
      R"({"$lookup": {"from": "F", "localField": "n", "foreignField": "n", "as": "self"}}, {"$project": {"self._id": 1}})",
  };
  // Rows with equal "w" and another "x" join the same documents again (no shared result): a
  // document is parsed for its first use and kept from its second.
  const Docs input =
      docs(R"([{"w": "a", "x": 1}, {"w": "b"}, {"w": "a", "x": 2}, {"w": "c"}, {"w": "none"}, {"w": "a", "x": 3}])");
  auto lookup = [&](const std::string& rest, const char* as) {
    return std::string(R"({"$lookup": {"from": "F", "let": {"v": "$w", "u": "$x"}, "pipeline": [)") + join + ", " +
           rest + R"(], "as": ")" + as + "\"}}";
  };
  std::vector<std::string> pipelines;
  for (const char* rest : rests) pipelines.push_back("[" + lookup(rest, "m") + R"(, {"$project": {"_id": 0}}])");
  // Lookups of one collection reading different fields, in one pipeline and nested in $facet.
  pipelines.push_back("[" + lookup(rests[0], "a") + ", " + lookup(rests[3], "b") + ", " + lookup(rests[16], "c") + "]");
  pipelines.push_back(R"([{"$facet": {"x": [)" + lookup(rests[2], "a") + R"(], "y": [)" + lookup(rests[5], "b") +
                      "]}}]");
  for (const std::string& pipeline : pipelines) {
    SCOPED_TRACE(pipeline);
    Pipeline p(V(pipeline).as_array());
    auto whole = p.run(input, s.env());
    EvalEnv env = s.env();
    auto stored_docs = std::make_shared<Docs>(s.colls["trade.F"]);
    env.read_stored = [&](const std::string& db, const std::string& c) -> std::shared_ptr<const EvalEnv::Stored> {
      if (db + "." + c != "trade.F") return nullptr;
      auto bytes = std::make_shared<std::vector<std::string>>();
      for (auto& d : *stored_docs) bytes->push_back(core::to_bson_bytes(d));
      auto out = std::make_shared<EvalEnv::Stored>();
      for (auto& b : *bytes) out->bytes.emplace_back(b);
      out->parse = [bytes](size_t i) {
        return core::from_bson(reinterpret_cast<const uint8_t*>((*bytes)[i].data()), (*bytes)[i].size());
      };
      out->keep = bytes;
      return out;
    };
    EXPECT_EQ(J(p.run(input, env)), J(whole));
  }
}

TEST(Pipeline, InnerLookupResultsAreKeptApartByTheVariablesOfEnclosingLookups) {
  // The inner lookup has no variables of its own but reads the outer one: its results, kept for
  // the whole command, must not be handed to a row with another outer value.
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1}])");
  s.colls["trade.G"] = docs(R"([{"_id": 2}])");
  auto out = run(R"([{"$lookup": {"from": "F", "let": {"o": "$w"}, "pipeline": [
                       {"$lookup": {"from": "G", "pipeline": [{"$project": {"_id": 0, "x": "$$o"}}], "as": "inner"}},
                       {"$lookup": {"from": "G", "let": {"o": 5}, "pipeline": [{"$project": {"_id": 0, "x": "$$o"}}], "as": "own"}}],
                     "as": "m"}}, {"$project": {"_id": 0}}])",
                 docs(R"([{"w": 1}, {"w": 2}, {"w": 1}])"), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"w": 1, "m": [{"_id": 1, "inner": [{"x": 1}], "own": [{"x": 5}]}]},
                               {"w": 2, "m": [{"_id": 1, "inner": [{"x": 2}], "own": [{"x": 5}]}]},
                               {"w": 1, "m": [{"_id": 1, "inner": [{"x": 1}], "own": [{"x": 5}]}]}])")));
}

TEST(Pipeline, OutputStageIsHandedToTheServer) {
  Pipeline p(V(R"([{"$match": {"a": 1}}, {"$out": "dest"}])").as_array());
  ASSERT_NE(p.output_stage(), nullptr);
  EXPECT_EQ(core::to_canonical_json(*p.output_stage()), core::to_canonical_json(D(R"({"$out": "dest"})")));
  EXPECT_EQ(J(p.run(docs(R"([{"a": 1}, {"a": 2}])"), EvalEnv{})), J(docs(R"([{"a": 1}])")));
  EXPECT_EQ(error_code([] { Pipeline bad(V(R"([{"$out": "x"}, {"$match": {}}])").as_array()); }), 2);
}

TEST(Pipeline, LeadingMatchAndForeignNames) {
  Pipeline p(V(R"([{"$match": {"a": 1}}, {"$lookup": {"from": "X", "localField": "a", "foreignField": "b", "as": "c"}},
                   {"$unionWith": "Y"}, {"$facet": {"f": [{"$lookup": {"from": "Z", "pipeline": [], "as": "z"}}]}}])")
                 .as_array());
  ASSERT_NE(p.leading_match(), nullptr);
  EXPECT_EQ(core::to_canonical_json(*p.leading_match()), core::to_canonical_json(D(R"({"a": 1})")));
  EXPECT_EQ(p.foreign_names(), (std::vector<std::string>{"X", "Y", "Z"}));
}

// Inputs large enough that the costly stages spread over helper threads: the results must be the
// ones of a plain run in order.
Docs many_ticks(size_t n) {
  Docs out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    core::Document d;
    // Out of time order in places, and a missing price now and then.
    int64_t ms = 1743067200000 + static_cast<int64_t>((i * 7919) % n) * 250;
    d.append("timestamp", core::DateTime{ms});
    if (i % 13) d.append("lp", std::to_string(22500 + static_cast<int>(i % 400)) + ".25");
    d.append("v", static_cast<int32_t>(i));
    out.push_back(std::move(d));
  }
  return out;
}

TEST(Pipeline, LargeInputsKeepOrderAndValues) {
  Docs in = many_ticks(60000);
  // Expected, computed directly: groups of the minute in order of first appearance.
  std::vector<std::string> order;
  struct Group {
    int32_t first;
    int32_t n = 0;
    std::vector<std::string> prices;
  };
  std::map<std::string, Group> groups;
  for (auto& d : in) {
    int64_t ms = d.get("timestamp")->as_datetime().ms;
    time_t t = static_cast<time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char key[32];
    std::strftime(key, sizeof key, "%Y-%m-%d %H:%M", &tm);
    auto [it, fresh] = groups.try_emplace(key, Group{d.get("v")->as_int32(), 0, {}});
    if (fresh) order.push_back(key);
    ++it->second.n;
    if (auto* lp = d.get("lp")) it->second.prices.push_back(lp->as_string());
  }
  auto out = run(R"([
    {"$match": {"v": {"$gte": 0}}},
    {"$addFields": {"minute": {"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": "$timestamp"}}}},
    {"$group": {"_id": "$minute", "first": {"$first": "$v"}, "n": {"$sum": 1}, "lp": {"$push": "$lp"}}},
    {"$project": {"first": 1, "n": 1, "lp": 1,
                  "high": {"$max": {"$map": {"input": "$lp", "as": "p", "in": {"$toDouble": "$$p"}}}}}}
  ])",
                 in);
  ASSERT_EQ(out.size(), order.size());
  for (size_t g = 0; g < order.size(); ++g) {
    const Group& want = groups[order[g]];
    const auto& prices = want.prices;
    ASSERT_EQ(out[g].get("_id")->as_string(), order[g]) << g;
    EXPECT_EQ(out[g].get("first")->as_int32(), want.first);
    EXPECT_EQ(out[g].get("n")->as_int32(), want.n);
    const auto& lp = out[g].get("lp")->as_array();
    ASSERT_EQ(lp.size(), prices.size());
    double high = -1;
    for (size_t i = 0; i < lp.size(); ++i) {
      EXPECT_EQ(lp[i].as_string(), prices[i]);
      high = std::max(high, std::stod(prices[i]));
    }
    if (!prices.empty()) {
      EXPECT_EQ(out[g].get("high")->as_double(), high);
    }
  }
  // Sorting the same input by time: stable, and a sorted input stays as it is.
  auto sorted = run(R"([{"$sort": {"timestamp": 1}}])", in);
  ASSERT_EQ(sorted.size(), in.size());
  for (size_t i = 1; i < sorted.size(); ++i)
    ASSERT_LE(sorted[i - 1].get("timestamp")->as_datetime().ms, sorted[i].get("timestamp")->as_datetime().ms);
  auto again = run(R"([{"$sort": {"timestamp": 1}}])", sorted);
  EXPECT_EQ(J(again), J(sorted));
  // Grouped in time order (runs of equal keys) with an accumulator that needs one pass.
  auto by_minute = run(R"([{"$group": {"_id": {"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": "$timestamp"}},
                                       "n": {"$sum": 1}, "v": {"$sum": "$v"}}}])",
                       sorted);
  ASSERT_EQ(by_minute.size(), groups.size());
  for (size_t g = 1; g < by_minute.size(); ++g)
    EXPECT_LT(by_minute[g - 1].get("_id")->as_string(), by_minute[g].get("_id")->as_string());
  for (auto& r : by_minute) EXPECT_EQ(r.get("n")->as_int32(), groups[r.get("_id")->as_string()].n);
}

TEST(Pipeline, LargeGroupsMergeAsOnePass) {
  // Enough documents that runs of them are grouped apart and merged: every accumulator whose
  // result does not depend on the split must give what one pass in input order gives. Keys
  // scattered, and in runs of equal keys (as sorted input gives) that straddle the runs grouped
  // apart; a computed key too.
  for (int shape = 0; shape < 3; ++shape) {
    auto key_of = [&](int i) { return shape == 0 ? (i * 7919) % 997 : shape == 1 ? i / 50 : (i / 77) % 300; };
    const int n = 70000;
    Docs in;
    for (int i = 0; i < n; ++i) {
      core::Document d;
      d.append("k", static_cast<int32_t>(key_of(i)));
      d.append("v", static_cast<int32_t>(i));
      d.append("s", std::to_string((i * 31) % 1009));
      d.append("m", static_cast<int32_t>(i % 5));
      d.append("o", core::Document{{"f" + std::to_string(i % 3), static_cast<int32_t>(i)}});
      if (i % 11 == 0) d.append("opt", static_cast<int32_t>(i));
      in.push_back(std::move(d));
    }
    struct G {
      int first = -1, last = -1;
      std::string smin, smax;
      std::vector<int> push, set, opt_first;
      core::Document merged;
      int opt_max = -1;
    };
    std::vector<int> order;
    std::map<int, G> want;
    for (int i = 0; i < n; ++i) {
      int k = key_of(i);
      auto [it, fresh] = want.try_emplace(k);
      G& g = it->second;
      if (fresh) order.push_back(k);
      std::string sv = std::to_string((i * 31) % 1009);
      if (g.first < 0) g.first = i, g.smin = sv, g.smax = sv;
      g.last = i;
      if (sv < g.smin) g.smin = sv;
      if (sv > g.smax) g.smax = sv;
      g.push.push_back(i);
      if (std::find(g.set.begin(), g.set.end(), i % 5) == g.set.end()) g.set.push_back(i % 5);
      g.merged.set("f" + std::to_string(i % 3), core::Value(static_cast<int32_t>(i)));
      if (i % 11 == 0) g.opt_max = std::max(g.opt_max, i);
    }
    const char* key = shape == 2 ? R"({"$add": ["$k", 0]})" : R"("$k")";
    auto out = run(std::string(R"([{"$group": {"_id": )") + key +
                       R"(, "first": {"$first": "$v"}, "last": {"$last": "$v"}, "smin": {"$min": "$s"},
                                   "smax": {"$max": "$s"}, "push": {"$push": "$v"}, "set": {"$addToSet": "$m"},
                                   "merged": {"$mergeObjects": "$o"}, "opt": {"$max": "$opt"}, "none": {"$first": "$nothing"}}}])",
                   in);
    ASSERT_EQ(out.size(), order.size());
    for (size_t gi = 0; gi < order.size(); ++gi) {
      const G& g = want[order[gi]];
      const core::Document& r = out[gi];
      ASSERT_EQ(r.get("_id")->as_int32(), order[gi]) << gi;
      EXPECT_EQ(r.get("first")->as_int32(), g.first);
      EXPECT_EQ(r.get("last")->as_int32(), g.last);
      EXPECT_EQ(r.get("smin")->as_string(), g.smin);
      EXPECT_EQ(r.get("smax")->as_string(), g.smax);
      const auto& push = r.get("push")->as_array();
      ASSERT_EQ(push.size(), g.push.size());
      for (size_t i = 0; i < push.size(); ++i) ASSERT_EQ(push[i].as_int32(), g.push[i]);
      const auto& set = r.get("set")->as_array();
      ASSERT_EQ(set.size(), g.set.size());
      for (size_t i = 0; i < set.size(); ++i) EXPECT_EQ(set[i].as_int32(), g.set[i]);
      EXPECT_EQ(core::to_canonical_json(r.get("merged")->as_document()), core::to_canonical_json(g.merged));
      if (g.opt_max < 0) {
        EXPECT_TRUE(r.get("opt")->is_null());
      } else {
        EXPECT_EQ(r.get("opt")->as_int32(), g.opt_max);
      }
      EXPECT_TRUE(r.get("none")->is_null());
    }
  }
}

TEST(Pipeline, RunsOverFetchedDocuments) {
  // Documents built on request (from any thread) give what the same documents in a vector give,
  // whatever the first stage; with head_applied the caller has done the leading $match.
  Docs in = many_ticks(30000);
  for (const char* pipeline :
       {R"([{"$match": {"lp": {"$exists": true}}}, {"$group": {"_id": "$lp", "n": {"$sum": 1}}}])",
        R"([{"$project": {"_id": "$timestamp", "lp": 1}}, {"$sort": {"_id": -1}}, {"$limit": 5}])",
        R"([{"$addFields": {"w": {"$toDouble": "$lp"}}}, {"$sort": {"w": 1, "v": 1}}, {"$limit": 3}])", R"([])"}) {
    Pipeline p(V(pipeline).as_array());
    EvalEnv env;
    auto want = p.run(in, env);
    auto got = p.run(
        in.size(), [&](size_t i) { return in[i]; }, env);
    EXPECT_EQ(J(got), J(want)) << pipeline;
  }
  Pipeline p(V(R"([{"$match": {"v": {"$lt": 10}}}, {"$project": {"_id": 0, "v": 1}}])").as_array());
  EvalEnv env;
  Docs picked(in.begin(), in.begin() + 10);
  EXPECT_EQ(J(p.run(
                picked.size(), [&](size_t i) { return picked[i]; }, env, true)),
            J(p.run(in, env)));
}

TEST(Pipeline, TopLevelProjectionsInPlaceMatchTheGeneralOnes) {
  // A $project of top-level fields is done in place on the stage's own documents: the result
  // must be what the projection gives, field order included.
  Docs in = docs(R"([
    {"_id": 1, "a": 1, "b": "x", "c": [1, 2], "d": {"e": 1}},
    {"b": "y", "_id": 2, "a": 2},
    {"a": 3, "b": "z"},
    {"_id": 4, "a": 4, "_id": 5, "b": "w"},
    {"z": 1},
    {}
  ])");
  for (const char* desc :
       {R"({"a": 1})", R"({"b": 1, "a": true})", R"({"_id": 0, "a": 1, "c": 1})", R"({"_id": 1, "b": 1})",
        R"({"_id": "$a", "b": 1})", R"({"x": "$b", "a": 1})", R"({"x": "$missing", "_id": 0})", R"({"a": 1.0, "d": 1})",
        R"({"_id": 1})", R"({"a": 1, "y": "$a", "z": "$c"})", R"({"a": 2, "r": {"$add": ["$a", 1]}})",
        R"({"s": {"$concat": ["$b", "-"]}, "_id": 0, "d": 1})", R"({"l": "text", "arr": ["$a", 1], "e": {}})",
        R"({"x": "$d.e", "root": "$$ROOT", "c": -1})", R"({"_id": 0, "n": {"$ifNull": ["$missing", "$$REMOVE"]}})",
        R"({"b": 1, "a": {"$literal": 1}})"}) {
    Projection proj(D(desc), nullptr, nullptr, Projection::Kind::Aggregate);
    Docs want;
    for (auto& d : in) want.push_back(proj.apply(d));
    EXPECT_EQ(J(run(std::string(R"([{"$project": )") + desc + "}]", in)), J(want)) << desc;
  }
}

TEST(Pipeline, LargeInputsFailOnTheFirstBadDocument) {
  // Two bad documents far apart: the error is the one of the earlier, as in a plain run.
  Docs in = many_ticks(40000);
  in[15000].set("lp", core::Value("early"));
  in[35000].set("lp", core::Value(core::Array{}));
  for (const char* pipeline :
       {R"([{"$project": {"x": {"$toDouble": "$lp"}}}])", R"([{"$addFields": {"x": {"$toDouble": "$lp"}}}])",
        R"([{"$group": {"_id": {"$toDouble": "$lp"}}}])",
        R"([{"$match": {"$expr": {"$gt": [{"$toDouble": "$lp"}, 0]}}}])"}) {
    try {
      run(pipeline, in);
      ADD_FAILURE() << pipeline;
    } catch (const Error& e) {
      EXPECT_EQ(e.code, codes::ConversionFailure) << pipeline;
      EXPECT_NE(std::string(e.what()).find("early"), std::string::npos) << pipeline << ": " << e.what();
    }
  }
}

// Long arrays are unwound on helper threads: every element once, in document and array order,
// each output a copy of its own document (kept or dropped as the options say).
TEST(Pipeline, UnwindsLongArraysInOrder) {
  Docs in;
  for (int k = 0; k < 4; ++k) {
    core::Document d;
    d.append("_id", core::Value(k));
    core::Array a;
    for (int i = 0; i < (k == 2 ? 0 : 20000); ++i) a.push_back(core::Value(k * 100000 + i));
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
    ASSERT_EQ(out.size(), 40000u + (preserve ? 2 : 0));
    size_t j = 0;
    for (int k = 0; k < 4; ++k) {
      if (k >= 2) {
        if (!preserve) continue;
        EXPECT_EQ(J(Docs{out[j]}), J(docs(k == 2 ? R"([{"_id": 2, "tag": "document number 2", "i": null}])"
                                                 : R"([{"_id": 3, "tag": "document number 3", "i": null}])")));
        ++j;
        continue;
      }
      for (int i = 0; i < 20000; ++i, ++j) {
        ASSERT_EQ(out[j].get("a")->as_int32(), k * 100000 + i) << j;
        ASSERT_EQ(out[j].get("i")->as_int64(), i) << j;
        ASSERT_EQ(out[j].get("tag")->as_string(), "document number " + std::to_string(k)) << j;
      }
    }
  }
}

// Two instants give a pipeline the same clock key only where nothing it can compute differs
// between them.
TEST(ClockReads, KeysAgreeOnlyWhereTheClockReadsAgree) {
  constexpr int64_t kAt = 1798432200000;            // 2026-12-28T04:30:00Z, 10:00 in India
  constexpr int64_t kIndiaNextDay = 1798482660000;  // 18:31Z the same UTC day, 00:01 in India
  constexpr int64_t kNewYear = 1798761600000;       // 2027-01-01T00:00:00Z
  struct Row {
    const char* pipeline;
    int64_t other;
    bool same;
  };
  const Row rows[] = {
      {R"([{"$addFields":{"d":{"$dateToString":{"format":"%Y-%m-%d","date":"$$NOW","timezone":"Asia/Kolkata"}}}}])",
       kAt + 3600000, true},
      {R"([{"$addFields":{"d":{"$dateToString":{"format":"%Y-%m-%d","date":"$$NOW","timezone":"Asia/Kolkata"}}}}])",
       kIndiaNextDay, false},
      {R"([{"$addFields":{"d":{"$dateToString":{"format":"%Y.%m.%d","date":"$$NOW"}}}}])", kIndiaNextDay, true},
      {R"([{"$addFields":{"t":{"$dateToString":{"format":"%H:%M:%S","date":"$$NOW"}}}}])", kAt + 999, true},
      {R"([{"$addFields":{"t":{"$dateToString":{"format":"%H:%M:%S","date":"$$NOW"}}}}])", kAt + 1000, false},
      // Mixed with a field, the instant itself is the key.
      {R"([{"$addFields":{"age":{"$subtract":["$$NOW","$t"]}}}])", kAt + 1, false},
      // $getField reads the document without naming a path.
      {R"([{"$addFields":{"y":{"$add":[{"$getField":"n"},{"$year":"$$NOW"}]}}}])", kAt + 3600000, true},
      {R"([{"$addFields":{"y":{"$add":[{"$getField":"n"},{"$year":"$$NOW"}]}}}])", kNewYear, false},
      // An accumulator is no expression of its own: its argument is.
      {R"([{"$group":{"_id":null,"m":{"$first":{"$month":"$$NOW"}}}}])", kIndiaNextDay, true},
      {R"([{"$group":{"_id":null,"m":{"$first":{"$month":"$$NOW"}}}}])", kNewYear, false},
      {R"([{"$lookup":{"from":"x","let":{"v":"$a"},"pipeline":[{"$match":{"$expr":{"$and":[{"$eq":["$f","$$v"]},
          {"$gte":["$d",{"$dateTrunc":{"date":"$$NOW","unit":"day","timezone":"Asia/Kolkata"}}]}]}}}],"as":"j"}}])",
       kAt + 3600000, true},
      {R"([{"$lookup":{"from":"x","let":{"v":"$a"},"pipeline":[{"$match":{"$expr":{"$and":[{"$eq":["$f","$$v"]},
          {"$gte":["$d",{"$dateTrunc":{"date":"$$NOW","unit":"day","timezone":"Asia/Kolkata"}}]}]}}}],"as":"j"}}])",
       kIndiaNextDay, false},
      {R"([{"$match":{"a":1}},{"$sort":{"b":1}}])", kNewYear, true},
  };
  for (const auto& r : rows) {
    ClockReads clock(V(r.pipeline).as_array());
    EXPECT_FALSE(clock.random()) << r.pipeline;
    EvalEnv a, b;
    a.now = core::DateTime{kAt};
    b.now = core::DateTime{r.other};
    ASSERT_TRUE(clock.key(a) && clock.key(b)) << r.pipeline;
    EXPECT_EQ(*clock.key(a) == *clock.key(b), r.same) << r.pipeline << " at " << r.other;
  }
  EXPECT_TRUE(ClockReads(V(R"([{"$addFields":{"r":{"$rand":{}}}}])").as_array()).random());
  EXPECT_TRUE(
      ClockReads(V(R"([{"$lookup":{"from":"x","pipeline":[{"$sample":{"size":1}}],"as":"j"}}])").as_array()).random());
}

TEST(Pipeline, StopsInsideLongStagesAtTheDeadline) {
  // Each pipeline would run for seconds; with the deadline already past it stops with 50 at its
  // first check, inside the stage.
  Docs big = many_ticks(20000);
  Docs one = docs(R"([{"_id": 1}])");
  struct Case {
    const char* pipeline;
    const Docs* input;
  };
  for (
      const Case& c : {
          Case{R"([{"$project": {"r": {"$size": {"$range": [0, 4000000]}}}}])", &one},
          Case{
              R"([{"$project": {"r": {"$size": {"$map": {"input": {"$range": [0, 4000000]}, "in": {"$add": ["$$this", 1]}}}}}}])",
              &one},
          Case{
              R"([{"$project": {"r": {"$reduce": {"input": {"$range": [0, 4000000]}, "initialValue": 0, "in": {"$add": ["$$value", "$$this"]}}}}}])",
              &one},
          Case{R"([{"$group": {"_id": "$v"}}])", &big},
          Case{R"([{"$sort": {"lp": 1, "v": -1}}])", &big},
          Case{R"([{"$addFields": {"x": 1}}])", &big},
          Case{R"([{"$unwind": "$lp"}])", &big},
          Case{R"([{"$facet": {"a": [{"$match": {"v": 1}}]}}])", &big},
      }) {
    Store s;
    EvalEnv env = s.env();
    env.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    Pipeline p(V(c.pipeline).as_array());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_code([&] { p.run(*c.input, env); }), 50) << c.pipeline;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.pipeline;
  }
  // Without a deadline the same engine runs to the end.
  Store s;
  EXPECT_EQ(run(R"([{"$project": {"_id": 0, "r": {"$size": {"$range": [0, 100000]}}}}])", one, &s).size(), 1u);
}

}  // namespace
}  // namespace docstore::query
