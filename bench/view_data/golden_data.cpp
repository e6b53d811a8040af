/*
 * Builds the documents of one Golden trading day: an option contract master, live prices, strategy
 * scripts and trade reports. A GoldenDay supplies the dates, and everything else follows from loop
 * counters, so the same day gives the same data. Index number s from 0 to 3 ties the parts
 * together: it selects name, price and strike step, the price row 26000 + s, and the index of a
 * script and its trades. Contract tokens come from one running counter, which also numbers the
 * option prices. The whole load goes through insert_counted, whose byte counts are summed and
 * returned.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/view_data/view_data.h"

namespace bench_data {

namespace {

// This array and the two after it are read with the same index, so an entry added or moved in one
// must be added or moved in the others. The loops below also have the count 4 written out.
const char* kIndices[] = {"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY"};
const int kIndexPrice[] = {22524, 48130, 21310, 11205};
const int kIndexStep[] = {50, 100, 50, 25};

}  // namespace

// Days are written with dots and expiries with dashes, as the respective documents store them. The
// earlier days run from the latest back, and load_golden reads ten expiries by position, so a
// shorter list would be read past its end. Here the first eight are a week apart and the last two
// follow at four weeks each.
GoldenDay golden_march_day() {
  return GoldenDay{"2026.03.09",
                   {"2026.03.06", "2026.03.05"},
                   {"2026-03-12", "2026-03-19", "2026-03-26", "2026-04-02", "2026-04-09", "2026-04-16", "2026-04-23",
                    "2026-04-30", "2026-05-28", "2026-06-25"}};
}

// Same shape as the March day, with the expiries running into 2027: nine are a week apart and the
// tenth follows four weeks later.
GoldenDay golden_december_day() {
  return GoldenDay{"2026.12.28",
                   {"2026.12.24", "2026.12.23"},
                   {"2026-12-31", "2027-01-07", "2027-01-14", "2027-01-21", "2027-01-28", "2027-02-04", "2027-02-11",
                    "2027-02-18", "2027-02-25", "2027-03-25"}};
}

int64_t load_golden(const core::mongo::Database& db, int n_scripts, const GoldenDay& day) {
  int64_t bytes = 0;
  const auto& expiry = day.expiries;
  // Contract master: 4 indices x 10 expiries x 150 strikes x CE/PE, then stock options to 100,000.
  std::vector<core::Document> master;
  std::vector<core::Document> prices;
  // One counter numbers all contracts, so no token repeats. The index options take 4 x 10 x 150 x
  // 2 = 12,000 tokens, 100000 to 111999, and the stock options go on to 199999.
  int32_t token = 100000;
  for (int s = 0; s < 4; ++s) {
    // The price row of the index itself; the scripts below name the same number, as text, in their
    // Token.
    prices.push_back(core::Document{{"_id", int32_t{26000 + s}}, {"Price", static_cast<double>(kIndexPrice[s])}});
    // The integer division rounds the price down to a strike, and the ladder starts 75 steps below
    // it. For NIFTY, 22524 / 50 is 450, less 75 is 375, times 50 is 18750. Strike k = 75 is then
    // 22500, and the last one, k = 149, is 26200.
    int base = (kIndexPrice[s] / kIndexStep[s] - 75) * kIndexStep[s];
    for (size_t e = 0; e < 10; ++e)
      for (int k = 0; k < 150; ++k)
        for (const char* o : {"CE", "PE"}) {
          int strike = base + k * kIndexStep[s];
          master.push_back(
              core::Document{{"Symbol", kIndices[s]},
                             {"Expiry Date", expiry[e]},
                             {"Lot Size", "75"},
                             {"Strike Price", std::to_string(strike)},
                             {"Option Type", o},
                             {"Token", std::to_string(token)},
                             {"Trading Symbol", std::string(kIndices[s]) + expiry[e] + std::to_string(strike) + o},
                             {"Instrument Type", "OPTIDX"}});
          // The premium is 300 at the middle strike and falls by 4 per step, equally for CE and
          // PE. At k = 0 it would reach 0, so the floor of 0.05 applies. Premiums within the
          // scripts' range of 100 to 150 lie 38 to 50 strikes from the middle, so changing the
          // slope changes what a range search can find.
          double premium = std::max(0.05, 300.0 - std::abs(k - 75) * 4.0);
          prices.push_back(core::Document{{"_id", token}, {"Price", premium}});
          ++token;
        }
  }
  // The size of master ends this loop, so it adds 88,000 rows after the index options, and more
  // indices or strikes would mean fewer stocks. Strikes rise by 10 every 360 rows: row 720 has
  // strike 120. These contracts get no price rows.
  for (size_t i = 0; master.size() < 100000; ++i)
    master.push_back(core::Document{{"Symbol", "STOCK" + std::to_string(i % 180)},
                                    {"Expiry Date", expiry[i % 3 + 2]},
                                    {"Lot Size", "500"},
                                    {"Strike Price", std::to_string(100 + (i / 360) * 10)},
                                    {"Option Type", (i % 2) ? "CE" : "PE"},
                                    {"Token", std::to_string(token++)},
                                    {"Trading Symbol", "S" + std::to_string(i)},
                                    {"Instrument Type", "OPTSTK"}});
  bytes += insert_counted(db.collection("Raroduviru_NFO"), master);
  bytes += insert_counted(db.collection("LivePrice"), prices);

  // The eligible scripts, 25 per index, a mix of strike and expiry rules.
  std::vector<core::Document> scripts;
  const char* strike_types[] = {"ATM", "Depth_of_Strike", "Premium_Range"};
  const char* expiry_types[] = {"Weekly", "Next Week", "Monthly"};
  // Three counters spread the rules: i % 4 picks the index, i % 3 the expiry rule and (i / 4) % 3
  // the strike rule. Dividing by 4 first gives four neighbouring scripts, one per index, the same
  // strike rule, so each index gets all three in turn. Script 5 is BANKNIFTY, Monthly,
  // Depth_of_Strike.
  for (int i = 0; i < n_scripts; ++i) {
    int s = i % 4;
    scripts.push_back(core::Document{
        {"Username", "user" + std::to_string(i)},
        {"STG", "MomentumPicker"},
        {"MainSymbol", kIndices[s]},
        {"GroupN", int32_t{1}},
        {"Exchange", "NFO"},
        {"Token", std::to_string(26000 + s)},
        {"Trading", true},
        {"DeleteSignal", false},
        {"Entry Time", "09:20:00"},
        {"Exit Time", "15:15:00"},
        {"Product Type", "Intraday"},
        {"WorkingDay", core::Array{core::Value("Monday"), core::Value("Tuesday"), core::Value("Wednesday"),
                                   core::Value("Thursday"), core::Value("Friday")}},
        {"Expirytype", expiry_types[i % 3]},
        {"Lot Size1", int32_t{2}},
        {"Lot Size2", int32_t{1}},
        {"Lot Size3", int32_t{1}},
        {"LowerRange", int32_t{100}},
        {"HigherRange", int32_t{150}},
        {"StrikeType", strike_types[(i / 4) % 3]},
        {"DepthofStrike", int32_t{2}},
        {"strategytype", "Percentage"},
        {"TradeType", "BUY"},
        {"Target value", int32_t{10}},
        {"Target value1", int32_t{20}},
        {"Target value2", int32_t{30}},
        {"SL value", int32_t{5}},
        {"SL value1", int32_t{10}},
        {"SL value2", int32_t{15}},
        {"TradeExecution", "Paper Trade"},
        {"TradeCount", int32_t{5}},
        {"Profit", int32_t{0}},
        {"Loss", int32_t{0}}});
  }
  bytes += insert_counted(db.collection("GoldenStretegyScriptDetail"), scripts);

  // 10,000 trade reports: 9,000 of earlier days, 1,000 of today (10 per script, one still open).
  std::vector<core::Document> trades;
  // Trade i belongs to script i % 100, so the first 1,000 rows give each script ten trades of the
  // day, and the first 100 of them are the open ones. User name and index are derived as for the
  // scripts, which is what matches a trade to its script.
  for (int i = 0; i < 10000; ++i) {
    bool today = i < 1000;
    int script = i % 100;  // trades of scripts beyond n_scripts belong to nobody
    bool open = today && i < 100;
    char etime[48];
    // Odd rows take the later of the two earlier days and even rows the other. Hours run from 9 to
    // 14: row 125 gets 9 + 5 = 14 and minute 5, thus 14:05:00.
    std::snprintf(etime, sizeof etime, "%s %02d:%02d:00", (today ? day.today : day.earlier[i % 2 ? 0 : 1]).c_str(),
                  9 + (i % 6), i % 60);
    trades.push_back(core::Document{{"Username", "user" + std::to_string(script)},
                                    {"Strategy", "MomentumPicker"},
                                    {"MainSymbol", kIndices[script % 4]},
                                    {"GroupN", int32_t{1}},
                                    {"Trade", open ? "Open" : "Close"},
                                    {"DeleteSignal", false},
                                    {"ETime", etime},
                                    {"statusofExit", open ? core::Value() : core::Value("BTarget")},
                                    {"TradeType", "BUY"},
                                    {"Option Type", "CE"},
                                    {"Token", std::to_string(100000 + (i % 3000))},
                                    {"EPrice", 120.0},
                                    {"ExitPrice", open ? 0.0 : 131.0},
                                    {"ExitTime", open ? "" : day.today + " 11:00:00"},
                                    {"LotSize", int32_t{150}},
                                    {"LotSize1", int32_t{150}},
                                    {"LotSize2", int32_t{75}},
                                    {"LotSize3", int32_t{75}},
                                    {"Lot1SOE", nullptr},
                                    {"Lot2SOE", nullptr},
                                    {"Lot3SOE", nullptr},
                                    {"FinalTarget", 132.0},
                                    {"FinalSL", 114.0},
                                    {"Intraday Exit", "15:15:00"}});
  }
  bytes += insert_counted(db.collection("MomentumPicker_TradeReport"), trades);
  return bytes;
}

}  // namespace bench_data
