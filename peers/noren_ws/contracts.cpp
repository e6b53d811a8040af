/*
 * Generates the contract-master CSV of each of five exchanges. contract_master_csv picks a row
 * builder by exchange name, and render turns the rows into text under the shared column header.
 * The NFO and BFO rows are derived from the index table, while the others are written out or
 * computed from constants. Neither clock nor randomness is involved, so tokens and texts are the
 * same on every call, and callers may rely on fixed tokens.
 */
#include "peers/noren_ws/contracts.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace peers::noren_ws {

// The order here is a contract with Row and with the cell list in render: a column added or moved
// must change in all three, or values land under the wrong heading.
const std::vector<std::string>& contract_columns() {
  static const std::vector<std::string> cols{
      "Exch",         "Exchange Segment", "Symbol",         "Token",       "Instrument Type", "Option Type",
      "Strike Price", "Instrument Name",  "Trading Symbol", "Expiry Date", "Lot Size",        "Tick Size"};
  return cols;
}

// derivative_rows gives future_token + 1 to the far future, so the next number must stay free:
// 35001 is the near NIFTY future and 35002 the far one. The program also uses level as the
// starting price of the near future, which keeps its price near the middle of the strike grid.
const std::vector<IndexContracts>& index_contracts() {
  static const std::vector<IndexContracts> idx{
      {"NIFTY", "NFO", "35001", "2027-01-28", 24000, 50, {"2027-01-07", "2027-01-28"}, false},
      {"BANKNIFTY", "NFO", "35011", "2027-01-27", 52000, 100, {"2027-01-27"}, false},
      {"FINNIFTY", "NFO", "35021", "2027-01-26", 23500, 50, {"2027-01-26"}, false},
      {"MIDCPNIFTY", "NFO", "35031", "2027-01-25", 12300, 25, {"2027-01-25"}, false},
      {"SENSEX", "BFO", "1120001", "2027-01-29", 80000, 100, {"2027-01-08", "2027-01-29"}, false},
      {"BANKEX", "BFO", "1120011", "2027-01-25", 58000, 100, {"2027-01-25"}, true},
  };
  return idx;
}

namespace {

// Filled by position in the brace lists below, so reordering the fields silently swaps cells, all
// of them being strings.
struct Row {
  std::string exch, segment, symbol, token, itype, otype, strike, iname, tsym, expiry, lot, tick;
};

// Quotes a cell only if it holds a comma, a quote or a line feed, and doubles inner quotes: a"b
// becomes "a""b".
std::string csv_cell(const std::string& s) {
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string render(const std::vector<Row>& rows) {
  std::ostringstream out;
  const auto& cols = contract_columns();
  for (size_t i = 0; i < cols.size(); i++) out << (i ? "," : "") << cols[i];
  out << "\n";
  for (const auto& r : rows) {
    // Must hold exactly as many cells as the 12 in the loop below, in the order of
    // contract_columns.
    const std::string* cells[] = {&r.exch,   &r.segment, &r.symbol, &r.token,  &r.itype, &r.otype,
                                  &r.strike, &r.iname,   &r.tsym,   &r.expiry, &r.lot,   &r.tick};
    for (size_t i = 0; i < 12; i++) out << (i ? "," : "") << csv_cell(*cells[i]);
    out << "\n";
  }
  return out.str();
}

// 85.25 -> "85.25", 85 -> "85.0": the master's strike texts.
std::string strike_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  // Trailing zeros go, except one right after the point: 85.50 becomes 85.5, 85.00 becomes 85.0
  // and 85.25 stays.
  std::string t = buf;
  while (t.size() > 1 && t.back() == '0' && t[t.size() - 2] != '.') t.pop_back();
  return t;
}

std::string compact_date(const std::string& iso) {  // 2027-01-28 -> 28JAN27
  static const char* mon[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  // Relies on the fixed yyyy-mm-dd positions and a month from 01 to 12, as it indexes the table
  // directly: 01 gives mon[0], JAN.
  int m = std::stoi(iso.substr(5, 2));
  return iso.substr(8, 2) + mon[m - 1] + iso.substr(2, 2);
}

std::string far_month(const std::string& iso) {  // the same day a month later, for a far future
  int y = std::stoi(iso.substr(0, 4)), m = std::stoi(iso.substr(5, 2)) + 1;
  // December rolls into the next year: 2027-12-15 gives 2028-01-15.
  if (m > 12) {
    m = 1;
    y++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%s", y, m, iso.substr(8, 2).c_str());
  return buf;
}

// The last return serves BANKEX, and would also serve a newly added index that has no line of its
// own.
int lot_of(const std::string& sym) {
  if (sym == "NIFTY") return 75;
  if (sym == "BANKNIFTY") return 35;
  if (sym == "FINNIFTY") return 65;
  if (sym == "MIDCPNIFTY") return 140;
  if (sym == "SENSEX") return 20;
  return 30;
}

// Emits, for each index of the exchange, the far future, the near future and then 122 option rows
// per expiry (61 strikes, a call and a put each). An exchange that no index names gives no rows.
std::vector<Row> derivative_rows(const std::string& exchange) {
  std::vector<Row> rows;
  // One counter runs over all indexes and expiries in table order: the first NIFTY expiry takes
  // 40000 to 40121 and the second starts at 40122. Inserting an index or expiry therefore shifts
  // the tokens after it. Both starting points lie above the future tokens in the table, so the two
  // ranges don't meet.
  long option_token = exchange == "NFO" ? 40000 : 1130000;
  for (const auto& ix : index_contracts()) {
    if (ix.exchange != exchange) continue;
    std::string seg = exchange == "NFO" ? "nse_fo" : "bse_fo";
    std::string lot = std::to_string(lot_of(ix.symbol));
    std::string fut_type = ix.blank_future_type ? "" : "XX";
    // The far future first, so the nearest one is found by the expiry order, not by file order.
    std::string far = far_month(ix.future_expiry);
    rows.push_back({exchange, seg, ix.symbol, std::to_string(std::stol(ix.future_token) + 1), "FUTIDX", fut_type, "-1",
                    ix.symbol + " " + compact_date(far) + " FUT", ix.symbol + compact_date(far) + "F", far, lot,
                    "0.05"});
    rows.push_back({exchange, seg, ix.symbol, ix.future_token, "FUTIDX", fut_type, "-1",
                    ix.symbol + " " + compact_date(ix.future_expiry) + " FUT",
                    ix.symbol + compact_date(ix.future_expiry) + "F", ix.future_expiry, lot, "0.05"});
    for (const auto& exp : ix.option_expiries) {
      // The cast drops any fraction, so the table's levels should be whole numbers.
      int centre = static_cast<int>(ix.level);
      for (int i = -30; i <= 30; i++) {
        // For NIFTY, 24000 with a step of 50 gives strikes from 22500 to 25500.
        int strike = centre + i * ix.strike_step;
        for (const char* ot : {"CE", "PE"}) {
          std::string s = std::to_string(strike);
          // The trading symbol takes only the first letter of the option type, as in
          // NIFTY07JAN27C22500, while the instrument name spells it out: NIFTY 07JAN27 22500 CE.
          rows.push_back({exchange, seg, ix.symbol, std::to_string(option_token++), "OPTIDX", ot, s + ".0",
                          ix.symbol + " " + compact_date(exp) + " " + s + " " + ot,
                          ix.symbol + compact_date(exp) + ot[0] + s, exp, lot, "0.05"});
        }
      }
    }
  }
  return rows;
}

// Index and equity rows leave option type, strike and expiry blank, so a reader must accept empty
// cells there.
std::vector<Row> nse_rows() {
  return {
      {"NSE", "nse_cm", "NIFTY 50", "26000", "INDEX", "", "", "NIFTY 50", "NIFTY 50", "", "1", "0.05"},
      {"NSE", "nse_cm", "NIFTY BANK", "26009", "INDEX", "", "", "NIFTY BANK", "NIFTY BANK", "", "1", "0.05"},
      {"NSE", "nse_cm", "RELIANCE", "2885", "EQ", "", "", "RELIANCE INDUSTRIES LTD", "RELIANCE-EQ", "", "1", "0.1"},
      {"NSE", "nse_cm", "INFY", "1594", "EQ", "", "", "INFOSYS LIMITED", "INFY-EQ", "", "1", "0.1"},
      {"NSE", "nse_cm", "SBIN", "3045", "EQ", "", "", "STATE BANK OF INDIA", "SBIN-EQ", "", "1", "0.05"},
  };
}

// The April GOLD future stands before the February one, whose token is the shared constant, so
// taking the first GOLD row would give the wrong contract for the nearest.
std::vector<Row> mcx_rows() {
  return {
      {"MCX", "mcx_fo", "GOLD", "440002", "FUTCOM", "XX", "0", "GOLD 05APR27 FUT", "GOLD05APR27F", "2027-04-05", "1",
       "1"},
      {"MCX", "mcx_fo", "GOLD", kGoldFutureToken, "FUTCOM", "XX", "0", "GOLD 05FEB27 FUT", "GOLD05FEB27F", "2027-02-05",
       "1", "1"},
      {"MCX", "mcx_fo", "GOLD", "440101", "OPTFUT", "CE", "78000.0", "GOLD 26JAN27 78000 CE", "GOLD26JAN27C78000",
       "2027-01-26", "1", "0.5"},
      {"MCX", "mcx_fo", "SILVER", kSilverFutureToken, "FUTCOM", "XX", "0", "SILVER 05MAR27 FUT", "SILVER05MAR27F",
       "2027-03-05", "30", "1"},
  };
}

// USDINR futures (near and far month) and call/put options on a 0.25 grid around 85.
std::vector<Row> cds_rows() {
  std::vector<Row> rows{
      {"CDS", "cde_fo", "USDINR", kUsdInrFutureToken, "FUTCUR", "XX", "-1", "USDINR 27JAN27 FUT", "USDINR27JAN27F",
       "2027-01-27", "1000", "0.0025"},
      {"CDS", "cde_fo", "USDINR", "1012", "FUTCUR", "XX", "-1", "USDINR 24FEB27 FUT", "USDINR24FEB27F", "2027-02-24",
       "1000", "0.0025"},
  };
  // Nine strikes for each type: calls take 1101 to 1109, puts 1110 to 1118.
  int token = 1101;
  for (const char* ot : {"CE", "PE"}) {
    for (int i = -4; i <= 4; i++) {
      // Quarters are exact in binary, so the grid from 84.0 to 86.0 gathers no rounding error
      // before it becomes text.
      std::string strike = strike_text(85.0 + i * 0.25);
      rows.push_back({"CDS", "cde_fo", "USDINR", std::to_string(token++), "OPTCUR", ot, strike,
                      "USDINR 22JAN27 " + strike + " " + ot, "USDINR22JAN27" + std::string(1, ot[0]) + strike,
                      "2027-01-22", "1000", "0.0025"});
    }
  }
  return rows;
}

}  // namespace

// The exchange is checked here because derivative_rows treats any name but NFO as BFO when it
// picks segment and tokens.
std::string contract_master_csv(const std::string& exchange) {
  if (exchange == "NFO" || exchange == "BFO") return render(derivative_rows(exchange));
  if (exchange == "NSE") return render(nse_rows());
  if (exchange == "MCX") return render(mcx_rows());
  if (exchange == "CDS") return render(cds_rows());
  throw std::invalid_argument("no contract master for that exchange");
}

// dir must exist already, since opening a file doesn't create directories. Files of the same names
// are overwritten, and those written before a failure stay.
void write_contract_masters(const std::filesystem::path& dir) {
  for (const char* ex : {"NFO", "NSE", "BFO", "MCX", "CDS"}) {
    std::ofstream f(dir / (std::string(ex) + ".csv"), std::ios::binary | std::ios::trunc);
    f << contract_master_csv(ex);
    // Also catches a failed open, because writing to a stream that didn't open leaves it failed.
    if (!f) throw std::runtime_error("cannot write a contract master file");
  }
}

}  // namespace peers::noren_ws
