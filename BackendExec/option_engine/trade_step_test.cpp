/*
 * Runs option_engine::TradeExecOption one step at a time on a record built from a test document
 * and checks what the step leaves on the record and which operations it asks for. The operations
 * are replaced by a Recorder through ScopedOperations, so entries, exits and continuations show up
 * as text instead of being carried out. The order of preparation matters: store, record, rows,
 * prices and clock come first, then the recorder, then the step. The table tests call reset()
 * before each case so that no rows or prices carry over.
 */
#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/script_models/record_checks.h"
#include "core/py/py.h"

#include <cmath>

namespace {
using namespace option_test;
using option_engine::OptionClass;

class TradeStep : public EngineTest {};

TEST_F(TradeStep, DaysProfitAndLossAgainstTheLimits) {
  // A limit of 0 leaves its side open: a CPnL of 500 against a profit of 0 still allows new
  // trades, and so does -500 against a loss of 0.
  struct Case {
    const char* name;
    std::vector<core::Document> rows;
    std::vector<std::pair<int64_t, double>> prices;
    double profit, loss;
    double cpnl;          // expected afterwards (starts at 7)
    bool allowed;         // allow_new_trade afterwards
    const char* message;  // on standard output, or ""
  };
  // An open leg is valued at its live price and a closed one at its exit price. Sold at 100 and
  // now at 90, 50 units give (100 - 90) * 50 = 500, and the same leg bought gives -500. The closed
  // row gives (120 - 100) * 10 = 200. Reaching a limit exactly already stops new trades.
  const std::vector<Case> cases = {
      {"sell leg gains", {row("41", "SELL", 100, 50)}, {{41, 90}}, 0, 0, 500, true, ""},
      {"buy leg loses", {row("41", "BUY", 100, 50)}, {{41, 90}}, 0, 0, -500, true, ""},
      {"profit at equality",
       {row("41", "SELL", 100, 50)},
       {{41, 90}},
       500,
       0,
       500,
       false,
       "CPnL exceeds MaxProfit. No new trade executed."},
      {"loss at equality",
       {row("41", "BUY", 100, 50)},
       {{41, 90}},
       0,
       500,
       -500,
       false,
       "CPnL is below MaxLoss. No new trade executed."},
      {"both reached: profit first",
       {row("41", "SELL", 100, 50)},
       {{41, 90}},
       100,
       600,
       500,
       false,
       "CPnL exceeds MaxProfit."},
      {"closed row at its exit price",
       {row("41", "BUY", 100, 10, "2026.12.28 09:30:00", 120.0)},
       {},
       0,
       0,
       200,
       true,
       ""},
      {"no row today keeps CPnL", {row("41", "SELL", 100, 50, "2026.12.27 09:30:00")}, {{41, 90}}, 1, 1, 7, true, ""},
      // An open leg of today without a price is not valued at 0: the evaluation waits.
      {"unpriced leg keeps CPnL",
       {row("41", "BUY", 100, 50), row("42", "SELL", 80, 50)},
       {{41, 90}},
       0,
       100,
       7,
       true,
       ""},
      {"zero price keeps CPnL", {row("41", "BUY", 100, 50)}, {{41, 0}}, 0, 100, 7, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = record(option_doc());
    for (const auto& d : c.rows) rec->TRColl.insert_one(d);
    for (auto [t, p] : c.prices) live_price(t, p);
    rec->Profit = core::Value(c.profit);
    rec->Loss = core::Value(c.loss);
    // No case computes 7, so finding it afterwards means the step left CPnL alone, whereas a reset
    // to 0 would be noticed.
    rec->CPnL = 7;
    rec->iLT = 5;  // not flat, so no first trade
    Recorder calls;
    // The recorder is declared before the scope that installs its operations, so it is destroyed
    // after it and the installed operations do not outlive what they write to.
    option_engine::ScopedOperations ops(calls.ops());
    ::testing::internal::CaptureStdout();
    // The fixture's one database fills both database parameters.
    option_engine::TradeExecOption(db_, r_, *rec, 24000, db_);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_DOUBLE_EQ(rec->CPnL, c.cpnl);
    EXPECT_EQ(rec->allow_new_trade, c.allowed);
    // An empty message demands more than silence about the limits: the output must not contain the
    // word CPnL at all.
    if (*c.message) EXPECT_NE(out.find(c.message), std::string::npos) << out;
    else EXPECT_EQ(out.find("CPnL"), std::string::npos) << out;
  }
}

// Pins the clock borders to the second. A first trade is still taken at 15:10:00 and refused at
// 15:10:01, while open legs are exited from 15:10:01 on. At 15:10:00 itself open legs are neither
// continued nor exited.
TEST_F(TradeStep, EntriesExitsAndContinuations) {
  struct Case {
    const char* name;
    int h, m, s;
    bool flat;
    // Runs after the rows, iLT, Quantity and the clock are set, so it can override any of them,
    // including rows already stored.
    std::function<void(OptionClass&)> setup;
    const char* calls;
  };
  auto none = [](OptionClass&) {};
  const std::vector<Case> cases = {
      {"entry at EntryTime", 9, 20, 0, true, none, "first Straddle"},
      {"before EntryTime", 9, 19, 59, true, none, ""},
      {"entry at ExitTime", 15, 10, 0, true, none, "first Straddle"},
      {"no entry after ExitTime", 15, 10, 1, true, none, ""},
      {"carried enters after ExitTime", 15, 20, 0, true, [](OptionClass& o) { o.ProductType = core::Value("CNC"); },
       "first Straddle"},
      {"carried on expiry day", 15, 20, 0, true,
       [](OptionClass& o) {
         // CNC lifts the ExitTime border for entries, but the expiry date equals the clock's day
         // here, and that closes the script to a first trade at 15:20.
         o.ProductType = core::Value("CNC");
         o.Expirydate = core::Value("2026-12-28");
       },
       ""},
      {"trade count reached", 10, 0, 0, true, [](OptionClass& o) { o.Trade = 3; }, ""},
      {"not a working day", 10, 0, 0, true, [](OptionClass& o) { o.WorkingDay = core::Value(core::Array{"Friday"}); },
       ""},
      {"two families open by the first", 10, 0, 0, true, [](OptionClass& o) { o.STG = core::Value("StraddleLadder"); },
       "first Straddle"},
      {"squared off", 10, 0, 0, true, [](OptionClass& o) { o.DeleteSignal = core::Value(true); }, ""},
      {"continuation at EntryTime", 9, 20, 0, false, none, "cont Straddle 41; cont Straddle 42"},
      {"no continuation at ExitTime", 15, 10, 0, false, none, ""},
      {"intraday exit after ExitTime", 15, 10, 1, false, none, "exit 41; exit 42"},
      {"carried kept after ExitTime", 15, 20, 0, false, [](OptionClass& o) { o.ProductType = core::Value("CNC"); }, ""},
      {"carried exit on expiry day", 15, 20, 0, false,
       [](OptionClass& o) {
         // The same pair of settings with legs open: CNC alone keeps them past ExitTime, and the
         // expiry day brings the exit back.
         o.ProductType = core::Value("CNC");
         o.Expirydate = core::Value("2026-12-28");
       },
       "exit 41; exit 42"},
      {"closed to new trades exits", 10, 0, 0, false, [](OptionClass& o) { o.allow_new_trade = false; },
       "exit 41; exit 42"},
      {"not a working day keeps legs", 15, 20, 0, false,
       [](OptionClass& o) { o.WorkingDay = core::Value(core::Array{"Friday"}); }, ""},
      {"two families continue by the first", 10, 0, 0, false,
       [](OptionClass& o) {
         // Record and rows change their STG together, so the stored legs still carry the record's
         // strategy name.
         o.STG = core::Value("StraddleLadder");
         o.TRColl.update_many({}, core::Document{{"$set", core::Document{{"STG", "StraddleLadder"}}}});
       },
       "cont Straddle 41; cont Straddle 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = record(option_doc());
    // Legs 41 and 42 date from the day before, which shows that exits and continuations are not
    // limited to today's rows. Leg 43 carries another Dataid and must not turn up in any expected
    // call, and iLT counts just the script's own two.
    if (!c.flat) {
      rec->TRColl.insert_one(row("41", "SELL", 100, 50, "2026.12.27 09:30:00"));  // an earlier day's leg
      rec->TRColl.insert_one(row("42", "SELL", 80, 50, "2026.12.27 09:30:00"));
      rec->TRColl.insert_one(with(row("43", "SELL", 80, 50), "Dataid", "65a0c0ffee00000000000009"));  // not its row
      rec->iLT = 2;
    }
    rec->Quantity = 150;  // as the expiry choice sets it: 2 lots of 75
    // 28 December 2026 is a Monday, so the cases whose WorkingDay lists Friday alone fall on a day
    // off.
    clock_.set(india(2026, 12, 28, c.h, c.m, c.s));
    c.setup(*rec);
    Recorder calls;
    option_engine::ScopedOperations ops(calls.ops());
    option_engine::TradeExecOption(db_, r_, *rec, 24000, db_);
    EXPECT_EQ(calls.joined(), c.calls);
  }
}

// A leg closed outside the worker: after the exit of every leg the count is the store's, so the
// script is flat again when its rows are.
TEST_F(TradeStep, AnExitOfEveryLegTakesTheOpenCountFromTheStore) {
  // The record starts with a count of 2 although one of its rows already has an exit price. The
  // recorder notes the exit of 41 without closing its row, so the store still holds one open row
  // and iLT must come back as 1.
  auto rec = record(option_doc());
  rec->TRColl.insert_one(row("41", "SELL", 100, 50));
  rec->TRColl.insert_one(row("42", "SELL", 80, 50, "2026.12.28 09:30:00", 85.0));  // closed by hand
  rec->iLT = 2;
  rec->Quantity = 150;
  clock_.set(india(2026, 12, 28, 15, 10, 1));
  Recorder calls;
  option_engine::ScopedOperations ops(calls.ops());
  option_engine::TradeExecOption(db_, r_, *rec, 24000, db_);
  EXPECT_EQ(calls.joined(), "exit 41");
  EXPECT_EQ(rec->iLT, 1);
}

// A refusal is an EntryRefused thrown before the first operation, so there is no half-opened
// family to undo. The two huge values are finite, so a check for NaN and infinity alone would let
// them through.
TEST_F(TradeStep, AFirstTradeNoPriceCouldCloseIsRefusedBeforeAnyLeg) {
  struct Case {
    const char* name;
    std::function<void(OptionClass&)> spoil;
    const char* why;  // "" : the family opens
  };
  const std::vector<Case> cases = {
      // A missing "Target value" or "SL value" is NaN: no target would fill, no stop fire.
      {"missing target", [](OptionClass& o) { o.Targetvalue = std::nan(""); }, "the target is nan"},
      {"missing stop", [](OptionClass& o) { o.SLvalue = std::nan(""); }, "the stop is nan"},
      {"huge target", [](OptionClass& o) { o.Targetvalue = 1e308; }, "the target is 1e+308"},
      {"huge percentage",
       [](OptionClass& o) {
         // Just the start of the message is compared here, because the reported stop need not be
         // the raw setting in this mode.
         o.strategytype = core::Value("Percentage");
         o.SLvalue = 1e306;
       },
       "the stop is"},
      {"no units", [](OptionClass& o) { o.Quantity = 0; }, "the quantity is 0"},
      {"premium below 0", [](OptionClass& o) { o.MainPEPrice = core::Value(-5.0); }, "the entry price is -5.0"},
      // Shifting sets its stops from Target value alone.
      {"shifting without a stop",
       [](OptionClass& o) {
         o.STG = core::Value("ShortShifting");
         o.SLvalue = std::nan("");
       },
       ""},
      {"shifting without a target",
       [](OptionClass& o) {
         o.STG = core::Value("ShortShifting");
         o.Targetvalue = std::nan("");
       },
       "the target is nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    auto rec = record(option_doc());
    // Usable values go in first and spoil runs after them, so each refusal can be traced to the
    // setting that the case changed.
    rec->Quantity = 150;
    rec->MainCEPrice = core::Value(120.0);
    rec->MainPEPrice = core::Value(110.0);
    clock_.set(india(2026, 12, 28, 10, 0, 0));
    c.spoil(*rec);
    Recorder calls;
    option_engine::ScopedOperations ops(calls.ops());
    // An empty reason marks the case that must open, so it runs outside the try block and an
    // exception there fails the test.
    if (!*c.why) {
      option_engine::TradeExecOption(db_, r_, *rec, 24000, db_);
      EXPECT_EQ(calls.joined(), "first ShortShifting");
      continue;
    }
    // ADD_FAILURE covers a step that returns normally. An exception of another type is not caught
    // here and fails the test as well.
    try {
      option_engine::TradeExecOption(db_, r_, *rec, 24000, db_);
      ADD_FAILURE() << "entered";
    } catch (const script_models::EntryRefused& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("no entry for script asha_NIFTY_Leg vice_"), std::string::npos) << what;
      // The message has to carry the _id as well as the script's name, so that a refusal can be
      // matched to one stored document.
      EXPECT_NE(what.find(", _id " + core::py::str(rec->Dataid) + ": "), std::string::npos) << what;
      EXPECT_NE(what.find(c.why), std::string::npos) << what;
    }
    // Neither a recorded operation nor a stored row may remain after the refusal.
    EXPECT_EQ(calls.joined(), "");
    EXPECT_EQ(rec->TRColl.count_documents(), 0);
  }
}

// Without a broker session the step leaves CPnL at 0 although the leg has a price. Once the
// session text is stored, the same call on the same record computes (100 - 90) * 50 = 500, so the
// missing session was the sole obstacle.
TEST_F(TradeStep, LiveScriptWithoutSessionIsNotEvaluated) {
  auto rec = record(with(option_doc(), "TradeExecution", "Live Trade"));
  rec->TRColl.insert_one(row("41", "SELL", 100, 50));
  live_price(41, 90);
  rec->iLT = 1;
  Recorder calls;
  option_engine::ScopedOperations ops(calls.ops());
  option_engine::TradeExecOption(db_, r_, *rec, 24000, db_);
  EXPECT_EQ(rec->CPnL, 0);
  r_.set("BS_asha", "{'SessId': 's', 'BName': 'BAJAJ', 'User_Id': 'u', 'Secret_key': 'k'}");
  option_engine::TradeExecOption(db_, r_, *rec, 24000, db_);
  EXPECT_EQ(rec->CPnL, 500);
}

}  // namespace
