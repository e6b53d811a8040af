// demo_market: the sample data and scripted prices of the paper-trading demo.
//   demo_market seed            sample users, broker-free paper scripts (one per target selection,
//                               one per option group, a candlestick and a chart-pattern script with
//                               the candles of their patterns), a charting signal of the day for
//                               the sample user and the NFO contract master
//   demo_market prices          a deterministic price path written to LivePrice every --tick-ms
//                               (for runs without the market-data feed)
//   demo_market watch           prints trade-report rows as they open and close, prices on the
//                               0.05 tick
// Stores come from the same .env as every program (store_links).
#include <CLI/CLI.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "BackendExec/pattern_engine/testing/candles.h"
#include "DataFeed/noren_broker/tick_views.h"
#include "DataFeed/noren_ticks/storage.h"
#include "core/clock/clock.h"
#include "core/csv/csv.h"
#include "core/proc/proc.h"
#include "core/py/py.h"
#include "peers/noren_ws/contracts.h"
#include "utils/store_links.h"

namespace {

struct Sample {
  const char* id;
  const char* selection;
  int32_t token;
  const char* symbol;
  double base;
  const char* position;
};
const Sample kSamples[] = {
    {"6a0000000000000000000001", "Single", 26000, "NIFTY26DECFUT", 24500.0, "Single"},
    {"6a0000000000000000000002", "Fixed Target", 26009, "BANKNIFTY26DECFUT", 52000.0, "Multiple"},
    {"6a0000000000000000000003", "Average Target", 26037, "FINNIFTY26DECFUT", 23500.0, "Multiple"},
    {"6a0000000000000000000004", "Entry Wise Target", 26074, "MIDCPNIFTY26DECFUT", 12500.0, "Multiple"},
    {"6a0000000000000000000005", "Entry Wise SL", 26017, "NIFTYNXT26DECFUT", 68000.0, "Multiple"},
};

// A contract expiry a month ahead of the (possibly faked) clock, so the feed keeps subscribing
// the samples whenever the demo runs.
std::string expiry_day() { return core::clock::iso_day_text(core::clock::add_days(core::clock::india_now(), 30)); }

core::Document script(const Sample& s) {
  return core::Document{
      {"_id", core::ObjectId::from_hex(s.id)},
      {"Token", s.token},
      {"Symbol", s.symbol},
      {"Username", "demo1"},
      {"TType", "BUY"},
      {"TStype", "Points"},
      {"Booking Point", 10.0},
      {"Re-entry Point", 8.0},
      {"Quantity", int32_t{1}},
      {"Trading", true},
      {"Exchange", "NFO"},
      {"TradeExecution", "Paper Trade"},
      {"ExpiryDate", expiry_day()},
      {"Profit", int32_t{0}},
      {"Loss", int32_t{0}},
      {"HoldExit", "Hold"},
      {"Planname", "Demo"},
      {"ExitDay", "Intraday"},
      {"EntryTime", "09:16:00"},
      {"DeleteSignal", false},
      {"ExitTime", "15:15:00"},
      {"Expirytype", "Monthly"},
      {"GroupN", int32_t{1}},
      {"EntryPrice", int32_t{0}},
      {"EntryRange", int32_t{0}},
      {"SEDate", "2027-12-31"},
      {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}},
      {"PositionType", s.position},
      {"Targetselection", s.selection},
      {"FinalTarget", int32_t{0}},
      {"MatchPosition", "No"},
      {"Booking Point2", std::string(s.position) == "Single" ? core::Value(20.0) : core::Value(int32_t{0})},
      {"Booking Point3", int32_t{0}},
      {"Quantity2", int32_t{1}},
      {"Quantity3", int32_t{0}},
      {"StepUp", int32_t{1}},
      {"IncrementType", "Addition"},
      {"Incrementvalue", int32_t{0}},
      {"OrderType", "Market"},
      {"TaskTime", core::clock::now_datetime_text()},
      {"Instrument Symbol", "NIFTY"},
      {"Instrument Type", "FUTIDX"},
      {"MainSymbol", "NIFTY"},
      {"TradeCount", int32_t{50}},
      {"Lot", int32_t{50}},
      {"RolloverTF", false},
      {"RolloverDay", int32_t{1}},
      {"RolloverTime", "15:00:00"},
      {"TargetExit", true},
      {"RepeatationCount", int32_t{4}}};
}

// One paper option script of each group on NIFTY's 2027-01-07 weekly options, two strikes either
// side of the feed's level (24500) at most: inside the feed's ATM window (five strikes either side),
// so the feed keeps every leg's premium current.
struct OptionSample {
  const char* id;
  const char* stg;
  const char* targettype;
};
const OptionSample kOptionSamples[] = {
    {"6a0000000000000000000101", "ShortStraddle", "Leg vice"},
    {"6a0000000000000000000102", "IronCondor", "Leg vice"},
    {"6a0000000000000000000103", "BullCallSpread", "Leg vice"},
    {"6a0000000000000000000104", "LongCollar", "Leg vice"},
    {"6a0000000000000000000105", "ShortShifting", "Leg vice"},
    // Its legs by premium windows: scripts/run gives the NorenWS stand-in premiums of 120 one strike
    // out of the money and 60 two strikes out, so the windows pick 24600/24700 and 24400/24300.
    {"6a0000000000000000000106", "ShortFourLegStretegy", "Premium Addition"},
};

core::Document option_script(const OptionSample& s) {
  const bool four = std::string(s.stg).find("FourLeg") != std::string::npos;
  core::Document d{{"_id", core::ObjectId::from_hex(s.id)},
                   {"Exchange", "NFO"},
                   {"Token", "26000"},
                   {"Symbol", "NIFTY 50"},
                   {"Username", "demo1"},
                   {"Expirytype", "Weekly"},
                   {"Expirydate", "2027-01-07"},
                   {"Targettype", s.targettype},
                   {"strategytype", "Neutral"},
                   {"Target value", int32_t{40}},
                   {"SL value", int32_t{20}},
                   {"Lot Size", int32_t{1}},
                   {"DepthofStrike", int32_t{1}},
                   {"Spread", int32_t{50}},
                   {"Product Type", "Intraday"},
                   {"TradeExecution", "Paper Trade"},
                   {"Entry Time", "09:20:00"},
                   {"Exit Time", "15:10:00"},
                   {"MainSymbol", "NIFTY"},
                   {"Trading", true},
                   {"STG", s.stg},
                   {"Profit", int32_t{0}},
                   {"Loss", int32_t{0}},
                   {"Planname", "Gold"},
                   {"DeleteSignal", false},
                   {"DeepStrike", int32_t{2}},
                   {"StrikeType", four ? "Premium_Range" : "Per_ATM"},
                   {"LowerRange", int32_t{0}},
                   {"HigherRange", int32_t{0}},
                   {"CEDepthLower", int32_t{four ? 100 : 0}},
                   {"CEDepthHigher", int32_t{four ? 140 : 0}},
                   {"PEDepthLower", int32_t{four ? 100 : 0}},
                   {"PEDepthHigher", int32_t{four ? 140 : 0}},
                   {"CEDeepLower", int32_t{four ? 50 : 0}},
                   {"CEDeepHigher", int32_t{four ? 70 : 0}},
                   {"PEDeepLower", int32_t{four ? 50 : 0}},
                   {"PEDeepHigher", int32_t{four ? 70 : 0}},
                   {"GroupN", int32_t{1}},
                   {"SEDate", "2027-12-31"},
                   {"TradeCount", int32_t{3}},
                   {"ExitRuleO", "Cost to Cost"},
                   {"Lot", int32_t{75}},
                   {"TaskTime", "2026.12.20 09:15:00"},
                   {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}}};
  return d;
}

// A paper candlestick and a paper chart-pattern script of the sample user, each on an NSE token of
// its own whose past hours hold the candles of its pattern, written as the feed writes ticks. The
// scripts trade 1-hour bars: the hour the demo starts in is still forming, so the seeded bars are
// the newest complete ones at every minute of it, whenever the services take their first look.
// scripts/run gives both tokens the stand-ins' level kPatternLevel, around which the price swings
// by 0.08 % (2 points) every couple of seconds: above each breakout level (1 point below the
// level) within seconds of the start, and on to the 0.75-point target or stop soon after.
struct PatternSample {
  const char* id;
  const char* token;
  const char* symbol;
  const char* family;
  const char* pattern;
};
const PatternSample kPatternSamples[] = {
    {"6a0000000000000000000201", "2885", "RELIANCE-EQ", "CandlestickPattern", "Hammer"},
    {"6a0000000000000000000202", "1594", "INFY-EQ", "ChartingPattern", "Double_Bottom"},
};
constexpr double kPatternLevel = 2500;

using Bars = std::vector<pattern_engine::testing::Ohlc4>;

// Five falling bars, then a hammer whose high lies 1 point below the level.
Bars hammer_bars() {
  const double l = kPatternLevel;
  Bars bars;
  for (double c : {l + 12, l + 10, l + 8, l + 6, l + 4}) bars.push_back({c + 0.5, c + 0.7, c - 0.2, c});
  bars.push_back({l - 2, l - 1, l - 10, l - 1.5});
  return bars;
}

// The detector's double bottom around 100, scaled to the level: its match ends on a bar whose
// high (the breakout level) lies 1 point below the level.
Bars double_bottom_bars() {
  Bars bars = pattern_engine::testing::double_bottom();
  auto at_level = [](double p) { return core::py::round_to_tick(p * kPatternLevel / 100 - 3.5); };
  for (auto& b : bars) b = {at_level(b.open), at_level(b.high), at_level(b.low), at_level(b.close)};
  return bars;
}

core::Document pattern_script(const PatternSample& s) {
  return core::Document{{"_id", core::ObjectId::from_hex(s.id)},
                        {"Token", s.token},
                        {"Pattern", s.pattern},
                        {"Symbol", s.symbol},
                        {"TType", "BUY"},
                        {"Quantity", int32_t{1}},
                        {"TimeFrame", "1H"},
                        {"Exchange", "NSE"},
                        {"SL value", 0.75},
                        {"Target value", 0.75},
                        {"Username", "demo1"},
                        {"TStype", "Points"},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}},
                        {"Planname", "Demo"},
                        {"TradePattern", s.family},
                        {"Expiry Date", expiry_day()},
                        {"TradeExecution", "Paper Trade"},
                        {"TaskTime", core::clock::now_datetime_text()},
                        {"DeleteSignal", false},
                        {"ExitDay", "Intraday"},
                        {"EntryTime", "09:16:00"},
                        {"ExitTime", "15:15:00"},
                        {"TradeCount", int32_t{5}},
                        {"SEDate", "2027-12-31"},
                        {"Trading", true},
                        {"Trend", "Up"},
                        {"Lot", int32_t{10}}};
}

// The token's tick series afresh (an earlier run's ticks would stand beside these), its candle
// view, and one bar an hour before the current hour: open, high, low and close ticks.
void write_bars(const core::mongo::Database& live, const std::string& token, const Bars& bars) {
  live.collection(token).drop();
  spdlog::logger log("demo_market", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  log.set_level(spdlog::level::warn);
  noren_broker::create_tick_views(
      live, {token},
      {noren_ticks::tick_collection_options(), noren_ticks::timeframe_pipelines(), spdlog::level::debug, {}}, log);
  core::clock::IndiaTime hour = core::clock::india_now();
  hour.minute = hour.second = hour.millisecond = 0;
  const core::clock::TimePoint current = core::clock::from_india(hour);
  std::vector<core::Document> ticks;
  for (size_t i = 0; i < bars.size(); ++i) {
    const auto start = current - std::chrono::hours(bars.size() - i);
    auto tick = [&](int second, double lp) {
      ticks.push_back(core::Document{
          {"tk", token},
          {"timestamp", core::clock::naive_datetime(core::clock::to_india(start + std::chrono::seconds(second)))},
          {"lp", core::py::repr_float(lp)},
          {"v", "1000"}});
    };
    tick(5, bars[i].open);
    tick(15, bars[i].high);
    tick(25, bars[i].low);
    tick(50, bars[i].close);
  }
  live.collection(token).insert_many(ticks);
}

void seed_pattern_scripts(const core::mongo::Database& db) {
  const core::mongo::Database live = store_links::Get_Mongo_Conn_Live();
  for (const auto& s : kPatternSamples) {
    db.collection("PatternScriptDetail")
        .replace_one(core::Document{{"_id", core::ObjectId::from_hex(s.id)}}, pattern_script(s), true);
    // An earlier run's trade of the same bars would keep the pattern from arming again.
    db.collection(std::string(s.token) + s.family + "TradeReport").delete_many(core::Document{{"Dataid", s.id}});
    write_bars(live, s.token, std::string(s.family) == "ChartingPattern" ? double_bottom_bars() : hammer_bars());
    std::cout << "pattern script " << s.pattern << " on " << s.symbol << " (token " << s.token << ")\n";
  }
}

// A charting signal of the day from the admin to the strategy tag the sample user follows: a paper
// buy of one NIFTY future lot, 10 points to the target and 10 to the stop. A signal acts once per
// user, so each seed replaces the day's signal with a fresh one.
void seed_charting_signal(const core::mongo::Database& db) {
  const char* tag = "DemoTrend";
  const char* admin_key = "demo-admin-key";
  db.collection("UserProfile")
      .update_one(core::Document{{"Username", "Admin"}},
                  core::Document{
                      {"$set", core::Document{{"Username", "Admin"}, {"Key", admin_key}, {"AccountStatus", "Active"}}}},
                  true);
  db.collection("AllotplanData")
      .update_one(core::Document{{"Username", "demo1"}, {"Planname", "Demo"}},
                  core::Document{{"$set", core::Document{{"Strategytag", core::Array{tag}},
                                                         {"ChartingSignal", core::Array{"NSE_Future"}}}}},
                  true);
  // Status "Off": paper trades without a broker session.
  db.collection("ChartingPlatformStatus")
      .update_one(core::Document{{"Username", "demo1"}, {"Segment", "NSE_Future"}},
                  core::Document{{"$set", core::Document{{"Strategytag", core::Array{tag}},
                                                         {"AdminStatus", "On"},
                                                         {"Status", "Off"},
                                                         {"RunningTrade", int32_t{5}},
                                                         {"TradeCount", int32_t{20}},
                                                         {"Quantity", int32_t{1}},
                                                         {"Fund", int32_t{50000}},
                                                         {"MaxProfit", int32_t{5000}},
                                                         {"MaxLoss", int32_t{3000}},
                                                         {"ExitDay", "Intraday"}}}},
                  true);
  auto signals = db.collection("ChartingPlatform");
  signals.delete_many(core::Document{{"Uid", "DEMO-TREND"}});
  signals.insert_one(core::Document{{"Key", admin_key},
                                    {"TSymbol", "NIFTY26DECFUT"},
                                    {"Lotsize", int32_t{50}},
                                    {"Exchange", "NFO"},
                                    {"TType", "BUY"},
                                    {"Target", int32_t{10}},
                                    {"Sl", int32_t{10}},
                                    {"Exittime", "15:15:00"},
                                    {"Planname", ""},
                                    {"Token", "26000"},
                                    {"Optiontype", "XX"},
                                    {"Uid", "DEMO-TREND"},
                                    {"StrategyTag", tag},
                                    {"DataSource", "TradingView"},
                                    {"Expirydate", expiry_day()},
                                    {"Trading", true},
                                    {"Date", core::clock::now_day_text()}});
  std::cout << "charting signal BUY NIFTY26DECFUT for strategy tag " << tag << "\n";
}

int seed() {
  auto& db = store_links::Get_Mongo_Conn();
  db.collection("UserProfile")
      .update_one(core::Document{{"Username", "demo1"}},
                  core::Document{{"$set", core::Document{{"Username", "demo1"},
                                                         {"PlanExpiry", "2027-12-31"},
                                                         {"AccountStatus", "Active"},
                                                         {"RenewalEndDate", "2027-12-31"}}}},
                  true);
  // The admin broker account the market-data feed logs in with (the NorenWS stand-in's user).
  db.collection("BrokerCredential")
      .update_one(
          core::Document{{"PanelUser", "Admin"}},
          core::Document{
              {"$set", core::Document{{"PanelUser", "Admin"}, {"username", "ADMIN1"}, {"api_key", "demo-key"}}}},
          true);
  auto scripts = db.collection("NewScalpingScriptDetail");
  for (auto& s : kSamples) {
    scripts.replace_one(core::Document{{"_id", core::ObjectId::from_hex(s.id)}}, script(s), true);
    std::cout << "script " << s.selection << " on " << s.symbol << " (token " << s.token << ")\n";
  }
  // A Golden (reversal) paper script on NIFTY's at-the-money options: three lots, each with a
  // target and a stop of 1 to 2 points, inside the premium's swing (0.08 % of some 3,470, as the
  // stand-ins price those contracts): each position opens at once and leaves lot by lot within
  // seconds, and the next opens on the leg its exit names.
  db.collection("GoldenStretegyScriptDetail")
      .replace_one(
          core::Document{{"Username", "demo1"}, {"STG", "MomentumPicker"}, {"MainSymbol", "NIFTY"}, {"GroupN", "G1"}},
          core::Document{{"Username", "demo1"},
                         {"STG", "MomentumPicker"},
                         {"MainSymbol", "NIFTY"},
                         {"GroupN", "G1"},
                         {"Exchange", "NFO"},
                         {"Token", "26000"},
                         {"Trading", true},
                         {"DeleteSignal", false},
                         {"Entry Time", "09:16:00"},
                         {"Exit Time", "15:15:00"},
                         {"Product Type", "Intraday"},
                         {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}},
                         {"Expirytype", "Weekly"},
                         {"Lot Size1", int32_t{2}},
                         {"Lot Size2", int32_t{1}},
                         {"Lot Size3", int32_t{1}},
                         {"LowerRange", int32_t{80}},
                         {"HigherRange", int32_t{250}},
                         {"StrikeType", "ATM"},
                         {"DepthofStrike", int32_t{0}},
                         {"strategytype", "Point"},
                         {"TradeType", "BUY"},
                         {"Target value", 1.0},
                         {"Target value1", 1.5},
                         {"Target value2", 2.0},
                         {"SL value", 1.0},
                         {"SL value1", 1.5},
                         {"SL value2", 2.0},
                         {"TradeExecution", "Paper Trade"},
                         {"TradeCount", int32_t{10}},
                         {"Profit", int32_t{0}},
                         {"Loss", int32_t{0}},
                         {"SEDate", "2027-12-31"},
                         {"FirstOptiontype", "CE"},
                         {"CallExitTargettype", "PE"},
                         {"CallExitSltype", "PE"},
                         {"PutExitTargettype", "CE"},
                         {"PutExitSltype", "CE"}},
          true);
  std::cout << "Golden script MomentumPicker on NIFTY options\n";
  // The option engine picks its strikes from the broker's NFO contract master, as the stand-ins serve it.
  auto nfo = db.collection("Raroduviru_NFO");
  if (nfo.count_documents({}) == 0) {
    auto csv = core::csv::parse_file(peers::noren_ws::contract_master_csv("NFO"), "NFO.csv");
    nfo.insert_many(core::csv::row_documents(csv));
  }
  auto options = db.collection("OptionScriptDetail");
  for (const auto& s : kOptionSamples) {
    options.replace_one(core::Document{{"_id", core::ObjectId::from_hex(s.id)}}, option_script(s), true);
    std::cout << "option script " << s.stg << " on NIFTY\n";
  }
  seed_pattern_scripts(db);
  seed_charting_signal(db);
  return 0;
}

// A slow swing with a faster ripple: every ladder sees targets and re-entries within minutes.
double price_at(const Sample& s, double t) {
  double p = s.base + 40.0 * std::sin(t / 90.0) + 12.0 * std::sin(t / 11.0 + s.token);
  return core::py::round_to_tick(p);
}

int prices(int tick_ms) {
  core::proc::Shutdown::install();
  auto live = store_links::Get_Mongo_Conn().collection("LivePrice");
  auto start = std::chrono::steady_clock::now();
  while (!core::proc::Shutdown::wait_for(std::chrono::milliseconds(tick_ms))) {
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto bulk = live.bulk(false);
    for (auto& s : kSamples) {
      double p = price_at(s, t);
      bulk.update_one(core::Document{{"_id", s.token}},
                      core::Document{{"$set", core::Document{{"Price", p},
                                                             {"BidPrice", core::py::round_to_tick(p - 0.05)},
                                                             {"AskPrice", core::py::round_to_tick(p + 0.05)}}}},
                      true);
    }
    bulk.execute();
  }
  return 0;
}

int watch() {
  core::proc::Shutdown::install();
  auto& db = store_links::Get_Mongo_Conn();
  std::map<std::string, std::string> seen;  // row identity -> Trade
  while (!core::proc::Shutdown::wait_for(std::chrono::seconds(1))) {
    for (auto& name : db.list_collection_names()) {
      if (name.size() < 11 || name.compare(name.size() - 11, 11, "TradeReport") != 0) continue;
      for (auto& row : db.collection(name).find()) {
        std::string id = core::py::str(row.at("_id"));
        const core::Value* trade = row.get("Trade");
        std::string state = trade ? core::py::str(*trade) : "?";
        if (seen[id] == state) continue;
        seen[id] = state;
        auto f = [&](const char* k) { return row.get(k) ? core::py::str(*row.get(k)) : std::string("-"); };
        // Levels computed as n x 0.05 are stored a last digit off (23524.550000000003).
        auto price = [&](const char* k) {
          const core::Value* v = row.get(k);
          if (!v || !v->is_number()) return f(k);
          char buf[32];
          std::snprintf(buf, sizeof buf, "%.2f", core::py::round_to_tick(v->number()));
          return std::string(buf);
        };
        // Option legs hold their quantity as "LotSize"; Golden rows their levels in force as
        // "FinalTarget" and "FinalSL".
        const char* qty = row.get("Quantity") ? "Quantity" : "LotSize";
        const char* target = row.get("Target") ? "Target" : "FinalTarget";
        const char* sl = row.get("SL") ? "SL" : "FinalSL";
        if (state == "Open")
          std::cout << f("ETime") << "  OPEN   " << name << "  " << f("Symbol") << "  qty " << f(qty) << " at "
                    << price("EPrice") << "  target " << price(target) << "  sl " << price(sl) << std::endl;
        else
          std::cout << f("ExitTime") << "  CLOSE  " << name << "  " << f("Symbol") << "  qty " << f(qty) << " entered "
                    << price("EPrice") << " exited " << price("ExitPrice") << std::endl;
      }
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"paper-trading demo data"};
  app.require_subcommand(1);
  auto* s = app.add_subcommand("seed", "sample users and paper scripts");
  auto* p = app.add_subcommand("prices", "scripted LivePrice path");
  int tick_ms = 500;
  p->add_option("--tick-ms", tick_ms, "milliseconds between price updates");
  auto* w = app.add_subcommand("watch", "print trade reports as they change");
  CLI11_PARSE(app, argc, argv);
  try {
    if (s->parsed()) return seed();
    if (p->parsed()) return prices(tick_ms);
    if (w->parsed()) return watch();
  } catch (const std::exception& e) {
    std::cerr << "demo_market: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
