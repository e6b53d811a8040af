// The engine loop: the gate, the order settle, and the three passes over the Golden views.
#include <spdlog/spdlog.h>

#include <cstring>
#include <iterator>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/reversal_views/views.h"
#include "core/proc/proc.h"
#include "core/redis/redis.h"

namespace reversal_runner {

namespace {

using core::Value;

bool contains_strategy(const Value& v) { return v.is_string() && v.as_string().find(kStrategy) != std::string::npos; }

// Runs one row's step. Store failures end the loop; anything else is this row's fault: logged
// once per script key and message (whichever step meets it first), and the row is skipped. A
// step that succeeds again lets its errors be logged anew.
template <typename Fn>
void guarded(Context& ctx, const Row& row, const char* strategy_field, const char* step, Fn&& fn) {
  const std::string key = rows::log_key(row, strategy_field) + "|";
  try {
    fn();
    for (auto it = ctx.logged.lower_bound(key); it != ctx.logged.end() && it->first.rfind(key, 0) == 0;)
      it = it->second == step ? ctx.logged.erase(it) : std::next(it);
  } catch (const core::mongo::Error&) {
    throw;
  } catch (const core::redis::Error&) {
    throw;
  } catch (const std::exception& e) {
    if (!ctx.logged.try_emplace(key + e.what(), step).second) return;
    // A script row's _id is the script's; a lot-exit row's is its trade's.
    std::string id;
    if (const Value* v = row.get("_id"))
      id = std::string(std::strcmp(strategy_field, "Strategy") == 0 ? " (trade " : " (_id ") + rows::id_text(*v) + ")";
    ctx.log_error("Golden script " + key.substr(0, key.size() - 1) + id + " skipped: " + e.what());
  }
}

// The orders still unsettled, first: a sale or buy whose answer was lost, or whose booking
// failed, is booked (or found refused) before any row can decide anew.
void settle_orders(Context& ctx) {
  for (const auto& s : ctx.orders->settle()) {
    if (s.outcome != script_models::StepOutcome::Refused) continue;
    try {
      refused_on_settle(ctx, s.detail);
    } catch (const RowError& e) {
      ctx.log_error("Golden order of " + s.script + " refused: " + e.what());
    }
  }
}

std::vector<Row> read_view(Context& ctx, const char* view) { return ctx.db.collection(view).find(core::Document{}); }

void entry_pass(Context& ctx) {
  for (const Row& row : read_view(ctx, reversal_views::kGoldenTradeView)) {
    guarded(ctx, row, "STG", "entry", [&] {
      if (entry_test(row) && contains_strategy(rows::field(row, "STG"))) {
        ctx.print("Inside Momentum picker");
        if (!rows::is_zero(rows::field(row, "MainCEPrice")) && !rows::is_zero(rows::field(row, "MainPEPrice"))) {
          ctx.print("inside Prices");
          FirstReversalTrades(ctx, row);
        }
      }
    });
    // On the row as read, whatever the entry step did: a position opened just now shows iLT 0.
    guarded(ctx, row, "STG", "limit", [&] {
      if (limit_test(row)) {
        ctx.print("max pnl condition hit....");
        if (!rows::is_zero(rows::field(row, "iLT")) && ctx.steps.limit_exit) ctx.steps.limit_exit(ctx, row);
      }
    });
  }
}

void lot_exit_pass(Context& ctx) {
  if (!ctx.steps.lot_exit) return;
  for (const Row& row : read_view(ctx, reversal_views::kExitView))
    guarded(ctx, row, "Strategy", "lot exit", [&] {
      if (contains_strategy(rows::field(row, "Strategy"))) ctx.steps.lot_exit(ctx, row);
    });
}

void control_key_pass(Context& ctx) {
  if (!ctx.steps.control_keys) return;
  for (const Row& row : read_view(ctx, reversal_views::kControlView))
    guarded(ctx, row, "STG", "control keys", [&] { ctx.steps.control_keys(ctx, row); });
}

}  // namespace

bool entry_test(const Row& row) {
  if (!rows::is_zero(rows::field(row, "iLT"))) return false;
  if (!(rows::number(row, "iTR") < rows::number(row, "TradeCount"))) return false;
  const double total = rows::number(row, "TotalPnL");
  const double profit = rows::number(row, "Profit");
  if (!(profit > total || profit == 0)) return false;
  const double loss = rows::number(row, "Loss");
  return -loss < total || loss == 0;
}

bool limit_test(const Row& row) {
  const double total = rows::number(row, "TotalPnL");
  const double profit = rows::number(row, "Profit");
  if (profit < total && profit != 0) return true;
  const double loss = rows::number(row, "Loss");
  return -loss > total && loss != 0;
}

bool cycle(Context& ctx) {
  ++ctx.cycles;
  if (!opentotrade(ctx.r)) return false;
  ++ctx.open_cycles;
  settle_orders(ctx);
  name_left_out(ctx);
  entry_pass(ctx);
  lot_exit_pass(ctx);
  control_key_pass(ctx);
  return true;
}

void run(Context& ctx) {
  for (;;) {
    if (!cycle(ctx) && ctx.pause(kClosedGatePause)) return;
    if (core::proc::Shutdown::requested()) return;
  }
}

void GoldenAdmin(Db db, Db dblp, Redis& r) {
  load();
  Context ctx(std::move(db), r);
  ctx.steps = golden_steps();
  run(ctx);
}

}  // namespace reversal_runner
