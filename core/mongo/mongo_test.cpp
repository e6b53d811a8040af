#include "core/mongo/mongo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing/testing.h"

namespace {

using core::Array;
using core::Document;
using core::Value;
using namespace core::mongo;

std::string quick(const std::string& uri) { return uri + "?serverSelectionTimeoutMS=3000"; }

// One docstore for the suite; each test works in its own database.
class Mongo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing_support::DocstoreServer(testing_support::DocstoreServer::Options{{}, {"--sync=never"}});
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    client_ = std::make_unique<Client>(quick(server_->uri()));
    db_ = std::make_unique<Database>(
        client_->database(std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  Collection coll(const std::string& name) { return db_->collection(name); }

  static testing_support::DocstoreServer* server_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<Database> db_;
};
testing_support::DocstoreServer* Mongo::server_ = nullptr;

TEST_F(Mongo, WritesAndReadsKeepTypesAndOrder) {
  auto c = coll("TR");
  Value id = c.insert_one(Document{
      {"Username", "u1"}, {"Qty", int32_t(5)}, {"Big", int64_t(1) << 40}, {"Price", 25000.0}, {"Trade", "Open"}});
  ASSERT_TRUE(id.is_object_id());
  EXPECT_EQ(c.insert_one(Document{{"_id", "given"}, {"Username", "u2"}, {"Qty", int32_t(7)}, {"Trade", "Close"}}),
            Value("given"));

  auto first = c.find_one(Document{{"Username", "u1"}});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->fields().front().first, "_id");
  EXPECT_EQ(*first->get("_id"), id);
  EXPECT_TRUE(first->get("Qty")->is_int32());
  EXPECT_TRUE(first->get("Big")->is_int64());
  EXPECT_TRUE(first->get("Price")->is_double());
  EXPECT_FALSE(c.find_one(Document{{"Username", "nobody"}}));

  for (int i = 0; i < 10; ++i) c.insert_one(Document{{"Username", "bulk"}, {"n", int32_t(i)}});
  FindOptions opts;
  opts.sort = Document{{"n", int32_t(-1)}};
  opts.skip = 2;
  opts.limit = 3;
  opts.projection = Document{{"_id", int32_t(0)}, {"n", int32_t(1)}};
  auto docs = c.find(Document{{"Username", "bulk"}}, opts);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0], (Document{{"n", int32_t(7)}}));
  EXPECT_EQ(docs[2], (Document{{"n", int32_t(5)}}));

  int seen = 0;
  FindOptions small;
  small.batch_size = 3;  // several getMore rounds
  c.for_each(Document{{"Username", "bulk"}}, small,
             [&](const Document& d) { EXPECT_EQ(d.get("n")->as_int32(), seen++); });
  EXPECT_EQ(seen, 10);

  EXPECT_EQ(c.count_documents(Document{{"Username", "bulk"}}), 10);
  EXPECT_EQ(c.count_documents(Document{{"Username", "bulk"}}, 2, 5), 5);
  EXPECT_EQ(c.count_documents(), 12);
  EXPECT_EQ(c.estimated_document_count(), 12);
  EXPECT_EQ(c.distinct("Trade"), (Array{Value("Open"), Value("Close")}));

  auto grouped =
      c.aggregate(Array{Document{{"$match", Document{{"Username", "bulk"}}}},
                        Document{{"$group", Document{{"_id", nullptr}, {"total", Document{{"$sum", "$n"}}}}}}});
  ASSERT_EQ(grouped.size(), 1u);
  EXPECT_EQ(grouped[0].get("total")->integer(), 45);
}

TEST_F(Mongo, UpdatesReplacesDeletes) {
  auto c = coll("S");
  auto r = c.update_one(Document{{"k", "a"}}, Document{{"$set", Document{{"v", int32_t(1)}}}}, true);
  EXPECT_EQ(r.matched, 0);
  ASSERT_TRUE(r.upserted_id);
  r = c.update_one(Document{{"k", "a"}}, Document{{"$set", Document{{"v", int32_t(1)}}}}, true);
  EXPECT_EQ(r.matched, 1);
  EXPECT_EQ(r.modified, 0);
  EXPECT_FALSE(r.upserted_id);
  c.insert_many({Document{{"k", "b"}, {"v", int32_t(2)}}, Document{{"k", "b"}, {"v", int32_t(3)}}});
  r = c.update_many(Document{{"k", "b"}}, Document{{"$inc", Document{{"v", int32_t(10)}}}});
  EXPECT_EQ(r.matched, 2);
  EXPECT_EQ(r.modified, 2);
  r = c.replace_one(Document{{"k", "a"}}, Document{{"k", "a"}, {"w", true}});
  EXPECT_EQ(r.modified, 1);
  EXPECT_FALSE(c.find_one(Document{{"k", "a"}})->contains("v"));

  EXPECT_EQ(c.delete_one(Document{{"k", "b"}}), 1);
  EXPECT_EQ(c.delete_many(Document{{"k", Document{{"$in", Array{Value("a"), Value("b")}}}}}), 2);
  EXPECT_EQ(c.delete_many(Document{}), 0);
}

TEST_F(Mongo, FindOneAndModify) {
  auto c = coll("F");
  c.insert_one(Document{{"k", "a"}, {"w", true}});
  auto before = c.find_one_and_update(Document{{"k", "a"}}, Document{{"$set", Document{{"w", false}}}});
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->get("w")->as_bool());
  FindAndModifyOptions after;
  after.return_new = true;
  after.upsert = true;
  auto created = c.find_one_and_update(Document{{"k", "z"}}, Document{{"$set", Document{{"w", int32_t(1)}}}}, after);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->get("w")->as_int32(), 1);
  EXPECT_FALSE(c.find_one_and_update(Document{{"k", "none"}}, Document{{"$set", Document{{"w", int32_t(2)}}}}));
  auto removed = c.find_one_and_delete(Document{{"k", "a"}});
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->get("w")->as_bool());
  EXPECT_EQ(c.count_documents(), 1);
}

TEST_F(Mongo, ServerErrorsAreOperationFailures) {
  auto c = coll("U");
  c.insert_one(Document{{"_id", int32_t(1)}});
  try {
    c.insert_one(Document{{"_id", int32_t(1)}});
    FAIL() << "no error";
  } catch (const OperationFailure& e) {
    EXPECT_TRUE(e.is_duplicate_key());
    EXPECT_EQ(e.code(), 11000);
  }
  try {
    db_->run_command(Document{{"noSuchCommand", int32_t(1)}});
    FAIL() << "no error";
  } catch (const OperationFailure& e) {
    EXPECT_EQ(e.code(), 59);
  }
  // Refused by the driver before sending: not a server error.
  try {
    c.update_one(Document{}, Document{{"plain", int32_t(1)}});
    FAIL() << "no error";
  } catch (const OperationFailure&) {
    FAIL() << "a client-side refusal came back as a server error";
  } catch (const Error&) {
  }
}

TEST_F(Mongo, InsertManyReportsEachFailedWrite) {
  auto c = coll("M");
  std::vector<Document> docs;
  for (int i : {1, 2, 2, 3, 3, 4}) docs.push_back(Document{{"_id", int32_t(i)}});
  try {
    c.insert_many(docs, true);
    FAIL() << "no error";
  } catch (const BulkWriteError& e) {
    EXPECT_EQ(e.result().inserted, 2);
    ASSERT_EQ(e.write_errors().size(), 1u);
    EXPECT_EQ(e.write_errors()[0].index, 2u);
    EXPECT_TRUE(e.is_duplicate_key());
  }
  c.drop();
  try {
    c.insert_many(docs, false);
    FAIL() << "no error";
  } catch (const BulkWriteError& e) {
    EXPECT_EQ(e.result().inserted, 4);
    ASSERT_EQ(e.write_errors().size(), 2u);
    EXPECT_EQ(e.write_errors()[0].index, 2u);
    EXPECT_EQ(e.write_errors()[1].index, 4u);
  }
  EXPECT_EQ(c.count_documents(), 4);
  EXPECT_EQ(c.insert_many({}).inserted, 0);
}

TEST_F(Mongo, BulkUpsertsWithoutJournalWait) {
  auto c = coll("LivePrice").with_journal(false);
  auto bulk = c.bulk(false);
  for (int i = 0; i < 3000; ++i)
    bulk.update_one(Document{{"Token", std::to_string(i)}}, Document{{"$set", Document{{"LTP", 100.0 + i}}}}, true);
  BulkResult r = bulk.execute();
  EXPECT_EQ(r.upserted, 3000);
  EXPECT_EQ(r.upserted_ids.size(), 3000u);
  EXPECT_TRUE(bulk.empty());
  for (int i = 0; i < 3000; ++i)
    bulk.update_one(Document{{"Token", std::to_string(i)}}, Document{{"$set", Document{{"LTP", 1.0}}}}, true);
  bulk.delete_one(Document{{"Token", "0"}});
  r = bulk.execute();
  EXPECT_EQ(r.matched, 3000);
  EXPECT_EQ(r.modified, 3000);
  EXPECT_EQ(r.deleted, 1);
  EXPECT_EQ(coll("LivePrice").count_documents(), 2999);
  EXPECT_EQ(bulk.execute().matched, 0);  // empty: nothing sent

  auto ordered = coll("O").bulk(true);
  ordered.insert_one(Document{{"_id", int32_t(1)}})
      .insert_one(Document{{"_id", int32_t(1)}})
      .insert_one(Document{{"_id", int32_t(2)}});
  try {
    ordered.execute();
    FAIL() << "no error";
  } catch (const BulkWriteError& e) {
    EXPECT_EQ(e.result().inserted, 1);
    EXPECT_TRUE(e.is_duplicate_key());
  }
}

TEST_F(Mongo, DatabaseCollectionsAndViews) {
  db_->create_collection("Base");
  coll("Base").insert_many({Document{{"x", int32_t(1)}}, Document{{"x", int32_t(2)}}});
  db_->create_view("BigX", "Base", Array{Document{{"$match", Document{{"x", Document{{"$gt", int32_t(1)}}}}}}});
  auto names = db_->list_collection_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "Base"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "BigX"), names.end());
  auto views = db_->list_collection_names(Document{{"type", "view"}});
  EXPECT_EQ(views, std::vector<std::string>{"BigX"});
  EXPECT_EQ(coll("BigX").find().size(), 1u);

  coll("Missing").drop();  // not an error
  coll("BigX").drop();
  coll("Base").drop();
  EXPECT_TRUE(db_->list_collection_names().empty());

  coll("Again").insert_one(Document{{"a", int32_t(1)}});
  auto dbs = client_->list_database_names();
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), db_->name()), dbs.end());
  client_->drop_database(db_->name());
  dbs = client_->list_database_names();
  EXPECT_EQ(std::find(dbs.begin(), dbs.end(), db_->name()), dbs.end());
}

TEST_F(Mongo, CreateIndex) {
  auto c = coll("I");
  c.insert_one(Document{{"x", int32_t(1)}});
  EXPECT_EQ(c.create_index(Document{{"x", int32_t(1)}, {"y", int32_t(-1)}}), "x_1_y_-1");
  EXPECT_EQ(c.create_index(Document{{"x", int32_t(1)}}, Document{{"unique", true}, {"name", "ux"}}), "ux");
  try {
    c.insert_one(Document{{"x", int32_t(1)}});
    FAIL() << "no error";
  } catch (const OperationFailure& e) {
    EXPECT_TRUE(e.is_duplicate_key());
  }
}

TEST_F(Mongo, EightThreadsClaimOneKeyOnce) {
  auto c = coll("claims");
  std::atomic<int> upserted{0}, matched{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      try {
        auto r = c.update_one(Document{{"signal", "S1"}}, Document{{"$setOnInsert", Document{{"by", "x"}}}}, true);
        (r.upserted_id ? upserted : matched)++;
        for (int i = 0; i < 50; ++i) c.insert_one(Document{{"n", int32_t(i)}});
      } catch (const Error&) {
        ++errors;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(upserted.load(), 1);
  EXPECT_EQ(matched.load(), 7);
  EXPECT_EQ(c.count_documents(Document{{"n", Document{{"$exists", true}}}}), 400);
}

TEST_F(Mongo, ReconnectsAfterServerRestart) {
  auto c = coll("R");
  c.insert_one(Document{{"a", int32_t(1)}});
  server_->restart();
  // The first operation after the restart may meet the broken connection; a later one succeeds.
  bool ok = false;
  for (int i = 0; i < 5 && !ok; ++i) {
    try {
      c.count_documents();
      ok = true;
    } catch (const ConnectionFailure&) {
    }
  }
  EXPECT_TRUE(ok);
}

TEST(MongoNoServer, CreatedWhileDownThenConnectionFailure) {
  int port = testing_support::free_port();
  Client client("mongodb://127.0.0.1:" + std::to_string(port) + "/?serverSelectionTimeoutMS=300");
  auto c = client.database("d").collection("c");
  EXPECT_THROW(c.find_one(), ConnectionFailure);
  EXPECT_THROW(c.insert_one(Document{{"a", int32_t(1)}}), ConnectionFailure);
  EXPECT_THROW(client.database("d").run_command(Document{{"ping", int32_t(1)}}), ConnectionFailure);
}

TEST(MongoNoServer, InvalidStringNamesNoSecret) {
  try {
    Client c("mongodb://user:TopSecret99@127.0.0.1:notaport/");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("TopSecret99"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Client("http://x"), Error);
}

TEST(MongoAuth, CredentialsAreCheckedByTheServer) {
  testing_support::DocstoreServer server(
      testing_support::DocstoreServer::Options{{{"trader", "Pw-123"}}, {"--sync=never"}});
  Client good(quick(server.uri()));
  good.database("d").collection("c").insert_one(Document{{"a", int32_t(1)}});
  std::string bad_uri =
      "mongodb://trader:Wrong-Secret@127.0.0.1:" + std::to_string(server.port()) + "/?serverSelectionTimeoutMS=2000";
  Client bad(bad_uri);
  try {
    bad.database("d").collection("c").find_one();
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).find("Wrong-Secret"), std::string::npos) << e.what();
    EXPECT_NE(dynamic_cast<const OperationFailure*>(&e), nullptr) << "refused credentials: " << e.what();
  }
}

}  // namespace
