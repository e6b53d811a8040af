/*
 * Fills a database with a synthetic trading day for the charting views and adds up the BSON bytes
 * written. The collections are tied together by computed values rather than by lookups: user
 * number, strategy tag, plan and token come from the loop counters through the same small formulas
 * in each block. A change to one formula has to be repeated wherever the same value is built, or
 * the joined rows no longer meet. The data has no random part, so equal arguments give equal
 * documents apart from ids added on insert. Every block sends its rows through insert_counted,
 * which the Golden loader shares.
 */
#include <string>
#include <vector>

#include "bench/view_data/view_data.h"

using core::Array;
using core::Document;
using core::Value;

namespace bench_data {

namespace {

// Settings rows and trades use these two segments. The plan allotments below also list NSE_Future,
// for which no settings row is written.
const char* kSegments[] = {"Cash", "NSE_Option"};

// Pads to two digits, so 7 becomes "07" and 15 stays "15". The callers pass 1 to 27 for days and
// 15 to 54 for minutes, which keeps the date texts at a fixed width and sortable as text.
std::string two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

// The size is computed from the caller's documents, which are const and so cannot show an _id
// added on insert. For a document without one, 17 bytes are added: one type byte, four for the
// name "_id" with its terminator, and twelve for an ObjectId. The insert comes first, so if it
// throws no size is returned.
int64_t insert_counted(const core::mongo::Collection& c, const std::vector<Document>& docs) {
  c.insert_many(docs);
  int64_t bytes = 0;
  for (const auto& d : docs)
    bytes += static_cast<int64_t>(core::to_bson_bytes(d).size()) + (d.contains("_id") ? 0 : 17);
  return bytes;
}

// With trades above zero, users and signals must be at least 1, because both serve as divisors in
// the trade loop.
int64_t load_charting(const core::mongo::Database& db, int signals, int users, int trades) {
  int64_t bytes = 0;
  // User u follows tag u % 20 and signal s carries tag s % 20. With the defaults, 100 users share
  // a tag and 20 signals cover each tag once, which makes 20 x 100 = 2,000 pairs of signal and
  // user.
  const int tags = 20;
  std::vector<Document> docs;
  // The key KADMIN is repeated in every signal below and links the signals to this profile.
  docs.push_back(Document{{"Username", "Admin"},
                          {"Key", "KADMIN"},
                          {"Planname", Array{Value("Live")}},
                          {"AccountStatus", "Active"},
                          {"RenewalEndDate", "2027-03-31"}});
  // User numbers divisible by 3 are on Demo and those divisible by 50 are Inactive. Of 2,000 users
  // that is 667 and 40.
  for (int u = 0; u < users; ++u)
    docs.push_back(Document{{"Username", "user" + std::to_string(u)},
                            {"Key", "K" + std::to_string(u)},
                            {"Planname", Array{Value(u % 3 ? "Gold" : "Demo")}},
                            {"AccountStatus", u % 50 ? "Active" : "Inactive"},
                            {"RenewalEndDate", "2027-03-31"},
                            {"Email", "user" + std::to_string(u) + "@example.com"}});
  bytes += insert_counted(db.collection("UserProfile"), docs);

  docs.clear();
  // The plan and the tag repeat the formulas of the profiles above and the settings below, so user
  // 25 gets Gold and STG5 throughout.
  for (int u = 0; u < users; ++u) {
    std::string tag = "STG" + std::to_string(u % tags);
    docs.push_back(Document{{"Username", "user" + std::to_string(u)},
                            {"Planname", u % 3 ? "Gold" : "Demo"},
                            {"Strategytag", Array{Value(tag)}},
                            {"ChartingSignal", Array{Value("Cash"), Value("NSE_Option"), Value("NSE_Future")}}});
  }
  bytes += insert_counted(db.collection("AllotplanData"), docs);

  docs.clear();
  for (int u = 0; u < users; ++u)
    for (const char* seg : kSegments)
      docs.push_back(Document{{"Username", "user" + std::to_string(u)},
                              {"Strategytag", Array{Value("STG" + std::to_string(u % tags))}},
                              {"Segment", seg},
                              {"AdminStatus", "On"},
                              {"RunningTrade", int32_t{5}},
                              {"TradeCount", int32_t{20}},
                              {"Quantity", int32_t{1}},
                              {"Fund", int32_t{50000}},
                              {"MaxProfit", int32_t{5000}},
                              {"MaxLoss", int32_t{3000}},
                              {"ExitDay", "Intraday"},
                              {"Status", "On"}});
  // The Admin rows carry an empty tag list and higher trade limits than the users' rows.
  for (const char* seg : kSegments)
    docs.push_back(Document{{"Username", "Admin"},
                            {"Strategytag", Array{}},
                            {"Segment", seg},
                            {"AdminStatus", "On"},
                            {"RunningTrade", int32_t{50}},
                            {"TradeCount", int32_t{100}},
                            {"Quantity", int32_t{1}},
                            {"Fund", int32_t{50000}},
                            {"MaxProfit", int32_t{5000}},
                            {"MaxLoss", int32_t{3000}},
                            {"ExitDay", "Intraday"},
                            {"Status", "On"}});
  bytes += insert_counted(db.collection("ChartingPlatformStatus"), docs);

  docs.clear();
  for (int s = 0; s < signals; ++s) {
    // Odd signals are options and even ones are cash shares; symbol, lot size, exchange and option
    // type all follow this one flag so that a row agrees with itself.
    bool option = s % 2;
    docs.push_back(Document{{"Key", "KADMIN"},
                            {"TSymbol", option ? "NIFTY28DEC2624000CE" : "SBIN-EQ"},
                            {"Lotsize", int32_t{option ? 75 : 1}},
                            {"Exchange", option ? "NFO" : "NSE"},
                            {"TType", s % 3 ? "BUY" : "SELL"},
                            {"Target", int32_t{5}},
                            {"Sl", int32_t{3}},
                            {"Exittime", "15:15:00"},
                            {"Planname", ""},
                            {"Token", std::to_string(40000 + s)},
                            {"Optiontype", option ? "CE" : ""},
                            {"Uid", "U" + std::to_string(s)},
                            {"StrategyTag", "STG" + std::to_string(s % tags)},
                            {"DataSource", "TradingView"},
                            {"Expirydate", ""},
                            {"Trading", true},
                            {"Date", "2026.12.28"}});
  }
  bytes += insert_counted(db.collection("ChartingPlatform"), docs);

  docs.clear();
  // One price per signal, under the signal's token. The token is text in ChartingPlatform but an
  // int32 _id here: signal 3 has Token "40003" and the price row 40003 with 103.0. A join has to
  // convert one of them.
  for (int s = 0; s < signals; ++s)
    docs.push_back(
        Document{{"_id", int32_t{40000 + s}}, {"Price", 100.0 + s}, {"BidPrice", 100.0 + s}, {"AskPrice", 100.0 + s}});
  bytes += insert_counted(db.collection("LivePrice"), docs);

  docs.clear();
  // Trades 0, 10, 20 and so on are of the day, and trades 0, 7, 14 and so on are open, so trade 70
  // is both.
  for (int t = 0; t < trades; ++t) {
    bool today = t % 10 == 0;
    bool open = t % 7 == 0;
    // 7919 is prime, so unless users is a multiple of it the trades visit all users before one
    // repeats. With 2,000 users, trades 1 and 2 go to users 1919 and 1838. The product fits an int
    // up to t = 271,181.
    int u = (t * 7919) % users;
    // Earlier days run from 1 to 27 December and so cannot collide with the 28th: t = 5 gives the
    // 6th.
    std::string day = today ? "2026.12.28" : "2026.12." + two(1 + t % 27);
    docs.push_back(Document{{"Username", "user" + std::to_string(u)},
                            {"Segment", kSegments[t % 2]},
                            {"Symbol", "SBIN-EQ"},
                            {"Token", std::to_string(40000 + t % signals)},
                            {"Exchange", "NSE"},
                            {"TradeType", t % 3 ? "BUY" : "SELL"},
                            {"Quantity", int32_t{10}},
                            {"EPrice", 100.0 + t % 13},
                            {"ETime", day + " 09:" + two(15 + t % 40) + ":00"},
                            {"ExitTime", open ? "" : day + " 15:00:00"},
                            {"ExitPrice", open ? Value(int32_t{0}) : Value(101.5)},
                            {"Trade", open ? "Open" : "Close"},
                            {"TradeMode", t % 4 ? "PaperTrade" : "LiveTrade"},
                            {"Target", 0.0},
                            {"SL", 0.0},
                            {"DayExittime", "15:15:00"},
                            {"ManuallyExit", false},
                            {"StrategyTag", "STG" + std::to_string(u % tags)},
                            {"Planname", "Gold"},
                            {"ExitDay", "Intraday"}});
    // Sends the trades in batches of 5,000 to bound the memory held. The default 50,000 trades
    // fill ten batches exactly, which is why the insert after the loop first checks for leftovers.
    if (docs.size() == 5000) {
      bytes += insert_counted(db.collection("ChartingTradeReport"), docs);
      docs.clear();
    }
  }
  if (!docs.empty()) bytes += insert_counted(db.collection("ChartingTradeReport"), docs);
  return bytes;
}

}  // namespace bench_data
