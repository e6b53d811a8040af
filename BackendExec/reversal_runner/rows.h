#pragma once
// Reading view rows the way the steps need them: a missing field, or a value that does not take
// its conversion, is a RowError naming the field (never the value, which may be anything).
#include <cstdint>
#include <initializer_list>
#include <string>

#include "BackendExec/reversal_runner/reversal_runner.h"

namespace reversal_runner::rows {

// The field; RowError when the row lacks it.
const core::Value& field(const Row& row, const char* name);
// Text, as a key part or filter value must be; RowError for any other kind.
const std::string& text_field(const Row& row, const char* name);
// A number (a boolean counts 0/1) for comparisons; RowError otherwise.
double number(const Row& row, const char* name);
// float(): a number or decimal text, finite; RowError otherwise (null included).
double to_double(const core::Value& v, const char* name);
// int(): an integer, a double truncated, or whole decimal text; RowError otherwise.
int64_t to_integer(const core::Value& v, const char* name);
// Python's v == 0 (0, 0.0 and False are 0; null and text are not).
bool is_zero(const core::Value& v);
// An integer kept as int32 when it fits.
core::Value int_value(int64_t v);

// The key a row's log lines name it by: Username, MainSymbol, the strategy field and GroupN as
// str() gives each ("?" for a field the row lacks), joined by "_"; the row may be one whose parts
// are not text.
std::string log_key(const Row& row, const char* strategy_field = "STG");

// An _id for a log line: an ObjectId as its hex, anything else as str().
std::string id_text(const core::Value& id);

// The filter of an open Golden trade document: its _id (RowError without one) and Trade "Open".
// A closed document is never matched.
core::Document update_filter(const Row& trade);

// A printed line: str() of each item, joined by one blank.
std::string line(std::initializer_list<core::Value> items);

}  // namespace reversal_runner::rows
