/*
 * Checks the negative-wallet stop in process, against a real store and Redis supplied by the
 * fixture. The wallet query is first tested alone through `selected()`, with no stop carried out.
 * The later tests seed wallets and scripts, call `run()`, and compare the Redis keys, the
 * `Trading` flags and the captured output. Documents are built by small helpers: `tx` for the
 * wallet, `running` for a script that qualifies to be stopped, and `with` for a variant of it. The
 * last two tests cover a document that cannot form its key and a write the store refuses.
 */
#include "Crons/overdraft_halt/halt.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "Crons/script_stops/testing/jobs_fixture.h"

namespace {

using core::Document;
using core::Value;

// The two stop payloads differ in quoting and in the case of false, and the tests compare them as
// exact text, so a family given the wrong one fails.
const std::string kText = "{'Trading': False}";
const std::string kJson = "{\"Trading\": false}";

// A null `user` leaves the field out altogether, which is a different case from an empty
// `Username`.
Document tx(Value user, const std::string& at, Value total) {
  Document d;
  if (!user.is_null()) d.append("Username", user);
  d.append("Transactiontype", "TradePrice");
  d.append("DateTime", at);
  d.append("TotalTrasaction", total);
  return d;
}
// Overwrites the three fields a selection depends on. A family that is selected on another flag
// needs that flag set by the caller.
Document running(Document d, const std::string& user = "u1") {
  d.set("Username", user);
  d.set("Trading", true);
  d.set("DeleteSignal", false);
  return d;
}
// Takes the document by value, so the caller's original keeps its old field and can serve as the
// base for several variants.
Document with(Document d, const std::string& k, Value v) { return d.set(k, std::move(v)); }

// The streams belong to the fixture and are not cleared by `run()`, so a second run in the same
// test adds to the text of the first.
class OverdraftHaltTest : public jobs_test::JobsTest {
 protected:
  std::ostringstream out_, err_;
  int run() { return overdraft_halt::run(db_, r_, out_, err_); }
  // Runs the pipeline alone. The result is a set, so the order in which users come back does not
  // matter.
  std::set<std::string> selected() {
    std::set<std::string> users;
    for (const auto& d : coll("walletmanagment").aggregate(overdraft_halt::wallet_pipeline()))
      users.insert(d.at("Username").as_string());
    return users;
  }
  // Reads the flags in the order `rows` returns the documents, which the tests match to the order
  // of insertion.
  std::vector<Value> trading(const char* c) {
    std::vector<Value> out;
    for (const auto& d : rows(c)) out.push_back(d.at("Trading"));
    return out;
  }
};

}  // namespace

// Each case seeds a wallet and names the users the query must return. Together they fix the strict
// test below zero, the choice of the latest row by time text and then by `_id`, and the grouping
// by exact user name.
TEST_F(OverdraftHaltTest, TheLatestTransactionDecides) {
  struct Case {
    const char* name;
    std::vector<Document> wallet;
    std::set<std::string> want;
  };
  // Two cases show why both steps matter. With 5.0 on March 2 and -3.0 on March 1 the newer row
  // wins and nobody is selected. With 2.0 and then -2.0 at the same 23:59:00, the row inserted
  // later wins and u1 is selected. The text "-5" is not a number below 0, so it selects nobody.
  const Case cases[] = {
      {"a balance of 0 is not negative", {tx("u1", "2024.03.01 09:00:00", Value(int32_t{0}))}, {}},
      {"-0.5 after positives",
       {tx("u1", "2024.03.01 09:00:00", Value(5.0)), tx("u1", "2024.03.02 09:00:00", -0.5)},
       {"u1"}},
      {"an older negative", {tx("u1", "2024.03.02 09:00:00", Value(5.0)), tx("u1", "2024.03.01 09:00:00", -3.0)}, {}},
      {"text order is time order",
       {tx("u1", "2024.03.01 09:00:00", -1.0), tx("u1", "2024.02.28 23:59:59", Value(4.0))},
       {"u1"}},
      {"a text balance", {tx("u1", "2024.03.01 09:00:00", Value("-5"))}, {}},
      // One billing run gives both debits the same time: the later one holds the lower balance.
      {"a tie goes to the later document",
       {tx("u1", "2024.03.01 23:59:00", Value(2.0)), tx("u1", "2024.03.01 23:59:00", Value(-2.0))},
       {"u1"}},
      {"no Username, or an empty one",
       {tx(Value(), "2024.03.01 09:00:00", -9.0), tx("", "2024.03.01 09:00:00", -9.0),
        tx("u2", "2024.03.01 09:00:00", -1.0)},
       {"u2"}},
      {"names differ by letter case",
       {tx("U1", "2024.03.01 09:00:00", -1.0), tx("u1", "2024.03.02 09:00:00", 1.0)},
       {"U1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without the drop, rows of earlier cases would take part in the choice of the latest
    // transaction, since most cases use the same user.
    coll("walletmanagment").drop();
    insert("walletmanagment", c.wallet);
    EXPECT_EQ(selected(), c.want);
  }
}

TEST_F(OverdraftHaltTest, AnEmptyWalletPrintsAndWritesNothing) {
  // A script that would qualify is present, so a stop made in error would show as a key or a
  // changed flag.
  insert("NewScalpingScriptDetail",
         {running(Document{{"Token", int32_t{26000}}, {"Targetselection", "Single"}, {"GroupN", "1"}})});
  EXPECT_EQ(run(), 0);
  // The second run has a wallet row with a positive balance. The checks below cover both runs,
  // because the streams and the store are kept between them.
  insert("walletmanagment", {tx("u1", "2024.03.01 09:00:00", Value(1.0))});
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(keys().empty());
  EXPECT_EQ(trading("NewScalpingScriptDetail"), std::vector<Value>{Value(true)});
}

// One script of each of the seven families, surrounded by near misses, must give exactly its own
// key and payload.
TEST_F(OverdraftHaltTest, EveryFamilyStopsByItsKey) {
  insert("walletmanagment", {tx("u1", "2024.03.01 09:00:00", -1.0)});
  struct Case {
    const char* coll;
    Document doc;
    std::string key;
    std::string value;
  };
  // The pattern key contains the document's `_id`, so the test sets a fixed one to know the key in
  // advance.
  const std::string oid = "65f0c1a2b3c4d5e6f7a8b9c0";
  const Case cases[] = {
      {"OptionScriptDetail",
       running(Document{{"MainSymbol", "NIFTY"},
                        {"Targettype", "Future"},
                        {"STG", "Straddle"},
                        {"GroupN", "G1"},
                        {"Expirytype", "Weekly"}}),
       "DT_u1_NIFTY_Future_Straddle_G1_Weekly", kJson},
      {"ScalpingScriptDetail", running(Document{{"Token", int32_t{26000}}, {"ScalpType", "Single"}, {"GroupN", "G1"}}),
       "DT_u1_26000_Single_G1", kText},
      {"PatternScriptDetail",
       running(Document{{"_id", core::ObjectId::from_hex(oid)},
                        {"Token", "26000"},
                        {"TradePattern", "Candle"},
                        {"TimeFrame", "5M"},
                        {"Pattern", "Hammer"}}),
       "DT_u1_26000_Candle_" + oid + "_5M", kJson},
      {"PatternOptionScriptDetails",
       with(running(Document{{"MainSymbol", "BANKNIFTY"},
                             {"Targettype", "Future"},
                             {"STG", "Straddle"},
                             {"GroupN", "G1"},
                             {"TradePattern", "Candle"},
                             {"Pattern", "Hammer"},
                             {"TimeFrame", "5M"},
                             {"Trading Status", true}}),
            "Trading", false),
       "DT_u1_BANKNIFTY_Future_Straddle_G1_Candle_Hammer_5M", kText},
      {"MarketwiseOptionScriptDetail",
       running(Document{{"MainSymbol", "NIFTY"}, {"Targettype", "Future"}, {"GroupN", "G1"}}), "DT_u1_NIFTY_Future_G1",
       kText},
      {"PremiumRotationScriptDetail", running(Document{{"MainSymbol", "NIFTY"}, {"GroupN", "G3"}}), "DT_u1_NIFTY_G3",
       kText},
      {"NewScalpingScriptDetail",
       running(Document{{"Token", int32_t{26000}}, {"Targetselection", "Entry Wise Target"}, {"GroupN", "G2"}}),
       "DT_u1_26000_Entry Wise Target_G2", kText},
  };
  // `want` gathers the expected keys and `decoys` the documents that must come through the run
  // unchanged, by collection.
  std::map<std::string, std::string> want;
  std::map<std::string, std::vector<Document>> decoys;
  for (const Case& c : cases) {
    // The qualifying script goes in before its decoys, so it is expected at index 0 below.
    insert(c.coll, {c.doc});
    // Never touched: stopped, deleted, another user's, without DeleteSignal.
    const std::string flag = c.coll == std::string("PatternOptionScriptDetails") ? "Trading Status" : "Trading";
    // The `_id` is removed because a copy that kept it would be refused as a duplicate in the same
    // collection.
    Document off = c.doc;
    off.erase("_id");
    Document no_flag = off;
    no_flag.erase("DeleteSignal");
    // The pattern-option family is selected by "Trading Status", so its stopped decoy turns that
    // field off and not `Trading`.
    decoys[c.coll] = {with(off, flag, false), with(off, "DeleteSignal", true), with(off, "Username", "u2"), no_flag};
    insert(c.coll, decoys[c.coll]);
    want[c.key] = c.value;
  }
  EXPECT_EQ(run(), 0) << err_.str();
  // Most decoys of u1 would form the same key as the real script, so this comparison mainly
  // catches wrong key shapes, wrong payloads and a stop for u2. The document comparison below
  // catches a decoy that was changed.
  EXPECT_EQ(keys(), want);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coll);
    auto docs = rows(c.coll);
    // One real script and four decoys.
    ASSERT_EQ(docs.size(), 5u);
    EXPECT_EQ(docs[0].at("Trading"), Value(false));
    EXPECT_EQ(std::vector<Document>(docs.begin() + 1, docs.end()), decoys[c.coll]);
  }
  // Old scalping is the one family with lines of its own around the stop. The user's name comes
  // first, then the line naming the script type, then the update result, where `nModified` 1 shows
  // that `Trading` really changed.
  EXPECT_NE(out_.str().find("\nu1\nDiscontinue:Single:u1\nUpdateResult({'n': 1, 'nModified': 1, 'ok': 1.0, "
                            "'updatedExisting': True}, acknowledged=True)\n"),
            std::string::npos)
      << out_.str();
  // The pattern-option script keeps its "Trading Status" and is selected again by the next run.
  r_.flushdb();
  // The stop wrote `Trading`, which does not take the pattern-option script out of its selection.
  // The other six are no longer selected, so after the flush a single key comes back.
  EXPECT_EQ(run(), 0);
  const std::string again = "DT_u1_BANKNIFTY_Future_Straddle_G1_Candle_Hammer_5M";
  EXPECT_EQ(keys(), (std::map<std::string, std::string>{{again, kText}}));
}

// Twins that differ only in Expirytype both stop; a script that cannot form its key is skipped
// and the rest go on.
TEST_F(OverdraftHaltTest, TwinsBothStopAndABadDocumentIsSkipped) {
  insert("walletmanagment", {tx("u1", "2024.03.01 09:00:00", -1.0)});
  Document opt = running(Document{{"MainSymbol", "NIFTY"},
                                  {"Targettype", "Future"},
                                  {"STG", "Straddle"},
                                  {"GroupN", "G1"},
                                  {"Expirytype", "Weekly"}});
  // The third script holds its group as a number, and this family's key cannot be formed from it.
  // It comes last, while the twins differ in the final part of their keys.
  insert("OptionScriptDetail", {opt, with(opt, "Expirytype", "Monthly"), with(opt, "GroupN", int32_t{4})});
  // The return value counts the one skipped document.
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(trading("OptionScriptDetail"), (std::vector<Value>{Value(false), Value(false), Value(true)}));
  // Two keys, one for Weekly and one for Monthly. The skipped script left none.
  EXPECT_EQ(keys().size(), 2u);
  EXPECT_NE(err_.str().find("overdraft_halt: skipped OptionScriptDetail _id "), std::string::npos) << err_.str();
}

// A write the store refuses fails that script alone: the user's later families and the other
// users still stop.
TEST_F(OverdraftHaltTest, AFailedWriteIsLoggedWithItsScriptAndTheOthersGoOn) {
  // Two negative users are needed to show that a failure for one does not hold back the other.
  insert("walletmanagment", {tx("u1", "2024.03.01 09:00:00", -1.0), tx("u2", "2024.03.01 09:00:00", -1.0)});
  Document s{{"Token", int32_t{26000}}, {"Targetselection", "Single"}, {"GroupN", "1"}};
  insert("OptionScriptDetail", {running(Document{{"MainSymbol", "NIFTY"},
                                                 {"Targettype", "Future"},
                                                 {"STG", "Straddle"},
                                                 {"GroupN", "G1"},
                                                 {"Expirytype", "Weekly"}})});
  insert("NewScalpingScriptDetail", {running(s, "u1"), running(s, "u2")});
  // Makes the server refuse one `update` on the option collection and then work normally again.
  // The namespace filter keeps the scalping updates out of it, whichever order the users are taken
  // in.
  client_.database("admin").run_command(Document{{"configureFailPoint", "failCommand"},
                                                 {"mode", Document{{"times", int32_t{1}}}},
                                                 {"data", Document{{"failCommands", core::Array{Value("update")}},
                                                                   {"namespace", db_.name() + ".OptionScriptDetail"},
                                                                   {"errorCode", int32_t{2}}}}});
  EXPECT_EQ(run(), 1);
  EXPECT_NE(err_.str().find("overdraft_halt: skipped OptionScriptDetail _id "), std::string::npos) << err_.str();
  // The refused update leaves the flag true, so the script is still eligible for the next run.
  EXPECT_EQ(trading("OptionScriptDetail"), (std::vector<Value>{Value(true)}));
  EXPECT_EQ(trading("NewScalpingScriptDetail"), (std::vector<Value>{Value(false), Value(false)}));
  // Three keys for two completed stops: the option script's key was already set when its update
  // failed, and the two scalping scripts add theirs.
  EXPECT_EQ(keys().size(), 3u);
}
