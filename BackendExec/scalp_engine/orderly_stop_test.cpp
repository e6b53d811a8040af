// A shutdown signal lets the order step a worker is in finish: the order the broker took is
// booked before the process may end, and no new order starts. (Its own program: the shutdown
// request cannot be taken back.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/proc/proc.h"

using namespace scalp_engine;
using core::Document;
using core::Value;

namespace {

class OrderlyStop : public engine_test::BrokerTest {};

TEST_F(OrderlyStop, TheStepInProgressIsBookedAndNoNewOrderStarts) {
  session();
  broker().set_price("26000", 100.0);
  auto rec = record(engine_test::with(engine_test::scalp_doc(), "TradeExecution", "Live Trade"));
  // The booking's write is held up by the store for two seconds.
  hold_store("insert", rec->TRColl.name(), 2000);
  auto args = [&](const char* kind) {
    return order_args(*rec, Broradisdata(r_, *rec), 100.0, 50, kind, "2026.12.28 10:00:00", "CurrentTrade");
  };
  std::atomic<bool> booked{false};
  std::thread worker([&] {
    OrderArgs a = args("BuyM");
    a.booking.insert(rec->TRColl,
                     util::open_entry_row(*rec, "2026.12.28 10:00:00", 100.0, 0, 50, Value(0), Value(0), 110.0, 90.0));
    booked = BuyMOrder(db_, r_, *rec, a);
  });
  while (broker().order_book("tok-asha").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(core::proc::in_flight(), 1);
  core::proc::Shutdown::request();
  EXPECT_EQ(core::proc::drain_in_flight(std::chrono::seconds(10)), 0);
  // Once the drain returns, the process may end: the broker's order is in the book by then.
  EXPECT_EQ(rec->TRColl.count_documents(), 1);
  worker.join();
  EXPECT_TRUE(booked);

  EXPECT_FALSE(SellMOrder(db_, r_, *rec, args("SellM")));
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 1u);
  EXPECT_EQ(broker().position("tok-asha", "26000"), 50);
}

}  // namespace
