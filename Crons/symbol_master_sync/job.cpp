/*
 * Turns the environment into settings, then drops the live tick database, loads the broker files
 * and runs the Fyers sync, in that order. The drop comes first, so live_database() has to accept
 * the name before run() is called. Broker failures and Fyers statistics meet only in the exit
 * code.
 */
#include "Crons/symbol_master_sync/job.h"

#include <filesystem>
#include <stdexcept>

#include "utils/store_links.h"

namespace symbol_master_sync {

Settings settings_from_env() {
  Settings s;
  s.files.upstox_host = store_links::setting("UPSTOX_FILES_HOST", "assets.upstox.com");
  s.files.groww_host = store_links::setting("GROWW_FILES_HOST", "growwapi-assets.groww.in");
  s.files.icici_host = store_links::setting("ICICI_FILES_HOST", "directlink.icicidirect.com");
  s.files.ca_file = store_links::setting("INSTRUMENT_FILES_CA_FILE", "");
  s.files.work_dir = std::filesystem::current_path();
  s.fyers.host = store_links::setting("FYERS_FILES_HOST", "public.fyers.in");
  s.fyers.ca_file = s.files.ca_file;
  return s;
}

core::mongo::Database live_database() {
  const std::string live = store_links::setting("MONGO_DB_LIVE", "");
  if (live.empty())
    throw std::runtime_error("MONGO_DB_LIVE is not set: set it to the live tick database; nothing dropped");
  // An unset name reads as empty here and cannot match, because live is known to be non-empty by
  // now.
  for (const char* other : {"MONGO_DB_TRADE", "MONGO_DB_PATTERN"})
    if (live == store_links::setting(other, ""))
      throw std::runtime_error(std::string("MONGO_DB_LIVE names the database of ") + other + "; nothing dropped");
  return store_links::Get_Mongo_Conn_Live();
}

int run(const core::mongo::Database& db, const core::mongo::Database& live, const Settings& settings, std::ostream& out,
        std::ostream& err) {
  // The live tick database the feeds fill, by its configured name.
  live.client().drop_database(live.name());
  out << "\xE2\x9C\x85 LiveD database deleted successfully" << std::endl;

  // The failure count is kept rather than acted on at once, so one bad broker file does not cost
  // the Fyers sync its run.
  const int failed_files = load_broker_files(db, settings.files, out, err);

  SyncLog log(err);
  SyncStats stats = main(db, log, settings.fyers);
  return failed_files == 0 && stats.ok() ? 0 : 1;
}

}  // namespace symbol_master_sync
