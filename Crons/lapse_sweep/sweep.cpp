#include "Crons/lapse_sweep/sweep.h"

#include <algorithm>

#include "Crons/script_stops/script_stops.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace lapse_sweep {

namespace {

using core::Document;
using core::Value;
using script_stops::Family;

struct Pass {
  Family family;
  const char* expiry_field;
  bool entry_first;
};

Document expired(const char* field, const std::string& today) {
  return Document{{field, Document{{"$lt", today}}}, {"Trading", true}, {"DeleteSignal", false}};
}

// Stops one selected script; throws BadDocument before any write when it cannot form its key.
void stop(const core::mongo::Database& db, core::redis::Pool& r, const Pass& p, const core::mongo::Collection& coll,
          const Document& row, std::ostream& out) {
  const std::string user = script_stops::text_part(row, "Username");
  const std::string suffix = script_stops::script_key(p.family, row, user);
  // Scalping scripts get `DT_` too: their engine acts on it, while a `US_` value of {'Trading':
  // False} carries no setting it knows.
  const std::string key = "DT_" + suffix;
  auto entry = [&] {
    db.collection("ClientPanelLog")
        .insert_one(script_stops::discontinue_entry(user, suffix, "ExpiryDate_" + user, core::clock::now()));
  };
  if (p.entry_first) entry();
  r.set(key, script_stops::kStopText);
  if (!p.entry_first) entry();
  out << update_result_text(script_stops::stop_document(coll, row)) << std::endl;
}

}  // namespace

std::string update_result_text(const core::mongo::UpdateResult& r) {
  Document ack{{"n", r.matched}, {"nModified", r.modified}, {"ok", 1.0}, {"updatedExisting", r.matched > 0}};
  return "UpdateResult(" + core::py::to_literal(Value(ack)) + ", acknowledged=True)";
}

std::string table_text(const std::vector<Document>& rows) {
  if (rows.empty()) return "Empty DataFrame\nColumns: []\nIndex: []";
  std::vector<std::string> columns;
  for (const Document& d : rows)
    for (const auto& [k, v] : d)
      if (k != "_id" && std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
  std::vector<std::vector<std::string>> cells(rows.size());
  std::vector<size_t> width;
  for (const auto& c : columns) width.push_back(c.size());
  size_t index_width = std::to_string(rows.size() - 1).size();
  for (size_t i = 0; i < rows.size(); ++i) {
    for (size_t c = 0; c < columns.size(); ++c) {
      const Value* v = rows[i].get(columns[c]);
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

int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err) {
  int skipped = 0;
  const Pass passes[] = {{Family::Pattern, "Expiry Date", false}, {Family::NewScalping, "ExpiryDate", true}};
  for (const Pass& p : passes) {
    const std::string today = core::clock::now_iso_day_text();
    const auto& name = script_stops::info(p.family).collection;
    const core::mongo::Collection coll = db.collection(std::string(name));
    const auto rows = coll.find(expired(p.expiry_field, today));
    if (p.family == Family::NewScalping) out << table_text(rows) << std::endl;
    for (const Document& row : rows) {
      try {
        stop(db, r, p, coll, row, out);
      } catch (const script_stops::BadDocument& e) {
        err << kProgram << ": skipped " << script_stops::describe(name, row) << ": " << e.what() << std::endl;
        ++skipped;
      } catch (const core::mongo::OperationFailure& e) {
        err << kProgram << ": skipped " << script_stops::describe(name, row) << ": " << e.what() << std::endl;
        ++skipped;
      }
    }
  }
  return skipped;
}

}  // namespace lapse_sweep
