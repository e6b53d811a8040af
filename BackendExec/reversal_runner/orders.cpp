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
using script_models::StepOutcome;

// A row that holds both columns is read by STG. The returned name goes to text_field and
// script_key, so the two kinds of row give one and the same script key.
const char* strategy_field(const Row& row) { return row.contains("STG") ? "STG" : "Strategy"; }

// The refusal path of a script that still trades.
void discontinue(Context& ctx, const std::string& user, const std::string& symbol, const std::string& stg,
                 const Value& GroupN) {
  // as_string below needs text, and this test comes before the call that stops the script, so a
  // bad GroupN changes nothing.
  if (!GroupN.is_string()) throw RowError("GroupN is not text");
  // User u7, symbol NIFTY, strategy Rev1 and group G2 give the key u7_NIFTY_Rev1_G2. DeleteSignal
  // false in the filter keeps a retired script of the same four names out of the match.
  script_models::discontinue_on_refusal(
      ctx.db, ctx.r, user + "_" + symbol + "_" + stg + "_" + GroupN.as_string(), reversal_views::kScripts,
      Document{{"Username", user}, {"STG", stg}, {"MainSymbol", symbol}, {"GroupN", GroupN}, {"DeleteSignal", false}},
      Value(user));
}

// The type test comes first, so number() is read from numbers alone; null and the text "50" give
// false, as do 0 and negatives.
bool positive_quantity(const Value& q) { return q.is_number() && q.number() > 0; }

StepOutcome place(Context& ctx, const Row& row, const OrderArgs& a, const char* kind, bool sell,
                  const script_models::Booking& booking, const std::string& name) {
  // The session id, the secret key and the IP address are left out of this line on purpose of
  // keeping them from the output; the other values stand in the order BrokerOrder takes them. A
  // sell that is then dropped has still printed it.
  if (sell)
    ctx.print(rows::line({a.bname, a.user_id, a.Exchange, a.Token, a.cprice, a.Quantity, Value(kind), a.Sym,
                          Value(a.pCode), a.Username, Value(a.current_t), a.ScalpType, Value(""), a.GroupN, a.ExitDay,
                          Value(""), Value("")}));
  // An order of no quantity is never sent: the broker would refuse it and discontinue the script.
  if (!positive_quantity(a.Quantity)) {
    ctx.log_error("Order of quantity " + core::py::str(a.Quantity) + " not sent for " + core::py::str(a.Username));
    if (sell) ctx.print("False");
    return StepOutcome::Dropped;
  }
  const char* sf = strategy_field(row);
  const std::string& user = rows::text_field(row, "Username");
  const std::string& symbol = rows::text_field(row, "MainSymbol");
  const std::string& stg = rows::text_field(row, sf);
  // What a settle needs for the refusal path of this script.
  Document detail{{"Username", user}, {"MainSymbol", symbol}, {"STG", stg}, {"GroupN", a.GroupN}};
  // The detail travels with the intent because a later settle has no row; refused_on_settle reads
  // these four names back.
  script_models::OrderIntent intent{script_key(row, sf), name, Value(user), booking, std::move(detail)};
  script_models::BrokerOrder order{a.bname,    a.user_id,          a.sessid,    a.Exchange, a.Token,
                                   a.cprice,   a.Quantity,         Value(kind), a.Sym,      Value(a.pCode),
                                   a.Username, Value(a.current_t), a.ScalpType, Value(""),  a.secret_key,
                                   a.GroupN,   a.ExitDay,          Value(""),   Value(""),  Value(a.IPaddress)};
  // An exception from the router passes straight through: no True or False is printed and the
  // script keeps trading.
  const StepOutcome out = ctx.orders->place(intent, order);
  if (sell) ctx.print(out == StepOutcome::Booked ? "True" : "False");
  // Trading is taken from the row here, not read afresh from the database.
  if (out == StepOutcome::Refused && core::py::truthy(rows::field(row, "Trading")))
    discontinue(ctx, user, symbol, stg, a.GroupN);
  return out;
}

}  // namespace

StepOutcome BuyMOrder(Context& ctx, const Row& ObjNO, const OrderArgs& a, const script_models::Booking& booking,
                      const std::string& name) {
  return place(ctx, ObjNO, a, "MB", false, booking, name);
}
StepOutcome SellMOrder(Context& ctx, const Row& ObjNO, const OrderArgs& a, const script_models::Booking& booking,
                       const std::string& name) {
  return place(ctx, ObjNO, a, "MS", true, booking, name);
}

// Serves a refusal that is learnt at a settle, so it looks up the script's present state before it
// stops anything.
void refused_on_settle(Context& ctx, const Document& detail) {
  auto text = [&](const char* k) -> std::string {
    const Value* v = detail.get(k);
    if (!v || !v->is_string()) throw RowError(std::string("the settled order's ") + k + " is not text");
    return v->as_string();
  };
  const std::string user = text("Username"), symbol = text("MainSymbol"), stg = text("STG");
  // GroupN stays a Value for the query; its text check is left to discontinue.
  const Value* group = detail.get("GroupN");
  if (!group) throw RowError("the settled order names no GroupN");
  auto script =
      ctx.db.collection(reversal_views::kScripts)
          .find_one(Document{
              {"Username", user}, {"STG", stg}, {"MainSymbol", symbol}, {"GroupN", *group}, {"DeleteSignal", false}});
  // No live script, or one without Trading, ends here quietly.
  const Value* trading = script ? script->get("Trading") : nullptr;
  if (trading && core::py::truthy(*trading)) discontinue(ctx, user, symbol, stg, *group);
}

// Must join the same parts in the same order as the key in discontinue.
std::string script_key(const Row& row, const char* strategy_field) {
  return rows::text_field(row, "Username") + "_" + rows::text_field(row, "MainSymbol") + "_" +
         rows::text_field(row, strategy_field) + "_" + rows::text_field(row, "GroupN");
}

}  // namespace reversal_runner
