// Generated instrument files: made-up instruments in the files' shapes.
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "peers/instrument_files/instrument_files.h"

namespace peers::instrument_files {

// Each row has twelve cells in header order, with strike and option_type left blank. The name is
// quoted because it holds a comma: row 0 carries "UPX, 0 LTD", so a reader that splits on bare
// commas gets one cell too many. Zero rows give the header alone.
std::string upstox_csv(size_t rows) {
  std::string out =
      "instrument_key,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,option_type,exchange\n";
  for (size_t i = 0; i < rows; i++) {
    std::string n = std::to_string(i);
    out += "NSE_FO|" + n + "," + n + ",UPX" + n + "FUT,\"UPX, " + n + " LTD\",0.0,2027-01-28,," +
           "0.05,50,FUTIDX,,NSE_FO\n";
  }
  return out;
}

std::string groww_csv(size_t rows) {
  std::string out = "exchange,exchange_token,trading_symbol,groww_symbol,name,instrument_type,segment,lot_size\n";
  for (size_t i = 0; i < rows; i++) {
    std::string n = std::to_string(i);
    out += "NSE," + n + ",GRW" + n + ",NSE-GRW" + n + ",Groww " + n + ",EQ,CASH,1\n";
  }
  return out;
}

// Cuts data into pieces of size/members + 1 bytes and compresses each as a gzip stream of its own.
// For 10 bytes and 3 members, part is 4 and the pieces are 4, 4 and 2. With more members than
// bytes the last pieces are empty but still become valid members.
std::string gzip(const std::string& data, int members) {
  if (members < 1) members = 1;
  std::string out;
  size_t part = data.size() / static_cast<size_t>(members) + 1;
  for (int m = 0; m < members; m++) {
    // Clamped to the end of data, so that 2 bytes in 4 members start at 0, 1, 2 and 2 and the
    // length below can't wrap under zero.
    size_t from = std::min(data.size(), part * static_cast<size_t>(m));
    size_t len = m + 1 == members ? data.size() - from : std::min(part, data.size() - from);
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // ones.
    if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("gzip: deflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + from));
    z.avail_in = static_cast<uInt>(len);
    char buf[65536];
    int rc;
    // With Z_FINISH, Z_OK means that the output buffer filled up first, so the loop empties it and
    // calls again until Z_STREAM_END.
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, Z_FINISH);
      out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    // Freed before rc is checked, so the throw below leaks no zlib state.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate");
  }
  return out;
}

std::string icici_master(size_t rows, const std::string& tag) {
  std::string out = "\"Token\", \"ShortName\", \"Series\", \"CompanyName\", \"ExchangeCode\", \"LotSize\"\n";
  for (size_t i = 0; i < rows; i++) {
    std::string n = std::to_string(i);
    // For tag FO, row 0 reads 0,FO0,EQ,"FO 0, LTD", "FO0",1: a comma inside one quoted cell and a
    // blank before the next quote, both of which a reader must cope with.
    out += n + "," + tag + n + ",EQ,\"" + tag + " " + n + ", LTD\", \"" + tag + n + "\",1\n";
  }
  return out;
}

// Builds the archive in a temporary file and reads it back; each way out after mkstemp succeeds
// removes that file.
std::string zip(const std::map<std::string, std::string>& members) {
  char path[] = "/tmp/instrument_files_zip_XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) throw std::runtime_error("zip: mkstemp");
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  if (!z) {
    std::remove(path);
    throw std::runtime_error("zip: open");
  }
  for (const auto& [name, content] : members) {
    // The last argument 0 leaves the bytes owned by the map. libzip reads them only in zip_close,
    // so members must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(z, content.data(), content.size(), 0);
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      // A source belongs to the archive only once zip_file_add has succeeded; until then it must
      // be freed here.
      if (src) zip_source_free(src);
      zip_discard(z);
      std::remove(path);
      throw std::runtime_error("zip: add " + name);
    }
  }
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    std::remove(path);
    throw std::runtime_error("zip: close");
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::remove(path);
  return ss.str();
}

// The BSE member has 3 rows whatever the arguments. The map sorts by name, so entries are stored
// as BSE, CDNSE, FONSE, NSE.
std::string icici_zip(size_t fonse_rows, size_t cdnse_rows, size_t nse_rows) {
  return zip({{"FONSEScripMaster.txt", icici_master(fonse_rows, "FO")},
              {"CDNSEScripMaster.txt", icici_master(cdnse_rows, "CD")},
              {"NSEScripMaster.txt", icici_master(nse_rows, "EQ")},
              {"BSEScripMaster.txt", icici_master(3, "BS")}});
}

std::string fyers_master(const std::string& prefix, size_t n, bool with_opt_type) {
  // The ordered type keeps insertion order; a plain json object would sort the symbols as text,
  // with 10 ahead of 2.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (size_t i = 0; i < n; i++) {
    nlohmann::ordered_json d;
    d["fyToken"] = "10" + std::to_string(i);
    d["exToken"] = static_cast<int64_t>(i);
    d["exchangeName"] = prefix.substr(0, 3);
    d["segment"] = prefix;
    d["exInstType"] = 14;
    // Seven underlyings in turn, so symbols 0 and 7 share UND0.
    d["underSym"] = "UND" + std::to_string(i % 7);
    d["expiryDate"] = "1798439400";
    d["strikePrice"] = 24500.5;
    if (with_opt_type) d["optType"] = i % 2 ? "CE" : "PE";
    d["minLotSize"] = 75;
    d["tickSize"] = 0.05;
    d["short_name"] = prefix + std::to_string(i);
    d["symbolDesc"] = "Made-up instrument " + std::to_string(i);
    d["currencyCode"] = "INR";
    d["extra"] = {{"kept", false}};
    j[prefix + ":" + std::to_string(i)] = std::move(d);
  }
  return j.dump();
}

}  // namespace peers::instrument_files
