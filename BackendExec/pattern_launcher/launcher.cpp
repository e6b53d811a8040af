#include "BackendExec/pattern_launcher/launcher.h"

#include "BackendExec/script_models/active_scripts.h"
#include "core/proc/service.h"

namespace pattern_launcher {

namespace {
constexpr const char* kCandle = "CandlestickPattern";
constexpr const char* kChart = "ChartingPattern";
}  // namespace

PatternMap get_pattern_configs(const Db& db, spdlog::logger& log) {
  PatternMap patterns{{kCandle, std::make_shared<RecordList>()}, {kChart, std::make_shared<RecordList>()}};
  auto read = script_models::read_active_scripts(
      db, log,
      {"PatternScriptDetail", "pattern", "Fetching pattern configurations from MongoDB...",
       "Successfully categorized pattern configurations."},
      [&](const core::Document& sdata, const std::string& id_text) {
        auto rec = std::make_shared<pattern_engine::PatternObj>(sdata, db);
        if (!rec->TradePattern.is_string()) throw std::invalid_argument("TradePattern is not text");
        const std::string& family = rec->TradePattern.as_string();
        const bool candle = family.find(kCandle) != std::string::npos;
        const bool chart = family.find(kChart) != std::string::npos;
        if (candle && chart)
          log.warn("Pattern script {} names both families in TradePattern '{}'; it runs as a candlestick script",
                   id_text, family);
        if (candle) patterns[kCandle]->push_back(rec);
        else if (chart) patterns[kChart]->push_back(rec);
        else
          log.warn("Pattern script {} has TradePattern '{}', which names no pattern family; skipped", id_text, family);
      });
  if (read == script_models::ScriptsRead::Failed) return {};
  return patterns;
}

int run(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts) {
  PatternMap patterns;
  core::proc::ServiceSteps steps;
  steps.prepare = [&] {
    patterns = get_pattern_configs(db, log);
    if (!patterns.empty()) return true;
    log.critical("Could not load any pattern strategies. Shutting down.");
    return false;
  };
  steps.start = [&](core::proc::ThreadRegistry& registry) {
    // Both workers start, also on empty lists; a restarted worker gets the very list its previous
    // run filled.
    auto candles = patterns.at(kCandle);
    auto charts = patterns.at(kChart);
    registry.start(kCandle, [db, dblp, &r, candles] { pattern_engine::TradeCandlePattern(db, dblp, r, candles); });
    registry.start(kChart, [db, dblp, &r, charts] { pattern_engine::TradeChartingPattern(db, dblp, r, charts); });
  };
  return core::proc::run_service(db, log,
                                 {opts.lock_file, opts.report_collection, opts.monitor_period,
                                  "All pattern threads started. Application is running. Press Ctrl+C to exit."},
                                 steps);
}

}  // namespace pattern_launcher
