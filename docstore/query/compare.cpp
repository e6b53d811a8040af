/*
 * Orders BSON-like values and turns them into byte keys. Both paths start from canonical_rank:
 * compare_values lets differing ranks decide at once and otherwise compares contents by rank,
 * while append_value_key writes the rank as a tag byte and then the contents. The rank numbers are
 * repeated as case labels in both switches, so changing one means changing canonical_rank or
 * rank_of_type, compare_values and append_value_key together. Documents and arrays recurse, and
 * decimal128 values take part in number handling as doubles.
 */
#include "docstore/query/compare.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "docstore/query/error.h"

namespace docstore::query {

using core::Value;

namespace {

// Reads a little-endian 32-bit value from its highest byte down, so bytes 01 02 00 00 give 513.
// The caller must have checked that four bytes exist at off. The cast to uint8_t keeps bytes of
// 0x80 and above from sign-extending into the result.
uint32_t le32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return v;
}

// Ranks the types carried as raw bytes. Decimal128 and symbol reuse the ranks of plain numbers and
// strings, so they meet them in compare_values. Types not listed get 100, above code with scope
// and below MaxKey. Ranks must stay at or below 127 and distinct, because append_value_key stores
// them in one char.
int rank_of_type(bson_type_t t) {
  switch (t) {
    case BSON_TYPE_MINKEY:
      return 1;
    case BSON_TYPE_UNDEFINED:
      return kNullRank;
    case BSON_TYPE_DECIMAL128:
      return 10;
    case BSON_TYPE_SYMBOL:
      return 15;
    case BSON_TYPE_BINARY:
      return 40;
    case BSON_TYPE_TIMESTAMP:
      return 47;
    case BSON_TYPE_REGEX:
      return 50;
    case BSON_TYPE_DBPOINTER:
      return 55;
    case BSON_TYPE_CODE:
      return 60;
    case BSON_TYPE_CODEWSCOPE:
      return 65;
    case BSON_TYPE_MAXKEY:
      return 127;
    default:
      return 100;
  }
}

// Exact comparison of an int64 with a double (NaN handled by the caller).
int cmp_int_double(int64_t i, double d) {
  // The bounds are -2^63 and 2^63, both exact as doubles. Once they are passed, the cast to
  // int64_t below is defined; INT64_MAX itself has no exact double and could not serve as the
  // limit.
  if (d >= 9223372036854775808.0) return -1;
  if (d < -9223372036854775808.0) return 1;
  double t = std::trunc(d);
  auto ti = static_cast<int64_t>(t);
  // Whole parts are compared as integers, because converting i to double would round 2^53 + 1 down
  // to 2^53. The fraction only breaks ties: 2 against 2.5 has equal whole parts, and 2.5 > 2 gives
  // -1; -2 against -2.5 gives 1.
  if (i < ti) return -1;
  if (i > ti) return 1;
  if (d > t) return -1;
  if (d < t) return 1;
  return 0;
}

int cmp_numbers(const Value& a, const Value& b) {
  // An opaque value that reaches this point is a decimal128, the one opaque type with the number
  // rank.
  bool ad = a.is_double() || a.is_opaque(), bd = b.is_double() || b.is_opaque();
  if (!ad && !bd) {
    int64_t x = a.integer(), y = b.integer();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // The 0 stands in for an integer operand and is not read: the mixed cases below fetch that side
  // with integer().
  double x = a.is_opaque() ? decimal128_to_double(a) : ad ? a.as_double() : 0;
  double y = b.is_opaque() ? decimal128_to_double(b) : bd ? b.as_double() : 0;
  if (ad && bd) {
    bool xn = std::isnan(x), yn = std::isnan(y);
    // NaN needs its own branch because < and > are both false for it, which would make it equal to
    // every number.
    if (xn || yn) return xn && yn ? 0 : xn ? -1 : 1;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (ad) {
    if (std::isnan(x)) return -1;
    // The arguments are swapped to fit cmp_int_double(int, double), so the sign is flipped back.
    return -cmp_int_double(b.integer(), x);
  }
  if (std::isnan(y)) return 1;
  return cmp_int_double(a.integer(), y);
}

// std::string compares chars as unsigned, so bytes from 0x80 up sort after ASCII. The result is
// reduced to -1, 0 or 1.
int cmp_bytes(const std::string& a, const std::string& b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// A length-prefixed BSON string inside raw bytes at off.
std::string prefixed(const std::string& raw, size_t off) {
  if (raw.size() < off + 4) return {};
  uint32_t n = le32(raw, off);
  // The BSON length counts the trailing NUL, hence n - 1 below: length 3 followed by "ab" and a
  // NUL yields "ab". A zero length is refused because n - 1 would wrap. Truncated input yields an
  // empty string, not an error.
  if (n == 0 || raw.size() < off + 4 + n) return {};
  return raw.substr(off + 4, n - 1);
}

// Expects both values to have the same rank, since only the type of a selects the rule.
int cmp_opaque(const core::Opaque& a, const core::Opaque& b) {
  const std::string &x = a.raw(), &y = b.raw();
  switch (a.type()) {
    case BSON_TYPE_BINARY: {
      // Binary data sorts by length first, then by the subtype byte at index 4, then by content,
      // so a shorter value comes first whatever its bytes are.
      uint32_t lx = x.size() >= 4 ? le32(x, 0) : 0, ly = y.size() >= 4 ? le32(y, 0) : 0;
      if (lx != ly) return lx < ly ? -1 : 1;
      if (x.size() > 4 && y.size() > 4 && x[4] != y[4])
        return static_cast<uint8_t>(x[4]) < static_cast<uint8_t>(y[4]) ? -1 : 1;
      return cmp_bytes(x, y);
    }
    case BSON_TYPE_TIMESTAMP: {
      if (x.size() < 8 || y.size() < 8) return cmp_bytes(x, y);
      // A BSON timestamp stores the increment in the low four bytes and the seconds in the high
      // four. Seconds decide first, so t=2, i=1 sorts after t=1, i=9.
      uint32_t tx = le32(x, 4), ty = le32(y, 4), ix = le32(x, 0), iy = le32(y, 0);
      if (tx != ty) return tx < ty ? -1 : 1;
      if (ix != iy) return ix < iy ? -1 : 1;
      return 0;
    }
    case BSON_TYPE_MINKEY:
    case BSON_TYPE_MAXKEY:
    case BSON_TYPE_UNDEFINED:
      return 0;
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL:
      // The length prefix is skipped, as it would otherwise outweigh the text and put "b" before
      // "ab".
      return cmp_bytes(prefixed(x, 0), prefixed(y, 0));
    default:
      return cmp_bytes(x, y);
  }
}

}  // namespace

int64_t as_int(const Value& v) {
  if (v.is_double()) {
    double d = v.as_double();
    // Written as a negated range test so that NaN, for which both comparisons are false, also
    // throws instead of reaching the cast.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0))
      throw Error(codes::BadValue, "value " + std::to_string(d) + " cannot be represented as a 64-bit integer");
    return static_cast<int64_t>(d);
  }
  if (v.is_integer()) return v.integer();
  throw Error(codes::BadValue, std::string("expected a number, found ") + v.type_name());
}

bool is_regex(const Value& v) { return v.is_opaque() && v.as_opaque().type() == BSON_TYPE_REGEX; }
bool is_min_key(const Value& v) { return v.is_opaque() && v.as_opaque().type() == BSON_TYPE_MINKEY; }
bool is_max_key(const Value& v) { return v.is_opaque() && v.as_opaque().type() == BSON_TYPE_MAXKEY; }
bool is_undefined(const Value& v) { return v.is_opaque() && v.as_opaque().type() == BSON_TYPE_UNDEFINED; }
bool is_decimal128(const Value& v) { return v.is_opaque() && v.as_opaque().type() == BSON_TYPE_DECIMAL128; }

// The raw form is pattern, NUL, options, NUL. Without a NUL the whole text is the pattern; without
// the second one the options run to the end. The value must be opaque.
std::pair<std::string, std::string> regex_parts(const Value& v) {
  const std::string& raw = v.as_opaque().raw();
  size_t z = raw.find('\0');
  if (z == std::string::npos) return {raw, ""};
  size_t z2 = raw.find('\0', z + 1);
  return {raw.substr(0, z), raw.substr(z + 1, z2 == std::string::npos ? std::string::npos : z2 - z - 1)};
}

// Writes both terminators so that regex_parts can split the value again. The pattern must not
// contain a NUL, since the split happens at the first one.
Value make_regex(const std::string& pattern, const std::string& options) {
  std::string raw = pattern;
  raw += '\0';
  raw += options;
  raw += '\0';
  return Value(core::Opaque(BSON_TYPE_REGEX, std::move(raw)));
}

double decimal128_to_double(const Value& v) {
  const std::string& raw = v.as_opaque().raw();
  // Truncated data counts as NaN and so sorts below the other numbers.
  if (raw.size() < 16) return std::numeric_limits<double>::quiet_NaN();
  bson_decimal128_t d;
  uint64_t lo = 0, hi = 0;
  // The low 64-bit word comes first, each word little-endian. The conversion then goes through the
  // decimal text and strtod.
  for (int i = 7; i >= 0; --i) lo = (lo << 8) | static_cast<uint8_t>(raw[i]);
  for (int i = 15; i >= 8; --i) hi = (hi << 8) | static_cast<uint8_t>(raw[i]);
  d.low = lo;
  d.high = hi;
  char buf[BSON_DECIMAL128_STRING];
  bson_decimal128_to_string(&d, buf);
  std::string s(buf);
  if (s == "NaN" || s == "-NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  return std::strtod(s.c_str(), nullptr);
}

int canonical_rank(const Value& v) {
  switch (v.type()) {
    case Value::Type::Null:
      return kNullRank;
    case Value::Type::Int32:
    case Value::Type::Int64:
    case Value::Type::Double:
      return 10;
    case Value::Type::String:
      return 15;
    case Value::Type::Document:
      return 20;
    case Value::Type::Array:
      return 25;
    case Value::Type::ObjectId:
      return 42;
    case Value::Type::Bool:
      return 44;
    case Value::Type::DateTime:
      return 46;
    case Value::Type::Opaque:
      return rank_of_type(v.as_opaque().type());
  }
  return 100;
}

int compare_values(const Value& a, const Value& b) {
  int ra = canonical_rank(a), rb = canonical_rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    // These ranks hold nothing more to compare, so null equals undefined here.
    case kNullRank:
    case 1:
    case 127:
      return 0;
    case 10:
      return cmp_numbers(a, b);
    case 15: {
      if (a.is_string() && b.is_string()) return cmp_bytes(a.as_string(), b.as_string());
      // A string and a symbol compare by text, once the symbol's length prefix is removed.
      std::string x = a.is_string() ? a.as_string() : prefixed(a.as_opaque().raw(), 0);
      std::string y = b.is_string() ? b.as_string() : prefixed(b.as_opaque().raw(), 0);
      return cmp_bytes(x, y);
    }
    case 20: {
      auto& x = a.as_document().fields();
      auto& y = b.as_document().fields();
      size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        // The type rank outweighs the field name: {a: "x"} sorts after {b: 1} because 15 > 10,
        // although "a" < "b".
        int tx = canonical_rank(x[i].second), ty = canonical_rank(y[i].second);
        if (tx != ty) return tx < ty ? -1 : 1;
        int c = cmp_bytes(x[i].first, y[i].first);
        if (c) return c;
        c = compare_values(x[i].second, y[i].second);
        if (c) return c;
      }
      return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
    }
    case 25: {
      auto& x = a.as_array();
      auto& y = b.as_array();
      size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        int c = compare_values(x[i], y[i]);
        if (c) return c;
      }
      return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
    }
    case 42:
      return a.as_object_id() < b.as_object_id() ? -1 : a.as_object_id() == b.as_object_id() ? 0 : 1;
    case 44:
      return a.as_bool() == b.as_bool() ? 0 : a.as_bool() ? 1 : -1;
    case 46:
      return a.as_datetime().ms < b.as_datetime().ms ? -1 : a.as_datetime().ms == b.as_datetime().ms ? 0 : 1;
    default:
      return cmp_opaque(a.as_opaque(), b.as_opaque());
  }
}

// Appends to out without clearing it, which lets nested values build one key. Numbers are copied
// in host byte order, so keys serve for equality and their byte order says nothing about value
// order.
void append_value_key(std::string& out, const Value& v) {
  int r = canonical_rank(v);
  out += static_cast<char>(r);
  switch (r) {
    case kNullRank:
    case 1:
    case 127:
      return;
    case 10: {
      // Integral values in int64 range as an int64; everything else as a double.
      double d;
      bool integral = false;
      int64_t i = 0;
      if (v.is_integer()) {
        i = v.integer();
        integral = true;
      } else {
        d = v.is_double() ? v.as_double() : decimal128_to_double(v);
        if (std::isnan(d)) {
          // One marker for all NaN bit patterns, matching cmp_numbers, which treats them as equal.
          out += 'N';
          return;
        }
        // The range test must precede the cast. 5.0 gets the key of integer 5 and -0.0 that of 0,
        // while 1.5 and 1e300 keep their double bytes.
        if (d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
          i = static_cast<int64_t>(d);
          integral = true;
        } else {
          out += 'D';
          out.append(reinterpret_cast<const char*>(&d), sizeof d);
          return;
        }
      }
      if (integral) {
        out += 'I';
        out.append(reinterpret_cast<const char*>(&i), sizeof i);
      }
      return;
    }
    case 15: {
      std::string sym;
      if (!v.is_string()) sym = prefixed(v.as_opaque().raw(), 0);
      const std::string& s = v.is_string() ? v.as_string() : sym;
      uint32_t n = static_cast<uint32_t>(s.size());
      // The length keeps neighbours apart: without it ["ab", "c"] and ["a", "bc"] could run
      // together in an array's key.
      out.append(reinterpret_cast<const char*>(&n), 4);
      out += s;
      return;
    }
    case 20: {
      uint32_t n = static_cast<uint32_t>(v.as_document().size());
      out.append(reinterpret_cast<const char*>(&n), 4);
      // Fields are written in stored order, so {a: 1, b: 2} and {b: 2, a: 1} get different keys,
      // just as they compare unequal.
      for (auto& [k, x] : v.as_document()) {
        uint32_t kn = static_cast<uint32_t>(k.size());
        out.append(reinterpret_cast<const char*>(&kn), 4);
        out += k;
        append_value_key(out, x);
      }
      return;
    }
    case 25: {
      uint32_t n = static_cast<uint32_t>(v.as_array().size());
      out.append(reinterpret_cast<const char*>(&n), 4);
      for (auto& x : v.as_array()) append_value_key(out, x);
      return;
    }
    case 42:
      out.append(reinterpret_cast<const char*>(v.as_object_id().bytes.data()), 12);
      return;
    case 44:
      out += v.as_bool() ? '1' : '0';
      return;
    case 46: {
      int64_t ms = v.as_datetime().ms;
      out.append(reinterpret_cast<const char*>(&ms), 8);
      return;
    }
    default: {
      const std::string& raw = v.as_opaque().raw();
      uint32_t n = static_cast<uint32_t>(raw.size());
      out.append(reinterpret_cast<const char*>(&n), 4);
      out += raw;
    }
  }
}

std::string value_key(const Value& v) {
  std::string s;
  append_value_key(s, v);
  return s;
}

}  // namespace docstore::query
