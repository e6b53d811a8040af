// The job as the scheduler starts it, against a real redis-server.
#include <gtest/gtest.h>

#include "Crons/feed_reload/feed_reload.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

TEST(PurgeProgram, WipesAllButTheFlagAndFailsLoudlyWithoutRedis) {
  testing_support::RedisServer server;
  core::redis::Pool redis("127.0.0.1", server.port());
  redis.set("NSE_Open", "True");
  redis.set("BS_alice", "x");
  redis.set("ASTSS_1", "y");
  std::vector<std::string> argv = {"env",
                                   "REDIS_HOST_LOCAL=127.0.0.1",
                                   "REDIS_PORT_LOCAL=" + std::to_string(server.port()),
                                   "REDIS_HOST_REMOTE=127.0.0.1",
                                   "REDIS_PORT_REMOTE=1",
                                   "REDIS_PASSWORD_REMOTE=x",
                                   "MONGO_USERNAME=u",
                                   "MONGO_PASSWORD=p",
                                   "MONGO_HOST=127.0.0.1",
                                   "MONGO_PORT=1",
                                   "MONGO_DB_TRADE=t",
                                   "MONGO_DB_PATTERN=p",
                                   (testing_support::build_dir() / "Crons/key_purge/key_purge").string()};
  auto r = feed_reload::run_command(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "Deleted 2 keys.\n");
  EXPECT_EQ(redis.keys("*"), std::vector<std::string>{"NSE_Open"});

  server.stop();
  auto down = feed_reload::run_command(argv);
  EXPECT_NE(down.exit_status, 0);
  EXPECT_EQ(down.out, "");
  EXPECT_FALSE(down.err.empty());
}
