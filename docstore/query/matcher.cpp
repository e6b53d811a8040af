/*
 * Compiles a query filter into a tree of nodes and runs that tree on documents, either parsed or
 * as BSON bytes. Compiler turns the entries of a filter into MatchNodes; the node for a field
 * holds the split path and a Pred, which starts a walk along that path. The walk hands the values
 * it reaches to a callback, with nullptr standing for a missing one, and stops as soon as the
 * callback returns true. The walks over parsed values and over bytes have to agree, since the same
 * predicates sit on top of both. Key extraction and the collection of distinct values reuse the
 * walk with callbacks that return false, so that it runs to its end.
 */
#include "docstore/query/matcher.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <endian.h>
#include <unordered_set>

#include "docstore/query/compare.h"
#include "docstore/query/error.h"
#include "docstore/query/expression.h"
#include "docstore/query/regex.h"

namespace docstore::query {

using core::Array;
using core::Document;
using core::Value;

// A path has one component more than it has dots, hence the strict comparison: "a.b.c" has 2 dots
// and 3 components, and exactly kMaxPathComponents components still pass. The limit also bounds
// the recursion of the walks, which go one component deeper per call.
void check_path_length(std::string_view dotted) {
  if (static_cast<size_t>(std::count(dotted.begin(), dotted.end(), '.')) < kMaxPathComponents) return;
  throw Error(22, "the field path '" + clip_utf8(dotted, 40) + "...' has more than " +
                      std::to_string(kMaxPathComponents) + " components");
}

// Empty components are kept: "a..b" gives "a", "", "b", and the empty string gives one empty
// component. The result therefore has at least one entry, which walk_doc and walk_raw rely on when
// they read path[i] before any check.
std::vector<std::string> split_path(const std::string& dotted) {
  check_path_length(dotted);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = dotted.find('.', start);
    out.push_back(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

namespace {

// Accepts plain decimal array positions only. Nine digits at most, so the value is no more than
// 999999999 and std::stoul cannot overflow or throw. "0" is an index but "01" is not; such a
// component can still name a field.
bool parse_index(const std::string& s, size_t& idx) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  if (s.size() > 1 && s[0] == '0') return false;
  idx = std::stoul(s);
  return true;
}

// Where a path walk starts: a document at component `from`, or (doc == nullptr) a value, or
// (raw != nullptr) a document's BSON bytes.
struct Start {
  // None of these pointers own anything: the document, value, bytes and path must outlive the
  // walk. When more than one source is set, walk takes raw first, then doc, then val.
  const Document* doc;
  const Value* val;
  const std::vector<std::string>* path;
  // Index of the first component still to be resolved. With a value it may equal path->size(),
  // which means the path is used up and the value itself is the one to test.
  size_t from;
  const uint8_t* raw = nullptr;
  size_t raw_len = 0;
};

template <typename F>
bool walk_value(const Value& cur, const std::vector<std::string>& path, size_t i, F& f);

// The walks return true as soon as f does, and false once nothing is left to visit. A missing
// field is still reported, as nullptr, because some predicates hold for it, such as equality with
// null.
template <typename F>
bool walk_doc(const Document& d, const std::vector<std::string>& path, size_t i, F& f) {
  const Value* v = d.get(path[i]);
  if (!v) return f(nullptr);
  if (i + 1 == path.size()) return f(v);
  return walk_value(*v, path, i + 1, f);
}

// An array is walked in two ways: by position if the component is an index, and through its
// document elements using the same component as a field name. For "a.0" on {a: [{"0": 5}]} f gets
// the element {"0": 5} first and then 5.
template <typename F>
bool walk_value(const Value& cur, const std::vector<std::string>& path, size_t i, F& f) {
  if (cur.is_document()) return walk_doc(cur.as_document(), path, i, f);
  if (cur.is_array()) {
    const Array& a = cur.as_array();
    size_t idx;
    if (parse_index(path[i], idx)) {
      if (idx < a.size()) {
        if (i + 1 == path.size()) {
          if (f(&a[idx])) return true;
        } else if (walk_value(a[idx], path, i + 1, f)) {
          return true;
        }
      } else if (f(nullptr)) {
        return true;
      }
    }
    // Elements that are not documents, nested arrays included, are passed over without a call to
    // f. So for "a.b" on {a: []} or {a: [1, 2]} f is never called, and {"a.b": null} does not
    // match there.
    for (const Value& e : a)
      if (e.is_document() && walk_doc(e.as_document(), path, i, f)) return true;
    return false;
  }
  // A scalar with path left over counts as missing: "a.b" on {a: 5} gives nullptr, so {"a.b":
  // null} matches.
  return f(nullptr);
}

// The same walk over BSON bytes: only the values reached are built (an array, as a whole, to
// be walked as above). The bytes are a stored document, valid BSON: elements are stepped over
// without the checks a parser of received bytes makes.
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return le32toh(v);
}

// The size of a value of this type at p, with `room` bytes left before the document's terminator;
// more than room when it cannot fit.
size_t value_size(uint8_t type, const uint8_t* p, size_t room) {
  constexpr size_t kNoFit = static_cast<size_t>(-1);
  // extra is whatever the stored length leaves out. A string's length counts its text and NUL but
  // not its own 4 bytes, so "hi" stores 3 and takes 7. A document's length counts itself, so extra
  // is 0. A binary adds 4 length bytes and a subtype byte, and a DBPointer adds 4 length bytes and
  // a 12 byte id after its string.
  auto prefixed = [&](size_t extra) { return room < 4 ? kNoFit : extra + le32(p); };
  switch (type) {
    case BSON_TYPE_DOUBLE:
    case BSON_TYPE_DATE_TIME:
    case BSON_TYPE_TIMESTAMP:
    case BSON_TYPE_INT64:
      return 8;
    case BSON_TYPE_UTF8:
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL:
      return prefixed(4);
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY:
    case BSON_TYPE_CODEWSCOPE:
      return prefixed(0);
    case BSON_TYPE_BINARY:
      return prefixed(5);
    case BSON_TYPE_OID:
      return 12;
    case BSON_TYPE_BOOL:
      return 1;
    // A regex has no length prefix: it is two NUL-terminated strings, pattern then options, so
    // both terminators have to be found within room.
    case BSON_TYPE_REGEX: {
      const void* n1 = std::memchr(p, 0, room);
      if (!n1) return kNoFit;
      size_t a = static_cast<size_t>(static_cast<const uint8_t*>(n1) - p) + 1;
      const void* n2 = std::memchr(p + a, 0, room - a);
      if (!n2) return kNoFit;
      return static_cast<size_t>(static_cast<const uint8_t*>(n2) - p) + 1;
    }
    case BSON_TYPE_DBPOINTER:
      return prefixed(16);
    case BSON_TYPE_INT32:
      return 4;
    case BSON_TYPE_DECIMAL128:
      return 16;
    default:
      return 0;  // undefined, null, min and max key
  }
}

// The value of the element at `at` (type byte) of the document data/len.
Value raw_value(const uint8_t* data, size_t len, const uint8_t* at, size_t key_len) {
  const uint8_t* p = at + 1 + key_len + 1;
  switch (*at) {
    case BSON_TYPE_DOUBLE: {
      double d;
      std::memcpy(&d, p, 8);
      return Value(d);
    }
    case BSON_TYPE_UTF8:
      // The stored length includes the trailing NUL, which is not part of the text: for "hi" it is
      // 3 and 2 bytes are copied.
      return Value(std::string(reinterpret_cast<const char*>(p + 4), le32(p) - 1));
    case BSON_TYPE_INT32:
      return Value(static_cast<int32_t>(le32(p)));
    case BSON_TYPE_INT64:
    case BSON_TYPE_DATE_TIME: {
      int64_t v;
      std::memcpy(&v, p, 8);
      v = static_cast<int64_t>(le64toh(static_cast<uint64_t>(v)));
      return *at == BSON_TYPE_INT64 ? Value(v) : Value(core::DateTime{v});
    }
    case BSON_TYPE_BOOL:
      return Value(*p != 0);
    case BSON_TYPE_NULL:
      return Value();
    case BSON_TYPE_OID: {
      core::ObjectId o;
      std::memcpy(o.bytes.data(), p, 12);
      return Value(o);
    }
    default: {
      // The iterator is placed right on this element by its offset and key length, so libbson does
      // not have to scan the fields before it again.
      bson_iter_t it;
      if (!bson_iter_init_from_data_at_offset(&it, data, len, static_cast<uint32_t>(at - data),
                                              static_cast<uint32_t>(key_len)))
        return Value();
      return core::from_bson_value(*bson_iter_value(&it));
    }
  }
}

// The first element named key in a stored document: its type byte at *at, its value at *v of *vs
// bytes. Stored documents were validated; the bounds are kept anyway, so that bytes the validator
// let through can only end the search early, never read past the document.
bool find_raw(const uint8_t* data, size_t len, const std::string& key, const uint8_t** at, const uint8_t** v,
              size_t* vs, size_t* klen_out = nullptr) {
  // The first 4 bytes hold the document's length and the last byte is its terminator, so the
  // elements lie between p and end.
  const uint8_t* p = data + 4;
  const uint8_t* end = data + len - 1;
  while (p < end && *p != 0) {
    const uint8_t* here = p;
    const char* k = reinterpret_cast<const char*>(p + 1);
    const void* nul = std::memchr(k, 0, static_cast<size_t>(end - (p + 1)));
    if (!nul) return false;
    size_t klen = static_cast<size_t>(static_cast<const uint8_t*>(nul) - (p + 1));
    const uint8_t* val = p + 1 + klen + 1;
    size_t size = value_size(*here, val, static_cast<size_t>(end - val));
    // This must come before p moves on. kNoFit is the largest size_t and so fails the test too,
    // which keeps p from passing end.
    if (size > static_cast<size_t>(end - val)) return false;
    // p moves to the next element before the key is compared, so that the continue below goes on
    // from there.
    p = val + size;
    if (klen != key.size() || std::memcmp(k, key.data(), klen) != 0) continue;
    *at = here;
    *v = val;
    *vs = size;
    if (klen_out) *klen_out = klen;
    return true;
  }
  return false;
}

// Embedded documents are entered in place, as their value bytes are themselves a complete BSON
// document. For "a.b.c" on nested documents only the value of c is built.
template <typename F>
bool walk_raw(const uint8_t* data, size_t len, const std::vector<std::string>& path, size_t i, F& f) {
  const uint8_t *at = nullptr, *v = nullptr;
  size_t vs = 0, klen = 0;
  if (!find_raw(data, len, path[i], &at, &v, &vs, &klen)) return f(nullptr);
  if (i + 1 == path.size()) {
    // val lives only for the call, so f may read the pointer it gets but must not keep it.
    Value val = raw_value(data, len, at, klen);
    return f(&val);
  }
  if (*at == BSON_TYPE_DOCUMENT) return walk_raw(v, vs, path, i + 1, f);
  if (*at == BSON_TYPE_ARRAY) {
    // From an array on, the walk over parsed values takes over, so the rules for positions and
    // document elements exist in one place.
    Value val = raw_value(data, len, at, klen);
    return walk_value(val, path, i + 1, f);
  }
  return f(nullptr);
}

// The text a path reaches on stored bytes through documents only, found as walk_raw finds it:
// kText with *text set, kNone when the path reaches nothing (walk_raw hands on nullptr), kOther
// for anything else (an array on the way or at the end, a value of another type).
enum class RawText { kText, kNone, kOther };
// A view set in *text points into data and is valid only as long as those bytes are. A result of
// kOther means that this shortcut can't decide and the full walk has to.
RawText raw_text(const uint8_t* data, size_t len, const std::vector<std::string>& path, size_t i,
                 std::string_view* text) {
  for (;;) {
    const uint8_t* hit = nullptr;
    const uint8_t* v = nullptr;
    size_t vs = 0;
    if (!find_raw(data, len, path[i], &hit, &v, &vs)) return RawText::kNone;
    if (i + 1 == path.size()) {
      if (*hit != BSON_TYPE_UTF8 || le32(v) == 0) return RawText::kOther;
      *text = std::string_view(reinterpret_cast<const char*>(v + 4), le32(v) - 1);
      return RawText::kText;
    }
    // A scalar in mid-path is kNone, matching the nullptr that walk_raw passes on there. An array
    // is kOther because its elements may still lead to a text.
    if (*hit != BSON_TYPE_DOCUMENT) return *hit == BSON_TYPE_ARRAY ? RawText::kOther : RawText::kNone;
    data = v;
    len = vs;
    ++i;
  }
}

// f is passed down as an lvalue, so a single callback object sees the whole walk and may gather
// state in what it captures.
template <typename F>
bool walk(const Start& s, F&& f) {
  if (s.raw) return walk_raw(s.raw, s.raw_len, *s.path, s.from, f);
  if (s.doc) return walk_doc(*s.doc, *s.path, s.from, f);
  // Lets predicates run on a bare value: $elemMatch and first_array_match pass an array element
  // with no path left, and it goes straight to f.
  if (s.from >= s.path->size()) return f(s.val);
  return walk_value(*s.val, *s.path, s.from, f);
}

bool is_nullish(const Value& v) { return v.is_null() || is_undefined(v); }

// A condition on what a path reaches. It receives a Start rather than a value because one path can
// reach several values, or none, through arrays.
struct Pred {
  virtual ~Pred() = default;
  virtual bool eval(const Start& s) const = 0;
};
using PredPtr = std::unique_ptr<Pred>;

// A predicate on one value that also holds for an array value when it holds for an element.
struct LeafPred : Pred {
  // The whole value is tested before its elements, so on {a: [1, 2]} both {a: [1, 2]} and {a: 1}
  // match. Only one level is opened: on {a: [[1]]} the test sees [[1]] and [1], not 1.
  bool eval(const Start& s) const override {
    return walk(s, [this](const Value* v) {
      if (test(v)) return true;
      if (v && v->is_array() && expands())
        for (const Value& e : v->as_array())
          if (test(&e)) return true;
      return false;
    });
  }
  virtual bool test(const Value* v) const = 0;
  // Return false when the test is about the array itself, so that arrays nested in it are not
  // tested in its place.
  virtual bool expands() const { return true; }
};

struct EqPred : LeafPred {
  Value operand;
  explicit EqPred(Value v) : operand(std::move(v)) {}
  bool test(const Value* v) const override {
    // Equality with null or undefined also holds for a missing field: {a: null} matches a document
    // without a.
    if (!v) return is_nullish(operand);
    return values_equal(*v, operand);
  }
};

enum class Cmp { Lt, Lte, Gt, Gte };

struct CmpPred : LeafPred {
  Cmp op;
  Value operand;
  int rank;
  // rank has to be taken from operand, as v has been moved from by then. This works because
  // members are initialised in declaration order, so operand must stay declared before rank.
  CmpPred(Cmp o, Value v) : op(o), operand(std::move(v)), rank(canonical_rank(operand)) {}
  bool test(const Value* v) const override {
    // A missing field compares like null here: equal to null, so the two operators that include
    // equality hold and the strict ones do not.
    if (!v) return is_nullish(operand) && (op == Cmp::Lte || op == Cmp::Gte);
    bool across = is_min_key(operand) || is_max_key(operand);
    // Values of another rank do not match whatever the operator, so {$lt: 5} does not pick up
    // strings. Min and max key are the exception and are compared with values of any rank.
    if (!across && canonical_rank(*v) != rank) return false;
    int c = compare_values(*v, operand);
    switch (op) {
      case Cmp::Lt:
        return c < 0;
      case Cmp::Lte:
        return c <= 0;
      case Cmp::Gt:
        return c > 0;
      case Cmp::Gte:
        return c >= 0;
    }
    return false;
  }
};

struct RegexPred : LeafPred {
  std::shared_ptr<Regex> re;
  explicit RegexPred(std::shared_ptr<Regex> r) : re(std::move(r)) {}
  // Has to answer as LeafPred::eval would. kNone can return false at once because test rejects
  // nullptr; kOther falls through to the full walk, which also covers stored regexes and arrays.
  bool eval(const Start& s) const override {
    // A text on stored bytes is searched where it lies, without a copy.
    if (s.raw) {
      std::string_view text;
      switch (raw_text(s.raw, s.raw_len, *s.path, s.from, &text)) {
        case RawText::kText:
          return re->search(text);
        case RawText::kNone:
          return false;
        case RawText::kOther:
          break;
      }
    }
    return LeafPred::eval(s);
  }
  bool test(const Value* v) const override {
    if (!v) return false;
    if (v->is_string()) return re->search(v->as_string());
    // A stored regex is not searched as text: it matches when its pattern and options are the same
    // as the query's.
    if (is_regex(*v)) {
      auto [p, o] = regex_parts(*v);
      return p == re->pattern() && o == re->options();
    }
    return false;
  }
};

struct InPred : LeafPred {
  std::vector<Value> values;
  std::unordered_set<std::string> keys;  // value_key()s, for long lists
  std::vector<std::shared_ptr<Regex>> regexes;
  // Set when the list holds null or undefined, so that a missing field matches as it does with
  // EqPred.
  bool has_null = false;
  // Call once, after values is complete. From 16 entries on, test looks only in keys, so a value
  // added later would not be found; up to 15 entries keys stays empty and the list is scanned. The
  // two ways agree only if value_key gives equal keys for just those values that values_equal
  // treats as equal.
  void finish() {
    if (values.size() < 16) return;
    for (auto& x : values) keys.insert(value_key(x));
  }
  bool test(const Value* v) const override {
    if (!v) return has_null;
    if (!keys.empty()) {
      if (keys.count(value_key(*v))) return true;
    } else {
      for (auto& x : values)
        if (values_equal(*v, x)) return true;
    }
    if (v->is_string())
      for (auto& r : regexes)
        if (r->search(v->as_string())) return true;
    return false;
  }
};

// A field holding null exists: only nullptr counts as absent. With want == false, a walk that
// reaches nothing at all, as for "a.b" on {a: []}, also holds.
struct ExistsPred : Pred {
  bool want;
  explicit ExistsPred(bool w) : want(w) {}
  bool eval(const Start& s) const override {
    bool found = walk(s, [](const Value* v) { return v != nullptr; });
    return found == want;
  }
};

// Negates the outcome of the whole walk, not of one value. {a: {$ne: 1}} on {a: [1, 2]} is false
// because the inner equality holds for the element 1, although 2 differs from 1.
struct NotPred : Pred {
  PredPtr inner;
  explicit NotPred(PredPtr p) : inner(std::move(p)) {}
  bool eval(const Start& s) const override { return !inner->eval(s); }
};

// Each predicate walks the path anew, so different array elements may satisfy different ones:
// {$gt: 3, $lt: 2} holds for [0, 5], through 5 and then 0. To tie the conditions to one element,
// $elemMatch is used.
struct AndPred : Pred {
  std::vector<PredPtr> preds;
  bool eval(const Start& s) const override {
    for (auto& p : preds)
      if (!p->eval(s)) return false;
    return true;
  }
};

struct FalsePred : Pred {
  bool eval(const Start&) const override { return false; }
};

// Arrays inside the array are not looked at: [[1, 2]] has size 1 and does not match {$size: 2}.
struct SizePred : LeafPred {
  int64_t n;
  explicit SizePred(int64_t k) : n(k) {}
  bool expands() const override { return false; }
  bool test(const Value* v) const override {
    return v && v->is_array() && static_cast<int64_t>(v->as_array().size()) == n;
  }
};

// Elements are tested as well as the array itself, so {$type: "string"} and {$type: "array"} both
// hold for ["x"].
struct TypePred : LeafPred {
  std::vector<int> codes;  // BSON type numbers; 0 = "number"
  bool test(const Value* v) const override {
    if (!v) return false;
    for (int c : codes) {
      if (c == 0 && v->is_number()) return true;
      if (c == 0 && is_decimal128(*v)) return true;
      int t;
      switch (v->type()) {
        case Value::Type::Null:
          t = 10;
          break;
        case Value::Type::Bool:
          t = 8;
          break;
        case Value::Type::Int32:
          t = 16;
          break;
        case Value::Type::Int64:
          t = 18;
          break;
        case Value::Type::Double:
          t = 1;
          break;
        case Value::Type::String:
          t = 2;
          break;
        case Value::Type::ObjectId:
          t = 7;
          break;
        case Value::Type::DateTime:
          t = 9;
          break;
        case Value::Type::Array:
          t = 4;
          break;
        case Value::Type::Document:
          t = 3;
          break;
        default: {
          auto bt = v->as_opaque().type();
          // libbson's enum numbers min key 255, while a query names it -1, so it has to be mapped
          // to compare equal with a code from type_code.
          t = bt == BSON_TYPE_MINKEY ? -1 : bt == BSON_TYPE_MAXKEY ? 127 : static_cast<int>(bt);
        }
      }
      if (t == c) return true;
    }
    return false;
  }
};

struct ModPred : LeafPred {
  int64_t divisor, remainder;
  ModPred(int64_t d, int64_t r) : divisor(d), remainder(r) {}
  bool test(const Value* v) const override {
    if (!v || !v->is_number()) return false;
    if (v->is_double()) {
      double d = v->as_double();
      if (!std::isfinite(d)) return false;
    }
    int64_t x = as_int(*v);
    // Any integer divides evenly by -1, so the answer is known. Computing it would overflow for
    // the smallest int64_t, which is undefined behaviour and traps on some processors.
    if (divisor == -1) return remainder == 0;
    // The result of % takes the sign of x: -5 % 3 is -2, so {$mod: [3, -2]} matches -5 and {$mod:
    // [3, 1]} does not.
    return x % divisor == remainder;
  }
};

struct MatcherHolder;

// Holds when one single element meets the whole condition. compile_op sets exactly one of the two
// members, and test relies on that: without value_pred it uses doc_match.
struct ElemMatchPred : LeafPred {
  PredPtr value_pred;                  // value form: {$gt: 1, ...}
  std::shared_ptr<Matcher> doc_match;  // document form: {a: 1, ...}
  bool expands() const override { return false; }
  bool test(const Value* v) const override {
    if (!v || !v->is_array()) return false;
    // Start keeps a pointer to its path, so an empty one has to exist; being static, it is built
    // once and shared by later calls.
    static const std::vector<std::string> empty_path;
    for (const Value& e : v->as_array()) {
      if (value_pred) {
        Start s{nullptr, &e, &empty_path, 0};
        if (value_pred->eval(s)) return true;
      } else if (e.is_document() && doc_match->matches(e.as_document())) {
        return true;
      }
    }
    return false;
  }
};

}  // namespace

namespace detail {

// The document a filter runs on: parsed, or as BSON bytes.
struct Root {
  const Document* doc;
  const uint8_t* raw;
  size_t len;
};

struct MatchNode {
  virtual ~MatchNode() = default;
  virtual bool match(const Root& d, const EvalEnv* env) const = 0;
};

}  // namespace detail

namespace {

using detail::MatchNode;
using detail::Root;

// Bytes a server holds were validated when received.
Document parse_trusted(const uint8_t* data, size_t len) {
  // Wraps the bytes as a BSON value, so that the general conversion can build the document. The
  // cast is there because the struct's pointer is not const.
  bson_value_t v;
  v.value_type = BSON_TYPE_DOCUMENT;
  v.value.v_doc.data = const_cast<uint8_t*>(data);
  v.value.v_doc.data_len = static_cast<uint32_t>(len);
  Value d = core::from_bson_value(v);
  return std::move(d.as_document());
}
using NodePtr = std::unique_ptr<MatchNode>;

// With no kids it matches any document. The empty filter and $comment both depend on this.
struct AndNode : MatchNode {
  std::vector<NodePtr> kids;
  bool match(const Root& d, const EvalEnv* env) const override {
    for (auto& k : kids)
      if (!k->match(d, env)) return false;
    return true;
  }
};

struct OrNode : MatchNode {
  std::vector<NodePtr> kids;
  bool match(const Root& d, const EvalEnv* env) const override {
    for (auto& k : kids)
      if (k->match(d, env)) return true;
    return false;
  }
};

struct NorNode : MatchNode {
  std::vector<NodePtr> kids;
  bool match(const Root& d, const EvalEnv* env) const override {
    for (auto& k : kids)
      if (k->match(d, env)) return false;
    return true;
  }
};

struct PathNode : MatchNode {
  std::string dotted;
  // Start points at this vector, so the node must stay alive and unchanged while a match runs.
  std::vector<std::string> path;
  PredPtr pred;
  bool match(const Root& d, const EvalEnv* env) const override {
    Start s{d.doc, nullptr, &path, 0, d.raw, d.len};
    return pred->eval(s);
  }
};

// Expressions work on a parsed document, so with BSON input the whole document is built at each
// call, unlike the path predicates, which build only what they reach. Variables are set up afresh
// per call, from the env passed to match.
struct ExprNode : MatchNode {
  Expression expr;
  bool match(const Root& d, const EvalEnv* env) const override {
    Variables vars(env);
    if (d.doc) return truthy(expr.evaluate(*d.doc, vars));
    return truthy(expr.evaluate(parse_trusted(d.raw, d.len), vars));
  }
};

// The first key alone decides. {$gt: 1, b: 2} is an operator document, and compile_ops then
// rejects b; {b: 2, $gt: 1} and {} are literal values to compare with.
bool is_operator_doc(const Value& v) {
  return v.is_document() && !v.as_document().empty() && !v.as_document().begin()->first.empty() &&
         v.as_document().begin()->first[0] == '$';
}

int64_t whole_number(const Value& v, const char* what) {
  if (!v.is_number()) throw Error(codes::BadValue, std::string(what) + " needs a number");
  if (v.is_double()) {
    // The finite check comes first because an infinity equals its own trunc and would otherwise
    // pass as whole.
    double d = v.as_double();
    if (!std::isfinite(d) || d != std::trunc(d))
      throw Error(codes::BadValue, std::string(what) + " must be a whole number");
  }
  return as_int(v);
}

int type_code(const Value& v) {
  if (v.is_string()) {
    static const std::pair<const char*, int> names[] = {
        {"double", 1},    {"string", 2},     {"object", 3},      {"array", 4},    {"binData", 5},
        {"undefined", 6}, {"objectId", 7},   {"bool", 8},        {"date", 9},     {"null", 10},
        {"regex", 11},    {"dbPointer", 12}, {"javascript", 13}, {"symbol", 14},  {"javascriptWithScope", 15},
        {"int", 16},      {"timestamp", 17}, {"long", 18},       {"decimal", 19}, {"minKey", -1},
        {"maxKey", 127},  {"number", 0}};
    // Aliases are matched exactly, with case. "number" yields 0, which TypePred takes as any
    // numeric type; a numeric 0 is refused below, so the alias is the only way to get it.
    for (auto& [n, c] : names)
      if (v.as_string() == n) return c;
    throw Error(codes::BadValue, "Unknown type name alias: " + v.as_string());
  }
  if (v.is_number()) {
    int64_t c = whole_number(v, "$type");
    if ((c >= 1 && c <= 19) || c == -1 || c == 127) return static_cast<int>(c);
  }
  throw Error(codes::BadValue, "Invalid numerical type code");
}

// Non-empty extra_options replace the options the regex carries rather than adding to them.
// compile_ops refuses the case where both are set.
std::shared_ptr<Regex> regex_from(const Value& v, const std::string& extra_options) {
  if (is_regex(v)) {
    auto [p, o] = regex_parts(v);
    return Regex::shared(p, extra_options.empty() ? o : extra_options);
  }
  if (v.is_string()) return Regex::shared(v.as_string(), extra_options);
  throw Error(codes::BadValue, "$regex has to be a string");
}

// Turns a filter into nodes and predicates, throwing Error for whatever it does not accept, so
// that mistakes show up when the Matcher is built and not during a match.
class Compiler {
 public:
  explicit Compiler(const EvalEnv* env) : env_(env) {}

  // eqs gathers the path and value pairs that hold for any matching document, or is null where no
  // such claim can be made. {a: 1, b: {$eq: 2, $lt: 9}} yields a = 1 and b = 2.
  NodePtr compile_doc(const Document& filter, std::vector<Matcher::Equality>* eqs) {
    auto and_node = std::make_unique<AndNode>();
    for (auto& [key, val] : filter) {
      if (!key.empty() && key[0] == '$') {
        and_node->kids.push_back(compile_top(key, val, eqs));
        continue;
      }
      auto pn = std::make_unique<PathNode>();
      pn->dotted = key;
      pn->path = split_path(key);
      pn->pred = compile_field(val);
      if (eqs) {
        if (!is_operator_doc(val) && !is_regex(val)) {
          eqs->push_back({key, val});
        } else if (is_operator_doc(val)) {
          if (auto* e = val.as_document().get("$eq")) eqs->push_back({key, *e});
        }
      }
      and_node->kids.push_back(std::move(pn));
    }
    // A lone entry is returned without its AndNode, which saves a level at each match. An empty
    // filter keeps the empty AndNode and so matches everything.
    if (and_node->kids.size() == 1) return std::move(and_node->kids[0]);
    return and_node;
  }

 private:
  // Passed on to the Matcher that a document-form $elemMatch builds, because Pred::eval has no env
  // parameter to hand one down during a match.
  const EvalEnv* env_;

  NodePtr compile_top(const std::string& key, const Value& val, std::vector<Matcher::Equality>* eqs) {
    if (key == "$and" || key == "$or" || key == "$nor") {
      if (!val.is_array() || val.as_array().empty()) throw Error(codes::BadValue, key + " must be a nonempty array");
      std::vector<NodePtr> kids;
      for (auto& e : val.as_array()) {
        if (!e.is_document()) throw Error(codes::BadValue, key + " argument's entries must be objects");
        // Only the branches of $and must all hold, so only they may add equalities. In {$or: [{a:
        // 1}, {b: 2}]} a match does not imply a = 1, and under $nor it even excludes it.
        kids.push_back(compile_doc(e.as_document(), key == "$and" ? eqs : nullptr));
      }
      if (key == "$and") {
        auto n = std::make_unique<AndNode>();
        n->kids = std::move(kids);
        return n;
      }
      if (key == "$or") {
        auto n = std::make_unique<OrNode>();
        n->kids = std::move(kids);
        return n;
      }
      auto n = std::make_unique<NorNode>();
      n->kids = std::move(kids);
      return n;
    }
    if (key == "$expr") {
      auto n = std::make_unique<ExprNode>();
      n->expr = Expression(val);
      return n;
    }
    if (key == "$comment") return std::make_unique<AndNode>();
    if (key == "$where" || key == "$text" || key == "$jsonSchema")
      throw Error(codes::BadValue, key + " is not supported");
    throw Error(codes::BadValue, "unknown top level operator: " + key);
  }

  PredPtr compile_field(const Value& val) {
    if (is_regex(val)) return std::make_unique<RegexPred>(regex_from(val, ""));
    if (!is_operator_doc(val)) return std::make_unique<EqPred>(val);
    return compile_ops(val.as_document());
  }

  // $regex and $options are looked up before the loop because they form one condition and may come
  // in either order; $options is then skipped as an operator.
  PredPtr compile_ops(const Document& ops) {
    auto all = std::make_unique<AndPred>();
    const Value* regex = ops.get("$regex");
    const Value* options = ops.get("$options");
    if (options && !regex) throw Error(codes::BadValue, "$options needs a $regex");
    if (options && !options->is_string()) throw Error(codes::BadValue, "$options has to be a string");
    for (auto& [op, arg] : ops) {
      if (op.empty() || op[0] != '$') throw Error(codes::BadValue, "unknown operator: " + op);
      if (op == "$options") continue;
      if (op == "$regex") {
        if (options && is_regex(arg) && !regex_parts(arg).second.empty())
          throw Error(codes::BadValue, "options set in both $regex and $options");
        all->preds.push_back(std::make_unique<RegexPred>(regex_from(arg, options ? options->as_string() : "")));
        continue;
      }
      all->preds.push_back(compile_op(op, arg));
    }
    // Besides saving a level, returning a lone predicate bare lets first_array_match recognise an
    // ElemMatchPred by its type.
    if (all->preds.size() == 1) return std::move(all->preds[0]);
    return all;
  }

  PredPtr compile_op(const std::string& op, const Value& arg) {
    if (op == "$eq") return std::make_unique<EqPred>(arg);
    if (op == "$ne") return std::make_unique<NotPred>(std::make_unique<EqPred>(arg));
    if (op == "$gt") return cmp(Cmp::Gt, arg);
    if (op == "$gte") return cmp(Cmp::Gte, arg);
    if (op == "$lt") return cmp(Cmp::Lt, arg);
    if (op == "$lte") return cmp(Cmp::Lte, arg);
    if (op == "$in" || op == "$nin") {
      if (!arg.is_array()) throw Error(codes::BadValue, op + " needs an array");
      auto p = std::make_unique<InPred>();
      for (auto& e : arg.as_array()) {
        if (is_regex(e)) {
          p->regexes.push_back(regex_from(e, ""));
        } else {
          if (is_operator_doc(e)) throw Error(codes::BadValue, "cannot nest $ under " + op);
          // The null also goes into values, for fields that hold one; the flag covers fields that
          // are missing.
          if (is_nullish(e)) p->has_null = true;
          p->values.push_back(e);
        }
      }
      p->finish();
      if (op == "$in") return p;
      return std::make_unique<NotPred>(std::move(p));
    }
    if (op == "$exists") return std::make_unique<ExistsPred>(truthy(arg));
    if (op == "$not") {
      if (is_regex(arg)) return std::make_unique<NotPred>(std::make_unique<RegexPred>(regex_from(arg, "")));
      if (!arg.is_document()) throw Error(codes::BadValue, "$not needs a regex or a document");
      if (arg.as_document().empty()) throw Error(codes::BadValue, "$not cannot be empty");
      return std::make_unique<NotPred>(compile_ops(arg.as_document()));
    }
    if (op == "$size") {
      if (!arg.is_number()) throw Error(codes::BadValue, "$size needs a number");
      if (arg.is_double() && arg.as_double() != std::trunc(arg.as_double()))
        throw Error(codes::BadValue, "$size must be a whole number");
      int64_t n = as_int(arg);
      // No array has a negative size, so this is a condition that fails rather than an error.
      if (n < 0) return std::make_unique<FalsePred>();
      return std::make_unique<SizePred>(n);
    }
    if (op == "$type") {
      auto p = std::make_unique<TypePred>();
      if (arg.is_array()) {
        for (auto& e : arg.as_array()) p->codes.push_back(type_code(e));
      } else {
        p->codes.push_back(type_code(arg));
      }
      return p;
    }
    if (op == "$mod") {
      if (!arg.is_array() || arg.as_array().size() != 2)
        throw Error(codes::BadValue, "malformed mod, needs to be an array of two numbers");
      auto& a = arg.as_array();
      if (!a[0].is_number() || !a[1].is_number()) throw Error(codes::BadValue, "malformed mod, not enough elements");
      int64_t d = as_int(a[0]);
      if (d == 0) throw Error(codes::BadValue, "divisor cannot be 0");
      return std::make_unique<ModPred>(d, as_int(a[1]));
    }
    // One predicate per entry, each with its own walk, so the entries may be met by different
    // elements in any order: {$all: [1, 2]} holds for [2, 3, 1].
    if (op == "$all") {
      if (!arg.is_array()) throw Error(codes::BadValue, "$all needs an array");
      auto p = std::make_unique<AndPred>();
      for (auto& e : arg.as_array()) {
        if (e.is_document() && e.as_document().size() >= 1 && e.as_document().begin()->first == "$elemMatch") {
          p->preds.push_back(compile_op("$elemMatch", e.as_document().begin()->second));
        } else if (is_regex(e)) {
          p->preds.push_back(std::make_unique<RegexPred>(regex_from(e, "")));
        } else {
          if (is_operator_doc(e)) throw Error(codes::BadValue, "no $ expressions in $all");
          p->preds.push_back(std::make_unique<EqPred>(e));
        }
      }
      // An empty AndPred would be true for any document, whereas an empty $all must match none.
      if (p->preds.empty()) return std::make_unique<FalsePred>();
      return p;
    }
    if (op == "$elemMatch") {
      if (!arg.is_document()) throw Error(codes::BadValue, "$elemMatch needs an Object");
      auto p = std::make_unique<ElemMatchPred>();
      const Document& d = arg.as_document();
      // {$gt: 1, $lt: 5} is tested on the elements themselves. A field name or a logical operator
      // such as $or makes it a filter on document elements, as does {}, which any document element
      // satisfies.
      bool value_form = !d.empty();
      for (auto& [k, v] : d) {
        if (k.empty() || k[0] != '$' || k == "$and" || k == "$or" || k == "$nor" || k == "$expr" || k == "$where") {
          value_form = false;
          break;
        }
      }
      if (value_form) {
        p->value_pred = compile_ops(d);
      } else {
        p->doc_match = std::make_shared<Matcher>(d, env_);
      }
      return p;
    }
    if (op == "$near" || op == "$nearSphere" || op == "$geoWithin" || op == "$geoIntersects" || op == "$within" ||
        op == "$text" || op == "$where" || op == "$jsonSchema" || op == "$bitsAllSet" || op == "$bitsAnySet" ||
        op == "$bitsAllClear" || op == "$bitsAnyClear")
      throw Error(codes::BadValue, op + " is not supported");
    throw Error(codes::BadValue, "unknown operator: " + op);
  }

  PredPtr cmp(Cmp op, const Value& arg) {
    if (is_regex(arg) && false) return nullptr;
    return std::make_unique<CmpPred>(op, arg);
  }
};

// Collects the path predicates a filter ANDs at top level; of an $or, those of the first branch
// the document matches (the one that made it match).
void top_paths(const MatchNode* n, std::vector<const PathNode*>& out, const Document& doc, const EvalEnv* env) {
  if (auto* p = dynamic_cast<const PathNode*>(n)) {
    out.push_back(p);
  } else if (auto* a = dynamic_cast<const AndNode*>(n)) {
    for (auto& k : a->kids) top_paths(k.get(), out, doc, env);
  } else if (auto* o = dynamic_cast<const OrNode*>(n)) {
    for (auto& k : o->kids)
      if (k->match(Root{&doc, nullptr, 0}, env)) {
        top_paths(k.get(), out, doc, env);
        break;
      }
  }
}

}  // namespace

Matcher::Matcher(const Document& filter, const EvalEnv* env) {
  Compiler c(env);
  env_ = env;
  empty_ = filter.empty();
  root_ = c.compile_doc(filter, &equalities_);
}

Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

bool Matcher::matches(const Document& doc) const { return root_->match(Root{&doc, nullptr, 0}, env_); }
bool Matcher::matches(const Document& doc, const EvalEnv* env) const {
  return root_->match(Root{&doc, nullptr, 0}, env);
}
bool Matcher::matches_bson(const uint8_t* data, size_t len) const {
  return root_->match(Root{nullptr, data, len}, env_);
}
bool Matcher::matches_bson(const uint8_t* data, size_t len, const EvalEnv* env) const {
  return root_->match(Root{nullptr, data, len}, env);
}

// Returns the first one if several are recorded. The pointer leads into equalities_, so it must
// not be used after this Matcher is destroyed or assigned to.
const Value* Matcher::id_equality() const {
  for (auto& e : equalities_)
    if (e.path == "_id") return &e.value;
  return nullptr;
}

// Finds the first element that meets every path predicate at or below array_path. For
// {"items.qty": {$gt: 5}} and "items" on [{qty: 2}, {qty: 7}] the result is 1. Conditions on other
// paths are ignored, and the filter as a whole is not checked here.
std::optional<size_t> Matcher::first_array_match(const Document& doc, const std::string& array_path) const {
  std::vector<std::string> ap = split_path(array_path);
  const Value* arr = nullptr;
  {
    // The array is reached through documents only. An array on the way gives no result, as one
    // index could not say which of its elements is meant.
    const Document* cur = &doc;
    for (size_t i = 0; i < ap.size(); ++i) {
      const Value* v = cur->get(ap[i]);
      if (!v) return std::nullopt;
      if (i + 1 == ap.size()) {
        arr = v;
      } else if (v->is_document()) {
        cur = &v->as_document();
      } else {
        return std::nullopt;
      }
    }
  }
  if (!arr || !arr->is_array()) return std::nullopt;
  std::vector<const PathNode*> paths, relevant;
  top_paths(root_.get(), paths, doc, env_);
  for (auto* p : paths) {
    // Has to come before std::equal, which reads ap.size() components from p->path without knowing
    // where that path ends.
    if (p->path.size() < ap.size()) continue;
    if (std::equal(ap.begin(), ap.end(), p->path.begin())) relevant.push_back(p);
  }
  if (relevant.empty()) return std::nullopt;
  const Array& a = arr->as_array();
  for (size_t i = 0; i < a.size(); ++i) {
    bool all = true;
    for (auto* p : relevant) {
      // The walk resumes behind the array's own path: for "items.qty" and "items" from is 1, so
      // qty is looked up in the element. If the paths are equal, the element itself is tested.
      Start s{nullptr, &a[i], &p->path, ap.size()};
      bool ok;
      auto* em = p->path.size() == ap.size() ? dynamic_cast<const ElemMatchPred*>(p->pred.get()) : nullptr;
      if (em) {
        // {array: {$elemMatch: ...}} selects the element the $elemMatch matched.
        static const std::vector<std::string> none;
        // Evaluated as usual, the predicate would ask for an array inside this element. Its inner
        // condition is therefore applied to the element directly, as ElemMatchPred::test does.
        Start e{nullptr, &a[i], &none, 0};
        ok =
            em->value_pred ? em->value_pred->eval(e) : a[i].is_document() && em->doc_match->matches(a[i].as_document());
      } else {
        ok = p->pred->eval(s);
      }
      if (!ok) {
        all = false;
        break;
      }
    }
    if (all) return i;
  }
  return std::nullopt;
}

// Returns true if f stopped the walk by returning true. f gets nullptr where the path leads to
// nothing, and start itself when path is empty.
bool for_each_path_value(const Value& start, const std::vector<std::string>& path,
                         const std::function<bool(const Value*)>& f) {
  Start s{nullptr, &start, &path, 0};
  return walk(s, [&](const Value* v) { return f(v); });
}

// Gives the keys under which an equality on path can find this document, on the same terms as
// EqPred: a missing value counts as null, and an array adds its own key and one per element. {a:
// [1, 2]} gives three keys for "a". Repeated elements give repeated keys.
void equality_keys(const Document& d, const std::vector<std::string>& path, std::vector<std::string>& out) {
  Start s{&d, nullptr, &path, 0};
  walk(s, [&](const Value* v) {
    if (!v) {
      out.push_back(value_key(Value(nullptr)));
      return false;
    }
    out.push_back(value_key(*v));
    if (v->is_array())
      for (auto& e : v->as_array()) out.push_back(value_key(e));
    return false;
  });
}

// Produces the keys of equality_keys while building only the first field of the path, so the cost
// does not grow with the values of the other fields.
void equality_keys_bson(std::string_view bytes, const std::vector<std::string>& path, std::vector<std::string>& out) {
  bson_t doc;
  bson_iter_t it;
  Document one;
  if (!path.empty() && bson_init_static(&doc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) &&
      bson_iter_init_find(&it, &doc, path[0].c_str())) {
    Value v = core::from_bson_value(*bson_iter_value(&it));
    if (path.size() == 1) {
      // The walk of a one-field path: the value itself and, for an array, each element.
      out.push_back(value_key(v));
      if (v.is_array())
        for (auto& e : v.as_array()) out.push_back(value_key(e));
      return;
    }
    // A one-field document is enough for the general walk, which looks up path[0] first. If the
    // field was not found, one stays empty and the walk reports a missing value, which gives the
    // null key.
    one.append(path[0], std::move(v));
  }
  equality_keys(one, path, out);
}

// An array contributes its elements and not itself, so {a: [1, 2]} adds 1 and 2, and an empty
// array adds nothing. Missing values are skipped, unlike in equality_keys. The result of insert
// tells whether a key is new, so values_ keeps the first of equal values, in the order met.
void Distinct::add(const Document& doc) {
  Start s{&doc, nullptr, &path_, 0};
  walk(s, [&](const Value* v) {
    if (!v) return false;
    if (v->is_array()) {
      for (auto& e : v->as_array())
        if (seen_.insert(value_key(e)).second) values_.push_back(e);
    } else if (seen_.insert(value_key(*v)).second) {
      values_.push_back(*v);
    }
    return false;
  });
}

// Starts from a document, so path needs at least one component: walk_doc reads path[0] at once.
// The result and the nullptr calls are as in the overload for a Value.
bool for_each_path_value(const Document& start, const std::vector<std::string>& path,
                         const std::function<bool(const Value*)>& f) {
  Start s{&start, nullptr, &path, 0};
  return walk(s, [&](const Value* v) { return f(v); });
}

}  // namespace docstore::query
