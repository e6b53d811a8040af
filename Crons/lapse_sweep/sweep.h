#pragma once
// The contract-expiry stop: running pattern scripts ("Expiry Date") and new-scalping scripts
// (`ExpiryDate`) whose contract expiry day lies before today (India, "YYYY-MM-DD" as text) are
// stopped: a `DT_` key (which their engines act on), a "Discontinue Script" entry with
// `InitiatedBy` "ExpiryDate_<user>", and `Trading` false on exactly the selected document. A
// pattern script gets its key first, a scalping script its entry first.
//
// One thread. Prints each update's result and, once, the selected scalping scripts as a table.
// A document that cannot form its key, or a write the store refuses, is logged on `err` and
// skipped; the run goes on and reports how many it skipped. A lost connection ends the run with
// the driver's exception.
#include <ostream>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace lapse_sweep {

inline constexpr const char* kProgram = "lapse_sweep";

// The whole run: the pattern pass, then the scalping pass. Returns the documents skipped.
int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err);

// The store's acknowledgement as the scheduler's log shows it:
// UpdateResult({'n': 1, 'nModified': 1, 'ok': 1.0, 'updatedExisting': True}, acknowledged=True)
std::string update_result_text(const core::mongo::UpdateResult& r);

// The rows as a table: a header of every field name in the order first met (`_id` left out),
// then one line per row led by its number from 0; columns right-aligned, two blanks apart, a
// missing field shown as NaN. No rows: "Empty DataFrame", "Columns: []", "Index: []".
std::string table_text(const std::vector<core::Document>& rows);

}  // namespace lapse_sweep
