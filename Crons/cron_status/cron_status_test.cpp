/*
 * Checks the stored row and the log line of log_broker_status against a test document server, and
 * then its behaviour when storing fails. The fixture shares one server across the suite, while
 * each test gets its own client and starts with the collection dropped. LogCapture swaps the
 * process-wide logger for one writing to a string, so it must be alive before the call under test.
 * Both failure paths are driven through Target: an unreachable server and a getter that throws.
 */
#include "Crons/cron_status/cron_status.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "core/testing/testing.h"

namespace {

using core::clock::TimePoint;

// Captures what the process-wide log receives while it lives.
class LogCapture {
 public:
  // The old default logger is kept so the destructor can put it back.
  LogCapture() : previous_(spdlog::default_logger()) {
    // The sink holds a reference to text_, so the capture logger must stop being the default
    // before text_ is destroyed; the destructor body runs before the members go, which ensures
    // that.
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

// Builds a UTC instant from UTC fields by way of the India converter. Reading 03:50 as India time
// gives 22:20 UTC of the day before; adding the offset of 5 h 30 min brings it to 03:50 UTC.
TimePoint utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  core::clock::IndiaTime t{y, mo, d, h, mi, s, ms};
  return core::clock::from_india(t) + core::clock::kIndiaOffset;
}

class CronStatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing_support::DocstoreServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Declaration order matters here: db_ is made from client_, and target_ hands out a reference to
  // db_.
  core::mongo::Client client_{server_->uri()};
  core::mongo::Database db_ = client_.database("cron_status_test");
  cron_status::Target target_{[this]() -> core::mongo::Database& { return db_; }};
  static testing_support::DocstoreServer* server_;

  void SetUp() override { db_.collection("CronStatusLogs").drop(); }
  std::vector<core::Document> rows() { return db_.collection("CronStatusLogs").find(); }
};
testing_support::DocstoreServer* CronStatusTest::server_ = nullptr;

}  // namespace

TEST_F(CronStatusTest, StoresEveryFieldInOrderWithNullsPresent) {
  // 2026-12-28 09:20:00.123 in India is 03:50:00.123 UTC.
  core::clock::ScopedTestClock clock(utc(2026, 12, 28, 3, 50, 0, 123));
  LogCapture log;
  cron_status::log_broker_status(target_, "broker_signin", "login", "info", "Starting login");
  cron_status::log_broker_status(target_, "PM2 Reload", "websocket", "success", "WebSocket PM2 process is online",
                                 true);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 2u);

  std::vector<std::string> names;
  for (const auto& [k, v] : stored[0]) names.push_back(k);
  // The stored row reads back with _id first, although the writer's own copy, logged below, has it
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"_id", "timestamp", "cron", "type", "status", "message", "data_feed",
                                             "latency_ms"}));
  EXPECT_TRUE(stored[0].at("_id").is_object_id());
  EXPECT_EQ(stored[0].at("timestamp"), core::Value(core::clock::to_datetime(utc(2026, 12, 28, 3, 50, 0, 123))));
  EXPECT_EQ(stored[0].at("cron"), core::Value("broker_signin"));
  EXPECT_EQ(stored[0].at("type"), core::Value("login"));
  EXPECT_EQ(stored[0].at("status"), core::Value("info"));
  EXPECT_EQ(stored[0].at("message"), core::Value("Starting login"));
  EXPECT_TRUE(stored[0].at("data_feed").is_null());
  EXPECT_TRUE(stored[0].at("latency_ms").is_null());
  EXPECT_EQ(stored[1].at("data_feed"), core::Value(true));
  EXPECT_TRUE(stored[1].at("latency_ms").is_null());

  std::string text = log.text();
  // The 123 milliseconds appear as 123000 because Python's datetime text counts microseconds.
  EXPECT_NE(text.find("info Logged status to DB: {'timestamp': datetime.datetime(2026, 12, 28, 3, 50, 0, 123000), "
                      "'cron': 'broker_signin', 'type': 'login', 'status': 'info', 'message': 'Starting login', "
                      "'data_feed': None, 'latency_ms': None, '_id': ObjectId('" +
                      stored[0].at("_id").as_object_id().hex() + "')}"),
            std::string::npos)
      << text;
}

TEST_F(CronStatusTest, StoreFailureIsLoggedAndSwallowed) {
  LogCapture log;
  // No server behind the port: the insert fails quickly.
  int port = testing_support::free_port();
  core::mongo::Client dead("mongodb://127.0.0.1:" + std::to_string(port) +
                           "/?serverSelectionTimeoutMS=300&connectTimeoutMS=300");
  core::mongo::Database dead_db = dead.database("x");
  // This target sets its own prefix, while no_db below leaves it out and so exercises the default
  // kFailurePrefix.
  cron_status::Target to_dead{[&]() -> core::mongo::Database& { return dead_db; }, "Mongo log error: "};
  EXPECT_NO_THROW(cron_status::log_broker_status(to_dead, "PM2 Reload", "websocket", "failed", "m", false));

  cron_status::Target no_db{[]() -> core::mongo::Database& { throw std::runtime_error("no settings"); }};
  EXPECT_NO_THROW(cron_status::log_broker_status(no_db, "broker_signin", "login", "info", "m"));

  std::string text = log.text();
  EXPECT_NE(text.find("error Mongo log error: "), std::string::npos) << text;
  EXPECT_NE(text.find("error Failed to log status to DB: no settings"), std::string::npos) << text;
  // The success line comes after the insert inside the same try block, so neither failure may
  // produce it.
  EXPECT_EQ(text.find("Logged status"), std::string::npos) << text;
}
