// The job as the scheduler starts it: the built program under libfaketime in a working folder of
// its own, against docstore and the instrument-file stand-in (HTTPS with a test CA).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "core/mongo/mongo.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/instrument_files/instrument_files.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace files = peers::instrument_files;

// What one run left behind. lines holds only the parts of err that have the log's format; the
// plain "symbol_master_sync: ..." line that main() prints on an exception is found in err alone.
struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> lines;  // the log records as "LEVEL - message", time stripped
  // has() and count() compare a whole record, while at() compares only its start. Use at() where
  // the tail varies, as with durations or error details, or where the order of two records
  // matters.
  bool has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  size_t count(const std::string& line) const {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // Position of the first record starting with prefix; npos when none.
  size_t at(const std::string& prefix) const {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].starts_with(prefix)) return i;
    return std::string::npos;
  }
};

// Reads byte for byte. A file that cannot be opened gives an empty string, so an empty result does
// not prove that the file exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The order is part of the contract: index i here belongs to files::kFyersFiles[i], and the tests
// use the same index for fyers_answer().
const char* const kSources[] = {"NSE_Currency_Derivatives", "NSE_Equity_Derivatives", "BSE_Equity_Derivatives",
                                "MCX_Commodity"};

// Each test gets its own store, folders and file server. The members are built in declaration
// order and depend on it: client needs the docstore's address, db needs client, the paths and
// certificates need tmp, and server needs pki. Destruction runs the other way, so the folder
// outlives the server.
struct SymbolMasterSync : ::testing::Test {
  // This user and password must agree with MONGO_USERNAME and MONGO_PASSWORD in run().
  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{{"jobs", "job pass"}}, {}}};
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  testing_support::TempDir tmp;
  fs::path work = tmp.path() / "work";
  fs::path private_tmp = tmp.path() / "tmp";
  testing_support::Pki pki = testing_support::make_test_pki(tmp.path() / "pki");
  // Port 0 lets the system choose a free port; run() reads the chosen one back through
  // server.port().
  files::Server server{files::Server::Options{"127.0.0.1", 0, pki}};

  // Sets a good answer for each source: 30 Upstox rows, 20 Groww rows, 12, 5 and 7 ICICI rows, and
  // 10 + 20 + 30 + 40 = 100 Fyers symbols. A test replaces only the answers it is about, and a
  // replaced answer stays in force for the later runs of that test.
  void SetUp() override {
    fs::create_directories(work);
    fs::create_directories(private_tmp);
    server.set(files::kUpstoxPath, {200, files::gzip(files::upstox_csv(30), 2)});
    server.set(files::kGrowwPath, {200, files::groww_csv(20)});
    server.set(files::kIciciPath, {200, files::icici_zip(12, 5, 7)});
    fyers({10, 20, 30, 40});
  }
  // Fyers files of these sizes, in the order of the sources.
  void fyers(std::vector<size_t> sizes) {
    // Reads four sizes without a check, so callers must pass at least four, even for sources whose
    // answer they replace straight afterwards.
    for (size_t i = 0; i < 4; i++)
      server.set(files::kFyersFiles[i].path, {200, files::fyers_master(kSources[i], sizes[i])});
  }
  void fyers_answer(int i, files::Answer a) { server.set(files::kFyersFiles[i].path, std::move(a)); }
  int64_t rows(const std::string& coll) { return db.collection(coll).count_documents(); }

  // The job's clock starts this far on from now (inside the test certificate's validity).
  std::chrono::seconds clock_ahead{3600};

  // changes: settings given another value, or left out (nullopt).
  Outcome run(const std::map<std::string, std::optional<std::string>>& changes = {}) {
    std::time_t start = std::time(nullptr) + clock_ahead.count();
    char fake[64];
    // Written in UTC because the program runs with TZ set to UTC. The leading @ tells libfaketime
    // to start at this time and let the clock run on, rather than freeze it.
    std::strftime(fake, sizeof fake, "@%Y-%m-%d %H:%M:%S", std::gmtime(&start));
    std::map<std::string, std::string> env{
        {"TZ", "UTC"},
        {"TMPDIR", private_tmp.string()},
        {"MONGO_USERNAME", "jobs"},
        {"MONGO_PASSWORD", "job pass"},
        {"MONGO_HOST", "127.0.0.1"},
        {"MONGO_PORT", std::to_string(docstore.port())},
        {"MONGO_DB_TRADE", "trade"},
        {"MONGO_DB_PATTERN", "pattern"},
        {"MONGO_DB_LIVE", "LiveTicks"},
        {"REDIS_HOST_LOCAL", "127.0.0.1"},
        {"REDIS_PORT_LOCAL", "1"},
        {"REDIS_HOST_REMOTE", "127.0.0.1"},
        {"REDIS_PORT_REMOTE", "1"},
        {"REDIS_PASSWORD_REMOTE", "x"},
        {"INSTRUMENT_FILES_CA_FILE", pki.ca_cert.string()},
    };
    // One server plays all four hosts; the request path alone tells the sources apart.
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    for (const char* k : {"UPSTOX_FILES_HOST", "GROWW_FILES_HOST", "ICICI_FILES_HOST", "FYERS_FILES_HOST"})
      env[k] = host;
    for (auto& [k, v] : testing_support::faketime_env(fake)) env[k] = v;
    // Applied last, so a test can override or remove any value set above. Removing a name differs
    // from giving it an empty value, and the live-database test needs both.
    for (const auto& [k, v] : changes)
      if (v) env[k] = *v;
      else env.erase(k);
    auto out = tmp.path() / "out.txt", err = tmp.path() / "err.txt";
    // A test may call run() several times; without the removal, a run that wrote nothing could be
    // judged by the text of the one before.
    fs::remove(out);
    fs::remove(err);
    std::string prog = (testing_support::build_dir() / "Crons/symbol_master_sync/symbol_master_sync").string();
    // The shell is there only to send stderr to a file of its own. $0 is the program and $1 the
    // error file, quoted so that blanks in the paths do no harm. exec replaces the shell, so the
    // status waited for is the program's own.
    testing_support::Process p({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", prog, err.string()}, env, out, work);
    Outcome r;
    r.status = p.wait(120s);
    r.out = slurp(out);
    r.err = slurp(err);
    // Group 1 spans level and message, which drops the time: "2030-01-02 03:04:05 - INFO - x" is
    // kept as "INFO - x". A line in another format, or with another level, is not recorded.
    static const std::regex record(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - ((INFO|WARNING|ERROR|CRITICAL) - .*)$)");
    std::istringstream in(r.err);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_match(line, m, record)) r.lines.push_back(m[1]);
    }
    // The private folder is gone after every run.
    EXPECT_TRUE(fs::is_empty(private_tmp));
    return r;
  }
};

// The exact stdout of a run in which everything loads, so the order of the lines counts too. PORT
// stands for the server's port, known only at run time. The Fyers sync has no lines here because
// it reports through the log, which goes to stderr.
const std::string kGoodOut =
    "\xE2\x9C\x85 LiveD database deleted successfully\n"
    "https://127.0.0.1:PORT/instruments/instrument.csv\n"
    "Downloaded downloaded.zip\n"
    "Extracted files from downloaded.zip\n"
    "Data from FONSEScripMaster.csv inserted into MongoDB collection NFOICICI\n"
    "Data from CDNSEScripMaster.csv inserted into MongoDB collection CDSICICI\n"
    "Data from NSEScripMaster.csv inserted into MongoDB collection NSEICICI\n";

TEST_F(SymbolMasterSync, AFullRunThenARerun) {
  // A Mongo database exists only while it holds something, so without this document the later
  // check that LiveTicks is gone would pass even if nothing had been dropped.
  client.database("LiveTicks").collection("ticks").insert_one(core::Document{{"t", 1}});
  Outcome r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string want = kGoodOut;
  want.replace(want.find("PORT"), 4, std::to_string(server.port()));
  EXPECT_EQ(r.out, want);
  auto names = client.list_database_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "LiveTicks"), 0);

  EXPECT_EQ(rows("Raroduviru_complete"), 30);
  EXPECT_EQ(rows("Groww_Token"), 20);
  EXPECT_EQ(rows("NFOICICI"), 12);
  EXPECT_EQ(rows("CDSICICI"), 5);
  EXPECT_EQ(rows("NSEICICI"), 7);
  EXPECT_EQ(rows("Fyers_Symbol_Master"), 100);

  // Cells as text; ICICI names trimmed of blanks and quotes, cells kept as they stand.
  auto up = db.collection("Raroduviru_complete").find_one(core::Document{{"exchange_token", "7"}});
  ASSERT_TRUE(up);
  // The comma inside the name shows that a quoted cell is read as one value. The empty strike
  // below it is stored as an empty string, not as null or a missing field.
  EXPECT_EQ(up->at("name").as_string(), "UPX, 7 LTD");
  EXPECT_EQ(up->at("strike").as_string(), "");
  auto fo = db.collection("NFOICICI").find_one(core::Document{{"Token", "3"}});
  // The lookup itself tests the header: had the column name kept blanks or quotes, no document
  // would have a field called Token.
  ASSERT_TRUE(fo) << "no Token field";
  EXPECT_EQ(fo->at("ShortName").as_string(), "FO3");
  // The leading blank and the quotes belong to the stored value, so a query on ExchangeCode has to
  // include them.
  EXPECT_EQ(fo->at("ExchangeCode").as_string(), " \"FO3\"");
  EXPECT_EQ(fo->at("CompanyName").as_string(), "FO 3, LTD");

  // The six indexes under their default names, symbol_1 unique.
  auto idx = db.run_command(core::Document{{"listIndexes", "Fyers_Symbol_Master"}});
  std::vector<std::string> index_names;
  bool unique = false;
  for (const auto& v : idx.at("cursor").as_document().at("firstBatch").as_array()) {
    index_names.push_back(v.as_document().at("name").as_string());
    // Mongo leaves the unique field out for an ordinary index, so its presence is tested before
    // its value is read.
    if (index_names.back() == "symbol_1")
      unique = v.as_document().get("unique") && v.as_document().at("unique").as_bool();
  }
  // Seven names for six indexes, since Mongo adds _id_ by itself. The comparison covers the order
  // as well, so creating the indexes in another order fails here.
  EXPECT_EQ(index_names, (std::vector<std::string>{"_id_", "symbol_1", "source_1", "exchange_1", "segment_1",
                                                   "underlying_1_expiryDate_1", "instrument_1_exchange_1"}));
  EXPECT_TRUE(unique);

  // Log lines as written.
  EXPECT_EQ(r.lines.front(), "INFO - \xE2\x9C\x85 Indexes verified/created successfully");
  EXPECT_EQ(r.lines[1], "INFO - Initialized FyersSymbolMasterSync for collection: Fyers_Symbol_Master");
  EXPECT_EQ(r.lines[2], "INFO - " + std::string(60, '='));
  EXPECT_EQ(r.lines[3], "INFO - \xF0\x9F\x9A\x80 Starting Fyers Symbol Master Synchronization");
  // The downloads run on their own threads, so these records are looked for anywhere in the log
  // rather than at a fixed position.
  for (const char* s : kSources) {
    EXPECT_TRUE(r.has(std::string("INFO - \xF0\x9F\x93\xA5 Fetching ") + s + "...")) << s;
  }
  EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 Fetched 40 symbols from MCX_Commodity"));
  EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 Completed MCX_Commodity: 40 symbols"));
  // 100 symbols stay below the 5,000 that fill a batch, so all of them are written by the final
  // one.
  EXPECT_TRUE(r.has("INFO - \xF0\x9F\x93\xA6 Processing final batch: 100 operations"));
  EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 MongoDB Update Completed Successfully"));
  EXPECT_TRUE(r.has("INFO - \xF0\x9F\x93\x8A Total Symbols Processed: 100"));
  EXPECT_TRUE(r.has("INFO - \xE2\x9E\x95 New Documents Inserted: 100"));
  EXPECT_TRUE(r.has("INFO - \xF0\x9F\x93\x9D Documents Modified: 0"));
  EXPECT_NE(r.at("INFO - \xE2\x8F\xB1\xEF\xB8\x8F  Total Duration: "), std::string::npos);
  EXPECT_NE(r.at("INFO - \xE2\x9A\xA1 Average Speed: "), std::string::npos);
  // The size is unsigned, so with fewer than five records the subtraction below would wrap round
  // and index far outside the vector.
  ASSERT_GE(r.lines.size(), 5u);
  // The log ends with the total and one line for each source. The four sizes differ so that the
  // order shows: MCX_Commodity with 40 comes first and NSE_Currency_Derivatives with 10 last.
  EXPECT_EQ(r.lines[r.lines.size() - 5], "INFO - \xF0\x9F\x93\x8A Collection Stats: 100 total symbols");
  EXPECT_EQ(r.lines.back(), "INFO -    \xE2\x94\x94\xE2\x94\x80 NSE_Currency_Derivatives: 10");
  EXPECT_EQ(r.lines[r.lines.size() - 4], "INFO -    \xE2\x94\x94\xE2\x94\x80 MCX_Commodity: 40");

  // Files kept and removed.
  for (const char* kept : {"complete.csv.gz", "complete.csv", "instrument.csv"})
    EXPECT_TRUE(fs::exists(work / kept)) << kept;
  EXPECT_EQ(slurp(work / "complete.csv"), files::upstox_csv(30));
  // Exactly the three kept files may remain, so a leftover archive, extracted member or temporary
  // file in the working folder fails the count.
  size_t in_work = 0;
  for (auto& e : fs::directory_iterator(work)) in_work += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(in_work, 3u);

  // A rerun: one copy everywhere, every symbol modified, none new.
  auto first_doc = db.collection("Fyers_Symbol_Master").find_one(core::Document{{"symbol", "MCX_Commodity:3"}});
  // The symbol data is the same on both runs, and Mongo counts a document as modified only when a
  // value changes. The later clock gives lastUpdated a new value, which the 100 modified documents
  // below rest on.
  clock_ahead += std::chrono::hours(1);
  Outcome again = run();
  ASSERT_EQ(again.status, 0) << again.err;
  for (auto [coll, n] : {std::pair{"Raroduviru_complete", 30},
                         {"Groww_Token", 20},
                         {"NFOICICI", 12},
                         {"CDSICICI", 5},
                         {"NSEICICI", 7},
                         {"Fyers_Symbol_Master", 100}})
    EXPECT_EQ(rows(coll), n) << coll;
  EXPECT_TRUE(again.has("INFO - \xE2\x9E\x95 New Documents Inserted: 0"));
  EXPECT_TRUE(again.has("INFO - \xF0\x9F\x93\x9D Documents Modified: 100"));
  auto second_doc = db.collection("Fyers_Symbol_Master").find_one(core::Document{{"symbol", "MCX_Commodity:3"}});
  EXPECT_EQ(second_doc->at("_id"), first_doc->at("_id"));
  EXPECT_GT(second_doc->at("lastUpdated").as_datetime(), first_doc->at("lastUpdated").as_datetime());
}

// A live-database setting that is missing or names another database of the system drops
// nothing and loads nothing.
TEST_F(SymbolMasterSync, ALiveDatabaseSettingThatIsNotTheTickDatabaseDropsNothing) {
  // In live, nullopt removes the variable and an empty string sets it to nothing. says is the
  // message up to "; nothing dropped", which the check appends.
  struct Case {
    const char* name;
    std::optional<std::string> live;
    const char* says;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "MONGO_DB_LIVE is not set: set it to the live tick database"},
      {"empty", "", "MONGO_DB_LIVE is not set: set it to the live tick database"},
      {"the trade database", "trade", "MONGO_DB_LIVE names the database of MONGO_DB_TRADE"},
      {"the pattern database", "pattern", "MONGO_DB_LIVE names the database of MONGO_DB_PATTERN"},
  };
  // One document in each database that a wrong name could erase, so that a drop would show in the
  // counts after each case.
  client.database("pattern").collection("Patterns").insert_one(core::Document{{"p", 1}});
  db.collection("UserProfile").insert_one(core::Document{{"Username", "u1"}});
  // The job fills unset names from the .env of its build tree, which the main job writes.
  const bool env_file = fs::exists(testing_support::build_dir() / ".env");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With that .env present, removing the name would only have it filled in again, and the case
    // would test something else. The message makes the omission visible in the test output.
    if (!c.live && env_file) {
      std::cout << "(the unset case is left out: " << (testing_support::build_dir() / ".env").string()
                << " sets the name)" << std::endl;
      continue;
    }
    Outcome r = run({{"MONGO_DB_LIVE", c.live}});
    EXPECT_EQ(r.status, 1);
    // Not even the drop message may appear: the exception has to come from live_database(), before
    // run() starts.
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(std::string("symbol_master_sync: ") + c.says + "; nothing dropped"), std::string::npos)
        << r.err;
    EXPECT_EQ(rows("UserProfile"), 1);
    EXPECT_EQ(client.database("pattern").collection("Patterns").count_documents(), 1);
    // One path from the broker files and one from the Fyers files stand for the two loading
    // stages. Hits add up over the cases, so zero here covers the earlier cases too.
    EXPECT_EQ(server.hits(files::kUpstoxPath) + server.hits(files::kFyersFiles[0].path), 0);
  }
}

TEST_F(SymbolMasterSync, FyersBatchesAndSources) {
  const std::string fetch_failed = "ERROR - \xE2\x9D\x8C Failed to fetch ";
  const std::string skipping = "WARNING - \xE2\x9A\xA0\xEF\xB8\x8F  Skipping ";
  {
    SCOPED_TRACE("5000 symbols and three failed sources");
    // Exactly one full batch. The zero sizes only fill the vector, as those three sources answer
    // 404 from the next line on.
    fyers({5000, 0, 0, 0});
    for (int i = 1; i < 4; i++) fyers_answer(i, {404, "missing"});
    Outcome r = run();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.count("INFO - \xF0\x9F\x93\xA6 Batch processed: 5,000 ops | +5,000 new | ~0 updated"), 1u);
    // 5,000 symbols leave nothing over, so an empty final batch must not be announced.
    EXPECT_EQ(r.at("INFO - \xF0\x9F\x93\xA6 Processing final batch"), std::string::npos);
    for (int i = 1; i < 4; i++) {
      EXPECT_NE(r.at(fetch_failed + kSources[i] + ": "), std::string::npos) << kSources[i];
      EXPECT_TRUE(r.has(skipping + kSources[i] + " due to fetch error"));
    }
    EXPECT_FALSE(r.has("INFO - \xE2\x9C\x85 MongoDB Update Completed Successfully"));
    EXPECT_TRUE(
        r.has("ERROR - \xE2\x9D\x8C MongoDB Update Completed With Failures: 3 of 4 sources failed, "
              "0 batches failed, 0 symbols skipped"));
    EXPECT_TRUE(r.has("INFO - \xF0\x9F\x93\x8A Total Symbols Processed: 5,000"));
  }
  // The next block expects its symbols to be new and checks an exact total, so it must start from
  // an empty collection. The program creates the indexes again on its next run.
  db.collection("Fyers_Symbol_Master").drop();
  {
    SCOPED_TRACE("5001 symbols, three empty files");
    fyers({0, 5001, 0, 0});
    // An empty object is a valid file with no symbols, so unlike a 404 it counts as a success and
    // the run returns 0.
    for (int i : {0, 2, 3}) fyers_answer(i, {200, "{}"});
    Outcome r = run();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.has("INFO - \xF0\x9F\x93\xA6 Batch processed: 5,000 ops | +5,000 new | ~0 updated"));
    EXPECT_TRUE(r.has("INFO - \xF0\x9F\x93\xA6 Processing final batch: 1 operations"));
    EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 Fetched 0 symbols from MCX_Commodity"));
    EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 Completed MCX_Commodity: 0 symbols"));
    EXPECT_EQ(rows("Fyers_Symbol_Master"), 5001);
  }
  db.collection("Fyers_Symbol_Master").drop();
  {
    SCOPED_TRACE("3000 and 4000, the later source finishing first");
    // The delay makes the second source finish first. Its 3,000 symbols wait in the batch, 2,000
    // of the first source's 4,000 fill it to 5,000, and the other 2,000 go into the final batch.
    // Sources are therefore taken as they finish, and one batch may span two of them.
    fyers_answer(0, {200, files::fyers_master(kSources[0], 4000), 3000ms});
    fyers_answer(1, {200, files::fyers_master(kSources[1], 3000)});
    fyers_answer(2, {404, "missing"});
    fyers_answer(3, {404, "missing"});
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    size_t fo_done = r.at("INFO - \xE2\x9C\x85 Completed NSE_Equity_Derivatives: 3,000 symbols");
    size_t batch = r.at("INFO - \xF0\x9F\x93\xA6 Batch processed: 5,000 ops | +5,000 new");
    size_t cd_done = r.at("INFO - \xE2\x9C\x85 Completed NSE_Currency_Derivatives: 4,000 symbols");
    size_t final_batch = r.at("INFO - \xF0\x9F\x93\xA6 Processing final batch: 2,000 operations");
    // npos is the largest size_t, so a missing record could satisfy a "less than" check; each
    // position must be known to exist before the order is compared.
    ASSERT_NE(fo_done, std::string::npos);
    ASSERT_NE(batch, std::string::npos);
    ASSERT_NE(cd_done, std::string::npos);
    ASSERT_NE(final_batch, std::string::npos);
    EXPECT_LT(fo_done, batch);
    EXPECT_LT(batch, cd_done);
    EXPECT_LT(cd_done, final_batch);
  }
  db.collection("Fyers_Symbol_Master").drop();
  {
    SCOPED_TRACE("faulty bodies and details");
    // Four kinds of fault: text cut off in the middle, which is invalid JSON; an array and a
    // number, which are valid JSON but not an object of symbols; and a good object with one entry,
    // M:2, that is not an object itself.
    fyers_answer(0, {200, "{\"A:1\": {\"fyToken\": 1}, "});
    fyers_answer(1, {200, "[1, 2, 3]"});
    fyers_answer(2, {200, "42"});
    fyers_answer(3, {200, R"({"M:1": {"fyToken": "1", "exchangeName": "MCX"}, "M:2": [1], "M:3": {}})"});
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.at("ERROR - \xE2\x9D\x8C Invalid JSON from NSE_Currency_Derivatives: "), std::string::npos);
    EXPECT_NE(r.at("ERROR - \xE2\x9D\x8C Unexpected error fetching NSE_Equity_Derivatives: "), std::string::npos);
    EXPECT_NE(r.at("ERROR - \xE2\x9D\x8C Unexpected error fetching BSE_Equity_Derivatives: "), std::string::npos);
    EXPECT_NE(r.at("ERROR - \xE2\x9D\x8C Skipping symbol M:2 of MCX_Commodity"), std::string::npos);
    // Only M:2 is skipped. M:3 has no details at all and still counts, which makes two symbols
    // with M:1.
    EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 Completed MCX_Commodity: 2 symbols"));
    auto m1 = db.collection("Fyers_Symbol_Master").find_one(core::Document{{"symbol", "M:1"}});
    ASSERT_TRUE(m1);
    // A detail absent from the file is stored as null rather than left out, so the number of
    // fields does not depend on what the source sent.
    EXPECT_TRUE(m1->at("optionType").is_null());
    EXPECT_EQ(m1->at("exchange").as_string(), "MCX");
    EXPECT_EQ(m1->size(), 18u);  // the 17 fields and _id
    EXPECT_EQ(rows("Fyers_Symbol_Master"), 2);
  }
}

TEST_F(SymbolMasterSync, FyersRetries) {
  // The last number is how many requests get 503 before the real answer. One failure is overcome
  // by the first retry; four use up the first attempt and all three retries, so the good body of
  // the second source is never reached.
  fyers_answer(0, {200, files::fyers_master(kSources[0], 3), 0ms, 1});
  fyers_answer(1, {200, files::fyers_master(kSources[1], 3), 0ms, 4});
  fyers_answer(2, {404, "missing"});
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(server.hits(files::kFyersFiles[0].path), 2);  // 503, then 200
  EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 Fetched 3 symbols from NSE_Currency_Derivatives"));
  EXPECT_EQ(server.hits(files::kFyersFiles[1].path), 4);  // 503 on the attempt and on all three retries
  EXPECT_NE(r.at("ERROR - \xE2\x9D\x8C Failed to fetch NSE_Equity_Derivatives: "), std::string::npos);
  EXPECT_EQ(server.hits(files::kFyersFiles[2].path), 1);  // 404 is not retried
  // 3 from the source that recovered and 40 from MCX_Commodity, which keeps its answer from
  // SetUp(); the other two sources add nothing.
  EXPECT_EQ(rows("Fyers_Symbol_Master"), 43);
}

TEST_F(SymbolMasterSync, IciciFaults) {
  // One old row in each collection tells the outcomes apart: a count of 1 means the collection was
  // left alone, and any other count that its rows were replaced.
  for (const char* c : {"NFOICICI", "CDSICICI", "NSEICICI"}) db.collection(c).insert_one(core::Document{{"old", 1}});
  {
    SCOPED_TRACE("404: Fyers still runs, the run fails");
    server.set(files::kIciciPath, {404, "missing"});
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Failed to download file. Status code: 404\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Downloaded"), std::string::npos);
    EXPECT_EQ(rows("NFOICICI"), 1);
    EXPECT_EQ(rows("Fyers_Symbol_Master"), 100);
    EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 MongoDB Update Completed Successfully"));
  }
  {
    SCOPED_TRACE("a damaged archive");
    std::string z = files::icici_zip(3, 3, 3);
    // XOR with a non-zero value changes each byte it touches. Starting at 40 spares the signature
    // at the front, so the body still begins like a zip and the damage is met only while it is
    // being read.
    for (size_t i = 40; i < z.size(); i += 7) z[i] = static_cast<char>(z[i] ^ 0x5A);
    server.set(files::kIciciPath, {200, z});
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not loaded"), std::string::npos) << r.err;
    for (const char* c : {"NFOICICI", "CDSICICI", "NSEICICI"}) EXPECT_EQ(rows(c), 1) << c;
  }
  {
    SCOPED_TRACE("a missing member and a member named ../x");
    server.set(files::kIciciPath, {200, files::zip({{"FONSEScripMaster.txt", files::icici_master(4, "FO")},
                                                    {"NSEScripMaster.txt", files::icici_master(2, "EQ")},
                                                    {"../x", "planted"},
                                                    {"FONSEScripMaster.txt/../../y", "planted"}})});
    Outcome r = run();
    // A member missing from the archive is reported on stdout but is no failure. Its collection
    // keeps the old row, while the other two hold 4 and 2 rows, without the old one.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Expected file CDNSEScripMaster.txt not found.\n"), std::string::npos) << r.out;
    EXPECT_EQ(rows("NFOICICI"), 4);
    EXPECT_EQ(rows("CDSICICI"), 1);
    EXPECT_EQ(rows("NSEICICI"), 2);
    // Unpacked by name in the working folder, both odd members would land one level up, in tmp.
    // The check in work covers a name stripped of its "../", and run() itself checks that nothing
    // stays in the private folder.
    EXPECT_FALSE(fs::exists(tmp.path() / "x"));
    EXPECT_FALSE(fs::exists(work / "x"));
    EXPECT_FALSE(fs::exists(tmp.path() / "y"));
  }
}

TEST_F(SymbolMasterSync, UpstoxAndGrowwKeepTheirRowsOnABadFile) {
  Outcome first = run();
  ASSERT_EQ(first.status, 0) << first.err;
  // Each case spoils both files in a different way. A header without rows must not empty the
  // collection, and a 500 is refused although its body would parse as CSV. A third cell has no
  // column name to go under, and Mongo gives names starting with $ a special meaning.
  struct Case {
    const char* name;
    files::Answer upstox, groww;
  } cases[] = {
      {"header-only files", {200, files::gzip("instrument_key,exchange\n")}, {200, "exchange,name\n\n"}},
      {"no gzip and an error status", {200, "<html>busy</html>"}, {500, "exchange,name\nerror,page\n"}},
      {"a row longer than the header and a $ column", {200, files::gzip("a,b\n1,2,3\n")}, {200, "$set,b\n1,2\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set(files::kUpstoxPath, c.upstox);
    server.set(files::kGrowwPath, c.groww);
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Upstox file not loaded, Raroduviru_complete keeps its rows"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Groww file not loaded, Groww_Token keeps its rows"), std::string::npos) << r.err;
    // These are still the rows of the first run. The cases share one store, so rows lost in one
    // case would also show in those after it.
    EXPECT_EQ(rows("Raroduviru_complete"), 30);
    EXPECT_EQ(rows("Groww_Token"), 20);
    EXPECT_EQ(rows("NFOICICI"), 12);  // the other sources went on
    EXPECT_TRUE(r.has("INFO - \xE2\x9C\x85 MongoDB Update Completed Successfully"));
  }
}

TEST_F(SymbolMasterSync, KeptFilesReplaceAPlantedLink) {
  auto outside = tmp.path() / "outside.txt";
  std::ofstream(outside) << "keep me";
  // Both names are ones the program writes to. Opening them in place would follow the links and
  // overwrite outside.txt, so the program has to put a new file where the link stands.
  fs::create_symlink(outside, work / "complete.csv");
  fs::create_symlink(outside, work / "instrument.csv");
  // The redirect leads to the Groww CSV, so the download succeeds but cannot be unpacked. That
  // explains both the exit status of 1 and the CSV text found in complete.csv.gz.
  server.set(files::kUpstoxPath, {302, "", 0ms, 0, files::kGrowwPath});  // redirected, and not gzip
  Outcome r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(slurp(outside), "keep me");
  EXPECT_FALSE(fs::is_symlink(work / "instrument.csv"));
  EXPECT_EQ(slurp(work / "instrument.csv"), files::groww_csv(20));
  EXPECT_EQ(slurp(work / "complete.csv.gz"), files::groww_csv(20));  // the redirect was followed
  EXPECT_EQ(rows("Groww_Token"), 20);
}

// Two states in which Mongo refuses a unique index on symbol: an index of the same name without
// the unique option, and two documents that share a symbol.
TEST_F(SymbolMasterSync, IndexConflictsEndTheRun) {
  struct Case {
    const char* name;
    std::function<void(core::mongo::Collection&)> make;
  } cases[] = {
      {"a non-unique symbol_1",
       [](core::mongo::Collection& c) {
         c.create_index(core::Document{{"symbol", 1}});
       }},
      {"two documents of one symbol",
       [](core::mongo::Collection& c) {
         c.insert_one(core::Document{{"symbol", "S"}});
         c.insert_one(core::Document{{"symbol", "S"}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto coll = db.collection("Fyers_Symbol_Master");
    // Removes the index or documents of the case before, so that each case meets only its own
    // conflict.
    coll.drop();
    c.make(coll);
    Outcome r = run();
    EXPECT_EQ(r.status, 1);
    size_t idx = r.at("ERROR - \xE2\x9D\x8C Error creating indexes: ");
    size_t fatal = r.at("ERROR - \xE2\x9D\x8C Fatal error: ");
    ASSERT_NE(idx, std::string::npos) << r.err;
    ASSERT_NE(fatal, std::string::npos) << r.err;
    // The failure is logged twice, first where the indexes are created and then as the fatal error
    // that ends the run.
    EXPECT_LT(idx, fatal);
    EXPECT_EQ(r.at("INFO - \xF0\x9F\x9A\x80 Starting"), std::string::npos);
    EXPECT_EQ(r.at("INFO - Initialized"), std::string::npos);
    EXPECT_EQ(rows("Raroduviru_complete"), 30);  // the broker files loaded before
  }
}

}  // namespace
