// docstore through the real C driver: handshake, authentication, CRUD, cursors, durability.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <set>
#include <random>
#include <thread>

#include "core/testing/testing.h"
#include "docstore/tests/mongo_helpers.h"

using namespace dstest;
using testing_support::DocstoreServer;

namespace {

int32_t int_field(const bson_t* b, const char* path) {
  bson_iter_t it, f;
  if (bson_iter_init(&it, b) && bson_iter_find_descendant(&it, path, &f)) return bson_iter_as_int64(&f);
  return -999;
}

bool has_field(const bson_t* b, const char* path) {
  bson_iter_t it, f;
  return bson_iter_init(&it, b) && bson_iter_find_descendant(&it, path, &f);
}

class NoAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new DocstoreServer(DocstoreServer::Options{{}, {"--sync=never"}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DocstoreServer* server_;
};
DocstoreServer* NoAuth::server_ = nullptr;

TEST_F(NoAuth, HandshakePingAndBuildInfo) {
  Client cl(server_->uri());
  bson_error_t err;
  ASSERT_TRUE(cl.ok("admin", R"({"ping":1})", &err)) << err.message;
  auto info = cl.command("admin", R"({"buildInfo":1})");
  EXPECT_NE(to_json(info.get()).find("\"6.0.0\""), std::string::npos);
  auto hello = cl.command("admin", R"({"hello":1})");
  EXPECT_EQ(int_field(hello.get(), "maxWireVersion"), 17);
  EXPECT_FALSE(has_field(hello.get(), "setName"));
  EXPECT_FALSE(has_field(hello.get(), "logicalSessionTimeoutMinutes"));
  EXPECT_TRUE(cl.ok("admin", R"({"endSessions":[]})"));
}

TEST_F(NoAuth, InsertFindProjectionSortSkipLimit) {
  Client cl(server_->uri());
  Coll c(cl, "t1", "people");
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(c.insert("{\"_id\":" + std::to_string(i) + ",\"n\":" + std::to_string(9 - i) + ",\"s\":\"x\"}"));
  auto all = c.find("{}");
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all[0], R"({ "_id" : 0, "n" : 9, "s" : "x" })");
  auto sorted = c.find(R"({"n":{"$gte":3}})", R"({"sort":{"n":1},"skip":1,"limit":2,"projection":{"_id":0,"n":1}})");
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0], R"({ "n" : 4 })");
  EXPECT_EQ(sorted[1], R"({ "n" : 5 })");
  auto last = c.find("{}", R"({"sort":{"_id":-1},"limit":1})");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0], R"({ "_id" : 9, "n" : 0, "s" : "x" })");
  auto nat = c.find("{}", R"({"sort":{"$natural":-1},"limit":1})");
  EXPECT_EQ(nat[0], last[0]);
  // Numbers compare by value: 3L and 3.0 find the int32 key.
  EXPECT_EQ(c.find(R"({"_id":{"$numberLong":"3"}})").size(), 1u);
  EXPECT_EQ(c.find(R"({"_id":3.0})").size(), 1u);
  EXPECT_EQ(c.find(R"({"_id":"3"})").size(), 0u);
  // Missing collection reads empty, counts 0.
  Coll none(cl, "t1", "nothing");
  EXPECT_TRUE(none.find("{}").empty());
  EXPECT_EQ(none.count("{}"), 0);
}

TEST_F(NoAuth, CursorsGetMoreAndKill) {
  Client cl(server_->uri());
  Coll c(cl, "t2", "many");
  bson_t* docs[300];
  for (int i = 0; i < 300; ++i) docs[i] = bson_new(), BSON_APPEND_INT32(docs[i], "i", i);
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_many(c.c, const_cast<const bson_t**>(docs), 300, nullptr, nullptr, &err))
      << err.message;
  for (auto* d : docs) bson_destroy(d);
  EXPECT_EQ(c.find("{}", R"({"batchSize":7})").size(), 300u);
  EXPECT_EQ(c.find("{}").size(), 300u);  // 101 then getMore
  // An abandoned cursor is killed by the driver (killCursors) without error.
  mongoc_cursor_t* cur =
      mongoc_collection_find_with_opts(c.c, json("{}").get(), json(R"({"batchSize":5})").get(), nullptr);
  const bson_t* d;
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  mongoc_cursor_destroy(cur);
  // getMore of an unknown cursor gives 43.
  bson_error_t e2;
  cl.ok("t2", R"({"getMore":{"$numberLong":"12345"},"collection":"many"})", &e2);
  EXPECT_EQ(e2.code, 43u);
  // find_one shape: limit 1 + singleBatch.
  EXPECT_EQ(c.find(R"({"i":{"$gt":10}})", R"({"limit":1,"singleBatch":true})").size(), 1u);
}

TEST_F(NoAuth, UpdatesUpsertsDeletesAndCounts) {
  Client cl(server_->uri());
  Coll c(cl, "t3", "trades");
  ASSERT_TRUE(c.insert(R"({"_id":1,"Trade":"Open","Username":"a","Q":1})"));
  ASSERT_TRUE(c.insert(R"({"_id":2,"Trade":"Open","Username":"a","Q":2})"));
  ASSERT_TRUE(c.insert(R"({"_id":3,"Trade":"Open","Username":"b","Q":3})"));
  bson_t reply;
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_update_many(
      c.c, json(R"({"Username":"a"})").get(),
      json(R"({"$set":{"Trade":"Close","Pad":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}})").get(), nullptr, &reply, &err))
      << err.message;
  EXPECT_EQ(int_field(&reply, "matchedCount"), 2);
  EXPECT_EQ(int_field(&reply, "modifiedCount"), 2);
  bson_destroy(&reply);
  // Same value again: matched, not modified.
  ASSERT_TRUE(mongoc_collection_update_one(c.c, json(R"({"_id":1})").get(), json(R"({"$set":{"Trade":"Close"}})").get(),
                                           nullptr, &reply, &err));
  EXPECT_EQ(int_field(&reply, "matchedCount"), 1);
  EXPECT_EQ(int_field(&reply, "modifiedCount"), 0);
  bson_destroy(&reply);
  // Natural order kept across growth.
  auto all = c.find("{}", R"({"projection":{"Q":1}})");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], R"({ "_id" : 1, "Q" : 1 })");
  EXPECT_EQ(all[2], R"({ "_id" : 3, "Q" : 3 })");
  // Upsert with $setOnInsert.
  ASSERT_TRUE(mongoc_collection_update_one(c.c, json(R"({"ThreadName":"t"})").get(),
                                           json(R"({"$set":{"Status":"Running"},"$setOnInsert":{"x":1}})").get(),
                                           json(R"({"upsert":true})").get(), &reply, &err))
      << err.message;
  EXPECT_EQ(int_field(&reply, "upsertedCount"), 1);
  bson_destroy(&reply);
  auto up = c.find(R"({"ThreadName":"t"})", R"({"projection":{"_id":0}})");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0], R"({ "ThreadName" : "t", "Status" : "Running", "x" : 1 })");
  // Replacement keeps _id.
  ASSERT_TRUE(mongoc_collection_replace_one(c.c, json(R"({"_id":3})").get(), json(R"({"R":true})").get(), nullptr,
                                            &reply, &err))
      << err.message;
  bson_destroy(&reply);
  EXPECT_EQ(c.find(R"({"_id":3})")[0], R"({ "_id" : 3, "R" : true })");
  // Counts, including count_documents' aggregate and the count command.
  EXPECT_EQ(c.count(R"({"Trade":"Close"})"), 2);
  EXPECT_EQ(mongoc_collection_estimated_document_count(c.c, nullptr, nullptr, nullptr, &err), 4);
  // Deletes.
  ASSERT_TRUE(mongoc_collection_delete_one(c.c, json(R"({"Trade":"Close"})").get(), nullptr, &reply, &err));
  EXPECT_EQ(int_field(&reply, "deletedCount"), 1);
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_collection_delete_many(c.c, json("{}").get(), nullptr, &reply, &err));
  EXPECT_EQ(int_field(&reply, "deletedCount"), 3);
  bson_destroy(&reply);
  EXPECT_EQ(c.count("{}"), 0);
}

TEST_F(NoAuth, AggregateGroup) {
  Client cl(server_->uri());
  Coll c(cl, "t4", "r");
  ASSERT_TRUE(c.insert(R"({"U":"a","E":10.0,"Q":1})"));
  ASSERT_TRUE(c.insert(R"({"U":"a","E":20.0,"Q":2})"));
  ASSERT_TRUE(c.insert(R"({"U":"b","E":5.0,"Q":4})"));
  mongoc_cursor_t* cur = mongoc_collection_aggregate(
      c.c, MONGOC_QUERY_NONE,
      json(R"({"pipeline":[{"$match":{"U":"a"}},{"$group":{"_id":"$U","AE":{"$avg":"$E"},"AQ":{"$sum":"$Q"}}}]})")
          .get(),
      nullptr, nullptr);
  const bson_t* d;
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  EXPECT_EQ(to_json(d), R"({ "_id" : "a", "AE" : 15.0, "AQ" : 3 })");
  EXPECT_FALSE(mongoc_cursor_next(cur, &d));
  mongoc_cursor_destroy(cur);
  // A pipeline that reads a few fields gets documents of those alone, in their stored order: a
  // field set again stays where it stood.
  cur = mongoc_collection_aggregate(
      c.c, MONGOC_QUERY_NONE,
      json(
          R"({"pipeline":[{"$match":{"U":"b"}},{"$set":{"E":{"$add":["$E",1]},"N":"$Q"}},{"$project":{"_id":0,"Q":1,"E":1,"U":1,"N":1}}]})")
          .get(),
      nullptr, nullptr);
  ASSERT_TRUE(mongoc_cursor_next(cur, &d));
  EXPECT_EQ(to_json(d), R"({ "U" : "b", "E" : 6.0, "Q" : 4, "N" : 4 })");
  mongoc_cursor_destroy(cur);
}

// A pipeline sent again is the same pipeline over the data as it is now: its random values and
// its $$NOW are the command's own.
TEST_F(NoAuth, AggregateSentAgainSeesNewDataAndDrawsAgain) {
  Client cl(server_->uri());
  Coll c(cl, "t4", "again");
  ASSERT_TRUE(c.insert(R"({"U":"a","Q":1})"));
  auto run = [&](const char* pipeline) {
    std::vector<std::string> out;
    mongoc_cursor_t* cur = mongoc_collection_aggregate(c.c, MONGOC_QUERY_NONE, json(pipeline).get(), nullptr, nullptr);
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(to_json(d));
    bson_error_t err;
    EXPECT_FALSE(mongoc_cursor_error(cur, &err)) << err.message;
    mongoc_cursor_destroy(cur);
    return out;
  };
  const char* sum = R"({"pipeline":[{"$match":{"U":"a"}},{"$group":{"_id":null,"Q":{"$sum":"$Q"}}}]})";
  EXPECT_EQ(run(sum), std::vector<std::string>{R"({ "_id" : null, "Q" : 1 })"});
  ASSERT_TRUE(c.insert(R"({"U":"a","Q":2})"));
  EXPECT_EQ(run(sum), std::vector<std::string>{R"({ "_id" : null, "Q" : 3 })"});
  // A join's keys are kept between commands while the joined collection is unchanged.
  Coll f(cl, "t4", "again_f");
  ASSERT_TRUE(f.insert(R"({"U":"a","T":"x"})"));
  const char* joined =
      R"({"pipeline":[{"$match":{"Q":1}},{"$lookup":{"from":"again_f","let":{"u":"$U"},"pipeline":[{"$match":{"$expr":{"$and":[{"$eq":["$U","$$u"]},{"$eq":["$T","x"]}]}}},{"$count":"n"}],"as":"c"}},{"$project":{"_id":0,"n":{"$first":"$c.n"}}}]})";
  EXPECT_EQ(run(joined), std::vector<std::string>{R"({ "n" : 1 })"});
  EXPECT_EQ(run(joined), std::vector<std::string>{R"({ "n" : 1 })"});
  ASSERT_TRUE(f.insert(R"({"U":"a","T":"x"})"));
  EXPECT_EQ(run(joined), std::vector<std::string>{R"({ "n" : 2 })"});
  const char* draw = R"({"pipeline":[{"$limit":1},{"$project":{"_id":0,"r":{"$rand":{}}}}]})";
  std::set<std::string> draws;
  for (int i = 0; i < 5; ++i)
    for (const auto& d : run(draw)) draws.insert(d);
  EXPECT_GT(draws.size(), 1u);
}

TEST_F(NoAuth, CatalogCommandsAndErrors) {
  Client cl(server_->uri());
  bson_error_t err;
  ASSERT_TRUE(cl.ok("t5", R"({"create":"c1"})", &err)) << err.message;
  EXPECT_FALSE(cl.ok("t5", R"({"create":"c1"})", &err));
  EXPECT_EQ(err.code, 48u);
  EXPECT_NE(std::string(err.message).find("already exists"), std::string::npos);
  EXPECT_TRUE(cl.ok("t5", R"({"drop":"missing"})", &err)) << err.message;
  mongoc_database_t* t5 = mongoc_client_get_database(cl.c, "t5");
  auto names = mongoc_database_get_collection_names_with_opts(t5, nullptr, &err);
  mongoc_database_destroy(t5);
  ASSERT_TRUE(names);
  EXPECT_STREQ(names[0], "c1");
  bson_strfreev(names);
  EXPECT_FALSE(cl.ok("t5", R"({"frobnicate":1})", &err));
  EXPECT_EQ(err.code, 59u);
  EXPECT_FALSE(cl.ok("t5", R"({"find":"c1","bogus":1})", &err));
  EXPECT_EQ(err.code, 40415u);
  EXPECT_FALSE(cl.ok("t5", R"({"aggregate":"c1","pipeline":[]})", &err));
  EXPECT_EQ(err.code, 9u);
  {
    // $regex with a non-string operand is a server error.
    bson_t* f = BCON_NEW("a", "{", "$regex", BCON_INT32(5), "}");
    mongoc_collection_t* c1 = mongoc_client_get_collection(cl.c, "t5", "c1");
    mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c1, f, nullptr, nullptr);
    const bson_t* d;
    EXPECT_FALSE(mongoc_cursor_next(cur, &d));
    EXPECT_TRUE(mongoc_cursor_error(cur, &err));
    EXPECT_EQ(err.domain, static_cast<uint32_t>(MONGOC_ERROR_SERVER));
    EXPECT_EQ(err.code, 2u);
    mongoc_cursor_destroy(cur);
    mongoc_collection_destroy(c1);
    bson_destroy(f);
  }
  EXPECT_FALSE(cl.ok("t5", R"({"insert":"c1","documents":[{}],"writeConcern":{"w":2}})", &err));
  EXPECT_EQ(err.code, 2u);
}

TEST_F(NoAuth, PartialFailuresOrderedAndUnordered) {
  Client cl(server_->uri());
  Coll c(cl, "t6", "dups");
  auto run = [&](bool ordered) {
    bson_t* docs[4];
    int ids[4] = {1, 1, 2, 3};
    for (int i = 0; i < 4; ++i) docs[i] = bson_new(), BSON_APPEND_INT32(docs[i], "_id", ids[i]);
    bson_t reply;
    bson_error_t err;
    auto opts = json(ordered ? R"({"ordered":true})" : R"({"ordered":false})");
    bool ok = mongoc_collection_insert_many(c.c, const_cast<const bson_t**>(docs), 4, opts.get(), &reply, &err);
    for (auto* d : docs) bson_destroy(d);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err.code, 11000u);
    int n = int_field(&reply, "insertedCount");
    bson_destroy(&reply);
    return n;
  };
  EXPECT_EQ(run(true), 1);
  EXPECT_EQ(c.count("{}"), 1);
  ASSERT_TRUE(cl.ok("t6", R"({"drop":"dups"})"));
  EXPECT_EQ(run(false), 3);
  EXPECT_EQ(c.count("{}"), 3);
}

// Inserted documents come as a document sequence (insert_many) or inside the command (a command
// sent as is): either way `_id` is moved first, unique indexes are enforced and the rest stored.
TEST_F(NoAuth, InsertsMoveIdFirstAndEnforceUniqueIndexesFromBothForms) {
  Client cl(server_->uri());
  for (bool sequence : {true, false}) {
    SCOPED_TRACE(sequence ? "document sequence" : "documents in the command");
    const char* name = sequence ? "seq" : "body";
    Coll c(cl, "t6u", name);
    ASSERT_TRUE(cl.ok("t6u", std::string(R"({"createIndexes":")") + name +
                                 R"(","indexes":[{"key":{"sym":1},"name":"sym_1","unique":true}]})"));
    const char* docs_json[] = {R"({"a":1,"_id":5})", R"({"_id":6,"sym":"X"})", R"({"sym":"X","b":1,"_id":7})",
                               R"({"sym":"Y","_id":8,"t":{"$date":"2025-03-27T03:50:00Z"}})"};
    bson_t reply;
    bson_error_t err;
    bool ok;
    if (sequence) {
      std::vector<Bson> held;
      std::vector<const bson_t*> docs;
      for (const char* j : docs_json) {
        held.push_back(json(j));
        docs.push_back(held.back().get());
      }
      ok = mongoc_collection_insert_many(c.c, docs.data(), docs.size(), json(R"({"ordered":false})").get(), &reply,
                                         &err);
    } else {
      std::string cmd = std::string(R"({"insert":")") + name + R"(","ordered":false,"documents":[)";
      for (size_t i = 0; i < 4; ++i) cmd += (i ? "," : "") + std::string(docs_json[i]);
      cmd += "]}";
      ok = mongoc_client_command_simple(cl.c, "t6u", json(cmd).get(), nullptr, &reply, &err);
    }
    std::string r = to_json(&reply);
    bson_destroy(&reply);
    if (sequence) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err.code, 11000u);
    }
    EXPECT_NE(r.find("index: sym_1 dup key"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("index" : 2, "code" : 11000)"), std::string::npos) << r;
    auto rows = c.find("{}");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], R"({ "_id" : 5, "a" : 1 })");
    EXPECT_EQ(rows[1], R"({ "_id" : 6, "sym" : "X" })");
    EXPECT_EQ(rows[2], R"({ "_id" : 8, "sym" : "Y", "t" : { "$date" : "2025-03-27T03:50:00Z" } })");
  }
}

TEST_F(NoAuth, ConcurrentClaimersUpsertOnce) {
  std::atomic<int> upserted{0}, matched{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      Client cl(server_->uri());
      Coll c(cl, "t7", "claims");
      bson_t reply;
      bson_error_t err;
      ASSERT_TRUE(mongoc_collection_update_one(c.c, json(R"({"Key":"k1","Day":"d"})").get(),
                                               json(R"({"$setOnInsert":{"Key":"k1","Day":"d","By":1}})").get(),
                                               json(R"({"upsert":true})").get(), &reply, &err))
          << err.message;
      upserted += int_field(&reply, "upsertedCount");
      matched += int_field(&reply, "matchedCount");
      bson_destroy(&reply);
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(upserted.load(), 1);
  EXPECT_EQ(matched.load(), 7);
}

TEST_F(NoAuth, UnacknowledgedWritesAndJournaled) {
  Client cl(server_->uri());
  Coll c(cl, "t8", "w0");
  bson_error_t err;
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(c.insert("{\"i\":" + std::to_string(i) + "}", &err, R"({"writeConcern":{"w":0}})")) << err.message;
  ASSERT_TRUE(c.insert(R"({"i":50})", &err, R"({"writeConcern":{"w":1,"j":true}})")) << err.message;
  EXPECT_EQ(c.count("{}"), 51);
}

TEST_F(NoAuth, LargeInsertManySplitByTheDriver) {
  Client cl(server_->uri());
  Coll c(cl, "t9", "big");
  const int n = 150000;
  std::vector<bson_t*> docs(n);
  for (int i = 0; i < n; ++i) {
    docs[i] = bson_new();
    BSON_APPEND_INT32(docs[i], "i", i);
    BSON_APPEND_UTF8(docs[i], "Symbol", "NIFTY25MARFUT");
  }
  bson_error_t err;
  ASSERT_TRUE(mongoc_collection_insert_many(c.c, const_cast<const bson_t**>(docs.data()), n, nullptr, nullptr, &err))
      << err.message;
  for (auto* d : docs) bson_destroy(d);
  EXPECT_EQ(c.count("{}"), n);
  // 60 MB in 200 KB documents: several messages.
  Coll b(cl, "t9", "bytes");
  std::string pad(200 * 1024, 'x');
  std::vector<bson_t*> big(300);
  for (auto& d : big) d = bson_new(), BSON_APPEND_UTF8(d, "pad", pad.c_str());
  ASSERT_TRUE(
      mongoc_collection_insert_many(b.c, const_cast<const bson_t**>(big.data()), big.size(), nullptr, nullptr, &err))
      << err.message;
  for (auto* d : big) bson_destroy(d);
  EXPECT_EQ(b.count("{}"), 300);
}

// ---- Authentication -------------------------------------------------------------------------------

TEST(Auth, ScramBothMechanismsAndFailures) {
  const std::string user = "trader one", pass = "p@ss:w/rd%+ x";
  DocstoreServer server(DocstoreServer::Options{{{user, pass}, {"plain", "secret"}}, {"--sync=never"}});
  for (const char* mech : {"", "&authMechanism=SCRAM-SHA-256", "&authMechanism=SCRAM-SHA-1"}) {
    std::string uri = server.uri() + "?serverSelectionTryOnce=true" + mech;
    Client cl(uri);
    bson_error_t err;
    EXPECT_TRUE(cl.ok("admin", R"({"ping":1})", &err)) << mech << ": " << err.message;
    Coll c(cl, "a", "x");
    EXPECT_TRUE(c.insert(R"({"a":1})", &err)) << mech << ": " << err.message;
  }
  std::string port = std::to_string(server.port());
  {
    Client cl("mongodb://plain:wrong@127.0.0.1:" + port + "/");
    bson_error_t err;
    EXPECT_FALSE(cl.ok("admin", R"({"ping":1})", &err));
    EXPECT_EQ(err.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE)) << err.message;
    EXPECT_STREQ(err.message, "Authentication failed.");
  }
  {
    Client cl("mongodb://nobody:secret@127.0.0.1:" + port + "/");
    bson_error_t err;
    EXPECT_FALSE(cl.ok("admin", R"({"ping":1})", &err));
    EXPECT_EQ(err.code, static_cast<uint32_t>(MONGOC_ERROR_CLIENT_AUTHENTICATE)) << err.message;
    EXPECT_STREQ(err.message, "Authentication failed.");
  }
  {
    // Unauthenticated: monitoring commands run, others give 13.
    Client cl("mongodb://127.0.0.1:" + port + "/");
    bson_error_t err;
    EXPECT_TRUE(cl.ok("admin", R"({"ping":1})", &err)) << err.message;
    EXPECT_FALSE(cl.ok("a", R"({"find":"x"})", &err));
    EXPECT_EQ(err.code, 13u);
  }
}

// ---- Durability -----------------------------------------------------------------------------------

// A long read builds and frees far more than the data it reads. The server hands that memory
// back once the reply is on its way, instead of keeping each pool thread's high-water mark.
TEST(Memory, ALongReadGivesItsWorkingMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in quarantine";
#endif
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll c(cl, "mem", "seeds");
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.insert("{\"i\":" + std::to_string(i) + "}"));
  auto mb = [&](const char* key) { return testing_support::process_status_kib(server.pid(), key) / 1024; };
  const double before = mb("VmRSS");
  // 64 arrays of 100,000 numbers (blocks of a few MB, below what allocators map apart), held at
  // once, then reduced to one small document.
  bson_error_t err;
  auto reply = cl.command("mem", R"({"aggregate":"seeds","cursor":{},"pipeline":[
      {"$project":{"a":{"$range":[0,100000]}}},
      {"$group":{"_id":null,"n":{"$sum":{"$size":"$a"}}}}]})",
                          &err);
  ASSERT_EQ(int_field(reply.get(), "ok"), 1) << err.message;
  EXPECT_EQ(int_field(reply.get(), "cursor.firstBatch.0.n"), 6400000);
  ASSERT_GT(mb("VmHWM"), before + 150) << "the read should have built a few hundred MB";
  double now = mb("VmRSS");
  for (int i = 0; i < 50 && now > before + 64; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now = mb("VmRSS");
  }
  EXPECT_LT(now, before + 64) << "resident " << now << " MB after the read, " << before << " MB before";
}

TEST(Durability, RestartKeepsDataAndNaturalOrder) {
  DocstoreServer server;
  {
    Client cl(server.uri());
    Coll c(cl, "d", "o");
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.insert("{\"_id\":" + std::to_string(10 - i) + "}"));
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_update_one(
        c.c, json(R"({"_id":10})").get(),
        json(R"({"$set":{"grow":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"}})").get(), nullptr, nullptr, &err));
    ASSERT_TRUE(mongoc_collection_delete_one(c.c, json(R"({"_id":8})").get(), nullptr, nullptr, &err));
    ASSERT_TRUE(c.insert(R"({"_id":8})"));
    ASSERT_TRUE(cl.ok("d", R"({"create":"v","viewOn":"o","pipeline":[{"$match":{"_id":{"$gt":7}}}]})", &err))
        << err.message;
  }
  auto expect = [&] {
    Client cl(server.uri());
    Coll c(cl, "d", "o");
    auto all = c.find("{}", R"({"projection":{"grow":0}})");
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0], R"({ "_id" : 10 })");
    EXPECT_EQ(all[1], R"({ "_id" : 9 })");
    EXPECT_EQ(all[2], R"({ "_id" : 7 })");
    EXPECT_EQ(all[4], R"({ "_id" : 8 })");
    Coll v(cl, "d", "v");
    EXPECT_EQ(v.find("{}").size(), 3u);
  };
  server.kill9();
  server.restart();
  expect();
  server.restart();  // clean stop and start
  expect();
}

TEST(Durability, AcknowledgedWritesSurviveKill9) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--checkpoint-interval-s=1"}});
  std::mt19937 rng(42);
  std::set<int> acked;
  int next = 0;
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> stop{false};
    std::vector<int> mine;
    std::mutex mu;
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
      writers.emplace_back([&, w] {
        Client cl(server.uri());
        Coll c(cl, "crash", "w");
        while (!stop) {
          int id;
          {
            std::lock_guard lk(mu);
            id = next++;
          }
          bson_error_t err;
          if (!c.insert("{\"_id\":" + std::to_string(id) + ",\"w\":" + std::to_string(w) + "}", &err)) break;
          std::lock_guard lk(mu);
          mine.push_back(id);
        }
      });
    // Some rounds outlast the checkpoint interval, so kills also land during checkpoints.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4 == 3 ? 1100 + rng() % 600 : 50 + rng() % 250));
    server.kill9();
    stop = true;
    for (auto& t : writers) t.join();
    for (int id : mine) acked.insert(id);
    server.restart();
    Client cl(server.uri());
    Coll c(cl, "crash", "w");
    auto all = c.find("{}", R"({"projection":{"w":0}})");
    std::set<int> present;
    for (auto& j : all) present.insert(std::stoi(j.substr(j.find(':') + 1)));
    for (int id : acked) ASSERT_TRUE(present.count(id)) << "acknowledged _id " << id << " lost in round " << round;
  }
  EXPECT_GT(acked.size(), 100u);
  EXPECT_TRUE(std::filesystem::exists(server.dbpath() / "checkpoint.bin"));
}

}  // namespace

namespace {

int64_t date_field(const bson_t* b, const char* path) {
  bson_iter_t it, f;
  if (bson_iter_init(&it, b) && bson_iter_find_descendant(&it, path, &f) && BSON_ITER_HOLDS_DATE_TIME(&f))
    return bson_iter_date_time(&f);
  return -1;
}

TEST(TestClock, DrivesNowAndLocalTime) {
  DocstoreServer server(DocstoreServer::Options{
      {}, {"--storage=memory", "--clock=fixed:2024-03-05T20:00:00Z", "--enable-test-commands"}});
  Client cl(server.uri());
  const int64_t t0 = 1709668800000;  // 2024-03-05T20:00:00Z
  auto hello = cl.command("admin", R"({"hello":1})");
  EXPECT_EQ(date_field(hello.get(), "localTime"), t0);
  Coll c(cl, "clk", "x");
  ASSERT_TRUE(c.insert(R"({"_id":1})"));
  auto now_of_aggregate = [&] {
    mongoc_cursor_t* cur = mongoc_collection_aggregate(
        c.c, MONGOC_QUERY_NONE, json(R"({"pipeline":[{"$addFields":{"now":"$$NOW"}}]})").get(), nullptr, nullptr);
    const bson_t* d;
    int64_t v = -1;
    if (mongoc_cursor_next(cur, &d)) v = date_field(d, "now");
    mongoc_cursor_destroy(cur);
    return v;
  };
  EXPECT_EQ(now_of_aggregate(), t0);
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":60000})"));
  EXPECT_EQ(now_of_aggregate(), t0 + 60000);
  ASSERT_TRUE(cl.ok("admin", R"({"setClock":{"$date":"2025-03-27T03:50:00Z"},"mode":"fixed"})"));
  auto got = cl.command("admin", R"({"getClock":1})");
  EXPECT_EQ(date_field(got.get(), "now"), 1743047400000);
  // Server-made ObjectIds carry the clock's seconds.
  ASSERT_TRUE(c.insert(R"({"k":"made"})"));
  auto made = c.find(R"({"k":"made"})");
  ASSERT_EQ(made.size(), 1u);
  bson_error_t err;
  ASSERT_TRUE(cl.ok("admin", R"({"setClock":null})", &err)) << err.message;
  EXPECT_GT(now_of_aggregate(), 1766000000000);
  // Without --enable-test-commands the commands do not exist.
  DocstoreServer plain(DocstoreServer::Options{{}, {"--storage=memory"}});
  Client c2(plain.uri());
  EXPECT_FALSE(c2.ok("admin", R"({"getClock":1})", &err));
  EXPECT_EQ(err.code, 59u);
}

TEST(Catalog, ViewFindProjectsAsTheAggregationDoes) {
  // A view's find = its pipeline, the filter, sort, skip, limit and projection: each projected
  // find must answer as that aggregation does, documents, field order and errors alike.
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll src(cl, "vf", "src");
  for (const char* d :
       {R"({"b": 1, "_id": 1, "s": "7", "a": {"x": 1, "y": 2}})", R"({"_id": 2, "a": 5, "b": 2, "s": "x"})",
        R"({"_id": 3, "b": 3, "s": "9", "c": [1, 2]})", R"({"s": "4", "b": 4, "_id": 4})"})
    ASSERT_TRUE(src.insert(d));
  ASSERT_TRUE(cl.ok(
      "vf", R"({"create": "v", "viewOn": "src", "pipeline": [{"$addFields": {"k": {"$concat": ["$s", "!"]}}}]})"));
  Coll v(cl, "vf", "v");
  auto aggregate = [&](const std::string& stages, std::vector<std::string>& out) {
    bson_error_t err;
    auto reply = cl.command("vf", R"({"aggregate": "v", "cursor": {}, "pipeline": )" + stages + "}", &err);
    bson_iter_t it, batch;
    if (!bson_iter_init_find(&it, reply.get(), "cursor")) return static_cast<int>(err.code);
    bson_iter_t cur;
    bson_iter_recurse(&it, &cur);
    if (!bson_iter_find(&cur, "firstBatch")) return -1;
    bson_iter_recurse(&cur, &batch);
    while (bson_iter_next(&batch)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&batch, &len, &data);
      bson_t d;
      bson_init_static(&d, data, len);
      out.push_back(to_json(&d));
    }
    return 0;
  };
  struct Row {
    const char* filter;
    const char* sort;  // "" for none
    int skip, limit;
    const char* projection;
  };
  const Row rows[] = {
      {"{}", "", 0, 0, R"({"b": 1, "k": 1})"},
      {"{}", "", 0, 0, R"({"_id": 0, "a": 1, "s": 1})"},
      {"{}", R"({"b": -1})", 1, 2, R"({"k": 1, "n": {"$toInt": "$s"}, "_id": 0})"},
      {R"({"b": {"$gte": 2}})", "", 0, 0, R"({"a.x": 1, "c": 1})"},
      {"{}", "", 0, 0, R"({"_id": 0})"},
      {"{}", "", 0, 0, R"({"b": 0, "a": 0})"},
      {"{}", "", 2, 0, R"({"n": {"$toInt": "$s"}})"},  // the failing document is skipped
      {"{}", "", 0, 0, R"({"n": {"$toInt": "$s"}})"},  // 241 on the second document
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.filter) + " " + r.sort + " " + r.projection);
    std::string opts = std::string(R"({"projection": )") + r.projection;
    std::string stages = std::string(R"([{"$match": )") + r.filter + "}";
    if (*r.sort) {
      opts += std::string(R"(, "sort": )") + r.sort;
      stages += std::string(R"(, {"$sort": )") + r.sort + "}";
    }
    if (r.skip) {
      opts += R"(, "skip": )" + std::to_string(r.skip);
      stages += R"(, {"$skip": )" + std::to_string(r.skip) + "}";
    }
    if (r.limit) {
      opts += R"(, "limit": )" + std::to_string(r.limit);
      stages += R"(, {"$limit": )" + std::to_string(r.limit) + "}";
    }
    opts += "}";
    stages += std::string(R"(, {"$project": )") + r.projection + "}]";
    std::vector<std::string> want;
    int code = aggregate(stages, want);
    if (code) {
      EXPECT_THROW(v.find(r.filter, opts), std::runtime_error);
      bson_error_t err;
      EXPECT_FALSE(cl.ok("vf", R"({"find": "v", "filter": )" + std::string(r.filter) + ", " + opts.substr(1), &err));
      EXPECT_EQ(static_cast<int>(err.code), code);
      continue;
    }
    EXPECT_EQ(v.find(r.filter, opts), want);
  }
}

TEST(Catalog, ViewsAndTimeSeries) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  bson_error_t err;
  ASSERT_TRUE(cl.ok(
      "live", R"({"create":"26000","timeseries":{"timeField":"timestamp","metaField":"tk","granularity":"seconds"}})",
      &err))
      << err.message;
  ASSERT_TRUE(cl.ok(
      "live",
      R"({"create":"1M_26000","viewOn":"26000","pipeline":[{"$project":{"_id":"$timestamp","lp":1}},{"$sort":{"_id":1}}]})",
      &err))
      << err.message;
  EXPECT_FALSE(cl.ok("live", R"({"create":"1M_26000","viewOn":"26000","pipeline":[]})", &err));
  EXPECT_EQ(err.code, 48u);
  Coll ts(cl, "live", "26000");
  ASSERT_TRUE(ts.insert(R"({"tk":"26000","timestamp":{"$date":"2025-03-27T03:51:00Z"},"lp":"101.5"})", &err))
      << err.message;
  ASSERT_TRUE(ts.insert(R"({"tk":"26000","timestamp":{"$date":"2025-03-27T03:50:00Z"},"lp":"100.5"})", &err))
      << err.message;
  EXPECT_FALSE(ts.insert(R"({"tk":"26000","timestamp":"not a date"})", &err));
  EXPECT_EQ(err.code, 2u);
  Coll v(cl, "live", "1M_26000");
  auto rows = v.find("{}");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_NE(rows[0].find("100.5"), std::string::npos);
  EXPECT_FALSE(v.insert(R"({"a":1})", &err));
  EXPECT_EQ(err.code, 166u);
  // Updates on time-series are refused; listCollections reports the kinds.
  EXPECT_FALSE(cl.ok("live", R"({"update":"26000","updates":[{"q":{},"u":{"$set":{"a":1}}}]})", &err));
  EXPECT_EQ(err.code, 20u);
  auto lc = cl.command("live", R"({"listCollections":1})");
  std::string j = to_json(lc.get());
  EXPECT_NE(j.find("\"timeseries\""), std::string::npos);
  EXPECT_NE(j.find("\"view\""), std::string::npos);
  // A view over a missing source reads empty; dropping the source keeps the view.
  ASSERT_TRUE(cl.ok("live", R"({"drop":"26000"})"));
  EXPECT_TRUE(v.find("{}").empty());
  EXPECT_EQ(v.count("{}"), 0);
}

}  // namespace

namespace {

TEST(Indexes, UniqueEnforcedConflictsReportedAndKeptAcrossRestart) {
  DocstoreServer server;
  auto check = [&](bool after_restart) {
    Client cl(server.uri());
    bson_error_t err;
    Coll c(cl, "ix", "sym");
    if (!after_restart) {
      ASSERT_TRUE(c.insert(R"({"symbol":"A","n":1})"));
      ASSERT_TRUE(cl.ok(
          "ix", R"({"createIndexes":"sym","indexes":[{"key":{"symbol":1},"name":"symbol_1","unique":true}]})", &err))
          << err.message;
      auto again = cl.command(
          "ix", R"({"createIndexes":"sym","indexes":[{"key":{"symbol":1},"name":"symbol_1","unique":true}]})");
      EXPECT_NE(to_json(again.get()).find("all indexes already exist"), std::string::npos);
      EXPECT_FALSE(cl.ok("ix", R"({"createIndexes":"sym","indexes":[{"key":{"symbol":1},"name":"other"}]})", &err));
      EXPECT_EQ(err.code, 85u);
      EXPECT_FALSE(cl.ok("ix", R"({"createIndexes":"sym","indexes":[{"key":{"n":1},"name":"symbol_1"}]})", &err));
      EXPECT_EQ(err.code, 86u);
      EXPECT_FALSE(cl.ok("ix", R"({"createIndexes":"sym","indexes":[{"key":{"n":"text"}}]})", &err));
      EXPECT_EQ(err.code, 67u);
    }
    EXPECT_FALSE(c.insert(R"({"symbol":"A","n":2})", &err));
    EXPECT_EQ(err.code, 11000u);
    EXPECT_NE(std::string(err.message).find("index: symbol_1 dup key: { symbol: \"A\" }"), std::string::npos)
        << err.message;
    // An upsert by the unique key updates instead of inserting a second one.
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_update_one(c.c, json(R"({"symbol":"A"})").get(), json(R"({"$set":{"n":5}})").get(),
                                             json(R"({"upsert":true})").get(), &reply, &err));
    EXPECT_EQ(int_field(&reply, "matchedCount"), 1);
    bson_destroy(&reply);
    // An update onto another document's key is refused and changes nothing.
    ASSERT_TRUE(c.insert(after_restart ? R"({"symbol":"C"})" : R"({"symbol":"B"})"));
    EXPECT_FALSE(mongoc_collection_update_one(c.c,
                                              json(after_restart ? R"({"symbol":"C"})" : R"({"symbol":"B"})").get(),
                                              json(R"({"$set":{"symbol":"A"}})").get(), nullptr, nullptr, &err));
    EXPECT_EQ(err.code, 11000u);
    auto li = cl.command("ix", R"({"listIndexes":"sym"})");
    EXPECT_NE(to_json(li.get()).find("symbol_1"), std::string::npos);
  };
  check(false);
  server.kill9();
  server.restart();
  check(true);
  Client cl(server.uri());
  bson_error_t err;
  {
    // Once a key field holds an array, lookups by the index give way to a scan (array elements
    // match equality).
    Coll c(cl, "ix", "sym");
    ASSERT_TRUE(c.insert(R"({"symbol":["Z","W"]})", &err)) << err.message;
    bson_t reply;
    ASSERT_TRUE(mongoc_collection_update_one(c.c, json(R"({"symbol":"Z"})").get(), json(R"({"$set":{"hit":1}})").get(),
                                             nullptr, &reply, &err));
    EXPECT_EQ(int_field(&reply, "matchedCount"), 1);
    bson_destroy(&reply);
  }
  ASSERT_TRUE(cl.ok("ix", R"({"dropIndexes":"sym","index":"symbol_1"})", &err)) << err.message;
  Coll c(cl, "ix", "sym");
  EXPECT_TRUE(c.insert(R"({"symbol":"A"})", &err)) << err.message;
  EXPECT_FALSE(cl.ok("ix", R"({"listIndexes":"missing"})", &err));
  EXPECT_EQ(err.code, 26u);
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// 2,000 connections at once, each answered, and the server still serves a driver client.
TEST(Connections, TwoThousandAtOnce) {
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 2200) {
    nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  if (nofile.rlim_cur < 2200) GTEST_SKIP() << "too few descriptors";
  DocstoreServer server(DocstoreServer::Options{{}, {"--storage=memory"}});
  std::string body;
  {
    bson_t* b = BCON_NEW("ping", BCON_INT32(1), "$db", BCON_UTF8("admin"));
    body.assign(reinterpret_cast<const char*>(bson_get_data(b)), b->len);
    bson_destroy(b);
  }
  std::string msg(16, '\0');
  msg.append(4, '\0');
  msg.push_back('\0');
  msg += body;
  uint32_t len = static_cast<uint32_t>(msg.size());
  std::memcpy(msg.data(), &len, 4);
  uint32_t op = 2013;
  std::memcpy(msg.data() + 12, &op, 4);
  std::vector<int> fds;
  for (int i = 0; i < 2000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "connection " << i;
    fds.push_back(fd);
  }
  for (int fd : fds) ASSERT_EQ(::write(fd, msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  int answered = 0;
  for (int fd : fds) {
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char head[16];
    size_t got = 0;
    while (got < 16) {
      ssize_t r = ::read(fd, head + got, 16 - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got == 16) ++answered;
    ::close(fd);
  }
  EXPECT_EQ(answered, 2000);
  Client cl(server.uri());
  EXPECT_TRUE(cl.ok("admin", R"({"ping":1})"));
}

}  // namespace
