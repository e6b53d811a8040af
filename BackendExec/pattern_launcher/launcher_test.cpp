#include "BackendExec/pattern_launcher/launcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "BackendExec/pattern_engine/testing/runtime_fixture.h"
#include "core/proc/proc.h"

using pattern_test::pattern_doc;
using pattern_test::RuntimeTest;
using pattern_test::with;

namespace {

class Launcher : public RuntimeTest {
 protected:
  Launcher() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), log_("test", sink_) {}
  bool logged(const std::string& text) {
    log_.flush();
    return out_.str().find(text) != std::string::npos;
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::logger log_;
};

std::string id(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "65a0c0ffee0000000000%04d", n);
  return buf;
}

TEST_F(Launcher, EachDocumentBecomesOneRecordOfOneFamilyOrIsSkipped) {
  core::Document no_family = pattern_doc(id(6));
  no_family.erase("TradePattern");
  coll("PatternScriptDetail")
      .insert_many({pattern_doc(id(1)), with(pattern_doc(id(2)), "TradePattern", "ChartingPattern"),
                    with(pattern_doc(id(3)), "TradePattern", "CandlestickPattern ChartingPattern"),
                    with(pattern_doc(id(4)), "TradePattern", "Options"),
                    with(with(pattern_doc(id(5)), "ExitDay", "Delivery"), "TaskTime", "yesterday"),  // no record
                    no_family, with(pattern_doc(id(7)), "DeleteSignal", true),
                    // Only this document has the field: the others keep the switch false.
                    with(with(pattern_doc(id(8)), "TradePattern", "ChartingPattern"), "Reversalexit", true)});
  auto map = pattern_launcher::get_pattern_configs(db_, log_);
  ASSERT_EQ(map.size(), 2u);
  std::vector<std::string> candles, charts;
  for (auto& r : *map["CandlestickPattern"]) candles.push_back(r->Dataid.as_string());
  for (auto& r : *map["ChartingPattern"]) charts.push_back(r->Dataid.as_string());
  EXPECT_EQ(candles, (std::vector<std::string>{id(1), id(3)}));
  EXPECT_EQ(charts, (std::vector<std::string>{id(2), id(8)}));
  EXPECT_EQ((*map["CandlestickPattern"])[0]->Reversalexit, core::Value(false));
  EXPECT_TRUE(logged("Pattern script " + id(3) + " names both families"));
  EXPECT_TRUE(logged("Pattern script " + id(4) + " has TradePattern 'Options'"));
  EXPECT_TRUE(logged("Skipping pattern script " + id(5)));
  EXPECT_TRUE(logged("Skipping pattern script " + id(6)));
  EXPECT_TRUE(logged("Successfully categorized pattern configurations."));
}

TEST_F(Launcher, EmptyCollectionGivesBothFamiliesEmptyAndAWarning) {
  auto map = pattern_launcher::get_pattern_configs(db_, log_);
  ASSERT_EQ(map.size(), 2u);
  EXPECT_TRUE(map["CandlestickPattern"]->empty());
  EXPECT_TRUE(map["ChartingPattern"]->empty());
  EXPECT_TRUE(logged("No active pattern scripts found in the database."));
}

TEST_F(Launcher, AFailedLoadStartsNothingAndExitsNonZero) {
  testing_support::TempDir dir;
  pattern_launcher::Options opts;
  opts.lock_file = (dir.path() / "lock").string();
  coll("ThreadReportPattern").insert_one(core::Document{{"ThreadName", "CandlestickPattern"}, {"Status", "Running"}});
  fail_store("find");
  EXPECT_EQ(pattern_launcher::run(db_, db_, r_, log_, opts), 2);
  EXPECT_TRUE(logged("Failed to fetch configurations from MongoDB: "));
  EXPECT_TRUE(logged("Could not load any pattern strategies. Shutting down."));
  EXPECT_TRUE(logged("Script finished, lock file removed."));
  EXPECT_EQ(coll("ThreadReportPattern").count_documents(), 1);
  EXPECT_FALSE(std::filesystem::exists(opts.lock_file));
}

TEST_F(Launcher, ASecondInstanceIsRefusedWhileTheFirstHoldsTheLock) {
  testing_support::TempDir dir;
  core::proc::LockFile held;
  ASSERT_EQ(held.acquire(dir.path() / "lock"), core::proc::LockFile::Result::Acquired);
  pattern_launcher::Options opts;
  opts.lock_file = (dir.path() / "lock").string();
  EXPECT_EQ(pattern_launcher::run(db_, db_, r_, log_, opts), 1);
  EXPECT_TRUE(logged("Lock file " + opts.lock_file + " exists. Another instance may be running. Exiting."));
  EXPECT_TRUE(std::filesystem::exists(opts.lock_file));
}

}  // namespace
