/*
 * Runs the loggers against real files in temporary directories and compares what they wrote with
 * exact strings and patterns. The cases cover timestamps in Indian time, the launcher format on
 * file and stdout, rotation by size and the plainer module format. Each case that logs takes its
 * own directory and logger name.
 */
#include "core/log/log.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "core/testing/testing.h"

namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Log, AsctimeIsIndiaTimeWithMilliseconds) {
  // 2026-12-27 03:50:00.123 UTC is 09:20:00,123 in India.
  std::chrono::system_clock::time_point t{std::chrono::milliseconds(1798343400123LL)};
  EXPECT_EQ(core::log::asctime(t), "2026-12-27 09:20:00,123");
  // This instant is still the previous day in UTC, so it checks the date roll-over as well as the
  // zero padding of the milliseconds.
  std::chrono::system_clock::time_point midnight{std::chrono::milliseconds(1798396200000LL)};  // 18:30 UTC
  EXPECT_EQ(core::log::asctime(midnight), "2026-12-28 00:00:00,000");
}

TEST(Log, LauncherLinesCarryTheFullThreadName) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "sub" / "scalp.log";
  auto logger = core::log::launcher_logger("launcher_test", file);
  EXPECT_EQ(core::log::launcher_logger("launcher_test", file), logger);

  testing::internal::CaptureStdout();
  logger->info("main line");
  std::thread worker([&] {
    core::log::set_thread_name("Thread-SinglePrice-Worker");
    // Linux thread names hold 15 characters plus the terminator, so the kernel sees a cut name
    // while the log line must keep all 25.
    char kernel[16] = {};
    pthread_getname_np(pthread_self(), kernel, sizeof kernel);
    EXPECT_STREQ(kernel, "Thread-SinglePr");
    logger->warn("worker line");
    logger->debug("not shown");
  });
  // Joining before the capture ends keeps the worker's line inside the captured text.
  worker.join();
  std::string out = testing::internal::GetCapturedStdout();

  std::string text = read(file);
  EXPECT_EQ(text, out);
  std::regex line1(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - launcher_test - INFO - \[MainThread\] - main line\n)");
  EXPECT_TRUE(std::regex_search(text, line1)) << text;
  EXPECT_NE(text.find(" - launcher_test - WARNING - [Thread-SinglePrice-Worker] - worker line\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("not shown"), std::string::npos);
}

TEST(Log, RotatesAsPythonNamesBackups) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "rot.log";
  testing::internal::CaptureStdout();
  // A line here takes 76 or 77 bytes, so five fit under 400 and 40 lines overflow the live file
  // and both backups, pushing the oldest text out.
  auto logger = core::log::launcher_logger("rotate_test", file, 400, 2);
  for (int i = 0; i < 40; ++i) logger->info("line number {}", i);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::exists(dir.path() / "rot.log.1"));
  EXPECT_TRUE(fs::exists(dir.path() / "rot.log.2"));
  EXPECT_FALSE(fs::exists(dir.path() / "rot.log.3"));
  for (auto p : {file, fs::path(dir.path() / "rot.log.1")}) EXPECT_LT(fs::file_size(p), 400u);
  // The newest line is in the live file, older ones in .1.
  EXPECT_NE(read(file).find("line number 39"), std::string::npos);
  EXPECT_EQ(read(dir.path() / "rot.log.1").find("line number 39"), std::string::npos);
}

TEST(Log, ModuleFilesHoldTimeAndMessageAndAppend) {
  testing_support::TempDir dir;
  fs::path file = dir.path() / "engine.log";
  {
    // The inner scope closes the stream, so the text is on file before the logger opens it.
    std::ofstream f(file);
    f << "earlier\n";
  }
  auto logger = core::log::module_logger("module_test", file);
  logger->info("Order placed");
  std::string text = read(file);
  std::regex re(R"(^earlier\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} Order placed\n$)");
  EXPECT_TRUE(std::regex_match(text, re)) << text;
}

}  // namespace
