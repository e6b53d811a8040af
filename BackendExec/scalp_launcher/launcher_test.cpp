/*
 * Checks how scripts are sorted into groups and how a second instance is turned away. The fixture
 * gives each test a logger that writes into a string, so the tests judge skipped documents,
 * warnings and refusals by the log text as well as by the returned map or status.
 */
#include "BackendExec/scalp_launcher/launcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "core/proc/proc.h"

using engine_test::EngineTest;
using engine_test::scalp_doc;
using engine_test::with;

namespace {

class Launcher : public EngineTest {
 protected:
  // The sink writes to out_ and the logger holds the sink, so the members must stay declared in
  // this order.
  Launcher() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), log_("test", sink_) {}
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::logger log_;
};

// Of the eight documents four are placed: two Fixed Target, one Entry Wise SL, and "My Single
// plan", which matches by containing "Single". Lower-case "fixed target" matches no group because
// the search is case-sensitive.
TEST_F(Launcher, GroupsByTargetSelectionAndSkipsADocumentThatCannotBeARecord) {
  auto scripts = coll("NewScalpingScriptDetail");
  scripts.insert_many({with(scalp_doc("65a0c0ffee00000000000001"), "Targetselection", "Fixed Target"),
                       with(scalp_doc("65a0c0ffee00000000000002"), "Targetselection", "Entry Wise SL"),
                       with(scalp_doc("65a0c0ffee00000000000003"), "Targetselection", "My Single plan"),
                       with(scalp_doc("65a0c0ffee00000000000004"), "Targetselection", "fixed target"),
                       with(scalp_doc("65a0c0ffee00000000000005"), "Quantity", "lots"),  // cannot convert
                       with(scalp_doc("65a0c0ffee00000000000006"), "DeleteSignal", true),
                       with(scalp_doc("65a0c0ffee00000000000007"), "Targetselection", "Fixed Target"),
                       with(scalp_doc("65a0c0ffee00000000000008"), "Quantity", -5)});  // would trade -50 units
  auto map = scalp_launcher::get_strategy_configs(db_, log_);
  // Stops the test on a wrong count, since indexing a missing name below would yield a null list.
  ASSERT_EQ(map.size(), 5u);
  ASSERT_EQ(map["FixedTarget"]->size(), 2u);
  EXPECT_EQ((*map["FixedTarget"])[0]->Dataid, core::Value("65a0c0ffee00000000000001"));
  // Documents 1 and 7 keep their stored order within the group.
  EXPECT_EQ((*map["FixedTarget"])[1]->Dataid, core::Value("65a0c0ffee00000000000007"));
  EXPECT_EQ(map["EntryWiseSL"]->size(), 1u);
  EXPECT_EQ(map["Single"]->size(), 1u);
  EXPECT_TRUE(map["AvreageTarget"]->empty());
  log_.flush();
  EXPECT_NE(out_.str().find("Skipping scalping script 65a0c0ffee00000000000005"), std::string::npos) << out_.str();
  EXPECT_NE(out_.str().find("Skipping scalping script 65a0c0ffee00000000000008: script record: \"Quantity\" is -5"),
            std::string::npos)
      << out_.str();
  // The closing line is logged even though two documents were skipped.
  EXPECT_NE(out_.str().find("Successfully categorized strategy configurations."), std::string::npos);
}

TEST_F(Launcher, EmptyCollectionGivesFiveEmptyGroupsAndAWarning) {
  auto map = scalp_launcher::get_strategy_configs(db_, log_);
  EXPECT_EQ(map.size(), 5u);
  log_.flush();
  EXPECT_NE(out_.str().find("No active scalping scripts found in the database."), std::string::npos);
}

TEST_F(Launcher, ASecondInstanceIsRefusedWhileTheFirstHoldsTheLock) {
  testing_support::TempDir dir;
  core::proc::LockFile held;
  ASSERT_EQ(held.acquire(dir.path() / "lock"), core::proc::LockFile::Result::Acquired);
  scalp_launcher::Options opts;
  // A path in the temporary directory keeps the test off the service's default lock.
  opts.lock_file = (dir.path() / "lock").string();
  EXPECT_EQ(scalp_launcher::run(db_, db_, r_, log_, opts), 1);
  log_.flush();
  EXPECT_NE(out_.str().find("Lock file " + opts.lock_file + " exists. Another instance may be running. Exiting."),
            std::string::npos);
}

}  // namespace
