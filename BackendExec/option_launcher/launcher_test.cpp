/*
 * Checks how strategy names map to groups, how stored documents become record lists, and how the
 * service refuses to start when its lock file is not available. The loader runs against the
 * fixture's store, and its log is captured in a string stream, because skipped scripts can be seen
 * only there. The start-up tests call run() with a lock path in a temporary directory and expect
 * it to return before a worker starts.
 */
#include "BackendExec/option_launcher/launcher.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "BackendExec/option_engine/engine_test.h"
#include "core/proc/proc.h"

namespace {

using option_test::option_doc;
using option_test::with;

// Members are initialised in the order of their declaration, so out_ must stay ahead of sink_,
// which writes to it, and sink_ ahead of log_.
class Launcher : public option_test::EngineTest {
 protected:
  Launcher() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)), log_("test", sink_) {}
  // Flushes first, so that the text returned includes the latest lines.
  std::string logged() {
    log_.flush();
    return out_.str();
  }
  // Twenty fixed characters and four padded digits make the 24 hex digits of an object id: id(7)
  // ends in 0007. Numbers above 9999 would make the text too long.
  static std::string id(int n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "65a0c0ffee0000000000%04d", n);
    return buf;
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  spdlog::logger log_;
  testing_support::TempDir dir_;
};

TEST(Groups, AStrategyNameJoinsTheFirstGroupWhoseWordItContains) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"ShortStraddle", "Straddle/Strangle"},
      {"LongStrangle", "Straddle/Strangle"},
      {"IronButterfly", "Butterfly/Condor"},
      {"LongIronCondor", "Butterfly/Condor"},
      {"BullCallSpread", "CoverdRatioSpread"},
      {"RatioSpread", "CoverdRatioSpread"},
      {"CoveredPut", "CoverdRatioSpread"},
      {"LongCollar", "Collar/Ladder"},
      {"BearPutLadder", "Collar/Ladder"},
      {"ShortShifting", "Shifting"},
      {"LongFourLegStretegy", "FourLegStretegy"},
      {"StraddleLadder", "Straddle/Strangle"},  // two groups' words: the first group only
      {"Butterfly", nullptr},                   // no "Iron"
      {"ironcondor", nullptr},                  // the words are case-sensitive
      {"", nullptr},
  };
  // A null expectation means that the name belongs to no group. ASSERT_NE ends the test before a
  // null group could be dereferenced.
  for (const auto& [stg, want] : cases) {
    SCOPED_TRACE(stg);
    const option_launcher::Group* g = option_launcher::group_of(stg);
    if (!want) {
      EXPECT_EQ(g, nullptr);
    } else {
      ASSERT_NE(g, nullptr);
      EXPECT_STREQ(g->name, want);
    }
  }
}

TEST_F(Launcher, LoadsLiveScriptsIntoTheirGroupsInStoreOrderAndSkipsABadDocumentById) {
  auto scripts = coll("OptionScriptDetail");
  // Of the fourteen documents, eight reach a list, three (3, 9 and 11) are skipped with a log
  // line, one (7) is built but has no group, and two (8 and 14) are not selected at all.
  scripts.insert_many(
      {with(option_doc(id(1)), "STG", "ShortStraddle"), with(option_doc(id(2)), "STG", "IronCondor"),
       with(option_doc(id(3)), "Lot Size", "two"),  // cannot become a record
       with(option_doc(id(4)), "STG", "LongStrangle"), with(option_doc(id(5)), "STG", "RatioSpread"),
       with(option_doc(id(6)), "STG", "StraddleLadder"),
       with(option_doc(id(7)), "STG", "Butterfly"),  // built, belongs nowhere
       with(option_doc(id(8)), "DeleteSignal", true), with(option_doc(id(9)), "STG", int32_t{7}),  // not text
       with(option_doc(id(10)), "STG", "ShortShifting"),
       with(option_doc(id(11)), "Username", "nobody"),  // no UserProfile
       with(option_doc(id(12)), "STG", "ShortFourLegStretegy"), with(option_doc(id(13)), "STG", "LongCollar")});
  // A missing DeleteSignal does not count as false: script 14 has a valid strategy and still must
  // not appear in the first group.
  core::Document no_flag = with(option_doc(id(14)), "STG", "ShortStraddle");
  no_flag.erase("DeleteSignal");
  scripts.insert_one(no_flag);

  auto map = option_launcher::get_option_configs(db_, log_);
  ASSERT_EQ(map.size(), 6u);
  // Collects the _id texts in list order, so the comparisons below check the order as well as the
  // membership.
  auto ids = [&](const std::string& group) {
    std::vector<std::string> out;
    for (const auto& rec : *map.at(group)) out.push_back(core::py::str(rec->Dataid));
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("Straddle/Strangle"), (V{id(1), id(4), id(6)}));
  EXPECT_EQ(ids("Butterfly/Condor"), (V{id(2)}));
  EXPECT_EQ(ids("CoverdRatioSpread"), (V{id(5)}));
  EXPECT_EQ(ids("Collar/Ladder"), (V{id(13)}));
  EXPECT_EQ(ids("Shifting"), (V{id(10)}));
  EXPECT_EQ(ids("FourLegStretegy"), (V{id(12)}));
  const std::string log = logged();
  // Each rejected document must be named by its own _id, since the remaining scripts load as usual
  // and nothing else points to it.
  for (int n : {3, 9, 11}) EXPECT_NE(log.find("Skipping option script " + id(n) + ": "), std::string::npos) << n << log;
  EXPECT_NE(log.find("Option script " + id(7) + ": strategy Butterfly belongs to no strategy group"),
            std::string::npos);
  EXPECT_NE(log.find("Successfully categorized option strategies."), std::string::npos);
  EXPECT_NE(log.find("Option scripts per group: Straddle/Strangle 3, Butterfly/Condor 1, CoverdRatioSpread 1, "
                     "Collar/Ladder 1, Shifting 1, FourLegStretegy 1"),
            std::string::npos)
      << log;
}

// The store holds a document, but a deleted one. The read itself succeeds, so the result is six
// empty lists and not the empty map of a failed load.
TEST_F(Launcher, NoLiveScriptGivesSixEmptyGroupsAndTheWarning) {
  coll("OptionScriptDetail").insert_one(with(option_doc(id(1)), "DeleteSignal", true));
  auto map = option_launcher::get_option_configs(db_, log_);
  ASSERT_EQ(map.size(), 6u);
  for (const auto& [name, list] : map) EXPECT_TRUE(list->empty()) << name;
  EXPECT_NE(logged().find("No active option scripts found in the database."), std::string::npos);
  EXPECT_EQ(logged().find("Successfully categorized"), std::string::npos);
}

TEST_F(Launcher, ASecondInstanceIsRefusedWithStatusOneAndTouchesNothing) {
  core::proc::LockFile held;
  // The lock is held by this same process, and run() must be refused all the same.
  ASSERT_EQ(held.acquire(dir_.path() / "lock"), core::proc::LockFile::Result::Acquired);
  // A report row left by the running instance. It must survive, which shows that the refused start
  // does not clear the collection.
  coll("ThreadReportOption").insert_one(core::Document{{"ThreadName", "Shifting"}, {"Status", "Running"}});
  option_launcher::Options opts;
  opts.lock_file = (dir_.path() / "lock").string();
  EXPECT_EQ(option_launcher::run(db_, db_, r_, log_, opts), 1);
  EXPECT_NE(logged().find("Lock file " + opts.lock_file + " exists. Another instance may be running. Exiting."),
            std::string::npos);
  // The missing line proves that the lock is tried before the scripts are read.
  EXPECT_EQ(logged().find("Fetching option strategy configurations"), std::string::npos);
  EXPECT_EQ(coll("ThreadReportOption").count_documents({}), 1);
}

// A lock file planted as a link elsewhere is not followed: a failed start, the target untouched.
TEST_F(Launcher, ALockFileThatIsALinkIsRefusedAsAFailedStart) {
  // The block that writes the target closes the stream at once, so its content is on disk before
  // the link is made.
  std::filesystem::path target = dir_.path() / "elsewhere";
  { std::ofstream(target) << "keep"; }
  std::filesystem::create_symlink(target, dir_.path() / "lock");
  option_launcher::Options opts;
  opts.lock_file = (dir_.path() / "lock").string();
  // The status is 2 and not 1, so a link is not mistaken for a second running instance.
  EXPECT_EQ(option_launcher::run(db_, db_, r_, log_, opts), 2);
  EXPECT_NE(logged().find("is not a regular file of this user"), std::string::npos) << logged();
  // Reading the target back shows that it was neither truncated nor overwritten through the link.
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
