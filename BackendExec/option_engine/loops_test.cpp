#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"

namespace {
using namespace option_test;
using option_engine::Loop;
using option_engine::OptionClass;
using option_engine::RecordList;

std::string id_of(int n) {
  std::string s = kId;
  s.back() = static_cast<char>('0' + n);
  return s;
}

class Loops : public EngineTest {
 protected:
  Loops() { prepare(); }
  void prepare() {
    r_.set("NSE_Open", "1");
    contract("2026-12-31", "CE");
    contract("2026-12-31", "PE");
    contract("2027-01-07", "CE");
    live_price(26000, 24000);
  }
  std::shared_ptr<OptionClass> script(int n, const std::string& stg) {
    return record(with(with(option_doc(id_of(n)), "STG", stg), "MainSymbol", "NIFTY"));
  }
  void pass(Loop l, RecordList& list) { option_engine::worker_pass(l, db_, db_, r_, list, state_); }
  option_engine::LoopState state_;
};

TEST_F(Loops, EachLoopPricesItsLegsAndRunsTheTradeStep) {
  struct Case {
    Loop loop;
    const char* stg;
    std::function<void(OptionClass&)> strikes;
    const char* calls;
    std::function<void(const OptionClass&)> check;
  };
  const core::Value s23700(int32_t{23700}), s23800(int32_t{23800}), s23900(int32_t{23900}), s24000(int32_t{24000}),
      s24100(int32_t{24100}), s24200(int32_t{24200}), s24300(int32_t{24300});
  const std::vector<Case> cases = {
      {Loop::TwoLeg, "ShortStraddle", [&](OptionClass& o) { o.MainCEStrike = s24000, o.MainPEStrike = s24000; },
       "strikes 2026-12-31 rows 2; keys 0; premium 24000CE; premium 24000PE; first Straddle; keys 24000",
       [](const OptionClass& o) { EXPECT_EQ(o.MainPEPrice, core::Value(10.0)); }},
      {Loop::FourLeg, "ShortIronCondor",
       [&](OptionClass& o) {
         o.MainCEStrike = s24100, o.MainPEStrike = s23900, o.HedgeCEStrike = s24300, o.HedgePEStrike = s23700;
       },
       "strikes 2026-12-31 rows 2; premium 24100CE; premium 23900PE; premium 24300CE; premium 23700PE; "
       "first IronButterfly; keys 24000",
       [](const OptionClass& o) { EXPECT_EQ(o.HedgePEPrice, core::Value(10.0)); }},
      {Loop::SameOptTwoLeg, "BullCallSpread",
       [&](OptionClass& o) { o.MainCEStrike = s24000, o.HedgeCEStrike = s24200; },
       "strikes 2026-12-31 rows 2; keys 0; premium 24000CE; premium 24200CE; first Spread; keys 24000; keys 24000",
       [](const OptionClass& o) { EXPECT_EQ(o.HedgePrice, core::Value(10.0)); }},
      {Loop::SameOptTwoLeg, "CoveredCall",  // no main strike: the main leg is the underlying
       [&](OptionClass& o) { o.HedgeCEStrike = s24200; },
       "strikes 2026-12-31 rows 2; keys 0; premium 24200CE; first Spread; keys 24000; keys 24000",
       [](const OptionClass& o) { EXPECT_EQ(o.MainPrice, core::Value(24000.0)); }},
      {Loop::ThreeLeg, "LongCollar", [&](OptionClass& o) { o.OneHedgeStrike = s23800, o.ThreeMainStrike = s24200; },
       "strikes 2026-12-31 rows 2; premium 23800PE; premium 24200CE; first Ladder; keys 24000; keys 24000",
       [](const OptionClass& o) { EXPECT_EQ(o.TwoPrice, core::Value(24000.0)); }},
      {Loop::ThreeLeg, "CallLadder",  // two equal call strikes: no ladder
       [&](OptionClass& o) { o.OneMainStrike = s24000, o.TwoMainStrike = s24000, o.ThreeMainStrike = s24200; },
       "strikes 2026-12-31 rows 2; keys 24000", nullptr},
      {Loop::TwoLegShift, "ShortShifting", [&](OptionClass& o) { o.MainCEStrike = s24000, o.MainPEStrike = s24000; },
       "strikes 2026-12-31 rows 2; premium 24000CE; premium 24000PE; first ShortShifting; keys 24000", nullptr},
      {Loop::NewFourLeg, "ShortFourLegStretegy",
       [&](OptionClass& o) {
         o.MainCEStrike = s24100, o.MainPEStrike = s23900, o.HedgeCEStrike = s24300, o.HedgePEStrike = s23700;
       },
       "strikes 2026-12-31 rows 2; premium 24100CE; premium 23900PE; premium 24300CE; premium 23700PE; "
       "first ShortFourLegStretegy; keys 24000",
       nullptr},
      {Loop::FourLeg, "ShortIronButterfly",  // main and hedge puts equal
       [&](OptionClass& o) {
         o.MainCEStrike = s24100, o.MainPEStrike = s23900, o.HedgeCEStrike = s24300, o.HedgePEStrike = s23900;
       },
       "strikes 2026-12-31 rows 2; keys 24000", nullptr},
      {Loop::TwoLeg, "ShortStrangle",  // no put strike chosen
       [&](OptionClass& o) { o.MainCEStrike = s24000; }, "strikes 2026-12-31 rows 2; keys 0; keys 0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(option_engine::loop_info(c.loop).name + std::string(" ") + c.stg);
    reset();
    prepare();
    state_ = {};
    RecordList list{script(1, c.stg)};
    Recorder calls;
    calls.on_strikes = c.strikes;
    option_engine::ScopedOperations ops(calls.ops());
    pass(c.loop, list);
    EXPECT_EQ(calls.joined(), c.calls);
    EXPECT_EQ(list[0]->Expirydate, core::Value("2026-12-31"));
    EXPECT_EQ(list[0]->Quantity, 150);
    if (c.check) c.check(*list[0]);
  }
}

TEST_F(Loops, ClosedWindowNoPriceAndNotTrading) {
  RecordList list{script(1, "ShortStraddle")};
  Recorder calls;
  option_engine::ScopedOperations ops(calls.ops());

  list[0]->Trading = core::Value(false);
  pass(Loop::TwoLeg, list);
  EXPECT_EQ(calls.joined(), "keys 0");

  // Refused because the flag is missing: an intraday script is still re-armed, ReCheck set.
  calls.calls.clear();
  list[0]->Trading = core::Value(true);
  list[0]->ReCheck = false;
  list[0]->allow_new_trade = false;
  list[0]->Trade = 3;
  r_.del("NSE_Open");
  pass(Loop::TwoLeg, list);
  EXPECT_EQ(calls.joined(), "keys 0");
  EXPECT_TRUE(list[0]->allow_new_trade);
  EXPECT_EQ(list[0]->Trade, 0);
  EXPECT_TRUE(list[0]->ReCheck);

  // No live price: control keys with 0 only; the shifting loop says so on standard output.
  calls.calls.clear();
  r_.set("NSE_Open", "1");
  coll("LivePrice").delete_many({});
  ::testing::internal::CaptureStdout();
  pass(Loop::TwoLegShift, list);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(calls.joined(), "keys 0");
  EXPECT_NE(out.find("Live Data is Not Available For this Token Option:  26000"), std::string::npos) << out;
}

// A range search that found a strike on an earlier flat pass finds none now (strike 0): the leg
// has no premium, so no first trade buys the old contract at the old premium.
TEST_F(Loops, ALegWhoseStrikeSearchFoundNothingIsNotTraded) {
  struct Case {
    Loop loop;
    const char* stg;
    core::Value OptionClass::*searched;  // the leg the search fills
    core::Value OptionClass::*price;
    std::function<void(OptionClass&)> others;
  };
  const std::vector<Case> cases = {
      {Loop::SameOptTwoLeg, "BullPutSpread", &OptionClass::MainPEStrike, &OptionClass::MainPrice,
       [](OptionClass& o) { o.HedgePEStrike = core::Value(int32_t{24000}); }},
      {Loop::ThreeLeg, "CallLadder", &OptionClass::OneMainStrike, &OptionClass::OnePrice,
       [](OptionClass& o) {
         o.TwoMainStrike = core::Value(int32_t{24100});
         o.ThreeMainStrike = core::Value(int32_t{24200});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stg);
    reset();
    prepare();
    state_ = {};
    RecordList list{script(1, c.stg)};
    Recorder calls;
    int pass_no = 0;
    calls.on_strikes = [&](OptionClass& o) {
      o.*c.searched = pass_no == 1 ? core::Value(int32_t{23700}) : core::Value(int32_t{0});
      c.others(o);
    };
    option_engine::ScopedOperations ops(calls.ops());
    pass_no = 1;
    pass(c.loop, list);
    ASSERT_NE(calls.joined().find("first"), std::string::npos) << calls.joined();
    calls.calls.clear();
    pass_no = 2;
    pass(c.loop, list);
    EXPECT_EQ(calls.joined().find("first"), std::string::npos) << calls.joined();
    EXPECT_EQ(option_engine::util::number_or((*list[0]).*c.price, -1), 0.0);
  }
}

TEST_F(Loops, HeldPositionKeepsItsExpiryAndAsksTheFeedForAnUnpricedLeg) {
  RecordList list{script(1, "ShortStraddle")};
  OptionClass& o = *list[0];
  o.iLT = 2;
  o.Expirydate = core::Value("2026-12-24");  // the carried legs' own expiry
  o.MainCEStrike = core::Value(int32_t{24000}), o.MainPEStrike = core::Value(int32_t{24000});
  o.MainCEToken = core::Value("41"), o.MainPEToken = core::Value("42");
  coll("LivePrice").insert_one(core::Document{{"_id", int64_t{41}}, {"Price", 12.5}});
  Recorder calls;
  calls.premium = [](const core::Value&, const std::string&) { return 99.0; };  // another contract's price
  option_engine::ScopedOperations ops(calls.ops());
  pass(Loop::TwoLeg, list);
  pass(Loop::TwoLeg, list);
  // No expiry choice and no strikes while held; each held leg priced by its own contract; no trade
  // step while a leg has no premium.
  EXPECT_EQ(calls.joined(), "keys 0; keys 24000; keys 0; keys 24000");
  EXPECT_EQ(o.MainCEPrice, core::Value(12.5));
  EXPECT_EQ(o.MainPEPrice, core::Value(0.0));
  EXPECT_EQ(o.Expirydate, core::Value("2026-12-24"));
  EXPECT_TRUE(o.ReCheck);
  EXPECT_EQ(r_.get("AST_NFO_42"), std::optional<std::string>("True"));
  EXPECT_FALSE(r_.exists("AST_NFO_41"));
  r_.del("AST_NFO_42");
  pass(Loop::TwoLeg, list);
  EXPECT_FALSE(r_.exists("AST_NFO_42"));  // once per token and day
  // The pass read the live prices of the underlying and both held legs in one query.
  EXPECT_EQ(state_.price_round_trips, 1);
}

TEST_F(Loops, FourLegFlatnessCountsTheScriptsOwnOpenRows) {
  RecordList list{script(1, "ShortFourLegStretegy")};
  OptionClass& o = *list[0];
  o.iLT = 4;  // no open row of its own: flat
  Recorder calls;
  calls.on_strikes = [](OptionClass& rec) {
    rec.MainCEStrike = rec.MainPEStrike = rec.HedgeCEStrike = rec.HedgePEStrike = core::Value(int32_t{24000});
  };
  option_engine::ScopedOperations ops(calls.ops());
  // Another script's open row of the same user, strategy, group and symbol does not count.
  o.TRColl.insert_one(with(row("41", "SELL", 10, 50), "STG", "ShortFourLegStretegy").set("Dataid", id_of(7)));
  pass(Loop::NewFourLeg, list);
  EXPECT_EQ(calls.calls.front(), "strikes 2026-12-31 rows 2");
  calls.calls.clear();
  o.TRColl.insert_one(with(row("42", "SELL", 10, 50), "STG", "ShortFourLegStretegy").set("Dataid", id_of(1)));
  pass(Loop::NewFourLeg, list);
  EXPECT_EQ(calls.calls.front(), "premium 24000CE");  // held: no new strikes
}

TEST_F(Loops, FailingRecordSquareOffAndRestartOnTheSameList) {
  RecordList list{script(1, "ShortStraddle"), script(2, "ShortStraddle"), script(3, "ShortStraddle"),
                  script(4, "ShortStraddle")};
  list[0]->Token = core::Value("NIFTY");  // no live price can be read for it
  Recorder calls;
  calls.on_strikes = [](OptionClass& rec) {
    const int n = rec.Dataid.as_string().back() - '0';
    rec.MainCEStrike = rec.MainPEStrike = core::Value(int32_t{24000 + 100 * n});
  };
  // The second record is squared off by its first control-key call.
  calls.on_keys = [](OptionClass& rec, double) {
    if (rec.Dataid.as_string().back() == '2') rec.DeleteSignal = core::Value(true);
  };
  option_engine::ScopedOperations ops(calls.ops());
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("process", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  pass(Loop::TwoLeg, list);
  spdlog::set_default_logger(previous);
  // The Part's prefix, shared by every script of the user and strike type, then the script's key.
  EXPECT_NE(
      log.str().find("ShortStraddleLeg viceashaPer_ATM Thread  encountered an error TwoLegStrategy: token 'NIFTY'"),
      std::string::npos)
      << log.str();
  EXPECT_NE(log.str().find("(script asha_NIFTY_Leg vice_ShortStraddle_1_Weekly, _id " + id_of(1) + ")"),
            std::string::npos)
      << log.str();
  // 1 fails and is logged; 2 ends its visit at the square-off and leaves the list; 3 moved up
  // into 2's place and waits for the next pass; 4 is served.
  EXPECT_EQ(calls.joined(),
            "strikes 2026-12-31 rows 2; keys 0; "
            "strikes 2026-12-31 rows 2; keys 0; premium 24400CE; premium 24400PE; first Straddle; keys 24000");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1]->Dataid, core::Value(id_of(3)));

  // A new loop (fresh state) on the same list: the records keep what they hold (record 4 keeps
  // its expiry choice, record 3 makes its first), and 3 and 4 are served.
  calls.calls.clear();
  list[2]->Quantity = 7;  // not what the expiry choice would set
  state_ = {};
  pass(Loop::TwoLeg, list);
  EXPECT_EQ(calls.joined(),
            "strikes 2026-12-31 rows 2; keys 0; premium 24300CE; premium 24300PE; first Straddle; keys 24000; "
            "strikes 2026-12-31 rows 2; keys 0; premium 24400CE; premium 24400PE; first Straddle; keys 24000");
  EXPECT_EQ(list[1]->Quantity, 150);
  EXPECT_EQ(list[2]->Quantity, 7);
}

TEST_F(Loops, ARepeatingFailureIsLoggedOnceAMinute) {
  RecordList list{script(1, "ShortStraddle")};
  list[0]->Token = core::Value("NIFTY");
  Recorder calls;
  option_engine::ScopedOperations ops(calls.ops());
  std::ostringstream log;
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(
      std::make_shared<spdlog::logger>("process", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
  auto lines = [&] {
    size_t n = 0;
    for (size_t p = 0; (p = log.str().find("encountered an error TwoLegStrategy", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  for (int i = 0; i < 5; ++i) pass(Loop::TwoLeg, list);
  EXPECT_EQ(lines(), 1u);
  clock_.advance(std::chrono::seconds(61));
  pass(Loop::TwoLeg, list);
  spdlog::set_default_logger(previous);
  EXPECT_EQ(lines(), 2u);
  EXPECT_NE(log.str().find("(script asha_NIFTY_Leg vice_ShortStraddle_1_Weekly, _id " + id_of(1) +
                           "; 4 more errors of this script in the last minute)"),
            std::string::npos)
      << log.str();
}

TEST_F(Loops, IntakeTakesStoredScriptsOnceAndDropsBadValues) {
  coll("OptionScriptDetail").insert_one(with(option_doc(id_of(1)), "STG", "ShortStraddle"));
  r_.set("ASOSS_1", "{'_id': '" + id_of(1) + "', 'Username': 'asha', 'TradeExecution': 'Live Trade'}");
  r_.set("ASOSS_2", "{'_id': '" + id_of(1) + "', 'Username': 'asha'}");     // the same script again
  r_.set("ASOSS_3", "{'_id': '" + id_of(5) + "', 'Username': 'asha'}");     // not written yet
  r_.set("ASOSS_4", "{\"_id\": \"" + id_of(1) + "\", \"Trading\": true}");  // JSON, not literal dict text
  r_.set("ASOSS_5", "not a dictionary");
  r_.set("ASOSS_6", "{'_id': '" + id_of(1) + "', 'Username': 'ravi'}");  // another user
  r_.set("ASOBC_1", "{'_id': '" + id_of(1) + "', 'Username': 'asha'}");  // another loop's key
  RecordList list;
  ::testing::internal::CaptureStdout();
  option_engine::newscriptinit(db_, r_, list, "ASOSS_*");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Dataid, core::Value(id_of(1)));
  EXPECT_EQ(list[0]->TE, core::Value("Paper Trade"));  // the stored document, not the announcement
  for (const char* k : {"ASOSS_1", "ASOSS_2", "ASOSS_3", "ASOSS_4", "ASOSS_5", "ASOSS_6"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(r_.exists(k), std::string(k) == "ASOSS_3");  // a script not written yet is waited for
    EXPECT_NE(out.find(std::string("The key '") + k + "' was deleted."), std::string::npos) << out;
  }
  EXPECT_TRUE(r_.exists("ASOBC_1"));
  EXPECT_NE(out.find("Processing document with ID: " + id_of(1)), std::string::npos);
  coll("OptionScriptDetail").insert_one(with(option_doc(id_of(5)), "STG", "ShortStraddle"));
  option_engine::newscriptinit(db_, r_, list, "ASOSS_*");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]->Dataid, core::Value(id_of(5)));
  EXPECT_FALSE(r_.exists("ASOSS_3"));
  option_engine::newscriptinit(db_, r_, list, "ASOSS_*");  // nothing left: nothing happens
  EXPECT_EQ(list.size(), 2u);
}

// A valid announcement whose user's profile is not written yet waits for a later pass; one of a
// deleted script is dropped.
TEST_F(Loops, IntakeWaitsForAScriptThatCannotBeBuiltYetAndDropsADeletedOne) {
  coll("OptionScriptDetail").insert_one(with(option_doc(id_of(1)), "STG", "ShortStraddle"));
  coll("OptionScriptDetail").insert_one(with(with(option_doc(id_of(2)), "STG", "ShortStraddle"), "DeleteSignal", true));
  coll("UserProfile").delete_many({});
  r_.set("ASOSS_1", "{'_id': '" + id_of(1) + "', 'Username': 'asha'}");
  r_.set("ASOSS_2", "{'_id': '" + id_of(2) + "', 'Username': 'asha'}");
  RecordList list;
  option_engine::newscriptinit(db_, r_, list, "ASOSS_*");
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(r_.exists("ASOSS_1"));
  EXPECT_FALSE(r_.exists("ASOSS_2"));
  coll("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  option_engine::newscriptinit(db_, r_, list, "ASOSS_*");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(r_.exists("ASOSS_1"));
}

// A stored setting the record can never take is no reason to wait: the key is logged with the
// setting's name and gone after one pass, and the scripts announced beside it are taken in.
TEST_F(Loops, IntakeDropsAScriptWithAnUnusableSettingAtOnceNamingKeyAndField) {
  struct Case {
    const char* field;
    core::Value value;
    const char* says;
  };
  const Case cases[] = {
      {"Lot Size", core::Value("two"), "\"Lot Size\" does not hold a whole number"},
      {"Lot Size", core::Value(int32_t{-2}), "\"Lot Size\" is -2.0, below 0"},
      {"DepthofStrike", core::Value(core::Document{{"$gt", int32_t{1}}}), "\"DepthofStrike\" is a "},
  };
  coll("OptionScriptDetail").insert_one(with(option_doc(id_of(1)), "STG", "ShortStraddle"));
  int n = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + core::py::repr(c.value));
    const std::string id = id_of(n), key = "ASOSS_" + std::to_string(n++);
    coll("OptionScriptDetail").insert_one(with(with(option_doc(id), "STG", "ShortStraddle"), c.field, c.value));
    r_.set(key, "{'_id': '" + id + "', 'Username': 'asha'}");
    r_.set("ASOSS_1", "{'_id': '" + id_of(1) + "', 'Username': 'asha'}");
    RecordList list;
    LogCapture log;
    ::testing::internal::CaptureStdout();
    option_engine::newscriptinit(db_, r_, list, "ASOSS_*");
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->Dataid, core::Value(id_of(1)));
    EXPECT_FALSE(r_.exists(key));
    EXPECT_TRUE(log.has("error Intake key " + key + " dropped: script record: " + c.says)) << log.text();
    EXPECT_FALSE(log.has("kept for a later pass")) << log.text();
  }
}

}  // namespace

namespace {

// Open rows of scripts 1 and 2 and a day's loss of script 2, each in the shifting family's report.
class RowsOfManyScripts : public Loops {
 protected:
  void SetUp() override {
    trades_ = OptionClass(with(option_doc(id_of(9)), "STG", "ShortShifting"), db_).TRColl;
    put(1, row("41", "SELL", 100, 50));
    put(1, row("42", "SELL", 100, 50));
    put(1, row("48", "SELL", 100, 50, "2026.12.24 09:30:00", 90.0));  // an earlier day
    put(1, row("49", "SELL", 100, 50).set("DeleteSignal", true));     // squared off
    put(2, row("43", "SELL", 100, 50));
    put(2, row("47", "SELL", 100, 50, "2026.12.28 09:20:00", 150.0));  // today's loss of 2,500
    live_price(43, 100.0);
  }
  void put(int n, core::Document r) { trades_.insert_one(with(r, "STG", "ShortShifting").set("Dataid", id_of(n))); }
  // A record holding legs of the tokens given (the pass prices them with the underlying).
  std::shared_ptr<OptionClass> held(int n, const char* ce, const char* pe = "0") {
    auto rec = with_loss(n);
    rec->MainCEStrike = rec->MainPEStrike = core::Value(int32_t{24000});
    rec->MainCEToken = core::Value(ce), rec->MainPEToken = core::Value(pe);
    return rec;
  }
  std::shared_ptr<OptionClass> with_loss(int n) {
    return record(
        with(with(with(option_doc(id_of(n)), "STG", "ShortShifting"), "MainSymbol", "NIFTY"), "Loss", int32_t{100}));
  }
  core::mongo::Collection trades_ = db_.collection("unset");
};

TEST_F(RowsOfManyScripts, EachTradeStepOfAPassSeesItsOwnRows) {
  RecordList list{held(1, "41", "42"), held(2, "43"), with_loss(3)};
  ASSERT_EQ(list[0]->iLT, 2);
  ASSERT_EQ(list[2]->iLT, 0);
  // Held legs are priced by their own contracts; a slot without one (script 2's put) by its strike.
  live_price(41, 100.0);
  live_price(42, 100.0);
  Recorder calls;
  calls.on_strikes = [](OptionClass& rec) { rec.MainCEStrike = rec.MainPEStrike = core::Value(int32_t{24000}); };
  option_engine::ScopedOperations ops(calls.ops());
  pass(Loop::TwoLegShift, list);
  EXPECT_EQ(calls.joined(),
            "cont ShortShifting 41; cont ShortShifting 42; keys 24000; "
            "premium 24000PE; exit 43; keys 24000; "
            "strikes 2026-12-31 rows 2; premium 24000CE; premium 24000PE; first ShortShifting; keys 24000");
  EXPECT_TRUE(list[0]->allow_new_trade);
  EXPECT_FALSE(list[1]->allow_new_trade);
  EXPECT_EQ(list[1]->CPnL, -2500);

  // Control keys that act before the trade step may change the rows: the step reads its own.
  calls.calls.clear();
  calls.on_keys = [&](OptionClass& rec, double p) {
    if (p == 0 && &rec == list[0].get()) put(1, row("44", "SELL", 100, 50));
  };
  pass(Loop::TwoLeg, list);
  EXPECT_NE(calls.joined().find("cont ShortShifting 42; cont ShortShifting 44; keys 24000"), std::string::npos)
      << calls.joined();
}

TEST_F(RowsOfManyScripts, APassReadsItsScriptsRowsInOneFindPerKind) {
  auto commands = [&](int scripts) {
    RecordList list;
    for (int n = 1; n <= scripts; ++n) {
      const std::string token = "6" + std::to_string(n);
      if (n > 2) put(n, row(token, "SELL", 100, 50));
      list.push_back(n == 1 ? held(1, "41", "42") : n == 2 ? held(2, "43") : held(n, token.c_str()));
    }
    Recorder calls;
    option_engine::ScopedOperations ops(calls.ops());
    pass(Loop::TwoLegShift, list);
    const int64_t before = client_.commands_sent();
    pass(Loop::TwoLegShift, list);
    return client_.commands_sent() - before;
  };
  const int64_t two = commands(2);
  reset();
  prepare();
  SetUp();
  state_ = {};
  EXPECT_EQ(commands(8), two);
}

}  // namespace

namespace {

// The pass tests every script's control keys in one round trip for their first step; scripts of
// one script key share their keys, so each of them tests its own.
TEST_F(Loops, APassTestsTheControlKeysOfItsScriptsAhead) {
  auto resting = [&](int n, int32_t group) {
    auto rec = record(with(with(with(option_doc(id_of(n)), "MainSymbol", "NIFTY"), "GroupN", group), "Trading", false));
    return rec;
  };
  RecordList list{resting(1, 1), resting(2, 2), resting(3, 1)};  // 1 and 3: one script key
  Recorder calls;
  auto ops = calls.ops();
  ops.DataUpdateReadOption = option_engine::apply_control_keys;
  option_engine::ScopedOperations scoped(ops);
  const std::string key1 = option_engine::script_key(*list[0]), key2 = option_engine::script_key(*list[1]);
  r_.set("CT_" + key1, "1");
  r_.set("CT_" + key2, "1");
  ::testing::internal::CaptureStdout();
  pass(Loop::TwoLeg, list);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(core::py::truthy(list[0]->Trading));
  EXPECT_TRUE(core::py::truthy(list[1]->Trading));
  EXPECT_FALSE(core::py::truthy(list[2]->Trading));  // the first one took the key
  EXPECT_FALSE(r_.exists("CT_" + key1));
  EXPECT_FALSE(r_.exists("CT_" + key2));

  // A key set after the pass's read is met by the next step of the visit: the one after the trade.
  list[1]->Trading = core::Value(true);
  calls.on_strikes = [&](OptionClass& rec) {
    rec.MainCEStrike = rec.MainPEStrike = core::Value(int32_t{24000});
    if (&rec == list[1].get()) r_.set("CT_" + key2, "1");
  };
  RecordList second{list[1]};
  ::testing::internal::CaptureStdout();
  pass(Loop::TwoLeg, second);
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r_.exists("CT_" + key2));
}

}  // namespace
