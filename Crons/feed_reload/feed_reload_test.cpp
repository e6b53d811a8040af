/*
 * Exercises the reload job at three levels: process_online on hand-made lists, run_command on
 * small shell commands, and reload_and_check_pm2 from start to finish. The full runs use a real
 * PM2 daemon with its own home folder and a test document server, both shared by the suite. Where
 * the real PM2 cannot easily give an answer, Deps::pm2 is replaced by a shell script. Tests
 * compare up to three separate outcomes: the text printed to out, the stored rows and the captured
 * log.
 */
#include "Crons/feed_reload/feed_reload.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "core/testing/testing.h"

namespace {

// Captures the process-wide log while it lives.
class LogCapture {
 public:
  // Keeps the current default logger for the destructor to restore; the sink writes into text_,
  // which is already constructed when this body runs.
  LogCapture() : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    sink->set_pattern("%l %v");
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("capture", sink));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  std::string text() const { return text_.str(); }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream text_;
};

// A PM2 daemon of its own (PM2_HOME in a temporary folder), killed at the end. Children of this
// test process inherit PM2_HOME, so the job under test talks to this daemon.
class Pm2Home {
 public:
  // run_command passes on this process's environment, so setting the variable here is enough for
  // the commands it starts. dir_ is already built at this point.
  Pm2Home() { ::setenv("PM2_HOME", (dir_.path() / "pm2").c_str(), 1); }
  ~Pm2Home() {
    // The kill has to come before PM2_HOME is unset, or it would address a different daemon. The
    // temporary folder goes last, as a member destroyed after this body.
    pm2({"kill"});
    ::unsetenv("PM2_HOME");
  }
  feed_reload::CommandResult pm2(std::vector<std::string> args) {
    args.insert(args.begin(), "pm2");
    return feed_reload::run_command(args);
  }
  // pid of the named process in the JSON list (0 when absent).
  int64_t pid(const std::string& name) {
    auto list = nlohmann::json::parse(pm2({"jlist"}).out);
    for (const auto& p : list)
      if (p["name"] == name) return p.value("pid", int64_t{0});
    return 0;
  }
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
};

// Server and daemon live for the whole suite, while client, database and deps are rebuilt for each
// test. Processes started in PM2 therefore outlast a test unless it deletes them, which is why
// tests that start one end with a delete.
class FeedReloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing_support::DocstoreServer();
    pm2_ = new Pm2Home();
  }
  static void TearDownTestSuite() {
    delete pm2_;
    delete server_;
  }
  static testing_support::DocstoreServer* server_;
  static Pm2Home* pm2_;

  core::mongo::Client client_{server_->uri()};
  core::mongo::Database db_ = client_.database("feed_reload_test");
  feed_reload::Deps deps_{feed_reload::pm2_command(), [this]() -> core::mongo::Database& { return db_; }};

  void SetUp() override { db_.collection("CronStatusLogs").drop(); }
  std::vector<core::Document> rows() { return db_.collection("CronStatusLogs").find(); }
  // Runs the job with the fixture's deps and returns only the summary text; rows and log lines
  // have to be checked separately.
  std::string reload(const std::string& name) {
    std::ostringstream out;
    feed_reload::reload_and_check_pm2(name, deps_, out);
    return out.str();
  }
};
testing_support::DocstoreServer* FeedReloadTest::server_ = nullptr;
Pm2Home* FeedReloadTest::pm2_ = nullptr;

// Checks a whole row apart from _id and the exact time. latency_ms is expected to be null
// throughout because the job never passes one.
void expect_row(const core::Document& row, const std::string& status, const std::string& message,
                const core::Value& data_feed) {
  EXPECT_TRUE(row.at("timestamp").is_datetime());
  EXPECT_EQ(row.at("cron"), core::Value("PM2 Reload"));
  EXPECT_EQ(row.at("type"), core::Value("websocket"));
  EXPECT_EQ(row.at("status"), core::Value(status));
  EXPECT_EQ(row.at("message"), core::Value(message));
  EXPECT_EQ(row.at("data_feed"), data_feed);
  EXPECT_TRUE(row.at("latency_ms").is_null());
}

}  // namespace

TEST(ProcessOnline, ReadsTheNamedProcessStatus) {
  auto entry = [](const std::string& name, const std::string& status) {
    // Holds just the fields process_online reads, plus a pid.
    return nlohmann::json{{"name", name}, {"pid", 1}, {"pm2_env", {{"status", status}}}};
  };
  auto list = [](std::initializer_list<nlohmann::json> items) { return nlohmann::json(items).dump(); };
  // Several cases guard against matching on text alone. In "the words elsewhere in the list", a
  // process called "status" is online while alice-feed is launching, so both words occur but the
  // answer is false.
  struct Case {
    const char* what;
    std::string output;
    bool online;
  } cases[] = {
      {"online", list({entry("alice-feed", "online")}), true},
      {"notice lines before the list",
       "\x1b[1mIn-memory PM2 is out-of-date\x1b[22m\n" + list({entry("alice-feed", "online")}) + "\n", true},
      {"stopped", list({entry("alice-feed", "stopped")}), false},
      {"errored", list({entry("alice-feed", "errored")}), false},
      {"only another process online", list({entry("tradex_ticks", "online")}), false},
      {"the words elsewhere in the list", list({entry("status", "online"), entry("alice-feed", "launching")}), false},
      {"one instance of two down", list({entry("alice-feed", "online"), entry("alice-feed", "stopped")}), false},
      {"all instances online", list({entry("alice-feed", "online"), entry("alice-feed", "online")}), true},
      {"notice lines after the list", list({entry("alice-feed", "online")}) + "\n[PM2] done\n", true},
      {"capitals", list({entry("alice-feed", "ONLINE")}), false},
      {"no pm2_env", R"([{"name":"alice-feed","status":"online"}])", false},
      {"empty list", "[]", false},
      {"nothing", "", false},
      {"not JSON", "[PM2] status online", false},
  };
  for (const auto& c : cases) EXPECT_EQ(feed_reload::process_online(c.output, "alice-feed"), c.online) << c.what;
}

TEST(RunCommand, CapturesBothStreamsAndTheStatus) {
  // After "sh -c script" the next argument becomes $0, so the text with rm in it is handed over as
  // data and not run.
  auto r = feed_reload::run_command({"sh", "-c", "printf out; printf err >&2; exit 3", "x; rm -rf /"});
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(r.exit_status, 3);
  // The name is one argument, never shell text.
  auto echo = feed_reload::run_command({"echo", "a; echo injected"});
  EXPECT_EQ(echo.out, "a; echo injected\n");
  // A program that does not exist surfaces as an exception from the spawn, not as an exit status.
  EXPECT_THROW(feed_reload::run_command({"/nonexistent/pm2", "reload", "x"}), std::system_error);
}

TEST_F(FeedReloadTest, ReloadsAnOnlineProcessForReal) {
  // Arguments after "--" go to sleep itself; 1000 seconds keeps the process up for the length of
  // the test.
  ASSERT_EQ(pm2_->pm2({"start", "/bin/sleep", "--name", "alice-feed", "--", "1000"}).exit_status, 0);
  int64_t before = pm2_->pid("alice-feed");
  ASSERT_NE(before, 0);
  LogCapture log;
  EXPECT_EQ(reload("alice-feed"), "WebSocket started successfully and is online.\n");
  int64_t after = pm2_->pid("alice-feed");
  EXPECT_NE(after, 0);
  // The online verdict alone would also hold if nothing had been reloaded; a changed pid shows
  // that the process was replaced.
  EXPECT_NE(after, before) << "the process was not restarted";
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  expect_row(stored[0], "success", "WebSocket PM2 process is online", core::Value(true));
  EXPECT_NE(log.text().find("info PM2 Reload STDOUT:\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("info PM2 Reload STDERR:\n"), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("info Logged status to DB: "), std::string::npos) << log.text();
  pm2_->pm2({"delete", "alice-feed"});
}

TEST_F(FeedReloadTest, RefusedReloadRecordsPm2sErrorText) {
  // No process of that name: PM2 refuses the reload.
  auto refused = pm2_->pm2({"reload", "tradex_ticks"});
  // This direct call supplies PM2's own error text, which the row written by the job's later
  // attempt must repeat in full.
  ASSERT_NE(refused.exit_status, 0);
  // The job returns right after recording a refused reload, so no summary line is printed.
  EXPECT_EQ(reload("tradex_ticks"), "");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  expect_row(stored[0], "failed", "PM2 reload command failed: " + refused.err, core::Value(nullptr));
  EXPECT_NE(refused.err.find("tradex_ticks"), std::string::npos);
}

TEST_F(FeedReloadTest, ProcessThatDoesNotStayUpIsNotOnline) {
  // /bin/false exits at once, and --no-autorestart stops PM2 from bringing it back, so the list
  // cannot show it online by chance.
  ASSERT_EQ(pm2_->pm2({"start", "/bin/false", "--name", "tradex_ticks", "--no-autorestart"}).exit_status, 0);
  EXPECT_EQ(reload("tradex_ticks"), "PM2 process is not healthy or crashed.\n");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  // data_feed is false here, not null as for a refused reload, because the list was read and gave
  // a negative answer.
  expect_row(stored[0], "failed", "PM2 process is not online or errored", core::Value(false));
  pm2_->pm2({"delete", "tradex_ticks"});
}

TEST_F(FeedReloadTest, StoreDownStillDecidesAndPrints) {
  ASSERT_EQ(pm2_->pm2({"start", "/bin/sleep", "--name", "alice-feed", "--", "1000"}).exit_status, 0);
  // The port has no server behind it, and the 300 ms limits make the insert give up quickly
  // instead of waiting for the driver's longer defaults.
  core::mongo::Client dead("mongodb://127.0.0.1:" + std::to_string(testing_support::free_port()) +
                           "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
  core::mongo::Database dead_db = dead.database("x");
  feed_reload::Deps deps{feed_reload::pm2_command(), [&]() -> core::mongo::Database& { return dead_db; }};
  LogCapture log;
  std::ostringstream out;
  feed_reload::reload_and_check_pm2("alice-feed", deps, out);
  // Storing the row fails inside log_broker_status, which swallows the error, so the summary line
  // still reports the verdict.
  EXPECT_EQ(out.str(), "WebSocket started successfully and is online.\n");
  EXPECT_NE(log.text().find("error Mongo log error: "), std::string::npos) << log.text();
  pm2_->pm2({"delete", "alice-feed"});
}

TEST_F(FeedReloadTest, MissingPm2StopsWithoutARow) {
  // The path contains a slash, so PATH is not searched and the first command already fails to
  // start, before any row or summary.
  feed_reload::Deps deps{{"/nonexistent/pm2"}, deps_.database};
  std::ostringstream out;
  EXPECT_THROW(feed_reload::reload_and_check_pm2("alice-feed", deps, out), std::system_error);
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(rows().empty());
}

// A stand-in pm2 for the answers the real one is hard to make give: "sh -c <script> pm2 <args>".
TEST_F(FeedReloadTest, RefusalMessageCarriesTheWholeErrorText) {
  struct Case {
    const char* script;
    std::string message;
  } cases[] = {
      {"printf 'E line 1\\nE line 2\\n' >&2; exit 1", "PM2 reload command failed: E line 1\nE line 2\n"},
      {"exit 1", "PM2 reload command failed: "},
      {"kill -9 $$", "PM2 reload command failed: "},
  };
  for (const auto& c : cases) {
    // Called by hand to drop the rows of the previous case, since the framework runs it only once
    // per test and each case expects exactly one row.
    SetUp();
    // The job appends "reload alice-feed" to this command, so "pm2" becomes $0 and the rest
    // positional parameters, which the scripts ignore.
    feed_reload::Deps deps{{"sh", "-c", c.script, "pm2"}, deps_.database};
    std::ostringstream out;
    feed_reload::reload_and_check_pm2("alice-feed", deps, out);
    EXPECT_EQ(out.str(), "") << c.script;
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u) << c.script;
    expect_row(stored[0], "failed", c.message, core::Value(nullptr));
  }
}

TEST_F(FeedReloadTest, OutputThatIsNotUtf8StopsWithoutARow) {
  // Octal 377 is the byte 0xFF, which fits no UTF-8 lead pattern. The script also exits with 1,
  // but decoding comes before the exit status is looked at, so the exception wins and no failed
  // row is written.
  feed_reload::Deps deps{{"sh", "-c", "printf '\\377' >&2; exit 1", "pm2"}, deps_.database};
  std::ostringstream out;
  EXPECT_THROW(feed_reload::reload_and_check_pm2("alice-feed", deps, out), std::runtime_error);
  EXPECT_TRUE(rows().empty());
}
