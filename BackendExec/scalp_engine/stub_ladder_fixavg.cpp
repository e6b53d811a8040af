// Placeholders until this area is built; each throws so a missing piece is loud.
#include <stdexcept>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_engine {

void ContFixAvgBuyEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice) {
  throw std::logic_error("scalp_engine: ContFixAvgBuyEntry is not built yet");
}

void ContFixAvgSellEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice, double AskPrice) {
  throw std::logic_error("scalp_engine: ContFixAvgSellEntry is not built yet");
}

}  // namespace scalp_engine
