/*
 * Turns the active scripts into one shared list per group and keeps a worker thread running on
 * each list. The table in groups() drives both halves: its names are the keys of the strategy map
 * and the thread names, so loading and starting must use the same table. run() only fills in the
 * prepare and start steps and leaves their sequence to run_service.
 */
#include "BackendExec/scalp_launcher/launcher.h"

#include "BackendExec/script_models/active_scripts.h"
#include "core/proc/service.h"

namespace scalp_launcher {

using namespace scalp_engine;

// Row order is also precedence: a text such as "Single Fixed Target" holds two selections and goes
// to Single, the earlier row.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"Single", "Single", &SinglePrice},
      {"FixedTarget", "Fixed Target", &FixTargetPrice},
      {"AvreageTarget", "Average Target", &AvgTargetPrice},
      {"EntryWiseTarget", "Entry Wise Target", &EntrywisetargetPrice},
      {"EntryWiseSL", "Entry Wise SL", &EntrywiseslPrice},
  };
  return g;
}

StrategyMap get_strategy_configs(const Db& db, spdlog::logger& log) {
  StrategyMap map;
  // Every group gets its list before the read, so the push_back below never meets a null pointer.
  for (auto& g : groups()) map[g.name] = std::make_shared<RecordList>();
  auto read = script_models::read_active_scripts(
      db, log,
      {"NewScalpingScriptDetail", "scalping", "Fetching strategy configurations from MongoDB...",
       "Successfully categorized strategy configurations."},
      [&](const core::Document& sdata, const std::string&) {
        auto rec = std::make_shared<Newscalpclass>(sdata, db);
        // The throw lands in read_active_scripts, which logs this document and goes on.
        if (!rec->TargetSelection.is_string()) throw std::invalid_argument("Targetselection is not text");
        const std::string& sel = rec->TargetSelection.as_string();
        // A record belongs to one worker: the first group whose text it contains.
        for (auto& g : groups()) {
          if (sel.find(g.selection) != std::string::npos) {
            map[g.name]->push_back(rec);
            break;
          }
        }
      });
  if (read == script_models::ScriptsRead::Failed) return {};
  return map;
}

int run(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts) {
  StrategyMap strategies;
  core::proc::ServiceSteps steps;
  steps.prepare = [&] {
    strategies = get_strategy_configs(db, log);
    bool any = false;
    for (auto& [name, list] : strategies) any = any || !list->empty();
    if (!any) log.warn("Starting with no active strategies. Threads will check for new scripts periodically.");
    return true;
  };
  steps.start = [&](core::proc::ThreadRegistry& registry) {
    for (auto& g : groups()) {
      auto it = strategies.find(g.name);
      // After a failed read the map is empty, and each group still starts, on a fresh empty list.
      auto list = it != strategies.end() ? it->second : std::make_shared<RecordList>();
      auto loop = g.loop;
      // r is captured by reference and must outlive the threads.
      registry.start(g.name, [loop, db, dblp, &r, list] { loop(db, dblp, r, list); });
    }
  };
  return core::proc::run_service(db, log,
                                 {opts.lock_file, opts.report_collection, opts.monitor_period,
                                  "All threads started. Application is running. Press Ctrl+C to exit."},
                                 steps);
}

}  // namespace scalp_launcher
