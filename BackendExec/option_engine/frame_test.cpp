#include <gtest/gtest.h>

#include "BackendExec/option_engine/engine_test.h"
#include "core/py/py.h"

namespace {
using namespace option_test;
using option_engine::OptionClass;

class Frame : public EngineTest {};

TEST_F(Frame, GateOpensStrictlyInsideTheWindowAndRearmsOutside) {
  struct Case {
    bool flag;
    int h, m, s;
    const char* product;
    const char* expiry;
    const char* exit_time;
    bool open;
    bool rearmed;
  };
  const Case cases[] = {
      {true, 9, 15, 0, "Intraday", "2026-12-31", "15:10:00", false, true},
      {true, 9, 15, 1, "Intraday", "2026-12-31", "15:10:00", true, false},
      {true, 15, 29, 59, "Intraday", "2026-12-31", "15:10:00", true, false},
      {true, 15, 30, 0, "Intraday", "2026-12-31", "15:10:00", false, true},
      {false, 10, 0, 0, "Intraday", "2026-12-31", "15:10:00", false, false},  // no flag: nothing changes
      {true, 9, 0, 0, "intraday", "2026-12-31", "15:10:00", false, false},    // other letter case: carried
      {true, 9, 0, 0, "CNC", "2026-12-29", "15:10:00", false, false},         // carried, not its expiry day
      {true, 9, 0, 0, "CNC", "2026-12-28", "15:15:00", false, true},          // expiry day, before exit
      {true, 16, 0, 0, "CNC", "2026-12-28", "15:15:00", false, false},        // expiry day, after exit
      {true, 16, 0, 0, "CNC", "2026-12-28", "16:00:00", false, true},         // ExitTime at the clock
  };
  auto rec = record(option_doc());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m) + ":" + std::to_string(c.s) + " " + c.product + " " +
                 c.expiry + (c.flag ? " flag" : " no flag"));
    r_.flushdb();
    if (c.flag) r_.set("NSE_Open", "1");
    clock_.set(india(2026, 12, 28, c.h, c.m, c.s));
    rec->ProductType = core::Value(c.product);
    rec->Expirydate = core::Value(c.expiry);
    rec->ExitTime = core::Value(c.exit_time);
    rec->allow_new_trade = false;
    rec->Trade = 3;
    EXPECT_EQ(option_engine::opentotrade(*rec, r_), c.open);
    EXPECT_EQ(rec->allow_new_trade, c.rearmed);
    EXPECT_EQ(rec->Trade, c.rearmed ? 0 : 3);
  }
}

TEST_F(Frame, ExpiryChoiceByRule) {
  for (const char* d : {"2025-01-02", "2025-01-09", "2025-01-30", "2025-02-27", "2025-03-27"}) {
    contract(d, "CE", "24000", std::string(d) == "2025-01-02" ? "75" : "50");
    contract(d, "PE");
  }
  contract("2024-12-26", "CE");  // past
  contract("2025-04-24", "XX");  // futures only: no strike to trade
  coll("Raroduviru_NFO").insert_one(core::Document{{"Symbol", "NIFTY"}, {"Option Type", "CE"}});  // no date
  struct Case {
    int day_month, day;
    const char* rule;
    const char* want;  // empty: fails
    int64_t quantity;
  };
  const Case cases[] = {
      {1, 2, "Weekly", "2025-01-02", 150},  // today's expiry counts; 2 lots x the row's 75
      {1, 2, "Next Week", "2025-01-09", 100},
      {1, 2, "Monthly", "2025-01-30", 150},  // 2 lots x Lot 75
      {1, 2, "Next Month", "2025-02-27", 150},
      {1, 2, "Other", "2025-03-27", 150},
      {1, 31, "Weekly", "2025-02-27", 100},
      {1, 31, "Monthly", "2025-02-27", 150},
      {1, 31, "Next Month", "2025-03-27", 150},
      {1, 31, "Other", "", 150},      // no third month with options: fails after the quantity
      {3, 27, "Next Week", "", 150},  // one future expiry
  };
  auto rec = record(option_doc());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " on day " + std::to_string(c.day_month) + "-" + std::to_string(c.day));
    clock_.set(india(2025, c.day_month, c.day, 10, 0));
    rec->Quantity = 0;
    if (*c.want) {
      auto e = option_engine::ExpiryCal(db_, *rec, core::Value(c.rule));
      EXPECT_EQ(e.date, c.want);
      EXPECT_EQ(e.rows->size(), 13u);  // every row of the underlying
    } else {
      EXPECT_THROW(option_engine::ExpiryCal(db_, *rec, core::Value(c.rule)), std::runtime_error);
    }
    EXPECT_EQ(rec->Quantity, c.quantity);
  }
  clock_.set(india(2025, 4, 1, 10, 0));
  rec->Quantity = 7;
  try {
    option_engine::ExpiryCal(db_, *rec, core::Value("Weekly"));
    ADD_FAILURE() << "a master with only past option expiries gave an expiry";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No future expiry dates found in database");
  }
  EXPECT_EQ(rec->Quantity, 7);
}

TEST_F(Frame, LivePriceOfTheUnderlying) {
  auto rec = record(option_doc());
  script_models::PriceBook prices(coll("LivePrice"));
  EXPECT_EQ(option_engine::checkprice(*rec, prices), 0);                           // no document
  coll("LivePrice").insert_one(core::Document{{"_id", "26000"}, {"Price", 1.0}});  // text _id: not it
  EXPECT_EQ(option_engine::checkprice(*rec, coll("LivePrice")), 0);
  live_price(26000, 24531.55);
  EXPECT_EQ(option_engine::checkprice(*rec, coll("LivePrice")), 24531.55);
  live_price(26000, core::Value());
  EXPECT_EQ(option_engine::checkprice(*rec, coll("LivePrice")), 0);
  rec->Token = core::Value("NIFTY");
  EXPECT_THROW(option_engine::checkprice(*rec, coll("LivePrice")), std::invalid_argument);
}

}  // namespace
