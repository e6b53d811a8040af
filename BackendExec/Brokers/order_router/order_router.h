#pragma once
// The order router: the one door through which the strategy engines reach a broker. It picks the
// broker adapter by the broker name of the user's session ("BAJAJ" is the one broker with an
// adapter, brokerage_adapter, loaded by name inside each call, so a missing adapter fails calls
// and not the router), sends market kinds as limit orders 1.5 % through the price on the 0.05
// tick, and moves a modification's price 1.5 % towards a fill.
//
// Parameters are positional, as the engines pass them; values keep their kind (a token may be a
// number or a text). Errors are not caught: the adapter's errors reach the caller unchanged;
// the router's own (an unknown broker name for a routed call, no adapter) are order_router::Error.
// Nothing here writes a session token or secret key anywhere.
//
// Setting: BROKER_PROBE_ADDRESS, the outside IPv4 address towards which the outgoing address is
// probed when a session has none (a datagram connect: nothing is sent). Default 8.8.8.8.
#include <chrono>
#include <optional>
#include <stdexcept>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace order_router {

using core::Value;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What became of a placement: it stands at the broker; it was refused (nothing stands: the
// broker said no, or nothing could be sent from the user's address); or its answer was lost and
// the broker may hold it. An Unknown placement has an order record with Order "Unknown": settle
// it with RouteSettle before anything else is sent for the same intent, never place it again.
enum class Placement { Placed, Refused, Unknown };

// Places one order of kind BKType ("SellM", "MS", "BuyM", "MB", "Buy", "Sell", "Slbuy",
// "Slsell", "SllBuy", "SllSell"). Returns the adapter's answer: true when the broker took the
// order, false when it refused it (after the adapter's one retry, which follows only a definite
// refusal). A kind outside that list sends nothing and returns false. An empty IPaddress is
// replaced by the machine's outgoing address; every call prints "Using IP: <address>". A lost
// answer leaves as an error (RoutePlace tells it apart instead).
bool RouteOrder(const Value& BName, const Value& User_Id, const Value& SessId, const Value& Exchange,
                const Value& Token, const Value& CPrice, const Value& Quantity, const Value& BKType, const Value& Sym,
                const Value& pCode, const Value& Username, const Value& current_t, const Value& ScalpType,
                const Value& Targettype, const Value& Secret_key, const Value& GroupN, const Value& producttype,
                const Value& Execution, const Value& Reportid, const Value& IPaddress = Value(""));

// RouteOrder's placement with its outcome told apart; a lost answer is Placement::Unknown.
// Intent, when given, is the _id of the engine's intent the order serves: its order records
// carry it ("OrderIntent"), so the engine finds them by it.
Placement RoutePlace(const Value& BName, const Value& User_Id, const Value& SessId, const Value& Exchange,
                     const Value& Token, const Value& CPrice, const Value& Quantity, const Value& BKType,
                     const Value& Sym, const Value& pCode, const Value& Username, const Value& current_t,
                     const Value& ScalpType, const Value& Targettype, const Value& Secret_key, const Value& GroupN,
                     const Value& producttype, const Value& Execution, const Value& Reportid,
                     const Value& IPaddress = Value(""), const Value& Intent = Value());

// What a settle of a lost answer found: the order stands (its record is then "Open", or "Close"
// for a market order); it was refused (the broker rejected it, or cancelled it with nothing
// filled; or, when told to conclude, the book still does not list it: never taken; record
// "Error"); the book was read and does not list it yet (Unlisted: still unknown, books lag the
// gateway); or the book could not be read (Unknown). Ask again later on the last two.
enum class Settlement { Placed, Refused, Unlisted, Unknown };

// Settles the placement of the "Unknown" order record record_id by the broker's order book.
// conclude: the book has been read without the order over the settle window, so a read without it
// now settles it as never taken. The book is read at most once a second per session. BName
// without an adapter: Unknown, nothing called.
Settlement RouteSettle(const Value& BName, const Value& User_Id, const Value& SessId, const Value& record_id,
                       const Value& IPaddress = Value(""), bool conclude = false);
// Settles within this much of one another share one read of the session's book.
inline constexpr std::chrono::seconds kBookReadGap{1};

// What became of a cancel (see RouteCancelOrder). A refused or lost cancel is followed by a
// status lookup; an order cancelled or rejected meanwhile has its open record closed.
enum class CancelResult { Cancelled, Filled, Gone, StillOpen, Unknown };

// Cancels order nord_no. The order's records change only when the broker accepted the cancel.
void RouteCancel(const Value& BName, const Value& User_Id, const Value& SessId, const Value& nord_no,
                 const Value& current_t, const Value& Secret_key, const Value& uniqe_id, const Value& Exchange,
                 const Value& Sym, const Value& Token, const Value& IPaddress = Value(""),
                 const Value& Reportid = Value(""), const Value& StrategyType = Value(""),
                 const Value& Execution = Value(""));

// RouteCancel telling what became of the order: Cancelled (by this cancel, or one whose answer
// was lost), Filled (too late: book the fill, then close its record; a market order sent as a
// limit was booked when placed, so its record just closes), Gone (no longer open, never filled),
// StillOpen (refused), Unknown (nobody can tell yet: ask again, book nothing).
CancelResult RouteCancelOrder(const Value& BName, const Value& User_Id, const Value& SessId, const Value& nord_no,
                              const Value& current_t, const Value& Secret_key, const Value& uniqe_id,
                              const Value& Exchange, const Value& Sym, const Value& Token,
                              const Value& IPaddress = Value(""), const Value& Reportid = Value(""),
                              const Value& StrategyType = Value(""), const Value& Execution = Value(""));

// Whether order Orderid is done: true once it is filled or complete (status words in any letter
// case); false while it is open or pending, and when it was cancelled, rejected or failed;
// nullopt when it is not known (the lookup could not find or read the order, a status word
// nobody knows, or BName has no adapter; nothing is called then). Ask again later on nullopt;
// never book it.
std::optional<bool> RouteStatus(const core::mongo::Database& db, const Value& BName, const Value& User_Id,
                                const Value& SessId, const Value& Exchange, const Value& Secret_key,
                                const Value& Orderid, const Value& Token, const Value& IPaddress = Value(""));

// The state of order Orderid at the broker: Open (resting), Filled, Cancelled, Rejected
// (rejected or failed), or Unknown (not found, unreadable, an unknown word, no adapter, a
// transport error). Same parameters as RouteStatus; never throws for the broker's sake.
enum class OrderState { Open, Filled, Cancelled, Rejected, Unknown };
OrderState RouteOrderState(const core::mongo::Database& db, const Value& BName, const Value& User_Id,
                           const Value& SessId, const Value& Exchange, const Value& Secret_key, const Value& Orderid,
                           const Value& Token, const Value& IPaddress = Value(""));

// Moves resting order orderid to qty at price moved 1.5 % towards a fill (up for ttype "BUY" or
// "B", down otherwise) and put on the 0.05 tick. Prints one line of the call's values (no token,
// no secret key).
void RouteModify(const core::mongo::Database& db, const Value& BName, const Value& User_Id, const Value& SessId,
                 const Value& orderid, const Value& secret_key, const Value& IPaddress, const Value& qty,
                 const Value& producttype, const Value& ordertype, const Value& price, const Value& current_t,
                 const Value& Token, const Value& Username, const Value& tsymbol, const Value& exchange,
                 const Value& ttype, const Value& Reportid, const Value& StrategyType, const Value& Execution);

// The price on the tick grid, rounded to two decimals (ties to even).
double round_to_tick(double price, double tick_size = 0.05);

namespace detail {

enum class Entry { None, Brokerbuy, Brokersell, Brokerslbuy, Brokerslsell, Brokersllbuy, Brokersllsell };
struct Plan {
  Entry entry = Entry::None;
  Value price;
};
// The entry point and price of an order kind. Throws std::invalid_argument for a market kind
// whose price is no number.
Plan plan_order(const Value& BKType, const Value& CPrice);
double modify_price(const Value& price, const Value& ttype);
std::optional<bool> fold_status(const Value& status);
OrderState state_of(const Value& status);

}  // namespace detail
}  // namespace order_router
