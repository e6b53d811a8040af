#pragma once
// Helpers the three record constructors share: field reads, the conversions, kind checks for
// values that enter filters and collection names, the counting day and the tables of found
// trade-report documents. Internal to script_models.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "BackendExec/script_models/record_checks.h"
#include "BackendExec/script_models/script_models.h"
#include "core/mongo/mongo.h"
#include "core/value/value.h"

namespace script_models::detail {

// The value of a field that must be in the document; MissingField otherwise.
const core::Value& field(const core::Document& sdata, std::string_view name);

// "_id" as handed over, or null after the warning line on stdout.
core::Value dataid_of(const core::Document& sdata);

// Text: text unchanged, a number as Python's str(); anything else is refused.
std::string to_text(const core::Value& v, std::string_view name);
// Floating point: a number; text holding a decimal number (Python's float()); null is NaN.
double to_float(const core::Value& v, std::string_view name);
// Integer: a whole number; a double truncated toward zero (NaN/inf refused); text holding a
// whole decimal number with optional sign and blanks around it.
int64_t to_int(const core::Value& v, std::string_view name);

// The record's refusal of a value it must not trade with (record_checks.h): ConversionError naming
// the field. Returns the value, so a read and its check are one expression.
const core::Value& checked_count(const core::Value& v, std::string_view name, ZeroCount zero, Whole whole = Whole::No);
int64_t checked_count(int64_t n, std::string_view name, ZeroCount zero);
const core::Value& checked_level(const core::Value& v, std::string_view name);

// Exact, case-sensitive text equality; a non-text is unequal to every text.
bool text_is(const core::Value& v, std::string_view text);
// Whether v is text containing the word.
bool text_contains(const core::Value& v, std::string_view word);
// Python's `v == 0`: integers and doubles equal to zero, and false.
bool equals_zero(const core::Value& v);

// A value that goes into an equality filter must be a scalar: documents ({"$ne": ...} would be
// an operator), arrays and opaque BSON (a regex would match by pattern) are refused.
const core::Value& filter_value(const core::Value& v, std::string_view name);
// A piece of a collection name must be non-empty text.
const std::string& name_piece(const core::Value& v, std::string_view name);
// Refuses names that would leave the script's own collections: empty, "$", NUL, "system.".
const std::string& checked_collection_name(const std::string& name);

// The counting day "%Y.%m.%d": today (India time) when day_mode is "Intraday", else the date of
// TaskTime parsed as "%Y.%m.%d %H:%M:%S" (the whole text).
std::string counting_day(const core::Value& day_mode, const core::Value& task_time);
// {"$regex": "^<day>"} with the day's regex metacharacters escaped.
core::Document day_prefix_regex(const std::string& day);

// Documents found by one query, read like a table: a column exists when any document has the
// field; a document that lacks it reads null there.
class FoundRows {
 public:
  explicit FoundRows(std::vector<core::Document> docs) : docs_(std::move(docs)) {}
  size_t size() const { return docs_.size(); }
  bool empty() const { return docs_.empty(); }
  bool has_column(std::string_view name) const;
  // The cell; MissingField when no document has the field, null when only this one lacks it.
  const core::Value& cell(size_t row, std::string_view name) const;
  // The first row whose "Hashing" is the role; -1 when none. MissingField when no row has
  // "Hashing" at all.
  long first_with_role(std::string_view role) const;

 private:
  std::vector<core::Document> docs_;
};

// A leg triple of slots and the copy into it from a found row ("Token", "Symbol", "Strike price",
// in that order, as stored).
struct Triple {
  core::Value* token;
  core::Value* symbol;
  core::Value* strike;
};
void fill(const Triple& t, const FoundRows& rows, size_t row);

}  // namespace script_models::detail
