/*
 * Drives the engine's live price lookup, pacing, session reading, intake, control keys and whole
 * worker passes through the shared test fixture. Cases seed documents with coll and keys with r_,
 * build a record from a script document, call the engine, and then compare what is left in three
 * places: the record in memory, the stored document and the keys. Time comes from clock_, so the
 * pacing and log-throttle cases move it instead of sleeping. Console output is captured, partly to
 * assert on its text; a capture has to be ended before the next one starts, as gtest allows one at
 * a time.
 */
#include <gtest/gtest.h>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/testing/ladder_scenario.h"
#include "core/py/py.h"

using namespace scalp_engine;
using engine_test::EngineTest;
using engine_test::scalp_doc;
using engine_test::with;

namespace {

class Runtime : public EngineTest {};

TEST_F(Runtime, CheckpriceFallsBackToThePriceAndReadsTextTokens) {
  auto lp = coll("LivePrice");
  // One document per shape of quote: complete, price only, null bid, no price, and a 64-bit _id
  // with an integer price. The _ids are stored in two integer widths, and the lookup has to find
  // both.
  lp.insert_many({core::Document{{"_id", int32_t{1}}, {"Price", 100.5}, {"BidPrice", 100.45}, {"AskPrice", 100.55}},
                  core::Document{{"_id", int32_t{2}}, {"Price", 99.0}},
                  core::Document{{"_id", int32_t{3}}, {"Price", 98.0}, {"BidPrice", nullptr}, {"AskPrice", 98.1}},
                  core::Document{{"_id", int32_t{4}}, {"BidPrice", 5.0}, {"AskPrice", 6.0}},
                  core::Document{{"_id", int64_t{26000}}, {"Price", int32_t{7}}}});
  struct Row {
    core::Value token;
    // Expected price, bid and ask. A missing or null quote takes Price, so token 3 gets 98.0 as
    // its bid but keeps its own ask of 98.1. The reverse does not hold: token 4 has quotes but no
    // Price, and its price stays 0. Token 9 has no document and gives three zeros. Text tokens are
    // read as integers, with surrounding spaces ignored.
    double p, b, a;
  } rows[] = {{int32_t{1}, 100.5, 100.45, 100.55}, {"2", 99.0, 99.0, 99.0}, {int32_t{3}, 98.0, 98.0, 98.1},
              {int32_t{4}, 0, 5.0, 6.0},           {" 26000 ", 7, 7, 7},    {int32_t{9}, 0, 0, 0}};
  for (auto& r : rows) {
    Prices got = checkprice(r.token, lp);
    EXPECT_EQ(got.Price, r.p) << core::py::str(r.token);
    EXPECT_EQ(got.BidPrice, r.b) << core::py::str(r.token);
    EXPECT_EQ(got.AskPrice, r.a) << core::py::str(r.token);
  }
  // Text with a decimal point is not an integer, even when the fraction is zero. It has to throw
  // rather than find document 26000, which does exist here.
  EXPECT_THROW(checkprice(core::Value("26000.0"), lp), std::exception);
}

TEST_F(Runtime, PauseIsShortUntil1535AndLongAfter) {
  using std::chrono::milliseconds;
  struct Row {
    int h, m, s, us;
    // Expected pause in milliseconds. The limit belongs to the short side: 15:35:00 exactly still
    // gives 200, one microsecond later gives 30000. The midnight row shows that the long pause
    // ends with the day.
    long ms;
  } rows[] = {{0, 0, 0, 0, 200}, {9, 0, 0, 0, 200}, {15, 35, 0, 0, 200}, {15, 35, 0, 1, 30000}, {23, 59, 59, 0, 30000}};
  for (auto& r : rows) {
    clock_.set(engine_test::india(2026, 12, 28, r.h, r.m, r.s) + std::chrono::microseconds(r.us));
    EXPECT_EQ(sleeptime_pause(), milliseconds(r.ms)) << r.h << ":" << r.m << ":" << r.s << "." << r.us;
  }
}

TEST_F(Runtime, BrokerSessionIsReadWithoutEverShowingItsSecrets) {
  auto rec = record(scalp_doc());
  // With no BS_ key stored for the user, the read returns a session marked missing instead of
  // throwing, so callers have to test missing() before they use the fields.
  BrokerSession none = Broradisdata(r_, *rec);
  EXPECT_TRUE(none.missing());
  EXPECT_EQ(none.SessId, core::Value("Error: "));
  EXPECT_EQ(none.Secret_key, core::Value(""));

  // The value is literal dict text with single quotes and None, which JSON would not accept. The
  // extra field is ignored and the numeric User_Id stays a number.
  r_.set("BS_asha",
         "{'SessId': 'tok-SECRET', 'BName': 'BAJAJ', 'User_Id': 12345, 'Secret_key': 'sk-SECRET', "
         "'IPaddress': '127.0.0.2', 'Extra': None}");
  BrokerSession s = Broradisdata(r_, *rec);
  EXPECT_FALSE(s.missing());
  EXPECT_EQ(s.SessId, core::Value("tok-SECRET"));
  EXPECT_EQ(s.BName, core::Value("BAJAJ"));
  EXPECT_EQ(s.User_Id, core::Value(int32_t{12345}));
  EXPECT_EQ(s.IPaddress, "127.0.0.2");

  // Four ways to be unusable: no Secret_key, a BName that is a boolean, text that breaks off
  // halfway, and a list in place of a dict. Each carries the word SECRET, so an error message that
  // quotes the token or the secret is caught below.
  for (const char* bad :
       {"{'SessId': 'tok-SECRET', 'BName': 'BAJAJ', 'User_Id': 'u'}",
        "{\"SessId\": \"tok-SECRET\", \"BName\": true, \"User_Id\": \"u\", \"Secret_key\": \"sk-SECRET\"}",
        "{'SessId': 'tok-SECRET' 'BName'", "['tok-SECRET']"}) {
    r_.set("BS_asha", bad);
    try {
      Broradisdata(r_, *rec);
      // ADD_FAILURE records the failure without leaving the test, so the remaining bad values are
      // still tried.
      ADD_FAILURE() << "accepted a bad session";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()).find("SECRET"), std::string::npos) << e.what();
    }
  }

  // An address that is no IPv4 text is no failure of the read: it is handed on, and the order
  // path refuses that user's requests before anything is sent.
  r_.set("BS_asha",
         "{'SessId': 'tok-SECRET', 'BName': 'BAJAJ', 'User_Id': 'u', 'Secret_key': 'sk-SECRET', "
         "'IPaddress': '1.2.3'}");
  EXPECT_EQ(Broradisdata(r_, *rec).IPaddress, "1.2.3");
}

TEST_F(Runtime, IntakeTakesInStoredScriptsOnceAndDropsTheRest) {
  auto doc = scalp_doc();
  coll("NewScalpingScriptDetail").insert_one(doc);
  core::Document announced = doc;
  // JSON has no ObjectId type, so the announced copy carries the _id as hex text while the stored
  // document keeps the real ObjectId. Intake has to match the two.
  announced.set("_id", doc.at("_id").as_object_id().hex());
  // Keys 1 and 3 carry the same script, as JSON and as literal dict text. Key 2 does not parse,
  // key 4 parses but its _id is not in the collection, and key 5 parses to a list. AST_NFO_26000
  // lies outside the intake pattern and has to survive.
  r_.set("ASTFTS_1", core::py::json_dumps(announced));
  r_.set("ASTFTS_2", "not a document");
  r_.set("ASTFTS_3", core::py::to_literal(announced));
  r_.set("ASTFTS_4", core::py::json_dumps(with(announced, "_id", "65a0c0ffee0000000000ffff")));  // not stored
  r_.set("ASTFTS_5", "[1, 2]");
  r_.set("AST_NFO_26000", "True");

  RecordList list;
  testing::internal::CaptureStdout();
  newscriptinit(db_, r_, list, "ASTFTS_*");
  std::string out = testing::internal::GetCapturedStdout();
  // Keys 1 and 3 name the stored script: one record (the scan order decides which key gave it).
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Dataid, core::Value("65a0c0ffee00000000000001"));
  EXPECT_NE(out.find("Script 65a0c0ffee00000000000001 of ASTFTS_"), std::string::npos) << out;
  EXPECT_NE(out.find("Legacy format detected: ASTFTS_3. Migrate to JSON."), std::string::npos) << out;
  // A well-formed document whose script is not stored is reported with the same line as a value
  // that cannot be read.
  for (const char* k : {"ASTFTS_2", "ASTFTS_4", "ASTFTS_5"})
    EXPECT_NE(out.find(std::string("Failed to parse ") + k + ": "), std::string::npos) << k;
  EXPECT_NE(out.find("Key 'ASTFTS_1': deleted"), std::string::npos);
  // Every key matching the pattern is consumed, whether its script was taken in or dropped;
  // otherwise the bad ones would be reported again at each intake.
  EXPECT_TRUE(r_.scan("ASTFTS_*").empty());
  EXPECT_TRUE(r_.exists("AST_NFO_26000"));

  testing::internal::CaptureStdout();
  // With no key waiting, an intake prints nothing and leaves the list as it was.
  newscriptinit(db_, r_, list, "ASTFTS_*");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(list.size(), 1u);

  // A key still waiting when the service started, for a script the launcher already loaded.
  r_.set("ASTFTS_6", core::py::json_dumps(announced));
  testing::internal::CaptureStdout();
  newscriptinit(db_, r_, list, "ASTFTS_*");
  testing::internal::GetCapturedStdout();
  // The script is recognised as already loaded, so its key is consumed without adding a second
  // record that would trade the same script twice.
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(r_.exists("ASTFTS_6"));
}

TEST_F(Runtime, ContinueDiscontinueAndSquareOffOfAScriptWithoutOpenEntries) {
  // Trading starts as false so that the continue key has a visible effect.
  auto rec = record(with(scalp_doc(), "Trading", false));
  RecordList list{rec};
  const std::string key = script_key(*rec);
  // The parts are user, token, target selection and group, joined by underscores. The space inside
  // the selection is kept, so whoever writes a control key has to spell it the same way.
  EXPECT_EQ(key, "asha_26000_Fixed Target_1");

  testing::internal::CaptureStdout();
  r_.set("CT_" + key, "1");
  r_.set("CT_asha_99999_Fixed Target_1", "1");  // another script's key stays
  // The prices can be 0 because this script has no open trades to close at them. The list is
  // passed so that the square-off further down can remove the record from it.
  DataUpdateReadScalp(db_, r_, *rec, 0, 0, 0, &list);
  EXPECT_EQ(rec->Trading, core::Value(true));
  EXPECT_EQ(stored().at("Trading"), core::Value(true));
  EXPECT_TRUE(r_.exists("CT_asha_99999_Fixed Target_1"));

  r_.set("DT_" + key, "1");
  DataUpdateReadScalp(db_, r_, *rec, 0, 0, 0, &list);
  EXPECT_EQ(rec->Trading, core::Value(false));
  EXPECT_EQ(stored().at("Trading"), core::Value(false));

  // Inserting a row and deleting it again leaves a trade report that exists but is empty. The
  // square-off is then expected to drop that collection, which the name count below checks.
  coll("Fixed Target_BUYTradeReport").insert_one(core::Document{{"Username", "asha"}, {"Trade", "Close"}});
  coll("Fixed Target_BUYTradeReport").delete_many({});
  r_.set("SO_" + key, "1");
  DataUpdateReadScalp(db_, r_, *rec, 0, 0, 0, &list);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(list.empty());
  // The record has left the list but can still be read here, because rec holds its own shared
  // pointer to it.
  EXPECT_EQ(rec->DeleteSignal, core::Value(true));
  EXPECT_EQ(stored().at("DeleteSignal"), core::Value(true));
  auto names = db_.list_collection_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "Fixed Target_BUYTradeReport"), 0);
  EXPECT_NE(out.find("asha  :  26000  continue\nThe key 'CT_asha_26000_Fixed Target_1' was deleted."),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("asha  :  26000  Discontinue"), std::string::npos);
  EXPECT_NE(out.find("asha  :  26000  SquareOff"), std::string::npos);
  EXPECT_FALSE(r_.exists("SO_" + key));
}

TEST_F(Runtime, SettingsUpdateAppliesConvertibleValuesAndWritesThemBack) {
  auto rec = record(scalp_doc());
  // Set to false so that the reset caused by the changed Profit can be seen.
  rec->allow_new_trade = false;
  const std::string key = "US_" + script_key(*rec);
  testing::internal::CaptureStdout();
  // The values mix types on purpose: 12.5 as text becomes a number, and 3.0 is expected back in
  // the document as the integer 3. Booking Point2 and the unknown field must have no effect on
  // this script.
  r_.set(key,
         "{'Booking Point': '12.5', 'Profit': 500, 'TradeCount': 3.0, 'Trading': False, 'Booking Point2': 9, "
         "'Unknown': 1}");
  DataUpdateReadScalp(db_, r_, *rec, 0, 0, 0);
  EXPECT_EQ(rec->Target1, 12.5);
  EXPECT_EQ(rec->Profit, core::Value(int32_t{500}));
  EXPECT_TRUE(rec->allow_new_trade);
  // The key carries False for Trading, yet both the record and, further down, the stored document
  // are expected to hold true.
  EXPECT_EQ(rec->Trading, core::Value(true));
  EXPECT_EQ(rec->Target2, core::Value(int32_t{0}));  // not a "Single" script
  auto doc = stored();
  EXPECT_EQ(doc.at("Booking Point"), core::Value(12.5));
  EXPECT_EQ(doc.at("TradeCount"), core::Value(int64_t{3}));
  EXPECT_EQ(doc.at("Trading"), core::Value(true));
  EXPECT_EQ(doc.at("Booking Point2"), core::Value(0.0));
  EXPECT_FALSE(r_.exists(key));

  // A value that does not convert changes nothing, and the key is consumed.
  r_.set(key, "{'Booking Point': 'ten', 'Loss': 100}");
  DataUpdateReadScalp(db_, r_, *rec, 0, 0, 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec->Target1, 12.5);
  EXPECT_EQ(rec->Loss, core::Value(int32_t{0}));
  EXPECT_EQ(stored().at("Loss"), core::Value(int32_t{0}));
  EXPECT_FALSE(r_.exists(key));
  // The capture spans both updates; this line comes from the first one, which changed Profit to
  // 500.
  EXPECT_NE(out.find("Profit/Loss changed \u2192 allow_new_trade reset to True"), std::string::npos);

  r_.set("TempStop_" + script_key(*rec), "{'MatchPosition': 'Yes'}");
  r_.set("SExp_" + script_key(*rec), "{'SEDate': '2027-06-30', 'Other': 1}");
  testing::internal::CaptureStdout();
  DataUpdateReadScalp(db_, r_, *rec, 0, 0, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(rec->MatchPosition, core::Value("Yes"));
  EXPECT_EQ(rec->SEDate, core::Value("2027-06-30"));
}

TEST_F(Runtime, APassAppliesControlKeysToEveryScriptEvenWhenOneFails) {
  r_.set("NSE_Open", "1");
  auto a = record(with(scalp_doc("65a0c0ffee00000000000001"), "Trading", false));
  // Trading, and its tick fails on every pass: its token is no number.
  auto bad = record(with(with(scalp_doc("65a0c0ffee00000000000002"), "Token", "not-a-token"), "GroupN", int32_t{2}));
  auto c = record(with(with(scalp_doc("65a0c0ffee00000000000003"), "Trading", false), "GroupN", int32_t{3}));
  RecordList list{a, bad, c};
  r_.set("CT_" + script_key(*a), "1");
  r_.set("CT_" + script_key(*bad), "1");
  r_.set("CT_" + script_key(*c), "1");
  LoopState state;
  engine_test::LogCapture log;
  // Counts the log lines that name the failing script's key in brackets, so that lines about the
  // other scripts do not disturb the numbers.
  auto errors_of_bad = [&] {
    size_t n = 0;
    for (const auto& line : log.lines())
      if (line.find("[" + script_key(*bad) + "]") != std::string::npos) ++n;
    return n;
  };
  testing::internal::CaptureStdout();
  worker_pass(Loop::FixedTarget, db_, r_, list, coll("LivePrice"), state);
  EXPECT_EQ(a->Trading, core::Value(true));
  EXPECT_EQ(c->Trading, core::Value(true));
  EXPECT_FALSE(r_.exists("CT_" + script_key(*bad)));  // the failing script's key acted too
  EXPECT_EQ(list.size(), 3u);
  // A last_intake of 0 makes the first pass run the intake, and the pass then records when it did
  // so.
  EXPECT_GT(state.last_intake, 0);
  EXPECT_EQ(errors_of_bad(), 1u);

  // Its error is logged once a minute, not on every pass.
  worker_pass(Loop::FixedTarget, db_, r_, list, coll("LivePrice"), state);
  clock_.advance(std::chrono::seconds(30));
  worker_pass(Loop::FixedTarget, db_, r_, list, coll("LivePrice"), state);
  EXPECT_EQ(errors_of_bad(), 1u);
  // 30 and 31 seconds make 61 since the logged error, just past the minute. The two passes in
  // between failed silently, which gives the count of 2 in the next logged line.
  clock_.advance(std::chrono::seconds(31));
  worker_pass(Loop::FixedTarget, db_, r_, list, coll("LivePrice"), state);
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(errors_of_bad(), 2u);
  EXPECT_NE(log.lines().back().find("(2 more errors of this script in the last minute)"), std::string::npos)
      << log.lines().back();
}

TEST_F(Runtime, SquareOffAndDiscontinueKeysStayUntilTheirActionIsDone) {
  // Live mode matters here: cancelling and exiting then need the broker session, and that is the
  // step made to fail.
  auto rec = record(with(scalp_doc(), "TradeExecution", "Live Trade"));
  RecordList list{rec};
  // The row carries the script's user, selection, group and symbol, the fields by which its open
  // trades are found.
  rec->TRColl.insert_one(core::Document{{"Symbol", rec->Sym},
                                        {"EPrice", 100.0},
                                        {"Quantity", int32_t{50}},
                                        {"Trade", "Open"},
                                        {"Username", "asha"},
                                        {"ScalpType", "Fixed Target"},
                                        {"GroupN", int32_t{1}},
                                        {"DeleteSignal", false}});
  const std::string key = script_key(*rec);
  r_.set("BS_asha", "{'SessId': 'tok-asha', ");  // every session read fails
  testing::internal::CaptureStdout();
  // DT_ is tried first and its key is still there when SO_ is added, so both are waiting for the
  // call after the loop.
  for (std::string prefix : {"DT_", "SO_"}) {
    SCOPED_TRACE(prefix);
    r_.set(prefix + key, "1");
    EXPECT_THROW(DataUpdateReadScalp(db_, r_, *rec, 100, 99.95, 100.05, &list), std::exception);
    EXPECT_TRUE(r_.exists(prefix + key));
    // The failure has to come before any change of state: record, document and list are as they
    // were, so the next call can start over from the key.
    EXPECT_EQ(rec->Trading, core::Value(true));
    EXPECT_EQ(stored().at("Trading"), core::Value(true));
    EXPECT_EQ(list.size(), 1u);
  }
  // The session is gone: nothing to cancel, no exit sent (the row stays open, as at the broker),
  // and both keys act and are consumed.
  r_.del("BS_asha");
  DataUpdateReadScalp(db_, r_, *rec, 100, 99.95, 100.05, &list);
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(r_.exists("SO_" + key));
  EXPECT_FALSE(r_.exists("DT_" + key));
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(rec->Trading, core::Value(false));
  EXPECT_EQ(stored().at("DeleteSignal"), core::Value(true));
  EXPECT_EQ(rec->TRColl.count_documents(core::Document{{"Trade", "Open"}}), 1);
}

TEST_F(Runtime, AKeyTheScriptsOwnTickWritesActsInTheSamePass) {
  // A live script holding an open trade whose broker session is gone: its tick switches it off
  // through its US_ key, which the pass's key check takes at once although the pass read the
  // keys before the tick.
  r_.set("NSE_Open", "1");
  auto doc = with(scalp_doc(), "TradeExecution", "Live Trade");
  // The open trade is stored before the record is built, so that the record comes up with a
  // nonzero iLT, which the assertion below makes sure of. No BS_ key is set, so the session is
  // missing.
  coll("Fixed Target_BUYTradeReport")
      .insert_one(core::Document{{"Symbol", doc.at("Symbol")},
                                 {"EPrice", 100.0},
                                 {"Quantity", int32_t{50}},
                                 {"Trade", "Open"},
                                 {"Username", "asha"},
                                 {"ScalpType", "Fixed Target"},
                                 {"GroupN", int32_t{1}},
                                 {"DeleteSignal", false},
                                 {"TradeType", "BUY"},
                                 {"ETime", "2026.12.28 09:30:00"},
                                 {"Token", "26000"}});
  auto rec = record(doc);
  ASSERT_NE(rec->iLT, 0);
  live_price(26000, 100.5, 100.45, 100.55);
  RecordList list{rec};
  LoopState state;
  testing::internal::CaptureStdout();
  worker_pass(Loop::FixedTarget, db_, r_, list, coll("LivePrice"), state);
  testing::internal::GetCapturedStdout();
  // Both checks follow a single pass. The tick's own US_ key has been consumed by then, not left
  // for the next pass.
  EXPECT_EQ(stored().at("Trading"), core::Value(false));
  EXPECT_FALSE(r_.exists("US_" + script_key(*rec)));
}

}  // namespace

namespace {

// A pass reads every ladder's open entries in one find per trade report; each ladder steps as it
// would on its own read, also where two scripts share one identity (the second sees the first
// one's re-entry).
TEST_F(Runtime, APassStepsEveryLadderAsItsOwnReadWould) {
  // One ladder to seed: its group, its target selection, the price of each open entry and the one
  // price it is ticked at.
  struct Script {
    int32_t group;
    const char* selection;
    std::vector<double> entries;
    double tick;
  };
  const std::vector<Script> scripts = {
      {1, "Fixed Target", {100}, 111},          {2, "Fixed Target", {100}, 94},
      {3, "Fixed Target", {100}, 100},          {4, "Average Target", {100, 95}, 106},
      {5, "Entry Wise Target", {100}, 111},     {6, "Entry Wise SL", {100}, 94},
      {7, "Fixed Target", {100, 95, 90}, 84.5}, {8, "Fixed Target", {100}, 94},
      {8, "Fixed Target", {100}, 94},  // the same identity: it sees the first one's re-entry
  };
  // Seeds a database and returns its records. Both runs go through it, so they start from equal
  // data and a difference at the end comes from how the ladders were stepped.
  auto build = [&](const core::mongo::Database& db) {
    RecordList list;
    for (size_t i = 0; i < scripts.size(); ++i) {
      const Script& s = scripts[i];
      // 24 hex digits and the terminator: ten fixed characters and the index padded to 14 digits.
      // Decimal digits are valid hex, so the text is a valid ObjectId.
      char id[25];
      std::snprintf(id, sizeof id, "65a0c0ffee%014d", static_cast<int>(i));
      // Open entries are seeded once per identity. The last script shares group 8 with the one
      // before it and must not double its rows. The test looks only at the previous script, so
      // scripts that share a group have to stand next to each other in the table.
      if (i == 0 || s.group != scripts[i - 1].group)
        for (size_t k = 0; k < s.entries.size(); ++k)
          db.collection(std::string(s.selection) + "_BUYTradeReport")
              .insert_one(engine_test::trade_row("2026.12.28 09:3" + std::to_string(k) + ":00", s.entries[k], 50,
                                                 "Open", 0, "BUY", s.group, "NIFTY26DECFUT", s.selection));
      // Each script gets its own token, 41000 plus its index, and so its own LivePrice document.
      // The two scripts of group 8 still share their trades, since user, selection, group and
      // symbol pick the rows, not the token.
      core::Document doc = with(with(with(scalp_doc(id), "GroupN", s.group), "Targetselection", s.selection), "Token",
                                int32_t{41000 + static_cast<int32_t>(i)});
      db.collection("NewScalpingScriptDetail").insert_one(doc);
      db.collection("LivePrice")
          .insert_one(core::Document{{"_id", int32_t{41000 + static_cast<int32_t>(i)}},
                                     {"Price", s.tick},
                                     {"BidPrice", s.tick},
                                     {"AskPrice", s.tick}});
      // The store keeps the ObjectId, while the record is built from the hex text.
      doc.set("_id", doc.at("_id").as_object_id().hex());
      list.push_back(std::make_shared<Newscalpclass>(doc, db));
    }
    return list;
  };
  // Turns the trade reports into sorted lines of the fields that must agree. The _ids and times
  // are left out, and sorting removes any difference in insertion order.
  auto rows_of = [&](const core::mongo::Database& db) {
    std::vector<std::string> out;
    for (const char* sel : {"Fixed Target", "Average Target", "Entry Wise Target", "Entry Wise SL"})
      for (const auto& d : db.collection(std::string(sel) + "_BUYTradeReport").find()) {
        out.push_back(std::string(sel) + " " + core::py::str(d.at("GroupN")) + " " + core::py::str(d.at("Trade")) +
                      " " + core::py::str(d.at("EPrice")) + " " + core::py::str(d.at("ExitPrice")) + " " +
                      core::py::str(d.at("Quantity")));
      }
    std::sort(out.begin(), out.end());
    return out;
  };
  r_.set("NSE_Open", "1");
  testing::internal::CaptureStdout();
  RecordList in_pass = build(db_);
  LoopState state;
  worker_pass(Loop::FixedTarget, db_, r_, in_pass, coll("LivePrice"), state);

  auto alone_db = client_.database(db_.name() + "_alone");
  // Clears what an aborted earlier run may have left, since the closing drop is not reached then.
  // The database is therefore empty, and the user's profile has to be added by hand.
  alone_db.drop();
  alone_db.collection("UserProfile").insert_one(core::Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  RecordList alone = build(alone_db);
  // The reference run: each script is priced, gated and ticked with its own reads, in list order,
  // so the second script of group 8 comes after the first has written its trades.
  for (auto& rec : alone) {
    Prices p = checkprice(core::Value(rec->Token), alone_db.collection("LivePrice"));
    if (opentotrade(alone_db, *rec, r_))
      TradeExecution(alone_db, r_, *rec, p.Price, p.BidPrice, p.AskPrice, alone_db.collection("LivePrice"));
  }
  testing::internal::GetCapturedStdout();
  const auto want = rows_of(alone_db);
  // 11 rows are seeded (1+1+1+2+1+1+3+1, none for the repeated identity). More than 12 means that
  // at least two were added, so the comparison cannot pass merely because neither run traded.
  EXPECT_GT(want.size(), 12u);
  EXPECT_EQ(rows_of(db_), want);
  // The open-trade counters held in memory have to agree too, not only the stored rows.
  for (size_t i = 0; i < scripts.size(); ++i) EXPECT_EQ(in_pass[i]->iLT, alone[i]->iLT) << i;
  alone_db.drop();
}

}  // namespace
