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

// The twenty-one values of one placement.
struct PlaceArgs {
  core::Value User_Id, SessId, Exchange, prctyp, price, qty, Token, TSymbol, TType, TPrice, pCode,
      Username, current_t, ScalpType, Targettype, Secret_key, GroupN, producttype, Execution,
      Reportid, IPaddress;
};

// Places one order and writes one order record; true when the order stands at the broker.
// A placement whose answer was lost or could not be read still writes an "Error" record before
// the error leaves.
bool PlaceOrder(const PlaceArgs& a);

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
StatusPair OrderStatus(const core::Value& User_Id, const core::Value& SessId,
                       const core::Value& orderid, const core::Value& IPaddress);

// Cancels the order; the order's records change only when the broker accepted the cancel.
void BrokerCancel(const CancelArgs& a);

// Moves a resting order to a new quantity and price; true when the broker accepted it and the
// "Modifyorder" record was stored. Catches its own errors (false with a line on stdout).
bool modifyorder(const ModifyArgs& a);

}  // namespace brokerage
