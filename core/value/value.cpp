/*
 * Implements the document model and its conversions to and from BSON and Extended JSON through
 * libbson. Reading first limits the nesting depth, then runs bson_validate, then descends through
 * read_doc, read_array and read_value, which refuse some malformed input the validator lets
 * through; the depth test comes first because the later steps recurse. validate_bson takes the
 * same path but ends in check_fields, which builds nothing. Writing goes through append_value, and
 * bson_size adds up the same layout without encoding. Reader, checker, writer and size counter
 * each switch over the types, so a change to one type's handling must be made in all of them.
 */
#include "core/value/value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace core {

// ---- ObjectId -----------------------------------------------------------------------------

ObjectId ObjectId::generate() {
  bson_oid_t oid;
  // A null context makes libbson use its own default one.
  bson_oid_init(&oid, nullptr);
  ObjectId o;
  std::memcpy(o.bytes.data(), oid.bytes, 12);
  return o;
}

bool ObjectId::is_hex(std::string_view hex) {
  if (hex.size() != 24) return false;
  // The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7F can be.
  for (char c : hex)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

ObjectId ObjectId::from_hex(std::string_view hex) {
  // Checking first keeps stoi from seeing a sign, a space or an "0x" prefix, which it would
  // accept; after this each pair is two plain digits, so "ff" gives 255.
  if (!is_hex(hex)) throw std::invalid_argument("ObjectId needs 24 hexadecimal digits");
  ObjectId o;
  for (size_t i = 0; i < 12; ++i)
    o.bytes[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return o;
}

std::string ObjectId::hex() const {
  static const char* digits = "0123456789abcdef";
  std::string s(24, '0');
  // High half of the byte first: 0xA7 gives 10 and 7, written "a7". Output is lower case, so
  // upper-case input to from_hex does not come back letter for letter.
  for (size_t i = 0; i < 12; ++i) {
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

// ---- Opaque -------------------------------------------------------------------------------

namespace {
// The raw value bytes of the element an iterator stands on.
std::string element_bytes(const bson_iter_t* it) {
  // d1 is the offset where the value starts, after type byte and name, and next_off is where the
  // next element starts. Their difference is the value's whole length, any length prefix included.
  return std::string(reinterpret_cast<const char*>(it->raw + it->d1), it->next_off - it->d1);
}
}  // namespace

Opaque::Opaque(const bson_value_t& v) : type_(v.value_type) {
  // The value is encoded as the only field of a scratch document, so that raw_ gets the same
  // layout read_value takes from a parsed element. The scratch may grow onto the heap, hence the
  // bson_destroy below.
  bson_t tmp = BSON_INITIALIZER;
  bson_append_value(&tmp, "v", 1, &v);
  bson_iter_t it;
  if (bson_iter_init(&it, &tmp) && bson_iter_next(&it)) raw_ = element_bytes(&it);
  bson_destroy(&tmp);
}

// ---- Document -----------------------------------------------------------------------------

Document::Document(std::initializer_list<Field> fields) : fields_(fields) {}

namespace {
// Field names of one document often share a length: their first and last bytes tell most of
// them apart before a full comparison.
inline bool key_is(const std::string& k, std::string_view key) {
  const size_t n = key.size();
  if (k.size() != n) return false;
  // Two empty names are equal; returning here also keeps a[n - 1] below from indexing before the
  // start.
  if (n == 0) return true;
  const char* a = k.data();
  return a[0] == key[0] && a[n - 1] == key[n - 1] && std::memcmp(a, key.data(), n) == 0;
}
}  // namespace

// Scans in field order, so among duplicate names, which append and read_doc let in, the first
// wins. The pointer leads into fields_: adding or erasing fields can invalidate it.
const Value* Document::get(std::string_view key) const {
  for (auto& f : fields_)
    if (key_is(f.first, key)) return &f.second;
  return nullptr;
}

Value* Document::get(std::string_view key) {
  for (auto& f : fields_)
    if (key_is(f.first, key)) return &f.second;
  return nullptr;
}

const Value& Document::at(std::string_view key) const {
  if (auto* v = get(key)) return *v;
  throw std::out_of_range("missing field '" + std::string(key) + "'");
}

Document& Document::set(std::string key, Value v) {
  // With duplicate names only the first is overwritten. The key is moved from only in the other
  // branch, after the search is done with it.
  if (auto* cur = get(key)) {
    *cur = std::move(v);
  } else {
    fields_.emplace_back(std::move(key), std::move(v));
  }
  return *this;
}

Document& Document::append(std::string key, Value v) {
  fields_.emplace_back(std::move(key), std::move(v));
  return *this;
}

bool Document::erase(std::string_view key) {
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (it->first == key) {
      // Only the first match goes; a later duplicate stays and becomes what get finds. Later
      // fields shift down, so order is kept, and the loop must end here because the iterator is no
      // longer valid.
      fields_.erase(it);
      return true;
    }
  }
  return false;
}

// Order counts: {a, b} and {b, a} are different documents.
bool Document::operator==(const Document& o) const { return fields_ == o.fields_; }

// ---- Value --------------------------------------------------------------------------------

double Value::number() const {
  switch (type()) {
    case Type::Int32:
      return as_int32();
    case Type::Int64:
      // Exact only up to 2^53 in magnitude: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(as_int64());
    case Type::Double:
      return as_double();
    default:
      throw std::invalid_argument(std::string("not a number: ") + type_name());
  }
}

int64_t Value::integer() const {
  switch (type()) {
    case Type::Int32:
      return as_int32();
    case Type::Int64:
      return as_int64();
    case Type::Double: {
      double d = as_double();
      // The literal rounds to exactly 2^63. That value does not fit an int64 but -2^63 does, hence
      // >= on one side and < on the other. NaN would pass both comparisons, so isfinite catches
      // it; without this test the cast below would be undefined.
      if (!std::isfinite(d) || d >= 9.2233720368547758e18 || d < -9.2233720368547758e18)
        throw std::invalid_argument("double out of integer range");
      return static_cast<int64_t>(d);
    }
    default:
      throw std::invalid_argument(std::string("not a number: ") + type_name());
  }
}

bool Value::operator==(const Value& o) const {
  if (type() != o.type()) return false;
  // The variant's own comparison would make 0.0 equal -0.0 and NaN differ from itself. Arrays and
  // sub-documents reach this operator for each element, except that Cow calls a shared buffer
  // equal at once; NaN must therefore equal NaN, or the answer would depend on whether two copies
  // share storage.
  if (is_double()) {
    double a = as_double(), b = o.as_double();
    if (std::isnan(a) && std::isnan(b)) return true;
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  return v_ == o.v_;
}

const char* Value::type_name() const {
  // type() is the variant's index cast to Type, so the enum and the variant's alternatives must
  // stay in the same order.
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Int32:
      return "int";
    case Type::Int64:
      return "long";
    case Type::Double:
      return "double";
    case Type::String:
      return "string";
    case Type::ObjectId:
      return "objectId";
    case Type::DateTime:
      return "date";
    case Type::Array:
      return "array";
    case Type::Document:
      return "object";
    case Type::Opaque:
      return "other";
  }
  return "?";
}

// ---- BSON ---------------------------------------------------------------------------------

namespace {

// Declared ahead because read_value and read_doc call each other.
Document read_doc(bson_iter_t* it);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF); NUL allowed.
bool valid_utf8(const unsigned char* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point, and each following byte
    // adds six bits. C3 A9: len 2, cp 3, then (3 << 6) | 0x29 = 0xE9. A continuation byte or 0xF8
    // and above cannot lead and is refused.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else return false;
    // A sequence cut off by the end of the string; this must precede the loop, which reads up to
    // p[i + len - 1].
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Each length has a smallest code point it may carry. C0 AF decodes to 0x2F, which fits one
    // byte, so it is refused as overlong; ED A0 80 decodes to 0xD800, a surrogate.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// The length-prefixed string at the start of raw (string, code, symbol, DBPointer values).
void check_prefixed_string(const std::string& raw, size_t at) {
  // Five bytes are the least possible: the four of the length and the terminator of an empty
  // string. `at` is where the length starts within raw.
  if (raw.size() < at + 5) throw BsonError("truncated string");
  uint32_t len = 0;
  for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<unsigned char>(raw[at + i]);
  // The length counts the terminator, so 03 00 00 00 'h' 'i' 00 has len 3 and ends at byte 7. The
  // bound is tested before the last byte is read. More bytes may follow the string, as a
  // DBPointer's id or a code's scope does.
  if (len < 1 || at + 4 + len > raw.size() || raw[at + 4 + len - 1] != '\0') throw BsonError("bad string length");
  if (!valid_utf8(reinterpret_cast<const unsigned char*>(raw.data() + at + 4), len - 1))
    throw BsonError("invalid UTF-8 in string");
}

// bson_validate silently skips an embedded document or array whose own framing is broken (its
// last byte not a terminator), so its keys and elements were never checked: refuse it here.
bool embedded_framed(const bson_iter_t* it) {
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  if (bson_iter_type(it) == BSON_TYPE_ARRAY) bson_iter_array(it, &len, &data);
  else bson_iter_document(it, &len, &data);
  bson_t sub;
  // bson_init_static copies nothing; it checks that the declared length equals len and that the
  // last byte is zero.
  return data && bson_init_static(&sub, data, len);
}

// bson_validate accepts a document whose terminator comes before its declared end (the bytes
// after it were never checked); the iteration that stopped there marks it: refuse it here.
void check_ended(const bson_iter_t* it) {
  // Call this once bson_iter_next has returned false: err_off stays zero when the iteration came
  // to the proper end.
  if (it->err_off != 0) throw BsonError("invalid BSON: a terminator before the end of a document");
}

Value read_value(bson_iter_t* it);

// Elements of an array are read (and checked) exactly as a document's fields are.
// Elements left after it (a copy steps through them), so that the parsed form is allocated once.
size_t count_left(const bson_iter_t* it) {
  bson_iter_t c = *it;
  size_t n = 0;
  while (bson_iter_next(&c)) ++n;
  return n;
}

// The stored index names are ignored and elements are taken in the order they stand. append_value
// numbers them afresh from 0, so unusual names do not survive a round trip.
Array read_array(bson_iter_t* it) {
  Array a;
  a.reserve(count_left(it));
  while (bson_iter_next(it)) a.push_back(read_value(it));
  check_ended(it);
  return a;
}

Value read_value(bson_iter_t* it) {
  switch (bson_iter_type(it)) {
    case BSON_TYPE_DOCUMENT: {
      bson_iter_t child;
      // The framing test must come before the descent, since the child iterator is only as good as
      // the length it is given.
      if (!embedded_framed(it) || !bson_iter_recurse(it, &child)) throw BsonError("invalid embedded document");
      return Value(read_doc(&child));
    }
    case BSON_TYPE_ARRAY: {
      bson_iter_t child;
      if (!embedded_framed(it) || !bson_iter_recurse(it, &child)) throw BsonError("invalid embedded array");
      return Value(read_array(&child));
    }
    case BSON_TYPE_NULL:
    case BSON_TYPE_BOOL:
    case BSON_TYPE_INT32:
    case BSON_TYPE_INT64:
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_OID:
    case BSON_TYPE_DATE_TIME:
      // These types have a fixed layout with nothing to check. Strings and containers are not sent
      // this way, because from_bson_value does not test a string's UTF-8 or call embedded_framed.
      return from_bson_value(*bson_iter_value(it));
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      const char* str = bson_iter_utf8(it, &len);
      // from_bson_value and from_checked_bson_fields also lead here without calling bson_validate
      // themselves.
      if (!valid_utf8(reinterpret_cast<const unsigned char*>(str), len)) throw BsonError("invalid UTF-8 in string");
      return Value(std::string(str, len));
    }
    default: {
      std::string raw = element_bytes(it);
      bson_type_t t = bson_iter_type(it);
      if (t == BSON_TYPE_CODE || t == BSON_TYPE_SYMBOL || t == BSON_TYPE_DBPOINTER) check_prefixed_string(raw, 0);
      // Code with scope starts with a four-byte total length, so its string begins at offset 4.
      if (t == BSON_TYPE_CODEWSCOPE) check_prefixed_string(raw, 4);
      return Value(Opaque(t, std::move(raw)));
    }
  }
}

Document read_doc(bson_iter_t* it) {
  Document d;
  d.reserve(count_left(it));
  while (bson_iter_next(it)) {
    uint32_t klen = 0;
    const char* k = bson_iter_key(it);
    klen = bson_iter_key_len(it);
    // append rather than set: duplicate names are kept as they came, and no field costs a search
    // through those before it.
    d.append(std::string(k, klen), read_value(it));
  }
  check_ended(it);
  return d;
}

// The checks read_value makes, building nothing.
void check_fields(bson_iter_t* it) {
  // Must refuse exactly what read_value, read_array and read_doc refuse, with the same messages; a
  // check added there belongs here too.
  while (bson_iter_next(it)) {
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (!embedded_framed(it) || !bson_iter_recurse(it, &child))
          throw BsonError(bson_iter_type(it) == BSON_TYPE_ARRAY ? "invalid embedded array"
                                                                : "invalid embedded document");
        // The recursion is bounded because validate_bson has tested the nesting before calling.
        check_fields(&child);
        break;
      }
      case BSON_TYPE_NULL:
      case BSON_TYPE_BOOL:
      case BSON_TYPE_INT32:
      case BSON_TYPE_INT64:
      case BSON_TYPE_DOUBLE:
      case BSON_TYPE_OID:
      case BSON_TYPE_DATE_TIME:
        break;
      case BSON_TYPE_UTF8: {
        uint32_t len = 0;
        const char* str = bson_iter_utf8(it, &len);
        if (!valid_utf8(reinterpret_cast<const unsigned char*>(str), len)) throw BsonError("invalid UTF-8 in string");
        break;
      }
      default: {
        bson_type_t t = bson_iter_type(it);
        if (t == BSON_TYPE_CODE || t == BSON_TYPE_SYMBOL || t == BSON_TYPE_DBPOINTER)
          check_prefixed_string(element_bytes(it), 0);
        if (t == BSON_TYPE_CODEWSCOPE) check_prefixed_string(element_bytes(it), 4);
        break;
      }
    }
  }
  check_ended(it);
}

}  // namespace

Value from_bson_value(const bson_value_t& v) {
  switch (v.value_type) {
    case BSON_TYPE_NULL:
      return Value();
    case BSON_TYPE_BOOL:
      return Value(v.value.v_bool);
    case BSON_TYPE_INT32:
      return Value(static_cast<int32_t>(v.value.v_int32));
    case BSON_TYPE_INT64:
      return Value(static_cast<int64_t>(v.value.v_int64));
    case BSON_TYPE_DOUBLE:
      return Value(v.value.v_double);
    case BSON_TYPE_UTF8:
      // Built from pointer and length, so NUL bytes inside the string survive.
      return Value(std::string(v.value.v_utf8.str, v.value.v_utf8.len));
    case BSON_TYPE_OID: {
      ObjectId o;
      std::memcpy(o.bytes.data(), v.value.v_oid.bytes, 12);
      return Value(o);
    }
    case BSON_TYPE_DATE_TIME:
      return Value(DateTime{v.value.v_datetime});
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      bson_t sub;
      // sub is only a view of the caller's bytes; the Value built from it holds copies.
      if (!bson_init_static(&sub, v.value.v_doc.data, v.value.v_doc.data_len))
        throw BsonError("invalid embedded document");
      bson_iter_t it;
      if (!bson_iter_init(&it, &sub)) throw BsonError("invalid embedded document");
      if (v.value_type == BSON_TYPE_ARRAY) return Value(read_array(&it));
      return Value(read_doc(&it));
    }
    default:
      return Value(Opaque(v));
  }
}

namespace {

// Deepest nesting accepted. bson_validate and the reader recurse once per level, so a deep enough
// document (ten thousand levels fit in 70 KB) would overflow the stack.
constexpr size_t kMaxDepth = 1000;

// Whether b nests at most kMaxDepth levels, counted without recursion. Malformed parts are left
// to the validator.
bool nesting_within_limit(const bson_t* b) {
  // Each level takes at least 7 bytes (type, key terminator, length, terminator).
  if (b->len < 7 * kMaxDepth) return true;
  // bson_iter_t is over-aligned and its alignment is lost as a template argument: hold each one
  // in a frame that carries the alignment, so the vector allocates for it.
  struct alignas(alignof(bson_iter_t)) Frame {
    bson_iter_t iter;
  };
  // One frame for each open level, the root included, so stack.size() is the current depth.
  std::vector<Frame> stack(1);
  if (!bson_iter_init(&stack.back().iter, b)) return true;
  while (!stack.empty()) {
    // Fetched again on each round, because push_back may move the frames.
    bson_iter_t* it = &stack.back().iter;
    if (!bson_iter_next(it)) {
      // This level is finished; its parent's iterator already stands on the element that held it,
      // so the next round goes on after it.
      stack.pop_back();
      continue;
    }
    bson_iter_t child;
    bool nested = false;
    switch (bson_iter_type(it)) {
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY:
        // A part that cannot be entered leaves nested false and is passed over.
        nested = bson_iter_recurse(it, &child);
        break;
      case BSON_TYPE_CODEWSCOPE: {  // the validator checks the scope document too
        uint32_t code_len = 0, scope_len = 0;
        const uint8_t* scope = nullptr;
        bson_iter_codewscope(it, &code_len, &scope_len, &scope);
        bson_t sb;
        nested = scope && bson_init_static(&sb, scope, scope_len) && bson_iter_init(&child, &sb);
        break;
      }
      default:
        break;
    }
    if (nested) {
      // With the root as level 1, a document of 1000 levels passes and one more is refused.
      if (stack.size() >= kMaxDepth) return false;
      stack.push_back(Frame{child});
    }
  }
  return true;
}

}  // namespace

bool nesting_within_limit(const uint8_t* data, size_t len) {
  bson_t b;
  // True means only "not too deep". Bytes with broken framing also give true, so this does not
  // replace validation.
  if (!bson_init_static(&b, data, len)) return true;
  return nesting_within_limit(&b);
}

Document from_bson(const bson_t* b) {
  if (!nesting_within_limit(b)) throw BsonError("document nested deeper than " + std::to_string(kMaxDepth) + " levels");
  size_t off = 0;
  // Strings may contain NUL, in line with valid_utf8, hence the second flag. On failure off holds
  // where the validator stopped, which the message reports.
  if (!bson_validate(b, static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL), &off))
    throw BsonError("invalid BSON at offset " + std::to_string(off));
  bson_iter_t it;
  if (!bson_iter_init(&it, b)) throw BsonError("invalid BSON document");
  return read_doc(&it);
}

Document from_checked_bson_fields(const uint8_t* data, size_t len, const std::vector<std::string>& fields,
                                  size_t room) {
  bson_t b;
  bson_iter_t it;
  // Only the outer framing is tested here; the rest relies on the caller having validated the same
  // bytes.
  if (!bson_init_static(&b, data, len) || !bson_iter_init(&it, &b)) throw BsonError("invalid BSON document");
  Document d;
  d.reserve(fields.size() + room);
  // Lengths of the names wanted (63 standing for any longer one): most other names are passed
  // over on their length alone.
  uint64_t lengths = 0;
  // Fields "id" and "name" set bits 2 and 4, giving 20. A name of length 3 then tests 20 >> 3 & 1
  // = 0 and is skipped without comparing text. A set bit proves nothing by itself, so key_is still
  // decides.
  for (const std::string& f : fields) lengths |= uint64_t{1} << std::min<size_t>(f.size(), 63);
  // Runs to the end even after each wanted name has been found, since a later duplicate in the
  // document belongs to the result too.
  while (bson_iter_next(&it)) {
    const uint32_t kl = bson_iter_key_len(&it);
    if (!(lengths >> std::min<uint32_t>(kl, 63) & 1)) continue;
    std::string_view k(bson_iter_key(&it), kl);
    for (const std::string& f : fields)
      if (key_is(f, k)) {
        d.append(std::string(k), read_value(&it));
        // Stops at the first match, so a name listed twice in `fields` does not add the same
        // element twice.
        break;
      }
  }
  return d;
}

void validate_bson(const uint8_t* data, size_t len) {
  bson_t b;
  if (!bson_init_static(&b, data, len)) throw BsonError("invalid BSON length");
  // Same steps in the same order as from_bson, with check_fields in place of read_doc; the two
  // must be changed together.
  if (!nesting_within_limit(&b))
    throw BsonError("document nested deeper than " + std::to_string(kMaxDepth) + " levels");
  size_t off = 0;
  if (!bson_validate(&b, static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL), &off))
    throw BsonError("invalid BSON at offset " + std::to_string(off));
  bson_iter_t it;
  if (!bson_iter_init(&it, &b)) throw BsonError("invalid BSON document");
  check_fields(&it);
}

Document from_bson(const uint8_t* data, size_t len) {
  bson_t b;
  // b only views data, which must stay alive until the call returns; the Document copies what it
  // keeps.
  if (!bson_init_static(&b, data, len)) throw BsonError("invalid BSON length");
  return from_bson(&b);
}

void append_value(bson_t* out, std::string_view key, const Value& v) {
  const char* k = key.data();
  // The length is passed along with the pointer because a string_view need not end in a NUL.
  int kl = static_cast<int>(key.size());
  bool ok = true;
  switch (v.type()) {
    case Value::Type::Null:
      ok = bson_append_null(out, k, kl);
      break;
    case Value::Type::Bool:
      ok = bson_append_bool(out, k, kl, v.as_bool());
      break;
    case Value::Type::Int32:
      ok = bson_append_int32(out, k, kl, v.as_int32());
      break;
    case Value::Type::Int64:
      ok = bson_append_int64(out, k, kl, v.as_int64());
      break;
    case Value::Type::Double:
      ok = bson_append_double(out, k, kl, v.as_double());
      break;
    case Value::Type::String:
      ok = bson_append_utf8(out, k, kl, v.as_string().data(), static_cast<int>(v.as_string().size()));
      break;
    case Value::Type::ObjectId: {
      bson_oid_t oid;
      std::memcpy(oid.bytes, v.as_object_id().bytes.data(), 12);
      ok = bson_append_oid(out, k, kl, &oid);
      break;
    }
    case Value::Type::DateTime:
      ok = bson_append_date_time(out, k, kl, v.as_datetime().ms);
      break;
    case Value::Type::Array: {
      bson_t child;
      ok = bson_append_array_begin(out, k, kl, &child);
      const auto& a = v.as_array();
      for (size_t i = 0; ok && i < a.size(); ++i) {
        const char* ik;
        char buf[16];
        // ik may point into buf or at a constant of libbson's, so use it with il and only while
        // buf lives.
        size_t il = bson_uint32_to_string(static_cast<uint32_t>(i), &ik, buf, sizeof buf);
        append_value(&child, std::string_view(ik, il), a[i]);
      }
      // Ending the child writes its final length into out. Until then out must not be appended to,
      // which is why each element goes to child.
      ok = ok && bson_append_array_end(out, &child);
      break;
    }
    case Value::Type::Document: {
      bson_t child;
      ok = bson_append_document_begin(out, k, kl, &child);
      for (auto& [fk, fv] : v.as_document()) append_value(&child, fk, fv);
      ok = ok && bson_append_document_end(out, &child);
      break;
    }
    case Value::Type::Opaque: {
      // A one-element document made of the raw bytes, concatenated onto out.
      const auto& o = v.as_opaque();
      std::string el;
      // Length, type byte, name, its NUL, raw value, terminator. For the name "v" and 8 raw bytes:
      // 4 + 1 + 1 + 1 + 8 + 1 = 16.
      uint32_t total = static_cast<uint32_t>(4 + 1 + key.size() + 1 + o.raw().size() + 1);
      // BSON lengths are little-endian, so 16 is written 10 00 00 00.
      for (int i = 0; i < 4; ++i) el += static_cast<char>((total >> (8 * i)) & 0xff);
      el += static_cast<char>(o.type());
      el.append(key.data(), key.size());
      el += '\0';
      el += o.raw();
      el += '\0';
      bson_t tmp;
      // bson_init_static fails unless total matches the bytes built, and bson_concat then copies
      // the single element, without the frame around it, to the end of out.
      ok = bson_init_static(&tmp, reinterpret_cast<const uint8_t*>(el.data()), el.size()) && bson_concat(out, &tmp);
      break;
    }
  }
  // Deeper calls throw from here as well, so a failure anywhere inside a nested value ends the
  // whole encoding.
  if (!ok) throw BsonError("document too large to encode");
}

BsonPtr to_bson(const Document& d) {
  // Owned from the start, so the buffer is freed if append_value throws.
  BsonPtr b(bson_new());
  for (auto& [k, v] : d) append_value(b.get(), k, v);
  return b;
}

namespace {
// Bytes of a value as an element's value (its type byte and name not counted); false where
// encoding could fail.
bool value_size(const Value& v, size_t& n);
// Adds to n instead of setting it, so nested calls share one running total; after false the total
// means nothing. {"a": int32 1} counts 5 + 2 + 1 + 4 = 12.
bool doc_size(const Document& d, size_t& n) {
  n += 5;  // length and terminator
  for (const auto& [k, v] : d) {
    // BSON ends a name at its first NUL, so such a name could not be read back whole.
    if (k.find('\0') != std::string::npos) return false;
    // The type byte and the name's terminator.
    n += 2 + k.size();
    if (!value_size(v, n)) return false;
  }
  return true;
}
bool value_size(const Value& v, size_t& n) {
  switch (v.type()) {
    case Value::Type::Null:
      return true;
    case Value::Type::Bool:
      n += 1;
      return true;
    case Value::Type::Int32:
      n += 4;
      return true;
    case Value::Type::Int64:
    case Value::Type::Double:
    case Value::Type::DateTime:
      n += 8;
      return true;
    case Value::Type::String:
      // Four bytes of length and the terminator, besides the text.
      n += 5 + v.as_string().size();
      return true;
    case Value::Type::ObjectId:
      n += 12;
      return true;
    case Value::Type::Array: {
      n += 5;
      char buf[16];
      const auto& a = v.as_array();
      for (size_t i = 0; i < a.size(); ++i) {
        const char* ik;
        // Elements are named by their index in decimal, as append_value writes them: index 10
        // costs 2 + 2 bytes before its value.
        n += 2 + bson_uint32_to_string(static_cast<uint32_t>(i), &ik, buf, sizeof buf);
        if (!value_size(a[i], n)) return false;
      }
      return true;
    }
    case Value::Type::Document:
      return doc_size(v.as_document(), n);
    case Value::Type::Opaque:
      if (v.as_opaque().type() == BSON_TYPE_EOD) return false;  // no element can carry it
      n += v.as_opaque().raw().size();
      return true;
  }
  return false;
}
}  // namespace

std::optional<size_t> bson_size(const Document& d) {
  size_t n = 0;
  // doc_size must run first, as it fills n. The largest size reported is 1073741823 bytes; beyond
  // that the result is nullopt.
  if (!doc_size(d, n) || n > size_t{INT32_MAX} / 2) return std::nullopt;
  return n;
}

std::string to_bson_bytes(const Document& d) {
  auto b = to_bson(d);
  // Copied by length, since BSON contains zero bytes. bson_size must predict exactly this length.
  return std::string(reinterpret_cast<const char*>(bson_get_data(b.get())), b->len);
}

// ---- Extended JSON ------------------------------------------------------------------------

Document from_json(std::string_view json) {
  bson_error_t err;
  bson_t* b =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &err);
  if (!b) throw BsonError(std::string("invalid Extended JSON: ") + err.message);
  // Takes ownership before from_bson, which can throw. Parsed JSON thus meets the same depth and
  // UTF-8 limits as raw BSON.
  BsonPtr holder(b);
  return from_bson(b);
}

namespace {
std::string take_json(char* s) {
  // libbson returns null when the conversion fails. Otherwise the buffer belongs to the caller and
  // must be released with bson_free, not free or delete.
  if (!s) throw BsonError("document cannot be written as JSON");
  std::string out(s);
  bson_free(s);
  return out;
}
}  // namespace

std::string to_canonical_json(const Document& d) {
  auto b = to_bson(d);
  // Canonical form spells out number types, int32 5 becoming {"$numberInt": "5"}, so they survive
  // a trip through from_json.
  return take_json(bson_as_canonical_extended_json(b.get(), nullptr));
}

std::string to_relaxed_json(const Document& d) {
  auto b = to_bson(d);
  // Relaxed form writes int32 5 and int64 5 both as a plain 5, so the text no longer tells them
  // apart; use the canonical form where the type must be kept.
  return take_json(bson_as_relaxed_extended_json(b.get(), nullptr));
}

}  // namespace core
