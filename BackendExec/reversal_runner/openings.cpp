// Opening a reversal position: the leg choice, the closed-trade figure, the Golden trade document
// and the live buy of the whole ladder.
#include <algorithm>
#include <cmath>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/reversal_views/views.h"
#include "BackendExec/script_models/record_checks.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace reversal_runner {

namespace {

using core::Document;
using core::Value;
using rows::field;

bool is_text(const Value& v, const char* s) { return v.is_string() && v.as_string() == s; }

// The row's fields of one leg.
struct LegFields {
  const char* premium;
  const char* strike;
  const char* token;
  const char* symbol;
  const char* ttg[3];
  const char* tsl[3];
};
const LegFields kCall{"MainCEPrice",
                      "MainCEStrike",
                      "MainCEToken",
                      "MainCESymbol",
                      {"C_ttg1", "C_ttg2", "C_ttg3"},
                      {"C_tsl1", "C_tsl2", "C_tsl3"}};
const LegFields kPut{"MainPEPrice",
                     "MainPEStrike",
                     "MainPEToken",
                     "MainPESymbol",
                     {"P_ttg1", "P_ttg2", "P_ttg3"},
                     {"P_tsl1", "P_tsl2", "P_tsl3"}};

// One clause of the leg choice: the first half read first, the second only when it holds.
bool clause(const Row& row, const char* first, const char* first_value, const char* second, const char* leg) {
  return is_text(field(row, first), first_value) && is_text(field(row, second), leg);
}

bool leg_test(const Row& row, const char* leg) {
  if (is_text(field(row, "FirstOptiontype"), leg) && rows::is_zero(field(row, "iTR"))) return true;
  return clause(row, "LastStatus", "BTarget", "CallExitTargettype", leg) ||
         clause(row, "LastStatus", "BStoploss", "CallExitSltype", leg) ||
         clause(row, "LastStatus", "STarget", "PutExitTargettype", leg) ||
         clause(row, "LastStatus", "SStoploss", "PutExitSltype", leg);
}

core::Array closed_pipeline(const Value& Username, const Value& STG, const char* option_type) {
  return core::Array{
      Value(Document{
          {"$match",
           Document{{"Trade", "Close"}, {"Username", Username}, {"Strategy", STG}, {"Option Type", option_type}}}}),
      Value(Document{{"$group", Document{{"_id", "$Username"},
                                         {"AEPrice", Document{{"$avg", "$EPrice"}}},
                                         {"AQuantity", Document{{"$sum", "$LotSize"}}}}}})};
}

// The quantity of a lot as ordered: a number, never null.
double lot_quantity(const Row& row, const char* name) {
  const Value& v = field(row, name);
  if (!v.is_number()) throw RowError(std::string(name) + " is not a number");
  return v.number();
}

// Q1 + Q2 + Q3 as Python adds them: an integer when all three are, else a double.
Value ladder_quantity(const Row& row) {
  const Value& q1 = field(row, "Quantity1");
  const Value& q2 = field(row, "Quantity2");
  const Value& q3 = field(row, "Quantity3");
  const double sum = lot_quantity(row, "Quantity1") + lot_quantity(row, "Quantity2") + lot_quantity(row, "Quantity3");
  if (q1.is_integer() && q2.is_integer() && q3.is_integer())
    return rows::int_value(q1.integer() + q2.integer() + q3.integer());
  return Value(sum);
}

void open_leg(Context& ctx, const Row& row, const std::string& coll, const std::string& leg, const Document& doc,
              const std::string& current_t) {
  ctx.print(core::py::to_literal(Value(doc)));
  if (!is_text(field(row, "TradeExecution"), "Live Trade")) {
    ctx.db.collection(coll).insert_one(doc);
    return;
  }
  BrokerSession s = Broradisdata(ctx, row);
  if (!s.usable()) return;
  const LegFields& f = leg == "CE" ? kCall : kPut;
  OrderArgs a;
  a.bname = s.BName;
  a.user_id = s.User_Id;
  a.sessid = s.SessId;
  a.Exchange = field(row, "Exchange");
  a.Token = field(row, f.token);
  a.cprice = field(row, f.premium);
  a.Quantity = ladder_quantity(row);
  a.Sym = field(row, f.symbol);
  a.Username = field(row, "Username");
  a.current_t = current_t;
  a.ScalpType = field(row, "STG");
  a.secret_key = s.Secret_key;
  a.GroupN = field(row, "GroupN");
  a.ExitDay = field(row, "Product Type");
  a.IPaddress = s.IPaddress;
  // The trade document is stored once the broker holds the buy, by the order step (also when
  // the answer was lost and a later settle finds the order standing).
  script_models::Booking booking;
  booking.insert(ctx.db.collection(coll), doc);
  const bool TCom = BuyMOrder(ctx, row, a, booking, "buy " + leg) == script_models::StepOutcome::Booked;
  ctx.print(leg == "CE" ? std::string("TCom in first reversal ") + (TCom ? "True" : "False")
                        : std::string("Tcom in first reversal :  ") + (TCom ? "True" : "False"));
}

// The ladder of one leg as the row sizes and prices it: the first lot of one lot count at least,
// the second and third of none (a lot not used) or more, every count whole; each lot in use a
// quantity of units and a target and a stop that a price can reach (a NaN stop never fires).
void check_ladder(const Row& row, const LegFields& f) {
  using script_models::ZeroCount;
  auto refuse = [](const std::string& prefix, const std::optional<std::string>& why) {
    if (why) throw RowError(prefix + *why);
  };
  const char* counts[] = {"Lot Size1", "Lot Size2", "Lot Size3"};
  const char* quantities[] = {"Quantity1", "Quantity2", "Quantity3"};
  const double premium = rows::to_double(field(row, f.premium), f.premium);
  refuse(std::string(f.premium) + ": ", script_models::entry_fault(premium, {}));
  for (int i = 0; i < 3; ++i) {
    const ZeroCount zero = i == 0 ? ZeroCount::Refused : ZeroCount::Allowed;
    const Value& count = field(row, counts[i]);
    refuse(std::string(counts[i]) + " ", script_models::count_fault(count, zero, script_models::Whole::Yes));
    refuse(std::string(quantities[i]) + " ", script_models::count_fault(lot_quantity(row, quantities[i]), zero));
    if (rows::is_zero(count)) continue;
    refuse("", script_models::entry_fault(
                   premium, {{f.ttg[i], rows::number(row, f.ttg[i])}, {f.tsl[i], rows::number(row, f.tsl[i])}}));
  }
}

}  // namespace

Legs choose_legs(const Row& row) { return Legs{leg_test(row, "CE"), leg_test(row, "PE")}; }

int32_t LotCount(const Row& row) {
  if (!rows::is_zero(field(row, "Lot Size3"))) return 3;
  if (!rows::is_zero(field(row, "Lot Size2"))) return 2;
  return 1;
}

double MCPnL(const Row& row, const std::string& premium_field, const std::vector<Document>& closed) {
  if (closed.empty()) return 0.0;
  const double premium = rows::to_double(field(row, premium_field.c_str()), premium_field.c_str());
  const Value* ae = closed.front().get("AEPrice");
  const Value* aq = closed.front().get("AQuantity");
  if (!ae || !aq) throw RowError("the closed-trade figures lack AEPrice or AQuantity");
  const double AEPrice = rows::to_double(*ae, "AEPrice");
  const double AQuantity = rows::to_double(*aq, "AQuantity");
  if (is_text(field(row, "TradeType"), "BUY")) return (premium - AEPrice) * AQuantity;
  return (AEPrice - premium) * AQuantity;
}

core::Array CECPLine(const Value& Username, const Value& STG) { return closed_pipeline(Username, STG, "CE"); }
core::Array PECPLine(const Value& Username, const Value& STG) { return closed_pipeline(Username, STG, "PE"); }

Document golden_trade_document(const Row& row, const std::string& leg, const std::string& current_t, double mcpnl,
                               int32_t lot_count) {
  const LegFields& f = leg == "CE" ? kCall : kPut;
  check_ladder(row, f);
  auto str = [&](const char* name) { return Value(core::py::str(field(row, name))); };
  const Value& token = field(row, f.token);
  if (!(token.is_number() || token.is_string())) throw RowError(std::string(f.token) + " names no contract");
  const Value& q1 = field(row, "Quantity1");
  if (!q1.is_number()) throw RowError("Quantity1 is not a number");
  lot_quantity(row, "Quantity2");
  lot_quantity(row, "Quantity3");
  Document d;
  d.reserve(57);
  d.append("SN", int32_t{1});
  d.append("Exchange", field(row, "Exchange"));
  d.append("ETime", current_t);
  d.append("EPrice", rows::to_double(field(row, f.premium), f.premium));
  d.append("ExitTime", "");
  d.append("ExitPrice", int32_t{0});
  d.append("MOTrade", int32_t{1});
  d.append("LotSize", rows::int_value(rows::to_integer(q1, "Quantity1")));
  d.append("MOPnL", 0.0);
  d.append("MCPnL", mcpnl);
  d.append("Trade", "Open");
  d.append("Target1", field(row, f.ttg[0]));
  d.append("SL1", field(row, f.tsl[0]));
  d.append("Target2", field(row, f.ttg[1]));
  d.append("SL2", field(row, f.tsl[1]));
  d.append("Target3", field(row, f.ttg[2]));
  d.append("SL3", field(row, f.tsl[2]));
  d.append("Username", str("Username"));
  d.append("Strategy", str("STG"));
  d.append("Option Type", leg);
  d.append("Strike price", rows::int_value(rows::to_integer(field(row, f.strike), f.strike)));
  d.append("Token", Value(core::py::str(token)));
  d.append("Symbol", str(f.symbol));
  d.append("Spot Price", rows::to_double(field(row, "CPrice"), "CPrice"));
  d.append("Hashing", "First");
  d.append("MainSymbol", str("MainSymbol"));
  d.append("TradeType", str("TradeType"));
  d.append("GroupN", field(row, "GroupN"));
  d.append("CallExitTargettype", field(row, "CallExitTargettype"));
  d.append("PutExitTargettype", field(row, "PutExitTargettype"));
  d.append("CallExitSltype", field(row, "CallExitSltype"));
  d.append("PutExitSltype", field(row, "PutExitSltype"));
  d.append("Intraday Exit", field(row, "Exit Time"));
  d.append("TradeExecution", field(row, "TradeExecution"));
  d.append("TRColl", field(row, "TRColl"));
  d.append("Quantity", q1);
  d.append("Product Type", field(row, "Product Type"));
  d.append("Trading", field(row, "Trading"));
  d.append("DeleteSignal", field(row, "DeleteSignal"));
  d.append("statusofExit", nullptr);
  d.append("Dataid", field(row, "_id"));
  d.append("LotSize1", q1);
  d.append("LotSize2", field(row, "Quantity2"));
  d.append("LotSize3", field(row, "Quantity3"));
  d.append("Lot1SOE", nullptr);
  d.append("Lot2SOE", nullptr);
  d.append("Lot3SOE", nullptr);
  d.append("Lot1ExP", 0.0);
  d.append("Lot2ExP", 0.0);
  d.append("Lot3ExP", 0.0);
  d.append("Lot1ExTime", 0.0);
  d.append("Lot2ExTime", 0.0);
  d.append("Lot3ExTime", 0.0);
  d.append("FinalLot", q1);
  d.append("FinalTarget", rows::to_double(field(row, f.ttg[0]), f.ttg[0]));
  d.append("FinalSL", rows::to_double(field(row, f.tsl[0]), f.tsl[0]));
  d.append("LotCount", lot_count);
  return d;
}

void FirstReversalTrades(Context& ctx, const Row& ObjNO) {
  const std::string key = script_key(ObjNO);
  // The collection name comes from front-end data: only one the Golden views read is written.
  // A trade stored anywhere else would never count as open, and the script would buy every cycle.
  const std::string& coll = rows::text_field(ObjNO, "TRColl");
  const auto& covered = reversal_views::trade_collections();
  if (std::find(covered.begin(), covered.end(), coll) == covered.end())
    throw RowError("TRColl is not a trade collection the Golden views cover");
  const bool live = is_text(field(ObjNO, "TradeExecution"), "Live Trade");
  // The opening is a buy whatever the TradeType, while the views value a SELL position as short
  // (targets below the entry, profit when the premium falls): live, such a script would take its
  // losses as targets and its loss limit would never see them.
  if (live && is_text(field(ObjNO, "TradeType"), "SELL"))
    throw RowError("a SELL script does not trade live: its opening buy would be valued as a short position");
  if (live && ctx.orders->held(key)) return;  // an order of it not yet settled

  const Value& Username = field(ObjNO, "Username");
  const Value& STG = field(ObjNO, "STG");
  field(ObjNO, "Exchange");
  const std::string current_t = core::clock::now_datetime_text();
  auto trades = ctx.db.collection(coll);
  const auto CECList = trades.aggregate(CECPLine(Username, STG));
  const auto PECList = trades.aggregate(PECPLine(Username, STG));
  const double call_figure = MCPnL(ObjNO, "MainCEPrice", CECList);
  const int32_t lot_count = LotCount(ObjNO);
  const Legs legs = choose_legs(ObjNO);

  // Every conversion is made before anything is printed, ordered or stored.
  std::optional<Document> ce, pe;
  if (legs.CE) ce = golden_trade_document(ObjNO, "CE", current_t, call_figure, lot_count);
  if (legs.PE) {
    const double put_figure = PECList.empty() ? call_figure : MCPnL(ObjNO, "MainPEPrice", PECList);
    pe = golden_trade_document(ObjNO, "PE", current_t, put_figure, lot_count);
  }
  if (ce) open_leg(ctx, ObjNO, coll, "CE", *ce, current_t);
  if (pe) open_leg(ctx, ObjNO, coll, "PE", *pe, current_t);
}

}  // namespace reversal_runner
