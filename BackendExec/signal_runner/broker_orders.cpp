// The broker session and the entry and exit market orders, through the shared order step.
#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"

namespace signal_runner {

Session Broradisdata(Redis& r, const std::string& Username) {
  script_models::BrokerSession s = script_models::broker_session_of(r, Username);
  if (s.missing()) return Session{Value("Error: "), Value(""), Value(""), Value(""), Value("")};
  return Session{s.SessId, s.BName, s.User_Id, s.Secret_key, Value(s.IPaddress)};
}

namespace {

// The market order of a trade, from the user's broker session; nullopt without one.
std::optional<script_models::BrokerOrder> market_order(Redis& r, const Value& Exchange, const Value& t_symbol,
                                                       const Value& Token, const Value& CPrice,
                                                       const std::string& Username, const std::string& current_t,
                                                       const Value& qty, const char* kind, const char* execution,
                                                       const Value& Segment, const Value& Reportid) {
  auto [sessid, bname, user_id, secret_key, ip] = Broradisdata(r, Username);
  if (!sessid.is_string()) throw std::invalid_argument("broker session of " + Username + ": SessId is not text");
  if (sessid.as_string().find("Error: ") != std::string::npos) return std::nullopt;
  Value quantity = detail::int_value(detail::as_int(qty));
  return script_models::BrokerOrder{bname,           user_id,           sessid,           Exchange,  Token,
                                    CPrice,          quantity,          Value(kind),      t_symbol,  Value("CNC"),
                                    Value(Username), Value(current_t),  Segment,          Value(""), secret_key,
                                    Value(""),       Value("Intraday"), Value(execution), Reportid,  ip};
}

// One order step per trade and action ("ENTRY", "CLOSE"), whoever places its order: an order of
// the trade whose answer is unsettled holds back every later one.
std::string trade_engine(const std::string& trade, const std::string& action) {
  return "signal_runner/" + trade + "/" + action;
}

// A market order of a trade with nothing to book beyond the adapter's order record, through the
// trade's order step. True when the broker holds it.
bool place_market(const Db& db, Redis& r, const char* action, const char* name, const script_models::BrokerOrder& o) {
  const std::string trade = key_text(o.Reportid);
  script_models::OrderStep step(db, r, trade_engine(trade, action));
  // An earlier order of the trade found standing now is the trade's order: it is not sent again.
  for (const auto& s : step.settle())
    if (s.outcome == script_models::StepOutcome::Booked) return true;
  switch (step.place(script_models::OrderIntent{trade, name, o.Username, {}, {}}, o)) {
    case script_models::StepOutcome::Booked:
    case script_models::StepOutcome::Pending:  // taken; only its intent's end is left to a later settle
      return true;
    case script_models::StepOutcome::Refused:
    case script_models::StepOutcome::Dropped:
      return false;
    case script_models::StepOutcome::Held:
      throw OrderOutcomeUnknown("the " + std::string(name) + " order of " + trade +
                                " is not sent: an earlier one is not settled yet");
    default:
      throw OrderOutcomeUnknown("the answer to the " + std::string(name) + " order of " + trade + " is not known yet");
  }
}

const char* entry_kind(const std::string& t) { return t == "BUY" ? "BuyM" : t == "SELL" ? "SellM" : nullptr; }
const char* exit_kind(const std::string& t) {
  if (t == "SELL" || t == "SELLEXIT") return "BuyM";
  if (t == "BUY" || t == "BUYEXIT") return "SellM";
  return nullptr;
}

}  // namespace

bool FirstSingleEntry(Redis& r, const Db& db, const Value& Exchange, const Value& t_symbol, const Value& Token,
                      const Value& CPrice, const std::string& Username, const std::string& current_t, const Value& Lot,
                      const std::string& TradeType, const Value& Segment, const Value& Reportid) {
  const char* kind = entry_kind(TradeType);
  if (!kind) return false;
  auto o =
      market_order(r, Exchange, t_symbol, Token, CPrice, Username, current_t, Lot, kind, "Entry", Segment, Reportid);
  return o && place_market(db, r, "ENTRY", "entry", *o);
}

bool ContinueSingleEntry(Redis& r, const Db& db, const Value& Exchange, const Value& t_symbol, const Value& Token,
                         const Value& CPrice, const std::string& Username, const std::string& current_t,
                         const Value& LotSize, const std::string& TradeType, const Value& Segment,
                         const Value& Reportid) {
  const char* kind = exit_kind(TradeType);
  if (!kind) return false;
  auto o =
      market_order(r, Exchange, t_symbol, Token, CPrice, Username, current_t, LotSize, kind, "Exit", Segment, Reportid);
  return o && place_market(db, r, "CLOSE", "exit", *o);
}

namespace detail {

std::string step_engine(const Claim& c) { return trade_engine(c.trade_id.hex(), c.action); }

ClaimOrder place_claim_order(const Db& db, Redis& r, Claim& c, const Document& trade, const Value& CPrice,
                             const Value& qty, script_models::Booking booking, const std::string& outcome) {
  const bool entry = c.action == "ENTRY";
  const std::string side = text(need(trade, entry ? "TType" : "TradeType"));
  const char* kind = entry ? entry_kind(side) : exit_kind(side);
  if (!kind) return ClaimOrder::Refused;
  const std::string current_t = need(c.intent, "current_t").as_string();
  auto o = market_order(r, need(trade, "Exchange"), need(trade, entry ? "TSymbol" : "Symbol"), need(trade, "Token"),
                        CPrice, c.username, current_t, qty, kind, entry ? "Entry" : "Exit", need(trade, "Segment"),
                        Value(c.trade_id.hex()));
  if (!o) return ClaimOrder::Refused;
  // The claim ends with the booking, so a kill between the two leaves nothing to finish by hand.
  booking.update_one(db.collection("processed_charting_signals"), Document{{"_id", c.id}},
                     Document{{"$set", Document{{"status", "COMPLETED"},
                                                {"step", "booked"},
                                                {"updated_at", Value(core::clock::to_datetime(core::clock::now()))},
                                                {"outcome", outcome}}}});
  // Just before the request leaves: a kill from here on leaves an intent for the take-over to settle.
  claim_step(db, c, "ordering",
             Document{{"orders_before", Value(order_count(db, c.trade_id, entry ? "Entry" : "Exit"))}});
  script_models::OrderStep step(db, r, step_engine(c));
  script_models::OrderIntent in{c.trade_id.hex(), entry ? "entry" : "exit", Value(c.username), std::move(booking),
                                Document{}};
  step_boundary("order request");
  auto placed = step.place(in, *o);
  step_boundary("order answer");  // the answer is in, not yet acted on
  return from_step(placed);
}

ClaimOrder from_step(script_models::StepOutcome o) {
  switch (o) {
    case script_models::StepOutcome::Booked:
      return ClaimOrder::Booked;
    case script_models::StepOutcome::Refused:
      return ClaimOrder::Refused;
    case script_models::StepOutcome::Dropped:
      return ClaimOrder::NotSent;
    default:
      return ClaimOrder::Unsettled;
  }
}

ClaimOrder settle_claim_order(const Db& db, Redis& r, Claim& c) {
  script_models::OrderStep step(db, r, step_engine(c));
  auto done = step.settle();
  if (!done.empty()) return from_step(done.back().outcome);
  if (step.held(c.trade_id.hex())) return ClaimOrder::Unsettled;
  // No intent: either the kill came before it was written (nothing left), or the order was sent
  // before intents were kept and its order records tell.
  const char* exec = c.action == "ENTRY" ? "Entry" : "Exit";
  if (order_count(db, c.trade_id, exec) <= c.orders_before) return ClaimOrder::NotSent;
  auto answer = settled_order(db, c.trade_id, exec, c.orders_before);
  if (!answer) return ClaimOrder::Lost;
  return *answer ? ClaimOrder::TakenUnbooked : ClaimOrder::Refused;
}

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
