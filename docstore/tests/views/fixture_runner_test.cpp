/*
 * Checks the fixture runner from the inside out: first compare on bare values, then load_folder on
 * files in a temporary folder, then run_case against a live docstore server. The server tests
 * share one server and client for the whole suite, while the registry of pipelines, options and
 * builders is built anew for each test. They feed run_case small JSON cases and inspect the
 * Outcome, including the text of a failure, because the diff is part of what the runner promises.
 */
#include "docstore/tests/views/fixture_runner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "core/testing/testing.h"

namespace docstore_fixtures {
namespace {

using core::Document;
using core::Value;

// Wraps the text in an object so that a bare array or scalar could be parsed too, then returns the
// inner value by copy, which outlives the temporary document.
Value j(const std::string& json) { return core::from_json("{\"v\": " + json + "}").at("v"); }

TEST(FixtureCompare, TypesOrderAndAnyNumber) {
  struct Row {
    const char* expected;
    const char* actual;
    const char* diff;  // a part of the difference text; nullptr: they match
  };
  // A plain 1 parses as an int and 1.5 as a double, so the $numberDouble and $numberLong wrappers
  // are what give equal numbers different types here. The last row checks only the path "d:",
  // leaving the wording of a date mismatch free.
  const Row rows[] = {
      {R"({"a": 1.5, "b": "x"})", R"({"a": 1.5, "b": "x"})", nullptr},
      {R"({"a": {"$numberDouble": "1"}})", R"({"a": 1})", "a: expected double 1.0, got int 1"},
      {R"({"a": 1})", R"({"a": {"$numberLong": "1"}})", "a: expected int 1, got long 1"},
      {R"({"a": "100.05"})", R"({"a": 100.05})", "expected string"},
      {R"({"a": {"$$anyNumber": 2}})", R"({"a": {"$numberLong": "2"}})", nullptr},
      {R"({"a": {"$$anyNumber": 2}})", R"({"a": 2.5})", "expected a number equal to 2"},
      {R"({"a": {"$$anyNumber": 2}})", R"({"a": "2"})", "got string"},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", "field order differs"},
      {R"({"a": 1})", R"({"a": 1, "b": null})", "b: unexpected field"},
      {R"({"a": null})", R"({})", "a: missing"},
      {R"({"a": [1, {"b": 2}]})", R"({"a": [1, {"b": 3}]})", "a[1].b: expected int 2, got int 3"},
      {R"({"a": [1]})", R"({"a": [1, 2]})", "a: expected 1 elements, got 2"},
      {R"({"d": {"$date": "2026-12-28T09:15:00Z"}})", R"({"d": {"$date": "2026-12-28T09:15:00.001Z"}})", "d:"},
  };
  for (const Row& r : rows) {
    auto d = compare(j(r.expected), j(r.actual));
    if (!r.diff) {
      EXPECT_FALSE(d) << r.expected << " vs " << r.actual << ": " << d.value_or("");
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences d; a row that wrongly matches
      // therefore ends the test and the later rows are not tried.
      ASSERT_TRUE(d) << r.expected << " vs " << r.actual;
      EXPECT_NE(d->find(r.diff), std::string::npos) << *d;
    }
  }
}

TEST(FixtureLoad, SharedFieldsFillCasesAndUnknownFieldsAreRefused) {
  testing_support::TempDir dir;
  {
    // Each temporary stream closes at the end of its statement, so the file is complete on disk
    // before load_folder reads it. b.json is written before a.json, so the order checked below
    // comes from sorting and not from creation.
    std::ofstream(dir.path() / "b.json") << R"({"database": "d", "collections": [{"name": "c"}],
      "cases": [{"name": "one", "read": {"find": "c"}, "expect": {"documents": []}},
                {"name": "two", "database": "e", "collections": [], "read": {"find": "c"}, "expect": {"count": 0}}]})";
    std::ofstream(dir.path() / "a.json") << R"({"read": {"count": "c"}, "expect": {"count": 0}})";
  }
  auto cases = load_folder(dir.path());
  ASSERT_EQ(cases.size(), 3u);
  EXPECT_EQ(cases[0].name, "a");  // a file that is one case is named by the file
  EXPECT_EQ(cases[1].name, "one");
  EXPECT_EQ(cases[1].desc.at("database"), Value("d"));
  EXPECT_EQ(cases[1].desc.at("collections").as_array().size(), 1u);
  // Case "two" has its own database and an empty collections list. Both replace the shared fields
  // outright: the empty list is kept and not filled from the file's "c".
  EXPECT_EQ(cases[2].desc.at("database"), Value("e"));
  EXPECT_TRUE(cases[2].desc.at("collections").as_array().empty());

  std::ofstream(dir.path() / "c.json") << R"({"read": {"find": "c"}, "expect": {}, "expected": {}})";
  // One refused file fails the whole folder, although a.json and b.json loaded without trouble
  // just before.
  EXPECT_THROW(load_folder(dir.path()), FixtureError);
}

// Runs cases against a real docstore: results, errors, the clock and the diff of a failure.
class FixtureRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::DocstoreServer::Options o;
    // run_case needs the test commands to set the server's clock; without them the cases with a
    // clock would be skipped instead of passing.
    o.extra_args = {"--enable-test-commands", "--storage=memory"};
    server_ = std::make_unique<testing_support::DocstoreServer>(o);
    client_ = std::make_unique<core::mongo::Client>(server_->uri());
  }
  static void TearDownTestSuite() {
    // The client goes first because it is connected to the server, the reverse of the order in
    // which they were set up.
    client_.reset();
    server_.reset();
  }
  FixtureRun() {
    // Exposes $$NOW as a field, so a read through this pipeline shows which time the server is
    // using.
    reg_.add_pipeline("t.now", [] {
      return core::Array{Value(Document{{"$project", Document{{"_id", 0}, {"now", "$$NOW"}, {"x", 1}}}})};
    });
    reg_.add_collection_options("t.ts", [] { return Document{{"timeseries", Document{{"timeField", "at"}}}}; });
    // The server refuses the unknown stage when the view is created, which gives an error before
    // any read runs.
    reg_.add_builder("t.bad", [](const core::mongo::Database& db, const Document&) {
      db.create_view("v", "src", core::Array{Value(Document{{"$nope", 1}})});
    });
    // The view's name comes from the fixture's args, but its source is always "src". With x of 1,
    // 2 and 3 it keeps 2 and 3.
    reg_.add_builder("t.views", [](const core::mongo::Database& db, const Document& args) {
      db.create_view(args.at("name").as_string(), "src",
                     core::Array{Value(Document{{"$match", Document{{"x", Document{{"$gt", 1}}}}}})});
    });
  }
  // Goes straight to run_case without load_file, so no shared fields are filled in and the text
  // must be one complete case.
  Outcome run(const std::string& json) { return run_case(*client_, reg_, Case{"t.json", "t", core::from_json(json)}); }

  static std::unique_ptr<testing_support::DocstoreServer> server_;
  static std::unique_ptr<core::mongo::Client> client_;
  Registry reg_;
};
std::unique_ptr<testing_support::DocstoreServer> FixtureRun::server_;
std::unique_ptr<core::mongo::Client> FixtureRun::client_;

TEST_F(FixtureRun, ViewsFromTheRegistryWithTheFixedClock) {
  // Deliberately unfinished JSON: it ends in a comma, and each run below appends its read, its
  // expect and the closing brace. Every run drops and refills the database, so the runs don't
  // depend on each other.
  const std::string base = R"({"clock": {"$date": "2026-12-28T03:50:00Z"},
    "collections": [{"name": "src", "documents": [{"_id": 1, "x": 1}, {"_id": 2, "x": 2}, {"_id": 3, "x": 3}]}],
    "views": [{"name": "v", "viewOn": "src", "pipeline": "t.now"}, {"builder": "t.views", "args": {"name": "w"}}],)";
  // The suffix runs on top of the view and removes x = 3, leaving two documents. Field order
  // counts: x precedes now although the projection lists now first, because $project keeps
  // existing fields in document order and appends computed ones.
  auto ok = run(base + R"("read": {"aggregate": "v", "pipeline": [{"$match": {"x": {"$lt": 3}}}]},
    "expect": {"documents": [{"x": 1, "now": {"$date": "2026-12-28T03:50:00Z"}},
                             {"x": 2, "now": {"$date": "2026-12-28T03:50:00Z"}}]}})");
  EXPECT_TRUE(ok.passed) << ok.message;

  // The sort returns 3 then 2 while the fixture lists 2 then 3, so this passes only through
  // unordered. ignoreId is needed as well, since the read returns _id and the expected documents
  // have none.
  auto unordered = run(base + R"("read": {"find": "w", "sort": {"_id": -1}},
    "expect": {"unordered": true, "ignoreId": true, "documents": [{"x": 2}, {"x": 3}]}})");
  EXPECT_TRUE(unordered.passed) << unordered.message;

  // Order is checked unless the fixture says otherwise; the diff names the index and the field.
  auto wrong = run(base + R"("read": {"find": "w", "sort": {"_id": -1}, "projection": {"_id": 0}},
    "expect": {"documents": [{"x": 2}, {"x": 3}]}})");
  EXPECT_FALSE(wrong.passed);
  EXPECT_NE(wrong.message.find("[0].x: expected int 2, got int 3"), std::string::npos) << wrong.message;

  // Without order there is no index to report, so the diff lists what is left on each side: the 2s
  // pair up, 4 was expected but not found, and 3 was found but not expected.
  auto missing = run(base + R"("read": {"find": "w", "projection": {"_id": 0}},
    "expect": {"unordered": true, "documents": [{"x": 2}, {"x": 4}]}})");
  EXPECT_FALSE(missing.passed);
  EXPECT_NE(missing.message.find("missing:    { \"x\" : 4 }"), std::string::npos) << missing.message;
  EXPECT_NE(missing.message.find("unexpected: { \"x\" : 3 }"), std::string::npos) << missing.message;

  // The filter applies to the view's output: w holds x = 2 and x = 3, and one of them matches.
  auto count = run(base + R"("read": {"count": "w", "filter": {"x": 3}}, "expect": {"count": 1}})");
  EXPECT_TRUE(count.passed) << count.message;
  auto distinct = run(base + R"("read": {"distinct": "src", "key": "x"}, "expect": {"values": [1, 2, 3]}})");
  EXPECT_TRUE(distinct.passed) << distinct.message;
}

TEST_F(FixtureRun, ErrorsAndBadFixtures) {
  // The server's error code can be the expectation.
  auto err = run(R"({"collections": [{"name": "c"}], "read": {"aggregate": "c", "pipeline": [{"$nope": 1}]},
                     "expect": {"error": 40324}})");
  EXPECT_TRUE(err.passed) << err.message;
  // The code has to come from creating the view, because a find on a name that doesn't exist
  // returns no documents rather than an error.
  auto refused = run(R"({"views": [{"builder": "t.bad"}], "read": {"find": "v"}, "expect": {"error": 40324}})");
  EXPECT_TRUE(refused.passed) << refused.message;
  // The same bad stage without an expected error must fail the case, and the message must still
  // carry the server's code.
  auto other = run(R"({"read": {"aggregate": "c", "pipeline": [{"$nope": 1}]}, "expect": {"documents": []}})");
  EXPECT_FALSE(other.passed);
  EXPECT_NE(other.message.find("40324"), std::string::npos) << other.message;

  // Time-series options by name; documents go in as inserted.
  auto ts = run(R"({"collections": [{"name": "t", "options": "t.ts",
                    "documents": [{"at": {"$date": "2026-12-28T09:15:00Z"}, "p": "1"}]}],
                    "read": {"find": "t", "projection": {"_id": 0}},
                    "expect": {"documents": [{"at": {"$date": "2026-12-28T09:15:00Z"}, "p": "1"}]}})");
  // p stays the string "1", and the projection drops _id because the document is inserted without
  // one and receives a generated value.
  EXPECT_TRUE(ts.passed) << ts.message;

  // A pipeline written into the fixture, or an unknown name, is refused.
  auto copied = run(R"({"views": [{"name": "v", "viewOn": "c", "pipeline": [{"$match": {}}]}],
                        "read": {"find": "v"}, "expect": {"documents": []}})");
  // A bad fixture comes back as a failed Outcome with the reason in its message, not as an
  // exception out of run_case.
  EXPECT_FALSE(copied.passed);
  EXPECT_NE(copied.message.find("must name a registered pipeline"), std::string::npos) << copied.message;
  auto unknown = run(R"({"views": [{"name": "v", "viewOn": "c", "pipeline": "t.none"}],
                         "read": {"find": "v"}, "expect": {"documents": []}})");
  EXPECT_FALSE(unknown.passed);
  EXPECT_NE(unknown.message.find("t.now"), std::string::npos) << unknown.message;  // lists the known names
}

}  // namespace
}  // namespace docstore_fixtures
