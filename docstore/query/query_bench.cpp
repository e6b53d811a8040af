// Scan figures of the query engine alone (no server): a 5-field equality count and the
// profit/loss gate aggregation over 10^5 trade-report documents.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "docstore/query/matcher.h"
#include "docstore/query/pipeline.h"

namespace {

using core::Document;
using core::Value;
using namespace docstore::query;

// Builds the same n documents on every call, as each varying field depends only on i modulo a
// small number. The counts can therefore be worked out: Username is u1 when i is a multiple of 4,
// while Single, G1, NIFTY and a false DeleteSignal need i not divisible by 3, 5, 7 and 11 in turn.
std::vector<Document> trade_report(size_t n) {
  std::vector<Document> out;
  out.reserve(n);
  const char* users[] = {"u1", "u2", "u3", "u4"};
  for (size_t i = 0; i < n; ++i) {
    Document d;
    d.append("_id", Value(static_cast<int64_t>(i)));
    d.append("Username", Value(users[i % 4]));
    d.append("ScalpType", Value(i % 3 ? "Single" : "Fixed Target"));
    d.append("GroupN", Value(i % 5 ? "G1" : "G2"));
    d.append("Symbol", Value(i % 7 ? "NIFTY" : "BANKNIFTY"));
    d.append("Token", Value("26000"));
    d.append("DeleteSignal", Value(i % 11 == 0));
    d.append("ETime", Value(std::string(i % 2 ? "2025.03.27 " : "2025.03.26 ") + "09:20:00"));
    d.append("Trade", Value(i % 2 ? "Open" : "Close"));
    d.append("TradeType", Value(i % 3 ? "BUY" : "SELL"));
    d.append("EPrice", Value(100.0 + static_cast<double>(i % 17)));
    d.append("ExitPrice", Value(101.5));
    d.append("Quantity", Value(int32_t{50}));
    d.append("Response", Value("order placed with id 51234"));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace

// Counts the documents that pass all five equalities at once. Documents 4 and 8 count; document 0
// fails because 0 % 3 == 0 makes it Fixed Target, and 12 fails for the same reason. Changing a
// modulus in trade_report changes how early a document is rejected, and with it the time measured.
static void BM_CountFiveFieldEquality(benchmark::State& state) {
  auto docs = trade_report(100000);
  Matcher m(Document{{"Username", Value("u1")},
                     {"ScalpType", Value("Single")},
                     {"GroupN", Value("G1")},
                     {"Symbol", Value("NIFTY")},
                     {"DeleteSignal", Value(false)}});
  // Only the body of this loop is timed, so the documents and the parsed matcher are made before
  // it.
  for (auto _ : state) {
    size_t n = 0;
    for (auto& d : docs) n += m.matches(d);
    // Keeps the count observable; without it the optimizer could drop the scan whose result nobody
    // reads.
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountFiveFieldEquality)->Unit(benchmark::kMillisecond);

// The same on the documents' BSON bytes, as the server holds them.
static void BM_CountFiveFieldEqualityBytes(benchmark::State& state) {
  // The documents are encoded up front, so the cost of to_bson_bytes stays out of the figure. Each
  // string owns the bytes that the loop passes on by pointer and length.
  std::vector<std::string> docs;
  for (auto& d : trade_report(100000)) docs.push_back(core::to_bson_bytes(d));
  Matcher m(Document{{"Username", Value("u1")},
                     {"ScalpType", Value("Single")},
                     {"GroupN", Value("G1")},
                     {"Symbol", Value("NIFTY")},
                     {"DeleteSignal", Value(false)}});
  for (auto _ : state) {
    size_t n = 0;
    for (auto& d : docs) n += m.matches_bson(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CountFiveFieldEqualityBytes)->Unit(benchmark::kMillisecond);

static void BM_ProfitLossGate(benchmark::State& state) {
  auto docs = trade_report(100000);
  Document regex;
  regex.append("$regex", Value("^2025.03.27"));
  Document match{{"Username", Value("u1")},  {"ScalpType", Value("Single")}, {"GroupN", Value("G1")},
                 {"Symbol", Value("NIFTY")}, {"DeleteSignal", Value(false)}, {"ETime", Value(regex)}};
  // Parses any JSON value by wrapping it as the member v of an object and taking that member out
  // again, so the stage texts can be written bare.
  auto J = [](const char* s) { return core::from_json(std::string("{\"v\":") + s + "}").at("v"); };
  core::Array stages{
      Value(Document{{"$match", Value(match)}}),
      J(R"({"$addFields": {"TokenInt": {"$toInt": "26000"}}})"),
      J(R"({"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "LivePriceData"}})"),
      J(R"({"$unwind": "$LivePriceData"})"),
      J(R"({"$addFields": {"CPrice": "$LivePriceData.Price"}})"),
      J(R"({"$addFields": {"ExitPrice": {"$cond": {"if": {"$eq": ["$Trade", "Open"]}, "then": "$CPrice", "else": "$ExitPrice"}}}})"),
      J(R"({"$addFields": {"PnL": {"$cond": {"if": {"$eq": ["$TradeType", "BUY"]}, "then": {"$multiply": [{"$subtract": ["$ExitPrice", "$EPrice"]}, "$Quantity"]}, "else": {"$multiply": [{"$subtract": ["$EPrice", "$ExitPrice"]}, "$Quantity"]}}}}})"),
      J(R"({"$group": {"_id": null, "TotalPnL": {"$sum": "$PnL"}}})"),
      J(R"({"$addFields": {"allow_new_trade": {"$cond": {"if": {"$or": [{"$and": [{"$gte": ["$TotalPnL", 300]}, {"$ne": [300, 0]}]}, {"$and": [{"$lte": ["$TotalPnL", {"$multiply": [-1, 0]}]}, {"$ne": [0, 0]}]}]}, "then": false, "else": true}}}})")};
  // The stages are parsed once here and the pipeline is run again on each iteration, so parsing is
  // not in the figure.
  Pipeline p(stages);
  EvalEnv env;
  std::vector<Document> live;
  for (int32_t i = 0; i < 5000; ++i)
    live.push_back(Document{{"_id", Value(int32_t{25000} + i)}, {"Price", Value(105.5)}});
  // Ignores both names and answers with the same 5000 rows. The lambda returns by value, so a call
  // copies live, and it captures by reference, so live has to outlast the runs.
  env.read = [&](const std::string&, const std::string&) { return live; };
  for (auto _ : state) {
    // The source pushes documents one at a time and stops as soon as the sink returns false, so a
    // pipeline that needs no more input can end the scan early.
    auto out = p.run(
        [&](const Pipeline::Sink& sink) {
          for (auto& d : docs)
            if (!sink(d)) break;
        },
        env);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ProfitLossGate)->Unit(benchmark::kMillisecond);

// A 1-minute candle view read as the pattern engine reads it: the last 100 candles of a day of
// 80,000 ticks.
static void BM_MinuteCandlesLast100(benchmark::State& state) {
  std::vector<Document> ticks;
  // Ticks are 280 ms apart and start on a whole minute, so the first minute holds i = 0 to 214
  // (214 * 280 = 59920). All 80,000 span 22,400 seconds, which makes 374 candles, of which the
  // pipeline keeps 100. The equal _id values do no harm, since the first $project replaces _id
  // with the timestamp.
  for (int64_t i = 0; i < 80000; ++i)
    ticks.push_back(Document{{"_id", Value(core::ObjectId{})},
                             {"timestamp", Value(core::DateTime{1743066900000 + i * 280})},
                             {"tk", Value("26000")},
                             {"lp", Value(100.0 + static_cast<double>(i % 97) / 10)},
                             {"v", Value(static_cast<int64_t>(1000 + i))}});
  auto J = [](const char* s) { return core::from_json(std::string("{\"v\":") + s + "}").at("v"); };
  // The first $sort matters: open, close and volume take the first and last pushed elements, so
  // ticks must reach $group in time order. In the first minute v runs from 1000 to 1214, a volume
  // of 214. The minute text sorts as time does, so descending order with a limit picks the newest
  // 100 candles and the last $sort puts them back in ascending order.
  Pipeline p(J(R"([
    {"$project": {"_id": "$timestamp", "lp": 1, "v": 1}}, {"$sort": {"_id": 1}},
    {"$group": {"_id": {"$dateToString": {"format": "%Y-%m-%d %H:%M", "date": "$_id"}}, "vol": {"$push": "$v"}, "lp_values": {"$push": "$lp"}}},
    {"$project": {"_id": 1, "open": {"$toDouble": {"$arrayElemAt": ["$lp_values", 0]}}, "close": {"$toDouble": {"$arrayElemAt": ["$lp_values", -1]}},
       "high": {"$max": {"$map": {"input": "$lp_values", "as": "p", "in": {"$toDouble": "$$p"}}}},
       "low": {"$min": {"$map": {"input": "$lp_values", "as": "p", "in": {"$toDouble": "$$p"}}}},
       "volume": {"$subtract": [{"$toDouble": {"$arrayElemAt": ["$vol", -1]}}, {"$toDouble": {"$arrayElemAt": ["$vol", 0]}}]}}},
    {"$sort": {"_id": -1}}, {"$limit": 100}, {"$sort": {"_id": 1}}])")
                 .as_array());
  EvalEnv env;
  for (auto _ : state) {
    auto out = p.run(
        [&](const Pipeline::Sink& sink) {
          for (auto& d : ticks)
            if (!sink(d)) break;
        },
        env);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MinuteCandlesLast100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
