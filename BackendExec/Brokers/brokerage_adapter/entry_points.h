#pragma once
// The broker adapter's entry points as the order router reaches them: the adapter exports one
// C-linkage function that returns this table, so the router needs a single dlsym. The table
// carries C++ types (core::Value) and is meant for libraries built by the same compiler from
// this tree; abi_version and size guard against a stale adapter file.
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace brokerage {

inline constexpr uint32_t kAbiVersion = 4;
inline constexpr const char* kEntryPointsSymbol = "brokerage_adapter_entry_points";

// The nineteen values of an order-kind entry point, in their positional order, and the _id of
// the engine's intent the order serves (null: none), which its order records carry.
struct OrderKindArgs {
  core::Value User_Id, SessId, Exchange, Token, CPrice, Quantity, Sym, pCode, Username, current_t, ScalpType,
      Targettype, Secret_key, GroupN, producttype, Execution, Reportid, retrytrade, IPaddress, Intent;
};

// The thirteen values of a cancel.
struct CancelArgs {
  core::Value User_Id, SessId, nord_no, current_t, Secret_key, uniqe_id, Exchange, TSymbol, Token, IPaddress, Reportid,
      StrategyType, Execution;
};

// The nineteen values of a modify; db is the trade database the caller works on.
struct ModifyArgs {
  const core::mongo::Database* db = nullptr;
  core::Value User_Id, SessId, orderid, secret_key, IPaddress, qty, producttype, ordertype, price, current_t, Token,
      Username, tsymbol, exchange, Reportid, StrategyType, Execution, TType;
};

// What became of a placement: the order stands, it was refused (nothing stands), or its answer
// was lost and the broker may hold it ("Unknown" record; settle it before sending anything else
// for that intent). Unlisted answers a settle only: the order book was read and does not list the
// order (yet: books lag the gateway), so it is still unknown.
enum class Outcome : int { Placed = 0, Refused = 1, Unknown = 2, Unlisted = 3 };

enum class OrderKind : int { BuyM, SellM, Buy, Sell, SlBuy, SlSell, SllBuy, SllSell };

// What became of a cancel: the broker cancelled it; it was filled (the cancel came too late);
// it was no longer open without a fill (cancelled or rejected before); it is still open (the
// cancel was refused); or nobody can tell yet. The order's open record is closed on Cancelled
// and Gone; on Filled the caller books the fill and closes it.
enum class CancelOutcome : int { Cancelled = 0, Filled = 1, Gone = 2, StillOpen = 3, Unknown = 4 };

// The order record ("Unknown") of a placement whose answer was lost, and the session to ask with.
// conclude: the book has been read without the order long enough; one more read without it
// settles it as never taken.
struct SettleArgs {
  core::Value User_Id, SessId, record_id, IPaddress;
  bool conclude = false;
};
// Settles read the order book at most this often per session, sharing one read in between.
inline constexpr std::chrono::seconds kBookReadGap{1};

// (status, reason) of one order in the broker's order book.
using StatusPair = std::pair<core::Value, core::Value>;

using OrderKindFn = bool (*)(const OrderKindArgs&);

struct EntryPoints {
  uint32_t abi_version;
  uint32_t size;  // sizeof(EntryPoints) as the adapter was built
  OrderKindFn BrokersellM, BrokerbuyM, Brokerbuy, Brokersell, Brokerslbuy, Brokerslsell, Brokersllbuy, Brokersllsell;
  StatusPair (*OrderStatus)(const core::Value& User_Id, const core::Value& SessId, const core::Value& orderid,
                            const core::Value& IPaddress);
  void (*BrokerCancel)(const CancelArgs&);
  bool (*modifyorder)(const ModifyArgs&);
  Outcome (*PlaceKind)(const OrderKindArgs&, OrderKind);
  Outcome (*SettleUnknown)(const SettleArgs&);
  CancelOutcome (*CancelOrder)(const CancelArgs&);
};

}  // namespace brokerage

extern "C" const brokerage::EntryPoints* brokerage_adapter_entry_points();
