// The engine loop against the Golden views in docstore, redis-server and the broker stand-in, at
// India 09:20 on a Monday.
#include <gtest/gtest.h>

#include <sstream>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/testing/golden_fixture.h"
#include "BackendExec/reversal_views/views.h"
#include "BackendExec/script_models/testing/broker_world.h"
#include "BackendExec/script_models/testing/documents.h"

namespace rr = reversal_runner;
using core::Value;
using golden_test::GoldenTest;

namespace {

const char* kTrades = "MomentumPicker_TradeReport";

class Engine : public GoldenTest {
 protected:
  Engine() {
    // NIFTY at 24510: weekly contracts of 2026-12-31 from 24000 to 25000, each priced.
    std::vector<core::Document> master, prices{core::Document{{"_id", int32_t{26000}}, {"Price", 24510.0}}};
    int32_t token = 40000;
    for (int strike = 24000; strike <= 25000; strike += 50)
      for (const char* o : {"CE", "PE"}) {
        master.push_back(core::Document{{"Symbol", "NIFTY"},
                                        {"Expiry Date", "2026-12-31"},
                                        {"Lot Size", "75"},
                                        {"Strike Price", std::to_string(strike)},
                                        {"Option Type", o},
                                        {"Token", std::to_string(token)},
                                        {"Trading Symbol", "NIFTY31DEC" + std::to_string(strike) + o},
                                        {"Instrument Type", "OPTIDX"}});
        broker().add_instrument(1, std::to_string(token), "NIFTY31DEC" + std::to_string(strike) + o);
        prices.push_back(core::Document{{"_id", token}, {"Price", 120.0}});
        ++token;
      }
    coll("Raroduviru_NFO").insert_many(master);
    coll("LivePrice").insert_many(prices);
    std::ostringstream listing;
    reversal_views::run(db_, listing);
    r_.set("NSE_Open", "1");
  }

  static core::Document script(const std::string& user, const char* mode) {
    return script_test::golden_script_doc(user, mode);
  }
  void add(const core::Document& d) { coll("GoldenStretegyScriptDetail").insert_one(d); }
  std::vector<core::Document> trades(const std::string& user) const {
    return coll(kTrades).find(core::Document{{"Username", user}});
  }
  core::Value trading(const std::string& user) const {
    return coll("GoldenStretegyScriptDetail").find_one(core::Document{{"Username", user}})->at("Trading");
  }
};

TEST_F(Engine, PaperAndLiveScriptsOpenOnceEach) {
  add(script("paper1", "Paper Trade"));
  add(script("live1", "Live Trade"));
  session("live1");
  ASSERT_TRUE(rr::cycle(ctx_));
  auto paper = trades("paper1"), live = trades("live1");
  ASSERT_EQ(paper.size(), 1u);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(paper[0].at("Option Type"), Value("CE"));
  EXPECT_EQ(live[0].at("Quantity"), Value(int32_t{150}));
  EXPECT_EQ(live[0].at("LotCount"), Value(int32_t{3}));
  EXPECT_EQ(live[0].at("ETime"), Value("2026.12.28 09:20:00"));
  ASSERT_EQ(placements().size(), 1u);
  EXPECT_NE(placements()[0].body.find("300"), std::string::npos) << placements()[0].body;  // 150 + 75 + 75
  EXPECT_TRUE(printed("Inside Momentum picker"));
  EXPECT_TRUE(printed("inside Prices"));
  EXPECT_TRUE(errors_.empty()) << errors_[0];
  // The next cycle sees the open positions: nothing more opens.
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_EQ(trades("paper1").size(), 1u);
  EXPECT_EQ(trades("live1").size(), 1u);
  EXPECT_EQ(placements().size(), 1u);
}

TEST_F(Engine, ClosedGateReadsNothingAndPausesBetweenChecks) {
  add(script("paper1", "Paper Trade"));
  r_.del("NSE_Open");
  std::vector<std::chrono::milliseconds> pauses;
  int calls = 0;
  ctx_.pause = [&](std::chrono::milliseconds d) {
    pauses.push_back(d);
    if (++calls == 1) r_.set("NSE_Open", "1");  // the flag appears: the next cycle works
    return calls == 2;
  };
  clock_.set(core::clock::from_india(2026, 12, 28, 19, 30, 0));
  set_server_clock(core::clock::from_india(2026, 12, 28, 19, 30, 0));
  rr::run(ctx_);  // closed (no flag), closed (19:30), then shutdown from the pause
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{rr::kClosedGatePause, rr::kClosedGatePause}));
  EXPECT_EQ(ctx_.open_cycles, 0);
  EXPECT_TRUE(trades("paper1").empty());
  EXPECT_TRUE(out_.empty());
}

TEST_F(Engine, RefusedLiveBuyDiscontinuesItsScript) {
  add(script("live1", "Live Trade"));
  session("live1");
  fault(peers::broker_api::Fault::Refuse);
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_TRUE(trades("live1").empty());
  EXPECT_EQ(trading("live1"), Value(false));
  EXPECT_EQ(r_.get("DT_live1_NIFTY_MomentumPicker_G1").value_or(""), "{'Trading': False}");
  EXPECT_EQ(coll("ClientPanelLog").find().size(), 1u);
  EXPECT_TRUE(printed("TCom in first reversal False"));
  const size_t sent = placements().size();
  broker().clear_faults();
  ASSERT_TRUE(rr::cycle(ctx_));  // the view no longer offers it
  EXPECT_EQ(placements().size(), sent);
  EXPECT_TRUE(trades("live1").empty());
}

TEST_F(Engine, AnUnusableRowIsSkippedLoggedOnceAndTheNextOpens) {
  struct Case {
    const char* name;
    const char* field;
    Value value;
  };
  const Case cases[] = {
      {"null lot-1 target and stop", "strategytype", "Unknown"},  // the view gives null targets
      {"a limit that is not a number", "Profit", "500"},
      {"a group that is not text", "GroupN", int32_t{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coll("GoldenStretegyScriptDetail").delete_many(core::Document{});
    coll(kTrades).delete_many(core::Document{});
    errors_.clear();
    ctx_.logged.clear();
    core::Document bad = script("bad1", "Paper Trade");
    bad.set(c.field, c.value);
    add(bad);
    add(script("paper2", "Paper Trade"));
    ASSERT_TRUE(rr::cycle(ctx_));
    ASSERT_TRUE(rr::cycle(ctx_));
    EXPECT_TRUE(trades("bad1").empty());
    EXPECT_EQ(trades("paper2").size(), 1u);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("bad1_NIFTY_MomentumPicker_"), std::string::npos) << errors_[0];
    const auto stored = coll("GoldenStretegyScriptDetail").find_one(core::Document{{"Username", "bad1"}});
    EXPECT_NE(errors_[0].find(" (_id " + stored->at("_id").as_object_id().hex() + ") skipped: "), std::string::npos)
        << errors_[0];
  }
}

// A script the trade view leaves out for a value it can never use is named once, by its key and
// _id, with the field; the script beside it trades.
TEST_F(Engine, AScriptTheViewLeavesOutIsNamedOnceWithItsField) {
  struct Case {
    const char* field;
    Value value;
    const char* key;
    const char* says;
  };
  const Case cases[] = {
      {"MainSymbol", "", "bad1__MomentumPicker_G1", "MainSymbol names no underlying (string)"},
      {"Entry Time", Value(core::DateTime{1798434000000}), "bad1_NIFTY_MomentumPicker_G1",
       "Entry Time is reached by no clock time (date)"},
      {"Token", "NIFTY", "bad1_NIFTY_MomentumPicker_G1", "Token is not a whole number (string)"},
      {"Exit Time", int32_t{1515}, "bad1_NIFTY_MomentumPicker_G1", "Exit Time is passed by every clock time (int)"},
      {"WorkingDay", "Monday", "bad1_NIFTY_MomentumPicker_G1", "WorkingDay is not a list of days (string)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    coll("GoldenStretegyScriptDetail").delete_many(core::Document{});
    coll(kTrades).delete_many(core::Document{});
    errors_.clear();
    ctx_.left_out = script_models::LeftOutNotes{};
    const core::ObjectId id = core::ObjectId::generate();
    add(script("bad1", "Paper Trade").set("_id", id).set(c.field, c.value));
    add(script("paper2", "Paper Trade"));
    ASSERT_TRUE(rr::cycle(ctx_));
    ASSERT_TRUE(rr::cycle(ctx_));
    EXPECT_TRUE(trades("bad1").empty());
    EXPECT_EQ(trades("paper2").size(), 1u);
    ASSERT_EQ(errors_.size(), 1u) << testing::PrintToString(errors_);
    EXPECT_EQ(errors_[0], std::string("Golden script ") + c.key + " (_id " + id.hex() +
                              ") is left out of GoldenTradeView and never trades: its " + c.says);
  }
}

TEST_F(Engine, ALiveScriptWithoutASessionOpensNothingAndRecordsNothing) {
  add(script("live1", "Live Trade"));
  ASSERT_TRUE(rr::cycle(ctx_));
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_TRUE(trades("live1").empty());
  EXPECT_TRUE(placements().empty());
  EXPECT_TRUE(printed("utkey:  BS_live1"));
  EXPECT_EQ(trading("live1"), Value(true));
  EXPECT_TRUE(coll("ClientPanelLog").find().empty());
}

TEST_F(Engine, AnUnreadableSessionIsLoggedWithoutItsValue) {
  add(script("live1", "Live Trade"));
  add(script("paper2", "Paper Trade"));
  r_.set("BS_live1", "{'SessId': 'tok-secret' 'BName'}");
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_TRUE(trades("live1").empty());
  EXPECT_EQ(trades("paper2").size(), 1u);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].find("tok-secret"), std::string::npos) << errors_[0];
}

TEST_F(Engine, AnAcceptedBuyWhoseTradeCouldNotBeStoredIsStoredByTheNextCycleAndNeverBoughtAgain) {
  add(script("live1", "Live Trade"));
  session("live1");
  // More failed inserts in a row than the driver's own retry rides out.
  script_test::BrokerWorld::fail_writes(client_, core::Array{Value("insert")}, 4, golden_test::kDb + "." + kTrades);
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_TRUE(trades("live1").empty());
  script_test::BrokerWorld::writes_ok(client_);
  // A restarted loop (a fresh context) settles it just the same.
  rr::Context fresh(db_, r_);
  fresh.print = ctx_.print;
  fresh.log_error = ctx_.log_error;
  ASSERT_TRUE(rr::cycle(fresh));
  ASSERT_TRUE(rr::cycle(fresh));
  EXPECT_EQ(trades("live1").size(), 1u);
  EXPECT_EQ(placements().size(), 1u);
}

TEST_F(Engine, LimitCrossedWithNoOpenPositionOnlyPrints) {
  core::Document d = script("paper1", "Paper Trade");
  d.set("Loss", int32_t{100});
  add(d);
  coll(kTrades).insert_one(core::Document{{"Username", "paper1"},
                                          {"Strategy", "MomentumPicker"},
                                          {"MainSymbol", "NIFTY"},
                                          {"GroupN", "G1"},
                                          {"Trade", "Close"},
                                          {"DeleteSignal", false},
                                          {"ETime", "2026.12.28 09:16:00"},
                                          {"statusofExit", "BStoploss"},
                                          {"TradeType", "BUY"},
                                          {"Option Type", "CE"},
                                          {"Token", "40001"},
                                          {"EPrice", 130.0},
                                          {"ExitPrice", 120.0},
                                          {"ExitTime", "2026.12.28 09:18:00"},
                                          {"LotSize", int32_t{150}}});
  int exits = 0;
  ctx_.steps.limit_exit = [&](rr::Context&, const rr::Row&) { ++exits; };
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_TRUE(printed("max pnl condition hit...."));
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(trades("paper1").size(), 1u);  // the closed one only
}

}  // namespace

namespace {

TEST_F(Engine, ABuyWhoseAnswerIsLostIsSettledByLookupBookedOnceAndNeverSentAgain) {
  add(script("live1", "Live Trade"));
  add(script("paper2", "Paper Trade"));
  session("live1");
  peers::broker_api::FaultSpec lost;
  lost.fault = peers::broker_api::Fault::LoseAnswer;
  lost.stall = std::chrono::milliseconds(0);
  broker().inject(peers::broker_api::Endpoint::Place, lost);
  // The lookup right after the lost answer cannot read the book either.
  peers::broker_api::FaultSpec blind;
  blind.fault = peers::broker_api::Fault::Drop;
  blind.count = -1;
  blind.stall = std::chrono::milliseconds(0);
  broker().inject(peers::broker_api::Endpoint::OrderBook, blind);
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_TRUE(trades("live1").empty());
  EXPECT_EQ(trades("paper2").size(), 1u);
  ASSERT_EQ(placements().size(), 1u);
  ASSERT_TRUE(rr::cycle(ctx_));
  // A restart while the outcome is unknown sends nothing either.
  rr::Context fresh(db_, r_);
  fresh.print = ctx_.print;
  fresh.log_error = ctx_.log_error;
  ASSERT_TRUE(rr::cycle(fresh));
  EXPECT_EQ(placements().size(), 1u);
  EXPECT_TRUE(trades("live1").empty());
  broker().clear_faults();
  ASSERT_TRUE(rr::cycle(fresh));
  ASSERT_TRUE(rr::cycle(fresh));
  EXPECT_EQ(placements().size(), 1u);
  ASSERT_EQ(trades("live1").size(), 1u);  // found filled: booked, and now in the views
  EXPECT_EQ(coll(reversal_views::kTodayTrades).count_documents(core::Document{{"Username", "live1"}}), 1);
  EXPECT_EQ(trading("live1"), Value(true));
}

TEST_F(Engine, ABrokerWithoutAnAdapterSendsNothingAndHoldsNothing) {
  add(script("live1", "Live Trade"));
  r_.set("BS_live1", "{'SessId': 'tok-live1', 'BName': 'OTHER', 'User_Id': 'U', 'Secret_key': 'sk-live1'}");
  ASSERT_TRUE(rr::cycle(ctx_));
  ASSERT_TRUE(rr::cycle(ctx_));
  EXPECT_TRUE(placements().empty());
  EXPECT_TRUE(trades("live1").empty());
  EXPECT_EQ(errors_.size(), 1u);  // logged once
}

}  // namespace

namespace {

// An open three-lot BUY CE trade of paper1 on token 40001 (entry 100, 50 a lot), as stored.
core::Document open_trade(const char* etime) {
  return core::Document{{"Username", "paper1"},
                        {"Strategy", "MomentumPicker"},
                        {"MainSymbol", "NIFTY"},
                        {"GroupN", "G1"},
                        {"Trade", "Open"},
                        {"DeleteSignal", false},
                        {"ETime", etime},
                        {"ExitTime", ""},
                        {"ExitPrice", int32_t{0}},
                        {"TradeType", "BUY"},
                        {"Option Type", "CE"},
                        {"Token", "40001"},
                        {"EPrice", 100.0},
                        {"LotSize", int32_t{50}},
                        {"LotSize1", int32_t{50}},
                        {"LotSize2", int32_t{50}},
                        {"LotSize3", int32_t{50}},
                        {"Lot1SOE", Value()},
                        {"Lot2SOE", Value()},
                        {"Lot3SOE", Value()},
                        {"Lot1ExP", 0.0},
                        {"Lot2ExP", 0.0},
                        {"Lot3ExP", 0.0},
                        {"FinalTarget", 150.0},
                        {"FinalSL", 60.0},
                        {"Intraday Exit", "15:15:00"},
                        {"TradeExecution", "Paper Trade"},
                        {"LotCount", int32_t{3}}};
}

TEST_F(Engine, TheDaysProfitAndLossCountsEveryLotAtItsOwnPrice) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, Value>> set;  // on the stored trade
    double pnl;
  };
  const Case cases[] = {
      {"three lots open at 80", {}, -3000.0},
      {"lot 1 sold at 110, two open at 80", {{"Lot1SOE", Value("BTarget")}, {"Lot1ExP", Value(110.0)}}, -1500.0},
      {"closed: 110, 90, the last at the exit price 95",
       {{"Lot1SOE", Value("BTarget")},
        {"Lot1ExP", Value(110.0)},
        {"Lot2SOE", Value("BStoploss")},
        {"Lot2ExP", Value(90.0)},
        {"Trade", Value("Close")},
        {"ExitPrice", Value(95.0)},
        {"ExitTime", Value("2026.12.28 09:19:00")}},
       -250.0},
  };
  core::Document d = script("paper1", "Paper Trade");
  d.set("Loss", int32_t{2000});
  add(d);
  coll("LivePrice")
      .update_one(core::Document{{"_id", int32_t{40001}}}, core::Document{{"$set", core::Document{{"Price", 80.0}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coll(kTrades).delete_many(core::Document{});
    core::Document t = open_trade("2026.12.28 09:16:00");
    for (const auto& [k, v] : c.set) t.set(k, v);
    coll(kTrades).insert_one(t);
    auto row = coll(reversal_views::kGoldenTradeView).find_one(core::Document{{"Username", "paper1"}});
    ASSERT_TRUE(row);
    EXPECT_DOUBLE_EQ(row->at("TotalPnL").number(), c.pnl);
    EXPECT_EQ(rr::limit_test(*row), c.pnl < -2000);
  }
}

TEST_F(Engine, AnOpenTradeIsExitedAtItsNextSessionAndNeverAtAPriceOf0) {
  add(script("paper1", "Paper Trade"));
  // Opened yesterday and still open: listed, and due for its exit-time exit at once.
  coll(kTrades).insert_one(open_trade("2026.12.27 14:00:00"));
  auto due = coll(reversal_views::kExitView).find();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].at("statusofExit"), Value("ExitTime"));
  auto row = coll(reversal_views::kGoldenTradeView).find_one(core::Document{{"Username", "paper1"}});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->at("iLT"), Value(int32_t{1}));  // no fresh position beside it
  // A live price of 0 is no price: the stop below it is not crossed.
  coll("LivePrice")
      .update_one(core::Document{{"_id", int32_t{40001}}}, core::Document{{"$set", core::Document{{"Price", 0.0}}}});
  EXPECT_TRUE(coll(reversal_views::kExitView).find().empty());
}

}  // namespace
