#include "Crons/lapse_sweep/sweep.h"

#include <algorithm>

#include "Crons/script_stops/job_output.h"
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
  // The key first: an entry that says "Discontinue Script" stands only for a stop that was sent.
  r.set(key, script_stops::kStopText);
  db.collection("ClientPanelLog")
      .insert_one(script_stops::discontinue_entry(user, suffix, "ExpiryDate_" + user, core::clock::now()));
  out << script_stops::update_result_text(script_stops::stop_document(coll, row)) << std::endl;
}

}  // namespace

int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err) {
  int skipped = 0;
  const Pass passes[] = {{Family::Pattern, "Expiry Date"}, {Family::NewScalping, "ExpiryDate"}};
  for (const Pass& p : passes) {
    const std::string today = core::clock::now_iso_day_text();
    const auto& name = script_stops::info(p.family).collection;
    const core::mongo::Collection coll = db.collection(std::string(name));
    const auto rows = coll.find(expired(p.expiry_field, today));
    if (p.family == Family::NewScalping) out << script_stops::table_text(rows) << std::endl;
    for (const Document& row : rows) {
      if (auto failed = script_stops::one_document([&] { stop(db, r, p, coll, row, out); })) {
        err << kProgram << ": skipped " << script_stops::describe(name, row) << ": " << *failed << std::endl;
        ++skipped;
      }
    }
  }
  return skipped;
}

}  // namespace lapse_sweep
