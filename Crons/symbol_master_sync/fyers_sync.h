#pragma once
// FyersSymbolMasterSync keeps Fyers_Symbol_Master in the trade database in step with the four
// public Fyers symbol-master files: one document per symbol, upserted by "symbol".
//
// Threads: the constructor and every operation run on the calling (main) thread, which alone
// writes to the store. sync() starts MAX_WORKERS named download threads ("fyers-fetch-<n>")
// and takes their files in the order they finish; they only download and parse, and log.
//
// Failures: the constructor throws what the index requests throw (after "❌ Error creating
// indexes: ..."). A source that cannot be downloaded or parsed is logged and skipped; a symbol
// whose details are no JSON object is logged and skipped; a batch the store refuses is logged
// and counted. The run then goes on, and the result says how much failed. Store errors outside
// the batch writes (get_stats, cleanup_old_sources) are thrown.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Crons/symbol_master_sync/sync_log.h"
#include "core/mongo/mongo.h"

namespace symbol_master_sync {

inline constexpr const char* COLLECTION_NAME = "Fyers_Symbol_Master";
inline constexpr size_t BULK_BATCH_SIZE = 5000;
inline constexpr int REQUEST_TIMEOUT = 30;  // seconds, per Fyers file
inline constexpr int MAX_WORKERS = 4;
// Largest master file taken.
inline constexpr size_t kMaxMasterBytes = size_t{512} << 20;

// Where the downloads go and how they retry.
struct FyersOptions {
  std::string host;                         // "name[:port]" of the public symbol-master host; https only
  std::string ca_file;                      // PEM file of the authorities to trust; empty: the system store
  int retries = 3;                          // on a failed connection or read, and on 429/500/502/503/504
  std::chrono::milliseconds backoff{1000};  // the first wait; it doubles after each retry
};

// What sync() returns: the keys of "stats" in order, and what failed.
struct SyncStats {
  int64_t inserted = 0;
  int64_t modified = 0;
  int64_t total_processed = 0;
  int64_t total_changed = 0;
  double duration_seconds = 0;  // rounded to 2 places
  int failed_sources = 0;
  int failed_batches = 0;
  int64_t skipped_symbols = 0;
  bool ok() const { return failed_sources == 0 && failed_batches == 0 && skipped_symbols == 0; }
};

struct CollectionStats {
  int64_t total_symbols = 0;
  std::vector<std::pair<std::string, int64_t>> by_source;  // descending count
};

class FyersSymbolMasterSync {
 public:
  struct Url {
    const char* source;
    const char* path;
  };
  // The sources in the order their downloads are started.
  static constexpr std::array<Url, 4> URLS{{
      {"NSE_Currency_Derivatives", "/sym_details/NSE_CD_sym_master.json"},
      {"NSE_Equity_Derivatives", "/sym_details/NSE_FO_sym_master.json"},
      {"BSE_Equity_Derivatives", "/sym_details/BSE_FO_sym_master.json"},
      {"MCX_Commodity", "/sym_details/MCX_COM_sym_master.json"},
  }};

  // Binds to db.<collection_name> and makes sure the six indexes exist.
  FyersSymbolMasterSync(const core::mongo::Database& db, SyncLog& log, FyersOptions options,
                        const std::string& collection_name = COLLECTION_NAME);

  SyncStats sync();
  // The number of symbols per source (one aggregation and one count), logged.
  CollectionStats get_stats();
  // Deletes the symbols no run has refreshed for `days` days; returns how many.
  int64_t cleanup_old_sources(int days = 7);

  // One download: the parsed file, or nullopt after its error line. Safe on several threads.
  std::optional<nlohmann::ordered_json> _fetch_source_data(const std::string& source, const std::string& url);
  // The 17-field symbol document; throws std::invalid_argument when details is no object.
  static core::Document _prepare_document(const std::string& symbol, const nlohmann::ordered_json& details,
                                          const std::string& source);
  // Writes the batch (unordered); (inserted, modified), or nullopt after "❌ Bulk write error".
  std::optional<std::pair<int64_t, int64_t>> _process_bulk_batch(core::mongo::Bulk& bulk_ops);

 private:
  void _ensure_indexes();
  std::string url_of(const char* path) const;

  core::mongo::Collection collection_;
  SyncLog& log_;
  FyersOptions options_;
};

// A JSON value as a stored value: integers as int64 (unsigned ones past its range as double),
// others as they are, objects in member order.
core::Value json_value(const nlohmann::ordered_json& j);

// Makes the synchroniser on db's Fyers_Symbol_Master, runs one sync and logs the statistics.
// Errors are logged as "❌ Fatal error: ..." and thrown on.
SyncStats main(const core::mongo::Database& db, SyncLog& log, const FyersOptions& options);
// main(), with a failure also logged as critical ("Sync failed: ...") and thrown on. Not called
// by the job.
SyncStats scheduled_sync(const core::mongo::Database& db, SyncLog& log, const FyersOptions& options);

}  // namespace symbol_master_sync
