// The builder as it is started by hand, against a docstore with credentials: its eleven log lines,
// the three view definitions it leaves, and a run that cannot reach the store.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "BackendExec/graph_lists/views.h"
#include "core/mongo/mongo.h"
#include "core/testing/testing.h"

namespace {

using core::Document;
using core::Value;

const char* kUser = "builder";
// The space, "@", ":" and "%" have a meaning of their own in a connection URI, so the login works
// only if the builder percent-encodes the password.
const char* kPassword = "pa ss@w:rd%1";

// One finished run. The status is -1 until the process has been waited for; lines is text split at
// line ends, and text is kept whole for searches and failure messages.
struct BuilderRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string text;
};

// Starts the built program as a process of its own with its settings in the environment, waits for
// its end and reads back what it wrote. The temporary directory lives until the function returns,
// so the output has to be copied into the result.
BuilderRun run_builder(int port) {
  testing_support::TempDir dir;
  auto out = dir.path() / "out.txt";
  // The Redis settings name port 1, where these tests start no server: a successful run shows that
  // the builder gets by without Redis.
  std::map<std::string, std::string> env{{"MONGO_USERNAME", kUser},          {"MONGO_PASSWORD", kPassword},
                                         {"MONGO_HOST", "127.0.0.1"},        {"MONGO_PORT", std::to_string(port)},
                                         {"MONGO_DB_TRADE", "trade"},        {"MONGO_DB_PATTERN", "pattern"},
                                         {"REDIS_HOST_LOCAL", "127.0.0.1"},  {"REDIS_PORT_LOCAL", "1"},
                                         {"REDIS_HOST_REMOTE", "127.0.0.1"}, {"REDIS_PORT_REMOTE", "1"},
                                         {"REDIS_PASSWORD_REMOTE", "x"}};
  // The builder logs to standard error, so out has to receive that stream too.
  testing_support::Process p({(testing_support::build_dir() / "BackendExec/graph_lists/graph_lists").string()}, env,
                             out);
  BuilderRun r;
  // The file is read only after the wait, since the output is complete once the process has ended.
  r.status = p.wait(std::chrono::seconds(60));
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  r.text = ss.str();
  std::istringstream in(r.text);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

// The message of a log line "YYYY-MM-DD HH:MM:SS,mmm - <message>"; "" for another line.
std::string message(const std::string& line) {
  static const std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (.*)$)");
  std::smatch m;
  return std::regex_match(line, m, re) ? m[1].str() : "";
}

// One start line, three lines for each of the three views and one end line make eleven. The order
// of the names is the order in which the views must be replaced.
std::vector<std::string> expected_messages() {
  std::vector<std::string> out{"🚀 Starting graph_lists refresh (manual mode)..."};
  for (const char* v : {"ChartingTradesView", "ChartingTargetSLView", "ChartingPnlReport"}) {
    out.push_back(std::string("🔄 Dropping old ") + v + "...");
    out.push_back(std::string("🔄 Creating ") + v + "...");
    out.push_back(std::string("✅ ") + v + " created in <s> seconds");
  }
  out.push_back("🎉 All views refreshed successfully!");
  return out;
}

std::vector<std::string> messages_of(const BuilderRun& r) {
  std::vector<std::string> out;
  // The pattern asks for exactly two decimals, so it checks the format too: "in 0.5 seconds" would
  // stay as it is and fail the comparison.
  static const std::regex secs(R"( created in \d+\.\d{2} seconds$)");
  // Lines of another shape (the C driver's own warnings, such as its counters falling back to
  // heap memory on a busy machine) are not the builder's.
  for (const std::string& l : r.lines)
    if (!message(l).empty()) out.push_back(std::regex_replace(message(l), secs, " created in <s> seconds"));
  return out;
}

// Maps each view's name to its options, the viewOn and pipeline that the server stored. Only the
// first batch of the reply is read, which is enough for the few views here.
std::map<std::string, Document> view_options(const core::mongo::Database& db) {
  Document reply = db.run_command(Document{{"listCollections", int32_t{1}}, {"filter", Document{{"type", "view"}}}});
  std::map<std::string, Document> out;
  for (const Value& v : reply.at("cursor").as_document().at("firstBatch").as_array())
    out[v.as_document().at("name").as_string()] = v.as_document().at("options").as_document();
  return out;
}

TEST(GraphListsProgram, ReplacesTheThreeViewsAndLogsElevenLines) {
  testing_support::DocstoreServer::Options o;
  o.users = {{kUser, kPassword}};
  testing_support::DocstoreServer server(o);
  core::mongo::Client client(server.uri());
  core::mongo::Database db = client.database("trade");
  // A stale collection under a view's name goes; the sources need not exist.
  db.collection("ChartingPnlReport").insert_one(Document{{"stale", true}});

  // The expected definitions come from the same functions that the builder calls. The test
  // therefore proves that they reach the server unchanged, not that the pipelines calculate the
  // right thing.
  const auto p = graph_lists::build_pipelines();
  std::map<std::string, Document> want;
  for (const auto& v : graph_lists::view_definitions(p))
    want[v.view_name] = Document{{"viewOn", v.source_collection}, {"pipeline", Value(v.pipeline)}};

  // The second run meets the views left by the first and must replace them with the same result
  // instead of failing on a name already taken.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "second run");
    BuilderRun r = run_builder(server.port());
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_EQ(messages_of(r), expected_messages()) << r.text;
    auto got = view_options(db);
    // Exactly three, so a stray view under another name fails as well.
    ASSERT_EQ(got.size(), 3u);
    for (const auto& [name, opts] : want) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_EQ(got[name].at("viewOn"), opts.at("viewOn")) << name;
      EXPECT_EQ(got[name].at("pipeline"), opts.at("pipeline")) << name;
    }
    // Reading a view makes the server evaluate its pipeline, here over sources without documents.
    // An empty result also shows that the stale document is gone.
    for (const char* v : {"ChartingTradesView", "ChartingTargetSLView", "ChartingPnlReport"})
      EXPECT_TRUE(db.collection(v).find().empty()) << v;
  }
}

// The start line and the first drop line appear although nothing listens on the port, because the
// connection is first needed by the drop. That drop throws, so no create is logged and main
// returns 1.
TEST(GraphListsProgram, AnUnreachableStoreFailsAtTheFirstDropWithoutTheSecret) {
  int port = testing_support::free_port();
  BuilderRun r = run_builder(port);
  EXPECT_NE(r.status, 0);
  std::vector<std::string> m = messages_of(r);
  // Stops the test here when lines are missing, as m[0] and m[1] would otherwise read past the
  // end.
  ASSERT_GE(m.size(), 2u) << r.text;
  EXPECT_EQ(m[0], "🚀 Starting graph_lists refresh (manual mode)...") << r.text;
  EXPECT_EQ(m[1], "🔄 Dropping old ChartingTradesView...") << r.text;
  EXPECT_EQ(r.text.find("Creating"), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("All views refreshed"), std::string::npos) << r.text;
  // The text includes the store's error as main prints it, so the password is sought both as
  // written and in its percent-encoded form.
  EXPECT_EQ(r.text.find(kPassword), std::string::npos) << r.text;
  EXPECT_EQ(r.text.find("pa%20ss"), std::string::npos) << r.text;
}

}  // namespace
