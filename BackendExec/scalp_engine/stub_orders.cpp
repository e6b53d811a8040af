// Placeholders until this area is built; each throws so a missing piece is loud.
#include <stdexcept>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_engine {

// Builds the OrderArgs that the order functions below take, so a caller needs it first; while it
// throws, none of them is reached through it. The ladder tests pass "Buy" or "Sell" as kind and a
// tag such as "Target" as execution.
OrderArgs order_args(const Newscalpclass& ObjNS, const BrokerSession& s, double price, int64_t quantity,
                     std::string kind, std::string current_t, std::string execution) {
  throw std::logic_error("scalp_engine: order_args is not built yet");
}

// The bool result is never produced: the exception leaves before any order could be recorded, so a
// caller cannot mistake this for a refused order.
bool BuyMOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: BuyMOrder is not built yet");
}

bool SellMOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: SellMOrder is not built yet");
}

bool SLLBuyOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: SLLBuyOrder is not built yet");
}

bool SLLSellOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: SLLSellOrder is not built yet");
}

// Shares its exact signature with BuyLOrder, because the ladder tests pick one of the two through
// a single function pointer; changing only one signature breaks that choice.
bool SellLOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: SellLOrder is not built yet");
}

bool BuyLOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: BuyLOrder is not built yet");
}

bool SlsellOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: SlsellOrder is not built yet");
}

bool SlbuyOrder(const Db& db, Redis& r, Newscalpclass& ObjNS, const OrderArgs& a) {
  throw std::logic_error("scalp_engine: SlbuyOrder is not built yet");
}

bool OrderStatus(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution) {
  throw std::logic_error("scalp_engine: OrderStatus is not built yet");
}

// Returns nothing, so only the exception shows that no cancel was sent.
void CancelTrade(const Db& db, Redis& r, Newscalpclass& ObjNS, const std::string& Execution) {
  throw std::logic_error("scalp_engine: CancelTrade is not built yet");
}

}  // namespace scalp_engine
