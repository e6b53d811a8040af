// The admin-rate pass with its ledger and balance rows, the plan cards, and the per-plan pass
// with its wallet debits.
#include <algorithm>
#include <cmath>
#include <set>

#include "Crons/wallet_debit/billing.h"
#include "core/py/py.h"

namespace wallet_debit {

using core::Document;
using core::Value;

namespace {

std::optional<Document> by_key(const core::mongo::Collection& coll, const std::string& key) {
  return coll.find_one(Document{{kBillingKey, key}});
}

// Inserts unless the key is there already; false when it was (a write lost in a crash that the
// store did take, or a second writer).
bool insert_once(const core::mongo::Collection& coll, const Document& doc) {
  try {
    coll.insert_one(doc);
    return true;
  } catch (const core::mongo::OperationFailure& e) {
    if (!e.is_duplicate_key()) throw;
    return false;
  }
}

// The charge a ledger row already booked: its "Credit Use", whole again when this run's charge is
// the same whole amount (the row stores it as a double).
Num booked_charge(const Document& ledger, const Num& computed) {
  const Value* v = ledger.get("Credit Use");
  if (!v) throw BadValue("the day's ledger row has no \"Credit Use\"");
  Num stored = Num::of(*v, "the day's ledger \"Credit Use\"");
  if (computed.whole() && computed.to_double() == stored.to_double()) return computed;
  return stored;
}

// A rate in use: a finite number of 0 or more.
double usable_rate(double rate, const char* field) {
  if (!(std::isfinite(rate) && rate >= 0))
    throw BadValue(std::string(field) + " is " + core::py::repr_float(rate) + ", not a finite number of 0 or more");
  return rate;
}

Num admin_charge(const Counts& c, const AdminRates& r) {
  Num live = Num(c.live_entry + c.live_exit) * r.live;
  Num paper = Num(c.paper_entry + c.paper_exit) * r.paper;
  Num chart_live = Num(c.chart_live) * r.chart_live;
  Num chart_paper = Num(c.chart_paper) * r.chart_paper;
  return live + paper + chart_live + chart_paper;
}

// One user at admin rates: the ledger row, then the balance row, each only when the day's key
// is not there yet; a balance row after a crash takes the charge its ledger row booked. Returns
// the charge booked earlier when it differs from this run's (nothing more is booked).
std::optional<Num> book_user(const core::mongo::Database& db, const RunTimes& t, const std::string& user,
                             const Num& computed) {
  const auto ledger = db.collection("CreditManagment");
  const auto balances = db.collection("AdminAmount");
  const std::string key = billing_key(t.current_date, user);
  std::optional<Document> booked = by_key(ledger, key);
  if (!booked) {
    Num amt = admin_balance(db);
    if (!insert_once(ledger, credit_row(user, t.current_date, computed, amt - computed, key)))
      booked = by_key(ledger, key);
  }
  const Num charge = booked ? booked_charge(*booked, computed) : computed;
  if (!by_key(balances, key)) insert_once(balances, balance_row(admin_balance(db) - charge, t.current_t, key));
  if (charge.to_double() != computed.to_double()) return charge;
  return std::nullopt;
}

// A plan's stored rate as used: "N/A" 0, a number its value, a numeric text its value.
double rate_in_use(const Document& card, const char* field) {
  const Value* v = card.get(field);
  if (!v) return 0.0;
  if (v->is_string()) {
    if (v->as_string() == "N/A") return 0.0;
    double parsed = 0;
    try {
      parsed = core::py::to_float(v->as_string());
    } catch (const core::py::Error&) {
      throw BadValue(std::string(field) + " is a text that holds no number");
    }
    return usable_rate(parsed, field);
  }
  if (v->is_number()) return usable_rate(v->number(), field);
  throw BadValue(std::string(field) + " is " + v->type_name() + ", not a number");
}

Num wallet_sum(const core::mongo::Collection& wallet, Document match) {
  Document group{{"_id", Value()}, {"totalSum", Document{{"$sum", "$money"}}}};
  core::Array pipeline{Value(Document{{"$match", std::move(match)}}), Value(Document{{"$group", group}})};
  auto rows = wallet.aggregate(pipeline);
  if (rows.empty()) return Num(int64_t{0});
  const Value* sum = rows.front().get("totalSum");
  if (!sum) throw BadValue("the wallet sum has no totalSum");
  return Num::of(*sum, "the wallet sum");
}

// The user's events under plan names that no card charges (a refused card is reported already);
// each such name is logged and counted once.
int unbilled_plans(const UserEvents& ev, const PlanCards& plans, const std::string& user, std::ostream& err) {
  int missed = 0;
  for (const auto& [plan, c] : ev.by_plan) {
    if (plan.is_string()) {
      const std::string& name = plan.as_string();
      if (plans.refused.count(name)) continue;
      auto card = [&](const PlanCard& p) { return p.name == name; };
      if (std::any_of(plans.cards.begin(), plans.cards.end(), card)) continue;
    }
    err << kProgram << ": " << c.activity() << " events of user " << user << " under "
        << (plan.is_string() ? "plan " + plan.as_string() : std::string("no plan name"))
        << " not debited: no rate card of that name" << std::endl;
    ++missed;
  }
  return missed;
}

}  // namespace

Num admin_balance(const core::mongo::Database& db) {
  core::mongo::FindOptions last;
  last.sort = Document{{"$natural", -1}};
  auto doc = db.collection("AdminAmount").find_one({}, last);
  if (!doc) return Num(int64_t{0});
  const Value* a = doc->get("Amount");
  if (!a) throw BadValue("the last AdminAmount document has no Amount");
  if (a->is_string()) {
    try {
      return Num(core::py::to_int(a->as_string()));
    } catch (const core::py::Error&) {
      throw BadValue("the last AdminAmount is a text that holds no whole number");
    }
  }
  return Num::of(*a, "the last AdminAmount");
}

AdminPass admin_pass(const core::mongo::Database& db, const RunTimes& t, const AdminRates& rates,
                     const Discovery& found, std::ostream& err) {
  AdminPass pass;
  pass.events.resize(found.users.size());
  for (size_t i = 0; i < found.users.size(); ++i) {
    const std::string& user = found.users[i];
    try {
      pass.events[i] = count_events(db, user, found.collections.at(user), t);
      const Num charge = admin_charge(pass.events[i]->all, rates);
      if (auto booked = book_user(db, t, user, charge)) {
        err << kProgram << ": admin credit of user " << user << " on " << t.current_date << " was booked as "
            << booked->text() << ", but this run counts " << charge.text() << "; nothing more booked" << std::endl;
        ++pass.failed;
      }
    } catch (const core::mongo::ConnectionFailure&) {
      throw;
    } catch (const std::exception& e) {  // a store refusal or an unusable stored amount
      err << kProgram << ": admin credit of user " << user << " not booked: " << e.what() << std::endl;
      ++pass.failed;
    }
  }
  return pass;
}

PlanCards plan_cards(const core::mongo::Database& db, std::ostream& err) {
  core::mongo::FindOptions o;
  o.projection = Document{{"_id", int32_t{0}}};
  PlanCards plans;
  for (const Document& d : db.collection("AdminAddPlan").find({}, o)) {
    const Value* name = d.get("Planname");
    if (name && !name->is_string()) {
      err << kProgram << ": a plan card's Planname is " << name->type_name() << ", not text; card skipped" << std::endl;
      ++plans.failed;
      continue;
    }
    PlanCard card;
    card.name = name ? name->as_string() : "N/A";
    try {
      card.live = rate_in_use(d, "CVNLiveTrade");
      card.paper = rate_in_use(d, "CVNPaperTrade");
      card.chart_live = rate_in_use(d, "ChartLiveTrade");
      card.chart_paper = rate_in_use(d, "ChartPaperTrade");
    } catch (const BadValue& e) {
      err << kProgram << ": plan " << card.name << " not charged: " << e.what() << std::endl;
      plans.refused.insert(card.name);
      continue;
    }
    auto& cards = plans.cards;
    auto same = std::find_if(cards.begin(), cards.end(), [&](const PlanCard& c) { return c.name == card.name; });
    if (same == cards.end()) {
      cards.push_back(card);
    } else if (same->live != card.live || same->paper != card.paper || same->chart_live != card.chart_live ||
               same->chart_paper != card.chart_paper) {
      err << kProgram << ": plan " << card.name << " not charged: two rate cards of that name disagree" << std::endl;
      plans.refused.insert(card.name);
    }
  }
  std::erase_if(plans.cards, [&](const PlanCard& c) { return plans.refused.count(c.name) > 0; });
  plans.failed += static_cast<int>(plans.refused.size());
  return plans;
}

bool debit(const core::mongo::Database& db, const RunTimes& t, const std::string& user, const std::string& plan,
           double charge, int64_t activity, std::ostream& out) {
  const auto wallet = db.collection("walletmanagment");
  const std::string key = billing_key(t.current_date, user, plan);
  // The day's debit is there: the same when it holds this step's charge and event count.
  auto already = [&](const Document& booked) {
    out << "Wallet of user " << user << " already charged for plan " << plan << " on " << t.current_date << std::endl;
    const Value* money = booked.get("money");
    const Value* count = booked.get("Activity");
    return money && money->is_number() && money->number() == charge && count && count->is_integer() &&
           count->integer() == activity;
  };
  if (charge != 0)
    if (auto booked = by_key(wallet, key)) return already(*booked);
  Num w = wallet_sum(wallet, Document{{"Username", user},
                                      {"Transactiontype", Document{{"$ne", "Deposit"}}},
                                      {"TransactionRequest", "Complete"}});
  Num d = wallet_sum(wallet,
                     Document{{"Username", user}, {"Transactiontype", "Deposit"}, {"TransactionRequest", "Complete"}});
  Num balance = d - w;
  out << "current_balance " << balance.text() << std::endl;
  double remaining = balance.to_double() - charge;
  if (charge != 0 && !insert_once(wallet, debit_row(user, charge, t.current_t, remaining, activity, key))) {
    auto booked = by_key(wallet, key);
    return booked && already(*booked);
  }
  out << "Updated wallet for user " << user << ": Deducted \u20b9" << core::py::repr_float(charge) << std::endl;
  return true;
}

int plan_pass(const core::mongo::Database& db, const RunTimes& t, const Discovery& found, const AdminPass& admin,
              const PlanCards& plans, std::ostream& out, std::ostream& err) {
  int failed = 0;
  for (size_t i = 0; i < found.users.size(); ++i) {
    const std::string& user = found.users[i];
    // A user whose counts failed in the first pass is counted again here.
    std::optional<UserEvents> ev = admin.events[i];
    for (const PlanCard& card : plans.cards) {
      try {
        if (!ev) ev = count_events(db, user, found.collections.at(user), t);
        const Counts c = ev->plan(card.name);
        double charge = static_cast<double>(c.live_entry + c.live_exit) * card.live;
        charge += static_cast<double>(c.paper_entry + c.paper_exit) * card.paper;
        charge += static_cast<double>(c.chart_live) * card.chart_live;
        charge += static_cast<double>(c.chart_paper) * card.chart_paper;
        if (!debit(db, t, user, card.name, charge, c.activity(), out)) {
          err << kProgram << ": plan " << card.name << " of user " << user << " on " << t.current_date
              << " was charged for other events than this run counts (" << c.activity() << " events, "
              << core::py::repr_float(charge) << "); nothing more charged" << std::endl;
          ++failed;
        }
      } catch (const core::mongo::ConnectionFailure&) {
        throw;
      } catch (const std::exception& e) {
        out << "Error updating wallet for user " << user << ": " << e.what() << std::endl;
        err << kProgram << ": plan " << card.name << " of user " << user << " not debited: " << e.what() << std::endl;
        ++failed;
      }
    }
    if (ev) failed += unbilled_plans(*ev, plans, user, err);
  }
  return failed;
}

}  // namespace wallet_debit
