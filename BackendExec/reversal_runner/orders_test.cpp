// Market orders, refusal handling, the market gate and the daily limit band.
#include <gtest/gtest.h>

#include <filesystem>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/testing/golden_fixture.h"
#include "core/py/py.h"

namespace rr = reversal_runner;
using golden_test::GoldenTest;
using golden_test::view_row;
using golden_test::with;

namespace {

// The names u7, Rev1 and G2 agree with script_doc, so a refusal finds its script. The session id
// and the secret key are distinct strings that the output can be searched for.
rr::OrderArgs args(const std::string& bname = "BAJAJ") {
  rr::OrderArgs a;
  a.bname = bname;
  a.user_id = "U-u7";
  a.sessid = "tok-u7";
  a.Exchange = "NFO";
  a.Token = int32_t{35001};
  a.cprice = 130.0;
  a.Quantity = int32_t{100};
  a.Sym = "NIFTY24500CE";
  a.Username = "u7";
  a.current_t = "2026.12.28 09:20:00";
  a.ScalpType = "Rev1";
  a.secret_key = "sk-u7";
  a.GroupN = "G2";
  a.ExitDay = "Intraday";
  a.IPaddress = "127.0.0.1";
  return a;
}

// The two documents this builds differ in DeleteSignal alone, so that flag is what tells the live
// script from the retired one.
core::Document script_doc(bool deleted) {
  return core::Document{{"Username", "u7"}, {"STG", "Rev1"},           {"MainSymbol", "NIFTY"},
                        {"GroupN", "G2"},   {"DeleteSignal", deleted}, {"Trading", true}};
}

class Orders : public GoldenTest {};

// Runs each order through the public buy and sell calls, then checks the four places an outcome
// shows: the returned step, the Redis key, the script document with its panel log entry, and the
// printed lines.
TEST_F(Orders, TableOfOutcomes) {
  enum class Broker { Accept, Refuse, NoAdapter };
  struct Case {
    const char* name;
    Broker broker;
    bool trading;
    bool sell;
    bool trade_row;  // a TGSL_ExitViewGolden row: the strategy name is in Strategy
    bool result;
    bool discontinued;
  };
  const Case cases[] = {
      {"accepted buy", Broker::Accept, true, false, false, true, false},
      {"accepted sell", Broker::Accept, true, true, false, true, false},
      {"refused buy, trading", Broker::Refuse, true, false, false, false, true},
      {"refused lot sell of a trade row", Broker::Refuse, true, true, true, false, true},
      {"refused buy, not trading", Broker::Refuse, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Data, keys, output and faults are all cleared per case; a key or a Refuse fault left by one
    // case would decide the next.
    db_.drop();
    r_.flushdb();
    out_.clear();
    broker().clear_faults();
    coll("GoldenStretegyScriptDetail").insert_one(script_doc(true));  // retired: never matched
    // Trading is true here even in the case whose row says false. That the document then stays
    // true shows that the row's value decides whether a refusal stops the script.
    coll("GoldenStretegyScriptDetail").insert_one(script_doc(false));
    if (c.broker == Broker::Refuse) fault(peers::broker_api::Fault::Refuse);
    core::Document row = with(with(view_row(), "STG", "Rev1"), "Trading", c.trading);
    // With STG gone the strategy must come from Strategy, and the key expected below is still
    // DT_u7_NIFTY_Rev1_G2.
    if (c.trade_row) {
      row.erase("STG");
      row.set("Strategy", "Rev1");
    }
    // The placements are not cleared with the stores above, so they are measured against a count
    // taken just before the order.
    const size_t before = placements().size();
    const script_models::Booking none;
    // Only Booked counts as true; a refused and a dropped order would look alike here, which is
    // why the placement count is checked too.
    const bool got = (c.sell ? rr::SellMOrder(ctx_, row, args(), none, "sale")
                             : rr::BuyMOrder(ctx_, row, args(), none, "buy")) == script_models::StepOutcome::Booked;
    EXPECT_EQ(got, c.result);
    // A refused order has reached the broker as well, so the count must rise in every case.
    EXPECT_GT(placements().size(), before);
    EXPECT_EQ(placements().back().source_ip, "127.0.0.1");
    auto key = r_.get("DT_u7_NIFTY_Rev1_G2");
    auto live = coll("GoldenStretegyScriptDetail").find_one(core::Document{{"DeleteSignal", false}});
    auto retired = coll("GoldenStretegyScriptDetail").find_one(core::Document{{"DeleteSignal", true}});
    auto entries = coll("ClientPanelLog").find();
    // The retired script keeps its Trading value even when its live twin is stopped.
    EXPECT_EQ(retired->at("Trading"), core::Value(true));
    if (c.discontinued) {
      ASSERT_TRUE(key);
      // The value is the text of a Python dict, with single quotes and a capital F, and readers of
      // the key depend on that form. Its 18 characters are two braces, nine for the quoted name, a
      // colon, a space and five for False.
      EXPECT_EQ(*key, "{'Trading': False}");
      EXPECT_EQ(key->size(), 18u);
      EXPECT_EQ(live->at("Trading"), core::Value(false));
      ASSERT_EQ(entries.size(), 1u);
      const core::Document& e = entries[0];
      std::vector<std::string> names;
      // The names are compared as a list, so the order of the fields in the log entry is checked
      // along with their presence.
      for (const auto& [k, v] : e) names.push_back(k);
      EXPECT_EQ(names, (std::vector<std::string>{"_id", "Username", "Activity", "message", "System IP", "Time",
                                                 "InitiatedBy"}));
      EXPECT_EQ(e.at("Username"), core::Value("u7"));
      EXPECT_EQ(e.at("Activity"), core::Value("Discontinue Script"));
      EXPECT_EQ(e.at("message"), core::Value("u7_NIFTY_Rev1_G2"));
      EXPECT_EQ(e.at("System IP"), core::Value(""));
      EXPECT_EQ(e.at("Time"), core::Value("2026.12.28 09:20:00"));
      EXPECT_EQ(e.at("InitiatedBy"), core::Value("Broker_u7"));
    } else {
      EXPECT_FALSE(key);
      EXPECT_EQ(live->at("Trading"), core::Value(true));
      EXPECT_TRUE(entries.empty());
    }
    // A sell prints its values and then its result, so the result is the second line; a buy prints
    // nothing.
    if (c.sell) {
      ASSERT_EQ(out_.size(), 2u);
      EXPECT_EQ(out_[1], c.result ? "True" : "False");
    } else {
      EXPECT_TRUE(out_.empty());
    }
    for (const auto& l : out_) {
      EXPECT_EQ(l.find("tok-u7"), std::string::npos);
      EXPECT_EQ(l.find("sk-u7"), std::string::npos);
    }
  }
}

// A broker name of OTHER makes the order throw. Since place does not catch it, the refusal path is
// not entered and no key or log entry may appear.
TEST_F(Orders, RouterErrorComesOutAndNothingIsWritten) {
  core::Document row = with(view_row(), "STG", "Rev1");
  for (bool sell : {false, true}) {
    SCOPED_TRACE(sell ? "sell" : "buy");
    out_.clear();
    const script_models::Booking none;
    EXPECT_ANY_THROW(sell ? rr::SellMOrder(ctx_, row, args("OTHER"), none, "sale")
                          : rr::BuyMOrder(ctx_, row, args("OTHER"), none, "buy"));
    // Nothing was sent: the next settle drops the intent, as a fresh step on no intents does.
    coll(script_models::kIntentCollection).delete_many(core::Document{});
    ctx_.orders = std::make_shared<script_models::OrderStep>(db_, r_, rr::kOrderEngine);
    EXPECT_FALSE(r_.exists("DT_u7_NIFTY_Rev1_G2"));
    EXPECT_TRUE(coll("ClientPanelLog").find().empty());
    EXPECT_EQ(out_.size(), sell ? 1u : 0u);  // the sell's values only
  }
}

// Zero as an integer and as a double, null, and numeric text must all be dropped before the router
// sees them.
TEST_F(Orders, NoOrderOfNoQuantity) {
  core::Document row = with(view_row(), "STG", "Rev1");
  for (core::Value q : {core::Value(int32_t{0}), core::Value(0.0), core::Value(nullptr), core::Value("50")}) {
    SCOPED_TRACE(core::py::repr(q));
    rr::OrderArgs a = args();
    a.Quantity = q;
    const size_t before = placements().size();
    EXPECT_EQ(rr::BuyMOrder(ctx_, row, a, script_models::Booking(), "buy"), script_models::StepOutcome::Dropped);
    // Equality is needed here, where the table of outcomes asks for a rise: the order must not
    // reach the broker at all.
    EXPECT_EQ(placements().size(), before);
    EXPECT_FALSE(r_.exists("DT_u7_NIFTY_Rev1_G2"));
  }
}

// Both time bounds are closed: 00:15:00 is shut and 00:15:01 open, 19:29:59 open and 19:30:00
// shut. The flag counts by its presence, so the values "False" and "" still open the gate while an
// absent key shuts it at 09:20.
TEST_F(Orders, GateBounds) {
  struct Case {
    bool flag;
    const char* value;
    int h, m, s;
    bool open;
  };
  const Case cases[] = {
      {true, "1", 0, 15, 0, false},  {true, "1", 0, 15, 1, true},  {true, "1", 19, 29, 59, true},
      {true, "1", 19, 30, 0, false}, {true, "1", 23, 0, 0, false}, {true, "False", 9, 20, 0, true},
      {true, "", 9, 20, 0, true},    {false, "", 9, 20, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.h) + ":" + std::to_string(c.m) + ":" + std::to_string(c.s) + " flag " +
                 (c.flag ? c.value : "absent"));
    // Without this the key set by an earlier case would still be there in the case that needs it
    // absent.
    r_.del("NSE_Open");
    if (c.flag) r_.set("NSE_Open", c.value);
    clock_.set(core::clock::from_india(2026, 12, 28, c.h, c.m, c.s));
    EXPECT_EQ(rr::opentotrade(r_), c.open);
  }
}

// Entry needs a total strictly inside the band and exit one strictly outside it, so a total
// exactly on a limit does neither. With Profit 500 and Loss 300, 499.5 enters, 500 does nothing
// and 500.5 exits; below zero the same holds for -299, -300 and -301. A limit of 0 switches off
// its own side: a total of 900 with Profit 0 and Loss 300 still enters.
TEST_F(Orders, LimitBand) {
  struct Case {
    double total;
    int profit, loss;
    bool enters, exits;
  };
  const Case cases[] = {
      {0, 500, 300, true, false},     {499.5, 500, 300, true, false}, {500, 500, 300, false, false},
      {500.5, 500, 300, false, true}, {-299, 500, 300, true, false},  {-300, 500, 300, false, false},
      {-301, 500, 300, false, true},  {1e6, 0, 0, true, false},       {-1e6, 0, 0, true, false},
      {900, 0, 300, true, false},     {-900, 500, 0, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("TotalPnL " + core::py::repr_float(c.total) + " Profit " + std::to_string(c.profit) + " Loss " +
                 std::to_string(c.loss));
    core::Document row =
        with(with(with(view_row(), "TotalPnL", c.total), "Profit", int32_t(c.profit)), "Loss", int32_t(c.loss));
    EXPECT_EQ(rr::entry_test(row), c.enters);
    EXPECT_EQ(rr::limit_test(row), c.exits);
  }
  EXPECT_FALSE(rr::entry_test(with(view_row(), "iTR", int32_t{5})));  // iTR equal to TradeCount
  // An iLT of 1 alone is enough to bar an entry.
  EXPECT_FALSE(rr::entry_test(with(view_row(), "iLT", int32_t{1})));
  // A count held as text is an error and is not converted to a number.
  EXPECT_THROW(rr::entry_test(with(view_row(), "TradeCount", "5")), rr::RowError);
}

// The cases build on one another through the key BS_u7: no session, a good one, text that cannot
// be parsed, and a session id that carries an error.
TEST_F(Orders, SessionReader) {
  core::Document row = view_row();
  rr::BrokerSession none = rr::Broradisdata(ctx_, row);
  // The whole output is compared, so the reader may print this one line and nothing more.
  EXPECT_EQ(out_, std::vector<std::string>{"utkey:  BS_u7"});
  EXPECT_EQ(none.SessId, core::Value(""));
  EXPECT_EQ(none.Secret_key, core::Value(""));
  EXPECT_FALSE(none.usable());
  session("u7");
  rr::BrokerSession s = rr::Broradisdata(ctx_, row);
  EXPECT_TRUE(s.usable());
  EXPECT_EQ(s.IPaddress, "127.0.0.1");
  // The closing brace is missing, so parsing fails with the session id already in the text. The
  // error's message must not repeat that id, as messages of this kind end up in logs.
  r_.set("BS_u7", "{'SessId': 'tok-secret', 'BName': 'BAJAJ'");
  try {
    rr::Broradisdata(ctx_, row);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).find("tok-secret"), std::string::npos);
  }
  // All four fields are filled, so it is the error text in SessId that makes the session unusable.
  r_.set("BS_u7", "{'SessId': 'Error: expired', 'BName': 'BAJAJ', 'User_Id': 'x', 'Secret_key': 'y'}");
  EXPECT_FALSE(rr::Broradisdata(ctx_, row).usable());
}

}  // namespace

namespace {

// Loading configures the process log in the working directory, once.
TEST(Load, CreatesTheLogFileInTheWorkingDirectory) {
  golden_test::world();  // the settings store_links reads
  // Declared before the directory change, so it outlives the time spent inside it.
  testing_support::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  rr::load();
  // The second call checks that loading again does no harm.
  rr::load();
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before the temporary directory is removed.
  std::filesystem::current_path(before);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "thread_logs.txt"));
  EXPECT_EQ(rr::module_db().name(), golden_test::kDb);
}

}  // namespace
