// The per-tick dispatcher and its daily profit/loss gate, the market-hours gate with the
// day-start orders, the whole-position exits, the hold exit, the contract roll-over, and the
// ladders' quantity progression and average target.
#include <cmath>
#include <limits>

#include "BackendExec/scalp_engine/scalp_engine.h"
#include "BackendExec/scalp_engine/util.h"

namespace scalp_engine {
namespace {

using core::Value;
using util::number_or;

}  // namespace

// ---- Quantity progression and average target ---------------------------------------------------

int64_t calculate_next_quantity(const Newscalpclass& ObjNS, int64_t current_position_count) {
  const double lot = number_or(ObjNS.Lot, 0.0);
  const double base = lot * static_cast<double>(ObjNS.Quantity);
  // A "Single" record carries no progression settings: every entry is the base size.
  if (!ObjNS.IncrementType.present() || !ObjNS.StepUp.present() || !ObjNS.Incrementvalue.present())
    return static_cast<int64_t>(std::trunc(base));
  const double step_up = number_or(ObjNS.StepUp.get(), 0.0);
  if (!(step_up > 0)) {
    util::log().warn("Script {} has StepUp {}; entries keep the base size", script_key(ObjNS),
                        util::text(ObjNS.StepUp.get()));
    return static_cast<int64_t>(std::trunc(base));
  }
  const double inc = number_or(ObjNS.Incrementvalue.get(), 0.0);
  const double n = static_cast<double>(current_position_count);
  const int64_t next_repeat_count = current_position_count + 1;
  double calculated_quantity;
  if (util::is_text(ObjNS.IncrementType.get(), "Multiplication")) {
    double step_up_cycles = std::floor(static_cast<double>(next_repeat_count) / step_up);
    double calculated_lot_size_value = step_up_cycles == 0 ? 1.0 : std::pow(inc, step_up_cycles);
    calculated_quantity = base * calculated_lot_size_value;
  } else {
    double step_up_cycles = std::floor(n / step_up);
    double calculated_lot_size_value = step_up_cycles * inc;
    calculated_quantity = lot * (calculated_lot_size_value + static_cast<double>(ObjNS.Quantity));
  }
  if (!(calculated_quantity > 0)) calculated_quantity = base;
  if (!std::isfinite(calculated_quantity) || std::fabs(calculated_quantity) > 9.0e18)
    throw std::overflow_error("next quantity of " + script_key(ObjNS) + " is out of range");
  return static_cast<int64_t>(std::trunc(calculated_quantity));
}

double calculate_average_target1(Newscalpclass& ObjNS, double cprice) {
  const Value& lot_size = ObjNS.LotSize;
  double twp = number_or(ObjNS.total_weighted_price, 0.0) + cprice * number_or(lot_size, 0.0);
  ObjNS.total_weighted_price = Value(twp);
  if (ObjNS.total_quantity.is_integer() && lot_size.is_integer())
    ObjNS.total_quantity = Value(ObjNS.total_quantity.integer() + lot_size.integer());
  else
    ObjNS.total_quantity = Value(number_or(ObjNS.total_quantity, 0.0) + number_or(lot_size, 0.0));
  const double tq = number_or(ObjNS.total_quantity, 0.0);
  // Empty sums and an entry of no size: the entry's own price is the average.
  double weighted_avg_price = tq != 0 ? twp / tq : cprice;
  const bool pct = util::is_text(ObjNS.TStype, "Percentage");
  double target_price;
  if (util::is_text(ObjNS.TType, "BUY"))
    target_price = pct ? weighted_avg_price + (weighted_avg_price * ObjNS.Target1) / 100 : weighted_avg_price + ObjNS.Target1;
  else
    target_price = pct ? weighted_avg_price - (weighted_avg_price * ObjNS.Target1) / 100 : weighted_avg_price - ObjNS.Target1;
  return std::nearbyint(target_price / 0.05) * 0.05;
}

}  // namespace scalp_engine
