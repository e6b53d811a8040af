/*
 * Checks pipelines end to end by parsing JSON stage lists, running them over small or generated
 * documents and comparing the results through J. The trading pipelines come first, then
 * StageTable, whose single test body takes its rows from the instantiations and expects either
 * output documents or an error code. Later tests cover what surrounds the stages: streamed and
 * fetched input, shared collection reads, the output stage, and agreement of large inputs with a
 * directly computed answer. The large cases draw on many_ticks, whose documents carry their own
 * index in v, so order can be checked from the values. ClockReads is tested by comparing keys at
 * two instants, and the deadline test closes the file.
 */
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
#include "docstore/query/pipeline_table.h"
#include "docstore/query/test_util.h"

namespace docstore::query {
namespace {

using namespace testing_util;
using Docs = std::vector<core::Document>;

// The scalping daily profit/loss gate: today's trades of one script, open ones valued at the
// live price, summed, and compared with the profit and loss limits.
std::string gate(double profit, double loss) {
  // The arguments must follow the order of the four %g slots: profit compared, profit tested
  // against 0, then the same pair for loss. A limit of 0 fails its $ne test and so switches that
  // side off. %g keeps six significant digits, so a limit such as 1234567 would reach the pipeline
  // as 1.23457e+06. The buffer has to hold the whole expanded text, since snprintf cuts longer
  // output and the JSON would then not parse.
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

// Only trades 1 and 2 pass the gate's $match. Trade 3 has the previous day's ETime, trade 4 is
// marked deleted and trade 5 has another symbol. Their prices are chosen so that a leak shows:
// trade 3 or 4 would add (500 - 1) * 10 = 4990 to the total.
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

// The join key comes from $toInt while the first LivePrice _id is a $numberLong, so this also
// requires $lookup to match equal numbers of different integer types. Trade 1 is open and takes
// its exit price from the joined document; trade 2 is closed and keeps its own 108.0.
TEST(Pipeline, ProfitLossGate) {
  Store s;
  s.colls["trade.LivePrice"] =
      docs(R"([{"_id": {"$numberLong": "26000"}, "Price": 105.5}, {"_id": 26009, "Price": 1.0}])");
  // (105.5 - 100) * 50 + (110 - 108) * 25 = 325
  auto out = run(gate(300, 0), docs(kTradeReport), &s);
  // 325 >= 300 with a nonzero profit limit makes the first $and true, so new trades are refused.
  // The loss limit of 0 takes no part.
  EXPECT_EQ(J(out), J(docs(R"([{"_id": null, "TotalPnL": 325.0, "allow_new_trade": false}])")));
  // 325 is below 500 and the loss side is off, so both branches of the $or are false and the $cond
  // falls to its else value, true.
  out = run(gate(500, 0), docs(kTradeReport), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"_id": null, "TotalPnL": 325.0, "allow_new_trade": true}])")));
  // A loss limit: the live price fell to 90: (90 - 100) * 50 + 50 = -450
  s.colls["trade.LivePrice"] = docs(R"([{"_id": 26000, "Price": 90.0}])");
  // Here the profit side is off and the loss side decides: -450 <= -1 * 400 holds, so trading is
  // refused. The limit is passed as a positive number and negated inside the pipeline.
  out = run(gate(0, 400), docs(kTradeReport), &s);
  EXPECT_EQ(J(out), J(docs(R"([{"_id": null, "TotalPnL": -450.0, "allow_new_trade": false}])")));
  // No live price for the token: every document is dropped by $unwind, so no result.
  s.colls.clear();
  // A $group with a null _id makes no group out of zero documents, so a reader of the gate gets an
  // empty result here and not a total of 0.
  EXPECT_TRUE(run(gate(300, 0), docs(kTradeReport), &s).empty());
}

// The deleted fifth row is an open trade with EPrice 1 and Quantity 1, so a $match that ignored
// DeleteSignal would change both open figures.
TEST(Pipeline, OpenAndClosedAggregates) {
  const char* rows = R"([
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Open", "EPrice": 100.0, "Quantity": 50},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Open", "EPrice": 103, "Quantity": 25},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Close", "EPrice": 90, "ExitPrice": 95.5, "Quantity": 10},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false, "Trade": "Close", "EPrice": 91, "ExitPrice": 96, "Quantity": 10},
    {"Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": true, "Trade": "Open", "EPrice": 1, "Quantity": 1}
  ])";
  // The average mixes a double and an integer: (100.0 + 103) / 2 = 101.5, while the quantities 50
  // + 25 stay the integer 75.
  auto open = run(
      R"([{"$match": {"Trade": "Open", "Username": "u1", "ScalpType": "Single", "GroupN": "G1", "DeleteSignal": false}},
                      {"$group": {"_id": "$Username", "AEPrice": {"$avg": "$EPrice"}, "AQuantity": {"$sum": "$Quantity"}}}])",
      docs(rows));
  EXPECT_EQ(J(open), J(docs(R"([{"_id": "u1", "AEPrice": 101.5, "AQuantity": 75}])")));
  // Averaging the integers 90 and 91 must give 90.5, not a truncated 90. The exit prices give
  // (95.5 + 96) / 2 = 95.75 and the quantities 10 + 10 = 20.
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

// Counting is done by grouping on a constant _id. Three documents match, $skip drops one and the
// remaining two are within the limit, so n is 2. A count of zero shows as no document at all,
// which the second check fixes.
TEST(Pipeline, CountDocumentsShape) {
  const char* p = R"([{"$match": {"a": 1}}, {"$skip": 1}, {"$limit": 5}, {"$group": {"_id": 1, "n": {"$sum": 1}}}])";
  EXPECT_EQ(J(run(p, docs(R"([{"a": 1}, {"a": 1}, {"a": 2}, {"a": 1}])"))), J(docs(R"([{"_id": 1, "n": 2}])")));
  EXPECT_TRUE(run(p, docs("[]")).empty());
}

// F holds k as null, absent, a scalar and an array, the shapes that a join on k has to tell apart.
// The store is built afresh for each row, so rows cannot affect one another.
TEST_P(StageTable, Runs) {
  const auto& r = GetParam();
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1, "k": null}, {"_id": 2}, {"_id": 3, "k": 1}, {"_id": 4, "k": [1, 2]}])");
  s.colls["trade.G"] = docs(R"([{"_id": 10, "x": "a"}, {"_id": 11, "x": "b"}])");
  if (r.code) {
    // The run helper both parses and runs the pipeline, so one expected code covers errors from
    // either phase. The row's output is not parsed in this branch, which is why failing rows can
    // leave it as an empty string.
    EXPECT_EQ(error_code([&] { run(r.pipeline, docs(r.input), &s); }), r.code);
    return;
  }
  EXPECT_EQ(J(run(r.pipeline, docs(r.input), &s)), J(docs(r.output)));
}

// The failing rows with an empty input array prove that the error comes from parsing, since there
// is no document to fail on: 15958, 40324, 31254 and 168. Codes 17124 and 40228 depend on a value,
// so those rows supply a document whose a is the number 1, neither an array nor an object. $count
// over nothing gives no document, not a zero.
INSTANTIATE_TEST_SUITE_P(
    TrickyCases, StageTable,
    ::testing::Values(StageRow{R"([{"$count": "n"}])", R"([])", R"([])"},
                      StageRow{R"([{"$count": "n"}])", R"([{}, {}])", R"([{"n": 2}])"},
                      StageRow{R"([{"$limit": 0}])", R"([])", "", 15958},
                      StageRow{R"([{"$nope": {}}])", R"([])", "", 40324},
                      StageRow{R"([{"$project": {"a": 1, "b": 0}}])", R"([])", "", 31254},
                      StageRow{R"([{"$addFields": {"x": {"$noSuchOp": 1}}}])", R"([])", "", 168},
                      StageRow{R"([{"$addFields": {"x": {"$size": "$a"}}}])", R"([{"a": 1}])", "", 17124},
                      StageRow{R"([{"$replaceRoot": {"newRoot": "$a"}}])", R"([{"a": 1}])", "", 40228}));

// In the first row y becomes 1 although x is set to 5 in the same stage, because both read the
// incoming document, and d.e joins the existing d.f instead of replacing d. In the $sort with
// $limit 3 row, three documents tie on a = 2 and only i = 1 fits after 0 and 1, so a bounded sort
// must break ties by input order as a full sort does. The $$NOW row relies on the store's fixed
// clock lying between its two dates.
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
        StageRow{R"([{"$match": {"$expr": {"$lt": ["$t", "$$NOW"]}}}])",
                 R"([{"t": {"$date": 0}}, {"t": {"$date": 1809668800000}}])", R"([{"t": {"$date": 0}}])"}));

// The first document fails $gt 1, so the result shows that filtering still happens when documents
// arrive through the sink.
TEST(Pipeline, RunsOverAStreamedSource) {
  Pipeline p(V(R"([{"$match": {"a": {"$gt": 1}}}, {"$project": {"_id": 0, "a": 1}}])").as_array());
  Docs in = docs(R"([{"_id": 1, "a": 1}, {"_id": 2, "a": 2}, {"_id": 3, "a": 3}])");
  EvalEnv env;
  auto out = p.run(
      [&](const Pipeline::Sink& sink) {
        // The source has to honour the sink's return value: false means that no further document
        // is wanted.
        for (auto& d : in)
          if (!sink(d)) break;
      },
      env);
  EXPECT_EQ(J(out), J(docs(R"([{"a": 2}, {"a": 3}])")));
}

// G is reached twice, from the pipeline nested inside the $lookup on F and from $unionWith, yet
// both must share one read, so the total is 2 however many documents come in. The four results are
// the three inputs plus the one document of G.
TEST(Pipeline, EachCollectionReadOncePerRun) {
  Store s;
  s.colls["trade.F"] = docs(R"([{"_id": 1}, {"_id": 2}])");
  s.colls["trade.G"] = docs(R"([{"_id": 10}])");
  int reads = 0;
  EvalEnv env = s.env();
  // The original reader is copied out before env.read is replaced. The wrapper captures by
  // reference, so calling env.read from inside it would call the wrapper itself without end. The
  // reader also points into s, which must outlive the run.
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

// A trailing $out is split off at construction, so run needs no collection reader and returns the
// document that the $match kept. The last check only constructs the pipeline, which shows that a
// misplaced $out is refused before anything runs.
TEST(Pipeline, OutputStageIsHandedToTheServer) {
  Pipeline p(V(R"([{"$match": {"a": 1}}, {"$out": "dest"}])").as_array());
  ASSERT_NE(p.output_stage(), nullptr);
  EXPECT_EQ(core::to_canonical_json(*p.output_stage()), core::to_canonical_json(D(R"({"$out": "dest"})")));
  EXPECT_EQ(J(p.run(docs(R"([{"a": 1}, {"a": 2}])"), EvalEnv{})), J(docs(R"([{"a": 1}])")));
  EXPECT_EQ(error_code([] { Pipeline bad(V(R"([{"$out": "x"}, {"$match": {}}])").as_array()); }), 2);
}

// The expected list is compared as a vector, so the order of appearance counts as well as the
// names. Z sits in a $lookup inside a $facet branch, so the search has to descend into nested
// pipelines.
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
  // For the sizes used here, 7919 shares no factor with n, so (i * 7919) % n takes each value from
  // 0 to n - 1 once and no two ticks share a time. Neighbouring documents usually lie about 33
  // minutes apart. With n = 60000 the ticks, 250 ms apart once sorted, fill 250 whole minutes of
  // 240 ticks.
  for (size_t i = 0; i < n; ++i) {
    core::Document d;
    // Out of time order in places, and a missing price now and then.
    int64_t ms = 1743067200000 + static_cast<int64_t>((i * 7919) % n) * 250;
    d.append("timestamp", core::DateTime{ms});
    // Indexes 0, 13, 26 and so on get no lp field at all, not a null. The others cycle through 400
    // prices, so 401 gives "22501.25". A fraction of .25 is exact in binary, which lets the tests
    // compare converted prices for equality.
    if (i % 13) d.append("lp", std::to_string(22500 + static_cast<int>(i % 400)) + ".25");
    // v equals the document's position in the input, so a $first over v names the document that
    // opened a group.
    d.append("v", static_cast<int32_t>(i));
    out.push_back(std::move(d));
  }
  return out;
}

TEST(Pipeline, LargeInputsKeepOrderAndValues) {
  Docs in = many_ticks(60000);
  // Expected, computed directly: groups of the minute in order of first appearance.
  std::vector<std::string> order;
  // One minute as the pipeline should report it: v of the document that opened it, the number of
  // its ticks, and the prices present in input order.
  struct Group {
    int32_t first;
    int32_t n = 0;
    std::vector<std::string> prices;
  };
  std::map<std::string, Group> groups;
  for (auto& d : in) {
    int64_t ms = d.get("timestamp")->as_datetime().ms;
    time_t t = static_cast<time_t>(ms / 1000);
    // The UTC breakdown has to agree with $dateToString, which is given no timezone in the
    // pipeline below. A local-time conversion would build different keys on a machine set to
    // another zone.
    struct tm tm;
    gmtime_r(&t, &tm);
    char key[32];
    std::strftime(key, sizeof key, "%Y-%m-%d %H:%M", &tm);
    // try_emplace leaves an existing entry alone, so first keeps the v of the earliest document of
    // the minute. The count starts at 0 because the increment below also runs for the document
    // that created the entry.
    auto [it, fresh] = groups.try_emplace(key, Group{d.get("v")->as_int32(), 0, {}});
    if (fresh) order.push_back(key);
    ++it->second.n;
    // A tick without a price counts in n but adds nothing to prices, just as $push skips a missing
    // field. The two sizes can therefore differ.
    if (auto* lp = d.get("lp")) it->second.prices.push_back(lp->as_string());
  }
  // The $match accepts every generated document, since v starts at 0. It is there so that the run
  // begins with a filter, followed by a computed field and a group, without changing the expected
  // answer.
  auto out = run(R"([
    {"$match": {"v": {"$gte": 0}}},
    {"$addFields": {"minute": {"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": "$timestamp"}}}},
    {"$group": {"_id": "$minute", "first": {"$first": "$v"}, "n": {"$sum": 1}, "lp": {"$push": "$lp"}}},
    {"$project": {"first": 1, "n": 1, "lp": 1,
                  "high": {"$max": {"$map": {"input": "$lp", "as": "p", "in": {"$toDouble": "$$p"}}}}}}
  ])",
                 in);
  // The size is asserted first because the loop indexes out by the positions of order.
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
    // A minute without prices has no maximum to read as a double, so only the other minutes are
    // compared.
    if (!prices.empty()) {
      EXPECT_EQ(out[g].get("high")->as_double(), high);
    }
  }
  // Sorting the same input by time: stable, and a sorted input stays as it is.
  auto sorted = run(R"([{"$sort": {"timestamp": 1}}])", in);
  ASSERT_EQ(sorted.size(), in.size());
  for (size_t i = 1; i < sorted.size(); ++i)
    ASSERT_LE(sorted[i - 1].get("timestamp")->as_datetime().ms, sorted[i].get("timestamp")->as_datetime().ms);
  // Times are distinct here, so a second sort of sorted data must return the identical sequence.
  auto again = run(R"([{"$sort": {"timestamp": 1}}])", sorted);
  EXPECT_EQ(J(again), J(sorted));
  // Grouped in time order (runs of equal keys) with an accumulator that needs one pass.
  auto by_minute = run(R"([{"$group": {"_id": {"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": "$timestamp"}},
                                       "n": {"$sum": 1}, "v": {"$sum": "$v"}}}])",
                       sorted);
  ASSERT_EQ(by_minute.size(), groups.size());
  // Groups come out in order of first appearance, and with time-ordered input that means ascending
  // minutes. Comparing the keys as strings is enough because the format is zero-padded and runs
  // from year down to minute.
  for (size_t g = 1; g < by_minute.size(); ++g)
    EXPECT_LT(by_minute[g - 1].get("_id")->as_string(), by_minute[g].get("_id")->as_string());
  for (auto& r : by_minute) EXPECT_EQ(r.get("n")->as_int32(), groups[r.get("_id")->as_string()].n);
}

TEST(Pipeline, RunsOverFetchedDocuments) {
  // Documents built on request (from any thread) give what the same documents in a vector give,
  // whatever the first stage; with head_applied the caller has done the leading $match.
  Docs in = many_ticks(30000);
  // The four pipelines start differently, with a filter, a projection, a computed field and no
  // stage at all, so fetching is tried with and without first-stage work to do per document.
  for (const char* pipeline :
       {R"([{"$match": {"lp": {"$exists": true}}}, {"$group": {"_id": "$lp", "n": {"$sum": 1}}}])",
        R"([{"$project": {"_id": "$timestamp", "lp": 1}}, {"$sort": {"_id": -1}}, {"$limit": 5}])",
        R"([{"$addFields": {"w": {"$toDouble": "$lp"}}}, {"$sort": {"w": 1, "v": 1}}, {"$limit": 3}])", R"([])"}) {
    Pipeline p(V(pipeline).as_array());
    EvalEnv env;
    auto want = p.run(in, env);
    // The fetch callback may run on several threads at once. It only reads the shared vector and
    // returns its own copy, so it needs no lock.
    auto got = p.run(
        in.size(), [&](size_t i) { return in[i]; }, env);
    EXPECT_EQ(J(got), J(want)) << pipeline;
  }
  Pipeline p(V(R"([{"$match": {"v": {"$lt": 10}}}, {"$project": {"_id": 0, "v": 1}}])").as_array());
  EvalEnv env;
  // Because v equals the index, the first ten documents are exactly those with v below 10, which
  // is what the leading $match keeps. That makes it correct to pass true for head_applied below.
  Docs picked(in.begin(), in.begin() + 10);
  // The run over ten preselected documents must equal the run that filters all 30000 itself.
  EXPECT_EQ(J(p.run(
                picked.size(), [&](size_t i) { return picked[i]; }, env, true)),
            J(p.run(in, env)));
}

// The inputs vary what an in-place edit could get wrong: _id placed after another field, absent,
// or present twice, and documents that have few or none of the named fields.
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
  // Several descriptions read a field they do not keep. With {"_id": "$a", "b": 1}, the document
  // {"a": 3, "b": "z"} must give _id 3, so a has to be read before it is dropped; $$ROOT likewise
  // needs the document as it came in. The numbers 1.0, 2 and -1 and the value true mean inclusion,
  // whereas {"$literal": 1} is a computed value.
  for (const char* desc :
       {R"({"a": 1})", R"({"b": 1, "a": true})", R"({"_id": 0, "a": 1, "c": 1})", R"({"_id": 1, "b": 1})",
        R"({"_id": "$a", "b": 1})", R"({"x": "$b", "a": 1})", R"({"x": "$missing", "_id": 0})", R"({"a": 1.0, "d": 1})",
        R"({"_id": 1})", R"({"a": 1, "y": "$a", "z": "$c"})", R"({"a": 2, "r": {"$add": ["$a", 1]}})",
        R"({"s": {"$concat": ["$b", "-"]}, "_id": 0, "d": 1})", R"({"l": "text", "arr": ["$a", 1], "e": {}})",
        R"({"x": "$d.e", "root": "$$ROOT", "c": -1})", R"({"_id": 0, "n": {"$ifNull": ["$missing", "$$REMOVE"]}})",
        R"({"b": 1, "a": {"$literal": 1}})"}) {
    // Projection is applied directly to each document here, giving the reference result without
    // going through the $project stage.
    Projection proj(D(desc), nullptr, nullptr, Projection::Kind::Aggregate);
    Docs want;
    for (auto& d : in) want.push_back(proj.apply(d));
    EXPECT_EQ(J(run(std::string(R"([{"$project": )") + desc + "}]", in)), J(want)) << desc;
  }
}

// When chunks run in parallel, the one holding document 35000 may fail before the one holding
// 15000, so the stage has to pick the error by input position and not by time. Documents without
// lp, the first one included, must not count as failures.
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
      // The code says only that a conversion failed. The text "early" in the message is what
      // identifies document 15000 as the source.
      EXPECT_EQ(e.code, codes::ConversionFailure) << pipeline;
      EXPECT_NE(std::string(e.what()).find("early"), std::string::npos) << pipeline << ": " << e.what();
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
  // Each row compares the key at kAt with the key at other. One hour later it is 11:00 on the same
  // Indian day, so a date key agrees; at kIndiaNextDay the Indian date has moved on while the UTC
  // date has not, so the timezone decides. kAt falls on a whole second, so adding 999 ms keeps the
  // %H:%M:%S text and adding 1000 changes it. In the $lookup rows the clock expression lies beside
  // a $$v comparison but does not use v, so it can still be keyed by day. The last row names no
  // clock and agrees everywhere.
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
    // key returns nullopt when an expression cannot be evaluated, so both keys are asserted before
    // they are dereferenced below.
    ASSERT_TRUE(clock.key(a) && clock.key(b)) << r.pipeline;
    EXPECT_EQ(*clock.key(a) == *clock.key(b), r.same) << r.pipeline << " at " << r.other;
  }
  EXPECT_TRUE(ClockReads(V(R"([{"$addFields":{"r":{"$rand":{}}}}])").as_array()).random());
  // The random stage is inside the $lookup's own pipeline, so the scan for randomness must cover
  // nested stages too.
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
  // The cases on one document spend their time inside a single expression, so checks made only
  // between documents would come too late for them. The cases on 20000 documents test the loops of
  // the stages themselves.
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
    // The deadline is set on the steady clock and already lies 1 ms back, so the outcome does not
    // depend on how fast the machine is.
    env.deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
    Pipeline p(V(c.pipeline).as_array());
    auto start = std::chrono::steady_clock::now();
    // The pipeline is built before this check, so code 50 can only come from run. The time limit
    // that follows separates stopping early from finishing the work and reporting afterwards.
    EXPECT_EQ(error_code([&] { p.run(*c.input, env); }), 50) << c.pipeline;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.pipeline;
  }
  // Without a deadline the same engine runs to the end.
  Store s;
  EXPECT_EQ(run(R"([{"$project": {"_id": 0, "r": {"$size": {"$range": [0, 100000]}}}}])", one, &s).size(), 1u);
}

}  // namespace
}  // namespace docstore::query
