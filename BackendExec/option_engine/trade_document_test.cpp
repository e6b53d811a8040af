/*
 * Checks the trade document's functions against a test store: the fields and kinds build writes,
 * number conversion, tick rounding, levels, leg aggregates and closing. Tests start from a record
 * made of option_doc and, where they build a document, from the fixture's sample leg, changing
 * just the values under test. The longest one compares the figures shared through a pass with the
 * script's own aggregate over generated rows. It keeps one pass for its whole run, so its later
 * steps depend on the reads made by the earlier ones.
 */
#include "BackendExec/option_engine/trade_document.h"

#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "BackendExec/script_models/bulk_reads.h"

namespace {
using namespace option_test;
using core::Document;
using core::Value;
namespace td = option_engine::trade_document;

class TradeDocument : public EngineTest {
 protected:
  // Several inputs have another kind than the stored field, so build has to convert them: EPrice
  // is an int32 stored as double, LotSize an int64 stored as int32, Strike a text stored as int32
  // and Token an int64 stored as text.
  td::Leg leg(bool converted) {
    td::Leg l;
    l.ETime = "2026.12.28 10:00:00";
    l.EPrice = Value(int32_t{120});
    l.LotSize = Value(int64_t{150});
    l.MCPnL = Value(int32_t{0});
    l.Target = 80.0;
    l.SL = 140.5;
    l.OptionType = "CE";
    l.Strike = Value("24000");
    l.Token = Value(int64_t{52400});
    l.Symbol = Value("NIFTY24D3124000CE");
    l.Spot = Value(24010.5);
    l.TradeType = "SELL";
    l.converted = converted;
    return l;
  }
};

// Names come in document order, so comparing the vectors checks the order as well as the presence
// of the fields.
std::vector<std::string> keys(const Document& d) {
  std::vector<std::string> k;
  for (const auto& [name, v] : d) k.push_back(name);
  return k;
}

TEST_F(TradeDocument, FieldsInOrderWithTheirStoredKinds) {
  auto rec = record(option_doc());
  const std::vector<std::string> order = {"SN",           "ETime",
                                          "EPrice",       "ExitTime",
                                          "ExitPrice",    "MOTrade",
                                          "LotSize",      "MOPnL",
                                          "MCPnL",        "Trade",
                                          "Target",       "SL",
                                          "Username",     "STG",
                                          "Option Type",  "Strike price",
                                          "Targettype",   "Token",
                                          "Symbol",       "Spot Price",
                                          "Hashing",      "MainSymbol",
                                          "TradeType",    "GroupN",
                                          "Planname",     "TradeExecution",
                                          "DeleteSignal", "Dataid"};
  for (bool converted : {true, false}) {
    SCOPED_TRACE(converted ? "converted (a straddle's call leg)" : "as held");
    // A collection name for each round keeps find_one from returning the other round's document.
    auto coll = this->coll(converted ? "converted" : "held");
    coll.insert_one(td::build(*rec, leg(converted)));
    Document d = *coll.find_one();
    // The store adds _id on insert; it is not one of the fields build writes.
    d.erase("_id");
    EXPECT_EQ(keys(d), order);
    EXPECT_EQ(d.at("SN"), Value(int32_t{1}));
    EXPECT_EQ(d.at("EPrice"), Value(120.0));
    EXPECT_EQ(d.at("ExitTime"), Value(""));
    EXPECT_EQ(d.at("ExitPrice"), Value(int32_t{0}));  // integer 0 while open
    EXPECT_EQ(d.at("LotSize"), Value(int32_t{150}));
    EXPECT_EQ(d.at("MOPnL"), converted ? Value(0.0) : Value(int32_t{0}));
    EXPECT_EQ(d.at("MCPnL"), converted ? Value(0.0) : Value(int32_t{0}));
    EXPECT_EQ(d.at("Strike price"), Value(int32_t{24000}));
    EXPECT_EQ(d.at("Token"), Value("52400"));
    EXPECT_EQ(d.at("Spot Price"), Value(24010.5));
    EXPECT_EQ(d.at("GroupN"), Value(int32_t{1}));
    EXPECT_EQ(d.at("DeleteSignal"), Value(false));
    EXPECT_EQ(d.at("Dataid"), Value(std::string(kId)));
    EXPECT_EQ(d.at("Trade"), Value("Open"));
  }
}

// Indexes count from 0, so k[19] is the twentieth field. The two underlying prices replace one
// spot price, which moves Hashing from index 20 to 21.
TEST_F(TradeDocument, ShiftingLayoutPutsTheEntryAndExitUnderlyingInPlaceOfTheSpot) {
  auto rec = record(option_doc());
  Document d = td::build(*rec, leg(false), td::Layout::Shifting);
  std::vector<std::string> k = keys(d);
  ASSERT_EQ(k.size(), 29u);
  EXPECT_EQ(k[19], "EnFPrice");
  EXPECT_EQ(k[20], "ExFPrice");
  EXPECT_EQ(k[21], "Hashing");
  EXPECT_EQ(d.at("ExFPrice"), Value(int32_t{0}));
  EXPECT_FALSE(d.contains("Spot Price"));
}

TEST_F(TradeDocument, ConversionsRefuseWhatIsNoNumber) {
  auto rec = record(option_doc());
  struct Case {
    const char* name;
    Value strike;
    // Empty means that build must throw for this strike.
    std::optional<int64_t> stored;
  } cases[] = {{"text", Value("24000"), 24000},
               {"double truncated", Value(24050.9), 24050},
               {"int64", Value(int64_t{5000000000}), 5000000000},
               {"decimal text", Value("24000.0"), std::nullopt},
               {"null", Value(), std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    td::Leg l = leg(false);
    l.Strike = c.strike;
    if (!c.stored) {
      EXPECT_THROW(td::build(*rec, l), std::invalid_argument);
      continue;
    }
    Document d = td::build(*rec, l);
    // The expected value goes through stored_int because the kind depends on the size: 24000
    // becomes int32, while 5000000000 exceeds the int32 maximum of 2147483647 and stays int64.
    EXPECT_EQ(d.at("Strike price"), td::stored_int(*c.stored));
  }
}

// 0.125 is 2.5 ticks and goes to the even 2, giving 0.1; 101.375 is 2027.5 ticks and goes to 2028,
// giving 101.4. 0.075 looks like a tie too, but in binary its quotient by 0.05 falls just below
// 1.5, so it becomes one tick, 0.05. The comparison is exact, so a result such as
// 0.15000000000000002 in place of 0.15 would fail.
TEST_F(TradeDocument, TickRoundingHalfToEven) {
  struct Case {
    double in, out;
  } cases[] = {{101.37, 101.35},  {101.375, 101.4}, {0.125, 0.1},    {0.075, 0.05},
               {100.025, 100.0},  {100.075, 100.1}, {90.026, 90.05}, {90.024, 90.0},
               {101.234, 101.25}, {22.123, 22.1},   {0.02, 0.0}};
  for (auto c : cases) EXPECT_EQ(td::round_to_tick(c.in), c.out) << core::py::repr_float(c.in);
}

// The reference 234.37 is itself off the tick, so the points cases show that rounding comes after
// the offset: bought, 284.37 becomes 284.35 and 204.37 becomes 204.35. One record serves all
// cases, so each round sets all three settings that levels reads.
TEST_F(TradeDocument, LevelsByPointsAndPercentAndSide) {
  auto rec = record(option_doc());
  struct Case {
    const char* name;
    const char* strategytype;
    double tv, sv, ref;
    bool sell;
    double target, sl;
  } cases[] = {
      {"points sold", "Neutral", 50, 30, 234.37, true, 184.35, 264.35},
      {"points bought", "Neutral", 50, 30, 234.37, false, 284.35, 204.35},
      {"percent bought", "Percentage", 10, 5, 100, false, 110.0, 95.0},
      {"percent sold", "Percentage", 10, 5, 100, true, 90.0, 105.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec->strategytype = Value(c.strategytype);
    rec->Targetvalue = c.tv;
    rec->SLvalue = c.sv;
    td::Levels l = td::levels(*rec, c.ref, c.sell);
    EXPECT_EQ(l.target, c.target);
    EXPECT_EQ(l.sl, c.sl);
  }
}

// Dataid is not part of the match, so both of asha's closed rows count, whichever script wrote
// them: (100 + 120) / 2 = 110 and 75 + 75 = 150. The row of ravi and the open row carry prices far
// from these, so letting either in would shift the average visibly.
TEST_F(TradeDocument, AggregateCountsTheUsersOtherScriptsButNotOtherUsers) {
  auto rec = record(option_doc());
  auto doc = [&](const char* user, const char* dataid, const char* trade, double price, int32_t qty) {
    return Document{{"Username", user},    {"Targettype", "Leg vice"}, {"STG", "ShortStraddle"}, {"Trade", trade},
                    {"Option Type", "CE"}, {"EPrice", price},          {"LotSize", qty},         {"Dataid", dataid}};
  };
  Document match = td::aggregate_match(*rec, "Close");
  match.append("Option Type", "CE");
  EXPECT_FALSE(td::leg_aggregate(rec->TRColl, match));  // nothing closed yet
  rec->TRColl.insert_one(doc("asha", kId, "Close", 100, 75));
  rec->TRColl.insert_one(doc("asha", "other-script", "Close", 120, 75));
  rec->TRColl.insert_one(doc("ravi", kId, "Close", 500, 75));
  rec->TRColl.insert_one(doc("asha", kId, "Open", 900, 75));
  auto a = td::leg_aggregate(rec->TRColl, match);
  ASSERT_TRUE(a);
  EXPECT_DOUBLE_EQ(a->AEPrice, 110.0);
  EXPECT_DOUBLE_EQ(a->AQuantity, 150.0);
}

// Closed legs of several users, target types and strategies over many days, in one collection
// and shuffled, with entry prices whose sum depends on the order they are added in. The pass's
// figure of every script and leg is the figure of the script's own aggregate, to the last bit,
// read once per user's strategy and leg field; a leg closed during the pass is in the next one.
TEST_F(TradeDocument, PassFiguresOfClosedLegsAreEachScriptsOwn) {
  auto rec = record(option_doc());
  const char* users[] = {"asha", "ravi", "meena"};
  const char* targets[] = {"Leg vice", "Future"};
  const char* strategies[] = {"ShortStraddle", "LongStrangle"};
  const char* types[] = {"CE", "PE"};
  const char* hashings[] = {"First", "Second", "Third"};
  std::vector<Document> rows;
  // A fixed seed gives the same rows on every run, so a failure can be repeated. The unsigned
  // arithmetic wraps by definition, and callers shift the result right by 8 because the low bits
  // of such a generator repeat in short cycles.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int k = 0; k < 3000; ++k) {
    const int u = static_cast<int>(next() >> 8) % 2;  // "meena" has no rows
    char etime[32];
    std::snprintf(etime, sizeof etime, "2026.%02d.%02d 09:%02d:00", 9 + k % 3, 1 + k % 28, k % 60);
    // Initialisers in braces are evaluated left to right, so the calls of next() keep their order
    // on every compiler. Dividing by 7 gives prices with no exact binary form, which makes their
    // sum sensitive to the order of adding. LotSize mixes int64 and int32, so the quantity is
    // summed across both kinds.
    Document d{{"Username", users[u]},
               {"Targettype", targets[(next() >> 8) % 2]},
               {"STG", strategies[(next() >> 8) % 2]},
               {"Trade", (next() >> 8) % 5 == 0 ? "Open" : "Close"},
               {"Option Type", types[(next() >> 8) % 2]},
               {"Hashing", hashings[(next() >> 8) % 3]},
               {"EPrice", 50.0 + static_cast<double>(next() >> 8 & 0xffff) / 7.0},
               {"LotSize", k % 7 == 0 ? Value(int64_t{75}) : Value(int32_t{150})},
               {"ETime", etime},
               {"Dataid", std::to_string(k % 9)}};
    rows.push_back(std::move(d));
  }
  rec->TRColl.insert_many(rows);

  struct Leg {
    const char* field;
    const char* value;
  };
  // No generated row has the type "XX", so this leg checks an empty answer even for users who have
  // rows.
  const Leg legs[] = {{"Option Type", "CE"}, {"Option Type", "PE"}, {"Option Type", "XX"},
                      {"Hashing", "First"},  {"Hashing", "Second"}, {"Hashing", "Third"}};
  // The reference figure: leg_aggregate reads the collection directly and does not consult
  // closed_legs.
  auto own = [&](const Leg& leg) {
    Document match = td::aggregate_match(*rec, "Close");
    match.append(leg.field, leg.value);
    return td::leg_aggregate(rec->TRColl, match);
  };
  // Two empty results count as equal. A failed ASSERT leaves only this lambda, so the caller's
  // loop goes on to the next case.
  auto same = [](const std::optional<td::Aggregate>& a, const std::optional<td::Aggregate>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) return;
    EXPECT_EQ(a->AEPrice, b->AEPrice);  // bit for bit, not nearly
    EXPECT_EQ(a->AQuantity, b->AQuantity);
  };
  // Grouping by Username with the same accumulators mirrors the $group of leg_aggregate. The one
  // pass is shared by every case below, which is what the count of reads relies on.
  auto pass = std::make_shared<script_models::PassGroups>("Username", td::leg_accumulators());
  int answered = 0;
  // The second round asks exactly the same questions again, so it must be answered without new
  // reads.
  for (int script = 0; script < 2; ++script)  // two scripts of each user's strategy
    for (const char* user : users)
      for (const char* target : targets)
        for (const char* stg : strategies)
          for (const Leg& leg : legs) {
            SCOPED_TRACE(std::string(user) + " " + target + " " + stg + " " + leg.field + " " + leg.value);
            rec->Username = Value(user);
            rec->Targettype = Value(target);
            rec->STG = Value(stg);
            rec->closed_legs = nullptr;
            const auto expected = own(leg);
            rec->closed_legs = pass;
            const auto got = td::closed_leg_aggregate(*rec, leg.field, leg.value);
            same(got, expected);
            answered += got.has_value();
          }
  // At most 2 * 2 * 2 * 2 * 5 = 80 cases can have a figure: two rounds, two users with rows, two
  // targets, two strategies and five leg values that occur. The bound makes sure the comparisons
  // above were not mostly between empty results.
  EXPECT_GT(answered, 40);
  // That is 24 reads for 144 questions. The user without rows is included, so an empty answer is
  // also read just once for each strategy and field.
  EXPECT_EQ(pass->reads(), 3 * 2 * 2 * 2);  // one per user's strategy and leg field

  // An open leg closed meanwhile (an exit of this pass) is counted by the next figure; a new open
  // leg is no closed one and asks for no new read.
  rec->Username = Value("asha");
  rec->Targettype = Value("Leg vice");
  rec->STG = Value("ShortStraddle");
  const Leg ce{"Option Type", "CE"};
  // closed_legs still holds the pass from the last round of the loop, so this figure comes from
  // what was already read.
  const auto before = td::closed_leg_aggregate(*rec, ce.field, ce.value);
  Document open = rows.front();
  open.set("Trade", "Open");
  open.set("Username", "asha");
  open.set("Targettype", "Leg vice");
  open.set("STG", "ShortStraddle");
  open.set("Option Type", "CE");
  // This price also finds the row again below. No generated row can have it: 50 + n / 7 = 1000.25
  // would need n = 6651.75, which is not whole.
  open.set("EPrice", 1000.25);
  open.set("LotSize", int32_t{150});
  rec->TRColl.insert_one(open);
  const int64_t reads = pass->reads();
  same(td::closed_leg_aggregate(*rec, ce.field, ce.value), before);
  EXPECT_EQ(pass->reads(), reads);
  ASSERT_TRUE(
      td::close(rec->TRColl, *rec->TRColl.find_one(Document{{"EPrice", 1000.25}}), 990.0, "2026.12.28 10:05:00"));
  // The same pass must now include the leg just closed, although it had answered this question
  // before the close.
  const auto after = td::closed_leg_aggregate(*rec, ce.field, ce.value);
  rec->closed_legs = nullptr;
  same(after, own(ce));
  ASSERT_TRUE(before && after);
  // The closed leg's LotSize is 150, so the total grows by exactly that.
  EXPECT_EQ(after->AQuantity, before->AQuantity + 150);
}

// The row is read once and used for both calls, so at the second call it still says "Open" while
// the store says "Close". The second call must return false, and the exit price must remain 81.37,
// not 70. The leg was built in the Spot layout, so ExFPrice is a field that the close adds.
TEST_F(TradeDocument, CloseMatchesTheOpenDocumentOnce) {
  auto rec = record(option_doc());
  rec->TRColl.insert_one(td::build(*rec, leg(false)));
  Document row = *rec->TRColl.find_one();
  EXPECT_TRUE(td::close(rec->TRColl, row, 81.37, "2026.12.28 10:05:00", Document{{"ExFPrice", 24100.0}}));
  EXPECT_FALSE(td::close(rec->TRColl, row, 70.0, "2026.12.28 10:06:00"));
  Document d = *rec->TRColl.find_one();
  EXPECT_EQ(d.at("ExitPrice"), Value(81.37));  // not put on the tick
  EXPECT_EQ(d.at("ExitTime"), Value("2026.12.28 10:05:00"));
  EXPECT_EQ(d.at("Trade"), Value("Close"));
  EXPECT_EQ(d.at("ExFPrice"), Value(24100.0));
}

}  // namespace
