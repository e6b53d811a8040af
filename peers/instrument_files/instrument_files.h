#pragma once
// Stand-in of the brokers' public instrument-file hosts, for tests and benchmarks: one HTTPS
// server (a test certificate) on a loopback address serving the seven file paths below, each
// with a chosen status and body, a delay before the answer (to reorder the completions of
// parallel downloads), a number of 503 answers before the real one, or a redirect. Generators
// make files of chosen sizes in the shapes the files have; nothing is copied from a real file.
// Any other path is answered 404.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/stand_in/listening.h"

namespace peers::instrument_files {

inline constexpr const char* kUpstoxPath = "/market-quote/instruments/exchange/complete.csv.gz";
inline constexpr const char* kGrowwPath = "/instruments/instrument.csv";
inline constexpr const char* kIciciPath = "/NewSecurityMaster/SecurityMaster.zip";
struct FyersFile {
  const char* source;
  const char* path;
};
inline constexpr FyersFile kFyersFiles[] = {
    {"NSE_Currency_Derivatives", "/sym_details/NSE_CD_sym_master.json"},
    {"NSE_Equity_Derivatives", "/sym_details/NSE_FO_sym_master.json"},
    {"BSE_Equity_Derivatives", "/sym_details/BSE_FO_sym_master.json"},
    {"MCX_Commodity", "/sym_details/MCX_COM_sym_master.json"},
};

struct Answer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering
  int unavailable_first = 0;           // this many requests are answered 503 first
  std::string redirect_to{};           // non-empty: a 302 to this path of the same server
};

class Server {
 public:
  using Options = stand_in::Listening;
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  std::string base_url() const;  // https://<address>:<port>

  void set(const std::string& path, Answer answer);
  // Requests that reached a path so far.
  int hits(const std::string& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// ---- generated files ----

// Upstox-shaped CSV (instrument_key, exchange_token, tradingsymbol, ...) of `rows` data rows.
std::string upstox_csv(size_t rows);
// Groww-shaped CSV of `rows` data rows.
std::string groww_csv(size_t rows);
// gzip of data; `members` > 1 splits it into that many concatenated gzip members.
std::string gzip(const std::string& data, int members = 1);
// An ICICI security-master text of `rows` rows, headers written as `"Token", "ShortName", ...`
// (a blank before each quoted name but the first); `tag` goes into every row's names.
std::string icici_master(size_t rows, const std::string& tag);
// A zip archive holding the given members (name to content), names taken as they stand.
std::string zip(const std::map<std::string, std::string>& members);
// The three ICICI members with the given row counts.
std::string icici_zip(size_t fonse_rows, size_t cdnse_rows, size_t nse_rows);
// A Fyers master: a JSON object of `n` symbols named "<prefix>:<i>" with details objects; with
// `with_opt_type` false the details lack "optType".
std::string fyers_master(const std::string& prefix, size_t n, bool with_opt_type = true);

}  // namespace peers::instrument_files
