// The job as the scheduler starts it: the program under libfaketime (India 10:00 on Monday
// 2026-12-28) in a working directory of contract-master files, against docstore and the NorenWS
// stand-in. File times are set with utime and read unfaked (NO_FAKE_STAT).
#include <gtest/gtest.h>
#include <utime.h>

#include <fstream>

#include "DataFeed/noren_broker/broker.h"
#include "DataFeed/noren_broker/masters.h"
#include "core/clock/clock.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/noren_ws/contracts.h"
#include "peers/noren_ws/noren_ws.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The same strings name the files, as in "NFO.csv", and end the collection names, as in
// "Raroduviru_NFO".
const char* kSegments[] = {"NFO", "NSE", "MCX", "CDS", "BFO"};
// India 10:00 on 2026-12-28, and noon of the days around it.
constexpr const char* kFakeStart = "@2026-12-28 04:30:00";
// Noon leaves twelve hours to either midnight, so a step of 86400 seconds lands on the
// neighbouring India day. It is later than the faked 10:00, which does not matter because the job
// compares days and not times.
const std::time_t kToday = 1798439400;  // 2026-12-28 12:00 India
const std::time_t kYesterday = kToday - 86400;
const std::time_t kTomorrow = kToday + 86400;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are built in this order and destroyed in reverse: the client needs the running
// docstore's URI, and the folders and certificates need tmp, so the order of these lines matters.
struct ContractFetch : ::testing::Test {
  testing_support::DocstoreServer docstore{testing_support::DocstoreServer::Options{{{"jobs", "job pass"}}, {}}};
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  testing_support::TempDir tmp;
  fs::path contracts = tmp.path() / "contracts";
  fs::path work = tmp.path() / "work";
  testing_support::Pki pki = testing_support::make_test_pki(tmp.path());
  std::unique_ptr<peers::noren_ws::Server> ws;

  void SetUp() override {
    fs::create_directories(contracts);
    fs::create_directories(work);
    peers::noren_ws::write_contract_masters(contracts);
    peers::noren_ws::ServerOptions o;
    o.cert_file = pki.server_cert;
    o.key_file = pki.server_key;
    o.session_id = "SID-FETCH-7";
    o.user = "ADMIN7";
    ws = std::make_unique<peers::noren_ws::Server>(o);
    db.collection("AdmBrokerCredential").insert_one(core::Document{{"username", "ADMIN7"}, {"api_key", "KEY-77"}});
    // This second credential must stay unused. The job reads one document, so OTHER should show up
    // neither in a session record nor in a login frame.
    db.collection("AdmBrokerCredential").insert_one(core::Document{{"username", "OTHER"}, {"api_key", "KEY-88"}});
  }

  // Every file in place, of the given day, with its collection loaded.
  void all_fresh() {
    for (const char* s : kSegments) {
      fs::copy_file(contracts / (std::string(s) + ".csv"), work / (std::string(s) + ".csv"),
                    fs::copy_options::overwrite_existing);
      // Set after the copy, since writing the file gives it the real current time, which is not
      // the faked day.
      touch(s, kToday);
      noren_broker::replace_master(
          db, s,
          noren_broker::master_documents(noren_broker::read_csv_file((work / (std::string(s) + ".csv")).string())));
    }
  }
  // Sets access and modification time together; the job looks at the latter. A failed ASSERT_EQ
  // leaves this helper only, and the calling test goes on.
  void touch(const std::string& seg, std::time_t t) {
    utimbuf b{t, t};
    ASSERT_EQ(::utime((work / (seg + ".csv")).c_str(), &b), 0);
  }
  int64_t rows(const std::string& seg) { return db.collection("Raroduviru_" + seg).count_documents(); }
  // Counts in the source folder rather than the working directory, so it gives what a download
  // should bring even when the working copy is old or damaged.
  int64_t file_rows(const std::string& seg) {
    return static_cast<int64_t>(noren_broker::read_csv_file((contracts / (seg + ".csv")).string()).rows.size());
  }

  Outcome run(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env{
        {"TZ", "UTC"},
        {"NO_FAKE_STAT", "1"},
        {"MONGO_USERNAME", "jobs"},
        {"MONGO_PASSWORD", "job pass"},
        {"MONGO_HOST", "127.0.0.1"},
        {"MONGO_PORT", std::to_string(docstore.port())},
        {"MONGO_DB_TRADE", "trade"},
        {"MONGO_DB_PATTERN", "pattern"},
        {"REDIS_HOST_LOCAL", "127.0.0.1"},
        {"REDIS_PORT_LOCAL", "1"},
        {"REDIS_HOST_REMOTE", "127.0.0.1"},
        {"REDIS_PORT_REMOTE", "1"},
        {"REDIS_PASSWORD_REMOTE", "x"},
        {"NOREN_WS_HOST", "127.0.0.1:" + std::to_string(ws->port())},
        {"NOREN_WS_CA_FILE", pki.ca_cert.string()},
        {"NOREN_SESSION_ID", "SID-FETCH-7"},
        {"NOREN_CONTRACT_DIR", contracts.string()},
    };
    for (auto& [k, v] : testing_support::faketime_env(kFakeStart)) env[k] = v;
    // Applied last, so a test can override every setting above, also with an empty value as
    // {"NOREN_CONTRACT_DIR", ""} does.
    for (auto& [k, v] : extra) env[k] = v;
    auto out = tmp.path() / "out.txt", err = tmp.path() / "err.txt";
    // Some tests run the job twice; removing the old output keeps the second outcome from showing
    // text of the first.
    fs::remove(out);
    fs::remove(err);
    std::string prog = (testing_support::build_dir() / "DataFeed/contract_fetch/contract_fetch").string();
    // The shell is there to redirect stderr: "$0" is the program and "$1" the error file. With
    // exec the job takes the shell's place, so the status waited for is the job's own.
    testing_support::Process p({"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", prog, err.string()}, env, out, work);
    Outcome r;
    r.status = p.wait(60s);
    r.out = slurp(out);
    r.err = slurp(err);
    // Neither the session id nor the API key reaches any line.
    for (const char* secret : {"SID-FETCH-7", "KEY-77"}) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    }
    return r;
  }
};

TEST_F(ContractFetch, FreshFilesAndWholeMastersChangeNothing) {
  all_fresh();
  // The _id of one row serves as a mark: if it is the same after the run, the collection was not
  // dropped and filled again.
  auto before = db.collection("Raroduviru_NFO").find_one();
  Outcome r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so a single "Downloading" or "Reloading" line would fail the
  // test. The label "Session ID:" stands without its value.
  EXPECT_EQ(r.out,
            "Session request: {'stat': 'Ok', 'loginType': 'API'}\n"
            "Session ID:\n"
            "No files downloaded. Skipping WebSocket.\n");
  EXPECT_EQ(*db.collection("Raroduviru_NFO").find_one()->get("_id"), *before->get("_id"));
  // With nothing downloaded, the job returns before the session check and opens no websocket.
  EXPECT_EQ(ws->connections(), 0u);

  // The session record of the first credential, its other fields kept, created_at India's naive time.
  auto s = db.collection("AdminBrokerSession").find();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].get("username")->as_string(), "ADMIN7");
  EXPECT_EQ(s[0].get("session_id")->as_string(), "SID-FETCH-7");
  auto at = core::clock::from_naive_datetime(s[0].get("created_at")->as_datetime());
  EXPECT_EQ(core::clock::iso_day_text(at), "2026-12-28");
  // The added field tells an update from a replacement: the second run must set its two fields on
  // the same document, leave "note" alone and insert no second record.
  db.collection("AdminBrokerSession")
      .update_one(core::Document{{"username", "ADMIN7"}}, core::Document{{"$set", core::Document{{"note", "kept"}}}});
  run();
  s = db.collection("AdminBrokerSession").find();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].get("note")->as_string(), "kept");
}

TEST_F(ContractFetch, StaleOrMissingFilesAndIncompleteMastersAreReloaded) {
  all_fresh();
  touch("NFO", kYesterday);
  // A file dated ahead counts as stale too, because the job tests for a day other than today, not
  // for an older one.
  touch("MCX", kTomorrow);
  db.collection("Raroduviru_CDS").drop();                        // fresh file, no collection
  // The empty filter matches every row and delete_one takes one of them, so the collection ends
  // one short of the file's row count.
  db.collection("Raroduviru_BFO").delete_one(core::Document{});  // fresh file, a row short
  Outcome r = run();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Downloading contract master for: NFO\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Downloading contract master for: MCX\n"), std::string::npos);
  EXPECT_NE(r.out.find("Reloading contract master for: CDS\n"), std::string::npos);
  EXPECT_NE(r.out.find("Reloading contract master for: BFO\n"), std::string::npos);
  // NSE is the one segment left whole, so its name must not appear in the output at all.
  EXPECT_EQ(r.out.find("NSE"), std::string::npos);
  for (const char* s : kSegments) EXPECT_EQ(rows(s), file_rows(s)) << s;
  // A download happened, so the session check ran: the session is valid, nothing more is sent.
  EXPECT_EQ(ws->connections(), 0u);
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(ContractFetch, AFailingSegmentKeepsItsOldMasterTheOthersGoOnAndTheRunFails) {
  all_fresh();
  // The file counts as fresh, so no download replaces it. With no data rows it must end as a
  // segment error and not as an emptied collection.
  std::ofstream(work / "NSE.csv", std::ios::trunc) << "Exch,Symbol,Token\n";  // header only
  touch("NSE", kToday);
  // The quote before GOLD is never closed, so reading the file is expected to fail before the
  // collection is touched.
  std::ofstream(work / "MCX.csv", std::ios::trunc) << "Exch,Symbol\nMCX,\"GOLD\n";  // unreadable
  touch("MCX", kToday);
  touch("CDS", kYesterday);
  fs::remove(contracts / "CDS.csv");  // its download fails
  touch("BFO", kYesterday);
  // Taken before the run, because the old collections are the yardstick for the failed segments;
  // for CDS the source file is gone and file_rows has nothing to read.
  int64_t nse = rows("NSE"), mcx = rows("MCX"), cds = rows("CDS");
  Outcome r = run();
  // BFO is downloaded, so the session check still runs and returns 0; the failed segments alone
  // turn the status into 1.
  EXPECT_EQ(r.status, 1);
  for (const char* s : {"NSE", "MCX", "CDS"})
    EXPECT_NE(r.err.find(std::string("Download or DB insert error for segment ") + s + ": "), std::string::npos)
        << r.err;
  EXPECT_EQ(rows("NSE"), nse);
  EXPECT_EQ(rows("MCX"), mcx);
  EXPECT_EQ(rows("CDS"), cds);
  EXPECT_EQ(rows("BFO"), file_rows("BFO"));  // after the failures, still refreshed
  EXPECT_EQ(rows("NFO"), file_rows("NFO"));
}

// Without a contract folder nothing is refreshed from whatever lies about: the run says what to
// set, writes nothing and fails.
TEST_F(ContractFetch, NoContractFolderRefreshesNothingAndSaysWhatToSet) {
  all_fresh();
  // Every file is stale, so a job that went on without the folder would try to reload all five.
  for (const char* s : kSegments) touch(s, kYesterday);
  auto before = db.collection("Raroduviru_NFO").find_one();
  Outcome r = run({{"NOREN_CONTRACT_DIR", ""}});
  EXPECT_EQ(r.status, 1);
  // The folder is tested before the session is opened, so not even the "Session request" line is
  // printed.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Contract masters not refreshed: no contract-master folder is set: set NOREN_CONTRACT_DIR"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(*db.collection("Raroduviru_NFO").find_one()->get("_id"), *before->get("_id"));
  EXPECT_EQ(db.collection("AdminBrokerSession").count_documents(), 0);
  EXPECT_EQ(ws->connections(), 0u);
}

TEST_F(ContractFetch, SessionCheckLogsInOnceWhenBothCallsSayOk) {
  all_fresh();
  touch("NFO", kYesterday);
  // This setting makes invalid_sess answer "Ok", without which the check ends before createSession
  // and the websocket.
  Outcome r = run({{"NOREN_SESSION_STALE", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // One search text spans four lines, which proves that they follow each other directly and that
  // no segment line comes after NFO's.
  EXPECT_NE(r.out.find("Downloading contract master for: NFO\n"
                       "Session created.\n"
                       "WebSocket opened. Sending init payload...\n"
                       "Payload sent. Closing WebSocket.\n"),
            std::string::npos)
      << r.out;
  // Searched for separately, since a "Received:" line with the server's reply may come before it.
  EXPECT_NE(r.out.find("WebSocket closed.\n"), std::string::npos) << r.out;
  ASSERT_EQ(ws->frames().size(), 1u);
  // The frame is compared as exact text, spaces after colons and commas included. The user gets
  // the suffix "_API", and the token is derived from the session id, which is not sent itself.
  EXPECT_EQ(ws->frames()[0], R"({"susertoken": ")" + noren_broker::login_token("SID-FETCH-7") +
                                 R"(", "t": "c", "actid": "ADMIN7_API", "uid": "ADMIN7_API", "source": "API"})");
  // The frame was not just received: the server also counted it as one login.
  EXPECT_EQ(ws->logins(), 1u);
}

TEST_F(ContractFetch, RefusedSessionPrintsTheReasonAndSkipsTheCheck) {
  all_fresh();
  touch("NFO", kYesterday);
  Outcome r = run({{"NOREN_SESSION_ID", ""}});
  // A refused session is not a failure of the job: the masters are refreshed without it and the
  // status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 can match at the start only, so this tests how the output begins. The
  // refusal has no "stat", and the printed answer leaves it out.
  EXPECT_EQ(r.out.rfind("Session request: {'loginType': None, 'emsg': 'no broker session is configured for this "
                        "account'}\nSession ID not found\n",
                        0),
            0u)
      << r.out;
  // The leading newline asks for the reason on a line of its own, as the session check prints it,
  // and not the quoted one inside the "Session request" line.
  EXPECT_NE(r.out.find("\nno broker session is configured for this account\n"), std::string::npos) << r.out;
  EXPECT_EQ(ws->connections(), 0u);
  EXPECT_EQ(db.collection("AdminBrokerSession").count_documents(), 0);

  // No credential at all: the empty user gets the same refusal.
  db.collection("AdmBrokerCredential").delete_many({});
  // Without a credential the job goes on with an empty user and key, so the missing credential is
  // reported but does not end the run.
  r = run({{"NOREN_SESSION_ID", ""}});
  EXPECT_EQ(r.out.rfind("Brokercred not available\n", 0), 0u) << r.out;
  EXPECT_EQ(r.status, 0);
}

}  // namespace
