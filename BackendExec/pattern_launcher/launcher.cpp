#include "BackendExec/pattern_launcher/launcher.h"

#include "core/proc/service.h"

namespace pattern_launcher {

namespace {
constexpr const char* kCandle = "CandlestickPattern";
constexpr const char* kChart = "ChartingPattern";
}  // namespace

PatternMap get_pattern_configs(const Db& db, spdlog::logger& log) {
  log.info("Fetching pattern configurations from MongoDB...");
  try {
    PatternMap patterns{{kCandle, std::make_shared<RecordList>()}, {kChart, std::make_shared<RecordList>()}};
    auto docs = db.collection("PatternScriptDetail").find(core::Document{{"DeleteSignal", false}});
    if (docs.empty()) {
      log.warn("No active pattern scripts found in the database.");
      return patterns;
    }
    for (auto& doc : docs) {
      core::Document sdata = doc;
      std::string id_text = "?";
      if (core::Value* id = sdata.get("_id")) {
        if (id->is_object_id()) *id = core::Value(id->as_object_id().hex());
        id_text = id->is_string() ? id->as_string() : std::string(id->type_name());
      }
      try {
        auto rec = std::make_shared<pattern_engine::PatternObj>(sdata, db);
        if (!rec->TradePattern.is_string()) throw std::invalid_argument("TradePattern is not text");
        const std::string& family = rec->TradePattern.as_string();
        const bool candle = family.find(kCandle) != std::string::npos;
        const bool chart = family.find(kChart) != std::string::npos;
        if (candle && chart)
          log.warn("Pattern script {} names both families in TradePattern '{}'; it runs as a candlestick script",
                   id_text, family);
        if (candle)
          patterns[kCandle]->push_back(rec);
        else if (chart)
          patterns[kChart]->push_back(rec);
        else
          log.warn("Pattern script {} has TradePattern '{}', which names no pattern family; skipped", id_text, family);
      } catch (const core::mongo::ConnectionFailure&) {
        throw;
      } catch (const std::exception& e) {
        log.error("Skipping pattern script {}: {}", id_text, e.what());
      }
    }
    log.info("Successfully categorized pattern configurations.");
    return patterns;
  } catch (const std::exception& e) {
    log.error("Failed to fetch configurations from MongoDB: {}", e.what());
    return {};
  }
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
