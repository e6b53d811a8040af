/*
 * Checks how a Newscalpclass is built from a script document, the user's profile and the trade
 * reports already stored. Most tests start from one valid document, change a field or two with
 * with() and without(), add report rows where counts matter, and look at the resulting attributes
 * or the error thrown. They cover conversions and refusals, the fields each position type needs,
 * the open and daily counts, the rebuilt ladder size and the profile lookup. Each test stores the
 * rows it needs, and expected figures depend on the quantities and step settings of the shared
 * document.
 */
#include <cmath>
#include <functional>
#include <tuple>

#include "BackendExec/script_models/records_test_fixture.h"
#include "BackendExec/script_models/testing/documents.h"

using namespace script_models;
using records_test::RecordTest;

namespace {

// The shared script with this file's _id as text, a symbol of its own and a ladder with second
// and third targets.
core::Document scalp_doc() {
  // The ladder figures used further down come from here: Lot 1, Quantity 50, StepUp 2 and a
  // "Multiplication" increment of 2. Changing one of them changes the sizes that LadderRestore
  // expects.
  core::Document d = script_test::scalp_script_doc("65a0c0ffee00000000000001");
  for (const auto& [k, v] : core::Document{{"Symbol", "NIFTY24DECFUT"},
                                           {"Re-entry Point", int32_t{5}},
                                           {"Quantity", int32_t{50}},
                                           {"Loss", int32_t{500}},
                                           {"WorkingDay", core::Array{"Monday", "Tuesday"}},
                                           {"Booking Point2", 20.0},
                                           {"Booking Point3", 30.0},
                                           {"Quantity2", int32_t{25}},
                                           {"Quantity3", int32_t{25}},
                                           {"StepUp", int32_t{2}},
                                           {"IncrementType", "Multiplication"},
                                           {"Incrementvalue", int32_t{2}},
                                           {"TaskTime", "2026.12.20 09:15:00"},
                                           {"Lot", int32_t{1}}})
    d.set(k, v);
  return d;
}

using script_test::with;
using script_test::without;

// A trade report of the fixture script.
core::Document trade(const std::string& state, const std::string& etime, core::Value eprice = 100.0,
                     core::Value qty = int32_t{50}) {
  // User, scalp type, group and symbol equal those of scalp_doc(), and DeleteSignal is false, so a
  // row counts for the script unless a test changes one of them.
  return core::Document{
      {"Username", "asha"}, {"ScalpType", "Fixed Target"}, {"GroupN", int32_t{1}}, {"Symbol", "NIFTY24DECFUT"},
      {"Trade", state},     {"DeleteSignal", false},       {"ETime", etime},       {"EPrice", eprice},
      {"Quantity", qty}};
}

class ScalpRecord : public RecordTest {
 protected:
  // Without a profile for the script's user, build() throws NotYetStored, so this one is stored
  // ahead of each test.
  ScalpRecord() { user_profile("asha"); }
  // The name has to match what scalp_report_name makes of the document's Targetselection and
  // TType; otherwise the rows would be stored where the record does not look.
  core::mongo::Collection reports() const { return coll("Fixed Target_BUYTradeReport"); }
  Newscalpclass make(const core::Document& d) const { return Newscalpclass(d, db_); }
};

TEST_F(ScalpRecord, ConversionsAndRefusals) {
  struct Case {
    const char* field;
    core::Value value;
    std::function<void(const Newscalpclass&)> check;  // empty: the document is refused
  };
  // Each entry changes a single field of a valid document, so a failure points to that field. No
  // trades are stored here, which is why a Lot held as text or null is accepted: the ladder
  // arithmetic that needs a number does not run.
  std::vector<Case> cases = {
      {"Token", int32_t{26000}, [](auto& r) { EXPECT_EQ(r.Token, "26000"); }},
      {"Token", int64_t{12345678901}, [](auto& r) { EXPECT_EQ(r.Token, "12345678901"); }},
      {"Token", "NIFTY 50", [](auto& r) { EXPECT_EQ(r.Token, "NIFTY 50"); }},
      {"Token", 26000.0, [](auto& r) { EXPECT_EQ(r.Token, "26000.0"); }},
      {"Token", core::Value(), {}},
      {"Token", core::Document{{"$gt", 1}}, {}},
      {"Booking Point", "12.5", [](auto& r) { EXPECT_EQ(r.Target1, 12.5); }},
      {"Booking Point", int32_t{7}, [](auto& r) { EXPECT_EQ(r.Target1, 7.0); }},
      {"Booking Point", core::Value(), [](auto& r) { EXPECT_TRUE(std::isnan(r.Target1)); }},
      {"Booking Point", "twelve", {}},
      {"Booking Point", true, {}},
      {"Re-entry Point", " 2.25 ", [](auto& r) { EXPECT_EQ(r.AvgEntry, 2.25); }},
      // A level stored as NaN or Infinity is refused; one the entry cannot reach is the entry's to refuse.
      {"Booking Point", -5.0, [](auto& r) { EXPECT_EQ(r.Target1, -5.0); }},
      {"Booking Point", int32_t{0}, [](auto& r) { EXPECT_EQ(r.Target1, 0.0); }},
      {"Booking Point", std::nan(""), {}},
      {"Booking Point", HUGE_VAL, {}},
      {"Booking Point", "nan", {}},
      {"Re-entry Point", " -inf ", {}},
      {"Booking Point", 1e308, [](auto& r) { EXPECT_EQ(r.Target1, 1e308); }},
      {"EntryPrice", std::nan(""), {}},
      {"EntryRange", -HUGE_VAL, {}},
      {"EntryRange", "105", [](auto& r) { EXPECT_EQ(r.EntryRange, core::Value("105")); }},
      {"Quantity", 12.9, [](auto& r) { EXPECT_EQ(r.Quantity, 12); }},
      {"Quantity", " 7 ", [](auto& r) { EXPECT_EQ(r.Quantity, 7); }},
      {"Quantity", int64_t{75}, [](auto& r) { EXPECT_EQ(r.Quantity, 75); }},
      // Lot x Quantity is the order's quantity: a count below 1 would trade the sign of every profit
      // figure, or nothing at all.
      {"Quantity", -12.9, {}},
      {"Quantity", " -7 ", {}},
      {"Quantity", int32_t{0}, {}},
      {"Quantity", 0.9, {}},
      {"Quantity", HUGE_VAL, {}},
      {"Quantity", 1e300, {}},
      {"Quantity", int64_t{1} << 60, {}},
      {"Lot", int32_t{-50}, {}},
      {"Lot", int32_t{0}, {}},
      {"Lot", std::nan(""), {}},
      {"Lot", HUGE_VAL, {}},
      {"Lot", 1e300, {}},
      {"Lot", "-50", {}},
      {"Lot", "50", [](auto& r) { EXPECT_EQ(r.Lot, core::Value("50")); }},
      {"Quantity", "12.0", {}},
      {"Quantity", "1_000", {}},
      {"Quantity", core::Value(), {}},
      {"Quantity", std::nan(""), {}},
      {"Quantity", false, {}},
      // As stored: each kind kept as the document has it.
      {"GroupN", 2.0, [](auto& r) { EXPECT_EQ(r.GroupN, core::Value(2.0)); }},
      {"GroupN", "G1", [](auto& r) { EXPECT_EQ(r.GroupN, core::Value("G1")); }},
      {"Profit", int64_t{1000}, [](auto& r) { EXPECT_EQ(r.Profit, core::Value(int64_t{1000})); }},
      {"Lot", core::Value(), [](auto& r) { EXPECT_TRUE(r.Lot.is_null()); }},
      // Pieces of the collection name and of the filters.
      {"TType", int32_t{1}, {}},
      {"Targetselection", core::Value(), {}},
      {"Targetselection", "$cmd", {}},
      {"Targetselection", "system.users", {}},
      {"Username", core::Document{{"$ne", core::Value()}}, {}},
      {"GroupN", core::Array{int32_t{1}}, {}},
      {"Symbol", core::Document{{"$exists", true}}, {}},
  };
  for (const auto& c : cases) {
    // Names the field and value in a failure message, since the entries share the same two
    // assertions.
    SCOPED_TRACE(std::string(c.field) + " = " + core::py::repr(c.value));
    core::Document d = with(scalp_doc(), c.field, c.value);
    if (c.check) {
      c.check(make(d));
    } else {
      // Any RecordError passes here; later tests ask for the exact kind where it matters.
      EXPECT_THROW(make(d), RecordError);
    }
  }
}

TEST_F(ScalpRecord, AttributesAsStoredAndStartValues) {
  // With no trades stored, the counts are 0 and the restore is skipped, so these are the plain
  // starting values.
  Newscalpclass r = make(scalp_doc());
  EXPECT_EQ(r.Dataid, core::Value("65a0c0ffee00000000000001"));
  EXPECT_EQ(r.GroupN, core::Value(int32_t{1}));  // an int32 stays an int32
  EXPECT_EQ(r.WorkingDay, core::Value(core::Array{"Monday", "Tuesday"}));
  EXPECT_EQ(r.TargetSelection, core::Value("Fixed Target"));
  EXPECT_EQ(r.TE, core::Value("Paper Trade"));
  EXPECT_EQ(r.InSym, core::Value("NIFTY"));
  // This comes from the user's profile, not from the script document.
  EXPECT_EQ(r.ClientEx, core::Value("2027-03-31"));
  EXPECT_EQ(r.TRColl.name(), "Fixed Target_BUYTradeReport");
  EXPECT_EQ(r.FT, 2);
  EXPECT_EQ(r.pCode, "CNC");
  EXPECT_TRUE(r.allow_new_trade);
  EXPECT_FALSE(r.CTStatus);
  EXPECT_FALSE(r.CSStatus);
  EXPECT_EQ(r.last_order_status_check, 0);
  EXPECT_EQ(r.iLT, 0);
  EXPECT_EQ(r.iTR, 0);
  EXPECT_EQ(r.Trade, 0);
  EXPECT_EQ(r.LotSize, core::Value(int32_t{0}));
  EXPECT_EQ(r.total_weighted_price, core::Value(int32_t{0}));
  EXPECT_EQ(r.LastCheckedDate, core::Value(int32_t{0}));
  EXPECT_EQ(r.NSE_Open, 0);
  EXPECT_EQ(r.repeat_count, 0);
  // The value is 1 because the document's IncrementType is "Multiplication"; with "Addition" a
  // "Multiple" script gets 0.
  EXPECT_EQ(r.LotSizeValue, 1);
}

TEST_F(ScalpRecord, MissingFieldsAndIdentity) {
  // The fields are read at different stages of build(), some before and some after the first
  // queries, and a missing one must give the same error at each stage.
  for (const char* f :
       {"Instrument Symbol", "RepeatationCount", "Token", "TaskTime", "StepUp", "OrderType", "Targetselection"}) {
    SCOPED_TRACE(f);
    EXPECT_THROW(make(without(scalp_doc(), f)), MissingField);
  }
  // A "Multiple" script needs no Booking Point2/Quantity2; a "Single" one needs no StepUp.
  EXPECT_NO_THROW(make(without(without(scalp_doc(), "Booking Point2"), "Quantity2")));
  // "Single" swaps the requirements: the second and third legs become required, and the step
  // settings are no longer read.
  EXPECT_THROW(make(with(without(scalp_doc(), "Quantity2"), "PositionType", "Single")), MissingField);
  EXPECT_NO_THROW(make(with(without(scalp_doc(), "StepUp"), "PositionType", "Single")));

  // The optional lets the record be built inside the lambda that counts warnings and still be
  // examined afterwards.
  std::optional<Newscalpclass> r;
  // A document without _id is not refused: it logs one warning, and Dataid is null while the other
  // settings are read as usual.
  EXPECT_EQ(records_test::warning_lines([&] { r.emplace(make(without(scalp_doc(), "_id"))); }), 1);
  EXPECT_TRUE(r->Dataid.is_null());
  EXPECT_EQ(r->Token, "26000");
  EXPECT_EQ(records_test::warning_lines([&] { make(scalp_doc()); }), 0);

  // A present field holding null is present.
  Newscalpclass n = make(with(scalp_doc(), "Profit", core::Value()));
  EXPECT_TRUE(n.Profit.is_null());
}

TEST_F(ScalpRecord, SingleAndOtherPositionTypes) {
  Newscalpclass single = make(with(scalp_doc(), "PositionType", "Single"));
  EXPECT_EQ(single.Target2, core::Value(20.0));
  EXPECT_EQ(single.Target3, core::Value(30.0));
  EXPECT_EQ(single.Quantity2.get(), core::Value(int32_t{25}));
  EXPECT_TRUE(single.Quantity3.present());
  // The document does hold StepUp, IncrementType and Incrementvalue; a "Single" record leaves them
  // unset all the same, so using them by mistake throws instead of giving a stale setting.
  EXPECT_FALSE(single.StepUp.present());
  EXPECT_THROW(single.StepUp.get(), AbsentAttribute);
  EXPECT_THROW(single.IncrementType.get(), AbsentAttribute);
  EXPECT_THROW(single.Incrementvalue.get(), AbsentAttribute);

  // Just the exact text "Single" selects that type. A different case, a trailing space and an
  // empty text all get the ladder fields and zero second and third targets.
  for (const char* type : {"Multiple", "single", "Single ", ""}) {
    SCOPED_TRACE(type);
    Newscalpclass other = make(with(scalp_doc(), "PositionType", type));
    EXPECT_EQ(other.Target2, core::Value(int32_t{0}));
    EXPECT_EQ(other.Target3, core::Value(int32_t{0}));
    EXPECT_EQ(other.StepUp.get(), core::Value(int32_t{2}));
    EXPECT_EQ(other.IncrementType.get(), core::Value("Multiplication"));
    EXPECT_THROW(other.Quantity2.get(), AbsentAttribute);
    EXPECT_THROW(other.Quantity3.get(), AbsentAttribute);
  }
  // A leg of 0 units is a leg not used; one below 0, or a level stored as NaN, is refused.
  for (const auto& [f, v, ok] :
       std::vector<std::tuple<const char*, core::Value, bool>>{{"Quantity2", int32_t{0}, true},
                                                               {"Quantity3", int32_t{-25}, false},
                                                               {"Quantity2", std::nan(""), false},
                                                               {"Booking Point2", -HUGE_VAL, false},
                                                               {"Booking Point3", std::nan(""), false}}) {
    SCOPED_TRACE(std::string(f) + " = " + core::py::repr(v));
    // PositionType has to be "Single" here, because the other types do not read these fields and
    // would accept the bad values unseen.
    core::Document d = with(with(scalp_doc(), "PositionType", "Single"), f, v);
    if (ok) {
      EXPECT_NO_THROW(make(d));
    } else {
      EXPECT_THROW(make(d), ConversionError);
    }
  }
  // A PositionType that is not text is not an error; it counts as another type, so the second leg
  // is absent.
  Newscalpclass numeric = make(with(scalp_doc(), "PositionType", int32_t{1}));
  EXPECT_FALSE(numeric.Quantity2.present());
}

TEST_F(ScalpRecord, CountsAndCountingDay) {
  // Of these rows, the open ones of the 27th at 09:30 and the 20th at 09:30 make up iLT. The later
  // rows each differ in one respect, such as the deletion flag, group, symbol or date form, and
  // must stay out of the counts.
  auto tr = reports();
  tr.insert_one(trade("Open", "2026.12.27 09:30:00"));
  tr.insert_one(trade("Close", "2026.12.27 10:30:00"));
  tr.insert_one(trade("Open", "2026.12.20 09:30:00"));  // TaskTime's day
  tr.insert_one(trade("Close", "2026.12.20 11:00:00"));
  tr.insert_one(with(trade("Open", "2026.12.27 09:31:00"), "DeleteSignal", true));
  tr.insert_one(without(trade("Open", "2026.12.27 09:32:00"), "DeleteSignal"));
  tr.insert_one(with(trade("Open", "2026.12.27 09:33:00"), "GroupN", int32_t{2}));
  tr.insert_one(with(trade("Open", "2026.12.27 09:34:00"), "Symbol", "OTHER"));
  // The day is searched as a regular expression, where a bare dot matches any character. This row
  // would be counted if the dots of the date were not taken literally.
  tr.insert_one(with(trade("Open", "2026x12x27 09:35:00"), "Trade", "Close"));  // not a real day

  Newscalpclass intraday = make(scalp_doc());
  EXPECT_EQ(intraday.iLT, 2);
  // These are the two rows of the 27th that belong to the script, one open and one closed.
  EXPECT_EQ(intraday.iTR, 2);    // today, open and closed alike
  EXPECT_EQ(intraday.Trade, 2);  // "Multiple": iLT

  Newscalpclass delivery = make(with(scalp_doc(), "ExitDay", "Delivery"));
  // The 20th also has one open and one closed row, so the count comes from the TaskTime in the
  // document.
  EXPECT_EQ(delivery.iTR, 2);  // the TaskTime day, whatever today is
  // The lower-case "intraday" is not taken as an intraday script: counting today would give 2,
  // whereas the TaskTime day, the 5th of January, has no rows. The month, day and hour may be
  // written without a leading zero.
  Newscalpclass other_day = make(with(with(scalp_doc(), "ExitDay", "intraday"), "TaskTime", "2026.1.5 9:05:00"));
  EXPECT_EQ(other_day.iTR, 0);

  // Any TaskTime passes for an intraday script; another one must be the exact form.
  EXPECT_NO_THROW(make(with(scalp_doc(), "TaskTime", core::Value())));
  for (core::Value bad : {core::Value("2026-12-20 09:15:00"), core::Value("2026.12.20 09:15:00.5"),
                          core::Value("2026.12.20"), core::Value(int32_t{5}), core::Value()}) {
    SCOPED_TRACE(core::py::repr(bad));
    // The counting day of such a script is cut from TaskTime, so a text in another form, a number
    // or a null must stop the build rather than count the wrong day.
    EXPECT_THROW(make(with(with(scalp_doc(), "ExitDay", "Delivery"), "TaskTime", bad)), ConversionError);
  }
}

TEST_F(ScalpRecord, SingleTradeFlag) {
  // The numbers sit on both edges of the range: 0 and 4 lie just outside, 1 and 3 are the ends
  // that still set the flag.
  for (int open : {0, 1, 3, 4}) {
    SCOPED_TRACE(open);
    // Empties the collection so that the rows of the previous round do not add to this one.
    reports().drop();
    for (int i = 0; i < open; ++i) reports().insert_one(trade("Open", "2026.12.26 09:30:00"));
    Newscalpclass r = make(with(scalp_doc(), "PositionType", "Single"));
    EXPECT_EQ(r.iLT, open);
    // With four open rows iLT is 4 but the flag is 0.
    EXPECT_EQ(r.Trade, (open >= 1 && open <= 3) ? 1 : 0);
    EXPECT_EQ(r.LotSize, core::Value(int32_t{0}));  // only "Multiple" restores a size
  }
}

TEST_F(ScalpRecord, LadderRestore) {
  // Four live rows give iLT 4, and the deleted one below makes five for the restore, all with 50
  // units.
  for (int i = 0; i < 4; ++i) reports().insert_one(trade("Open", "2026.12.26 09:30:00", 100.0));
  // Deleted open rows are not counted in iLT but enter the restore.
  reports().insert_one(with(trade("Open", "2026.12.26 09:40:00", int32_t{90}), "DeleteSignal", true));

  Newscalpclass mult = make(scalp_doc());  // StepUp 2, Lot 1, Quantity 50, 5 rows: k = 2
  EXPECT_EQ(mult.iLT, 4);
  // Five rows with a StepUp of 2 make two steps, so the size is 1 x 50 x 2 x 2 = 200. With four
  // rows the steps would also be 2; the sums below are what show that the deleted row was
  // included.
  EXPECT_EQ(mult.LotSize, core::Value(200.0));
  // The sum is 20000 + 4500 = 24500, a double because four of the prices are doubles, though the
  // deleted row's price is an integer.
  EXPECT_EQ(mult.total_weighted_price, core::Value(4 * 100.0 * 50 + 90.0 * 50));
  // Five rows of 50 units, summed as integers and stored in the narrower integer kind.
  EXPECT_EQ(mult.total_quantity, core::Value(int32_t{250}));
  EXPECT_EQ(mult.LotSizeValue, 1);
  EXPECT_EQ(mult.repeat_count, 0);

  Newscalpclass add = make(with(with(scalp_doc(), "IncrementType", "Addition"), "Incrementvalue", int32_t{10}));
  EXPECT_EQ(add.LotSize, core::Value(int32_t{70}));  // 1 x (2 x 10 + 50)
  EXPECT_EQ(add.LotSizeValue, 0);

  // Five rows do not complete a step of 6, so no size is restored and LotSize keeps its starting
  // 0.
  EXPECT_EQ(make(with(scalp_doc(), "StepUp", int32_t{6})).LotSize, core::Value(int32_t{0}));
  // A StepUp stored as a double takes the floating branch of the division and gives the same two
  // steps.
  EXPECT_EQ(make(with(scalp_doc(), "StepUp", 2.0)).LotSize, core::Value(200.0));
  // A zero step would be a division by 0; it is refused once there are open trades to restore.
  EXPECT_THROW(make(with(scalp_doc(), "StepUp", int32_t{0})), ConversionError);
  // The text passes the check of the Lot setting itself and is refused by the ladder arithmetic,
  // which takes numbers alone.
  EXPECT_THROW(make(with(scalp_doc(), "Lot", "1")), ConversionError);
  // A null field is present, so reading it succeeds; the failure comes from the arithmetic and is
  // a ConversionError, not a MissingField.
  EXPECT_THROW(make(with(scalp_doc(), "StepUp", core::Value())), ConversionError);

  // "Single" and other position types keep the sums but no size.
  Newscalpclass single = make(with(scalp_doc(), "PositionType", "Single"));
  // The sums are built for any position type with open trades; the size calculation is what
  // depends on "Multiple".
  EXPECT_EQ(single.total_quantity, core::Value(int32_t{250}));
  EXPECT_EQ(single.LotSize, core::Value(int32_t{0}));
}

TEST_F(ScalpRecord, RestoreSumsSkipMissingValues) {
  // Of the three rows, one is complete, one has no price and one has a null quantity.
  reports().insert_one(trade("Open", "2026.12.26 09:30:00", int32_t{100}, int32_t{50}));
  reports().insert_one(without(trade("Open", "2026.12.26 09:31:00", 0.0, int32_t{25}), "EPrice"));
  reports().insert_one(trade("Open", "2026.12.26 09:32:00", int32_t{90}, core::Value()));
  Newscalpclass r = make(scalp_doc());
  // Just the complete row has both numbers, 100 x 50 = 5000. It is an integer because the price
  // here is stored as one.
  EXPECT_EQ(r.total_weighted_price, core::Value(int32_t{5000}));
  // The row without a price still adds its 25 units to the 50, and the null quantity adds nothing.
  EXPECT_EQ(r.total_quantity, core::Value(int32_t{75}));

  reports().insert_one(trade("Open", "2026.12.26 09:33:00", "100", int32_t{50}));
  // A price stored as text is refused rather than skipped: leaving it out without notice would
  // misstate the weighted sum.
  EXPECT_THROW(make(scalp_doc()), ConversionError);
}

TEST_F(ScalpRecord, NeedsTheUserProfile) {
  // "nobody" has no profile at all, while "ravi" below has one without PlanExpiry, which is
  // reported as a missing field.
  EXPECT_THROW(make(with(scalp_doc(), "Username", "nobody")), RecordError);
  coll("UserProfile").insert_one(core::Document{{"Username", "ravi"}});
  EXPECT_THROW(make(with(scalp_doc(), "Username", "ravi")), MissingField);
  // The plan end is kept in the kind it was stored in, a date here and a text for the default
  // user, so code that uses ClientEx must expect both.
  user_profile("meera", core::Value(core::DateTime{1800000000000}));
  EXPECT_EQ(make(with(scalp_doc(), "Username", "meera")).ClientEx, core::Value(core::DateTime{1800000000000}));
}

}  // namespace
