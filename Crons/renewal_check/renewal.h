#pragma once
// The lapsed-account sweep: every user but "Admin" and "SuperAdmin" whose `RenewalEndDate` lies
// before today (India days, "YYYY-MM-DD") gets `AccountStatus` "Inactive" in its profile and in
// every plan document, and one "Account Inactive" entry in ClientPanelLog, on every run while
// the date stays past. Nothing sets an account back to "Active"; no script or key is touched.
//
// One thread. Prints one or two lines per user with a renewal date. A profile whose user name is
// not text, or whose `RenewalEndDate` does not read as a date, or a write the store refuses, is
// logged on `err` and skipped; the run goes on and reports how many it skipped. A lost connection
// ends the run with the driver's exception.
#include <ostream>

#include "core/mongo/mongo.h"

namespace renewal_check {

inline constexpr const char* kProgram = "renewal_check";

// The whole run; returns the number of profiles skipped (0: all done).
int run(const core::mongo::Database& db, std::ostream& out, std::ostream& err);

}  // namespace renewal_check
