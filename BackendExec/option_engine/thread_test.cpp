// The thread body ends on shutdown; shutdown cannot be undone in a process, so this runs alone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "BackendExec/option_engine/engine_test.h"
#include "core/proc/proc.h"

namespace {
using namespace option_test;

class Thread : public EngineTest {
 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  int passes_ = 0;  // control-key calls seen on the loop's thread
};

TEST_F(Thread, LoopRunsPassesUntilShutdownAndKeepsItsList) {
  r_.set("NSE_Open", "1");
  live_price(26000, 24000);
  contract("2026-12-31", "CE");
  auto list = std::make_shared<option_engine::RecordList>();
  list->push_back(record(option_doc()));
  option_engine::Operations ops = option_engine::default_operations();
  ops.DataUpdateReadOption = [this](const option_engine::Db&, option_engine::Redis&, option_engine::OptionClass&,
                                    double, option_engine::RecordList*) {
    std::lock_guard<std::mutex> l(mu_);
    ++passes_;
    cv_.notify_all();
  };
  option_engine::ScopedOperations scoped(ops);
  std::thread t([&] { option_engine::TwoLegStrategy(db_, db_, r_, list); });
  {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return passes_ >= 2; });
  }
  core::proc::Shutdown::request();
  t.join();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0]->ReCheck);  // the expiry chosen by the loop stays on the record
  EXPECT_EQ((*list)[0]->Expirydate, core::Value("2026-12-31"));
}

}  // namespace
