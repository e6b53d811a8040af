/*
 * Checks that both database handles keep their first binding when the environment changes later.
 */
#include "BackendExec/script_models/script_models.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "utils/store_links.h"

namespace {

// The module's handles come from store_links once; later settings do not rebind them. Nothing
// here contacts a server.
TEST(ScriptModelsHandles, BoundOnceFromStoreLinks) {
  // Set before load(), because the first call fixes the names for the whole process.
  for (auto [k, v] : {std::pair{"MONGO_USERNAME", "u"},
                      {"MONGO_PASSWORD", "p"},
                      {"MONGO_HOST", "127.0.0.1"},
                      {"MONGO_PORT", "1"},
                      {"MONGO_DB_TRADE", "trade_db"},
                      {"MONGO_DB_PATTERN", "pattern_db"},
                      {"REDIS_PORT_LOCAL", "1"},
                      {"REDIS_PORT_REMOTE", "1"},
                      {"MONGO_DB_LIVE", "live_one"}})
    ::setenv(k, v, 1);
  script_models::load();
  EXPECT_EQ(script_models::db().name(), "trade_db");
  // Equal addresses show that db() hands out the store_links object itself, not a copy.
  EXPECT_EQ(&script_models::db(), &store_links::Get_Mongo_Conn());
  EXPECT_EQ(script_models::dblp().name(), "live_one");
  ::setenv("MONGO_DB_LIVE", "live_two", 1);
  EXPECT_EQ(script_models::dblp().name(), "live_one");
  // A direct call follows the new setting, so the old name above comes from the static in dblp().
  EXPECT_EQ(store_links::Get_Mongo_Conn_Live().name(), "live_two");
}

}  // namespace
