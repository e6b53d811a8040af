#pragma once
// The typed contract table both feeds read from a contract-master file: one row per contract with
// the columns the feeds select on, typed, in "Expiry Date" order.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DataFeed/noren_broker/masters.h"

namespace noren_broker {

// One row of a contract table, typed as the tables need it.
struct ContractRow {
  std::string symbol;
  std::string option_type;  // as in the file; cleaned: trimmed, a missing cell is ""
  bool option_type_missing = false;
  std::string instrument_type;
  std::string expiry;            // "YYYY-MM-DD"
  std::optional<int64_t> token;  // none for a blank cell or one that is not a whole number
  std::optional<double> strike;
  std::string strike_text;  // the cell as the file holds it ("" when missing)
  std::string token_text;   // likewise
};
using ContractTable = std::vector<ContractRow>;

// The typed table of a file, sorted by "Expiry Date" as text (stable: equal dates keep the file's
// order). clean_option_type trims the "Option Type" cells. Throws std::runtime_error when the file
// lacks "Symbol", "Option Type", "Expiry Date" or "Token".
ContractTable make_table(const CsvFile& csv, bool clean_option_type);

}  // namespace noren_broker
