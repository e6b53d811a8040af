// The charting service as operators run it: one instance at a time, its two reported threads, a
// clean stop on SIGINT, a failed start, a loop that ends and is restarted by the monitor; the
// service trading one signal for a live and a paper user through entry, target, day exit and the
// day's profit limit, and a refused live entry; and a service killed in the middle of a live
// entry (its answer withheld, or its trade document held after the broker took it) or of a paper
// exit, started again, which does nothing twice and leaves only the order whose answer was lost
// marked unknown.
#include <signal.h>

#include <nlohmann/json.hpp>

#include "BackendExec/graph_lists/views.h"
#include "BackendExec/script_models/testing/documents.h"
#include "core/py/py.h"
#include "peers/broker_api/broker_api.h"
#include "tests/e2e/harness/harness.h"
#include "tests/e2e/harness/live_broker.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;

const core::ObjectId kSignal = script_test::kChartSignal;

class ChartingService : public ::testing::Test {
 protected:
  explicit ChartingService(std::vector<std::string> docstore_args = {"--sync=never", "--enable-test-commands"})
      : stores_(std::move(docstore_args)) {
    broker_.add_instrument(1, "26000", "NIFTY26DECFUT");
    stores_.redis().set("NSE_Open", "True");
  }
  e2e::Stores stores_;
  std::string lock_ = (stores_.dir() / "charting.lock").string();
  std::string at_ = e2e::utc_text(2026, 12, 28, 10, 0);  // a Monday, inside the NFO session
  e2e::LiveBroker live_;
  peers::broker_api::Server& broker_ = live_.server();

  testing_support::Process start(const std::string& log_name = "signal_launcher") {
    auto env = live_.env();
    env["CHARTING_LOCK_FILE"] = lock_;
    return stores_.start("BackendExec/signal_launcher/signal_launcher", at_, env, log_name);
  }
  std::string service_log() { return stores_.log_text("charting_platform.log"); }
  int64_t count(const std::string& c, const Document& f = {}) { return stores_.db().collection(c).count_documents(f); }
  int64_t running_threads() { return count("ThreadReport12", Document{{"Status", "Running"}}); }
  Document thread_report(const std::string& name) {
    auto d = stores_.db().collection("ThreadReport12").find_one(Document{{"ThreadName", name}});
    return d ? *d : Document{};
  }
  core::mongo::Collection claims() { return stores_.db().collection("processed_charting_signals"); }

  // The trades view yields the staged rows of one signal while it is trading.
  void signal_for(const std::vector<std::string>& users, const std::string& day_exit = "15:00:00") {
    auto& db = stores_.db();
    for (auto& [name, pipeline] : {std::pair{"ChartingTargetSLView", graph_lists::target_sl_pipeline()},
                                   std::pair{"ChartingPnlReport", graph_lists::profile_loss_pipeline()}})
      db.run_command(Document{{"create", name}, {"viewOn", "ChartingTradeReport"}, {"pipeline", pipeline}});
    db.collection("ChartingPlatform").insert_one(Document{{"_id", kSignal}, {"Trading", true}});
    for (auto& u : users) {
      Document row = script_test::charting_entry_row(u);
      row.set("DayExittime", Value(day_exit));
      db.collection("e2e_rows").insert_one(row);
    }
    db.run_command(Document{{"create", "ChartingTradesView"},
                            {"viewOn", "e2e_rows"},
                            {"pipeline", core::Array{Value(Document{{"$project", Document{{"_id", int32_t{0}}}}})}}});
    db.collection("LivePrice").insert_one(Document{{"_id", int32_t{26000}}, {"Price", 100.0}});
  }
  void session(const std::string& user) { e2e::LiveBroker::store_session(stores_.redis(), user); }
  std::vector<peers::broker_api::RecordedRequest> placed() { return live_.placed(); }
  void price(double p) {
    stores_.db()
        .collection("LivePrice")
        .update_one(Document{{"_id", int32_t{26000}}}, Document{{"$set", Document{{"Price", p}}}});
  }
  std::vector<Document> trades_of(const std::string& user) {
    return stores_.db().collection("ChartingTradeReport").find(Document{{"Username", user}});
  }
  bool closed(const std::string& user) {
    auto t = trades_of(user);
    return t.size() == 1 && t[0].at("Trade") == Value("Close");
  }
  static size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ChartingService, RunsOneInstanceWithTwoReportedThreadsAndStopsCleanlyOnSigint) {
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 2; })) << stores_.log_text("signal_launcher.out");
  for (const char* name : {"ChartingAdmin", "ThreadMonitor"})
    EXPECT_EQ(count("ThreadReport12", Document{{"ThreadName", name}}), 1) << name;

  auto second = start("second");
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(
      stores_.log_text("second.out").find("Lock file " + lock_ + " exists. Another instance may be running. Exiting."),
      std::string::npos);

  service.signal(SIGINT);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  std::string log = service_log();
  size_t down = log.find("Shutdown signal received. Exiting.");
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_NE(log.find("Script finished, lock file removed.", down == std::string::npos ? 0 : down), std::string::npos);
  EXPECT_NE(log.find("Cleared 0 old thread reports from MongoDB."), std::string::npos);
  EXPECT_NE(log.find("- signal_runner - INFO - [ChartingAdmin] - ChartingAdmin concurrent v3 started"),
            std::string::npos)
      << log;
}

TEST_F(ChartingService, AKilledServiceDoesNotLockOutTheNextStart) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 2; }));
  first.signal(SIGKILL);
  first.wait();
  ASSERT_TRUE(std::filesystem::exists(lock_));
  auto next = start("next");
  ASSERT_TRUE(eventually([&] {
    return service_log().find("Cleared 2 old thread reports from MongoDB.") != std::string::npos;
  })) << stores_.log_text("next.out");
  next.signal(SIGTERM);
  EXPECT_EQ(next.wait(std::chrono::seconds(30)), 0);
}

// The store cannot be reached at start: a CRITICAL line and a failure status, no thread started.
TEST_F(ChartingService, AStartOnAnUnreachableStoreEndsWithAFailureStatus) {
  std::string host = "127.0.0.1:" + std::to_string(broker_.port());
  auto service = stores_.start("BackendExec/signal_launcher/signal_launcher", at_,
                               {{"CHARTING_LOCK_FILE", lock_}, {"MONGO_PORT", "1"}}, "unreachable");
  int status = service.wait(std::chrono::seconds(120));
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  std::string log = service_log();
  EXPECT_NE(log.find("CRITICAL"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(lock_));
}

// One signal for a live and a paper user; the service is killed while the broker holds the live
// entry's answer, and started again: the order is settled from the broker's book, never sent twice.
TEST_F(ChartingService, AServiceKilledInsideALiveEntrySendsNothingTwiceAndSettlesThatOrder) {
  session("asha");
  signal_for({"asha", "ravi"});
  peers::broker_api::FaultSpec f;
  f.fault = peers::broker_api::Fault::LoseAnswer;
  f.count = 1;
  f.stall = std::chrono::seconds(300);
  broker_.inject(peers::broker_api::Endpoint::Place, f);
  {
    auto first = start();
    ASSERT_TRUE(eventually([&] { return placed().size() == 1; })) << service_log();
    first.signal(SIGKILL);
    first.wait();
  }
  auto again = start("again");
  auto claims = stores_.db().collection("processed_charting_signals");
  ASSERT_TRUE(eventually(
      [&] {
        return claims.count_documents(Document{{"username", "asha"}, {"status", "COMPLETED"}}) == 1 &&
               claims.count_documents(Document{{"username", "ravi"}, {"status", "COMPLETED"}}) == 1;
      },
      std::chrono::seconds(60)))
      << service_log();
  // A few more passes over the same rows change nothing.
  int64_t passes = count("ChartingExecutionLog");
  ASSERT_TRUE(eventually([&] { return count("ChartingExecutionLog") >= passes + 4; }, std::chrono::seconds(60)));

  EXPECT_EQ(placed().size(), 1u);
  auto body = nlohmann::json::parse(placed().at(0).body);
  EXPECT_EQ(body["buy_sell"], "BUY");
  EXPECT_EQ(placed().at(0).source_ip, "127.0.0.2");
  EXPECT_EQ(claims.count_documents(Document{{"status", Document{{"$ne", "COMPLETED"}}}}), 0) << service_log();
  EXPECT_EQ(count("ChartingTradeReport", Document{{"Username", "ravi"}}), 1);
  EXPECT_EQ(count("ChartingTradeReport", Document{{"Username", "asha"}}), 1);
  EXPECT_EQ(count("PaperTradeRecord"), 1);
  EXPECT_EQ(count("LiveTradeRecord"), 1);
  std::string log = service_log();
  EXPECT_EQ(occurrences(log, "Order outcome unknown for trade"), 0u) << log;
  for (const char* secret : {"tok-asha", "sk-asha"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(ChartingService, OneSignalReachesAPaperAndALiveUserAndBothCloseAtTheTarget) {
  session("asha");
  signal_for({"asha", "ravi"});
  auto service = start();
  ASSERT_TRUE(eventually([&] { return trades_of("asha").size() == 1 && trades_of("ravi").size() == 1; }))
      << service_log();
  Document live = trades_of("asha")[0], paper = trades_of("ravi")[0];
  EXPECT_EQ(live.at("TradeMode"), Value("LiveTrade"));
  EXPECT_EQ(paper.at("TradeMode"), Value("PaperTrade"));
  ASSERT_EQ(placed().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(placed()[0].body)["buy_sell"], "BUY");
  // The live order carries the trade's _id; the paper entry's record is a paper one.
  auto orders = stores_.db().collection("TradeResponse").find(Document{{"Username", "asha"}});
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].at("Reportid"), Value(live.at("_id").as_object_id().hex()));
  EXPECT_TRUE(eventually([&] { return count("PaperTradeRecord") == 1 && count("LiveTradeRecord") == 1; }));
  EXPECT_EQ(count("PaperTradeRecord", Document{{"Username", "ravi"}}), 1);
  EXPECT_EQ(stores_.db().collection("ChartingPlatform").find_one(Document{{"_id", kSignal}})->at("Trading"),
            Value(false));

  price(111.0);  // above both trades' target of 110
  ASSERT_TRUE(eventually([&] { return closed("asha") && closed("ravi"); })) << service_log();
  ASSERT_TRUE(eventually([&] { return placed().size() == 2; }));
  EXPECT_EQ(nlohmann::json::parse(placed()[1].body)["buy_sell"], "SELL");
  EXPECT_EQ(trades_of("ravi")[0].at("ExitPrice"), Value(111.0));
  EXPECT_TRUE(eventually([&] { return count("PaperTradeRecord") == 2 && count("LiveTradeRecord") == 2; }));
  auto claims = stores_.db().collection("processed_charting_signals");
  EXPECT_TRUE(eventually([&] {
    return claims.count_documents(Document{{"status", "COMPLETED"}}) == 4;
  })) << service_log();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(placed().size(), 2u);
}

TEST_F(ChartingService, ARefusedLiveEntryBooksNothingAndAPaperTradeClosesAtItsDayExitTime) {
  // The day exit time is read against the store's clock as well as the service's. The store's
  // clock holds at 10:00 until the service runs, then runs a second behind the service's: a store
  // clock ahead of the service's (by the time the set-up and the start took) would close the
  // trade before the service's own clock reached the exit time.
  stores_.admin(Document{{"setClock", at_}, {"mode", "fixed"}});
  session("asha");
  signal_for({"asha", "ravi"}, "10:00:05");
  peers::broker_api::FaultSpec f;
  f.fault = peers::broker_api::Fault::Refuse;
  f.count = 2;  // the order and the router's retry
  f.message = "RMS: margin exceeds";
  broker_.inject(peers::broker_api::Endpoint::Place, f);
  const auto spawned = std::chrono::steady_clock::now();
  auto service = start();
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - spawned);
  const auto at_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      core::clock::from_india(2026, 12, 28, 10, 0).time_since_epoch());
  stores_.admin(Document{{"setClock", Value(core::DateTime{(at_ms + ran - std::chrono::seconds(1)).count()})},
                         {"mode", "running"}});
  auto claims = stores_.db().collection("processed_charting_signals");
  ASSERT_TRUE(eventually([&] {
    return claims.count_documents(Document{{"username", "asha"}, {"status", "COMPLETED"}, {"outcome", "refused"}}) == 1;
  })) << service_log();
  ASSERT_TRUE(eventually([&] { return closed("ravi"); }, std::chrono::seconds(40))) << service_log();
  EXPECT_GE(trades_of("ravi")[0].at("ExitTime").as_string(), std::string("2026.12.28 10:00:05"));
  EXPECT_TRUE(trades_of("asha").empty());
  EXPECT_EQ(count("LiveTradeRecord"), 0);
  EXPECT_TRUE(eventually([&] { return count("PaperTradeRecord") == 2; }));
  EXPECT_EQ(placed().size(), 2u);
}

// Fail points on the store, to hold the service at a step.
class ChartingServiceFaults : public ChartingService {
 protected:
  ChartingServiceFaults() : ChartingService({"--sync=never", "--enable-test-commands"}) {}
};

// Killed inside the close of a paper trade at its target, started again: the trade closes once.
TEST_F(ChartingServiceFaults, AServiceKilledInsideAPaperTargetExitClosesTheTradeOnce) {
  signal_for({"ravi"});
  {
    auto first = start();
    ASSERT_TRUE(eventually([&] { return trades_of("ravi").size() == 1 && count("PaperTradeRecord") == 1; }))
        << service_log();
    // No more rows to copy: the passes write nothing until the target is reached.
    stores_.db().collection("e2e_rows").delete_many({});
    // The close's event record stalls, then its connection is closed unanswered.
    stores_.admin(Document{{"configureFailPoint", "failCommand"},
                           {"mode", Document{{"times", int32_t{1}}}},
                           {"data", Document{{"failCommands", core::Array{Value("insert")}},
                                             {"blockConnection", true},
                                             {"blockTimeMS", int32_t{30000}},
                                             {"closeConnection", true}}}});
    price(111.0);
    ASSERT_TRUE(eventually([&] {
      return count("processed_charting_signals", Document{{"action", "CLOSE"}, {"step", "closed"}}) == 1;
    })) << service_log();
    // Held before the event record: the trade is closed, the exit not yet recorded.
    EXPECT_EQ(trades_of("ravi").at(0).at("Trade"), Value("Close"));
    EXPECT_EQ(count("PaperTradeRecord"), 1);
    first.signal(SIGKILL);
    first.wait();
  }
  stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  auto again = start("again");
  auto claims = stores_.db().collection("processed_charting_signals");
  ASSERT_TRUE(eventually(
      [&] {
        return closed("ravi") && claims.count_documents(Document{{"status", "COMPLETED"}}) == 2;
      },
      std::chrono::seconds(60)))
      << service_log();
  EXPECT_TRUE(eventually([&] { return count("PaperTradeRecord") == 2; }));
  EXPECT_EQ(count("PaperTradeRecord"), 2);
  EXPECT_EQ(count("ChartingTradeReport"), 1);
  EXPECT_EQ(claims.count_documents({}), 2);
  EXPECT_EQ(trades_of("ravi")[0].at("ExitPrice"), Value(111.0));
  EXPECT_NE(service_log().find("Taking over claim ravi | " + trades_of("ravi")[0].at("_id").as_object_id().hex() +
                               " | CLOSE from step closed"),
            std::string::npos)
      << service_log();
}

// Killed while the close of a paper trade at its target is held before it is written: started
// again, the service closes the trade from its claim, once.
TEST_F(ChartingServiceFaults, AServiceKilledBeforeAPaperTargetExitIsWrittenClosesTheTradeOnce) {
  signal_for({"ravi"});
  {
    auto first = start();
    ASSERT_TRUE(eventually([&] { return trades_of("ravi").size() == 1 && count("PaperTradeRecord") == 1; }))
        << service_log();
    stores_.admin(Document{{"configureFailPoint", "failCommand"},
                           {"mode", Document{{"times", int32_t{1}}}},
                           {"data", Document{{"failCommands", core::Array{Value("update")}},
                                             {"namespace", "Corvane.ChartingTradeReport"},
                                             {"blockConnection", true},
                                             {"blockTimeMS", int32_t{30000}},
                                             {"closeConnection", true}}}});
    price(111.0);
    ASSERT_TRUE(eventually([&] {
      return claims().count_documents(Document{{"action", "CLOSE"}, {"step", "claimed"}, {"status", "PROCESSING"}}) ==
             1;
    })) << service_log();
    // The claim is taken, the trade still open.
    EXPECT_EQ(trades_of("ravi").at(0).at("Trade"), Value("Open"));
    first.signal(SIGKILL);
    first.wait();
  }
  stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  auto again = start("again");
  ASSERT_TRUE(eventually(
      [&] {
        return closed("ravi") && count("PaperTradeRecord") == 2 &&
               claims().count_documents(Document{{"status", "COMPLETED"}}) == 2;
      },
      std::chrono::seconds(60)))
      << service_log();
  int64_t passes = count("ChartingExecutionLog");
  ASSERT_TRUE(eventually([&] { return count("ChartingExecutionLog") >= passes + 4; }, std::chrono::seconds(60)));
  EXPECT_EQ(count("PaperTradeRecord"), 2);
  EXPECT_EQ(count("ChartingTradeReport"), 1);
  EXPECT_EQ(claims().count_documents({}), 2);
  EXPECT_EQ(trades_of("ravi")[0].at("ExitPrice"), Value(111.0));
  EXPECT_EQ(placed().size(), 0u);
  EXPECT_NE(service_log().find("Taking over claim ravi | " + trades_of("ravi")[0].at("_id").as_object_id().hex() +
                               " | CLOSE from step claimed"),
            std::string::npos)
      << service_log();
}

// The loop's thread ends on a store failure as it starts (the claims' index cannot be made
// sure of); the monitor records the death and starts it again, and the new loop trades.
TEST_F(ChartingServiceFaults, AChartingAdminEndedByAStoreFailureIsRestartedAndItsReportShowsFailedThenRunning) {
  signal_for({"ravi"});
  // The launcher's own two index builds pass; the loop's fail, and so do those of any restart
  // until the fail point changes.
  stores_.admin(Document{{"configureFailPoint", "failCommand"},
                         {"mode", Document{{"skip", int32_t{2}}}},
                         {"data", Document{{"failCommands", core::Array{Value("createIndexes")}},
                                           {"namespace", "Corvane.processed_charting_signals"},
                                           {"closeConnection", true}}}});
  auto service = start();
  ASSERT_TRUE(eventually([&] {
    return running_threads() == 2 && service_log().find("Thread ChartingAdmin failed: ") != std::string::npos;
  })) << service_log();
  // From here the loop starts cleanly; the monitor's next death record passes and its start
  // record is held a while, so that the report can be seen "Failed" before it reads "Running".
  stores_.admin(Document{{"configureFailPoint", "failCommand"},
                         {"mode", Document{{"skip", int32_t{1}}}},
                         {"data", Document{{"failCommands", core::Array{Value("update")}},
                                           {"namespace", "Corvane.ThreadReport12"},
                                           {"blockConnection", true},
                                           {"blockTimeMS", int32_t{4000}}}}});
  ASSERT_TRUE(eventually(
      [&] {
        Document d = thread_report("ChartingAdmin");
        return d.contains("EndTime") && d.at("Status") == Value("Failed");
      },
      std::chrono::seconds(60)))
      << core::to_relaxed_json(thread_report("ChartingAdmin")) << service_log();
  ASSERT_TRUE(eventually([&] { return thread_report("ChartingAdmin").at("Status") == Value("Running"); }))
      << service_log();
  stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  Document admin = thread_report("ChartingAdmin");
  EXPECT_TRUE(admin.at("StartTime").as_datetime() >= admin.at("EndTime").as_datetime());
  Document monitor = thread_report("ThreadMonitor");
  EXPECT_EQ(monitor.at("Status"), Value("Running"));
  EXPECT_FALSE(monitor.contains("EndTime"));
  std::string log = service_log();
  size_t died = log.find("Thread 'ChartingAdmin' has terminated unexpectedly. Restarting...");
  ASSERT_NE(died, std::string::npos) << log;
  EXPECT_NE(log.find("Started thread 'ChartingAdmin'.", died), std::string::npos) << log;
  // The restarted loop trades.
  ASSERT_TRUE(eventually([&] { return trades_of("ravi").size() == 1 && count("PaperTradeRecord") == 1; }))
      << service_log();
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// Killed after the broker took a live entry, while its trade document's insert is held: started
// again, the service books that order without sending another.
TEST_F(ChartingServiceFaults, AServiceKilledBeforeBookingAnAcceptedLiveEntryBooksItOnceWithoutASecondOrder) {
  session("asha");
  signal_for({"asha"});
  stores_.admin(Document{{"configureFailPoint", "failCommand"},
                         {"mode", Document{{"times", int32_t{1}}}},
                         {"data", Document{{"failCommands", core::Array{Value("insert")}},
                                           {"namespace", "Corvane.ChartingTradeReport"},
                                           {"blockConnection", true},
                                           {"blockTimeMS", int32_t{30000}},
                                           {"closeConnection", true}}}});
  {
    auto first = start();
    ASSERT_TRUE(eventually([&] {
      return placed().size() == 1 &&
             claims().count_documents(Document{{"username", "asha"}, {"action", "ENTRY"}, {"step", "ordering"}}) == 1 &&
             count("TradeResponse", Document{{"Username", "asha"}, {"Order", "Open"}}) == 1;
    })) << service_log();
    // Held at the trade document: the broker has the order, the book has nothing yet.
    EXPECT_EQ(count("TradeResponse", Document{{"Username", "asha"}}), 1);
    EXPECT_TRUE(trades_of("asha").empty());
    first.signal(SIGKILL);
    first.wait();
  }
  stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}});
  auto again = start("again");
  ASSERT_TRUE(eventually(
      [&] {
        return claims().count_documents(
                   Document{{"username", "asha"}, {"status", "COMPLETED"}, {"outcome", "entered"}}) == 1 &&
               count("LiveTradeRecord") == 1;
      },
      std::chrono::seconds(60)))
      << service_log();
  int64_t passes = count("ChartingExecutionLog");
  ASSERT_TRUE(eventually([&] { return count("ChartingExecutionLog") >= passes + 4; }, std::chrono::seconds(60)));

  EXPECT_EQ(placed().size(), 1u);
  ASSERT_EQ(trades_of("asha").size(), 1u);
  Document trade = trades_of("asha")[0];
  EXPECT_EQ(trade.at("TradeMode"), Value("LiveTrade"));
  EXPECT_EQ(trade.at("Trade"), Value("Open"));
  auto orders = stores_.db().collection("TradeResponse").find(Document{{"Username", "asha"}});
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].at("Reportid"), Value(trade.at("_id").as_object_id().hex()));
  EXPECT_EQ(count("LiveTradeRecord"), 1);
  EXPECT_EQ(count("PaperTradeRecord"), 0);
  EXPECT_EQ(claims().count_documents({}), 1);
  EXPECT_EQ(claims().count_documents(Document{{"status", "COMPLETED"}}), 1);
  std::string log = service_log();
  EXPECT_EQ(log.find("Order outcome unknown for trade"), std::string::npos) << log;
  EXPECT_NE(log.find("Taking over claim asha | " + kSignal.hex() + " | ENTRY from step ordering"), std::string::npos)
      << log;

  // The booked trade is whole: it closes at its target with one exit order.
  price(111.0);
  ASSERT_TRUE(eventually([&] { return closed("asha") && count("LiveTradeRecord") == 2; })) << service_log();
  ASSERT_TRUE(eventually([&] { return placed().size() == 2; }));
  EXPECT_EQ(nlohmann::json::parse(placed()[1].body)["buy_sell"], "SELL");
  EXPECT_TRUE(eventually([&] { return claims().count_documents(Document{{"status", "COMPLETED"}}) == 2; }));
  again.signal(SIGINT);
  EXPECT_EQ(again.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(placed().size(), 2u);
}

// The day's profit reaches each user's limit for the segment before any level: both trades close
// at the live price, the live one with one exit order.
TEST_F(ChartingServiceFaults, ALiveAndAPaperTradeCloseOnceWhenTheDaysProfitReachesTheLimit) {
  // The views date the trades by the store's clock: the day the service trades.
  stores_.admin(Document{{"setClock", at_}, {"mode", "running"}});
  session("asha");
  signal_for({"asha", "ravi"});
  for (const char* user : {"asha", "ravi"})
    stores_.db()
        .collection("ChartingPlatformStatus")
        .insert_one(Document{{"Username", user},
                             {"Segment", "NSE_Future"},
                             {"MaxProfit", int32_t{200}},
                             {"MaxLoss", int32_t{0}},
                             {"Status", "Off"}});
  auto service = start();
  ASSERT_TRUE(eventually([&] { return trades_of("asha").size() == 1 && trades_of("ravi").size() == 1; }))
      << service_log();
  ASSERT_TRUE(eventually([&] { return count("LiveTradeRecord") == 1 && count("PaperTradeRecord") == 1; }));
  // 50 x 5 = 250 on each trade, past the limit of 200; the target 110 and stop 95 are not reached.
  price(105.0);
  ASSERT_TRUE(eventually([&] { return closed("asha") && closed("ravi"); })) << service_log();
  for (const char* user : {"asha", "ravi"}) {
    Document t = trades_of(user)[0];
    EXPECT_EQ(t.at("ExitPrice"), Value(105.0)) << user;
    EXPECT_EQ(t.at("PnL").number(), 250.0) << user;
  }
  ASSERT_TRUE(eventually([&] { return placed().size() == 2; }));
  EXPECT_EQ(nlohmann::json::parse(placed()[1].body)["buy_sell"], "SELL");
  ASSERT_TRUE(eventually([&] { return count("LiveTradeRecord") == 2 && count("PaperTradeRecord") == 2; }));
  EXPECT_TRUE(eventually([&] {
    return claims().count_documents(
               Document{{"action", "CLOSE"}, {"intent.path", "PNL_LIMIT"}, {"status", "COMPLETED"}}) == 2;
  })) << service_log();
  // The report still reads past the limit; with nothing open, later passes do nothing.
  int64_t passes = count("ChartingExecutionLog");
  ASSERT_TRUE(eventually([&] { return count("ChartingExecutionLog") >= passes + 4; }, std::chrono::seconds(60)));
  service.signal(SIGINT);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(placed().size(), 2u);
  EXPECT_EQ(count("LiveTradeRecord"), 2);
  EXPECT_EQ(count("PaperTradeRecord"), 2);
  EXPECT_EQ(claims().count_documents({}), 4);
}

}  // namespace
