#pragma once
// The Golden service: runs the Golden executor GoldenAdmin as its single worker thread
// "GoldenAdmin", records every start of that thread in RizuzoVuziThreadReport, and runs the
// thread "monitor_thread", which replaces an ended executor within one monitor period (10 s).
// There is no lock file. A monitor pass that fails is logged and the next pass runs.
//
// Thread report records, one per start: Thread ("<Thread(GoldenAdmin, started <tid>)>"),
// Username "AllUser", ScalpType "GoldenAdmin" (start) or "Golden Admin" (restart), Targettype
// "all", Symbol "AllData", "Threading Status" true (false once the monitor finds the thread
// ended), ThreadName, Time (India, "%d/%m/%Y %H:%M:%S", read before the thread is created),
// ProjectName "RizuzoVuzi".
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/nse_calendar/nse_calendar.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/proc/proc.h"
#include "core/value/value.h"

namespace reversal_launcher {

inline constexpr const char* kReport = "RizuzoVuziThreadReport";
inline constexpr const char* kExecutorThread = "GoldenAdmin";
inline constexpr const char* kMonitorThread = "monitor_thread";

// The thread-report record of one start.
core::Document start_record(const std::string& thread_text, const std::string& scalp_type, const std::string& time);

struct Options {
  std::chrono::milliseconds monitor_period{10000};
  std::function<void(const std::string&)> print;  // one line on standard output
};

// The supervised executor. The body is what the "GoldenAdmin" thread runs (GoldenAdmin with the
// service's handles); it ends only by failing.
class Service {
 public:
  Service(core::mongo::Database db, std::function<void()> executor, Options opts);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Clears the thread report (the count printed), starts the executor with its start record and
  // then the monitor thread. Errors before the executor runs are thrown.
  void start();
  // Executor restarts made by the monitor so far.
  int restarts() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread monitor_;  // "monitor_thread"; ended and joined by the destructor
};

// The market-open flag keeper (thread "ReadData"), which the service holds but never starts: the
// market-day job keeps NSE_Open. One pass: on the first pass of a day strictly between 08:59:55
// and 23:30:00 (India) the calendar is asked for today and NSE_Open set to "True" on a trading
// day; after 23:30:00 every pass sets it to "False" and deletes it, printing the deletion.
class FlagKeeper {
 public:
  FlagKeeper(core::redis::Pool& r, const nse_calendar::Calendar& calendar,
             std::function<void(const std::string&)> print)
      : r_(r), calendar_(calendar), print_(std::move(print)) {}
  void pass();
  const std::string& adate() const { return adate_; }  // the day last asked, "%Y-%m-%d"

 private:
  core::redis::Pool& r_;
  const nse_calendar::Calendar& calendar_;
  std::function<void(const std::string&)> print_;
  std::string adate_;
};
// Passes 5 s apart until shutdown is requested.
void readdatachange(FlagKeeper& keeper);

}  // namespace reversal_launcher
