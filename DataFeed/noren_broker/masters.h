#pragma once
// Contract-master files ("<EXCH>.csv") and their collections Raroduviru_<EXCH>: one document per
// data row, field names as the header's column names, every cell kept as its text (a cell
// missing at the end of a short row is null). A collection is replaced whole: the rows go into a
// collection of their own, which is then renamed over Raroduviru_<EXCH>, so a reader never finds
// the master absent or half filled, and two loaders at once (the feed and the job) each leave a
// complete master.
#include <optional>
#include <string>
#include <vector>

#include "core/csv/csv.h"
#include "core/mongo/mongo.h"
#include "core/mongo/replace.h"
#include "core/value/value.h"

namespace noren_broker {

// The five segments, in the order the jobs process them.
inline constexpr const char* kSegments[] = {"NFO", "NSE", "MCX", "CDS", "BFO"};

// Header names and rows of cell texts (std::nullopt for cells a short row lacks). Rows with more
// cells than the header has names are skipped and counted in `skipped`.
using core::csv::CsvFile;
// Reads a file (quoted cells may hold commas, doubled quotes and line breaks; a byte order mark
// is skipped). Throws std::runtime_error for a file that cannot be read, that has no header row
// or ends inside a quoted cell.
inline CsvFile read_csv_file(const std::string& path) { return core::csv::read_csv_file(path); }

// "Raroduviru_<exchange>".
std::string master_collection(const std::string& exchange);
// The documents of a file's rows, in file order (a repeated column name keeps its first place
// and the later cell).
std::vector<core::Document> master_documents(const CsvFile& csv);
// Replaces Raroduviru_<exchange> with docs. Throws std::invalid_argument for an empty list
// (nothing is replaced), core::mongo errors when the store refuses (the old master stays).
void replace_master(const core::mongo::Database& db, const std::string& exchange,
                    const std::vector<core::Document>& docs);
// Whether Raroduviru_<exchange> holds exactly `rows` documents (false when it is missing).
bool master_holds(const core::mongo::Database& db, const std::string& exchange, size_t rows);

}  // namespace noren_broker
