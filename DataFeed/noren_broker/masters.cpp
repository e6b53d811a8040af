#include "DataFeed/noren_broker/masters.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace noren_broker {

CsvFile read_csv_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  const std::string text = ss.str();

  // RFC 4180 records: quoted cells may hold commas, quotes ("") and line breaks.
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> rec;
  std::string cell;
  bool quoted = false, any = false;
  size_t i = 0;
  if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) i = 3;  // byte order mark
  for (; i < text.size(); i++) {
    char c = text[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < text.size() && text[i + 1] == '"') {
          cell += '"';
          i++;
        } else {
          quoted = false;
        }
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      rec.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') i++;
      if (any || !cell.empty()) {
        rec.push_back(std::move(cell));
        records.push_back(std::move(rec));
      }
      rec.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (quoted) throw std::runtime_error("unterminated quoted cell in " + path);
  if (any || !cell.empty()) {
    rec.push_back(std::move(cell));
    records.push_back(std::move(rec));
  }
  CsvFile out;
  if (records.empty()) throw std::runtime_error("no header row in " + path);
  out.header = std::move(records[0]);
  for (size_t r = 1; r < records.size(); r++) {
    auto& cells = records[r];
    if (cells.size() > out.header.size()) {
      out.skipped++;
      continue;
    }
    std::vector<std::optional<std::string>> row(out.header.size());
    for (size_t c = 0; c < cells.size(); c++) row[c] = std::move(cells[c]);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string master_collection(const std::string& exchange) { return "Raroduviru_" + exchange; }

std::vector<core::Document> master_documents(const CsvFile& csv) {
  std::vector<core::Document> docs;
  docs.reserve(csv.rows.size());
  for (const auto& row : csv.rows) {
    core::Document d;
    for (size_t c = 0; c < csv.header.size(); c++)
      d.append(csv.header[c], row[c] ? core::Value(*row[c]) : core::Value(nullptr));
    docs.push_back(std::move(d));
  }
  return docs;
}

void replace_master(const core::mongo::Database& db, const std::string& exchange,
                    const std::vector<core::Document>& docs) {
  if (docs.empty()) throw std::invalid_argument("the contract master of " + exchange + " has no data row");
  // A loading collection of this process's own, so a feed and a job loading at once never mix
  // their rows; the rename then swaps the complete master in.
  static std::atomic<int> serial{0};
  const std::string target = master_collection(exchange);
  const std::string loading = target + "_loading_" + std::to_string(::getpid()) + "_" + std::to_string(++serial);
  auto coll = db.collection(loading);
  coll.drop();
  try {
    coll.insert_many(docs, true);
    core::mongo::Database admin = db.client().database("admin");
    admin.run_command(core::Document{{"renameCollection", db.name() + "." + loading},
                                     {"to", db.name() + "." + target},
                                     {"dropTarget", true}});
  } catch (...) {
    try {
      coll.drop();
    } catch (...) {
      // The loading collection stays behind; the next load of this process uses another name.
    }
    throw;
  }
}

bool master_holds(const core::mongo::Database& db, const std::string& exchange, size_t rows) {
  auto names = db.list_collection_names(core::Document{{"name", master_collection(exchange)}});
  if (names.empty()) return false;
  return db.collection(master_collection(exchange)).count_documents() == static_cast<int64_t>(rows);
}

}  // namespace noren_broker
