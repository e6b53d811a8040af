// The plan script limit routine (built for callers outside this run).
#include <optional>

#include "Crons/plan_overrun/overrun.h"
#include "Crons/script_stops/script_stops.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace plan_overrun {

namespace {

using core::Document;
using core::Value;

// Key fields after the user name, each as its str(); the option and Golden keys carry
// `MainSymbol` and `STG` as their engines read them.
std::vector<std::string> key_fields(const std::string& cname) {
  if (cname == "NewScalpingScriptDetail") return {"Token", "Targetselection", "GroupN"};
  if (cname == "PatternScriptDetail") return {"Token", "TradePattern", "_id", "TimeFrame"};
  if (cname == "OptionScriptDetail") return {"MainSymbol", "Targettype", "STG", "GroupN", "Expirytype"};
  // Any other name gets the Golden key shape, so a family added to the table needs its own line
  // above.
  return {"MainSymbol", "STG", "GroupN"};
}

// A scalping script with token 102, selection X and group 2 gives "DT_u1_102_X_2" for user u1. An
// absent field throws, so no partial key is returned.
std::string stop_key(const std::string& cname, const Document& row, const std::string& user) {
  std::string key = "DT_" + user;
  for (const std::string& f : key_fields(cname)) {
    const Value* v = row.get(f);
    if (!v) throw script_stops::BadDocument("no " + f);
    // A group stored as the number 2 and one stored as the text "2" give the same key part.
    key += "_" + core::py::str(*v);
  }
  return key;
}

// int() of a plan's slot count; a plan without one allows none.
int64_t slots(const Document& plan) {
  const Value* n = plan.get("NumberofScript");
  if (!n || n->is_null()) return 0;
  if (n->is_bool()) return n->as_bool() ? 1 : 0;
  // 0.0 gives 0, and the text "1" below gives 1. Text such as "two" throws out of the whole
  // routine.
  if (n->is_double()) return core::py::to_int(n->as_double());
  if (n->is_number()) return n->integer();
  if (n->is_string()) return core::py::to_int(n->as_string());
  throw core::py::ValueError("NumberofScript is not a whole number");
}

// The stored text is India time and is converted before it is compared with other time points. A
// missing, non-text or unparsable value falls back to the present.
core::clock::TimePoint task_time(const Document& row) {
  const Value* v = row.get("TaskTime");
  if (v && v->is_string()) {
    try {
      return core::clock::from_india(core::clock::parse(v->as_string(), core::clock::kDateTimeFormat));
    } catch (const core::clock::ParseError&) {
    }
  }
  return core::clock::now();
}

struct Candidate {
  std::string cname;
  Document row;
  core::clock::TimePoint dt;
};

// The earliest, the first of equals.
const Candidate* earliest(const std::vector<Candidate>& list) {
  // The result points into `list`, so the vector must outlive it and stay unchanged. It is null
  // for an empty list.
  const Candidate* best = nullptr;
  for (const Candidate& c : list)
    if (!best || c.dt < best->dt) best = &c;
  return best;
}

}  // namespace

void check_and_discontinue_scripts(const core::mongo::Database& db, core::redis::Pool& r, const std::string& User,
                                   std::ostream& out) {
  const std::string current_d = core::clock::now_iso_day_text();
  core::mongo::FindOptions opts;
  opts.projection = Document{{"_id", int32_t{0}}, {"NumberofScript", int32_t{1}}};
  // Both date bounds include today. `$ne` 0 also matches plans without the field, which `slots`
  // then counts as 0.
  const auto plans = db.collection("AllotplanData")
                         .find(Document{{"Username", User},
                                        {"EndDate", Document{{"$gte", current_d}}},
                                        {"StartDate", Document{{"$lte", current_d}}},
                                        {"NumberofScript", Document{{"$ne", int32_t{0}}}}},
                               opts);
  if (plans.empty()) {
    out << "No active plan for " << User << std::endl;
    return;
  }
  int64_t total_scripts = 0;
  // Summed before anything is printed, so a bad slot count throws with no output.
  for (const Document& p : plans) total_scripts += slots(p);

  std::vector<Candidate> intraday, others;
  int64_t used_scripts = 0;
  for (const FamilyEntry& fam : collections()) {
    for (Document& row :
         db.collection(fam.name).find(Document{{"Username", User}, {"Trading", true}, {"DeleteSignal", false}})) {
      ++used_scripts;
      const Value* mark = row.get(fam.intraday_field);
      bool is_intraday = mark && mark->is_string() && mark->as_string() == "Intraday";
      // Read before `row` is moved into the candidate on the next line.
      core::clock::TimePoint dt = task_time(row);
      (is_intraday ? intraday : others).push_back(Candidate{fam.name, std::move(row), dt});
    }
  }
  out << "User: " << User << ", Allowed: " << total_scripts << ", Used: " << used_scripts << std::endl;
  if (used_scripts <= total_scripts) {
    out << "✅ Within limit, nothing to discontinue." << std::endl;
    return;
  }
  const Candidate* chosen = !intraday.empty() ? earliest(intraday) : earliest(others);
  // Reached with no script when the total is negative: 0 used is still more than -1 allowed.
  if (!chosen) {
    out << "⚠ No script found to discontinue." << std::endl;
    return;
  }
  out << "🛑 Discontinuing from " << chosen->cname << ": " << core::py::to_literal(Value(chosen->row)) << std::endl;
  // Built before the first write, so a missing key field leaves Redis and the store untouched.
  const std::string key = stop_key(chosen->cname, chosen->row, User);
  // The key comes first. If the update then fails, the document still counts as running and can be
  // chosen again.
  r.set(key, script_stops::kStopText);
  db.collection(chosen->cname)
      .update_one(Document{{"_id", chosen->row.at("_id")}}, Document{{"$set", Document{{"Trading", false}}}});
  db.collection("ClientPanelLog")
      .insert_one(script_stops::discontinue_entry(User, User + "_" + key, "PlanExpiry_" + User, core::clock::now()));
  out << "✅ Discontinued: " << key << std::endl;
}

}  // namespace plan_overrun
