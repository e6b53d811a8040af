// The broker session and the entry and exit market orders, through the order router.
#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/signal_runner/internal.h"

namespace signal_runner {

Session Broradisdata(Redis& r, const std::string& Username) {
  script_models::BrokerSession s = script_models::broker_session_of(r, Username);
  if (s.missing()) return Session{Value("Error: "), Value(""), Value(""), Value(""), Value("")};
  return Session{s.SessId, s.BName, s.User_Id, s.Secret_key, Value(s.IPaddress)};
}

namespace {

bool route(Redis& r, const Value& Exchange, const Value& t_symbol, const Value& Token, const Value& CPrice,
           const std::string& Username, const std::string& current_t, const Value& qty, const char* kind,
           const char* execution, const Value& Segment, const Value& Reportid) {
  auto [sessid, bname, user_id, secret_key, ip] = Broradisdata(r, Username);
  if (!sessid.is_string()) throw std::invalid_argument("broker session of " + Username + ": SessId is not text");
  if (sessid.as_string().find("Error: ") != std::string::npos) return false;
  Value quantity = detail::int_value(detail::as_int(qty));
  auto placed = order_router::RoutePlace(bname, user_id, sessid, Exchange, Token, CPrice, quantity, Value(kind),
                                         t_symbol, Value("CNC"), Value(Username), Value(current_t), Segment, Value(""),
                                         secret_key, Value(""), Value("Intraday"), Value(execution), Reportid, ip);
  if (placed == order_router::Placement::Unknown)
    throw detail::OrderOutcomeUnknown("the answer to order " + Reportid.as_string() + " was lost");
  return placed == order_router::Placement::Placed;
}

}  // namespace

bool FirstSingleEntry(Redis& r, const Db&, const Value& Exchange, const Value& t_symbol, const Value& Token,
                      const Value& CPrice, const std::string& Username, const std::string& current_t, const Value& Lot,
                      const std::string& TradeType, const Value& Segment, const Value& Reportid) {
  const char* kind = TradeType == "BUY" ? "BuyM" : TradeType == "SELL" ? "SellM" : nullptr;
  if (!kind) return false;
  return route(r, Exchange, t_symbol, Token, CPrice, Username, current_t, Lot, kind, "Entry", Segment, Reportid);
}

bool ContinueSingleEntry(Redis& r, const Db&, const Value& Exchange, const Value& t_symbol, const Value& Token,
                         const Value& CPrice, const std::string& Username, const std::string& current_t,
                         const Value& LotSize, const std::string& TradeType, const Value& Segment,
                         const Value& Reportid) {
  const char* kind = nullptr;
  if (TradeType == "SELL" || TradeType == "SELLEXIT") kind = "BuyM";
  if (TradeType == "BUY" || TradeType == "BUYEXIT") kind = "SellM";
  if (!kind) return false;
  return route(r, Exchange, t_symbol, Token, CPrice, Username, current_t, LotSize, kind, "Exit", Segment, Reportid);
}

namespace detail {

int64_t order_count(const Db& db, const core::ObjectId& trade_id, const char* execution) {
  return db.collection("TradeResponse")
      .count_documents(Document{{"Reportid", trade_id.hex()}, {"Execution", execution}});
}

std::optional<bool> settled_order(const Db& db, const core::ObjectId& trade_id, const char* execution, int64_t before) {
  core::mongo::FindOptions o;
  o.sort = Document{{"_id", int32_t{1}}};
  o.skip = before;
  auto recs = db.collection("TradeResponse").find(Document{{"Reportid", trade_id.hex()}, {"Execution", execution}}, o);
  if (recs.empty()) return std::nullopt;
  // The router's retry may follow a refusal: one record that is not an error means taken; an
  // "Unknown" record (the answer was lost) tells nothing.
  bool known = false;
  for (const auto& rec : recs) {
    const Value* order = rec.get("Order");
    if (order && is_text(*order, "Unknown")) continue;
    known = true;
    if (!(order && is_text(*order, "Error"))) return true;
  }
  if (!known) return std::nullopt;
  return false;
}

}  // namespace detail
}  // namespace signal_runner
