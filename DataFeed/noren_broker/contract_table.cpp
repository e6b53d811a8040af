/*
 * Turns the text cells of a parsed contract file into typed rows. Columns are found by header
 * name, so their order in the file is free, and each row is then converted cell by cell and the
 * result sorted by expiry. A bad number does not stop the load: the typed field stays empty while
 * the cell's text is kept beside it.
 */
#include "DataFeed/noren_broker/contract_table.h"

#include <algorithm>
#include <stdexcept>

#include "core/py/py.h"

namespace noren_broker {

namespace {

std::string strip(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(a, b - a + 1);
}

// Tries a whole number first, then a float without a fraction: where to_int refuses "26000.0", the
// float equals its truncated value and gives 26000, while "26000.5" gives none.
std::optional<int64_t> int_cell(const std::optional<std::string>& c) {
  if (!c || strip(*c).empty()) return std::nullopt;
  try {
    return core::py::to_int(*c);
  } catch (const std::exception&) {
    try {
      double d = core::py::to_float(*c);
      if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::optional<double> double_cell(const std::optional<std::string>& c) {
  if (!c || strip(*c).empty()) return std::nullopt;
  try {
    return core::py::to_float(*c);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

ContractTable make_table(const CsvFile& csv, bool clean_option_type) {
  // Returns the first column whose name matches exactly, or -1 when there is none.
  auto col = [&](const char* name) -> int {
    for (size_t i = 0; i < csv.header.size(); i++)
      if (csv.header[i] == name) return static_cast<int>(i);
    return -1;
  };
  int symbol = col("Symbol"), otype = col("Option Type"), itype = col("Instrument Type"), expiry = col("Expiry Date"),
      token = col("Token"), strike = col("Strike Price");
  // "Instrument Type" and "Strike Price" are not demanded: their index stays -1, which cell turns
  // into a missing value.
  if (symbol < 0 || otype < 0 || expiry < 0 || token < 0)
    throw std::runtime_error("contract master lacks a needed column");
  auto cell = [](const std::vector<std::optional<std::string>>& row, int i) -> std::optional<std::string> {
    if (i < 0) return std::nullopt;
    // Relies on each row having at least as many cells as the header.
    return row[static_cast<size_t>(i)];
  };
  ContractTable t;
  t.reserve(csv.rows.size());
  for (const auto& row : csv.rows) {
    ContractRow r;
    r.symbol = cell(row, symbol).value_or("");
    auto ot = cell(row, otype);
    // Judged before trimming, so a cell of blanks becomes "" when cleaned but is not marked
    // missing.
    r.option_type_missing = !ot || ot->empty();
    r.option_type = ot.value_or("");
    if (clean_option_type) r.option_type = strip(r.option_type);
    r.instrument_type = cell(row, itype).value_or("");
    r.expiry = cell(row, expiry).value_or("");
    r.token = int_cell(cell(row, token));
    r.strike = double_cell(cell(row, strike));
    r.strike_text = cell(row, strike).value_or("");
    r.token_text = cell(row, token).value_or("");
    t.push_back(std::move(r));
  }
  // Comparing text gives date order because the year comes first: "2026-12-28" sorts before
  // "2027-01-25", and rows without an expiry come first.
  std::stable_sort(t.begin(), t.end(), [](const ContractRow& a, const ContractRow& b) { return a.expiry < b.expiry; });
  return t;
}

}  // namespace noren_broker
