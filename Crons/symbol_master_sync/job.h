#pragma once
// The symbol-master job from start to exit: drop the live tick database, reload the brokers'
// instrument files, then run the Fyers synchronisation. Runs on the calling thread (the Fyers
// downloads on their own). A source that fails is reported and the others go on; run() then
// returns 1. Errors that end the run (the store unreachable at the drop, the Fyers indexes
// refused) are thrown, after the Fyers entry point has logged them.
#include <ostream>

#include "Crons/symbol_master_sync/broker_files.h"
#include "Crons/symbol_master_sync/fyers_sync.h"
#include "core/mongo/mongo.h"

namespace symbol_master_sync {

struct Settings {
  BrokerFiles files;
  FyersOptions fyers;
};

// From the environment (after .env): UPSTOX_FILES_HOST, GROWW_FILES_HOST, ICICI_FILES_HOST,
// FYERS_FILES_HOST ("name[:port]", fetched over https) and INSTRUMENT_FILES_CA_FILE; the
// working folder is the current one.
Settings settings_from_env();

// The live tick database that run() drops, named by MONGO_DB_LIVE. Throws std::runtime_error,
// before anything is dropped, when the setting is unset or empty or names the trade or pattern
// database (MONGO_DB_TRADE, MONGO_DB_PATTERN): a slip in the settings must not erase them.
core::mongo::Database live_database();

// db: the trade database; live: the configured live database (MONGO_DB_LIVE), which is dropped.
// Messages to out, failure lines and the log to err. Returns 0 when everything loaded, else 1.
int run(const core::mongo::Database& db, const core::mongo::Database& live, const Settings& settings, std::ostream& out,
        std::ostream& err);

}  // namespace symbol_master_sync
