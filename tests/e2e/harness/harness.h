#pragma once
// Scenario tests run the real programs against docstore, redis-server and the stand-ins, each on
// a free loopback port. Settings reach the programs as environment variables, which win over any
// .env file of the build tree. A program can run at a chosen India time through faketime.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/testing/testing.h"

namespace e2e {

namespace fs = std::filesystem;

inline fs::path program(const std::string& relative) { return testing_support::build_dir() / relative; }

// "YYYY-MM-DD HH:MM:SS" in UTC for an India wall time.
inline std::string utc_text(int y, int mo, int d, int h, int mi, int s = 0) {
  core::clock::IndiaTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  t.second = s;
  auto tp = core::clock::from_india(t);
  auto secs = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Polls until pred holds; false after the time-out.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

class Stores {
 public:
  // docstore_args: the docstore's own options (e.g. "--enable-test-commands" for fail points).
  explicit Stores(std::vector<std::string> docstore_args = {"--sync=never"})
      : docstore_(testing_support::DocstoreServer::Options{{{"e2e", "e2e pass:@/"}}, std::move(docstore_args)}),
        client_(docstore_.uri()),
        db_(client_.database("Corvane")),
        r_("127.0.0.1", redis_.port()) {
    fs::create_directories(dir_.path() / "logs");
  }

  // The settings every program of the system reads.
  std::map<std::string, std::string> env() const {
    return {{"MONGO_USERNAME", "e2e"},
            {"MONGO_PASSWORD", "e2e pass:@/"},
            {"MONGO_HOST", "127.0.0.1"},
            {"MONGO_PORT", std::to_string(docstore_.port())},
            {"MONGO_DB_TRADE", "Corvane"},
            {"MONGO_DB_PATTERN", "CorvanePattern"},
            {"MONGO_DB_LIVE", "CorvaneLive"},
            {"MONGO_DB_LIVEAD", "CorvaneLiveAD"},
            {"REDIS_HOST_LOCAL", "127.0.0.1"},
            {"REDIS_PORT_LOCAL", std::to_string(redis_.port())},
            {"REDIS_HOST_REMOTE", "127.0.0.1"},
            {"REDIS_PORT_REMOTE", std::to_string(redis_.port())},
            {"LOG_DIR", (dir_.path() / "logs").string()},
            {"BROKER_PROBE_ADDRESS", "127.0.0.1"}};
  }

  // Starts a program of the build tree; at_utc non-empty runs it under faketime from that instant.
  testing_support::Process start(const std::string& relative, const std::string& at_utc = {},
                                 std::map<std::string, std::string> extra = {}, const std::string& log_name = {}) {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    if (!at_utc.empty()) {
      e["TZ"] = "UTC";
      for (auto& [k, v] : testing_support::faketime_env("@" + at_utc)) e[k] = v;
    }
    std::vector<std::string> argv{program(relative).string()};
    fs::path log =
        dir_.path() / "logs" / ((log_name.empty() ? fs::path(relative).filename().string() : log_name) + ".out");
    return testing_support::Process(argv, e, log, dir_.path());
  }

  std::string log_text(const std::string& name) const {
    std::ifstream f(dir_.path() / "logs" / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  const fs::path& dir() const { return dir_.path(); }
  core::mongo::Database& db() { return db_; }
  core::redis::Pool& redis() { return r_; }
  int redis_port() const { return redis_.port(); }
  // An administrative command (configureFailPoint, ...) on the docstore.
  core::Document admin(const core::Document& command) { return client_.database("admin").run_command(command); }

 private:
  testing_support::TempDir dir_;
  testing_support::DocstoreServer docstore_;
  testing_support::RedisServer redis_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
};

}  // namespace e2e
