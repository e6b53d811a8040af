#pragma once
// Small helpers of the engine's steps: Python-like truthiness and text tests on stored values, the
// script's identity text and its trade rows.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BackendExec/option_engine/option_engine.h"

namespace option_engine::util {

bool truthy(const core::Value& v);
// The value is text equal to s.
bool is_text(const core::Value& v, std::string_view s);
// The value is text containing word.
bool contains(const core::Value& v, std::string_view word);
// Python's str().
std::string text(const core::Value& v);
// A number (booleans as 0/1) as a double, else fallback.
double number_or(const core::Value& v, double fallback);
// Python's v == 0 for a number; anything else is not 0.
bool is_zero(const core::Value& v);
// A whole number: an integer, a whole double, or text of one.
std::optional<int64_t> whole(const core::Value& v);
// A value that enters an equality filter: a scalar, else std::invalid_argument.
const core::Value& scalar(const core::Value& v, const char* name);
// A "%H:%M:%S" setting as text; std::invalid_argument when it is not text.
const std::string& clock_setting(const core::Value& v, const char* name);
// The fields' texts joined with nothing between them (log lines).
std::string identity(const OptionClass& o, bool with_symbol);
// The script in a log line: "script <script key>, _id <Dataid>" (without the key when a part of it
// cannot be one), so that a line and the per-script rate limit name the same script.
std::string log_key(const OptionClass& o);
// How many open trade rows the script has (any day): what iLT must be.
int64_t open_count(const OptionClass& o);
// The script's open trade rows (any day): their filter, and the rows in store order.
core::Document open_rows_filter(const OptionClass& o);
std::vector<core::Document> open_rows(const OptionClass& o);
// The script's trade rows entered today (by the India clock).
core::Document day_rows_filter(const OptionClass& o);
// Whether the weekday name is one of WorkingDay (a list; a text is searched as text).
bool works_on(const core::Value& WorkingDay, const std::string& weekday);

}  // namespace option_engine::util

namespace option_engine::util {
// The script's own OptionScriptDetail document: Targettype, Username, STG, MainSymbol, GroupN,
// DeleteSignal false and _id (the ObjectId of Dataid; std::invalid_argument when it is none).
core::Document script_filter(const OptionClass& o);
// The ObjectId of the record's Dataid.
core::ObjectId script_oid(const OptionClass& o);
// Whether a caught failure of the script's step `what` is logged now: the first, then at most one
// a minute per script and step (process-wide). nullopt: leave it out; else how many were left out
// since the last one logged.
std::optional<int64_t> admit_failure(const OptionClass& o, const std::string& what);
// Whether the row's leg is live: its own "TradeExecution" ("Live Trade"), which a later change of
// the record's setting does not move; the record's TE for a row without one.
bool row_live(const core::Document& row, const OptionClass& o);
// The underlying's live price (0 when it has none or its Token is no number).
double underlying_price(const Db& db, const OptionClass& o);
// Deletes key in one step only while it still holds value (a value written after it was read
// stays for the next call); true when it deleted it.
bool delete_if_same(Redis& r, const std::string& key, const std::string& value);
// The discontinue a refused order makes take effect at once: only the script's DT_ key is applied
// (a square-off in progress is not entered again). Catches and logs its errors.
void discontinue_now(const Db& db, Redis& r, OptionClass& o, double CPrice);
}  // namespace option_engine::util
