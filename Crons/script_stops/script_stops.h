#pragma once
// What the plan, expiry and wallet jobs write when they date or stop one script: the families'
// collections and running flags, their script keys, the control-key values, the activity entries
// of ClientPanelLog, and the update of one script document by its `_id`.
//
// Keys are built before anything is written, so a document that cannot form its key throws
// BadDocument and leaves the stores untouched; the jobs log it and go on with the next one.
// Store errors (core::mongo, core::redis) pass through; one_document() sorts them for a job.
// Single-threaded callers; no state.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Crons/script_stops/job_output.h"
#include "core/clock/clock.h"
#include "core/mongo/mongo.h"
#include "core/redis/redis.h"
#include "core/value/value.h"

namespace script_stops {

// A script document lacks a field its key needs, or a field that must be text is not.
class BadDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Family { Option, Pattern, NewScalping, PatternOption, Marketwise, PremiumRotation, OldScalping, Golden };

struct FamilyInfo {
  std::string_view collection;
  // The field that marks a trading script in a selection ("Trading Status" for pattern-option).
  std::string_view running_flag;
};
const FamilyInfo& info(Family f);

// Control-key values: the stop document {Trading: false} as literal dict text and as JSON
// (18 characters each), and the end-date value {'SEDate': '<date>'}.
inline constexpr std::string_view kStopText = "{'Trading': False}";
inline constexpr std::string_view kStopJson = "{\"Trading\": false}";
std::string end_date_value(std::string_view date);

// ---- Key segments ---------------------------------------------------------------------------

// A segment joined as stored: the field's text. Throws BadDocument when missing or not text.
std::string text_part(const core::Document& doc, std::string_view field);
// The text form of `Token`: a number's decimal digits, a text unchanged; else BadDocument.
std::string token_text(const core::Document& doc);
// The 24 hexadecimal digits of the document's ObjectId `_id`; else BadDocument.
std::string dataid(const core::Document& doc);

// The family's script key, the text after the control-key prefix, as the engines build it:
//   option           <user>_<MainSymbol>_<Targettype>_<STG>_<GroupN>_<Expirytype>
//   pattern          <user>_<Token>_<TradePattern>_<Dataid>_<TimeFrame>
//   new-scalping     <user>_<Token>_<Targetselection>_<GroupN>
//   pattern-option   <user>_<MainSymbol>_<Targettype>_<STG>_<GroupN>_<TradePattern>_<Pattern>_<TimeFrame>
//   market-wise      <user>_<MainSymbol>_<Targettype>_<GroupN>
//   premium-rotation <user>_<MainSymbol>_<GroupN>
//   old scalping     <user>_<Token>_<ScalpType>_<GroupN>
//   Golden           <user>_<MainSymbol>_<STG>_<GroupN>
// Token as its text, Dataid as the hex of `_id`, every other field joined as stored.
std::string script_key(Family f, const core::Document& doc, std::string_view user);
// The pattern script key under which the pattern engine reads `SExp_`: `Pattern` (as stored)
// where the control keys carry Dataid. Every other family: script_key().
std::string end_date_key(Family f, const core::Document& doc, std::string_view user);

// ---- Activity entries -----------------------------------------------------------------------

// {Username, Activity "Discontinue Script", message, "System IP" "", Time, InitiatedBy}, in
// this order; Time is `now` in India time as "%Y.%m.%d %H:%M:%S".
core::Document discontinue_entry(std::string_view user, std::string_view message, std::string_view initiated_by,
                                 core::clock::TimePoint now);
// {Username, Activity "Account Inactive", message "Service End Date Has Expired", "System IP",
// Time}: five fields, no InitiatedBy.
core::Document account_inactive_entry(std::string_view user, core::clock::TimePoint now);

// ---- Updates of one script ------------------------------------------------------------------

// `$set` {Trading: false} on exactly the selected document: filter {_id, DeleteSignal false}, so
// a twin of the same key is never touched and a script deleted since its selection stays as it
// is. Throws BadDocument when the document has no `_id`.
core::mongo::UpdateResult stop_document(const core::mongo::Collection& coll, const core::Document& doc);
// `$set` {SEDate: date} on exactly the selected document, by the same filter.
core::mongo::UpdateResult set_end_date(const core::mongo::Collection& coll, const core::Document& doc,
                                       std::string_view date);

// A stored plan or renewal date read as a calendar day "YYYY-MM-DD": a text of that form, alone
// or followed by a blank or "T" and a time (the date as written), or a BSON datetime (its
// own date, as a naive datetime reads). Anything else: nullopt.
std::optional<std::string> calendar_day(const core::Value& v);

// "<collection> _id <hex>" (or "without _id"): how a job names a skipped document in its log.
std::string describe(std::string_view collection, const core::Document& doc);

// Runs the writes of one script document. A failure that is that document's alone (it cannot
// form its key, the store refuses a write, Redis answers with an error such as READONLY or OOM)
// is returned as its text, for the caller to log and count before it goes on; a lost connection
// to either store is rethrown and ends the run.
template <class Step>
std::optional<std::string> one_document(Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const BadDocument& e) {
    return e.what();
  } catch (const core::mongo::OperationFailure& e) {
    return e.what();
  } catch (const core::redis::Error& e) {
    if (e.transport()) throw;
    return e.what();
  }
}

}  // namespace script_stops
