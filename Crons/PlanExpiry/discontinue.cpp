// The discontinue phase: the user's scripts still trading past their service end date stop.
#include <vector>

#include "Crons/PlanExpiry/plan_expiry.h"
#include "Crons/script_stops/script_stops.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace plan_expiry {

namespace {

using core::Document;
using core::Value;
using script_stops::Family;

struct Stop {
  Family family;
  Document filter;
  bool entry_first;  // premium-rotation logs before it sets the key
};

std::vector<Stop> stops(const std::string& user, const std::string& today) {
  auto past = [&] {
    return Document{
        {"Username", user}, {"SEDate", Document{{"$lt", today}}}, {"Trading", true}, {"DeleteSignal", false}};
  };
  return {
      {Family::Option, past(), false},
      {Family::Pattern, past(), false},
      // Pattern-option scripts stop on their end day already. They are chosen by "Trading Status"
      // but stopped through `Trading`, so a stopped one must not be chosen again.
      {Family::PatternOption,
       Document{{"Username", user},
                {"SEDate", Document{{"$lte", today}}},
                {"Trading Status", true},
                {"Trading", true},
                {"DeleteSignal", false}},
       false},
      {Family::Marketwise, past(), false},
      {Family::PremiumRotation, past(), true},
      {Family::NewScalping, past(), false},
  };
}

// The entry's message: the key without its prefix, except option (no Expirytype) and pattern
// (the pattern's text in place of Dataid).
std::string message(Family f, const Document& row, const std::string& user, const std::string& key) {
  if (f == Family::Option) return key.substr(0, key.size() - script_stops::text_part(row, "Expirytype").size() - 1);
  if (f == Family::Pattern) {
    const Value* pattern = row.get("Pattern");
    if (!pattern) throw script_stops::BadDocument("no Pattern");
    return user + "_" + script_stops::token_text(row) + "_" + script_stops::text_part(row, "TradePattern") + "_" +
           core::py::str(*pattern) + "_" + script_stops::text_part(row, "TimeFrame");
  }
  return key;
}

}  // namespace

void discontinue_user(Context& cx, const std::string& user) {
  const std::string today = core::clock::now_iso_day_text();
  const std::string initiated_by = "PlanExpiry_" + user;
  for (const Stop& s : stops(user, today)) {
    const auto& name = script_stops::info(s.family).collection;
    const core::mongo::Collection coll = cx.db.collection(std::string(name));
    const core::mongo::Collection log = cx.db.collection("ClientPanelLog");
    for (const Document& row : coll.find(s.filter)) {
      auto failed = script_stops::one_document([&] {
        // Key and message first: a document that cannot form them gets no write at all.
        const std::string suffix = script_stops::script_key(s.family, row, user);
        const std::string msg = message(s.family, row, user, suffix);
        const std::string key = "DT_" + suffix;
        if (!s.entry_first) cx.r.set(key, script_stops::kStopText);
        log.insert_one(script_stops::discontinue_entry(user, msg, initiated_by, core::clock::now()));
        if (s.entry_first) cx.r.set(key, script_stops::kStopText);
        script_stops::stop_document(coll, row);
      });
      if (failed) cx.skip(script_stops::describe(name, row), *failed);
    }
  }
}

}  // namespace plan_expiry
