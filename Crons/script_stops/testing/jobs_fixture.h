#pragma once
// Test support for the plan, expiry and account jobs: one docstore and one redis-server per test
// program, a fresh database and an empty Redis per test, an India clock for unit tests, and the
// built job run under libfaketime for program tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

namespace jobs_test {

// The UTC instant of an India wall time.
inline core::clock::TimePoint india(int y, int mo, int d, int h = 10, int mi = 0, int s = 0) {
  return core::clock::from_india(y, mo, d, h, mi, s);
}
// "YYYY-MM-DD HH:MM:SS" in UTC for an India wall time (what faketime takes with TZ=UTC).
std::string utc_text(int y, int mo, int d, int h = 10, int mi = 0, int s = 0);

struct ProgramResult {
  int exit_status = -1;
  std::string out;
  std::string err;
};

class JobsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  JobsTest();
  ~JobsTest() override;

  core::mongo::Collection coll(const std::string& name) const { return db_.collection(name); }
  // Inserts the documents in order; returns their _ids.
  std::vector<core::Value> insert(const std::string& name, const std::vector<core::Document>& docs) const;
  // The collection's documents in store order, each without `_id`.
  std::vector<core::Document> rows(const std::string& name) const;
  // The documents of ClientPanelLog without `_id`.
  std::vector<core::Document> entries() const { return rows("ClientPanelLog"); }
  // Every Redis key with its value, in key order.
  std::map<std::string, std::string> keys();

  // Runs the built job (a path below the build tree) with the stores' settings and `args`, under
  // a clock started at the India wall time `at`.
  ProgramResult run_program(const std::string& relative, const std::string& at_utc,
                            std::map<std::string, std::string> extra_env = {},
                            const std::vector<std::string>& args = {});
  // The same job started and left running (to be killed, say); its output goes to `log_file`.
  testing_support::Process start_program(const std::string& relative, const std::string& at_utc,
                                         std::map<std::string, std::string> extra_env,
                                         const std::filesystem::path& log_file);

  // Turns the store's failCommand fail point on for the named commands, or off (empty list).
  void fail_commands(const std::vector<std::string>& commands);
  // Holds each of the named commands for `ms` before the store serves it (a slow store).
  void block_commands(const std::vector<std::string>& commands, int ms);
  // Redis answers every SET with an error reply (NOPERM) until the test ends: a server that is
  // reachable but refuses, as a read-only or full one does.
  void refuse_redis_set();

  static testing_support::DocstoreServer* docstore_;
  static testing_support::RedisServer* redis_server_;
  // The settings a job runs with: the stores', then the faked clock's, then `extra`.
  std::map<std::string, std::string> program_env(const std::string& at_utc,
                                                 const std::map<std::string, std::string>& extra) const;

  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
  bool set_refused_ = false;
};

}  // namespace jobs_test
