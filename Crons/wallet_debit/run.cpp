// The run: set-up, the two passes and the offer cycle, in order.
#include "Crons/wallet_debit/billing.h"

namespace wallet_debit {

int run(const core::mongo::Database& db, std::ostream& out, std::ostream& err) {
  const RunTimes t = run_times(core::clock::now());
  const AdminRates rates = admin_rates(db);
  ensure_billing_indexes(db);
  const Discovery found = discover(db, err);
  int missed = found.skipped;
  const AdminPass admin = admin_pass(db, t, rates, found, err);
  missed += admin.failed;
  int refused = 0;
  const std::vector<PlanCard> cards = plan_cards(db, err, refused);
  missed += refused;
  missed += plan_pass(db, t, found, admin, cards, out, err);
  missed += offer_cycle(db, t, err);
  return missed;
}

}  // namespace wallet_debit
