// The control keys, the leg close's side and price table, and the paper leg close.
#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"

using namespace option_engine;
using core::Document;
using core::Value;
using option_test::EngineTest;
using option_test::kId;
using option_test::option_doc;
using option_test::with;

namespace {

// The six parts of script_key in their order, joined by "_": Username asha, MainSymbol NIFTY,
// Targettype "Leg vice" with its space kept, STG ShortStraddle, GroupN 1, Expirytype Weekly. The
// tests add a prefix such as "SO_" to this literal instead of calling script_key, so a change in
// the key's format makes them fail.
const std::string kKey = "asha_NIFTY_Leg vice_ShortStraddle_1_Weekly";

class ControlKeys : public EngineTest {
 protected:
  // An open leg of the script: the NIFTY 24000 call or put.
  Document leg(const std::string& token, const std::string& type, const std::string& hashing = "First") {
    Document d = row(token, "SELL", 100.0, 150);
    // The closing side and price slot depend on Hashing together with the option type, so two legs
    // of one script need different values here.
    d.set("Hashing", hashing);
    d.set("Option Type", type);
    d.set("Symbol", "NIFTY24000" + type);
    d.set("Strike price", "24000");
    return d;
  }
  // Legs are stored before record() is called, so that the record starts with them counted in iLT.
  void store_leg(const Document& d) { coll("ShortStraddle_LWTradeReport").insert_one(d); }
  // Reads the script's document again on each call, so a check sees what reached the database as
  // opposed to what changed only on the record in memory.
  Document stored() const {
    return *coll("OptionScriptDetail").find_one(Document{{"_id", core::ObjectId::from_hex(kId)}});
  }
  int64_t open_legs() const { return coll("ShortStraddle_LWTradeReport").count_documents(Document{{"Trade", "Open"}}); }
};

TEST_F(ControlKeys, ScriptKeyHasSixParts) {
  auto rec = record(option_doc());
  EXPECT_EQ(script_key(*rec), kKey);
}

TEST_F(ControlKeys, EachKeyIsAppliedAndConsumed) {
  // One run of the handler: the keys are written with the script's suffix added,
  // DataUpdateReadOption is called once, then check looks at the record, the list and the
  // database.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;  // prefix, value
    std::function<void(ControlKeys&, OptionClass&, RecordList&)> check;
    std::string kept = "";  // the key left for a later call
  };
  const std::vector<Case> cases = {
      {"no key",
       {},
       [this](ControlKeys&, OptionClass& o, RecordList& list) {
         EXPECT_EQ(list.size(), 1u);
         EXPECT_TRUE(core::py::truthy(o.Trading));
         EXPECT_EQ(open_legs(), 2);
       }},
      {"SO_ closes the legs, retires the rows and the record",
       {{"SO_", "1"}},
       [this](ControlKeys&, OptionClass& o, RecordList& list) {
         // square_off removes the record from the list by its address. The test still holds its
         // own pointer to it, so o can be read afterwards.
         EXPECT_TRUE(list.empty());
         EXPECT_TRUE(core::py::truthy(o.DeleteSignal));
         EXPECT_TRUE(core::py::truthy(o.Trading));  // a square-off leaves Trading as it was
         EXPECT_EQ(open_legs(), 0);
         EXPECT_EQ(o.iLT, 0);
         EXPECT_EQ(stored().at("DeleteSignal"), Value(true));
         // The rows are marked, not removed. The collection is dropped only when it has no row at
         // all, so both closed legs can still be found below.
         EXPECT_EQ(coll("ShortStraddle_LWTradeReport").count_documents(Document{{"DeleteSignal", false}}), 0);
         auto closed = coll("ShortStraddle_LWTradeReport").find(Document{{"Trade", "Close"}});
         ASSERT_EQ(closed.size(), 2u);
         for (const auto& c : closed) {
           EXPECT_EQ(c.at("ExitPrice"), Value(55.0));    // the leg's live price: the slot is 0
           EXPECT_EQ(c.at("ExFPrice"), Value(24010.0));  // the underlying's, read as the caller had none
         }
       }},
      {"SO_ with CT_",
       {{"SO_", "1"}, {"CT_", "1"}},
       [this](ControlKeys&, OptionClass& o, RecordList& list) {
         // With no DT_ present, CT_ is applied in the same call, after the square-off has already
         // taken the record off the list. It sets Trading and leaves DeleteSignal alone.
         EXPECT_TRUE(list.empty());
         EXPECT_TRUE(core::py::truthy(o.Trading));
         EXPECT_EQ(stored().at("DeleteSignal"), Value(true));
       }},
      // The continue waits for the discontinue, then applies on the next call.
      {"CT_ with DT_: discontinued, legs closed, then continued",
       {{"CT_", "1"}, {"DT_", "{'Trading': False}"}},
       [this](ControlKeys&, OptionClass& o, RecordList& list) {
         // Which keys exist is read once, at the start of the call. CT_ is therefore skipped
         // although DT_ is consumed before that call ends.
         EXPECT_EQ(list.size(), 1u);
         EXPECT_FALSE(core::py::truthy(o.Trading));
         EXPECT_EQ(stored().at("Trading"), Value(false));
         EXPECT_EQ(open_legs(), 0);
         EXPECT_EQ(o.iLT, 0);
         // The second call finds CT_ without DT_, so the continue now takes effect and its key
         // goes.
         DataUpdateReadOption(db_, r_, o, 0, &list);
         EXPECT_FALSE(r_.exists("CT_" + kKey));
         EXPECT_TRUE(core::py::truthy(o.Trading));
       },
       "CT_"},
      {"US_ with a label outside the table",
       {{"US_",
         "{'Target value': 40, 'Lot Size': 3, 'Profit': 500, 'Trading': False, 'Exit Time': '15:00:00', "
         "'WorkingDay': ['Monday'], 'TradeExecution': 'Paper Trade'}"}},
       [this](ControlKeys&, OptionClass& o, RecordList&) {
         EXPECT_EQ(o.Targetvalue, 40.0);
         EXPECT_EQ(o.LotSize, 3);
         EXPECT_EQ(o.Profit, Value(int32_t{500}));
         EXPECT_TRUE(core::py::truthy(o.Trading));  // not a setting
         Document d = stored();
         // The built document holds this value as an int32; Targetvalue is a double on the record,
         // so the type shows that the settings were written back.
         EXPECT_TRUE(d.at("Target value").is_double());
         EXPECT_EQ(d.at("Target value"), Value(40.0));
         // Not named in the key: a settings update writes all the settings fields from the record,
         // not just the edited ones.
         EXPECT_EQ(d.at("SL value"), Value(20.5));
         EXPECT_EQ(d.at("Lot Size"), Value(int32_t{3}));
         EXPECT_EQ(d.at("Exit Time"), Value("15:00:00"));
         // Trading is not among the written settings fields, so the document keeps its value as
         // well.
         EXPECT_EQ(d.at("Trading"), Value(true));
         EXPECT_EQ(d.at("WorkingDay"), Value(core::Array{"Monday"}));
       }},
      {"US_ with a bad number changes nothing",
       {{"US_", "{'Target value': 40, 'Profit': 'lots'}"}},
       [this](ControlKeys&, OptionClass& o, RecordList&) {
         EXPECT_EQ(o.Targetvalue, 40.0);  // as built: the document's 40
         // Changes are made on a copy of the record. 'lots' is not a number, so the copy is
         // discarded along with the Target value set on it.
         EXPECT_EQ(o.Profit, Value(int32_t{0}));
         EXPECT_EQ(stored().at("Profit"), Value(int32_t{0}));
         EXPECT_TRUE(stored().at("Target value").is_int32());  // not written back
       }},
      {"US_ with bad forms",
       {{"US_", "{'Entry Time': '9:20', 'TradeExecution': 'Live'}"}},
       [this](ControlKeys&, OptionClass& o, RecordList&) {
         // '9:20' has 4 characters where clock_text wants 8, and 'Live' is neither of the two
         // accepted texts. Either one alone is enough to drop the whole key.
         EXPECT_EQ(o.EntryTime, Value("09:20:00"));
         EXPECT_EQ(o.TE, Value("Paper Trade"));
       }},
      {"US_ that is no dictionary is dropped",
       {{"US_", "{'Profit': "}},
       [this](ControlKeys&, OptionClass& o, RecordList&) { EXPECT_EQ(o.Profit, Value(int32_t{0})); }},
      {"SExp_ changes the record only",
       {{"SExp_", "{'SEDate': '2027-06-30'}"}},
       [this](ControlKeys&, OptionClass& o, RecordList&) {
         // service_end passes no write step to apply_value_key, so the new date lives on the
         // record and the document keeps the old one.
         EXPECT_EQ(o.SEDate, Value("2027-06-30"));
         EXPECT_EQ(stored().at("SEDate"), Value("2027-03-31"));
       }},
      {"ExpUpdate_ with the front end's labels",
       {{"ExpUpdate_", "{'Expiry Date': '2027-01-07', 'Token': '26009', 'Trading Symbol': 'NIFTY 50 NEW'}"}},
       [this](ControlKeys&, OptionClass& o, RecordList&) {
         EXPECT_EQ(o.Expirydate, Value("2027-01-07"));
         // The token is checked for being a whole number but stored as it came, so text stays
         // text.
         EXPECT_EQ(o.Token, Value("26009"));
         EXPECT_EQ(o.Sym, Value("NIFTY 50 NEW"));
       }},
      {"ExpUpdate_ with the roll-over job's labels",
       {{"ExpUpdate_", "{'Expirydate': '2027-01-07', 'Token': '26009', 'Symbol': 'NIFTY 50 NEW'}"}},
       [this](ControlKeys&, OptionClass& o, RecordList&) {
         // Each value is looked up under the front end's label first and under the roll-over job's
         // label when that one is absent.
         EXPECT_EQ(o.Expirydate, Value("2027-01-07"));
         EXPECT_EQ(o.Token, Value("26009"));
         EXPECT_EQ(o.Sym, Value("NIFTY 50 NEW"));
       }},
      {"ExpUpdate_ with a bad token changes nothing",
       {{"ExpUpdate_", "{'Expirydate': '2027-01-07', 'Token': 'x'}"}},
       [this](ControlKeys&, OptionClass& o, RecordList&) {
         // The date is valid by itself, but 'x' fails the token check, and a contract is replaced
         // whole or not at all.
         EXPECT_EQ(o.Expirydate, Value("2026-12-31"));
         EXPECT_EQ(o.Token, Value("26000"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    store_leg(leg("524000", "CE"));
    store_leg(leg("524001", "PE", "Second"));
    live_price(524000, 55.0);
    live_price(524001, 55.0);
    live_price(26000, 24010.0);
    // Built after the legs are stored; the next check makes sure that both are counted before any
    // key is applied.
    auto rec = record(option_doc());
    ASSERT_EQ(rec->iLT, 2);
    RecordList list{rec};
    for (const auto& [prefix, value] : c.keys) r_.set(prefix + kKey, value);
    // The underlying's price is passed as 0, so a closing leg has to take it from the live price
    // of token 26000 set above.
    DataUpdateReadOption(db_, r_, *rec, 0, &list);
    // Checked before c.check, because the CT_ with DT_ case makes a second call there that
    // consumes the kept key. An empty kept matches no prefix, so every key of such a case must be
    // gone, including those dropped for a bad value.
    for (const auto& [prefix, value] : c.keys) EXPECT_EQ(r_.exists(prefix + kKey), prefix == c.kept) << prefix;
    c.check(*this, *rec, list);
  }
}

TEST_F(ControlKeys, AValueReplacedAfterItsReadIsKept) {
  r_.set("SExp_" + kKey, "{'SEDate': '2027-07-31'}");  // written after the handler read June's value
  // The script compares and deletes in one step on the Redis server, so no write can slip in
  // between. The text differs here, so nothing is deleted.
  EXPECT_FALSE(util::delete_if_same(r_, "SExp_" + kKey, "{'SEDate': '2027-06-30'}"));
  EXPECT_EQ(r_.get("SExp_" + kKey), std::optional<std::string>("{'SEDate': '2027-07-31'}"));
  EXPECT_TRUE(util::delete_if_same(r_, "SExp_" + kKey, "{'SEDate': '2027-07-31'}"));
  EXPECT_FALSE(r_.exists("SExp_" + kKey));
  // A missing key equals no text, so a second delete reports false instead of failing.
  EXPECT_FALSE(util::delete_if_same(r_, "SExp_" + kKey, "{'SEDate': '2027-07-31'}"));
}

TEST_F(ControlKeys, ALegIsNeverClosedAtZeroAndWaitsAMinute) {
  store_leg(leg("524000", "CE"));
  auto rec = record(option_doc());
  r_.set("DT_" + kKey, "{'Trading': False}");
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  // Trading is switched off before the legs are tried, so it stays off while the key waits for the
  // open leg.
  EXPECT_FALSE(core::py::truthy(rec->Trading));
  EXPECT_EQ(open_legs(), 1);  // no slot price, no live price: the leg waits
  EXPECT_TRUE(r_.exists("DT_" + kKey));

  live_price(524000, 61.5);
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_EQ(open_legs(), 1);  // tried less than a minute ago
  // Moves the test clock past the retry minute. DT_ is still in Redis, so this call runs the
  // discontinue again, closes the leg at 61.5 and only then consumes the key.
  clock_.set(option_test::india(2026, 12, 28, 10, 1, 1));
  DataUpdateReadOption(db_, r_, *rec, 24010.0);
  EXPECT_EQ(open_legs(), 0);
  EXPECT_FALSE(r_.exists("DT_" + kKey));
  auto closed = *coll("ShortStraddle_LWTradeReport").find_one();
  EXPECT_EQ(closed.at("ExitPrice"), Value(61.5));
  // This test sets no live price for the underlying; 24010 is the price handed in by the caller.
  EXPECT_EQ(closed.at("ExFPrice"), Value(24010.0));
  EXPECT_EQ(rec->iLT, 0);
}

TEST_F(ControlKeys, ALegIsClosedOnceAndTheCountNeverGoesNegative) {
  Document d = leg("524000", "CE");
  store_leg(d);
  auto rec = record(option_doc());
  // The slot that a First CE leg of a straddle closes at. No live price is set in this test, so
  // the exit price of 70 can only come from here.
  rec->MainCEPrice = 70.0;
  // Read once and reused for all three closes, as a caller would do that holds an older copy of
  // the table.
  auto rows = coll("ShortStraddle_LWTradeReport").find();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(close_leg(db_, rows[0], r_, *rec, 24000.0), LegClose::Closed);
  EXPECT_EQ(close_leg(db_, rows[0], r_, *rec, 24000.0), LegClose::Gone);  // the table read before is stale
  EXPECT_EQ(rec->iLT, 0);
  // Starting from 0, a close that finds the leg gone must leave 0 and not count down to -1.
  rec->iLT = 0;
  EXPECT_EQ(close_leg(db_, rows[0], r_, *rec, 24000.0), LegClose::Gone);
  EXPECT_EQ(rec->iLT, 0);
  // The two later calls left the exit price of the first close untouched.
  EXPECT_EQ(coll("ShortStraddle_LWTradeReport").find_one()->at("ExitPrice"), Value(70.0));
}

TEST_F(ControlKeys, SideAndPriceByFamily) {
  // Each case gives a family, a leg and the expected result. The price doubles as the slot's
  // number: ShortIronCondor, Second, PE expects 4, the HedgePE slot, while ShortStraddle, Second,
  // PE expects 2, the MainPE slot. A family outside the table expects price 0, meaning no slot,
  // but still gets a side from Hashing.
  struct Case {
    const char* stg;      // the record's
    const char* row_stg;  // the row's
    const char* hashing;
    const char* type;
    const char* side;
    double price;
  };
  // Slots: MainCE 1, MainPE 2, HedgeCE 3, HedgePE 4, Main 5, Hedge 6, One 7, Two 8, Three 9.
  const Case cases[] = {
      {"ShortStraddle", "ShortStraddle", "First", "CE", "MB", 1},
      {"ShortStraddle", "ShortStraddle", "Second", "PE", "MB", 2},
      {"LongStrangle", "LongStrangle", "First", "PE", "MS", 2},
      {"ShortShifting", "ShortShifting", "First", "CE", "MB", 1},
      {"ShortIronCondor", "ShortIronCondor", "First", "CE", "MS", 1},
      {"ShortIronCondor", "ShortIronCondor", "Second", "PE", "MB", 4},
      {"ShortIronButterfly", "ShortIronButterfly", "Second", "CE", "MB", 3},
      {"ShortFourLegStretegy", "ShortFourLegStretegy", "First", "PE", "MB", 2},
      {"ShortFourLegStretegy", "ShortFourLegStretegy", "Second", "PE", "MS", 4},
      {"ShortFourLegStretegy", "ShortFourLegStretegy", "Third", "CE", "MB", 3},
      {"BullCallSpread", "BullCallSpread", "First", "CE", "MS", 5},
      {"BullCallSpread", "BullCallSpread", "Second", "CE", "MB", 6},
      {"CoveredPut", "CoveredPut", "First", "PE", "MB", 5},
      {"CoveredPut", "CoveredPut", "Second", "XX", "MB", 6},
      {"ShortCovered", "ShortCovered", "First", "PE", "MB", 5},  // "Covered" without "Call": a put
      {"CoveredCall", "CoveredCall", "First", "CE", "MS", 5},
      {"CallRatio", "CallRatio", "Second", "CE", "MB", 6},
      {"ShortCollar", "ShortCollar", "First", "PE", "MS", 7},
      {"ShortCollar", "ShortCollar", "Second", "XX", "MB", 8},
      {"LongCollar", "LongCollar", "Second", "XX", "MS", 8},
      {"CallLadder", "CallLadder", "Second", "CE", "MS", 8},
      {"CallLadder", "CallLadder", "Third", "CE", "MB", 9},
      {"Mystery", "Mystery", "First", "CE", "MS", 0},
      {"Mystery", "Mystery", "Second", "CE", "MB", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stg) + " " + c.hashing + " " + c.type);
    reset();
    auto rec = record(with(option_doc(), "STG", c.stg));
    // Nine different values, so that a price taken from the wrong slot cannot pass for the right
    // one.
    rec->MainCEPrice = 1.0;
    rec->MainPEPrice = 2.0;
    rec->HedgeCEPrice = 3.0;
    rec->HedgePEPrice = 4.0;
    rec->MainPrice = 5.0;
    rec->HedgePrice = 6.0;
    rec->OnePrice = 7.0;
    rec->TwoPrice = 8.0;
    rec->ThreePrice = 9.0;
    Document row{{"Hashing", c.hashing}, {"Option Type", c.type}, {"STG", c.row_stg}};
    // Works from the row's three fields and the record alone, so no leg is stored for it.
    LegSide s = leg_side(row, *rec);
    EXPECT_EQ(s.side, c.side);
    EXPECT_EQ(s.price, c.price);
  }
}

}  // namespace
