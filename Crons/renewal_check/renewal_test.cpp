#include "Crons/renewal_check/renewal.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

class RenewalCheckTest : public jobs_test::JobsTest {
 protected:
  core::clock::ScopedTestClock clock_{jobs_test::india(2026, 12, 28, 8, 15, 30)};
  std::ostringstream out_, err_;

  Document profile(const std::string& user) const {
    return *coll("UserProfile").find_one(Document{{"Username", user}});
  }
};

Document user(const std::string& name, Value renewal) {
  Document d{{"Username", name}, {"AccountStatus", "Active"}};
  if (!renewal.is_null()) d.set("RenewalEndDate", renewal);
  return d;
}

}  // namespace

TEST_F(RenewalCheckTest, LapsedAccountsGoInactive) {
  struct Case {
    std::string name;
    Value renewal;
    std::string lines;  // printed for the user
    bool inactive;
  };
  const std::vector<Case> cases = {
      {"today", Value("2026-12-28"), "today Renewal: 2026-12-28\n✅ Active plan today\n", false},
      {"yesterday", Value("2026-12-27"), "yesterday Renewal: 2026-12-27\n❌ Expired → Setting Inactive yesterday\n",
       true},
      {"datetime_text", Value("2026-12-27 18:00:00"),
       "datetime_text Renewal: 2026-12-27\n❌ Expired → Setting Inactive datetime_text\n", true},
      {"evening_today", Value("2026-12-28 18:00:00"),
       "evening_today Renewal: 2026-12-28\n✅ Active plan evening_today\n", false},
      {"stored_datetime", Value(core::clock::naive_datetime(core::clock::IndiaTime{2026, 12, 1, 9, 0, 0})),
       "stored_datetime Renewal: 2026-12-01\n❌ Expired → Setting Inactive stored_datetime\n", true},
      {"future", Value("2027-03-31"), "future Renewal: 2027-03-31\n✅ Active plan future\n", false},
      {"none", Value(), "", false},
      {"empty", Value(""), "", false},
      {"Admin", Value("2020-01-01"), "", false},
      {"admin", Value("2020-01-01"), "admin Renewal: 2020-01-01\n❌ Expired → Setting Inactive admin\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.drop();
    out_.str("");
    insert("UserProfile", {user(c.name, c.renewal)});
    insert("AllotplanData", {Document{{"Username", c.name}, {"EndDate", "2027-01-31"}, {"AccountStatus", "Active"}},
                             Document{{"Username", c.name}, {"EndDate", "2020-01-31"}},
                             Document{{"Username", "other"}, {"AccountStatus", "Active"}}});
    EXPECT_EQ(renewal_check::run(db_, out_, err_), 0);
    EXPECT_EQ(out_.str(), c.lines);
    const Value status(c.inactive ? "Inactive" : "Active");
    EXPECT_EQ(profile(c.name).at("AccountStatus"), status);
    auto plans = rows("AllotplanData");
    EXPECT_EQ(plans[0].at("AccountStatus"), status);
    EXPECT_EQ(plans[1].contains("AccountStatus"), c.inactive);
    EXPECT_EQ(plans[2].at("AccountStatus"), Value("Active"));
    auto e = entries();
    if (c.inactive) {
      ASSERT_EQ(e.size(), 1u);
      EXPECT_EQ(e[0], (Document{{"Username", c.name},
                                {"Activity", "Account Inactive"},
                                {"message", "Service End Date Has Expired"},
                                {"System IP", ""},
                                {"Time", "2026.12.28 08:15:30"}}));
    } else {
      EXPECT_TRUE(e.empty());
    }
  }
  EXPECT_EQ(err_.str(), "");
}

TEST_F(RenewalCheckTest, AnInactiveAccountIsLoggedAgainEveryRun) {
  insert("UserProfile", {user("u1", Value("2026-12-01"))});
  renewal_check::run(db_, out_, err_);
  renewal_check::run(db_, out_, err_);
  EXPECT_EQ(entries().size(), 2u);
  EXPECT_EQ(profile("u1").at("AccountStatus"), Value("Inactive"));
}

TEST_F(RenewalCheckTest, AnUnreadableDateIsSkippedAndTheRestGoOn) {
  insert("UserProfile",
         {user("bad", Value("31/12/2026")), user("nameless", Value("2026-12-01")), user("u2", Value("2026-12-01"))});
  coll("UserProfile").update_one(Document{{"Username", "nameless"}}, Document{{"$set", Document{{"Username", 7}}}});
  insert("AllotplanData", {Document{{"EndDate", "2027-01-31"}}});
  EXPECT_EQ(renewal_check::run(db_, out_, err_), 2);
  EXPECT_EQ(out_.str(), "u2 Renewal: 2026-12-01\n❌ Expired → Setting Inactive u2\n");
  EXPECT_NE(err_.str().find("renewal_check: skipped a profile: RenewalEndDate of bad is not a date"), std::string::npos)
      << err_.str();
  EXPECT_EQ(profile("u2").at("AccountStatus"), Value("Inactive"));
  EXPECT_FALSE(rows("AllotplanData").at(0).contains("AccountStatus"));
}
