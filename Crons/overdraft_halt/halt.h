#pragma once
// The negative-wallet stop: for every user whose latest wallet transaction (the greatest
// `DateTime` text, ties to the greater `_id`, since one billing run gives all its debits one
// time) shows a `TotalTrasaction` below 0, every running script of seven families is stopped:
// its `DT_` key (the engines' script key; option and pattern scripts get the stop JSON, the rest
// the stop text), then `Trading` false on exactly the selected document.
//
// One thread. Prints the selected records as a table, each user's name before its stops, and
// for old scalping scripts a line before the key and the update's result after it. Transactions
// without a text `Username` are left out before grouping. A document that cannot form its key, a
// write the store refuses or a Redis error reply is logged on `err` with its script and skipped,
// and the next script goes on; a family whose selection the store refuses is logged, and the
// user's next family goes on. A lost connection ends the run with the driver's error.
#include <ostream>

#include "Crons/script_stops/script_stops.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace overdraft_halt {

inline constexpr const char* kProgram = "overdraft_halt";

// The families in the order each user's stops run.
inline constexpr script_stops::Family kFamilies[] = {
    script_stops::Family::Option,        script_stops::Family::OldScalping, script_stops::Family::Pattern,
    script_stops::Family::PatternOption, script_stops::Family::Marketwise,  script_stops::Family::PremiumRotation,
    script_stops::Family::NewScalping};

// The wallet query on walletmanagment: the selected records, without `_id`.
core::Array wallet_pipeline();

// One family stop of one user; returns the documents skipped.
int stop_family(const core::mongo::Database& db, core::redis::Pool& r, script_stops::Family f, const std::string& user,
                std::ostream& out, std::ostream& err);

// The whole run; returns the documents skipped and the users that failed (0: all stopped).
int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err);

}  // namespace overdraft_halt
