// The control keys of a Golden script: square-off, discontinue, continue and settings update.
#include <cmath>

#include "BackendExec/reversal_runner/reversal_runner.h"
#include "BackendExec/reversal_runner/rows.h"
#include "BackendExec/reversal_views/views.h"
#include "core/py/py.h"

namespace reversal_runner {

namespace {

using core::Document;
using core::Value;
using rows::field;

// Matches only a script that is not yet retired. Once square_off has set DeleteSignal, later
// writes of the same cycle match no document and change nothing.
Document script_filter(const Row& row) {
  return Document{{"Username", Value(rows::text_field(row, "Username"))},
                  {"STG", Value(rows::text_field(row, "STG"))},
                  {"MainSymbol", Value(rows::text_field(row, "MainSymbol"))},
                  {"GroupN", Value(rows::text_field(row, "GroupN"))},
                  {"DeleteSignal", false}};
}

// Does not report whether a script matched; a retired one is passed over silently.
void set_script(Context& ctx, const Row& row, Document fields) {
  ctx.db.collection(reversal_views::kScripts)
      .update_one(script_filter(row), Document{{"$set", Value(std::move(fields))}});
}

void delete_key(Context& ctx, const std::string& key) {
  const bool gone = ctx.r.del(key) == 1;
  ctx.print("The key '" + key + "' " + (gone ? "was deleted." : "does not exist."));
}

// Answers from the row's snapshot and not from the database, so it can still be true after an exit
// earlier in the same cycle.
bool has_open_trades(const Row& row) {
  const Value& LTdf = field(row, "LTdf");
  if (!LTdf.is_array()) throw RowError("LTdf is not an array");
  return !LTdf.as_array().empty();
}

// The collection is dropped only under its plain name: STG (no dot, dollar or NUL) and
// "_TradeReport".
bool plain_trade_collection(const Row& row, const std::string& coll) {
  const std::string& stg = rows::text_field(row, "STG");
  // The length 3 is passed because the NUL would otherwise end the literal early and go untested.
  if (stg.empty() || stg.size() > 100 || stg.find_first_of(std::string(".$\0", 3)) != std::string::npos) return false;
  return coll == stg + "_TradeReport";
}

// The exit comes first, and the script is retired only when that is Done or no trade was open.
// Waiting leaves script and key for the next cycle; Failed removes the key but keeps the script.
void square_off(Context& ctx, const Row& row, const std::string& key) {
  const std::string& coll = rows::text_field(row, "TRColl");
  ctx.print(rows::line({field(row, "Username"), Value(" : "), field(row, "MainSymbol"), Value(" Trading Closed")}));
  if (has_open_trades(row)) {
    ctx.print("Last Traded");
    const ExitOutcome out = ExitFunction(ctx, row);
    if (out == ExitOutcome::Waiting) return;  // the key stays until a price is known
    if (out == ExitOutcome::Failed) {
      // The position is still open at the broker: the script is not retired, so its trade stays
      // in view, and the key is not asked again at loop speed.
      ctx.log_error("Golden square-off " + key + " not done: the exit sale was not placed or was refused");
      delete_key(ctx, key);
      return;
    }
  }
  // The script is retired before the key goes: if this write throws, the key is still there and
  // the request is repeated.
  set_script(ctx, row, Document{{"DeleteSignal", true}});
  const bool gone = ctx.r.del(key) == 1;
  if (plain_trade_collection(row, coll)) {
    auto trades = ctx.db.collection(coll);
    // The filter names neither a strategy nor a Trade state, so closed trades of this user, symbol
    // and group are marked too.
    auto res = trades.update_many(Document{{"Username", Value(rows::text_field(row, "Username"))},
                                           {"MainSymbol", Value(rows::text_field(row, "MainSymbol"))},
                                           {"GroupN", Value(rows::text_field(row, "GroupN"))}},
                                  Document{{"$set", Value(Document{{"DeleteSignal", true}})}});
    ctx.print("TRColl matched " + std::to_string(res.matched) + " modified " + std::to_string(res.modified));
    ctx.print("The key '" + key + "' " + (gone ? "was deleted." : "does not exist."));
    // Looks for a document of any user, so the collection goes only when it is completely empty.
    if (!trades.find_one(Document{})) trades.drop();
  } else {
    ctx.log_error("Golden square-off of " + key + ": trade collection name is not plain; its trades left as they are");
    ctx.print("The key '" + key + "' " + (gone ? "was deleted." : "does not exist."));
  }
}

// Takes the row by reference: the changed Trading value has to reach ExitFunction and stays in the
// working copy for the handlers that follow.
void discontinue(Context& ctx, Row& row, const std::string& key) {
  ctx.print(
      rows::line({field(row, "Username"), Value(" : "), field(row, "MainSymbol"), Value(" Trading DisContinue")}));
  // The exit's refused sale must not discontinue the script a second time.
  row.set("Trading", false);
  set_script(ctx, row, Document{{"Trading", false}});
  const std::string& coll = rows::text_field(row, "TRColl");
  // This query only feeds the printed table; what gets exited comes from the row's LTdf.
  // Collections outside the covered list are not queried.
  const auto& covered = reversal_views::trade_collections();
  if (std::find(covered.begin(), covered.end(), coll) != covered.end()) {
    auto open = ctx.db.collection(coll).find(Document{{"Username", Value(rows::text_field(row, "Username"))},
                                                      {"Strategy", Value(rows::text_field(row, "STG"))},
                                                      {"MainSymbol", Value(rows::text_field(row, "MainSymbol"))},
                                                      {"Trade", "Open"},
                                                      {"GroupN", Value(rows::text_field(row, "GroupN"))},
                                                      {"DeleteSignal", false}});
    core::Array table;
    for (auto& d : open) table.push_back(Value(std::move(d)));
    ctx.print(core::py::to_literal(Value(std::move(table))));
  }
  // While the exit waits for a price the key stays and the next cycle repeats the whole step,
  // writing the same Trading false again. Done and Failed both remove the key, so after a refusal
  // the trade is still open with its script stopped.
  if (has_open_trades(row) && ExitFunction(ctx, row) == ExitOutcome::Waiting) return;
  delete_key(ctx, key);
}

// Runs after discontinue, so with both keys set Trading ends as true.
void resume(Context& ctx, const Row& row, const std::string& key) {
  ctx.print(rows::line({field(row, "Username"), Value(" : "), field(row, "MainSymbol"), Value(" Trading Continue")}));
  set_script(ctx, row, Document{{"Trading", true}});
  delete_key(ctx, key);
}

// The 17 settings: label (stored field) and how an edited value is checked and written.
enum class Kind { Text, Float, Number, NumberOrText, Mode, DateText, List };
struct Setting {
  // Serves unchanged as the key in the edit, in the row and in the stored script.
  const char* label;
  Kind kind;
};
// In the order the update writes them.
constexpr Setting kSettings[] = {
    {"strategytype", Kind::Text},
    {"Target value", Kind::Float},
    {"SL value", Kind::Float},
    {"Target value1", Kind::Float},
    {"SL value1", Kind::Float},
    {"Target value2", Kind::Float},
    {"SL value2", Kind::Float},
    {"Product Type", Kind::Text},
    {"Entry Time", Kind::Text},
    {"Exit Time", Kind::Text},
    {"DepthofStrike", Kind::NumberOrText},
    {"TradeExecution", Kind::Mode},
    {"TradeCount", Kind::Number},
    {"SEDate", Kind::DateText},
    {"WorkingDay", Kind::List},
    {"Profit", Kind::Number},
    {"Loss", Kind::Number},
};

// A bool is turned away explicitly, and isfinite keeps out nan and the infinities.
bool plain_number(const Value& v) { return v.is_number() && !v.is_bool() && std::isfinite(v.number()); }

// The value as it is stored; RowError naming the label when it cannot be.
Value written(const Setting& s, const Value& v) {
  const std::string label = s.label;
  switch (s.kind) {
    case Kind::Float:
      if (v.is_bool()) throw RowError(label + " is not a number");
      // Numbers given as text pass too: '12.5' is stored as the double 12.5, and the integer 20 as
      // 20.0.
      return Value(rows::to_double(v, s.label));
    case Kind::DateText:
      // A date given as a number becomes its digits, so 20270228 is stored as the text "20270228".
      return Value(v.is_string() ? v.as_string() : core::py::str(v));
    case Kind::Text:
      if (!v.is_string()) throw RowError(label + " is not text");
      return v;
    case Kind::Mode:
      if (!v.is_string() || (v.as_string() != "Live Trade" && v.as_string() != "Paper Trade"))
        throw RowError(label + " is neither Live Trade nor Paper Trade");
      return v;
    case Kind::Number:
      if (!plain_number(v)) throw RowError(label + " is not a finite number");
      // Stored in the type it came with: the integer 7 stays an integer.
      return v;
    case Kind::NumberOrText:
      if (!plain_number(v) && !v.is_string()) throw RowError(label + " is neither a number nor text");
      return v;
    case Kind::List:
      if (!v.is_array()) throw RowError(label + " is not a list");
      return v;
  }
  return v;
}

// The settings are all checked before the one write, so a single bad value drops the whole edit
// and the script keeps its old state.
void settings_update(Context& ctx, const Row& row, const std::string& key) {
  auto raw = ctx.r.get(key);
  if (!raw) return;  // removed since its test
  Document edits;
  Document set;
  try {
    Value v = core::py::parse_literal(*raw);
    if (!v.is_document()) throw RowError("the value is not a dictionary");
    edits = v.as_document();
    // The loop runs over the known settings and not over the edit, so other labels, such as
    // Trading, are ignored.
    for (const Setting& s : kSettings) {
      // A label the value lacks keeps the stored value, as it is stored.
      if (const Value* e = edits.get(s.label)) set.append(s.label, written(s, *e));
      else if (const Value* stored = row.get(s.label)) set.append(s.label, *stored);
    }
  } catch (const std::exception& e) {
    ctx.log_error("Golden settings update " + key + " dropped: " + e.what());
    // Without this the same bad value would be parsed and logged again on each cycle.
    delete_key(ctx, key);
    return;
  }
  ctx.print(rows::line({Value("Update Script Data: "), Value(core::py::to_literal(Value(edits)))}));
  // If the script was retired earlier in the cycle this matches 0 documents, and the key is
  // deleted all the same.
  auto res = ctx.db.collection(reversal_views::kScripts)
                 .update_one(script_filter(row), Document{{"$set", Value(std::move(set))}});
  ctx.print("matched " + std::to_string(res.matched) + " modified " + std::to_string(res.modified));
  delete_key(ctx, key);
}

}  // namespace

void control_keys(Context& ctx, const Row& ObjNO) {
  const std::string suffix = script_key(ObjNO, "STG");
  const std::string so = "SO_" + suffix, dt = "DT_" + suffix, ct = "CT_" + suffix, us = "US_" + suffix;
  // One round trip tells which of the four keys exist; most rows have none.
  auto present = ctx.r.pipeline({{"EXISTS", so}, {"EXISTS", dt}, {"EXISTS", ct}, {"EXISTS", us}});
  // i is the position in the pipeline call: 0 for SO_, 1 for DT_, 2 for CT_, 3 for US_.
  auto has = [&](size_t i) { return present[i].integer > 0; };
  if (!has(0) && !has(1) && !has(2) && !has(3)) return;
  // A copy is needed because discontinue changes Trading in the row while the caller's row is
  // const.
  Row row = ObjNO;  // the working copy of this cycle
  // The order decides what several keys do together. With SO_ and DT_ both set, the second
  // ExitFunction call still gets a row listing the open trade, finds the trade closed in the store
  // and sends nothing more. Settings come last, so an edit does not affect the exits of its own
  // cycle.
  if (has(0)) square_off(ctx, row, so);
  if (has(1)) discontinue(ctx, row, dt);
  if (has(2)) resume(ctx, row, ct);
  if (has(3)) settings_update(ctx, row, us);
}

// The lambdas drop the return values, so whoever runs these steps is not told whether an exit
// waited or failed.
Steps golden_steps() {
  Steps s;
  s.limit_exit = [](Context& ctx, const Row& row) { ExitFunction(ctx, row); };
  s.lot_exit = [](Context& ctx, const Row& row) { ContReversalTrades(ctx, row); };
  s.control_keys = [](Context& ctx, const Row& row) { control_keys(ctx, row); };
  return s;
}

}  // namespace reversal_runner
