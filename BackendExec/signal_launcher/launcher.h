#pragma once
// The charting service: one instance per host through its lock file, the executor's loop
// ChartingAdmin on its own thread under the monitor that restarts it, idle until SIGINT or SIGTERM.
#include <spdlog/logger.h>

#include <chrono>
#include <string>

#include "BackendExec/signal_runner/signal_runner.h"

namespace signal_launcher {

struct Options {
  std::string lock_file = "/tmp/charting_platform.lock";
  std::string report_collection = "ThreadReport12";
  std::chrono::milliseconds monitor_period{10000};
};

// The whole service after the log is set up; returns the process's exit status: 1 when another
// instance holds the lock, 2 when start-up failed (the store unreachable or not ready, the lock
// file unusable), 0 after a shutdown signal.
int run(const signal_runner::Db& db, signal_runner::Redis& r, spdlog::logger& log, const Options& opts);

}  // namespace signal_launcher
