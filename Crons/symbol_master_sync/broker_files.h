#pragma once
// The brokers' public instrument files: Upstox (gzip CSV) into Raroduviru_complete, Groww (CSV)
// into Groww_Token, and the ICICI Direct security-master archive into NFOICICI, CDSICICI and
// NSEICICI. Each collection is replaced whole (rows loaded into a collection of their own, then
// renamed over it), and only once its new rows are known good: a status other than 200, a body
// that does not decompress or parse, a refused column name or no data row leaves the old rows.
//
// Files: "complete.csv.gz", "complete.csv" and "instrument.csv" are kept in the working folder,
// each written under a temporary name and renamed in (a planted link is replaced, never
// followed). The archive and its three expected members go into a private temporary folder,
// removed at the end; no other member is ever written.
//
// Runs on the calling thread; messages go to `out`, the failure lines to `err`. Returns how many
// of the three sources failed; throws nothing but what the store throws outside a load.
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "core/csv/csv.h"
#include "core/mongo/mongo.h"

namespace symbol_master_sync {

inline constexpr const char* kUpstoxPath = "/market-quote/instruments/exchange/complete.csv.gz";
inline constexpr const char* kGrowwPath = "/instruments/instrument.csv";
inline constexpr const char* kIciciPath = "/NewSecurityMaster/SecurityMaster.zip";
inline constexpr const char* local_zip_file = "downloaded.zip";
inline constexpr const char* expected_files[] = {"FONSEScripMaster.txt", "CDNSEScripMaster.txt", "NSEScripMaster.txt"};

// Limits on what is taken from a download.
inline constexpr size_t kMaxDownloadBytes = size_t{512} << 20;
inline constexpr size_t kMaxUnpackedBytes = size_t{2} << 30;
inline constexpr size_t kMaxMemberBytes = size_t{512} << 20;

struct BrokerFiles {
  std::string upstox_host;  // "name[:port]"; https only
  std::string groww_host;
  std::string icici_host;
  std::string ca_file;  // PEM file of the authorities to trust; empty: the system store
  std::filesystem::path work_dir;
  std::chrono::seconds timeout{60};  // connecting, and each wait for more of a download
};

int load_broker_files(const core::mongo::Database& db, const BrokerFiles& files, std::ostream& out, std::ostream& err);

// ---- the steps inside, for tests ----

// The decompressed data of a gzip stream of one or more members; throws std::runtime_error on a
// stream that is no gzip, is damaged or cut short, or unpacks past `max_bytes`.
std::string gunzip(const std::string& data, size_t max_bytes = kMaxUnpackedBytes);
// An ICICI column name: blanks trimmed, then every leading and trailing double quote.
std::string cleaned_name(const std::string& name);
// Refuses a header (std::runtime_error) with a name that starts with "$" or holds a NUL, and a
// file whose text is not UTF-8.
void check_header(const core::csv::CsvFile& csv, const std::string& source);
// Writes data to dir/name through a fresh temporary file renamed over it.
void write_file_atomically(const std::filesystem::path& dir, const std::string& name, const std::string& data);

}  // namespace symbol_master_sync
