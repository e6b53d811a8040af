#pragma once
// The daily billing run of wallet_debit, one thread, in four steps that each finish for every
// user before the next starts:
//   1. set-up (setup.cpp): the run's times and day window (the run day 00:00:00-23:58:00 as
//      text), the administrator's four rates from the one "Admin" profile, and each user's
//      trade-report collections found from the scalping, option and pattern scripts;
//   2. the admin-rate pass (charges.cpp): each user's events of the day priced at the admin
//      rates, booked as one CreditManagment row and one AdminAmount row;
//   3. the per-plan pass (charges.cpp): each user's events under each distinct plan name priced
//      at that plan's rates and debited from the wallet ("TradePrice") when not zero;
//   4. the month's offer cycle (offers.cpp).
// events.cpp counts a user's events, grouped by plan name, once for both passes; money.h holds
// the documents' layouts, the billing keys and the amounts' arithmetic; run.cpp the order.
//
// The billed day is the clock's India day at the start, or a day given by the caller (a rerun
// after midnight bills the day that failed); the times written are the clock's.
//
// Charged once: every ledger row, balance row and debit carries a billing key (day and user, and
// plan for a debit) under a unique sparse index, and a step writes only what its key does not
// hold yet, so rerunning the day after a clean end or a crash writes only what is missing. A
// rerun that counts other events than a booked row was charged for charges nothing more and
// counts it as missed. The caller holds the single-instance lock.
//
// Money is finite: a rate that is not a finite number of 0 or more, or a stored amount or sum
// that is not finite, is refused (BadValue), and no row is ever built with NaN or infinity.
//
// Failures: a missing or second "Admin" profile, or an admin rate that is unusable, ends the run
// before any write (BadValue). A document, a plan card, a user step, or events under a plan name
// with no rate card, are logged on `err` and counted; the others go on. A lost connection ends
// the run with the driver's error.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Crons/wallet_debit/money.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace wallet_debit {

inline constexpr const char* kProgram = "wallet_debit";

// ---- Set-up (setup.cpp) ---------------------------------------------------------------------

struct RunTimes {
  std::string current_t;                                           // "%Y.%m.%d %H:%M:%S", India time at the start
  std::string current_date;                                        // "%Y.%m.%d", the run day
  std::string window_start;                                        // current_date + " 00:00:00"
  std::string window_end;                                          // current_date + " 23:58:00"
  std::string month() const { return current_date.substr(0, 7); }  // "%Y.%m" of the run day
};
// The run's times at `now`, billing the India day of `now` or, when given, `day` ("%Y.%m.%d").
RunTimes run_times(core::clock::TimePoint now, const std::optional<std::string>& day = std::nullopt);
// A billing day given on the command line, "YYYY-MM-DD" or "YYYY.MM.DD", as "%Y.%m.%d". BadValue
// for a text that names no date, or a day after the India day of `now` (its events are not all
// made yet, and its key would stop the day's own run).
std::string billing_day(const std::string& text, core::clock::TimePoint now);

struct AdminRates {
  Num live{int64_t{0}}, paper{int64_t{0}}, chart_live{int64_t{0}}, chart_paper{int64_t{0}};
};
// The rates of the "Admin" profile, each keeping its stored kind, 0 when missing. BadValue when
// there is no "Admin" profile, more than one (a second one would set everyone's rates), or a rate
// that is not a finite number of 0 or more.
AdminRates admin_rates(const core::mongo::Database& db);

struct Discovery {
  std::vector<std::string> users;                               // each once, in order found
  std::map<std::string, std::vector<std::string>> collections;  // per user, each once, found order
  int skipped = 0;                                              // script documents that name nothing
};
// Every script of the three families, whatever its Trading and DeleteSignal, names its trade
// report (script_models' names, so option reports of every Targettype are found); every user
// with a document in a named collection is billed, and so is every user with a charting record
// (after them, with no collection of their own unless a report holds them). A script whose name
// pieces are unusable is logged and counted.
Discovery discover(const core::mongo::Database& db, std::ostream& err);

// ---- Events (events.cpp) --------------------------------------------------------------------

struct Counts {
  int64_t live_entry = 0, live_exit = 0, paper_entry = 0, paper_exit = 0, chart_live = 0, chart_paper = 0;
  int64_t activity() const { return live_entry + live_exit + paper_entry + paper_exit + chart_live + chart_paper; }
  Counts& operator+=(const Counts& o);
};
// The charting executor's value of StretegyType in LiveTradeRecord and PaperTradeRecord.
inline constexpr const char* kChartingType = "ChartingPlatform";

struct UserEvents {
  Counts all;                                           // every event of the day, whatever its plan
  std::vector<std::pair<core::Value, Counts>> by_plan;  // by stored Planname, in first-seen order
  // The events whose Planname is exactly this text (none: all zero).
  Counts plan(const std::string& name) const;
};
// The user's events in the day window: entries by ETime in the window, exits by ExitTime in the
// window (so a position held over midnight has its exit billed on the day it closed, once);
// charting records by DateTime. One grouped count per collection and kind, so the per-plan pass
// needs no counts of its own.
UserEvents count_events(const core::mongo::Database& db, const std::string& user,
                        const std::vector<std::string>& collections, const RunTimes& t);

// The filters, for tests and the benchmark: a trade-report count (entries by ETime, exits by
// ExitTime in the day window) and a charting count.
core::Document report_filter(const std::string& user, const char* execution, bool exits, const RunTimes& t);
core::Document charting_filter(const std::string& user, const RunTimes& t);

// ---- Charges (charges.cpp) ------------------------------------------------------------------

// The admin balance: the Amount of the last AdminAmount document in natural order, as a number
// (a whole-number text is read as that number); 0 when there is none. BadValue otherwise.
Num admin_balance(const core::mongo::Database& db);

// The admin-rate pass: one ledger row and one balance row per user and day. Returns the users
// that failed, a booked row whose charge differs from this run's among them; their events are
// returned for the plan pass (nullopt for a user whose events could not be counted).
struct AdminPass {
  std::vector<std::optional<UserEvents>> events;  // by position in Discovery::users
  int failed = 0;
};
AdminPass admin_pass(const core::mongo::Database& db, const RunTimes& t, const AdminRates& rates,
                     const Discovery& found, std::ostream& err);

struct PlanCard {
  std::string name;                                             // Planname, "N/A" when missing
  double live = 0, paper = 0, chart_live = 0, chart_paper = 0;  // rates in use
};
struct PlanCards {
  std::vector<PlanCard> cards;    // the usable cards, each name once
  std::set<std::string> refused;  // names whose cards failed: their events are not debited
  int failed = 0;                 // the refused names and the cards with no text name
};
// The cards of AdminAddPlan. A card whose rates cannot be used ("N/A" is 0, a finite number of 0
// or more, or a text that holds one, its value; anything else unusable), or two cards of one
// name that disagree, fail that plan: logged and counted.
PlanCards plan_cards(const core::mongo::Database& db, std::ostream& err);

// One wallet debit step of a user and a plan: the balance from the two sum pipelines, printed,
// and the "TradePrice" debit when the charge is not zero and the day's key for user and plan is
// not yet in the wallet. Returns false when the key holds a debit of another charge or event
// count than this step's (nothing more is charged). Throws what the store or the amounts throw;
// the pass catches it.
bool debit(const core::mongo::Database& db, const RunTimes& t, const std::string& user, const std::string& plan,
           double charge, int64_t activity, std::ostream& out);

// The per-plan pass over every user and card. Returns the steps that failed, the debits that
// differ from this run's count, and the users' plan names with events but no rate card.
int plan_pass(const core::mongo::Database& db, const RunTimes& t, const Discovery& found, const AdminPass& admin,
              const PlanCards& plans, std::ostream& out, std::ostream& err);

// ---- Offers (offers.cpp) --------------------------------------------------------------------

// The month's offer cycle on the run day's month: credit use not yet staged becomes "Target"
// and "Offer" stages, continuing after the month's last stage; only when both prices are
// positive numbers. Returns 1 when the cycle could not run (logged), else 0.
int offer_cycle(const core::mongo::Database& db, const RunTimes& t, std::ostream& err);

// ---- The run --------------------------------------------------------------------------------

// The whole run at the clock's now(), billing `day` when given (see run_times); returns how many
// things it missed (0: everything billed).
int run(const core::mongo::Database& db, std::ostream& out, std::ostream& err,
        const std::optional<std::string>& day = std::nullopt);

}  // namespace wallet_debit
