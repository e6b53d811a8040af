/*
 * Stops the running scripts of every user whose latest wallet record has a negative total. run()
 * gets those records from wallet_pipeline() and calls stop_family() for each user and family,
 * which sets a Redis stop key and then updates the script. Failures are contained per script, then
 * per family, and added to the count returned; other exceptions end the run.
 */
#include "Crons/overdraft_halt/halt.h"

namespace overdraft_halt {

using core::Document;
using core::Value;
using script_stops::Family;

// The order of stages matters: the newest record per user is picked first and tested for a
// negative total afterwards. A user at -500 in the morning and 200 at noon is therefore left
// alone. "_id" settles equal times.
core::Array wallet_pipeline() {
  return core::Array{
      // A text above "" is a non-empty text: records without a user name have no one to stop.
      Value(Document{{"$match", Document{{"Username", Document{{"$gt", ""}}}}}}),
      Value(Document{{"$sort", Document{{"DateTime", -1}, {"_id", -1}}}}),
      Value(Document{{"$group", Document{{"_id", "$Username"}, {"latestRecord", Document{{"$first", "$$ROOT"}}}}}}),
      Value(Document{{"$replaceRoot", Document{{"newRoot", "$latestRecord"}}}}),
      Value(Document{{"$match", Document{{"TotalTrasaction", Document{{"$lt", 0}}}}}}),
      Value(Document{{"$project", Document{{"_id", 0}}}}),
  };
}

int stop_family(const core::mongo::Database& db, core::redis::Pool& r, Family f, const std::string& user,
                std::ostream& out, std::ostream& err) {
  const auto& info = script_stops::info(f);
  const auto coll = db.collection(std::string(info.collection));
  const bool json = f == Family::Option || f == Family::Pattern;
  int skipped = 0;
  // `_id` is kept: the pattern key carries it, and each update takes exactly the selected script.
  const auto scripts =
      coll.find(Document{{"Username", user}, {std::string(info.running_flag), true}, {"DeleteSignal", false}});
  for (const Document& doc : scripts) {
    auto failed = script_stops::one_document([&] {
      const std::string key = "DT_" + script_stops::script_key(f, doc, user);
      if (f == Family::OldScalping)
        out << "Discontinue:" << script_stops::text_part(doc, "ScalpType") << ":" << user << std::endl;
      // The key is set before the document changes, so if Redis throws here the script is not
      // updated and counts as skipped.
      r.set(key, json ? script_stops::kStopJson : script_stops::kStopText);
      auto result = script_stops::stop_document(coll, doc);
      if (f == Family::OldScalping) out << script_stops::update_result_text(result) << std::endl;
    });
    if (failed) {
      err << kProgram << ": skipped " << script_stops::describe(info.collection, doc) << ": " << *failed << std::endl;
      ++skipped;
    }
  }
  return skipped;
}

int run(const core::mongo::Database& db, core::redis::Pool& r, std::ostream& out, std::ostream& err) {
  const auto records = db.collection("walletmanagment").aggregate(wallet_pipeline());
  if (records.empty()) return 0;
  out << script_stops::table_text(records) << std::endl;
  int missed = 0;
  for (const Document& rec : records) {
    const std::string user = rec.at("Username").as_string();
    out << user << std::endl;
    // A failed family leaves the user's other families to their own stops: they keep trading
    // otherwise.
    for (Family f : kFamilies) {
      try {
        missed += stop_family(db, r, f, user, out, err);
      } catch (const core::mongo::OperationFailure& e) {
        err << kProgram << ": the " << script_stops::info(f).collection << " scripts of user " << user
            << " not all stopped: " << e.what() << std::endl;
        // A family whose query fails adds one, however many scripts it holds.
        ++missed;
      }
    }
  }
  return missed;
}

}  // namespace overdraft_halt
