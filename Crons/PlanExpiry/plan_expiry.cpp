// The job's frame (users, slot accounting, plans) and the end-date assignment.
#include "Crons/PlanExpiry/plan_expiry.h"

#include <algorithm>
#include <vector>

#include "Crons/script_stops/script_stops.h"
#include "core/clock/clock.h"

namespace plan_expiry {

namespace {

using core::Array;
using core::Document;
using core::Value;
using script_stops::Family;

core::mongo::FindOptions projection(Document fields) {
  core::mongo::FindOptions opts;
  opts.projection = std::move(fields);
  return opts;
}

// The collections whose dated scripts hold a plan's slots. The other three families take slots
// when they are dated but are counted nowhere, as the front end's slot figures expect.
const char* const kHeldCollections[] = {"NewScalpingScriptDetail", "PatternScriptDetail", "OptionScriptDetail"};

// One family of the assignment: its selection, its key and its value.
struct Assignment {
  Family family;
  std::string prefix;
  Document filter;
  bool date_value;  // {'SEDate': '<date>'}; otherwise the text "True"
};

std::vector<Assignment> assignments(const std::string& user, const std::string& today) {
  auto lte = Document{{"$lte", today}};
  auto gte = Document{{"$gte", today}};
  return {
      {Family::Option, "SExp_",
       Document{{"Username", user}, {"SEDate", lte}, {"Expirydate", gte}, {"DeleteSignal", false}}, true},
      {Family::Pattern, "SExp_",
       Document{{"Username", user}, {"SEDate", lte}, {"DeleteSignal", false}, {"Expiry Date", gte}}, true},
      {Family::NewScalping, "SExp_",
       Document{{"Username", user}, {"SEDate", lte}, {"DeleteSignal", false}, {"ExpiryDate", gte}}, true},
      {Family::PatternOption, "SExpOP_", Document{{"Username", user}, {"SEDate", lte}, {"DeleteSignal", false}}, true},
      // Market-wise scripts are re-dated on their end day only.
      {Family::Marketwise, "SExpMW_", Document{{"Username", user}, {"SEDate", today}, {"DeleteSignal", false}}, false},
      {Family::PremiumRotation, "SExpPR_", Document{{"Username", user}, {"SEDate", lte}, {"DeleteSignal", false}},
       false},
  };
}

}  // namespace

void Context::skip(const std::string& what, const std::string& why) {
  err << kProgram << ": skipped " << what << ": " << why << std::endl;
  ++skipped;
}

int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& err) {
  Context cx{db, r, err};
  const auto users = db.collection("UserProfile")
                         .find(Document{{"Username", Document{{"$nin", Array{"Admin", "SuperAdmin"}}}}},
                               projection(Document{{"_id", int32_t{0}}}));
  for (const Document& u : users) {
    const Value* name = u.get("Username");
    // A profile without a user name owns nothing to date or stop.
    if (!name || !name->is_string()) continue;
    try {
      user_pass(cx, name->as_string());
    } catch (const core::mongo::OperationFailure& e) {
      cx.skip("user " + name->as_string(), e.what());
    }
  }
  return cx.skipped;
}

void user_pass(Context& cx, const std::string& user) {
  const std::string today = core::clock::now_iso_day_text();
  const auto plans = cx.db.collection("AllotplanData")
                         .find(Document{{"Username", user},
                                        {"NumberofScript", Document{{"$ne", int32_t{0}}}},
                                        {"EndDate", Document{{"$gte", today}}}});
  double service = 0;
  for (const Document& p : plans)
    if (const Value* n = p.get("NumberofScript"); n && n->is_number()) service += n->number();

  std::vector<std::string> held;  // the end dates of the user's held scripts
  for (const char* coll : kHeldCollections) {
    const auto opts = projection(Document{{"SEDate", int32_t{1}}, {"_id", int32_t{0}}});
    for (const Document& d : cx.db.collection(coll).find(
             Document{{"Username", user}, {"SEDate", Document{{"$gt", today}}}, {"DeleteSignal", false}}, opts))
      if (const Value* se = d.get("SEDate"); se && se->is_string()) held.push_back(se->as_string());
  }

  if (service > static_cast<double>(held.size())) {
    for (const Document& plan : plans) {
      const Value* slots = plan.get("NumberofScript");
      const Value* end = plan.get("EndDate");
      // A plan without a slot count is never filled.
      if (!slots || !slots->is_number() || !end || !end->is_string()) continue;
      const std::string& end_date = end->as_string();
      // A user without held scripts fills every plan from its full slot count.
      const auto dated = static_cast<double>(std::count(held.begin(), held.end(), end_date));
      if (!(slots->number() > dated && today < end_date)) continue;
      assign_plan(cx, user, today, end_date, slots->number() - dated);
    }
  }
  discontinue_user(cx, user);
}

void assign_plan(Context& cx, const std::string& user, const std::string& today, const std::string& end_date,
                 double free_slots) {
  int count = 0;
  const std::string date_value = script_stops::end_date_value(end_date);
  for (const Assignment& a : assignments(user, today)) {
    if (!(count < free_slots)) break;
    const auto& name = script_stops::info(a.family).collection;
    const core::mongo::Collection coll = cx.db.collection(std::string(name));
    for (const Document& row : coll.find(a.filter)) {
      if (!(count < free_slots)) break;
      auto failed = script_stops::one_document([&] {
        const std::string key = a.prefix + script_stops::end_date_key(a.family, row, user);
        cx.r.set(key, a.date_value ? std::string_view(date_value) : std::string_view("True"));
        script_stops::set_end_date(coll, row, end_date);
        ++count;
      });
      if (failed) cx.skip(script_stops::describe(name, row), *failed);
    }
  }
}

}  // namespace plan_expiry
