/*
 * Puts a test in a ready state where one signal can trade: the store is prepared, the market
 * window is open and the signal is marked as trading. A test then varies a row, sends it through
 * the executor and reads back the trades, claims and counts it left. The same template serves
 * paper and live tests, differing only in its base, which supplies the database, the key store and
 * the clock. Because that base is a template parameter, its members must be reached through
 * this->.
 */
#pragma once
// Shared by the executor's tests: the script models' engine test (stores, India clock) and its
// live form against the broker stand-in, with charting rows and trades the tests vary.
#include "BackendExec/script_models/testing/documents.h"
#include "BackendExec/script_models/testing/store_fixture.h"
#include "BackendExec/signal_runner/signal_runner.h"

#ifdef ENGINE_TEST_BROKER
#include "BackendExec/script_models/testing/live_fixture.h"
#endif

namespace signal_test {

using core::Document;
using core::Value;

// The entry row's Chartid is this same id, and claims are keyed by its hex text. A user's second
// entry on it acts only once, so a test wanting another entry gives its row a fresh id.
inline const core::ObjectId kSignal = script_test::kChartSignal;

// The entry row of user "asha" (script_test::charting_entry_row).
inline Document entry_row() { return script_test::charting_entry_row(); }

using script_test::india;
using script_test::with;
using script_test::without;

// Stores and clock for the executor; live tests use LiveTest below.
template <typename Base>
class RunnerFixture : public Base {
 protected:
  // Order matters for tests that close the market: they delete NSE_Open after this has run, and an
  // entry then makes no claim and leaves Trading true.
  RunnerFixture() {
    signal_runner::prepare_store(this->db_);
    this->r_.set("NSE_Open", "1");
    this->coll("ChartingPlatform").insert_one(Document{{"_id", kSignal}, {"Trading", true}});
  }
  // The empty default filter matches every trade. Check the size before indexing, since no match
  // gives an empty vector.
  std::vector<Document> trades(const Document& f = {}) const { return this->coll("ChartingTradeReport").find(f); }
  // Filter unique_key by the signal's hex text, not by its ObjectId.
  std::vector<Document> claims(const Document& f = {}) const {
    return this->coll("processed_charting_signals").find(f);
  }
  int64_t count(const std::string& c, const Document& f = {}) const { return this->coll(c).count_documents(f); }
  // The time is passed as fixed text, so advancing the clock does not move it: a DayExittime of
  // 10:00:00 still enters, 09:59:59 does not. No tally is passed, so tests of rows counting
  // against each other call the executor directly.
  void entry(const Document& row) {
    signal_runner::process_single_signal(this->db_, this->r_, row, "2026.12.28 10:00:00", "10:00:00");
  }
  // An open trade of today, as an entry writes it.
  core::ObjectId open_trade(const std::string& mode = "PaperTrade", int32_t qty = 50,
                            const std::string& user = "asha") {
    // Written straight to the collection, with no claim or trade record, so those counts start at
    // zero. A BUY of 50 from 100.0 closed at 104.0 gives a PnL of 200.
    core::ObjectId id = core::ObjectId::generate();
    this->coll("ChartingTradeReport")
        .insert_one(Document{{"_id", id},
                             {"Symbol", "NIFTY26DECFUT"},
                             {"ETime", "2026.12.28 09:30:00"},
                             {"EPrice", 100.0},
                             {"ExitTime", ""},
                             {"ExitPrice", int32_t{0}},
                             {"TradeType", "BUY"},
                             {"Quantity", qty},
                             {"Exchange", "NFO"},
                             {"Trade", "Open"},
                             {"Target", 110.0},
                             {"SL", 95.0},
                             {"Username", user},
                             {"Stretegy", "ChartingPlatform"},
                             {"PnL", int32_t{0}},
                             {"Segment", "NSE_Future"},
                             {"Token", "26000"},
                             {"DayExittime", "15:00:00"},
                             {"ManuallyExit", false},
                             {"Chartid", kSignal},
                             {"ExitId", ""},
                             {"StrategyTag", "S1"},
                             {"Planname", "Gold"},
                             {"DataSource", "TV"},
                             {"ExitDay", "Intraday"},
                             {"Expirydate", "2026-12-31"},
                             {"TradeMode", mode}});
    return id;
  }
  // A target/stop-loss view row of that trade.
  static Document target_row(const core::ObjectId& id, Value greter = Value("Target")) {
    // The values match open_trade's defaults and do not follow its arguments: 111.0 is past the
    // target of 110.0, and (111 - 100) * 50 gives the PnL of 550.
    return Document{{"_id", id},
                    {"CPrice", 111.0},
                    {"Username", "asha"},
                    {"Symbol", "NIFTY26DECFUT"},
                    {"Greter", greter},
                    {"Quantity", int32_t{50}},
                    {"PnL", 550.0},
                    {"DayExittime", "15:00:00"},
                    {"ManuallyExit", false},
                    {"Exchange", "NFO"},
                    {"Token", "26000"},
                    {"TradeType", "BUY"},
                    {"Segment", "NSE_Future"},
                    {"StrategyTag", "S1"},
                    {"Planname", "Gold"},
                    {"ExitDay", "Intraday"},
                    {"Expirydate", "2026-12-31"}};
  }
  // The day totals paper and live are the caller's and are not derived from the trade below.
  static Document limit_row(const core::ObjectId& id, const std::string& mode, double paper, double live) {
    // The PnL is (90 - 100) * 50 = -500; change price or quantity and it must change too.
    Document e{{"_id", id},           {"Symbol", "NIFTY26DECFUT"}, {"CPrice", 90.0},          {"EPrice", 100.0},
               {"Exchange", "NFO"},   {"Token", "26000"},          {"Quantity", int32_t{50}}, {"TradeType", "BUY"},
               {"StrategyTag", "S1"}, {"Planname", "Gold"},        {"TradeMode", mode},       {"PnL", -500.0}};
    return Document{{"Username", "asha"},
                    {"Segment", "NSE_Future"},
                    {"MaxProfit", int32_t{0}},
                    {"MaxLoss", int32_t{400}},
                    {"PaperPnL", paper},
                    {"LivePnL", live},
                    {"OpenTradePrices", core::Array{Value(e)}},
                    {"OpenTradeSymbols", core::Array{Value("NIFTY26DECFUT")}}};
  }
};

using PaperTest = RunnerFixture<script_test::EngineTest>;
#ifdef ENGINE_TEST_BROKER
using LiveTest = RunnerFixture<script_test::LiveTest<>>;
#endif

}  // namespace signal_test
