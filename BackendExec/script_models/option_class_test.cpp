/*
 * Exercises the option script record against a test database. The tests store trade-report legs,
 * contract rows or a changed settings document, build the record with make() and compare its
 * public members, since the work under test happens in construction. leg() produces rows that the
 * record's filters accept, and tests change single fields to show which rows are left out or which
 * value is refused. Where one test uses several data sets in the same collection, it drops the
 * collection in between, because stored legs would otherwise reach the next case.
 */
#include <cmath>
#include <functional>

#include "BackendExec/script_models/records_test_fixture.h"
#include "BackendExec/script_models/testing/documents.h"

using namespace script_models;
using records_test::oid;
using records_test::RecordTest;

namespace {

// The shared script with a text _id and two working days.
core::Document option_doc() {
  // This id text is also the Dataid in leg(); if the two differed, the filters would find none of
  // the fixture's legs.
  return script_test::with(script_test::option_script_doc("65a0c0ffee00000000000003"), "WorkingDay",
                           core::Array{"Monday", "Friday"});
}

using script_test::with;
using script_test::without;

// One leg of the fixture script's trade report.
core::Document leg(const std::string& type, const std::string& role, const std::string& state, int strike,
                   const std::string& etime = "2026.12.27 09:30:00") {
  // These values have to equal the script's settings, or the leg is not this script's. The token
  // follows from the strike: 24200 gives 40000 + 2420 = "42420", so tests can predict it and tell
  // legs apart.
  return core::Document{{"Username", "asha"},
                        {"Targettype", "Leg vice"},
                        {"STG", "ShortStraddle"},
                        {"MainSymbol", "NIFTY"},
                        {"GroupN", int32_t{1}},
                        {"DeleteSignal", false},
                        {"Dataid", "65a0c0ffee00000000000003"},
                        {"Trade", state},
                        {"Option Type", type},
                        {"Hashing", role},
                        {"ETime", etime},
                        {"Token", std::to_string(40000 + strike / 10)},
                        {"Symbol", "NIFTY" + std::to_string(strike) + type},
                        {"Strike price", int32_t{strike}}};
}
// Takes a copy and gives it a numbered id, so a test can set the order of ids by itself, apart
// from insertion order.
core::Document with_id(core::Document d, int n) {
  d.set("_id", oid(n));
  return d;
}

// Base of the tests here. The profile is stored first because the record refuses a user who has
// none. make() hands over the test database explicitly, so the default database is not used.
class OptionRecord : public RecordTest {
 protected:
  OptionRecord() { user_profile("asha"); }
  core::mongo::Collection reports(const std::string& name = "ShortStraddle_LWTradeReport") const { return coll(name); }
  OptionClass make(const core::Document& d, ContractCache* cache = nullptr) const { return OptionClass(d, db_, cache); }
};

// The token, symbol and strike of one triple.
struct Leg {
  core::Value token, symbol, strike;
};
Leg main_ce(const OptionClass& r) { return {r.MainCEToken, r.MainCESymbol, r.MainCEStrike}; }
Leg main_pe(const OptionClass& r) { return {r.MainPEToken, r.MainPESymbol, r.MainPEStrike}; }
Leg hedge_ce(const OptionClass& r) { return {r.HedgeCEToken, r.HedgeCESymbol, r.HedgeCEStrike}; }
Leg hedge_pe(const OptionClass& r) { return {r.HedgePEToken, r.HedgePESymbol, r.HedgePEStrike}; }
Leg level(const OptionClass& r, int l, bool main) {
  if (main) {
    if (l == 1) return {r.OneMainToken, r.OneMainSymbol, r.OneMainStrike};
    if (l == 2) return {r.TwoMainToken, r.TwoMainSymbol, r.TwoMainStrike};
    return {r.ThreeMainToken, r.ThreeMainSymbol, r.ThreeMainStrike};
  }
  if (l == 1) return {r.OneHedgeToken, r.OneHedgeSymbol, r.OneHedgeStrike};
  if (l == 2) return {r.TwoHedgeToken, r.TwoHedgeSymbol, r.TwoHedgeStrike};
  return {r.ThreeHedgeToken, r.ThreeHedgeSymbol, r.ThreeHedgeStrike};
}
// The strike a triple holds: 0 for start values (checked whole), else the leg's strike.
int strike_of(const Leg& l) {
  // An empty slot must be empty in all three parts, so a zero strike beside a leftover token or
  // symbol fails here.
  if (l.strike == core::Value(int32_t{0})) {
    EXPECT_EQ(l.token, core::Value(int32_t{0}));
    EXPECT_EQ(l.symbol, core::Value(""));
    return 0;
  }
  EXPECT_TRUE(l.token.is_string());  // tokens restore as the stored text
  return static_cast<int>(l.strike.integer());
}

// Replaces one field at a time in an otherwise valid document, so a refusal can only come from
// that field. A case with a check expects construction to succeed; one without expects a
// RecordError.
TEST_F(OptionRecord, SettingsConversionsAndRefusals) {
  struct Case {
    const char* field;
    core::Value value;
    std::function<void(const OptionClass&)> check;  // empty: refused
  };
  // Values sit on both sides of a limit: 2.9 lots become 2, but 0.5 becomes 0 and is refused; the
  // text "2" converts, "2.0" does not. The documents with "$ne", "$gt" and "$exists" must be
  // refused because the filters would run them as operators.
  std::vector<Case> cases = {
      {"Target value", "12.5", [](auto& r) { EXPECT_EQ(r.Targetvalue, 12.5); }},
      {"Target value", core::Value(), [](auto& r) { EXPECT_TRUE(std::isnan(r.Targetvalue)); }},
      {"SL value", "x", {}},
      {"Lot Size", 2.9, [](auto& r) { EXPECT_EQ(r.LotSize, 2); }},
      {"Lot Size", "2", [](auto& r) { EXPECT_EQ(r.LotSize, 2); }},
      {"Lot Size", "2.0", {}},
      // A level stored as NaN or Infinity is refused; a missing one stays NaN (the entry refuses it).
      {"Target value", std::nan(""), {}},
      {"SL value", HUGE_VAL, {}},
      {"SL value", "-Infinity", {}},
      {"Target value", -5.0, [](auto& r) { EXPECT_EQ(r.Targetvalue, -5.0); }},
      {"SL value", int32_t{0}, [](auto& r) { EXPECT_EQ(r.SLvalue, 0.0); }},
      {"Target value", 1e308, [](auto& r) { EXPECT_EQ(r.Targetvalue, 1e308); }},
      // Lots per leg times units per lot is every leg's quantity.
      {"Lot Size", int32_t{-2}, {}},
      {"Lot Size", int32_t{0}, {}},
      {"Lot Size", 0.5, {}},
      {"Lot Size", std::nan(""), {}},
      {"Lot Size", HUGE_VAL, {}},
      {"Lot Size", int64_t{1} << 60, {}},
      // Units per lot: the weekly rules read them from the master, so 0 may stand.
      {"Lot", int32_t{0}, [](auto& r) { EXPECT_EQ(r.Lot, core::Value(int32_t{0})); }},
      {"Lot", "75", [](auto& r) { EXPECT_EQ(r.Lot, core::Value("75")); }},
      {"Lot", int32_t{-65}, {}},
      {"Lot", std::nan(""), {}},
      {"Lot", HUGE_VAL, {}},
      {"Lot", 1e300, {}},
      {"DepthofStrike", core::Value(), {}},
      {"Spread", " 100 ", [](auto& r) { EXPECT_EQ(r.Spread, 100); }},
      {"Exchange", int32_t{1}, {}},
      {"Exchange", core::Value(), {}},
      {"STG", int32_t{7}, {}},
      {"STG", "", {}},  // no collection "_LWTradeReport" from an empty name
      {"STG", "$where", {}},
      {"MainSymbol", core::Document{{"$ne", ""}}, {}},
      {"GroupN", core::Document{{"$gt", 0}}, {}},
      {"Targettype", core::Document{{"$exists", true}}, {}},
      {"_id", core::Array{"a"}, {}},
      {"GroupN", "1", [](auto& r) { EXPECT_EQ(r.GroupN, core::Value("1")); }},
      {"Loss", int64_t{9}, [](auto& r) { EXPECT_EQ(r.Loss, core::Value(int64_t{9})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " = " + core::py::repr(c.value));
    core::Document d = with(option_doc(), c.field, c.value);
    // An empty std::function tests as false, which is how the table marks a refusal.
    if (c.check) {
      c.check(make(d));
    } else {
      EXPECT_THROW(make(d), RecordError);
    }
  }
  // An absent key is a different failure from an unusable value, so the narrower exception type is
  // expected here.
  for (const char* f : {"PEDeepHigher", "ExitRuleO", "Lot", "TaskTime", "WorkingDay", "MainSymbol"}) {
    SCOPED_TRACE(f);
    EXPECT_THROW(make(without(option_doc(), f)), MissingField);
  }
}

TEST_F(OptionRecord, StartValuesAndTargetTypeCodes) {
  OptionClass r = make(option_doc());
  EXPECT_EQ(r.FT, 0);
  EXPECT_EQ(r.CPnL, 0);
  EXPECT_EQ(r.TradeOpen, 0);
  EXPECT_EQ(r.Quantity, 0);
  EXPECT_EQ(r.Lotvalue, 0);
  EXPECT_TRUE(r.allow_new_trade);
  EXPECT_TRUE(r.ReCheck);
  EXPECT_EQ(r.Lot, core::Value(int32_t{75}));
  EXPECT_EQ(r.ProductType, core::Value("Intraday"));
  EXPECT_EQ(r.EntryTime, core::Value("09:20:00"));
  EXPECT_EQ(r.WorkingDay, core::Value(core::Array{"Monday", "Friday"}));
  EXPECT_EQ(r.ClientEx, core::Value("2027-03-31"));
  for (const core::Value* p : {&r.MainCEPrice, &r.MainPEPrice, &r.HedgeCEPrice, &r.HedgePEPrice, &r.MainPrice,
                               &r.HedgePrice, &r.OnePrice, &r.TwoPrice, &r.ThreePrice})
    EXPECT_EQ(*p, core::Value(int32_t{0}));
  EXPECT_EQ(r.LastCheckedDate, core::Value(int32_t{0}));
  EXPECT_EQ(r.NSE_Open, 0);

  // Only the three exact spellings have their own code. A changed capital, a trailing blank, an
  // empty text, a number and a null share "PAW".
  std::vector<std::pair<core::Value, std::string>> codes = {
      {"Future", "FW"},     {"Leg vice", "LW"}, {"OneTimeExit", "OTE"}, {"future", "PAW"},     {"Leg Vice", "PAW"},
      {"Leg vice ", "PAW"}, {"", "PAW"},        {int32_t{1}, "PAW"},    {core::Value(), "PAW"}};
  for (const auto& [tt, code] : codes) {
    SCOPED_TRACE(core::py::repr(tt));
    EXPECT_EQ(make(with(with(option_doc(), "Targettype", tt), "STG", "IronButterfly")).TRColl.name(),
              "IronButterfly_" + code + "TradeReport");
  }

  // An optional, because the record is built inside the lambda that counts warnings and is read
  // after it. "ShortStraddle" belongs to a strategy family, so the single warning is about the
  // absent _id.
  std::optional<OptionClass> none;
  EXPECT_EQ(records_test::warning_lines([&] { none.emplace(make(without(option_doc(), "_id"))); }), 1);
  EXPECT_TRUE(none->Dataid.is_null());
}

TEST_F(OptionRecord, ContractRows) {
  auto master = coll("Raroduviru_NFO");
  // Gives tokens "40000" to "40004" at strikes 24000 to 24200. With the row for token "9" six rows
  // carry the symbol NIFTY; the BANKNIFTY row must be filtered out.
  for (int i = 0; i < 5; ++i)
    master.insert_one(core::Document{{"Symbol", "NIFTY"},
                                     {"Option Type", i % 2 ? "CE" : "PE"},
                                     {"Strike Price", std::to_string(24000 + 50 * i)},
                                     {"Token", std::to_string(40000 + i)}});
  master.insert_one(core::Document{{"Symbol", "BANKNIFTY"}, {"Token", "1"}});
  master.insert_one(core::Document{{"Symbol", "NIFTY"}, {"Token", "9"}, {"Lot Size", "75"}});

  OptionClass r = make(option_doc());
  ASSERT_EQ(r.nfodata->size(), 6u);
  EXPECT_FALSE(r.nfodata->column("_id"));
  EXPECT_EQ(r.nfodata->at(0, "Token"), core::Value("40000"));
  EXPECT_EQ(r.nfodata->at(5, "Lot Size"), core::Value("75"));
  EXPECT_TRUE(r.nfodata->at(0, "Lot Size").is_null());  // a row without the field
  // A row turned back into a document omits the columns it has no value for, unlike at(), which
  // gives null.
  EXPECT_EQ(r.nfodata->row_document(5), (core::Document{{"Symbol", "NIFTY"}, {"Token", "9"}, {"Lot Size", "75"}}));

  EXPECT_TRUE(make(with(option_doc(), "MainSymbol", "FINNIFTY")).nfodata->empty());
  EXPECT_TRUE(make(with(option_doc(), "Exchange", "BFO")).nfodata->empty());  // no master
  EXPECT_TRUE(make(with(option_doc(), "Exchange", "nfo")).nfodata->empty());  // no such segment
  EXPECT_TRUE(make(with(option_doc(), "MainSymbol", int32_t{5})).nfodata->empty());

  // One table per underlying for the records built with one cache.
  ContractCache cache;
  OptionClass a = make(option_doc(), &cache);
  OptionClass b = make(with(option_doc(), "GroupN", int32_t{2}), &cache);
  OptionClass c = make(with(option_doc(), "MainSymbol", "BANKNIFTY"), &cache);
  EXPECT_EQ(a.nfodata.get(), b.nfodata.get());
  EXPECT_NE(a.nfodata.get(), c.nfodata.get());
  EXPECT_EQ(c.nfodata->size(), 1u);
  // Three records but two underlyings: the second record differs only in its group, which is no
  // part of the cache key.
  EXPECT_EQ(cache.fetches(), 2u);
  EXPECT_NE(r.nfodata.get(), a.nfodata.get());  // without a cache each record reads its own
}

// Separates the two ways of counting: iLT takes open legs of any day, iTR takes legs of one day in
// either state. Each leg that must not count differs from a valid one in a single field, so a
// filter key that got lost would raise a count.
TEST_F(OptionRecord, CountersOfTheDay) {
  auto tr = reports();
  // Two straddles today: the first closed, the second open; one open leg from an earlier day.
  tr.insert_one(leg("CE", "First", "Close", 24000));
  tr.insert_one(leg("PE", "First", "Close", 24000));
  tr.insert_one(leg("CE", "First", "Open", 24100));
  tr.insert_one(leg("PE", "First", "Open", 24100));
  tr.insert_one(leg("CE", "First", "Open", 23000, "2026.12.20 09:30:00"));
  // Never counted.
  tr.insert_one(with(leg("CE", "First", "Open", 24200), "DeleteSignal", true));
  // A missing field is not equal to false, so this leg stays out like a deleted one.
  tr.insert_one(without(leg("CE", "First", "Open", 24200), "DeleteSignal"));
  tr.insert_one(with(leg("CE", "First", "Open", 24200), "Dataid", "65a0c0ffee00000000000099"));
  tr.insert_one(with(leg("CE", "First", "Open", 24200), "GroupN", int32_t{2}));
  tr.insert_one(with(leg("CE", "First", "Open", 24200), "STG", "LongStraddle"));
  tr.insert_one(with(leg("CE", "First", "Open", 24200), "Username", "Asha"));
  tr.insert_one(with(leg("CE", "First", "Open", 24200), "MainSymbol", "BANKNIFTY"));
  // The dots of the date are replaced by "x": if the day were used as an unescaped pattern, where
  // a dot matches any character, this leg would be counted.
  tr.insert_one(with(leg("CE", "First", "Close", 24200), "ETime", "2026x12x27 09:30:00"));

  OptionClass r = make(option_doc());
  EXPECT_EQ(r.iLT, 3);
  // Two closed and two open legs of today; at two legs per straddle that makes 2.0 positions.
  EXPECT_EQ(r.iTR, 4);
  EXPECT_EQ(r.Trade, 2.0);
  EXPECT_EQ(r.TradeOpenCE, 2);
  EXPECT_EQ(r.TradeOpenPE, 2);

  // For delivery the day comes from TaskTime, which only the leg of 2026.12.20 falls on, so one
  // leg gives half a position.
  OptionClass delivery = make(with(option_doc(), "Product Type", "Delivery"));
  EXPECT_EQ(delivery.iTR, 1);  // TaskTime's day
  EXPECT_EQ(delivery.Trade, 0.5);
  EXPECT_EQ(delivery.TradeOpenCE, 1);
  EXPECT_EQ(delivery.TradeOpenPE, 0);
  // This TaskTime text cannot be converted, which matters for delivery; the intraday script below
  // ignores even "whenever".
  EXPECT_THROW(make(with(with(option_doc(), "Product Type", "Delivery"), "TaskTime", "2026.12.20 09:15:00.000")),
               ConversionError);
  EXPECT_NO_THROW(make(with(option_doc(), "TaskTime", "whenever")));

  EXPECT_THROW(make(with(option_doc(), "Username", "nobody")), RecordError);
}

TEST_F(OptionRecord, PositionsByFamily) {
  struct Case {
    const char* stg;
    int legs_today;
    double trade;
  };
  // The last column is the legs divided by the legs per position: 3 / 2 = 1.5, 8 / 4 = 2, 6 / 3 =
  // 2. "IronFly", "Shifting" and "shortstraddle" contain no family word, capitals included, and
  // fall back to 0.0.
  const Case cases[] = {
      {"ShortStraddle", 3, 1.5},
      {"BullCallSpread", 0, 0.0},
      {"IronCondor", 8, 2.0},
      {"ShortIronButterfly", 4, 1.0},
      {"LongFourLegStretegy", 2, 0.5},
      {"CallRatio", 2, 1.0},
      {"LongShifting", 4, 2.0},
      {"BearCollar", 3, 1.0},
      {"PutLadder", 6, 2.0},
      {"StraddleLadder", 6, 2.0},  // two families: the later test wins
      {"IronFly", 4, 0.0},
      {"Shifting", 4, 0.0},
      {"shortstraddle", 4, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stg);
    std::string name = std::string(c.stg) + "_LWTradeReport";
    for (int i = 0; i < c.legs_today; ++i)
      reports(name).insert_one(with(leg(i % 2 ? "PE" : "CE", "First", "Close", 24000), "STG", c.stg));
    OptionClass r = make(with(option_doc(), "STG", c.stg));
    // Shows that the legs were found, so a Trade of 0.0 comes from the name and not from an empty
    // count.
    EXPECT_EQ(r.iTR, c.legs_today);
    EXPECT_EQ(r.Trade, c.trade);
  }
}

// In the store, equality with null matches a field that is null and one that is absent. A record
// without an id therefore owns the first two legs and not the third, whose Dataid is set.
TEST_F(OptionRecord, NullDataidMatchesLegsWithoutOne) {
  reports().insert_one(without(leg("CE", "First", "Open", 24100), "Dataid"));
  reports().insert_one(with(leg("PE", "First", "Open", 24100), "Dataid", core::Value()));
  reports().insert_one(leg("PE", "Second", "Open", 24500));
  std::optional<OptionClass> r;
  records_test::warning_lines([&] { r.emplace(make(without(option_doc(), "_id"))); });
  EXPECT_EQ(r->iLT, 2);
  EXPECT_EQ(strike_of(main_ce(*r)), 24100);
  EXPECT_EQ(strike_of(main_pe(*r)), 24100);
  EXPECT_EQ(strike_of(hedge_pe(*r)), 0);
}

// ---- Restores from one set of trade-report documents -----------------------------------

TEST_F(OptionRecord, ClosedLegsNewestByIdForLegVice) {
  auto tr = reports();
  // The newest by _id is not the first in natural order.
  tr.insert_one(with_id(leg("CE", "First", "Close", 24200), 10));
  tr.insert_one(with_id(leg("CE", "First", "Close", 24300), 20));
  tr.insert_one(with_id(leg("PE", "Second", "Close", 23500), 11));
  // This leg and the next have higher ids than the rest, yet must be skipped: one is deleted, the
  // other belongs to another group.
  tr.insert_one(with_id(with(leg("PE", "First", "Close", 23900), "DeleteSignal", true), 30));
  tr.insert_one(with_id(with(leg("CE", "Second", "Close", 25000), "GroupN", int32_t{2}), 31));

  OptionClass r = make(option_doc());
  EXPECT_EQ(strike_of(main_ce(r)), 24300);
  EXPECT_EQ(r.MainCEToken, core::Value("42430"));
  EXPECT_EQ(r.MainCESymbol, core::Value("NIFTY24300CE"));
  EXPECT_EQ(strike_of(hedge_pe(r)), 23500);
  EXPECT_EQ(strike_of(main_pe(r)), 0);
  EXPECT_EQ(strike_of(hedge_ce(r)), 0);
  EXPECT_EQ(r.MainCEPrice, core::Value(int32_t{0}));

  // Another Targettype reads no closed legs (and another collection).
  for (const char* tt : {"Future", "leg vice", "Leg vice "}) {
    SCOPED_TRACE(tt);
    OptionClass other = make(with(option_doc(), "Targettype", tt));
    EXPECT_EQ(strike_of(main_ce(other)), 0);
  }
}

// Traces the guards of the closed "XX" leg: an empty main put lets it into the main call, an empty
// hedge put lets it into the main put.
TEST_F(OptionRecord, CoveredMainLegXX) {
  struct Case {
    const char* name;
    std::vector<core::Document> closed;
    int main_ce, main_pe, hedge_ce, hedge_pe;
  };
  // In the covered put the hedge at 23500 closes the second guard, so the main put stays 0. With a
  // main put at 23900 the first guard is closed and the main call stays 0, while the main put is
  // replaced by 24000.
  const std::vector<Case> cases = {
      {"covered call",
       {leg("XX", "First", "Close", 24000), leg("CE", "Second", "Close", 24500)},
       24000,
       24000,
       24500,
       0},
      {"covered put", {leg("XX", "First", "Close", 24000), leg("PE", "Second", "Close", 23500)}, 24000, 0, 0, 23500},
      {"XX over main CE", {leg("CE", "First", "Close", 24100), leg("XX", "First", "Close", 24000)}, 24000, 24000, 0, 0},
      {"main PE keeps XX out of main CE",
       {leg("PE", "First", "Close", 23900), leg("XX", "First", "Close", 24000)},
       0,
       24000,
       0,
       0},
      {"newest XX is Second", {leg("XX", "First", "Close", 24000), leg("XX", "Second", "Close", 24400)}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports().drop();
    // Order counts: later inserts get higher ids, so in the last case the "Second" leg is the
    // newest "XX" leg and hides the "First" one.
    for (const auto& d : c.closed) reports().insert_one(d);
    OptionClass r = make(option_doc());
    EXPECT_EQ(strike_of(main_ce(r)), c.main_ce);
    EXPECT_EQ(strike_of(main_pe(r)), c.main_pe);
    EXPECT_EQ(strike_of(hedge_ce(r)), c.hedge_ce);
    EXPECT_EQ(strike_of(hedge_pe(r)), c.hedge_pe);
  }

  // A closed "XX" leg without "Hashing" fails only where a guard lets it be read.
  reports().drop();
  reports().insert_one(without(leg("XX", "First", "Close", 24000), "Hashing"));
  EXPECT_THROW(make(option_doc()), MissingField);
  reports().insert_one(leg("PE", "First", "Close", 23900));
  reports().insert_one(leg("PE", "Second", "Close", 23800));
  // Both guards now fail, so the leg is never read here; the three-level step still needs it.
  try {
    make(option_doc());
    ADD_FAILURE() << "the three-level restore reads the newest closed XX leg's Hashing";
  } catch (const MissingField& e) {
    EXPECT_EQ(e.field(), "Hashing");
  }
}

TEST_F(OptionRecord, OpenLegsOverwrite) {
  auto tr = reports();
  tr.insert_one(leg("CE", "First", "Close", 24000));
  tr.insert_one(leg("PE", "First", "Close", 24000));
  // Open legs; the first CE "First" in natural order has the smaller _id.
  tr.insert_one(with_id(leg("CE", "First", "Open", 24150), 40));
  // Has the higher id, so picking the newest would give 24250; open legs take the first in the
  // store's order instead.
  tr.insert_one(with_id(leg("CE", "First", "Open", 24250), 50));
  tr.insert_one(leg("CE", "Third", "Open", 26000));
  tr.insert_one(leg("PE", "Second", "Open", 23000));
  tr.insert_one(with(leg("PE", "First", "Open", 22000), "Dataid", "other"));

  OptionClass r = make(option_doc());
  EXPECT_EQ(strike_of(main_ce(r)), 24150);
  EXPECT_EQ(strike_of(main_pe(r)), 24000);  // closed, no open PE "First"
  EXPECT_EQ(strike_of(hedge_pe(r)), 23000);
  EXPECT_EQ(strike_of(hedge_ce(r)), 0);  // "Third" is no main/hedge leg

  // An open covered main leg decides both main triples.
  tr.insert_one(leg("XX", "First", "Open", 24050));
  OptionClass covered = make(option_doc());
  // The "XX" step runs last and without guards, so it replaces both the open call at 24150 and the
  // closed put at 24000.
  EXPECT_EQ(strike_of(main_ce(covered)), 24050);
  EXPECT_EQ(strike_of(main_pe(covered)), 24050);

  // A non-"Leg vice" script takes open legs too.
  tr.drop();
  // Collection and Targettype must both change, because the leg is looked up by each of them.
  reports("ShortStraddle_FWTradeReport").insert_one(with(leg("PE", "First", "Open", 23950), "Targettype", "Future"));
  OptionClass future = make(with(option_doc(), "Targettype", "Future"));
  EXPECT_EQ(strike_of(main_pe(future)), 23950);
}

// Rows are read like a table: a field absent from one row but present in another reads as null,
// while a field absent from every row throws. The cases differ in whether a second row supplies
// the field.
TEST_F(OptionRecord, OpenLegFieldsMissing) {
  auto tr = reports();
  tr.insert_one(without(leg("CE", "First", "Open", 24100), "Strike price"));
  tr.insert_one(leg("CE", "Second", "Open", 24500));
  OptionClass r = make(option_doc());
  EXPECT_TRUE(r.MainCEStrike.is_null());  // another row has the field
  EXPECT_EQ(r.MainCEToken, core::Value("42410"));

  tr.drop();
  // The only row found lacks the token, so the field exists nowhere.
  tr.insert_one(without(leg("PE", "First", "Open", 24100), "Token"));
  EXPECT_THROW(make(option_doc()), MissingField);
  tr.drop();
  tr.insert_one(without(leg("PE", "First", "Open", 24100), "Hashing"));
  EXPECT_THROW(make(option_doc()), MissingField);
  tr.insert_one(leg("PE", "Second", "Open", 24100));  // now the column exists
  EXPECT_NO_THROW(make(option_doc()));
}

TEST_F(OptionRecord, ThreeLevelSlots) {
  struct Case {
    const char* name;
    std::vector<core::Document> legs;
    int main[3], hedge[3];
  };
  // Expected strikes are listed for levels One to Three, first main, then hedge. In "open XX wins
  // at level Two" the call at 24100 and the put at 23900 both give way to 24000, while the "XX"
  // leg with role "First" changes nothing, since only "Second" is looked for.
  const std::vector<Case> cases = {
      {"none", {}, {0, 0, 0}, {0, 0, 0}},
      {"newest closed call only",
       {leg("CE", "First", "Close", 24000), leg("CE", "Second", "Close", 24100)},
       {0, 24100, 0},
       {0, 0, 0}},
      {"closed XX fills where no strike is",
       {leg("CE", "Second", "Close", 24100), leg("XX", "Second", "Close", 23000)},
       {0, 24100, 0},
       {0, 23000, 0}},
      {"closed XX of another level", {leg("XX", "First", "Close", 23000)}, {0, 0, 0}, {0, 0, 0}},
      {"open wins over closed",
       {leg("PE", "Third", "Close", 22000), leg("PE", "Third", "Open", 22100), leg("PE", "Third", "Open", 22200),
        leg("CE", "First", "Open", 25000)},
       {25000, 0, 0},
       {0, 0, 22100}},
      {"open XX wins at level Two",
       {leg("CE", "Second", "Open", 24100), leg("PE", "Second", "Open", 23900), leg("XX", "Second", "Open", 24000),
        leg("XX", "First", "Open", 1)},
       {0, 24000, 0},
       {0, 24000, 0}},
      {"other Hashing names no level", {leg("CE", "Fourth", "Open", 24100)}, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports().drop();
    for (const auto& d : c.legs) reports().insert_one(d);
    OptionClass r = make(option_doc());
    for (int l = 1; l <= 3; ++l) {
      EXPECT_EQ(strike_of(level(r, l, true)), c.main[l - 1]) << "main level " << l;
      EXPECT_EQ(strike_of(level(r, l, false)), c.hedge[l - 1]) << "hedge level " << l;
    }
    EXPECT_EQ(r.OnePrice, core::Value(int32_t{0}));
    EXPECT_EQ(r.TwoPrice, core::Value(int32_t{0}));
    EXPECT_EQ(r.ThreePrice, core::Value(int32_t{0}));
  }
}

}  // namespace

namespace {

// A held position keeps its own contracts' expiry: the document's may be older or newer.
TEST_F(OptionRecord, AHeldPositionTakesTheExpiryOfItsContracts) {
  auto master = coll("Raroduviru_NFO");
  // Two contracts with the same strike but different expiries and tokens. "42420" is what leg()
  // computes for strike 24200, which ties the held leg to the later expiry.
  for (const char* expiry : {"2026-12-31", "2027-01-07"})
    master.insert_one(core::Document{{"Symbol", "NIFTY"},
                                     {"Option Type", "CE"},
                                     {"Strike Price", "24200.0"},
                                     {"Expiry Date", expiry},
                                     {"Token", std::string(expiry) == "2026-12-31" ? "41000" : "42420"}});
  EXPECT_EQ(make(option_doc()).Expirydate, core::Value("2026-12-31"));  // flat: the document's
  auto tr = reports();
  tr.insert_one(leg("CE", "First", "Close", 24000));  // token 42400: no contract, and closed
  tr.insert_one(leg("CE", "First", "Open", 24200));   // token 42420
  EXPECT_EQ(make(option_doc()).Expirydate, core::Value("2027-01-07"));
  // A held leg whose contract is not in the master leaves the document's expiry.
  tr.drop();
  // Its token is 40000 + 2300 = "42300", which neither contract has.
  tr.insert_one(leg("PE", "First", "Open", 23000));
  EXPECT_EQ(make(option_doc()).Expirydate, core::Value("2026-12-31"));
}

}  // namespace
