// The run's times, the admin rates and the discovery of each user's trade reports.
#include <algorithm>
#include <set>

#include "BackendExec/script_models/script_models.h"
#include "Crons/wallet_debit/billing.h"
#include "core/py/py.h"

namespace wallet_debit {

using core::Document;
using core::Value;

// Only current_t follows the clock when a day is given; the date and the window follow that day.
// The day must already be in the dotted form billing_day returns: "2026.12.28" gives a window from
// "2026.12.28 00:00:00" to "2026.12.28 23:58:00".
RunTimes run_times(core::clock::TimePoint now, const std::optional<std::string>& day) {
  core::clock::IndiaTime at = core::clock::to_india(now);
  RunTimes t;
  t.current_t = core::clock::datetime_text(at);
  t.current_date = day ? *day : core::clock::day_text(at);
  t.window_start = t.current_date + " 00:00:00";
  t.window_end = t.current_date + " 23:58:00";
  return t;
}

// Accepts the ISO form or the dotted form and returns the dotted one, which run_times and the
// billing keys build on.
std::string billing_day(const std::string& text, core::clock::TimePoint now) {
  core::clock::IndiaTime d;
  bool read = false;
  for (std::string_view fmt : {core::clock::kIsoDayFormat, core::clock::kDayFormat}) {
    try {
      d = core::clock::parse(text, fmt);
      // A text that parses but is not ten characters long, such as "2026-1-5", is refused. The
      // loop ends here either way, so the other format is not tried after a successful parse.
      read = text.size() == 10;
      break;
    } catch (const core::clock::ParseError&) {
    }
  }
  if (!read) throw BadValue("the billing day must be a date written YYYY-MM-DD");
  std::string day = core::clock::day_text(d);
  // Both texts are "%Y.%m.%d", so they order as the days do.
  if (day > core::clock::day_text(core::clock::to_india(now)))
    throw BadValue("the billing day " + core::clock::iso_day_text(d) + " has not ended; nothing billed");
  return day;
}

AdminRates admin_rates(const core::mongo::Database& db) {
  core::mongo::FindOptions two;
  // Two documents are enough to tell a single Admin profile from a duplicate without reading more.
  two.limit = 2;
  auto admins = db.collection("UserProfile").find(Document{{"Username", "Admin"}}, two);
  if (admins.empty()) throw BadValue("no UserProfile document has Username \"Admin\"; nothing billed");
  if (admins.size() > 1)
    throw BadValue("two UserProfile documents have Username \"Admin\"; the rates are not taken from either");
  const Document& admin = admins.front();
  auto rate = [&](const char* field) {
    const Value* v = admin.get(field);
    // A missing rate means no charge for that kind of event, but a rate that is present and not a
    // number throws and stops the run.
    if (!v) return Num(int64_t{0});
    const std::string what = std::string("the Admin rate ") + field;
    Num n = Num::of(*v, what);
    // A negative rate would turn a charge into a payment to the user. NaN cannot slip past this
    // comparison because Num::of has already refused it.
    if (n.to_double() < 0) throw BadValue(what + " is below 0");
    return n;
  };
  AdminRates r;
  r.live = rate("CVNLiveTrade");
  r.paper = rate("CVNPaperTrade");
  r.chart_live = rate("ChartLiveTrade");
  r.chart_paper = rate("ChartPaperTrade");
  return r;
}

namespace {

std::vector<Document> scripts(const core::mongo::Database& db, const char* name, Document fields) {
  core::mongo::FindOptions o;
  // MongoDB returns _id unless it is excluded by name. The parameter is taken by value so that it
  // can be extended here and then moved.
  fields.append("_id", int32_t{0});
  o.projection = std::move(fields);
  return db.collection(name).find({}, o);
}

// Records a collection for every user with a document in it; each name is asked once.
class Recorder {
 public:
  // Holds references only, so the database and the Discovery must outlive the recorder.
  Recorder(const core::mongo::Database& db, Discovery& found) : db_(db), found_(found) {}
  void record(const std::string& name) {
    // Many script documents lead to the same report name; a repeat returns before the distinct
    // query is sent.
    if (!seen_.insert(name).second) return;
    // add_users has made the map entry for each returned user, so users and collections hold the
    // same names.
    for (const std::string& user : add_users(db_.collection(name).distinct("Username"))) {
      auto& list = found_.collections[user];
      if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
    }
  }
  // Bills each text user name once; returns them.
  std::vector<std::string> add_users(const core::Array& names) {
    std::vector<std::string> users;
    for (const Value& u : names) {
      if (!u.is_string()) continue;  // no user to bill by it
      // try_emplace reports whether the name is new, which keeps users free of repeats and in
      // order of first appearance. A user who has no report collection yet gets an empty list.
      if (found_.collections.try_emplace(u.as_string()).second) found_.users.push_back(u.as_string());
      users.push_back(u.as_string());
    }
    return users;
  }

 private:
  const core::mongo::Database& db_;
  Discovery& found_;
  std::set<std::string> seen_;
};

void skip(Discovery& found, std::ostream& err, const char* coll, const std::exception& e) {
  err << kProgram << ": skipped a " << coll << " document: " << e.what() << std::endl;
  // run() starts its count of missed things from this number, so a skipped document still shows in
  // the result after the rest is billed.
  ++found.skipped;
}

}  // namespace

Discovery discover(const core::mongo::Database& db, std::ostream& err) {
  Discovery found;
  Recorder rec(db, found);
  for (const Document& d : scripts(db, "NewScalpingScriptDetail", Document{{"Targetselection", 1}, {"TType", 1}})) {
    try {
      // A missing field is passed on as an empty Value. A RecordError costs this document only,
      // and the loop goes on.
      rec.record(script_models::scalp_report_name(d.get("Targetselection") ? d.at("Targetselection") : Value(),
                                                  d.get("TType") ? d.at("TType") : Value()));
    } catch (const script_models::RecordError& e) {
      skip(found, err, "NewScalpingScriptDetail", e);
    }
  }
  // Option reports by STG, then by Targettype, each in order of first appearance.
  std::vector<std::pair<Value, std::vector<Value>>> by_stg;
  for (const Document& d : scripts(db, "OptionScriptDetail", Document{{"STG", 1}, {"Targettype", 1}})) {
    Value stg = d.get("STG") ? d.at("STG") : Value();
    Value type = d.get("Targettype") ? d.at("Targettype") : Value();
    // A linear search over a vector keeps the groups in order of first appearance, which a sorted
    // map would lose.
    auto it = std::find_if(by_stg.begin(), by_stg.end(), [&](const auto& p) { return p.first == stg; });
    if (it == by_stg.end()) it = by_stg.insert(by_stg.end(), {stg, {}});
    // Pairs (1, A), (2, B), (1, C), (1, A) end as 1 with A and C, then 2 with B.
    if (std::find(it->second.begin(), it->second.end(), type) == it->second.end()) it->second.push_back(type);
  }
  for (const auto& [stg, types] : by_stg) {
    for (const Value& type : types) {
      try {
        rec.record(script_models::option_report_name(stg, type));
      } catch (const script_models::RecordError& e) {
        // Counted once for each distinct pair, not for each document: ten scripts with the same
        // unusable pair add one.
        skip(found, err, "OptionScriptDetail", e);
      }
    }
  }
  for (const Document& d : scripts(db, "PatternScriptDetail", Document{{"Token", 1}, {"TradePattern", 1}})) {
    try {
      rec.record(script_models::pattern_report_name(d.get("Token") ? d.at("Token") : Value(),
                                                    d.get("TradePattern") ? d.at("TradePattern") : Value()));
    } catch (const script_models::RecordError& e) {
      skip(found, err, "PatternScriptDetail", e);
    }
  }
  // A user who trades charting signals only is billed like the others; the charting records are
  // counted for every user, so they name no trade report.
  for (const char* name : {"LiveTradeRecord", "PaperTradeRecord"})
    rec.add_users(db.collection(name).distinct("Username", Document{{"StretegyType", kChartingType}}));
  return found;
}

}  // namespace wallet_debit
