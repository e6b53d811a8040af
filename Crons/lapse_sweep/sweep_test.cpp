#include "Crons/lapse_sweep/sweep.h"

#include <gtest/gtest.h>

#include <sstream>

#include "Crons/script_stops/job_output.h"
#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

const char* kPat = "PatternScriptDetail";
const char* kScalp = "NewScalpingScriptDetail";
const std::string kStop = "{'Trading': False}";
const std::string kOne =
    "UpdateResult({'n': 1, 'nModified': 1, 'ok': 1.0, 'updatedExisting': True}, acknowledged=True)";

Document pattern(const std::string& id, const std::string& expiry, Value token = Value(int32_t{26000})) {
  return Document{{"_id", core::ObjectId::from_hex(id)},
                  {"Username", "u1"},
                  {"Token", token},
                  {"TradePattern", "Candle"},
                  {"TimeFrame", "5M"},
                  {"Pattern", "Hammer"},
                  {"Expiry Date", expiry},
                  {"Trading", true},
                  {"DeleteSignal", false}};
}
Document scalp(const std::string& group, Value expiry, Value token = Value("26000")) {
  return Document{{"Username", "u1"},     {"Token", token},  {"Targetselection", "Single"}, {"GroupN", group},
                  {"ExpiryDate", expiry}, {"Trading", true}, {"DeleteSignal", false}};
}
Document with(Document d, const std::string& k, Value v) { return d.set(k, std::move(v)); }

class LapseSweepTest : public jobs_test::JobsTest {
 protected:
  core::clock::ScopedTestClock clock_{jobs_test::india(2026, 12, 28, 7, 0)};
  std::ostringstream out_, err_;
  int run() { return lapse_sweep::run(db_, r_, out_, err_); }
  std::vector<Value> trading(const char* c) {
    std::vector<Value> out;
    for (const auto& d : rows(c)) out.push_back(d.at("Trading"));
    return out;
  }
};

}  // namespace

TEST_F(LapseSweepTest, StopsWhatExpiredBeforeTodayAndNothingElse) {
  insert(kPat, {pattern("65f0c1a2b3c4d5e6f7a8b9c0", "2026-12-27"), pattern("65f0c1a2b3c4d5e6f7a8b9c1", "2026-12-28"),
                with(pattern("65f0c1a2b3c4d5e6f7a8b9c2", "2026-12-01"), "DeleteSignal", true)});
  insert(kScalp, {scalp("2", "2026-12-27"), scalp("3", "2026-12-28"), with(scalp("4", "2026-12-01"), "Trading", false),
                  scalp("5", Value(int32_t{20261201})), scalp("6", Value())});
  EXPECT_EQ(run(), 0) << err_.str();
  EXPECT_EQ(trading(kPat), (std::vector<Value>{Value(false), Value(true), Value(true)}));
  EXPECT_EQ(trading(kScalp), (std::vector<Value>{Value(false), Value(true), Value(false), Value(true), Value(true)}));
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{"DT_u1_26000_Candle_65f0c1a2b3c4d5e6f7a8b9c0_5M", kStop},
                                                        {"DT_u1_26000_Single_2", kStop}}));
  auto e = entries();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0], (Document{{"Username", "u1"},
                            {"Activity", "Discontinue Script"},
                            {"message", "u1_26000_Candle_65f0c1a2b3c4d5e6f7a8b9c0_5M"},
                            {"System IP", ""},
                            {"Time", "2026.12.28 07:00:00"},
                            {"InitiatedBy", "ExpiryDate_u1"}}));
  EXPECT_EQ(e[1].at("message"), Value("u1_26000_Single_2"));
  EXPECT_EQ(out_.str(), kOne + "\n" +
                            "   Username  Token  Targetselection  GroupN  ExpiryDate  Trading  DeleteSignal\n"
                            "0        u1  26000           Single       2  2026-12-27     True         False\n" +
                            kOne + "\n");
}

TEST_F(LapseSweepTest, TablesOfTheScalpingSelection) {
  EXPECT_EQ(script_stops::table_text({}), "Empty DataFrame\nColumns: []\nIndex: []");
  std::vector<Document> rows = {Document{{"_id", 1}, {"a", "x"}}, Document{{"b", 2.5}}};
  for (int i = 0; i < 9; ++i) rows.push_back(Document{{"a", "long text"}});
  std::string t = script_stops::table_text(rows);
  EXPECT_EQ(t.substr(0, t.find('\n', t.find('\n', t.find('\n') + 1) + 1)),
            "            a    b\n"
            " 0          x  NaN\n"
            " 1        NaN  2.5");
}

TEST_F(LapseSweepTest, ARerunPrintsOnlyTheEmptyTable) {
  insert(kScalp, {scalp("2", "2026-12-27")});
  insert(kPat, {pattern("65f0c1a2b3c4d5e6f7a8b9c0", "2026-12-27")});
  EXPECT_EQ(run(), 0);
  out_.str("");
  r_.flushdb();
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(out_.str(), "Empty DataFrame\nColumns: []\nIndex: []\n");
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(entries().size(), 2u);
}

// Twins of one key are both stopped; a scalping script with a numeric group is skipped and
// logged, and the rest go on.
TEST_F(LapseSweepTest, TwinsBothStopAndABadDocumentIsSkipped) {
  insert(kScalp, {scalp("2", "2026-12-27"), with(scalp("2", "2026-12-20"), "Token", int32_t{26000}),
                  with(scalp("x", "2026-12-27"), "GroupN", int32_t{7}), scalp("9", "2026-12-27", Value(26001.0))});
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(trading(kScalp), (std::vector<Value>{Value(false), Value(false), Value(true), Value(false)}));
  EXPECT_EQ(keys(),
            (std::map<std::string, std::string>{{"DT_u1_26000_Single_2", kStop}, {"DT_u1_26001.0_Single_9", kStop}}));
  EXPECT_EQ(entries().size(), 3u);
  EXPECT_NE(err_.str().find("lapse_sweep: skipped NewScalpingScriptDetail _id "), std::string::npos) << err_.str();
  EXPECT_NE(err_.str().find("GroupN is int, not text"), std::string::npos) << err_.str();
}

// A key Redis refuses leaves no "Discontinue Script" entry behind, and both passes still run.
TEST_F(LapseSweepTest, ARefusedKeyLeavesNoEntryAndTheRunGoesOn) {
  insert(kPat, {pattern("65f0c1a2b3c4d5e6f7a8b9c0", "2026-12-27")});
  insert(kScalp, {scalp("2", "2026-12-27")});
  refuse_redis_set();
  EXPECT_EQ(run(), 2);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(trading(kPat), (std::vector<Value>{Value(true)}));
  EXPECT_EQ(trading(kScalp), (std::vector<Value>{Value(true)}));
  for (const char* what :
       {"lapse_sweep: skipped PatternScriptDetail _id ", "lapse_sweep: skipped NewScalpingScriptDetail _id "})
    EXPECT_NE(err_.str().find(what), std::string::npos) << what << "\n" << err_.str();
}
