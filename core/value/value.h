#pragma once
// Value and Document: the system's one document model. A Value keeps its BSON type exactly
// (int32, int64 and double stay apart; 0 and 0.0 are different values to a reader that prints
// them) and a Document keeps its field order. BSON types the system never produces itself
// (binary, regex, timestamp, decimal128, ...) are carried opaquely so they round-trip unchanged.
#include <bson/bson.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace core {

class Value;
class Document;
using Array = std::vector<Value>;

namespace detail {
// Copy-on-write storage of an array or sub-document: copies of a Value share one buffer (a
// pointer copy), and a writer gets a buffer of its own before it changes anything, so sharing is
// never visible. Copies may be read and dropped from several threads at once. A moved-from box
// reads as empty.
template <typename T>
class Cow {
 public:
  explicit Cow(T v) : p_(std::make_shared<T>(std::move(v))) {}
  Cow(const Cow&) = default;
  Cow& operator=(const Cow&) = default;
  Cow(Cow&&) noexcept = default;
  Cow& operator=(Cow&&) noexcept = default;

  const T& get() const {
    if (!p_) return empty();
    return *p_;
  }
  T& mut() {
    if (!p_) {
      p_ = std::make_shared<T>();
    } else if (p_.use_count() != 1) {
      p_ = std::make_shared<T>(*p_);
    } else {
      // The last other owner may have let go on another thread: see its reads as done.
      std::atomic_thread_fence(std::memory_order_acquire);
    }
    return *p_;
  }
  bool operator==(const Cow& o) const { return p_ == o.p_ || get() == o.get(); }

 private:
  static const T& empty() {
    static const T e;
    return e;
  }
  std::shared_ptr<T> p_;
};
}  // namespace detail

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  static ObjectId generate();
  // Throws std::invalid_argument unless hex is 24 hexadecimal digits.
  static ObjectId from_hex(std::string_view hex);
  static bool is_hex(std::string_view hex);
  std::string hex() const;
  auto operator<=>(const ObjectId&) const = default;
};

// A UTC instant in milliseconds since the Unix epoch (BSON datetime).
struct DateTime {
  int64_t ms = 0;
  auto operator<=>(const DateTime&) const = default;
};

// Any other BSON value (binary, regex, timestamp, decimal128, code, ...), kept as the raw bytes
// of its BSON element value so that it round-trips byte for byte.
class Opaque {
 public:
  Opaque(bson_type_t type, std::string raw) : type_(type), raw_(std::move(raw)) {}
  explicit Opaque(const bson_value_t& v);
  bson_type_t type() const { return type_; }
  const std::string& raw() const { return raw_; }
  bool operator==(const Opaque& o) const { return type_ == o.type_ && raw_ == o.raw_; }

 private:
  bson_type_t type_;
  std::string raw_;
};

struct Null {
  bool operator==(const Null&) const = default;
};

class Document {
 public:
  using Field = std::pair<std::string, Value>;
  Document() = default;
  Document(std::initializer_list<Field> fields);

  // The value of a top-level field, or nullptr when the field is missing.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }
  // The value of a field that must be there; throws std::out_of_range naming the field.
  const Value& at(std::string_view key) const;
  // Sets a field: an existing field keeps its position, a new one goes to the end.
  Document& set(std::string key, Value v);
  // Adds a field at the end without looking for an existing one (building in order).
  Document& append(std::string key, Value v);
  bool erase(std::string_view key);
  void reserve(size_t fields);
  // Drops every field after the first n.
  void truncate(size_t n);

  // Bodies below Value: clang instantiates the vector's members here, where Value is incomplete.
  size_t size() const;
  bool empty() const;
  std::vector<Field>::const_iterator begin() const;
  std::vector<Field>::const_iterator end() const;
  std::vector<Field>::iterator begin();
  std::vector<Field>::iterator end();
  const std::vector<Field>& fields() const { return fields_; }

  bool operator==(const Document& o) const;

 private:
  std::vector<Field> fields_;
};

class Value {
 public:
  enum class Type { Null, Bool, Int32, Int64, Double, String, ObjectId, DateTime, Array, Document, Opaque };

  Value() : v_(Null{}) {}
  Value(std::nullptr_t) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(int32_t i) : v_(i) {}
  Value(int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(ObjectId o) : v_(o) {}
  Value(DateTime d) : v_(d) {}
  Value(Array a) : v_(detail::Cow<Array>(std::move(a))) {}
  Value(Document d) : v_(detail::Cow<Document>(std::move(d))) {}
  Value(Opaque o) : v_(std::move(o)) {}
  // Other integer kinds are ambiguous on purpose: say int32_t or int64_t.
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int32_t> &&
           !std::is_same_v<T, int64_t>) Value(T)
  = delete;

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::Null; }
  bool is_bool() const { return type() == Type::Bool; }
  bool is_int32() const { return type() == Type::Int32; }
  bool is_int64() const { return type() == Type::Int64; }
  bool is_double() const { return type() == Type::Double; }
  bool is_integer() const { return is_int32() || is_int64(); }
  bool is_number() const { return is_int32() || is_int64() || is_double(); }
  bool is_string() const { return type() == Type::String; }
  bool is_object_id() const { return type() == Type::ObjectId; }
  bool is_datetime() const { return type() == Type::DateTime; }
  bool is_array() const { return type() == Type::Array; }
  bool is_document() const { return type() == Type::Document; }
  bool is_opaque() const { return type() == Type::Opaque; }

  // Typed access; each throws std::bad_variant_access on another type.
  bool as_bool() const { return std::get<bool>(v_); }
  int32_t as_int32() const { return std::get<int32_t>(v_); }
  int64_t as_int64() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const ObjectId& as_object_id() const { return std::get<ObjectId>(v_); }
  DateTime as_datetime() const { return std::get<DateTime>(v_); }
  // Arrays and sub-documents are shared between copies of a Value; the non-const accessors
  // first give this Value a buffer of its own (a copy when it is shared), so read through a
  // const Value where nothing is changed.
  const Array& as_array() const { return std::get<detail::Cow<Array>>(v_).get(); }
  Array& as_array() { return std::get<detail::Cow<Array>>(v_).mut(); }
  const Document& as_document() const { return std::get<detail::Cow<Document>>(v_).get(); }
  Document& as_document() { return std::get<detail::Cow<Document>>(v_).mut(); }
  const Opaque& as_opaque() const { return std::get<Opaque>(v_); }

  // A number of any kind as a double / as an int64 (doubles truncated toward zero);
  // throws std::invalid_argument on a non-number.
  double number() const;
  int64_t integer() const;

  // Exact equality: same type and same value (int32 1 != int64 1 != double 1.0; NaN == NaN;
  // -0.0 != 0.0 by bits).
  bool operator==(const Value& o) const;

  const char* type_name() const;

 private:
  std::variant<Null, bool, int32_t, int64_t, double, std::string, ObjectId, DateTime, detail::Cow<Array>,
               detail::Cow<Document>, Opaque>
      v_;
};

inline size_t Document::size() const { return fields_.size(); }
inline bool Document::empty() const { return fields_.empty(); }
inline void Document::reserve(size_t fields) { fields_.reserve(fields); }
inline void Document::truncate(size_t n) {
  if (n < fields_.size()) fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(n), fields_.end());
}
inline std::vector<Document::Field>::const_iterator Document::begin() const { return fields_.begin(); }
inline std::vector<Document::Field>::const_iterator Document::end() const { return fields_.end(); }
inline std::vector<Document::Field>::iterator Document::begin() { return fields_.begin(); }
inline std::vector<Document::Field>::iterator Document::end() { return fields_.end(); }

// ---- BSON ---------------------------------------------------------------------------------

struct BsonDeleter {
  void operator()(bson_t* b) const { bson_destroy(b); }
};
using BsonPtr = std::unique_ptr<bson_t, BsonDeleter>;

class BsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws BsonError on invalid BSON, and on nesting deeper than 1000 levels.
Document from_bson(const bson_t* b);
Document from_bson(const uint8_t* data, size_t len);
// Of a document already checked (by from_bson or validate_bson), only the top-level fields named
// in `fields`, in document order, each parsed as from_bson parses it: from_bson's result less
// the other fields.
// `room`: fields the caller will add (reserved).
Document from_checked_bson_fields(const uint8_t* data, size_t len, const std::vector<std::string>& fields,
                                  size_t room = 0);
// Throws BsonError exactly where from_bson would, without building the document.
void validate_bson(const uint8_t* data, size_t len);
// Whether BSON bytes (well-formed, such as to_bson_bytes makes) nest no deeper than from_bson
// accepts: what a reader could not parse back must not be stored.
bool nesting_within_limit(const uint8_t* data, size_t len);
Value from_bson_value(const bson_value_t& v);
BsonPtr to_bson(const Document& d);
void append_value(bson_t* out, std::string_view key, const Value& v);
std::string to_bson_bytes(const Document& d);
// The length of to_bson_bytes(d), without encoding it; nullopt where the encoding could fail or
// would not read back as d (a name holding a NUL, a value of type 0, a length past what BSON
// can frame).
std::optional<size_t> bson_size(const Document& d);

// ---- Extended JSON ------------------------------------------------------------------------

// Parses canonical or relaxed Extended JSON (a JSON object); throws BsonError.
Document from_json(std::string_view json);
std::string to_canonical_json(const Document& d);
std::string to_relaxed_json(const Document& d);

}  // namespace core
