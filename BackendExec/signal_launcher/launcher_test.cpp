/*
 * Checks the two ways the service refuses to start over its lock file: status 1 when the lock is
 * already held, status 2 when the path is a symbolic link. The fixture logs into a string and
 * keeps the lock in a temporary directory, so each test can compare the status, the log text and
 * what was left on disk or in the store.
 */
#include "BackendExec/signal_launcher/launcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "BackendExec/script_models/testing/store_fixture.h"
#include "core/proc/proc.h"

namespace {

class Launcher : public script_test::EngineTest {
 protected:
  Launcher() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), log_("test", sink_) {}
  std::string logged() {
    log_.flush();
    return out_.str();
  }
  // Keep this order: members are built as declared, and the sink holds a reference to the stream.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::logger log_;
  testing_support::TempDir dir_;
};

TEST_F(Launcher, ASecondInstanceIsRefusedWithStatusOne) {
  core::proc::LockFile held;
  ASSERT_EQ(held.acquire(dir_.path() / "lock"), core::proc::LockFile::Result::Acquired);
  signal_launcher::Options opts;
  opts.lock_file = (dir_.path() / "lock").string();
  EXPECT_EQ(signal_launcher::run(db_, r_, log_, opts), 1);
  EXPECT_NE(logged().find("Lock file " + opts.lock_file + " exists. Another instance may be running. Exiting."),
            std::string::npos);
  // No report rows: the refusal came before the service started a thread.
  EXPECT_EQ(coll("ThreadReport12").count_documents({}), 0);
}

// A lock file planted as a link elsewhere is not followed: a failed start, the target untouched.
TEST_F(Launcher, ALockFileThatIsALinkIsRefusedAsAFailedStart) {
  std::filesystem::path target = dir_.path() / "elsewhere";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, dir_.path() / "lock");
  signal_launcher::Options opts;
  opts.lock_file = (dir_.path() / "lock").string();
  EXPECT_EQ(signal_launcher::run(db_, r_, log_, opts), 2);
  EXPECT_NE(logged().find("is not a regular file of this user"), std::string::npos) << logged();
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
  // The refused start must not remove the link either.
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() / "lock"));
}

}  // namespace
