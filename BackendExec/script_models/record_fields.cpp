/*
 * Reads, converts and checks the fields of a script document for the record constructors, and
 * holds the rows a report query found. A value is typically fetched with field and then passed to
 * a conversion or a check; the checks return the reference they were given, so calls can be
 * nested. Such references point into the caller's document, which must outlive them. An absent
 * field ends in MissingField and an unusable value in ConversionError, both naming the field where
 * there is one to name.
 */
#include "BackendExec/script_models/record_fields.h"

#include <cmath>
#include <cstdio>

#include "core/clock/clock.h"
#include "core/py/py.h"

namespace script_models {

// The base class is initialised before field_, so the message is built while field still holds its
// text; only then is it moved.
MissingField::MissingField(std::string field)
    : RecordError("script record: field \"" + field + "\" is missing"), field_(std::move(field)) {}

// Derives from std::logic_error directly, so a handler for RecordError does not catch it.
AbsentAttribute::AbsentAttribute(const std::string& name)
    : std::logic_error("script record: attribute " + name + " is not set for this script") {}

}  // namespace script_models

namespace script_models::detail {

namespace {
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }
}  // namespace

// Only absence is an error here: a field stored as null is returned like any other value.
const core::Value& field(const core::Document& sdata, std::string_view name) {
  const core::Value* v = sdata.get(name);
  if (!v) throw MissingField(std::string(name));
  return *v;
}

core::Value dataid_of(const core::Document& sdata) {
  if (const core::Value* id = sdata.get("_id")) return *id;
  // One write of the whole line, so lines of concurrent constructions do not interleave.
  std::fputs("Warning: _id column not found in sdata!\n", stdout);
  std::fflush(stdout);
  return core::Value();
}

std::string to_text(const core::Value& v, std::string_view name) {
  if (v.is_string()) return v.as_string();
  if (v.is_number()) return core::py::str(v);
  throw ConversionError("script record: " + quoted(name) + " is a " + v.type_name() + ", not text or a number");
}

double to_float(const core::Value& v, std::string_view name) {
  // NaN lets a missing number flow on through the arithmetic without an exception. Text such as
  // "nan" or "inf" gets through as well; refusing it is the work of checked_level.
  if (v.is_null()) return std::nan("");
  if (v.is_number()) return v.number();
  if (v.is_string()) {
    try {
      return core::py::to_float(v.as_string());
    } catch (const core::py::Error&) {
      throw ConversionError("script record: " + quoted(name) + " does not hold a decimal number");
    }
  }
  throw ConversionError("script record: " + quoted(name) + " is a " + v.type_name() + ", not a number");
}

int64_t to_int(const core::Value& v, std::string_view name) {
  try {
    if (v.is_integer()) return v.integer();
    // Truncation drops the fraction toward zero: 2.7 gives 2 and -2.7 gives -2.
    if (v.is_double()) return core::py::to_int(v.as_double());
    // Python's int() reads "1_000" as 1000, so the underscore is looked for first. The ValueError
    // thrown for it is caught below and becomes the same refusal as other bad text.
    if (v.is_string()) {
      // A whole decimal number only (no digit separators).
      if (v.as_string().find('_') != std::string::npos) throw core::py::ValueError("separator");
      return core::py::to_int(v.as_string());
    }
  } catch (const core::py::Error&) {
    throw ConversionError("script record: " + quoted(name) + " does not hold a whole number");
  }
  throw ConversionError("script record: " + quoted(name) + " is a " + v.type_name() + ", not a whole number");
}

namespace {
[[noreturn]] void refuse(std::string_view name, const std::string& why) {
  throw ConversionError("script record: " + quoted(name) + " " + why);
}
}  // namespace

// A null or a document passes unchanged, because count_fault does not judge those kinds; a caller
// that needs a number still has to convert.
const core::Value& checked_count(const core::Value& v, std::string_view name, ZeroCount zero, Whole whole) {
  if (auto why = count_fault(v, zero, whole)) refuse(name, *why);
  return v;
}

int64_t checked_count(int64_t n, std::string_view name, ZeroCount zero) {
  if (auto why = count_fault(static_cast<double>(n), zero)) refuse(name, *why);
  return n;
}

const core::Value& checked_level(const core::Value& v, std::string_view name) {
  if (auto why = level_fault(v)) refuse(name, *why);
  return v;
}

bool text_is(const core::Value& v, std::string_view text) { return v.is_string() && v.as_string() == text; }

bool text_contains(const core::Value& v, std::string_view word) {
  return v.is_string() && v.as_string().find(word) != std::string::npos;
}

// Text and null are never equal to zero, not even the text "0".
bool equals_zero(const core::Value& v) {
  if (v.is_integer()) return v.integer() == 0;
  if (v.is_double()) return v.as_double() == 0.0;
  if (v.is_bool()) return !v.as_bool();
  return false;
}

const core::Value& filter_value(const core::Value& v, std::string_view name) {
  if (v.is_document() || v.is_array() || v.is_opaque())
    throw ConversionError("script record: " + quoted(name) + " is a " + v.type_name() + ", not a single value");
  return v;
}

const std::string& name_piece(const core::Value& v, std::string_view name) {
  if (!v.is_string())
    throw ConversionError("script record: " + quoted(name) + " is a " + v.type_name() +
                          ", not text; it names a collection");
  if (v.as_string().empty())
    throw ConversionError("script record: " + quoted(name) + " is empty; it names a collection");
  return v.as_string();
}

const std::string& checked_collection_name(const std::string& name) {
  // rfind with position 0 can match only at the start, so "system.x" is refused while
  // "my.system.x" is not.
  bool bad = name.empty() || name.find('$') != std::string::npos || name.find('\0') != std::string::npos ||
             name.rfind("system.", 0) == 0;
  if (bad) throw ConversionError("script record: the settings give no usable collection name");
  return name;
}

std::string counting_day(const core::Value& day_mode, const core::Value& task_time) {
  // TaskTime is not looked at in this mode, so an unusable one causes no error. In the other modes
  // "2026.12.20 09:15:00" gives "2026.12.20".
  if (text_is(day_mode, "Intraday")) return core::clock::now_day_text();
  if (!task_time.is_string())
    throw ConversionError("script record: \"TaskTime\" is a " + std::string(task_time.type_name()) +
                          ", not text of the form %Y.%m.%d %H:%M:%S");
  try {
    return core::clock::day_text(core::clock::parse(task_time.as_string(), core::clock::kDateTimeFormat));
  } catch (const core::clock::ParseError&) {
    throw ConversionError("script record: \"TaskTime\" does not match %Y.%m.%d %H:%M:%S");
  }
}

core::Document day_prefix_regex(const std::string& day) {
  std::string pattern = "^";
  for (char c : day) {
    // An unescaped dot would match any character. The day 2026.12.27 becomes ^2026\.12\.27, which
    // matches "2026.12.27 09:30:00" by its start.
    if (std::string_view("\\^$.|?*+()[]{}-").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return core::Document{{"$regex", pattern}};
}

bool FoundRows::has_column(std::string_view name) const {
  for (const auto& d : docs_)
    if (d.contains(name)) return true;
  return false;
}

const core::Value& FoundRows::cell(size_t row, std::string_view name) const {
  // The function returns a reference, so the null it hands out must outlive the call.
  static const core::Value kNull;
  // The row itself is tried first; the scan over the whole column runs only when this row lacks
  // the field. A row number out of range throws from at().
  if (const core::Value* v = docs_.at(row).get(name)) return *v;
  if (!has_column(name)) throw MissingField(std::string(name));
  return kNull;
}

long FoundRows::first_with_role(std::string_view role) const {
  if (!has_column("Hashing")) throw MissingField("Hashing");
  // Rows are searched in the order the query returned them, so that order decides between two rows
  // of the same role. Test the result for -1 before using it as a row number.
  for (size_t i = 0; i < docs_.size(); ++i)
    if (const core::Value* h = docs_[i].get("Hashing"); h && text_is(*h, role)) return static_cast<long>(i);
  return -1;
}

// The three slots must point to real values. The cells are copied first, so the moves empty only
// the local copies and rows can be read again.
void fill(const Triple& t, const FoundRows& rows, size_t row) {
  // Read all three before writing, so a missing field leaves the triple as it was.
  core::Value token = rows.cell(row, "Token");
  core::Value symbol = rows.cell(row, "Symbol");
  core::Value strike = rows.cell(row, "Strike price");
  *t.token = std::move(token);
  *t.symbol = std::move(symbol);
  *t.strike = std::move(strike);
}

}  // namespace script_models::detail
