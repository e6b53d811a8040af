/*
 * Turns parsed contract-master rows into documents, swaps them in as an exchange's whole
 * collection, and checks a stored master by its document count.
 */
#include "DataFeed/noren_broker/masters.h"

#include <stdexcept>

namespace noren_broker {

std::string master_collection(const std::string& exchange) { return "Raroduviru_" + exchange; }

std::vector<core::Document> master_documents(const CsvFile& csv) { return core::csv::row_documents(csv); }

void replace_master(const core::mongo::Database& db, const std::string& exchange,
                    const std::vector<core::Document>& docs) {
  // Refused before the store is touched, so an empty download leaves the old master in place.
  if (docs.empty()) throw std::invalid_argument("the contract master of " + exchange + " has no data row");
  core::mongo::replace_collection(db, master_collection(exchange), docs);
}

bool master_holds(const core::mongo::Database& db, const std::string& exchange, size_t rows) {
  // Existence is asked first, since a missing collection counted as 0 would pass for rows == 0.
  auto names = db.list_collection_names(core::Document{{"name", master_collection(exchange)}});
  if (names.empty()) return false;
  return db.collection(master_collection(exchange)).count_documents() == static_cast<int64_t>(rows);
}

}  // namespace noren_broker
