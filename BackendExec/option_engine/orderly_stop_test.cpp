// A shutdown signal lets the leg order a worker is in finish: the leg the broker took is booked
// before the process may end, and no further leg is ordered. (Its own program: the shutdown
// request cannot be taken back.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "BackendExec/option_engine/family_test.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/testing/live_fixture.h"
#include "core/proc/proc.h"

using namespace option_engine;
using core::Document;
using core::Value;

namespace {

class OrderlyStop : public script_test::LiveTest<option_test::EngineTest> {};

TEST_F(OrderlyStop, TheLegInProgressIsBookedAndNoFurtherLegIsOrdered) {
  session();
  for (int i = 1; i <= 2; ++i) broker().add_instrument(1, "52400" + std::to_string(i), "NIFTYLEG" + std::to_string(i));
  Document doc = option_test::family_doc("ShortStraddle", "Leg vice");
  doc.set("TradeExecution", "Live Trade");
  db_.collection("OptionScriptDetail").insert_one(doc);
  if (db_.collection("UserProfile").count_documents(Document{{"Username", "asha"}}) == 0)
    db_.collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
  doc.set("_id", Value(std::string(option_test::kId)));
  auto rec = std::make_shared<OptionClass>(doc, db_);
  option_test::fill_slots(*rec, {100, 80});
  rec->MainCESymbol = Value("NIFTYLEG1");
  rec->MainPESymbol = Value("NIFTYLEG2");
  // The call leg's row is held up by the store for two seconds.
  hold_store("insert", rec->TRColl.name(), 2000);
  std::thread worker([&] { FirstStrTradeExe(db_, r_, *rec, 24000); });
  while (broker().order_book("tok-asha").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  core::proc::Shutdown::request();
  EXPECT_EQ(core::proc::drain_in_flight(std::chrono::seconds(10)), 0);
  // Once the drain returns, the process may end: the broker's leg is in the book by then.
  EXPECT_EQ(rec->TRColl.count_documents(Document{{"Option Type", "CE"}, {"Trade", "Open"}}), 1);
  worker.join();
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 1u);
  EXPECT_EQ(rec->TRColl.count_documents(), 1);
}

}  // namespace
