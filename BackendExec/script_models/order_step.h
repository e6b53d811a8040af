#pragma once
// The order step every engine places its orders through (an entry, an exit, a leg, a lot, a
// claim), and books what the broker holds: an order is sent once, and what the engine books for
// it is applied once, exactly when the broker took the order, also across store failures and
// restarts.
//
// How an engine uses it (one OrderStep per worker thread):
//   1. At the start of every pass (the first pass is the start-up), settle() and act on what it
//      returns: Booked (take the counters from the store), Refused (the refusal path), Dropped
//      (nothing stands: decide afresh).
//   2. For each order: declare the booking (the plain store writes that record it: an insert, a
//      closing update), then place() it. Only Booked means "taken and booked"; Refused runs the
//      engine's refusal path; anything else books nothing and sends nothing more for the script
//      in this pass.
//   3. A fill the engine learns of later (a resting order the broker filled) is booked with
//      book(), so that a failed write is completed by the next settle, never lost or doubled.
//
// What place() does: it writes one intent document into "OrderIntents" ({_id chosen here,
// Engine, Script, Name, Username, Time, Order: true, Booking, Detail}) before the order leaves;
// the adapter's order record in TradeResponse carries its _id in the added field "OrderIntent"
// and, for such an order, is written before the request leaves ("Unknown") and completed by the
// answer. Then, by the broker's answer:
//   Placed   the booking is applied and the intent deleted                      -> Booked
//   Refused  the intent is deleted                                              -> Refused
//   Unknown  (the answer was lost) the order book is asked at once (RouteSettle); while it does
//            not list the order, the adapter's "Unknown" record is the trace and the script is
//            held -> Unknown; found standing -> as Placed; found rejected, or cancelled with
//            nothing filled -> Refused
//   a booking write that fails leaves the intent in the store and the script held -> Pending
//   an error of the router (a store or transport failure) leaves the intent, holds the script
//            and reaches the caller; the next settle tells from the order record what happened.
// A held script (an intent of it still unsettled) sends nothing: place() answers Held without a
// request, and so it does while the process is stopping.
//
// settle() reads the worker's unsettled intents in one query (a second one, on TradeResponse,
// only when there are any) and settles each by its order records: an order standing ("Open" or
// "Close") books it; an "Unknown" one (a lost answer, or a process that ended while the request
// was on its way) is asked about with RouteSettle, from the user's broker session
// (BS_<Username>). Books lag the gateway, so an order the book does not list stays unknown (its
// script held, nothing more sent for it) until the book lists it, or until the book has been read
// without it kUnlistedReads times, the last at least kUnlistedWindow after it was sent (the
// reads are counted on the intent, so a restart keeps them): only then is it taken as never sent
// (Dropped, with a warning). Only refused ones ("Error") that the broker knew are a refusal, else
// nothing stands (Dropped); no order record at all means nothing left the machine, and the
// intent is dropped. A booking without an order (book()) is applied. An intent that stays
// unsettled keeps its script held until a later settle; a settle whose reads fail throws and
// keeps every script held as before.
//
// Bookings are idempotent by the order: every write carries the intent's _id ("OrderIntent",
// added to each inserted document and set by each update), an insert has its _id chosen before
// the order leaves (a second insert of it is a duplicate, taken as done), and an update matches
// only documents that this intent has not yet written. So a booking applied again after a
// failure part way, or after a restart, changes nothing that was already booked.
//
// A process killed (not stopped) at any point leaves what a settle completes: the intent and,
// once the request may have left, the order record. SIGINT and SIGTERM let the step finish: every
// place() and settle runs inside a core::proc::InFlight, which the service frame waits for.
//
// Threads: a step belongs to the worker thread that owns its scripts; no locks. Errors: store
// errors of the intent write reach the caller (nothing was sent); router errors too (see above);
// booking failures are outcomes (Pending), logged with the script and no secret.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace script_models {

inline constexpr const char* kIntentCollection = "OrderIntents";
// The field that ties an order record and the documents a booking wrote to their intent.
inline constexpr const char* kIntentField = "OrderIntent";
// A lost answer is taken as never sent only once the order book has been read without the order
// this many times, the last at least kUnlistedWindow after it was sent: books lag the gateway.
inline constexpr int kUnlistedReads = 3;
inline constexpr std::chrono::seconds kUnlistedWindow{60};

// The store writes that record one order (or fill) in the engine's own documents. Updates use
// update operators ($set and the like, never a replacement); the step adds the intent's guard.
class Booking {
 public:
  // An insert of doc into coll; doc gets its _id now when it has none (front of the document).
  Booking& insert(const core::mongo::Collection& coll, core::Document doc);
  Booking& update_one(const core::mongo::Collection& coll, core::Document filter, core::Document update);
  Booking& update_many(const core::mongo::Collection& coll, core::Document filter, core::Document update);
  // The writes of other, in their order, after these.
  Booking& append(const Booking& other);
  bool empty() const { return writes_.empty(); }
  size_t size() const { return writes_.size(); }

  // The stored form (one document per write) and back; from_store throws std::invalid_argument
  // for a form it does not know.
  core::Array to_store() const;
  static Booking from_store(const core::Value& stored);

  // Applies every write for intent (idempotent, see above) on the databases of client. A write
  // that fails throws; the ones before it stay applied.
  void apply(const core::mongo::Client& client, const core::Value& intent) const;
  // The writes as declared, with no mark and no guard: a booking no order stands behind (a paper
  // trade), which may simply fail.
  void apply_plain(const core::mongo::Client& client) const;

 private:
  enum class Op { Insert, UpdateOne, UpdateMany };
  struct Write {
    Op op;
    std::string db, coll;
    core::Document doc;  // the document to insert, or the update
    core::Document filter;
  };
  Booking& add(Op op, const core::mongo::Collection& coll, core::Document filter, core::Document doc);
  std::vector<Write> writes_;
};

// What an order is for.
struct OrderIntent {
  std::string script;     // the script's identity: what an unsettled order of it holds back
  std::string name;       // the order's role in the engine ("first entry", "exit", "leg CE", ...)
  core::Value user;       // the script's user: the broker session a later settle asks with
  Booking booking;        // applied once the broker holds the order; empty for a resting order
  core::Document detail;  // the engine's own values, handed back by settle()
};

// The router's values of one placement (order_router::RoutePlace, in its order).
struct BrokerOrder {
  core::Value BName, User_Id, SessId, Exchange, Token, CPrice, Quantity, BKType, Sym, pCode, Username, current_t,
      ScalpType, Targettype, Secret_key, GroupN, producttype, Execution, Reportid, IPaddress;
};

enum class StepOutcome {
  Booked,   // the broker holds the order, and its booking is applied
  Refused,  // the broker said no: nothing stands; run the refusal path
  Unknown,  // the answer was lost and the order book cannot tell yet; the script is held
  Pending,  // the broker holds the order, its booking failed; the script is held, the next settle books it
  Dropped,  // it never reached the broker's book: nothing stands, nothing booked; decide afresh
  Held,     // nothing sent: an earlier order of the script is unsettled, or the process is stopping
};
const char* outcome_name(StepOutcome o);

// An intent that a settle() brought to an end.
struct SettledIntent {
  core::Value id;
  std::string script, name;
  core::Document detail;
  StepOutcome outcome;  // Booked, Refused or Dropped
};

class OrderStep {
 public:
  // db: the trade database, where the intents and the order records live. engine: the worker's
  // name, unique per worker of the system ("scalp_engine/Single"): a settle reads only its own.
  OrderStep(core::mongo::Database db, core::redis::Pool& r, std::string engine);

  // Places order for intent (see the header's opening). A paper trade places nothing and
  // books itself; it does not come here.
  StepOutcome place(const OrderIntent& intent, const BrokerOrder& order);
  // Books a fill the broker made of an order placed before: Booked, Pending (the next settle
  // applies it) or Held (the script has an unsettled order, or the process is stopping).
  StepOutcome book(const OrderIntent& intent);
  // The pass-start settle: the intents it ended, in the order they were written.
  std::vector<SettledIntent> settle();
  // Whether the script has an unsettled intent (loaded from the store on first use).
  bool held(const std::string& script);

  // What the settles of one lost answer have seen of the order book: when the order was sent, how
  // many reads did not list it, and when the last of them was.
  struct Unlisted {
    core::clock::TimePoint sent;
    int reads = 0;
    std::optional<core::clock::TimePoint> last;
  };

  const std::string& engine() const { return engine_; }
  const core::mongo::Database& database() const { return db_; }

 private:
  StepOutcome finish_placed(const core::Value& id, const OrderIntent& intent);
  StepOutcome settle_unknown(const core::Value& id, const OrderIntent& intent, const core::Value& record_id,
                             const Unlisted& seen);
  void forget(const core::Value& id);
  void load();

  core::mongo::Database db_;
  core::mongo::Collection intents_, records_;
  core::redis::Pool& r_;
  std::string engine_;
  bool loaded_ = false;
  std::set<std::string> held_;  // scripts with an unsettled intent
};

}  // namespace script_models
