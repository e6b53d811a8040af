#include "BackendExec/reversal_launcher/launcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/clock/clock.h"
#include "core/testing/testing.h"

namespace rl = reversal_launcher;
using core::Document;
using core::Value;

namespace {

testing_support::DocstoreServer& store() {
  static auto* s = new testing_support::DocstoreServer();  // lives until the program exits
  return *s;
}

// An executor that runs until told to fail (once per failure asked) or to quit.
struct FakeExecutor {
  std::mutex mu;
  std::condition_variable cv;
  int fails_asked = 0, fails_done = 0;
  int starts = 0;
  bool quit = false;
  void body() {
    std::unique_lock<std::mutex> l(mu);
    ++starts;
    cv.notify_all();
    cv.wait(l, [&] { return quit || fails_asked > fails_done; });
    if (quit) return;
    ++fails_done;
    throw std::runtime_error("store failure");
  }
  void fail() {
    std::lock_guard<std::mutex> l(mu);
    ++fails_asked;
    cv.notify_all();
  }
  void stop() {
    std::lock_guard<std::mutex> l(mu);
    quit = true;
    cv.notify_all();
  }
};

class Launcher : public ::testing::Test {
 protected:
  Launcher() : client_(store().uri()), db_(client_.database("golden_launcher")) { db_.drop(); }

  std::vector<Document> records() { return db_.collection(rl::kReport).find(Document{}); }
  // Waits for the report to hold n records (the monitor runs on its own thread).
  bool wait_records(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (records().size() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool printed(const std::string& s) {
    std::lock_guard<std::mutex> l(out_mu_);
    for (auto& o : out_)
      if (o == s) return true;
    return false;
  }

  core::mongo::Client client_;
  core::mongo::Database db_;
  std::mutex out_mu_;
  std::vector<std::string> out_;
};

TEST_F(Launcher, StartRecordThenARestartPerFailure) {
  db_.collection(rl::kReport).insert_one(Document{{"ThreadName", "old"}, {"Threading Status", true}});
  FakeExecutor exec;
  {
    rl::Options o;
    o.monitor_period = std::chrono::milliseconds(20);
    o.print = [this](const std::string& s) {
      std::lock_guard<std::mutex> l(out_mu_);
      out_.push_back(s);
    };
    rl::Service svc(
        db_, [&exec] { exec.body(); }, o);
    svc.start();
    ASSERT_TRUE(wait_records(1));
    Document first = records()[0];
    std::vector<std::string> names;
    for (const auto& [k, v] : first) names.push_back(k);
    EXPECT_EQ(names, (std::vector<std::string>{"_id", "Thread", "Username", "ScalpType", "Targettype", "Symbol",
                                               "Threading Status", "ThreadName", "Time", "ProjectName"}));
    EXPECT_EQ(first.at("ScalpType"), Value("GoldenAdmin"));
    EXPECT_EQ(first.at("ThreadName"), Value("GoldenAdmin"));
    EXPECT_EQ(first.at("Threading Status"), Value(true));
    EXPECT_EQ(first.at("Username"), Value("AllUser"));
    EXPECT_EQ(first.at("ProjectName"), Value("RizuzoVuzi"));
    EXPECT_EQ(first.at("Thread").as_string().rfind("<Thread(GoldenAdmin, started ", 0), 0u);
    EXPECT_EQ(first.at("Time").as_string().size(), 19u);  // dd/mm/YYYY HH:MM:SS
    EXPECT_TRUE(printed("Deleted 1 thread report records"));

    exec.fail();
    ASSERT_TRUE(wait_records(2));
    auto rs = records();
    EXPECT_EQ(rs[0].at("Threading Status"), Value(false));
    EXPECT_EQ(rs[1].at("ScalpType"), Value("Golden Admin"));
    EXPECT_EQ(rs[1].at("Threading Status"), Value(true));
    EXPECT_TRUE(printed("Thread GoldenAdmin has terminated unexpectedly."));

    // The record was removed from outside: the restart is made all the same.
    db_.collection(rl::kReport).delete_many(Document{});
    exec.fail();
    ASSERT_TRUE(wait_records(1));
    EXPECT_EQ(records()[0].at("ScalpType"), Value("Golden Admin"));
    EXPECT_EQ(svc.restarts(), 2);
  }  // the monitor stops here
  exec.stop();
}

TEST(FlagKeeper, OncePerTradingDayAndClearedLate) {
  static auto* redis = new testing_support::RedisServer();
  core::redis::Pool r("127.0.0.1", redis->port());
  r.flushdb();
  // 2026-12-25 is a holiday here; 28 December a Monday.
  nse_calendar::Calendar cal({std::chrono::sys_days{std::chrono::year{2026} / 12 / 25}});
  std::vector<std::string> out;
  rl::FlagKeeper keeper(r, cal, [&](const std::string& s) { out.push_back(s); });
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 8, 59, 55));
  keeper.pass();  // exactly 08:59:55: not yet
  EXPECT_FALSE(r.exists("NSE_Open"));
  EXPECT_EQ(keeper.adate(), "");
  clock.set(core::clock::from_india(2026, 12, 28, 10, 0, 0));
  keeper.pass();
  EXPECT_EQ(r.get("NSE_Open"), std::optional<std::string>("True"));
  EXPECT_EQ(keeper.adate(), "2026-12-28");
  r.del("NSE_Open");
  keeper.pass();  // asked once a day: deleted from outside, it stays deleted
  EXPECT_FALSE(r.exists("NSE_Open"));
  clock.set(core::clock::from_india(2026, 12, 28, 23, 45, 0));
  r.set("NSE_Open", "True");
  keeper.pass();
  EXPECT_FALSE(r.exists("NSE_Open"));
  EXPECT_EQ(out, (std::vector<std::string>{"The key 'NSE_Open' was deleted."}));
  // A holiday: asked once, not set.
  rl::FlagKeeper holiday(r, cal, [](const std::string&) {});
  clock.set(core::clock::from_india(2026, 12, 25, 10, 0, 0));
  holiday.pass();
  EXPECT_FALSE(r.exists("NSE_Open"));
  EXPECT_EQ(holiday.adate(), "2026-12-25");
}

}  // namespace
