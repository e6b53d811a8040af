// The synchroniser in process against docstore: statistics, clean-up, the entry points' failure
// lines, and a batch the store refuses.
#include "Crons/symbol_master_sync/fyers_sync.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/clock/clock.h"
#include "core/testing/test_pki.h"
#include "core/testing/testing.h"
#include "peers/instrument_files/instrument_files.h"

namespace {

using namespace symbol_master_sync;
namespace files = peers::instrument_files;

// The messages of the log, time stripped ("LEVEL - message").
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  // The time takes up the first 22 characters of a log line. A line no longer than that is kept
  // whole, which also keeps substr within range.
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 22 ? line.substr(22) : line);
  return out;
}

// The order of the members matters: the client needs the running server's address, the collection
// needs the database, and the log writes into `text`. Each test gets its own fixture, so it starts
// with an empty store and log.
struct FyersSync : ::testing::Test {
  testing_support::DocstoreServer docstore;
  core::mongo::Client client{docstore.uri()};
  core::mongo::Database db = client.database("trade");
  core::mongo::Collection coll = db.collection(COLLECTION_NAME);
  std::ostringstream text;
  SyncLog log{text};

  // The stand-by host only fills the option for tests that never download. Making the object
  // already creates the indexes and writes log lines, so "symbol" is unique from here on.
  FyersSymbolMasterSync make(FyersOptions o = {}) {
    if (o.host.empty()) o.host = "127.0.0.1:1";
    return FyersSymbolMasterSync(db, log, o);
  }
  // Inserts directly, without a sync, so a test can choose lastUpdated freely or leave it out. The
  // running number keeps the symbols distinct ("Old0", "Old1", "Old2"), as the unique index
  // requires.
  void add(const std::string& source, int n, std::optional<core::Value> updated) {
    for (int i = 0; i < n; i++) {
      core::Document d{{"symbol", source + std::to_string(i)}, {"source", source}};
      if (updated) d.append("lastUpdated", *updated);
      coll.insert_one(d);
    }
  }
};

TEST_F(FyersSync, StatsCountPerSourceInDescendingOrder) {
  auto s = make();
  auto empty = s.get_stats();
  EXPECT_EQ(empty.total_symbols, 0);
  EXPECT_TRUE(empty.by_source.empty());
  EXPECT_EQ(lines_of(text.str()).back(), "INFO - \xF0\x9F\x93\x8A Collection Stats: 0 total symbols");

  // The smaller source goes in first, so the expected order cannot come from the order of
  // insertion.
  add("Small", 5, std::nullopt);
  add("Large", 1200, std::nullopt);
  // Emptied so that the comparison below sees only the lines of the second get_stats() call.
  text.str("");
  auto st = s.get_stats();
  EXPECT_EQ(st.total_symbols, 1205);
  ASSERT_EQ(st.by_source.size(), 2u);
  EXPECT_EQ(st.by_source[0], (std::pair<std::string, int64_t>{"Large", 1200}));
  EXPECT_EQ(lines_of(text.str()), (std::vector<std::string>{
                                      "INFO - \xF0\x9F\x93\x8A Collection Stats: 1,205 total symbols",
                                      "INFO -    \xE2\x94\x94\xE2\x94\x80 Large: 1,200",
                                      "INFO -    \xE2\x94\x94\xE2\x94\x80 Small: 5",
                                  }));
}

TEST_F(FyersSync, CleanupRemovesOnlyStaleDates) {
  auto s = make();
  const auto now = core::clock::now();
  // Eight days is just past the default limit of seven, while the next group is one hour old and
  // must stay.
  add("Old", 3, core::Value(core::clock::to_datetime(now - std::chrono::hours(24 * 8))));
  add("Fresh", 2, core::Value(core::clock::to_datetime(now - std::chrono::hours(1))));
  add("NoDate", 2, std::nullopt);
  // The text reads like an old date, but it is a string, and the date comparison does not match
  // it.
  add("Text", 2, core::Value("2020-01-01"));

  text.str("");
  EXPECT_EQ(s.cleanup_old_sources(), 3);
  EXPECT_EQ(lines_of(text.str()).back(),
            "INFO - \xF0\x9F\x97\x91\xEF\xB8\x8F  Cleaned up 3 stale symbols older than 7 days");
  EXPECT_EQ(s.cleanup_old_sources(), 0);
  EXPECT_EQ(lines_of(text.str()).back(),
            "INFO - \xF0\x9F\x97\x91\xEF\xB8\x8F  Cleaned up 0 stale symbols older than 7 days");
  EXPECT_EQ(s.cleanup_old_sources(0), 2);  // everything dated before the call
  // Nine documents went in; three went with the default limit and two with a limit of 0, which
  // leaves the two undated and the two with a text.
  EXPECT_EQ(coll.count_documents(), 4);    // no date, or a text: never deleted
}

TEST_F(FyersSync, EntryPointsLogAFailureAndThrowIt) {
  // The duplicates must go in before any synchroniser is made, while no unique index stands in the
  // way. Building that index then fails, so the run ends before any download.
  coll.insert_one(core::Document{{"symbol", "S"}});
  coll.insert_one(core::Document{{"symbol", "S"}});
  FyersOptions o;
  o.host = "127.0.0.1:1";
  EXPECT_ANY_THROW(scheduled_sync(db, log, o));
  auto lines = lines_of(text.str());
  // One line each from _ensure_indexes, main and scheduled_sync, in the order the exception passes
  // them.
  ASSERT_EQ(lines.size(), 3u) << text.str();
  EXPECT_TRUE(lines[0].starts_with("ERROR - \xE2\x9D\x8C Error creating indexes: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("ERROR - \xE2\x9D\x8C Fatal error: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("CRITICAL - Sync failed: ")) << lines[2];
}

TEST_F(FyersSync, AFailedBatchCountsNothingAndTheRunGoesOn) {
  testing_support::TempDir dir;
  auto pki = testing_support::make_test_pki(dir.path());
  // Port 0 lets the system pick a free port, which is read back with server.port() for the host
  // below.
  files::Server server{files::Server::Options{"127.0.0.1", 0, pki}};
  // A member name holding a NUL cannot be encoded: the batch fails as a whole.
  server.set(files::kFyersFiles[0].path, {200, R"({"A:1": {"fyToken": {"a\u0000b": 1}}, "A:2": {}})"});
  server.set(files::kFyersFiles[1].path, {200, files::fyers_master("NSE_FO", 3)});
  // An empty object is a valid file with no symbols, so this source and the next do not count as
  // failed.
  server.set(files::kFyersFiles[2].path, {200, "{}"});
  server.set(files::kFyersFiles[3].path, {200, "{}"});
  FyersOptions o;
  o.host = "127.0.0.1:" + std::to_string(server.port());
  o.ca_file = pki.ca_cert.string();
  auto s = make(o);
  SyncStats st = s.sync();
  // Two symbols from the first file and three from the second. Five is far below BULK_BATCH_SIZE,
  // so they share the one final batch, and the single bad name takes the four good symbols down
  // with it. They still count as processed, because that is counted when a symbol is queued.
  EXPECT_EQ(st.total_processed, 5);
  EXPECT_EQ(st.failed_batches, 1);
  EXPECT_EQ(st.inserted, 0);
  EXPECT_EQ(coll.count_documents(), 0);
  EXPECT_FALSE(st.ok());
  auto lines = lines_of(text.str());
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.starts_with("ERROR - \xE2\x9D\x8C Bulk write error: "); }),
            lines.end());
}

}  // namespace
