// The order functions, order status and cancel against the broker API stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/py/py.h"

using namespace scalp_engine;
using core::Document;
using core::Value;
using engine_test::BrokerTest;
using engine_test::scalp_doc;
using engine_test::with;
using json = nlohmann::json;
using testing::HasSubstr;

namespace {

using OrderFn = bool (*)(const Db&, Redis&, Newscalpclass&, const OrderArgs&);

core::Document live_doc() { return with(scalp_doc(), "TradeExecution", "Live Trade"); }

class Orders : public BrokerTest {
 protected:
  std::shared_ptr<Newscalpclass> live() {
    session();
    return record(live_doc());
  }
  OrderArgs args(const Newscalpclass& o, double price, int64_t qty, std::string kind,
                 std::string exec = "CurrentTrade") {
    return order_args(o, Broradisdata(r_, o), price, qty, std::move(kind), "2026.12.28 10:00:00", std::move(exec));
  }
  std::string rms_id(const Document& rec) {
    return core::py::str(
        core::py::json_loads(rec.at("Response").as_string()).as_document().at("data").as_document().at("rms_order_id"));
  }
};

TEST_F(Orders, EachFunctionPlacesTheKindItIsGiven) {
  auto rec = live();
  struct Row {
    OrderFn fn;
    const char* kind;
    const char* order_type;
    const char* side;
    double limit;
  } rows[] = {
      // Market kinds go out as limits 1.5 % through the price.
      {BuyMOrder, "BuyM", "RL", "BUY", 101.5},     {SellMOrder, "SellM", "RL", "SELL", 98.5},
      {BuyLOrder, "Buy", "RL", "BUY", 100.0},      {SellLOrder, "Sell", "RL", "SELL", 100.0},
      {SlbuyOrder, "Slbuy", "SL-M", "BUY", 0.0},   {SlsellOrder, "Slsell", "SL-M", "SELL", 0.0},
      {SLLBuyOrder, "SllBuy", "SL", "BUY", 100.0}, {SLLSellOrder, "SllSell", "SL", "SELL", 100.0},
      {SellLOrder, "Buy", "RL", "BUY", 100.0},  // the kind passes through whatever the function's name
  };
  for (const auto& row : rows) {
    broker().clear_requests();
    EXPECT_TRUE(row.fn(db_, r_, *rec, args(*rec, 100.0, 50, row.kind, "Target"))) << row.kind;
    auto places = sent("POST /api/orders/regular");
    ASSERT_EQ(places.size(), 1u) << row.kind;
    json body = json::parse(places[0].body);
    EXPECT_EQ(body["order_type"].get<std::string>(), row.order_type) << row.kind;
    EXPECT_THAT(body["buy_sell"].get<std::string>(), HasSubstr(std::string(1, row.side[0]))) << row.kind;
    EXPECT_EQ(body["qty"], 50);
    if (row.limit != 0) {
      EXPECT_EQ(body["limit_price"], row.limit) << row.kind;
    }
    EXPECT_EQ(places[0].token, "tok-asha");
  }
  // Accepted orders write nothing of the engine's own.
  EXPECT_FALSE(r_.exists("DT_asha_26000_Fixed Target_1"));
  EXPECT_EQ(coll("ClientPanelLog").count_documents(), 0);
  EXPECT_EQ(stored().at("Trading"), Value(true));
  // The adapter's records carry the script's identity.
  auto recs = order_records(Document{{"Execution", "Target"}});
  ASSERT_EQ(recs.size(), 9u);
  for (const auto& d : recs) {
    EXPECT_EQ(d.at("StrategyType"), Value("Fixed Target"));
    EXPECT_EQ(d.at("Reportid"), Value("65a0c0ffee00000000000001"));
    EXPECT_EQ(d.at("Symbol"), Value("NIFTY26DECFUT"));
    EXPECT_EQ(d.at("Username"), Value("asha"));
  }
}

TEST_F(Orders, RefusalDiscontinuesTheScriptWithOneActivityEntry) {
  auto rec = live();
  live_price(26000, 100.0, 99.9, 100.1);
  refuse_orders();
  EXPECT_FALSE(BuyMOrder(db_, r_, *rec, args(*rec, 100.0, 50, "BuyM")));
  // The key was written and consumed by the immediate control-key run.
  EXPECT_FALSE(r_.exists("DT_asha_26000_Fixed Target_1"));
  EXPECT_EQ(stored().at("Trading"), Value(false));
  EXPECT_FALSE(util::truthy(rec->Trading));
  auto logs = coll("ClientPanelLog").find({}, {Document{{"_id", int32_t{0}}}, {}, 0, 0});
  ASSERT_EQ(logs.size(), 1u);
  std::vector<std::string> names;
  for (auto& [k, v] : logs[0]) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Username", "Activity", "message", "System IP", "Time", "InitiatedBy"}));
  EXPECT_EQ(logs[0].at("Activity"), Value("Discontinue Script"));
  EXPECT_EQ(logs[0].at("message"), Value("asha_26000_Fixed Target_1"));
  EXPECT_EQ(logs[0].at("System IP"), Value(""));
  EXPECT_EQ(logs[0].at("Time"), Value("2026.12.28 10:00:00"));
  EXPECT_EQ(logs[0].at("InitiatedBy"), Value("Broker_asha"));
  EXPECT_EQ(rec->iLT, 0);

  // Already discontinued: a further refusal writes nothing.
  refuse_orders();
  EXPECT_FALSE(SellLOrder(db_, r_, *rec, args(*rec, 100.0, 50, "Sell")));
  EXPECT_EQ(coll("ClientPanelLog").count_documents(), 1);
  EXPECT_FALSE(r_.exists("DT_asha_26000_Fixed Target_1"));
}

TEST_F(Orders, StatusAsksAboutTheNewestOpenRecordAndUnknownIsNotDone) {
  auto rec = live();
  EXPECT_FALSE(OrderStatus(db_, r_, *rec, "Target"));  // no record: no request
  EXPECT_TRUE(sent("GET /api/reports/orderbook").empty());
  ASSERT_TRUE(BuyLOrder(db_, r_, *rec, args(*rec, 101.0, 50, "Buy", "Target")));
  ASSERT_TRUE(BuyLOrder(db_, r_, *rec, args(*rec, 102.0, 50, "Buy", "Target")));
  auto recs = order_records(Document{{"Execution", "Target"}});
  ASSERT_EQ(recs.size(), 2u);
  std::string first = rms_id(recs[0]), newest = rms_id(recs[1]);

  EXPECT_FALSE(OrderStatus(db_, r_, *rec, "Target"));  // resting: still open
  ASSERT_TRUE(broker().set_status("tok-asha", first, "complete"));
  EXPECT_FALSE(OrderStatus(db_, r_, *rec, "Target"));  // only the newest counts
  ASSERT_TRUE(broker().set_status("tok-asha", newest, "complete"));
  EXPECT_TRUE(OrderStatus(db_, r_, *rec, "Target"));
  EXPECT_FALSE(OrderStatus(db_, r_, *rec, ""));  // the empty tag matches no record

  // A lookup that fails, or a book without the order, is not a fill.
  peers::broker_api::FaultSpec f;
  f.fault = peers::broker_api::Fault::HttpError;
  f.count = 1;
  broker().inject(peers::broker_api::Endpoint::OrderBook, f);
  EXPECT_FALSE(OrderStatus(db_, r_, *rec, "Target"));
  broker().set_order_book("tok-asha", json::array());
  EXPECT_FALSE(OrderStatus(db_, r_, *rec, "Target"));
  // No session: nothing to ask with.
  r_.del("BS_asha");
  broker().clear_requests();
  EXPECT_FALSE(OrderStatus(db_, r_, *rec, "Target"));
  EXPECT_TRUE(sent("GET /api/reports/orderbook").empty());
}

TEST_F(Orders, CancelSendsOneRequestPerOpenRecordOfTheScript) {
  auto rec = live();
  ASSERT_TRUE(SellLOrder(db_, r_, *rec, args(*rec, 110.0, 50, "Sell", "Target")));
  ASSERT_TRUE(SellLOrder(db_, r_, *rec, args(*rec, 111.0, 50, "Sell", "Target")));
  ASSERT_TRUE(BuyLOrder(db_, r_, *rec, args(*rec, 95.0, 50, "Buy", "SL")));
  // Another group's record of the same user and symbol stays.
  coll("NewScalpingScriptDetail").drop();
  auto other =
      record(with(with(live_doc(), "GroupN", int32_t{2}), "_id", core::ObjectId::from_hex("65a0c0ffee00000000000002")));
  ASSERT_TRUE(BuyLOrder(db_, r_, *other, args(*other, 95.0, 50, "Buy", "SL")));

  broker().clear_requests();
  testing::internal::CaptureStdout();
  CancelTrade(db_, r_, *rec, "Target");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent("DELETE /api/orders/regular").size(), 2u);
  EXPECT_THAT(out, HasSubstr("nord_no "));
  EXPECT_EQ(order_records(Document{{"Execution", "Target"}, {"Order", "Open"}}).size(), 0u);
  EXPECT_EQ(order_records(Document{{"Execution", "SL"}, {"Order", "Open"}}).size(), 2u);

  broker().clear_requests();
  CancelTrade(db_, r_, *rec, "");  // every tag of this script, nothing of the other group
  EXPECT_EQ(sent("DELETE /api/orders/regular").size(), 1u);
  auto left = order_records(Document{{"Order", "Open"}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].at("GroupN"), Value(int32_t{2}));

  broker().clear_requests();
  CancelTrade(db_, r_, *rec, "");  // nothing left: no request
  EXPECT_TRUE(sent("DELETE").empty());
}

}  // namespace

namespace {

TEST_F(Orders, ALostAnswerIsSettledByTheOrderBookAndNeverPlacedTwice) {
  auto rec = live();
  auto lose = [](peers::broker_api::Fault f) {
    peers::broker_api::FaultSpec s;
    s.fault = f;
    s.stall = std::chrono::milliseconds(0);
    broker().inject(peers::broker_api::Endpoint::Place, s);
  };
  // Taken, answer lost, and the order book unreadable for a while: not booked, not a refusal,
  // and nothing else leaves for the script until a pass-start settle finds the order in the
  // book; that settle books it, once, with no second placement.
  lose(peers::broker_api::Fault::LoseAnswer);
  peers::broker_api::FaultSpec unreadable{peers::broker_api::Fault::Drop};
  unreadable.count = 2;
  broker().inject(peers::broker_api::Endpoint::OrderBook, unreadable);
  OrderArgs entry = args(*rec, 100.0, 50, "BuyM");
  entry.booking.insert(
      rec->TRColl, util::open_entry_row(*rec, "2026.12.28 10:00:00", 100.0, 0, 50, Value(0), Value(0), 110.0, 90.0));
  EXPECT_FALSE(BuyMOrder(db_, r_, *rec, entry));
  EXPECT_TRUE(util::truthy(rec->Trading));
  EXPECT_EQ(order_records(Document{{"Order", "Unknown"}}).size(), 1u);
  EXPECT_EQ(rec->TRColl.count_documents(), 0);
  EXPECT_FALSE(SellLOrder(db_, r_, *rec, args(*rec, 110.0, 50, "Sell", "Target")));
  RecordList list{rec};
  settle_orders(db_, r_, list, order_step(db_, r_, *rec));  // the book still unreadable
  EXPECT_EQ(rec->TRColl.count_documents(), 0);
  EXPECT_FALSE(BuyMOrder(db_, r_, *rec, entry));
  settle_orders(db_, r_, list, order_step(db_, r_, *rec));
  EXPECT_EQ(rec->TRColl.count_documents(), 1);
  EXPECT_EQ(rec->iLT, 1);
  settle_orders(db_, r_, list, order_step(db_, r_, *rec));
  EXPECT_EQ(rec->TRColl.count_documents(), 1);
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 1u);
  EXPECT_EQ(order_records(Document{{"Order", "Open"}, {"Execution", "CurrentTrade"}}).size(), 1u);

  // Taken, answer lost, the book readable: accepted at once from the book.
  broker().clear_requests();
  lose(peers::broker_api::Fault::LoseAnswer);
  EXPECT_TRUE(SellMOrder(db_, r_, *rec, args(*rec, 100.0, 50, "SellM")));
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 1u);

  // Dropped before it was taken: the book does not list it, which says nothing yet (books lag):
  // nothing more goes out until the book has been read without it over a minute.
  broker().clear_requests();
  const size_t held = broker().order_book("tok-asha").size();
  lose(peers::broker_api::Fault::Drop);
  EXPECT_FALSE(SellMOrder(db_, r_, *rec, args(*rec, 100.0, 50, "SellM")));
  clock_.advance(std::chrono::seconds(30));
  settle_orders(db_, r_, list, order_step(db_, r_, *rec));
  EXPECT_FALSE(SellMOrder(db_, r_, *rec, args(*rec, 100.0, 50, "SellM")));
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 1u);
  EXPECT_EQ(order_records(Document{{"Order", "Unknown"}}).size(), 1u);
  clock_.advance(std::chrono::seconds(31));
  settle_orders(db_, r_, list, order_step(db_, r_, *rec));  // the third read, past the minute: never taken
  EXPECT_TRUE(SellMOrder(db_, r_, *rec, args(*rec, 100.0, 50, "SellM")));
  EXPECT_EQ(sent("POST /api/orders/regular").size(), 2u);
  EXPECT_EQ(broker().order_book("tok-asha").size(), held + 1);
  EXPECT_TRUE(util::truthy(rec->Trading));
}

TEST_F(Orders, AFilledMarketOrderLeavesTheCancelSweepsOnceItsCancelIsRefused) {
  auto rec = live();
  ASSERT_TRUE(BuyMOrder(db_, r_, *rec, args(*rec, 100.0, 50, "BuyM")));  // goes out as a limit
  ASSERT_TRUE(SellLOrder(db_, r_, *rec, args(*rec, 110.0, 50, "Sell", "Target")));
  auto recs = order_records(Document{{"Order", "Open"}});
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_TRUE(broker().set_status("tok-asha", rms_id(recs[0]), "Complete"));
  ASSERT_TRUE(broker().set_status("tok-asha", rms_id(recs[1]), "Complete"));
  broker().clear_requests();
  CancelTrade(db_, r_, *rec, "");
  EXPECT_EQ(sent("DELETE").size(), 2u);
  // The market order's fill was booked when it was taken: its record closes. The filled target is
  // left open for the ladder's poll to book.
  auto open = order_records(Document{{"Order", "Open"}});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].at("Execution"), Value("Target"));
  EXPECT_TRUE(OrderStatus(db_, r_, *rec, "Target"));
  broker().clear_requests();
  CancelTrade(db_, r_, *rec, "CurrentTrade");
  EXPECT_TRUE(sent("DELETE").empty());
}

TEST_F(Orders, AnAddressTheHostLacksIsARefusalThatDiscontinuesTheScript) {
  r_.set("BS_asha",
         "{'SessId': 'tok-asha', 'BName': 'BAJAJ', 'User_Id': 'U-asha', 'Secret_key': 'sk-asha', "
         "'IPaddress': '192.0.2.77'}");
  auto rec = record(live_doc());
  EXPECT_FALSE(BuyMOrder(db_, r_, *rec, args(*rec, 100.0, 50, "BuyM")));
  EXPECT_TRUE(sent("POST").empty());
  EXPECT_EQ(stored().at("Trading"), Value(false));
  EXPECT_EQ(coll("ClientPanelLog").count_documents(Document{{"Activity", "Discontinue Script"}}), 1);
}

}  // namespace
