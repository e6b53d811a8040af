// The option service as operators run it: one instance at a time, seven supervised threads with
// their reports, a clean stop on SIGTERM and SIGINT, a killed service that does not lock out the
// next start; the scripts sorted into their workers at start-up and through the six intake keys,
// the control keys on running scripts and on a position held when the service starts, an
// intraday position exited after its exit time, a worker restarted with its scripts after a
// store failure, and a failed load that ends non-zero. No script here can open a position: the
// underlying has no live price, or the entry window is over.
#include "tests/e2e/option_service/fixture.h"

namespace {

using core::Document;
using core::Value;
using e2e::eventually;
using option_test::with;
using namespace option_e2e;

TEST_F(OptionService, RunsOneInstanceWithSevenReportedThreadsAndStopsCleanlyOnSigterm) {
  for (const auto& s : one_of_each()) scripts().insert_one(script(s));
  const std::string bad = "65a0c0ffee00000000000109";
  scripts().insert_one(with(option_test::option_doc(bad), "Lot Size", "two"));
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 7; })) << service_log() << output();
  for (const char* name : kThreads) EXPECT_EQ(reports().count_documents(Document{{"ThreadName", name}}), 1) << name;

  auto second = start("second");
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_NE(output("second").find("Lock file " + lock_ + " exists. Another instance may be running. Exiting."),
            std::string::npos)
      << output("second");

  expect_logged("All option threads started. Application is running. Press Ctrl+C to exit.");
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  const std::string log = service_log();
  // The start-up lines in their order, the bad script skipped by its _id and the rest grouped.
  std::vector<std::string> lines = {"Fetching option strategy configurations from MongoDB...",
                                    "Skipping option script " + bad + ": ",
                                    "Successfully categorized option strategies.",
                                    "Option scripts per group: Straddle/Strangle 1, Butterfly/Condor 1, "
                                    "CoverdRatioSpread 1, Collar/Ladder 1, Shifting 1, FourLegStretegy 1",
                                    "Cleared 0 old thread reports from MongoDB."};
  for (const char* name : kThreads) lines.push_back(std::string("Started thread '") + name + "'.");
  lines.push_back("All option threads started. Application is running. Press Ctrl+C to exit.");
  lines.push_back("Shutdown signal received. Exiting.");
  lines.push_back("Script finished, lock file removed.");
  size_t at = 0;
  for (const auto& line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << log;
    at = found + line.size();
  }
  EXPECT_NE(output().find(" - __main__ - INFO - [MainThread] - Started thread 'Shifting'."), std::string::npos);
}

TEST_F(OptionService, AKilledServiceDoesNotLockOutTheNextStartWhichStopsOnSigint) {
  auto first = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 7; })) << service_log();
  EXPECT_TRUE(logged("No active option scripts found in the database."));
  first.signal(SIGKILL);
  first.wait();
  ASSERT_TRUE(std::filesystem::exists(lock_));
  auto next = start("next");
  expect_logged("Cleared 7 old thread reports from MongoDB.");
  expect_logged("All option threads started.");
  next.signal(SIGINT);
  EXPECT_EQ(next.wait(std::chrono::seconds(30)), 0);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_TRUE(logged("Shutdown signal received. Exiting.")) << service_log();
  EXPECT_TRUE(logged("Script finished, lock file removed."));
}

// Scripts added while the service runs reach the worker of their intake key; the control keys
// then act on each running script.
TEST_F(OptionService, NewScriptsJoinTheWorkerOfTheirIntakeKeyAndControlKeysActOnThem) {
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 7; })) << service_log();
  auto& r = stores_.redis();
  for (const auto& s : one_of_each()) {
    scripts().insert_one(script(s));
    r.set(s.intake + "asha_" + s.stg, "{'_id': '" + s.id + "', 'Username': 'asha'}");
  }
  for (const auto& s : one_of_each()) {
    SCOPED_TRACE(s.group);
    // The engine's records, on the worker's thread, go to the service's log under the engine's name.
    expect_logged(" - option_engine - INFO - [" + s.group + "] - Option script " + s.id + " taken in from " + s.intake +
                  "asha_" + s.stg);
    EXPECT_FALSE(r.exists(s.intake + "asha_" + s.stg));
  }
  EXPECT_NE(output().find("Processing document with ID: " + one_of_each()[0].id), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stores_.dir() / "logs" / "option_engine.log"));

  // Discontinue and continue, on every worker's script: consumed, with Trading in the document.
  for (const auto& s : one_of_each()) {
    SCOPED_TRACE(s.group);
    control("DT_" + key(s), "{'Trading': False}");
    EXPECT_TRUE(eventually([&] { return stored(s.id).at("Trading") == Value(false); }));
  }
  for (const auto& s : one_of_each()) {
    SCOPED_TRACE(s.group);
    control("CT_" + key(s), "{'Trading': True}");
    EXPECT_TRUE(eventually([&] { return stored(s.id).at("Trading") == Value(true); }));
  }
  // New settings on the collar script; a value that cannot be applied is dropped, nothing changed.
  const Script& collar = one_of_each()[3];
  control("US_" + key(collar), "{'Target value': 55, 'Exit Time': '15:00:00'}");
  EXPECT_TRUE(eventually([&] { return stored(collar.id).at("Target value") == Value(55.0); }));
  EXPECT_EQ(stored(collar.id).at("Exit Time"), Value("15:00:00"));
  control("US_" + key(collar), "{'Exit Time': 'late'}");
  expect_logged("Control key US_" + key(collar) + " dropped, nothing changed");
  EXPECT_EQ(stored(collar.id).at("Exit Time"), Value("15:00:00"));
  // Square-off of the four-leg script: retired in its document, no longer served.
  const Script& four = one_of_each()[5];
  control("SO_" + key(four), "{'Trading': False}");
  EXPECT_TRUE(eventually([&] { return stored(four.id).at("DeleteSignal") == Value(true); }));
  r.set("DT_" + key(four), "{'Trading': False}");
  std::this_thread::sleep_for(std::chrono::seconds(1));  // many passes: nobody serves the script now
  EXPECT_TRUE(r.exists("DT_" + key(four)));
  EXPECT_EQ(stored(four.id).at("Trading"), Value(true));

  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// The service started on a held position takes its legs up from the store: the discontinue key
// closes each leg at its live premium, and the square-off then retires the script and its rows.
TEST_F(OptionService, AServiceStartedOnAHeldPositionClosesItsLegsOnDiscontinueAndRetiresThemOnSquareOff) {
  const Script& straddle = one_of_each()[0];
  scripts().insert_one(script(straddle));
  auto legs = stores_.db().collection("ShortStraddle_LWTradeReport");
  const std::map<std::string, double> premium = {{"40010", 61.5}, {"40011", 48.25}};
  for (auto [token, type] : {std::pair{"40010", "CE"}, std::pair{"40011", "PE"}}) {
    legs.insert_one(leg(straddle, token, type, std::string("NIFTY24000") + type));
    stores_.db().collection("LivePrice").insert_one(Document{{"_id", std::stoi(token)}, {"Price", premium.at(token)}});
  }
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 7; })) << service_log();
  control("DT_" + key(straddle), "{'Trading': False}");
  EXPECT_EQ(legs.count_documents(Document{{"Trade", "Close"}}), 2) << output();
  // A paper leg closes at its contract's live premium.
  for (const auto& leg : legs.find({}))
    EXPECT_EQ(leg.at("ExitPrice"), Value(premium.at(leg.at("Token").as_string()))) << core::to_relaxed_json(leg);
  EXPECT_EQ(stored(straddle.id).at("Trading"), Value(false));
  control("SO_" + key(straddle), "{'Trading': False}");
  EXPECT_EQ(stored(straddle.id).at("DeleteSignal"), Value(true));
  EXPECT_EQ(legs.count_documents(Document{{"DeleteSignal", false}}), 0);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// Past its exit time an intraday position is closed whole, each leg at its live premium, and no
// new one opens (the entry window is over).
TEST_F(OptionService, AnIntradayPositionIsExitedAfterItsExitTime) {
  at_ = e2e::utc_text(2026, 12, 28, 15, 15);  // the script's "Exit Time" is 15:10:00
  const Script& straddle = one_of_each()[0];
  scripts().insert_one(with(script(straddle), "Expirydate", "2027-01-07"));
  auto legs = stores_.db().collection("ShortStraddle_LWTradeReport");
  auto prices = stores_.db().collection("LivePrice");
  prices.insert_one(Document{{"_id", int32_t{26000}}, {"Price", 24010.0}});
  std::map<std::string, double> premium;  // by token
  for (auto [type, price] : {std::pair{"CE", 70.0}, std::pair{"PE", 65.0}}) {
    auto contract = stores_.db()
                        .collection("Raroduviru_NFO")
                        .find_one(Document{{"Symbol", "NIFTY"},
                                           {"Expiry Date", "2027-01-07"},
                                           {"Option Type", type},
                                           {"Strike Price", "24000.0"}});
    ASSERT_TRUE(contract) << type;
    const std::string token = contract->at("Token").as_string();
    premium[token] = price;
    prices.insert_one(Document{{"_id", std::stoi(token)}, {"Price", price}});
    legs.insert_one(leg(straddle, token, type, contract->at("Trading Symbol").as_string()));
  }
  auto service = start();
  EXPECT_TRUE(eventually([&] {
    return legs.count_documents(Document{{"Trade", "Close"}}) == 2;
  })) << service_log()
      << output();
  for (const auto& leg : legs.find({}))
    EXPECT_EQ(leg.at("ExitPrice"), Value(premium.at(leg.at("Token").as_string()))) << core::to_relaxed_json(leg);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // many passes: flat now, and nothing opens
  EXPECT_EQ(legs.count_documents({}), 2);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

class OptionServiceFaults : public OptionService {
 protected:
  OptionServiceFaults() : OptionService({"--sync=never", "--enable-test-commands"}) {}
  void fail_finds(Document how) {
    stores_.admin(Document{{"configureFailPoint", "failCommand"},
                           {"mode", "alwaysOn"},
                           {"data", with(std::move(how), "failCommands", core::Array{"find"})}});
  }
  void heal() { stores_.admin(Document{{"configureFailPoint", "failCommand"}, {"mode", "off"}}); }
};

// A store that drops the connection under the one worker holding a script: its thread ends, the
// monitor records the death and starts it again on the same list, which still holds the script.
TEST_F(OptionServiceFaults, AWorkerEndedByAStoreFailureIsRestartedWithItsScripts) {
  const Script& shifting = one_of_each()[4];
  scripts().insert_one(script(shifting));
  auto service = start();
  ASSERT_TRUE(eventually([&] { return running_threads() == 7; })) << service_log();
  expect_logged("All option threads started.");
  // While the fail point is on, the test reads nothing from the store but the service's log.
  fail_finds(Document{{"closeConnection", true}});
  expect_logged("Thread 'Shifting' has terminated unexpectedly. Restarting...", kLong);
  heal();
  // The monitor logs the restart before it writes the death and then the new start: wait for the
  // report of the restart itself.
  ASSERT_TRUE(eventually(
      [&] {
        Document d = thread_report("Shifting");
        return d.contains("EndTime") && d.at("Status") == Value("Running");
      },
      kLong))
      << core::to_relaxed_json(thread_report("Shifting"));
  Document report = thread_report("Shifting");
  EXPECT_TRUE(report.at("StartTime").as_datetime() >= report.at("EndTime").as_datetime());
  EXPECT_EQ(running_threads(), 7);
  for (const char* name : kThreads)
    if (std::string(name) != "Shifting") {
      EXPECT_FALSE(thread_report(name).contains("EndTime")) << name;
    }
  // The restarted worker still serves the script it was started with.
  control("DT_" + key(shifting), "{'Trading': False}");
  EXPECT_TRUE(eventually([&] { return stored(shifting.id).at("Trading") == Value(false); }));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

// The scripts cannot be read: no thread starts, the reports of the last run stay, and the exit
// status tells a supervisor that the service did not start.
TEST_F(OptionServiceFaults, AFailedLoadEndsNonZeroAndLeavesTheReportsAlone) {
  scripts().insert_one(script(one_of_each()[0]));
  reports().insert_one(Document{{"ThreadName", "Shifting"}, {"Status", "Running"}});
  fail_finds(Document{{"errorCode", int32_t{2}}});
  auto service = start();
  const int status = service.wait(std::chrono::seconds(60));
  heal();
  EXPECT_EQ(status, 2) << service_log();
  const std::string log = service_log();
  for (const char* line :
       {"Failed to fetch configurations from MongoDB: ", "Could not load any option strategies. Shutting down.",
        "Script finished, lock file removed."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(log.find("Started thread"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_EQ(reports().count_documents({}), 1);
}

}  // namespace
