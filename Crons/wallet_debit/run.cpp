// The run: set-up, the two passes and the offer cycle, in order.
#include "Crons/wallet_debit/billing.h"

namespace wallet_debit {

int run(const core::mongo::Database& db, std::ostream& out, std::ostream& err, const std::optional<std::string>& day) {
  const RunTimes t = run_times(core::clock::now(), day);
  const AdminRates rates = admin_rates(db);
  ensure_billing_indexes(db);
  const Discovery found = discover(db, err);
  int missed = found.skipped;
  const AdminPass admin = admin_pass(db, t, rates, found, err);
  missed += admin.failed;
  const PlanCards plans = plan_cards(db, err);
  missed += plans.failed;
  missed += plan_pass(db, t, found, admin, plans, out, err);
  missed += offer_cycle(db, t, err);
  return missed;
}

}  // namespace wallet_debit
