/*
 * Keeps a multi-leg first trade whole across interruptions by storing its decided legs before
 * sending any of them. enter() fixes each row's _id, stores the plan, then sends leg by leg;
 * complete() later compares the plan's _ids with the trade report and sends only the legs that are
 * absent. The record caches the plan in entry_plan, and entry_read says that this cache reflects
 * the store, so a visit without a plan costs no query. read_ahead() fills the same two fields for
 * many records at once and should run before their complete().
 */
#include "BackendExec/option_engine/entry.h"

#include <algorithm>

#include "BackendExec/option_engine/family_legs.h"
#include "BackendExec/option_engine/family_steps.h"
#include "BackendExec/option_engine/util.h"
#include "core/clock/clock.h"
#include "core/proc/proc.h"

namespace option_engine::entry {
namespace {

using core::Document;
using core::Value;

Collection plans(const Db& db) { return db.collection(kCollection); }

// Holds what was decided for the leg and no broker session values; legs_of() takes the order's
// remaining script fields from the record again.
Document leg_document(const Leg& leg) {
  const OrderArgs& a = leg.order;
  return Document{{"Row", leg.row},      {"Kind", a.kind},         {"Token", a.Token},
                  {"Price", a.cprice},   {"Quantity", a.Quantity}, {"Symbol", a.Sym},
                  {"Time", a.current_t}, {"STG", a.ScalpType},     {"Targettype", a.Targettype},
                  {"GroupN", a.GroupN}};
}

const Value& part(const Document& d, const char* name) {
  const Value* v = d.get(name);
  if (!v) throw std::invalid_argument(std::string("an entry plan's leg has no ") + name);
  return *v;
}

// Turns a stored plan back into legs and throws on a malformed one before complete() sends
// anything. A price that is not a number becomes 0, which does no harm because complete() replaces
// it with the live premium.
std::vector<Leg> legs_of(const OptionClass& o, const Document& plan) {
  std::vector<Leg> out;
  const Value* legs = plan.get("Legs");
  if (!legs || !legs->is_array()) throw std::invalid_argument("an entry plan has no legs");
  for (const Value& v : legs->as_array()) {
    if (!v.is_document()) throw std::invalid_argument("an entry plan's leg is not a document");
    const Document& d = v.as_document();
    const Value& row = part(d, "Row");
    if (!row.is_document() || !row.as_document().get("_id"))
      throw std::invalid_argument("an entry plan's leg has no row");
    out.push_back({row.as_document(),
                   family::order_args(o, part(d, "Token"), util::number_or(part(d, "Price"), 0), part(d, "Quantity"),
                                      util::text(part(d, "Kind")), part(d, "Symbol"), util::text(part(d, "Time")),
                                      part(d, "STG"), part(d, "Targettype"), part(d, "GroupN"))});
  }
  return out;
}

// The store is written first: if that throws, the record's cached plan and entry_read stay as they
// were.
void write(const Db& db, OptionClass& o, const std::vector<Leg>& legs) {
  core::Array stored;
  for (const auto& leg : legs) stored.emplace_back(leg_document(leg));
  Document plan{{"_id", step_script(o)},
                {"Username", o.Username},
                {"Collection", o.TRColl.name()},
                {"Live", util::is_text(o.TE, "Live Trade")},
                {"Time", core::clock::now_datetime_text()},
                {"Legs", std::move(stored)}};
  plans(db).replace_one(Document{{"_id", step_script(o)}}, plan, true);
  o.entry_plan = std::move(plan);
  o.entry_read = true;
}

// Deletes before clearing the cache, so a failed delete leaves entry_plan set and complete() meets
// the plan again.
void end(const Db& db, OptionClass& o) {
  plans(db).delete_one(Document{{"_id", step_script(o)}});
  o.entry_plan.reset();
  o.entry_read = true;
}

// The plan outlives a failed end: the next visit finds every leg recorded and ends it again.
void end_quietly(const Db& db, OptionClass& o) {
  try {
    end(db, o);
  } catch (const std::exception& e) {
    logger().warn("{}: the entry's plan could not be ended ({}); the next visit ends it", util::log_key(o), e.what());
  }
}

void read(const Db& db, OptionClass& o) {
  o.entry_plan = plans(db).find_one(Document{{"_id", step_script(o)}});
  o.entry_read = true;
}

// An order of the script the broker may hold: its settle comes first.
bool unsettled(const Db& db, Redis& r, OptionClass& o) {
  return util::is_text(o.TE, "Live Trade") && order_step(db, r, o).held(step_script(o));
}

// The script may go on with its position now.
bool may_trade_on(const OptionClass& o) {
  if (!util::truthy(o.Trading) || util::truthy(o.DeleteSignal) || !o.allow_new_trade) return false;
  const core::clock::IndiaTime t = core::clock::india_now();
  const std::string now = core::clock::clock_text(t);
  // Only an intraday script, or one whose expiry is today, is bound by the exit time; other
  // positions may be completed after it.
  const bool day_ends =
      util::is_text(o.ProductType, "Intraday") || util::is_text(o.Expirydate, core::clock::iso_day_text(t));
  // The times are compared as text, so both need the same zero-padded layout. The exact exit time
  // itself still counts as in time.
  return !(day_ends && now > util::clock_setting(o.ExitTime, "Exit Time"));
}

}  // namespace

bool enter(const Db& db, Redis& r, OptionClass& o, std::vector<Leg>& legs,
           const std::function<bool(const Leg&)>& send) {
  for (auto& leg : legs)
    if (!leg.row.contains("_id")) {
      // The _id must exist before the plan is written, since complete() recognises a recorded leg
      // by it alone. The document is rebuilt to put _id first; a row that already has one keeps
      // it.
      Document with_id{{"_id", Value(core::ObjectId::generate())}};
      for (auto& [k, v] : leg.row) with_id.append(k, std::move(v));
      leg.row = std::move(with_id);
    }
  write(db, o, legs);
  for (const auto& leg : legs) {
    if (send(leg)) continue;
    // Refused, or no session: the entry stops here, as it always has. An order the broker may hold
    // keeps the plan for its settle, and a stopping process for its next start.
    if (!unsettled(db, r, o) && !core::proc::Shutdown::requested()) end_quietly(db, o);
    // False does not mean that nothing was recorded: if the third of four legs is refused, two
    // rows are already in the report.
    return false;
  }
  end_quietly(db, o);
  return true;
}

bool enter(const Db& db, Redis& r, OptionClass& o, std::vector<Leg>& legs) {
  return enter(db, r, o, legs,
               [&](const Leg& l) { return family::open_leg(db, r, o, l.row, l.order) == family::Opened::Recorded; });
}

bool complete(const Db& db, Redis& r, OptionClass& o, PriceBook& prices) {
  if (!o.entry_read) read(db, o);
  if (!o.entry_plan) return false;
  // Must come before the report is read: a settle may still book the row of a held order, and
  // looking too early would take that leg for missing and send it twice.
  if (unsettled(db, r, o)) return true;
  // A copy, because coll points into it while end() resets o.entry_plan.
  const Document plan = *o.entry_plan;
  const std::vector<Leg> legs = legs_of(o, plan);
  const Value* coll = plan.get("Collection");
  const bool live = plan.get("Live") && util::truthy(plan.at("Live"));

  core::Array ids;
  for (const auto& leg : legs) ids.push_back(leg.row.at("_id"));
  core::mongo::FindOptions opts;
  // MongoDB returns _id along with Trade unless it is excluded, and the loop below needs both.
  opts.projection = Document{{"Trade", int32_t{1}}};
  std::vector<std::string> recorded;
  bool closed = false;
  for (const auto& row : o.TRColl.find(Document{{"_id", Document{{"$in", ids}}}}, opts)) {
    // Canonical JSON gives ids of any type a comparable text; the sending loop builds its keys the
    // same way.
    recorded.push_back(core::to_canonical_json(Document{{"_id", row.at("_id")}}));
    if (!row.get("Trade") || !util::is_text(row.at("Trade"), "Open")) closed = true;
  }
  const bool same_report = coll && util::is_text(*coll, o.TRColl.name());
  // With three legs planned, one open row passes this check and two legs are sent; three open rows
  // also pass, nothing is sent and the plan just ends; no row at all ends the plan here.
  if (recorded.empty() || closed || !same_report || live != util::is_text(o.TE, "Live Trade") || !may_trade_on(o)) {
    if (!recorded.empty() && recorded.size() < legs.size())
      logger().warn("{}: the entry's missing legs are not sent: the position is not being entered any more",
                    util::log_key(o));
    end(db, o);
    return false;
  }
  int sent = 0;
  for (const auto& leg : legs) {
    const std::string key = core::to_canonical_json(Document{{"_id", leg.row.at("_id")}});
    if (std::find(recorded.begin(), recorded.end(), key) != recorded.end()) continue;
    // At the premium it is sent at; a leg without one waits for it.
    const double premium = prices.get(leg.order.Token).Price;
    if (!(premium > 0)) {
      family_steps::warn(o, "entry", "the entry's leg " + util::text(leg.order.Sym) + " has no live premium; it waits");
      return true;
    }
    Document row = leg.row;
    // Row and order take the same premium: a leg decided at 120 and sent at 131.5 is booked with
    // EPrice 131.5.
    row.set("EPrice", premium);
    OrderArgs a = leg.order;
    a.cprice = premium;
    switch (family::open_leg(db, r, o, row, a)) {
      case family::Opened::Recorded:
        ++sent;
        continue;
      case family::Opened::NoSession:
        // The plan stays, so the next visit tries this leg again and skips those recorded in this
        // pass.
        return true;
      case family::Opened::Refused:
        if (!unsettled(db, r, o)) end(db, o);
        return true;
    }
  }
  logger().info("{}: the entry's {} missing legs are recorded; the position is whole", util::log_key(o), sent);
  end_quietly(db, o);
  rebuild_from_store(db, o);
  return true;
}

void read_ahead(const Db& db, const RecordList& list) {
  core::Array ids;
  for (const auto& rec : list)
    if (rec && !rec->entry_read) ids.push_back(Value(step_script(*rec)));
  if (ids.empty()) return;
  std::vector<Document> found;
  try {
    found = plans(db).find(Document{{"_id", Document{{"$in", ids}}}});
  } catch (const std::exception&) {
    // entry_read stays false for these records, which is what makes complete() query for each of
    // them.
    return;
  }
  for (const auto& rec : list) {
    if (!rec || rec->entry_read) continue;
    rec->entry_plan.reset();
    for (const auto& d : found)
      if (util::is_text(d.at("_id"), step_script(*rec))) rec->entry_plan = d;
    // Set even when no plan was found, so that complete() returns at once without a query of its
    // own.
    rec->entry_read = true;
  }
}

}  // namespace option_engine::entry
