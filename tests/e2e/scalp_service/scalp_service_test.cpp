// The scalping service as operators run it: one instance at a time, supervised workers with
// their thread reports, a clean stop on SIGTERM.
#include <signal.h>

#include "tests/e2e/harness/harness.h"

namespace {

using e2e::eventually;

class ScalpService : public ::testing::Test {
 protected:
  e2e::Stores stores_;
  std::string lock_ = (stores_.dir() / "scalp.lock").string();
  std::string at_ = e2e::utc_text(2026, 12, 28, 10, 0);  // a Monday, inside the NSE session

  testing_support::Process start(const std::string& log_name = "scalp_launcher") {
    return stores_.start("BackendExec/scalp_launcher/scalp_launcher", at_, {{"SCALP_LOCK_FILE", lock_}}, log_name);
  }
  int64_t running_threads() {
    return stores_.db().collection("ThreadReport").count_documents(core::Document{{"Status", "Running"}});
  }
};

TEST_F(ScalpService, RunsOneInstanceWithSixReportedThreadsAndStopsCleanlyOnSigterm) {
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 6; })) << stores_.log_text("scalp_launcher.out");
  for (const char* name : {"Single", "FixedTarget", "AvreageTarget", "EntryWiseTarget", "EntryWiseSL", "ThreadMonitor"})
    EXPECT_EQ(stores_.db().collection("ThreadReport").count_documents(core::Document{{"ThreadName", name}}), 1) << name;

  auto second = start("second");
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(stores_.log_text("second.out").find("Lock file " + lock_ + " exists. Another instance may be running. Exiting."),
            std::string::npos);

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  std::string log = stores_.log_text("trade_execution_SU.log");
  EXPECT_NE(log.find("Shutdown signal received. Exiting."), std::string::npos) << log;
  EXPECT_NE(log.find("Script finished, lock file removed."), std::string::npos);
  EXPECT_NE(log.find("Cleared 0 old thread reports from MongoDB."), std::string::npos);
}

TEST_F(ScalpService, AKilledServiceDoesNotLockOutTheNextStart) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 6; }));
  first.signal(SIGKILL);
  first.wait();
  ASSERT_TRUE(std::filesystem::exists(lock_));
  auto next = start("next");
  ASSERT_TRUE(eventually([&] {
    return stores_.log_text("trade_execution_SU.log").find("Cleared 6 old thread reports from MongoDB.") != std::string::npos;
  })) << stores_.log_text("next.out");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
