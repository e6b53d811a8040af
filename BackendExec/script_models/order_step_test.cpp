// The shared order step against the broker stand-in: what each answer of the broker leaves, the
// booking applied once, and what a new step (a restarted process) finds and settles.
#include "BackendExec/script_models/order_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "BackendExec/script_models/testing/broker_world.h"

namespace {

using core::Document;
using core::Value;
using script_models::Booking;
using script_models::OrderStep;
using script_models::StepOutcome;
using script_test::BrokerWorld;
namespace api = peers::broker_api;

constexpr const char* kEngine = "test_engine/One";

class Step : public ::testing::Test {
 protected:
  Step()
      : client_(BrokerWorld::get().store().uri()),
        db_(client_.database(BrokerWorld::kDb)),
        r_("127.0.0.1", BrokerWorld::get().redis().port()) {
    db_.drop();
    r_.flushdb();
    BrokerWorld::writes_ok(client_);
    fresh_broker();
    BrokerWorld::session(r_);
  }
  // No orders, no faults; the contract priced at 100, so that a market buy fills.
  static void fresh_broker() {
    broker().reset();
    broker().add_instrument(1, "26000", "NIFTY26DECFUT");
    broker().set_price("26000", 100.0);
  }
  ~Step() override { BrokerWorld::writes_ok(client_); }

  static api::Server& broker() { return BrokerWorld::get().broker(); }
  core::mongo::Collection rows() const { return db_.collection("Rows"); }
  OrderStep step() { return OrderStep(db_, r_, kEngine); }

  // An entry of script s1 that books one open row.
  script_models::OrderIntent entry() const {
    Booking b;
    b.insert(rows(), Document{{"Script", "s1"}, {"Trade", "Open"}, {"Quantity", int32_t{50}}});
    return {"s1", "entry", Value("asha"), b, {}};
  }
  static script_models::BrokerOrder market_buy() {
    return {"BAJAJ",     "U-asha", "tok-asha",      "NFO",      "26000",    100.0,
            int32_t{50}, "BuyM",   "NIFTY26DECFUT", "CNC",      "asha",     "2026.12.28 10:00:00",
            "Single",    "",       "sk-asha",       int32_t{1}, "Intraday", "CurrentTrade",
            "s1",        ""};
  }
  static size_t placements() {
    size_t n = 0;
    for (const auto& q : broker().requests()) n += q.method == "POST" && q.target == "/api/orders/regular";
    return n;
  }
  static void fault(api::Endpoint where, api::Fault f, int count = 1) {
    api::FaultSpec s;
    s.fault = f;
    s.count = count;
    s.stall = std::chrono::milliseconds(0);
    broker().inject(where, s);
  }

  core::mongo::Client client_;
  core::mongo::Database db_;
  core::redis::Pool r_;
};

// Every answer of the broker at placement, and what it leaves in the store and the step.
TEST_F(Step, EachAnswerOfTheBrokerLeavesWhatItSays) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    StepOutcome outcome;
    int64_t rows;     // booked
    bool held;        // nothing more is sent for the script
    int64_t intents;  // left for a settle
  };
  const Row table[] = {
      {"taken", [] {}, StepOutcome::Booked, 1, false, 0},
      {"refused", [] { fault(api::Endpoint::Place, api::Fault::Refuse, 2); }, StepOutcome::Refused, 0, false, 0},
      // The book read at once names the order: booked without a second placement.
      {"answer lost, the book readable", [] { fault(api::Endpoint::Place, api::Fault::LoseAnswer); },
       StepOutcome::Booked, 1, false, 0},
      {"answer lost, the book unreadable",
       [] {
         fault(api::Endpoint::Place, api::Fault::LoseAnswer);
         fault(api::Endpoint::OrderBook, api::Fault::Drop);
       },
       StepOutcome::Unknown, 0, true, 1},
      // Dropped before the broker took it: the book does not list it, which one read cannot tell
      // from a book that lists late: held until the book has been read without it long enough.
      {"dropped before it was taken", [] { fault(api::Endpoint::Place, api::Fault::Drop); }, StepOutcome::Unknown, 0,
       true, 1},
      // Taken, then rejected in the book: a refusal.
      {"rejected after it was taken", [] { fault(api::Endpoint::Place, api::Fault::Reject, 2); }, StepOutcome::Refused,
       0, false, 0},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    db_.drop();
    fresh_broker();
    row.arrange();
    OrderStep s = step();
    EXPECT_EQ(s.place(entry(), market_buy()), row.outcome);
    EXPECT_EQ(rows().count_documents(), row.rows);
    EXPECT_EQ(s.held("s1"), row.held);
    EXPECT_EQ(db_.collection(script_models::kIntentCollection).count_documents(), row.intents);
    EXPECT_LE(placements(), 2u);  // the adapter asks once more only after a definite refusal
    if (row.held) {
      broker().clear_requests();
      EXPECT_EQ(s.place(entry(), market_buy()), StepOutcome::Held);
      EXPECT_EQ(placements(), 0u);
    }
  }
}

// An order the broker took whose booking could not be written stays pending in the store: a
// restarted process (a new step) books it at its first settle, once, and never places it again.
TEST_F(Step, ABookingThatFailedIsBookedAfterARestartWithoutASecondOrder) {
  {
    OrderStep s = step();
    BrokerWorld::fail_writes(client_, core::Array{"insert"}, 1, std::string(BrokerWorld::kDb) + ".Rows");
    EXPECT_EQ(s.place(entry(), market_buy()), StepOutcome::Pending);
    EXPECT_TRUE(s.held("s1"));
    EXPECT_EQ(rows().count_documents(), 0);
  }
  OrderStep restarted = step();
  EXPECT_TRUE(restarted.held("s1"));
  EXPECT_EQ(restarted.place(entry(), market_buy()), StepOutcome::Held);
  auto settled = restarted.settle();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].outcome, StepOutcome::Booked);
  EXPECT_EQ(settled[0].script, "s1");
  EXPECT_EQ(settled[0].name, "entry");
  EXPECT_EQ(rows().count_documents(), 1);
  EXPECT_FALSE(restarted.held("s1"));
  EXPECT_TRUE(restarted.settle().empty());
  EXPECT_EQ(rows().count_documents(), 1);
  EXPECT_EQ(placements(), 1u);
}

// A lost answer the order book could not settle survives a restart as the adapter's "Unknown"
// record: the new process asks the book until it can tell, then books the order once.
TEST_F(Step, AnUnknownOrderIsSettledAfterARestart) {
  fault(api::Endpoint::Place, api::Fault::LoseAnswer);
  fault(api::Endpoint::OrderBook, api::Fault::Drop, 2);
  EXPECT_EQ(step().place(entry(), market_buy()), StepOutcome::Unknown);
  OrderStep restarted = step();
  EXPECT_TRUE(restarted.settle().empty());  // the book still cannot be read
  EXPECT_TRUE(restarted.held("s1"));
  auto settled = restarted.settle();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].outcome, StepOutcome::Booked);
  EXPECT_EQ(rows().count_documents(), 1);
  EXPECT_EQ(placements(), 1u);
  EXPECT_EQ(broker().position("tok-asha", "26000"), 50);
}

// What a settle finds without an order record (killed before the order left) is dropped, and a
// fill booked without an order is applied by the settle after its write failed.
TEST_F(Step, ASettleDropsWhatNeverLeftAndAppliesAFillBooking) {
  db_.collection(script_models::kIntentCollection)
      .insert_one(Document{{"_id", core::ObjectId::generate()},
                           {"Engine", kEngine},
                           {"Script", "s2"},
                           {"Name", "exit"},
                           {"Username", "asha"},
                           {"Order", true},
                           {"Booking", entry().booking.to_store()}});
  OrderStep s = step();
  BrokerWorld::fail_writes(client_, core::Array{"insert"}, 1, std::string(BrokerWorld::kDb) + ".Rows");
  EXPECT_EQ(s.book(entry()), StepOutcome::Pending);
  auto settled = s.settle();
  ASSERT_EQ(settled.size(), 2u);
  EXPECT_EQ(settled[0].script, "s2");
  EXPECT_EQ(settled[0].outcome, StepOutcome::Dropped);
  EXPECT_EQ(settled[1].outcome, StepOutcome::Booked);
  EXPECT_EQ(rows().count_documents(), 1);  // the fill's row, not the dropped order's
  EXPECT_EQ(db_.collection(script_models::kIntentCollection).count_documents(), 0);
}

// The order's record is in the store before its request leaves, so that a process killed while
// the request is on its way leaves a record for the next settle to ask the order book about.
TEST_F(Step, TheOrderRecordIsWrittenBeforeTheRequestLeaves) {
  api::FaultSpec slow;
  slow.fault = api::Fault::Timeout;
  slow.stall = std::chrono::milliseconds(1500);
  broker().inject(api::Endpoint::Place, slow);
  OrderStep s = step();
  StepOutcome outcome = StepOutcome::Held;
  std::thread worker([&] { outcome = s.place(entry(), market_buy()); });
  while (placements() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto recs = db_.collection("TradeResponse").find();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].at("Order"), Value("Unknown"));
  auto intent = db_.collection(script_models::kIntentCollection).find_one();
  ASSERT_TRUE(intent);
  EXPECT_EQ(recs[0].at(script_models::kIntentField), intent->at("_id"));
  worker.join();
  // The broker never took it, which the book cannot tell yet.
  EXPECT_EQ(outcome, StepOutcome::Unknown);
  EXPECT_EQ(db_.collection("TradeResponse").find_one()->at("Order"), Value("Unknown"));
}

// A lost answer is settled by what the order book shows over time, never by one read: an order
// the book lists late is booked once it shows; one it never lists is taken as never sent only
// after kUnlistedReads reads over kUnlistedWindow, also across a restart; reads within a second
// of each other count once.
TEST_F(Step, ALostAnswerIsSettledByWhatTheBookShowsOverTime) {
  using std::chrono::seconds;
  core::clock::ScopedTestClock clock(core::clock::from_india(2026, 12, 28, 10, 0));
  broker().set_listing_delay([] { return std::chrono::milliseconds(20000); }, [] { return core::clock::now(); });

  fault(api::Endpoint::Place, api::Fault::LoseAnswer);
  OrderStep s = step();
  EXPECT_EQ(s.place(entry(), market_buy()), StepOutcome::Unknown);
  clock.advance(seconds(10));
  EXPECT_TRUE(s.settle().empty());
  EXPECT_EQ(s.place(entry(), market_buy()), StepOutcome::Held);
  clock.advance(seconds(15));
  auto settled = s.settle();
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].outcome, StepOutcome::Booked);
  EXPECT_EQ(rows().count_documents(), 1);
  EXPECT_EQ(placements(), 1u);

  db_.drop();
  fresh_broker();
  fault(api::Endpoint::Place, api::Fault::Drop);
  EXPECT_EQ(step().place(entry(), market_buy()), StepOutcome::Unknown);  // read 1, at 0 s
  struct Look {
    int after;  // seconds since it was sent
    bool restart;
    StepOutcome outcome;  // Unknown: nothing settled
  };
  const Look looks[] = {
      {0, false, StepOutcome::Unknown},   // the same read again: not counted
      {30, true, StepOutcome::Unknown},   // read 2, by a restarted process
      {59, false, StepOutcome::Unknown},  // read 3, but within the window
      {61, false, StepOutcome::Dropped},  // read 4, past the window: never taken
  };
  auto sent = core::clock::now();
  auto later = std::make_unique<OrderStep>(step());
  for (const auto& look : looks) {
    SCOPED_TRACE(look.after);
    clock.set(sent + seconds(look.after) + std::chrono::milliseconds(look.after == 0 ? 500 : 0));
    if (look.restart) later = std::make_unique<OrderStep>(step());
    auto done = later->settle();
    if (look.outcome == StepOutcome::Unknown) {
      EXPECT_TRUE(done.empty());
      EXPECT_TRUE(later->held("s1"));
    } else {
      ASSERT_EQ(done.size(), 1u);
      EXPECT_EQ(done[0].outcome, look.outcome);
      EXPECT_FALSE(later->held("s1"));
    }
  }
  EXPECT_EQ(db_.collection("TradeResponse").find_one()->at("Order"), Value("Error"));
  EXPECT_EQ(placements(), 1u);
  broker().set_listing_delay(nullptr);
}

// A settle whose store reads fail keeps every script held as it was: nothing is sent again for
// an order still unsettled.
TEST_F(Step, ASettleThatCannotReadKeepsItsScriptsHeld) {
  fault(api::Endpoint::Place, api::Fault::Drop);
  OrderStep s = step();
  EXPECT_EQ(s.place(entry(), market_buy()), StepOutcome::Unknown);
  for (const char* ns : {script_models::kIntentCollection, "TradeResponse"}) {
    SCOPED_TRACE(ns);
    BrokerWorld::fail_commands(client_, core::Array{"find"}, 1, 1, std::string(BrokerWorld::kDb) + "." + ns);
    EXPECT_THROW(s.settle(), std::exception);
    EXPECT_TRUE(s.held("s1"));
    EXPECT_EQ(s.place(entry(), market_buy()), StepOutcome::Held);
  }
  EXPECT_EQ(placements(), 1u);
}

// A booking applied again (after it failed part way, or a restart) changes nothing it wrote.
TEST_F(Step, ABookingAppliedAgainChangesNothing) {
  rows().insert_one(Document{{"_id", "row"}, {"Trade", "Open"}, {"Lots", int32_t{0}}});
  Booking b;
  b.insert(rows(), Document{{"Trade", "Open"}});
  b.update_one(rows(), Document{{"_id", "row"}}, Document{{"$inc", Document{{"Lots", int32_t{1}}}}});
  const Value id(core::ObjectId::generate());
  Booking stored = Booking::from_store(Value(b.to_store()));
  for (int i = 0; i < 2; ++i) stored.apply(client_, id);
  EXPECT_EQ(rows().count_documents(), 2);
  auto row = rows().find_one(Document{{"_id", "row"}});
  EXPECT_EQ(row->at("Lots"), Value(int32_t{1}));
  EXPECT_EQ(row->at(script_models::kIntentField), id);
}

// The pass-start settle of a worker with nothing unsettled is one query.
TEST_F(Step, ASettleWithNothingOpenIsOneQuery) {
  OrderStep s = step();
  const int64_t before = client_.commands_sent();
  EXPECT_TRUE(s.settle().empty());
  EXPECT_EQ(client_.commands_sent() - before, 1);
  EXPECT_FALSE(s.held("s1"));
  EXPECT_EQ(client_.commands_sent() - before, 1);
}

}  // namespace
