// Replacing a view on a real docstore: what the drop takes away, what a refused create leaves
// behind, and the three log lines.
#include "BackendExec/graph_lists/view_refresh.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "core/mongo/mongo.h"
#include "core/testing/testing.h"

namespace {

using core::Array;
using core::Document;
using core::Value;

// One server serves the whole suite, while each test gets its own client, an emptied database and
// a logger that writes into a string.
class CreateViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing_support::DocstoreServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    client_ = std::make_unique<core::mongo::Client>(server_->uri());
    db_ = std::make_unique<core::mongo::Database>(client_->database("trade"));
    // The server outlives the single test, so what an earlier test left must go first.
    db_->drop();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
    // Only the message is kept, without time or level, so the lines can be compared as fixed text.
    sink->set_pattern("%v");
    log_ = std::make_shared<spdlog::logger>("create_view_test", sink);
  }

  // {name: options} of every view in the database.
  std::map<std::string, Document> views() const {
    Document reply =
        db_->run_command(Document{{"listCollections", int32_t{1}}, {"filter", Document{{"type", "view"}}}});
    std::map<std::string, Document> out;
    for (const Value& v : reply.at("cursor").as_document().at("firstBatch").as_array())
      out[v.as_document().at("name").as_string()] = v.as_document().at("options").as_document();
    return out;
  }

  static testing_support::DocstoreServer* server_;
  std::unique_ptr<core::mongo::Client> client_;
  std::unique_ptr<core::mongo::Database> db_;
  // The sink refers to this stream without owning it. It is declared before log_ because members
  // are destroyed in reverse order, so the logger goes first.
  std::ostringstream lines_;
  std::shared_ptr<spdlog::logger> log_;
};
testing_support::DocstoreServer* CreateViewTest::server_ = nullptr;

const Array kPipeline{Value(Document{{"$match", Document{{"Trade", "Open"}}}})};

TEST_F(CreateViewTest, CreatesOnAnEmptyDatabaseAndReplacesWhateverBearsTheName) {
  db_->collection("Trades").insert_one(Document{{"_id", int32_t{1}}, {"Trade", "Open"}});
  db_->collection("Trades").insert_one(Document{{"_id", int32_t{2}}, {"Trade", "Close"}});

  view_refresh::create_view(*db_, *log_, "OpenTrades", "Trades", kPipeline);
  std::string first = lines_.str();
  // The text is cut before the duration, which differs from run to run; the end of the line is
  // checked separately.
  EXPECT_EQ(first.substr(0, first.find(" created in ")),
            "🔄 Dropping old OpenTrades...\n🔄 Creating OpenTrades...\n✅ OpenTrades");
  EXPECT_TRUE(first.ends_with(" seconds\n")) << first;
  // Of the two trades only the one with Trade "Open" passes the pipeline's match.
  EXPECT_EQ(db_->collection("OpenTrades").find().size(), 1u);

  // A plain collection of that name goes with its documents.
  db_->collection("Plain").insert_one(Document{{"_id", int32_t{9}}});
  view_refresh::create_view(*db_, *log_, "Plain", "Trades", kPipeline);
  auto v = views();
  // Guards the lookups below, since operator[] would add an empty document for a missing name.
  ASSERT_TRUE(v.count("Plain"));
  EXPECT_EQ(v["Plain"].at("viewOn"), Value("Trades"));
  EXPECT_EQ(v["Plain"].at("pipeline"), Value(kPipeline));
  ASSERT_EQ(db_->collection("Plain").find().size(), 1u);
  // The row with _id 1 comes from Trades through the view; the collection's own document had _id
  // 9.
  EXPECT_EQ(db_->collection("Plain").find()[0].at("_id"), Value(int32_t{1}));

  // The same definition again leaves the database as it was.
  view_refresh::create_view(*db_, *log_, "OpenTrades", "Trades", kPipeline);
  // Compares the whole map, so OpenTrades must come back with the same options and Plain must be
  // untouched.
  EXPECT_EQ(views(), v);
}

TEST_F(CreateViewTest, ARefusedDefinitionLeavesTheNameFreeAndReachesTheCaller) {
  view_refresh::create_view(*db_, *log_, "Charting", "Trades", kPipeline);
  // Clears the lines of the first, successful creation so that only those of the refused one are
  // compared.
  lines_.str("");
  // The server knows no such stage and refuses the create, but by then the drop has already
  // happened.
  const Array bad{Value(Document{{"$notAStage", Document{}}})};
  EXPECT_THROW(view_refresh::create_view(*db_, *log_, "Charting", "Trades", bad), core::mongo::OperationFailure);
  EXPECT_EQ(lines_.str(), "🔄 Dropping old Charting...\n🔄 Creating Charting...\n");
  auto names = db_->list_collection_names();
  // The earlier valid view is gone too, because a failed create does not bring back what was
  // dropped.
  EXPECT_EQ(std::count(names.begin(), names.end(), "Charting"), 0);
}

}  // namespace
