// reversal_views as it is started from outside, against a docstore of its own.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "BackendExec/reversal_views/views.h"
#include "BackendExec/script_models/testing/documents.h"
#include "core/testing/testing.h"

namespace rv = reversal_views;
namespace ts = testing_support;

namespace {

const char* kUser = "golden";
// The blank is deliberate input: the login works only if the password survives the way from the
// environment into the connection unchanged. The test with an unreachable server also searches the
// error text for it.
const char* kPassword = "s3cret pw";

struct ProgramRun {
  int status = -1;
  std::vector<std::string> out;  // lines
  std::string err;
};

// A file that cannot be opened reads as empty text, not as an error.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line ends are dropped and a final one adds no empty entry, so "a\nb\n" gives two lines and
// empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// All tests share one docstore, because it is started once for the suite. Isolation comes from
// SetUp, which drops the trade database with its views and fixes the server clock again before
// each test. Anything set on the server outside that database, such as a fail point, outlives a
// test unless the test clears it.
class ReversalViewsProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ts::DocstoreServer(
        ts::DocstoreServer::Options{{{kUser, kPassword}}, {"--enable-test-commands", "--sync=never"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    client_ = std::make_unique<core::mongo::Client>(server_->uri());
    client_->drop_database("Trade");
    // India 09:30 on Monday 28 December 2026.
    client_->database("admin").run_command(
        core::from_json(R"({"setClock": {"$date": "2026-12-28T04:00:00Z"}, "mode": "fixed"})"));
  }

  core::mongo::Database db() const { return client_->database("Trade"); }

  // Runs the built program against the given port and collects its exit status and both streams.
  // The streams go to files in a temporary directory that lives only as long as this call, so they
  // are read before it returns. The Redis settings name port 1, where the fixture starts nothing,
  // so a run that succeeds did not depend on reaching Redis.
  ProgramRun run(int port) const {
    ts::TempDir dir;
    const auto out = dir.path() / "out", err = dir.path() / "err";
    const std::string program = (ts::build_dir() / "BackendExec/reversal_views/reversal_views").string();
    // With exec the program takes the place of the shell, so the wait and the exit status below
    // concern the program itself. The single quotes keep paths with blanks whole.
    ts::Process p({"sh", "-c", "exec '" + program + "' >'" + out.string() + "' 2>'" + err.string() + "'"},
                  {{"MONGO_USERNAME", kUser},
                   {"MONGO_PASSWORD", kPassword},
                   {"MONGO_HOST", "127.0.0.1"},
                   {"MONGO_PORT", std::to_string(port)},
                   {"MONGO_DB_TRADE", "Trade"},
                   {"MONGO_DB_PATTERN", "Pattern"},
                   {"REDIS_HOST_LOCAL", "127.0.0.1"},
                   {"REDIS_PORT_LOCAL", "1"},
                   {"REDIS_HOST_REMOTE", "127.0.0.1"},
                   {"REDIS_PORT_REMOTE", "1"},
                   {"REDIS_PASSWORD_REMOTE", "x"}});
    ProgramRun r;
    r.status = p.wait(std::chrono::seconds(60));
    r.out = lines(slurp(out));
    r.err = slurp(err);
    return r;
  }
  ProgramRun run() const { return run(server_->port()); }

  // name -> {viewOn, pipeline} of every view of the trade database.
  std::map<std::string, std::pair<std::string, core::Array>> views() const {
    core::Document reply = db().run_command(core::from_json(R"({"listCollections": 1, "filter": {"type": "view"}})"));
    std::map<std::string, std::pair<std::string, core::Array>> out;
    // Only the first batch is read, which is enough for the handful of views here; a longer list
    // would need the cursor followed.
    for (const core::Value& v : reply.at("cursor").as_document().at("firstBatch").as_array()) {
      const core::Document& d = v.as_document();
      const core::Document& o = d.at("options").as_document();
      out[d.at("name").as_string()] = {o.at("viewOn").as_string(), o.at("pipeline").as_array()};
    }
    return out;
  }

  // The expected lines come from the library's own created_message, so the tests pin which views
  // are announced and in what order, not the wording.
  static std::vector<std::string> messages(std::initializer_list<const char*> names) {
    std::vector<std::string> m;
    for (const char* n : names) m.push_back(rv::created_message(n));
    return m;
  }

  static ts::DocstoreServer* server_;
  std::unique_ptr<core::mongo::Client> client_;
};
ts::DocstoreServer* ReversalViewsProgram::server_ = nullptr;

// An open BUY trade with no lot marked yet, a target of 110 and a stop of 90. A live price of
// 120.5 therefore makes it due, while 100.0 does not. The token is text here although LivePrice
// uses integer ids, so a match also needs the view to convert it.
core::Document open_trade(const char* etime, const char* token) {
  core::Document d = core::from_json(R"({"Username": "asha", "Strategy": "MomentumPicker", "MainSymbol": "NIFTY",
      "GroupN": 1, "Trade": "Open", "DeleteSignal": false, "statusofExit": null, "TradeType": "BUY",
      "Option Type": "CE", "EPrice": 100, "ExitPrice": 0, "ExitTime": "", "LotSize": 75, "LotSize1": 75,
      "LotSize2": 75, "LotSize3": 75, "Lot1SOE": null, "Lot2SOE": null, "Lot3SOE": null, "FinalTarget": 110,
      "FinalSL": 90, "Intraday Exit": "15:15:00"})");
  d.set("ETime", etime);
  d.set("Token", token);
  return d;
}

}  // namespace

TEST_F(ReversalViewsProgram, CreatesTheFourViewsOnAnEmptyDatabaseAndReplacesThemOnTheNextRun) {
  const auto expected =
      messages({"Today_AllGoldenTrades", "GoldenTradeView", "TGSL_ExitViewGolden", "Exit_DSCont_Sq_Off"});
  ProgramRun first = run();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, expected);
  EXPECT_EQ(first.err, "");

  auto defined = views();
  ASSERT_EQ(defined.size(), 4u);
  // The definitions are compared as the server gives them back, so this covers what was really
  // stored and not just what was announced.
  for (const auto& v : rv::view_definitions()) {
    ASSERT_TRUE(defined.count(v.name)) << v.name;
    EXPECT_EQ(defined[v.name].first, v.view_on) << v.name;
    EXPECT_EQ(core::Value(defined[v.name].second), core::Value(v.pipeline)) << v.name;
  }

  // An ordinary collection of that name goes, documents and all, and the view takes its place.
  db().collection("GoldenTradeView").drop();
  // MongoDB views take no inserts, so the view had to be dropped first; this insert then creates
  // an ordinary collection under its name.
  db().collection("GoldenTradeView").insert_one(core::Document{{"stale", true}});
  ProgramRun second = run();
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, expected);
  EXPECT_EQ(views().size(), 4u);
  // The stale document is gone, and without any scripts in the database the view itself yields no
  // rows.
  EXPECT_TRUE(db().collection("GoldenTradeView").find().empty());
}

TEST_F(ReversalViewsProgram, ListsTheLotsDueForExitBetweenTheThirdAndFourthMessage) {
  db().collection("MomentumPicker_TradeReport")
      .insert_many({
          open_trade("2026.12.28 09:20:00", "35001"),  // above its target: listed
          open_trade("2026.12.28 09:21:00", "35002"),  // between stop and target: not due
          open_trade("2026.12.27 09:20:00", "35001"),  // yesterday's, still open: listed too
          open_trade("", "35001"),                     // an entry time that does not parse: left out
      });
  db().collection("LivePrice")
      .insert_many({
          core::Document{{"_id", int32_t{35001}}, {"Price", 120.5}},
          core::Document{{"_id", int32_t{35002}}, {"Price", 100.0}},
      });
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  // The server clock stands still and the data is unchanged since the run, so reading the view
  // again gives the rows the program listed.
  std::vector<core::Document> due = db().collection("TGSL_ExitViewGolden").find();
  ASSERT_EQ(due.size(), 2u);
  auto expected = messages({"Today_AllGoldenTrades", "GoldenTradeView", "TGSL_ExitViewGolden"});
  for (const auto& d : due) {
    EXPECT_EQ(d.at("statusofExit"), core::Value("BTarget"));
    expected.push_back(rv::listing_line(d));
  }
  expected.push_back(rv::created_message("Exit_DSCont_Sq_Off"));
  EXPECT_EQ(r.out, expected);
  // Index 3 is the first line after the three creation messages, here the trade entered today.
  EXPECT_NE(r.out[3].find("'ETime': '2026.12.28 09:20:00'"), std::string::npos) << r.out[3];
}

TEST_F(ReversalViewsProgram, AListingThatFailsEndsTheRunBeforeTheFourthView) {
  // This older pipeline serves as a marker: if it is still in place after the run, the fourth view
  // was never replaced.
  core::Array old_definition{core::Value(core::Document{{"$match", core::Document{{"old", true}}}})};
  db().create_view("Exit_DSCont_Sq_Off", "GoldenStretegyScriptDetail", old_definition);
  // The trade is due only by price, and no price is stored; the listing fails on its read whatever
  // the view would return.
  db().collection("MomentumPicker_TradeReport").insert_one(open_trade("2026.12.28 09:20:00", "35001"));
  // The server refuses the listing's read (the run's only find) once.
  client_->database("admin").run_command(core::from_json(
      R"({"configureFailPoint": "failCommand", "mode": {"times": 1}, "data": {"failCommands": ["find"], "errorCode": 2}})"));
  ProgramRun r = run();
  // Fail points belong to the shared server, so one the run did not use up would otherwise hit a
  // find of a later test.
  client_->database("admin").run_command(core::from_json(R"({"configureFailPoint": "failCommand", "mode": "off"})"));
  EXPECT_NE(r.status, 0);
  // The messages printed before the failure stay, since the three views were already created by
  // then.
  EXPECT_EQ(r.out, messages({"Today_AllGoldenTrades", "GoldenTradeView", "TGSL_ExitViewGolden"}));
  EXPECT_NE(r.err.find("listing the documents of TGSL_ExitViewGolden"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("failCommand"), std::string::npos) << r.err;
  EXPECT_EQ(core::Value(views().at("Exit_DSCont_Sq_Off").second), core::Value(old_definition));
}

TEST_F(ReversalViewsProgram, AServerThatCannotBeReachedLeavesEverythingAsItWas) {
  ProgramRun r = run(ts::free_port());
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(r.out.empty());
  // The named step is the first one that talks to the server, so the failure shows up there and
  // not while the connections are initialised.
  EXPECT_NE(r.err.find("listing the collection names for Today_AllGoldenTrades"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kPassword), std::string::npos);
}

// The broker's contract master writes strikes as "24500.0"; the trade view reads them as the
// whole numbers they are, and a strike with a fraction matches none.
TEST_F(ReversalViewsProgram, TheTradeViewFindsItsContractsInTheBrokersStrikeTexts) {
  // The views are created before any data exists. That is enough, because a view is computed when
  // it is read, so the contracts, prices and script added below still show up in it.
  ProgramRun r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<core::Document> master, prices{core::Document{{"_id", int32_t{26000}}, {"Price", 24510.0}}};
  // Adds a contract together with its live price. The price is derived from the token, 104.0 for
  // 40004 and 190.0 for 40090, so a wrongly chosen contract also shows up as a wrong price.
  auto row = [&](const std::string& strike, const char* type, int32_t token) {
    master.push_back(core::Document{{"Symbol", "NIFTY"},
                                    {"Expiry Date", "2026-12-31"},
                                    {"Lot Size", "75"},
                                    {"Strike Price", strike},
                                    {"Option Type", type},
                                    {"Token", std::to_string(token)},
                                    {"Trading Symbol", "NIFTY31DEC" + strike + type},
                                    {"Instrument Type", "OPTIDX"}});
    prices.push_back(core::Document{{"_id", token}, {"Price", 100.0 + token % 100}});
  };
  row("24500.5", "CE", 40090);  // first in table order: never the 24500 call
  int32_t token = 40000;
  // Tokens count up with CE before PE at each strike: 24400 gets 40000 and 40001, 24450 gets 40002
  // and 40003, and 24500 gets 40004 and 40005.
  for (int strike = 24400; strike <= 24600; strike += 50)
    for (const char* type : {"CE", "PE"}) row(std::to_string(strike) + ".0", type, token++);
  db().collection("Raroduviru_NFO").insert_many(master);
  db().collection("LivePrice").insert_many(prices);
  db().collection("GoldenStretegyScriptDetail").insert_one(script_test::golden_script_doc("asha", "Paper Trade"));

  std::vector<core::Document> rows = db().collection("GoldenTradeView").find();
  ASSERT_EQ(rows.size(), 1u);
  const core::Document& v = rows[0];
  // The price 24510.0 lies 10 above the 24500 strike and 40 below 24550.
  EXPECT_EQ(v.at("ATMStrike"), core::Value(int32_t{24500}));
  EXPECT_EQ(v.at("MainCEToken"), core::Value(int32_t{40004}));
  EXPECT_EQ(v.at("MainPEToken"), core::Value(int32_t{40005}));
  // The symbol is passed on as the master wrote it, ".0" included; only the strike comparison
  // works on numbers.
  EXPECT_EQ(v.at("MainCESymbol"), core::Value("NIFTY31DEC24500.0CE"));
  EXPECT_EQ(v.at("MainCEPrice"), core::Value(104.0));
  EXPECT_EQ(v.at("MainPEPrice"), core::Value(105.0));
}
