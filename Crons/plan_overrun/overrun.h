#pragma once
// The plan limit job. Its run is the latest plan end date refresh: for every user but "Admin" and
// "SuperAdmin", the latest readable `EndDate` of the user's plans with scripts is written as
// `SEDate` into the user's live (not deleted) scripts of four families whose contract has not
// expired, each family tested on its own expiry field (Golden scripts hold none and are refreshed
// without one). A date after today is given to no more scalping, pattern and option scripts than
// the plans ending on it have slots, counted as PlanExpiry counts them (the scripts holding it
// already first, then the others in family and store order); the scripts left over keep their
// `SEDate` and are named in one line. It writes no Redis key. It also holds the limit routine,
// which stops one surplus script of a user over the limit of the active plans; the run never
// calls it.
//
// One thread; dates are India days from core::clock::now(), compared as text. Progress lines go
// to `out`, exactly as the scheduler's log has them. A user whose query or update the store
// refuses is logged on `err` and skipped; a lost connection ends the run with the driver's
// exception.
#include <ostream>
#include <string>
#include <vector>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"

namespace plan_overrun {

inline constexpr const char* kProgram = "plan_overrun";

// The family table `collections`: a collection and the field whose value "Intraday" marks an
// intraday script. Its order is the order live scripts are collected in, and settles ties.
struct FamilyEntry {
  std::string name;
  std::string intraday_field;
};
const std::vector<FamilyEntry>& collections();

// The refresh over every user; returns the number of users skipped (0: all done).
int refresh(const core::mongo::Database& db, std::ostream& out, std::ostream& err);

// `check_and_discontinue_scripts(User)`: when the user's live scripts outnumber what the active
// plans allow (a plan without `NumberofScript` allows 0), stops exactly one: an intraday one
// before any other, the oldest `TaskTime` first (an unreadable one counts as now), ties in table
// and then store order. The stop sets `DT_<key>`, then `Trading` false by `_id`, then logs
// "Discontinue Script". Prints its lines on `out`. Throws script_stops::BadDocument when the
// chosen script lacks a key field (after its "🛑" line, before any write), core::py::ValueError
// for a slot count that is not a whole number, and store errors as they come.
void check_and_discontinue_scripts(const core::mongo::Database& db, core::redis::Pool& r, const std::string& User,
                                   std::ostream& out);

}  // namespace plan_overrun
