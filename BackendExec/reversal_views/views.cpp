// The Golden strategy views: pipelines and the run that replaces them.
//
// Stages are written as relaxed Extended JSON, which keeps their field order and reads bare
// integers as 32-bit integers; the expressions shared with other code (gettoken,
// get_token_and_symbol) and the twelve target and stop-loss members are built by functions.
#include "BackendExec/reversal_views/views.h"

#include <set>
#include <string_view>

#include "core/py/py.h"

namespace reversal_views {

namespace {

// Parses one JSON object. Callers below use it for single expressions and for the wrapped stage
// lists, so the text has to be a complete object, not a bare array or scalar.
core::Document doc(std::string_view json) { return core::from_json(json); }

// Gives a parsed expression as a value, the form a member of a stage takes; levels_stage uses it
// to put each generated level expression under its field name.
core::Value val(std::string_view json) { return core::Value(doc(json)); }

// Turns the text of a JSON array into pipeline stages, in the order written. That order matters
// wherever a stage reads a field set by an earlier one, and members of one $addFields cannot see
// each other's new values, which is why dependent fields sit in separate stages.
core::Array stages(std::string_view json_array) {
  // The parser is given an object, so the array is put under a throwaway key "s" and taken out
  // again below. The key never reaches the database.
  std::string wrapped = "{\"s\": ";
  wrapped.append(json_array);
  wrapped += "}";
  return doc(wrapped).at("s").as_array();
}

// Adds stages at the end of a pipeline, keeping their order. The source is taken by value, so the
// temporaries that stages() returns can be moved from element by element instead of being copied.
void append(core::Array& to, core::Array more) {
  for (auto& v : more) to.push_back(std::move(v));
}

// Builds an array value explicitly. Nested braces are also how documents are built here, so
// operator arguments such as those of $eq and $and go through this helper to stay arrays.
core::Value arr(std::initializer_list<core::Value> items) { return core::Value(core::Array(items)); }

// The strike text at path as a 32-bit integer when it is a whole number, null otherwise. The
// broker's contract master writes strikes as "24500.0", which the database's integer conversion
// refuses: read as a number first, "24500" and "24500.0" are both 24500 and "24500.5" none.
std::string whole_strike(const std::string& path) {
  // The path is pasted between quotes, so it must be a plain field or variable path. Text that
  // does not convert becomes null, and null fails the $mod test, so the result is null too. The
  // bound 2147483647 is tested before $toInt because a larger number would make $toInt raise an
  // error and end the read: "3000000000" gives null, "24500.0" gives 24500.
  return R"({"$let": {"vars": {"s": {"$convert": {"input": ")" + path +
         R"(", "to": "double", "onError": null, "onNull": null}}}, "in": {"$cond": {"if": {"$and": [)"
         R"({"$eq": [{"$mod": ["$$s", 1]}, 0]}, {"$lte": [{"$abs": "$$s"}, 2147483647]}]}, )"
         R"("then": {"$toInt": "$$s"}, "else": null}}}})";
}

// Selects the contract rows that match strike, option type and expiry together. The arguments are
// aggregation expressions: text starting with "$" is read as a field path, while plain text such
// as "CE" is a literal. The result keeps the order of the input array, which first_mapped relies
// on when it takes the first row.
core::Document contract_filter(const core::Value& AStrike, const core::Value& OType, const core::Value& Expirydate,
                               const core::Value& nfodata1) {
  // Option type and expiry are compared as stored, so the expiry passed in must have the same form
  // as the rows' Expiry Date; Expirydate does, as it is picked from those very values. The strike
  // goes through whole_strike because it is text in the rows and a number in AStrike. Two nulls
  // would compare equal here, so a null AStrike finds nothing only because the first stages have
  // removed rows without a whole strike.
  core::Value cond(
      core::Document{{"$and", arr({core::Document{{"$eq", arr({"$$item.Option Type", OType})}},
                                   core::Document{{"$eq", arr({doc(whole_strike("$$item.Strike Price")), AStrike})}},
                                   core::Document{{"$eq", arr({"$$item.Expiry Date", Expirydate})}}})}});
  // The variable name "item" is what the "$$item" paths in the condition refer to; the two have to
  // change together.
  return core::Document{{"$filter", core::Document{{"input", nfodata1}, {"as", "item"}, {"cond", cond}}}};
}

// Applies an expression to the matched rows and takes the first result. The expression reaches the
// row through "$$match".
core::Document first_mapped(core::Document filter, core::Value in) {
  core::Document map{{"$map", core::Document{{"input", std::move(filter)}, {"as", "match"}, {"in", std::move(in)}}}};
  // With no match the index is out of bounds and the database yields no value instead of an error:
  // $addFields then leaves the field out, and $toInt around it gives null.
  return core::Document{{"$arrayElemAt", arr({std::move(map), int32_t{0}})}};
}

// The value at path when it is a number, else null: arithmetic on text or any other non-number
// would fail the whole read for every script, where a missing value only gives null.
std::string num(const std::string& path) {
  // The path is used both as the test and as the result, so it must be a path including its "$",
  // not an expression. A missing field fails $isNumber as well and also becomes null, which $add,
  // $subtract and $multiply pass on.
  return "{\"$cond\": {\"if\": {\"$isNumber\": \"" + path + "\"}, \"then\": \"" + path + "\", \"else\": null}}";
}

// Profit and loss of one trade over its three lots: each lot still open valued at price `at`,
// each lot sold at its own exit price (LotNExP), times the lot's quantity (LotSizeN); (price -
// EPrice) for a BUY, the reverse for a SELL. Null when an operand is not a number. A closed
// trade's unsold lots went at its ExitPrice, which is then `at`.
std::string trade_pnl(const std::string& at) {
  // Collects the three lot terms as a comma-separated list for one $add. Traced for a BUY with
  // EPrice 100: lot 1 of 50 sold at 110 gives 10 * 50 = 500, lots 2 and 3 of 25 still open at 120
  // give 20 * 25 = 500 each, in all 1500. The same figures for a SELL give -1500.
  std::string lots;
  for (const char* n : {"1", "2", "3"}) {
    // LotNSOE decides whether the lot is still open: null or missing means open and valued at the
    // given price, anything else means sold and valued at LotNExP. The $ifNull is needed since a
    // missing field does not equal null in an aggregation $eq.
    const std::string soe = std::string("$Lot") + n + "SOE";
    const std::string price = "{\"$cond\": {\"if\": {\"$eq\": [{\"$ifNull\": [\"" + soe +
                              "\", null]}, null]}, \"then\": " + num(at) +
                              ", \"else\": " + num(std::string("$Lot") + n + "ExP") + "}}";
    if (!lots.empty()) lots += ", ";
    // A report without the per-lot sizes holds one lot of LotSize.
    const std::string size =
        std::string("{\"$ifNull\": [\"$LotSize") + n + "\", " + (n[0] == '1' ? "\"$LotSize\"" : "0") + "]}";
    // The size is tested inline because it is an $ifNull expression, and num() takes a path. One
    // null factor makes this term null and with it the sum of all three lots, even when the lot
    // has size 0. The callers add trades up with $sum, which skips nulls, so such a trade adds
    // nothing to the total.
    lots += "{\"$multiply\": [{\"$subtract\": [" + price + ", " + num("$EPrice") + "]}, " +
            "{\"$cond\": {\"if\": {\"$isNumber\": " + size + "}, \"then\": " + size + ", \"else\": null}}]}";
  }
  const std::string sum = "{\"$add\": [" + lots + "]}";
  // Anything but "BUY" takes the reversed sign. The sum text is pasted into both branches, and the
  // database evaluates the one chosen for each trade.
  return "{\"$cond\": {\"if\": {\"$eq\": [\"$TradeType\", \"BUY\"]}, \"then\": " + sum +
         ", \"else\": {\"$multiply\": [-1, " + sum + "]}}}";
}

// One of the twelve per-lot levels of stage 57: premium P, value field v, lot size field, and
// whether it is a target (above the premium for BUY) or a stop loss (below it for BUY).
std::string level_member(const std::string& price, const std::string& value, const std::string& size, bool target) {
  // The operator pair is set for a BUY and a SELL swaps it, since a sold option gains when its
  // premium falls. A target thus uses $add for BUY and $subtract for SELL, and a stop loss the
  // opposite.
  const std::string up = target ? "$add" : "$subtract";
  const std::string down = target ? "$subtract" : "$add";
  // Percentage level, rounded to two decimals. With a premium of 200 and a value of 10 the step is
  // 200 * 10 / 100 = 20, so a BUY has its target at 220 and its stop at 180, and a SELL the other
  // way round. A value that is not a number makes the result null.
  auto pct = [&](const std::string& op) {
    return "{\"$round\": [{\"" + op + "\": [\"" + price + "\", {\"$divide\": [{\"$multiply\": [\"" + price + "\", " +
           num(value) + "]}, 100]}]}, 2]}";
  };
  // Point level: the value is added or taken off as it stands and not rounded. A premium of 200
  // with a value of 10 gives 210 or 190.
  auto pts = [&](const std::string& op) { return "{\"" + op + "\": [\"" + price + "\", " + num(value) + "]}"; };
  // Both texts must match exactly, including case. The four cases exclude each other, so their
  // order in the switch does not matter.
  auto when = [](const char* kind, const char* side) {
    return std::string("{\"$and\": [{\"$eq\": [\"$strategytype\", \"") + kind + "\"]}, {\"$eq\": [\"$TradeType\", \"" +
           side + "\"]}]}";
  };
  // A lot of size 0 is not traded and gets a null level. A missing size is not equal to 0, so its
  // levels are still computed. An unlisted strategy type or trade type falls to the default, null;
  // tgsl_pipeline tests its levels with $isNumber for the same reason, that null must not count as
  // a price.
  return "{\"$cond\": {\"if\": {\"$ne\": [\"" + size + "\", 0]}, \"then\": {\"$switch\": {\"branches\": [" +
         "{\"case\": " + when("Percentage", "BUY") + ", \"then\": " + pct(up) + "}, " +
         "{\"case\": " + when("Percentage", "SELL") + ", \"then\": " + pct(down) + "}, " +
         "{\"case\": " + when("Point", "BUY") + ", \"then\": " + pts(up) + "}, " +
         "{\"case\": " + when("Point", "SELL") + ", \"then\": " + pts(down) + "}], " +
         "\"default\": null}}, \"else\": null}}";
}

// Builds one $addFields with a target and a stop for each of three lots on both the call and the
// put. It reads PriceC and PriceP, so it must come after the stage that sets them.
core::Document levels_stage() {
  struct Lot {
    const char* size;
    const char* target;
    const char* stop;
  };
  // The numbering is offset: lot 1 uses the value fields without a number, lot 2 those ending in 1
  // and lot 3 those ending in 2. The order of this table also gives the output suffixes, so moving
  // an entry would give its levels to another lot.
  const Lot lots[] = {{"$Lot Size1", "$Target value", "$SL value"},
                      {"$Lot Size2", "$Target value1", "$SL value1"},
                      {"$Lot Size3", "$Target value2", "$SL value2"}};
  core::Document fields;
  int n = 1;
  for (const Lot& lot : lots) {
    // The suffix counts from 1, which makes the fields C_ttg1 to C_ttg3 and likewise for the other
    // three prefixes. The last argument marks a target with true and a stop with false.
    const std::string k = std::to_string(n++);
    fields.append("C_ttg" + k, val(level_member("$PriceC", lot.target, lot.size, true)));
    fields.append("C_tsl" + k, val(level_member("$PriceC", lot.stop, lot.size, false)));
    fields.append("P_ttg" + k, val(level_member("$PriceP", lot.target, lot.size, true)));
    fields.append("P_tsl" + k, val(level_member("$PriceP", lot.stop, lot.size, false)));
  }
  return core::Document{{"$addFields", std::move(fields)}};
}

}  // namespace

// The first name is the collection that view_definitions builds the trades view on, so the list
// must not be empty. A further name joins the view through the $unionWith loop in trade_pipeline.
const std::vector<std::string>& trade_collections() {
  // Built once on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names{"MomentumPicker_TradeReport"};
  return names;
}

// Finds the Token of one contract, in the form in which it is stored. The caller wraps it in
// $toInt, which would fail the read on text that is no integer; the filter on NFOData in the first
// stages has already dropped rows whose Token does not convert.
core::Document gettoken(const core::Value& AStrike, const core::Value& OType, const core::Value& Expirydate,
                        const core::Value& nfodata1) {
  return first_mapped(contract_filter(AStrike, OType, Expirydate, nfodata1), "$$match.Token");
}

// Fetches token and symbol in one search, so both come from the same row. The result is a
// subdocument that a later stage takes apart. When no contract matches it is left out, the token
// then becomes null and the premium read through it 0.
core::Document get_token_and_symbol(const core::Value& AStrike, const core::Value& OType, const core::Value& Expirydate,
                                    const core::Value& nfodata1) {
  return first_mapped(contract_filter(AStrike, OType, Expirydate, nfodata1),
                      core::Document{{"Token", "$$match.Token"}, {"TradingSymbol", "$$match.Trading Symbol"}});
}

// Selects the trades entered today, India time, and those from earlier days that are still open.
// $$NOW is evaluated when the view is read, so the day moves on without recreating the view.
// ParsedETime and Today stay in the rows, and tgsl_pipeline uses them to find positions left from
// an earlier day.
core::Array trade_pipeline(const std::vector<std::string>& collections) {
  // A function rather than a value, because the base collection and each united collection need
  // their own copy of the same filter. An ETime that does not parse becomes null; null sorts below
  // every date, so it fails the first condition, and the second needs its explicit $ne null, or an
  // open trade without a readable time would count as old. A trade closed yesterday is dropped,
  // one opened yesterday and still open is kept.
  auto day_stages = [] {
    return stages(R"([
      {"$addFields": {"ParsedETime": {"$dateFromString": {"dateString": "$ETime", "format": "%Y.%m.%d %H:%M:%S", "timezone": "Asia/Kolkata",
                                                           "onError": null, "onNull": null}}}},
      {"$addFields": {"Today": {"$dateTrunc": {"date": "$$NOW", "unit": "day", "binSize": 1, "timezone": "Asia/Kolkata"}}}},
      {"$addFields": {"Tomorrow": {"$dateAdd": {"startDate": "$Today", "unit": "day", "amount": 1}}}},
      {"$match": {"$expr": {"$or": [
        {"$and": [{"$gte": ["$ParsedETime", "$Today"]}, {"$lt": ["$ParsedETime", "$Tomorrow"]}]},
        {"$and": [{"$eq": ["$Trade", "Open"]}, {"$ne": ["$ParsedETime", null]}, {"$lt": ["$ParsedETime", "$Today"]}]}]}}}
    ])");
  };
  core::Array p = day_stages();
  // Starts at 1 because the view is created on the first collection, whose rows already pass
  // through the stages above; starting at 0 would list its trades twice. Each $unionWith filters
  // its own collection before the rows are joined.
  for (size_t i = 1; i < collections.size(); ++i)
    p.push_back(core::Document{{"$unionWith", core::Document{{"coll", collections[i]}, {"pipeline", day_stages()}}}});
  return p;
}

// Chooses the scripts that may trade now and gathers their market data. The gate runs before the
// lookups, so these are done for eligible scripts alone. Times are compared as text, which works
// for zero-padded HH:MM:SS values. isoDayOfWeek runs from 1 for Monday, hence the minus 1 for the
// array index. Weekly and next-week expiries are the first and second entries of the list sorted
// on the stored text, so that text must sort in date order and past expiries must be gone from the
// contract rows. In December the next month is 12 mod 12 + 1 = 1, with the year raised by one.
core::Array golden_trade_first_stages() {
  // Stages 1-5: India clock fields, the eligibility gate, the contract rows of the underlying.
  core::Array p = stages(R"([
    {"$addFields": {
      "CurrentTime": {"$dateToString": {"format": "%H:%M:%S", "date": "$$NOW", "timezone": "Asia/Kolkata"}},
      "CurrentDate": {"$dateToString": {"format": "%Y-%m-%d", "date": "$$NOW", "timezone": "Asia/Kolkata"}},
      "CurrentDay": {"$arrayElemAt": [["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"],
                                      {"$subtract": [{"$isoDayOfWeek": {"date": "$$NOW", "timezone": "Asia/Kolkata"}}, 1]}]}}},
    {"$match": {"$expr": {"$and": [
      {"$eq": ["$Trading", true]},
      {"$eq": ["$DeleteSignal", false]},
      {"$lte": ["$CurrentTime", "$Exit Time"]},
      {"$gte": ["$CurrentTime", "$Entry Time"]},
      {"$eq": ["$Product Type", "Intraday"]},
      {"$in": ["$CurrentDay", {"$cond": {"if": {"$isArray": "$WorkingDay"}, "then": "$WorkingDay", "else": []}}]}]}}},
    {"$lookup": {"from": "Raroduviru_NFO", "let": {"symbol": "$MainSymbol"},
                 "pipeline": [{"$match": {"$expr": {"$eq": ["$Symbol", "$$symbol"]}}},
                              {"$project": {"Expiry Date": 1, "Lot Size": 1, "Strike Price": 1, "Option Type": 1, "Token": 1, "Trading Symbol": 1, "Symbol": 1}}],
                 "as": "NFOData_NFO"}},
    {"$lookup": {"from": "Raroduviru_BFO", "let": {"symbol": "$MainSymbol"},
                 "pipeline": [{"$match": {"$expr": {"$eq": ["$Symbol", "$$symbol"]}}},
                              {"$project": {"Expiry Date": 1, "Lot Size": 1, "Strike Price": 1, "Option Type": 1, "Token": 1, "Trading Symbol": 1, "Symbol": 1}}],
                 "as": "NFOData_BFO"}},
    {"$addFields": {"NFOData": {"$cond": {"if": {"$eq": ["$Exchange", "NFO"]}, "then": "$NFOData_NFO", "else": "$NFOData_BFO"}}}}
  ])");

  // Stages 6-12: the expiry lists and the expiry chosen by Expirytype. Months are UTC months;
  // the month after December is January of the next year, so that monthly scripts keep an expiry
  // once December's last one has gone.
  append(p, stages(R"([
    {"$lookup": {"from": "Raroduviru_BFO", "let": {"mainSymbol": "$MainSymbol"},
                 "pipeline": [{"$match": {"$expr": {"$eq": ["$Symbol", "$$mainSymbol"]}}},
                              {"$group": {"_id": "$Expiry Date"}},
                              {"$project": {"_id": 0, "ExpiryDate": "$_id"}},
                              {"$sort": {"ExpiryDate": 1}}],
                 "as": "BFO_ExpiryList"}},
    {"$lookup": {"from": "Raroduviru_NFO", "let": {"mainSymbol": "$MainSymbol"},
                 "pipeline": [{"$match": {"$expr": {"$eq": ["$Symbol", "$$mainSymbol"]}}},
                              {"$group": {"_id": "$Expiry Date"}},
                              {"$project": {"_id": 0, "ExpiryDate": "$_id"}},
                              {"$sort": {"ExpiryDate": 1}}],
                 "as": "NFO_ExpiryList"}},
    {"$addFields": {"ExpiryList": {"$cond": {"if": {"$eq": ["$Exchange", "NFO"]}, "then": "$NFO_ExpiryList", "else": "$BFO_ExpiryList"}}}},
    {"$addFields": {
      "CurrentMonth": {"$month": "$$NOW"},
      "CurrentYear": {"$year": "$$NOW"},
      "NextMonth": {"$add": [{"$month": "$$NOW"}, 1]},
      "CurrentMonthExpiries": {"$filter": {"input": "$ExpiryList", "as": "date", "cond": {"$and": [
        {"$eq": [{"$month": {"$dateFromString": {"dateString": "$$date.ExpiryDate", "onError": null, "onNull": null}}}, {"$month": "$$NOW"}]},
        {"$eq": [{"$year": {"$dateFromString": {"dateString": "$$date.ExpiryDate", "onError": null, "onNull": null}}}, {"$year": "$$NOW"}]}]}}},
      "NextMonthExpiries": {"$filter": {"input": "$ExpiryList", "as": "date", "cond": {"$and": [
        {"$eq": [{"$month": {"$dateFromString": {"dateString": "$$date.ExpiryDate", "onError": null, "onNull": null}}}, {"$add": [{"$mod": [{"$month": "$$NOW"}, 12]}, 1]}]},
        {"$eq": [{"$year": {"$dateFromString": {"dateString": "$$date.ExpiryDate", "onError": null, "onNull": null}}},
                 {"$add": [{"$year": "$$NOW"}, {"$cond": {"if": {"$eq": [{"$month": "$$NOW"}, 12]}, "then": 1, "else": 0}}]}]}]}}}}},
    {"$addFields": {
      "SortedCurrentMonthExpiries": {"$sortArray": {"input": "$CurrentMonthExpiries", "sortBy": {"ExpiryDate": 1}}},
      "SortedNextMonthExpiries": {"$sortArray": {"input": "$NextMonthExpiries", "sortBy": {"ExpiryDate": 1}}}}},
    {"$addFields": {
      "WeeklyExpiry": {"$arrayElemAt": ["$ExpiryList.ExpiryDate", 0]},
      "NextWeekExpiry": {"$arrayElemAt": ["$ExpiryList.ExpiryDate", 1]},
      "MonthlyExpiry": {"$cond": {"if": {"$gt": [{"$size": "$SortedCurrentMonthExpiries"}, 0]},
                                  "then": {"$arrayElemAt": ["$SortedCurrentMonthExpiries.ExpiryDate", -1]},
                                  "else": {"$arrayElemAt": ["$SortedNextMonthExpiries.ExpiryDate", -1]}}}}},
    {"$set": {"Expirydate": {"$switch": {"branches": [
      {"case": {"$eq": ["$Expirytype", "Weekly"]}, "then": "$WeeklyExpiry"},
      {"case": {"$eq": ["$Expirytype", "Next Week"]}, "then": "$NextWeekExpiry"}], "default": "$MonthlyExpiry"}}}}
  ])"));

  // Stages 13-30: lot size and quantities, the contract rows of the chosen expiry, the live price
  // of the underlying, today's trade counts, the trade-report collection and the strike spacing.
  append(p, stages(R"([
    {"$lookup": {"from": "Raroduviru_BFO", "let": {"mainSymbol": "$MainSymbol", "expiry": "$Expirydate"},
                 "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Symbol", "$$mainSymbol"]}, {"$eq": ["$Expiry Date", "$$expiry"]}]}}},
                              {"$limit": 1},
                              {"$project": {"_id": 0, "Lot Size": 1}}],
                 "as": "Lots_BFO"}},
    {"$lookup": {"from": "Raroduviru_NFO", "let": {"mainSymbol": "$MainSymbol", "expiry": "$Expirydate"},
                 "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Symbol", "$$mainSymbol"]}, {"$eq": ["$Expiry Date", "$$expiry"]}]}}},
                              {"$limit": 1},
                              {"$project": {"_id": 0, "Lot Size": 1}}],
                 "as": "Lots_NFO"}},
    {"$addFields": {"Lots": {"$cond": {"if": {"$eq": ["$Exchange", "NFO"]}, "then": "$Lots_NFO", "else": "$Lots_BFO"}}}},
    {"$set": {"Lotvalue": {"$convert": {"input": {"$arrayElemAt": ["$Lots.Lot Size", 0]}, "to": "int", "onError": null, "onNull": null}}}},
    {"$addFields": {"Quantity1": {"$multiply": ["$Lotvalue", {"$cond": {"if": {"$isNumber": "$Lot Size1"}, "then": "$Lot Size1", "else": null}}]}}},
    {"$addFields": {"Quantity2": {"$multiply": ["$Lotvalue", {"$cond": {"if": {"$isNumber": "$Lot Size2"}, "then": "$Lot Size2", "else": null}}]}}},
    {"$addFields": {"Quantity3": {"$multiply": ["$Lotvalue", {"$cond": {"if": {"$isNumber": "$Lot Size3"}, "then": "$Lot Size3", "else": null}}]}}},
    {"$lookup": {"from": "Raroduviru_BFO", "let": {"sym": "$MainSymbol", "exp": "$Expirydate"},
                 "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Symbol", "$$sym"]}, {"$eq": ["$Expiry Date", "$$exp"]}]}}},
                              {"$project": {"_id": 0}}],
                 "as": "NFOData_BFO"}},
    {"$lookup": {"from": "Raroduviru_NFO", "let": {"sym": "$MainSymbol", "exp": "$Expirydate"},
                 "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Symbol", "$$sym"]}, {"$eq": ["$Expiry Date", "$$exp"]}]}}},
                              {"$project": {"_id": 0}}],
                 "as": "NFOData_NFO"}},
    {"$addFields": {"NFOData": {"$filter": {
      "input": {"$cond": {"if": {"$eq": ["$Exchange", "NFO"]}, "then": "$NFOData_NFO", "else": "$NFOData_BFO"}},
      "as": "row",
      "cond": {"$and": [{"$ne": [)" +
                   whole_strike("$$row.Strike Price") + R"(, null]},
                        {"$ne": [{"$convert": {"input": "$$row.Token", "to": "int", "onError": null, "onNull": null}}, null]}]}}}}},
    {"$addFields": {"TokenInt": {"$convert": {"input": "$Token", "to": "int", "onError": null, "onNull": null}}}},
    {"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "LivePriceData"}},
    {"$addFields": {"CPrice": {"$cond": {"if": {"$gt": [{"$size": "$LivePriceData"}, 0]}, "then": {"$arrayElemAt": ["$LivePriceData.Price", 0]}, "else": 0}}}},
    {"$lookup": {"from": "Today_AllGoldenTrades", "let": {"stg": "$STG", "msymbol": "$MainSymbol", "user": "$Username", "group": "$GroupN"},
                 "pipeline": [{"$match": {"$expr": {"$and": [
                   {"$eq": ["$Strategy", "$$stg"]}, {"$eq": ["$MainSymbol", "$$msymbol"]}, {"$eq": ["$Username", "$$user"]},
                   {"$eq": ["$Trade", "Open"]}, {"$eq": ["$GroupN", "$$group"]}]}}}],
                 "as": "OpenTrades"}},
    {"$addFields": {"iLT": {"$cond": {"if": {"$isArray": "$OpenTrades"}, "then": {"$size": "$OpenTrades"}, "else": 0}}}},
    {"$lookup": {"from": "Today_AllGoldenTrades", "let": {"stg": "$STG", "msymbol": "$MainSymbol", "user": "$Username", "group": "$GroupN"},
                 "pipeline": [{"$match": {"$expr": {"$and": [
                   {"$eq": ["$Strategy", "$$stg"]}, {"$eq": ["$MainSymbol", "$$msymbol"]}, {"$eq": ["$Username", "$$user"]},
                   {"$eq": ["$GroupN", "$$group"]}]}}}],
                 "as": "AllTrades"}},
    {"$addFields": {"iTR": {"$cond": {"if": {"$isArray": "$AllTrades"}, "then": {"$size": "$AllTrades"}, "else": 0}}}},
    {"$addFields": {
      "TRColl": {"$cond": {"if": {"$eq": [{"$type": "$STG"}, "string"]}, "then": {"$concat": ["$STG", "_TradeReport"]}, "else": null}},
      "Spread": {"$switch": {"branches": [
        {"case": {"$eq": ["$MainSymbol", "MIDCPNIFTY"]}, "then": 25},
        {"case": {"$in": ["$MainSymbol", ["NIFTY", "FINNIFTY"]]}, "then": 50}], "default": 100}}}}
  ])"));
  // What golden_trade_last_stages needs from here is CPrice, Spread, Expirydate and NFOData.
  // NFOData is set twice: first with all expiries of the symbol, then with the chosen expiry's
  // rows that have a whole strike and a convertible Token. The later $toInt calls depend on that
  // second filter. Quantities are contract size times lots, so 75 and 2 give 150, or null when
  // either is unusable. iLT counts the open trades of the same strategy, symbol, user and group,
  // iTR the open and closed ones together.
  return p;
}

// Picks the contracts and prices them. With CPrice 24537 and Spread 50, 490.74 rounds to 491 and
// the at-the-money strike is 24550; the grid runs from 24050 to 25050, as $range leaves out its
// end of 25100. $range needs integers, hence the $toInt on ATMStrike. Depth 2 gives a call strike
// of 24650 and a put strike of 24450. The $unwind of AllTokens keeps no empty arrays, so a script
// without a contract in the grid leaves the view; the $group by _id afterwards makes one row per
// script again.
core::Array golden_trade_last_stages() {
  // Stage 31: the at-the-money strike (half to even).
  core::Array p = stages(R"([
    {"$addFields": {
      "ATMStrike": {"$toInt": {"$multiply": [
        {"$round": [{"$divide": [{"$cond": {"if": {"$isNumber": "$CPrice"}, "then": "$CPrice", "else": 0}}, "$Spread"]}, 0]}, "$Spread"]}},
      "MainCEStrike": {"$multiply": [
        {"$round": [{"$divide": [{"$cond": {"if": {"$isNumber": "$CPrice"}, "then": "$CPrice", "else": 0}}, "$Spread"]}, 0]}, "$Spread"]},
      "MainPEStrike": {"$multiply": [
        {"$round": [{"$divide": [{"$cond": {"if": {"$isNumber": "$CPrice"}, "then": "$CPrice", "else": 0}}, "$Spread"]}, 0]}, "$Spread"]}}}
  ])");
  // Stage 32: the at-the-money contracts' tokens.
  p.push_back(core::Document{
      {"$addFields",
       core::Document{
           {"MainCEToken", core::Document{{"$toInt", gettoken("$ATMStrike", "CE", "$Expirydate", "$NFOData")}}},
           {"MainPEToken", core::Document{{"$toInt", gettoken("$ATMStrike", "PE", "$Expirydate", "$NFOData")}}}}}});
  // Stages 33-48: at-the-money premiums, the 21-strike grid with the premium of each contract,
  // and the in-range strikes nearest to the at-the-money strike.
  append(p, stages(R"([
    {"$lookup": {"from": "LivePrice", "localField": "MainCEToken", "foreignField": "_id", "as": "CETokenPriceData"}},
    {"$lookup": {"from": "LivePrice", "localField": "MainPEToken", "foreignField": "_id", "as": "PETokenPriceData"}},
    {"$addFields": {"CEPrice": {"$ifNull": [{"$arrayElemAt": ["$CETokenPriceData.Price", 0]}, 0]}}},
    {"$addFields": {"PEPrice": {"$ifNull": [{"$arrayElemAt": ["$PETokenPriceData.Price", 0]}, 0]}}},
    {"$addFields": {"ValidStrikes": {"$range": [{"$subtract": ["$ATMStrike", {"$multiply": [10, "$Spread"]}]},
                                                {"$add": ["$ATMStrike", {"$multiply": [11, "$Spread"]}]}, "$Spread"]}}},
    {"$addFields": {
      "FilteredCE": {"$filter": {"input": "$NFOData", "as": "item", "cond": {"$and": [
        {"$eq": ["$$item.Option Type", "CE"]}, {"$in": [)" +
                   whole_strike("$$item.Strike Price") +
                   R"(, "$ValidStrikes"]}, {"$eq": ["$$item.Expiry Date", "$Expirydate"]}]}}},
      "FilteredPE": {"$filter": {"input": "$NFOData", "as": "item", "cond": {"$and": [
        {"$eq": ["$$item.Option Type", "PE"]}, {"$in": [)" +
                   whole_strike("$$item.Strike Price") +
                   R"(, "$ValidStrikes"]}, {"$eq": ["$$item.Expiry Date", "$Expirydate"]}]}}}}},
    {"$addFields": {
      "MappedCE": {"$map": {"input": "$FilteredCE", "as": "ce", "in": {"Strike": )" +
                   whole_strike("$$ce.Strike Price") + R"(, "Token": {"$toInt": "$$ce.Token"}, "Option": "CE"}}},
      "MappedPE": {"$map": {"input": "$FilteredPE", "as": "pe", "in": {"Strike": )" +
                   whole_strike("$$pe.Strike Price") + R"(, "Token": {"$toInt": "$$pe.Token"}, "Option": "PE"}}}}},
    {"$addFields": {"AllTokens": {"$concatArrays": ["$MappedCE", "$MappedPE"]}}},
    {"$unwind": "$AllTokens"},
    {"$lookup": {"from": "LivePrice", "localField": "AllTokens.Token", "foreignField": "_id", "as": "TokenPrice"}},
    {"$addFields": {"AllTokens.Price": {"$arrayElemAt": ["$TokenPrice.Price", 0]}}},
    {"$group": {"_id": "$_id", "TempTokens": {"$push": "$AllTokens"}, "Root": {"$first": "$$ROOT"}}},
    {"$replaceRoot": {"newRoot": {"$mergeObjects": ["$Root", {
      "FinalCE": {"$filter": {"input": "$TempTokens", "as": "t", "cond": {"$eq": ["$$t.Option", "CE"]}}},
      "FinalPE": {"$filter": {"input": "$TempTokens", "as": "t", "cond": {"$eq": ["$$t.Option", "PE"]}}}}]}}},
    {"$addFields": {
      "FilteredInRangeCE": {"$map": {
        "input": {"$filter": {"input": "$FinalCE", "as": "ce", "cond": {"$and": [{"$gte": ["$$ce.Price", "$LowerRange"]}, {"$lte": ["$$ce.Price", "$HigherRange"]}]}}},
        "as": "ce",
        "in": {"Strike": "$$ce.Strike", "Token": "$$ce.Token", "Price": "$$ce.Price", "DistanceFromATM": {"$abs": {"$subtract": ["$$ce.Strike", "$ATMStrike"]}}}}},
      "FilteredInRangePE": {"$map": {
        "input": {"$filter": {"input": "$FinalPE", "as": "pe", "cond": {"$and": [{"$gte": ["$$pe.Price", "$LowerRange"]}, {"$lte": ["$$pe.Price", "$HigherRange"]}]}}},
        "as": "pe",
        "in": {"Strike": "$$pe.Strike", "Token": "$$pe.Token", "Price": "$$pe.Price", "DistanceFromATM": {"$abs": {"$subtract": ["$$pe.Strike", "$ATMStrike"]}}}}}}},
    {"$addFields": {
      "ClosestCE": {"$arrayElemAt": [{"$slice": [{"$sortArray": {"input": "$FilteredInRangeCE", "sortBy": {"DistanceFromATM": 1}}}, 1]}, 0]},
      "ClosestPE": {"$arrayElemAt": [{"$slice": [{"$sortArray": {"input": "$FilteredInRangePE", "sortBy": {"DistanceFromATM": 1}}}, 1]}, 0]}}},
    {"$addFields": {
      "FinalPremiumCEStrike": {"$ifNull": ["$ClosestCE.Strike", 0]},
      "FinalPremiumCEToken": {"$ifNull": ["$ClosestCE.Token", 0]},
      "FinalPremiumPEStrike": {"$ifNull": ["$ClosestPE.Strike", 0]},
      "FinalPremiumPEToken": {"$ifNull": ["$ClosestPE.Token", 0]}}}
  ])"));
  // Stage 49: the main strikes by StrikeType.
  append(p, stages(R"([
    {"$set": {
      "MainCEStrike": {"$switch": {"branches": [
        {"case": {"$eq": ["$StrikeType", "Depth_of_Strike"]}, "then": {"$add": ["$ATMStrike",
          {"$multiply": [{"$cond": {"if": {"$isNumber": "$DepthofStrike"}, "then": "$DepthofStrike", "else": null}}, "$Spread"]}]}},
        {"case": {"$eq": ["$StrikeType", "Premium_Range"]}, "then": "$FinalPremiumCEStrike"}], "default": "$ATMStrike"}},
      "MainPEStrike": {"$switch": {"branches": [
        {"case": {"$eq": ["$StrikeType", "Depth_of_Strike"]}, "then": {"$subtract": ["$ATMStrike",
          {"$multiply": [{"$cond": {"if": {"$isNumber": "$DepthofStrike"}, "then": "$DepthofStrike", "else": null}}, "$Spread"]}]}},
        {"case": {"$eq": ["$StrikeType", "Premium_Range"]}, "then": "$FinalPremiumPEStrike"}], "default": "$ATMStrike"}}}}
  ])"));
  // Stage 50: the main contracts.
  p.push_back(core::Document{
      {"$addFields",
       core::Document{{"MainCEInfo", get_token_and_symbol(/*AStrike=*/"$MainCEStrike", /*OType=*/"CE",
                                                          /*Expirydate=*/"$Expirydate", /*nfodata1=*/"$NFOData")},
                      {"MainPEInfo", get_token_and_symbol(/*AStrike=*/"$MainPEStrike", /*OType=*/"PE",
                                                          /*Expirydate=*/"$Expirydate", /*nfodata1=*/"$NFOData")}}}});
  // Stages 51-56: tokens, symbols and premiums of the main contracts.
  append(p, stages(R"([
    {"$addFields": {
      "MainCEToken": {"$toInt": "$MainCEInfo.Token"},
      "MainCESymbol": "$MainCEInfo.TradingSymbol",
      "MainPEToken": {"$toInt": "$MainPEInfo.Token"},
      "MainPESymbol": "$MainPEInfo.TradingSymbol"}},
    {"$lookup": {"from": "LivePrice", "localField": "MainCEToken", "foreignField": "_id", "as": "CETokenPriceData"}},
    {"$lookup": {"from": "LivePrice", "localField": "MainPEToken", "foreignField": "_id", "as": "PETokenPriceData"}},
    {"$addFields": {"MainCEPrice": {"$ifNull": [{"$arrayElemAt": ["$CETokenPriceData.Price", 0]}, 0]}}},
    {"$addFields": {"MainPEPrice": {"$ifNull": [{"$arrayElemAt": ["$PETokenPriceData.Price", 0]}, 0]}}},
    {"$addFields": {"PriceC": "$MainCEPrice", "PriceP": "$MainPEPrice"}}
  ])"));
  // Stage 57: targets and stop losses of the three lots for both contracts.
  p.push_back(levels_stage());
  // Stages 58-67: last exit status, profit and loss of today's trades, the final projection.
  append(p, stages(R"([
    {"$lookup": {"from": "Today_AllGoldenTrades", "let": {"username": "$Username", "strategy": "$STG", "symbol": "$MainSymbol", "group": "$GroupN"},
                 "pipeline": [
                   {"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$username"]}, {"$eq": ["$Strategy", "$$strategy"]}, {"$eq": ["$MainSymbol", "$$symbol"]},
                                                  {"$eq": ["$Trade", "Close"]}, {"$eq": ["$GroupN", "$$group"]}]}}},
                   {"$sort": {"_id": -1}},
                   {"$limit": 1}],
                 "as": "LastTrade"}},
    {"$addFields": {"LastStatus": {"$ifNull": [{"$arrayElemAt": ["$LastTrade.statusofExit", 0]}, null]}}},
    {"$lookup": {"from": "Today_AllGoldenTrades", "let": {"uname": "$Username", "stg": "$STG", "sym": "$MainSymbol", "group": "$GroupN"},
                 "pipeline": [
                   {"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$uname"]}, {"$eq": ["$Strategy", "$$stg"]}, {"$eq": ["$MainSymbol", "$$sym"]},
                                                  {"$eq": ["$Trade", "Close"]}, {"$eq": ["$GroupN", "$$group"]}]}}},
                   {"$addFields": {"CPnL": )" +
                   trade_pnl("$ExitPrice") + R"(}},
                   {"$group": {"_id": null, "TotalCPnL": {"$sum": "$CPnL"}}}],
                 "as": "CloseTradePnL"}},
    {"$unwind": {"path": "$CloseTradePnL", "preserveNullAndEmptyArrays": true}},
    {"$addFields": {"TotalClosePnL": "$CloseTradePnL.TotalCPnL"}},
    {"$lookup": {"from": "Today_AllGoldenTrades", "let": {"uname": "$Username", "stg": "$STG", "sym": "$MainSymbol", "group": "$GroupN"},
                 "pipeline": [
                   {"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$uname"]}, {"$eq": ["$Strategy", "$$stg"]}, {"$eq": ["$MainSymbol", "$$sym"]},
                                                  {"$eq": ["$Trade", "Open"]}, {"$eq": ["$GroupN", "$$group"]}]}}},
                   {"$addFields": {"TokenInt": {"$convert": {"input": "$Token", "to": "int", "onError": null, "onNull": null}}}},
                   {"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "LivePriceData"}},
                   {"$unwind": {"path": "$LivePriceData", "preserveNullAndEmptyArrays": true}},
                   {"$addFields": {"LivePrice": "$LivePriceData.Price", "OpenPnL": )" +
                   trade_pnl("$LivePriceData.Price") + R"(}}],
                 "as": "LTdf"}},
    {"$addFields": {"ExitOptionPrice": {"$arrayElemAt": ["$LTdf.LivePrice", 0]}}},
    {"$addFields": {"TotalOpenPnL": {"$sum": "$LTdf.OpenPnL"}}},
    {"$addFields": {"TotalPnL": {"$add": [{"$ifNull": ["$TotalClosePnL", 0]}, {"$ifNull": ["$TotalOpenPnL", 0]}]}}},
    {"$project": {
      "LivePriceData": 0, "OpenTrades": 0, "WeeklyExpiry": 0, "NextWeekExpiry": 0, "MonthlyExpiry": 0, "NextMonth": 0,
      "CurrentMonthExpiries": 0, "BFO_ExpiryList": 0, "Lots_BFO": 0, "Lots_NFO": 0, "Lots": 0, "NFOData_NFO": 0,
      "NFOData_BFO": 0, "NFOData": 0, "MainCEInfo": 0, "MainPEInfo": 0, "ValidStrikes": 0, "FilteredCE": 0,
      "FilteredPE": 0, "MappedCE": 0, "MappedPE": 0, "AllTokens": 0, "TokenPrice": 0, "FinalCE": 0, "FinalPE": 0,
      "FilteredInRangeCE": 0, "FilteredInRangePE": 0, "ClosestCE": 0, "ClosestPE": 0, "FinalPremiumCEStrike": 0,
      "FinalPremiumPEStrike": 0, "FinalPremiumCEToken": 0, "FinalPremiumPEToken": 0, "AllTrades": 0}}
  ])"));
  // In a premium range the strike nearest to the money wins, and none in range gives strike 0.
  // Closed trades are valued at ExitPrice and open ones at the live price; $ifNull turns a missing
  // total into 0 before the two are added, since null would wipe out the sum. The $unwind of
  // CloseTradePnL preserves empty arrays so that scripts without closed trades stay. The last
  // stage lists what to remove, so a new working field shows in the view unless it is added there.
  return p;
}

// The two halves are one pipeline and keep this order: the second reads fields that the first
// sets, and the stage numbers in their comments run on from one to the other.
core::Array golden_trade_pipeline() {
  core::Array p = golden_trade_first_stages();
  append(p, golden_trade_last_stages());
  return p;
}

// Lists open positions whose exit is due, with reason, price and quantity. The first matching
// branch wins, so a crossed target or stop is reported even after the exit time. Comparisons are
// strict: a price equal to its level does not exit. The letter follows the option type, B for CE
// and S for PE, whatever the trade type: a sold PE with target 80 and price 79 gives STarget.
// ExitQuantity is that of the first unsold lot, so with Lot1SOE set and Lot2SOE null it is
// LotSize2. The view must be built on the trades view, which supplies ParsedETime and Today.
core::Array tgsl_pipeline() {
  // A level or a live price that is not a number is never crossed: a missing target or stop
  // would otherwise rank below every price and exit at once, and a live price document without
  // a price would exit at no price at all; a price of 0 is no price either. A token that does
  // not convert finds no live price and is not listed. A position still open from an earlier
  // day is due for its exit-time exit at once.
  return stages(R"([
    {"$match": {"ExitTime": "", "ExitPrice": 0, "Trade": "Open"}},
    {"$addFields": {"NowTimeStr": {"$dateToString": {"format": "%H:%M:%S", "date": "$$NOW", "timezone": "Asia/Kolkata"}}}},
    {"$addFields": {"TokenInt": {"$convert": {"input": "$Token", "to": "int", "onError": null, "onNull": null}}}},
    {"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "LivePriceData"}},
    {"$unwind": "$LivePriceData"},
    {"$addFields": {"OptionPrice": "$LivePriceData.Price"}},
    {"$addFields": {"statusofExit": {"$switch": {"branches": [
      {"case": {"$and": [{"$gt": ["$OptionPrice", "$FinalTarget"]}, {"$isNumber": "$FinalTarget"}, {"$eq": ["$Option Type", "CE"]}, {"$eq": ["$TradeType", "BUY"]}]}, "then": "BTarget"},
      {"case": {"$and": [{"$lt": ["$OptionPrice", "$FinalSL"]}, {"$isNumber": "$FinalSL"}, {"$eq": ["$Option Type", "CE"]}, {"$eq": ["$TradeType", "BUY"]}]}, "then": "BStoploss"},
      {"case": {"$and": [{"$gt": ["$OptionPrice", "$FinalTarget"]}, {"$isNumber": "$FinalTarget"}, {"$eq": ["$Option Type", "PE"]}, {"$eq": ["$TradeType", "BUY"]}]}, "then": "STarget"},
      {"case": {"$and": [{"$lt": ["$OptionPrice", "$FinalSL"]}, {"$isNumber": "$FinalSL"}, {"$eq": ["$Option Type", "PE"]}, {"$eq": ["$TradeType", "BUY"]}]}, "then": "SStoploss"},
      {"case": {"$and": [{"$lt": ["$OptionPrice", "$FinalTarget"]}, {"$isNumber": "$FinalTarget"}, {"$eq": ["$Option Type", "CE"]}, {"$eq": ["$TradeType", "SELL"]}]}, "then": "BTarget"},
      {"case": {"$and": [{"$gt": ["$OptionPrice", "$FinalSL"]}, {"$isNumber": "$FinalSL"}, {"$eq": ["$Option Type", "CE"]}, {"$eq": ["$TradeType", "SELL"]}]}, "then": "BStoploss"},
      {"case": {"$and": [{"$lt": ["$OptionPrice", "$FinalTarget"]}, {"$isNumber": "$FinalTarget"}, {"$eq": ["$Option Type", "PE"]}, {"$eq": ["$TradeType", "SELL"]}]}, "then": "STarget"},
      {"case": {"$and": [{"$gt": ["$OptionPrice", "$FinalSL"]}, {"$isNumber": "$FinalSL"}, {"$eq": ["$Option Type", "PE"]}, {"$eq": ["$TradeType", "SELL"]}]}, "then": "SStoploss"},
      {"case": {"$gt": ["$NowTimeStr", "$Intraday Exit"]}, "then": "ExitTime"},
      {"case": {"$lt": ["$ParsedETime", "$Today"]}, "then": "ExitTime"}], "default": null}}}},
    {"$addFields": {"ExitQuantity": {"$switch": {"branches": [
      {"case": {"$eq": ["$Lot1SOE", null]}, "then": "$LotSize1"},
      {"case": {"$and": [{"$ne": ["$Lot1SOE", null]}, {"$eq": ["$Lot2SOE", null]}]}, "then": "$LotSize2"},
      {"case": {"$and": [{"$ne": ["$Lot1SOE", null]}, {"$ne": ["$Lot2SOE", null]}, {"$eq": ["$Lot3SOE", null]}]}, "then": "$LotSize3"}], "default": null}}}},
    {"$match": {"$expr": {"$and": [{"$in": ["$statusofExit", ["BTarget", "STarget", "BStoploss", "SStoploss", "ExitTime"]]},
                                   {"$isNumber": "$OptionPrice"}, {"$gt": ["$OptionPrice", 0]}]}}}
  ])");
}

// Joins each script with its open trades, without the time and day gate of
// golden_trade_first_stages, so positions can still be followed outside entry hours.
// ExitOptionPrice is the live price of the first open trade's token, CPrice that of the script's
// own Token. Both $unwind stages preserve empty arrays, or scripts without a live price would drop
// out. Null and missing sort below numbers, so the test for greater than null passes a real price
// and turns the others into 0.
core::Array exit_pipeline() {
  // Every script keeps its row: a token that does not convert gives a null token and a 0 price,
  // an STG that is not text a null TRColl.
  return stages(R"([
    {"$addFields": {"TRColl": {"$cond": {"if": {"$eq": [{"$type": "$STG"}, "string"]}, "then": {"$concat": ["$STG", "_TradeReport"]}, "else": null}}}},
    {"$lookup": {"from": "Today_AllGoldenTrades", "let": {"username": "$Username", "strategy": "$STG", "symbol": "$MainSymbol", "group": "$GroupN"},
                 "pipeline": [{"$match": {"$expr": {"$and": [
                   {"$eq": ["$Username", "$$username"]}, {"$eq": ["$Strategy", "$$strategy"]}, {"$eq": ["$MainSymbol", "$$symbol"]},
                   {"$eq": ["$Trade", "Open"]}, {"$eq": ["$DeleteSignal", false]}, {"$eq": ["$GroupN", "$$group"]}]}}}],
                 "as": "LTdf"}},
    {"$addFields": {"LTdf": {"$cond": {"if": {"$gt": [{"$size": "$LTdf"}, 0]}, "then": "$LTdf", "else": []}}}},
    {"$addFields": {"exit_token": {"$cond": {"if": {"$gt": [{"$size": "$LTdf"}, 0]}, "then": {"$convert": {"input": {"$arrayElemAt": ["$LTdf.Token", 0]}, "to": "int", "onError": null, "onNull": null}},
                                    "else": null}}}},
    {"$lookup": {"from": "LivePrice", "localField": "exit_token", "foreignField": "_id", "as": "LivePriceData"}},
    {"$unwind": {"path": "$LivePriceData", "preserveNullAndEmptyArrays": true}},
    {"$addFields": {"ExitOptionPrice": {"$cond": {"if": {"$gt": ["$LivePriceData.Price", null]}, "then": "$LivePriceData.Price", "else": 0}}}},
    {"$addFields": {"TokenInt": {"$convert": {"input": "$Token", "to": "int", "onError": null, "onNull": null}}}},
    {"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "FutureLivePriceData"}},
    {"$unwind": {"path": "$FutureLivePriceData", "preserveNullAndEmptyArrays": true}},
    {"$addFields": {"CPrice": {"$cond": {"if": {"$gt": ["$FutureLivePriceData.Price", null]}, "then": "$FutureLivePriceData.Price", "else": 0}}}}
  ])");
}

// Lists the views in the order in which run replaces them.
std::vector<ViewDefinition> view_definitions() {
  // Each entry gives the view's name, the collection or view it reads, and its pipeline. The
  // trades view comes first because kExitView is built on it and run reads kExitView as soon as it
  // is created; with the order changed, that listing would go through the previous trades view.
  return {
      {kTodayTrades, trade_collections().front(), trade_pipeline()},
      {kGoldenTradeView, kScripts, golden_trade_pipeline()},
      {kExitView, kTodayTrades, tgsl_pipeline()},
      {kControlView, kScripts, exit_pipeline()},
  };
}

// Gives the line printed after a view is created. The text is fixed apart from the name.
std::string created_message(const std::string& view) {
  return "\u2705 View '" + view + "' created with today's trades from all collections.";
}

namespace {
// Runs one action and names it in the error if it fails. The action's result is passed through,
// which lets recreate_view take the collection names from it; actions without a result work as
// well.
template <typename F>
auto step(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const StepError&) {
    // An error from a nested step already says what failed, so it goes on unchanged. This handler
    // has to stand before the general one, where the error would otherwise get the outer step's
    // description.
    throw;
  } catch (const std::exception& e) {
    // Keeps the original message beside the step's description. Exceptions not derived from
    // std::exception are not caught here and leave without a description.
    throw StepError(what, e.what());
  }
}

// Writes one line and reports a failed write as a StepError, which a stream by itself would only
// record in its state.
void write_line(std::ostream& out, const std::string& line, const std::string& what) {
  step(what, [&] {
    out << line << '\n';
    // Flushing hands the line on at once and brings a write error to light here; left in the
    // buffer, the line could fail later, with the check below already passed.
    out.flush();
    // Thrown inside the step so that it is turned into a StepError carrying the caller's
    // description.
    if (!out) throw std::runtime_error("standard output refused the line");
  });
}
}  // namespace

// Replaces a view by dropping and creating it, and prints the message once that has worked. The
// steps are separate commands: between them the name does not exist, and if creation fails the old
// view is already gone. An error in any step ends the function, so the message is not printed for
// a view that was not created.
void recreate_view(const core::mongo::Database& db, const std::string& name, const std::string& view_on,
                   const core::Array& pipeline, const std::string& message, std::ostream& out) {
  // The names are read afresh for each view, so the check below reflects what earlier calls
  // dropped and created.
  std::vector<std::string> names =
      step("listing the collection names for " + name, [&] { return db.list_collection_names(); });
  const std::set<std::string> existing(names.begin(), names.end());
  // Whatever holds this name is dropped, a plain collection as much as a view, so the names in
  // view_definitions must not be those of stored data. On a first run there is nothing to drop and
  // the step is skipped.
  if (existing.count(name)) step("dropping " + name, [&] { db.collection(name).drop(); });
  step("creating the view " + name, [&] { db.create_view(name, view_on, pipeline); });
  write_line(out, message, "writing the message of " + name);
}

// Renders a document as Python literal text on behalf of run, which prints one such line per
// document.
std::string listing_line(const core::Document& doc) { return core::py::to_literal(core::Value(doc)); }

// Replaces the views one after the other and prints the due exits along the way. The first error
// ends the run: views already handled stay replaced, and later ones are left as they were.
void run(const core::mongo::Database& db, std::ostream& out) {
  const std::vector<ViewDefinition> views = view_definitions();
  for (const ViewDefinition& v : views) {
    recreate_view(db, v.name, v.view_on, v.pipeline, created_message(v.name), out);
    // The listing follows directly on the creation of this view, so its lines stand between the
    // message of kExitView and that of the next view.
    if (v.name == kExitView) {
      const std::string what = std::string("listing the documents of ") + kExitView;
      // The same description serves reading and printing. A failed write inside the callback is
      // already a StepError and passes through this outer step unchanged, while an error from the
      // database gets the description here. An empty view prints no lines and is no error.
      step(what, [&] {
        db.collection(kExitView).for_each({}, {},
                                          [&](const core::Document& d) { write_line(out, listing_line(d), what); });
      });
    }
  }
}

}  // namespace reversal_views
