#pragma once
// Helpers the executor's files share; not part of the library's contract.
#include <string>

#include "BackendExec/script_models/order_step.h"
#include "BackendExec/signal_runner/signal_runner.h"

namespace signal_runner::detail {

// Calls the test's step boundary hook when one is set.
void step_boundary(const char* where);

// A field the row must carry.
const Value& need(const Document& d, const char* field);
// A value that enters a filter: {$eq: v} for a scalar; a document, array or regex is refused.
Value eq(const Value& v);
// float(x) and int(x) as the stored data mean them (numbers, or numeric text).
double as_float(const Value& v);
int64_t as_int(const Value& v);
// A number for a comparison; anything else is a type error, as comparing it would be.
double num(const Value& v, const char* field);
std::string text(const Value& v);
bool is_text(const Value& v, const char* s);
// A stored integer: int32 when it fits.
Value int_value(int64_t v);

// (ExitPrice - EPrice) x Quantity for "BUY", the other way for anything else.
double trade_pnl(const Document& trade, double exit_price);

// The trade event record (the one the wallet job bills) of an entry or an exit.
Document event_record(const core::ObjectId& id, const Document& trade, const std::string& current_t);
// Inserts by chosen _id; a duplicate key means an earlier attempt made it.
void insert_event(const Db& db, bool live, const core::ObjectId& id, const Document& trade, const std::string& t);
void insert_trade(const Db& db, const Document& trade);

// The close of one trade under its close claim. Released: the claim was freed for a retry.
enum class CloseOutcome { Done, NotOpen, Released, Unknown };
CloseOutcome run_close(const Db& db, Redis& r, Claim& c);
// An entry or exit signal under its claim, from its step.
void run_entry(const Db& db, Redis& r, Claim& c, PassTally* tally);
void run_exit_signal(const Db& db, Redis& r, Claim& c);

// "EXIT" for an exit signal's row, else "ENTRY": the action its claims are taken under.
std::string signal_action(const Document& row);

// A claim's live order goes through the shared order step, one step per claim (its engine name
// carries the trade and the action), so the claim's holder is the step's one worker.
enum class ClaimOrder {
  Booked,         // taken, booked, and the claim completed with the booking
  Refused,        // refused, or no session: nothing stands
  NotSent,        // it never reached the broker: decide afresh
  Unsettled,      // the answer is not known yet (or its booking failed): settled on a later pass
  TakenUnbooked,  // an order placed before intents were kept, taken: book it from the claim's step
  Lost,           // such an order whose answer no record tells: never sent again
};
std::string step_engine(const Claim& c);
ClaimOrder from_step(script_models::StepOutcome o);
// Records step "ordering" just before the request leaves and places the order; trade holds the
// entry row (TType, TSymbol) or the trade (TradeType, Symbol). booking is completed with the
// claim's end.
ClaimOrder place_claim_order(const Db& db, Redis& r, Claim& c, const Document& trade, const Value& CPrice,
                             const Value& qty, script_models::Booking booking, const std::string& outcome);
// Where the order of a claim left at "ordering" stands; settles it through the order step.
ClaimOrder settle_claim_order(const Db& db, Redis& r, Claim& c);

// A resumed claim that has not acted yet, brought to this pass: its row's price (and the levels
// with it), the user's open and today's trade counts, the clock. The reason to wait instead, when
// the market is closed for it or its token has no live price above 0.
std::optional<std::string> refresh_claim(const Db& db, Redis& r, Claim& c, const std::string& current_t);

// TradeResponse records of a trade's orders of one Execution ("Entry" or "Exit").
int64_t order_count(const Db& db, const core::ObjectId& trade_id, const char* execution);
// The answer to the order placed after `before` records (with its retry): true taken, false refused,
// nullopt when there is none.
std::optional<bool> settled_order(const Db& db, const core::ObjectId& trade_id, const char* execution, int64_t before);

}  // namespace signal_runner::detail
