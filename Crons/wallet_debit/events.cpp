// Counting a user's events of the day, grouped by plan name.
#include <algorithm>

#include "Crons/wallet_debit/billing.h"

namespace wallet_debit {

using core::Document;
using core::Value;

Counts& Counts::operator+=(const Counts& o) {
  live_entry += o.live_entry;
  live_exit += o.live_exit;
  paper_entry += o.paper_entry;
  paper_exit += o.paper_exit;
  chart_live += o.chart_live;
  chart_paper += o.chart_paper;
  return *this;
}

Counts UserEvents::plan(const std::string& name) const {
  Value key(name);
  for (const auto& [plan, c] : by_plan)
    if (plan == key) return c;
  return Counts{};
}

Document report_filter(const std::string& user, const char* execution, bool exits, const RunTimes& t) {
  Document f{{"Username", user}, {"TradeExecution", execution}};
  // An exit is billed on its own day: one entered the day before and closed today is billed
  // today, and a missing, null or empty ExitTime lies in no window.
  f.append(exits ? "ExitTime" : "ETime", Document{{"$gte", t.window_start}, {"$lte", t.window_end}});
  return f;
}

Document charting_filter(const std::string& user, const RunTimes& t) {
  return Document{{"Username", user},
                  {"StretegyType", kChartingType},
                  {"DateTime", Document{{"$gte", t.window_start}, {"$lte", t.window_end}}}};
}

namespace {

// The matching documents counted by Planname in one round trip; no document is fetched.
void count_by_plan(const core::mongo::Collection& coll, const Document& filter, UserEvents& ev, int64_t Counts::*kind) {
  core::Array pipeline{Value(Document{{"$match", filter}}),
                       Value(Document{{"$group", Document{{"_id", "$Planname"}, {"n", Document{{"$sum", 1}}}}}})};
  for (const Document& row : coll.aggregate(pipeline)) {
    const Value* plan = row.get("_id");
    Value name = plan ? *plan : Value();
    int64_t n = row.at("n").integer();
    ev.all.*kind += n;
    auto it = std::find_if(ev.by_plan.begin(), ev.by_plan.end(), [&](const auto& p) { return p.first == name; });
    if (it == ev.by_plan.end()) it = ev.by_plan.insert(ev.by_plan.end(), {name, Counts{}});
    it->second.*kind += n;
  }
}

}  // namespace

UserEvents count_events(const core::mongo::Database& db, const std::string& user,
                        const std::vector<std::string>& collections, const RunTimes& t) {
  UserEvents ev;
  for (const std::string& name : collections) {
    const auto coll = db.collection(name);
    count_by_plan(coll, report_filter(user, "Live Trade", false, t), ev, &Counts::live_entry);
    count_by_plan(coll, report_filter(user, "Live Trade", true, t), ev, &Counts::live_exit);
    count_by_plan(coll, report_filter(user, "Paper Trade", false, t), ev, &Counts::paper_entry);
    count_by_plan(coll, report_filter(user, "Paper Trade", true, t), ev, &Counts::paper_exit);
  }
  count_by_plan(db.collection("LiveTradeRecord"), charting_filter(user, t), ev, &Counts::chart_live);
  count_by_plan(db.collection("PaperTradeRecord"), charting_filter(user, t), ev, &Counts::chart_paper);
  return ev;
}

}  // namespace wallet_debit
