// ExitFunction: everything still open of a script's first open trade, out at once.
#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/reversal_views/views.h"
#include "BackendExec/script_models/entered.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace reversal_runner {

namespace {

using core::Document;
using core::Value;
using rows::field;

bool is_text(const Value& v, const char* s) { return v.is_string() && v.as_string() == s; }

// The exit status by the entry price against the exit price; empty for equal prices.
std::string exit_status(const Value& EPrice, double price, const Value& TradeType, const Value& OptionType) {
  const double entry = rows::to_double(EPrice, "EPrice");
  const bool ce = is_text(OptionType, "CE"), pe = is_text(OptionType, "PE");
  const bool buy = is_text(TradeType, "BUY"), sell = is_text(TradeType, "SELL");
  if (entry > price) {
    if (buy) return ce ? "BStoploss" : pe ? "SStoploss" : "";
    if (sell) return ce ? "BTarget" : pe ? "STarget" : "";
  } else if (entry < price) {
    if (buy) return ce ? "BTarget" : pe ? "STarget" : "";
    if (sell) return ce ? "BStoploss" : pe ? "SStoploss" : "";
  }
  return "";
}

// The trade's own live price: its LivePrice on a GoldenTradeView row (whose ExitOptionPrice may
// be another trade's), else the control view's ExitOptionPrice, the price of exit_token, which is
// this trade's token. 0 there means no price.
std::optional<double> own_price(const Row& row, const Row& trade) {
  const Value* v = trade.get("LivePrice");
  if (!v && row.contains("exit_token")) v = row.get("ExitOptionPrice");
  if (!v || v->is_null()) return std::nullopt;
  const double p = rows::to_double(*v, "ExitOptionPrice");
  if (p <= 0) return std::nullopt;
  return p;
}

// The decimal text of the order's token: the row's exit_token, else the trade's Token as an integer.
Value order_token(const Row& row, const Row& trade) {
  const Value* t = row.get("exit_token");
  if (t && !t->is_null()) return Value(std::to_string(rows::to_integer(*t, "exit_token")));
  return Value(std::to_string(rows::to_integer(field(trade, "Token"), "Token")));
}

}  // namespace

ExitOutcome ExitFunction(Context& ctx, const Row& ObjNO) {
  const std::string current_t = core::clock::now_datetime_text();
  const Value& STG = field(ObjNO, "STG");
  if (!STG.is_string() || STG.as_string().find(kStrategy) == std::string::npos) return ExitOutcome::None;
  const Value& LTdf = field(ObjNO, "LTdf");
  if (!LTdf.is_array()) throw RowError("LTdf is not an array");
  if (LTdf.as_array().empty()) return ExitOutcome::None;
  if (!LTdf.as_array()[0].is_document()) throw RowError("LTdf holds a trade that is not a document");
  const Row& trade = LTdf.as_array()[0].as_document();

  const std::string& coll = rows::text_field(ObjNO, "TRColl");
  const auto& covered = reversal_views::trade_collections();
  if (std::find(covered.begin(), covered.end(), coll) == covered.end())
    throw RowError("TRColl is not a trade collection the Golden views cover");
  const Value& OptionType = field(trade, "Option Type");
  ctx.print(rows::line({Value("OptionType : "), OptionType}));

  // Never booked at 0: without a live price the exit waits.
  const std::optional<double> price = own_price(ObjNO, trade);
  if (!price) {
    ctx.print("no live price: exit waits");
    return ExitOutcome::Waiting;
  }
  const std::string Status = exit_status(field(trade, "EPrice"), *price, field(trade, "TradeType"), OptionType);

  const Value l1 = field(trade, "Lot1SOE"), l2 = field(trade, "Lot2SOE"), l3 = field(trade, "Lot3SOE");
  ctx.print(rows::line({Value("total quantity: "), Value(int32_t{0})}));
  ctx.print(rows::line({Value("Lot1SOE: "), l1, Value(" Lot2SOE: "), l2, Value(" Lot3SOE: "), l3}));
  // The lots still open, whatever their order; the quantity is their sum.
  Document set{{"ExitPrice", *price},
               {"ExitTime", current_t},
               {"Trade", "Close"},
               {"ExFPrice", field(ObjNO, "CPrice")},
               {"statusofExit", Status}};
  double total_qty = 0;
  const char* names[3][4] = {{"Lot1SOE", "Lot1ExP", "Lot1ExTime", "LotSize1"},
                             {"Lot2SOE", "Lot2ExP", "Lot2ExTime", "LotSize2"},
                             {"Lot3SOE", "Lot3ExP", "Lot3ExTime", "LotSize3"}};
  const Value* soe[3] = {&l1, &l2, &l3};
  if (l1.is_null()) ctx.print("inside this first ");
  else if (l2.is_null()) ctx.print("inside this second ");
  else if (l3.is_null()) ctx.print("inside this third ");
  for (int i = 0; i < 3; ++i) {
    if (!soe[i]->is_null()) continue;
    total_qty += rows::to_double(field(trade, names[i][3]), names[i][3]);
    set.append(names[i][0], Status);
    set.append(names[i][1], *price);
    set.append(names[i][2], current_t);
  }
  const Value qty = rows::int_value(static_cast<int64_t>(total_qty));
  if (!l1.is_null()) ctx.print(rows::line({Value("total_qty: "), qty}));

  const Document filter = rows::update_filter(trade);
  auto trades = ctx.db.collection(coll);
  auto close = [&] { trades.update_one(filter, Document{{"$set", Value(set)}}); };
  // The trade leaves the way it came in: by its own recorded mode, whatever the script says now.
  if (!script_models::entered_live(trade, field(ObjNO, "TradeExecution"))) {
    close();
    return ExitOutcome::Done;
  }
  // Re-read: a trade closed since the row was read (a square-off and a discontinue in one
  // cycle) gets no second sale.
  if (!trades.find_one(filter)) return ExitOutcome::Done;
  if (total_qty <= 0) {  // every lot marked already: nothing left to sell
    close();
    return ExitOutcome::Done;
  }
  BrokerSession s = Broradisdata(ctx, ObjNO);
  ctx.print(s.usable() ? "True" : "False");
  if (!s.usable()) return ExitOutcome::Failed;
  OrderArgs a;
  a.bname = s.BName;
  a.user_id = s.User_Id;
  a.sessid = s.SessId;
  a.Exchange = field(ObjNO, "Exchange");
  a.Token = order_token(ObjNO, trade);
  a.cprice = Value(*price);
  a.Quantity = qty;
  a.Sym = field(trade, "Symbol");
  a.Username = field(ObjNO, "Username");
  a.current_t = current_t;
  a.ScalpType = STG;
  a.secret_key = s.Secret_key;
  a.GroupN = field(ObjNO, "GroupN");
  a.ExitDay = field(ObjNO, "Product Type");
  a.IPaddress = s.IPaddress;
  script_models::Booking booking;
  booking.update_one(trades, filter, Document{{"$set", Value(set)}});
  const script_models::StepOutcome out = SellMOrder(ctx, ObjNO, a, booking, "exit");
  ctx.print(rows::line({Value("TCom"), Value(out == script_models::StepOutcome::Booked)}));
  switch (out) {
    case script_models::StepOutcome::Booked:
      return ExitOutcome::Done;
    case script_models::StepOutcome::Refused:
      return ExitOutcome::Failed;
    default:
      return ExitOutcome::Waiting;  // booked by a later settle, or decided afresh
  }
}

}  // namespace reversal_runner
