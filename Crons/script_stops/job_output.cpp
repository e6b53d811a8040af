#include "Crons/script_stops/job_output.h"

#include <algorithm>

#include "core/py/py.h"

namespace script_stops {

std::string update_result_text(const core::mongo::UpdateResult& r) {
  core::Document ack{{"n", r.matched}, {"nModified", r.modified}, {"ok", 1.0}, {"updatedExisting", r.matched > 0}};
  return "UpdateResult(" + core::py::to_literal(core::Value(ack)) + ", acknowledged=True)";
}

std::string table_text(const std::vector<core::Document>& rows) {
  if (rows.empty()) return "Empty DataFrame\nColumns: []\nIndex: []";
  std::vector<std::string> columns;
  for (const core::Document& d : rows)
    for (const auto& [k, v] : d)
      if (k != "_id" && std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
  std::vector<std::vector<std::string>> cells(rows.size());
  std::vector<size_t> width;
  for (const auto& c : columns) width.push_back(c.size());
  size_t index_width = std::to_string(rows.size() - 1).size();
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t c = 0; c < columns.size(); ++c) {
      const core::Value* v = rows[i].get(columns[c]);
      cells[i].push_back(v ? core::py::str(*v) : "NaN");
      width[c] = std::max(width[c], cells[i].back().size());
    }
  }
  auto pad = [](const std::string& s, size_t w) { return std::string(w > s.size() ? w - s.size() : 0, ' ') + s; };
  std::string text(index_width, ' ');
  for (size_t c = 0; c < columns.size(); ++c) text += "  " + pad(columns[c], width[c]);
  for (size_t i = 0; i < rows.size(); ++i) {
    text += "\n" + pad(std::to_string(i), index_width);
    for (size_t c = 0; c < columns.size(); ++c) text += "  " + pad(cells[i][c], width[c]);
  }
  return text;
}

std::string text_list(const std::vector<std::string>& items) {
  core::Array a;
  for (const auto& s : items) a.push_back(core::Value(s));
  return core::py::to_literal(core::Value(std::move(a)));
}

}  // namespace script_stops
