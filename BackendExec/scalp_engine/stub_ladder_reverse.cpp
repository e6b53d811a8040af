// Placeholders until this area is built; each throws so a missing piece is loud.
#include <stdexcept>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_engine {

void ContEntryWiseBuyReverseEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                                  double AskPrice) {
  throw std::logic_error("scalp_engine: ContEntryWiseBuyReverseEntry is not built yet");
}

void ContEntryWiseSellReverseEntry(const Db& db, Redis& r, Newscalpclass& ObjNS, double cprice, double BidPrice,
                                   double AskPrice) {
  throw std::logic_error("scalp_engine: ContEntryWiseSellReverseEntry is not built yet");
}

}  // namespace scalp_engine
