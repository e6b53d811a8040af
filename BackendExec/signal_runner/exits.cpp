// Target/stop-loss rows and profit and loss limit groups: each chooses the trades to close and
// closes them by _id under their close claims.
#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"

namespace signal_runner {

using namespace detail;

namespace {

// Null, false, zero and empty text, arrays or documents are false; other types, such as an
// ObjectId, are true. Text is judged by length alone, so "false" and "0" count as true.
bool truthy(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return false;
    case Value::Type::Bool:
      return v.as_bool();
    case Value::Type::Int32:
    case Value::Type::Int64:
    case Value::Type::Double:
      return v.number() != 0;
    case Value::Type::String:
      return !v.as_string().empty();
    case Value::Type::Array:
      return !v.as_array().empty();
    case Value::Type::Document:
      return !v.as_document().empty();
    default:
      return true;
  }
}

// Whether the row calls for an exit now.
bool exit_due(const Document& row) {
  const Value& greter = need(row, "Greter");
  if (is_text(greter, "Target") || is_text(greter, "SL")) return true;
  if (truthy(need(row, "ManuallyExit"))) return true;
  // Any other non-null value, such as "Both", also blocks the time rules below, even after the
  // exit time has passed.
  if (!greter.is_null()) return false;
  const Value* exit_day = row.get("ExitDay");
  const Value* expiry = row.get("Expirydate");
  const Value& day_exit = need(row, "DayExittime");
  auto india = core::clock::india_now();
  std::string ctime = core::clock::clock_text(india), today = core::clock::iso_day_text(india);
  // This compares text, which follows the time of day only while both sides are zero-padded:
  // "10:00:00" is due at 10:00:00, "10:00:01" is not. A DayExittime that is not text never comes
  // due.
  bool time_come = day_exit.is_string() && ctime >= day_exit.as_string();
  if (exit_day && is_text(*exit_day, "Intraday")) return time_come;
  if (exit_day && is_text(*exit_day, "Delivery")) return expiry && is_text(*expiry, today.c_str()) && time_come;
  return false;
}

// Closes one open trade of the user under its close claim; nothing happens when it is not open
// or another path holds its claim.
void close_open_trade(const Db& db, Redis& r, const std::string& user, const Value& trade_id, Document extra_filter,
                      Document intent) {
  // Both callers catch this and log it; the limit path then goes on to its next trade.
  if (!trade_id.is_object_id()) throw std::invalid_argument("trade _id is not an ObjectId");
  // Never closed at a price that is 0 or missing: the trade waits for a price.
  const Value* price = intent.get("CPrice");
  // A price that cannot be converted leaves this at 0, so it is handled like a missing one. Text
  // such as "111.5" converts and passes.
  double at = 0;
  try {
    at = price ? as_float(*price) : 0;
  } catch (const std::exception&) {
  }
  // Written as a negation so that NaN, which fails every comparison, is turned away as well.
  if (!(at > 0)) return;
  // This lookup avoids making a claim for a trade that is closed or belongs to another user. It is
  // not the guard against a double close: run_close reads the trade again under the claim.
  Document filter{{"_id", trade_id}, {"Username", user}, {"Trade", "Open"}};
  for (auto& [k, v] : extra_filter) filter.append(k, v);
  core::mongo::FindOptions o;
  o.projection = Document{{"_id", int32_t{1}}};
  if (!db.collection("ChartingTradeReport").find_one(filter, o)) return;
  // The key is the trade's own id with CLOSE, so a target row and a limit group that pick the same
  // trade compete for one claim.
  auto claim = acquire_claim(db, user, trade_id.as_object_id().hex(), "CLOSE", intent, trade_id.as_object_id());
  if (!claim) return;
  try {
    run_close(db, r, *claim);
  } catch (...) {
    // Gives up the claim before rethrowing, so that recovery can take the close up again after a
    // pause.
    fail_claim(db, *claim, "close failed");
    throw;
  }
}

}  // namespace

void process_target_sl_row(const Db& db, Redis& r, const Document& row, const std::string& current_t) {
  try {
    const Value* exch = row.get("Exchange");
    if (!opentotrade(r, exch ? text(*exch) : "MCX")) return;
    // Checks for all fields up front, including ones the close does not use, so an incomplete row
    // fails even when no exit is due. A null value counts as present.
    for (const char* f : {"Exchange", "Symbol", "Username", "CPrice", "Greter", "PnL", "Quantity", "DayExittime",
                          "ManuallyExit", "Token", "TradeType", "Segment", "StrategyTag", "Planname", "_id"})
      need(row, f);
    if (!exit_due(row)) return;
    const Value& user = need(row, "Username");
    if (!user.is_string()) throw std::invalid_argument("Username is not text");
    Document intent{{"path", "TARGET_SL"},
                    {"CPrice", need(row, "CPrice")},
                    {"PnL", need(row, "PnL")},
                    {"ManuallyExit", need(row, "ManuallyExit")},
                    {"current_t", current_t}};
    close_open_trade(db, r, user.as_string(), need(row, "_id"), {}, intent);
  } catch (const std::exception& e) {
    const Value* u = row.get("Username");
    logger().error("process_target_sl_row failed for {}: {}", u ? text(*u) : "None", e.what());
  }
}

void process_pnl_limit_group(const Db& db, Redis& r, const std::string& username, const std::string& segment,
                             const std::vector<Document>& docs, const std::string& current_t) {
  // Guards docs.front() below.
  if (docs.empty()) return;
  try {
    // Limits and day results come from the first document; the others contribute only their
    // OpenTradePrices.
    const Document& first = docs.front();
    const Value& max_profit = need(first, "MaxProfit");
    const Value& max_loss = need(first, "MaxLoss");
    const Value& paper = need(first, "PaperPnL");
    const Value& live = need(first, "LivePnL");
    // One null limit switches off both, whereas a limit of 0 switches off just its own side.
    if (max_profit.is_null() || max_loss.is_null()) return;
    double mp = num(max_profit, "MaxProfit"), ml = num(max_loss, "MaxLoss");
    auto reached = [&](const Value& pnl) {
      double p = pnl.is_null() ? 0 : num(pnl, "PnL");
      // MaxLoss is a positive amount: with 400, a result of -400 closes and -399 does not.
      return (mp != 0 && p >= mp) || (ml != 0 && p <= -ml);
    };
    // Each trade answers to the day result of its own mode.
    bool paper_reached = reached(paper), live_reached = reached(live);
    if (!paper_reached && !live_reached) return;
    for (const auto& d : docs) {
      const Value* entries = d.get("OpenTradePrices");
      if (!entries || !entries->is_array()) continue;
      for (const auto& e : entries->as_array()) {
        if (!e.is_document()) continue;
        const Document& entry = e.as_document();
        const Value* mode = entry.get("TradeMode");
        // An entry without a TradeMode counts as paper, as it does in run_close.
        bool entry_live = mode && is_text(*mode, "LiveTrade");
        if (!(entry_live ? live_reached : paper_reached)) continue;
        // One trade's failure does not hold back the user's other exits.
        try {
          Document intent{{"path", "PNL_LIMIT"},
                          {"CPrice", need(entry, "CPrice")},
                          {"PnL", need(entry, "PnL")},
                          {"current_t", current_t}};
          // The segment goes into the trade lookup, so an entry whose stored trade lies in another
          // segment is passed over.
          close_open_trade(db, r, username, need(entry, "_id"), Document{{"Segment", eq(Value(segment))}}, intent);
        } catch (const std::exception& e) {
          logger().error("process_pnl_limit_group failed for {} (a trade): {}", username, e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    logger().error("process_pnl_limit_group failed for {}: {}", username, e.what());
  }
}

}  // namespace signal_runner
