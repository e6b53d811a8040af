// The two worker loops: a pass over the family's records, and the thread bodies.
#include <spdlog/spdlog.h>

#include <map>
#include <optional>
#include <exception>

#include "BackendExec/pattern_engine/pattern_engine.h"
#include "BackendExec/pattern_engine/runtime_util.h"
#include "core/proc/proc.h"
#include "core/py/py.h"

namespace pattern_engine {

namespace {

const char* intake_pattern(Family f) { return f == Family::Candle ? "ASPAD_*" : "ASPADC_*"; }
const char* loop_name(Family f) { return f == Family::Candle ? "TradeCandlePattern" : "TradeChartingPattern"; }

bool is_text(const core::Value& v, const char* s) { return v.is_string() && v.as_string() == s; }

// The record's key in log lines (its DT_ key without the prefix), or what is known of it.
std::string script_name(const PatternObj& o) {
  try {
    return dt_key(o).substr(3);
  } catch (const std::exception&) {
    return core::py::str(o.Username) + "_" + core::py::str(o.Token) + "_" + core::py::str(o.Dataid);
  }
}

// The market-open flag, read at the first script of the pass that asks for it.
struct MarketFlag {
  std::optional<bool> open;
  bool get(Redis& r) {
    if (!open) open = r.exists("NSE_Open");
    return *open;
  }
};

void visit(Family f, const Db& db, const Db& dblp, Redis& r, RecordList& list, script_models::PriceBook& prices,
           MarketFlag& market, PatternObj& o) {
  const bool trading = core::py::truthy(o.Trading);
  const bool eligible =
      trading && ((is_text(o.TE, "Live Trade") && r.exists("BS_" + util::part(o.Username, "Username"))) ||
                  is_text(o.TE, "Paper Trade"));
  if (!eligible || !opentotrade(o, market.get(r))) {
    DataUpdateReadPattern(db, r, o, 0, &list);
    return;
  }
  try {
    const double CPrice = prices.get(o.Token).Price;
    if (CPrice > 0) {
      // A failing executor still leaves the script its control keys: a square-off or a
      // discontinue must not wait on what fails every pass.
      std::exception_ptr failed;
      try {
        if (f == Family::Candle) TradeExecCandlePattern(db, o, CPrice, r, dblp);
        else TradeExecChartPattern(o, CPrice, r, dblp, db);
      } catch (const core::mongo::OperationFailure&) {
        throw;
      } catch (const core::mongo::ConnectionFailure&) {
        throw;
      } catch (const core::redis::Error& e) {
        if (e.transport()) throw;
        failed = std::current_exception();
      } catch (const std::exception&) {
        failed = std::current_exception();
      }
      DataUpdateReadPattern(db, r, o, CPrice, &list);
      if (failed) std::rethrow_exception(failed);
    } else {
      DataUpdateReadPattern(db, r, o, 0, &list);
    }
  } catch (const core::mongo::OperationFailure& e) {
    print("Live Data is Not Available For this Token pattern:  " + core::py::str(o.Token) +
          " Username:  " + core::py::str(o.Username));
    print(std::string("Error: ") + e.what());
    DataUpdateReadPattern(db, r, o, 0, &list);
    return;
  }
  // The candlestick loop applies the keys once more; a record squared off above is gone by now.
  if (f == Family::Candle && !core::py::truthy(o.DeleteSignal)) DataUpdateReadPattern(db, r, o, 0, &list);
}

void report(LoopState& state, Family f, const PatternObj& o, const std::exception& e) {
  const std::string name = script_name(o);
  auto left_out = state.errors.admit(name, script_models::wall_seconds());
  if (!left_out) return;
  spdlog::logger& log = *spdlog::default_logger_raw();
  if (*left_out)
    log.error("{} {}: {} ({} more errors of this script in the last minute)", loop_name(f), name, e.what(), *left_out);
  else log.error("{} {}: {}", loop_name(f), name, e.what());
}

// The open trades of every script that manages a position, in one find per trade report. A
// failed read, or a script the find cannot answer for, leaves its own read.
void read_open_rows_ahead(Family f, const RecordList& list) {
  const bool with_pattern = f == Family::Chart;
  struct Wanted {
    const Collection* coll = nullptr;
    std::vector<PatternObj*> records;
    std::vector<core::Document> filters;
  };
  std::map<std::string, Wanted> by_coll;
  for (const auto& rec : list) {
    if (!rec) continue;
    rec->open_rows_ahead.reset();
    if (rec->iLT == 0 || !core::py::truthy(rec->Trading)) continue;
    try {
      core::Document filter = util::open_filter(*rec, with_pattern);
      Wanted& w = by_coll[rec->TRColl.name()];
      w.coll = &rec->TRColl;
      w.records.push_back(rec.get());
      w.filters.push_back(std::move(filter));
    } catch (const std::invalid_argument&) {
      // A filter the script cannot build: its own read fails and is reported as ever.
    }
  }
  for (auto& [name, w] : by_coll) {
    std::vector<std::optional<std::vector<core::Document>>> rows;
    try {
      rows = script_models::find_per_script(*w.coll, with_pattern ? util::kChartTradeIdentity : util::kTradeIdentity,
                                            w.filters);
    } catch (const std::exception&) {
      continue;
    }
    for (size_t i = 0; i < w.records.size(); ++i) w.records[i]->open_rows_ahead = std::move(rows[i]);
  }
}

}  // namespace

void worker_pass(Family f, const Db& db, const Db& dblp, Redis& r, RecordList& PatternObjNP,
                 const Collection& CPriceColl, LoopState& state) {
  newscriptinit_optimized(db, r, PatternObjNP, get_keys_using_scan(r, intake_pattern(f)));
  // What the broker did with orders whose answer or booking is still open comes first.
  if (!state.orders) state.orders = std::make_shared<script_models::OrderStep>(db, r, step_engine(f));
  for (const auto& rec : PatternObjNP)
    if (rec && rec->order_step != state.orders) rec->order_step = state.orders;
  try {
    settle_orders(db, r, PatternObjNP, *state.orders);
  } catch (const std::exception& e) {
    // The scripts it leaves unsettled send nothing; the next pass asks again (a store that is
    // gone ends the loop at the first record that reads it).
    if (state.errors.admit("order settle", script_models::wall_seconds()))
      spdlog::default_logger_raw()->error("{} order settle: {}", loop_name(f), e.what());
  }
  // Every script's live price in one query; a failed read leaves each script to read its own, so
  // each fails or not as it would alone.
  for (const auto& rec : PatternObjNP)
    if (rec) state.report_index.ensure(rec->TRColl);
  script_models::PriceBook prices(CPriceColl);
  {
    std::vector<int64_t> tokens;
    tokens.reserve(PatternObjNP.size());
    for (const auto& rec : PatternObjNP)
      if (rec && core::py::truthy(rec->Trading))
        if (auto t = script_models::token_integer(rec->Token)) tokens.push_back(*t);
    try {
      prices.prefetch(tokens);
    } catch (const core::mongo::OperationFailure&) {
      prices = script_models::PriceBook(CPriceColl);
    }
  }
  read_open_rows_ahead(f, PatternObjNP);
  MarketFlag market;
  // Position by position over the live list: when a square-off removes the current record, the
  // one behind it moves up into its place and is visited next.
  for (size_t i = 0; i < PatternObjNP.size();) {
    std::shared_ptr<PatternObj> rec = PatternObjNP[i];
    if (!rec) {
      ++i;
      continue;
    }
    state.last = script_name(*rec);
    try {
      visit(f, db, dblp, r, PatternObjNP, prices, market, *rec);
    } catch (const core::mongo::ConnectionFailure&) {
      throw;  // the store is gone: the loop ends and the launcher starts it again
    } catch (const core::redis::Error& e) {
      if (e.transport()) throw;
      report(state, f, *rec, e);
    } catch (const std::exception& e) {
      // One failing record never stops the others.
      report(state, f, *rec, e);
    }
    rec->open_rows_ahead.reset();  // never carried into a later pass
    if (i < PatternObjNP.size() && PatternObjNP[i] == rec) ++i;
  }
}

namespace {
void run_loop(Family f, Db db, Db dblp, Redis& r, const std::shared_ptr<RecordList>& list) {
  LoopState state;
  try {
    const Collection CPriceColl = db.collection("LivePrice");
    while (!core::proc::Shutdown::requested()) {
      worker_pass(f, db, dblp, r, *list, CPriceColl, state);
      sleeptime();
    }
  } catch (const std::exception& e) {
    logger().error("Thread  encountered an error: , {} {} (last script {})", loop_name(f), e.what(),
                   state.last.empty() ? "none" : state.last);
  }
}
}  // namespace

void TradeCandlePattern(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> PatternObjNP) {
  run_loop(Family::Candle, std::move(db), std::move(dblp), r, PatternObjNP);
}
void TradeChartingPattern(Db db, Db dblp, Redis& r, std::shared_ptr<RecordList> PatternObjNP) {
  run_loop(Family::Chart, std::move(db), std::move(dblp), r, PatternObjNP);
}

}  // namespace pattern_engine
