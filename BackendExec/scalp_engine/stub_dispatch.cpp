// Placeholders until this area is built; each throws so a missing piece is loud.
#include <stdexcept>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_engine {

// Each call here ends in a std::logic_error before any argument is read, so the record, the
// database and Redis stay as they were. The caller gets neither true nor false, and the text names
// the function that was reached.
bool opentotrade(const Db& db, Newscalpclass& ObjNS, Redis& r) {
  throw std::logic_error("scalp_engine: opentotrade is not built yet");
}

void TradeExecution(const Db& db, Redis& r, Newscalpclass& ObjNS, double CPrice, double BidPrice,
                    double AskPrice, const Collection& CPriceColl) {
  throw std::logic_error("scalp_engine: TradeExecution is not built yet");
}

// A plain return from this void function would look like a finished exit; the exception is what
// tells the caller that no position was closed.
void ExitAllPosition(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice) {
  throw std::logic_error("scalp_engine: ExitAllPosition is not built yet");
}

void LiveTradeoffExitAllPosition(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice) {
  throw std::logic_error("scalp_engine: LiveTradeoffExitAllPosition is not built yet");
}

// LEntry is read-only here, while ObjNS is open to change.
void HoldExitFun(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, const core::Document& LEntry) {
  throw std::logic_error("scalp_engine: HoldExitFun is not built yet");
}

void updatetokenExp(const Db& db, Redis& r, Newscalpclass& ObjNS) {
  throw std::logic_error("scalp_engine: updatetokenExp is not built yet");
}

void RoleOverAddNewEntry(const Db& db, Newscalpclass& ObjNS) {
  throw std::logic_error("scalp_engine: RoleOverAddNewEntry is not built yet");
}
}  // namespace scalp_engine
