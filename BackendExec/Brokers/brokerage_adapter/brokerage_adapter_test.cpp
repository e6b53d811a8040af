// The adapter (through the router, as the engines reach it) against the broker API stand-in and
// docstore: request shapes, the order records, the faults, and the source addresses.
#include "BackendExec/Brokers/brokerage_adapter/brokerage_adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "core/clock/clock.h"
#include "core/http/http.h"
#include "core/mongo/mongo.h"
#include "core/py/py.h"
#include "core/testing/testing.h"
#include "peers/broker_api/broker_api.h"

namespace api = peers::broker_api;
namespace r = order_router;
using core::Document;
using core::Value;
using json = nlohmann::json;
using testing::HasSubstr;

namespace {

// With the defaults one request is faulted. A count of 2 covers a first attempt and its retry. The
// status argument is passed together with HttpError in these tests, and stall keeps the default of
// FaultSpec unless a test sets it on the returned value.
api::FaultSpec fault(api::Fault f, int count = 1, std::string message = {}, int status = 500) {
  api::FaultSpec s;
  s.fault = f;
  s.count = count;
  s.message = std::move(message);
  s.http_status = status;
  return s;
}

// Members are built in declaration order, and each step needs the one above: the keys are written
// into dir, the broker takes the keys, the client needs the store's address and db needs the
// client. Moving a member up would make it read one that is not built yet. Destruction runs in
// reverse, so the client goes before the store it talks to.
struct World {
  testing_support::TempDir dir;
  api::Pki pki = api::make_test_pki(dir.path() / "pki");
  // The lambda runs while World is still under construction, which is sound because it reads
  // nothing of this but pki, declared above it.
  api::Server broker{[this] {
    api::Server::Options o;
    o.pki = pki;
    return o;
  }()};
  // The user and password must stay equal to MONGO_USERNAME and MONGO_PASSWORD set in the
  // constructor, since the code under test logs in with those while this fixture uses the store's
  // own uri.
  testing_support::DocstoreServer store{testing_support::DocstoreServer::Options{{{"tester", "pw"}}, {}}};
  core::mongo::Client client{store.uri()};
  core::mongo::Database db{client.database("trade_test")};

  // The code under test takes its hosts and logins from the environment, so these are set before
  // the first order is sent. The ports are known by now because broker and store are already
  // running. Setting them here also keeps setenv away from the test that starts threads.
  World() {
    setenv("MONGO_HOST", "127.0.0.1", 1);
    setenv("MONGO_PORT", std::to_string(store.port()).c_str(), 1);
    setenv("MONGO_USERNAME", "tester", 1);
    setenv("MONGO_PASSWORD", "pw", 1);
    setenv("MONGO_DB_TRADE", "trade_test", 1);
    setenv("MONGO_DB_PATTERN", "pattern_test", 1);
    setenv("REDIS_HOST_LOCAL", "127.0.0.1", 1);
    setenv("REDIS_PORT_LOCAL", "1", 1);
    setenv("REDIS_HOST_REMOTE", "127.0.0.1", 1);
    setenv("REDIS_PORT_REMOTE", "1", 1);
    // One test broker plays both HTTPS services, so order calls and instrument lookups land in the
    // same request list and the tests tell them apart by path.
    std::string host = "127.0.0.1:" + std::to_string(broker.port());
    setenv("BAJAJ_ORDER_HOST", host.c_str(), 1);
    setenv("BAJAJ_SCRIP_HOST", host.c_str(), 1);
    setenv("BAJAJ_CA_FILE", pki.ca_cert.c_str(), 1);
    setenv("BROKER_PROBE_ADDRESS", "127.0.0.1", 1);
  }
};

// Null until SetUpTestSuite runs and dangling after TearDownTestSuite, so the static helpers of
// the fixture can be used from within a test and nowhere else.
World* world;

// The servers live for the whole suite, so state carries over from test to test unless SetUp
// clears it. A test that plays several scenarios has to drop the records and clear the requests
// itself between them.
class Adapter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { world = new World(); }
  static void TearDownTestSuite() { delete world; }
  // The tests compare exact record counts, fixed order ids and positions such as recs[0], so
  // leftovers of an earlier test would break them.
  void SetUp() override {
    world->broker.reset();
    trades().drop();
    world->db.collection("ChartingTradeReport").drop();
  }
  static core::mongo::Collection trades() { return world->db.collection("TradeResponse"); }
  static api::Server& broker() { return world->broker; }

  // One order through the router, as an engine sends it.
  static bool order(const char* kind, Value price, std::string token = "tok-a", std::string ip = "127.0.0.2",
                    Value reportid = Value("rep1"), Value exchange = Value("NSE"), Value scalp = Value("Single")) {
    // Two different tokens meet here: the parameter token is the user's session, while the literal
    // "26000" is the instrument. The quantity is fixed at 50, which the exact body check of the
    // market order relies on.
    return r::RouteOrder("BAJAJ", "U1", Value(token), exchange, "26000", price, int32_t{50}, Value(kind), "SYM-EQ",
                         "CNC", "alice", "2026.12.27 10:00:00", scalp, "", "secret-key", int32_t{1}, "Intraday",
                         "Entry", reportid, Value(ip));
  }
  // Finds the requests whose "METHOD target" text starts with the prefix; rfind with position 0
  // tests the start of the text only. "POST /api/orders" therefore also counts "POST
  // /api/orders/regular", and a lookup matches whatever its query string is. It sees what was
  // recorded since the last clear_requests or reset.
  static std::vector<api::RecordedRequest> sent(const std::string& method_prefix) {
    std::vector<api::RecordedRequest> out;
    for (auto& q : broker().requests())
      if ((q.method + " " + q.target).rfind(method_prefix, 0) == 0) out.push_back(q);
    return out;
  }
  // An empty filter returns all records. Callers rely on getting them in the order they were
  // written, so recs[0] is the first attempt and recs[1] the next.
  static std::vector<Document> records(Document filter = {}) { return trades().find(filter); }
  // Response holds the broker's answer as text, so it is parsed again to reach data.rms_order_id.
  // Call it on a record whose answer names an order; one still waiting for its answer has no id to
  // give. The id keeps its type, which matters because the status lookup tells text from numbers.
  static Value order_id_of(const Document& rec) {
    return core::py::json_loads(rec.at("Response").as_string())
        .as_document()
        .at("data")
        .as_document()
        .at("rms_order_id");
  }
};

// The instrument is registered under exchange id 1 alone, so the NFO row is the one whose body
// carries the looked-up name. The "nfo" row shows that the exchange is compared by letter case: it
// gets id 0, keeps its spelling in the body and has product D even though it is Intraday.
TEST_F(Adapter, ExchangeAndProductMapping) {
  broker().add_instrument(1, "26000", "NIFTY26DEC25000CE");
  struct Case {
    const char* exchange;
    const char* product_type;
    const char* lookup;
    const char* body_exchange;
    const char* product;
    const char* symbol;
  } cases[] = {
      {"NFO", "Intraday", "exchangeId=1&token=26000", "NSEFO", "N", "NIFTY26DEC25000CE"},
      {"NSE", "Intraday", "exchangeId=0&token=26000", "NSE", "I", "SYM-EQ"},
      {"NSE", "Delivery", "exchangeId=0&token=26000", "NSE", "D", "SYM-EQ"},
      {"MCX", "Intraday", "exchangeId=0&token=26000", "MCX", "N", "SYM-EQ"},
      {"BFO", "Intraday", "exchangeId=4&token=26000", "BFO", "N", "SYM-EQ"},
      {"nfo", "Intraday", "exchangeId=0&token=26000", "nfo", "D", "SYM-EQ"},
  };
  for (const auto& c : cases) {
    // Requests are cleared for each row so that exactly one lookup and one placement are seen. The
    // records are left to pile up for the count after the loop.
    broker().clear_requests();
    // Calls the adapter directly instead of through the router, so that the product type can vary
    // and odd types can go in: the instrument token as a number, which the record must hold as
    // text, and a quantity with a fraction.
    brokerage::OrderKindArgs a{"U1",     "tok-a",  c.exchange,   int32_t{26000}, 101.5,
                               10.9,     "SYM-EQ", "CNC",        "alice",        "2026.12.27 10:00:00",
                               "Single", "",       "secret-key", int32_t{1},     c.product_type,
                               "Entry",  "rep1",   "1",          "127.0.0.2",    core::Value()};
    testing::internal::CaptureStdout();
    EXPECT_TRUE(brokerage::Brokerbuy(a)) << c.exchange;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::Not(HasSubstr("tok-a")));
    auto lookups = sent("GET /api/internal/Scrip");
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_THAT(lookups[0].target, HasSubstr(c.lookup));
    EXPECT_EQ(lookups[0].source_ip, "127.0.0.1");  // the lookup leaves from the default address
    auto places = sent("POST /api/orders/regular");
    ASSERT_EQ(places.size(), 1u) << c.exchange;
    EXPECT_EQ(places[0].source_ip, "127.0.0.2");
    EXPECT_EQ(places[0].token, "tok-a");
    json body = json::parse(places[0].body);
    EXPECT_EQ(body["exchange"], c.body_exchange);
    EXPECT_EQ(body["product"], c.product);
    EXPECT_EQ(body["symbol"], c.symbol);
    EXPECT_EQ(body["qty"], 10);  // 10.9 cut toward zero
    EXPECT_EQ(body["limit_price"], 101.5);
  }
  auto recs = records();
  // Six rows and six records mean that each order stood at its first attempt, since a retry would
  // have added a record.
  ASSERT_EQ(recs.size(), 6u);
  EXPECT_EQ(recs[0].at("Symbol"), Value("SYM-EQ"));  // never the looked-up name
  EXPECT_EQ(recs[0].at("Token"), Value("26000"));    // the token's text
}

TEST_F(Adapter, MarketOrderGoesAsBufferedLimitAndIsRecorded) {
  testing::internal::CaptureStdout();
  EXPECT_TRUE(order("BuyM", Value(200.0)));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("Using IP: 127.0.0.2\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("tok-a")));
  EXPECT_THAT(out, testing::Not(HasSubstr("secret-key")));
  auto places = sent("POST /api/orders/regular");
  ASSERT_EQ(places.size(), 1u);
  // The whole text is compared, including key order, spacing and number form (50 as an integer,
  // 203.0 with its decimal). The same text is stored as Orderdetail, and settling an unknown order
  // matches the book against that body, so a change of format reaches further than the request.
  EXPECT_EQ(places[0].body,
            "{\"exchange\": \"NSE\", \"symbol\": \"SYM-EQ\", \"order_type\": \"RL\", \"buy_sell\": \"BUY\", "
            "\"product\": \"I\", \"qty\": 50, \"limit_price\": 203.0, \"sl_price\": 0.0, \"disc_qty\": 0, "
            "\"validity\": \"DAY\", \"order_tag\": \"Quorvanta\", \"mpp\": 5.0}");
  EXPECT_EQ(places[0].content_type, "");
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [k, v] : recs[0]) names.push_back(k);
  // ElementsAre also checks the order, so a field that is added, dropped or moved fails here.
  // ExitTime and ExitResponse are present from the start, and a cancel fills them in later.
  EXPECT_THAT(names, testing::ElementsAre("_id", "User_Id", "Token", "Symbol", "Orderdetail", "DateTime", "Username",
                                          "Response", "StrategyType", "TargetType", "Order", "GroupN", "ExitTime",
                                          "ExitResponse", "Execution", "Reason", "Reportid"));
  EXPECT_EQ(recs[0].at("Orderdetail"), Value(places[0].body));
  EXPECT_EQ(recs[0].at("Order"), Value("Open"));
  EXPECT_EQ(recs[0].at("GroupN"), Value(int32_t{1}));
  EXPECT_EQ(recs[0].at("Reason"), Value(""));
  // Order numbers start again at 1000001 with the broker's reset in SetUp; the cancel and modify
  // tests depend on that too.
  EXPECT_EQ(order_id_of(recs[0]), Value("1000001"));
}

// A plain stop sends the price as its trigger with a limit of 0. A stop-limit keeps the price as
// its limit and derives the trigger, 0.2 above it for a buy (100.0 gives 100.2) and 0.2 below it
// for a sell (100.1 gives 99.9).
TEST_F(Adapter, StopOrdersCarryTheirTrigger) {
  struct Case {
    const char* kind;
    Value price;
    const char* type;
    double limit, trigger;
  } cases[] = {
      {"Slbuy", Value(250.05), "SL-M", 0.0, 250.05},
      {"Slsell", Value(99.8), "SL-M", 0.0, 99.8},
      {"SllBuy", Value(100.0), "SL", 100.0, 100.2},
      {"SllSell", Value(100.1), "SL", 100.1, 99.9},  // 99.89999999999999 sent as 99.9
  };
  for (const auto& c : cases) {
    broker().clear_requests();
    EXPECT_TRUE(order(c.kind, c.price)) << c.kind;
    auto places = sent("POST /api/orders/regular");
    ASSERT_EQ(places.size(), 1u) << c.kind;  // the stand-in refuses stop orders without a trigger
    json body = json::parse(places[0].body);
    EXPECT_EQ(body["order_type"], c.type);
    EXPECT_EQ(body["limit_price"].get<double>(), c.limit) << c.kind;
    // The comparison is exact, so the trigger has to be rounded before it is sent; the raw
    // difference 100.1 - 0.2 would fail.
    EXPECT_EQ(body["sl_price"].get<double>(), c.trigger) << c.kind;
  }
  for (const auto& rec : records()) EXPECT_EQ(rec.at("Order"), Value("Open"));
}

// Each attempt writes its own record, so the number of records tells how many times the order was
// sent: two for a refusal and its retry, whether or not the retry succeeds.
TEST_F(Adapter, RefusalsAreErrorRecordsAndOneRetry) {
  // Refused with HTTP 200 twice: two attempts, two "Error" records, false.
  broker().inject(api::Endpoint::Place, fault(api::Fault::Refuse, 2, "Insufficient margin"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(order("Buy", Value(100.0)));
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("Error message: Insufficient margin\n"));
  EXPECT_EQ(sent("GET /api/reports/orderbook").size(), 0u);  // no status asked for a refusal
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {
    EXPECT_EQ(rec.at("Order"), Value("Error"));
    EXPECT_EQ(rec.at("Reason"), Value(""));
  }

  // 401, then a rejection in the book: the retry stands.
  trades().drop();
  // Faults are used up in the order they are queued, so the first attempt meets the 401 and the
  // retry meets the rejection.
  broker().inject(api::Endpoint::Place, fault(api::Fault::HttpError, 1, "Session expired", 401));
  broker().inject(api::Endpoint::Place, fault(api::Fault::Reject, 1, "RMS: margin exceeds"));
  testing::internal::CaptureStdout();
  EXPECT_FALSE(order("Sell", Value(100.0)));  // both attempts refused
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("nooo\n"));
  recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("Order"), Value("Error"));
  // The two refusals leave their cause in different fields. An HTTP error is kept in Response as
  // the broker sent it, while a rejection found by the status lookup puts the book's error_reason
  // into Reason.
  EXPECT_THAT(recs[0].at("Response").as_string(), HasSubstr("Session expired"));
  EXPECT_EQ(recs[1].at("Order"), Value("Error"));
  EXPECT_EQ(recs[1].at("Reason"), Value("RMS: margin exceeds"));

  // 429 once: the retry places the order.
  trades().drop();
  // A rate limit is a status below 500, so the broker is known not to have taken the order and
  // sending it again cannot double it.
  broker().inject(api::Endpoint::Place, fault(api::Fault::RateLimit));
  EXPECT_TRUE(order("Sell", Value(100.0)));
  recs = records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].at("Order"), Value("Error"));
  EXPECT_EQ(recs[1].at("Order"), Value("Open"));
}

TEST_F(Adapter, LostAnswersAreUnknownUntilTheOrderBookSettlesThem) {
  // Not JSON: the error leaves, not retried, and the attempt is on record as unknown.
  broker().inject(api::Endpoint::Place, fault(api::Fault::Malformed));
  // RouteOrder lets a lost answer out as an exception, whereas RoutePlace, used further down,
  // reports the same situation as Placement::Unknown.
  EXPECT_THROW(order("Buy", Value(100.0)), std::runtime_error);
  // One request and no more: the broker may hold the order already, and a second placement could
  // buy twice.
  EXPECT_EQ(sent("POST /api/orders").size(), 1u);
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("Order"), Value("Unknown"));
  EXPECT_THAT(recs[0].at("Reason").as_string(), HasSubstr("unreadable answer"));

  // The connection drops before the broker took it: unknown, not retried; the book settles it
  // as never taken.
  trades().drop();
  broker().clear_requests();
  broker().inject(api::Endpoint::Place, fault(api::Fault::Drop));
  // Each call sends the same body, so two orders placed this way look alike in the order book and
  // can be told apart only by which one a record already claims.
  auto place = [&](const char* kind) {
    return r::RoutePlace("BAJAJ", "U1", "tok-a", "NSE", "26000", 100.0, int32_t{1}, Value(kind), "SYM", "I", "asha",
                         "2026.12.28 10:00:00", "Fixed Target", "", "sk", int32_t{1}, "Intraday", "CurrentTrade",
                         "rep-1", "127.0.0.2");
  };
  EXPECT_EQ(place("Buy"), r::Placement::Unknown);
  EXPECT_EQ(sent("POST /api/orders").size(), 1u);
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("Order"), Value("Unknown"));
  EXPECT_THAT(recs[0].at("Reason").as_string(), HasSubstr("no answer"));
  EXPECT_THAT(recs[0].at("Reason").as_string(), testing::Not(HasSubstr("tok-a")));
  // One read without it is no answer (books lag the gateway); a read told to conclude is.
  EXPECT_EQ(r::RouteSettle("BAJAJ", "U1", "tok-a", recs[0].at("_id"), "127.0.0.2"), r::Settlement::Unlisted);
  EXPECT_EQ(records()[0].at("Order"), Value("Unknown"));
  EXPECT_EQ(r::RouteSettle("BAJAJ", "U1", "tok-a", recs[0].at("_id"), "127.0.0.2", true), r::Settlement::Refused);
  EXPECT_EQ(records()[0].at("Order"), Value("Error"));

  // Taken, then the answer lost: the book names the order, which the record now carries; an
  // earlier order of the same body that another record claims is not taken for it.
  trades().drop();
  broker().clear_requests();
  // This order's record names its id and so claims the first book entry, which leaves the second
  // entry as the match for the lost one below.
  EXPECT_EQ(place("Buy"), r::Placement::Placed);
  api::FaultSpec lost = fault(api::Fault::LoseAnswer);
  lost.stall = std::chrono::milliseconds(0);
  broker().inject(api::Endpoint::Place, lost);
  EXPECT_EQ(place("Buy"), r::Placement::Unknown);
  EXPECT_EQ(sent("POST /api/orders").size(), 2u);
  recs = records();
  ASSERT_EQ(recs.size(), 2u);
  // A book that cannot be read gives Unknown, not Unlisted, because nothing was learned about the
  // order. The failed read is not shared either: the next settle follows at once and still gets a
  // real answer.
  broker().inject(api::Endpoint::OrderBook, fault(api::Fault::Drop));
  EXPECT_EQ(r::RouteSettle("BAJAJ", "U1", "tok-a", recs[1].at("_id"), "127.0.0.2"), r::Settlement::Unknown);
  EXPECT_EQ(r::RouteSettle("BAJAJ", "U1", "tok-a", recs[1].at("_id"), "127.0.0.2"), r::Settlement::Placed);
  recs = records();
  EXPECT_EQ(recs[1].at("Order"), Value("Open"));
  // Index 1 is the second order taken. Getting index 0 would mean that the record had been tied to
  // the order that the first record claims.
  EXPECT_EQ(order_id_of(recs[1]), broker().order_book("tok-a")[1]["rms_order_id"].get<std::string>());
  EXPECT_EQ(sent("POST /api/orders").size(), 2u);  // settled, never placed again

  // Taken, then lost by the broker: the order stands as far as we know, but its status is unknown.
  trades().drop();
  // The broker answers with an order id but its book does not show the order. The placement counts
  // as standing, the failed lookup is noted in Reason, and a later RouteStatus answers nullopt,
  // meaning it cannot tell.
  broker().inject(api::Endpoint::Place, fault(api::Fault::Lose));
  EXPECT_TRUE(order("Buy", Value(100.0)));
  recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("Order"), Value("Open"));
  EXPECT_EQ(recs[0].at("Reason"), Value("Order ID not found"));
  EXPECT_EQ(r::RouteStatus(world->db, "BAJAJ", "U1", "tok-a", "NSE", "s", order_id_of(recs[0]), "26000", "127.0.0.2"),
            std::nullopt);
}

TEST_F(Adapter, ALostAnswerIsSettledByWhatTheBookShowsOverTime) {
  // Time moves only through clock.advance, so the listing delay and the one-second sharing of book
  // reads are tested without waiting.
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 10, 0));
  // An order shows up in the book 5 s after it was taken, measured on the test clock by the second
  // function. The 6 s steps below pass both this delay and the one-second read gap.
  broker().set_listing_delay([] { return std::chrono::milliseconds(5000); }, [] { return core::clock::now(); });
  api::FaultSpec lost = fault(api::Fault::LoseAnswer);
  lost.stall = std::chrono::milliseconds(0);
  // Dropping the records first makes the lost order's record the only one, and clearing the
  // requests afterwards starts the count of book reads at zero. ASSERT cannot be used in a lambda
  // that returns a value, hence the guard for an empty list on return.
  auto place_lost = [&](double price) {
    trades().drop();
    broker().inject(api::Endpoint::Place, lost);
    EXPECT_EQ(r::RoutePlace("BAJAJ", "U1", "tok-a", "NSE", "26000", price, int32_t{1}, Value("Buy"), "SYM", "I", "asha",
                            "2026.12.28 10:00:00", "Fixed Target", "", "sk", int32_t{1}, "Intraday", "CurrentTrade",
                            "rep-1", "127.0.0.2"),
              r::Placement::Unknown);
    auto recs = records();
    EXPECT_EQ(recs.size(), 1u);
    broker().clear_requests();
    return recs.empty() ? Value() : recs[0].at("_id");
  };
  auto settle = [](const Value& id, bool conclude = false) {
    return r::RouteSettle("BAJAJ", "U1", "tok-a", id, "127.0.0.2", conclude);
  };

  // Taken but not listed yet: still unknown, the record untouched; settles within a second share
  // one read of the book.
  Value id = place_lost(100.0);
  EXPECT_EQ(settle(id), r::Settlement::Unlisted);
  // The clock has not moved since the previous settle, so this one is answered from the same read
  // and the broker sees a single request.
  EXPECT_EQ(settle(id), r::Settlement::Unlisted);
  EXPECT_EQ(sent("GET /api/reports/orderbook").size(), 1u);
  EXPECT_EQ(records()[0].at("Order"), Value("Unknown"));
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(settle(id, true), r::Settlement::Placed);  // listed now, even for a concluding read
  EXPECT_EQ(records()[0].at("Order"), Value("Open"));
  EXPECT_EQ(sent("GET /api/reports/orderbook").size(), 2u);

  // Cancelled with nothing filled: not a standing order, but one the broker knew.
  id = place_lost(101.0);
  ASSERT_TRUE(broker().set_status("tok-a", broker().order_book("tok-a").back()["rms_order_id"], "CANCELLED"));
  clock.advance(std::chrono::seconds(6));
  // No concluding read is needed, because a listed order that was cancelled unfilled is a definite
  // answer. Unlike an order that was never taken, its record names the order id.
  EXPECT_EQ(settle(id), r::Settlement::Refused);
  EXPECT_EQ(records()[0].at("Order"), Value("Error"));
  EXPECT_EQ(order_id_of(records()[0]), broker().order_book("tok-a").back()["rms_order_id"].get<std::string>());
  // The broker outlives this test, and a delay left in place would keep the orders of later tests
  // out of the book.
  broker().set_listing_delay(nullptr);
}

TEST_F(Adapter, TimeOutIsATransportErrorWithARecord) {
  api::FaultSpec f = fault(api::Fault::Timeout);
  // The stall is longer than the adapter's 10 s limit, so an end before 12 s shows that the client
  // gave up by itself. This runs on the real clock and makes the test slow.
  f.stall = std::chrono::seconds(12);
  broker().inject(api::Endpoint::Place, f);
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(order("Buy", Value(100.0)), std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  auto recs = records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("Order"), Value("Unknown"));
  EXPECT_THAT(recs[0].at("Reason").as_string(), HasSubstr("no answer"));
}

// Six orders run at once, three for each session. Since every user must leave from an own address,
// any address or session shared between threads would show up as a wrong pair in the request list.
TEST_F(Adapter, TwoUsersLeaveFromTheirOwnAddressesAtOnce) {
  std::vector<std::thread> ts;
  // The threads only count successes, and the comparison is made after all of them have joined.
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      bool a = i % 2 == 0;
      if (order("Buy", Value(100.0), a ? "tok-a" : "tok-b", a ? "127.0.0.2" : "127.0.0.3")) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 6);
  int bound = 0;
  for (const auto& q : broker().requests()) {
    if (q.target.rfind("/api/internal/Scrip", 0) == 0) {
      EXPECT_EQ(q.source_ip, "127.0.0.1");
      continue;
    }
    ++bound;
    EXPECT_EQ(q.source_ip, q.token == "tok-a" ? "127.0.0.2" : "127.0.0.3") << q.method << " " << q.target;
  }
  EXPECT_EQ(bound, 12);  // a placement and a status look-up per order
  EXPECT_EQ(broker().order_book("tok-a").size(), 3u);
  EXPECT_EQ(broker().order_book("tok-b").size(), 3u);

  // An address this machine does not hold: nothing is sent from anywhere else, and it is a
  // refusal (not retried) with one line saying why.
  broker().clear_requests();
  trades().drop();
  testing::internal::CaptureStdout();
  // The address is from a block reserved for documentation, which a host does not normally hold,
  // so binding to it fails before anything is sent.
  EXPECT_FALSE(order("Buy", Value(100.0), "tok-a", "192.0.2.77"));
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("Order not sent: source address 192.0.2.77 cannot be used on this host: nothing sent\n"));
  EXPECT_TRUE(sent("POST").empty());
  auto recs = records();
  // A single record shows that there was no second attempt, which would have failed on the same
  // address.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("Order"), Value("Error"));
}

TEST_F(Adapter, StatusLookupTable) {
  // The book mixes what a lookup may meet: an id listed twice, an id stored as a number, an entry
  // with no status or reason, and a status in another letter case.
  broker().set_order_book("tok-s", json::array({
                                       {{"rms_order_id", "11"}, {"order_status", "open"}, {"error_reason", ""}},
                                       {{"rms_order_id", "11"}, {"order_status", "complete"}},
                                       {{"rms_order_id", 12}, {"order_status", "rejected"}, {"error_reason", "RMS"}},
                                       {{"rms_order_id", "13"}},
                                       {{"rms_order_id", "14"}, {"order_status", "Rejected"}},
                                   }));
  struct Case {
    Value id;
    const char* status;
    const char* reason;
  } cases[] = {
      {Value("11"), "open", ""},                // the first of two entries
      {Value(int32_t{12}), "rejected", "RMS"},  // numbers by value
      {Value(12.0), "rejected", "RMS"},
      {Value("12"), "", "Order ID not found"},  // a text never equals a number
      {Value(int32_t{11}), "", "Order ID not found"},
      {Value("13"), "", ""},
      {Value("14"), "Rejected", ""},  // as the broker wrote it
  };
  for (const auto& c : cases) {
    // An entry without status and reason gives two empty texts, while an id that is not listed
    // gives an empty status with a reason. An empty status alone therefore does not mean that the
    // order is unknown to the book.
    auto [s, why] = brokerage::OrderStatus("U1", "tok-s", c.id, "127.0.0.3");
    EXPECT_EQ(s, Value(c.status)) << core::py::repr(c.id);
    EXPECT_EQ(why, Value(c.reason)) << core::py::repr(c.id);
  }
  broker().inject(api::Endpoint::OrderBook, fault(api::Fault::Refuse));
  EXPECT_EQ(brokerage::OrderStatus("U1", "tok-s", "11", "").second, Value("Invalid status code"));
  // Even a success code other than 200 counts as "API error", whereas a refusal inside an HTTP 200
  // answer is "Invalid status code". An unreadable answer gives no pair at all but throws.
  broker().inject(api::Endpoint::OrderBook, fault(api::Fault::HttpError, 1, "", 201));
  EXPECT_EQ(brokerage::OrderStatus("U1", "tok-s", "11", "").second, Value("API error"));
  broker().inject(api::Endpoint::OrderBook, fault(api::Fault::Malformed));
  EXPECT_THROW(brokerage::OrderStatus("U1", "tok-s", "11", ""), core::py::ParseError);

  // The router: open and failed are not done, a finished order is, a failed lookup is unknown.
  auto status = [](Value id) { return r::RouteStatus(world->db, "BAJAJ", "U1", "tok-s", "NSE", "s", id, "26000"); };
  EXPECT_EQ(status("11"), false);
  EXPECT_EQ(status(int32_t{12}), false);
  EXPECT_EQ(status("14"), false);  // rejected in the broker's letter case is not done
  EXPECT_EQ(status("13"), std::nullopt);
  EXPECT_EQ(status("99"), std::nullopt);
  broker().inject(api::Endpoint::OrderBook, fault(api::Fault::RateLimit));
  EXPECT_EQ(status("11"), std::nullopt);
  broker().set_status("tok-s", "11", "Complete");
  EXPECT_EQ(status("11"), true);
}

TEST_F(Adapter, CancelClosesOnlyThatOrderAndOnlyWhenAccepted) {
  ASSERT_TRUE(order("Buy", Value(100.0)));
  ASSERT_TRUE(order("Buy", Value(99.0)));
  auto recs = records();
  ASSERT_EQ(recs.size(), 2u);
  Value first = order_id_of(recs[0]), second = order_id_of(recs[1]);
  auto cancel = [](Value id) {
    r::RouteCancel("BAJAJ", "U1", "tok-a", id, "2026.12.27 10:05:00", "secret-key", "u1", "NSE", "SYM-EQ", "26000",
                   "127.0.0.2");
  };

  // Refused with HTTP 400: nothing changes.
  broker().inject(api::Endpoint::Cancel, fault(api::Fault::HttpError, 1, "Bad request", 400));
  cancel(second);
  EXPECT_EQ(records(Document{{"Order", Value("Open")}}).size(), 2u);

  testing::internal::CaptureStdout();
  cancel(second);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("NSE 1000002\ncancel response "));
  // Both attempts reach the broker, the refused one first, so index 1 is the cancel that was
  // accepted.
  auto deletes = sent("DELETE /api/orders/regular/NSE/1000002");
  ASSERT_EQ(deletes.size(), 2u);
  EXPECT_EQ(deletes[1].body, "{}");
  EXPECT_EQ(deletes[1].source_ip, "127.0.0.2");
  auto closed = records(Document{{"Order", Value("Close")}});
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(order_id_of(closed[0]), second);
  EXPECT_EQ(closed[0].at("ExitTime"), Value("2026.12.27 10:05:00"));
  EXPECT_THAT(closed[0].at("ExitResponse").as_string(), HasSubstr("Order cancelled"));
  ASSERT_EQ(records(Document{{"Order", Value("Open")}}).size(), 1u);
  EXPECT_EQ(order_id_of(records(Document{{"Order", Value("Open")}})[0]), first);

  // The broker refuses a second cancel of the same order (HTTP 200, statusCode 1): no change.
  cancel(first);
  // The refusal comes with HTTP 200, so the adapter has to read statusCode in the body; the HTTP
  // status alone would pass for success.
  cancel(first);
  EXPECT_EQ(records(Document{{"Order", Value("Close")}}).size(), 2u);
  EXPECT_EQ(broker().order_book("tok-a")[0]["order_status"], "CANCELLED");

  // A filled order refuses its cancel: the status lookup tells it filled, and its record is left
  // for the caller to book; a cancel whose answer was lost after it acted is found cancelled and
  // its record closed.
  auto cancel_order = [](Value id) {
    return r::RouteCancelOrder("BAJAJ", "U1", "tok-a", id, "2026.12.27 10:06:00", "secret-key", "u1", "NSE", "SYM-EQ",
                               "26000", "127.0.0.2");
  };
  ASSERT_TRUE(order("Buy", Value(101.0)));
  ASSERT_TRUE(order("Buy", Value(102.0)));
  recs = records(Document{{"Order", Value("Open")}});
  ASSERT_EQ(recs.size(), 2u);
  ASSERT_TRUE(broker().set_status("tok-a", order_id_of(recs[0]).as_string(), "Complete"));
  // The record stays "Open" on this result, so the caller can still book the fill before closing
  // it.
  EXPECT_EQ(cancel_order(order_id_of(recs[0])), r::CancelResult::Filled);
  api::FaultSpec lost = fault(api::Fault::LoseAnswer);
  lost.stall = std::chrono::milliseconds(0);
  broker().inject(api::Endpoint::Cancel, lost);
  // The order was cancelled although the answer never arrived. The status lookup that follows
  // finds it so, and the record is closed as if the answer had come.
  EXPECT_EQ(cancel_order(order_id_of(recs[1])), r::CancelResult::Cancelled);
  auto open = records(Document{{"Order", Value("Open")}});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(order_id_of(open[0]), order_id_of(recs[0]));
}

// The order carries the report's id as Reportid, in hex text, and the scalp type "NSE_Option". The
// cancel then does three things: it marks the report, adds a "Cancelorder" record under the
// report's user and closes the order's own record.
TEST_F(Adapter, ChartingCancelMarksTheReport) {
  core::ObjectId rid = core::ObjectId::generate();
  world->db.collection("ChartingTradeReport")
      .insert_one(Document{
          {"_id", Value(rid)}, {"EPrice", Value("250.5")}, {"Username", Value("carol")}, {"Trade", Value("Open")}});
  ASSERT_TRUE(order("Buy", Value(250.5), "tok-c", "127.0.0.3", Value(rid.hex()), Value("NSE"), Value("NSE_Option")));
  Value id = order_id_of(records()[0]);
  r::RouteCancel("BAJAJ", "U1", "tok-c", id, "2026.12.27 11:00:00", "k", "u", "NSE", "SYM-EQ", "26000", "127.0.0.3",
                 Value(rid.hex()), "NSE_Option", "Entry");
  auto report = world->db.collection("ChartingTradeReport").find_one(Document{{"_id", Value(rid)}});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->at("Trade"), Value("Price not match"));
  // EPrice is stored as the text "250.5" and comes back in ExitPrice as a number.
  EXPECT_EQ(report->at("ExitPrice"), Value(250.5));
  EXPECT_EQ(report->at("ExitTime"), Value("2026.12.27 11:00:00"));
  auto cancels = records(Document{{"Order", Value("Cancelorder")}});
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].at("Username"), Value("carol"));
  EXPECT_EQ(cancels[0].at("Orderdetail"), Value("{}"));
  EXPECT_EQ(records(Document{{"Order", Value("Close")}}).size(), 1u);
}

TEST_F(Adapter, ModifyMovesTheOrderAndRecordsIt) {
  ASSERT_TRUE(order("Buy", Value(100.0)));
  Value id = order_id_of(records()[0]);
  // Another record of the user whose answer holds the id inside a longer number.
  trades().insert_one(
      Document{{"Username", Value("alice")},
               {"Order", Value("Open")},
               {"Reportid", Value("rep1")},
               {"Response", Value("{\"data\": {\"rms_order_id\": \"10000011\", \"acOrdStatus\": \"open\"}}")}});
  // The book now says "Open - Pending" while the stored answer says "open". Modify first copies
  // the book's status, in lower case, into the record's acOrdStatus and then decides by it whether
  // to go on.
  broker().set_status("tok-a", id.as_string(), "Open - Pending");
  auto modify = [&](Value price, const char* side) {
    r::RouteModify(world->db, "BAJAJ", "U1", "tok-a", id, "secret-key", "127.0.0.2", int32_t{75}, "Intraday", "RL",
                   price, "2026.12.27 10:10:00", "26000", "alice", "SYM-EQ", "NSE", side, "rep1", "Single", "Target");
  };
  testing::internal::CaptureStdout();
  modify(Value(100.0), "BUY");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("✅ 1000001 → acOrdStatus updated: open → open - pending\n"));
  EXPECT_THAT(out, HasSubstr("✅ Order 1000001 is 'open - pending' — proceeding with modify\n"));
  EXPECT_THAT(out, testing::Not(HasSubstr("tok-a")));
  EXPECT_THAT(out, testing::Not(HasSubstr("secret-key")));
  auto puts = sent("PUT /api/orders/RL/NSE/1000001");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].content_type, "application/json");
  EXPECT_EQ(puts[0].source_ip, "127.0.0.2");
  // The buy price gets the same 1.5 % margin as a market order: 100.0 is sent as "101.5".
  // Quantities and prices go as text here, unlike in a placement, and mpp stays a number.
  EXPECT_EQ(puts[0].body,
            "{\"qty\": \"75\", \"limit_price\": \"101.5\", \"sl_price\": \"0\", \"disc_qty\": \"0\", \"validity\": "
            "\"DAY\", \"order_type\": \"RL\", \"order_tag\": \"Quorvanta\", \"mpp\": 5.0}");
  EXPECT_EQ(broker().order_book("tok-a")[0]["limit_price"], 101.5);
  auto mods = records(Document{{"Order", Value("Modifyorder")}});
  ASSERT_EQ(mods.size(), 1u);
  // The record keeps the body in Python's notation with single quotes, not the JSON that was sent,
  // so it cannot be read back with a JSON parser.
  EXPECT_EQ(mods[0].at("Orderdetail"),
            Value("{'qty': '75', 'limit_price': '101.5', 'sl_price': '0', 'disc_qty': '0', 'validity': 'DAY', "
                  "'order_type': 'RL', 'order_tag': 'Quorvanta', 'mpp': 5.0}"));
  // The synchronised record is this order's; the look-alike keeps its stored status.
  auto other = records(Document{{"Response", Value(Document{{"$regex", Value("10000011")}})}});
  ASSERT_EQ(other.size(), 1u);
  EXPECT_THAT(other[0].at("Response").as_string(), HasSubstr("\"acOrdStatus\": \"open\""));

  // A refusal answered with HTTP 200 is a refusal: no record.
  broker().inject(api::Endpoint::Modify, fault(api::Fault::Refuse, 1, "Price out of range"));
  testing::internal::CaptureStdout();
  modify(Value(101.5), "SELL");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("❌ Modify refused: Price out of range\n"));
  EXPECT_EQ(records(Document{{"Order", Value("Modifyorder")}}).size(), 1u);

  // Filled: the record of this order is closed, the look-alike with the same Reportid is not.
  broker().set_status("tok-a", id.as_string(), "Complete");
  testing::internal::CaptureStdout();
  modify(Value(101.5), "SELL");
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("✅ Order 1000001 COMPLETE — closed in DB, skipping modify\n"));
  auto closed = records(Document{{"Order", Value("Close")}});
  // The look-alike shares user, Reportid and "Open" state with this order, so a single closed
  // record shows that the order id decides which one is closed.
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(order_id_of(closed[0]), id);
  EXPECT_EQ(closed[0].at("ExitTime"), Value("2026.12.27 10:10:00"));
  // The two are the accepted and the refused modify; a completed order is closed in the records
  // without a request to change it.
  EXPECT_EQ(sent("PUT").size(), 2u);  // none for the filled order

  // Not in the book, and an unexpected status.
  testing::internal::CaptureStdout();
  r::RouteModify(world->db, "BAJAJ", "U1", "tok-a", "777", "k", "127.0.0.2", int32_t{1}, "Intraday", "RL", 10.0, "t",
                 "26000", "alice", "SYM-EQ", "NSE", "BUY", "rep1", "Single", "Target");
  EXPECT_THAT(testing::internal::GetCapturedStdout(), HasSubstr("❌ Order 777 not found in orderbook\n"));
}

}  // namespace
