#pragma once
// The option service under test: docstore, redis-server and the contract masters as the job loads
// them, the service under faketime on a Monday at 10:00 India time, and one script of each group.
#include <signal.h>

#include "BackendExec/option_engine/engine_test.h"
#include "core/csv/csv.h"
#include "core/py/py.h"
#include "peers/noren_ws/contracts.h"
#include "tests/e2e/harness/harness.h"

namespace option_e2e {

using core::Document;
using core::Value;
using e2e::eventually;
using option_test::with;

inline constexpr auto kLong = std::chrono::seconds(40);  // past one monitor period of 10 s

inline const char* const kThreads[] = {"Straddle/Strangle", "Butterfly/Condor", "CoverdRatioSpread", "Collar/Ladder",
                                       "Shifting",          "FourLegStretegy",  "ThreadMonitor"};

// One script of each group: its id, strategy, worker and intake key prefix.
struct Script {
  std::string id, stg, group, intake;
};
inline const std::vector<Script>& one_of_each() {
  static const std::vector<Script> s = {
      {"65a0c0ffee00000000000101", "ShortStraddle", "Straddle/Strangle", "ASOSS_"},
      {"65a0c0ffee00000000000102", "IronCondor", "Butterfly/Condor", "ASOBC_"},
      {"65a0c0ffee00000000000103", "BullCallSpread", "CoverdRatioSpread", "ASOSRC_"},
      {"65a0c0ffee00000000000104", "LongCollar", "Collar/Ladder", "ASOCL_"},
      {"65a0c0ffee00000000000105", "ShortShifting", "Shifting", "ASOS_"},
      {"65a0c0ffee00000000000106", "ShortFourLegStretegy", "FourLegStretegy", "ASOF_"},
  };
  return s;
}

class OptionService : public ::testing::Test {
 protected:
  explicit OptionService(std::vector<std::string> docstore_args = {"--sync=never"})
      : stores_(std::move(docstore_args)) {
    // The contract masters as the job loads them from the broker's files.
    for (const char* exchange : {"NFO", "BFO"}) {
      auto csv = core::csv::parse_file(peers::noren_ws::contract_master_csv(exchange), std::string(exchange) + ".csv");
      stores_.db().collection(std::string("Raroduviru_") + exchange).insert_many(core::csv::row_documents(csv));
    }
    stores_.db().collection("UserProfile").insert_one(Document{{"Username", "asha"}, {"PlanExpiry", "2027-03-31"}});
    stores_.redis().set("NSE_Open", "True");
  }

  e2e::Stores stores_;
  std::string lock_ = (stores_.dir() / "option.lock").string();
  std::string at_ = e2e::utc_text(2026, 12, 28, 10, 0);  // a Monday, inside the NSE session

  testing_support::Process start(const std::string& log_name = "option_launcher") {
    return stores_.start("BackendExec/option_launcher/option_launcher", at_, {{"OPTION_LOCK_FILE", lock_}}, log_name);
  }
  core::mongo::Collection scripts() { return stores_.db().collection("OptionScriptDetail"); }
  core::mongo::Collection reports() { return stores_.db().collection("ThreadReportOption"); }
  int64_t running_threads() { return reports().count_documents(Document{{"Status", "Running"}}); }
  std::string service_log() { return stores_.log_text("trade_execution_OU.log"); }
  std::string output(const std::string& name = "option_launcher") { return stores_.log_text(name + ".out"); }
  bool logged(const std::string& text) { return service_log().find(text) != std::string::npos; }
  // Waits for the text in the service's log; the failure message shows the log.
  void expect_logged(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    EXPECT_TRUE(eventually([&] { return logged(text); }, timeout)) << text << "\n" << service_log();
  }

  static Document script(const Script& s) { return with(option_test::option_doc(s.id), "STG", s.stg); }
  // "<Username>_<MainSymbol>_<Targettype>_<STG>_<GroupN>_<Expirytype>"
  static std::string key(const Script& s) { return "asha_NIFTY_Leg vice_" + s.stg + "_1_Weekly"; }
  // An open paper leg of the script at the 24000 strike, sold at 100.
  static Document leg(const Script& s, const std::string& token, const std::string& type, const std::string& symbol) {
    return Document{{"Username", "asha"},
                    {"Targettype", "Leg vice"},
                    {"STG", s.stg},
                    {"MainSymbol", "NIFTY"},
                    {"GroupN", int32_t{1}},
                    {"DeleteSignal", false},
                    {"Dataid", s.id},
                    {"ETime", "2026.12.28 09:30:00"},
                    {"Trade", "Open"},
                    {"Token", token},
                    {"EPrice", 100.0},
                    {"ExitPrice", 0.0},
                    {"TradeType", "SELL"},
                    {"LotSize", int32_t{150}},
                    {"Hashing", "First"},
                    {"Option Type", type},
                    {"Symbol", symbol},
                    {"Strike price", "24000"},
                    {"TradeExecution", "Paper Trade"}};
  }
  Document stored(const std::string& id) {
    return *scripts().find_one(Document{{"_id", core::ObjectId::from_hex(id)}});
  }
  Document thread_report(const std::string& name) { return *reports().find_one(Document{{"ThreadName", name}}); }
  // Sets a control key and waits until the service has consumed it.
  void control(const std::string& key, const std::string& value) {
    stores_.redis().set(key, value);
    EXPECT_TRUE(eventually([&] { return !stores_.redis().exists(key); })) << key << "\n" << service_log();
  }
};

}  // namespace option_e2e
