#include "Crons/renewal_check/renewal.h"

#include <stdexcept>

#include "Crons/script_stops/script_stops.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace renewal_check {

namespace {

using core::Document;
using core::Value;

void check_user(const core::mongo::Database& db, const Document& profile, std::ostream& out) {
  const Value* renewal = profile.get("RenewalEndDate");
  if (!renewal || !core::py::truthy(*renewal)) return;
  const Value* name = profile.get("Username");
  // A user name that is not text would match other documents' missing names.
  if (!name || !name->is_string()) throw std::invalid_argument("the profile's Username is not text");
  const std::string& username = name->as_string();
  auto day = script_stops::calendar_day(*renewal);
  if (!day) throw std::invalid_argument("RenewalEndDate of " + username + " is not a date");
  out << username << " Renewal: " << *day << std::endl;
  const std::string today = core::clock::now_iso_day_text();
  if (!(*day < today)) {
    out << "✅ Active plan " << username << std::endl;
    return;
  }
  out << "❌ Expired → Setting Inactive " << username << std::endl;
  const Document inactive{{"$set", Document{{"AccountStatus", "Inactive"}}}};
  db.collection("UserProfile").update_one(Document{{"Username", username}}, inactive);
  db.collection("AllotplanData").update_many(Document{{"Username", username}}, inactive);
  db.collection("ClientPanelLog").insert_one(script_stops::account_inactive_entry(username, core::clock::now()));
}

}  // namespace

int run(const core::mongo::Database& db, std::ostream& out, std::ostream& err) {
  core::mongo::FindOptions opts;
  opts.projection = Document{{"_id", int32_t{0}}};
  int skipped = 0;
  for (const Document& profile :
       db.collection("UserProfile")
           .find(Document{{"Username", Document{{"$nin", core::Array{"Admin", "SuperAdmin"}}}}}, opts)) {
    try {
      check_user(db, profile, out);
    } catch (const std::invalid_argument& e) {
      err << kProgram << ": skipped a profile: " << e.what() << std::endl;
      ++skipped;
    } catch (const core::mongo::OperationFailure& e) {
      err << kProgram << ": skipped a profile: " << e.what() << std::endl;
      ++skipped;
    }
  }
  return skipped;
}

}  // namespace renewal_check
