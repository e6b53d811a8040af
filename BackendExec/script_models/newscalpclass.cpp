/*
 * Turns a stored scalp script document into the record an engine works with. Both constructors
 * lead to build(), which reads and checks the settings, chooses the trade-report collection,
 * counts the script's open trades and those of the counting day, and then rebuilds the size of an
 * open ladder from its rows. The order matters: the collection must be known before the first
 * count, and Lot, StepUp and the increment settings must be read before the restore. A field or
 * stored value that cannot be used throws, so no half-built record reaches the caller. The small
 * number type at the top carries the ladder sums and decides whether a result is stored as an
 * integer or a double.
 */
#include <cmath>
#include <limits>

#include "BackendExec/script_models/record_fields.h"
#include "BackendExec/script_models/script_models.h"

namespace script_models {

using detail::field;

namespace {

// A number of the ladder arithmetic, keeping Python's int/float apart.
struct Num {
  // is_int says which of i and d holds the number; the other stays 0. Read the number through
  // real() or value() rather than from a field directly.
  bool is_int = true;
  int64_t i = 0;
  double d = 0;
  double real() const { return is_int ? static_cast<double>(i) : d; }
  // An integer is stored in the narrower kind when it fits: 250 becomes an int32, 3000000000 an
  // int64. A double stays a double even when it is whole, so 200.0 does not become 200.
  core::Value value() const {
    if (!is_int) return core::Value(d);
    if (i >= std::numeric_limits<int32_t>::min() && i <= std::numeric_limits<int32_t>::max())
      return core::Value(static_cast<int32_t>(i));
    return core::Value(i);
  }
};
Num int_num(int64_t i) { return Num{true, i, 0}; }
Num real_num(double d) { return Num{false, 0, d}; }
// One double operand makes the result a double; two integers stay exact integers, as with 100 x 50
// = 5000 in mul.
Num add(Num a, Num b) { return a.is_int && b.is_int ? int_num(a.i + b.i) : real_num(a.real() + b.real()); }
Num mul(Num a, Num b) { return a.is_int && b.is_int ? int_num(a.i * b.i) : real_num(a.real() * b.real()); }

// The ladder arithmetic takes numbers only: a text or a missing value would give a repeated
// text or a NaN quantity that the engine would then trade.
Num num_of(const core::Value& v, std::string_view name) {
  if (v.is_integer()) return int_num(v.integer());
  if (v.is_double()) return real_num(v.as_double());
  throw ConversionError("script record: \"" + std::string(name) + "\" is a " + v.type_name() +
                        ", not a number the position size can be restored from");
}

// Python's a // b.
Num floor_div(Num a, Num b, std::string_view name) {
  // Checked ahead of both branches, because an integer division by 0 is undefined in C++ and a
  // floating one would give an infinity or NaN.
  if (b.real() == 0) throw ConversionError("script record: \"" + std::string(name) + "\" is 0");
  if (a.is_int && b.is_int) {
    int64_t q = a.i / b.i;
    // C++ cuts the quotient toward 0 while Python rounds down. For -5 and 2 the quotient is -2
    // with a remainder and differing signs, so it is lowered to -3.
    if ((a.i % b.i != 0) && ((a.i < 0) != (b.i < 0))) --q;
    return int_num(q);
  }
  return real_num(std::floor(a.real() / b.real()));
}

}  // namespace

Newscalpclass::Newscalpclass(const core::Document& sdata) : Newscalpclass(sdata, db()) {}

// TRColl has to be constructed here, but its collection depends on two fields of the document, so
// build() assigns it once they are read.
Newscalpclass::Newscalpclass(const core::Document& sdata, const core::mongo::Database& database)
    : TRColl(database, std::string()) {
  build(sdata, database);
}

void Newscalpclass::build(const core::Document& sdata, const core::mongo::Database& database) {
  // 1. Identity.
  Dataid = detail::dataid_of(sdata);

  // 2. Settings.
  Token = detail::to_text(field(sdata, "Token"), "Token");
  Sym = field(sdata, "Symbol");
  Username = field(sdata, "Username");
  TType = field(sdata, "TType");
  TStype = field(sdata, "TStype");
  // checked_level looks at the stored value before the conversion. A null Booking Point is let
  // through and ends up as NaN in Target1, whereas a stored NaN or infinity is refused.
  Target1 = detail::to_float(detail::checked_level(field(sdata, "Booking Point"), "Booking Point"), "Booking Point");
  AvgEntry =
      detail::to_float(detail::checked_level(field(sdata, "Re-entry Point"), "Re-entry Point"), "Re-entry Point");
  // Lot x Quantity is the order's quantity.
  Quantity =
      detail::checked_count(detail::to_int(field(sdata, "Quantity"), "Quantity"), "Quantity", ZeroCount::Refused);
  Trading = field(sdata, "Trading");
  Exchange = field(sdata, "Exchange");
  TE = field(sdata, "TradeExecution");
  ExpiryDate = field(sdata, "ExpiryDate");
  Profit = field(sdata, "Profit");
  Loss = field(sdata, "Loss");
  HoldExit = field(sdata, "HoldExit");
  Planname = field(sdata, "Planname");
  ExitDay = field(sdata, "ExitDay");
  EntryTime = field(sdata, "EntryTime");
  DeleteSignal = field(sdata, "DeleteSignal");
  ExitTime = field(sdata, "ExitTime");
  Expirytype = field(sdata, "Expirytype");
  GroupN = field(sdata, "GroupN");
  EntryPrice = detail::checked_level(field(sdata, "EntryPrice"), "EntryPrice");
  EntryRange = detail::checked_level(field(sdata, "EntryRange"), "EntryRange");
  allow_new_trade = true;
  SEDate = field(sdata, "SEDate");
  WorkingDay = field(sdata, "WorkingDay");
  PositionType = field(sdata, "PositionType");

  // 3. Trade-report collection.
  TargetSelection = field(sdata, "Targetselection");
  // Every count and the restore below run on this collection, so it is set before the first of
  // them. The name check inside also refuses a Targetselection that is not text, which the
  // as_string() further down relies on.
  TRColl = database.collection(scalp_report_name(TargetSelection, TType));
  FinalTarget = field(sdata, "FinalTarget");
  MatchPosition = field(sdata, "MatchPosition");

  // 4. Position type.
  const bool single = detail::text_is(PositionType, "Single");
  // The match is exact: "single" or "Single " takes the other branch.
  if (single) {
    Target2 = detail::checked_level(field(sdata, "Booking Point2"), "Booking Point2");
    Target3 = detail::checked_level(field(sdata, "Booking Point3"), "Booking Point3");
    // 0 is a leg not used (its target is 0 as well); the entry refuses a used leg of 0 units.
    Quantity2 = detail::checked_count(field(sdata, "Quantity2"), "Quantity2", ZeroCount::Allowed);
    Quantity3 = detail::checked_count(field(sdata, "Quantity3"), "Quantity3", ZeroCount::Allowed);
  } else {
    // The fields of the other position type are left unset rather than zeroed: reading Quantity2
    // here, or StepUp on a "Single" script, throws AbsentAttribute.
    Target2 = core::Value(int32_t{0});
    Target3 = core::Value(int32_t{0});
    StepUp = field(sdata, "StepUp");
    IncrementType = field(sdata, "IncrementType");
    Incrementvalue = field(sdata, "Incrementvalue");
  }
  OrderType = field(sdata, "OrderType");

  // The script's identity in its trade reports.
  const core::Value& user = detail::filter_value(Username, "Username");
  const core::Value& group = detail::filter_value(GroupN, "GroupN");
  const core::Value& symbol = detail::filter_value(Sym, "Symbol");
  const std::string& scalp_type = TargetSelection.as_string();
  // DeleteSignal must be stored as false: a row without the field is not matched and does not
  // count as open.
  const core::Document open_filter{{"Username", user}, {"ScalpType", scalp_type}, {"GroupN", group},
                                   {"Trade", "Open"},  {"Symbol", symbol},        {"DeleteSignal", false}};
  iLT = TRColl.count_documents(open_filter);

  // 5. Counting day.
  TaskTime = field(sdata, "TaskTime");
  // An intraday script counts today's trades; otherwise the day is taken from TaskTime, which then
  // has to have the right form.
  const std::string today_str = detail::counting_day(ExitDay, TaskTime);
  // There is no condition on "Trade", so open and closed trades of the day both count.
  iTR = TRColl.count_documents(core::Document{{"Username", user},
                                              {"ScalpType", scalp_type},
                                              {"GroupN", group},
                                              {"Symbol", symbol},
                                              {"DeleteSignal", false},
                                              {"ETime", detail::day_prefix_regex(today_str)}});

  // 6. Order-status state and instrument.
  last_order_status_check = 0;
  CTStatus = false;
  CSStatus = false;
  InSym = field(sdata, "Instrument Symbol");
  InsType = field(sdata, "Instrument Type");
  MainSymbol = field(sdata, "MainSymbol");
  TradeCount = field(sdata, "TradeCount");

  // 7. Position flag.
  if (single) {
    int64_t datacount = TRColl.count_documents(open_filter);
    // For "Single" this is a flag, not a count: one to three open rows give 1, and 0 or 4 give 0.
    // The other position types keep the number itself.
    Trade = (datacount >= 1 && datacount <= 3) ? 1 : 0;
  } else {
    Trade = iLT;
  }

  // 8. Lot and the user's plan end.
  Lot = detail::checked_count(field(sdata, "Lot"), "Lot", ZeroCount::Refused);
  auto profile = database.collection("UserProfile").find_one(core::Document{{"Username", user}});
  // A user without a profile and a profile without PlanExpiry raise different errors, so a caller
  // can tell a document that may still be written from one that lacks a field.
  if (!profile) throw NotYetStored("script record: the script's user has no UserProfile document");
  const core::Value* plan_expiry = profile->get("PlanExpiry");
  if (!plan_expiry) throw MissingField("PlanExpiry");
  ClientEx = *plan_expiry;

  // 9. Constants and roll-over settings.
  FT = 2;
  pCode = "CNC";
  RolloverTF = field(sdata, "RolloverTF");
  RolloverDay = field(sdata, "RolloverDay");
  RolloverTime = field(sdata, "RolloverTime");
  TargetExit = field(sdata, "TargetExit");
  RepeatationCount = field(sdata, "RepeatationCount");

  // 10. Restore of the open ladder (open trades of any DeleteSignal, natural order).
  total_weighted_price = core::Value(int32_t{0});
  total_quantity = core::Value(int32_t{0});
  LotSize = core::Value(int32_t{0});
  LotSizeValue = 1;
  // iLT leaves out deleted rows but the filter below does not. With four live and one deleted open
  // row, five enter the restore; with deleted rows alone, iLT is 0 and nothing is restored.
  if (iLT != 0) {
    const core::Document restore_filter{
        {"Username", user}, {"ScalpType", scalp_type}, {"GroupN", group}, {"Trade", "Open"}, {"Symbol", symbol}};
    core::mongo::FindOptions no_id;
    no_id.projection = core::Document{{"_id", 0}};
    detail::FoundRows rows(TRColl.find(restore_filter, no_id));
    if (!rows.empty()) {
      Num weighted = int_num(0), quantity = int_num(0);
      for (size_t i = 0; i < rows.size(); ++i) {
        const core::Value& price = rows.cell(i, "EPrice");
        const core::Value& qty = rows.cell(i, "Quantity");
        // A row without a price still adds its quantity, and a row without a quantity adds
        // nothing. Rows of 100 x 50, 25 units without a price, and a price of 90 without units
        // give 5000 and 75.
        if (!qty.is_null()) quantity = add(quantity, num_of(qty, "Quantity"));
        if (!price.is_null() && !qty.is_null())
          weighted = add(weighted, mul(num_of(price, "EPrice"), num_of(qty, "Quantity")));
        else if (!price.is_null()) num_of(price, "EPrice");  // still a number, or the restore fails
      }
      int64_t lot_count = TRColl.count_documents(restore_filter);
      total_weighted_price = weighted.value();
      total_quantity = quantity.value();
      if (detail::text_is(PositionType, "Multiple")) {
        // This is the number of completed steps: five rows with a StepUp of 2 give 2. With a
        // StepUp of 6 it is 0, and LotSize stays 0.
        Num repeat = floor_div(int_num(lot_count), num_of(StepUp.get(), "StepUp"), "StepUp");
        if (repeat.real() > 0) {
          // Stricter than the check in step 8: a Lot stored as the text "1" builds a record while
          // no trade is open, but is refused here.
          Num lot = num_of(Lot, "Lot");
          Num increment = num_of(Incrementvalue.get(), "Incrementvalue");
          if (detail::text_is(IncrementType.get(), "Multiplication")) {
            // The increment is raised to the number of steps: with Lot 1, Quantity 50 and
            // increment 2, two steps give 1 x 50 x 4 = 200.0, a double because of pow.
            double value = std::pow(increment.real(), repeat.real());
            LotSize = core::Value(lot.real() * static_cast<double>(Quantity) * value);
          } else {
            // Any IncrementType other than "Multiplication" lands here and grows the quantity by a
            // fixed amount per step: 1 x (2 x 10 + 50) = 70, an integer when its inputs are.
            Num value = mul(repeat, increment);
            LotSize = mul(lot, add(value, int_num(Quantity))).value();
          }
        }
      }
    }
  }

  // 11. Closing values.
  repeat_count = 0;
  // This replaces the 1 set before the restore. The PositionType test must come first, since a
  // "Single" script has no IncrementType and get() would throw.
  LotSizeValue =
      (detail::text_is(PositionType, "Multiple") && !single && detail::text_is(IncrementType.get(), "Addition")) ? 0
                                                                                                                 : 1;
  LastCheckedDate = core::Value(int32_t{0});
  NSE_Open = 0;
}

// "Fixed Target" and "BUY" give "Fixed Target_BUYTradeReport". Code that reads or writes these
// reports must build the name the same way, or it works on another collection.
std::string scalp_report_name(const core::Value& targetselection, const core::Value& ttype) {
  return detail::checked_collection_name(detail::name_piece(targetselection, "Targetselection") + "_" +
                                         detail::name_piece(ttype, "TType") + "TradeReport");
}

}  // namespace script_models
