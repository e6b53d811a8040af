#pragma once
// The broker's contract masters as the stand-ins serve them: NFO.csv, NSE.csv, BFO.csv and
// MCX.csv and CDS.csv, generated deterministically (same files on every call). The NFO and BFO
// masters hold the index futures (a near and a far month) and call/put rows on a strike grid
// around a fixed level for every listed expiry; MCX holds GOLD and SILVER futures; CDS USDINR
// futures and options.
#include <filesystem>
#include <string>
#include <vector>

namespace peers::noren_ws {

// Column names of every file, in order.
const std::vector<std::string>& contract_columns();

struct IndexContracts {
  std::string symbol;        // "NIFTY" ...
  std::string exchange;      // "NFO" or "BFO"
  std::string future_token;  // the nearest future
  std::string future_expiry;
  double level;  // the level the strike grid is centred on
  int strike_step;
  std::vector<std::string> option_expiries;
  bool blank_future_type;  // the future's "Option Type" cell is blank instead of "XX"
};
const std::vector<IndexContracts>& index_contracts();
inline constexpr const char* kGoldFutureToken = "440001";
inline constexpr const char* kSilverFutureToken = "440011";
inline constexpr const char* kUsdInrFutureToken = "1011";

// The text of one exchange's file ("NFO", "NSE", "BFO", "MCX", "CDS"); throws
// std::invalid_argument for another name.
std::string contract_master_csv(const std::string& exchange);
// Writes the five files into dir.
void write_contract_masters(const std::filesystem::path& dir);

}  // namespace peers::noren_ws
