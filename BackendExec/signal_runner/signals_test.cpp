#include "BackendExec/signal_runner/testing/runner_fixture.h"
#include "BackendExec/script_models/testing/log_capture.h"
#include "core/py/py.h"

#include <cmath>
#include <functional>

namespace signal_test {
namespace {

const std::string kNowText = "2026.12.28 10:00:00";

// One row per case on a fresh signal: does it enter, and how is the trade written.
TEST_F(PaperTest, EntryGateStatusAndDayLimits) {
  struct Case {
    const char* what;
    Document row;
    bool session;
    bool enters;
  } cases[] = {
      {"plain paper entry", entry_row(), false, true},
      {"TradeCount equal to PerdayTrade", with(entry_row(), "PerdayTrade", int32_t{5}), false, false},
      {"RunningTrade equal to TradeOpen", with(entry_row(), "TradeOpen", int32_t{5}), false, false},
      {"DayExittime equal to CTime", with(entry_row(), "DayExittime", "10:00:00"), false, true},
      {"DayExittime passed", with(entry_row(), "DayExittime", "09:59:59"), false, false},
      {"Lot 0", with(entry_row(), "Lot", int32_t{0}), false, false},
      {"no TradeCount", without(entry_row(), "TradeCount"), false, false},
      {"Status On without session", with(entry_row(), "Status", "On"), false, false},
      {"Status other", with(entry_row(), "Status", "Maybe"), false, false},
      {"Admin with any Status", with(with(entry_row(), "Status", "Maybe"), "Username", "Admin"), false, true},
      {"PaperPnL equal to MaxProfit", with(with(entry_row(), "MaxProfit", int32_t{500}), "PaperPnL", 500.0), false,
       true},
      {"PaperPnL beyond MaxProfit", with(with(entry_row(), "MaxProfit", int32_t{500}), "PaperPnL", 501.0), false,
       false},
      {"PaperPnL equal to -MaxLoss", with(with(entry_row(), "MaxLoss", int32_t{300}), "PaperPnL", -300.0), false, true},
      {"PaperPnL beyond -MaxLoss", with(with(entry_row(), "MaxLoss", int32_t{300}), "PaperPnL", -301.0), false, false},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    core::ObjectId sig = core::ObjectId::generate();
    coll("ChartingPlatform").insert_one(Document{{"_id", sig}, {"Trading", true}});
    Document row = with(c.row, "Chartid", sig);
    int64_t before = count("ChartingTradeReport");
    entry(row);
    EXPECT_EQ(count("ChartingTradeReport") - before, c.enters ? 1 : 0);
    auto cl = claims(Document{{"unique_key", sig.hex()}});
    ASSERT_EQ(cl.size(), 1u);
    EXPECT_EQ(cl[0].at("status"), Value("COMPLETED"));
    n += c.enters;
  }
  EXPECT_EQ(count("PaperTradeRecord"), n);
  EXPECT_EQ(count("LiveTradeRecord"), 0);
}

// A signal row no user can trade is entered for nobody, and the claim (and the line) says why.
TEST_F(PaperTest, ASignalRowNoPriceOrCountCanTradeIsEnteredForNobody) {
  struct Case {
    const char* field;
    Value value;
    const char* why;  // "" : enters
  } cases[] = {
      {"TType", "HOLD", "TType 'HOLD' is neither BUY nor SELL"},  // levels set as a buy, P&L counted as a sale
      {"TType", int32_t{1}, "TType 1 is neither BUY nor SELL"},
      {"CPrice", -5.0, "CPrice: the entry price is -5.0"},
      {"CPrice", int32_t{0}, "CPrice: the entry price is 0.0"},
      {"Lot", int32_t{-208}, "Lot is -208.0, below 0"},  // a Fund below 0
      {"Lot", 0.5, "Lot 0.5 is below 1"},
      {"Lot", std::nan(""), "Lot is not a number"},
      {"Target", std::nan(""), "the target is nan"},
      {"SL", HUGE_VAL, "the stop is inf"},
      {"Target", 1e308, "the target is 1e+308"},
      {"Target", Value(), "Target is not a number"},
      {"Target", int32_t{0}, ""},  // no target
      {"Lot", "50", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + core::py::repr(c.value));
    core::ObjectId sig = core::ObjectId::generate();
    coll("ChartingPlatform").insert_one(Document{{"_id", sig}, {"Trading", true}});
    entry(with(with(entry_row(), "Chartid", sig), c.field, c.value));
    EXPECT_EQ(trades(Document{{"Chartid", sig}}).size(), *c.why ? 0u : 1u);
    auto cl = claims(Document{{"unique_key", sig.hex()}});
    ASSERT_EQ(cl.size(), 1u);
    EXPECT_EQ(cl[0].at("status"), Value("COMPLETED"));
    if (*c.why) {
      EXPECT_NE(core::py::str(cl[0].at("outcome")).find(std::string("no entry: ") + c.why), std::string::npos)
          << core::py::str(cl[0].at("outcome"));
    }
  }
}

// The view leaves out the rows of a value that is no number; the executor says so once for each.
TEST_F(PaperTest, RowsTheViewLeavesOutAreNamedOnceEach) {
  auto signal = [&](const char* id, const char* date, bool trading, const char* field, Value v) {
    coll("ChartingPlatform")
        .insert_one(with(Document{{"_id", id},
                                  {"Target", 5},
                                  {"Sl", 3},
                                  {"Lotsize", 75},
                                  {"Token", "26000"},
                                  {"Trading", trading},
                                  {"Date", date}},
                         field, std::move(v)));
  };
  signal("text-target", "2026.12.28", true, "Target", "5");
  signal("list-lot", "2026.12.28", true, "Lotsize", core::Array{75});
  signal("null-sl", "2026.12.28", true, "Sl", Value());    // usable: no stop
  signal("yesterday", "2026.12.27", true, "Target", "5");  // not in today's view at all
  signal("consumed", "2026.12.28", false, "Target", "5");
  coll("ChartingPlatformStatus")
      .insert_many({Document{{"Username", "asha"}, {"Segment", "Cash"}, {"Quantity", 1}, {"Fund", "lots"}},
                    Document{{"Username", "ravi"}, {"Segment", "NSE_Future"}, {"Quantity", 2}, {"Fund", 1000}}});
  signal_runner::LeftOutRows left_out;
  auto lines = left_out.sweep(db_);
  ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0],
            "Charting signal text-target is left out of ChartingTradesView and trades for nobody: its Target "
            "is not a number (string)");
  EXPECT_NE(lines[1].find("signal list-lot"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("its Lotsize is not a number (array)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("settings of asha for Cash"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("its Fund is not a number (string)"), std::string::npos) << lines[2];
  // Within the minute nothing is looked at; after it, only what is new is said.
  signal("text-sl", "2026.12.28", true, "Sl", "3");
  EXPECT_TRUE(left_out.sweep(db_).empty());
  clock_.advance(std::chrono::seconds(61));
  lines = left_out.sweep(db_);
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("signal text-sl"), std::string::npos) << lines[0];
}

// Every signal or user setting that trades for nobody is named in a log line, with the field: the
// view's leaving out by the pass's sweep, a day limit no P&L can be held against by the entry.
TEST_F(PaperTest, EveryRefusedSignalAndSettingIsNamedInTheLogWithItsField) {
  const std::string out = "is left out of ChartingTradesView and trades for nobody: its ";
  struct Case {
    const char* what;
    const char* field;  // of the signal; "" : of asha's Cash settings
    Value value;
    std::string says;  // after "Charting signal <_id> " for a signal
  } cases[] = {
      {"a token that is an operator", "Token", Document{{"$gt", ""}}, out + "Token is not a whole number (object)"},
      {"a token that is no number", "Token", "NIFTY", out + "Token is not a whole number (string)"},
      {"a target that is no number", "Target", "ten", out + "Target is not a number (string)"},
      {"a target that is a list", "Target", core::Array{5}, out + "Target is not a number (array)"},
      {"a fund that is no number", "", "lots",
       "Charting settings of asha for Cash leave their rows out of ChartingTradesView where the lot is sized "
       "from Fund: its Fund is not a number (string)"},
      {"a day profit limit that is no number", "MaxProfit", "five hundred",
       "is not entered for asha: MaxProfit is not a number"},
      {"a day loss limit that is no number", "MaxLoss", Value(), "is not entered for asha: MaxLoss is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    coll("ChartingPlatformStatus").delete_many(Document{});
    core::ObjectId sig = core::ObjectId::generate();
    script_test::LogCapture log(signal_runner::logger());
    const std::string field = c.field;
    if (field == "MaxProfit" || field == "MaxLoss") {
      coll("ChartingPlatform").insert_one(Document{{"_id", sig}, {"Trading", true}});
      entry(with(with(entry_row(), "Chartid", sig), field, c.value));
    } else {
      Document signal{{"_id", sig},      {"Target", 5},         {"Sl", 3}, {"Lotsize", 75}, {"Token", "26000"},
                      {"Trading", true}, {"Date", "2026.12.28"}};
      if (!field.empty()) signal.set(field, c.value);
      coll("ChartingPlatform").insert_one(signal);
      if (field.empty())
        coll("ChartingPlatformStatus")
            .insert_one(Document{{"Username", "asha"}, {"Segment", "Cash"}, {"Quantity", 1}, {"Fund", c.value}});
      signal_runner::LeftOutRows left_out;
      signal_runner::run_pass(db_, r_, &left_out);
    }
    const std::string line = field.empty() ? c.says : "Charting signal " + sig.hex() + " " + c.says;
    EXPECT_TRUE(log.has(line)) << log.text();
    EXPECT_TRUE(trades(Document{{"Chartid", sig}}).empty());
    coll("ChartingPlatform").update_one(Document{{"_id", sig}}, Document{{"$set", Document{{"Trading", false}}}});
  }
}

TEST_F(PaperTest, TradeDocumentAndTickRounding) {
  entry(with(with(entry_row(), "Target", 10.03), "SL", 9.97));
  auto t = trades();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].at("Target"), Value(10.05));
  EXPECT_EQ(t[0].at("SL"), Value(9.95));
  EXPECT_EQ(t[0].at("TradeMode"), Value("PaperTrade"));
  EXPECT_EQ(t[0].at("Quantity"), Value(int32_t{50}));
  EXPECT_EQ(t[0].at("ETime"), Value("2026.12.28 10:00:00"));
  // The trade's _id is the identity the claim chose before any effect.
  EXPECT_EQ(t[0].at("_id"), claims()[0].at("trade_id"));
  EXPECT_EQ(coll("PaperTradeRecord").find()[0].at("_id"), claims()[0].at("record_id"));

  core::ObjectId sig = core::ObjectId::generate();
  entry(with(with(with(entry_row(), "Chartid", sig), "Target", 10.03), "SL", int32_t{0}));
  auto second = trades(Document{{"Chartid", sig}});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].at("Target"), Value(10.03));
  EXPECT_EQ(second[0].at("SL"), Value(int32_t{0}));
}

TEST_F(PaperTest, RowsOfOnePassCountAgainstEachOtherAndARowTwiceActsOnce) {
  signal_runner::PassTally tally;
  Document row = with(entry_row(), "RunningTrade", int32_t{1});
  core::ObjectId other = core::ObjectId::generate();
  signal_runner::process_single_signal(db_, r_, row, "2026.12.28 10:00:00", "10:00:00", &tally);
  signal_runner::process_single_signal(db_, r_, with(row, "Chartid", other), "2026.12.28 10:00:00", "10:00:00", &tally);
  signal_runner::process_single_signal(db_, r_, row, "2026.12.28 10:00:00", "10:00:00", &tally);
  EXPECT_EQ(count("ChartingTradeReport"), 1);
  EXPECT_EQ(count("PaperTradeRecord"), 1);
}

// A burst to several users, with the process killed after the first user's unit: the signal stays
// selectable until every user of it holds a claim, so the next pass enters the rest.
TEST_F(PaperTest, ASignalIsConsumedOnlyOnceEveryUserHoldsAClaim) {
  const char* users[] = {"asha", "bina", "chan"};
  for (const char* u : users) coll("ChartingTradesView").insert_one(with(entry_row(), "Username", u));
  entry(with(entry_row(), "Username", "asha"));  // the dead process got this far
  auto trading = [&] { return coll("ChartingPlatform").find_one(Document{{"_id", kSignal}})->at("Trading"); };
  EXPECT_EQ(trading(), Value(true));
  signal_runner::run_pass(db_, r_);
  EXPECT_EQ(trading(), Value(false));
  for (const char* u : users) EXPECT_EQ(count("ChartingTradeReport", Document{{"Username", u}}), 1) << u;
  EXPECT_EQ(count("PaperTradeRecord"), 3);
}

// A failed entry claim taken up later acts on that pass's price and window, never the stale row.
TEST_F(PaperTest, AResumedEntryActsOnThisPassesPriceAndWindow) {
  auto c = signal_runner::acquire_claim(db_, "asha", kSignal.hex(), "ENTRY",
                                        Document{{"row", entry_row()}, {"current_t", kNowText}, {"CTime", "10:00:00"}});
  ASSERT_TRUE(c);
  signal_runner::fail_claim(db_, *c, "store hiccup");
  coll("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 120.0}});
  r_.del("NSE_Open");  // the market closed meanwhile: it waits
  clock_.advance(std::chrono::seconds(11));
  EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNowText), 1);
  EXPECT_EQ(count("ChartingTradeReport"), 0);
  EXPECT_EQ(claims()[0].at("status"), Value("FAILED"));
  r_.set("NSE_Open", "1");
  clock_.advance(std::chrono::seconds(11));
  EXPECT_EQ(signal_runner::resume_claims(db_, r_, "2026.12.28 10:00:22"), 1);
  auto t = trades();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].at("EPrice"), Value(120.0));
  EXPECT_EQ(t[0].at("Target"), Value(130.0));
  EXPECT_EQ(t[0].at("SL"), Value(115.0));
  EXPECT_EQ(t[0].at("ETime"), Value("2026.12.28 10:00:22"));
}

TEST_F(PaperTest, BadRowsAndClosedWindow) {
  entry(without(entry_row(), "Segment"));
  entry(without(entry_row(), "Username"));
  EXPECT_EQ(count("processed_charting_signals"), 0);
  r_.del("NSE_Open");
  entry(entry_row());
  EXPECT_EQ(count("processed_charting_signals"), 0);
  EXPECT_EQ(coll("ChartingPlatform").find_one()->at("Trading"), Value(true));
  r_.set("NSE_Open", "1");
  // A Chartid that is not text is claimed by its text.
  entry(entry_row());
  EXPECT_EQ(claims()[0].at("unique_key"), Value(kSignal.hex()));
}

TEST_F(PaperTest, ExitSignalClosesTodaysOpenTradeWithItsPnL) {
  core::ObjectId id = open_trade();
  // An earlier day's trade and another tag stay open.
  core::ObjectId old = open_trade();
  coll("ChartingTradeReport")
      .update_one(Document{{"_id", old}}, Document{{"$set", Document{{"ETime", "2026.12.27 10:00:00"}}}});
  Document row = with(with(with(entry_row(), "TType", "BUYEXIT"), "CPrice", 104.0), "Lot", int32_t{77});
  entry(row);
  auto t = *coll("ChartingTradeReport").find_one(Document{{"_id", id}});
  EXPECT_EQ(t.at("Trade"), Value("Close"));
  EXPECT_EQ(t.at("ExitPrice"), Value(104.0));
  EXPECT_EQ(t.at("PnL"), Value(200.0));
  EXPECT_EQ(t.at("ExitId"), Value(kSignal));
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", old}})->at("Trade"), Value("Open"));
  EXPECT_EQ(count("PaperTradeRecord"), 1);
  for (const auto& c : claims()) EXPECT_EQ(c.at("status"), Value("COMPLETED"));
  // No matching trade: consumed and completed, nothing written.
  core::ObjectId sig = core::ObjectId::generate();
  entry(with(with(row, "Chartid", sig), "StrategyTag", "S9"));
  EXPECT_EQ(count("PaperTradeRecord"), 1);
  EXPECT_EQ(claims(Document{{"unique_key", sig.hex()}})[0].at("status"), Value("COMPLETED"));
}

TEST_F(PaperTest, FilterValuesStayValues) {
  open_trade();
  entry(with(with(entry_row(), "TType", "BUYEXIT"), "TSymbol", Document{{"$gt", ""}}));
  EXPECT_EQ(count("ChartingTradeReport", Document{{"Trade", "Open"}}), 1);
}

#ifdef ENGINE_TEST_BROKER
// The broker takes the next order and its answer is lost; its order book cannot be read until the
// faults are cleared.
void lose_next_answer() {
  auto& broker = script_test::BrokerWorld::get().broker();
  peers::broker_api::FaultSpec lose;
  lose.fault = peers::broker_api::Fault::LoseAnswer;
  lose.stall = std::chrono::milliseconds(0);
  broker.inject(peers::broker_api::Endpoint::Place, lose);
  peers::broker_api::FaultSpec blind;
  blind.fault = peers::broker_api::Fault::Drop;
  blind.count = -1;
  broker.inject(peers::broker_api::Endpoint::OrderBook, blind);
}

TEST_F(LiveTest, LiveEntryIsBookedOnlyWhenTheBrokerTakesIt) {
  session();
  entry(entry_row());
  ASSERT_EQ(count("ChartingTradeReport"), 1);
  EXPECT_EQ(trades()[0].at("TradeMode"), Value("LiveTrade"));
  EXPECT_EQ(count("LiveTradeRecord"), 1);
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 1u);

  refuse_orders();
  core::ObjectId sig = core::ObjectId::generate();
  entry(with(entry_row(), "Chartid", sig));
  EXPECT_EQ(count("ChartingTradeReport"), 1);
  EXPECT_EQ(count("LiveTradeRecord"), 1);
  auto cl = claims(Document{{"unique_key", sig.hex()}});
  EXPECT_EQ(cl[0].at("status"), Value("COMPLETED"));
  EXPECT_EQ(cl[0].at("outcome"), Value("refused"));
}

// An order whose answer was lost while the order book could not tell: the claim waits, and a
// later pass settles it from the broker's book, booked once and never sent again. Entry and close.
TEST_F(LiveTest, AnOrderWhoseAnswerWasLostIsSettledOnALaterPass) {
  session();
  core::ObjectId open = open_trade("LiveTrade");
  struct Case {
    const char* what;
    std::function<void()> act;
    Document booked;  // the trade as booked once settled
  } cases[] = {
      {"entry", [&] { entry(entry_row()); }, Document{{"ETime", kNowText}, {"Trade", "Open"}}},
      {"close", [&] { signal_runner::process_target_sl_row(db_, r_, target_row(open), kNowText); },
       Document{{"_id", open}, {"Trade", "Close"}}},
  };
  size_t placed = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    lose_next_answer();
    int64_t events = count("LiveTradeRecord");
    c.act();
    EXPECT_EQ(count("ChartingTradeReport", c.booked), 0);
    EXPECT_EQ(count("LiveTradeRecord"), events);
    EXPECT_EQ(claims(Document{{"status", "UNKNOWN"}}).size(), 1u);
    EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNowText), 0);  // not before its pause
    clock_.advance(std::chrono::seconds(11));
    EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNowText), 1);  // the book still cannot tell
    EXPECT_EQ(count("ChartingTradeReport", c.booked), 0);
    broker().clear_faults();
    clock_.advance(std::chrono::seconds(11));
    EXPECT_EQ(signal_runner::resume_claims(db_, r_, kNowText), 1);
    EXPECT_EQ(count("ChartingTradeReport", c.booked), 1);
    EXPECT_EQ(count("LiveTradeRecord"), events + 1);
    EXPECT_EQ(claims(Document{{"status", "UNKNOWN"}}).size(), 0u);
    EXPECT_EQ(sent("POST /api/orders/regular").size(), ++placed);
    c.act();  // the unit is done: nothing more is sent
    clock_.advance(std::chrono::minutes(5));
    signal_runner::resume_claims(db_, r_, kNowText);
    EXPECT_EQ(sent("POST /api/orders/regular").size(), placed);
  }
}

// The broker takes a claim's entry and the answer is lost while its order book cannot be read.
// The executor's passes go on offering the signal: the claim stays held, nothing is sent again
// (not by the claim, not by a direct entry order of the trade), and once the book can be read
// and lists the order the entry is booked, once.
TEST_F(LiveTest, AClaimsEntryWhoseAnswerWasLostIsHeldAndBookedOnceTheBookListsIt) {
  session();
  coll("ChartingTradesView").insert_one(entry_row());  // the view keeps offering the row
  lose_next_answer();
  auto pass = [&] {
    clock_.advance(std::chrono::seconds(11));  // past every retry pause
    signal_runner::run_pass(db_, r_);
  };
  signal_runner::run_pass(db_, r_);
  ASSERT_EQ(placements(), 1u);
  auto held = claims(Document{{"action", "ENTRY"}});
  ASSERT_EQ(held.size(), 1u);
  const Value trade = held[0].at("trade_id");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("held pass " + std::to_string(i));
    pass();
    held = claims(Document{{"action", "ENTRY"}});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].at("status"), Value("UNKNOWN"));
    EXPECT_EQ(held[0].at("step"), Value("ordering"));
    EXPECT_EQ(count("ChartingTradeReport"), 0);
    EXPECT_EQ(count("LiveTradeRecord"), 0);
    EXPECT_EQ(placements(), 1u);
  }
  EXPECT_THROW(signal_runner::FirstSingleEntry(r_, db_, Value("NFO"), Value("NIFTY26DECFUT"), Value("26000"),
                                               Value(100.0), "asha", kNowText, Value(int32_t{50}), "BUY",
                                               Value("NSE_Future"), Value(trade.as_object_id().hex())),
               signal_runner::OrderOutcomeUnknown);
  EXPECT_EQ(placements(), 1u);

  broker().clear_faults();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("settled pass " + std::to_string(i));
    pass();
    EXPECT_EQ(count("ChartingTradeReport", Document{{"_id", trade}, {"Trade", "Open"}, {"TradeMode", "LiveTrade"}}), 1);
    EXPECT_EQ(count("ChartingTradeReport"), 1);
    EXPECT_EQ(count("LiveTradeRecord"), 1);
    auto done = claims(Document{{"action", "ENTRY"}});
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].at("status"), Value("COMPLETED"));
    EXPECT_EQ(done[0].at("outcome"), Value("entered"));
    EXPECT_EQ(placements(), 1u);
  }
}

// The entry and exit orders of a trade placed directly go through the trade's order step: a lost
// answer holds the trade, a second order of it is not sent, and once the book lists the first
// it stands as the trade's order.
TEST_F(LiveTest, ADirectOrderOfATradeWhoseAnswerWasLostIsNeverSentTwice) {
  session();
  struct Case {
    const char* what;
    std::function<bool(const Value&)> order;
  } cases[] = {
      {"entry",
       [&](const Value& id) {
         return signal_runner::FirstSingleEntry(r_, db_, Value("NFO"), Value("NIFTY26DECFUT"), Value("26000"),
                                                Value(100.0), "asha", kNowText, Value(int32_t{50}), "BUY",
                                                Value("NSE_Future"), id);
       }},
      {"exit",
       [&](const Value& id) {
         return signal_runner::ContinueSingleEntry(r_, db_, Value("NFO"), Value("NIFTY26DECFUT"), Value("26000"),
                                                   Value(100.0), "asha", kNowText, Value(int32_t{50}), "BUYEXIT",
                                                   Value("NSE_Future"), id);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Value id(core::ObjectId::generate().hex());
    lose_next_answer();
    const size_t before = placements();
    EXPECT_THROW(c.order(id), signal_runner::OrderOutcomeUnknown);
    EXPECT_EQ(placements(), before + 1);
    EXPECT_THROW(c.order(id), signal_runner::OrderOutcomeUnknown);  // held: not sent
    EXPECT_EQ(placements(), before + 1);
    broker().clear_faults();
    EXPECT_TRUE(c.order(id));  // the first stands: not sent again
    EXPECT_EQ(placements(), before + 1);
    EXPECT_EQ(count("OrderIntents"), 0);
  }
}

TEST_F(LiveTest, LiveExitSignalSendsTheTradesQuantity) {
  session();
  core::ObjectId id = open_trade("LiveTrade", 50);
  entry(with(with(entry_row(), "TType", "BUYEXIT"), "Lot", int32_t{77}));
  EXPECT_EQ(coll("ChartingTradeReport").find_one(Document{{"_id", id}})->at("Trade"), Value("Close"));
  auto orders = sent("POST /api/orders/regular");
  ASSERT_EQ(orders.size(), 1u);
  Value body = core::py::json_loads(orders[0].body);
  ASSERT_TRUE(body.is_document());
  EXPECT_EQ(body.as_document().at("qty").number(), 50);
  EXPECT_EQ(count("LiveTradeRecord"), 1);
}
#endif

}  // namespace
}  // namespace signal_test
