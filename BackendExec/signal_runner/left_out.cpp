// The signals and settings the trades view leaves out for a value that is no number, and the
// signals whose token it cannot read.
#include "BackendExec/script_models/engine_io.h"
#include "BackendExec/signal_runner/internal.h"
#include "core/clock/clock.h"
#include "core/py/py.h"

namespace signal_runner {

namespace {

// The view's own test (a field absent, null or a number is usable), turned round.
Value unusable(const char* field) {
  // These are the names the $type operator yields; "missing" is its answer for an absent field, so
  // absence needs no test of its own.
  const core::Array usable{"missing", "null", "int", "long", "double", "decimal"};
  const Document type{{"$type", std::string("$") + field}};
  // A Target stored as the text "12" has type "string", which is not in the list, so $in is false
  // and $not makes the row match.
  return Document{{"$not", core::Array{Document{{"$in", core::Array{type, usable}}}}}};
}

// Joins the tests with $or, so one bad field is enough to select a row; the caller must still find
// out which field it was. The extra conditions in also are aggregation expressions, as everything
// under $expr is.
Document any_unusable(std::initializer_list<const char*> fields, core::Array also = {}) {
  core::Array any;
  for (const char* f : fields) any.push_back(unusable(f));
  for (Value& v : also) any.push_back(std::move(v));
  return Document{{"$expr", Document{{"$or", any}}}};
}

// The view's day: the UTC date of the signal's "Date".
std::string utc_day() {
  // to_india adds 330 minutes, so taking them off first leaves the UTC date. At 02:00 in India on
  // the 28th it is 20:30 UTC on the 27th, and the result is the 27th.
  return core::clock::day_text(core::clock::to_india(core::clock::now() - std::chrono::minutes(330)));
}

}  // namespace

// Gathers the log lines for rows that are left out, or nothing when a sweep is not due yet. The
// lock is held through both queries, because the notes are consulted and updated for each row
// found.
std::vector<std::string> LeftOutRows::sweep(const Db& db) {
  std::lock_guard<std::mutex> l(mu_);
  if (!notes_.due(script_models::wall_seconds())) return {};
  std::vector<std::string> lines;
  auto say = [&](const std::string& who, const Document& doc, const char* field, const std::string& line) {
    const Value* v = doc.get(field);
    // The queries return a row for any one bad field, so its usable fields are passed over here.
    // This comes before the note is taken, so a usable value never uses up the note for its field.
    if (!v || v->is_null() || v->is_number()) return;
    if (!notes_.first(who, field)) return;
    lines.push_back(line + ": its " + field + " is not a number (" + v->type_name() + ")");
  };
  // The view's token: a value $convert cannot make an integer finds no live price.
  const Document token_int{
      {"$convert", Document{{"input", "$Token"}, {"to", "int"}, {"onError", Value()}, {"onNull", Value()}}}};
  // The order of the stages matters: the day's trading signals are picked first, then TokenInt is
  // computed, because the second match tests it. The projection replaces the token by its type
  // name, which is all the message needs.
  const core::Array signals{
      Document{{"$match", Document{{"Trading", true}, {"Date", utc_day()}}}},
      Document{{"$addFields", Document{{"TokenInt", token_int}}}},
      Document{{"$match", any_unusable({"Target", "Sl", "Lotsize"},
                                       core::Array{Document{{"$eq", core::Array{"$TokenInt", Value()}}}})}},
      Document{{"$project", Document{{"_id", int32_t{1}},
                                     {"Target", int32_t{1}},
                                     {"Sl", int32_t{1}},
                                     {"Lotsize", int32_t{1}},
                                     {"TokenInt", int32_t{1}},
                                     {"TokenType", Document{{"$type", "$Token"}}}}}}};
  for (const Document& s : db.collection("ChartingPlatform").aggregate(signals)) {
    const std::string id = key_text(s.get("_id") ? *s.get("_id") : Value());
    const std::string line = "Charting signal " + id + " is left out of ChartingTradesView and trades for nobody";
    for (const char* f : {"Target", "Sl", "Lotsize"}) say("signal " + id, s, f, line);
    const Value* token = s.get("TokenInt");
    // The conversion gives null both for a token it cannot convert and for an absent one. The type
    // name tells them apart in the line: "string" for a token of letters, "missing" for none.
    if ((!token || token->is_null()) && notes_.first("signal " + id, "Token"))
      lines.push_back(line + ": its Token is not a whole number (" +
                      core::py::str(s.get("TokenType") ? *s.get("TokenType") : Value()) + ")");
  }
  core::mongo::FindOptions setting_fields;
  // The _id is dropped because settings are named by user and segment, and the notes are kept
  // under that pair as well.
  setting_fields.projection = Document{{"_id", int32_t{0}},
                                       {"Username", int32_t{1}},
                                       {"Segment", int32_t{1}},
                                       {"Quantity", int32_t{1}},
                                       {"Fund", int32_t{1}}};
  for (const Document& s :
       db.collection("ChartingPlatformStatus").find(any_unusable({"Quantity", "Fund"}), setting_fields)) {
    // An absent Username or Segment reads "None", so the line can still be written and the note
    // still has a key.
    auto part = [&](const char* f) { return s.get(f) ? core::py::str(*s.get(f)) : std::string("None"); };
    const std::string who = part("Username") + " " + part("Segment");
    for (const char* f : {"Quantity", "Fund"})
      say("settings " + who, s, f,
          "Charting settings of " + part("Username") + " for " + part("Segment") +
              " leave their rows out of ChartingTradesView where the lot is sized from " + f);
  }
  return lines;
}

}  // namespace signal_runner
