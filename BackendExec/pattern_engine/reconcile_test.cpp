// The pattern table of the reconciliation harness (script_models/testing/reconcile.h): candlestick
// and chart-pattern scripts, paper and live, one script each, run through the worker pass of their
// family as the loop runs it (the order settle first), under every fault of the harness.
//   candlestick: candles drawn from the seeded price path, every other minute a doji that arms the
//     script at its high and low, so that the path breaks the levels and the tight target and
//     stop exit the trades;
//   chart pattern: every third minute the last fifty minutes are drawn afresh as a double bottom
//     at the price of the moment (a new match, its breakout levels a tick or two off the price),
//     so that a flat script arms again on each and the path fires it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/testing/candles.h"
#include "BackendExec/script_models/testing/reconcile.h"
#include "BackendExec/script_models/testing/reconcile_table.h"

using namespace pattern_engine;
using core::Document;
using core::Value;
using reconcile::Case;
using reconcile::Fault;

namespace {

constexpr const char* kToken = "26000";
constexpr const char* kScript = "65a0c0ffee00000000000051";

// Mode text: "BUY", "SELL", "reversal" (BUY first pattern, SELL second, a reversal script): a
// candlestick script; "chart BUY", "chart SELL": a chart-pattern script.
bool chart_mode(const Case& c) { return c.mode.rfind("chart ", 0) == 0; }
Family family(const Case& c) { return chart_mode(c) ? Family::Chart : Family::Candle; }
const char* trade_pattern(Family f) { return f == Family::Chart ? "ChartingPattern" : "CandlestickPattern"; }

Document script_doc(const Case& c) {
  const bool sell = c.mode == "SELL" || c.mode == "chart SELL";
  Document d{{"_id", core::ObjectId::from_hex(kScript)},
             {"Token", kToken},
             {"Pattern", chart_mode(c) ? "Double_Bottom" : "Doji"},
             {"Symbol", "NIFTY-EQ"},
             {"TType", sell ? "SELL" : "BUY"},
             {"Quantity", int32_t{10}},
             {"TimeFrame", "1M"},
             {"Exchange", "NSE"},
             {"SL value", 0.3},
             {"Target value", 0.3},
             {"Username", "asha"},
             {"TStype", "Points"},
             {"Profit", int32_t{0}},
             {"Loss", int32_t{0}},
             {"WorkingDay", core::Array{"Monday"}},
             {"Planname", "Gold"},
             {"TradePattern", trade_pattern(family(c))},
             {"Expiry Date", "2026-12-31"},
             {"TradeExecution", c.live ? "Live Trade" : "Paper Trade"},
             {"TaskTime", "2026.12.20 09:15:00"},
             {"DeleteSignal", false},
             {"ExitDay", "Intraday"},
             {"EntryTime", "09:20:00"},
             {"ExitTime", "15:00:00"},
             {"TradeCount", int32_t{100}},
             {"SEDate", "2027-03-31"},
             {"Trading", true},
             {"Trend", "Up"},
             {"Lot", int32_t{25}}};
  if (c.mode == "reversal") {
    d.set("Pattern2", "Doji");
    d.set("TType2", "SELL");
    d.set("Reversalexit", true);
  }
  return d;
}

using Bar = pattern_engine::testing::Ohlc4;

class PatternEngine : public reconcile::Engine {
 public:
  // Its candles in a database of their own beside the trade database.
  PatternEngine(Db db, Redis& r) : db_(std::move(db)), live_(db_.client().database("engine_pattern_live")), r_(r) {}

  std::vector<reconcile::Contract> contracts() const override { return {{kToken, 1, "NIFTY-EQ", 100.0}}; }

  void start(const Case& c) override {
    live_.drop();
    bars_.clear();
    family_ = family(c);
    drawn_ = -1;
    db_.collection("PatternScriptDetail").insert_one(script_doc(c));
    r_.set("NSE_Open", "True");
    restart();
  }

  void pass() override {
    if (family_ == Family::Chart) draw_chart();
    else draw_candle();
    worker_pass(family_, db_, live_, r_, records_, db_.collection("LivePrice"), state_);
  }

  // As the launcher starts: the live scripts loaded from the store, a fresh loop state.
  void restart() override {
    records_.clear();
    for (auto& d : db_.collection("PatternScriptDetail").find(Document{{"DeleteSignal", false}})) {
      if (auto* id = d.get("_id"); id && id->is_object_id()) *id = Value(id->as_object_id().hex());
      records_.push_back(std::make_shared<PatternObj>(d, db_));
    }
    state_ = LoopState{};
  }

  std::map<std::string, long long> book() override {
    std::map<std::string, long long> out;
    for (const auto& d : report().find(Document{{"Trade", "Open"}, {"DeleteSignal", false}})) {
      const long long q = d.at("Quantity").integer();
      out[core::py::str(d.at("Token"))] += d.at("TradeType") == Value("SELL") ? -q : q;
    }
    return out;
  }

  std::vector<std::string> counter_mismatches() override {
    std::vector<std::string> out;
    for (const auto& rec : records_) {
      const int64_t open = rec->TRColl.count_documents(open_rows_filter(*rec));
      if (rec->iLT != open)
        out.push_back("iLT " + std::to_string(rec->iLT) + " but " + std::to_string(open) + " open rows");
    }
    return out;
  }

  std::vector<std::string> booking_namespaces() const override { return {db_.name() + "." + report().name()}; }

 private:
  core::mongo::Collection report() const {
    return db_.collection(script_models::pattern_report_name(Value(kToken), Value(trade_pattern(family_))));
  }

  void write_bar(const std::string& id, double open, double high, double low, double close) {
    live_.collection(std::string("1M_") + kToken)
        .update_one(
            Document{{"_id", id}},
            Document{
                {"$set", Document{{"open", open}, {"high", high}, {"low", low}, {"close", close}, {"volume", 1.0}}}},
            true);
  }

  // Every third minute, at its first pass: the fifty minutes before it as the double bottom moved
  // to the live price (its breakout levels 0.1 above and below it).
  void draw_chart() {
    const Minute now = Minute::of(core::clock::now());
    if (now.india().minute % 3 != 0 || drawn_ == now.minutes) return;
    drawn_ = now.minutes;
    const double shift = checkprice(Value(kToken), db_.collection("LivePrice")) - 100.0;
    const std::vector<Bar> rows = pattern_engine::testing::double_bottom();
    for (size_t i = 0; i < rows.size(); ++i) {
      const Minute m = now + (static_cast<int64_t>(i) - static_cast<int64_t>(rows.size()));
      const Bar& b = rows[i];
      write_bar(m.text().substr(0, 16), b.open + shift, b.high + shift, b.low + shift, b.close + shift);
    }
  }

  // The bar of the clock's minute from the live price: even minutes a doji around the first
  // price of the minute, odd ones the path's own open, high, low and close.
  void draw_candle() {
    const auto t = core::clock::india_now();
    const double p = checkprice(Value(kToken), db_.collection("LivePrice"));
    char id[32];
    std::snprintf(id, sizeof id, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour, t.minute);
    auto [at, fresh] = bars_.try_emplace(id, Bar{p, p, p, p});
    Bar& b = at->second;
    if (t.minute % 2 == 0) {
      b.high = b.open + 0.3;
      b.low = b.open - 0.3;
      b.close = b.open;
    } else {
      b.high = std::max(b.high, p);
      b.low = std::min(b.low, p);
      b.close = p;
    }
    write_bar(id, b.open, b.high, b.low, b.close);
  }

  Db db_, live_;
  Redis& r_;
  RecordList records_;
  LoopState state_;
  std::map<std::string, Bar> bars_;
  Family family_ = Family::Candle;
  int64_t drawn_ = -1;  // the minute the chart history was drawn last
};

std::vector<Case> all_cases() { return reconcile::cases({"BUY", "SELL", "reversal", "chart BUY", "chart SELL"}); }

// Runs that once failed, kept so that they keep passing.
const std::vector<reconcile::Regression>& regressions() {
  static const std::vector<reconcile::Regression> r = {
      // An order the broker took whose booking write failed, or whose booking a restart cut off:
      // the row never written (or never closed) and the order sent again on the next breakout.
      {15851, {"BUY", true, Fault::StoreWrite}},
      {7932, {"BUY", true, Fault::Restart}},
      {7932, {"SELL", true, Fault::Restart}},
      {15851, {"SELL", true, Fault::Restart}},
  };
  return r;
}

using Reconcile = reconcile::Table<PatternEngine>;

RECONCILE_TABLE(Reconcile, AllModes, TheBookEqualsTheBrokersPosition, all_cases(), regressions())

}  // namespace
