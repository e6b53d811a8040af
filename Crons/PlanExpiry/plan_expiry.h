#pragma once
// The service end date job: for every user but "Admin" and "SuperAdmin", gives scripts whose end
// date (`SEDate`) is today or earlier the end date of an unexpired plan with free script slots
// (key `SExp_`, `SExpOP_`, `SExpMW_` or `SExpPR_`, then `SEDate` in the document), and then stops
// the user's scripts still trading past their end date (key `DT_`, a "Discontinue Script" entry in
// ClientPanelLog, `Trading` false). Dates are India days "YYYY-MM-DD" from core::clock::now(),
// compared as text. Every update names the selected document by its `_id`.
//
// One thread. Nothing goes to standard output. A document that cannot form its key, a write or
// query the store refuses, or a Redis error reply, is logged on `err` and skipped; the run goes
// on with the next document (or user) and reports how many it skipped. A lost connection to
// either store ends the run with the driver's exception.
#include <ostream>
#include <string>

#include "core/mongo/mongo.h"
#include "core/redis/redis.h"

namespace plan_expiry {

inline constexpr const char* kProgram = "PlanExpiry";

// What one run shares: the stores, the log, and the count of skipped documents.
struct Context {
  const core::mongo::Database& db;
  core::redis::Pool& r;
  std::ostream& err;
  int skipped = 0;

  // Logs "PlanExpiry: skipped <what>: <why>" and counts it.
  void skip(const std::string& what, const std::string& why);
};

// The whole job over every user; returns the number of documents skipped (0: all done).
int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& err);

// The per-user pass: slot accounting, one per-plan pass per unexpired plan when the user has more
// slots than held scripts, then the discontinue phase (always).
void user_pass(Context& cx, const std::string& user);

// The end-date assignment of one plan: at most `free_slots` scripts over the six families in the
// order option, pattern, new-scalping, pattern-option, market-wise, premium-rotation.
void assign_plan(Context& cx, const std::string& user, const std::string& today, const std::string& end_date,
                 double free_slots);

// The discontinue phase of one user, with today taken afresh.
void discontinue_user(Context& cx, const std::string& user);

}  // namespace plan_expiry
