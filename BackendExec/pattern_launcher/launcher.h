#pragma once
// The pattern service: loads the active pattern scripts once, runs the candlestick and the
// chart-pattern worker threads ("CandlestickPattern", "ChartingPattern") under the monitor
// ("ThreadMonitor") that restarts a dead worker on its own list, and idles until SIGINT or SIGTERM.
// One instance per host, through its lock file.
#include <spdlog/logger.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "BackendExec/pattern_engine/pattern_engine.h"

namespace pattern_launcher {

using pattern_engine::Db;
using pattern_engine::RecordList;
using pattern_engine::Redis;

// Family name -> its records: "CandlestickPattern" and "ChartingPattern", both present after a
// load (lists possibly empty); an empty map means the scripts could not be read.
using PatternMap = std::map<std::string, std::shared_ptr<RecordList>>;

// Every PatternScriptDetail document with DeleteSignal false becomes a record, each from its own
// document (its _id as text): into the candlestick list when its TradePattern names
// "CandlestickPattern", else the chart list when it names "ChartingPattern". A record naming both
// goes to the candlestick list only, with a warning (one record is never run by two threads); one
// naming neither, or a document that cannot become a record, is logged and skipped.
PatternMap get_pattern_configs(const Db& db, spdlog::logger& log);

struct Options {
  std::string lock_file = "/tmp/trade_execution_PU.lock";
  std::string report_collection = "ThreadReportPattern";
  std::chrono::milliseconds monitor_period{10000};
};

// The whole service after the log is set up, in the launchers' frame (core/proc/service.h): loads
// the scripts, clears the thread report, starts both workers (also on empty lists) and the monitor,
// and waits for the shutdown signal. Returns the process's exit status: 1 when another instance
// holds the lock, 2 when start-up failed (the scripts could not be read, the lock file unusable,
// an error escaped), 0 after a shutdown signal.
int run(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts);

}  // namespace pattern_launcher
