// The runtime's frame: load, the logger, the executor table, the market window
// and the live price.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/trades.h"
#include "core/clock/clock.h"
#include "core/log/log.h"
#include "core/py/py.h"
#include "utils/store_links.h"

namespace pattern_engine {

// Shared footing for the pattern workers: one-time start-up, one log, a replaceable table through
// which trades are dispatched, and the test of whether a script may trade now. The logger and the
// table are function statics, built on first use and then shared by the whole process. Racing
// callers of the start-up wait for the one that runs it, and if it throws, the next call tries
// again.
void load() {
  static std::once_flag once;
  std::call_once(once, [] {
    script_models::load();
    logger();
    (void)detector;  // built when the library loads
  });
}

spdlog::logger& logger() {
  static std::shared_ptr<spdlog::logger> engine =
      core::log::engine_logger("pattern_engine", std::filesystem::path(store_links::log_dir()));
  return *engine;
}

void print(const std::string& line) { core::log::print_line(line); }

// ---- Executor table -----------------------------------------------------------------------------

namespace {
Executors& table() {
  static Executors e = default_executors();
  return e;
}
}  // namespace

Executors default_executors() {
  Executors e;
  e.TradeExecCandlePattern = &candle_executor;
  e.TradeExecChartPattern = &chart_executor;
  return e;
}
Executors& executors() { return table(); }
// Swaps the process-wide table without a lock, so no other thread may be dispatching meanwhile;
// nested scopes must end in reverse order to restore the right table.
ScopedExecutors::ScopedExecutors(Executors e) : saved_(std::move(table())) { table() = std::move(e); }
ScopedExecutors::~ScopedExecutors() { table() = std::move(saved_); }

void TradeExecCandlePattern(const Db& db, PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD) {
  table().TradeExecCandlePattern(db, ObjNP, CPrice, r, LiveD);
}
void TradeExecChartPattern(PatternObj& ObjNP, double CPrice, Redis& r, const Db& LiveD, const Db& db) {
  table().TradeExecChartPattern(ObjNP, CPrice, r, LiveD, db);
}

// ---- Market window and live price ---------------------------------------------------------------

namespace {
bool is_text(const core::Value& v, const char* s) { return v.is_string() && v.as_string() == s; }
}  // namespace

bool opentotrade(PatternObj& ObjNP, Redis& r) { return opentotrade(ObjNP, r.exists("NSE_Open")); }

bool opentotrade(PatternObj& ObjNP, bool market_open) {
  // Returns before the re-arm below, so an unset flag leaves the record untouched.
  if (!market_open) return false;
  const std::string now = core::clock::now_clock_text();
  const char* start = "09:15:00";
  const char* end = "15:30:00";
  if (is_text(ObjNP.Exchange, "MCX")) {
    start = "09:00:00";
    end = "23:55:00";
  } else if (is_text(ObjNP.Exchange, "CDS")) {
    start = "09:00:00";
    end = "17:00:00";
  }
  // Zero-padded times compare as text in clock order. Both bounds are exclusive: at exactly
  // 15:30:00 an NSE script is already outside.
  if (now > start && now < end) return true;
  bool rearm = is_text(ObjNP.ExitDay, "Intraday");
  if (!rearm) {
    if (!ObjNP.ExitTime.is_string())
      throw std::invalid_argument("ExitTime " + core::py::repr(ObjNP.ExitTime) + " is not text");
    // On expiry day, ExitTime "15:45:00" re-arms at 15:40:00 but not at 15:50:00.
    rearm = is_text(ObjNP.ExpiryDate, core::clock::now_iso_day_text().c_str()) && ObjNP.ExitTime.as_string() >= now;
  }
  if (rearm) {
    ObjNP.allow_new_trade = true;
    ObjNP.Trade = 0;
  }
  return false;
}

double checkprice(const core::Value& Token, const Collection& CPriceColl) {
  return script_models::live_price(CPriceColl, Token).Price;
}

}  // namespace pattern_engine
