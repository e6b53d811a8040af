/*
 * Gives core::Value the text forms, comparisons and number rules of Python. Writers walk a value
 * recursively and append to one string: append_value and append_seq call each other for str() and
 * repr(), json_value calls itself. Reading is done by two recursive-descent parsers, each with a
 * view of the text and one cursor, i_. Their errors go through fail(), which reports the cursor
 * position, so code moves the cursor back first where an earlier place should be named. Both share
 * the depth limit, the UTF-8 helpers, accumulate() and int_value().
 */
#include "core/py/py.h"

#include <locale.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace core::py {

// The position is kept in the message and as a number in position_. The parsers pass a byte offset
// into the text, not a count of characters.
ParseError::ParseError(size_t position, const std::string& what)
    : ValueError(what + " at position " + std::to_string(position)), position_(position) {}

namespace {

// strtod that ignores the process locale (a decimal comma would break every number).
double c_strtod(const char* s, char** end) {
  // Built once, on the first call, and kept for the life of the process; initialising a static
  // local is thread-safe in C++.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(s, end, c_locale);
}

// ---- UTF-8 ----------------------------------------------------------------------------------

// Decodes one code point at s[i]; returns its length, or 0 for an invalid sequence.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  // Goes through unsigned char because plain char may be signed, and a byte such as 0xE2 would
  // then be negative and pass as ASCII below.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  uint32_t min;
  // The lead byte gives the length and the top bits; min is the smallest code point that needs
  // that many bytes. For the euro sign, E2 82 AC, len is 3 and cp starts as 2.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, or a sequence cut off at the end of the text would be read past it.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: for the euro sign, 2 becomes 0x82 and then 0x20AC.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Refuses overlong forms, values above the Unicode limit and surrogates. C0 80 would decode to
  // 0, below its min of 0x80, so each code point has one accepted spelling.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Does no checks of its own: callers must first rule out surrogates and values above 0x10FFFF, as
// the escape readers of both parsers do.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// An inclusive range of code points. The table must be sorted by lo and free of overlaps, since
// printable() examines a single entry.
struct Range {
  uint32_t lo, hi;
};
constexpr Range kNonPrintable[] = {
#include "core/py/nonprintable.inc"
};

bool printable(uint32_t cp) {
  // Finds the first range that starts after cp; only the one before it can contain cp. If there is
  // none before it, cp lies below the whole table and is printable.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                             [](uint32_t c, const Range& r) { return c < r.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return cp > it->hi;
}

// Writes exactly the given number of digits, highest first and padded with zeros: 0xA with 4
// digits gives 000a. Higher bits are dropped, so the caller must choose a width that fits.
void append_hex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

// ---- repr -----------------------------------------------------------------------------------

void repr_text(std::string& out, std::string_view s) {
  // Python's choice of quote: single, unless the text holds a single quote and no double one. Text
  // with both kinds gets single quotes outside and a backslash before each single quote inside.
  bool has_single = s.find('\'') != std::string_view::npos;
  bool has_double = s.find('"') != std::string_view::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  out += quote;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) {  // a stray byte: Python text cannot hold one; show it as a byte escape
      out += "\\x";
      // Only the one bad byte is escaped and skipped, so valid text right after it is still
      // decoded and shown as text.
      append_hex(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (cp == static_cast<uint32_t>(quote) || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (printable(cp)) {
      out.append(s.substr(i, len));
    } else if (cp <= 0xFF) {
      // Unprintable code points take the shortest of Python's three escapes that holds them: two
      // hex digits up to 0xFF, four up to 0xFFFF, eight beyond.
      out += "\\x";
      append_hex(out, cp, 2);
    } else if (cp <= 0xFFFF) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      out += "\\U";
      append_hex(out, cp, 8);
    }
    i += len;
  }
  out += quote;
}

// A UTC instant split into calendar fields; ms is the part below one second, 0 to 999.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second, ms;
};

// Splits milliseconds since 1970 into days and a remainder. Division truncates toward zero, so a
// time before 1970 must borrow a day: -1 gives days 0 and rem -1, then days -1 and rem 86399999,
// which is 1969-12-31 23:59:59.999.
Civil civil_utc(int64_t ms) {
  using namespace std::chrono;
  int64_t days = ms / 86400000;
  int64_t rem = ms % 86400000;
  if (rem < 0) {
    rem += 86400000;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return Civil{int(ymd.year()),         unsigned(ymd.month()),      unsigned(ymd.day()),
               unsigned(rem / 3600000), unsigned(rem / 60000 % 60), unsigned(rem / 1000 % 60),
               unsigned(rem % 1000)};
}

// Declared early because append_seq and append_value call each other.
void append_value(std::string& out, const core::Value& v, bool quoted);

// Takes an array or a document only. Elements are written quoted even when the outer call came
// from str(), as in Python, where str(['a']) keeps the inner quotes.
void append_seq(std::string& out, const core::Value& v) {
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ", ";
      first = false;
      append_value(out, e, true);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.as_document()) {
      if (!first) out += ", ";
      first = false;
      repr_text(out, k);
      out += ": ";
      append_value(out, e, true);
    }
    out += '}';
  }
}

// The common writer behind str() and repr(). The quoted flag changes only text, object ids and
// dates.
void append_value(std::string& out, const core::Value& v, bool quoted) {
  using T = core::Value::Type;
  switch (v.type()) {
    case T::Null:
      out += "None";
      return;
    case T::Bool:
      out += v.as_bool() ? "True" : "False";
      return;
    case T::Int32:
      out += std::to_string(v.as_int32());
      return;
    case T::Int64:
      out += std::to_string(v.as_int64());
      return;
    case T::Double:
      out += repr_float(v.as_double());
      return;
    case T::String:
      if (quoted) repr_text(out, v.as_string());
      else out += v.as_string();
      return;
    case T::ObjectId:
      if (quoted) out += "ObjectId('" + v.as_object_id().hex() + "')";
      else out += v.as_object_id().hex();
      return;
    case T::DateTime: {
      Civil c = civil_utc(v.as_datetime().ms);
      char buf[96];
      // Python's datetime repr always shows hour and minute but leaves out a zero second, unless
      // microseconds follow: 09:15:00.250 ends in 9, 15, 0, 250000.
      if (quoted) {
        int n = std::snprintf(buf, sizeof buf, "datetime.datetime(%d, %u, %u, %u, %u", c.year, c.month, c.day, c.hour,
                              c.minute);
        if (c.ms) std::snprintf(buf + n, sizeof buf - n, ", %u, %u)", c.second, c.ms * 1000);
        else if (c.second) std::snprintf(buf + n, sizeof buf - n, ", %u)", c.second);
        else std::snprintf(buf + n, sizeof buf - n, ")");
      } else {
        int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02u:%02u:%02u", c.year, c.month, c.day, c.hour,
                              c.minute, c.second);
        // Milliseconds followed by 000 make Python's six-digit fraction, so 250 prints as .250000;
        // a whole second prints no fraction.
        if (c.ms) std::snprintf(buf + n, sizeof buf - n, ".%03u000", c.ms);
      }
      out += buf;
      return;
    }
    case T::Array:
    case T::Document:
      append_seq(out, v);
      return;
    case T::Opaque:
      // For display only: parse_literal fails on the leading '<'.
      out += "<bson type " + std::to_string(int(v.as_opaque().type())) + ">";
      return;
  }
}

// ---- Integers from digits -------------------------------------------------------------------

// Int32 when it fits, else Int64 (what a Python int stored through BSON becomes).
core::Value int_value(int64_t v) {
  if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max())
    return core::Value(static_cast<int32_t>(v));
  return core::Value(v);
}

// Accumulates digits of `base` (underscores already removed) into a magnitude; false on overflow
// of the signed range.
bool accumulate(std::string_view digits, int base, bool negative, int64_t& out) {
  // The limit is one larger for a negative number, because the signed range reaches down to
  // -9223372036854775808 but up to only 9223372036854775807.
  uint64_t limit =
      negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t acc = 0;
  for (char c : digits) {
    // Callers pass only digits that are valid in the base, so a letter maps straight to 10 to 15
    // and d stays below base.
    unsigned d = (c >= '0' && c <= '9') ? c - '0' : (std::tolower(c) - 'a' + 10);
    // Tests before multiplying, so acc cannot wrap. With the positive limit, base 10 and d = 8,
    // the bound is 922337203685477579, so acc = 922337203685477580 is refused; with d = 7 it
    // passes.
    if (acc > (limit - d) / base) return false;
    acc = acc * base + d;
  }
  // Negates in unsigned arithmetic, since the magnitude 2^63 has no positive int64_t to negate.
  out = negative ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) {
  // Bytes from 0x80 up count as name characters, so a non-ASCII name is scanned whole without
  // decoding it.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident(char c) { return is_ident_start(c) || is_digit(c); }

// ---- Literal reader -------------------------------------------------------------------------

constexpr int kMaxDepth = 200;

// Reads Python literals without evaluating anything: the only names accepted are True, False, None
// and the empty call set(). Tuples and sets come out as arrays. The text must outlive the parser,
// and one parser serves one parse() call.
class LiteralParser {
 public:
  explicit LiteralParser(std::string_view s) : s_(s) {}

  core::Value parse() {
    core::Value v = value(0);
    skip_ws();
    if (peek() == ',') {  // "1, 2" is a tuple without its parentheses
      ++i_;
      // The first item is already in v, so it is put in front of the rest. '1,' gives an array of
      // one item, '1, 2' an array of two.
      core::Array rest = sequence('\0', 0);
      rest.insert(rest.begin(), std::move(v));
      v = core::Value(std::move(rest));
    }
    skip_ws();
    // Without this check '1 2' would be accepted as 1.
    if (i_ != s_.size()) fail("unexpected text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) { throw ParseError(i_, std::string("literal text: ") + what); }

  bool at_end() const { return i_ >= s_.size(); }
  // Gives '\0' past the end, so lookahead needs no bounds check. A real NUL byte in the text looks
  // the same, which is why the end of the text is tested with at_end().
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void skip_ws() {
    while (!at_end()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '#') {
        while (!at_end() && s_[i_] != '\n' && s_[i_] != '\r') ++i_;
      } else if (c == '\\' && (peek(1) == '\n' || peek(1) == '\r')) {
        // Before CR LF this skips the backslash and CR; the next round takes the LF as a blank.
        i_ += 2;
      } else {
        break;
      }
    }
  }

  void expect(char c, const char* what) {
    skip_ws();
    if (peek() != c) fail(what);
    ++i_;
  }

  // Chooses the reader from the first character. Callers must skip blanks themselves before they
  // look at what follows, because number(), for one, stops right after its last digit.
  core::Value value(int depth) {
    // Each bracket level adds one to depth, so deep input raises ParseError instead of using up
    // the stack.
    if (depth > kMaxDepth) fail("nesting too deep");
    skip_ws();
    if (at_end()) fail("unexpected end of text");
    char c = peek();
    if (c == '{') return brace(depth);
    if (c == '[') {
      ++i_;
      return core::Value(sequence(']', depth));
    }
    if (c == '(') return paren(depth);
    if (c == '+' || c == '-') {
      ++i_;
      skip_ws();
      // One sign at most, with blanks allowed after it: '- 5' is -5, while '--5' and '-True' fail.
      if (!(is_digit(peek()) || (peek() == '.' && is_digit(peek(1))))) fail("a sign must precede a number");
      return number(c == '-');
    }
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return number(false);
    if (c == '\'' || c == '"') return strings();
    if (is_ident_start(c)) {
      size_t start = i_;
      while (!at_end() && is_ident(s_[i_])) ++i_;
      std::string_view name = s_.substr(start, i_ - start);
      // One or two letters directly before a quote may be a prefix such as rb. The cursor goes
      // back because strings() reads the prefix itself.
      if (!at_end() && (s_[i_] == '\'' || s_[i_] == '"') && name.size() <= 2) {
        i_ = start;
        return strings();
      }
      if (name == "True") return core::Value(true);
      if (name == "False") return core::Value(false);
      if (name == "None") return core::Value(nullptr);
      if (name == "set") {  // set() is the one call a literal may hold: the empty set
        skip_ws();
        if (peek() == '(') {
          ++i_;
          skip_ws();
          if (peek() == ')') {
            ++i_;
            return core::Value(core::Array{});
          }
        }
      }
      // Back to the start of the name, so that the error points at it even after a partly read
      // set( call.
      i_ = start;
      fail("names are not allowed");
    }
    fail("unexpected character");
  }

  // Consumes the closing bracket; '\0' stands for the end of the text.
  bool closes(char close) {
    if (close == '\0') return at_end();
    if (peek() != close) return false;
    ++i_;
    return true;
  }

  // Items up to `close`, with an optional trailing comma.
  core::Array sequence(char close, int depth) {
    core::Array items;
    skip_ws();
    if (closes(close)) return items;
    while (true) {
      // An item must come before each comma: '[,]' fails inside value(), while '[1,]' ends at the
      // check after the comma.
      items.push_back(value(depth + 1));
      skip_ws();
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (closes(close)) return items;
        continue;
      }
      if (closes(close)) return items;
      fail(at_end() ? "unexpected end of text" : "expected a comma or a closing bracket");
    }
  }

  // "(v)" groups, "()" and "(v,...)" are tuples (read as lists).
  core::Value paren(int depth) {
    ++i_;
    skip_ws();
    if (peek() == ')') {
      ++i_;
      return core::Value(core::Array{});
    }
    // What follows the first value decides the meaning: '(5)' is the number 5, '(5,)' an array of
    // one item.
    core::Value first = value(depth + 1);
    skip_ws();
    if (peek() == ')') {
      ++i_;
      return first;
    }
    if (peek() != ',') fail(at_end() ? "unexpected end of text" : "expected a comma or ')'");
    ++i_;
    core::Array rest = sequence(')', depth);
    rest.insert(rest.begin(), std::move(first));
    return core::Value(std::move(rest));
  }

  core::Value brace(int depth) {
    ++i_;
    skip_ws();
    core::Document doc;
    if (peek() == '}') {
      ++i_;
      return core::Value(std::move(doc));
    }
    if (peek() == '*') fail("unpacking is not allowed");
    // The first item is read before it is known whether this is a dict or a set; a colon after it
    // makes it a key. Empty braces were handled above as a document, as in Python.
    core::Value first = value(depth + 1);
    skip_ws();
    if (peek() != ':') {  // a set: its items, as a list
      if (first.is_array() || first.is_document()) fail("unhashable set item");
      if (peek() == '}') {
        ++i_;
        return core::Value(core::Array{std::move(first)});
      }
      if (peek() != ',') fail(at_end() ? "unexpected end of text" : "expected ':', ',' or '}'");
      ++i_;
      core::Array rest = sequence('}', depth);
      rest.insert(rest.begin(), std::move(first));
      return core::Value(std::move(rest));
    }
    core::Value key = std::move(first);
    // Each round starts with the key read and the cursor before its colon. The next key is read at
    // the bottom, after a comma that is not a trailing one.
    while (true) {
      expect(':', "expected ':'");
      if (key.is_array() || key.is_document()) fail("unhashable dict key");
      core::Value v = value(depth + 1);
      // Document keys are text, so other keys take their str() form; 1 and '1' therefore name the
      // same field.
      doc.set(key.is_string() ? key.as_string() : str(key), std::move(v));
      skip_ws();
      if (peek() == ',') {
        ++i_;
        skip_ws();
        if (peek() == '}') break;
      } else if (peek() == '}') {
        break;
      } else {
        fail(at_end() ? "unexpected end of text" : "expected ',' or '}'");
      }
      if (peek() == '*') fail("unpacking is not allowed");
      key = value(depth + 1);
    }
    // Both breaks leave the cursor on the closing brace.
    ++i_;
    return core::Value(std::move(doc));
  }

  // The caller has consumed the sign and passes it in, so that accumulate() can apply the wider
  // negative limit. Read as positive first, -9223372036854775808 would be out of range.
  core::Value number(bool negative) {
    size_t start = i_;
    // Radix integers.
    if (peek() == '0' && (std::strchr("xXoObB", peek(1)) != nullptr) && peek(1) != '\0') {
      // The test above also excludes NUL, because strchr matches the terminator of its own string;
      // otherwise a text ending in 0 would seem to have a radix prefix.
      char r = static_cast<char>(std::tolower(peek(1)));
      int base = r == 'x' ? 16 : r == 'o' ? 8 : 2;
      i_ += 2;
      std::string digits;
      // Returns the digit's value, or -1 if the base lacks it. 99 marks characters that are no
      // digit in any of the bases.
      auto digit_of = [&](char c) {
        int d = is_digit(c) ? c - '0' : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10 : 99;
        return d < base ? d : -1;
      };
      while (!at_end()) {
        char c = s_[i_];
        if (c == '_' && digit_of(peek(1)) >= 0) {  // between digits, or right after the prefix
          ++i_;
          continue;
        }
        if (digit_of(c) < 0) break;
        digits += c;
        ++i_;
      }
      if (digits.empty()) fail("invalid number");
      // Looks at what stopped the loop: '0b12' stops at the 2 and '0x1g' at the g, and neither may
      // pass as a shorter number.
      if (!at_end() && (is_ident(s_[i_]) || s_[i_] == '.')) fail("invalid number");
      int64_t v;
      if (!accumulate(digits, base, negative, v)) {
        i_ = start;
        fail("integer out of range");
      }
      return int_value(v);
    }
    std::string digits;  // without underscores
    bool is_float = false;
    // Appends one run of digits, dropping single underscores between them: 1_000 gives 1000. With
    // no digit next it returns false and consumes nothing. In '1__0' it stops at the first
    // underscore, which the boundary check below refuses.
    auto digit_part = [&]() {
      // digit (['_'] digit)*
      if (!is_digit(peek())) return false;
      while (true) {
        digits += s_[i_++];
        if (peek() == '_' && is_digit(peek(1))) {
          ++i_;
        } else if (!is_digit(peek())) {
          return true;
        }
      }
    };
    bool int_part = digit_part();
    if (peek() == '.') {
      is_float = true;
      digits += s_[i_++];
      bool frac = digit_part();
      // Either side of the dot may be empty, but not both: '1.' and '.5' are numbers.
      if (!int_part && !frac) fail("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      size_t save = i_;
      digits += 'e';
      ++i_;
      if (peek() == '+' || peek() == '-') digits += s_[i_++];
      if (!digit_part()) {
        // Unlike in JsonParser, an exponent mark without digits is an error at once, reported at
        // the mark itself.
        i_ = save;
        fail("invalid number");
      }
      is_float = true;
    }
    if (peek() == 'j' || peek() == 'J') fail("complex numbers are not supported");
    // A number must end at a boundary, so '12abc', '1_' and '1.2.3' fail here.
    if (!at_end() && (is_ident(s_[i_]) || s_[i_] == '.' || s_[i_] == '_')) fail("invalid number");
    if (is_float) {
      double d = c_strtod(digits.c_str(), nullptr);
      // Negating after the conversion keeps the sign of zero: '-0.0' gives -0.0.
      return core::Value(negative ? -d : d);
    }
    // Decimal integers: no leading zeros except for zero itself.
    if (digits.size() > 1 && digits[0] == '0' && digits.find_first_not_of('0') != std::string::npos) {
      i_ = start;
      fail("leading zeros in a decimal integer");
    }
    int64_t v;
    if (!accumulate(digits, 10, negative, v)) {
      i_ = start;
      fail("integer out of range");
    }
    return int_value(v);
  }

  // One or more adjacent text literals, joined.
  core::Value strings() {
    std::string out;
    int kind = -1;  // 0 text, 1 bytes
    while (true) {
      skip_ws();
      size_t start = i_;
      bool raw = false, bytes = false;
      // Accepts r and b once each, in either order and case, and u only as the first letter. In
      // rr'x' the second r stops the loop, and the quote test then fails.
      while (!at_end() && is_ident_start(s_[i_]) && i_ - start < 3) {
        char p = static_cast<char>(std::tolower(s_[i_]));
        if (p == 'r' && !raw) raw = true;
        else if (p == 'b' && !bytes) bytes = true;
        else if (p == 'u' && i_ == start)
          ;
        else break;
        ++i_;
      }
      char q = peek();
      if (q != '\'' && q != '"') {
        // Nothing was consumed, so no further literal follows; the caller goes on from this
        // character, with the blanks before it already skipped.
        if (i_ == start) break;  // no further literal
        i_ = start;
        fail("names are not allowed");
      }
      std::string_view prefix = s_.substr(start, i_ - start);
      // The u prefix combines with no other letter, so ur and ub are refused.
      if (prefix.size() == 2 && (std::tolower(prefix[0]) == 'u' || std::tolower(prefix[1]) == 'u')) {
        i_ = start;
        fail("invalid text prefix");
      }
      int this_kind = bytes ? 1 : 0;
      if (kind != -1 && kind != this_kind) fail("cannot join text and byte text");
      kind = this_kind;
      one_string(out, raw, bytes);
    }
    return core::Value(std::move(out));
  }

  void one_string(std::string& out, bool raw, bool bytes) {
    char q = s_[i_];
    // Two quotes with no third are an empty text: the second one closes it in the loop below.
    bool triple = peek(1) == q && peek(2) == q;
    i_ += triple ? 3 : 1;
    while (true) {
      if (at_end()) fail("unterminated text");
      char c = s_[i_];
      if (c == q) {
        if (!triple) {
          ++i_;
          return;
        }
        if (peek(1) == q && peek(2) == q) {
          i_ += 3;
          return;
        }
        // Inside triple quotes, one or two quotes that do not make three are ordinary text.
        out += c;
        ++i_;
        continue;
      }
      // A line break may stand inside triple quotes or after a backslash, where escape() drops it;
      // elsewhere the literal was not closed on its line.
      if ((c == '\n' || c == '\r') && !triple) fail("line break in text");
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) fail("unterminated text");
        if (raw) {
          out += c;
          out += s_[i_ + 1];
          i_ += 2;
          continue;
        }
        escape(out, bytes);
        continue;
      }
      uint32_t cp;
      // Copies whole code points, so broken UTF-8 is reported at its first byte. Byte text may
      // hold only ASCII directly; higher bytes must come from escapes.
      size_t len = decode_utf8(s_, i_, cp);
      if (len == 0) fail("invalid UTF-8");
      if (bytes && cp >= 0x80) fail("non-ASCII character in byte text");
      out.append(s_.substr(i_, len));
      i_ += len;
    }
  }

  // Entered with the cursor on the backslash and at least one byte after it, as one_string() has
  // checked. The errors raised here put the cursor back on that backslash.
  void escape(std::string& out, bool bytes) {
    size_t at = i_;
    char e = s_[i_ + 1];
    i_ += 2;
    auto hex_digits = [&](int n) -> uint32_t {
      uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        char h = peek();
        if (!std::isxdigit(static_cast<unsigned char>(h))) {
          i_ = at;
          fail("truncated escape");
        }
        v = v * 16 + (is_digit(h) ? h - '0' : std::tolower(h) - 'a' + 10);
        ++i_;
      }
      return v;
    };
    auto code_point = [&](uint32_t cp) {
      // In byte text the value is one raw byte, so the result need not be valid UTF-8: \xff yields
      // FF. In ordinary text the same escape means U+00FF and yields C3 BF.
      if (bytes) {
        out += static_cast<char>(cp);
        return;
      }
      if (cp > 0x10FFFF) {
        i_ = at;
        fail("escape beyond the Unicode range");
      }
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        i_ = at;
        fail("surrogate escape");
      }
      append_utf8(out, cp);
    };
    switch (e) {
      case '\n':
        return;
      case '\r':
        if (peek() == '\n') ++i_;
        return;
      case '\\':
        out += '\\';
        return;
      case '\'':
        out += '\'';
        return;
      case '"':
        out += '"';
        return;
      case 'a':
        out += '\a';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'v':
        out += '\v';
        return;
      case 'x':
        code_point(hex_digits(2));
        return;
      case 'u':
        // Byte text has no such escape; leaving the switch keeps the backslash and the letter as
        // they stand.
        if (bytes) break;
        code_point(hex_digits(4));
        return;
      case 'U':
        if (bytes) break;
        code_point(hex_digits(8));
        return;
      case 'N':
        if (bytes) break;
        i_ = at;
        fail("named escapes are not supported");
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = e - '0';
          // Takes up to three octal digits in all: \101 is 65, the letter A, and \1018 is A
          // followed by 8. In byte text \777, which is 511, is cut to 255.
          for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) v = v * 8 + (s_[i_++] - '0');
          if (bytes) v &= 0xFF;
          code_point(v);
          return;
        }
        break;
    }
    // Not an escape: Python keeps the backslash and the character.
    out += '\\';
    // Steps over the backslash only. one_string() then reads the next character as ordinary text,
    // so a multi-byte one is copied whole.
    i_ = at + 1;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// ---- JSON -----------------------------------------------------------------------------------

class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : s_(s) {}

  // value() expects the cursor on the first character of the value, so blanks are skipped before
  // each call to it.
  core::Value parse() {
    skip_ws();
    core::Value v = value(0);
    skip_ws();
    if (i_ != s_.size()) fail("extra data");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) { throw ParseError(i_, std::string("JSON: ") + what); }
  char peek(size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool at_end() const { return i_ >= s_.size(); }
  void skip_ws() {
    while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves the cursor only on a match. It checks no word boundary; in 'nullx' the left-over x makes
  // the caller fail.
  bool word(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }

  core::Value value(int depth) {
    if (depth > kMaxDepth) fail("nesting too deep");
    if (at_end()) fail("expecting a value");
    char c = peek();
    if (c == '{') {
      ++i_;
      core::Document doc;
      skip_ws();
      if (peek() == '}') {
        ++i_;
        return core::Value(std::move(doc));
      }
      while (true) {
        // A comma leads back here, where only a quoted name is accepted, so unlike in
        // LiteralParser a trailing comma is an error.
        skip_ws();
        if (peek() != '"') fail("expecting a property name in double quotes");
        std::string key = string();
        skip_ws();
        if (peek() != ':') fail("expecting ':' delimiter");
        ++i_;
        skip_ws();
        core::Value v = value(depth + 1);
        doc.set(std::move(key), std::move(v));
        skip_ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        if (peek() == '}') {
          ++i_;
          return core::Value(std::move(doc));
        }
        fail("expecting ',' delimiter");
      }
    }
    if (c == '[') {
      ++i_;
      core::Array items;
      skip_ws();
      if (peek() == ']') {
        ++i_;
        return core::Value(std::move(items));
      }
      while (true) {
        skip_ws();
        // After a comma another item must follow, so '[1,]' fails at the bracket.
        items.push_back(value(depth + 1));
        skip_ws();
        if (peek() == ',') {
          ++i_;
          continue;
        }
        if (peek() == ']') {
          ++i_;
          return core::Value(std::move(items));
        }
        fail("expecting ',' delimiter");
      }
    }
    if (c == '"') return core::Value(string());
    if (word("true")) return core::Value(true);
    if (word("false")) return core::Value(false);
    if (word("null")) return core::Value(nullptr);
    if (word("NaN")) return core::Value(std::numeric_limits<double>::quiet_NaN());
    if (word("Infinity")) return core::Value(std::numeric_limits<double>::infinity());
    // Must be tried before the number case, which also starts with a minus sign.
    if (word("-Infinity")) return core::Value(-std::numeric_limits<double>::infinity());
    if (c == '-' || is_digit(c)) return number();
    fail("expecting a value");
  }

  core::Value number() {
    size_t start = i_;
    bool negative = peek() == '-';
    if (negative) ++i_;
    if (!is_digit(peek())) fail("expecting a value");
    // A leading zero ends the integer part, so in '01' the 1 is left over and the caller fails.
    if (peek() == '0') {
      ++i_;
    } else {
      while (is_digit(peek())) ++i_;
    }
    size_t int_end = i_;
    bool is_float = false;
    // A dot or exponent is taken only with a digit after it. Otherwise the number ends before it:
    // '1.' is read as 1, and the dot becomes the caller's error.
    if (peek() == '.' && is_digit(peek(1))) {
      is_float = true;
      ++i_;
      while (is_digit(peek())) ++i_;
    }
    if ((peek() == 'e' || peek() == 'E')) {
      size_t k = 1;
      if (peek(1) == '+' || peek(1) == '-') k = 2;
      if (is_digit(peek(k))) {
        is_float = true;
        i_ += k;
        while (is_digit(peek())) ++i_;
      }
    }
    std::string text(s_.substr(start, i_ - start));
    if (is_float) return core::Value(c_strtod(text.c_str(), nullptr));
    int64_t v;
    // accumulate() wants bare digits, so the sign is cut off: for '-42' at offset 0 the view
    // starts at 1 and holds 2 characters.
    std::string_view digits = s_.substr(start + (negative ? 1 : 0), int_end - start - (negative ? 1 : 0));
    if (!accumulate(digits, 10, negative, v)) {
      i_ = start;
      fail("integer out of range");
    }
    return int_value(v);
  }

  // Expects the cursor on the first hex digit and leaves it after the fourth; a failure is
  // reported at the offending character.
  uint32_t hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char h = peek();
      if (!std::isxdigit(static_cast<unsigned char>(h))) fail("invalid \\uXXXX escape");
      v = v * 16 + (is_digit(h) ? h - '0' : std::tolower(h) - 'a' + 10);
      ++i_;
    }
    return v;
  }

  std::string string() {
    ++i_;  // opening quote
    std::string out;
    while (true) {
      if (at_end()) fail("unterminated string");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("invalid control character");
      if (c == '\\') {
        // At the end of the text this is NUL, which reaches the default case; there the cursor
        // goes back to the backslash.
        char e = peek(1);
        i_ += 2;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            size_t at = i_ - 2;
            uint32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
              size_t save = i_;
              i_ += 2;
              uint32_t lo = hex4();
              if (lo >= 0xDC00 && lo <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;
              }
            }
            // A high half without its low half also ends here. Valid UTF-8 cannot hold surrogates,
            // so they are refused, whereas Python's json keeps them.
            if (cp >= 0xD800 && cp <= 0xDFFF) {
              i_ = at;
              fail("lone surrogate escape");
            }
            append_utf8(out, cp);
            break;
          }
          default:
            i_ -= 2;
            fail("invalid \\escape");
        }
        continue;
      }
      uint32_t cp;
      size_t len = decode_utf8(s_, i_, cp);
      if (len == 0) fail("invalid UTF-8");
      out.append(s_.substr(i_, len));
      i_ += len;
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Output is pure ASCII, as with the default ensure_ascii of json.dumps.
void json_text(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t len = decode_utf8(s, i, cp);
    if (len == 0) {
      cp = 0xFFFD;  // a stray byte cannot be text; Python never holds one
      len = 1;
    }
    i += len;
    switch (cp) {
      case '"':
        out += "\\\"";
        // The continue statements act on the for loop, so a short escape skips the general output
        // below the switch.
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
    } else if (cp < 0x10000) {
      out += "\\u";
      append_hex(out, cp, 4);
    } else {
      uint32_t v = cp - 0x10000;
      out += "\\u";
      append_hex(out, 0xD800 + (v >> 10), 4);
      out += "\\u";
      append_hex(out, 0xDC00 + (v & 0x3FF), 4);
    }
  }
  out += '"';
}

// Uses the default separators of json.dumps, a comma and a colon each followed by a space. A type
// without a JSON form throws midway, leaving partial text in out, which json_dumps discards.
void json_value(std::string& out, const core::Value& v, bool sort_keys) {
  using T = core::Value::Type;
  switch (v.type()) {
    case T::Null:
      out += "null";
      return;
    case T::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case T::Int32:
      out += std::to_string(v.as_int32());
      return;
    case T::Int64:
      out += std::to_string(v.as_int64());
      return;
    case T::Double: {
      double d = v.as_double();
      // Standard JSON lacks these three words, but json.dumps writes them and JsonParser reads
      // them back. repr_float would give nan and inf instead.
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
      else out += repr_float(d);
      return;
    }
    case T::String:
      json_text(out, v.as_string());
      return;
    case T::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        json_value(out, e, sort_keys);
      }
      out += ']';
      return;
    }
    case T::Document: {
      // Sorting pointers leaves the document untouched and copies no fields. Without sort_keys the
      // fields keep the document's own order.
      std::vector<const core::Document::Field*> fields;
      for (const auto& f : v.as_document()) fields.push_back(&f);
      if (sort_keys)  // UTF-8 byte order is code point order
        std::stable_sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      bool first = true;
      for (const auto* f : fields) {
        if (!first) out += ", ";
        first = false;
        json_text(out, f->first);
        out += ": ";
        json_value(out, f->second, sort_keys);
      }
      out += '}';
      return;
    }
    case T::ObjectId:
      throw TypeError("Object of type ObjectId is not JSON serializable");
    case T::DateTime:
      throw TypeError("Object of type datetime is not JSON serializable");
    case T::Opaque:
      throw TypeError("Object of this BSON type is not JSON serializable");
  }
}

// The whitespace that int() and float() strip: ASCII blanks and the Unicode spaces.
bool py_space_cp(uint32_t cp) {
  return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Trims whole code points rather than bytes. The result is a view into the argument and is valid
// only as long as that text.
std::string_view strip(std::string_view s) {
  while (!s.empty()) {
    uint32_t cp;
    size_t len = decode_utf8(s, 0, cp);
    if (len == 0 || !py_space_cp(cp)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t len = 0;
    uint32_t cp = 0;
    // Finds the last character by decoding from k bytes before the end until exactly k bytes are
    // used. Three is enough, because the widest blanks, such as U+3000, take three bytes; a
    // four-byte character leaves len at 0 and ends the trim.
    for (size_t k = 1; k <= 3 && k <= s.size(); ++k) {
      uint32_t c;
      if (decode_utf8(s, s.size() - k, c) == k) {
        len = k;
        cp = c;
        break;
      }
    }
    if (len == 0 || !py_space_cp(cp)) break;
    s.remove_suffix(len);
  }
  return s;
}

// Folds only a, so b must already be in lower case.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
  return true;
}

}  // namespace

// ---- Public API -----------------------------------------------------------------------------

std::string repr_float(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, and
  // it ignores the locale.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // decpt is the place of the point within digits: 1234.5 arrives as 1.2345e+03, so digits is
  // 12345, exp is 3 and the point follows the fourth digit.
  int decpt = exp + 1;
  int n = static_cast<int>(digits.size());
  // Python's limits for plain notation: 0.0001 has decpt -3 and prints plainly, 0.00001 has -4 and
  // prints as 1e-05; 1e15 prints plainly, 1e16 does not.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(-decpt, '0');
      out += digits;
    } else if (decpt >= n) {
      out += digits;
      // 1500.0 has digits 15 and decpt 4, so two zeros are added; the .0 marks the number as a
      // float.
      out.append(decpt - n, '0');
      out += ".0";
    } else {
      out += digits.substr(0, decpt);
      out += '.';
      out += digits.substr(decpt);
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    // Python writes at least two exponent digits, as in 1e-05.
    if (a < 10) out += '0';
    out += std::to_string(a);
  }
  return out;
}

std::string str(const core::Value& v) {
  std::string out;
  append_value(out, v, false);
  return out;
}

std::string repr(const core::Value& v) {
  std::string out;
  append_value(out, v, true);
  return out;
}

bool truthy(const core::Value& v) {
  using T = core::Value::Type;
  switch (v.type()) {
    case T::Null:
      return false;
    case T::Bool:
      return v.as_bool();
    case T::Int32:
      return v.as_int32() != 0;
    case T::Int64:
      return v.as_int64() != 0;
    case T::Double:
      return v.as_double() != 0.0;  // nan is true, as in Python
    case T::String:
      return !v.as_string().empty();
    case T::Array:
      return !v.as_array().empty();
    case T::Document:
      return !v.as_document().empty();
    default:
      // The remaining types, such as ids and dates, count as true whatever they hold.
      return true;
  }
}

namespace {

// Booleans count as numbers, as in Python, where True equals 1.
bool numeric(const core::Value& v) { return v.is_number() || v.is_bool(); }

// Valid only for numeric() values that are not doubles; equals() sorts those out first.
int64_t as_integer(const core::Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int32()) return v.as_int32();
  return v.as_int64();
}

// int == float compares exact values, as Python does (2**53 + 1 != 2.0**53).
bool int_equals_double(int64_t i, double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return false;
  // Must come before the cast, since converting an out-of-range double to int64_t is undefined.
  // The upper test includes 2^63 itself, which does not fit.
  if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return false;
  return static_cast<int64_t>(d) == i;
}

}  // namespace

// Numbers compare by value across types, so 1, 1.0 and true are equal. Arrays compare in order,
// documents by key whatever the order of their fields, as Python dicts do.
bool equals(const core::Value& a, const core::Value& b) {
  if (numeric(a) && numeric(b)) {
    if (a.is_double() && b.is_double()) return a.as_double() == b.as_double();
    if (a.is_double()) return int_equals_double(as_integer(b), a.as_double());
    if (b.is_double()) return int_equals_double(as_integer(a), b.as_double());
    return as_integer(a) == as_integer(b);
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    const auto& x = a.as_array();
    const auto& y = b.as_array();
    if (x.size() != y.size()) return false;
    for (size_t k = 0; k < x.size(); ++k)
      if (!equals(x[k], y[k])) return false;
    return true;
  }
  if (a.is_document()) {
    const auto& x = a.as_document();
    const auto& y = b.as_document();
    if (x.size() != y.size()) return false;
    for (const auto& [key, val] : x) {
      const core::Value* other = y.get(key);
      if (other == nullptr || !equals(val, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// parse_literal refuses names, so object ids, dates, nan and infinities written here cannot be
// read back by it.
std::string to_literal(const core::Value& v) { return repr(v); }

core::Value parse_literal(std::string_view text) { return LiteralParser(text).parse(); }

std::string json_dumps(const core::Value& v, bool sort_keys) {
  std::string out;
  json_value(out, v, sort_keys);
  return out;
}

core::Value json_loads(std::string_view text) { return JsonParser(text).parse(); }

double round(double x, int n) {
  // Infinities and nan pass through, while the one-argument round() below throws for them.
  if (!std::isfinite(x)) return x;
  constexpr int kMaxDigits = 323;   // beyond this every double is already exact
  constexpr int kMinDigits = -308;  // beyond this every double rounds to zero
  if (n > kMaxDigits) return x;
  // Multiplying keeps the sign, so a negative x gives -0.0.
  if (n < kMinDigits) return 0.0 * x;
  double result;
  if (n >= 0) {
    // glibc prints the exact binary value correctly rounded, ties to even.
    int len = std::snprintf(nullptr, 0, "%.*f", n, x);
    std::vector<char> buf(len + 1);
    std::snprintf(buf.data(), buf.size(), "%.*f", n, x);
    result = c_strtod(buf.data(), nullptr);
  } else {
    // The exact decimal expansion, rounded by hand to a multiple of 10^-n.
    int len = std::snprintf(nullptr, 0, "%.1100f", x);
    // 1100 decimals lose nothing, as a double has at most 1074 digits after the point. A shorter
    // format would itself round and could spoil the tie test below.
    std::vector<char> buf(len + 1);
    std::snprintf(buf.data(), buf.size(), "%.1100f", x);
    std::string s(buf.data());
    bool negative = s[0] == '-';
    if (negative) s.erase(0, 1);
    size_t dot = s.find('.');
    std::string ip = s.substr(0, dot), fp = s.substr(dot + 1);
    size_t k = static_cast<size_t>(-n);
    // Padding leaves at least one digit to keep: 7 with n = -3 becomes 0007, so kept is 0 and
    // dropped starts with 007.
    if (ip.size() < k + 1) ip.insert(0, k + 1 - ip.size(), '0');
    std::string kept = ip.substr(0, ip.size() - k);
    std::string dropped = ip.substr(ip.size() - k) + fp;
    bool up;
    if (dropped[0] > '5') {
      up = true;
    } else if (dropped[0] < '5') {
      up = false;
    } else {
      // An exact half goes to the even digit: with n = -2, 1250 keeps 12 and gives 1200, while
      // 1350 keeps 13 and gives 1400. A nonzero digit after the 5 means more than half.
      bool rest_zero = dropped.find_first_not_of('0', 1) == std::string::npos;
      up = !rest_zero || ((kept.back() - '0') % 2 == 1);
    }
    if (up) {
      // Carries through nines: 996 with n = -1 keeps 99, which turns into 00 and gets a 1 in
      // front, giving 1000.
      int j = static_cast<int>(kept.size()) - 1;
      while (j >= 0 && kept[j] == '9') kept[j--] = '0';
      if (j < 0) kept.insert(0, 1, '1');
      else ++kept[j];
    }
    std::string text = (negative ? "-" : "") + kept + std::string(k, '0');
    result = c_strtod(text.c_str(), nullptr);
  }
  // Rounding up can pass the largest double: 1.79e308 with n = -308 becomes 2e308.
  if (std::isinf(result)) throw OverflowError("rounded value too large to represent");
  return result;
}

double round(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  double r = std::round(x);
  // std::round takes halves away from zero, so exact halves are redone to reach the even
  // neighbour: 2.5 gives 3, then 2 * round(1.25) = 2.
  if (std::fabs(x - r) == 0.5) r = 2.0 * std::round(x / 2.0);
  return r == 0.0 ? 0.0 : r;  // Python's result is an int: no negative zero
}

int64_t to_int(std::string_view text) {
  std::string_view s = strip(text);
  const char* bad = "invalid literal for int() with base 10";
  bool negative = false;
  // Blanks were stripped before the sign is removed, so the sign must touch the digits: '- 5'
  // fails.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) throw ValueError(bad);
  std::string digits;
  for (size_t k = 0; k < s.size(); ++k) {
    char c = s[k];
    if (is_digit(c)) {
      digits += c;
    } else if (c == '_' && k > 0 && is_digit(s[k - 1]) && k + 1 < s.size() && is_digit(s[k + 1])) {
      // An underscore is dropped only between two digits; '_1', '1_' and '1__0' fail.
      continue;
    } else {
      throw ValueError(bad);
    }
  }
  int64_t v;
  // Python's int has no upper limit, but the result here must fit int64_t.
  if (!accumulate(digits, 10, negative, v)) throw OverflowError("int() value beyond 64 bits");
  return v;
}

int64_t to_int(double x) {
  if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
  // Cuts toward zero, so -2.7 becomes -2.
  double t = std::trunc(x);
  // 2^63 is exact as a double; every double below it in magnitude converts.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) throw OverflowError("int() value beyond 64 bits");
  return static_cast<int64_t>(t);
}

double to_float(std::string_view text) {
  std::string_view s = strip(text);
  const char* bad = "could not convert string to float";
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (iequals(body, "nan"))
    return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
  // [digits] ['.' [digits]] [e [sign] digits], at least one mantissa digit; '_' only between digits.
  std::string clean(negative ? "-" : "");
  // Checking the shape by hand keeps out forms that strtod would accept, such as hexadecimal 0x10.
  size_t k = 0;
  int mantissa_digits = 0;
  auto digits = [&](int& count) {
    while (k < body.size()) {
      char c = body[k];
      if (is_digit(c)) {
        clean += c;
        ++count;
        ++k;
      } else if (c == '_' && count > 0 && k > 0 && is_digit(body[k - 1]) && k + 1 < body.size() &&
                 is_digit(body[k + 1])) {
        ++k;
      } else {
        break;
      }
    }
  };
  int int_digits = 0, frac_digits = 0;
  digits(int_digits);
  if (k < body.size() && body[k] == '.') {
    clean += '.';
    ++k;
    digits(frac_digits);
  }
  mantissa_digits = int_digits + frac_digits;
  // Refuses empty text, a lone sign and a lone dot.
  if (mantissa_digits == 0) throw ValueError(bad);
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    clean += 'e';
    ++k;
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) clean += body[k++];
    int exp_digits = 0;
    digits(exp_digits);
    if (exp_digits == 0) throw ValueError(bad);
  }
  // Left-over text is an error, so '1,5' is not cut down to 1.
  if (k != body.size()) throw ValueError(bad);
  // Too large a value becomes infinity without an error, as in Python: '1e999' gives inf.
  return c_strtod(clean.c_str(), nullptr);
}

double round_to_tick(double price, double tick_size) {
  if (tick_size == 0.0) throw ZeroDivisionError("float division by zero");
  // The inner round gives whole ticks, with halves to even, and throws if the quotient is nan or
  // infinite. The outer one clears the noise of the product: 101.37 with tick 0.05 is about 2027.4
  // ticks, so 2027 ticks, or 101.35.
  return round(round(price / tick_size) * tick_size, 2);
}

}  // namespace core::py
