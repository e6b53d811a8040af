// Claims in processed_charting_signals: one per unit, won by one caller, carried through steps.
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace signal_runner {

namespace {

// place_claim_order spells this collection name out in its booking update, so a rename has to
// change both places.
constexpr const char* kClaims = "processed_charting_signals";

core::mongo::Collection claims(const Db& db) { return db.collection(kClaims); }

// Times that a query compares, such as retry_at, have to be stored as datetimes: $lte against a
// datetime does not match a text value, so a claim with a text retry_at would never come due.
Value utc_now() { return Value(core::clock::to_datetime(core::clock::now())); }
Value utc_in(std::chrono::seconds s) { return Value(core::clock::to_datetime(core::clock::now() + s)); }
// A failed task is taken over after this pause, so a unit that fails every time is not retried at pass rate.
constexpr std::chrono::seconds kFailPause{10};

// The same three fields as the unique index. On an upsert the equality fields of the filter become
// part of the inserted document, which is why the fresh document in acquire_claim does not repeat
// them.
Document key_filter(const std::string& u, const std::string& k, const std::string& a) {
  return Document{{"username", u}, {"unique_key", k}, {"action", a}};
}

// Identity fields are read with at() and must be present. The intent, step and orders_before are
// optional: a missing or wrongly typed one leaves the default of Claim in place.
Claim from_document(const Document& d) {
  Claim c;
  c.id = d.at("_id");
  c.username = d.at("username").as_string();
  c.unique_key = d.at("unique_key").as_string();
  c.action = d.at("action").as_string();
  c.trade_id = d.at("trade_id").as_object_id();
  c.record_id = d.at("record_id").as_object_id();
  if (auto* i = d.get("intent"); i && i->is_document()) c.intent = i->as_document();
  if (auto* s = d.get("step"); s && s->is_string()) c.step = s->as_string();
  if (auto* o = d.get("orders_before"); o && o->is_number()) c.orders_before = o->integer();
  return c;
}

}  // namespace

namespace {
std::mutex run_mu;
// Created on first use, so a run id exists even if begin_run is never called. Callers must hold
// run_mu, since begin_run replaces the string in place.
std::string& current_run() {
  static std::string id = core::ObjectId::generate().hex();
  return id;
}
}  // namespace

namespace {
// Lets step_boundary return without taking the lock while no hook is set. The hook pointer itself
// is read and written only under hook_mu.
std::atomic<bool> hooked{false};
std::mutex hook_mu;
std::shared_ptr<const StepBoundary> hook;
}  // namespace

void set_step_boundary(StepBoundary h) {
  std::lock_guard<std::mutex> l(hook_mu);
  hook = h ? std::make_shared<const StepBoundary>(std::move(h)) : nullptr;
  hooked = hook != nullptr;
}

void detail::step_boundary(const char* where) {
  if (!hooked.load(std::memory_order_relaxed)) return;
  std::shared_ptr<const StepBoundary> h;
  {
    std::lock_guard<std::mutex> l(hook_mu);
    // The copy keeps the hook alive if another thread replaces it meanwhile, and calling it after
    // the lock is released lets a hook call set_step_boundary without a deadlock.
    h = hook;
  }
  if (h) (*h)(where);
}

std::string run_id() {
  std::lock_guard<std::mutex> l(run_mu);
  return current_run();
}

// From here on, claims still PROCESSING under the former id count as left behind: resume_claims
// may take them over, and claim_step throws for whoever still works under the old id.
void begin_run() {
  std::lock_guard<std::mutex> l(run_mu);
  current_run() = core::ObjectId::generate().hex();
}

// Has to succeed before claims are taken: the unique index is what lets only one of two
// simultaneous inserts of a key through in acquire_claim.
void prepare_store(const Db& db) {
  try {
    claims(db).create_index(Document{{"username", int32_t{1}}, {"unique_key", int32_t{1}}, {"action", int32_t{1}}},
                            Document{{"unique", true}, {"name", "claim_key"}});
  } catch (const core::mongo::OperationFailure& e) {
    if (!e.is_duplicate_key()) throw;
    // An old store holds one unit claimed twice: name every such key, then refuse to start.
    core::Array pipeline{
        Value(
            Document{{"$group", Document{{"_id", Document{{"u", "$username"}, {"k", "$unique_key"}, {"a", "$action"}}},
                                         {"n", Document{{"$sum", int32_t{1}}}}}}}),
        Value(Document{{"$match", Document{{"n", Document{{"$gt", int32_t{1}}}}}}})};
    auto dups = claims(db).aggregate(pipeline);
    for (const auto& d : dups)
      logger().error("Claim held twice in {}: {} ({} documents)", kClaims, core::py::str(d.at("_id")),
                     core::py::str(d.at("n")));
    throw StoreNotReady(std::to_string(dups.size()) + " claim keys are held twice in " + kClaims);
  }
  // Every pass looks for claims left behind by their status; the collection only grows.
  claims(db).create_index(Document{{"status", int32_t{1}}}, Document{{"name", "claim_status"}});
}

// A trade id gives the same text whether it arrives as an ObjectId or as its hex string, so both
// forms lead to the same order step and key.
std::string key_text(const Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_object_id()) return v.as_object_id().hex();
  return core::py::str(v);
}

// Tries to insert the claim first, then to retake a released one. An empty result means that
// somebody else holds the key, that it is finished, or that its retry time has not come.
std::optional<Claim> acquire_claim(const Db& db, const std::string& username, const std::string& unique_key,
                                   const std::string& action, const Document& intent,
                                   const std::optional<core::ObjectId>& trade_id) {
  Claim c;
  c.username = username;
  c.unique_key = unique_key;
  c.action = action;
  c.trade_id = trade_id ? *trade_id : core::ObjectId::generate();
  c.record_id = core::ObjectId::generate();
  c.intent = intent;
  c.step = "claimed";
  std::string created = core::clock::now_datetime_text();
  std::string updated = core::clock::now_datetime_text();
  Document fresh{{"status", "PROCESSING"},   {"created_at", created}, {"run", run_id()}, {"trade_id", c.trade_id},
                 {"record_id", c.record_id}, {"intent", c.intent},    {"step", c.step}};
  auto coll = claims(db);
  detail::step_boundary("claim");
  try {
    // $setOnInsert writes the fresh fields only when the key is new; on an existing claim just
    // updated_at changes. The presence of upserted_id therefore tells the winner from a caller
    // that met an existing claim.
    auto res = coll.update_one(key_filter(username, unique_key, action),
                               Document{{"$setOnInsert", fresh}, {"$set", Document{{"updated_at", updated}}}}, true);
    if (res.upserted_id) {
      c.id = *res.upserted_id;
      return c;
    }
  } catch (const core::mongo::OperationFailure& e) {
    // A simultaneous claim of the same key inserted first: the unique index refused this one.
    if (!e.is_duplicate_key()) throw;
    logger().debug("Duplicate skipped | {} | {} | {}", username, unique_key, action);
    return std::nullopt;
  }
  // A claim released for a fresh decision is taken again once its retry time has come; the
  // trade keeps its identity, the new attempt gets a new event record.
  Document take = key_filter(username, unique_key, action);
  // Status and due time are tested in the same atomic operation that sets PROCESSING, so when two
  // callers try to retake a claim, the second no longer matches.
  take.append("status", "RELEASED");
  take.append("retry_at", Value(Document{{"$lte", utc_now()}}));
  Document set = fresh;
  // The stored created_at and trade_id must survive the retake, so the values generated above are
  // dropped here. The returned claim is built from the updated document and carries the stored
  // trade_id, not the new one.
  set.erase("created_at");
  set.erase("trade_id");
  core::mongo::FindAndModifyOptions o;
  o.return_new = true;
  detail::step_boundary("claim again");
  if (auto d = coll.find_one_and_update(take, Document{{"$set", set}}, o)) return from_document(*d);
  logger().debug("Duplicate skipped | {} | {} | {}", username, unique_key, action);
  return std::nullopt;
}

bool claim_client_signal(const Db& db, const Value& username, const Value& unique_key, const Value& action) {
  if (!username.is_string()) throw std::invalid_argument("claim_client_signal: username must be text");
  if (!unique_key.is_string()) throw std::invalid_argument("claim_client_signal: unique_key must be text");
  if (!action.is_string()) throw std::invalid_argument("claim_client_signal: action must be text");
  return acquire_claim(db, username.as_string(), unique_key.as_string(), action.as_string()).has_value();
}

// Moves a claim forward only while this run still holds it as PROCESSING; after a take-over or a
// change of status nothing matches and it throws, which stops the old holder before its next
// action. The extra fields go to the store only: the claim in memory gets just the new step.
void claim_step(const Db& db, Claim& c, const std::string& step, Document extra) {
  extra.append("step", step);
  extra.append("updated_at", core::clock::now_datetime_text());
  detail::step_boundary(("step " + step).c_str());
  auto res = claims(db).update_one(Document{{"_id", c.id}, {"run", run_id()}, {"status", "PROCESSING"}},
                                   Document{{"$set", extra}});
  if (res.matched == 0) throw std::runtime_error("claim " + c.unique_key + " | " + c.action + " is no longer held");
  c.step = step;
}

// Filters by id alone, so it can be repeated on a claim that its booking has already completed, as
// resume_claims does.
void complete_claim(const Db& db, const Claim& c, const std::string& outcome) {
  detail::step_boundary("complete");
  claims(db).update_one(
      Document{{"_id", c.id}},
      Document{{"$set", Document{{"status", "COMPLETED"}, {"updated_at", utc_now()}, {"outcome", outcome}}}});
}

namespace {
// Claims whose failure could not be written: this run holds them, so no recovery would take them
// up before a restart. The next recovery writes their failure again.
std::mutex left_mu;
// Kept in memory only. A restart loses the list, but the new process has another run id, so these
// claims are then found as PROCESSING of a different run.
std::vector<Claim> left_behind;
}  // namespace

// The step stays as it was, so the take-over continues from there. With the pause of 10 seconds, a
// claim failed at 12:00:00 is due in the first pass from 12:00:10 on. Claims no longer PROCESSING
// are left alone, so a late failure cannot undo a completed one.
void fail_claim(const Db& db, const Claim& c, const std::string& why) {
  detail::step_boundary("fail");
  try {
    claims(db).update_one(Document{{"_id", c.id}, {"status", "PROCESSING"}},
                          Document{{"$set", Document{{"status", "FAILED"},
                                                     {"retry_at", utc_in(kFailPause)},
                                                     {"reason", why},
                                                     {"updated_at", core::clock::now_datetime_text()}}}});
  } catch (const std::exception& e) {
    logger().error("Claim {} | {} | {} could not be marked failed ({}): tried again on the next pass", c.username,
                   c.unique_key, c.action, e.what());
    std::lock_guard<std::mutex> l(left_mu);
    left_behind.push_back(c);
  }
}

// Unlike a failed claim, a released one is not picked up by resume_claims: it waits for
// acquire_claim to ask for the same key again. The step goes back to "claimed" because the next
// attempt starts over.
void release_claim(const Db& db, const Claim& c, const std::string& why, std::chrono::seconds after) {
  detail::step_boundary("release");
  claims(db).update_one(Document{{"_id", c.id}, {"status", "PROCESSING"}},
                        Document{{"$set", Document{{"status", "RELEASED"},
                                                   {"retry_at", utc_in(after)},
                                                   {"reason", why},
                                                   {"step", "claimed"},
                                                   {"updated_at", core::clock::now_datetime_text()}}}});
}

void mark_unknown(const Db& db, const Claim& c, bool settle_later) {
  Document set{{"status", "UNKNOWN"}, {"updated_at", utc_now()}};
  Document update;
  // A due retry_at is what brings an UNKNOWN claim back into resume_claims. Without one the $lte
  // test cannot match, so removing it below takes the claim out of recovery for good. The step is
  // not touched, so a later pass settles the order again.
  if (settle_later) {
    set.append("retry_at", utc_in(kFailPause));
    update.append("$set", set);
    logger().warn("Order outcome of trade {} of {} ({}) not known yet: settled on a later pass", c.trade_id.hex(),
                  c.username, c.action);
  } else {
    update.append("$set", set);
    update.append("$unset", Document{{"retry_at", ""}});
    logger().error("Order outcome unknown for trade {} of {} ({}): not sent again", c.trade_id.hex(), c.username,
                   c.action);
  }
  // Never over a claim its booking completed.
  detail::step_boundary("unknown");
  claims(db).update_one(Document{{"_id", c.id}, {"status", Document{{"$ne", "COMPLETED"}}}}, update);
}

// Takes over due and abandoned claims one by one, settles an order that may have been sent, and
// then runs the rest of the unit. The result counts every claim taken over, including those that
// fail again.
int resume_claims(const Db& db, Redis& r, const std::string& current_t) {
  std::vector<Claim> unfailed;
  {
    std::lock_guard<std::mutex> l(left_mu);
    // Swapped out so the lock is free during the loop: fail_claim locks left_mu itself when its
    // write fails, and puts the claim into the emptied list for the next pass.
    unfailed.swap(left_behind);
  }
  for (const auto& c : unfailed) fail_claim(db, c, "its failure could not be written");
  auto coll = claims(db);
  // FAILED and UNKNOWN claims wait for their retry time. A PROCESSING claim is taken at once, but
  // only from another run, since one of this run may still be at work.
  core::Array left{Value(Document{{"status", "FAILED"}, {"retry_at", Document{{"$lte", utc_now()}}}}),
                   Value(Document{{"status", "UNKNOWN"}, {"retry_at", Document{{"$lte", utc_now()}}}}),
                   Value(Document{{"status", "PROCESSING"}, {"run", Document{{"$ne", run_id()}}}})};
  core::mongo::FindOptions opts;
  opts.projection = Document{{"_id", int32_t{1}}, {"status", int32_t{1}}, {"run", int32_t{1}}};
  int taken = 0;
  for (const auto& d : coll.find(Document{{"$or", left}}, opts)) {
    // Claims from before identities were kept cannot be finished safely: they stay as they are.
    Document take{{"_id", d.at("_id")},
                  {"status", d.at("status")},
                  {"run", d.get("run") ? d.at("run") : Value()},
                  {"trade_id", Document{{"$exists", true}}}};
    core::mongo::FindAndModifyOptions o;
    o.return_new = true;
    detail::step_boundary("take over");
    // Matches only if status and run are still as listed, so of two recoveries that saw the same
    // claim one gets it and the other skips it. A claim without a run is matched with null, which
    // also fits a missing field.
    auto doc = coll.find_one_and_update(take,
                                        Document{{"$set", Document{{"status", "PROCESSING"},
                                                                   {"run", run_id()},
                                                                   {"updated_at", core::clock::now_datetime_text()}}}},
                                        o);
    if (!doc) continue;
    Claim c = from_document(*doc);
    ++taken;
    logger().info("Taking over claim {} | {} | {} from step {}", c.username, c.unique_key, c.action, c.step);
    try {
      // At this step the order request may already have left, so its outcome has to be settled
      // before anything else; running the unit straight away could send the order twice.
      if (c.step == "ordering") {
        bool go_on = false;
        switch (detail::settle_claim_order(db, r, c)) {
          case detail::ClaimOrder::Booked:
            // The booking completes the claim; a claim it completed before (its intent kept by a
            // failed delete) is completed here.
            complete_claim(db, c, c.action == "ENTRY" ? "entered" : "closed");
            break;
          case detail::ClaimOrder::Refused:
            // A refused entry ends its claim. A refused exit is released instead, so the same exit
            // can be claimed and tried again.
            if (c.action == "ENTRY") {
              complete_claim(db, c, "refused");
            } else {
              release_claim(db, c, "exit order refused");
            }
            break;
          case detail::ClaimOrder::NotSent:
            // Nothing reached the broker: decided afresh below.
            claim_step(db, c, "claimed");
            go_on = true;
            break;
          case detail::ClaimOrder::Unsettled:
            mark_unknown(db, c);
            break;
          case detail::ClaimOrder::TakenUnbooked:
            // The step "ordered" skips refresh_claim below, so the work continues with the intent
            // stored with the claim.
            claim_step(db, c, "ordered");
            go_on = true;
            break;
          case detail::ClaimOrder::Lost:
            mark_unknown(db, c, false);
            break;
        }
        if (!go_on) continue;
      }
      // What has not acted yet acts on this pass's price, counts and clock, or waits.
      if (c.step == "claimed" || c.step == "decided") {
        // A returned reason means the claim cannot go on now: it is marked failed and comes back
        // after the pause.
        if (auto why = detail::refresh_claim(db, r, c, current_t)) {
          fail_claim(db, c, *why);
          continue;
        }
      } else if (!c.intent.contains("current_t")) {
        // place_claim_order reads current_t from the intent. An existing value is kept, because
        // this claim is past its decision.
        c.intent.set("current_t", current_t);
      }
      if (c.action == "ENTRY") {
        detail::run_entry(db, r, c, nullptr);
      } else if (c.action == "EXIT") {
        detail::run_exit_signal(db, r, c);
      } else if (c.action == "CLOSE") {
        detail::run_close(db, r, c);
      }
    } catch (const std::exception& e) {
      // Caught per claim, so one failing unit does not keep the others in this pass from being
      // taken over.
      logger().error("Claim {} | {} | {} failed again: {}", c.username, c.unique_key, c.action, e.what());
      fail_claim(db, c, e.what());
    }
  }
  return taken;
}

}  // namespace signal_runner
