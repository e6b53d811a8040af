// The latest plan end date refresh.
#include <optional>
#include <vector>

#include "Crons/plan_overrun/overrun.h"
#include "Crons/script_stops/script_stops.h"
#include "core/clock/clock.h"

namespace plan_overrun {

namespace {

using core::Document;
using core::Value;

// The refreshed collections and the field each family keeps its contract expiry in; Golden
// scripts have none and are refreshed whatever their contract. The first three are the families
// whose dated scripts take a plan's slots (as PlanExpiry counts them); Golden scripts take none.
struct Refreshed {
  const char* name;
  const char* expiry_field;  // nullptr: no expiry condition
  bool takes_slot;
};
const Refreshed kRefreshed[] = {
    {"NewScalpingScriptDetail", "ExpiryDate", true},
    {"PatternScriptDetail", "Expiry Date", true},
    {"OptionScriptDetail", "Expirydate", true},
    {"GoldenStretegyScriptDetail", nullptr, false},
};

// How many scripts may carry `day`, after today: the slots of the user's plans that end on it,
// less the live scripts of the slot families that hold it already.
double free_slots(const core::mongo::Database& db, const std::string& user, const std::vector<Document>& plans,
                  const std::string& day) {
  double slots = 0;
  for (const Document& plan : plans) {
    const Value* end = plan.get("EndDate");
    const Value* n = plan.get("NumberofScript");
    if (end && n && n->is_number() && script_stops::calendar_day(*end) == day) slots += n->number();
  }
  for (const Refreshed& c : kRefreshed)
    if (c.takes_slot)
      slots -= static_cast<double>(db.collection(c.name).count_documents(
          Document{{"Username", user}, {"DeleteSignal", false}, {"SEDate", day}}));
  return slots;
}

void refresh_user(const core::mongo::Database& db, const std::string& user, std::ostream& out) {
  core::mongo::FindOptions opts;
  opts.projection = Document{{"_id", int32_t{0}}, {"EndDate", int32_t{1}}, {"NumberofScript", int32_t{1}}};
  const auto plans = db.collection("AllotplanData")
                         .find(Document{{"Username", user}, {"NumberofScript", Document{{"$ne", int32_t{0}}}}}, opts);
  std::optional<std::string> latest;
  for (const Document& plan : plans) {
    const Value* end = plan.get("EndDate");
    std::optional<std::string> day = end ? script_stops::calendar_day(*end) : std::nullopt;
    if (day && (!latest || *day > *latest)) latest = day;
  }
  if (!latest) return;
  const std::string today = core::clock::now_iso_day_text();
  out << "Updating SEDate for user: " << user << " → " << *latest << std::endl;
  // A date after today keeps a script trading: only as many scripts as the plans ending then
  // allow are carried to it, so the refresh never runs more scripts than were paid for. An
  // earlier date carries nobody past a plan and is written as it is.
  const bool counted = *latest > today;
  double free = counted ? free_slots(db, user, plans, *latest) : 0;
  int left = 0;
  for (const Refreshed& c : kRefreshed) {
    Document filter{{"Username", user}, {"DeleteSignal", false}};
    if (c.expiry_field) filter.append(c.expiry_field, Document{{"$gte", today}});
    const auto coll = db.collection(c.name);
    int64_t modified = 0;
    if (!counted || !c.takes_slot) {
      modified = coll.update_many(filter, Document{{"$set", Document{{"SEDate", *latest}}}}).modified;
    } else {
      core::mongo::FindOptions ids;
      ids.projection = Document{{"_id", int32_t{1}}, {"SEDate", int32_t{1}}};
      for (const Document& d : coll.find(filter, ids)) {
        const Value* se = d.get("SEDate");
        if (se && *se == Value(*latest)) continue;  // counted among the slots taken
        if (!(free > 0)) {
          ++left;
          continue;
        }
        modified += script_stops::set_end_date(coll, d, *latest).modified;
        free -= 1;
      }
    }
    out << "  ✅ " << c.name << ": " << modified << " documents updated" << std::endl;
  }
  if (left > 0)
    out << "  Not carried to " << *latest << ": " << left << " scripts, beyond the slots of the plans ending then"
        << std::endl;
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
