#pragma once
// The executor's tests: the broker world of the script models' fixtures on this executor's
// databases (its docstore has test commands on, so its clock can be set); a fresh trade database,
// an empty Redis, the India clock at Monday 2026-12-28 09:20 in the test and in the docstore, and
// a Context whose printed lines and error lines the test reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_views/views.h"
#include "BackendExec/script_models/testing/documents.h"
#include "BackendExec/script_models/testing/live_fixture.h"
#include "core/clock/clock.h"

namespace golden_test {

inline const std::string kDb = "golden";

// One per test program (the adapter reaches the store through store_links, so the settings
// point at these servers).
inline script_test::BrokerWorld& world() {
  return script_test::BrokerWorld::get({.trade_db = kDb,
                                        .pattern_db = "golden_pattern",
                                        .live_db = "golden_live",
                                        .store_flags = {"--enable-test-commands", "--sync=never"}});
}

// India 09:20 on Monday 28 December 2026.
inline core::clock::TimePoint at_0920() { return core::clock::from_india(2026, 12, 28, 9, 20, 0); }

class GoldenTest : public script_test::WithBroker<script_test::StoreTest> {
 protected:
  GoldenTest() : WithBroker(at_0920(), world().store().uri(), kDb, world().redis().port()), ctx_(db_, r_) {
    set_server_clock(at_0920());
    broker().add_instrument(1, "35001", "NIFTY24500CE");
    broker().add_instrument(1, "35002", "NIFTY24500PE");
    ctx_.print = [this](const std::string& s) { out_.push_back(s); };
    ctx_.log_error = [this](const std::string& s) { errors_.push_back(s); };
    ctx_.pause = [](std::chrono::milliseconds) { return false; };
  }

  void set_server_clock(core::clock::TimePoint t) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    client_.database("admin").run_command(
        core::Document{{"setClock", core::Value(core::DateTime{ms})}, {"mode", "fixed"}});
  }

  // BS_<user>: a BAJAJ session whose token names the user's order book at the stand-in.
  void session(const std::string& user) { script_test::BrokerWorld::session(r_, user, "tok-" + user, "127.0.0.1"); }
  static void fault(peers::broker_api::Fault kind, int n = 2) {
    peers::broker_api::FaultSpec f;
    f.fault = kind;
    f.count = n;
    f.message = "RMS: margin exceeds";
    f.stall = std::chrono::milliseconds(12000);
    broker().inject(peers::broker_api::Endpoint::Place, f);
  }
  static std::vector<peers::broker_api::RecordedRequest> placements() { return sent("POST /api/orders"); }
  bool printed(const std::string& s) const {
    for (const auto& l : out_)
      if (l == s) return true;
    return false;
  }

  reversal_runner::Context ctx_;
  std::vector<std::string> out_;
  std::vector<std::string> errors_;
};

// A GoldenTradeView row of a live "BUY" script u7/NIFTY/Rev1/G2 with a first CE position due,
// as the executor reads it (the view's fields, hand-made).
inline core::Document view_row() {
  return core::from_json(R"({
    "_id": {"$oid": "65a0c0ffee0000000000a001"}, "Username": "u7", "MainSymbol": "NIFTY", "STG": "MomentumPicker",
    "GroupN": "G2", "Exchange": "NFO", "TradeType": "BUY", "Trading": true, "DeleteSignal": false,
    "TradeExecution": "Paper Trade", "Product Type": "Intraday", "Exit Time": "15:15:00", "TradeCount": 5,
    "Profit": 0, "Loss": 0, "Lot Size1": 1, "Lot Size2": 1, "Lot Size3": 0, "FirstOptiontype": "CE",
    "CallExitTargettype": "PE", "CallExitSltype": "PE", "PutExitTargettype": "CE", "PutExitSltype": "CE",
    "iLT": 0, "iTR": 0, "TotalPnL": 0, "LastStatus": null, "TRColl": "MomentumPicker_TradeReport",
    "CPrice": 24510.5, "MainCEStrike": 24500, "MainPEStrike": 24500, "MainCEToken": 35001, "MainPEToken": 35002,
    "MainCESymbol": "NIFTY24500CE", "MainPESymbol": "NIFTY24500PE", "MainCEPrice": 130.0, "MainPEPrice": 120.5,
    "Quantity1": 50, "Quantity2": 50, "Quantity3": 0,
    "C_ttg1": 143.0, "C_ttg2": 156.0, "C_ttg3": null, "C_tsl1": 123.5, "C_tsl2": 117.0, "C_tsl3": null,
    "P_ttg1": 132.55, "P_ttg2": 144.6, "P_ttg3": null, "P_tsl1": 114.45, "P_tsl2": 108.45, "P_tsl3": null,
    "LTdf": []})");
}

using script_test::with;

}  // namespace golden_test
