/*
 * Runs the client against real redis-server processes that the tests start on loopback ports. A
 * test points its pools at a port through quick(), then checks both the values that come back and
 * the kind of error thrown. The early tests cover plain values, collections and pipelines; the
 * later ones tell an error reply from a broken connection and follow a pool through a server that
 * is down, restarted or stopped. Tests share no data, since a new server starts empty.
 */
#include "core/redis/redis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/testing/testing.h"

namespace {

using core::redis::Error;
using core::redis::Pool;
using core::redis::Reply;

// The short time-outs keep a test with an unreachable server from waiting for the 5 s and 30 s
// defaults.
core::redis::Options quick(int port, std::string password = {}) {
  core::redis::Options o;
  o.port = port;
  o.password = std::move(password);
  o.connect_timeout = std::chrono::milliseconds(500);
  o.command_timeout = std::chrono::milliseconds(2000);
  return o;
}

TEST(Redis, ValuesComeBackAsBytes) {
  testing_support::RedisServer server;
  Pool r(quick(server.port()));
  r.set("flag", "True");
  EXPECT_EQ(r.get("flag"), std::optional<std::string>("True"));
  EXPECT_EQ(r.get("missing"), std::nullopt);

  // The length 6 must be given: a, NUL, b, CR, LF and 0xff. Built from the bare literal, the
  // string would end at the NUL. CR LF is also the protocol's line end, so a client that split on
  // it would fail here.
  std::string binary("a\0b\r\n\xff", 6);
  r.set(binary, binary);
  EXPECT_EQ(r.get(binary), binary);
  EXPECT_TRUE(r.exists(binary));

  // TTL answers -1 for a key without expiry and -2 for a missing one, so a positive value proves
  // that EX was sent.
  r.set("ttl", "1", std::chrono::seconds(100));
  EXPECT_GT(r.ttl("ttl"), 0);
  EXPECT_TRUE(r.set_nx("nx", "1"));
  EXPECT_FALSE(r.set_nx("nx", "2"));

  // DEL counts keys that existed: flag and nx make 2, nothing adds none.
  EXPECT_EQ(r.del(std::vector<std::string>{"flag", "nx", "nothing"}), 2);
  EXPECT_EQ(r.del(std::vector<std::string>{}), 0);
  EXPECT_FALSE(r.exists("flag"));
}

TEST(Redis, KeysScanListsHashes) {
  testing_support::RedisServer server;
  Pool r(quick(server.port()));
  // With COUNT 100, 2500 keys take many SCAN rounds; a scan that stopped after its first reply
  // would come back far short.
  for (int i = 0; i < 2500; ++i) r.set("ASTSS_" + std::to_string(i), "x");
  r.set("SO_a", "x");
  EXPECT_EQ(r.keys("SO_*"), std::vector<std::string>{"SO_a"});
  auto scanned = r.scan("ASTSS_*", 100);
  EXPECT_EQ(scanned.size(), 2500u);

  EXPECT_EQ(r.rpush("l", "b"), 1);
  EXPECT_EQ(r.lpush("l", "a"), 2);
  EXPECT_EQ(r.lrange("l", 0, -1), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.lpop("l"), "a");

  r.hset("h", "f", "v");
  EXPECT_EQ(r.hget("h", "f"), "v");
  EXPECT_EQ(r.hget("h", "g"), std::nullopt);
  EXPECT_EQ(r.hgetall("h").size(), 1u);

  // MGET answers a missing key with nil in its place, so elements line up with the keys asked for.
  Reply rep = r.command({"MGET", "SO_a", "none"});
  ASSERT_EQ(rep.type, Reply::Type::Array);
  ASSERT_EQ(rep.elements.size(), 2u);
  EXPECT_EQ(rep.elements[0].bytes, "x");
  EXPECT_TRUE(rep.elements[1].is_nil());

  // INCR needs the "1" stored just before it, so a result of 2 also shows that the commands ran in
  // order.
  auto replies = r.pipeline({{"SET", "p", "1"}, {"INCR", "p"}, {"GET", "p"}});
  EXPECT_EQ(replies[1].integer, 2);
  EXPECT_EQ(replies[2].bytes, "2");

  r.flushdb();
  EXPECT_TRUE(r.keys("*").empty());
}

TEST(Redis, ServerErrorsAreNotTransportErrors) {
  testing_support::RedisServer server;
  Pool r(quick(server.port()));
  r.set("s", "text");
  try {
    r.lpush("s", "x");
    // FAIL() returns from the test and throws nothing, so the catch below can't swallow it.
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.transport());
    EXPECT_NE(std::string(e.what()).find("WRONGTYPE"), std::string::npos);
  }
  // The connection stays usable after an error reply.
  EXPECT_EQ(r.get("s"), "text");
}

TEST(Redis, PasswordIsSentAndNeverShown) {
  const std::string secret = "s3cr3t-Pass";
  testing_support::RedisServer server(secret);
  Pool good(quick(server.port(), secret));
  good.set("k", "v");
  EXPECT_EQ(good.get("k"), "v");

  // Without a password no AUTH is sent; the server answers the command itself with an error reply.
  Pool none(quick(server.port()));
  try {
    none.get("k");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.transport());
  }
  // The wrong password ends in the real one, so an error text quoting what was sent would be found
  // by the search below.
  Pool wrong(quick(server.port(), "wrong-" + secret));
  try {
    wrong.get("k");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_FALSE(e.transport());
    EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos);
  }
}

TEST(Redis, DatabaseSelection) {
  testing_support::RedisServer server;
  auto o = quick(server.port());
  o.db = 3;
  Pool three(o);
  Pool zero(quick(server.port()));
  three.set("k", "3");
  // Nil from database 0 shows that the write went to database 3.
  EXPECT_EQ(zero.get("k"), std::nullopt);
  EXPECT_EQ(three.get("k"), "3");
}

TEST(Redis, CreatedWhileDownConnectsLaterAndAfterRestart) {
  int port = testing_support::free_port();
  Pool r(quick(port));  // nothing listens yet
  try {
    r.get("k");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.transport());
  }

  testing_support::RedisServer server;
  Pool p(quick(server.port()));
  p.set("k", "1");
  // Fill the idle list with several connections, then restart the server under them.
  std::vector<std::thread> warm;
  // Simultaneous calls can't share a connection, so up to four may be left idle in the pool.
  for (int i = 0; i < 4; ++i) warm.emplace_back([&] { p.get("k"); });
  for (auto& t : warm) t.join();
  server.restart();
  ASSERT_TRUE(testing_support::wait_for_port(server.port()));
  // Stale connections are dropped; the call connects again (the server kept no data).
  EXPECT_EQ(p.get("k"), std::nullopt);
  p.set("k", "2");
  EXPECT_EQ(p.get("k"), "2");

  server.stop();
  try {
    p.get("k");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(e.transport());
  }
}

TEST(Redis, EightThreadsShareOnePoolCreatedWhileDown) {
  int port = testing_support::free_port();
  Pool r(quick(port));
  EXPECT_THROW(r.ping(), Error);
  testing_support::TempDir dir;
  // Started by hand because the pool already holds this port, while RedisServer picks its own.
  testing_support::Process server({"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no", "--dir", dir.path().string()},
                                  {}, dir.path() / "redis.log");
  ASSERT_TRUE(testing_support::wait_for_port(port));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
        try {
          r.set(key, key);
          // Keys are unique to a thread and a round, so a different value here would mean that
          // replies got crossed between threads.
          if (r.get(key) != key) ++failures;
          r.incr("counter");
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 threads times 500 rounds give 4000 increments and 4000 keys; "counter" itself doesn't match
  // t*.
  EXPECT_EQ(r.get("counter"), "4000");
  EXPECT_EQ(r.scan("t*").size(), 4000u);
}

}  // namespace
