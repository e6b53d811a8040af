/*
 * Checks the router's pure helpers by tables of worked numbers, and its routed calls with broker
 * names that have no adapter, so no order can leave the machine. The tables call round_to_tick,
 * plan_order, modify_price and fold_status directly. The routed calls go through the RouterCalls
 * fixture, which sets the probe address before each test, and judge a call by its result or error
 * together with the text it printed.
 */
#include "BackendExec/Brokers/order_router/order_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/py/py.h"

namespace r = order_router;
using core::Value;
using r::detail::Entry;

namespace {

// A price is divided by the tick, rounded to a whole number of ticks and multiplied back: 101.37 /
// 0.05 is 2027.4, so 2027 ticks give 101.35. An exact half goes to the even count. The comparison
// is exact, so any binary residue left in a result fails its row.
TEST(RoundToTick, Table) {
  struct Case {
    double price, tick, want;
  } cases[] =
      {
          {101.37, 0.05, 101.35}, {101.38, 0.05, 101.4}, {101.3, 0.05, 101.3},
          {100.025, 0.05, 100.0},                       // 2000.5 ticks go to the even 2000
          {49.975, 0.05, 50.0},                         // 999.5 ticks go to 1000
          {0.125, 0.05, 0.1},     {0.075, 0.05, 0.05},  // the quotient is 1.4999999999999998
          {0.02, 0.05, 0.0},      {99.999, 0.05, 100.0}, {-3.02, 0.05, -3.0},
          {7.33, 0.25, 7.25},     {101.37, 0.1, 101.4},  {100, 0.05, 100.0},
      };
  for (const auto& c : cases) EXPECT_EQ(r::round_to_tick(c.price, c.tick), c.want) << c.price << " / " << c.tick;
  EXPECT_EQ(r::round_to_tick(101.37), 101.35);  // the default tick is 0.05
  // A zero tick leaves as the division error of core::py and not as an infinite or NaN price.
  EXPECT_THROW(r::round_to_tick(10.0, 0.0), core::py::ZeroDivisionError);
}

// Market kinds take 1.5 % of the price, rounded to two decimals, as a buffer and put the result on
// the tick. For SellM at 1234.5 the buffer is 18.52, the raw price 1215.98, and 24319.6 ticks
// round to 24320, which is 1216.0.
TEST(OrderKinds, EntryPointAndPrice) {
  struct Case {
    const char* kind;
    Value cprice;
    Entry entry;
    Value price;
  } cases[] = {
      {"SellM", Value(200.0), Entry::Brokersell, Value(197.0)},
      {"BuyM", Value(200.0), Entry::Brokerbuy, Value(203.0)},
      {"BuyM", Value(int32_t{200}), Entry::Brokerbuy, Value(203.0)},  // an integer price gives a double
      {"MS", Value(123.45), Entry::Brokersell, Value(121.6)},         // buffer 1.85, raw 121.60000000000001
      {"MB", Value(123.45), Entry::Brokerbuy, Value(125.3)},
      {"SellM", Value(1234.5), Entry::Brokersell, Value(1216.0)},  // buffer 18.52, raw 1215.98
      {"BuyM", Value(1234.5), Entry::Brokerbuy, Value(1253.0)},
      {"SellM", Value(0.35), Entry::Brokersell, Value(0.35)},  // buffer 0.01 is lost in the tick
      {"BuyM", Value(0.35), Entry::Brokerbuy, Value(0.35)},
      {"Buy", Value(101.37), Entry::Brokerbuy, Value(101.37)},  // limit kinds pass the price untouched
      {"Sell", Value("101.5"), Entry::Brokersell, Value("101.5")},
      {"Slsell", Value(99.8), Entry::Brokerslsell, Value(99.8)},
      {"Slbuy", Value(250.05), Entry::Brokerslbuy, Value(250.05)},
      {"SllBuy", Value(100.0), Entry::Brokersllbuy, Value(100.0)},
      {"SllSell", Value(99.8), Entry::Brokersllsell, Value(99.8)},
      {"BUY", Value(100.0), Entry::None, Value()},  // the modify side word is no kind
      {"", Value(100.0), Entry::None, Value()},
      {"sellm", Value(100.0), Entry::None, Value()},  // kinds compare exactly
  };
  for (const auto& c : cases) {
    auto p = r::detail::plan_order(Value(c.kind), c.cprice);
    EXPECT_EQ(p.entry, c.entry) << c.kind;
    // A plan without an entry point sends nothing, so its price is left unchecked.
    if (c.entry != Entry::None) {
      EXPECT_EQ(p.price, c.price) << c.kind << " " << core::py::repr(p.price);
    }
  }
  // Only market kinds need a number to calculate with: the text "101.5" passes through for Sell
  // above, while "200" throws for SellM.
  EXPECT_THROW(r::detail::plan_order(Value("SellM"), Value("200")), std::invalid_argument);
}

// The arithmetic is that of the market kinds, with the direction taken from the side word. Sides
// compare exactly, so "buy" counts as not BUY and moves 200 down to 197. At 0.35 the buffer of
// 0.01 gives 0.36 or 0.34, and both return to 0.35 on the tick.
TEST(ModifyPrice, MovesTowardsAFill) {
  struct Case {
    double price;
    const char* side;
    double want;
  } cases[] = {
      {200, "BUY", 203.0},  {200, "B", 203.0},       {200, "SELL", 197.0},    {200, "S", 197.0},   {200, "buy", 197.0},
      {123.45, "B", 125.3}, {123.45, "SELL", 121.6}, {1234.5, "BUY", 1253.0}, {0.35, "BUY", 0.35}, {0.35, "SELL", 0.35},
  };
  for (const auto& c : cases)
    EXPECT_EQ(r::detail::modify_price(Value(c.price), Value(c.side)), c.want) << c.price << " " << c.side;
}

// False covers orders still open as well as dead ones, since neither was filled. An empty or
// unfamiliar word must stay nullopt, because false would tell the caller something that nobody
// knows.
TEST(StatusFolding, OnlyAFilledOrCompleteStatusIsDoneInAnyLetterCase) {
  struct Case {
    const char* status;
    std::optional<bool> want;
  } cases[] = {
      {"open", false},
      {"pending", false},
      {"rejected", false},
      {"failed", false},
      {"open - pending", false},
      {"placed", false},
      {"trigger pending", false},
      {"cancelled", false},
      {"canceled", false},
      {"complete", true},
      {"traded", true},
      // The broker's own letter cases fold the same way.
      {"OPEN", false},
      {"Open - Pending", false},
      {"Trigger Pending", false},
      {"Rejected", false},
      {"FAILED", false},
      {"CANCELLED", false},
      {"Complete", true},
      {"FILLED", true},
      {"", std::nullopt},           // a failed lookup, or an order the book does not show
      {"gibberish", std::nullopt},  // a word nobody knows is not done either
  };
  for (const auto& c : cases) EXPECT_EQ(r::detail::fold_status(Value(c.status)), c.want) << c.status;
}

class RouterCalls : public ::testing::Test {
 protected:
  void SetUp() override { setenv("BROKER_PROBE_ADDRESS", "127.0.0.1", 1); }
  // Only the broker, kind and address vary. The session token and secret key are fixed,
  // recognisable words so that the tests can search the printed text for them.
  bool order(const char* broker, const char* kind, Value ip) {
    return r::RouteOrder(Value(broker), "U1", "tok-secret", "NSE", "26000", 100.0, int32_t{1}, Value(kind), "SYM",
                         "CNC", "alice", "2026.12.27 10:00:00", "Single", "", "sec-key", int32_t{1}, "Intraday",
                         "Entry", "rep1", ip);
  }
};

TEST_F(RouterCalls, UnknownKindSendsNothingAndIsNoSuccess) {
  testing::internal::CaptureStdout();
  // The same broker name throws for a valid kind in a later test, so the plain false here shows
  // that the kind is judged before an adapter is asked for.
  EXPECT_FALSE(order("ZERODHA", "BUY", Value("")));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, testing::StartsWith("Using IP: 127.0.0.1\n"));  // probed towards the setting
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("tok-secret")));
}

TEST_F(RouterCalls, GivenAddressIsUsedWithoutProbing) {
  setenv("BROKER_PROBE_ADDRESS", "not-an-address", 1);  // a probe would fail
  testing::internal::CaptureStdout();
  EXPECT_FALSE(order("ZERODHA", "", Value("127.0.0.9")));
  // The refused kind is printed after the colon; it is empty here, so the line ends in a space.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Using IP: 127.0.0.9\nUnknown order kind, nothing sent: \n");
  testing::internal::CaptureStdout();
  EXPECT_THROW(order("ZERODHA", "", Value("")), r::Error);  // the probe fails before any line
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(RouterCalls, OtherBrokersFailRoutedCallsAndKnowNoStatus) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(order("ZERODHA", "BuyM", Value("")), r::Error);
  // Broker names compare with their letter case, so the lower-case name finds no adapter either.
  EXPECT_THROW(order("bajaj", "Buy", Value("")), r::Error);  // only the exact name selects the adapter
  // The handle points at port 1 of the local machine, so the calls below are expected to finish
  // without a store behind it.
  core::mongo::Database db(core::mongo::Client("mongodb://127.0.0.1:1/"), "unused");
  EXPECT_EQ(r::RouteStatus(db, "ZERODHA", "U1", "tok-secret", "NSE", "sec", "1000001", "26000"), std::nullopt);
  EXPECT_THROW(r::RouteCancel("ZERODHA", "U1", "tok-secret", "1000001", "t", "sec", "u", "NSE", "SYM", "26000"),
               r::Error);
  EXPECT_THROW(r::RouteModify(db, "ZERODHA", "U1", "tok-secret", "1000001", "sec-key", "", int32_t{5}, "Intraday", "RL",
                              200.0, "t", "26000", "alice", "SYM", "NSE", "BUY", "rep1", "Single", "Entry"),
               r::Error);
  std::string out = testing::internal::GetCapturedStdout();
  // The line is printed before the missing adapter throws. It shows the caller's price, 200.0, and
  // not the 203.0 it would be moved to; the double space is the empty IPaddress.
  EXPECT_THAT(out, testing::HasSubstr("order_router Database(unused) ZERODHA U1 1000001  5 Intraday RL 200.0 t 26000 "
                                      "alice SYM NSE BUY rep1 Single Entry\n"));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("tok-secret")));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("sec-key")));
}

}  // namespace
