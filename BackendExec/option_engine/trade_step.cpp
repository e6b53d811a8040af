// The per-script trade step: the day's P&L against the limits, first trades, exits and the
// families' continuation of open rows.
#include <spdlog/spdlog.h>

#include "BackendExec/option_engine/option_engine.h"
#include "BackendExec/option_engine/util.h"
#include "BackendExec/script_models/record_checks.h"
#include "core/clock/clock.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace option_engine {
namespace {

// The rows a read ahead holds for this step (taken once), else the script's own read.
std::vector<core::Document> taken(std::optional<std::vector<core::Document>>* ahead,
                                  const std::function<std::vector<core::Document>()>& own) {
  if (!ahead || !*ahead) return own();
  std::vector<core::Document> rows = std::move(**ahead);
  ahead->reset();
  return rows;
}

// The day's P&L of today's rows, or nullopt when an open row of today has no live price: valuing
// it at 0 would fake a loss (or a profit) and could close every leg at market.
std::optional<double> days_pnl(const std::vector<core::Document>& rows, PriceBook& prices) {
  std::vector<int64_t> tokens;
  for (const auto& row : rows)
    if (const core::Value* t = row.get("Trade"); t && util::is_text(*t, "Open"))
      if (const core::Value* tok = row.get("Token")) tokens.push_back(script_models::token_key(*tok));
  prices.prefetch(tokens);
  double sum = 0;
  for (const auto& row : rows) {
    auto num = [&](const char* f) {
      const core::Value* v = row.get(f);
      if (!v) throw std::invalid_argument(std::string("a trade row has no ") + f);
      return util::number_or(*v, std::nan(""));
    };
    double exit;
    const core::Value* trade = row.get("Trade");
    if (trade && util::is_text(*trade, "Open")) {
      const core::Value* tok = row.get("Token");
      if (!tok) throw std::invalid_argument("an open trade row has no Token");
      exit = prices.get(*tok).Price;
      if (!(exit > 0)) return std::nullopt;
    } else {
      exit = num("ExitPrice");
    }
    const double qty = num("LotSize"), entry = num("EPrice");
    const core::Value* side = row.get("TradeType");
    sum += (side && util::is_text(*side, "BUY")) ? (exit - entry) * qty : (entry - exit) * qty;
  }
  return sum;
}

// The first family, in dispatch order, whose keyword STG contains.
const Operations::Family* family_of(const Operations& ops, const OptionClass& o) {
  for (const auto& fam : ops.families)
    for (const auto& w : fam.keywords)
      if (util::contains(o.STG, w)) return &fam;
  return nullptr;
}

// A first trade's levels are its reference price (the spot, a premium or the premiums' sum) plus
// or minus the settings' distances; the largest reference shows any level that is off the tick.
void check_first_trade(const OptionClass& o, double CPrice, bool stop_from_sl_value) {
  auto refuse = [&](const std::optional<std::string>& why, const char* what) {
    if (why) throw script_models::EntryRefused("no entry for " + util::log_key(o) + ": " + what + *why);
  };
  refuse(script_models::count_fault(static_cast<double>(o.Quantity), script_models::ZeroCount::Refused),
         "the quantity ");
  double premiums = 0;
  for (const core::Value* slot : {&o.MainCEPrice, &o.MainPEPrice, &o.HedgeCEPrice, &o.HedgePEPrice, &o.MainPrice,
                                  &o.HedgePrice, &o.OnePrice, &o.TwoPrice, &o.ThreePrice}) {
    const double p = util::number_or(*slot, 0);
    if (p == 0) continue;  // a leg this position does not hold
    refuse(script_models::entry_fault(p, {}), "a leg's premium: ");
    premiums += p;
  }
  const double ref = std::max(CPrice, premiums);
  const bool pct = util::is_text(o.strategytype, "Percentage");
  const double target = pct ? ref * o.Targetvalue / 100 : o.Targetvalue;
  const double stop = !stop_from_sl_value ? 0 : pct ? ref * o.SLvalue / 100 : o.SLvalue;
  refuse(script_models::entry_fault(
             CPrice, {{"target", ref + target}, {"target", ref - target}, {"stop", ref + stop}, {"stop", ref - stop}}),
         "");
}

}  // namespace

void TradeExecOption(const Db& db, Redis& r, OptionClass& ObjNO, double CPrice, const Db& /*dblp*/, PriceBook* prices,
                     RowsAhead* ahead) {
  if (util::truthy(ObjNO.DeleteSignal)) return;  // squared off: nothing more opens or closes here
  std::optional<PriceBook> own;
  if (!prices) prices = &own.emplace(db.collection("LivePrice"));
  const Operations& ops = operations();
  const bool trading = util::truthy(ObjNO.Trading);

  // The day's profit and loss against the limits.
  const bool live = util::is_text(ObjNO.TE, "Live Trade"), paper = util::is_text(ObjNO.TE, "Paper Trade");
  if (trading && ObjNO.allow_new_trade && (paper || (live && r.exists("BS_" + util::text(ObjNO.Username))))) {
    std::vector<core::Document> today = taken(ahead ? &ahead->today : nullptr, [&] {
      core::mongo::FindOptions no_id;
      no_id.projection = core::Document{{"_id", int32_t{0}}};
      return ObjNO.TRColl.find(util::day_rows_filter(ObjNO), no_id);
    });
    if (!today.empty()) {
      if (auto pnl = days_pnl(today, *prices)) {
        ObjNO.CPnL = *pnl;
        const double profit = util::number_or(ObjNO.Profit, 0), loss = util::number_or(ObjNO.Loss, 0);
        if (profit != 0 && ObjNO.CPnL >= profit) {
          ObjNO.allow_new_trade = false;
          print("CPnL exceeds MaxProfit. No new trade executed.");
        } else if (loss != 0 && ObjNO.CPnL <= -loss) {
          ObjNO.allow_new_trade = false;
          print("CPnL is below MaxLoss. No new trade executed.");
        }
      }
    }
  }

  const core::clock::IndiaTime t = core::clock::india_now();
  const std::string now = core::clock::clock_text(t), today = core::clock::iso_day_text(t);
  const bool works = util::works_on(ObjNO.WorkingDay, t.weekday_name());
  const std::string& entry = util::clock_setting(ObjNO.EntryTime, "Entry Time");
  const std::string& exit = util::clock_setting(ObjNO.ExitTime, "Exit Time");
  const bool intraday = util::is_text(ObjNO.ProductType, "Intraday");
  const bool expiry_day = util::is_text(ObjNO.Expirydate, today);

  // A first trade.
  if (ObjNO.iLT == 0 && trading && works && ObjNO.allow_new_trade) {
    const bool entry_ok = entry <= now;
    const bool intraday_ok = now <= exit && intraday;
    const bool expiry_ok = expiry_day && now <= exit;
    const bool carry_ok = !intraday && !expiry_day;
    const bool count_ok = util::number_or(ObjNO.TradeCount, 0) > ObjNO.Trade;
    if (entry_ok && (intraday_ok || expiry_ok || carry_ok) && count_ok) {
      // One family per script: a name matching two opens (and later continues) by the first only,
      // as the second family's rows would be managed by nobody.
      if (const Operations::Family* fam = family_of(ops, ObjNO)) {
        check_first_trade(ObjNO, CPrice, fam->stop_from_sl_value);
        fam->first(db, r, ObjNO, CPrice);
      }
    }
    return;
  }
  if (!works) return;

  // Open legs: exit at the exit time, or when closed to new trades; else the family continues them.
  std::vector<core::Document> open = taken(ahead ? &ahead->open : nullptr, [&] { return util::open_rows(ObjNO); });
  // After an exit of every leg the count is the store's: a row closed by anyone else (the front
  // end, a fix by hand) would otherwise keep the script from ever being flat again.
  if (now > exit && (intraday || expiry_day)) {
    for (const auto& row : open) ops.ExitFunction(db, row, r, ObjNO, CPrice);
    ObjNO.iLT = util::open_count(ObjNO);
    return;
  }
  if (!ObjNO.allow_new_trade && ObjNO.iLT != 0) {
    for (const auto& row : open) ops.ExitFunction(db, row, r, ObjNO, CPrice);
    ObjNO.iLT = util::open_count(ObjNO);
    return;
  }
  if (entry <= now && now < exit && ObjNO.allow_new_trade) {
    if (const Operations::Family* fam = family_of(ops, ObjNO))
      for (const auto& row : open) fam->cont(row, db, r, ObjNO, CPrice);
  }
}

}  // namespace option_engine
