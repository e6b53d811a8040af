#include <cmath>

#include "BackendExec/script_models/record_fields.h"
#include "BackendExec/script_models/script_models.h"
#include "core/py/py.h"

namespace script_models {

using detail::field;

namespace {

// The token's part of the collection name: text as it is, a whole number in decimal digits (also
// when it was stored as a double, so 26000.0 names the same collection as 26000).
std::string token_text(const core::Value& token) {
  if (token.is_string()) return detail::name_piece(token, "Token");
  if (token.is_integer()) return std::to_string(token.integer());
  if (token.is_double() && std::isfinite(token.as_double()) && token.as_double() == std::trunc(token.as_double()) &&
      std::fabs(token.as_double()) < 1e18)
    return std::to_string(static_cast<int64_t>(token.as_double()));
  throw ConversionError(std::string("script record: \"Token\" is a ") + token.type_name() +
                        ", not text or a whole number; it names a collection");
}

}  // namespace

PatternObj::PatternObj(const core::Document& sdata) : PatternObj(sdata, db()) {}

PatternObj::PatternObj(const core::Document& sdata, const core::mongo::Database& database)
    : TRColl(database, std::string()) {
  build(sdata, database);
}

std::string PatternObj::dataid_text() const {
  detail::filter_value(Dataid, "_id");
  return core::py::str(Dataid);  // null gives "None", an ObjectId its hex digits
}

void PatternObj::build(const core::Document& sdata, const core::mongo::Database& database) {
  Dataid = detail::dataid_of(sdata);
  Token = field(sdata, "Token");
  SPattern = field(sdata, "Pattern");
  const core::Value* v = nullptr;
  SPattern2 = (v = sdata.get("Pattern2")) ? *v : core::Value();
  TType2 = (v = sdata.get("TType2")) ? *v : core::Value();
  Reversalexit = (v = sdata.get("Reversalexit")) ? *v : core::Value(false);
  Sym = field(sdata, "Symbol");
  TType = field(sdata, "TType");
  Quantity = detail::checked_count(field(sdata, "Quantity"), "Quantity", ZeroCount::Allowed);
  TimeFrame = field(sdata, "TimeFrame");
  Exchange = field(sdata, "Exchange");
  SL = detail::checked_level(field(sdata, "SL value"), "SL value");
  Target = detail::checked_level(field(sdata, "Target value"), "Target value");
  Username = field(sdata, "Username");
  TStype = field(sdata, "TStype");
  PatternTime = core::Value(int32_t{0});
  Profit = field(sdata, "Profit");
  Loss = field(sdata, "Loss");
  WorkingDay = field(sdata, "WorkingDay");
  Planname = field(sdata, "Planname");
  TradePattern = field(sdata, "TradePattern");
  ExpiryDate = field(sdata, "Expiry Date");

  // 1. Trade-report collection.
  TRColl = database.collection(pattern_report_name(Token, TradePattern));

  // 2. Open trades of any day.
  core::Document filter{{"Username", detail::filter_value(Username, "Username")},
                        {"TradePattern", TradePattern},
                        {"Trade", "Open"},
                        {"Symbol", detail::filter_value(Sym, "Symbol")},
                        {"TimeFrame", detail::filter_value(TimeFrame, "TimeFrame")},
                        {"DeleteSignal", false},
                        {"Dataid", dataid_text()}};
  iLT = TRColl.count_documents(filter);

  // The pattern that armed the script's newest entry, so that a restarted service does not arm
  // and enter again on the same candle or chart match.
  core::Document mine = filter;
  mine.erase("Trade");
  core::mongo::FindOptions newest;
  newest.sort = core::Document{{"_id", -1}};
  newest.projection = core::Document{{"PatternTime", 1}};
  if (auto last = TRColl.find_one(mine, newest))
    if (const core::Value* pt = last->get("PatternTime")) PatternTime = *pt;

  TE = field(sdata, "TradeExecution");
  TaskTime = field(sdata, "TaskTime");
  DeleteSignal = field(sdata, "DeleteSignal");
  ExitDay = field(sdata, "ExitDay");
  EntryTime = field(sdata, "EntryTime");
  ExitTime = field(sdata, "ExitTime");
  TradeCount = field(sdata, "TradeCount");

  // 3-4. Trades entered on the counting day, open or closed: one still open over a restart counts
  // toward TradeCount as it did before.
  const std::string today_str = detail::counting_day(ExitDay, TaskTime);
  filter.set("Trade", core::Document{{"$in", core::Array{"Open", "Close"}}});
  filter.append("ETime", detail::day_prefix_regex(today_str));
  iTR = TRColl.count_documents(filter);
  Trade = iTR;

  allow_new_trade = true;
  SEDate = field(sdata, "SEDate");
  PC = 0;
  PC2 = 0;
  Trading = field(sdata, "Trading");
  Trend = field(sdata, "Trend");
  FT = 1;
  pCode = "CNC";
  PMin = -1;
  // LotSize is the order's quantity, in whole units.
  Lot = detail::checked_count(field(sdata, "Lot"), "Lot", ZeroCount::Refused, Whole::Yes);
  LotSize = Lot;
  LastCheckedDate = core::Value(int32_t{0});
  NSE_Open = 0;
}

std::string pattern_report_name(const core::Value& token, const core::Value& trade_pattern) {
  return detail::checked_collection_name(token_text(token) + detail::name_piece(trade_pattern, "TradePattern") +
                                         "TradeReport");
}

}  // namespace script_models
