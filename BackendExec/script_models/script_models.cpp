/*
 * Binds two process-wide database handles, turns lists of contract documents into tables, and
 * shares those tables between callers. The table constructor fixes the columns first and fills the
 * rows second; the readers then find cells by column name. The cache runs the supplied fetch only
 * when its key has no entry, and one mutex guards both the map and the fetch counter.
 */
#include "BackendExec/script_models/script_models.h"

#include "core/py/py.h"
#include "utils/store_links.h"

namespace script_models {

core::mongo::Database& db() {
  static core::mongo::Database& trade = store_links::Get_Mongo_Conn();
  return trade;
}

core::mongo::Database& dblp() {
  // Bound once: the live database keeps the MONGO_DB_LIVE name of its first use.
  static core::mongo::Database live = store_links::Get_Mongo_Conn_Live();
  return live;
}

void load() {
  db();
  dblp();
}

// ---- ContractTable ------------------------------------------------------------------------

ContractTable::ContractTable(const std::vector<core::Document>& docs) {
  // Columns are numbered by first appearance: documents {a, b} and {b, c} give a=0, b=1, c=2, as
  // emplace refuses the repeated b.
  std::map<std::string, size_t, std::less<>> index;
  for (const auto& d : docs)
    for (const auto& [k, v] : d)
      if (index.emplace(k, columns_.size()).second) columns_.push_back(k);
  rows_.reserve(docs.size());
  for (const auto& d : docs) {
    std::vector<core::Value> row(columns_.size());
    for (const auto& [k, v] : d) row[index.find(k)->second] = v;
    rows_.push_back(std::move(row));
  }
}

std::optional<size_t> ContractTable::column(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return i;
  return std::nullopt;
}

const core::Value& ContractTable::at(size_t row, std::string_view column_name) const {
  static const core::Value kNull;
  auto c = column(column_name);
  if (!c) return kNull;
  // An unknown column has already returned null, whatever the row; with a known one, a row out of
  // range throws.
  return rows_.at(row)[*c];
}

core::Document ContractTable::row_document(size_t i) const {
  core::Document d;
  const auto& r = rows_.at(i);
  for (size_t c = 0; c < columns_.size(); ++c)
    if (!r[c].is_null()) d.append(columns_[c], r[c]);
  return d;
}

size_t ContractTable::memory_bytes() const {
  // Counts strings of up to 15 characters as held inside the string object, with no heap block.
  auto text_heap = [](const std::string& s) { return s.size() > 15 ? s.capacity() + 1 : 0; };
  size_t n = sizeof(*this) + columns_.capacity() * sizeof(std::string);
  for (const auto& c : columns_) n += text_heap(c);
  n += rows_.capacity() * sizeof(std::vector<core::Value>);
  for (const auto& r : rows_) {
    n += r.capacity() * sizeof(core::Value);
    for (const auto& v : r)
      if (v.is_string()) n += text_heap(v.as_string());
  }
  return n;
}

// ---- ContractCache ------------------------------------------------------------------------

ContractRows ContractCache::get_or_fetch(const std::string& exchange, const core::Value& main_symbol,
                                         const std::function<ContractRows()>& fetch) {
  // The kind is part of the key: "NIFTY" and a number never share rows.
  std::pair<std::string, std::string> key{exchange,
                                          std::string(main_symbol.type_name()) + ":" + core::py::repr(main_symbol)};
  // Held across fetch, so a second caller for the same key waits and reuses the result; fetch must
  // not call this cache, since the mutex is not recursive. If fetch throws, nothing is stored or
  // counted.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = rows_.find(key);
  if (it != rows_.end()) return it->second;
  ContractRows rows = fetch();
  ++fetches_;
  rows_.emplace(std::move(key), rows);
  return rows;
}

size_t ContractCache::fetches() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fetches_;
}

}  // namespace script_models
