/*
 * Provides the stores that the job tests work on and runs the built jobs against them. The two
 * servers are static and serve a whole suite; the constructor drops the test's database and
 * flushes Redis, so each test starts empty. A job is a separate process that gets its store
 * settings and its faked clock through the environment built by program_env(). Failures are set up
 * inside the live servers, by a Redis ACL rule or the docstore's fail point, and the destructor
 * takes back the ACL rule.
 */
#include "Crons/script_stops/testing/jobs_fixture.h"

#include <ctime>

#include "Crons/feed_reload/feed_reload.h"

namespace jobs_test {

// Null until SetUpTestSuite() has run; the constructor dereferences both pointers.
testing_support::DocstoreServer* JobsTest::docstore_ = nullptr;
testing_support::RedisServer* JobsTest::redis_server_ = nullptr;

// Goes through gmtime_r, so the test process's own time zone has no effect. India is 5:30 ahead:
// 2025-03-31 02:00 there becomes "2025-03-30 20:30:00".
std::string utc_text(int y, int mo, int d, int h, int mi, int s) {
  auto secs = std::chrono::system_clock::to_time_t(india(y, mo, d, h, mi, s));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void JobsTest::SetUpTestSuite() {
  // The fail point used by fail_commands() and block_commands() is a test command, which the
  // server accepts only when started with test commands enabled. The account must match the one in
  // program_env().
  if (!docstore_)
    docstore_ = new testing_support::DocstoreServer(
        testing_support::DocstoreServer::Options{{{"jobs", "jobs pass"}}, {"--sync=never", "--enable-test-commands"}});
  if (!redis_server_) redis_server_ = new testing_support::RedisServer();
}

void JobsTest::TearDownTestSuite() {
  delete docstore_;
  docstore_ = nullptr;
  delete redis_server_;
  redis_server_ = nullptr;
}

namespace {
// Needs a running test, as current_test_info() is null outside one. Parameterised names contain
// "/", which a database name may not: suite "A/Jobs" with test "Runs/0" gives "A_Jobs_Runs_0". The
// cut at 60 stays below MongoDB's limit of 63 bytes.
std::string test_db_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "_" + info->name();
  for (char& c : name)
    if (c == '/' || c == '.') c = '_';
  return name.substr(0, 60);
}
}  // namespace

JobsTest::JobsTest()
    : client_(docstore_->uri()), db_(client_.database(test_db_name())), r_("127.0.0.1", redis_server_->port()) {
  db_.drop();
  r_.flushdb();
}

// The ACL rule lives in the shared server and would break later tests. A destructor must not
// throw, so a failed reset is reported as a test failure instead.
JobsTest::~JobsTest() {
  if (!set_refused_) return;
  try {
    r_.command({"ACL", "SETUSER", "default", "+set"});
  } catch (const std::exception& e) {
    ADD_FAILURE() << "Redis still refuses SET: " << e.what();
  }
}

void JobsTest::refuse_redis_set() {
  r_.command({"ACL", "SETUSER", "default", "-set"});
  set_refused_ = true;
}

std::vector<core::Value> JobsTest::insert(const std::string& name, const std::vector<core::Document>& docs) const {
  std::vector<core::Value> ids;
  for (const auto& d : docs) ids.push_back(coll(name).insert_one(d));
  return ids;
}

std::vector<core::Document> JobsTest::rows(const std::string& name) const {
  core::mongo::FindOptions opts;
  // Generated ids differ on each run and would spoil comparison with literal documents.
  opts.projection = core::Document{{"_id", int32_t{0}}};
  return coll(name).find({}, opts);
}

std::map<std::string, std::string> JobsTest::keys() {
  std::map<std::string, std::string> out;
  // A key that expires between the listing and this read appears with an empty value.
  for (const auto& k : r_.keys("*")) out[k] = r_.get(k).value_or("");
  return out;
}

std::map<std::string, std::string> JobsTest::program_env(const std::string& at_utc,
                                                         const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env{{"TZ", "UTC"},
                                         {"MONGO_USERNAME", "jobs"},
                                         {"MONGO_PASSWORD", "jobs pass"},
                                         {"MONGO_HOST", "127.0.0.1"},
                                         {"MONGO_PORT", std::to_string(docstore_->port())},
                                         {"MONGO_DB_TRADE", db_.name()},
                                         {"MONGO_DB_PATTERN", "pattern"},
                                         {"REDIS_HOST_LOCAL", "127.0.0.1"},
                                         {"REDIS_PORT_LOCAL", std::to_string(redis_server_->port())},
                                         {"REDIS_HOST_REMOTE", "127.0.0.1"},
                                         {"REDIS_PORT_REMOTE", "1"},
                                         {"REDIS_PASSWORD_REMOTE", "x"},
                                         // The driver's counters live in shared memory named by
                                         // the pid; a name left by an earlier (killed) process of
                                         // the same pid makes it warn on stderr, which tests read.
                                         {"MONGOC_DISABLE_SHM", "1"}};
  // The "@" lets the faked clock start at that instant and run on, rather than stand still.
  // Assignments from here on override the settings above, and `extra` wins over both.
  for (auto& [k, v] : testing_support::faketime_env("@" + at_utc)) env[k] = v;
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

ProgramResult JobsTest::run_program(const std::string& relative, const std::string& at_utc,
                                    std::map<std::string, std::string> extra_env,
                                    const std::vector<std::string>& args) {
  // `env` takes its first word without "=" as the program, so the assignments must all precede the
  // path.
  std::vector<std::string> argv{"env"};
  for (auto& [k, v] : program_env(at_utc, extra_env)) argv.push_back(k + "=" + v);
  argv.push_back((testing_support::build_dir() / relative).string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = feed_reload::run_command(argv);
  return ProgramResult{r.exit_status, r.out, r.err};
}

testing_support::Process JobsTest::start_program(const std::string& relative, const std::string& at_utc,
                                                 std::map<std::string, std::string> extra_env,
                                                 const std::filesystem::path& log_file) {
  return testing_support::Process({(testing_support::build_dir() / relative).string()}, program_env(at_utc, extra_env),
                                  log_file);
}

}  // namespace jobs_test

namespace jobs_test {

void JobsTest::fail_commands(const std::vector<std::string>& commands) {
  // The server reads the command's name from the first field, so configureFailPoint has to lead.
  core::Document cmd{{"configureFailPoint", "failCommand"}};
  if (commands.empty()) {
    cmd.append("mode", "off");
  } else {
    core::Array names(commands.begin(), commands.end());
    // Each listed command now fails with the given code until a call with an empty list switches
    // the fail point off.
    cmd.append("mode", "alwaysOn");
    cmd.append("data", core::Document{{"failCommands", names}, {"errorCode", int32_t{2}}});
  }
  client_.database("admin").run_command(cmd);
}

void JobsTest::block_commands(const std::vector<std::string>& commands, int ms) {
  core::Array names(commands.begin(), commands.end());
  // Uses the same fail point as fail_commands(), so each call replaces the other's setting and an
  // empty list there ends the delay. No errorCode is set: the commands are late but still carried
  // out.
  client_.database("admin").run_command(core::Document{
      {"configureFailPoint", "failCommand"},
      {"mode", "alwaysOn"},
      {"data", core::Document{{"failCommands", names}, {"blockConnection", true}, {"blockTimeMS", ms}}}});
}

}  // namespace jobs_test
