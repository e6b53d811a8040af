#include "Crons/PlanExpiry/plan_expiry.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;
using Keys = std::map<std::string, std::string>;

// Monday 2026-12-28 in India.
const char* kToday = "2026-12-28";
const char* kYesterday = "2026-12-27";
const char* kTomorrow = "2026-12-29";
const char* kEnd = "2027-01-31";
const char* kEnd2 = "2027-02-28";
const std::string kDate = "{'SEDate': '2027-01-31'}";
const std::string kStop = "{'Trading': False}";

// Scripts of user u1; `name` is also the group, so every script has its own key.
Document base(const std::string& name, const std::string& sedate) {
  return Document{{"Name", name},    {"Username", "u1"},      {"SEDate", sedate},
                  {"Trading", true}, {"DeleteSignal", false}, {"GroupN", name}};
}
Document option(const std::string& name, const std::string& sedate, const std::string& expiry = "2027-01-28") {
  Document d = base(name, sedate);
  d.set("MainSymbol", "NIFTY").set("Targettype", "Future").set("STG", "Straddle").set("Expirytype", "Weekly");
  return d.set("Expirydate", expiry);
}
Document pattern(const std::string& name, const std::string& sedate, int32_t token = 26000) {
  Document d = base(name, sedate);
  d.erase("GroupN");
  d.set("Token", token).set("TradePattern", "Candle").set("Pattern", name).set("TimeFrame", "5M");
  return d.set("Expiry Date", "2027-01-28");
}
Document scalp(const std::string& name, const std::string& sedate, Value token = Value("26000")) {
  Document d = base(name, sedate);
  return d.set("Token", token).set("Targetselection", "Single").set("ExpiryDate", "2027-01-28");
}
Document popt(const std::string& name, const std::string& sedate) {
  Document d = option(name, sedate);
  d.erase("Expirydate");
  d.erase("Expirytype");
  return d.set("TradePattern", "Candle")
      .set("Pattern", "Hammer")
      .set("SPattern", "Other")
      .set("TimeFrame", "5M")
      .set("Trading Status", true);
}
Document mw(const std::string& name, const std::string& sedate) { return popt(name, sedate); }
Document pr(const std::string& name, const std::string& sedate) {
  Document d = base(name, sedate);
  return d.set("MainSymbol", "NIFTY");
}
Document plan(Value slots, const std::string& end) {
  Document d{{"Username", "u1"}, {"EndDate", end}};
  if (!slots.is_null()) d.set("NumberofScript", slots);
  return d;
}
Document with(Document d, const std::string& k, Value v) { return d.set(k, std::move(v)); }

struct Scenario {
  std::string name;
  std::vector<Document> plans;
  std::vector<std::pair<std::string, Document>> scripts;  // (collection, document)
  std::map<std::string, std::string> sedate;              // Name -> SEDate after the run
  std::map<std::string, bool> trading;                    // Name -> Trading after the run
  Keys keys;
  std::vector<std::string> messages;  // ClientPanelLog messages, in order
  int skipped = 0;
};

const char* kOpt = "OptionScriptDetail";
const char* kPat = "PatternScriptDetail";
const char* kScalp = "NewScalpingScriptDetail";
const char* kPopt = "PatternOptionScriptDetails";
const char* kMw = "MarketwiseOptionScriptDetail";
const char* kPr = "PremiumRotationScriptDetail";

std::string opt_key(const std::string& g, const std::string& exp = "Weekly") {
  return "u1_NIFTY_Future_Straddle_" + g + "_" + exp;
}

std::vector<Scenario> scenarios() {
  return {
      {"N 2 with three option scripts: the third and the later families wait",
       {plan(int32_t{2}, kEnd)},
       {{kOpt, option("o1", kToday)},
        {kOpt, option("o2", kToday)},
        {kOpt, option("o3", kToday)},
        {kPat, pattern("p1", kToday)}},
       {{"o1", kEnd}, {"o2", kEnd}, {"o3", kToday}, {"p1", kToday}},
       {},
       {{"SExp_" + opt_key("o1"), kDate}, {"SExp_" + opt_key("o2"), kDate}},
       {}},
      {"N 3 with one option and four pattern scripts",
       {plan(int32_t{3}, kEnd)},
       {{kOpt, option("o1", kToday)},
        {kPat, pattern("p1", kToday, 1)},
        {kPat, pattern("p2", kToday, 2)},
        {kPat, pattern("p3", kToday, 3)},
        {kPat, pattern("p4", kToday, 4)},
        {kScalp, scalp("s1", kToday)}},
       {{"o1", kEnd}, {"p1", kEnd}, {"p2", kEnd}, {"p3", kToday}, {"p4", kToday}, {"s1", kToday}},
       {},
       {{"SExp_" + opt_key("o1"), kDate}, {"SExp_u1_1_Candle_p1_5M", kDate}, {"SExp_u1_2_Candle_p2_5M", kDate}},
       {}},
      {"two plans, each fills its own slots in store order",
       {plan(int32_t{1}, kEnd), plan(int64_t{1}, kEnd2)},
       {{kOpt, option("o1", kToday)}, {kOpt, option("o2", kToday)}, {kOpt, option("o3", kToday)}},
       {{"o1", kEnd}, {"o2", kEnd2}, {"o3", kToday}},
       {},
       {{"SExp_" + opt_key("o1"), kDate}, {"SExp_" + opt_key("o2"), "{'SEDate': '2027-02-28'}"}},
       {}},
      {"held scripts of a plan's date take its slots",
       {plan(int32_t{2}, kEnd), plan(int32_t{1}, kEnd2)},
       {{kScalp, scalp("held", kEnd)},
        {kPat, pattern("held2", kEnd2)},
        {kOpt, option("o1", kToday)},
        {kOpt, option("o2", kToday)}},
       {{"o1", kEnd}, {"o2", kToday}},
       {},
       {{"SExp_" + opt_key("o1"), kDate}},
       {}},
      {"a plan ending today is never filled; the user's lapsed scripts stop",
       {plan(int32_t{2}, kToday), plan(int32_t{0}, kEnd), plan(Value(), kEnd)},
       {{kOpt, option("o1", kToday)}, {kOpt, option("o2", kYesterday)}},
       {{"o1", kToday}, {"o2", kYesterday}},
       {{"o1", true}, {"o2", false}},
       {{"DT_" + opt_key("o2"), kStop}},
       {"u1_NIFTY_Future_Straddle_o2"}},
      {"no held script: a paid plan still dates the lapsed script instead of stopping it",
       {plan(int32_t{1}, kEnd)},
       {{kScalp, scalp("s1", kYesterday)}},
       {{"s1", kEnd}},
       {{"s1", true}},
       {{"SExp_u1_26000_Single_s1", kDate}},
       {}},
      {"end dates and expiries of today, yesterday and tomorrow",
       {plan(int32_t{9}, kEnd)},
       {{kOpt, option("sed_today", kToday)},
        {kOpt, option("sed_tomorrow", kTomorrow)},
        {kOpt, option("exp_today", kToday, kToday)},
        {kOpt, option("exp_yesterday", kYesterday, kYesterday)},
        {kOpt, option("sed_empty", "")},
        {kOpt, with(option("sed_number", kToday), "SEDate", int32_t{5})},
        {kOpt, with(option("deleted", kYesterday), "DeleteSignal", true)},
        {kOpt, with(option("stopped", kYesterday, kYesterday), "Trading", false)}},
       {{"sed_today", kEnd},
        {"sed_tomorrow", kTomorrow},
        {"exp_today", kEnd},
        {"exp_yesterday", kYesterday},
        {"sed_empty", kEnd},
        {"deleted", kYesterday},
        {"stopped", kYesterday}},
       {{"exp_yesterday", false}, {"deleted", true}, {"stopped", false}, {"sed_today", true}},
       {{"SExp_" + opt_key("sed_today"), kDate},
        {"SExp_" + opt_key("exp_today"), kDate},
        {"SExp_" + opt_key("sed_empty"), kDate},
        {"DT_" + opt_key("exp_yesterday"), kStop}},
       {"u1_NIFTY_Future_Straddle_exp_yesterday"}},
      {"twins that differ in Expirytype: each its own document",
       {plan(int32_t{1}, kEnd)},
       {{kOpt, option("twin", kYesterday, kYesterday)},
        {kOpt, with(option("twin2", kYesterday), "GroupN", "twin")},  // dated
        {kOpt, with(with(option("twin3", kYesterday, kYesterday), "GroupN", "twin"), "Expirytype", "Monthly")}},
       {{"twin", kYesterday}, {"twin2", kEnd}, {"twin3", kYesterday}},
       {{"twin", false}, {"twin2", true}, {"twin3", false}},
       {{"SExp_" + opt_key("twin"), kDate},
        {"DT_" + opt_key("twin"), kStop},
        {"DT_" + opt_key("twin", "Monthly"), kStop}},
       {"u1_NIFTY_Future_Straddle_twin", "u1_NIFTY_Future_Straddle_twin"}},
      {"the other families share the slots; what is left over stops",
       {plan(int32_t{2}, kEnd)},
       {{kPopt, popt("po1", kYesterday)},
        {kMw, mw("mw_today", kToday)},
        {kMw, mw("mw_yesterday", kYesterday)},
        {kPr, pr("pr1", kYesterday)}},
       {{"po1", kEnd}, {"mw_today", kEnd}, {"mw_yesterday", kYesterday}, {"pr1", kYesterday}},
       {{"po1", true}, {"mw_yesterday", false}, {"pr1", false}},
       {{"SExpOP_u1_NIFTY_Future_Straddle_po1_Candle_Hammer_5M", kDate},
        {"SExpMW_u1_NIFTY_Future_mw_today", "True"},
        {"DT_u1_NIFTY_Future_mw_yesterday", kStop},
        {"DT_u1_NIFTY_pr1", kStop}},
       {"u1_NIFTY_Future_mw_yesterday", "u1_NIFTY_pr1"}},
      {"pattern-option scripts stop on their end day, chosen by Trading Status and Trading",
       {},
       {{kPopt, popt("po_today", kToday)},
        {kPopt, with(popt("po_status", kToday), "Trading Status", false)},
        {kPopt, with(popt("po_stopped", kYesterday), "Trading", false)},
        {kMw, mw("mw_today", kToday)}},
       {},
       {{"po_today", false}, {"po_status", true}, {"mw_today", true}},
       {{"DT_u1_NIFTY_Future_Straddle_po_today_Candle_Hammer_5M", kStop}},
       {"u1_NIFTY_Future_Straddle_po_today_Candle_Hammer_5M"}},
      {"a deleted premium-rotation script takes no slot",
       {plan(int32_t{1}, kEnd)},
       {{kPr, with(pr("gone", kYesterday), "DeleteSignal", true)}, {kPr, pr("pr1", kToday)}},
       {{"gone", kYesterday}, {"pr1", kEnd}},
       {},
       {{"SExpPR_u1_NIFTY_pr1", "True"}},
       {}},
      {"numeric tokens: digits in the key, the stored number matched",
       {},
       {{kPat, pattern("p1", kYesterday, 26000)},
        {kScalp, scalp("s1", kYesterday, int64_t{12345678901})},
        {kScalp, scalp("s2", kYesterday, 26000.0)}},
       {},
       {{"p1", false}, {"s1", false}, {"s2", false}},
       {{"DT_u1_26000_Candle_<id>_5M", kStop},
        {"DT_u1_12345678901_Single_s1", kStop},
        {"DT_u1_26000.0_Single_s2", kStop}},
       {"u1_26000_Candle_p1_5M", "u1_12345678901_Single_s1", "u1_26000.0_Single_s2"}},
      {"a bad document is skipped, the rest go on",
       {plan(int32_t{2}, kEnd)},
       {{kOpt, with(option("bad", kToday), "GroupN", int32_t{7})},
        {kOpt, option("o1", kToday)},
        {kScalp, with(scalp("bad2", kYesterday), "Targetselection", Value())},
        {kScalp, scalp("s1", kYesterday)}},
       {{"bad", kToday}, {"o1", kEnd}, {"s1", kEnd}},
       {{"bad2", true}, {"s1", true}},
       {{"SExp_" + opt_key("o1"), kDate}, {"SExp_u1_26000_Single_s1", kDate}},
       {},
       3},
  };
}

class PlanExpiryTest : public jobs_test::JobsTest {
 protected:
  core::clock::ScopedTestClock clock_{jobs_test::india(2026, 12, 28, 6, 30)};
  std::ostringstream err_;

  int run() { return plan_expiry::run(db_, r_, err_); }
  std::map<std::string, Document> by_name() {
    std::map<std::string, Document> out;
    for (const char* c : {kOpt, kPat, kScalp, kPopt, kMw, kPr})
      for (const auto& d : coll(c).find()) out[d.at("Name").as_string()] = d;
    return out;
  }
};

}  // namespace

TEST_F(PlanExpiryTest, Scenarios) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    db_.drop();
    r_.flushdb();
    err_.str("");
    insert("UserProfile", {Document{{"Username", "u1"}}, Document{{"Username", "Admin"}}});
    insert("AllotplanData", s.plans);
    for (const auto& [c, d] : s.scripts) coll(c).insert_one(d);
    EXPECT_EQ(run(), s.skipped) << err_.str();
    auto docs = by_name();
    for (const auto& [name, date] : s.sedate) EXPECT_EQ(docs[name].at("SEDate"), Value(date)) << name;
    for (const auto& [name, t] : s.trading) EXPECT_EQ(docs[name].at("Trading"), Value(t)) << name;
    Keys want = s.keys;
    if (auto it = want.find("DT_u1_26000_Candle_<id>_5M"); it != want.end()) {
      want.erase(it);
      want["DT_u1_26000_Candle_" + docs["p1"].at("_id").as_object_id().hex() + "_5M"] = kStop;
    }
    EXPECT_EQ(keys(), want);
    std::vector<std::string> messages;
    for (const auto& e : entries()) {
      messages.push_back(e.at("message").as_string());
      EXPECT_EQ(e.at("InitiatedBy"), Value("PlanExpiry_u1"));
      EXPECT_EQ(e.at("Time"), Value("2026.12.28 06:30:00"));
    }
    EXPECT_EQ(messages, s.messages);
    if (s.skipped == 0) {
      EXPECT_EQ(err_.str(), "");
    }
  }
}

TEST_F(PlanExpiryTest, OnlyAdministratorsMeansNothingWritten) {
  insert("UserProfile", {Document{{"Username", "Admin"}}, Document{{"Username", "SuperAdmin"}}, Document{}});
  insert("AllotplanData", {Document{{"Username", "Admin"}, {"NumberofScript", 5}, {"EndDate", kEnd}}});
  coll(kOpt).insert_one(with(option("a", kYesterday), "Username", "Admin"));
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(coll(kOpt).find().at(0).at("Trading"), Value(true));
}

// A rerun dates and stops nothing again; pattern-option scripts stopped once stay stopped.
TEST_F(PlanExpiryTest, ASecondRunWritesNothingNew) {
  insert("UserProfile", {Document{{"Username", "u1"}}});
  insert("AllotplanData", {plan(int32_t{1}, kEnd)});
  coll(kOpt).insert_one(option("o1", kToday));
  coll(kPopt).insert_one(popt("po1", kToday));
  coll(kScalp).insert_one(scalp("s1", kYesterday));
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(entries().size(), 2u);
  r_.flushdb();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_TRUE(keys().empty());
}

// The families write in their own order: with every log entry refused, a premium-rotation script
// gets no key while a new-scalping script keeps the key it got before its entry.
TEST_F(PlanExpiryTest, StepOrdersShowWhenTheEntryFails) {
  insert("UserProfile", {Document{{"Username", "u1"}}});
  coll(kPr).insert_one(pr("pr1", kYesterday));
  coll(kScalp).insert_one(scalp("s1", kYesterday));
  fail_commands({"insert"});
  int skipped = run();
  fail_commands({});
  EXPECT_EQ(skipped, 2) << err_.str();
  EXPECT_EQ(keys(), (Keys{{"DT_u1_26000_Single_s1", kStop}}));
  auto docs = by_name();
  EXPECT_EQ(docs["pr1"].at("Trading"), Value(true));
  EXPECT_EQ(docs["s1"].at("Trading"), Value(true));
  EXPECT_NE(err_.str().find("PlanExpiry: skipped PremiumRotationScriptDetail _id "), std::string::npos) << err_.str();
}

// A Redis error reply fails that script alone: the run goes on with the next script and user.
TEST_F(PlanExpiryTest, ARedisErrorReplyFailsThatScriptAlone) {
  insert("UserProfile", {Document{{"Username", "u1"}}, Document{{"Username", "u2"}}});
  insert("AllotplanData", {plan(int32_t{1}, kEnd)});
  coll(kOpt).insert_one(option("o1", kToday));                               // u1: to be dated
  coll(kScalp).insert_one(with(scalp("s2", kYesterday), "Username", "u2"));  // u2: to be stopped
  refuse_redis_set();
  EXPECT_EQ(run(), 2);
  auto docs = by_name();
  EXPECT_EQ(docs["o1"].at("SEDate"), Value(kToday));
  EXPECT_EQ(docs["s2"].at("Trading"), Value(true));
  EXPECT_TRUE(entries().empty());
  for (const char* what :
       {"PlanExpiry: skipped OptionScriptDetail _id ", "PlanExpiry: skipped NewScalpingScriptDetail _id "})
    EXPECT_NE(err_.str().find(what), std::string::npos) << what << "\n" << err_.str();
}
