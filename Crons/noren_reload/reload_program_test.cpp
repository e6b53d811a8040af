// Both reload jobs as the scheduler starts them: a real PM2 daemon of the test's own, a
// throwaway process under it, and docstore with credentials as the trade database.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "Crons/feed_reload/feed_reload.h"
#include "core/testing/testing.h"

namespace {

// Runs each job as a child process against a private PM2 daemon and a private database server.
// PM2_HOME is set in this process and inherited by the children, so the pm2 calls of the test and
// those of the job reach the same daemon.
class ReloadProgramTest : public ::testing::Test {
 protected:
  ReloadProgramTest() { ::setenv("PM2_HOME", (pm2_dir_.path() / "pm2").c_str(), 1); }
  ~ReloadProgramTest() override {
    // The daemon is found through PM2_HOME, so it is killed before the variable is cleared.
    // Members are destroyed after this body, so its directory still exists at that point.
    pm2({"kill"});
    ::unsetenv("PM2_HOME");
  }
  feed_reload::CommandResult pm2(std::vector<std::string> args) {
    args.insert(args.begin(), "pm2");
    return feed_reload::run_command(args);
  }
  // The settings go in through env and stay out of the test's own environment. The password holds
  // an "@" and a space, characters that would break a connection URI if left unescaped.
  feed_reload::CommandResult run(const std::string& program) {
    return feed_reload::run_command({"env", "MONGO_USERNAME=cron", "MONGO_PASSWORD=p@ss word", "MONGO_HOST=127.0.0.1",
                                     "MONGO_PORT=" + std::to_string(server_.port()), "MONGO_DB_TRADE=trade",
                                     "MONGO_DB_PATTERN=pattern", "REDIS_HOST_LOCAL=127.0.0.1", "REDIS_PORT_LOCAL=1",
                                     "REDIS_HOST_REMOTE=127.0.0.1", "REDIS_PORT_REMOTE=1", "REDIS_PASSWORD_REMOTE=x",
                                     (testing_support::build_dir() / "Crons" / program / program).string()});
  }
  std::vector<core::Document> rows() {
    core::mongo::Client client(server_.uri());
    return client.database("trade").collection("CronStatusLogs").find();
  }

  testing_support::TempDir pm2_dir_;
  testing_support::DocstoreServer server_{{.users = {{"cron", "p@ss word"}}, .extra_args = {}}};
};

}  // namespace

TEST_F(ReloadProgramTest, TradexReloadBringsItsProcessBackOnline) {
  // The reload finds its process by name, so a sleeping process called tradex_ticks can stand for
  // the feed.
  ASSERT_EQ(pm2({"start", "/bin/sleep", "--name", "tradex_ticks", "--", "1000"}).exit_status, 0);
  auto r = run("tradex_reload");
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "WebSocket started successfully and is online.\n");
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - INFO - PM2 Reload STDOUT:\n)")))
      << r.err;
  EXPECT_NE(r.err.find(" - INFO - Logged status to DB: {'timestamp': datetime.datetime("), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("p@ss"), std::string::npos);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("status"), core::Value("success"));
  EXPECT_EQ(stored[0].at("data_feed"), core::Value(true));
}

TEST_F(ReloadProgramTest, NorenReloadWithoutItsProcessRecordsTheRefusal) {
  // Another feed is up; "alice-feed" is not there to reload.
  ASSERT_EQ(pm2({"start", "/bin/sleep", "--name", "tradex_ticks", "--", "1000"}).exit_status, 0);
  auto r = run("noren_reload");
  // A refused reload still exits with 0; the failure shows in the stored status and message, and
  // "data_feed" is null rather than false.
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("status"), core::Value("failed"));
  EXPECT_TRUE(stored[0].at("data_feed").is_null());
  const std::string& message = stored[0].at("message").as_string();
  EXPECT_EQ(message.rfind("PM2 reload command failed: ", 0), 0u) << message;
  EXPECT_NE(message.find("alice-feed"), std::string::npos) << message;
}
