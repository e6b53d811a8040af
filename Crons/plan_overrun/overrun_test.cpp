/*
 * Tests both halves of the plan limit job: the end date refresh over all users, and the routine
 * that stops one surplus script of a user. The refresh tests seed users, plans and scripts, then
 * compare the printed counts and the `SEDate` each script ends up with. The limit tests run a
 * table of cases and check the chosen script, its Redis key, its `Trading` flag and its log entry.
 * The fixture holds the clock at a fixed India time, because plan activity, contract expiry and
 * unreadable task times are all judged against now. Scripts carry a `Name` that lets `by_name()`
 * find them again in any of the four collections.
 */
#include "Crons/plan_overrun/overrun.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "Crons/script_stops/script_stops.h"
#include "Crons/script_stops/testing/jobs_fixture.h"
#include "core/py/py.h"

namespace {

using core::Document;
using core::Value;

// In the order of the family table, which `TheFamilyTable` checks below.
const char* kScalp = "NewScalpingScriptDetail";
const char* kPat = "PatternScriptDetail";
const char* kOpt = "OptionScriptDetail";
const char* kGold = "GoldenStretegyScriptDetail";

// The defaults describe a live script of u1 with the marker "old" as its `SEDate`, so a script the
// refresh did not touch is easy to tell. Entries in `fields` replace the defaults, as with a
// different `Username`.
Document script(const std::string& name, std::vector<std::pair<std::string, Value>> fields = {}) {
  Document d{{"Name", name}, {"Username", "u1"}, {"Trading", true}, {"DeleteSignal", false}, {"SEDate", "old"}};
  for (auto& [k, v] : fields) d.set(k, v);
  return d;
}

// Works on a copy, so the shared Golden script of the limit cases keeps its own time.
Document with_time(Document d, const std::string& t) { return d.set("TaskTime", t); }

class PlanOverrunTest : public jobs_test::JobsTest {
 protected:
  // Holds now at 11:00 India time on 2026-12-28 while the fixture lives. An unreadable `TaskTime`
  // therefore has a known value, and log entries can be compared in full.
  core::clock::ScopedTestClock clock_{jobs_test::india(2026, 12, 28, 11, 0)};
  std::ostringstream out_, err_;

  // Names must be unique across the four collections within a test, as a later document would
  // replace an earlier one of the same name.
  std::map<std::string, Document> by_name() {
    std::map<std::string, Document> m;
    for (const char* c : {kScalp, kPat, kOpt, kGold})
      for (const auto& d : coll(c).find()) m[d.at("Name").as_string()] = d;
    return m;
  }
};

}  // namespace

TEST_F(PlanOverrunTest, RefreshWritesTheLatestPlanDateIntoEachFamilysLiveScripts) {
  // The exclusion is by exact letter case: "Admin" is passed over while "admin" is refreshed like
  // any user. The last two users have no plan and no readable date.
  insert("UserProfile", {Document{{"Username", "u1"}}, Document{{"Username", "Admin"}}, Document{{"Username", "admin"}},
                         Document{{"Username", "noplan"}}, Document{{"Username", "unreadable"}}});
  // For u1 the answer is 2027-03-31, with the time of day cut off. The 2028 plan has 0 slots,
  // "31-12-2029" is not in the readable form, and the remaining dates are earlier.
  insert("AllotplanData", {Document{{"Username", "u1"}, {"NumberofScript", 2}, {"EndDate", "2026-01-31"}},
                           Document{{"Username", "u1"}, {"NumberofScript", 4}, {"EndDate", "2027-03-31 18:00:00"}},
                           Document{{"Username", "u1"}, {"NumberofScript", 0}, {"EndDate", "2028-01-01"}},
                           Document{{"Username", "u1"}, {"NumberofScript", 1}, {"EndDate", "31-12-2029"}},
                           Document{{"Username", "u1"}, {"EndDate", "2027-02-28"}},
                           Document{{"Username", "Admin"}, {"NumberofScript", 1}, {"EndDate", "2027-01-01"}},
                           Document{{"Username", "admin"}, {"NumberofScript", 1}, {"EndDate", "2025-06-30"}},
                           Document{{"Username", "unreadable"}, {"NumberofScript", 1}, {"EndDate", "soon"}}});
  // A contract expiring today still counts as live and one from yesterday does not. A scalping
  // script without its expiry field is not refreshed.
  insert(kScalp,
         {script("s_today", {{"ExpiryDate", "2026-12-28"}}), script("s_yesterday", {{"ExpiryDate", "2026-12-27"}}),
          script("s_none"), script("s_admin", {{"Username", "admin"}, {"ExpiryDate", "2027-01-28"}})});
  // The second script carries the option family's field name, so the pattern family finds no
  // expiry on it and leaves it alone.
  insert(kPat, {script("p_tomorrow", {{"Expiry Date", "2026-12-29"}}),
                script("p_option_field", {{"Expirydate", "2027-01-28"}})});
  // A stopped script is still refreshed, while a deleted one is not: the refresh looks at
  // `DeleteSignal` and not at `Trading`.
  insert(kOpt, {script("o_today", {{"Expirydate", "2026-12-28"}}),
                script("o_deleted", {{"Expirydate", "2027-01-28"}, {"DeleteSignal", true}}),
                script("o_stopped", {{"Expirydate", "2027-01-28"}, {"Trading", false}}),
                script("o_admin", {{"Username", "Admin"}, {"Expirydate", "2027-01-28"}})});
  // `g_same` already holds the new date, so the Golden count printed below is 1 and not 2.
  insert(kGold, {script("g1"), script("g_same", {{"SEDate", "2027-03-31"}})});

  // Users without a usable plan are passed over silently and do not count as skipped, so the
  // result is 0.
  EXPECT_EQ(plan_overrun::refresh(db_, out_, err_), 0);
  // The four updated scripts outside Golden exactly fill the 4 slots of the plan ending on
  // 2027-03-31, so no line about scripts left over appears. The date for "admin" is already past
  // and is written all the same.
  EXPECT_EQ(out_.str(),
            "Updating SEDate for user: u1 → 2027-03-31\n"
            "  ✅ NewScalpingScriptDetail: 1 documents updated\n"
            "  ✅ PatternScriptDetail: 1 documents updated\n"
            "  ✅ OptionScriptDetail: 2 documents updated\n"
            "  ✅ GoldenStretegyScriptDetail: 1 documents updated\n"
            "Updating SEDate for user: admin → 2025-06-30\n"
            "  ✅ NewScalpingScriptDetail: 1 documents updated\n"
            "  ✅ PatternScriptDetail: 0 documents updated\n"
            "  ✅ OptionScriptDetail: 0 documents updated\n"
            "  ✅ GoldenStretegyScriptDetail: 0 documents updated\n");
  EXPECT_EQ(err_.str(), "");
  std::map<std::string, std::string> want = {
      {"s_today", "2027-03-31"},    {"s_yesterday", "old"},    {"s_none", "old"},         {"s_admin", "2025-06-30"},
      {"p_tomorrow", "2027-03-31"}, {"p_option_field", "old"}, {"o_today", "2027-03-31"}, {"o_deleted", "old"},
      {"o_stopped", "2027-03-31"},  {"o_admin", "old"},        {"g1", "2027-03-31"},      {"g_same", "2027-03-31"}};
  auto docs = by_name();
  for (const auto& [name, date] : want) EXPECT_EQ(docs[name].at("SEDate"), Value(date)) << name;
  // The refresh must not send any stop.
  EXPECT_TRUE(keys().empty());

  // Nothing changed since: every count is 0.
  out_.str("");
  // The count is of documents really changed, so a repeated run reports 0 for scripts that already
  // hold the date.
  plan_overrun::refresh(db_, out_, err_);
  EXPECT_EQ(out_.str().find("  ✅ NewScalpingScriptDetail: 1"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("  ✅ OptionScriptDetail: 0 documents updated"), std::string::npos);
}

// The latest end date goes to no more scripts than the plans ending then have slots: the ones
// holding it already count first; Golden scripts take no slot.
TEST_F(PlanOverrunTest, RefreshCarriesNoMoreScriptsThanTheSlots) {
  insert("UserProfile", {Document{{"Username", "u1"}}});
  // Only the first plan ends on the latest date, so there are 2 slots to give. The 5 slots of the
  // plan ending on January 15 do not add to them.
  insert("AllotplanData", {Document{{"Username", "u1"}, {"NumberofScript", 2}, {"EndDate", "2027-01-31"}},
                           Document{{"Username", "u1"}, {"NumberofScript", 5}, {"EndDate", "2027-01-15"}}});
  // This script already holds the date and so uses one of the two slots, although its family comes
  // after scalping in the table. That leaves one slot for `s1` and none for `s2`.
  insert(kOpt, {script("o_held", {{"Expirydate", "2027-01-28"}, {"SEDate", "2027-01-31"}})});
  insert(kScalp, {script("s1", {{"ExpiryDate", "2027-01-28"}, {"SEDate", "2026-12-27"}}),
                  script("s2", {{"ExpiryDate", "2027-01-28"}, {"SEDate", "2026-12-27"}})});
  insert(kGold, {script("g1")});
  // The option count is 0 because the held script needs no change. Golden takes no slot and is
  // updated even though both are in use.
  const std::string want =
      "Updating SEDate for user: u1 → 2027-01-31\n"
      "  ✅ NewScalpingScriptDetail: 1 documents updated\n"
      "  ✅ PatternScriptDetail: 0 documents updated\n"
      "  ✅ OptionScriptDetail: 0 documents updated\n"
      "  ✅ GoldenStretegyScriptDetail: 1 documents updated\n"
      "  Not carried to 2027-01-31: 1 scripts, beyond the slots of the plans ending then\n";
  EXPECT_EQ(plan_overrun::refresh(db_, out_, err_), 0);
  EXPECT_EQ(out_.str(), want);
  auto docs = by_name();
  EXPECT_EQ(docs["s1"].at("SEDate"), Value("2027-01-31"));
  // The script left over keeps its earlier date; it is neither cleared nor stopped.
  EXPECT_EQ(docs["s2"].at("SEDate"), Value("2026-12-27"));
  EXPECT_EQ(docs["g1"].at("SEDate"), Value("2027-01-31"));
  // Again: the two slots are taken, nothing moves.
  out_.str("");
  // `s1` now counts among the holders, so both slots are taken from the start and `s2` must not
  // move up.
  EXPECT_EQ(plan_overrun::refresh(db_, out_, err_), 0);
  EXPECT_NE(out_.str().find("  ✅ NewScalpingScriptDetail: 0 documents updated\n"), std::string::npos) << out_.str();
  EXPECT_EQ(by_name()["s2"].at("SEDate"), Value("2026-12-27"));
}

// The order is part of the contract, as it decides ties between equal task times and the order of
// the printed counts. The intraday field differs too: the first two families use one name and the
// last two another.
TEST_F(PlanOverrunTest, TheFamilyTable) {
  const auto& t = plan_overrun::collections();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0].name, kScalp);
  EXPECT_EQ(t[0].intraday_field, "ExitDay");
  EXPECT_EQ(t[1].name, kPat);
  EXPECT_EQ(t[1].intraday_field, "ExitDay");
  EXPECT_EQ(t[2].name, kOpt);
  EXPECT_EQ(t[2].intraday_field, "Product Type");
  EXPECT_EQ(t[3].name, kGold);
  EXPECT_EQ(t[3].intraday_field, "Product Type");
}

// Each case starts from an empty store, runs the routine once for u1 and expects either no change
// at all or exactly one stopped script.
TEST_F(PlanOverrunTest, LimitRoutine) {
  // A plan that starts and ends today is active only if both bounds are inclusive.
  const std::string active_start = "2026-12-28", active_end = "2026-12-28";
  // A null count leaves `NumberofScript` out, which is how the case of a plan without slots is
  // made.
  auto plan = [](Value n, const std::string& start, const std::string& end) {
    Document d{{"Username", "u1"}, {"StartDate", start}, {"EndDate", end}};
    if (!n.is_null()) d.set("NumberofScript", n);
    return d;
  };
  Document one = plan(int32_t{1}, active_start, active_end);
  const core::ObjectId pid = core::ObjectId::from_hex("65f0c1a2b3c4d5e6f7a8b9c0");
  // The group is a number here and text in `scalp_b`; both must end as "2" in the key.
  Document scalp_a = script(
      "a",
      {{"Token", int32_t{101}}, {"Targetselection", "X"}, {"GroupN", int32_t{2}}, {"TaskTime", "2026.12.20 09:00:00"}});
  // Ten days older than `scalp_a`, so it is chosen first whenever only these compete.
  Document scalp_b = script(
      "b", {{"Token", int32_t{102}}, {"Targetselection", "X"}, {"GroupN", "2"}, {"TaskTime", "2026.12.10 09:00:00"}});
  // Newer than both scalping scripts, so choosing it shows that the intraday mark outranks age.
  // Its fixed `_id` makes the key known in advance.
  Document pat_intraday = script("pi", {{"_id", pid},
                                        {"Token", "7"},
                                        {"TradePattern", "Candle"},
                                        {"TimeFrame", "5M"},
                                        {"ExitDay", "Intraday"},
                                        {"TaskTime", "2026.12.25 09:00:00"}});
  // It has the oldest time of all, but its mark is in lower case and must not count as intraday.
  // `Symbol` differs from `MainSymbol` to show which of the two goes into the key.
  Document opt = script("o", {{"MainSymbol", "NIFTY"},
                              {"Symbol", "NIFTY24DEC"},
                              {"Targettype", "Future"},
                              {"STG", "Straddle"},
                              {"GroupN", "G1"},
                              {"Expirytype", "Weekly"},
                              {"Product Type", "intraday"},
                              {"TaskTime", "2026.12.01 09:00:00"}});
  Document gold = script("g", {{"MainSymbol", "BANKNIFTY"},
                               {"STG", "Golden"},
                               {"GroupN", "G3"},
                               {"Product Type", "Intraday"},
                               {"TaskTime", "2026.12.26 09:00:00"}});
  // Dashes in place of dots in the date make it unreadable, so it counts as 11:00 on December 28
  // and not as December 1.
  Document unreadable = script(
      "u", {{"Token", int32_t{103}}, {"Targetselection", "X"}, {"GroupN", "3"}, {"TaskTime", "2026-12-01 09:00:00"}});
  // Later than the fixed clock, so even a script that counts as now is chosen before it.
  Document future = script(
      "f", {{"Token", int32_t{104}}, {"Targetselection", "X"}, {"GroupN", "4"}, {"TaskTime", "2027.01.01 09:00:00"}});

  struct Case {
    std::string name;
    std::vector<Document> plans;
    std::vector<std::pair<std::string, Document>> scripts;
    std::string out_prefix;  // the output up to the stop line
    std::string stopped;     // Name of the stopped script; "" for none
    std::string key;         // its key
  };
  // In the tie case Golden is inserted first and both times are December 25, 09:00, yet the
  // pattern script is stopped, because its family comes earlier in the table. In the two
  // unreadable cases now falls between the others: December 20 is chosen before it, and it is
  // chosen before January 1.
  const std::vector<Case> cases = {
      {"within the limit",
       {plan(int32_t{2}, active_start, active_end)},
       {{kScalp, scalp_a}, {kScalp, scalp_b}},
       "User: u1, Allowed: 2, Used: 2\n✅ Within limit, nothing to discontinue.\n",
       "",
       ""},
      {"plans not active today",
       {plan(int32_t{5}, "2026-12-29", "2027-01-31"), plan(int32_t{5}, "2026-01-01", "2026-12-27")},
       {{kScalp, scalp_a}},
       "No active plan for u1\n",
       "",
       ""},
      {"oldest task time first; a numeric group as its digits",
       {one},
       {{kScalp, scalp_a}, {kScalp, scalp_b}, {kScalp, future}},
       "User: u1, Allowed: 1, Used: 3\n",
       "b",
       "DT_u1_102_X_2"},
      {"intraday before an older script; letter case counts",
       {one},
       {{kScalp, scalp_b}, {kPat, pat_intraday}, {kOpt, opt}},
       "User: u1, Allowed: 1, Used: 3\n",
       "pi",
       "DT_u1_7_Candle_65f0c1a2b3c4d5e6f7a8b9c0_5M"},
      {"equal times go to table order",
       {one},
       {{kGold, with_time(gold, "2026.12.25 09:00:00")}, {kPat, pat_intraday}},
       "User: u1, Allowed: 1, Used: 2\n",
       "pi",
       "DT_u1_7_Candle_65f0c1a2b3c4d5e6f7a8b9c0_5M"},
      {"Golden keys carry MainSymbol and STG",
       {one},
       {{kGold, gold}, {kScalp, scalp_a}},
       "User: u1, Allowed: 1, Used: 2\n",
       "g",
       "DT_u1_BANKNIFTY_Golden_G3"},
      {"option keys carry MainSymbol",
       {one},
       {{kOpt, opt}, {kScalp, future}},
       "User: u1, Allowed: 1, Used: 2\n",
       "o",
       "DT_u1_NIFTY_Future_Straddle_G1_Weekly"},
      {"an unreadable task time counts as now",
       {one},
       {{kScalp, unreadable}, {kScalp, future}, {kScalp, scalp_a}},
       "User: u1, Allowed: 1, Used: 3\n",
       "a",
       "DT_u1_101_X_2"},
      {"an unreadable task time is earlier than a future one",
       {one},
       {{kScalp, future}, {kScalp, unreadable}},
       "User: u1, Allowed: 1, Used: 2\n",
       "u",
       "DT_u1_103_X_3"},
      {"a plan without a slot count allows none",
       {plan(Value(), active_start, "2027-01-31")},
       {{kScalp, scalp_a}},
       "User: u1, Allowed: 0, Used: 1\n",
       "a",
       "DT_u1_101_X_2"},
      {"a negative total with no live script",
       {plan(int32_t{-1}, active_start, active_end)},
       {},
       "User: u1, Allowed: -1, Used: 0\n⚠ No script found to discontinue.\n",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Store, Redis and captured text are all cleared, since a script, key or line left from the
    // previous case would change the counts or the comparisons.
    db_.drop();
    r_.flushdb();
    out_.str("");
    insert("AllotplanData", c.plans);
    // Inserted one at a time because the scripts of a case can belong to different collections.
    for (const auto& [cname, d] : c.scripts) coll(cname).insert_one(d);
    plan_overrun::check_and_discontinue_scripts(db_, r_, "u1", out_);
    std::string out = out_.str();
    auto docs = by_name();
    if (c.stopped.empty()) {
      // With no stop the whole output is known, so it is compared exactly.
      EXPECT_EQ(out, c.out_prefix);
      EXPECT_TRUE(keys().empty());
      EXPECT_TRUE(entries().empty());
      for (auto& [n, d] : docs) EXPECT_EQ(d.at("Trading"), Value(true)) << n;
      continue;
    }
    // Compared as a prefix, because the next line prints the chosen document, which can include an
    // `_id` made by the store.
    EXPECT_EQ(out.rfind(c.out_prefix, 0), 0u) << out;
    EXPECT_NE(out.find("🛑 Discontinuing from "), std::string::npos) << out;
    EXPECT_NE(out.find("\n✅ Discontinued: " + c.key + "\n"), std::string::npos) << out;
    EXPECT_EQ(keys(), (std::map<std::string, std::string>{{c.key, "{'Trading': False}"}}));
    // The flag must be false for the named script and true for the others, so stopping a second
    // one fails here as well.
    for (auto& [n, d] : docs) EXPECT_EQ(d.at("Trading"), Value(n != c.stopped)) << n;
    ASSERT_EQ(entries().size(), 1u);
    // The whole entry can be compared because the fixture's clock also fixes its time. The key
    // appears in it behind the user name.
    EXPECT_EQ(entries()[0], script_stops::discontinue_entry("u1", "u1_" + c.key, "PlanExpiry_u1",
                                                            jobs_test::india(2026, 12, 28, 11, 0)));
  }
}

TEST_F(PlanOverrunTest, AChosenScriptWithoutItsKeyFieldsIsLeftUntouched) {
  // 0.0 and the text "1" add up to 1 allowed slot, so two live scripts are one too many.
  insert(
      "AllotplanData",
      {Document{{"Username", "u1"},
                {"NumberofScript", 0.0},
                {"StartDate", "2026-12-01"},
                {"EndDate", "2026-12-31"},
                {"Note", "0.0 is 0"}},
       Document{{"Username", "u1"}, {"NumberofScript", "1"}, {"StartDate", "2026-12-01"}, {"EndDate", "2026-12-31"}}});
  // Neither script has a `TaskTime`, so both count as the fixed now and the first is chosen. It
  // lacks `GroupN`, and the second lacks `Targetselection`, so neither could form a key.
  insert(kScalp, {script("a", {{"Token", 1}, {"Targetselection", "X"}}), script("b", {{"Token", 2}, {"GroupN", "1"}})});
  EXPECT_THROW(plan_overrun::check_and_discontinue_scripts(db_, r_, "u1", out_), script_stops::BadDocument);
  // The line naming the script is printed before its key is built, so it stays in the output
  // although the stop fails.
  EXPECT_EQ(
      out_.str().rfind(
          "User: u1, Allowed: 1, Used: 2\n🛑 Discontinuing from NewScalpingScriptDetail: {'_id': ObjectId('", 0),
      0u)
      << out_.str();
  EXPECT_TRUE(keys().empty());
  EXPECT_TRUE(entries().empty());
  // The routine does not go on to the other script after the failure, and nothing was written for
  // the chosen one.
  for (const auto& d : rows(kScalp)) EXPECT_EQ(d.at("Trading"), Value(true));

  // A slot count that is not a whole number fails before anything is printed.
  db_.drop();
  out_.str("");
  insert("AllotplanData",
         {Document{
             {"Username", "u1"}, {"NumberofScript", "two"}, {"StartDate", "2026-12-01"}, {"EndDate", "2026-12-31"}}});
  // The slots are added up before the first line is printed, so the output stays empty.
  EXPECT_THROW(plan_overrun::check_and_discontinue_scripts(db_, r_, "u1", out_), core::py::ValueError);
  EXPECT_EQ(out_.str(), "");
}
