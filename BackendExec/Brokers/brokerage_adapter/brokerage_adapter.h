#pragma once
// The Bajaj broker adapter: places, looks up, cancels and modifies orders at the broker's REST
// API and keeps the order records of TradeResponse. Every order, order-book, cancel and modify
// request goes over its own new HTTPS connection from the user's address (IPaddress; empty: the
// system's choice), with the session token as bearer, verified TLS and a 10 s limit. The
// instrument lookup leaves from the machine's default address.
//
// Settings: BAJAJ_ORDER_HOST and BAJAJ_SCRIP_HOST (host[:port] of the two HTTPS services),
// BAJAJ_CA_FILE (the CA certificates to trust; empty: the system trust store).
//
// Errors are not caught unless said so: transport failures (core::http::Error), answers that are
// not JSON (core::py::ParseError), failed conversions and store errors reach the caller. No
// output line and no error text holds a session token or a secret key.
#include "BackendExec/Brokers/brokerage_adapter/entry_points.h"

namespace brokerage {

// The twenty-one values of one placement, and the engine's intent it serves (null: none).
struct PlaceArgs {
  core::Value User_Id, SessId, Exchange, prctyp, price, qty, Token, TSymbol, TType, TPrice, pCode, Username, current_t,
      ScalpType, Targettype, Secret_key, GroupN, producttype, Execution, Reportid, IPaddress, Intent;
};

// Places one order and writes one order record; true when the order stands at the broker. The
// record carries the intent in "OrderIntent" when one is given (added after "Reportid"), and is
// then written before the request leaves, as "Unknown" with no answer yet, and completed by the
// answer; so a process killed while the request is on its way leaves a record to settle. A
// status of any letter case other than "rejected" or "failed" stands. A placement whose answer
// was lost (sent, then a transport error, an HTTP status of 500 or more, or an unreadable answer)
// writes an "Unknown" record, and then the error leaves. A source address the host cannot bind
// (nothing sent) is a refusal: an "Error" record and one line saying so.
bool PlaceOrder(const PlaceArgs& a);
// The same, with the lost answer as Outcome::Unknown instead of an error.
Outcome PlaceOrderOutcome(const PlaceArgs& a);

// One order of a kind. Placed once; placed a second time only after a definite refusal (the
// broker answered below HTTP 500 and the order does not stand), never after an answer that may
// hide an order, nor when the source address cannot be used.
Outcome PlaceKind(const OrderKindArgs& a, OrderKind kind);

// Settles an "Unknown" record by the order book: an order matching its body that no other record
// of the user claims stands (record "Open", or "Close" for "RL-M", its Response naming the
// order id), unless it was rejected or failed, or cancelled with nothing filled: then it is a
// refusal (record "Error", its Response naming the order id). A book that does not list it
// answers Unlisted and leaves the record "Unknown"; only with a.conclude is that settled as never
// taken (record "Error", no order id; Refused). An order book that cannot be read leaves it
// Unknown. A record already settled answers as it was settled. The book is read at most once a
// second per session (kBookReadGap): settles within that share one read, unless an order was
// placed on the session after it.
Outcome SettleUnknown(const SettleArgs& a);

bool BrokerbuyM(const OrderKindArgs& a);
bool BrokersellM(const OrderKindArgs& a);
bool Brokerbuy(const OrderKindArgs& a);
bool Brokersell(const OrderKindArgs& a);
bool Brokerslbuy(const OrderKindArgs& a);
bool Brokerslsell(const OrderKindArgs& a);
bool Brokersllbuy(const OrderKindArgs& a);
bool Brokersllsell(const OrderKindArgs& a);

// (order_status, error_reason) of the order; ("", "Order ID not found" | "Invalid status code" |
// "API error") when the book could not tell.
StatusPair OrderStatus(const core::Value& User_Id, const core::Value& SessId, const core::Value& orderid,
                       const core::Value& IPaddress);

// Cancels the order; the order's records change only when the broker accepted the cancel.
void BrokerCancel(const CancelArgs& a);
// Cancels the order and tells what became of it. A refused or lost cancel is followed by a status
// lookup; an order cancelled or rejected meanwhile gets its open record closed, so that later
// sweeps do not send its cancel again. A filled order's record is left to the caller, who books
// the fill (or knows it booked it at placement) and then closes it.
CancelOutcome CancelOrder(const CancelArgs& a);

// Moves a resting order to a new quantity and price; true when the broker accepted it and the
// "Modifyorder" record was stored. Catches its own errors (false with a line on stdout).
bool modifyorder(const ModifyArgs& a);

}  // namespace brokerage
