// The market buy and sell of one Golden option contract, and the discontinue that follows a
// refusal while the script still trades.
#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/reversal_views/views.h"
#include "BackendExec/script_models/refusal.h"
#include "core/py/py.h"

namespace reversal_runner {

namespace {

using core::Document;
using core::Value;

const char* strategy_field(const Row& row) { return row.contains("STG") ? "STG" : "Strategy"; }

// The refusal path of a script that still trades.
void discontinue(Context& ctx, const Row& row, const OrderArgs& a) {
  const char* sf = strategy_field(row);
  const std::string& user = rows::text_field(row, "Username");
  const std::string& symbol = rows::text_field(row, "MainSymbol");
  const std::string& stg = rows::text_field(row, sf);
  if (!a.GroupN.is_string()) throw RowError("GroupN is not text");
  script_models::discontinue_on_refusal(
      ctx.db, ctx.r, user + "_" + symbol + "_" + stg + "_" + a.GroupN.as_string(), reversal_views::kScripts,
      Document{{"Username", user}, {"STG", stg}, {"MainSymbol", symbol}, {"GroupN", a.GroupN}, {"DeleteSignal", false}},
      Value(user));
}

bool positive_quantity(const Value& q) { return q.is_number() && q.number() > 0; }

bool place(Context& ctx, const Row& row, const OrderArgs& a, const char* kind, bool sell) {
  if (sell)
    ctx.print(rows::line({a.bname, a.user_id, a.Exchange, a.Token, a.cprice, a.Quantity, Value(kind), a.Sym,
                          Value(a.pCode), a.Username, Value(a.current_t), a.ScalpType, Value(""), a.GroupN, a.ExitDay,
                          Value(""), Value("")}));
  // An order of no quantity is never sent: the broker would refuse it and discontinue the script.
  if (!positive_quantity(a.Quantity)) {
    ctx.log_error("Order of quantity " + core::py::str(a.Quantity) + " not sent for " + core::py::str(a.Username));
    if (sell) ctx.print("False");
    return false;
  }
  const bool accepted = order_router::RouteOrder(a.bname, a.user_id, a.sessid, a.Exchange, a.Token, a.cprice,
                                                 a.Quantity, Value(kind), a.Sym, Value(a.pCode), a.Username,
                                                 Value(a.current_t), a.ScalpType, Value(""), a.secret_key, a.GroupN,
                                                 a.ExitDay, Value(""), Value(""), Value(a.IPaddress));
  if (sell) ctx.print(accepted ? "True" : "False");
  if (accepted) return true;
  const Value& trading = rows::field(row, "Trading");
  if (core::py::truthy(trading)) discontinue(ctx, row, a);
  return false;
}

}  // namespace

bool BuyMOrder(Context& ctx, const Row& ObjNO, const OrderArgs& a) { return place(ctx, ObjNO, a, "MB", false); }
bool SellMOrder(Context& ctx, const Row& ObjNO, const OrderArgs& a) { return place(ctx, ObjNO, a, "MS", true); }

std::string script_key(const Row& row, const char* strategy_field) {
  return rows::text_field(row, "Username") + "_" + rows::text_field(row, "MainSymbol") + "_" +
         rows::text_field(row, strategy_field) + "_" + rows::text_field(row, "GroupN");
}

}  // namespace reversal_runner
