// Placeholders until this area is built; each throws so a missing piece is loud.
#include <stdexcept>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_engine {

EntryResult ENTrade(Newscalpclass& ObjNS, double cprice1, double BidPrice, double AskPrice, double LotSize,
                    int64_t tpcal) {
  throw std::logic_error("scalp_engine: ENTrade is not built yet");
}

void FirstSingleEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                      double AskPrice) {
  throw std::logic_error("scalp_engine: FirstSingleEntry is not built yet");
}

void ContMultiTargetEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                          double AskPrice) {
  throw std::logic_error("scalp_engine: ContMultiTargetEntry is not built yet");
}

}  // namespace scalp_engine
