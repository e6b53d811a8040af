/*
 * Checks the contract-master path from CSV text to stored collection, along with the local
 * broker's download guard and the login digests. The CSV cases go through files in a temporary
 * folder, and the replacement cases run against a document store started for the test. Each test
 * builds its own folder or server, so none depends on another's data.
 */
#include "DataFeed/noren_broker/masters.h"

#include <gtest/gtest.h>

#include <fstream>

#include "DataFeed/noren_broker/broker.h"
#include "core/testing/testing.h"

namespace {

using namespace noren_broker;
using testing_support::DocstoreServer;
using testing_support::TempDir;

// The temporary stream closes at the end of the statement, so the file is complete before the next
// line reads it.
void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(ContractCsv, CellsStayTextShortRowsGetNullsLongRowsAreSkipped) {
  TempDir d;
  // One fixture covers a byte order mark, mixed line endings, doubled quotes, a short row, a long
  // row and a line break inside quotes.
  write(d.path() / "X.csv",
        "\xEF\xBB\xBFSymbol,Token,Trading Symbol\r\n"
        "NIFTY,0035001,\"NIFTY, 28JAN27 \"\"FUT\"\"\"\n"
        "BANKNIFTY,35011\n"
        "TOO,MANY,CELLS,HERE\n"
        "\"MULTI\nLINE\",1,x\n");
  CsvFile csv = read_csv_file((d.path() / "X.csv").string());
  ASSERT_EQ(csv.header, (std::vector<std::string>{"Symbol", "Token", "Trading Symbol"}));
  // Four records follow the header; the one with four cells is dropped, and the quoted line break
  // does not split its row.
  ASSERT_EQ(csv.rows.size(), 3u);
  EXPECT_EQ(csv.skipped, 1u);
  // The leading zeros would be lost if the cell were ever read as a number.
  EXPECT_EQ(*csv.rows[0][1], "0035001");
  EXPECT_EQ(*csv.rows[0][2], "NIFTY, 28JAN27 \"FUT\"");
  EXPECT_FALSE(csv.rows[1][2].has_value());
  EXPECT_EQ(*csv.rows[2][0], "MULTI\nLINE");

  auto docs = master_documents(csv);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_TRUE(docs[0].get("Token")->is_string());
  EXPECT_TRUE(docs[1].get("Trading Symbol")->is_null());

  write(d.path() / "open.csv", "a,b\n\"unterminated\n");
  EXPECT_THROW(read_csv_file((d.path() / "open.csv").string()), std::runtime_error);
  write(d.path() / "empty.csv", "");
  EXPECT_THROW(read_csv_file((d.path() / "empty.csv").string()), std::runtime_error);
  EXPECT_THROW(read_csv_file((d.path() / "missing.csv").string()), std::runtime_error);
}

TEST(ContractMaster, ReplacedWholeAndKeptWhenTheNewOneHasNoRows) {
  DocstoreServer srv;
  core::mongo::Client client(srv.uri());
  auto db = client.database("trade");
  // Zero rows are expected here, yet a missing collection must still not count as a match.
  EXPECT_FALSE(master_holds(db, "NFO", 0));

  std::vector<core::Document> first{core::Document{{"Symbol", "NIFTY"}, {"Token", "1"}},
                                    core::Document{{"Symbol", "NIFTY"}, {"Token", "2"}}};
  replace_master(db, "NFO", first);
  EXPECT_TRUE(master_holds(db, "NFO", 2));
  EXPECT_FALSE(master_holds(db, "NFO", 3));

  // Fewer rows than before, so any document surviving from the first master would show in the
  // count.
  std::vector<core::Document> second{core::Document{{"Symbol", "BANKNIFTY"}, {"Token", "9"}}};
  replace_master(db, "NFO", second);
  auto rows = db.collection("Raroduviru_NFO").find();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get("Token")->as_string(), "9");

  EXPECT_THROW(replace_master(db, "NFO", {}), std::invalid_argument);
  EXPECT_TRUE(master_holds(db, "NFO", 1));
  // Nothing of the loading collections stays behind.
  for (const auto& name : db.list_collection_names()) EXPECT_EQ(name.find("_loading_"), std::string::npos) << name;
}

// The feed downloads through the same layer: with no folder set it copies nothing, whatever
// lies in the working directory or beside the program.
TEST(ContractMaster, NoFolderSetDownloadsNothing) {
  TempDir work;
  // A file already in the working directory must be neither taken as the source nor overwritten.
  write(work.path() / "NFO.csv", "old");
  LocalBroker broker("SID", "", work.path());
  EXPECT_FALSE(broker.has_contract_dir());
  try {
    broker.get_contract_master("NFO");
    ADD_FAILURE() << "a contract master came from nowhere";
  } catch (const std::runtime_error& e) {
    // A missing source file also throws std::runtime_error, so the message is what proves that the
    // folder check stopped the call.
    EXPECT_STREQ(e.what(), kNoContractDir);
  }
  std::ifstream in(work.path() / "NFO.csv");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
}

TEST(LoginToken, IsTheHexDigestOfTheHexDigest) {
  // This is the well-known SHA-256 test value for "abc"; it anchors the comparison below, which
  // uses sha256_hex on both sides.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(login_token("abc"), sha256_hex(sha256_hex("abc")));
  EXPECT_EQ(login_message("", "T"),
            R"({"susertoken": "T", "t": "c", "actid": "_API", "uid": "_API", "source": "API"})");
  EXPECT_EQ(login_message("ab\xC3\xA9", "T"),
            R"({"susertoken": "T", "t": "c", "actid": "ab\u00e9_API", "uid": "ab\u00e9_API", "source": "API"})");
}

}  // namespace
