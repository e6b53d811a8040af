#include "Crons/key_purge/purge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/testing/testing.h"

namespace {

class PurgeTest : public ::testing::Test {
 protected:
  testing_support::RedisServer server_;
  core::redis::Pool redis_{"127.0.0.1", server_.port()};

  std::string purge() {
    std::ostringstream out;
    key_purge::purge(redis_, out);
    return out.str();
  }
  std::vector<std::string> remaining() {
    auto keys = redis_.keys("*");
    std::sort(keys.begin(), keys.end());
    return keys;
  }
};

}  // namespace

TEST_F(PurgeTest, EmptyDatabaseAndFlagAlone) {
  EXPECT_EQ(purge(), "No keys to delete.\n");
  redis_.set("NSE_Open", "True");
  EXPECT_EQ(purge(), "No keys to delete.\n");
  EXPECT_EQ(redis_.get("NSE_Open"), std::optional<std::string>("True"));
}

TEST_F(PurgeTest, KeepsExactlyTheFlag) {
  redis_.set("NSE_Open", "True");
  redis_.set("BS_alice", "{'SessId': 'x'}");
  redis_.rpush("ASTSS_1", "doc");
  redis_.hset("AST_NFO_43210", "f", "v");
  // Near misses of the flag's name go like any other key.
  redis_.set("nse_open", "1");
  redis_.set("NSE_Open ", "1");
  redis_.set("NSE_Ope", "1");
  redis_.set(std::string("NSE_Open\0", 9), "1");
  EXPECT_EQ(purge(), "Deleted 7 keys.\n");
  EXPECT_EQ(remaining(), std::vector<std::string>{"NSE_Open"});
  EXPECT_EQ(redis_.get("NSE_Open"), std::optional<std::string>("True"));
}

TEST_F(PurgeTest, ManyKeysInBatches) {
  std::vector<std::vector<std::string>> sets;
  for (int i = 0; i < 2500; ++i) sets.push_back({"SET", "k" + std::to_string(i), "v"});
  redis_.pipeline(sets);
  redis_.set("NSE_Open", "True");
  EXPECT_EQ(purge(), "Deleted 2500 keys.\n");
  EXPECT_EQ(remaining(), std::vector<std::string>{"NSE_Open"});
}

TEST_F(PurgeTest, CountsWhatTheServerRemoved) {
  for (const char* k : {"a", "b", "c"}) redis_.set(k, "1");
  auto names = key_purge::keys_to_delete(key_purge::list_keys(redis_));
  ASSERT_EQ(names.size(), 3u);
  redis_.del(std::string_view("b"));  // another process got there first
  EXPECT_EQ(key_purge::delete_keys(redis_, names, 2), 2);
  EXPECT_TRUE(remaining().empty());
}

TEST_F(PurgeTest, RedisDownFailsWithoutOutput) {
  server_.stop();
  std::ostringstream out;
  EXPECT_THROW(key_purge::purge(redis_, out), core::redis::Error);
  EXPECT_EQ(out.str(), "");
}
