/*
 * Tests the ways run_service ends before it starts a thread: prepare refuses, prepare throws, or
 * the lock is already held. Each test runs the frame against a document store with one old report
 * in it and a logger that writes into a string. The exit status, the log text, the lock file and
 * the number of reports then show how far the frame got.
 */
#include "core/proc/service.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>
#include <stdexcept>

#include "core/testing/testing.h"

namespace {

// The store is shared by the tests of the program, so the constructor drops the database and
// inserts one report afresh. A count of 1 afterwards shows that clearing was never reached.
// Members are built in declaration order: the stream, the sink that writes to it, then the logger
// that takes the sink.
class ServiceFrame : public ::testing::Test {
 protected:
  ServiceFrame() : client_(docstore().uri()), db_(client_.database("service_frame")), log_("test", sink_) {
    db_.drop();
    db_.collection("Reports").insert_one(core::Document{{"ThreadName", "Worker"}, {"Status", "Running"}});
    opts_.lock_file = (dir_.path() / "lock").string();
    opts_.report_collection = "Reports";
    opts_.running_line = "running";
  }
  static testing_support::DocstoreServer& docstore() {
    static auto* s = new testing_support::DocstoreServer();  // lives until the program exits
    return *s;
  }
  std::string logged() {
    log_.flush();
    return out_.str();
  }

  testing_support::TempDir dir_;
  core::mongo::Client client_;
  core::mongo::Database db_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
  spdlog::logger log_;
  core::proc::ServiceOptions opts_;
};

// A start that fails before any thread (prepare said no, or threw) ends with status 2, leaves the
// reports of the last run and removes the lock file.
TEST_F(ServiceFrame, AFailedPrepareEndsNonZeroAndLeavesTheReports) {
  struct Case {
    const char* name;
    std::function<bool()> prepare;
    // Null where the frame logs no reason of its own: a prepare that returns false is expected to
    // have logged why.
    const char* line;
  };
  const std::vector<Case> cases = {
      {"refused", [] { return false; }, nullptr},
      {"threw", []() -> bool { throw std::runtime_error("boom"); },
       "An unhandled exception occurred in the main block: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool started = false;
    core::proc::ServiceSteps steps{c.prepare, [&](core::proc::ThreadRegistry&) { started = true; }};
    EXPECT_EQ(core::proc::run_service(db_, log_, opts_, steps), core::proc::kFailedStart);
    // The start step comes after prepare, so it must not run in either case.
    EXPECT_FALSE(started);
    if (c.line) {
      EXPECT_NE(logged().find(c.line), std::string::npos) << logged();
    }
    EXPECT_NE(logged().find("Script finished, lock file removed."), std::string::npos);
    EXPECT_EQ(logged().find("Cleared"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(opts_.lock_file));
    EXPECT_EQ(db_.collection("Reports").count_documents({}), 1);
  }
}

TEST_F(ServiceFrame, ALockHeldByAnotherIsStatusOneAndRunsNothing) {
  core::proc::LockFile held;
  // flock conflicts between two separate opens even within one process, so this object can play
  // the other instance.
  ASSERT_EQ(held.acquire(opts_.lock_file), core::proc::LockFile::Result::Acquired);
  bool prepared = false;
  // The start step is left empty, as the frame returns before it would use it.
  core::proc::ServiceSteps steps{[&] { return prepared = true; }, {}};
  EXPECT_EQ(core::proc::run_service(db_, log_, opts_, steps), core::proc::kAnotherInstance);
  EXPECT_FALSE(prepared);
  // The frame's own lock object never acquired anything, so its destructor removes nothing and the
  // holder keeps its file.
  EXPECT_TRUE(std::filesystem::exists(opts_.lock_file));
  EXPECT_EQ(logged().find("Script finished"), std::string::npos);
}

}  // namespace
