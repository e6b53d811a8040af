#pragma once
// Python-compatible text forms. The stored data, Redis values and key names of this system were
// shaped by Python (float repr such as "25000.0", str() of values, dict text in single quotes with
// True/None, json.dumps separators); this is the one place that writes and reads those forms.
//
// Integers read from text (literal dict text, JSON) follow what a Python writer would have stored
// through BSON: a value that fits in 32 bits becomes Int32, a larger one Int64; beyond 64 bits the
// text is refused. Booleans stay Bool (never integers).
//
// Errors never quote the text they were given: it can hold session tokens.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value/value.h"

namespace core::py {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Text that is not what the call reads (Python's ValueError).
class ValueError : public Error {
 public:
  using Error::Error;
};
// Malformed literal dict text or JSON. The message names the position (byte offset) and the kind
// of fault, never the input.
class ParseError : public ValueError {
 public:
  ParseError(size_t position, const std::string& what);
  size_t position() const { return position_; }

 private:
  size_t position_;
};
// A number beyond what the result can hold (Python's OverflowError).
class OverflowError : public Error {
 public:
  using Error::Error;
};
// Division by zero (Python's ZeroDivisionError).
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
};
// A value that the form cannot express (Python's TypeError), e.g. an ObjectId in json_dumps.
class TypeError : public Error {
 public:
  using Error::Error;
};

// ---- Text of values -----------------------------------------------------------------------

// repr(x) of a Python float: the shortest text that reads back to x, fixed notation with at least
// one digit after the point for exponents -4..15 ("25000.0", "0.0001"), else "1e+16", "1.5e-05";
// "inf", "-inf", "nan", "-0.0".
std::string repr_float(double x);

// str(v) of the value as Python would hold it: integers in decimal, doubles by repr_float,
// "True"/"False", "None", text unchanged, lists and dicts as their repr ({'a': 1, 'b': 'x'}),
// an ObjectId as its 24 hex digits, a datetime as Python's str of the naive UTC datetime that the
// driver hands over ("2025-03-27 09:20:00", ".123000" appended when it has milliseconds).
std::string str(const core::Value& v);

// repr(v): text in quotes as Python quotes it (single quotes unless the text holds a single quote
// and no double quote; \\, \n, \r, \t, \xNN, \uNNNN escapes; printable non-ASCII kept as is),
// others as str(), except ObjectId('hex') and datetime.datetime(2025, 3, 27, 9, 20) as Python
// prints them. Opaque BSON values print as <bson type N>.
std::string repr(const core::Value& v);

// Python truthiness: False, 0, 0.0, "", None, [] and {} are false; everything else is true.
bool truthy(const core::Value& v);

// Python ==: numbers and booleans by exact value across kinds (5 == 5.0, True == 1, nan != nan),
// texts by their bytes, lists item by item, dicts as mappings (order aside), None == None;
// ObjectId and datetime equal to the same kind and value; text and number never equal.
bool equals(const core::Value& a, const core::Value& b);

// ---- Literal dict text --------------------------------------------------------------------

// Writer: the Python repr of a dict/list/text/number/True/False/None (same as repr()).
std::string to_literal(const core::Value& v);

// Reader: a data parser for Python literal text; it evaluates nothing. Accepts dicts (in order;
// a repeated key keeps its first position and takes the last value, as a Python dict does), lists,
// tuples and sets (as lists; set() too), texts in single, double or triple quotes with Python
// escapes and the prefixes r/u/b (byte texts read as text, their bytes unchanged), adjacent texts
// joined, integers (decimal, 0x/0o/0b, underscores; a leading + or -), floats (1.5, .5, 1., 1e5,
// -3.5e-2), True/False/None, whitespace, line breaks inside brackets and # comments. A dict key
// that is not text is converted to its str() (Document keys are text). Refused: complex numbers,
// \N{name} escapes, escapes of lone surrogates (no UTF-8 form), names, calls and operators other
// than a sign, nesting deeper than 200. Throws ParseError.
core::Value parse_literal(std::string_view text);

// ---- JSON ---------------------------------------------------------------------------------

// json.dumps(v) in its default style: ", " and ": " separators, ensure_ascii (\uXXXX, surrogate
// pairs above U+FFFF), floats by repr_float, NaN/Infinity/-Infinity, true/false/null. sort_keys
// orders the keys of every dict by code point. ObjectId, datetime and opaque values throw TypeError
// as Python does.
std::string json_dumps(const core::Value& v, bool sort_keys = false);

// json.loads(text): objects keep their order (a repeated key: first position, last value),
// integers by the rule above, numbers with a point or exponent as double, NaN/Infinity/-Infinity
// accepted, surrounding whitespace allowed; integers beyond int64 and lone surrogate escapes are
// refused. Throws ParseError.
core::Value json_loads(std::string_view text);

// ---- Numbers ------------------------------------------------------------------------------

// round(x, n) of a Python float: the double nearest to x correctly rounded to n decimal places
// (n may be negative), an exact tie going to the even digit: round(2.675, 2) == 2.67 (the double
// is below the half), round(0.125, 2) == 0.12. inf and nan come back unchanged; a result beyond
// the double range throws OverflowError.
double round(double x, int n);
// round(x) of a Python float, kept as a double: the nearest whole number, ties to even
// (round(2.5) == 2.0), a zero never negative. Throws OverflowError on inf and ValueError on nan, as Python does.
double round(double x);

// int(text): surrounding whitespace (ASCII and Unicode spaces), a sign, decimal digits with
// single underscores between them; nothing else (no point). Throws ValueError, or OverflowError
// beyond int64.
int64_t to_int(std::string_view text);
// int(x) of a float: truncated toward zero. Throws OverflowError on inf and beyond int64,
// ValueError on nan.
int64_t to_int(double x);
// float(text): surrounding whitespace, a sign, decimal digits (underscores between digits), a
// point, an exponent; "inf", "infinity", "nan" in any case. A value too large becomes inf, too
// small 0.0, as Python reads them. Throws ValueError.
double to_float(std::string_view text);

// The price on the tick grid: round(round(price / tick_size) * tick_size, 2) with Python's
// semantics (ties to even on the exact double values). Throws ZeroDivisionError for a zero tick.
double round_to_tick(double price, double tick_size = 0.05);

}  // namespace core::py
