#include "BackendExec/pattern_launcher/launcher.h"

#include "core/proc/proc.h"
#include "core/proc/thread_report.h"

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

bool main(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts) {
  PatternMap patterns = get_pattern_configs(db, log);
  if (patterns.empty()) {
    log.critical("Could not load any pattern strategies. Shutting down.");
    return false;
  }
  // Kept alive for the detached workers and the monitor until the process exits.
  static std::unique_ptr<core::proc::ThreadReport> report_holder;
  static std::unique_ptr<core::proc::ThreadRegistry> registry;
  report_holder = std::make_unique<core::proc::ThreadReport>(db.collection(opts.report_collection));
  core::proc::ThreadReport& report = *report_holder;
  try {
    log.info("Cleared {} old thread reports from MongoDB.", report.clear());
  } catch (const std::exception& e) {
    log.error("Could not clear thread reports: {}", e.what());
  }
  registry = std::make_unique<core::proc::ThreadRegistry>(core::proc::report_hooks(log, report));
  auto list_of = [&](const char* family) {
    auto it = patterns.find(family);
    return it != patterns.end() ? it->second : std::make_shared<RecordList>();
  };
  // A restarted worker gets the very list its previous run filled.
  auto candles = list_of(kCandle);
  auto charts = list_of(kChart);
  registry->start(kCandle, [db, dblp, &r, candles] { pattern_engine::TradeCandlePattern(db, dblp, r, candles); });
  registry->start(kChart, [db, dblp, &r, charts] { pattern_engine::TradeChartingPattern(db, dblp, r, charts); });
  registry->start_monitor(opts.monitor_period);
  log.info("All pattern threads started. Application is running. Press Ctrl+C to exit.");
  while (!core::proc::Shutdown::wait_for(std::chrono::seconds(3600))) {
  }
  log.info("Shutdown signal received. Exiting.");
  return true;
}

int run(const Db& db, const Db& dblp, Redis& r, spdlog::logger& log, const Options& opts) {
  core::proc::LockFile lock;
  try {
    auto got = lock.acquire(opts.lock_file);
    if (got == core::proc::LockFile::Result::HeldByOther) {
      log.error("Lock file {} exists. Another instance may be running. Exiting.", opts.lock_file);
      return 1;
    }
    if (got == core::proc::LockFile::Result::Unsafe) {
      log.critical("Lock file {} is not a regular file of this user; refusing to use it. Exiting.", opts.lock_file);
      return 2;
    }
  } catch (const std::exception& e) {
    log.critical("Could not take the lock file {}: {}", opts.lock_file, e.what());
    return 2;
  }
  int status = 0;
  try {
    if (!main(db, dblp, r, log, opts)) status = 2;
  } catch (const std::exception& e) {
    log.critical("An unhandled exception occurred in the main block: {}", e.what());
    status = 2;
  }
  if (lock.release()) log.info("Script finished, lock file removed.");
  return status;
}

}  // namespace pattern_launcher
