#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/signal_runner/testing/runner_fixture.h"
#include "core/py/py.h"

namespace signal_test {
namespace {

#ifdef ENGINE_TEST_BROKER
// Resting orders at the broker stand-in (no price is set, so nothing fills), as the entries
// record them in TradeResponse.
class OpenOrders : public LiveTest {
 protected:
  // A resting charting entry of asha placed at current_t; returns its trade id.
  core::ObjectId place(const std::string& current_t, const std::string& segment = "NSE_Future") {
    core::ObjectId id = core::ObjectId::generate();
    EXPECT_TRUE(signal_runner::FirstSingleEntry(r_, db_, Value("NFO"), Value("NIFTY26DECFUT"), Value("26000"),
                                                Value(100.0), "asha", current_t, Value(int32_t{50}), "BUY",
                                                Value(segment), Value(id.hex())));
    return id;
  }
  Document record_of(const core::ObjectId& id) {
    return *coll("TradeResponse").find_one(Document{{"Reportid", id.hex()}, {"Execution", "Entry"}});
  }
  std::vector<Document> open_orders(const Document& f = {}) {
    Document q = f;
    q.set("Order", Value("Open"));
    return order_records(q);
  }
};

// Three resting orders of today, one of yesterday, one of another engine and one record without
// an order id: only today's charting orders are re-priced or cancelled.
TEST_F(OpenOrders, ModifyAndCancelTakeTodaysChartingOrdersOnly) {
  session();
  core::ObjectId a = place("2026.12.28 09:59:00"), b = place("2026.12.28 09:59:10"), c = place("2026.12.28 09:59:20");
  core::ObjectId old = place("2026.12.27 14:00:00");
  core::ObjectId scalp = place("2026.12.28 09:58:00", "Single");
  core::ObjectId no_id = core::ObjectId::generate();
  coll("TradeResponse")
      .insert_one(Document{{"Username", "asha"},
                           {"Order", "Open"},
                           {"DateTime", "2026.12.28 23:59:59"},
                           {"Response", "{\"data\": {}}"},
                           {"Orderdetail", "{\"exchange\": \"NFO\"}"},
                           {"Token", "26000"},
                           {"StrategyType", "NSE_Future"},
                           {"Execution", "Entry"},
                           {"Reportid", no_id.hex()},
                           {"Symbol", "NIFTY26DECFUT"}});
  ASSERT_EQ(open_orders().size(), 6u);
  auto id_of = [](const Document& rec) {
    return core::py::json_loads(rec.at("Response").as_string())
        .as_document()
        .at("data")
        .as_document()
        .at("rms_order_id");
  };

  // Re-priced at the live price, moved 1.5 % towards a fill: the first of today's charting orders.
  coll("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 200.0}});
  EXPECT_TRUE(signal_runner::modify(db_, r_, "asha").is_null());
  auto puts = sent("PUT /api/orders/");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_NE(puts[0].target.find(id_of(record_of(a)).as_string()), std::string::npos) << puts[0].target;
  auto sent_limit = [](const peers::broker_api::RecordedRequest& q) {
    return std::stod(core::py::json_loads(q.body).as_document().at("limit_price").as_string());
  };
  EXPECT_EQ(sent_limit(puts[0]), 203.0);
  // A live-price document without a price: the order's own limit is sent again.
  coll("LivePrice").update_one(Document{{"_id", int32_t{26000}}}, Document{{"$unset", Document{{"Price", ""}}}});
  double limit =
      core::py::json_loads(record_of(a).at("Orderdetail").as_string()).as_document().at("limit_price").number();
  signal_runner::modify(db_, r_, "asha");
  ASSERT_EQ(sent("PUT /api/orders/").size(), 2u);
  EXPECT_EQ(sent_limit(sent("PUT /api/orders/")[1]),
            order_router::round_to_tick(limit + core::py::round(limit * 0.015, 2)));
  // A price of 0 is no price: never re-priced to it.
  coll("LivePrice").update_one(Document{{"_id", int32_t{26000}}}, Document{{"$set", Document{{"Price", int32_t{0}}}}});
  signal_runner::modify(db_, r_, "asha");
  ASSERT_EQ(sent("PUT /api/orders/").size(), 3u);
  EXPECT_EQ(sent_limit(sent("PUT /api/orders/")[2]), sent_limit(sent("PUT /api/orders/")[1]));

  testing::internal::CaptureStdout();
  EXPECT_TRUE(signal_runner::cancel_order(db_, r_, "asha").is_null());
  std::string out = testing::internal::GetCapturedStdout();
  auto deletes = sent("DELETE /api/orders/regular/");
  ASSERT_EQ(deletes.size(), 3u);
  for (auto& id : {a, b, c}) {
    SCOPED_TRACE(id.hex());
    std::string oid = id_of(record_of(id)).as_string();
    EXPECT_EQ(
        std::count_if(deletes.begin(), deletes.end(), [&](auto& q) { return q.target.find(oid) != std::string::npos; }),
        1);
  }
  int cancelled = 0;
  for (auto& o : broker().order_book("tok-asha")) cancelled += o["order_status"] == "CANCELLED";
  EXPECT_EQ(cancelled, 3);
  std::string no_id_rec = core::py::str(coll("TradeResponse").find_one(Document{{"Reportid", no_id.hex()}})->at("_id"));
  EXPECT_NE(out.find("[cancel_order] Orderid missing for trade " + no_id_rec + ", skipping\n"), std::string::npos)
      << out;
  // Yesterday's order and the other engine's stay open at the broker and in the store.
  EXPECT_EQ(open_orders(Document{{"Reportid", old.hex()}}).size(), 1u);
  EXPECT_EQ(open_orders(Document{{"Reportid", scalp.hex()}}).size(), 1u);
  for (auto& id : {a, b, c}) EXPECT_TRUE(open_orders(Document{{"Reportid", id.hex()}}).empty()) << id.hex();
  // Nothing of today left: both report that there was nothing to do.
  coll("TradeResponse").delete_one(Document{{"Reportid", no_id.hex()}});
  EXPECT_EQ(signal_runner::cancel_order(db_, r_, "asha"), Value(false));
  EXPECT_EQ(signal_runner::modify(db_, r_, "asha"), Value(false));
  EXPECT_EQ(sent("PUT /api/orders/").size(), 3u);
}

TEST_F(OpenOrders, ASessionOfAnotherBrokerSendsNothing) {
  session();
  place("2026.12.28 09:59:00");
  place("2026.12.28 09:59:30");
  r_.set("BS_asha", "{'SessId': 'tok-asha', 'BName': 'ZERODHA', 'User_Id': 'U-asha', 'Secret_key': 'sk-asha'}");
  EXPECT_THROW(signal_runner::modify(db_, r_, "asha"), std::runtime_error);
  testing::internal::CaptureStdout();
  signal_runner::cancel_order(db_, r_, "asha");
  std::string out = testing::internal::GetCapturedStdout();
  for (const auto& rec : open_orders())
    EXPECT_NE(out.find("[cancel_order] Unknown broker: ZERODHA, skipping trade " + core::py::str(rec.at("_id")) + "\n"),
              std::string::npos)
        << out;
  EXPECT_EQ(open_orders().size(), 2u);
  EXPECT_TRUE(sent("PUT /api/orders/").empty());
  EXPECT_TRUE(sent("DELETE /api/orders/").empty());
}

// A record younger than a minute has its user's order re-priced, an older one cancelled; the
// other engines' resting orders are left alone.
TEST_F(OpenOrders, TheSchedulerRepricesYoungOrdersAndCancelsStaleOnes) {
  session();
  core::ObjectId young = place("2026.12.28 09:59:01");
  core::ObjectId scalp = place("2026.12.28 09:50:00", "Single");
  coll("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 100.0}});
  signal_runner::trade_scheduler_pass(db_, r_);
  EXPECT_EQ(sent("PUT /api/orders/").size(), 1u);
  EXPECT_TRUE(sent("DELETE /api/orders/").empty());
  clock_.advance(std::chrono::seconds(1));  // exactly 60 s old
  signal_runner::trade_scheduler_pass(db_, r_);
  EXPECT_EQ(sent("PUT /api/orders/").size(), 1u);
  EXPECT_EQ(sent("DELETE /api/orders/").size(), 1u);
  EXPECT_TRUE(open_orders(Document{{"Reportid", young.hex()}}).empty());
  EXPECT_EQ(open_orders(Document{{"Reportid", scalp.hex()}}).size(), 1u);
}
#endif

}  // namespace
}  // namespace signal_test
