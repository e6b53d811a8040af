/*
 * Exercises the lock file with real processes and the registry with real threads. The lock tests
 * fork children to hold or contend for the lock and read the file back to see who owns it. The
 * registry tests start short-lived bodies, poll alive() until they have ended and then call
 * check_once() directly, so no monitor period has to pass. Since the threads are detached, a test
 * has to wait for them before its local variables go away.
 */
#include "core/proc/proc.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/testing/testing.h"

namespace {
namespace fs = std::filesystem;
using core::proc::LockFile;
using core::proc::ThreadRegistry;

std::string read_file(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Covers three cases in turn: contention with a live holder, a regular release, and a holder that
// exits without releasing.
TEST(LockFile, OneHolderAtATimeAndTheKernelReleasesADeadHolder) {
  testing_support::TempDir dir;
  auto path = dir.path() / "svc.lock";
  {
    LockFile a;
    ASSERT_EQ(a.acquire(path), LockFile::Result::Acquired);
    EXPECT_EQ(read_file(path), std::to_string(::getpid()));
    // Another process cannot take it while we hold it.
    pid_t child = ::fork();
    // The child opens the file anew, and flock treats that as a separate holder although the child
    // also inherited the parent's descriptor. Leaving through _exit skips the destructors, so the
    // child's copy of the parent's lock object does not delete the file.
    if (child == 0) {
      LockFile b;
      ::_exit(b.acquire(path) == LockFile::Result::HeldByOther ? 0 : 1);
    }
    int st = 0;
    ::waitpid(child, &st, 0);
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(a.release());
    EXPECT_FALSE(fs::exists(path));
  }
  // A holder killed without clean-up leaves the file behind, but not the lock.
  pid_t child = ::fork();
  // The parent released its lock above, so the child is the only holder here. When it exits the
  // kernel closes its descriptor, and the lock goes with it.
  if (child == 0) {
    LockFile c;
    c.acquire(path);
    ::_exit(0);  // no release: the file stays
  }
  int st = 0;
  ::waitpid(child, &st, 0);
  ASSERT_TRUE(fs::exists(path));
  LockFile d;
  EXPECT_EQ(d.acquire(path), LockFile::Result::Acquired);
  // The id left by the dead child has been replaced by ours.
  EXPECT_EQ(read_file(path), std::to_string(::getpid()));
}

TEST(LockFile, RefusesALinkAndLeavesAReplacedFileAlone) {
  testing_support::TempDir dir;
  auto target = dir.path() / "victim";
  std::ofstream(target) << "keep";
  auto path = dir.path() / "svc.lock";
  fs::create_symlink(target, path);
  LockFile a;
  EXPECT_EQ(a.acquire(path), LockFile::Result::Unsafe);
  // The open fails on the link itself, before the truncation that would have emptied the target.
  EXPECT_EQ(read_file(target), "keep");
  fs::remove(path);

  LockFile b;
  ASSERT_EQ(b.acquire(path), LockFile::Result::Acquired);
  // The open descriptor keeps the old inode in use, so the new file must get a different one. That
  // difference is what makes release() leave it alone.
  fs::remove(path);
  std::ofstream(path) << "someone else's";
  EXPECT_FALSE(b.release());
  EXPECT_EQ(read_file(path), "someone else's");
}

TEST(ThreadRegistry, ADeadThreadIsStartedAgainWhenItsReportCannotBeWritten) {
  std::atomic<int> errors{0};
  ThreadRegistry reg({[](const std::string&) {},
                      [](const std::string&) { throw std::runtime_error("report store refuses writes"); },
                      [&](const std::string&, const std::string&) { ++errors; }});
  auto runs = std::make_shared<std::atomic<int>>(0);
  reg.start("First", [runs] { ++*runs; });
  reg.start("Second", [runs] { ++*runs; });
  for (int i = 0; i < 200 && (reg.alive("First") || reg.alive("Second")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reg.check_once();
  for (int i = 0; i < 200 && *runs < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(*runs, 4);
  EXPECT_EQ(errors, 2);
  for (int i = 0; i < 200 && (reg.alive("First") || reg.alive("Second")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(ThreadRegistry, RestartsEndedThreadsWithTheSameBodyInRegistryOrder) {
  std::mutex mu;
  std::vector<std::string> events;
  // The start and death hooks run on the thread that calls the registry, the error hook on the
  // failing thread, hence the mutex.
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> l(mu);
    events.push_back(std::move(s));
  };
  ThreadRegistry reg({[&](const std::string& n) { note("start " + n); },
                      [&](const std::string& n) { note("died " + n); },
                      [&](const std::string& n, const std::string& w) { note("error " + n + ": " + w); }});
  auto runs = std::make_shared<std::atomic<int>>(0);
  reg.start("Returns", [runs] { ++*runs; });
  reg.start("Throws", [] { throw std::runtime_error("boom"); });
  std::atomic<bool> stop{false};
  reg.start("Lives", [&stop] {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // Waits at most about a second (200 times 5 ms) for both bodies to end, so that the pass below
  // finds them dead.
  for (int i = 0; i < 200 && (reg.alive("Returns") || reg.alive("Throws")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  reg.check_once();
  for (int i = 0; i < 200 && *runs < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // One run from start() and one from the restart.
  EXPECT_EQ(*runs, 2);
  stop = true;
  // The threads are detached and report through `note` (a restarted "Throws" fails again): all
  // must have ended before `mu`, `events` and `stop` go out of scope.
  for (int i = 0; i < 400 && (reg.alive("Returns") || reg.alive("Throws") || reg.alive("Lives")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::lock_guard<std::mutex> l(mu);
  // A thread can fail and report before its own start is noted, so only the starts keep an order.
  std::vector<std::string> starts;
  for (const auto& e : events)
    if (e.rfind("start ", 0) == 0) starts.push_back(e);
  // Five starts are expected, three from the test and two from check_once(); the first three show
  // the order of registration.
  ASSERT_GE(starts.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(starts.begin(), starts.begin() + 3),
            (std::vector<std::string>{"start Returns", "start Throws", "start Lives"}));
  // An event that is absent gives events.size(), which the checks below use to tell whether it
  // happened.
  auto pos = [&](const std::string& s) { return std::find(events.begin(), events.end(), s) - events.begin(); };
  // One pass visits the entries in registry order, so the deaths are reported in that order
  // whichever thread ended first.
  EXPECT_LT(pos("died Returns"), pos("died Throws"));
  EXPECT_NE(pos("error Throws: boom"), static_cast<long>(events.size()));
  EXPECT_EQ(pos("died Lives"), static_cast<long>(events.size()));
  // A restart replaces its entry in place, so the names are neither doubled nor reordered.
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"Returns", "Throws", "Lives"}));
}

}  // namespace
