// docstore through the C driver: renameCollection, user management (and the users collection
// kept from ordinary commands), maxTimeMS, index-served predicates (same results and order as a
// scan), find's positional and $elemMatch projections, and variables checked at parse.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/testing.h"
#include "docstore/tests/mongo_helpers.h"

using namespace dstest;
using testing_support::DocstoreServer;

namespace {

uint32_t code_of(Client& cl, const std::string& db, const std::string& cmd) {
  bson_error_t err{};
  if (cl.ok(db, cmd, &err)) return 0;
  return err.code;
}

TEST(Rename, MovesDocumentsAndIndexesReplacesTargetAndSurvivesRestart) {
  DocstoreServer server;
  {
    Client cl(server.uri());
    Coll tmp(cl, "r", "Master_tmp"), old(cl, "r", "Master");
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(tmp.insert("{\"_id\":" + std::to_string(3 - i) + ",\"sym\":\"S" + std::to_string(i) + "\"}"));
    ASSERT_TRUE(old.insert(R"({"_id":99,"sym":"OLD"})"));
    ASSERT_TRUE(
        cl.ok("r", R"({"createIndexes":"Master_tmp","indexes":[{"key":{"sym":1},"name":"sym_1","unique":true}]})"));
    // Target exists: 48 without dropTarget, nothing moved.
    EXPECT_EQ(code_of(cl, "admin", R"({"renameCollection":"r.Master_tmp","to":"r.Master"})"), 48u);
    EXPECT_EQ(old.count("{}"), 1);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_rename(tmp.c, "r", "Master", true, &err)) << err.message;  // dropTarget
    Coll master(cl, "r", "Master");
    auto all = master.find("{}");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], R"({ "_id" : 3, "sym" : "S0" })");
    Coll gone(cl, "r", "Master_tmp");
    EXPECT_EQ(gone.count("{}"), 0);
    // The unique index came along and still refuses duplicates.
    EXPECT_FALSE(master.insert(R"({"_id":7,"sym":"S1"})", &err));
    EXPECT_EQ(err.code, 11000u);
    // To another database; the old name then takes fresh inserts.
    ASSERT_TRUE(cl.ok("admin", R"({"renameCollection":"r.Master","to":"r2.M"})", &err)) << err.message;
    ASSERT_TRUE(master.insert(R"({"_id":1,"sym":"new"})"));
    // Refusals: missing source 26, view 166, same name 20, not on admin 13.
    EXPECT_EQ(code_of(cl, "admin", R"({"renameCollection":"r.none","to":"r.x"})"), 26u);
    ASSERT_TRUE(cl.ok("r", R"({"create":"v","viewOn":"Master","pipeline":[]})"));
    EXPECT_EQ(code_of(cl, "admin", R"({"renameCollection":"r.v","to":"r.w"})"), 166u);
    EXPECT_EQ(code_of(cl, "admin", R"({"renameCollection":"r2.M","to":"r2.M"})"), 20u);
    EXPECT_EQ(code_of(cl, "r", R"({"renameCollection":"r2.M","to":"r2.N"})"), 13u);
    EXPECT_EQ(code_of(cl, "admin", R"({"renameCollection":"r2.M","to":"nodot"})"), 73u);
  }
  auto expect = [&] {
    Client cl(server.uri());
    Coll moved(cl, "r2", "M"), master(cl, "r", "Master");
    auto all = moved.find("{}");
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2], R"({ "_id" : 1, "sym" : "S2" })");
    EXPECT_EQ(master.find("{}"), std::vector<std::string>{R"({ "_id" : 1, "sym" : "new" })"});
    auto ix = cl.command("r2", R"({"listIndexes":"M"})");
    EXPECT_NE(to_json(ix.get()).find("sym_1"), std::string::npos);
  };
  server.kill9();
  server.restart();  // journal replay
  expect();
  server.restart();  // checkpoint at clean stop
  expect();
}

bool can_login(int port, const std::string& user, const std::string& pass, const char* mech = "") {
  std::string uri =
      "mongodb://" + user + ":" + pass + "@127.0.0.1:" + std::to_string(port) + "/?serverSelectionTryOnce=true" + mech;
  Client cl(uri);
  return cl.ok("admin", R"({"ping":1})");
}

std::string folder_bytes(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  return all;
}

TEST(Users, CreateDropAndListWithBothMechanismsKeptAcrossRestarts) {
  DocstoreServer server(DocstoreServer::Options{{{"root", "rootpw"}}, {"--sync=always"}});
  const std::string secret = "Zq8-unlikely-secret";
  {
    Client cl(server.uri());
    bson_error_t err;
    ASSERT_TRUE(cl.ok("admin",
                      R"({"createUser":"both","pwd":")" + secret +
                          R"(","roles":[{"role":"root","db":"admin"}],"customData":{"team":"x"}})",
                      &err))
        << err.message;
    ASSERT_TRUE(
        cl.ok("admin", R"({"createUser":"new256","pwd":"pw2","roles":[],"mechanisms":["SCRAM-SHA-256"]})", &err))
        << err.message;
    ASSERT_TRUE(cl.ok("admin", R"({"createUser":"gone","pwd":"pw3","roles":[]})", &err)) << err.message;
    EXPECT_EQ(code_of(cl, "admin", R"({"createUser":"both","pwd":"other","roles":[]})"), 51003u);
    EXPECT_EQ(code_of(cl, "admin", R"({"createUser":"root","pwd":"other","roles":[]})"), 51003u);
    EXPECT_EQ(code_of(cl, "admin", R"({"createUser":"x","pwd":"p","roles":[],"mechanisms":["PLAIN"]})"), 2u);
    EXPECT_EQ(code_of(cl, "admin", R"({"createUser":"x","pwd":"p"})"), 9u);
    EXPECT_EQ(code_of(cl, "admin", R"({"dropUser":"nobody"})"), 11u);
    EXPECT_EQ(code_of(cl, "admin", R"({"dropUser":"root"})"), 2u);  // the users file's own
    ASSERT_TRUE(cl.ok("admin", R"({"dropUser":"gone"})", &err)) << err.message;
    auto one = to_json(cl.command("admin", R"({"usersInfo":"both"})").get());
    EXPECT_NE(one.find(R"("user" : "both")"), std::string::npos) << one;
    EXPECT_NE(one.find(R"("mechanisms" : [ "SCRAM-SHA-1", "SCRAM-SHA-256" ])"), std::string::npos) << one;
    EXPECT_NE(one.find(R"("team" : "x")"), std::string::npos) << one;
    EXPECT_EQ(one.find("credentials"), std::string::npos) << one;
    auto all = to_json(cl.command("admin", R"({"usersInfo":1})").get());
    EXPECT_NE(all.find(R"("user" : "root")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"("mechanisms" : [ "SCRAM-SHA-256" ])"), std::string::npos) << all;
    EXPECT_EQ(all.find(R"("user" : "gone")"), std::string::npos) << all;
  }
  auto expect = [&] {
    EXPECT_TRUE(can_login(server.port(), "both", secret, "&authMechanism=SCRAM-SHA-1"));
    EXPECT_TRUE(can_login(server.port(), "both", secret, "&authMechanism=SCRAM-SHA-256"));
    EXPECT_TRUE(can_login(server.port(), "new256", "pw2"));  // negotiated
    EXPECT_FALSE(can_login(server.port(), "new256", "pw2", "&authMechanism=SCRAM-SHA-1"));
    EXPECT_FALSE(can_login(server.port(), "both", "wrong"));
    EXPECT_FALSE(can_login(server.port(), "gone", "pw3"));
  };
  expect();
  server.kill9();
  server.restart();
  expect();
  server.restart();
  expect();
  // Only salted keys reach the disk.
  EXPECT_EQ(folder_bytes(server.dbpath()).find(secret), std::string::npos);
}

TEST(Users, TheStoredKeysAreReachedOnlyThroughTheUserCommands) {
  DocstoreServer server(DocstoreServer::Options{{{"root", "rootpw"}}, {"--sync=always"}});
  {
    Client cl(server.uri());
    bson_error_t err;
    ASSERT_TRUE(cl.ok("admin", R"({"createUser":"made","pwd":"madepw","roles":[]})", &err)) << err.message;
    ASSERT_TRUE(cl.ok("admin", R"({"create":"other"})", &err)) << err.message;
    auto names = to_json(cl.command("admin", R"({"listCollections":1,"nameOnly":true})").get());
    EXPECT_EQ(names.find("system.users"), std::string::npos) << names;
    EXPECT_NE(names.find("other"), std::string::npos) << names;
    // Reads, writes and catalog changes of the users collection, directly or through a stage or
    // a view, are refused.
    for (
        const char* cmd : {
            R"({"find":"system.users"})",
            R"({"count":"system.users"})",
            R"({"distinct":"system.users","key":"credentials"})",
            R"({"aggregate":"system.users","pipeline":[],"cursor":{}})",
            R"({"aggregate":"other","pipeline":[{"$unionWith":{"coll":"system.users"}}],"cursor":{}})",
            R"({"aggregate":"other","pipeline":[{"$lookup":{"from":"system.users","pipeline":[],"as":"u"}}],"cursor":{}})",
            R"({"aggregate":"other","pipeline":[{"$out":"system.users"}],"cursor":{}})",
            R"({"insert":"system.users","documents":[{"_id":"admin.x","user":"x","db":"admin"}]})",
            R"({"update":"system.users","updates":[{"q":{},"u":{"$set":{"roles":[]}}}]})",
            R"({"delete":"system.users","deletes":[{"q":{},"limit":0}]})",
            R"({"findAndModify":"system.users","query":{},"remove":true})",
            R"({"drop":"system.users"})",
            R"({"createIndexes":"system.users","indexes":[{"key":{"user":1},"name":"user_1"}]})",
            R"({"listIndexes":"system.users"})",
            R"({"renameCollection":"admin.system.users","to":"admin.stolen"})",
            R"({"renameCollection":"admin.other","to":"admin.system.users"})",
        })
      EXPECT_EQ(code_of(cl, "admin", cmd), 13u) << cmd;
    ASSERT_TRUE(cl.ok("admin", R"({"create":"peek","viewOn":"system.users","pipeline":[]})", &err)) << err.message;
    EXPECT_EQ(code_of(cl, "admin", R"({"find":"peek"})"), 13u);
    // Another database's system.users is an ordinary name.
    ASSERT_TRUE(cl.ok("t", R"({"insert":"system.users","documents":[{"_id":1}]})", &err)) << err.message;
    // dropDatabase of admin leaves the users.
    ASSERT_TRUE(cl.ok("admin", R"({"dropDatabase":1})", &err)) << err.message;
    names = to_json(cl.command("admin", R"({"listCollections":1,"nameOnly":true})").get());
    EXPECT_EQ(names.find("other"), std::string::npos) << names;
    auto info = to_json(cl.command("admin", R"({"usersInfo":"made"})").get());
    EXPECT_NE(info.find(R"("user" : "made")"), std::string::npos) << info;
  }
  EXPECT_TRUE(can_login(server.port(), "made", "madepw"));
  server.restart();
  EXPECT_TRUE(can_login(server.port(), "made", "madepw"));
}

TEST(Find, PositionalAndElemMatchProjections) {
  DocstoreServer server;
  Client cl(server.uri());
  Coll c(cl, "p", "c");
  ASSERT_TRUE(c.insert(R"({"_id":1,"grades":[80,85,90],"items":[{"sku":"a","qty":5},{"sku":"b","qty":2}]})"));
  EXPECT_EQ(c.find(R"({"grades":{"$gte":85}})", R"({"projection":{"grades.$":1}})"),
            std::vector<std::string>{R"({ "_id" : 1, "grades" : [ 85 ] })"});
  EXPECT_EQ(c.find("{}", R"({"projection":{"items":{"$elemMatch":{"sku":"b"}},"_id":0}})"),
            std::vector<std::string>{R"({ "items" : [ { "sku" : "b", "qty" : 2 } ] })"});
  EXPECT_EQ(code_of(cl, "p", R"({"find":"c","filter":{"_id":1},"projection":{"grades.$":1}})"), 51246u);
  // An index serving the array's predicate leaves the projection the whole filter.
  bson_error_t ierr;
  ASSERT_TRUE(cl.ok("p", R"({"createIndexes":"c","indexes":[{"key":{"grades":1},"name":"grades_1"}]})", &ierr))
      << ierr.message;
  EXPECT_EQ(c.find(R"({"grades":90})", R"({"projection":{"grades.$":1}})"),
            std::vector<std::string>{R"({ "_id" : 1, "grades" : [ 90 ] })"});
  EXPECT_EQ(c.find(R"({"grades":{"$gt":80,"$lt":90}})", R"({"projection":{"grades.$":1}})"),
            std::vector<std::string>{R"({ "_id" : 1, "grades" : [ 85 ] })"});
  EXPECT_EQ(code_of(cl, "p", R"({"find":"c","projection":{"grades.$":1,"items.$":1}})"), 31276u);
  auto fam = to_json(
      cl.command(
            "p",
            R"({"findAndModify":"c","query":{"grades":90},"update":{"$set":{"z":1}},"fields":{"grades.$":1},"new":true})")
          .get());
  EXPECT_NE(fam.find(R"("value" : { "_id" : 1, "grades" : [ 90 ] })"), std::string::npos) << fam;
  // A view's find is an aggregation, without the find-only projection operators.
  bson_error_t err;
  ASSERT_TRUE(cl.ok("p", R"({"create":"v","viewOn":"c","pipeline":[]})", &err)) << err.message;
  EXPECT_EQ(code_of(cl, "p", R"({"find":"v","filter":{"grades":90},"projection":{"grades.$":1}})"), 16410u);
  EXPECT_EQ(code_of(cl, "p", R"({"find":"v","projection":{"items":{"$elemMatch":{"sku":"b"}}}})"), 168u);
}

TEST(Variables, AnUndefinedOneFailsAtParseEvenWithNoDocument) {
  DocstoreServer server;
  Client cl(server.uri());
  bson_error_t err;
  Coll one(cl, "v", "one");
  ASSERT_TRUE(one.insert(R"({"_id":1})"));
  struct Row {
    const char* cmd;
    uint32_t code;
  } rows[] = {
      {R"({"aggregate":"none","pipeline":[{"$addFields":{"x":"$$nope"}}],"cursor":{}})", 17276},
      {R"({"aggregate":"none","pipeline":[{"$addFields":{"x":"$$nope"}}],"cursor":{},"let":{"nope":1}})", 0},
      // the same stages again without the variable (a pipeline parsed before is not reused for it)
      {R"({"aggregate":"none","pipeline":[{"$addFields":{"x":"$$nope"}}],"cursor":{}})", 17276},
      {R"({"aggregate":"none","pipeline":[{"$addFields":{"x":{"$map":{"input":[1],"as":"e","in":"$$e"}}}}],"cursor":{}})",
       0},
      {R"({"find":"none","filter":{"$expr":{"$eq":["$a","$$k"]}}})", 17276},
      {R"({"find":"none","filter":{"$expr":{"$eq":["$a","$$k"]}},"let":{"k":1}})", 0},
      {R"({"find":"none","projection":{"y":"$$k"}})", 17276},
      // writes and count parse their statements when the collection exists
      {R"({"update":"one","updates":[{"q":{},"u":[{"$set":{"y":"$$k"}}]}]})", 17276},
      {R"({"update":"one","updates":[{"q":{},"u":[{"$set":{"y":"$$k"}}]}],"let":{"k":2}})", 0},
      {R"({"delete":"one","deletes":[{"q":{"$expr":"$$k"},"limit":0}]})", 17276},
      {R"({"count":"one","query":{"$expr":"$$k"}})", 17276},
      {R"({"count":"none","query":{"$expr":"$$k"}})", 17276},
      {R"({"distinct":"none","key":"a","query":{"$expr":"$$k"}})", 17276},
      {R"({"delete":"none","deletes":[{"q":{"$expr":"$$k"},"limit":0}]})", 17276},
      {R"({"create":"bad","viewOn":"none","pipeline":[{"$project":{"x":"$$nope"}}]})", 17276},
      {R"({"create":"good","viewOn":"none","pipeline":[{"$project":{"x":"$$NOW","r":"$$ROOT"}}]})", 0},
  };
  for (const auto& r : rows) {
    // A refused write statement comes back in writeErrors.
    std::string reply = to_json(cl.command("v", r.cmd).get());
    if (r.code)
      EXPECT_NE(reply.find("\"code\" : " + std::to_string(r.code)), std::string::npos) << r.cmd << " -> " << reply;
    else EXPECT_EQ(reply.find("errmsg"), std::string::npos) << r.cmd << " -> " << reply;
  }
  auto names = to_json(cl.command("v", R"({"listCollections":1,"nameOnly":true})", &err).get());
  EXPECT_EQ(names.find("bad"), std::string::npos) << names;
}

TEST(MaxTime, ReadsPastTheirTimeLimitFailWith50) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never", "--enable-test-commands"}});
  Client cl(server.uri());
  Coll c(cl, "m", "t");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.insert("{\"_id\":" + std::to_string(i) + "}"));
  const std::vector<std::string> reads = {
      R"({"find":"t","filter":{"_id":{"$gte":0}},"maxTimeMS":30})",
      R"({"aggregate":"t","pipeline":[{"$group":{"_id":null,"n":{"$sum":1}}}],"cursor":{},"maxTimeMS":30})",
      R"({"count":"t","query":{},"maxTimeMS":30})", R"({"distinct":"t","key":"_id","maxTimeMS":30})"};
  // Each read is held up 150 ms before it runs: the hold counts against its limit.
  ASSERT_TRUE(cl.ok(
      "admin",
      R"({"configureFailPoint":"failCommand","mode":{"times":4},"data":{"failCommands":["find","aggregate","count","distinct"],"blockConnection":true,"blockTimeMS":150}})"));
  for (const auto& r : reads) EXPECT_EQ(code_of(cl, "m", r), 50u) << r;
  // Within the limit, or with none (0), they answer.
  for (auto r : reads) {
    r.replace(r.find("\"maxTimeMS\":30"), std::string("\"maxTimeMS\":30").size(), "\"maxTimeMS\":60000");
    EXPECT_EQ(code_of(cl, "m", r), 0u) << r;
  }
  EXPECT_EQ(code_of(cl, "m", R"({"count":"t","maxTimeMS":0})"), 0u);
  EXPECT_EQ(code_of(cl, "m", R"({"count":"t","maxTimeMS":-1})"), 2u);
  EXPECT_EQ(code_of(cl, "m", R"({"count":"t","maxTimeMS":"5"})"), 2u);
}

// The fail point held to one collection, and let past a given number of matching commands.
TEST(FailPoint, FiresOnlyOnItsNamespaceAndAfterTheCommandsItSkips) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never", "--enable-test-commands"}});
  Client cl(server.uri());
  ASSERT_TRUE(cl.ok(
      "admin",
      R"({"configureFailPoint":"failCommand","mode":{"skip":2},"data":{"failCommands":["insert"],"namespace":"m.held","errorCode":8}})"));
  const std::string other = R"({"insert":"other","documents":[{"a":1}]})";
  const std::string held = R"({"insert":"held","documents":[{"a":1}]})";
  EXPECT_EQ(code_of(cl, "m", other), 0u);
  EXPECT_EQ(code_of(cl, "n", held), 0u);  // the same name in another database
  EXPECT_EQ(code_of(cl, "m", held), 0u);
  EXPECT_EQ(code_of(cl, "m", held), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(code_of(cl, "m", held), 8u) << i;
  EXPECT_EQ(code_of(cl, "m", other), 0u);
  EXPECT_EQ(code_of(cl, "m", R"({"find":"held"})"), 0u);
  ASSERT_TRUE(cl.ok("admin", R"({"configureFailPoint":"failCommand","mode":"off"})"));
  EXPECT_EQ(code_of(cl, "m", held), 0u);
  EXPECT_EQ(code_of(cl, "admin", R"({"configureFailPoint":"failCommand","mode":{"skip":"2"}})"), 2u);
}

// Pipelines that would run for seconds stop part-way through a stage, shortly after the limit:
// expression loops, $group, $sort, $unwind, $lookup, $facet, $unionWith and a view read.
TEST(MaxTime, LongStagesStopPartWay) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll c(cl, "m", "t");
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(c.insert("{\"_id\":" + std::to_string(i) + "}"));
  const std::string sum_range =
      R"({"$project":{"s":{"$reduce":{"input":{"$range":[0,1000000]},"initialValue":0,"in":{"$add":["$$value","$$this"]}}}}})";
  const std::string rows = R"({"$project":{"a":{"$range":[0,100000]}}},{"$unwind":"$a"})";
  ASSERT_TRUE(cl.ok("m", R"({"create":"slow_view","viewOn":"t","pipeline":[)" + sum_range + "]}"));
  const std::vector<std::string> pipelines = {
      "[" + sum_range + "]",
      R"([{"$project":{"n":{"$size":{"$filter":{"input":{"$range":[0,1000000]},"cond":{"$gt":["$$this",5]}}}}}}])",
      "[" + rows + R"(,{"$group":{"_id":{"$mod":["$a",1000]},"s":{"$push":"$a"}}}])",
      "[" + rows + R"(,{"$sort":{"a":-1,"_id":1}}])",
      R"([{"$lookup":{"from":"t","let":{"x":"$_id"},"pipeline":[{"$match":{"$expr":{"$gte":["$_id","$$x"]}}},)" +
          sum_range + R"(],"as":"j"}}])",
      R"([{"$facet":{"f":[)" + sum_range + "]}}]",
      R"([{"$unionWith":{"coll":"t","pipeline":[)" + sum_range + "]}}]",
      R"([{"$lookup":{"from":"slow_view","pipeline":[],"as":"v"}}])",
  };
  for (const auto& p : pipelines) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code_of(cl, "m", R"({"aggregate":"t","pipeline":)" + p + R"(,"cursor":{},"maxTimeMS":50})"), 50u) << p;
    // Each runs for seconds unchecked; stopped, it answers well before that.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << p;
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(code_of(cl, "m", R"({"aggregate":"slow_view","pipeline":[],"cursor":{},"maxTimeMS":50})"), 50u);
  EXPECT_EQ(code_of(cl, "m", R"({"find":"slow_view","filter":{},"maxTimeMS":50})"), 50u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  // The server is still there and the same pipelines answer over small inputs.
  EXPECT_EQ(
      code_of(
          cl, "m",
          R"({"aggregate":"t","pipeline":[{"$limit":1},{"$project":{"a":{"$range":[0,10]}}},{"$unwind":"$a"},{"$group":{"_id":null,"n":{"$sum":1}}}],"cursor":{},"maxTimeMS":5000})"),
      0u);
}

// The same documents with and without secondary indexes: every read and write must agree, in
// the same order, whether an index narrows it or not.
TEST(Indexes, EqualityThroughAnIndexMatchesAScan) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll ix(cl, "q", "ix"), sc(cl, "q", "scan");
  // One index kept up while documents arrive, the others built over them afterwards.
  ASSERT_TRUE(cl.ok("q", R"({"createIndexes":"ix","indexes":[{"key":{"u":1,"s":1},"name":"u_s"}]})"));
  const std::vector<std::string> us = {
      "1", "2", "{\"$numberLong\":\"2\"}", "2.0", "2.5", "\"2\"", "null", "[1,2]", "[[2]]", "{\"a\":1}", "true"};
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string d = "{\"_id\":" + std::to_string(i) + ",\"code\":" + std::to_string(i * 7);
    if (rng() % 10) d += ",\"u\":" + us[rng() % us.size()];
    d += ",\"s\":\"" + std::string(1, static_cast<char>('a' + rng() % 4)) + "\"";
    if (rng() % 3 == 0) d += ",\"n\":{\"k\":" + std::to_string(rng() % 5) + "}";
    if (rng() % 5 == 0) d += ",\"n\":[{\"k\":1},{\"k\":" + std::to_string(rng() % 5) + "}]";
    d += "}";
    ASSERT_TRUE(ix.insert(d)) << d;
    ASSERT_TRUE(sc.insert(d)) << d;
  }
  ASSERT_TRUE(cl.ok(
      "q",
      R"({"createIndexes":"ix","indexes":[{"key":{"s":1},"name":"s_1"},{"key":{"n.k":-1},"name":"nk"},{"key":{"code":1},"name":"code_1","unique":true}]})"));
  const std::vector<std::string> filters = {
      R"({"u":2})", R"({"u":2,"s":"b"})", R"({"s":"c","u":{"$gt":1}})", R"({"u":"2"})", R"({"u":1})", R"({"u":null})",
      R"({"u":[1,2]})", R"({"u":true})", R"({"u":{"$eq":2.5}})", R"({"n.k":3})", R"({"n.k":1,"s":"a"})",
      R"({"$and":[{"s":"d"},{"u":2}]})", R"({"s":"zz"})", R"({"code":70})", R"({"code":{"$numberLong":"700"}})",
      R"({"s":"a","_id":{"$gt":100}})",
      // Ranges and $in: type-bracketed, through arrays, across number types.
      R"({"u":{"$gt":1}})", R"({"u":{"$gte":2,"$lt":3}})", R"({"u":{"$lt":"3"}})", R"({"u":{"$in":[2,"2",null]}})",
      R"({"code":{"$gte":700,"$lt":1400}})", R"({"code":{"$gt":{"$numberDouble":"699.5"}},"s":{"$in":["a","c"]}})",
      R"({"n.k":{"$lte":2}})", R"({"n.k":{"$gt":0,"$lt":2}})", R"({"s":{"$gt":"b"},"code":{"$lt":5000}})",
      R"({"u":{"$gte":null}})", R"({"code":{"$lt":"1"}})", R"({"_id":{"$in":[5,6.0,"x",2999]}})",
      R"({"_id":{"$in":[7,8,9,10,11]},"s":{"$ne":"a"}})"};
  auto agg = [](Coll& c, const std::string& f) {
    std::vector<std::string> out;
    auto pipeline = json(R"({"pipeline":[{"$match":)" + f + R"(},{"$project":{"_id":1}}]})");
    mongoc_cursor_t* cur = mongoc_collection_aggregate(c.c, MONGOC_QUERY_NONE, pipeline.get(), nullptr, nullptr);
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) out.push_back(to_json(d));
    bson_error_t e;
    if (mongoc_cursor_error(cur, &e)) out.push_back(std::string("error: ") + e.message);
    mongoc_cursor_destroy(cur);
    return out;
  };
  auto same = [&](const std::string& what) {
    // Upserts make their own ObjectIds: compare without _id (code tells the documents apart).
    EXPECT_EQ(ix.find("{}", R"({"projection":{"_id":0}})"), sc.find("{}", R"({"projection":{"_id":0}})")) << what;
  };
  for (const auto& f : filters) {
    EXPECT_EQ(ix.find(f), sc.find(f)) << f;
    EXPECT_EQ(ix.find(f, R"({"sort":{"$natural":-1},"limit":5})"), sc.find(f, R"({"sort":{"$natural":-1},"limit":5})"))
        << f;
    EXPECT_EQ(ix.count(f), sc.count(f)) << f;
    EXPECT_EQ(agg(ix, f), agg(sc, f)) << f;
  }
  // Writes: the same statements leave both collections equal (updates move documents between keys).
  const std::vector<std::string> writes = {
      R"({"update":"%","updates":[{"q":{"u":2},"u":{"$set":{"u":"moved"}},"multi":true},{"q":{"s":"b"},"u":{"$inc":{"hits":1}}}]})",
      R"({"update":"%","updates":[{"q":{"u":"moved","s":"a"},"u":{"$set":{"s":"e"}},"multi":true}]})",
      R"({"update":"%","updates":[{"q":{"s":"new","u":9},"u":{"$set":{"v":1}},"upsert":true},{"q":{"s":"new","u":9},"u":{"$set":{"v":2}},"upsert":true}]})",
      R"({"delete":"%","deletes":[{"q":{"s":"c"},"limit":1},{"q":{"n.k":2},"limit":0}]})",
      R"({"delete":"%","deletes":[{"q":{"s":"a"},"limit":0},{"q":{"s":"d"},"limit":0}]})",  // enough to renumber slots
      R"({"update":"%","updates":[{"q":{"s":"e"},"u":{"$set":{"s":"b"}},"multi":true}]})",
      R"({"update":"%","updates":[{"q":{"code":{"$gte":7000,"$lt":7700}},"u":{"$set":{"s":"b","u":2}},"multi":true},{"q":{"s":"b","u":{"$gt":1,"$lt":3}},"u":{"$inc":{"hits":1}},"upsert":true}]})",
      R"({"delete":"%","deletes":[{"q":{"code":{"$gt":14000,"$lte":14700}},"limit":0},{"q":{"u":{"$in":[1,"2"]}},"limit":1}]})",
      R"({"update":"%","updates":[{"q":{"_id":{"$in":[20,21,22,23]},"s":"b"},"u":{"$set":{"ids":1}},"multi":true}]})",
      R"({"findAndModify":"%","query":{"s":"b","code":{"$gte":350}},"update":{"$set":{"fm":1}}})",
      R"({"findAndModify":"%","query":{"u":{"$lt":3}},"sort":{"code":-1},"update":{"$set":{"fm":2}}})",
      R"({"findAndModify":"%","query":{"s":"c","n.k":{"$gte":1}},"remove":true})"};
  for (const auto& w : writes) {
    for (const char* name : {"ix", "scan"}) {
      std::string cmd = w;
      cmd.replace(cmd.find('%'), 1, name);
      bson_error_t err;
      ASSERT_TRUE(cl.ok("q", cmd, &err)) << cmd << ": " << err.message;
    }
    same(w);
    for (const auto& f : {R"({"s":"b"})", R"({"u":"moved"})", R"({"s":"new","u":9})", R"({"s":"e"})", R"({"n.k":2})"})
      EXPECT_EQ(ix.find(f, R"({"projection":{"_id":0}})"), sc.find(f, R"({"projection":{"_id":0}})"))
          << w << " then " << f;
  }
  EXPECT_EQ(ix.count(R"({"s":"new","u":9})"), 1);
}

// A unique key moves with its document's updates (the old key is free, the new one taken) and
// stays taken through updates that leave it alone, on a plain and on a partial unique index.
TEST(Indexes, UniqueKeysFollowUpdates) {
  DocstoreServer server;
  Client cl(server.uri());
  Coll m(cl, "u", "M");
  ASSERT_TRUE(m.insert(R"({"_id":1,"sym":"A","live":true,"n":0})"));
  ASSERT_TRUE(m.insert(R"({"_id":2,"sym":"B","live":true,"n":0})"));
  ASSERT_TRUE(cl.ok(
      "u", R"({"createIndexes":"M","indexes":[{"key":{"sym":1},"name":"sym_1","unique":true},)"
           R"({"key":{"n":1},"name":"n_live","unique":true,"partialFilterExpression":{"live":true,"n":{"$gt":0}}}]})"));
  struct Step {
    const char* update;  // applied as an update statement to `q`
    const char* q;
    bool ok;
  };
  const Step steps[] = {
      {R"({"$set":{"x":1}})", R"({"_id":1})", true},       // sym A kept
      {R"({"$set":{"sym":"B"}})", R"({"_id":1})", false},  // B taken
      {R"({"$set":{"sym":"C"}})", R"({"_id":1})", true},   // A freed, C taken
      {R"({"$set":{"sym":"A"}})", R"({"_id":2})", true},   // A free again; B freed
      {R"({"$set":{"sym":"C","y":1}})", R"({"_id":2})", false},
      {R"({"$set":{"n":5}})", R"({"_id":1})", true},  // partial: now indexed
      {R"({"$set":{"n":5}})", R"({"_id":2})", false},
      {R"({"$set":{"live":false}})", R"({"_id":1})", true},  // partial: leaves the index
      {R"({"$set":{"n":5}})", R"({"_id":2})", true},
      {R"({"$set":{"live":true}})", R"({"_id":1})", false},  // would rejoin with a taken key
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.q) + " " + st.update);
    auto reply =
        cl.command("u", std::string(R"({"update":"M","updates":[{"q":)") + st.q + R"(,"u":)" + st.update + "}]}");
    EXPECT_EQ(to_json(reply.get()).find("11000") == std::string::npos, st.ok) << to_json(reply.get());
  }
  bson_error_t err;
  EXPECT_TRUE(m.insert(R"({"_id":3,"sym":"B"})", &err)) << err.message;
  EXPECT_FALSE(m.insert(R"({"_id":4,"sym":"C"})", &err));
  EXPECT_FALSE(m.insert(R"({"_id":5,"sym":"A"})", &err));
  EXPECT_EQ(m.find(R"({"sym":"C"})").size(), 1u);
}

// Often-scanned equality fields get an index of their own, unlisted; {f: v} (which it serves)
// and {f: {$in: [v]}} (which it does not) must keep answering alike through later writes.
TEST(Indexes, AutomaticEqualityIndexIsInvisibleAndExact) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll c(cl, "a", "trades");
  const std::vector<std::string> vals = {"1", "{\"$numberLong\":\"1\"}", "1.0", "\"1\"", "2", "[1,3]", "true"};
  for (int i = 0; i < 7000; ++i) {
    std::string d = "{\"_id\":" + std::to_string(i);
    if (i % 11) d += ",\"u\":" + vals[static_cast<size_t>(i) % vals.size()];
    d += ",\"s\":\"" + std::string(1, static_cast<char>('a' + i % 3)) + "\"}";
    ASSERT_TRUE(c.insert(d));
  }
  for (int i = 0; i < 20; ++i) c.count(R"({"u":1,"s":"a"})");
  for (int i = 0; i < 20; ++i) c.find(R"({"s":"b"})");
  auto ix = to_json(cl.command("a", R"({"listIndexes":"trades"})").get());
  EXPECT_EQ(ix.find("\"u"), std::string::npos) << ix;
  EXPECT_EQ(ix.find("\"s"), std::string::npos) << ix;
  auto check = [&](const std::string& when) {
    for (const auto& v : vals) {
      for (const char* extra : {"", R"(,"s":"a")"}) {
        std::string eq = "{\"u\":" + v + extra + "}", in = "{\"u\":{\"$in\":[" + v + "]}" + extra + "}";
        if (v[0] == '[') in = "{\"u\":{\"$eq\":" + v + "}" + extra + "}";
        EXPECT_EQ(c.find(eq), c.find(in)) << when << " " << eq;
        EXPECT_EQ(c.count(eq), c.count(in)) << when << " " << eq;
      }
    }
    for (const char* s : {"a", "b", "c", "z"})
      EXPECT_EQ(c.find(std::string("{\"s\":\"") + s + "\"}"), c.find(std::string("{\"s\":{\"$in\":[\"") + s + "\"]}}"))
          << when;
  };
  check("built");
  bson_error_t err;
  ASSERT_TRUE(
      cl.ok("a", R"({"update":"trades","updates":[{"q":{"u":2},"u":{"$set":{"u":1,"s":"c"}},"multi":true}]})", &err))
      << err.message;
  check("after an update");
  // Enough deletes to renumber the slots.
  ASSERT_TRUE(
      cl.ok("a", R"({"delete":"trades","deletes":[{"q":{"s":"b"},"limit":0},{"q":{"s":"a"},"limit":0}]})", &err))
      << err.message;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(c.insert("{\"u\":1,\"s\":\"a\",\"k\":" + std::to_string(i) + "}"));
  check("after deletes and inserts");
}

// $lookup localField/foreignField answers alike whether the foreign collection has an index on
// the field (declared, automatic or `_id`), has none (keys read from the stored bytes), or is
// read as a view's result; a missing `from` joins nothing. Through writes to the foreign side.
TEST(Lookups, EqualityAnswersAlikeWithAndWithoutIndexes) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll ix(cl, "l", "F_ix"), sc(cl, "l", "F_scan"), in(cl, "l", "In");
  const std::vector<std::string> ks = {"1",
                                       "{\"$numberLong\":\"1\"}",
                                       "1.0",
                                       "2",
                                       "2.5",
                                       "\"1\"",
                                       "null",
                                       "[1,2]",
                                       "[[1],3]",
                                       "{\"a\":1}",
                                       "true",
                                       "[]",
                                       "[null]",
                                       "{\"$numberDouble\":\"NaN\"}",
                                       "\"x\"",
                                       "{\"$numberLong\":\"9007199254740993\"}",
                                       "9007199254740992.0"};
  const std::vector<std::string> ids = {"", "{\"$numberLong\":\"%\"}", "%.0", "\"%\""};  // `_id` kinds, % its number
  std::mt19937 rng(11);
  for (int i = 0; i < 1500; ++i) {
    std::string id = ids[static_cast<size_t>(i) % ids.size()];
    if (id.empty()) id = "%";
    id.replace(id.find('%'), 1, std::to_string(i));
    std::string d = "{\"_id\":" + id + ",\"i\":" + std::to_string(i);
    if (rng() % 8) d += ",\"k\":" + ks[rng() % ks.size()];
    if (rng() % 3 == 0) d += ",\"n\":{\"m\":" + ks[rng() % ks.size()] + "}";
    else if (rng() % 3 == 0)
      d += ",\"n\":[{\"m\":" + ks[rng() % ks.size()] + "},{},{\"m\":" + ks[rng() % ks.size()] + "}]";
    d += ",\"g\":" + std::to_string(rng() % 50) + "}";
    ASSERT_TRUE(ix.insert(d)) << d;
    ASSERT_TRUE(sc.insert(d)) << d;
  }
  ASSERT_TRUE(cl.ok(
      "l", R"({"createIndexes":"F_ix","indexes":[{"key":{"k":1},"name":"k_1"},{"key":{"n.m":1,"i":1},"name":"nm"}]})"));
  ASSERT_TRUE(cl.ok("l", R"({"create":"F_view","viewOn":"F_scan","pipeline":[]})"));
  int n = 0;
  for (const auto& x : ks) {
    // Scalar local values (no array, document or NaN) are what an index can serve.
    bool scalar = x[0] != '[' && x[0] != '{';
    ASSERT_TRUE(in.insert("{\"_id\":" + std::to_string(n++) + ",\"x\":" + x + (scalar ? ",\"scalar\":true}" : "}")));
  }
  for (const char* x :
       {R"("x":[1,"x",2.5])", R"("x":[1,1])", R"("x":{"$regularExpression":{"pattern":"^x","options":""}})",
        R"("y":[{"z":1},{"z":"1"},{}])", R"("y":{"z":null})", R"("x":{"$numberLong":"3"})", R"("x":7.0)",
        R"("x":{"$numberDecimal":"1"})", R"("x":{"$minKey":1})", R"("g":7)"})
    ASSERT_TRUE(in.insert("{\"_id\":" + std::to_string(n++) + "," + x + "}"));
  auto join = [&](const std::string& from, const std::string& local, const std::string& foreign, bool only_scalars) {
    std::string p = R"({"aggregate":"In","cursor":{},"pipeline":[)";
    if (only_scalars) p += R"({"$match":{"scalar":true,"x":{"$ne":null}}},)";
    p += R"({"$lookup":{"from":")" + from + R"(","localField":")" + local + R"(","foreignField":")" + foreign +
         R"(","as":"m"}},{"$project":{"m":"$m.i"}}]})";
    return to_json(cl.command("l", p).get());
  };
  auto check = [&](const std::string& when) {
    for (const char* local : {"x", "y.z", "g"})
      for (const char* foreign : {"k", "n.m", "_id", "g"})
        for (bool only_scalars : {false, true}) {
          SCOPED_TRACE(when + " " + local + " -> " + foreign + (only_scalars ? " (scalars)" : ""));
          std::string want = join("F_view", local, foreign, only_scalars);
          EXPECT_NE(want.find("\"m\""), std::string::npos) << want;
          EXPECT_EQ(join("F_ix", local, foreign, only_scalars), want);
          EXPECT_EQ(join("F_scan", local, foreign, only_scalars), want);
        }
    std::string none = join("Nope", "x", "k", false);
    EXPECT_EQ(none.find("\"m\" : [ 1"), std::string::npos) << none;
  };
  check("built");
  // g is joined often enough for an automatic index on both collections.
  for (int i = 0; i < 40; ++i) join("F_scan", "g", "g", false), join("F_ix", "g", "g", false);
  check("after automatic indexes");
  bson_error_t err;
  for (const char* name : {"F_ix", "F_scan"}) {
    std::string c(name);
    ASSERT_TRUE(cl.ok("l",
                      R"({"update":")" + c +
                          R"(","updates":[{"q":{"k":2},"u":{"$set":{"k":"x","g":3}},"multi":true},)"
                          R"({"q":{"n.m":1},"u":{"$unset":{"n":1}},"multi":true}]})",
                      &err))
        << err.message;
    ASSERT_TRUE(cl.ok(
        "l", R"({"delete":")" + c + R"(","deletes":[{"q":{"k":true},"limit":0},{"q":{"g":{"$lt":40}},"limit":0}]})",
        &err))
        << err.message;  // enough to renumber the slots
    ASSERT_TRUE(
        cl.ok("l",
              R"({"insert":")" + c +
                  R"(","documents":[{"_id":"new1","i":-1,"k":1,"g":7},{"_id":"new2","i":-2,"k":[2,"1"],"n":{"m":2}}]})",
              &err))
        << err.message;
  }
  check("after writes");
}

// A lookup served by an index sees the foreign collection as the command first read it, even
// while another connection updates, deletes and re-inserts the documents it joins: the joined
// document is the one an earlier read of the same command saw.
TEST(Lookups, IndexServedJoinsSeeTheCommandsSnapshot) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri()), writer_cl(server.uri());
  Coll f(cl, "s", "F"), in(cl, "s", "In");
  for (int i = 0; i < 2000; ++i)
    ASSERT_TRUE(f.insert("{\"_id\":" + std::to_string(i) + ",\"k\":" + std::to_string(3 + i % 50) + "}"));
  ASSERT_TRUE(f.insert(R"({"_id":"flip","k":1})"));
  ASSERT_TRUE(cl.ok("s", R"({"createIndexes":"F","indexes":[{"key":{"k":1},"name":"k_1"}]})"));
  ASSERT_TRUE(in.insert(R"({"_id":0})"));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const char* steps[] = {
        R"({"update":"F","updates":[{"q":{"_id":"flip"},"u":{"$set":{"k":2}}}]})",
        R"({"update":"F","updates":[{"q":{"_id":"flip"},"u":{"$set":{"k":1}}},{"q":{"_id":7},"u":{"$inc":{"n":1}}}]})",
        R"({"delete":"F","deletes":[{"q":{"_id":"flip"},"limit":1}]})",
        R"({"insert":"F","documents":[{"_id":"flip","k":2}]})"};
    for (size_t i = 0; !stop.load(); ++i) writer_cl.ok("s", steps[i % 4]);
  });
  // The sub-pipeline reads F first (the command's snapshot of it); the localField join on the
  // indexed k comes after.
  const std::string cmd = R"({"aggregate":"In","cursor":{},"pipeline":[
      {"$lookup":{"from":"F","pipeline":[{"$match":{"_id":"flip"}}],"as":"before"}},
      {"$set":{"x":[1,2]}},
      {"$lookup":{"from":"F","localField":"x","foreignField":"k","as":"joined"}},
      {"$project":{"_id":0,"before":"$before.k","joined":"$joined.k","same":{"$eq":["$before.k","$joined.k"]},"n":{"$size":"$joined"}}}]})";
  // Until the join has been seen both with and without the flipping document (a slow build
  // takes longer to get there).
  int present = 0, absent = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((present <= 10 || absent <= 10) && std::chrono::steady_clock::now() < until) {
    std::string r = to_json(cl.command("s", cmd).get());
    ASSERT_NE(r.find("\"same\" : "), std::string::npos) << r;
    EXPECT_NE(r.find("\"same\" : true"), std::string::npos) << r;
    (r.find("\"n\" : 0") == std::string::npos ? present : absent)++;
  }
  stop = true;
  writer.join();
  EXPECT_GT(present, 10);
  EXPECT_GT(absent, 10);
}

// A $unionWith sub-pipeline gives what the same pipeline run as the aggregate gives, whether its
// collection has indexes on the leading $match's fields, has none, or is a view; a missing one
// gives nothing. Through writes that renumber the slots.
TEST(Unions, SubPipelinesGiveWhatTheSamePipelineGivesAlone) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never"}});
  Client cl(server.uri());
  Coll ix(cl, "u", "F_ix"), sc(cl, "u", "F_scan"), in(cl, "u", "In");
  const std::vector<std::string> ks = {
      "1",    "{\"$numberLong\":\"1\"}",     "1.0",  "2", "\"1\"", "null", "[1,2]", "{\"a\":1}",
      "true", "{\"$numberDouble\":\"NaN\"}", "\"x\""};
  std::mt19937 rng(5);
  for (int i = 0; i < 1200; ++i) {
    std::string d = "{\"_id\":" + std::to_string(i) + ",\"g\":" + std::to_string(rng() % 40);
    if (rng() % 8) d += ",\"k\":" + ks[rng() % ks.size()];
    d += ",\"p\":" + std::to_string(i % 7) + ".25,\"t\":\"" + (rng() % 2 ? "Open" : "Close") + "\"}";
    ASSERT_TRUE(ix.insert(d)) << d;
    ASSERT_TRUE(sc.insert(d)) << d;
  }
  ASSERT_TRUE(cl.ok(
      "u", R"({"createIndexes":"F_ix","indexes":[{"key":{"k":1},"name":"k_1"},{"key":{"g":1,"t":1},"name":"g_t"}]})"));
  ASSERT_TRUE(cl.ok("u", R"({"create":"F_view","viewOn":"F_scan","pipeline":[]})"));
  ASSERT_TRUE(in.insert(R"({"_id":"only"})"));
  const std::vector<std::string> pipelines = {
      R"([{"$match":{"k":1}}])",
      R"([{"$match":{"k":{"$in":["1",true,null]},"t":"Open"}}])",
      R"([{"$match":{"g":{"$in":[3,4,5]},"t":"Open"}},{"$group":{"_id":"$g","s":{"$sum":"$p"},"n":{"$sum":1}}},{"$sort":{"_id":1}}])",
      R"([{"$match":{"g":7,"k":{"$ne":2}}},{"$project":{"_id":0,"p":1}}])",
      R"([{"$match":{"$or":[{"g":1},{"k":"x"}]}}])",
      R"([{"$match":{"k":{"$numberDouble":"NaN"}}}])",
      R"([{"$match":{"g":{"$gte":38}}},{"$project":{"k":1}}])",
      R"([{"$project":{"_id":1,"g":1}},{"$match":{"g":2}}])",
      R"([{"$match":{"g":11}},{"$unionWith":{"coll":"F_ix","pipeline":[{"$match":{"g":12,"t":"Close"}}]}}])",
      R"([])"};
  auto run = [&](const std::string& coll, const std::string& p, bool nested) {
    std::string cmd = nested ? R"({"aggregate":"In","cursor":{"batchSize":100000},"pipeline":[{"$match":{"_id":0}},)"
                               R"({"$unionWith":{"coll":")" +
                                   coll + R"(","pipeline":)" + p + "}}]}"
                             : R"({"aggregate":")" + coll + R"(","cursor":{"batchSize":100000},"pipeline":)" + p + "}";
    std::string reply = to_json(cl.command("u", cmd).get());
    const size_t from = reply.find("\"firstBatch\""), to = reply.find("\"id\" :");
    return from == std::string::npos || to == std::string::npos ? reply : reply.substr(from, to - from);
  };
  auto check = [&](const std::string& when) {
    for (const auto& p : pipelines) {
      SCOPED_TRACE(when + " " + p);
      const std::string want = run("F_scan", p, false);
      for (const char* coll : {"F_ix", "F_scan", "F_view"}) EXPECT_TRUE(run(coll, p, true) == want) << coll;
    }
    std::string none = run("Nope", R"([{"$match":{"g":1}}])", true);
    EXPECT_NE(none.find("\"firstBatch\" : [  ]"), std::string::npos) << none;
  };
  check("built");
  bson_error_t err;
  for (const char* name : {"F_ix", "F_scan"}) {
    std::string c(name);
    ASSERT_TRUE(cl.ok(
        "u",
        R"({"update":")" + c + R"(","updates":[{"q":{"k":2},"u":{"$set":{"k":1,"g":3,"t":"Open"}},"multi":true}]})",
        &err))
        << err.message;
    ASSERT_TRUE(cl.ok("u", R"({"delete":")" + c + R"(","deletes":[{"q":{"g":{"$lt":25}},"limit":0}]})", &err))
        << err.message;  // enough to renumber the slots
    ASSERT_TRUE(
        cl.ok("u",
              R"({"insert":")" + c +
                  R"(","documents":[{"_id":"n1","g":3,"k":1,"t":"Open","p":1.5},{"_id":"n2","g":7,"k":[1,2]}]})",
              &err))
        << err.message;
  }
  check("after writes");
}

// Views are reused across commands only while nothing they read changed.
TEST(ViewCache, ResultsFollowEveryChangeOfWhatTheViewReads) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never", "--enable-test-commands"}});
  Client cl(server.uri());
  Coll ticks(cl, "v", "ticks"), names(cl, "v", "names");
  ASSERT_TRUE(ticks.insert(R"({"_id":1,"tk":"A","p":10})"));
  ASSERT_TRUE(ticks.insert(R"({"_id":2,"tk":"B","p":20})"));
  ASSERT_TRUE(names.insert(R"({"_id":"A","n":"alpha"})"));
  ASSERT_TRUE(cl.ok(
      "v",
      R"({"create":"named","viewOn":"ticks","pipeline":[{"$lookup":{"from":"names","localField":"tk","foreignField":"_id","as":"x"}},{"$project":{"tk":1,"n":{"$first":"$x.n"}}}]})"));
  ASSERT_TRUE(cl.ok("v", R"({"create":"top","viewOn":"named","pipeline":[{"$sort":{"_id":-1}},{"$limit":1}]})"));
  ASSERT_TRUE(
      cl.ok("v", R"({"create":"clock","viewOn":"ticks","pipeline":[{"$project":{"t":"$$NOW"}},{"$limit":1}]})"));
  Coll named(cl, "v", "named"), top(cl, "v", "top"), clock(cl, "v", "clock");
  auto rows = [](Coll& c) {
    std::string all;
    for (auto& r : c.find("{}")) all += r + ";";
    return all;
  };
  const std::string first = R"({ "_id" : 1, "tk" : "A", "n" : "alpha" };{ "_id" : 2, "tk" : "B" };)";
  EXPECT_EQ(rows(named), first);
  EXPECT_EQ(rows(named), first);  // served again
  EXPECT_EQ(rows(top), R"({ "_id" : 2, "tk" : "B" };)");
  ASSERT_TRUE(names.insert(R"({"_id":"B","n":"beta"})"));  // the looked-up collection changes
  EXPECT_EQ(rows(top), R"({ "_id" : 2, "tk" : "B", "n" : "beta" };)");
  ASSERT_TRUE(ticks.insert(R"({"_id":3,"tk":"A","p":30})"));  // the source changes
  EXPECT_EQ(rows(top), R"({ "_id" : 3, "tk" : "A", "n" : "alpha" };)");
  EXPECT_EQ(named.count("{}"), 3);
  ASSERT_TRUE(cl.ok("v", R"({"drop":"names"})"));  // dropped, then made again with other content
  EXPECT_EQ(rows(top), R"({ "_id" : 3, "tk" : "A" };)");
  ASSERT_TRUE(names.insert(R"({"_id":"A","n":"again"})"));
  EXPECT_EQ(rows(top), R"({ "_id" : 3, "tk" : "A", "n" : "again" };)");
  ASSERT_TRUE(cl.ok("v", R"({"drop":"top"})"));  // the view itself redefined
  ASSERT_TRUE(cl.ok("v", R"({"create":"top","viewOn":"named","pipeline":[{"$sort":{"_id":1}},{"$limit":1}]})"));
  EXPECT_EQ(rows(top), R"({ "_id" : 1, "tk" : "A", "n" : "again" };)");
  // A view reading the instant is computed every time.
  ASSERT_TRUE(cl.ok("admin", R"({"setClock":{"$date":"2026-01-01T00:00:00Z"},"mode":"fixed"})"));
  std::string before = rows(clock);
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":60000})"));
  EXPECT_NE(rows(clock), before);
  // Views reading the date are kept while it stays the same, and followed when it changes: the
  // India date through a view on the view, the UTC year beside a field.
  ASSERT_TRUE(cl.ok(
      "v",
      R"({"create":"today","viewOn":"ticks","pipeline":[{"$project":{"d":{"$dateToString":{"format":"%Y-%m-%d","date":"$$NOW","timezone":"Asia/Kolkata"}}}},{"$limit":1}]})"));
  ASSERT_TRUE(cl.ok("v", R"({"create":"on_today","viewOn":"today","pipeline":[{"$project":{"d":1}}]})"));
  ASSERT_TRUE(cl.ok(
      "v",
      R"({"create":"year","viewOn":"ticks","pipeline":[{"$project":{"y":{"$add":[{"$getField":"p"},{"$year":"$$NOW"}]}}},{"$limit":1}]})"));
  Coll on_today(cl, "v", "on_today"), year(cl, "v", "year");
  ASSERT_TRUE(cl.ok("admin", R"({"setClock":{"$date":"2026-12-31T18:00:00Z"},"mode":"fixed"})"));  // 23:30 in India
  const std::string dec31 = R"({ "_id" : 1, "d" : "2026-12-31" };)", y2026 = R"({ "_id" : 1, "y" : 2036 };)";
  EXPECT_EQ(rows(on_today), dec31);
  EXPECT_EQ(rows(year), y2026);
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":60000})"));
  EXPECT_EQ(rows(on_today), dec31);
  EXPECT_EQ(rows(year), y2026);
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":1800000})"));  // 00:31 in India, still 2026 in UTC
  EXPECT_EQ(rows(on_today), R"({ "_id" : 1, "d" : "2027-01-01" };)");
  EXPECT_EQ(rows(year), y2026);
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":21600000})"));
  EXPECT_EQ(rows(year), R"({ "_id" : 1, "y" : 2037 };)");
}

// Find and aggregation results are reused across commands only while nothing they read changed.
TEST(ReadCache, ReadsFollowEveryChangeOfWhatTheyRead) {
  DocstoreServer server(DocstoreServer::Options{{}, {"--sync=never", "--enable-test-commands"}});
  Client cl(server.uri());
  Coll a(cl, "r", "a"), b(cl, "r", "b"), c(cl, "r", "c");
  for (const char* d : {R"({"_id":1,"k":"x"})", R"({"_id":2,"k":"y"})", R"({"_id":3,"k":"x"})"})
    ASSERT_TRUE(a.insert(d));
  ASSERT_TRUE(b.insert(R"({"_id":"x","n":1})"));
  auto agg = [&](const char* coll, const std::string& pipeline, const std::string& opts = "{}") {
    Coll on(cl, "r", coll);
    mongoc_cursor_t* cur = mongoc_collection_aggregate(
        on.c, MONGOC_QUERY_NONE, json(R"({"pipeline":)" + pipeline + "}").get(), json(opts).get(), nullptr);
    std::string all;
    const bson_t* d;
    while (mongoc_cursor_next(cur, &d)) all += to_json(d) + ";";
    bson_error_t e;
    EXPECT_FALSE(mongoc_cursor_error(cur, &e)) << e.message;
    mongoc_cursor_destroy(cur);
    return all;
  };
  const std::string joined =
      R"([{"$lookup":{"from":"b","localField":"k","foreignField":"_id","as":"j"}},{"$project":{"n":"$j.n"}}])";
  const std::string first = R"({ "_id" : 1, "n" : [ 1 ] };{ "_id" : 2, "n" : [  ] };{ "_id" : 3, "n" : [ 1 ] };)";
  EXPECT_EQ(agg("a", joined), first);
  EXPECT_EQ(agg("a", joined, R"({"batchSize":1})"), first);  // served again, a batch at a time
  EXPECT_EQ(agg("a", joined, R"({"batchSize":1})"), first);
  ASSERT_TRUE(cl.ok("r", R"({"update":"b","updates":[{"q":{"_id":"x"},"u":{"$set":{"n":5}}}]})"));  // the joined side
  EXPECT_EQ(agg("a", joined), R"({ "_id" : 1, "n" : [ 5 ] };{ "_id" : 2, "n" : [  ] };{ "_id" : 3, "n" : [ 5 ] };)");
  ASSERT_TRUE(a.insert(R"({"_id":4,"k":"y"})"));  // the collection read
  EXPECT_EQ(
      agg("a", joined),
      R"({ "_id" : 1, "n" : [ 5 ] };{ "_id" : 2, "n" : [  ] };{ "_id" : 3, "n" : [ 5 ] };{ "_id" : 4, "n" : [  ] };)");
  ASSERT_TRUE(b.insert(R"({"_id":"y","n":7})"));
  EXPECT_EQ(
      agg("a", joined),
      R"({ "_id" : 1, "n" : [ 5 ] };{ "_id" : 2, "n" : [ 7 ] };{ "_id" : 3, "n" : [ 5 ] };{ "_id" : 4, "n" : [ 7 ] };)");
  ASSERT_TRUE(cl.ok("r", R"({"drop":"b"})"));
  EXPECT_EQ(
      agg("a", joined),
      R"({ "_id" : 1, "n" : [  ] };{ "_id" : 2, "n" : [  ] };{ "_id" : 3, "n" : [  ] };{ "_id" : 4, "n" : [  ] };)");
  // A collection not there yet, then made; a view over one.
  EXPECT_EQ(agg("c", "[]"), "");
  ASSERT_TRUE(c.insert(R"({"_id":1})"));
  EXPECT_EQ(agg("c", "[]"), R"({ "_id" : 1 };)");
  ASSERT_TRUE(cl.ok("r", R"({"create":"xs","viewOn":"a","pipeline":[{"$match":{"k":"x"}}]})"));
  EXPECT_EQ(agg("xs", R"([{"$count":"n"}])"), R"({ "n" : 2 };)");
  ASSERT_TRUE(a.insert(R"({"_id":5,"k":"x"})"));
  EXPECT_EQ(agg("xs", R"([{"$count":"n"}])"), R"({ "n" : 3 };)");
  // Finds the same way.
  auto found = [](Coll& on, const std::string& filter) {
    std::string all;
    for (auto& r : on.find(filter, R"({"projection":{"k":0}})")) all += r + ";";
    return all;
  };
  EXPECT_EQ(found(a, R"({"k":"x"})"), R"({ "_id" : 1 };{ "_id" : 3 };{ "_id" : 5 };)");
  EXPECT_EQ(found(a, R"({"k":"x"})"), R"({ "_id" : 1 };{ "_id" : 3 };{ "_id" : 5 };)");
  ASSERT_TRUE(cl.ok("r", R"({"delete":"a","deletes":[{"q":{"_id":3},"limit":1}]})"));
  EXPECT_EQ(found(a, R"({"k":"x"})"), R"({ "_id" : 1 };{ "_id" : 5 };)");
  // The clock: the India date in the pipeline, the instant through `let`.
  ASSERT_TRUE(cl.ok("admin", R"({"setClock":{"$date":"2026-12-31T18:00:00Z"},"mode":"fixed"})"));
  const std::string day =
      R"([{"$limit":1},{"$project":{"d":{"$dateToString":{"format":"%Y-%m-%d","date":"$$NOW","timezone":"Asia/Kolkata"}}}}])";
  EXPECT_EQ(agg("c", day), R"({ "_id" : 1, "d" : "2026-12-31" };)");
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":60000})"));
  EXPECT_EQ(agg("c", day), R"({ "_id" : 1, "d" : "2026-12-31" };)");
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":1800000})"));
  EXPECT_EQ(agg("c", day), R"({ "_id" : 1, "d" : "2027-01-01" };)");
  ASSERT_TRUE(c.insert(R"({"_id":2,"d":"2027-01-01"})"));
  const std::string today =
      R"({"$expr":{"$eq":["$d",{"$dateToString":{"format":"%Y-%m-%d","date":"$$NOW","timezone":"Asia/Kolkata"}}]}})";
  EXPECT_EQ(found(c, today), R"({ "_id" : 2, "d" : "2027-01-01" };)");
  EXPECT_EQ(found(c, today), R"({ "_id" : 2, "d" : "2027-01-01" };)");
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":86400000})"));
  EXPECT_EQ(found(c, today), "");
  const std::string at = R"([{"$project":{"t":"$$t"}}])";
  const std::string before = agg("c", at, R"({"let":{"t":"$$NOW"}})");
  ASSERT_TRUE(cl.ok("admin", R"({"advanceClock":1})"));
  EXPECT_NE(agg("c", at, R"({"let":{"t":"$$NOW"}})"), before);
}

}  // namespace
