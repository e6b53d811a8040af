#pragma once
// The broker adapter's entry points as the order router reaches them: the adapter exports one
// C-linkage function that returns this table, so the router needs a single dlsym. The table
// carries C++ types (core::Value) and is meant for libraries built by the same compiler from
// this tree; abi_version and size guard against a stale adapter file.
#include <cstdint>
#include <utility>

#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace brokerage {

inline constexpr uint32_t kAbiVersion = 1;
inline constexpr const char* kEntryPointsSymbol = "brokerage_adapter_entry_points";

// The nineteen values of an order-kind entry point, in their positional order.
struct OrderKindArgs {
  core::Value User_Id, SessId, Exchange, Token, CPrice, Quantity, Sym, pCode, Username, current_t,
      ScalpType, Targettype, Secret_key, GroupN, producttype, Execution, Reportid, retrytrade,
      IPaddress;
};

// The thirteen values of a cancel.
struct CancelArgs {
  core::Value User_Id, SessId, nord_no, current_t, Secret_key, uniqe_id, Exchange, TSymbol, Token,
      IPaddress, Reportid, StrategyType, Execution;
};

// The nineteen values of a modify; db is the trade database the caller works on.
struct ModifyArgs {
  const core::mongo::Database* db = nullptr;
  core::Value User_Id, SessId, orderid, secret_key, IPaddress, qty, producttype, ordertype, price,
      current_t, Token, Username, tsymbol, exchange, Reportid, StrategyType, Execution, TType;
};

// (status, reason) of one order in the broker's order book.
using StatusPair = std::pair<core::Value, core::Value>;

using OrderKindFn = bool (*)(const OrderKindArgs&);

struct EntryPoints {
  uint32_t abi_version;
  uint32_t size;  // sizeof(EntryPoints) as the adapter was built
  OrderKindFn BrokersellM, BrokerbuyM, Brokerbuy, Brokersell, Brokerslbuy, Brokerslsell,
      Brokersllbuy, Brokersllsell;
  StatusPair (*OrderStatus)(const core::Value& User_Id, const core::Value& SessId,
                            const core::Value& orderid, const core::Value& IPaddress);
  void (*BrokerCancel)(const CancelArgs&);
  bool (*modifyorder)(const ModifyArgs&);
};

}  // namespace brokerage

extern "C" const brokerage::EntryPoints* brokerage_adapter_entry_points();
