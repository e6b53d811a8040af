// The worker passes of both loops, and the market window.
#include <thread>

#include "BackendExec/pattern_engine/testing/runtime_fixture.h"
#include "core/proc/proc.h"

namespace pattern_test {
namespace {

using core::Document;
using core::Value;
using namespace pattern_engine;

// Passes run against real stores, while the executors are replaced by doubles that write their
// calls into rec_. A test therefore sees which script reached an executor, in what order and at
// what price, without any trade being made. Setting rec_.on_exec lets a test act in the middle of
// a pass.
class LoopTest : public RuntimeTest {
 protected:
  // One pass of the family's loop over list, with the executor doubles in place.
  void pass(Family f, RecordList& list) {
    // A named local, so the doubles stay installed until worker_pass has returned. The LoopState
    // is new on each call, so two passes of a test share only the list and the stores.
    ScopedExecutors doubles(rec_.executors());
    LoopState state;
    worker_pass(f, db_, db_, r_, list, coll("LivePrice"), state);
  }
  Recorder rec_;
};

// One script and one pass for each row. The EXISTS count shows how far the pass got: 5 with
// trading off, 6 when the market flag or the window stops it, 11 when a paper candlestick script
// reaches its executor. Live mode costs one more, 12 against 11, and 6 against 5 when the session
// is missing.
TEST_F(LoopTest, PassTable) {
  struct Case {
    const char* name;
    Family family;
    Document doc;
    bool session, market, priced;
    core::clock::TimePoint at;
    const char* executor;  // expected executor call, "" for none
    int64_t exists;        // EXISTS requests of the pass
  };
  const auto ten = india(2026, 12, 28, 10, 0);
  const std::string id = kId;
  const Document live = with(pattern_doc(), "TradeExecution", "Live Trade");
  const Case cases[] = {
      {"paper, candlestick", Family::Candle, pattern_doc(), false, true, true, ten, "candle", 11},
      {"paper, chart", Family::Chart, with(pattern_doc(), "TradePattern", "ChartingPattern"), false, true, true, ten,
       "chart", 6},
      {"trading off", Family::Candle, with(pattern_doc(), "Trading", false), false, true, true, ten, "", 5},
      {"live without a session", Family::Candle, live, false, true, true, ten, "", 6},
      {"live with a session", Family::Candle, live, true, true, true, ten, "candle", 12},
      {"another mode", Family::Candle, with(pattern_doc(), "TradeExecution", "Demo"), false, true, true, ten, "", 5},
      {"no price, candlestick", Family::Candle, pattern_doc(), false, true, false, ten, "", 11},
      {"no price, chart", Family::Chart, with(pattern_doc(), "TradePattern", "ChartingPattern"), false, true, false,
       ten, "", 6},
      {"market flag absent", Family::Candle, pattern_doc(), false, false, true, ten, "", 6},
      {"window closed", Family::Candle, pattern_doc(), false, true, true, india(2026, 12, 28, 15, 30), "", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both stores are emptied before record() and the optional keys, so no flag, session or price
    // of the previous row can let this one through.
    db_.drop();
    r_.flushdb();
    rec_.calls.clear();
    clock_.set(c.at);
    RecordList list{record(c.doc)};
    if (c.session) session();
    if (c.market) r_.set("NSE_Open", "1");
    if (c.priced) live_price(26000, 101.5);
    // After the set-up, whose own requests must not be counted.
    reset_stats();
    pass(c.family, list);
    // An empty executor name starts with the NUL character, which makes the condition false and
    // expects no call at all.
    if (*c.executor) EXPECT_EQ(rec_.calls, std::vector<std::string>{std::string(c.executor) + " " + id + " 101.5"});
    else EXPECT_TRUE(rec_.calls.empty());
    EXPECT_EQ(calls("exists"), c.exists);
    EXPECT_EQ(calls("scan"), 1);
  }
}

// Both ends of a window are exclusive: NSE is closed at 09:15:00, open from 09:15:01 to 15:29:59
// and closed again at 15:30:00. The "mcx" row shows that the exchange is matched by case: at 16:00
// MCX would still be open.
TEST_F(LoopTest, WindowEdgesOfEachExchange) {
  struct Case {
    const char* exchange;
    int h, m, s;
    bool open;
  } cases[] = {{"NSE", 9, 15, 0, false},  {"NSE", 9, 15, 1, true},   {"NSE", 15, 29, 59, true},
               {"NSE", 15, 30, 0, false}, {"NFO", 9, 15, 1, true},   {"MCX", 9, 0, 1, true},
               {"MCX", 23, 54, 59, true}, {"MCX", 23, 55, 0, false}, {"CDS", 9, 0, 1, true},
               {"CDS", 16, 59, 59, true}, {"CDS", 17, 0, 0, false},  {"mcx", 16, 0, 0, false}};
  auto o = record();
  // The one flag serves all the exchanges in the table; MCX and CDS open on it too.
  r_.set("NSE_Open", "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.exchange) + " " + std::to_string(c.h) + ":" + std::to_string(c.m) + ":" +
                 std::to_string(c.s));
    o->Exchange = Value(c.exchange);
    clock_.set(india(2026, 12, 28, c.h, c.m, c.s));
    EXPECT_EQ(opentotrade(*o, r_), c.open);
  }
}

TEST_F(LoopTest, ClosedWindowRearmsIntradayAndExpiryDayScripts) {
  // A script that has used its trades and whose daily gate is shut, looked at before the market
  // opens.
  auto o = record();
  o->Trade = 3;
  o->allow_new_trade = false;
  clock_.set(india(2026, 12, 28, 8, 30));
  EXPECT_FALSE(opentotrade(*o, r_));  // no flag: nothing changes
  EXPECT_EQ(o->Trade, 3);
  r_.set("NSE_Open", "1");
  EXPECT_FALSE(opentotrade(*o, r_));
  EXPECT_EQ(o->Trade, 0);
  EXPECT_TRUE(o->allow_new_trade);

  // Carry-forward, on its expiry day, exit at 15:15: re-armed before, not after.
  o->ExitDay = Value("Delivery");
  // The clock still stands at 08:30, so the exit time of the expiry day lies ahead and the trade
  // count is reset.
  o->ExpiryDate = Value("2026-12-28");
  o->ExitTime = Value("15:15:00");
  o->Trade = 2;
  EXPECT_FALSE(opentotrade(*o, r_));
  EXPECT_EQ(o->Trade, 0);
  o->Trade = 2;
  // The window is closed here as well, but 15:15 has passed, so the count of 2 must survive.
  clock_.set(india(2026, 12, 28, 15, 45));
  EXPECT_FALSE(opentotrade(*o, r_));
  EXPECT_EQ(o->Trade, 2);
}

TEST_F(LoopTest, SquareOffMidPassRemovesTheRecordAndTheNextIsStillVisited) {
  const std::string second = "65a0c0ffee00000000000022";
  RecordList list{record(), record(pattern_doc(second))};
  r_.set("NSE_Open", "1");
  live_price(26000, 100);
  // The square-off key appears only while the first record is being executed, so that record is
  // removed from the list during the walk. A loop that then stepped on by one would miss the
  // second record, which has moved into its place.
  rec_.on_exec = [&](PatternObj& o, double) {
    if (core::py::str(o.Dataid) == kId) r_.set(so_key(o), "1");
  };
  pass(Family::Candle, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(core::py::str(list[0]->Dataid), second);
  EXPECT_EQ(rec_.calls,
            (std::vector<std::string>{"candle " + std::string(kId) + " 100.0", "candle " + second + " 100.0"}));
}

TEST_F(LoopTest, AFailingRecordDoesNotStopThePass) {
  const std::string second = "65a0c0ffee00000000000022";
  RecordList list{record(), record(pattern_doc(second))};
  r_.set("NSE_Open", "1");
  live_price(26000, 100);
  // An error of the executor (no store error) is logged and the next record runs.
  rec_.on_exec = [&](PatternObj& o, double) {
    if (core::py::str(o.Dataid) == kId) throw std::runtime_error("executor failed");
  };
  pass(Family::Candle, list);
  // The first record was called before it threw, so both calls are recorded, and the error does
  // not cost it its place in the list.
  EXPECT_EQ(rec_.calls.size(), 2u);
  EXPECT_EQ(list.size(), 2u);

  // A store failure while the price is read: the two lines, the keys with price 0, and the pass
  // goes on. (The pass's read of every price fails first; each script then reads its own.)
  rec_.calls.clear();
  rec_.on_exec = nullptr;
  // The third failure hits the first script's own price read; the second script's read is the
  // fourth find and succeeds, which is why only that script is executed.
  fail_store("find", 3);  // the pass-start order settle, the pass's price read, then the script's own
  testing::internal::CaptureStdout();
  pass(Family::Candle, list);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Live Data is Not Available For this Token pattern:  26000 Username:  asha"), std::string::npos);
  EXPECT_EQ(rec_.calls, std::vector<std::string>{"candle " + second + " 100.0"});
}

TEST_F(LoopTest, ARecordWhoseExecutorFailsStillGetsItsControlKeys) {
  RecordList list{record()};
  r_.set("NSE_Open", "1");
  live_price(26000, 100);
  rec_.on_exec = [&](PatternObj&, double) { throw std::invalid_argument("ExitTime 1530 is not text"); };
  // Set before the pass, so the key is waiting when the executor throws.
  r_.set(so_key(*list[0]), "1");
  pass(Family::Candle, list);
  EXPECT_TRUE(list.empty());  // squared off all the same
  EXPECT_TRUE(stored().at("DeleteSignal").as_bool());
}

TEST_F(LoopTest, ScriptsAnnouncedAreTakenInAndVisitedInTheSamePass) {
  RecordList list;
  r_.set("NSE_Open", "1");
  live_price(26000, 100);
  coll("PatternScriptDetail").insert_one(pattern_doc());
  std::string value = core::py::json_dumps(Value(with(pattern_doc(), "_id", Value(std::string(kId)))));
  // The prefixes differ by the C before the underscore, so ASPAD_* cannot match ASPADC_asha_1 and
  // the candlestick pass leaves that key alone.
  r_.set("ASPAD_asha_1", value);
  r_.set("ASPADC_asha_1", value);
  pass(Family::Candle, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(rec_.calls.size(), 1u);
  EXPECT_FALSE(r_.exists("ASPAD_asha_1"));
  EXPECT_TRUE(r_.exists("ASPADC_asha_1"));  // the other family's key
}

// Last in this program: the shutdown it asks for lasts for the process.
TEST_F(LoopTest, ThreadBodyRunsPassesUntilShutdownOnTheSameList) {
  // Shared with the thread, so the test can look at the same list after the join.
  auto list = std::make_shared<RecordList>(RecordList{record()});
  r_.set("NSE_Open", "1");
  live_price(26000, 100);
  ScopedExecutors doubles(rec_.executors());
  rec_.on_exec = [&](PatternObj&, double) {
    // The recorder notes a call before it runs this hook, so the request comes during the second
    // pass; a count of exactly 2 shows that no third pass began. Without the request the join
    // would never return.
    if (rec_.calls.size() == 2) core::proc::Shutdown::request();
  };
  std::thread t([&] { TradeCandlePattern(db_, db_, r_, list); });
  // Joined before rec_ and the list are read, as the thread writes to them without a lock.
  t.join();
  EXPECT_EQ(rec_.calls.size(), 2u);
  EXPECT_EQ(list->size(), 1u);
}

}  // namespace
}  // namespace pattern_test
