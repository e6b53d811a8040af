// The pipelines are written as Extended JSON so that they read like the stage lists they are;
// key order is kept as written and small integers parse as int32.
#include "BackendExec/graph_lists/views.h"

#include <stdexcept>

namespace graph_lists {

namespace {

core::Array parse_stages(const std::string& stages) {
  core::Document d = core::from_json("{\"p\": [" + stages + "]}");
  const core::Value* p = d.get("p");
  if (!p || !p->is_array()) throw std::logic_error("pipeline text is not a list");
  return p->as_array();
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out;
}

const char* kTodayUtc = R"({"$dateToString": {"format": "%Y.%m.%d", "date": "$$NOW"}})";
const char* kTodayUtcDashed = R"({"$dateToString": {"format": "%Y-%m-%d", "date": "$$NOW"}})";

// Stages 1 to 3 of both branches: signals open for trading, dated today (UTC date), up to and
// including their exit time of day (India clock time, compared as text). The client branch also
// keeps today's date for the renewal test.
std::string today_signals(bool with_current_date) {
  std::string s = std::string(R"({"$match": {"Trading": true, "$expr": {"$eq": ["$Date", )") + kTodayUtc + "]}}}, ";
  s +=
      R"({"$addFields": {"CurrentTime": {"$dateToString": {"format": "%H:%M:%S", "date": "$$NOW", "timezone": "Asia/Kolkata"}})";
  if (with_current_date) s += std::string(R"(, "currentDate": )") + kTodayUtcDashed;
  s += "}}, ";
  s += R"({"$match": {"$expr": {"$lte": ["$CurrentTime", "$Exittime"]}}})";
  return s;
}

std::string signal_projection(bool with_current_date) {
  std::string s =
      R"({"$project": {"_id": 1, "Key": 1, "TSymbol": 1, "Lotsize": 1, "Exchange": 1, "TType": 1, "Target": 1, "Sl": 1, "Exittime": 1, "Planname": 1, "Token": 1, "Optiontype": 1, "Uid": 1, "StrategyTag": 1, "DataSource": 1, "Expirydate": 1)";
  if (with_current_date) s += R"(, "currentDate": 1)";
  return s + "}}";
}

std::string eq_opt(const char* v) { return std::string(R"({"$eq": ["$$optiontype", )") + v + "]}"; }
std::string in_opt(const char* list) { return std::string(R"({"$in": ["$$optiontype", )") + list + "]}"; }

// `value` is in the list `field`; a field that is no list (a malformed front-end document) counts
// as an empty list, so it drops only its own rows instead of failing every user's read.
std::string in_list(const std::string& value, const std::string& field) {
  return R"({"$and": [{"$isArray": ")" + field + R"("}, {"$in": [)" + value + R"(, ")" + field + R"("]}]})";
}

// The segment test against a plan allotment's ChartingSignal list.
std::string plan_segment_map() {
  struct Row {
    const char* exchange;
    std::string option_test;
    const char* segment;
  };
  const Row rows[] = {
      {"NSE", in_opt(R"(["", " "])"), "Cash"},          {"NFO", in_opt(R"(["CE", "PE"])"), "NSE_Option"},
      {"BFO", in_opt(R"(["CE", "PE"])"), "BSE_Option"}, {"MCX", in_opt(R"(["CE", "PE"])"), "MCX_Option"},
      {"NFO", eq_opt(R"("XX")"), "NSE_Future"},         {"BFO", in_opt(R"(["", "XX"])"), "BSE_Future"},
      {"MCX", in_opt(R"(["", "XX"])"), "MCX_Future"},
  };
  std::vector<std::string> clauses;
  for (const Row& r : rows)
    clauses.push_back(std::string(R"({"$and": [{"$eq": ["$$exchange", ")") + r.exchange + "\"]}, " + r.option_test +
                      ", " + in_list(std::string("\"") + r.segment + "\"", "$ChartingSignal") + "]}");
  return R"({"$or": [)" + join(clauses) + "]}";
}

// The segment test against a status document's Segment (differs from the plan map for BFO and
// MCX futures: one blank instead of the empty text).
std::string status_segment_map() {
  struct Row {
    const char* exchange;
    std::string option_test;
    const char* segment;
  };
  const Row rows[] = {
      {"NSE", in_opt(R"(["", " "])"), "Cash"},         {"NFO", eq_opt(R"("CE")"), "NSE_Option"},
      {"BFO", eq_opt(R"("CE")"), "BSE_Option"},        {"MCX", eq_opt(R"("CE")"), "MCX_Option"},
      {"NFO", eq_opt(R"("PE")"), "NSE_Option"},        {"BFO", eq_opt(R"("PE")"), "BSE_Option"},
      {"MCX", eq_opt(R"("PE")"), "MCX_Option"},        {"NFO", eq_opt(R"("XX")"), "NSE_Future"},
      {"BFO", in_opt(R"([" ", "XX"])"), "BSE_Future"}, {"MCX", in_opt(R"([" ", "XX"])"), "MCX_Future"},
  };
  std::vector<std::string> clauses;
  for (const Row& r : rows)
    clauses.push_back(std::string(R"({"$and": [{"$eq": ["$$exchange", ")") + r.exchange + "\"]}, " + r.option_test +
                      R"(, {"$eq": ["$Segment", ")" + r.segment + R"("]}]})");
  return R"({"$or": [)" + join(clauses) + "]}";
}

const char* kStatusProjection =
    R"({"$project": {"_id": 0, "Username": 1, "AdminStatus": 1, "TradeCount": 1, "RunningTrade": 1, "MaxProfit": 1, "MaxLoss": 1, "Quantity": 1, "Fund": 1, "Segment": 1, "ExitDay": 1, "Status": 1}})";

// The open-trade count of a user in a segment (any day, both modes).
std::string open_trades_lookup(const char* username) {
  return std::string(R"({"$lookup": {"from": "ChartingTradeReport", "let": {"username": )") + username +
         R"(, "segment": "$Segment"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$username"]}, {"$eq": ["$Trade", "Open"]}, {"$eq": ["$Segment", "$$segment"]}]}}}, {"$count": "TradeOpen"}], "as": "OpenTrades"}})";
}

// The count of a user's trades in a segment entered today (the date written in ETime against
// the UTC date); the client branch also takes the mode of the first of them.
std::string daily_trades_lookup(const char* username, bool with_mode) {
  std::string s = std::string(R"({"$lookup": {"from": "ChartingTradeReport", "let": {"username": )") + username +
                  R"(, "segment": "$Segment", "currentDate": )" + kTodayUtcDashed + "}, ";
  s +=
      R"("pipeline": [{"$addFields": {"FormattedETime": {"$dateToString": {"format": "%Y-%m-%d", "date": {"$dateFromString": {"dateString": "$ETime", "format": "%Y.%m.%d %H:%M:%S", "onError": "$$REMOVE", "onNull": "$$REMOVE"}}}}}}, )";
  s +=
      R"({"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$username"]}, {"$eq": ["$Segment", "$$segment"]}, {"$eq": ["$FormattedETime", "$$currentDate"]}]}}}, )";
  s += R"({"$group": {"_id": null, "PerdayTrade": {"$sum": 1})";
  if (with_mode) s += R"(, "TradeMode": {"$first": "$TradeMode"})";
  s += R"(}}], "as": "DailyTrades"}})";
  return s;
}

std::string counts(bool with_mode) {
  std::string s =
      R"({"$addFields": {"TradeOpen": {"$ifNull": [{"$arrayElemAt": ["$OpenTrades.TradeOpen", 0]}, 0]}, "PerdayTrade": {"$ifNull": [{"$arrayElemAt": ["$DailyTrades.PerdayTrade", 0]}, 0]})";
  if (with_mode) s += R"(, "TradeMode": {"$ifNull": [{"$arrayElemAt": ["$DailyTrades.TradeMode", 0]}, null]})";
  return s + "}}";
}

// Both limits inclusive: a count equal to its limit keeps the row.
const char* kLimits =
    R"({"$match": {"$expr": {"$and": [{"$lte": ["$TradeOpen", "$ChartingStatus.RunningTrade"]}, {"$lte": ["$PerdayTrade", "$ChartingStatus.TradeCount"]}]}}})";

// A signal's Target, Sl or Lotsize or the settings' Quantity or Fund that is present but no number
// (text, say) drops its row: the levels and the lot cannot be computed from it, and computing
// them would fail every user's read. The lot reads Quantity and Lotsize on the derivative
// exchanges and Fund elsewhere.
std::string number_or_absent(const char* field) {
  return std::string(R"({"$in": [{"$type": ")") + field +
         R"("}, ["missing", "null", "int", "long", "double", "decimal"]]})";
}
std::string computable_row() {
  return R"({"$match": {"$expr": {"$and": [)" + number_or_absent("$Target") + ", " + number_or_absent("$Sl") +
         R"(, {"$cond": [{"$in": ["$Exchange", ["NFO", "BFO", "MCX"]]}, {"$and": [)" +
         number_or_absent("$ChartingStatus.Quantity") + ", " + number_or_absent("$Lotsize") + "]}, " +
         number_or_absent("$ChartingStatus.Fund") + "]}]}}}";
}

const char* kTokenInt =
    R"({"$addFields": {"TokenInt": {"$convert": {"input": "$Token", "to": "int", "onError": 0, "onNull": 0}}}})";
const char* kLivePriceLookup =
    R"({"$lookup": {"from": "LivePrice", "localField": "TokenInt", "foreignField": "_id", "as": "LivePriceData"}})";

std::string live_price_join() {
  return std::string(kTokenInt) + ", " + kLivePriceLookup +
         R"(, {"$unwind": "$LivePriceData"}, {"$match": {"LivePriceData.Price": {"$ne": 0}}})";
}

// Distances in price points from the live price become levels; 0 stays 0 (none).
const char* kLevels =
    R"({"$addFields": {"Target": {"$cond": {"if": {"$eq": ["$Target", 0]}, "then": 0, "else": {"$cond": {"if": {"$eq": ["$TType", "SELL"]}, "then": {"$subtract": ["$CPrice", "$Target"]}, "else": {"$add": ["$CPrice", "$Target"]}}}}}, "SL": {"$cond": {"if": {"$eq": ["$Sl", 0]}, "then": 0, "else": {"$cond": {"if": {"$eq": ["$TType", "SELL"]}, "then": {"$add": ["$CPrice", "$Sl"]}, "else": {"$subtract": ["$CPrice", "$Sl"]}}}}}}})";

// Lots of Lotsize on the derivative exchanges, otherwise the whole units Fund buys.
const char* kLot =
    R"({"$addFields": {"Lot": {"$cond": {"if": {"$in": ["$Exchange", ["NFO", "BFO", "MCX"]]}, "then": {"$multiply": ["$Quantity", "$Lotsize"]}, "else": {"$floor": {"$divide": ["$Fund", "$CPrice"]}}}}}})";

// The realised P&L of a user's trades of one mode in a segment entered today.
std::string pnl_lookup(const char* mode, const char* field) {
  const std::string f = field;
  std::string s =
      R"({"$lookup": {"from": "ChartingTradeReport", "let": {"username": "$Username", "segment": "$Segment"}, "pipeline": [)";
  s +=
      std::string(R"({"$addFields": {"currentDate": )") + kTodayUtcDashed +
      R"(, "FormattedETime": {"$dateToString": {"format": "%Y-%m-%d", "date": {"$dateFromString": {"dateString": "$ETime", "format": "%Y.%m.%d %H:%M:%S", "onError": null, "onNull": null}}}}}}, )";
  s +=
      std::string(
          R"({"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$username"]}, {"$eq": ["$Segment", "$$segment"]}, {"$eq": ["$TradeMode", ")") +
      mode + R"("]}, {"$eq": ["$FormattedETime", "$currentDate"]}]}}}, )";
  s +=
      R"({"$addFields": {"PnL": {"$cond": {"if": {"$eq": ["$Trade", "Close"]}, "then": {"$cond": {"if": {"$eq": ["$TradeType", "BUY"]}, "then": {"$multiply": [{"$subtract": ["$ExitPrice", "$EPrice"]}, "$Quantity"]}, "else": {"$multiply": [{"$subtract": ["$EPrice", "$ExitPrice"]}, "$Quantity"]}}}, "else": 0}}}}, )";
  s += R"({"$group": {"_id": null, ")" + f + R"(": {"$sum": "$PnL"}}}, )";
  s += R"({"$project": {"_id": 0, ")" + f + R"(": {"$ifNull": ["$)" + f + R"(", 0]}}}], "as": ")" + f + R"("}})";
  return s;
}

// A limit that is absent counts as 0; one that is no number admits no P&L at all (rather than
// failing the read of every user's rows).
std::string limit_as_number(const char* field) {
  return std::string(R"({"$convert": {"input": {"$ifNull": ["$)") + field +
         R"(", "0"]}, "to": "double", "onError": {"$numberDouble": "-Infinity"}}})";
}

}  // namespace

core::Array client_pipeline() {
  std::vector<std::string> st;
  // 1-4: today's signals.
  st.push_back(today_signals(true));
  st.push_back(signal_projection(true));
  // 5-8: the sender, by the profile key.
  st.push_back(
      R"({"$lookup": {"from": "UserProfile", "let": {"keys": "$Key"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Key", "$$keys"]}]}}}, {"$project": {"_id": 0, "Username": 1, "Key": 1}}], "as": "Profile"}})");
  st.push_back(R"({"$unwind": "$Profile"})");
  st.push_back(R"({"$addFields": {"SignalUser": "$Profile.Username"}})");
  st.push_back(R"({"$project": {"Profile": 0}})");
  // 9: the entitled allotments.
  const std::string paid_plans =
      R"({"$filter": {"input": {"$let": {"vars": {"plans": {"$arrayElemAt": ["$_ClientProfile.Planname", 0]}}, "in": {"$cond": [{"$isArray": "$$plans"}, "$$plans", []]}}}, "as": "p", "cond": {"$not": {"$in": ["$$p", ["Demo", "Live"]]}}}})";
  const std::string plan_test =
      R"({"$or": [{"$eq": ["$$planname", ""]}, {"$eq": ["$$planname", null]}, {"$eq": ["$Planname", "$$planname"]}, {"$and": [{"$eq": ["$HasPaidPlan", true]}, {"$not": {"$in": ["$Planname", ["Demo", "Live"]]}}, {"$in": ["$Planname", "$PaidPlans"]}]}, {"$and": [{"$eq": ["$HasPaidPlan", false]}, {"$in": ["$$planname", ["Demo", "Live"]]}, {"$in": ["$Planname", ["Demo", "Live"]]}]}]})";
  const std::string strategy_test = in_list("\"$$strategytag\"", "$Strategytag");
  const std::string sender_test = R"({"$or": [{"$eq": ["$$user", "Admin"]}, {"$eq": ["$Username", "$$user"]}]})";
  std::vector<std::string> allot;
  allot.push_back(
      R"({"$lookup": {"from": "UserProfile", "let": {"client": "$Username"}, "pipeline": [{"$match": {"$expr": {"$eq": ["$Username", "$$client"]}}}, {"$project": {"_id": 0, "Planname": 1}}], "as": "_ClientProfile"}})");
  allot.push_back(R"({"$addFields": {"PaidPlans": )" + paid_plans + R"(, "HasPaidPlan": {"$gt": [{"$size": )" +
                  paid_plans + "}, 0]}}}");
  allot.push_back(R"({"$match": {"$expr": {"$and": [)" + plan_test + ", " + strategy_test + ", " + sender_test + ", " +
                  plan_segment_map() + "]}}}");
  allot.push_back(R"({"$unset": ["_ClientProfile", "PaidPlans", "HasPaidPlan"]})");
  allot.push_back(
      R"({"$group": {"_id": {"Username": "$Username", "Planname": "$Planname", "Strategytag": "$Strategytag"}, "doc": {"$first": "$$ROOT"}}})");
  allot.push_back(R"({"$replaceRoot": {"newRoot": "$doc"}})");
  allot.push_back(R"({"$project": {"_id": 0, "Username": 1, "Optiontype": 1}})");
  st.push_back(
      R"({"$lookup": {"from": "AllotplanData", "let": {"planname": "$Planname", "user": "$SignalUser", "strategytag": "$StrategyTag", "optiontype": "$Optiontype", "exchange": "$Exchange"}, "pipeline": [)" +
      join(allot) + R"(], "as": "Plans"}})");
  st.push_back(R"({"$unwind": "$Plans"})");
  st.push_back(R"({"$addFields": {"ProfileUser": "$Plans.Username"}})");
  // 12-13: active accounts whose renewal end date has not passed.
  st.push_back(
      R"({"$lookup": {"from": "UserProfile", "let": {"planuser": "$ProfileUser", "cdate": "$currentDate"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["Active", "$AccountStatus"]}, {"$eq": ["$Username", "$$planuser"]}, {"$lte": ["$$cdate", "$RenewalEndDate"]}]}}}], "as": "Profile"}})");
  st.push_back(R"({"$unwind": "$Profile"})");
  // 14-16: the user's settings for the signal's segment.
  const std::string owner_rule =
      R"({"$or": [{"$eq": ["$AdminStatus", "On"]}, {"$and": [{"$eq": ["$AdminStatus", "Off"]}, {"$eq": ["$$signalusername", "$Username"]}]}]})";
  st.push_back(
      R"({"$lookup": {"from": "ChartingPlatformStatus", "let": {"username": "$ProfileUser", "optiontype": "$Optiontype", "signalusername": "$SignalUser", "strategytag": "$StrategyTag", "exchange": "$Exchange"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$username"]}, )" +
      in_list("\"$$strategytag\"", "$Strategytag") + ", " + status_segment_map() + ", " + owner_rule + "]}}}, " +
      kStatusProjection + R"(], "as": "ChartingStatus"}})");
  st.push_back(R"({"$unwind": "$ChartingStatus"})");
  st.push_back(computable_row());
  st.push_back(R"({"$addFields": {"Segment": "$ChartingStatus.Segment", "Username": "$Plans.Username"}})");
  // 17-20: counts and limits.
  st.push_back(open_trades_lookup(R"("$Username")"));
  st.push_back(daily_trades_lookup(R"("$Plans.Username")", true));
  st.push_back(counts(true));
  st.push_back(kLimits);
  // 21-24: the live price.
  st.push_back(live_price_join());
  // 25-29: levels, lot and the client row.
  st.push_back(
      R"({"$project": {"_id": 0, "Username": "$Plans.Username", "TradeOpen": 1, "PerdayTrade": 1, "TradeMode": 1, "DataSource": "$DataSource", "Expirydate": "$Expirydate", "CPrice": "$LivePriceData.Price", "Target": "$Target", "Sl": "$Sl", "TSymbol": "$TSymbol", "Lotsize": "$Lotsize", "Exchange": "$Exchange", "TType": "$TType", "Segment": 1, "Status": "$ChartingStatus.Status", "RunningTrade": "$ChartingStatus.RunningTrade", "TradeCount": "$ChartingStatus.TradeCount", "Planname": "$Planname", "Token": "$Token", "Quantity": "$ChartingStatus.Quantity", "Fund": "$ChartingStatus.Fund", "ExitDay": "$ChartingStatus.ExitDay", "DayExittime": "$Exittime", "Chartid": "$_id", "UniqeID": "$Uid", "MaxProfit": "$ChartingStatus.MaxProfit", "MaxLoss": "$ChartingStatus.MaxLoss", "StrategyTag": "$StrategyTag"}})");
  st.push_back(kLevels);
  st.push_back(
      R"({"$project": {"_id": 0, "Username": 1, "TradeOpen": 1, "CPrice": "$CPrice", "PerdayTrade": 1, "TradeMode": 1, "Target": 1, "SL": 1, "TSymbol": "$TSymbol", "DataSource": "$DataSource", "Expirydate": "$Expirydate", "Lotsize": "$Lotsize", "Exchange": "$Exchange", "TType": "$TType", "Segment": 1, "Status": "$Status", "RunningTrade": "$RunningTrade", "TradeCount": "$TradeCount", "Planname": "$Planname", "Token": "$Token", "Quantity": "$Quantity", "Fund": "$Fund", "DayExittime": "$DayExittime", "ExitDay": "$ExitDay", "Chartid": "$Chartid", "UniqeID": "$UniqeID", "MaxProfit": "$MaxProfit", "MaxLoss": "$MaxLoss", "StrategyTag": "$StrategyTag"}})");
  st.push_back(kLot);
  st.push_back(
      R"({"$project": {"_id": 0, "Username": 1, "TradeOpen": 1, "CPrice": "$CPrice", "PerdayTrade": 1, "TradeMode": 1, "DataSource": "$DataSource", "Expirydate": "$Expirydate", "Target": 1, "SL": 1, "TSymbol": "$TSymbol", "Lotsize": "$Lotsize", "Exchange": "$Exchange", "TType": "$TType", "Segment": 1, "Status": "$Status", "RunningTrade": "$RunningTrade", "TradeCount": "$TradeCount", "Planname": "$Planname", "Lot": 1, "Token": "$Token", "DayExittime": "$DayExittime", "Chartid": "$Chartid", "UniqeID": "$UniqeID", "MaxProfit": "$MaxProfit", "MaxLoss": "$MaxLoss", "ExitDay": "$ExitDay", "StrategyTag": "$StrategyTag"}})");
  return parse_stages(join(st));
}

core::Array admin_pipeline() {
  std::vector<std::string> st;
  st.push_back(today_signals(false));
  st.push_back(signal_projection(false));
  st.push_back(
      R"({"$lookup": {"from": "UserProfile", "let": {"keys": "$Key"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Key", "$$keys"]}, {"$eq": ["$Username", "Admin"]}]}}}, {"$project": {"_id": 0, "Username": 1}}], "as": "Profile"}})");
  st.push_back(R"({"$unwind": "$Profile"})");
  st.push_back(
      R"({"$lookup": {"from": "ChartingPlatformStatus", "let": {"username": "Admin", "optiontype": "$Optiontype", "exchange": "$Exchange"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$username"]}, )" +
      status_segment_map() + "]}}}, " + kStatusProjection + R"(], "as": "ChartingStatus"}})");
  st.push_back(R"({"$unwind": "$ChartingStatus"})");
  st.push_back(computable_row());
  st.push_back(R"({"$addFields": {"Segment": "$ChartingStatus.Segment"}})");
  st.push_back(open_trades_lookup(R"("Admin")"));
  st.push_back(daily_trades_lookup(R"("Admin")", false));
  st.push_back(counts(false));
  st.push_back(kLimits);
  st.push_back(live_price_join());
  st.push_back(
      R"({"$project": {"_id": 0, "Username": "$Profile.Username", "TradeOpen": 1, "PerdayTrade": 1, "CPrice": "$LivePriceData.Price", "DataSource": "$DataSource", "Expirydate": "$Expirydate", "Target": "$Target", "Sl": "$Sl", "TSymbol": "$TSymbol", "Lotsize": "$Lotsize", "Exchange": "$Exchange", "TType": "$TType", "Segment": 1, "Status": "$ChartingStatus.Status", "RunningTrade": "$ChartingStatus.RunningTrade", "TradeCount": "$ChartingStatus.TradeCount", "Planname": "$Planname", "Token": "$Token", "Quantity": "$ChartingStatus.Quantity", "Fund": "$ChartingStatus.Fund", "DayExittime": "$Exittime", "Chartid": "$_id", "UniqeID": "$Uid", "ExitDay": "$ChartingStatus.ExitDay", "MaxProfit": "$ChartingStatus.MaxProfit", "MaxLoss": "$ChartingStatus.MaxLoss", "StrategyTag": "$StrategyTag"}})");
  st.push_back(kLevels);
  st.push_back(
      R"({"$project": {"_id": 0, "Username": "$Username", "TradeOpen": 1, "CPrice": "$CPrice", "PerdayTrade": 1, "DataSource": "$DataSource", "Expirydate": "$Expirydate", "Target": 1, "SL": 1, "TSymbol": "$TSymbol", "Lotsize": "$Lotsize", "Exchange": "$Exchange", "TType": "$TType", "Segment": 1, "Status": "$Status", "RunningTrade": "$RunningTrade", "TradeCount": "$TradeCount", "Planname": "$Planname", "Token": "$Token", "Quantity": "$Quantity", "Fund": "$Fund", "DayExittime": "$DayExittime", "Chartid": "$Chartid", "UniqeID": "$UniqeID", "MaxProfit": "$MaxProfit", "MaxLoss": "$MaxLoss", "ExitDay": "$ExitDay", "StrategyTag": "$StrategyTag"}})");
  st.push_back(kLot);
  st.push_back(
      R"({"$project": {"_id": 0, "Username": "$Username", "TradeOpen": 1, "CPrice": "$CPrice", "PerdayTrade": 1, "DataSource": "$DataSource", "Expirydate": "$Expirydate", "Target": 1, "SL": 1, "TSymbol": "$TSymbol", "Lotsize": "$Lotsize", "Exchange": "$Exchange", "TType": "$TType", "Segment": 1, "Status": "$Status", "RunningTrade": "$RunningTrade", "TradeCount": "$TradeCount", "Planname": "$Planname", "Lot": 1, "Token": "$Token", "DayExittime": "$DayExittime", "Chartid": "$Chartid", "UniqeID": "$UniqeID", "MaxProfit": "$MaxProfit", "MaxLoss": "$MaxLoss", "ExitDay": "$ExitDay", "StrategyTag": "$StrategyTag"}})");
  return parse_stages(join(st));
}

core::Array final_pipeline(const core::Array& client, const core::Array& admin) {
  core::Array out;
  out.push_back(core::Value(core::Document{
      {"$facet", core::Document{{"client_signals", core::Value(client)}, {"admin_signals", core::Value(admin)}}}}));
  std::vector<std::string> st;
  st.push_back(R"({"$project": {"all": {"$concatArrays": ["$client_signals", "$admin_signals"]}}})");
  st.push_back(R"({"$unwind": "$all"})");
  st.push_back(R"({"$replaceRoot": {"newRoot": "$all"}})");
  st.push_back(pnl_lookup("PaperTrade", "PaperPnL"));
  st.push_back(pnl_lookup("LiveTrade", "LivePnL"));
  st.push_back(
      R"({"$addFields": {"PaperPnL": {"$arrayElemAt": ["$PaperPnL.PaperPnL", 0]}, "LivePnL": {"$arrayElemAt": ["$LivePnL.LivePnL", 0]}}})");
  st.push_back(
      R"({"$addFields": {"RelevantPnL": {"$cond": {"if": {"$eq": ["$TradeMode", "PaperTrade"]}, "then": {"$ifNull": ["$PaperPnL", 0]}, "else": {"$ifNull": ["$LivePnL", 0]}}}}})");
  st.push_back(R"({"$addFields": {"MatchStatus": {"$and": [{"$lte": [{"$toDouble": "$RelevantPnL"}, )" +
               limit_as_number("MaxProfit") + R"(]}, {"$gte": [{"$toDouble": "$RelevantPnL"}, {"$multiply": [)" +
               limit_as_number("MaxLoss") + ", -1]}]}]}}}");
  st.push_back(
      R"({"$project": {"MatchStatus": 1, "Username": 1, "PaperPnL": {"$round": ["$PaperPnL", 2]}, "LivePnL": {"$round": ["$LivePnL", 2]}, "RelevantPnL": {"$round": ["$RelevantPnL", 2]}, "TradeMode": 1, "TradeOpen": 1, "CPrice": "$CPrice", "PerdayTrade": 1, "DataSource": "$DataSource", "Expirydate": "$Expirydate", "Target": 1, "SL": 1, "TSymbol": "$TSymbol", "Lotsize": "$Lotsize", "Exchange": "$Exchange", "TType": "$TType", "Segment": 1, "Status": "$Status", "RunningTrade": "$RunningTrade", "TradeCount": "$TradeCount", "Planname": "$Planname", "Lot": 1, "Token": "$Token", "DayExittime": "$DayExittime", "Chartid": "$Chartid", "UniqeID": "$UniqeID", "MaxProfit": "$MaxProfit", "MaxLoss": "$MaxLoss", "ExitDay": "$ExitDay", "StrategyTag": "$StrategyTag"}})");
  for (core::Value& v : parse_stages(join(st))) out.push_back(std::move(v));
  return out;
}

core::Array target_sl_pipeline() {
  // Each level that is set (non-zero) is tested on its own, so a trade with only a stop or only
  // a target still exits there; both reached: "Target".
  const char* buy_target = R"({"$and": [{"$ne": ["$Target", 0]}, {"$gte": ["$CPrice", "$Target"]}]})";
  const char* buy_sl = R"({"$and": [{"$ne": ["$SL", 0]}, {"$lte": ["$CPrice", "$SL"]}]})";
  const char* sell_target = R"({"$and": [{"$ne": ["$Target", 0]}, {"$lte": ["$CPrice", "$Target"]}]})";
  const char* sell_sl = R"({"$and": [{"$ne": ["$SL", 0]}, {"$gte": ["$CPrice", "$SL"]}]})";
  auto branch = [](const char* side, const char* at_target, const char* at_sl) {
    return std::string(R"({"case": {"$and": [{"$eq": ["$TradeType", ")") + side + R"("]}, {"$or": [)" + at_target +
           ", " + at_sl + R"(]}]}, "then": {"$cond": {"if": )" + at_target + R"(, "then": "Target", "else": "SL"}}})";
  };
  std::vector<std::string> st;
  st.push_back(R"({"$match": {"ExitTime": "", "ExitPrice": 0, "Trade": "Open"}})");
  st.push_back(
      R"({"$project": {"_id": 1, "Target": 1, "SL": 1, "Username": 1, "Token": 1, "Symbol": 1, "TradeType": 1, "Quantity": 1, "EPrice": 1, "DayExittime": 1, "ManuallyExit": 1, "Exchange": 1, "Segment": 1, "StrategyTag": 1, "Planname": 1, "ExitDay": 1, "Expirydate": 1}})");
  st.push_back(kTokenInt);
  st.push_back(kLivePriceLookup);
  st.push_back(R"({"$unwind": "$LivePriceData"})");
  // A trade is never exited at a price that is 0 or missing: its row waits for a price.
  st.push_back(R"({"$match": {"LivePriceData.Price": {"$gt": 0}}})");
  st.push_back(R"({"$addFields": {"CPrice": "$LivePriceData.Price", "CTime": "$LivePriceData.Time"}})");
  st.push_back(R"({"$addFields": {"Greter": {"$switch": {"branches": [)" + branch("BUY", buy_target, buy_sl) + ", " +
               branch("SELL", sell_target, sell_sl) + R"(], "default": null}}}})");
  st.push_back(
      R"({"$match": {"$expr": {"$or": [{"$ne": ["$Greter", null]}, {"$eq": ["$ManuallyExit", true]}, {"$lte": ["$CTime", "$DayExittime"]}]}}})");
  st.push_back(
      R"({"$project": {"CPrice": "$LivePriceData.Price", "Username": "$Username", "Symbol": "$Symbol", "Greter": 1, "Quantity": "$Quantity", "TradeType": "$TradeType", "EPrice": "$EPrice", "DayExittime": "$DayExittime", "ManuallyExit": "$ManuallyExit", "Exchange": "$Exchange", "Token": "$Token", "Segment": "$Segment", "StrategyTag": "$StrategyTag", "Planname": "$Planname", "ExitDay": "$ExitDay", "Expirydate": "$Expirydate"}})");
  st.push_back(
      R"({"$addFields": {"PnL": {"$cond": {"if": {"$eq": ["$TradeType", "BUY"]}, "then": {"$multiply": [{"$subtract": ["$CPrice", "$EPrice"]}, "$Quantity"]}, "else": {"$multiply": [{"$subtract": ["$EPrice", "$CPrice"]}, "$Quantity"]}}}}})");
  st.push_back(
      R"({"$project": {"CPrice": "$CPrice", "Username": "$Username", "Symbol": "$Symbol", "Greter": 1, "Quantity": "$Quantity", "PnL": 1, "DayExittime": "$DayExittime", "ManuallyExit": "$ManuallyExit", "Exchange": "$Exchange", "Token": "$Token", "TradeType": "$TradeType", "Segment": "$Segment", "StrategyTag": "$StrategyTag", "Planname": "$Planname", "ExitDay": "$ExitDay", "Expirydate": "$Expirydate"}})");
  return parse_stages(join(st));
}

core::Array profile_loss_pipeline() {
  // Open trades are valued at the live price and only when there is one (a price of 0 is none);
  // closed trades at their exit price, with or without a live price.
  auto pnl = [](const char* mode, const char* state, const char* exit_price, bool needs_price) {
    return std::string(R"({"$cond": [{"$and": [{"$eq": ["$TradeMode", ")") + mode + R"("]}, {"$eq": ["$Trade", ")" +
           state + R"("]})" + (needs_price ? R"(, "$Priced")" : "") +
           R"(]}, {"$cond": [{"$eq": ["$TradeType", "BUY"]}, {"$multiply": [{"$subtract": [")" + exit_price +
           R"(", "$EPrice"]}, "$Quantity"]}, {"$multiply": [{"$subtract": ["$EPrice", ")" + exit_price +
           R"("]}, "$Quantity"]}]}, 0]})";
  };
  const char* listed = R"({"$and": [{"$eq": ["$Trade", "Open"]}, "$Priced"]})";
  auto first_status = [](const char* field) {
    return std::string(R"({"$ifNull": [{"$arrayElemAt": ["$ChartingStatus.)") + field + R"(", 0]}, null]})";
  };
  std::vector<std::string> st;
  st.push_back(
      R"({"$project": {"_id": 1, "Username": 1, "Token": 1, "Symbol": 1, "TradeType": 1, "Quantity": 1, "EPrice": 1, "ETime": 1, "ExitPrice": 1, "Segment": 1, "Exchange": 1, "Trade": 1, "StrategyTag": 1, "Planname": 1, "TradeMode": 1}})");
  st.push_back(kTokenInt);
  // An entry time that does not read as "%Y.%m.%d %H:%M:%S" leaves that trade out of the report
  // instead of failing every user's read.
  st.push_back(
      std::string(
          R"({"$addFields": {"TradeDate": {"$dateToString": {"format": "%Y-%m-%d", "date": {"$dateFromString": {"dateString": "$ETime", "format": "%Y.%m.%d %H:%M:%S", "onError": null, "onNull": null}}}}, "CurrentDate": )") +
      kTodayUtcDashed + "}}");
  st.push_back(R"({"$match": {"$expr": {"$eq": ["$TradeDate", "$CurrentDate"]}}})");
  st.push_back(kLivePriceLookup);
  st.push_back(R"({"$unwind": {"path": "$LivePriceData", "preserveNullAndEmptyArrays": true}})");
  st.push_back(
      R"({"$addFields": {"CPrice": "$LivePriceData.Price", "Priced": {"$and": [{"$isNumber": "$LivePriceData.Price"}, {"$ne": ["$LivePriceData.Price", 0]}]}}})");
  st.push_back(R"({"$addFields": {"PaperOpenPnL": )" + pnl("PaperTrade", "Open", "$CPrice", true) +
               R"(, "LiveOpenPnL": )" + pnl("LiveTrade", "Open", "$CPrice", true) + R"(, "PaperClosedPnL": )" +
               pnl("PaperTrade", "Close", "$ExitPrice", false) + R"(, "LiveClosedPnL": )" +
               pnl("LiveTrade", "Close", "$ExitPrice", false) + "}}");
  // One row per user and segment: the executor holds each segment's trades to that segment's
  // limits and closes only that segment's trades. Each open trade carries its _id so that the
  // very trade is closed.
  st.push_back(
      R"({"$group": {"_id": {"Username": "$Username", "Segment": "$Segment"}, "PaperOpenPnL": {"$sum": "$PaperOpenPnL"}, "LiveOpenPnL": {"$sum": "$LiveOpenPnL"}, "PaperClosedPnL": {"$sum": "$PaperClosedPnL"}, "LiveClosedPnL": {"$sum": "$LiveClosedPnL"}, )"
      R"("OpenTradePrices": {"$push": {"$cond": [)" +
      std::string(listed) +
      R"(, {"_id": "$_id", "Symbol": "$Symbol", "CPrice": "$CPrice", "EPrice": "$EPrice", "Exchange": "$Exchange", "Token": "$Token", "Quantity": "$Quantity", "TradeType": "$TradeType", "StrategyTag": "$StrategyTag", "Planname": "$Planname", "TradeMode": "$TradeMode", "PnL": {"$cond": [{"$eq": ["$TradeType", "BUY"]}, {"$multiply": [{"$subtract": ["$CPrice", "$EPrice"]}, "$Quantity"]}, {"$multiply": [{"$subtract": ["$EPrice", "$CPrice"]}, "$Quantity"]}]}}, "$$REMOVE"]}}, )"
      R"("OpenTradeSymbols": {"$addToSet": {"$cond": [)" +
      listed + R"(, "$Symbol", "$$REMOVE"]}}}})");
  // The segment's settings: the first status document when there are two, so that no trade
  // counts twice.
  st.push_back(
      R"({"$lookup": {"from": "ChartingPlatformStatus", "let": {"username": "$_id.Username", "segment": "$_id.Segment"}, "pipeline": [{"$match": {"$expr": {"$and": [{"$eq": ["$Username", "$$username"]}, {"$eq": ["$Segment", "$$segment"]}]}}}, {"$limit": 1}, {"$project": {"_id": 0, "MaxProfit": 1, "MaxLoss": 1, "Segment": 1, "Status": 1}}], "as": "ChartingStatus"}})");
  st.push_back(
      R"({"$addFields": {"PaperTradeTotalPnL": {"$add": ["$PaperOpenPnL", "$PaperClosedPnL"]}, "LiveTradeTotalPnL": {"$add": ["$LiveOpenPnL", "$LiveClosedPnL"]}, "TotalOpenPnL": {"$add": ["$PaperOpenPnL", "$LiveOpenPnL"]}, "TotalClosedPnL": {"$add": ["$PaperClosedPnL", "$LiveClosedPnL"]}, "TotalPnL": {"$add": [{"$add": ["$PaperOpenPnL", "$PaperClosedPnL"]}, {"$add": ["$LiveOpenPnL", "$LiveClosedPnL"]}]}, "Segment": "$_id.Segment", )" +
      std::string(R"("MaxProfit": )") + first_status("MaxProfit") + R"(, "MaxLoss": )" + first_status("MaxLoss") +
      R"(, "Status": )" + first_status("Status") + R"(, "Username": "$_id.Username"}})");
  st.push_back(
      R"({"$project": {"_id": 0, "Username": 1, "Segment": 1, "MaxProfit": 1, "MaxLoss": 1, "Status": 1, "TotalOpenPnL": {"$ifNull": ["$TotalOpenPnL", 0]}, "TotalClosedPnL": {"$ifNull": ["$TotalClosedPnL", 0]}, "PaperPnL": {"$ifNull": ["$PaperTradeTotalPnL", 0]}, "LivePnL": {"$ifNull": ["$LiveTradeTotalPnL", 0]}, "TotalPnL": {"$ifNull": ["$TotalPnL", 0]}, "OpenTradePrices": 1, "OpenTradeSymbols": 1}})");
  return parse_stages(join(st));
}

Pipelines build_pipelines() {
  Pipelines p;
  p.pipeline = client_pipeline();
  p.Adminpipeline = admin_pipeline();
  p.final_pipeline = final_pipeline(p.pipeline, p.Adminpipeline);
  p.TargetSLpipeline = target_sl_pipeline();
  p.ProfileLoss = profile_loss_pipeline();
  return p;
}

std::vector<ViewDefinition> view_definitions(const Pipelines& p) {
  return {
      {"ChartingTradesView", "ChartingPlatform", p.final_pipeline},
      {"ChartingTargetSLView", "ChartingTradeReport", p.TargetSLpipeline},
      {"ChartingPnlReport", "ChartingTradeReport", p.ProfileLoss},
  };
}

}  // namespace graph_lists
