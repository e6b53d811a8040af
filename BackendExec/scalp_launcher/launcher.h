#pragma once
// The scalping service: loads the active scalping scripts, groups them by target selection, runs
// one worker thread per group under a monitor that restarts dead workers, and idles until
// SIGINT or SIGTERM.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "BackendExec/scalp_engine/scalp_engine.h"

namespace scalp_launcher {

// The five groups in start order: group (= thread) name and the text looked for in TargetSelection.
struct Group {
  const char* name;
  const char* selection;
  void (*loop)(scalp_engine::Db, scalp_engine::Db, scalp_engine::Redis&, std::shared_ptr<scalp_engine::RecordList>);
};
const std::vector<Group>& groups();

using StrategyMap = std::map<std::string, std::shared_ptr<scalp_engine::RecordList>>;

// Every NewScalpingScriptDetail document with DeleteSignal false becomes a record (its _id as
// text) in the first group whose text its TargetSelection contains. A document that cannot
// become a record is logged and skipped; the others load. A failed read gives an empty map.
StrategyMap get_strategy_configs(const scalp_engine::Db& db, spdlog::logger& log);

struct Options {
  std::string lock_file = "/tmp/trade_execution.lock";
  std::string report_collection = "ThreadReport";
  std::chrono::milliseconds monitor_period{10000};
};

// The whole service after the log is set up; returns the process's exit status: 0 after a
// shutdown signal, 1 when another instance holds the lock, 2 when start-up failed (the lock file
// unusable, an error while the threads started).
int run(const scalp_engine::Db& db, const scalp_engine::Db& dblp, scalp_engine::Redis& r, spdlog::logger& log,
        const Options& opts);

}  // namespace scalp_launcher
