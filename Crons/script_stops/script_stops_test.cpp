/*
 * Checks the script-stop helpers by comparing their results with literal keys, texts and entries,
 * and runs the two update functions against a docstore server started for that one test. The table
 * tests loop over their cases under SCOPED_TRACE, so a failing line names the case it came from.
 * Tests share only the fixed kId and the option_doc() builder, which returns a new document on
 * each call, so they can run in any order. Expected keys are written out in full because a changed
 * separator or segment order must fail here.
 */
#include "Crons/script_stops/script_stops.h"

#include <gtest/gtest.h>

#include "core/py/py.h"
#include "core/testing/testing.h"

namespace {

using core::Document;
using core::Value;
using script_stops::Family;

// Fixed, so that the pattern key, which carries the hex digits of `_id`, can be spelled out as a
// literal.
const core::ObjectId kId = core::ObjectId::from_hex("65f0c1a2b3c4d5e6f7a8b9c0");

// Holds the segments of four families at once. Option, market-wise, premium-rotation and Golden
// keys each take a different subset, so a segment joined by mistake shows up in the text.
Document option_doc() {
  return Document{{"_id", kId},        {"MainSymbol", "NIFTY"}, {"Targettype", "Future"},
                  {"STG", "Straddle"}, {"GroupN", "G1"},        {"Expirytype", "Weekly"}};
}

}  // namespace

TEST(ScriptStops, KeysPerFamily) {
  struct Case {
    Family family;
    Document doc;
    std::string key;
    std::string end_date_key;
  };
  // The one case whose two keys differ: the fourth segment is the hex of `_id` in script_key() and
  // `Pattern`, here Hammer, in end_date_key().
  Document pattern{
      {"_id", kId}, {"Token", int32_t{26000}}, {"TradePattern", "Candle"}, {"Pattern", "Hammer"}, {"TimeFrame", "5M"}};
  // A double Token keeps its fraction: 26000.0 gives "26000.0", while the int32, int64 and text
  // tokens in the table give "26000". The stored number type is thus part of the key.
  Document scalp{{"Token", 26000.0}, {"Targetselection", "Entry Wise Target"}, {"GroupN", "G2"}};
  Document popt = option_doc();
  popt.set("TradePattern", "Candle").set("Pattern", "Hammer").set("TimeFrame", "5M");
  const std::vector<Case> cases = {
      {Family::Option, option_doc(), "u1_NIFTY_Future_Straddle_G1_Weekly", "u1_NIFTY_Future_Straddle_G1_Weekly"},
      {Family::Pattern, pattern, "u1_26000_Candle_65f0c1a2b3c4d5e6f7a8b9c0_5M", "u1_26000_Candle_Hammer_5M"},
      {Family::NewScalping, scalp, "u1_26000.0_Entry Wise Target_G2", "u1_26000.0_Entry Wise Target_G2"},
      {Family::NewScalping, Document{{"Token", "26000"}, {"Targetselection", "Single"}, {"GroupN", "2"}},
       "u1_26000_Single_2", "u1_26000_Single_2"},
      {Family::PatternOption, popt, "u1_NIFTY_Future_Straddle_G1_Candle_Hammer_5M",
       "u1_NIFTY_Future_Straddle_G1_Candle_Hammer_5M"},
      {Family::Marketwise, option_doc(), "u1_NIFTY_Future_G1", "u1_NIFTY_Future_G1"},
      {Family::PremiumRotation, option_doc(), "u1_NIFTY_G1", "u1_NIFTY_G1"},
      {Family::OldScalping, Document{{"Token", int64_t{26000}}, {"ScalpType", "Single"}, {"GroupN", "G1"}},
       "u1_26000_Single_G1", "u1_26000_Single_G1"},
      {Family::Golden, option_doc(), "u1_NIFTY_Straddle_G1", "u1_NIFTY_Straddle_G1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(script_stops::script_key(c.family, c.doc, "u1"), c.key);
    EXPECT_EQ(script_stops::end_date_key(c.family, c.doc, "u1"), c.end_date_key);
  }
}

TEST(ScriptStops, DocumentsThatCannotFormTheirKey) {
  struct Case {
    const char* name;
    Family family;
    Document doc;
  };
  Document no_group = option_doc();
  no_group.erase("GroupN");
  // The text "2" is a good GroupN in KeysPerFamily, the number 2 is not: Token alone is converted
  // from a number.
  Document numeric_group = option_doc();
  numeric_group.set("GroupN", int32_t{2});
  // The digits are right but the type is text, not ObjectId. The other segments are valid, so only
  // `_id` can cause the throw.
  Document text_id{{"_id", "65f0c1a2b3c4d5e6f7a8b9c0"}, {"Token", 1}, {"TradePattern", "C"}, {"TimeFrame", "5M"}};
  const std::vector<Case> cases = {
      {"missing field", Family::Option, no_group},
      {"numeric field", Family::Marketwise, numeric_group},
      {"null token", Family::NewScalping, Document{{"Token", nullptr}, {"Targetselection", "S"}, {"GroupN", "1"}}},
      {"boolean token", Family::NewScalping, Document{{"Token", true}, {"Targetselection", "S"}, {"GroupN", "1"}}},
      {"text _id", Family::Pattern, text_id},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(script_stops::script_key(c.family, c.doc, "u1"), script_stops::BadDocument);
  }
}

TEST(ScriptStops, ValuesAndEntries) {
  EXPECT_EQ(script_stops::kStopText.size(), 18u);
  EXPECT_EQ(script_stops::kStopJson.size(), 18u);
  EXPECT_EQ(script_stops::end_date_value("2025-03-31"), "{'SEDate': '2025-03-31'}");
  // Single-digit minute and second check the zero padding. The same instant is 12:35:09 in UTC, so
  // an entry formatted in UTC would fail.
  auto at = core::clock::from_india(2025, 3, 31, 18, 5, 9);
  Document e = script_stops::discontinue_entry("u1", "u1_NIFTY_G1", "PlanExpiry_u1", at);
  EXPECT_EQ(e, (Document{{"Username", "u1"},
                         {"Activity", "Discontinue Script"},
                         {"message", "u1_NIFTY_G1"},
                         {"System IP", ""},
                         {"Time", "2025.03.31 18:05:09"},
                         {"InitiatedBy", "PlanExpiry_u1"}}));
  EXPECT_EQ(script_stops::account_inactive_entry("u1", at), (Document{{"Username", "u1"},
                                                                      {"Activity", "Account Inactive"},
                                                                      {"message", "Service End Date Has Expired"},
                                                                      {"System IP", ""},
                                                                      {"Time", "2025.03.31 18:05:09"}}));
}

// Twins of one key: only the selected document changes; a deleted one never does.
TEST(ScriptStops, UpdatesReachExactlyTheSelectedDocument) {
  testing_support::DocstoreServer server;
  core::mongo::Client client(server.uri());
  auto coll = client.database("script_stops_test").collection("MarketwiseOptionScriptDetail");
  // The twins a and b differ in `_id` alone; SEDate "x" is a marker that shows whether a was
  // touched.
  Document a = option_doc();
  a.set("_id", core::ObjectId::generate()).set("Trading", true).set("DeleteSignal", false).set("SEDate", "x");
  Document b = a;
  b.set("_id", core::ObjectId::generate());
  Document gone = a;
  gone.set("_id", core::ObjectId::generate()).set("DeleteSignal", true);
  for (const auto& d : {a, b, gone}) coll.insert_one(d);

  EXPECT_EQ(script_stops::stop_document(coll, b).modified, 1);
  EXPECT_EQ(script_stops::set_end_date(coll, b, "2027-01-31").modified, 1);
  // Tests matched, not modified: zero matches proves that the filter passed over the document, not
  // that its value was already set.
  EXPECT_EQ(script_stops::stop_document(coll, gone).matched, 0);
  auto get = [&](const Document& d) { return *coll.find_one(Document{{"_id", d.at("_id")}}); };
  EXPECT_EQ(get(a).at("Trading"), Value(true));
  EXPECT_EQ(get(a).at("SEDate"), Value("x"));
  EXPECT_EQ(get(b).at("Trading"), Value(false));
  EXPECT_EQ(get(b).at("SEDate"), Value("2027-01-31"));
  EXPECT_EQ(get(gone).at("Trading"), Value(true));
  EXPECT_THROW(script_stops::stop_document(coll, Document{{"Username", "u1"}}), script_stops::BadDocument);
}

TEST(ScriptStops, CalendarDays) {
  struct Case {
    Value v;
    std::optional<std::string> day;
  };
  // A time or offset after the day does not shift it, and 2025-02-30 has the right form but is no
  // calendar day, so it gives nullopt.
  const std::vector<Case> cases = {
      {Value("2025-03-31"), "2025-03-31"},
      {Value("2025-03-31 18:00:00"), "2025-03-31"},
      {Value("2025-03-31T23:59:59.999+05:30"), "2025-03-31"},
      {Value(core::clock::naive_datetime(core::clock::IndiaTime{2025, 3, 31, 18, 0, 0})), "2025-03-31"},
      {Value("2025-3-31"), std::nullopt},
      {Value("31-03-2025"), std::nullopt},
      {Value("2025-02-30"), std::nullopt},
      {Value("2025-03-31x"), std::nullopt},
      {Value(""), std::nullopt},
      {Value(int32_t{20250331}), std::nullopt},
      {Value(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::py::repr(c.v));
    EXPECT_EQ(script_stops::calendar_day(c.v), c.day);
  }
}
