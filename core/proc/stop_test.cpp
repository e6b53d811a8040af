// The service frame's orderly stop. Its own program: the shutdown request cannot be taken back.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/proc/service.h"
#include "core/testing/testing.h"

namespace {

using namespace std::chrono_literals;

// What the workers tell the test; never freed, since a worker cut short outlives the test.
struct Workers {
  std::atomic<bool> short_done{false}, long_done{false};
};

// After SIGINT or SIGTERM the frame waits for the work in flight, up to its limit: work that
// finishes in time is done before run_service returns; work that does not is logged and left.
TEST(OrderlyStop, TheFrameWaitsForWorkInFlightUpToItsLimit) {
  testing_support::DocstoreServer store;
  testing_support::TempDir dir;
  core::mongo::Client client(store.uri());
  auto db = client.database("stop_frame");
  std::ostringstream out;
  spdlog::logger log("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  core::proc::ServiceOptions opts;
  opts.lock_file = (dir.path() / "lock").string();
  opts.report_collection = "Reports";
  opts.stop_limit = 3s;
  auto* w = new Workers;
  core::proc::ServiceSteps steps{{}, [w](core::proc::ThreadRegistry& reg) {
                                   reg.start("Short", [w] {
                                     core::proc::InFlight f;
                                     std::this_thread::sleep_for(400ms);
                                     w->short_done = true;
                                   });
                                   reg.start("Long", [w] {
                                     core::proc::InFlight f;
                                     std::this_thread::sleep_for(120s);
                                     w->long_done = true;
                                   });
                                 }};
  int status = -1;
  std::thread frame([&] { status = core::proc::run_service(db, log, opts, steps); });
  while (core::proc::in_flight() < 2) std::this_thread::sleep_for(5ms);
  core::proc::Shutdown::request();
  frame.join();

  EXPECT_EQ(status, core::proc::kStopped);
  EXPECT_TRUE(w->short_done);
  EXPECT_FALSE(w->long_done);
  EXPECT_EQ(core::proc::in_flight(), 1);
  log.flush();
  EXPECT_NE(out.str().find("1 steps in progress did not finish within 3000 ms"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Script finished, lock file removed."), std::string::npos);
  // Once the signal is in, nothing new begins.
  EXPECT_FALSE(core::proc::InFlight().open());
}

}  // namespace
