#include "BackendExec/scalp_launcher/launcher.h"

#include "core/proc/proc.h"
#include "core/proc/thread_report.h"

namespace scalp_launcher {

using namespace scalp_engine;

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
  log.info("Fetching strategy configurations from MongoDB...");
  StrategyMap map;
  try {
    for (auto& g : groups()) map[g.name] = std::make_shared<RecordList>();
    auto docs = db.collection("NewScalpingScriptDetail").find(core::Document{{"DeleteSignal", false}});
    if (docs.empty()) {
      log.warn("No active scalping scripts found in the database.");
      return map;
    }
    for (auto& doc : docs) {
      core::Document sdata = doc;
      std::string id_text = "?";
      if (core::Value* id = sdata.get("_id")) {
        if (id->is_object_id()) *id = core::Value(id->as_object_id().hex());
        id_text = id->is_string() ? id->as_string() : std::string(id->type_name());
      }
      try {
        auto rec = std::make_shared<Newscalpclass>(sdata, db);
        if (!rec->TargetSelection.is_string()) throw std::invalid_argument("Targetselection is not text");
        const std::string& sel = rec->TargetSelection.as_string();
        // A record belongs to one worker: the first group whose text it contains.
        for (auto& g : groups()) {
          if (sel.find(g.selection) != std::string::npos) {
            map[g.name]->push_back(rec);
            break;
          }
        }
      } catch (const core::mongo::ConnectionFailure&) {
        throw;
      } catch (const std::exception& e) {
        log.error("Skipping scalping script {}: {}", id_text, e.what());
      }
    }
    log.info("Successfully categorized strategy configurations.");
    return map;
  } catch (const std::exception& e) {
    log.error("Failed to fetch configurations from MongoDB: {}", e.what());
    return {};
  }
}

int run(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts) {
  core::proc::LockFile lock;
  auto got = lock.acquire(opts.lock_file);
  if (got != core::proc::LockFile::Result::Acquired) {
    if (got == core::proc::LockFile::Result::HeldByOther)
      log.error("Lock file {} exists. Another instance may be running. Exiting.", opts.lock_file);
    else
      log.error("Lock file {} is not a regular file of this user; refusing to use it. Exiting.", opts.lock_file);
    return 1;
  }
  // Kept alive for the detached workers and the monitor until the process exits.
  static std::unique_ptr<core::proc::ThreadReport> report_holder;
  static std::unique_ptr<core::proc::ThreadRegistry> registry;
  report_holder = std::make_unique<core::proc::ThreadReport>(db.collection(opts.report_collection));
  core::proc::ThreadReport& report = *report_holder;
  try {
    StrategyMap strategies = get_strategy_configs(db, log);
    bool any = false;
    for (auto& [name, list] : strategies) any = any || !list->empty();
    if (!any) log.warn("Starting with no active strategies. Threads will check for new scripts periodically.");
    try {
      log.info("Cleared {} old thread reports from MongoDB.", report.clear());
    } catch (const std::exception& e) {
      log.error("Could not clear thread reports: {}", e.what());
    }
    registry = std::make_unique<core::proc::ThreadRegistry>(core::proc::report_hooks(log, report));
    for (auto& g : groups()) {
      auto it = strategies.find(g.name);
      auto list = it != strategies.end() ? it->second : std::make_shared<RecordList>();
      auto loop = g.loop;
      registry->start(g.name, [loop, db, dblp, &r, list] { loop(db, dblp, r, list); });
    }
    registry->start_monitor(opts.monitor_period);
    log.info("All threads started. Application is running. Press Ctrl+C to exit.");
    while (!core::proc::Shutdown::wait_for(std::chrono::seconds(3600))) {
    }
    log.info("Shutdown signal received. Exiting.");
  } catch (const std::exception& e) {
    log.critical("An unhandled exception occurred in the main block: {}", e.what());
  }
  if (lock.release()) log.info("Script finished, lock file removed.");
  return 0;
}

}  // namespace scalp_launcher
