/*
 * Builds complete in-memory documents, four kinds of script and one charting entry row, without
 * touching a store. A test takes the builder nearest its case and narrows it by nesting with() and
 * without(), which hand back the changed document. Each builder call makes a new document, so a
 * change in one test cannot reach another; the one shared object is the constant signal id of the
 * charting rows. Field names and value types differ between the builders even for similar
 * settings, so a change has to use the spelling and type of the document at hand.
 */
#pragma once
// Documents the record and engine tests start from, and the copies with one field changed.
#include <string>
#include <utility>

#include "core/value/value.h"

namespace script_test {

// The document with field k set to v (in place when present, else appended).
inline core::Document with(core::Document d, const std::string& k, core::Value v) {
  // d is taken by value, so a document the caller keeps in a variable stays as it was and calls
  // can be nested. For example, with(scalp_script_doc(id), "Quantity", int32_t{3}) gives Quantity
  // 3 instead of 1 and leaves the other fields alone. The key must match exactly: "Entry Time" on
  // that document would add a second field and leave its "EntryTime" at 09:20:00, so the test
  // would still run on the old value.
  d.set(k, std::move(v));
  return d;
}
// The document without field k.
inline core::Document without(core::Document d, const std::string& k) {
  // Removes the key itself, for tests of a missing field. That is a different case from with(d, k,
  // core::Value()), which keeps the key and gives it an empty value, as PaperPnL has in the
  // charting row.
  d.erase(k);
  return d;
}

// A "Paper Trade" "Fixed Target" BUY script of user "asha" on token 26000 (stored as int32),
// with the given _id.
inline core::Document scalp_script_doc(core::Value id) {
  // Integers are written as int32_t{...} to fix their stored type, while Booking Point and
  // Re-entry Point are doubles; a replacement through with() should keep the type unless the type
  // is what is tested. Only the first level is filled: Booking Point is 10.0 and Quantity 1, while
  // Booking Point2, Booking Point3, Quantity2, Quantity3 and FinalTarget are 0. A case with
  // several levels therefore has to set each of these itself. TaskTime separates its date parts
  // with dots, the other dates with hyphens.
  return core::Document{{"_id", std::move(id)},
                        {"Token", int32_t{26000}},
                        {"Symbol", "NIFTY26DECFUT"},
                        {"Username", "asha"},
                        {"TType", "BUY"},
                        {"TStype", "Points"},
                        {"Booking Point", 10.0},
                        {"Re-entry Point", 5.0},
                        {"Quantity", int32_t{1}},
                        {"Trading", true},
                        {"Exchange", "NFO"},
                        {"TradeExecution", "Paper Trade"},
                        {"ExpiryDate", "2026-12-31"},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"HoldExit", "Hold"},
                        {"Planname", "Gold"},
                        {"ExitDay", "Intraday"},
                        {"EntryTime", "09:20:00"},
                        {"DeleteSignal", false},
                        {"ExitTime", "15:15:00"},
                        {"Expirytype", "Monthly"},
                        {"GroupN", int32_t{1}},
                        {"EntryPrice", int32_t{0}},
                        {"EntryRange", int32_t{0}},
                        {"SEDate", "2027-03-31"},
                        {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}},
                        {"PositionType", "Multiple"},
                        {"Targetselection", "Fixed Target"},
                        {"FinalTarget", int32_t{0}},
                        {"MatchPosition", "No"},
                        {"Booking Point2", int32_t{0}},
                        {"Booking Point3", int32_t{0}},
                        {"Quantity2", int32_t{0}},
                        {"Quantity3", int32_t{0}},
                        {"StepUp", int32_t{1}},
                        {"IncrementType", "Addition"},
                        {"Incrementvalue", int32_t{0}},
                        {"OrderType", "Market"},
                        {"TaskTime", "2026.12.28 09:15:00"},
                        {"Instrument Symbol", "NIFTY"},
                        {"Instrument Type", "FUTIDX"},
                        {"MainSymbol", "NIFTY"},
                        {"TradeCount", int32_t{5}},
                        {"Lot", int32_t{50}},
                        {"RolloverTF", false},
                        {"RolloverDay", int32_t{1}},
                        {"RolloverTime", "15:00:00"},
                        {"TargetExit", false},
                        {"RepeatationCount", int32_t{5}}};
}

// A "Paper Trade" intraday short straddle option script of user "asha" on NIFTY (underlying token
// 26000), with the given _id.
inline core::Document option_script_doc(core::Value id) {
  // Token is text here, so a comparison with the int32 Token of scalp_script_doc() has to convert
  // one of them. Target value is an int32 (40) and SL value a double (20.5), which makes code
  // reading the pair handle both number types. Lot (75) and Lot Size (2) are separate fields with
  // different values, so reading one for the other shows in a result. The range, depth and deep
  // bounds are present but 0; a test of them sets both the lower and the higher one.
  return core::Document{{"_id", std::move(id)},
                        {"Exchange", "NFO"},
                        {"Token", "26000"},
                        {"Symbol", "NIFTY 50"},
                        {"Username", "asha"},
                        {"Expirytype", "Weekly"},
                        {"Targettype", "Leg vice"},
                        {"strategytype", "Neutral"},
                        {"Target value", int32_t{40}},
                        {"SL value", 20.5},
                        {"Lot Size", int32_t{2}},
                        {"DepthofStrike", int32_t{1}},
                        {"Spread", int32_t{50}},
                        {"Product Type", "Intraday"},
                        {"TradeExecution", "Paper Trade"},
                        {"Entry Time", "09:20:00"},
                        {"Exit Time", "15:10:00"},
                        {"Expirydate", "2026-12-31"},
                        {"MainSymbol", "NIFTY"},
                        {"Trading", true},
                        {"STG", "ShortStraddle"},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"Planname", "Gold"},
                        {"DeleteSignal", false},
                        {"DeepStrike", int32_t{2}},
                        {"StrikeType", "Per_ATM"},
                        {"LowerRange", int32_t{0}},
                        {"HigherRange", int32_t{0}},
                        {"CEDepthLower", int32_t{0}},
                        {"CEDepthHigher", int32_t{0}},
                        {"PEDepthLower", int32_t{0}},
                        {"PEDepthHigher", int32_t{0}},
                        {"CEDeepLower", int32_t{0}},
                        {"CEDeepHigher", int32_t{0}},
                        {"PEDeepLower", int32_t{0}},
                        {"PEDeepHigher", int32_t{0}},
                        {"GroupN", int32_t{1}},
                        {"SEDate", "2027-03-31"},
                        {"TradeCount", int32_t{3}},
                        {"ExitRuleO", "Cost to Cost"},
                        {"Lot", int32_t{75}},
                        {"TaskTime", "2026.12.20 09:15:00"},
                        {"WorkingDay", core::Array{"Monday", "Tuesday", "Wednesday", "Thursday", "Friday"}}};
}

// A "Paper Trade" intraday BUY "Hammer" candlestick pattern script of user "asha" on token 26000
// (as text), with the given _id.
inline core::Document pattern_script_doc(core::Value id) {
  // WorkingDay holds Monday alone, unlike the five days of the scalp and option scripts, so a test
  // whose clock stands on another weekday has to replace the array through with(). The times are
  // keyed "EntryTime" and "ExitTime" as in the scalp script, but the expiry is "Expiry Date", with
  // a space. The TStype text is data that code compares letter by letter, so keep its spelling.
  return core::Document{{"_id", std::move(id)},
                        {"Token", "26000"},
                        {"Pattern", "Hammer"},
                        {"Symbol", "NIFTY-EQ"},
                        {"TType", "BUY"},
                        {"Quantity", int32_t{10}},
                        {"TimeFrame", "5M"},
                        {"Exchange", "NSE"},
                        {"SL value", 1.5},
                        {"Target value", int32_t{3}},
                        {"Username", "asha"},
                        {"TStype", "Percantage"},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"WorkingDay", core::Array{"Monday"}},
                        {"Planname", "Gold"},
                        {"TradePattern", "CandlestickPattern"},
                        {"Expiry Date", "2026-12-31"},
                        {"TradeExecution", "Paper Trade"},
                        {"TaskTime", "2026.12.20 09:15:00"},
                        {"DeleteSignal", false},
                        {"ExitDay", "Intraday"},
                        {"EntryTime", "09:20:00"},
                        {"ExitTime", "15:00:00"},
                        {"TradeCount", int32_t{3}},
                        {"SEDate", "2027-03-31"},
                        {"Trading", true},
                        {"Trend", "Up"},
                        {"Lot", int32_t{25}}};
}

// The charting signal the entry rows below belong to.
inline const core::ObjectId kChartSignal = core::ObjectId::from_hex("65b0c0ffee00000000000001");

// A BUY entry row of the charting trades view for user, paper-eligible ("Off"), on token 26000 of
// NFO, as the view gives it.
inline core::Document charting_entry_row(const std::string& user = "asha") {
  // The levels fit a BUY at CPrice 100.0: Target lies 10 above and SL 5 below. Changing TType to
  // SELL alone leaves them on those sides, so a selling row needs both replaced too, for example
  // by 90.0 and 105.0. Rows for different users carry the same Chartid and differ only in
  // Username. There is no _id; a test that needs one adds it through with(). PaperPnL and LivePnL
  // are present with empty values, not left out.
  return core::Document{{"Username", user},
                        {"Segment", "NSE_Future"},
                        {"TSymbol", "NIFTY26DECFUT"},
                        {"Token", "26000"},
                        {"CPrice", 100.0},
                        {"Target", 110.0},
                        {"SL", 95.0},
                        {"Lot", int32_t{50}},
                        {"TType", "BUY"},
                        {"Chartid", kChartSignal},
                        {"StrategyTag", "S1"},
                        {"Planname", "Gold"},
                        {"Exchange", "NFO"},
                        {"DayExittime", "15:00:00"},
                        {"Status", "Off"},
                        {"MaxProfit", int32_t{0}},
                        {"MaxLoss", int32_t{0}},
                        {"PaperPnL", core::Value()},
                        {"LivePnL", core::Value()},
                        {"DataSource", "TV"},
                        {"ExitDay", "Intraday"},
                        {"Expirydate", "2026-12-31"},
                        {"TradeOpen", int32_t{0}},
                        {"PerdayTrade", int32_t{0}},
                        {"RunningTrade", int32_t{5}},
                        {"TradeCount", int32_t{5}}};
}

// A Golden ("MomentumPicker") BUY script of user on NIFTY, intraday, weekly expiry, three lots
// along percentage targets and stops, trading on Mondays and Tuesdays in mode ("Paper Trade" or
// "Live Trade").
inline core::Document golden_script_doc(const std::string& user, const char* mode) {
  // The suffixes are offset: lot sizes run from 1 to 3, while targets and stops start without a
  // suffix and end at 2. The first of each are Lot Size1 = 2, Target value = 10 and SL value = 5;
  // the last are Lot Size3 = 1, Target value2 = 30 and SL value2 = 15. GroupN is text here but an
  // int32 in the scalp and option scripts. mode is stored unchecked, so a misspelt one goes into
  // the document as given. No _id is set.
  return core::Document{{"Username", user},
                        {"STG", "MomentumPicker"},
                        {"MainSymbol", "NIFTY"},
                        {"GroupN", "G1"},
                        {"Exchange", "NFO"},
                        {"Token", "26000"},
                        {"Trading", true},
                        {"DeleteSignal", false},
                        {"Entry Time", "09:15:00"},
                        {"Exit Time", "15:15:00"},
                        {"Product Type", "Intraday"},
                        {"WorkingDay", core::Array{core::Value("Monday"), core::Value("Tuesday")}},
                        {"Expirytype", "Weekly"},
                        {"Lot Size1", int32_t{2}},
                        {"Lot Size2", int32_t{1}},
                        {"Lot Size3", int32_t{1}},
                        {"LowerRange", int32_t{100}},
                        {"HigherRange", int32_t{150}},
                        {"StrikeType", "ATM"},
                        {"DepthofStrike", int32_t{2}},
                        {"strategytype", "Percentage"},
                        {"TradeType", "BUY"},
                        {"Target value", int32_t{10}},
                        {"Target value1", int32_t{20}},
                        {"Target value2", int32_t{30}},
                        {"SL value", int32_t{5}},
                        {"SL value1", int32_t{10}},
                        {"SL value2", int32_t{15}},
                        {"TradeExecution", mode},
                        {"TradeCount", int32_t{5}},
                        {"Profit", int32_t{0}},
                        {"Loss", int32_t{0}},
                        {"FirstOptiontype", "CE"},
                        {"CallExitTargettype", "PE"},
                        {"CallExitSltype", "PE"},
                        {"PutExitTargettype", "CE"},
                        {"PutExitSltype", "CE"}};
}

}  // namespace script_test
