// Cost of the scalping dispatcher's daily profit/loss gate, which runs on every tick of every
// trading script: one TradeExecution call on a day's trade report of several hundred rows (in a
// collection that also holds earlier days and other scripts). The day is not a working day of
// the script, so the call is the gate alone. For comparison, the same result computed by a
// pipeline that joins LivePrice per row. Starts its own docstore and redis-server on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

using core::Array;
using core::Document;
using core::Value;
using Clock = std::chrono::steady_clock;

namespace {

// Both figures are in microseconds.
struct Stats {
  double median_us, p99_us;
};
// Takes the samples by value, so the sort reorders its own copy and the caller's order survives.
// At least one sample is required: size() - 1 is unsigned and wraps around on an empty vector.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Nearest rank: q is scaled to the last index, and adding 0.5 before the cast rounds instead of
  // truncating. With 400 samples, q = 0.5 gives 199.5 + 0.5, index 200, and q = 0.99 gives 395.51,
  // index 395. No interpolation is done, so each figure is a time that was really measured.
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.99)};
}

// Pads to two digits, so 7 becomes "07" and dates and times keep a fixed width, which the day
// prefix match in the pipeline relies on.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Builds one trade report row, fully determined by its arguments, so runs with the same options
// load the same data. An open row has an empty ExitTime and a zero ExitPrice, so its result has to
// come from the live price; a closed row carries its own exit, 0.8 above entry.
Document row(const std::string& day, int i, const std::string& user, int group, bool open) {
  // Entry prices cycle through 17 values from 100 to 105.60, which puts them on both sides of the
  // live price of 101.
  double e = 100 + (i % 17) * 0.35;
  // The index spreads the times and sides: i = 75 gives 12:15:16, and every third row is a SELL.
  // Entry hours stay within 9 to 14, before the 15:00:00 exit of closed rows.
  return Document{{"Symbol", "NIFTY26DECFUT"},
                  {"SN", int32_t{i % 5}},
                  {"ETime", day + " " + two(9 + i % 6) + ":" + two(i % 60) + ":" + two(i % 59)},
                  {"EPrice", e},
                  {"ExitTime", open ? "" : day + " 15:00:00"},
                  {"ExitPrice", open ? Value(int32_t{0}) : Value(e + 0.8)},
                  {"MOTrade", int32_t{0}},
                  {"TradeType", i % 3 ? "BUY" : "SELL"},
                  {"Quantity", int32_t{50}},
                  {"MOPnL", 0.0},
                  {"MCPnL", 0.0},
                  {"Trade", open ? "Open" : "Close"},
                  {"Target", e + 10},
                  {"SL", e - 5},
                  {"Username", user},
                  {"ScalpType", "Fixed Target"},
                  {"GroupN", int32_t{group}},
                  {"Planname", "Gold"},
                  {"TradeExecution", "Paper Trade"},
                  {"DeleteSignal", false},
                  {"Token", "26000"},
                  {"Dataid", "x"}};
}

// The gate as a per-row join of the live price.
Array joined_pipeline() {
  auto cond = [](Value iff, Value then, Value els) {
    return Value(Document{{"$cond", Document{{"if", iff}, {"then", then}, {"else", els}}}});
  };
  auto op = [](const char* o, Value a, Value b) { return Value(Document{{o, Array{a, b}}}); };
  // Token is text in the rows while LivePrice is keyed by an integer _id, hence the $toInt before
  // the $lookup. $unwind turns the joined array into one document and would drop every row if the
  // price were missing. Open rows then take the live price as their exit. Row 10, an open BUY at
  // 103.5, gives (101 - 103.5) * 50 = -125; a closed BUY gives 0.8 * 50 = 40 and a closed SELL
  // -40. The null _id sums all rows into a single total.
  return Array{
      Value(Document{{"$match", Document{{"Username", "asha"},
                                         {"ScalpType", "Fixed Target"},
                                         {"GroupN", int32_t{1}},
                                         {"Symbol", "NIFTY26DECFUT"},
                                         {"DeleteSignal", false},
                                         {"ETime", Document{{"$regex", "^2026.12.28"}}}}}}),
      Value(Document{{"$addFields", Document{{"TokenInt", Document{{"$toInt", "26000"}}}}}}),
      Value(Document{
          {"$lookup",
           Document{
               {"from", "LivePrice"}, {"localField", "TokenInt"}, {"foreignField", "_id"}, {"as", "LivePriceData"}}}}),
      Value(Document{{"$unwind", "$LivePriceData"}}),
      Value(Document{{"$addFields", Document{{"CPrice", "$LivePriceData.Price"}}}}),
      Value(Document{{"$addFields", Document{{"ExitPrice", cond(op("$eq", Value("$Trade"), Value("Open")),
                                                                Value("$CPrice"), Value("$ExitPrice"))}}}}),
      Value(Document{
          {"$addFields", Document{{"PnL", cond(op("$eq", Value("$TradeType"), Value("BUY")),
                                               op("$multiply", op("$subtract", Value("$ExitPrice"), Value("$EPrice")),
                                                  Value("$Quantity")),
                                               op("$multiply", op("$subtract", Value("$EPrice"), Value("$ExitPrice")),
                                                  Value("$Quantity")))}}}}),
      Value(Document{{"$group", Document{{"_id", Value()}, {"TotalPnL", Document{{"$sum", "$PnL"}}}}}}),
  };
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Daily profit/loss gate of the scalping dispatcher"};
  int rows_today = 600, rows_other = 3000, calls = 400;
  app.add_option("--rows", rows_today, "trade report rows of the script today");
  app.add_option("--other-rows", rows_other, "rows of earlier days and other scripts in the same collection");
  app.add_option("--calls", calls, "timed dispatcher calls");
  CLI11_PARSE(app, argc, argv);

  // The servers are declared before the client and the pool, so they are destroyed after them and
  // outlive the connections.
  testing_support::DocstoreServer store;
  testing_support::RedisServer redis;
  core::mongo::Client client(store.uri());
  core::mongo::Database db = client.database("bench_gate");
  core::redis::Pool r("127.0.0.1", redis.port());
  // A Monday, while the script's WorkingDay lists only Sunday. The date must agree with the rows
  // of today and with the date in the pipeline's $match.
  core::clock::ScopedTestClock clock(core::clock::from_india({2026, 12, 28, 10, 0, 0, 0, 0}));

  auto report = db.collection("Fixed Target_BUYTradeReport");
  std::vector<Document> docs;
  // Every tenth row is open, 60 of the default 600.
  for (int i = 0; i < rows_today; ++i) docs.push_back(row("2026.12.28", i, "asha", 1, i % 10 == 0));
  // Odd rows share the script's user and group but fall on 1 to 27 December, so only the date
  // excludes them; even rows are from today but belong to another user. Neither kind enters the
  // sum, yet both enlarge the collection.
  for (int i = 0; i < rows_other; ++i)
    docs.push_back(i % 2 ? row("2026.12." + two(1 + i % 27), i, "asha", 1, false)
                         : row("2026.12.28", i, "ravi", 1 + i % 3, false));
  report.insert_many(docs);
  // The same three prices are passed to TradeExecution below, so the call and the join value open
  // rows alike.
  db.collection("LivePrice")
      .insert_one(Document{{"_id", int32_t{26000}}, {"Price", 101.0}, {"BidPrice", 100.95}, {"AskPrice", 101.05}});
  db.collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});

  // Username, Symbol, GroupN and Targetselection agree with today's rows. The Profit and Loss
  // limits are far out of reach: a row contributes at most 230 either way, so 600 rows stay under
  // 138,000.
  Document sdata{{"_id", "65a0c0ffee00000000000001"},
                 {"Token", int32_t{26000}},
                 {"Symbol", "NIFTY26DECFUT"},
                 {"Username", "asha"},
                 {"TType", "BUY"},
                 {"TStype", "Points"},
                 {"Booking Point", 10.0},
                 {"Re-entry Point", 5.0},
                 {"Quantity", int32_t{1}},
                 {"Trading", true},
                 {"Exchange", "NFO"},
                 {"TradeExecution", "Paper Trade"},
                 {"ExpiryDate", "2026-12-31"},
                 {"Profit", int32_t{1000000}},
                 {"Loss", int32_t{1000000}},
                 {"HoldExit", "Hold"},
                 {"Planname", "Gold"},
                 {"ExitDay", "Intraday"},
                 {"EntryTime", "09:20:00"},
                 {"DeleteSignal", false},
                 {"ExitTime", "15:15:00"},
                 {"Expirytype", "Monthly"},
                 {"GroupN", int32_t{1}},
                 {"EntryPrice", int32_t{0}},
                 {"EntryRange", int32_t{0}},
                 {"SEDate", "2027-03-31"},
                 {"WorkingDay", Array{"Sunday"}},
                 {"PositionType", "Multiple"},
                 {"Targetselection", "Fixed Target"},
                 {"FinalTarget", int32_t{0}},
                 {"MatchPosition", "No"},
                 {"Booking Point2", int32_t{0}},
                 {"Booking Point3", int32_t{0}},
                 {"Quantity2", int32_t{0}},
                 {"Quantity3", int32_t{0}},
                 {"StepUp", int32_t{1}},
                 {"IncrementType", "Addition"},
                 {"Incrementvalue", int32_t{0}},
                 {"OrderType", "Market"},
                 {"TaskTime", "2026.12.28 09:15:00"},
                 {"Instrument Symbol", "NIFTY"},
                 {"Instrument Type", "FUTIDX"},
                 {"MainSymbol", "NIFTY"},
                 {"TradeCount", int32_t{5}},
                 {"Lot", int32_t{50}},
                 {"RolloverTF", false},
                 {"RolloverDay", int32_t{1}},
                 {"RolloverTime", "15:00:00"},
                 {"TargetExit", false},
                 {"RepeatationCount", int32_t{5}}};
  scalp_engine::Newscalpclass rec(sdata, db);
  auto live = db.collection("LivePrice");

  // Runs fn 20 times more than asked and keeps exactly the requested number of samples, so --calls
  // must be at least 1.
  auto time_it = [&](auto&& fn) {
    std::vector<double> v;
    for (int i = 0; i < calls + 20; ++i) {
      auto t0 = Clock::now();
      fn();
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (i >= 20) v.push_back(us);  // the first calls warm the store's cursor and caches
    }
    return stats(std::move(v));
  };
  Stats g = time_it([&] {
    // The same record serves every call, so the flag is set again each time and no call starts
    // from what the previous one left in it.
    rec.allow_new_trade = true;
    scalp_engine::TradeExecution(db, r, rec, 101.0, 100.95, 101.05, live);
  });
  // Built once outside the timed function, so the figure covers running the pipeline and not
  // assembling it.
  Array pipeline = joined_pipeline();
  Stats j = time_it([&] { report.aggregate(pipeline); });
  // The floor: the same match with only a count, i.e. the store's scan of the collection.
  Array only{pipeline[0],
             Value(Document{{"$group", Document{{"_id", Value()}, {"n", Document{{"$sum", int32_t{1}}}}}}})};
  // The first stage of the joined pipeline is its $match, so both select the same rows; that stage
  // has to stay first for this comparison to hold.
  Stats f = time_it([&] { report.aggregate(only); });
  // The rate is the inverse of the median for calls made one after another: 500 us would print as
  // 2000 ticks/s.
  std::printf(
      "daily gate, %d rows today in a collection of %d: TradeExecution median %.0f us, p99 %.0f us (%.0f ticks/s)\n",
      rows_today, rows_today + rows_other, g.median_us, g.p99_us, 1e6 / g.median_us);
  std::printf("the same day result by a per-row LivePrice join: median %.0f us, p99 %.0f us\n", j.median_us, j.p99_us);
  std::printf("match and count alone (the store's scan): median %.0f us\n", f.median_us);
  return 0;
}
