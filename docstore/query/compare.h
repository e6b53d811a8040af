#pragma once
// Value order and equality of the query language.
//
// Type order: MinKey < null = undefined (= missing) < numbers < string/symbol < document < array
// < binary < ObjectId < bool < date < timestamp < regex < DBPointer < code < code w/ scope < MaxKey.
// Numbers compare by value across int32/int64/double/decimal128 (exact for int64 beyond 2^53;
// -0.0 == 0.0; NaN == NaN and below every other number). Strings byte-wise; documents element by
// element (type, field name, value; shorter first); arrays element by element.
#include <cstddef>
#include <string>

#include "core/value/value.h"

namespace docstore::query {

// <0, 0, >0. Never throws.
int compare_values(const core::Value& a, const core::Value& b);

// Rank of a value's type in the order above (numbers share one rank, null and undefined share
// one). Values of different rank are never equal; range operators only compare equal ranks.
int canonical_rank(const core::Value& v);
// The rank a missing field sorts at (that of null).
inline constexpr int kNullRank = 5;

// compare_values(a, b) == 0.
inline bool values_equal(const core::Value& a, const core::Value& b) { return compare_values(a, b) == 0; }

// A canonical byte key: key(a) == key(b) exactly when compare_values(a, b) == 0, recursively
// (26000 == 26000L == 26000.0, {a:1} == {a:1.0}). For hash indexes, group keys, set semantics.
std::string value_key(const core::Value& v);
void append_value_key(std::string& out, const core::Value& v);

struct ValueKeyHash {
  size_t operator()(const std::string& k) const { return std::hash<std::string>{}(k); }
};

// A number as an int64, doubles truncated toward zero; a NaN, an infinity or a double beyond the
// int64 range throws Error 2 (where Value::integer() would throw std::invalid_argument).
int64_t as_int(const core::Value& v);

// Helpers for Opaque values (BSON types carried as raw bytes).
bool is_regex(const core::Value& v);
// Pattern and options of a BSON regex value.
std::pair<std::string, std::string> regex_parts(const core::Value& v);
core::Value make_regex(const std::string& pattern, const std::string& options);
bool is_min_key(const core::Value& v);
bool is_max_key(const core::Value& v);
bool is_undefined(const core::Value& v);
bool is_decimal128(const core::Value& v);
// Numeric value of a decimal128 (approximate, as a double).
double decimal128_to_double(const core::Value& v);

}  // namespace docstore::query
