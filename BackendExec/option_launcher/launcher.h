#pragma once
// The option service: loads the live option scripts once, sorts them into the six strategy
// groups by the words of their strategy name, runs the option engine's six worker loops, one per
// group, under the monitor that restarts a worker that ended, and idles until SIGINT or SIGTERM.
#include <spdlog/logger.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BackendExec/option_engine/option_engine.h"

namespace option_launcher {

// The six groups in start order: group (= thread) name, the words of which STG must contain one
// (case-sensitive), and the worker loop that serves the group.
struct Group {
  const char* name;
  std::vector<std::string> words;
  void (*loop)(option_engine::Db, option_engine::Db, option_engine::Redis&, std::shared_ptr<option_engine::RecordList>);
};
const std::vector<Group>& groups();

// The group a strategy name belongs to: the first group of the table whose words it contains;
// null when it contains none.
const Group* group_of(const std::string& stg);

using StrategyMap = std::map<std::string, std::shared_ptr<option_engine::RecordList>>;

// Every OptionScriptDetail document with DeleteSignal false becomes a record (its _id as text)
// in the list of the group of its STG; the lists keep the documents' order. A document that
// cannot become a record, or whose STG is not text, is logged by _id and skipped; a record whose
// STG names no group is logged and not run. The six groups (lists maybe empty) after a load; an
// empty map when the read failed or the store went away during the load.
StrategyMap get_option_configs(const option_engine::Db& db, spdlog::logger& log);

struct Options {
  std::string lock_file = "/tmp/trade_execution_OU.lock";
  std::string report_collection = "ThreadReportOption";
  std::chrono::milliseconds monitor_period{10000};
};

// The whole service after the log is set up; returns the process's exit status: 0 after a
// shutdown signal, 1 when another instance holds the lock, 2 when the load failed or start-up
// did (the lock file unusable, an error while the threads started).
int run(const option_engine::Db& db, const option_engine::Db& dblp, option_engine::Redis& r, spdlog::logger& log,
        const Options& opts);

}  // namespace option_launcher
