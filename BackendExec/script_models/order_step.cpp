/*
 * Places broker orders and applies the database writes that belong to them, keeping enough state
 * to pick up after a lost answer or a failed write. An intent holding the serialized booking is
 * stored first, then the order is sent, and when the broker holds it the booking is applied and
 * the intent deleted. When the result is unclear, the intent stays and its script is held, so
 * further orders for that script are turned away. settle() walks the engine's remaining intents in
 * _id order and uses the order records, and for lost answers the order book, to end them or leave
 * them. The set of held scripts mirrors the stored intents: it is loaded once on demand and
 * rebuilt by a completed settle().
 */
#include "BackendExec/script_models/order_step.h"

#include <spdlog/spdlog.h>

#include <map>
#include <stdexcept>

#include "BackendExec/Brokers/order_router/order_router.h"
#include "BackendExec/script_models/broker_session.h"
#include "core/clock/clock.h"
#include "core/proc/proc.h"
#include "core/py/py.h"

namespace script_models {
namespace {

using core::Document;
using core::Value;

// Indexed by the number of the enumerator, so the table must keep the order in which Op declares
// its values. from_store() compares against these same strings, so changing one makes intents
// already in the database unreadable.
const char* op_name(int op) {
  static const char* names[] = {"insert", "update_one", "update_many"};
  return names[op];
}

bool is_placed_state(const std::string& s) { return s == "Open" || s == "Close"; }

// A missing field and a field of another type both come back as an empty string, so callers test
// for emptiness and need no separate type check.
std::string text_of(const Value* v) { return v && v->is_string() ? v->as_string() : std::string(); }

// Whether an order record names a broker order id: the broker knew the order. A refused record
// without one never reached the broker's book.
bool names_broker_order(const Document& rec) {
  const Value* resp = rec.get("Response");
  if (!resp || !resp->is_string() || resp->as_string().empty()) return false;
  try {
    Value parsed = core::py::json_loads(resp->as_string());
    const Value* data = parsed.is_document() ? parsed.as_document().get("data") : nullptr;
    const Value* id = data && data->is_document() ? data->as_document().get("rms_order_id") : nullptr;
    // An id of any other type, such as a number, counts as named; null and the empty string do
    // not.
    return id && !id->is_null() && !(id->is_string() && id->as_string().empty());
  } catch (const std::exception&) {
    // A response that is not JSON, such as a plain error text, counts as naming no order.
    return false;
  }
}

// What the order records of one intent say: the adapter writes one per attempt (a refused
// first attempt and a second one that stands, say).
struct Records {
  std::optional<Document> placed, unknown, refused;
};
// Within one kind the last record wins, and records in any other state are ignored. Callers look
// at placed first, then unknown, then refused: an "Error" record followed by an "Open" one fills
// both refused and placed, and the intent is treated as placed.
Records sort_records(const std::vector<Document>& recs) {
  Records out;
  for (const auto& rec : recs) {
    const std::string state = text_of(rec.get("Order"));
    if (is_placed_state(state)) out.placed = rec;
    else if (state == "Unknown") out.unknown = rec;
    else if (state == "Error") out.refused = rec;
  }
  return out;
}

}  // namespace

const char* outcome_name(StepOutcome o) {
  switch (o) {
    case StepOutcome::Booked:
      return "booked";
    case StepOutcome::Refused:
      return "refused";
    case StepOutcome::Unknown:
      return "unknown";
    case StepOutcome::Pending:
      return "booking pending";
    case StepOutcome::Dropped:
      return "not taken";
    case StepOutcome::Held:
      return "held";
  }
  return "?";
}

// ---- Booking ----------------------------------------------------------------------------------

Booking& Booking::add(Op op, const core::mongo::Collection& coll, Document filter, Document doc) {
  // Keeps the names of the database and collection instead of the handle, so the write can be
  // stored as a document and run later through another client. Write takes the document before the
  // filter, the reverse of this method's parameters.
  writes_.push_back(Write{op, coll.database().name(), coll.name(), std::move(doc), std::move(filter)});
  return *this;
}

Booking& Booking::insert(const core::mongo::Collection& coll, Document doc) {
  // The _id is fixed here, before the booking is stored, so repeating the insert runs into the
  // duplicate key instead of creating a second document. An _id the caller supplied is kept.
  if (!doc.contains("_id")) {
    Document with_id{{"_id", Value(core::ObjectId::generate())}};
    for (auto& [k, v] : doc) with_id.append(k, std::move(v));
    doc = std::move(with_id);
  }
  return add(Op::Insert, coll, {}, std::move(doc));
}

Booking& Booking::update_one(const core::mongo::Collection& coll, Document filter, Document update) {
  return add(Op::UpdateOne, coll, std::move(filter), std::move(update));
}

Booking& Booking::update_many(const core::mongo::Collection& coll, Document filter, Document update) {
  return add(Op::UpdateMany, coll, std::move(filter), std::move(update));
}

// The other booking's writes go after the ones already here, and apply() runs them in that order.
Booking& Booking::append(const Booking& other) {
  writes_.insert(writes_.end(), other.writes_.begin(), other.writes_.end());
  return *this;
}

core::Array Booking::to_store() const {
  core::Array out;
  for (const auto& w : writes_) {
    Document d{{"Op", op_name(static_cast<int>(w.op))}, {"Db", w.db}, {"Collection", w.coll}};
    // As text: a filter's and an update's operator names cannot be stored as field names.
    if (w.op != Op::Insert) d.append("Filter", core::to_canonical_json(w.filter));
    d.append("Document", core::to_canonical_json(w.doc));
    out.emplace_back(std::move(d));
  }
  return out;
}

// The reverse of to_store(). A wrong shape, an unknown kind or a missing name throws, so the
// caller gets the whole list of writes or none of it.
Booking Booking::from_store(const Value& stored) {
  if (!stored.is_array()) throw std::invalid_argument("stored booking is not a list");
  Booking b;
  for (const Value& e : stored.as_array()) {
    if (!e.is_document()) throw std::invalid_argument("stored booking write is not a document");
    const Document& d = e.as_document();
    const std::string op = text_of(d.get("Op"));
    // Starts as an insert; the chain below changes the kind for the two updates and rejects any
    // other text.
    Write w{Op::Insert, text_of(d.get("Db")), text_of(d.get("Collection")), {}, {}};
    if (op == "update_one") w.op = Op::UpdateOne;
    else if (op == "update_many") w.op = Op::UpdateMany;
    else if (op != "insert") throw std::invalid_argument("stored booking write of unknown kind");
    if (w.db.empty() || w.coll.empty()) throw std::invalid_argument("stored booking write names no collection");
    w.doc = core::from_json(text_of(d.get("Document")));
    if (w.op != Op::Insert) w.filter = core::from_json(text_of(d.get("Filter")));
    b.writes_.push_back(std::move(w));
  }
  return b;
}

// Runs the writes in order and can be called again after a partial run. If an insert went through
// and the update after it failed, the next call gets a duplicate key for the insert, passes over
// it and goes on to the update. Any other failure leaves the loop and keeps the remaining writes
// undone, which is why the intent must outlive this call.
void Booking::apply(const core::mongo::Client& client, const Value& intent) const {
  for (const auto& w : writes_) {
    auto coll = client.database(w.db).collection(w.coll);
    if (w.op == Op::Insert) {
      Document doc = w.doc;
      doc.set(kIntentField, intent);
      try {
        coll.insert_one(doc);
      } catch (const core::mongo::OperationFailure& e) {
        if (!e.is_duplicate_key()) throw;  // its _id is there: an earlier apply wrote it
      }
      continue;
    }
    // Only documents this intent has not written yet; each one it writes is marked.
    Document filter = w.filter;
    // The mark holds a single id, and a later intent's mark replaces it. One intent must therefore
    // be finished before another writes the same documents, or this condition no longer recognizes
    // the first one's work.
    filter.set(kIntentField, Document{{"$ne", intent}});
    Document update = w.doc;
    // The mark is added through $set, which cannot be mixed with the plain fields of a replacement
    // document.
    for (const auto& [k, v] : update)
      if (k.empty() || k[0] != '$') throw std::invalid_argument("a booking update must use update operators");
    Value* set = update.get("$set");
    if (!set) {
      update.append("$set", Document{{kIntentField, intent}});
    } else {
      // The mark joins an existing $set, so the booking's own fields there are kept.
      if (!set->is_document()) throw std::invalid_argument("a booking's $set is not a document");
      set->as_document().set(kIntentField, intent);
    }
    if (w.op == Op::UpdateOne) coll.update_one(filter, update);
    else coll.update_many(filter, update);
  }
}

// Runs the same writes without an intent's mark, so it must not be repeated: a second call would
// run a $inc twice and fail on an insert whose _id already exists.
void Booking::apply_plain(const core::mongo::Client& client) const {
  for (const auto& w : writes_) {
    auto coll = client.database(w.db).collection(w.coll);
    if (w.op == Op::Insert) coll.insert_one(w.doc);
    else if (w.op == Op::UpdateOne) coll.update_one(w.filter, w.doc);
    else coll.update_many(w.filter, w.doc);
  }
}

// ---- OrderStep --------------------------------------------------------------------------------

OrderStep::OrderStep(core::mongo::Database db, core::redis::Pool& r, std::string engine)
    : db_(std::move(db)),
      intents_(db_.collection(kIntentCollection)),
      records_(db_.collection("TradeResponse")),
      r_(r),
      engine_(std::move(engine)) {}

// Fills the held scripts from the intents left by an earlier run. The flag is set last, so if the
// query throws, the next call reads again instead of trusting an empty set.
void OrderStep::load() {
  if (loaded_) return;
  core::mongo::FindOptions opts;
  opts.projection = Document{{"Script", int32_t{1}}};
  for (const auto& d : intents_.find(Document{{"Engine", engine_}}, opts)) held_.insert(text_of(d.get("Script")));
  loaded_ = true;
}

// The first call may query the database and throw. Holding goes by script alone, whichever user or
// order name the intent has.
bool OrderStep::held(const std::string& script) {
  load();
  return held_.count(script) != 0;
}

// The stored booking goes with the intent, so for a placed order this must come after the booking
// has been applied.
void OrderStep::forget(const Value& id) { intents_.delete_one(Document{{"_id", id}}); }

namespace {

// The Order flag separates the two kinds of intent: true for place(), where settle() must find out
// what became of the order, false for book(), where it can apply the booking straight away.
Document intent_document(const Value& id, const std::string& engine, const OrderIntent& in, bool order,
                         core::clock::TimePoint sent) {
  return Document{{"_id", id},
                  {"Engine", engine},
                  {"Script", in.script},
                  {"Name", in.name},
                  {"Username", in.user},
                  {"Time", core::clock::datetime_text(core::clock::to_india(sent))},
                  {"Sent", Value(core::clock::to_datetime(sent))},
                  {"Order", order},
                  {"Booking", in.booking.to_store()},
                  {"Detail", in.detail}};
}

// What settles of a lost answer saw of the order book so far (kept on the intent).
OrderStep::Unlisted unlisted_of(const Document& d) {
  OrderStep::Unlisted u;
  // The stored datetime is preferred; without it the India time text is converted back to UTC, so
  // the window is measured on the same scale as the clock.
  const Value* sent = d.get("Sent");
  if (sent && sent->is_datetime()) u.sent = core::clock::from_datetime(sent->as_datetime());
  else if (const Value* t = d.get("Time"); t && t->is_string())
    u.sent = core::clock::from_datetime(core::clock::india_text_to_utc(t->as_string()));
  // A new intent has neither of these two fields; settle_unknown() writes them with the first read
  // it counts.
  const Value* reads = d.get("BookReads");
  if (reads && reads->is_integer()) u.reads = static_cast<int>(reads->integer());
  const Value* last = d.get("LastBookRead");
  if (last && last->is_datetime()) u.last = core::clock::from_datetime(last->as_datetime());
  return u;
}

}  // namespace

// The broker holds the order: its booking, then the intent's end. Either write failing leaves
// the intent for the next settle, which applies the booking again (changing nothing written).
StepOutcome OrderStep::finish_placed(const Value& id, const OrderIntent& intent) {
  try {
    // Takes the client and not db_, because each write names its own database.
    intent.booking.apply(db_.client(), id);
    forget(id);
  } catch (const std::exception& e) {
    // The caller gets Pending instead of an exception. The script is held even when only the
    // delete failed, since the intent is then still stored.
    held_.insert(intent.script);
    spdlog::error("Booking of {} order of script {} failed ({}); it is kept and booked on the next pass", intent.name,
                  intent.script, e.what());
    return StepOutcome::Pending;
  }
  return StepOutcome::Booked;
}

// A lost answer, settled by what the order book shows over time: listed, it is placed or refused
// by its status; unlisted, it stays unknown until the book has been read without it kUnlistedReads
// times over kUnlistedWindow from its placement, and only then is it taken as never sent.
StepOutcome OrderStep::settle_unknown(const Value& id, const OrderIntent& intent, const Value& record_id,
                                      const Unlisted& seen) {
  auto session =
      read_broker_session(r_, "BS_" + (intent.user.is_string() ? intent.user.as_string() : core::py::str(intent.user)));
  // Without a session the book cannot be asked, so the intent stays unknown and no read is
  // counted.
  if (!session) return StepOutcome::Unknown;
  const auto now = core::clock::now();
  // A read within kBookReadGap of the last one counted is the same read again (the adapter
  // shares one read a second per session): it does not count twice.
  const bool new_read = !seen.last || now - *seen.last >= order_router::kBookReadGap;
  // The current read is included in the count: were kUnlistedReads 3, two counted reads plus this
  // new one would be enough, but only once kUnlistedWindow has also passed since sending. A read
  // too close to the last counted one cannot conclude.
  const bool conclude = new_read && seen.reads + 1 >= kUnlistedReads && now - seen.sent >= kUnlistedWindow;
  switch (order_router::RouteSettle(session->BName, session->User_Id, session->SessId, record_id,
                                    Value(session->IPaddress), conclude)) {
    case order_router::Settlement::Placed:
      return finish_placed(id, intent);
    case order_router::Settlement::Unknown:
      return StepOutcome::Unknown;
    case order_router::Settlement::Unlisted:
      // The count is kept on the intent, so it survives a restart. A read that comes too early
      // leaves LastBookRead alone, so the gap keeps being measured from the last counted read and
      // frequent settles cannot push it forward.
      if (new_read)
        intents_.update_one(Document{{"_id", id}},
                            Document{{"$inc", Document{{"BookReads", int32_t{1}}}},
                                     {"$set", Document{{"LastBookRead", Value(core::clock::to_datetime(now))}}}});
      return StepOutcome::Unknown;
    case order_router::Settlement::Refused:
      break;
  }
  // Read again after the router call, so the decision rests on the record as it stands now. A
  // broker order id in it means Refused; no id, or no record, means Dropped.
  auto rec = records_.find_one(Document{{"_id", record_id}});
  const bool known = rec && names_broker_order(*rec);
  if (!known && conclude)
    spdlog::warn(
        "{} order of script {} (intent {}): not in the order book over {} reads in {} s since it was sent; "
        "settled as never taken",
        intent.name, intent.script, core::py::str(id), seen.reads + 1,
        std::chrono::duration_cast<std::chrono::seconds>(now - seen.sent).count());
  forget(id);
  return known ? StepOutcome::Refused : StepOutcome::Dropped;
}

// Sends one order for a script that is not held. Held means nothing was sent and no intent was
// stored; Unknown and Pending mean the intent remains for settle().
StepOutcome OrderStep::place(const OrderIntent& intent, const BrokerOrder& o) {
  if (held(intent.script)) {
    spdlog::warn("{} order of script {} not sent: an earlier order of it is not settled yet", intent.name,
                 intent.script);
    return StepOutcome::Held;
  }
  // Stays in scope until the function returns, so the booking and the end of the intent are
  // covered as well as the sending.
  core::proc::InFlight flight;
  if (!flight.open()) {
    spdlog::warn("{} order of script {} not sent: the service is stopping", intent.name, intent.script);
    return StepOutcome::Held;
  }
  const Value id(core::ObjectId::generate());
  const auto sent = core::clock::now();
  // Must come before the order is sent: if the process ends at any point after this, settle()
  // still finds the intent with its booking. If this insert throws, nothing has been sent.
  intents_.insert_one(intent_document(id, engine_, intent, true, sent));
  order_router::Placement p;
  try {
    // The intent's id goes along as the last argument; the lookup further down and settle() find
    // the order records by it.
    p = order_router::RoutePlace(o.BName, o.User_Id, o.SessId, o.Exchange, o.Token, o.CPrice, o.Quantity, o.BKType,
                                 o.Sym, o.pCode, o.Username, o.current_t, o.ScalpType, o.Targettype, o.Secret_key,
                                 o.GroupN, o.producttype, o.Execution, o.Reportid, o.IPaddress, id);
  } catch (...) {
    // Sent or not, its order record (or the lack of one) tells the next settle.
    held_.insert(intent.script);
    // The caller sees the exception, not an outcome, while later orders for the script return Held
    // until a settle ends the intent.
    throw;
  }
  switch (p) {
    case order_router::Placement::Placed:
      return finish_placed(id, intent);
    case order_router::Placement::Refused:
      forget(id);
      return StepOutcome::Refused;
    case order_router::Placement::Unknown:
      break;
  }
  // Held before the lookup and the settling below, either of which may throw; the script then
  // stays blocked along with its stored intent.
  held_.insert(intent.script);
  StepOutcome out = StepOutcome::Unknown;
  // Tries to settle at once, starting from zero counted reads. Without an "Unknown" record the
  // outcome stays Unknown and the intent waits for settle().
  if (auto rec = records_.find_one(Document{{kIntentField, id}, {"Order", "Unknown"}}))
    out = settle_unknown(id, intent, rec->at("_id"), Unlisted{sent, 0, std::nullopt});
  // Unknown and Pending leave the script held because the intent still exists. The other outcomes
  // have deleted it, so the hold is lifted.
  if (out == StepOutcome::Unknown)
    spdlog::warn(
        "{} order of script {}: answer lost and not yet in the order book; nothing more is sent for the "
        "script until it is settled",
        intent.name, intent.script);
  else if (out != StepOutcome::Pending) held_.erase(intent.script);
  return out;
}

// Applies a booking that has no broker order behind it. It still goes through a stored intent, so
// a failure part way is finished by a later settle(), and it waits like an order while the script
// is held.
StepOutcome OrderStep::book(const OrderIntent& intent) {
  if (held(intent.script)) return StepOutcome::Held;
  core::proc::InFlight flight;
  if (!flight.open()) return StepOutcome::Held;
  const Value id(core::ObjectId::generate());
  intents_.insert_one(intent_document(id, engine_, intent, false, core::clock::now()));
  return finish_placed(id, intent);
}

// Returns the intents that ended in this pass, with the Detail given when they were created, so
// the caller can act on each outcome. Those still open are not in the list.
std::vector<SettledIntent> OrderStep::settle() {
  std::vector<SettledIntent> out;
  core::mongo::FindOptions by_age;
  by_age.sort = Document{{"_id", int32_t{1}}};
  auto open = intents_.find(Document{{"Engine", engine_}}, by_age);
  // No intents are left for this engine, so no script needs holding.
  if (open.empty()) {
    held_.clear();
    loaded_ = true;
    return out;
  }
  core::Array ids;
  for (const auto& d : open) ids.push_back(d.at("_id"));
  // One query fetches the records of all open intents, grouped here so that each intent finds its
  // attempts without a query of its own.
  std::map<std::string, std::vector<Document>> records;  // by intent _id, hex
  for (auto& rec : records_.find(Document{{kIntentField, Document{{"$in", ids}}}})) {
    const Value* in = rec.get(kIntentField);
    if (in && in->is_object_id()) records[in->as_object_id().hex()].push_back(std::move(rec));
  }
  // Every read succeeded: what is held from now on is what this settle leaves unsettled. Until
  // here a failed read keeps every script held as it was.
  std::set<std::string> held;
  for (const auto& d : open) {
    const Value& id = d.at("_id");
    OrderIntent intent;
    intent.script = text_of(d.get("Script"));
    intent.name = text_of(d.get("Name"));
    intent.user = d.get("Username") ? d.at("Username") : Value();
    if (const Value* det = d.get("Detail"); det && det->is_document()) intent.detail = det->as_document();
    // A script with one intent unsettled waits for it: its later ones stay for later settles.
    if (held.count(intent.script)) continue;
    StepOutcome o = StepOutcome::Unknown;
    try {
      core::proc::InFlight flight;
      if (!flight.open()) {
        held.insert(intent.script);  // the service is stopping: settled at the next start
        continue;
      }
      // Inside the try block, so a booking that cannot be read holds its own script while the loop
      // goes on with the others.
      intent.booking = Booking::from_store(d.get("Booking") ? d.at("Booking") : Value(core::Array{}));
      // An intent without the field is taken as an order, so its records are checked before
      // anything is booked.
      const bool order = !d.get("Order") || core::py::truthy(d.at("Order"));
      Records recs = sort_records(id.is_object_id() ? records[id.as_object_id().hex()] : std::vector<Document>{});
      // A placed record settles it even if another attempt was refused or its answer lost.
      if (!order || recs.placed) {
        o = finish_placed(id, intent);
      } else if (recs.unknown) {
        o = settle_unknown(id, intent, recs.unknown->at("_id"), unlisted_of(d));
      } else if (recs.refused) {
        forget(id);
        // Both end the intent without booking. Refused means the broker gave the order an id,
        // Dropped that it did not.
        o = names_broker_order(*recs.refused) ? StepOutcome::Refused : StepOutcome::Dropped;
      } else {
        // The adapter writes the record before the request leaves: without one, nothing was sent.
        spdlog::warn("{} order of script {} has no order record: it was never sent; dropped", intent.name,
                     intent.script);
        forget(id);
        o = StepOutcome::Dropped;
      }
    } catch (const std::exception& e) {
      spdlog::error("{} order of script {} could not be settled: {}", intent.name, intent.script, e.what());
      o = StepOutcome::Unknown;
    }
    if (o == StepOutcome::Unknown || o == StepOutcome::Pending) {
      // With intents A1, A2 and B1, where A1 stays unknown, A2 of the same script is passed over
      // in this run while B1 is still settled.
      held.insert(intent.script);
      continue;
    }
    spdlog::info("{} order of script {} settled: {}", intent.name, intent.script, outcome_name(o));
    out.push_back(SettledIntent{id, intent.script, intent.name, intent.detail, o});
  }
  // Replaces the whole set, which releases the scripts whose intents all ended. Scripts that
  // finish_placed() held during the loop are in the new set too, through their Pending outcome.
  held_ = std::move(held);
  loaded_ = true;
  return out;
}

}  // namespace script_models
