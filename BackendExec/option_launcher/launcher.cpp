/*
 * Loads the option scripts into one shared record list per strategy group and hands each list to
 * that group's worker loop. The table in groups() drives it all: it names the lists, sorts the
 * scripts by words in their STG and supplies the loops to start. run() passes two steps to
 * run_service, and prepare must have filled the map before start looks up its lists.
 */
#include "BackendExec/option_launcher/launcher.h"

#include "BackendExec/script_models/active_scripts.h"
#include "core/proc/service.h"

namespace option_launcher {

using namespace option_engine;

// The table is built once and never changed, so the pointers that group_of returns stay valid. Its
// order decides ties: StraddleLadder contains words of two groups and goes to the earlier one.
const std::vector<Group>& groups() {
  static const std::vector<Group> g = {
      {"Straddle/Strangle", {"Straddle", "Strangle"}, &TwoLegStrategy},
      {"Butterfly/Condor", {"Iron"}, &FourLegStretegy},
      {"CoverdRatioSpread", {"Spread", "Ratio", "Covered"}, &SameOptTwoLegStg},
      {"Collar/Ladder", {"Collar", "Ladder"}, &ThreeLegStrategy},
      {"Shifting", {"Shifting"}, &TwoLegShiftStrategy},
      {"FourLegStretegy", {"FourLeg"}, &NewFourLegStretegy},
  };
  return g;
}

const Group* group_of(const std::string& stg) {
  for (const auto& g : groups())
    for (const auto& w : g.words)
      if (stg.find(w) != std::string::npos) return &g;
  return nullptr;
}

StrategyMap get_option_configs(const Db& db, spdlog::logger& log) {
  StrategyMap map;
  // The lists are created before the read, so a group without scripts still has one for its
  // worker.
  for (const auto& g : groups()) map[g.name] = std::make_shared<RecordList>();
  auto read = script_models::read_active_scripts(
      db, log,
      {"OptionScriptDetail", "option", "Fetching option strategy configurations from MongoDB...",
       "Successfully categorized option strategies.", "(no _id)"},
      [&](const core::Document& sdata, const std::string& id_text) {
        // An exception from the constructor or the STG check leaves this callback, and
        // read_active_scripts logs and skips that document.
        auto rec = std::make_shared<OptionClass>(sdata, db);
        if (!rec->STG.is_string()) throw std::invalid_argument("STG is not text");
        // One record, one worker: two loops driving one record would trade it twice.
        const Group* g = group_of(rec->STG.as_string());
        if (!g) {
          log.warn("Option script {}: strategy {} belongs to no strategy group; it is not run", id_text,
                   rec->STG.as_string());
          return;
        }
        map[g->name]->push_back(rec);
      });
  // An empty map means failure, while a store without live scripts gives six empty lists. run()
  // relies on that difference.
  if (read == script_models::ScriptsRead::Failed) return {};
  if (read == script_models::ScriptsRead::Loaded) {
    std::string counts;
    for (const auto& g : groups())
      counts += (counts.empty() ? "" : ", ") + std::string(g.name) + " " + std::to_string(map[g.name]->size());
    log.info("Option scripts per group: {}", counts);
  }
  return map;
}

int run(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts) {
  StrategyMap strategies;
  core::proc::ServiceSteps steps;
  steps.prepare = [&] {
    strategies = get_option_configs(db, log);
    // Returning false here keeps the workers from being started.
    if (!strategies.empty()) return true;
    log.critical("Could not load any option strategies. Shutting down.");
    return false;
  };
  steps.start = [&](core::proc::ThreadRegistry& registry) {
    // Every worker starts, those of an empty group too: new scripts reach it through Redis.
    for (const auto& g : groups()) {
      // The worker shares ownership of the list, so a restarted loop gets the same records back.
      // The Redis client is captured by reference and must outlive the threads.
      auto list = strategies.at(g.name);
      auto loop = g.loop;
      registry.start(g.name, [loop, db, dblp, &r, list] { loop(db, dblp, r, list); });
    }
  };
  return core::proc::run_service(db, log,
                                 {opts.lock_file, opts.report_collection, opts.monitor_period,
                                  "All option threads started. Application is running. Press Ctrl+C to exit."},
                                 steps);
}

}  // namespace option_launcher
