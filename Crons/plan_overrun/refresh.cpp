// The latest plan end date refresh.
#include <optional>

#include "Crons/plan_overrun/overrun.h"
#include "Crons/script_stops/script_stops.h"
#include "core/clock/clock.h"

namespace plan_overrun {

namespace {

using core::Document;
using core::Value;

// The refreshed collections and the field each family keeps its contract expiry in; Golden
// scripts have none and are refreshed whatever their contract.
struct Refreshed {
  const char* name;
  const char* expiry_field;  // nullptr: no expiry condition
};
const Refreshed kRefreshed[] = {
    {"NewScalpingScriptDetail", "ExpiryDate"},
    {"PatternScriptDetail", "Expiry Date"},
    {"OptionScriptDetail", "Expirydate"},
    {"GoldenStretegyScriptDetail", nullptr},
};

void refresh_user(const core::mongo::Database& db, const std::string& user, std::ostream& out) {
  core::mongo::FindOptions opts;
  opts.projection = Document{{"_id", int32_t{0}}, {"EndDate", int32_t{1}}};
  std::optional<std::string> latest;
  for (const Document& plan :
       db.collection("AllotplanData")
           .find(Document{{"Username", user}, {"NumberofScript", Document{{"$ne", int32_t{0}}}}}, opts)) {
    const Value* end = plan.get("EndDate");
    std::optional<std::string> day = end ? script_stops::calendar_day(*end) : std::nullopt;
    if (day && (!latest || *day > *latest)) latest = day;
  }
  if (!latest) return;
  const std::string today = core::clock::now_iso_day_text();
  out << "Updating SEDate for user: " << user << " → " << *latest << std::endl;
  for (const Refreshed& c : kRefreshed) {
    Document filter{{"Username", user}, {"DeleteSignal", false}};
    if (c.expiry_field) filter.append(c.expiry_field, Document{{"$gte", today}});
    auto result = db.collection(c.name).update_many(filter, Document{{"$set", Document{{"SEDate", *latest}}}});
    out << "  ✅ " << c.name << ": " << result.modified << " documents updated" << std::endl;
  }
}

}  // namespace

const std::vector<FamilyEntry>& collections() {
  static const std::vector<FamilyEntry> table = {
      {"NewScalpingScriptDetail", "ExitDay"},
      {"PatternScriptDetail", "ExitDay"},
      {"OptionScriptDetail", "Product Type"},
      {"GoldenStretegyScriptDetail", "Product Type"},
  };
  return table;
}

int refresh(const core::mongo::Database& db, std::ostream& out, std::ostream& err) {
  core::mongo::FindOptions opts;
  opts.projection = Document{{"_id", int32_t{0}}};
  int skipped = 0;
  for (const Document& u :
       db.collection("UserProfile")
           .find(Document{{"Username", Document{{"$nin", core::Array{"Admin", "SuperAdmin"}}}}}, opts)) {
    const Value* name = u.get("Username");
    if (!name || !name->is_string()) continue;  // a profile without a user name owns no scripts
    try {
      refresh_user(db, name->as_string(), out);
    } catch (const core::mongo::OperationFailure& e) {
      err << kProgram << ": skipped user " << name->as_string() << ": " << e.what() << std::endl;
      ++skipped;
    }
  }
  return skipped;
}

}  // namespace plan_overrun
