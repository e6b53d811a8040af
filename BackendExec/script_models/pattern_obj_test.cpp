/*
 * Builds PatternObj records from script documents and checks their attributes, their trade counts
 * and the errors that refuse a document. Most cases start from pattern_doc and change or remove
 * single fields through with and without, so a failure points at the field that was touched.
 * Reports have to be inserted before make is called, because the counts and the pattern time are
 * read from the finished record. The fixture drops its database before each test and fixes the
 * clock at 2026.12.27, which the expected counts rely on.
 */
#include <cmath>

#include "BackendExec/script_models/records_test_fixture.h"
#include "BackendExec/script_models/testing/documents.h"

using namespace script_models;
using records_test::RecordTest;

namespace {

// The shared script with this file's _id as text, its token as a number and a five-minute frame.
core::Document pattern_doc() {
  // This _id is also the default Dataid of trade(). The two texts must stay equal, or the reports
  // inserted below would belong to another script and the expected counts would drop.
  core::Document d = script_test::pattern_script_doc("65a0c0ffee00000000000002");
  d.set("Token", int32_t{26000});
  d.set("TimeFrame", "5min");
  return d;
}

using script_test::with;
using script_test::without;

// A report that matches pattern_doc in user, pattern, time frame and script, so a test takes it
// out of the counts by changing one field. ETime is text with the day first and dots between its
// parts, the form in which counting_day gives the day.
core::Document trade(const std::string& state, const std::string& etime,
                     core::Value dataid = "65a0c0ffee00000000000002") {
  return core::Document{{"Username", "asha"},  {"TradePattern", "CandlestickPattern"},
                        {"Trade", state},      {"Symbol", "NIFTY-EQ"},
                        {"TimeFrame", "5min"}, {"DeleteSignal", false},
                        {"Dataid", dataid},    {"ETime", etime}};
}

class PatternRecord : public RecordTest {
 protected:
  // The name is the Token, the TradePattern and "TradeReport" joined without separators. It must
  // equal the record's TRColl, or the inserted reports would land where the record does not look.
  core::mongo::Collection reports() const { return coll("26000CandlestickPatternTradeReport"); }
  PatternObj make(const core::Document& d) const { return PatternObj(d, db_); }
};

TEST_F(PatternRecord, AttributesAndStartValues) {
  PatternObj r = make(pattern_doc());
  EXPECT_EQ(r.TRColl.name(), "26000CandlestickPatternTradeReport");
  EXPECT_EQ(r.Token, core::Value(int32_t{26000}));
  EXPECT_EQ(r.SPattern, core::Value("Hammer"));
  // A missing optional field reads as null here, while Reversalexit starts at false. The second
  // record below shows that a stored null replaces that false.
  EXPECT_TRUE(r.SPattern2.is_null());
  EXPECT_TRUE(r.TType2.is_null());
  EXPECT_EQ(r.Reversalexit, core::Value(false));
  EXPECT_EQ(r.SL, core::Value(1.5));
  EXPECT_EQ(r.Target, core::Value(int32_t{3}));
  EXPECT_EQ(r.ExpiryDate, core::Value("2026-12-31"));
  EXPECT_EQ(r.Lot, core::Value(int32_t{25}));
  EXPECT_EQ(r.LotSize, r.Lot);
  EXPECT_EQ(r.FT, 1);
  EXPECT_EQ(r.pCode, "CNC");
  EXPECT_EQ(r.PMin, -1);
  EXPECT_EQ(r.PC, 0);
  EXPECT_EQ(r.PC2, 0);
  EXPECT_EQ(r.PatternTime, core::Value(int32_t{0}));
  EXPECT_FALSE(r.BAPrice.present());
  EXPECT_FALSE(r.SBPrice.present());
  EXPECT_TRUE(r.allow_new_trade);
  // No report was inserted in this test, so the counts start at 0.
  EXPECT_EQ(r.iLT, 0);
  EXPECT_EQ(r.iTR, 0);
  EXPECT_EQ(r.Trade, 0);
  EXPECT_EQ(r.LastCheckedDate, core::Value(int32_t{0}));
  EXPECT_EQ(r.NSE_Open, 0);

  // Optional fields present, also with an empty cell.
  PatternObj o =
      make(with(with(with(pattern_doc(), "Pattern2", "Doji"), "TType2", core::Value()), "Reversalexit", core::Value()));
  EXPECT_EQ(o.SPattern2, core::Value("Doji"));
  EXPECT_TRUE(o.TType2.is_null());
  EXPECT_TRUE(o.Reversalexit.is_null());  // present: not the start value false
}

TEST_F(PatternRecord, CollectionNameAndRefusals) {
  EXPECT_EQ(make(with(pattern_doc(), "Token", "NIFTY")).TRColl.name(), "NIFTYCandlestickPatternTradeReport");
  // A whole double names the same collection as the integer, without a ".0", so a Token stored in
  // either form leads to the same reports.
  EXPECT_EQ(make(with(pattern_doc(), "Token", 26000.0)).TRColl.name(), "26000CandlestickPatternTradeReport");
  // 5000000000 is above the 32-bit limit of 2147483647, so this fails if the Token is narrowed on
  // its way into the name.
  EXPECT_EQ(make(with(pattern_doc(), "Token", int64_t{5000000000})).TRColl.name(),
            "5000000000CandlestickPatternTradeReport");
  // Values that cannot name one collection or stand for one value in a filter. An _id of
  // {"$exists": true}, for example, would act as an operator and match reports of other scripts
  // too.
  for (auto [f, v] : std::vector<std::pair<std::string, core::Value>>{{"TradePattern", int32_t{1}},
                                                                      {"TradePattern", core::Value()},
                                                                      {"Token", core::Document{{"$gt", 0}}},
                                                                      {"Token", 1.5},
                                                                      {"Token", "system."},
                                                                      {"Token", "$x"},
                                                                      {"Username", core::Document{{"$ne", ""}}},
                                                                      {"TimeFrame", core::Array{"5min"}},
                                                                      {"_id", core::Document{{"$exists", true}}}}) {
    SCOPED_TRACE(f);
    EXPECT_THROW(make(with(pattern_doc(), f, v)), ConversionError);
  }
  // Absence has its own error type: a removed field gives MissingField, while a field that is
  // present with an unusable value gives ConversionError.
  for (const char* f : {"Token", "Lot", "Trend", "TradeCount", "Expiry Date", "SL value"}) {
    SCOPED_TRACE(f);
    EXPECT_THROW(make(without(pattern_doc(), f)), MissingField);
  }
}

TEST_F(PatternRecord, QuantitiesAndLevels) {
  struct Case {
    const char* field;
    core::Value value;
    bool kept;  // else refused
  };
  // The same 0 is refused for Lot and kept for Quantity, the choice ZeroCount expresses. 1e300 is
  // finite and whole, yet refused because it lies above kMaxCount.
  const Case cases[] = {
      // Lot is the order's quantity in whole units.
      {"Lot", int32_t{-25}, false},
      {"Lot", int32_t{0}, false},
      {"Lot", 2.5, false},
      {"Lot", std::nan(""), false},
      {"Lot", HUGE_VAL, false},
      {"Lot", 1e300, false},
      {"Lot", 25.0, true},
      {"Lot", "25", true},
      {"Quantity", int32_t{-5}, false},
      {"Quantity", std::nan(""), false},
      {"Quantity", int32_t{0}, true},
      // A level stored as NaN or Infinity is refused; one a price cannot reach is the entry's to refuse.
      {"SL value", std::nan(""), false},
      {"Target value", HUGE_VAL, false},
      {"Target value", "inf", false},
      {"SL value", -1.5, true},
      {"SL value", int32_t{0}, true},
      {"SL value", 1e308, true},
      {"Target value", "3", true},
      {"Target value", core::Value(), true},
  };
  for (const auto& c : cases) {
    // The field names repeat from row to row, so the trace needs the value as well to identify the
    // failing case.
    SCOPED_TRACE(std::string(c.field) + " = " + core::py::repr(c.value));
    core::Document d = with(pattern_doc(), c.field, c.value);
    if (!c.kept) {
      EXPECT_THROW(make(d), ConversionError);
      continue;
    }
    PatternObj r = make(d);
    // A Lot row is compared through LotSize. The last branch takes every other field name as
    // Target, so a row for a new field needs its own branch here.
    const core::Value& held = std::string(c.field) == "Lot"        ? r.LotSize
                              : std::string(c.field) == "Quantity" ? r.Quantity
                              : std::string(c.field) == "SL value" ? r.SL
                                                                   : r.Target;
    // The checks judge a value without converting it: the text "25" is still text in the record,
    // not the number 25.
    EXPECT_EQ(held, c.value);  // as stored
  }
}

TEST_F(PatternRecord, Counts) {
  auto tr = reports();
  tr.insert_one(trade("Open", "2026.12.21 09:30:00"));   // earlier day: iLT only
  tr.insert_one(trade("Open", "2026.12.27 09:30:00"));   // open today: iLT and iTR
  tr.insert_one(trade("Close", "2026.12.27 10:00:00"));  // closed today
  tr.insert_one(trade("Close", "2026.12.20 10:00:00"));  // closed on TaskTime's day
  // This report and the next three each differ from a counted one in a single respect:
  // DeleteSignal, Dataid or TimeFrame. None of them may change the counts of the first record.
  tr.insert_one(with(trade("Close", "2026.12.27 11:00:00"), "DeleteSignal", true));
  tr.insert_one(with(trade("Open", "2026.12.27 11:00:00"), "DeleteSignal", true));
  tr.insert_one(trade("Close", "2026.12.27 11:00:00", "65a0c0ffee00000000000099"));  // other script
  tr.insert_one(with(trade("Close", "2026.12.27 11:00:00"), "TimeFrame", "15min"));
  tr.insert_one(trade("Close", "2026.12.27 12:00:00", "None"));
  tr.insert_one(trade("Open", "2026.12.26 12:00:00", "None"));

  PatternObj r = make(pattern_doc());
  // The open reports of 2026.12.21 and 2026.12.27 make 2. For iTR the day decides and the state
  // does not: one open and one closed report of 2026.12.27 also make 2.
  EXPECT_EQ(r.iLT, 2);
  EXPECT_EQ(r.iTR, 2);
  EXPECT_EQ(r.Trade, 2);

  PatternObj d = make(with(pattern_doc(), "ExitDay", "Delivery"));
  EXPECT_EQ(d.iTR, 1);  // 2026.12.20, not today
  // The dashes do not match the dotted form TaskTime must have, so there is no day to count by and
  // construction fails.
  EXPECT_THROW(make(with(with(pattern_doc(), "ExitDay", "Delivery"), "TaskTime", "2026-12-20 09:15:00")),
               ConversionError);

  // Without "_id" the record counts the reports whose "Dataid" is the text "None".
  std::optional<PatternObj> none;
  // The record is built inside the lambda because the warning is only captured while it runs; the
  // optional keeps the record for the checks that follow.
  EXPECT_EQ(records_test::warning_lines([&] { none.emplace(make(without(pattern_doc(), "_id"))); }), 1);
  EXPECT_TRUE(none->Dataid.is_null());
  EXPECT_EQ(none->dataid_text(), "None");
  // Of the two "None" reports, the one of 2026.12.26 is open and gives iLT 1; the closed one of
  // 2026.12.27 gives iTR 1.
  EXPECT_EQ(none->iLT, 1);
  EXPECT_EQ(none->iTR, 1);

  // An ObjectId handed over as such counts by its hex text.
  core::ObjectId id = core::ObjectId::from_hex("65a0c0ffee00000000000002");
  EXPECT_EQ(make(with(pattern_doc(), "_id", id)).iLT, 2);
}

TEST_F(PatternRecord, PatternTimeOfTheScriptsNewestEntry) {
  auto tr = reports();
  tr.insert_one(with(trade("Close", "2026.12.27 09:30:00"), "PatternTime", "2026-12-27 09:29:00"));
  tr.insert_one(with(trade("Open", "2026.12.27 10:30:00"), "PatternTime", "2026-12-27 10:29:00"));
  tr.insert_one(with(trade("Open", "2026.12.27 11:30:00", "65a0c0ffee00000000000099"), "PatternTime", "other"));
  // The 10:30 entry is this script's newest, both by ETime and by order of insertion. The 11:30
  // entry is later but carries another Dataid, so its "other" must not show up.
  EXPECT_EQ(make(pattern_doc()).PatternTime, core::Value("2026-12-27 10:29:00"));
  // A script without entries starts at 0.
  EXPECT_EQ(make(with(pattern_doc(), "_id", "65a0c0ffee00000000000003")).PatternTime, core::Value(int32_t{0}));
}

}  // namespace
