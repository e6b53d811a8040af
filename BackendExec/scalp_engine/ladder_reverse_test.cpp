// The reverse ladder, one tick per case, on both sides, paper and live (market and resting
// orders) against the broker stand-in. Every case starts from the same ladder of two open
// entries; a sell case is its buy case mirrored around 100 (prices p -> 200 - p, bid and ask
// swapped, order sides swapped), so one table states both sides.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/testing/engine_fixture.h"
#include "BackendExec/scalp_engine/util.h"
#include "core/py/py.h"
#include "peers/broker_api/broker_api.h"

using namespace scalp_engine;
using core::Document;
using core::Value;
using engine_test::BrokerTest;
using engine_test::scalp_doc;
using engine_test::with;
using json = nlohmann::json;

namespace {

struct Row {
  const char* name;
  const char* mode;               // "Paper", "Market" or "Pending"
  std::vector<std::string> fill;  // resting orders the broker filled before the tick ("Target", "SL")
  double cprice, bid, ask;
  // Own trade-report rows after the tick: "O <EPrice>x<Quantity>" or "C <EPrice>x<Quantity>@<ExitPrice>".
  std::vector<std::string> rows;
  // Order records the tick left, in order: "<Execution> B|S <qty>[@<trigger>]", "!" when refused;
  // then "cancel <n>" when cancels were sent.
  std::vector<std::string> orders;
  int64_t iLT;
  int rep = 4;
  const char* hold = "Hold";
  bool refuse = false;
  bool no_session = false;
};

struct Case {
  Row row;
  bool sell;
};
void PrintTo(const Case& c, std::ostream* os) { *os << (c.sell ? "sell " : "buy ") << c.row.name; }

// Buy-side values. The ladder: 100 (target 101, stop 99, 50) and 101 (target 102, stop 100, 100);
// one lot is 50 and every entry adds one lot. Resting-order cases also hold the newest entry's
// stop ("SL" at 100 for 100) and the add stop ("Target" at 102 for 150).
const std::vector<Row> kRows = {
    // Paper: documents only.
    {"PaperAddsOneLevel", "Paper", {}, 102.5, 102.4, 102.6, {"O 100x50", "O 101x100", "O 102x150"}, {}, 3},
    {"PaperAddsEveryCrossedLevel",
     "Paper",
     {},
     103.5,
     103.45,
     103.55,
     {"O 100x50", "O 101x100", "O 102x150", "O 104x200"},
     {},
     4},
    {"PaperStopsTheNewest", "Paper", {}, 100.5, 99.9, 99.95, {"O 100x50", "C 101x100@99.95"}, {}, 1},
    {"PaperStopsSeveralLevels", "Paper", {}, 98.5, 98.4, 98.45, {"C 100x50@98.45", "C 101x100@98.45"}, {}, 0},
    {"PaperLevelThatHoldsEndsTheExits", "Paper", {}, 98.9, 99.45, 99.5, {"O 100x50", "C 101x100@99.5"}, {}, 1},
    {"PaperMissingQuoteFiresNothing", "Paper", {}, 100.5, 0, 0, {"O 100x50", "O 101x100"}, {}, 2},
    {"PaperHoldExitWhenFull",
     "Paper",
     {},
     102.5,
     102.4,
     102.6,
     {"C 100x50@102.5", "C 101x100@102.5"},
     {},
     0,
     2,
     "Exit"},
    {"PaperFullLadderHolds", "Paper", {}, 102.5, 102.4, 102.6, {"O 100x50", "O 101x100"}, {}, 2, 2},
    // Live, market orders: booked once the broker took them. A refusal discontinues the script,
    // which squares the position off at once.
    {"MarketAddsOneLevel",
     "Market",
     {},
     102.5,
     102.4,
     102.6,
     {"O 100x50", "O 101x100", "O 102x150"},
     {"Target Entry B 150"},
     3},
    {"MarketStopsSeveralLevels",
     "Market",
     {},
     98.5,
     98.4,
     98.45,
     {"C 100x50@98.45", "C 101x100@98.45"},
     {"SL Exit S 100", "SL Exit S 50"},
     0},
    {"MarketRefusalEndsTheLevels",
     "Market",
     {},
     103.5,
     103.45,
     103.55,
     {"C 100x50@103.45", "C 101x100@103.45"},
     {"!Target Entry B 150", "!Target Entry B 150", "CurrentTrade S 150"},
     0,
     4,
     "Hold",
     true},
    {"MarketWithoutSessionBooksNothing",
     "Market",
     {},
     98.5,
     98.4,
     98.45,
     {"O 100x50", "O 101x100"},
     {},
     2,
     4,
     "Hold",
     false,
     true},
    // Live, resting orders: the broker's fills decide.
    {"PendingAddStopFilled",
     "Pending",
     {"Target"},
     102.1,
     102.05,
     102.15,
     {"O 100x50", "O 101x100", "O 102x150"},
     {"SL S 150@101", "Target B 200@103"},
     3},
    {"PendingAddOverTwoLevels",
     "Pending",
     {"Target"},
     103.5,
     103.45,
     103.55,
     {"O 100x50", "O 101x100", "O 102x150", "O 104x200"},
     {"SL S 150@101", "Target B 200", "SL S 200@103"},
     4},
    {"PendingFullLadderBuysNoFurtherLevel",
     "Pending",
     {"Target"},
     103.5,
     103.45,
     103.55,
     {"O 100x50", "O 101x100", "O 102x150"},
     {"SL S 150@101"},
     3,
     3},
    {"PendingStopFilledWhileThePriceCameBack",
     "Pending",
     {"SL"},
     100.6,
     100.55,
     100.65,
     {"O 100x50", "C 101x100@100.65"},
     {"Target B 100@101", "cancel 1"},
     1},
    {"PendingStopFilledWithoutQuote",
     "Pending",
     {"SL"},
     99.8,
     0,
     0,
     {"O 100x50", "C 101x100@99.8"},
     {"Target B 100@101", "cancel 1"},
     1},
    // Both stops filled in one poll: the add and the stop of the entry it followed are each booked
    // once; the new entry gets its stop, and the next add stop rests at its target.
    {"PendingBothStopsFilled",
     "Pending",
     {"Target", "SL"},
     100.5,
     100.45,
     100.55,
     {"O 100x50", "C 101x100@100.55", "O 102x150"},
     {"SL S 150@101", "Target B 150@103"},
     2},
    // A filled add stop is held at the broker whatever the ladder's room: booked and protected.
    {"PendingAddStopFilledOnAFullLadderIsBooked",
     "Pending",
     {"Target"},
     102.1,
     102.05,
     102.15,
     {"O 100x50", "O 101x100", "O 102x150"},
     {"SL S 150@101"},
     3,
     2},
    {"PendingAddStopFilledOnAFullLadderIsBookedThenHeldOut",
     "Pending",
     {"Target"},
     102.1,
     102.05,
     102.15,
     {"C 100x50@102.1", "C 101x100@102.1", "C 102x150@102.1"},
     {"SL S 150@101", "CurrentTrade S 300", "cancel 2"},
     0,
     2,
     "Exit"},
    // The filled entry is recorded before its protection is asked for: the square-off covers it.
    {"PendingRefusedProtectionDiscontinues",
     "Pending",
     {"Target"},
     102.1,
     102.05,
     102.15,
     {"C 100x50@102.05", "C 101x100@102.05", "C 102x150@102.05"},
     {"!SL S 150@101", "!SL S 150@101", "CurrentTrade S 300", "cancel 1"},
     0,
     4,
     "Hold",
     true},
};

std::string num(double p) { return fmt::format("{:g}", core::py::round(p, 2)); }

class LadderWorld : public BrokerTest {
 protected:
  virtual bool sell() const = 0;
  double m(double p) const { return sell() && p != 0 ? 200 - p : p; }
  std::string report_name() const { return sell() ? "Entry Wise SL_SELLTradeReport" : "Entry Wise SL_BUYTradeReport"; }

  Document ladder_doc(const Row& w) const {
    Document d = with(scalp_doc(), "Targetselection", "Entry Wise SL");
    d = with(d, "TType", sell() ? "SELL" : "BUY");
    d = with(d, "Booking Point", 1.0);
    d = with(d, "Re-entry Point", 1.0);
    d = with(d, "Incrementvalue", int32_t{1});
    d = with(d, "RepeatationCount", int32_t{w.rep});
    d = with(d, "HoldExit", w.hold);
    d = with(d, "TradeExecution", std::string(w.mode) == "Paper" ? "Paper Trade" : "Live Trade");
    return with(d, "OrderType", std::string(w.mode) == "Pending" ? "Pending" : "Market");
  }
  // An open entry as the script of w entered it (in its mode).
  Document entered(Document row, const Row& w) const {
    return with(std::move(row), "TradeExecution", ladder_doc(w).at("TradeExecution"));
  }
  Document entry(double e, double t, double s, int32_t q, int32_t sn, const char* symbol = "NIFTY26DECFUT") const {
    return Document{{"Symbol", symbol},
                    {"SN", sn},
                    {"ETime", "2026.12.28 09:30:00"},
                    {"EPrice", m(e)},
                    {"ExitTime", ""},
                    {"ExitPrice", int32_t{0}},
                    {"MOTrade", sn},
                    {"TradeType", sell() ? "SELL" : "BUY"},
                    {"Quantity", q},
                    {"MOPnL", int32_t{0}},
                    {"MCPnL", int32_t{0}},
                    {"Trade", "Open"},
                    {"Target", m(t)},
                    {"SL", m(s)},
                    {"Username", "asha"},
                    {"ScalpType", "Entry Wise SL"},
                    {"GroupN", int32_t{1}},
                    {"Planname", "Gold"},
                    {"TradeExecution", "Paper Trade"},
                    {"DeleteSignal", false},
                    {"Token", "26000"},
                    {"Dataid", "65a0c0ffee00000000000001"}};
  }

  std::vector<std::string> own_rows() const {
    std::vector<std::string> out;
    for (const auto& d : coll(report_name()).find(Document{{"Symbol", "NIFTY26DECFUT"}})) {
      std::string s = (d.at("Trade") == Value("Open") ? "O " : "C ") + num(m(d.at("EPrice").number())) + "x" +
                      core::py::str(d.at("Quantity"));
      if (d.at("Trade") != Value("Open")) s += "@" + num(m(d.at("ExitPrice").number()));
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> orders_after(size_t n) const {
    std::vector<std::string> out;
    auto recs = order_records();
    for (size_t i = n; i < recs.size(); ++i) {
      json body = json::parse(recs[i].at("Orderdetail").as_string());
      bool b = body["buy_sell"].get<std::string>() == "BUY";
      if (sell()) b = !b;
      std::string s = std::string(recs[i].at("Order") == Value("Error") ? "!" : "") +
                      recs[i].at("Execution").as_string() + (b ? " B " : " S ") +
                      std::to_string(body["qty"].get<int>());
      double trigger = body["sl_price"].get<double>();
      if (trigger > 0) s += "@" + num(m(trigger));
      out.push_back(s);
    }
    if (auto cancels = sent("DELETE").size()) out.push_back("cancel " + std::to_string(cancels));
    return out;
  }
  std::string rms_id(const Document& rec) const {
    return core::py::str(
        core::py::json_loads(rec.at("Response").as_string()).as_document().at("data").as_document().at("rms_order_id"));
  }

  // A resting stop of the script at the broker (buy-side price, "B" or "S" on the buy side).
  void rest(Newscalpclass& rec, bool buy_side_buys, double price, int64_t qty, const char* tag) {
    const bool b = sell() ? !buy_side_buys : buy_side_buys;
    ASSERT_TRUE((b ? SlbuyOrder : SlsellOrder)(
        db_, r_, rec,
        order_args(rec, Broradisdata(r_, rec), m(price), qty, b ? "Slbuy" : "Slsell", "2026.12.28 09:30:00", tag)));
  }
  // The broker fills every order of the tag that it still holds.
  void fill(const std::string& tag) {
    for (const auto& d : order_records(Document{{"Execution", tag}, {"Order", "Open"}}))
      ASSERT_TRUE(broker().set_status("tok-asha", rms_id(d), "complete"));
  }
  void tick(Newscalpclass& rec, double cprice, double bid, double ask) {
    const double b = sell() ? m(ask) : bid, a = sell() ? m(bid) : ask;
    if (sell()) ContEntryWiseSellReverseEntry(db_, r_, rec, m(cprice), b, a);
    else ContEntryWiseBuyReverseEntry(db_, r_, rec, m(cprice), b, a);
  }
};

class ReverseLadder : public LadderWorld, public ::testing::WithParamInterface<Case> {
 protected:
  bool sell() const override { return GetParam().sell; }
};

TEST_P(ReverseLadder, OneTick) {
  const Row& w = GetParam().row;
  auto tr = coll(report_name());
  tr.insert_one(entered(entry(100, 101, 99, 50, 0), w));
  tr.insert_one(entered(entry(101, 102, 100, 100, 1), w));
  // Another symbol's open entry of the same user, selection and group is never the script's.
  tr.insert_one(entered(entry(101, 102, 100, 100, 2, "BANKNIFTY26DECFUT"), w));
  session();
  auto rec = record(ladder_doc(w));
  ASSERT_EQ(rec->iLT, 2);

  if (std::string(w.mode) == "Pending") {
    rest(*rec, false, 100, 100, "SL");
    rest(*rec, true, 102, 150, "Target");
    for (const auto& tag : w.fill) fill(tag);
  }
  const size_t before = order_records().size();
  broker().clear_requests();
  live_price(26000, m(w.cprice), sell() ? m(w.ask) : w.bid, sell() ? m(w.bid) : w.ask);
  if (w.refuse) refuse_orders();
  if (w.no_session) r_.del("BS_asha");

  clock_.advance(std::chrono::minutes(1));
  tick(*rec, w.cprice, w.bid, w.ask);

  EXPECT_EQ(own_rows(), w.rows);
  EXPECT_EQ(orders_after(before), w.orders);
  EXPECT_EQ(rec->iLT, w.iLT);
  EXPECT_FALSE(rec->CTStatus);
  EXPECT_FALSE(rec->CSStatus);
  EXPECT_EQ(util::truthy(rec->Trading), !w.refuse);
  EXPECT_EQ(tr.count_documents(Document{{"Symbol", "BANKNIFTY26DECFUT"}, {"Trade", "Open"}}), 1);
  if (std::string(w.mode) == "Pending" && !w.refuse) {
    // The records whose fills were booked are closed; nothing else is.
    for (const auto& tag : w.fill)
      EXPECT_EQ(order_records(Document{{"Execution", tag}, {"Order", "Close"}}).size(), 1u) << tag;
  }
}

// Degenerate ladders, on both sides (paper).
class ReverseLadderEdges : public LadderWorld, public ::testing::WithParamInterface<bool> {
 protected:
  bool sell() const override { return GetParam(); }
  std::shared_ptr<Newscalpclass> ladder(double e, double t, double s, const char* mode = "Paper") {
    Row w{"", mode, {}, 0, 0, 0, {}, {}, 0};
    coll(report_name()).insert_one(entered(entry(100, 101, 99, 50, 0), w));
    coll(report_name()).insert_one(entered(entry(e, t, s, 100, 1), w));
    return record(ladder_doc(w));
  }
};

TEST_P(ReverseLadderEdges, ZeroTargetDistanceAddsOneEntryAtATime) {
  auto rec = ladder(101, 101, 100);
  tick(*rec, 105, 105, 105.05);  // four target distances of 1 would be crossed; there is none
  EXPECT_EQ(own_rows(), (std::vector<std::string>{"O 100x50", "O 101x100", "O 101x150"}));
  EXPECT_EQ(rec->iLT, 3);
}

TEST_P(ReverseLadderEdges, ZeroStopDistanceExitsTheNewestOnly) {
  auto rec = ladder(101, 102, 101);
  tick(*rec, 97, 96.95, 97);  // below both stops, but no count of levels
  EXPECT_EQ(own_rows(), (std::vector<std::string>{"O 100x50", "C 101x100@97"}));
  EXPECT_EQ(rec->iLT, 1);
  EXPECT_FALSE(rec->CSStatus);
}

TEST_P(ReverseLadderEdges, CountWithoutOpenEntriesIsTakenFromTheStore) {
  auto rec = ladder(101, 102, 100);
  coll(report_name()).update_many({}, Document{{"$set", Document{{"DeleteSignal", true}}}});
  tick(*rec, 98, 97.95, 98);
  EXPECT_EQ(rec->iLT, 0);
  EXPECT_EQ(coll(report_name()).count_documents(Document{{"Trade", "Open"}}), 2);
}

TEST_P(ReverseLadderEdges, DispatcherServesTheLadder) {
  coll(report_name()).insert_one(entry(100, 101, 99, 50, 0));
  coll(report_name()).insert_one(entry(101, 102, 100, 100, 1));
  Row w{"", "Paper", {}, 0, 0, 0, {}, {}, 0};
  auto rec = record(with(ladder_doc(w), "FinalTarget", int32_t{1000}));
  const double b = sell() ? m(102.6) : 102.4, a = sell() ? m(102.4) : 102.6;
  TradeExecution(db_, r_, *rec, m(102.5), b, a, coll("LivePrice"));
  EXPECT_EQ(own_rows(), (std::vector<std::string>{"O 100x50", "O 101x100", "O 102x150"}));
}

// A reported fill is acted on once, and the broker is asked at most every 30 seconds.
TEST_P(ReverseLadderEdges, PendingFillIsActedOnOnce) {
  session();
  auto rec = ladder(101, 102, 100, "Pending");
  rest(*rec, false, 100, 100, "SL");
  rest(*rec, true, 102, 150, "Target");
  fill("Target");
  tick(*rec, 102.1, 102.05, 102.15);
  ASSERT_EQ(rec->iLT, 3);
  const size_t placed = order_records().size();
  const int64_t polled = rec->last_order_status_check;

  clock_.advance(std::chrono::seconds(31));
  tick(*rec, 102.1, 102.05, 102.15);  // the new add stop rests: nothing to do
  EXPECT_EQ(rec->iLT, 3);
  EXPECT_EQ(order_records().size(), placed);
  EXPECT_EQ(rec->last_order_status_check, polled + 31);

  fill("Target");  // the add stop at 103
  clock_.advance(std::chrono::seconds(10));
  tick(*rec, 103.1, 103.05, 103.15);  // not asked yet
  EXPECT_EQ(rec->iLT, 3);
  clock_.advance(std::chrono::seconds(20));
  tick(*rec, 103.1, 103.05, 103.15);
  EXPECT_EQ(rec->iLT, 4);
  EXPECT_EQ(own_rows(), (std::vector<std::string>{"O 100x50", "O 101x100", "O 102x150", "O 103x200"}));
}

// A follow-up order that fails after a fill was booked neither loses nor repeats that fill.
TEST_P(ReverseLadderEdges, AFailedProtectionNeverBooksTheFillTwice) {
  session();
  auto rec = ladder(101, 102, 100, "Pending");
  rest(*rec, false, 100, 100, "SL");
  rest(*rec, true, 102, 150, "Target");
  fill("Target");
  peers::broker_api::FaultSpec drop;
  drop.fault = peers::broker_api::Fault::Drop;
  broker().inject(peers::broker_api::Endpoint::Place, drop);
  try {
    tick(*rec, 102.1, 102.05, 102.15);  // the stop for the new entry never gets an answer
  } catch (const std::exception&) {
  }
  const std::vector<std::string> booked{"O 100x50", "O 101x100", "O 102x150"};
  EXPECT_EQ(own_rows(), booked);
  clock_.advance(std::chrono::seconds(10));
  tick(*rec, 102.1, 102.05, 102.15);  // no poll: nothing to act on
  clock_.advance(std::chrono::seconds(30));
  tick(*rec, 102.1, 102.05, 102.15);  // the poll finds the filled add stop booked already
  EXPECT_EQ(own_rows(), booked);
  EXPECT_EQ(rec->iLT, 3);
}

INSTANTIATE_TEST_SUITE_P(Sides, ReverseLadderEdges, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Sell" : "Buy"; });

std::vector<Case> cases(bool sell) {
  std::vector<Case> out;
  for (const auto& r : kRows) out.push_back(Case{r, sell});
  return out;
}
std::string case_name(const ::testing::TestParamInfo<Case>& i) { return i.param.row.name; }

INSTANTIATE_TEST_SUITE_P(Buy, ReverseLadder, ::testing::ValuesIn(cases(false)), case_name);
INSTANTIATE_TEST_SUITE_P(Sell, ReverseLadder, ::testing::ValuesIn(cases(true)), case_name);

}  // namespace
