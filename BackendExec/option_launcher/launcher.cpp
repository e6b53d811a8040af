#include "BackendExec/option_launcher/launcher.h"

#include "core/proc/service.h"

namespace option_launcher {

using namespace option_engine;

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
  log.info("Fetching option strategy configurations from MongoDB...");
  try {
    StrategyMap map;
    for (const auto& g : groups()) map[g.name] = std::make_shared<RecordList>();
    auto docs = db.collection("OptionScriptDetail").find(core::Document{{"DeleteSignal", false}});
    if (docs.empty()) {
      log.warn("No active option scripts found in the database.");
      return map;
    }
    for (auto& doc : docs) {
      core::Document sdata = doc;
      std::string id_text = "(no _id)";
      if (core::Value* id = sdata.get("_id")) {
        if (id->is_object_id()) *id = core::Value(id->as_object_id().hex());
        id_text = id->is_string() ? id->as_string() : std::string(id->type_name());
      }
      try {
        auto rec = std::make_shared<OptionClass>(sdata, db);
        if (!rec->STG.is_string()) throw std::invalid_argument("STG is not text");
        // One record, one worker: two loops driving one record would trade it twice.
        const Group* g = group_of(rec->STG.as_string());
        if (!g) {
          log.warn("Option script {}: strategy {} belongs to no strategy group; it is not run", id_text,
                   rec->STG.as_string());
          continue;
        }
        map[g->name]->push_back(rec);
      } catch (const core::mongo::ConnectionFailure&) {
        throw;  // the store went away: skipping would drop every script that follows
      } catch (const std::exception& e) {
        // One bad script must not stop every user's option trading.
        log.error("Skipping option script {}: {}", id_text, e.what());
      }
    }
    log.info("Successfully categorized option strategies.");
    std::string counts;
    for (const auto& g : groups())
      counts += (counts.empty() ? "" : ", ") + std::string(g.name) + " " + std::to_string(map[g.name]->size());
    log.info("Option scripts per group: {}", counts);
    return map;
  } catch (const std::exception& e) {
    log.error("Failed to fetch configurations from MongoDB: {}", e.what());
    return {};
  }
}

int run(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts) {
  StrategyMap strategies;
  core::proc::ServiceSteps steps;
  steps.prepare = [&] {
    strategies = get_option_configs(db, log);
    if (!strategies.empty()) return true;
    log.critical("Could not load any option strategies. Shutting down.");
    return false;
  };
  steps.start = [&](core::proc::ThreadRegistry& registry) {
    // Every worker starts, those of an empty group too: new scripts reach it through Redis.
    for (const auto& g : groups()) {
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
