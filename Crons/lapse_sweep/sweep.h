#pragma once
// The contract-expiry stop: running pattern scripts ("Expiry Date") and new-scalping scripts
// (`ExpiryDate`) whose contract expiry day lies before today (India, "YYYY-MM-DD" as text) are
// stopped: a `DT_` key (which their engines act on), a "Discontinue Script" entry with
// `InitiatedBy` "ExpiryDate_<user>", and `Trading` false on exactly the selected document, in
// that order: no entry claims a stop whose key was not set.
//
// One thread. Prints each update's result and, once, the selected scalping scripts as a table.
// A document that cannot form its key, a write the store refuses or a Redis error reply is logged
// on `err` and skipped; the run goes on and reports how many it skipped. A lost connection ends
// the run with the driver's exception.
#include <ostream>
#include <string>
#include <vector>

#include "Crons/script_stops/script_stops.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace lapse_sweep {

inline constexpr const char* kProgram = "lapse_sweep";

// The whole run: the pattern pass, then the scalping pass. Returns the documents skipped.
int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err);

}  // namespace lapse_sweep
