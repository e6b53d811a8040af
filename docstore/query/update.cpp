/*
 * Parses an update and applies it to a document, in one of three forms: modifiers such as {"$set":
 * ..}, a whole replacement, or a pipeline. Modifiers are parsed in the order written, refused if
 * their paths overlap and then sorted by target path, after which array filters are matched with
 * the identifiers in those paths. Applying walks a modifier's path through documents and arrays to
 * a Slot, where leaf does the operator's work; Ctx carries the inputs of one call and the changed
 * flag through that walk. Upserts seed a new document from the filter's equalities and send it
 * through the same apply with inserting set. In all three forms the _id of an existing document
 * must come out equal.
 */
#include "docstore/query/update.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "docstore/query/compare.h"
#include "docstore/query/error.h"
#include "docstore/query/pipeline.h"
#include "docstore/query/sort.h"

namespace docstore::query {

using core::Array;
using core::Document;
using core::Value;

namespace {

enum class Op {
  Set,
  SetOnInsert,
  Unset,
  Inc,
  Mul,
  Min,
  Max,
  Rename,
  CurrentDate,
  Push,
  AddToSet,
  Pop,
  Pull,
  PullAll,
  Bit
};

// Tells whether an operator may build missing parents on its path. For the four that only remove
// things a missing or blocked path mostly means there is nothing to do, so the walk returns
// quietly where the others create a document or throw.
bool creates(Op op) {
  switch (op) {
    case Op::Unset:
    case Op::Pop:
    case Op::Pull:
    case Op::PullAll:
      return false;
    default:
      return true;
  }
}

// One operand of one operator: {"$inc": {"a.b": 1}} becomes op Inc, dotted "a.b", path {"a", "b"}
// and arg 1. The fields further down are filled by parse_mods and parse_mod_arg for the operators
// that need them.
struct Mod {
  Op op;
  std::string name;  // "$set", ...
  std::string dotted;
  std::vector<std::string> path;
  Value arg;
  // $rename: destination
  std::string to_dotted;
  std::vector<std::string> to_path;
  // $push / $addToSet
  Array each;
  // Flags of their own, because 0 is a meaningful value for both: $slice 0 empties the array and
  // $position 0 inserts at the front.
  bool has_position = false, has_slice = false, has_sort = false;
  int64_t position = 0, slice = 0;
  Value sort_spec;
  // $pull with a query condition
  std::shared_ptr<Matcher> pull_matcher;  // matched against {"": elem} (value form) or elem (doc form)
  bool pull_doc_form = false;
};

// Accepts one to nine decimal digits, so the value is at most 999999999 and stoul cannot overflow.
// A sign, an empty string or a longer number is not an index, and idx is then left unset.
bool parse_index(const std::string& s, size_t& idx) {
  if (s.empty() || s.size() > 9) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  idx = std::stoul(s);
  return true;
}

// An index far past an array's end would pad it with nulls up to there: past this many, the
// update is refused (as MongoDB does), before a client's one number can fill memory.
constexpr size_t kMaxBackfill = 1500000;

// Fills with nulls until idx is the next free position: a size of 2 and idx 4 add two nulls. The
// idx > a.size() test comes first because the unsigned subtraction would wrap for an index inside
// the array.
void pad_to(Array& a, size_t idx) {
  if (idx > a.size() && idx - a.size() > kMaxBackfill)
    throw Error(codes::CannotBackfillArray, "can't backfill more than " + std::to_string(kMaxBackfill) + " elements");
  while (a.size() < idx) a.push_back(Value(nullptr));
}

// True for "$[]" as well as "$[id]"; callers that need an identifier tell the two apart.
bool is_array_filter_comp(const std::string& c) { return c.size() >= 3 && c.rfind("$[", 0) == 0 && c.back() == ']'; }

// Splits a dotted path and refuses empty names and unknown $ names. The positional "$", "$[]" and
// "$[id]" are accepted anywhere but first, since they pick elements of an array that an earlier
// name must lead to.
std::vector<std::string> parse_update_path(const std::string& dotted, const std::string& op) {
  if (dotted.empty()) throw Error(56, "An empty update path is not valid.");
  auto parts = split_path(dotted);
  for (size_t i = 0; i < parts.size(); ++i) {
    auto& p = parts[i];
    if (p.empty())
      throw Error(56, "The update path '" + dotted + "' contains an empty field name, which is not allowed.");
    if (p[0] == '$' && p != "$" && !is_array_filter_comp(p))
      throw Error(codes::DollarPrefixedFieldName,
                  "The dollar ($) prefixed field '" + p + "' in '" + dotted +
                      "' is not allowed in the context of an update's replacement document. Consider using an "
                      "aggregation pipeline with $replaceWith.");
    if (i == 0 && (p == "$" || is_array_filter_comp(p)))
      throw Error(codes::BadValue,
                  "Cannot have array filter identifier (i.e. '$[<id>]') element in the first position in path '" +
                      dotted + "'");
  }
  return parts;
}

// Compares whole names, so {"a"} is a prefix of {"a", "b"} but not of {"ab"}. A path also counts
// as a prefix of itself, which is how two modifiers on the same field are found to conflict.
bool path_prefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() > b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

// Cuts the document's text for error messages, so a large document does not end up whole in an
// exception.
std::string doc_text(const Document& d) {
  std::string s = core::to_relaxed_json(d);
  if (s.size() > 200) s = clip_utf8(s, 200) + "...";
  return s;
}

// One place a leaf operator works on: a document field or an array element.
struct Slot {
  // Either doc and key are set, or arr and idx; a non-null doc decides which pair the methods use.
  // All of them point into the document and path being walked, so a Slot is good only during the
  // visit that made it.
  Document* doc = nullptr;
  const std::string* key = nullptr;
  Value* arr = nullptr;
  size_t idx = 0;

  Value* get() const {
    if (doc) return doc->get(*key);
    auto& a = arr->as_array();
    return idx < a.size() ? &a[idx] : nullptr;
  }
  void set(Value v) const {
    if (doc) {
      doc->set(*key, std::move(v));
      return;
    }
    auto& a = arr->as_array();
    // After padding, idx is at most the size: equal means one element has to be appended before
    // the assignment, less means an existing element is replaced.
    pad_to(a, idx);
    if (idx == a.size()) a.push_back(Value(nullptr));
    a[idx] = std::move(v);
  }
  void erase() const {
    if (doc) {
      doc->erase(*key);
      return;
    }
    auto& a = arr->as_array();
    // An array element is set to null rather than removed, so later elements keep their positions:
    // unsetting a.1 in [1, 2, 3] leaves [1, null, 3].
    if (idx < a.size()) a[idx] = Value(nullptr);
  }
  std::string name() const { return doc ? *key : std::to_string(idx); }
};

}  // namespace

namespace detail {

// The form says which members are in use: mods, filters and src for operators, replacement or
// pipeline for the other two. env is a borrowed pointer that apply reads again, so it has to
// outlive the Update.
struct UpdateImpl {
  enum Form { Ops, Replace, Pipe } form = Ops;
  std::vector<Mod> mods;
  Document replacement;
  std::optional<Pipeline> pipeline;
  std::vector<std::pair<std::string, std::shared_ptr<Matcher>>> filters;
  const EvalEnv* env = nullptr;
  std::vector<uint32_t> src;  // Ops: for each operand in the update document's order, its index in mods
};

}  // namespace detail

namespace {

// State of one apply call, handed by reference down the walk. original is the document itself
// unless a path contains "$", in which case it is a copy taken before the first write.
struct Ctx {
  const detail::UpdateImpl& u;
  bool inserting;
  const Matcher* query;
  const Document* original;  // for the positional operator
  bool changed = false;
};

Value arith(const Mod& m, const Value* cur, const Document& whole) {
  const Value& a = m.arg;
  // On a missing field $inc yields its operand, and $mul yields zero in the operand's numeric
  // type, so multiplying an absent field by an int64 creates an int64 0.
  if (!cur) {
    if (m.op == Op::Inc) return a;
    if (a.is_int32()) return Value(int32_t{0});
    if (a.is_int64()) return Value(int64_t{0});
    return Value(0.0);
  }
  if (!cur->is_number())
    throw Error(codes::TypeMismatch, "Cannot apply " + m.name + " to a value of non-numeric type. " +
                                         std::string("{_id: ...} has the field '") + m.path.back() +
                                         "' of non-numeric type " + cur->type_name());
  // One double operand makes the whole result a double; the integer path below, with its overflow
  // check, is for two integers.
  if (cur->is_double() || a.is_double()) {
    double x = cur->number(), y = a.number();
    return Value(m.op == Op::Inc ? x + y : x * y);
  }
  int64_t x = as_int(*cur), y = as_int(a), r;
  bool over = m.op == Op::Inc ? __builtin_add_overflow(x, y, &r) : __builtin_mul_overflow(x, y, &r);
  if (over)
    throw Error(codes::BadValue,
                "Failed to apply " + m.name + " operations to current value for document " + doc_text(whole));
  // Two int32 operands stay int32 while the result fits and widen otherwise: 2147483647 plus 1
  // gives the int64 2147483648. With an int64 on either side the result stays int64 even when
  // small. Overflow of 64 bits has already thrown above.
  if (cur->is_int32() && a.is_int32() && r >= std::numeric_limits<int32_t>::min() &&
      r <= std::numeric_limits<int32_t>::max())
    return Value(static_cast<int32_t>(r));
  return Value(r);
}

// Writes and flags a change only when the value differs, so a $set to the present value or an $inc
// by 0 leaves changed alone.
void set_if_different(const Slot& s, Value v, Ctx& c) {
  Value* cur = s.get();
  if (cur && *cur == v) return;
  s.set(std::move(v));
  c.changed = true;
}

void push_values(const Slot& s, const Mod& m, Ctx& c) {
  Value* cur = s.get();
  if (cur && !cur->is_array())
    throw Error(codes::BadValue, "The field '" + s.name() + "' must be an array but is of type " + cur->type_name() +
                                     " in document " + doc_text(*c.original));
  // The new array is built on a copy, so that set_if_different can compare it with the stored one.
  // Pushing 3 onto [1, 2] with $slice 2 comes back to [1, 2] and counts as no change.
  Array a = cur ? cur->as_array() : Array{};
  if (m.op == Op::AddToSet) {
    // The search runs over the growing array, so a value repeated in $each is added once: [1] with
    // [2, 2] becomes [1, 2]. Duplicates that were in the array before are kept.
    for (auto& v : m.each) {
      bool found = false;
      for (auto& e : a)
        if (values_equal(e, v)) found = true;
      if (!found) a.push_back(v);
    }
  } else {
    int64_t sz = static_cast<int64_t>(a.size());
    int64_t pos = sz;
    // A negative position counts from the end, and both directions are clamped to the array: with
    // 3 elements, -1 inserts at 2, -5 at 0 and 10 at 3. The clamp keeps the iterator passed to
    // insert in range.
    if (m.has_position) pos = m.position < 0 ? std::max<int64_t>(sz + m.position, 0) : std::min(m.position, sz);
    a.insert(a.begin() + pos, m.each.begin(), m.each.end());
    // The steps run as insert, sort, slice whatever order the clauses were written in, so the
    // slice keeps the first or last elements of the sorted result, new values included.
    if (m.has_sort) {
      if (m.sort_spec.is_number()) {
        int dir = m.sort_spec.number() < 0 ? -1 : 1;
        std::stable_sort(a.begin(), a.end(),
                         [dir](const Value& x, const Value& y) { return dir * compare_values(x, y) < 0; });
      } else {
        SortSpec desc(m.sort_spec.as_document());
        std::vector<std::vector<Value>> keys;
        // The sort keys are taken out once per element and the sort moves indexes, not values.
        // Elements that are not documents get null for every key, and equal keys keep their array
        // order because the sort is stable.
        std::vector<size_t> idx(a.size());
        for (size_t i = 0; i < a.size(); ++i) {
          idx[i] = i;
          std::vector<Value> k;
          for (size_t j = 0; j < desc.keys().size(); ++j)
            k.push_back(a[i].is_document() ? desc.key_of(a[i].as_document(), j) : Value(nullptr));
          keys.push_back(std::move(k));
        }
        std::stable_sort(idx.begin(), idx.end(), [&](size_t x, size_t y) {
          for (size_t j = 0; j < desc.keys().size(); ++j) {
            int cmp = compare_values(keys[x][j], keys[y][j]);
            if (cmp) return desc.keys()[j].direction * cmp < 0;
          }
          return false;
        });
        Array sorted;
        for (size_t i : idx) sorted.push_back(std::move(a[i]));
        a = std::move(sorted);
      }
    }
    if (m.has_slice) {
      int64_t n = static_cast<int64_t>(a.size());
      // A slice of zero or more keeps that many from the front, a negative one that many from the
      // back: [1, 2, 3, 4] with -2 erases the first 4 - 2 = 2 and leaves [3, 4]. A slice as long
      // as the array or longer changes nothing.
      if (m.slice >= 0) {
        if (m.slice < n) a.resize(static_cast<size_t>(m.slice));
      } else if (-m.slice < n) {
        a.erase(a.begin(), a.begin() + (n + m.slice));
      }
    }
  }
  set_if_different(s, Value(std::move(a)), c);
}

// Decides whether $pull removes an element. A Matcher tests documents, so for conditions such as
// {"$gte": 5} the element is wrapped under the empty name that parse_mod_arg used for the
// condition. In document form the condition applies to the element's own fields, and elements that
// are not documents stay. Without a matcher plain equality decides.
bool pull_matches(const Mod& m, const Value& e) {
  if (m.pull_matcher) {
    if (m.pull_doc_form) return e.is_document() && m.pull_matcher->matches(e.as_document());
    Document wrap;
    wrap.append("", e);
    return m.pull_matcher->matches(wrap);
  }
  return values_equal(e, m.arg);
}

// Carries out one operator at the place the walk reached. cur is null when the field or element
// does not exist. Arguments are used without checks of their shape because parse_mod_arg has
// validated them.
void leaf(const Slot& s, const Mod& m, Ctx& c) {
  Value* cur = s.get();
  switch (m.op) {
    case Op::Set:
    case Op::SetOnInsert:
      set_if_different(s, m.arg, c);
      return;
    case Op::Unset:
      if (cur) {
        s.erase();
        c.changed = true;
      }
      return;
    case Op::Inc:
    case Op::Mul:
      set_if_different(s, arith(m, cur, *c.original), c);
      return;
    case Op::Min:
    case Op::Max:
      // A missing field takes the argument, and an equal value is left in place because the
      // comparison is strict.
      if (!cur || (m.op == Op::Min ? compare_values(m.arg, *cur) < 0 : compare_values(m.arg, *cur) > 0))
        set_if_different(s, m.arg, c);
      return;
    case Op::CurrentDate: {
      // Without an environment the time is 0, the epoch.
      int64_t now = c.u.env ? c.u.env->now.ms : 0;
      if (m.arg.is_document() && m.arg.as_document().get("$type") &&
          m.arg.as_document().at("$type") == Value("timestamp")) {
        // The eight raw bytes hold the increment and then the seconds, both lowest byte first as
        // BSON stores a timestamp. A time of 5000 ms gives 1, 0, 0, 0, 5, 0, 0, 0.
        std::string raw(8, '\0');
        uint32_t secs = static_cast<uint32_t>(now / 1000), inc = 1;
        for (int i = 0; i < 4; ++i) raw[i] = static_cast<char>((inc >> (8 * i)) & 0xff);
        for (int i = 0; i < 4; ++i) raw[4 + i] = static_cast<char>((secs >> (8 * i)) & 0xff);
        set_if_different(s, Value(core::Opaque(BSON_TYPE_TIMESTAMP, raw)), c);
      } else {
        set_if_different(s, Value(core::DateTime{now}), c);
      }
      return;
    }
    case Op::Push:
    case Op::AddToSet:
      push_values(s, m, c);
      return;
    case Op::Pop: {
      if (!cur) return;
      if (!cur->is_array())
        throw Error(codes::TypeMismatch,
                    "Path '" + m.dotted + "' contains an element of non-array type '" + cur->type_name() + "'");
      auto& a = cur->as_array();
      if (a.empty()) return;
      // The argument is 1 or -1 by now, so the sign alone picks the end: positive drops the last
      // element, negative the first.
      if (m.arg.number() > 0) a.pop_back();
      else a.erase(a.begin());
      c.changed = true;
      return;
    }
    case Op::Pull:
    case Op::PullAll: {
      if (!cur) return;
      if (!cur->is_array()) throw Error(codes::BadValue, "Cannot apply " + m.name + " to a non-array value");
      auto& a = cur->as_array();
      size_t before = a.size();
      if (m.op == Op::Pull) {
        a.erase(std::remove_if(a.begin(), a.end(), [&](const Value& e) { return pull_matches(m, e); }), a.end());
      } else {
        a.erase(std::remove_if(a.begin(), a.end(),
                               [&](const Value& e) {
                                 for (auto& x : m.arg.as_array())
                                   if (values_equal(e, x)) return true;
                                 return false;
                               }),
                a.end());
      }
      if (a.size() != before) c.changed = true;
      return;
    }
    case Op::Bit: {
      // A missing field counts as int32 0, so "and" creates 0 while "or" and "xor" create their
      // operand. The operations run in the order written: 5 with and 6, then or 1, goes 5, 4, 5.
      // One int64 among the field and operands makes the result int64; otherwise all values were
      // sign-extended from 32 bits and the cast back loses nothing.
      Value base = cur ? *cur : Value(int32_t{0});
      if (!base.is_integer())
        throw Error(codes::BadValue,
                    "Cannot apply $bit to a value of non-integral type." + std::string(" has the field ") + m.dotted);
      bool wide = base.is_int64();
      int64_t x = as_int(base);
      for (auto& [k, v] : m.arg.as_document()) {
        if (v.is_int64()) wide = true;
        if (k == "and") x &= as_int(v);
        else if (k == "or") x |= as_int(v);
        else x ^= as_int(v);
      }
      set_if_different(s, wide ? Value(x) : Value(static_cast<int32_t>(x)), c);
      return;
    }
    // Not reached through apply_mod, which carries out a rename as an Unset and a Set.
    case Op::Rename:
      return;
  }
}

void walk(Value& container, const Mod& m, const std::vector<std::string>& path, size_t i, Ctx& c);

// Resolves path[i] as a field of d and goes on with the next name. walk does the same for a
// container that may be an array, and the two call each other until the last name reaches leaf.
void walk_doc(Document& d, const Mod& m, const std::vector<std::string>& path, size_t i, Ctx& c) {
  const std::string& comp = path[i];
  if (i + 1 == path.size()) {
    Slot s;
    s.doc = &d;
    s.key = &comp;
    leaf(s, m, c);
    return;
  }
  Value* child = d.get(comp);
  if (!child) {
    if (!creates(m.op)) return;
    // An array update needs elements that exist, so a missing parent is an error here instead of
    // being created.
    if (path[i + 1] == "$" || is_array_filter_comp(path[i + 1]))
      throw Error(codes::BadValue,
                  "The path '" + m.dotted + "' must exist in the document in order to apply array updates.");
    // A created parent is a document even when the next name is a number: setting a.0 on an empty
    // document gives {"a": {"0": v}}, not an array.
    d.set(comp, Value(Document{}));
    child = d.get(comp);
    c.changed = true;
  }
  if (child->is_document() || child->is_array()) {
    walk(*child, m, path, i + 1, c);
    return;
  }
  // A scalar blocks the path. Positional and filtered names throw for any operator, while a plain
  // name throws only for operators that create and is a no-op for the removing ones.
  if (path[i + 1] == "$" || is_array_filter_comp(path[i + 1]))
    throw Error(codes::BadValue, "Cannot apply array updates to non-array element " + comp + ": " + child->type_name());
  if (!creates(m.op)) return;
  throw Error(codes::PathNotViable, "Cannot create field '" + path[i + 1] + "' in element {" + comp + ": " +
                                        core::to_relaxed_json(Document{{comp, *child}}).substr(1));
}

// Wraps the element under the identifier, so a filter written as {"e.k": 1} reads field k of the
// element bound to e.
bool filter_matches(const Ctx& c, const std::string& id, const Value& e) {
  for (auto& [name, matcher] : c.u.filters) {
    if (name != id) continue;
    Document wrap;
    wrap.append(id, e);
    return matcher->matches(wrap);
  }
  throw Error(codes::BadValue, "No array filter found for identifier '" + id + "'");
}

void walk(Value& container, const Mod& m, const std::vector<std::string>& path, size_t i, Ctx& c) {
  if (container.is_document()) {
    walk_doc(container.as_document(), m, path, i, c);
    return;
  }
  Array& a = container.as_array();
  const std::string& comp = path[i];
  // Applies the rest of the path to element k. As the last name it hands a Slot to leaf, which
  // copes with an index past the end; otherwise the element must be, or be able to become, a
  // container.
  auto at_index = [&](size_t k) {
    if (i + 1 == path.size()) {
      Slot s;
      s.arr = &container;
      s.idx = k;
      leaf(s, m, c);
      return;
    }
    // Past the end, a creating operator pads with nulls and appends a document to descend into:
    // a.3.b on [1] gives [1, null, null, {"b": v}].
    if (k >= a.size()) {
      if (!creates(m.op)) return;
      pad_to(a, k);
      a.push_back(Value(Document{}));
      c.changed = true;
    }
    Value& e = a[k];
    if (e.is_document() || e.is_array()) {
      walk(e, m, path, i + 1, c);
      return;
    }
    if (!creates(m.op)) return;
    // A null in last place is turned into a document; a null elsewhere is refused like any other
    // scalar.
    if (e.is_null() && k + 1 == a.size()) {
      e = Value(Document{});
      walk(e, m, path, i + 1, c);
      return;
    }
    throw Error(codes::PathNotViable, "Cannot create field '" + path[i + 1] + "' in element {" + std::to_string(k) +
                                          ": " + std::string(e.type_name()) + "}");
  };
  if (comp == "$") {
    std::string prefix;
    // Joins the names before the "$": for a.b.$.c, i is 2 and the prefix is "a.b". The index comes
    // from the original document, so writes by earlier modifiers of this update cannot shift which
    // element matched.
    for (size_t k = 0; k < i; ++k) prefix += (k ? "." : "") + path[k];
    std::optional<size_t> idx = c.query ? c.query->first_array_match(*c.original, prefix) : std::nullopt;
    if (!idx) throw Error(codes::BadValue, "The positional operator did not find the match needed from the query.");
    at_index(*idx);
    return;
  }
  if (comp == "$[]" || is_array_filter_comp(comp)) {
    // Cuts the name out of the brackets: "$[elem]" has 7 characters, so 4 are taken from position
    // 2. An empty id stands for all elements.
    std::string id = comp == "$[]" ? "" : comp.substr(2, comp.size() - 3);
    size_t n = a.size();
    for (size_t k = 0; k < n; ++k) {
      if (!id.empty() && !filter_matches(c, id, a[k])) continue;
      // Stricter than at_index: a null in last place is refused here too, rather than becoming a
      // document. Removing operators skip such elements and go on.
      if (i + 1 < path.size() && !a[k].is_document() && !a[k].is_array()) {
        if (creates(m.op))
          throw Error(codes::PathNotViable, "Cannot create field '" + path[i + 1] + "' in element {" +
                                                std::to_string(k) + ": " + a[k].type_name() + "}");
        continue;
      }
      at_index(k);
    }
    return;
  }
  size_t k;
  // A name that is no index cannot address an array element: nothing to remove for some operators,
  // an error for the creating ones.
  if (parse_index(comp, k)) {
    at_index(k);
    return;
  }
  if (!creates(m.op)) return;
  throw Error(codes::PathNotViable,
              "Cannot create field '" + comp + "' in element {" + (i ? path[i - 1] : std::string()) + ": [...]}");
}

// Applies one modifier from the root of the document. $setOnInsert does nothing unless this is an
// insert, and $rename is handled apart because it touches two paths.
void apply_mod(Document& doc, const Mod& m, Ctx& c) {
  if (m.op == Op::SetOnInsert && !c.inserting) return;
  if (m.op == Op::Rename) {
    // Read the source without creating anything; arrays on the way are refused.
    Document* cur = &doc;
    Value* src = nullptr;
    for (size_t i = 0; i < m.path.size(); ++i) {
      Value* v = cur->get(m.path[i]);
      // A missing source ends the rename before the destination is touched, so an existing
      // destination field survives.
      if (!v) return;
      if (i + 1 == m.path.size()) {
        src = v;
        break;
      }
      if (v->is_array())
        throw Error(codes::BadValue, "The source field cannot be an array element, '" + m.dotted + "' in doc with " +
                                         m.path[i] + " being an array");
      if (!v->is_document()) return;
      cur = &v->as_document();
    }
    // The value is moved out before the erase, which would destroy what src points to. cur is then
    // the source's direct parent, so only the last name is erased. Renaming a to b in {"a": 1,
    // "b": 2, "c": 3} ends as {"c": 3, "b": 1}.
    Value moved = std::move(*src);
    cur->erase(m.path.back());
    c.changed = true;
    // The destination is removed first, so the moved field goes to the end.
    Mod unset;
    unset.op = Op::Unset;
    unset.name = "$rename";
    unset.dotted = m.to_dotted;
    unset.path = m.to_path;
    walk_doc(doc, unset, unset.path, 0, c);
    Mod set;
    set.op = Op::Set;
    set.name = "$rename";
    set.dotted = m.to_dotted;
    set.path = m.to_path;
    set.arg = std::move(moved);
    walk_doc(doc, set, set.path, 0, c);
    return;
  }
  walk_doc(doc, m, m.path, 0, c);
}

Op op_of(const std::string& name) {
  static const std::pair<const char*, Op> ops[] = {{"$set", Op::Set},
                                                   {"$setOnInsert", Op::SetOnInsert},
                                                   {"$unset", Op::Unset},
                                                   {"$inc", Op::Inc},
                                                   {"$mul", Op::Mul},
                                                   {"$min", Op::Min},
                                                   {"$max", Op::Max},
                                                   {"$rename", Op::Rename},
                                                   {"$currentDate", Op::CurrentDate},
                                                   {"$push", Op::Push},
                                                   {"$addToSet", Op::AddToSet},
                                                   {"$pop", Op::Pop},
                                                   {"$pull", Op::Pull},
                                                   {"$pullAll", Op::PullAll},
                                                   {"$bit", Op::Bit}};
  for (auto& [n, o] : ops)
    if (name == n) return o;
  throw Error(codes::FailedToParse,
              "Unknown modifier: " + name +
                  ". Expected a valid update modifier or pipeline-style update specified as an array");
}

// Looks at the first key alone, so {"$gte": 3} is an operator document and {"k": {"$gte": 3}} is
// not.
bool operator_doc(const Value& v) {
  return v.is_document() && !v.as_document().empty() && v.as_document().begin()->first[0] == '$';
}

// Checks an argument against its operator and fills the derived fields, so a bad update fails
// before any document is touched. Both the constructor and rebind go through it.
void parse_mod_arg(Mod& m) {
  const Value& a = m.arg;
  switch (m.op) {
    case Op::Inc:
    case Op::Mul:
      if (!a.is_number())
        throw Error(codes::TypeMismatch, "Cannot " + std::string(m.op == Op::Inc ? "increment" : "multiply") +
                                             " with non-numeric argument: {" + m.dotted + ": " + a.type_name() + "}");
      break;
    case Op::Pop:
      if (!a.is_number() || (a.number() != 1 && a.number() != -1))
        throw Error(codes::FailedToParse, "$pop expects 1 or -1, found: " + std::string(a.type_name()));
      break;
    case Op::PullAll:
      if (!a.is_array())
        throw Error(codes::BadValue,
                    "$pullAll requires an array argument but was given a " + std::string(a.type_name()));
      break;
    case Op::CurrentDate:
      // Either boolean is accepted, and false sets the date just as true does, since leaf looks
      // only for the "timestamp" type.
      if (a.is_bool()) break;
      if (a.is_document() && a.as_document().size() == 1 && a.as_document().get("$type") &&
          (a.as_document().at("$type") == Value("date") || a.as_document().at("$type") == Value("timestamp")))
        break;
      throw Error(codes::BadValue, "The '$type' string field is required to be 'date' or 'timestamp'");
    case Op::Bit:
      if (!a.is_document() || a.as_document().empty())
        throw Error(codes::BadValue, "The $bit modifier is not compatible with a non-object argument");
      for (auto& [k, v] : a.as_document()) {
        if (k != "and" && k != "or" && k != "xor")
          throw Error(codes::BadValue, "The $bit modifier only supports 'and', 'or', and 'xor', not '" + k + "'");
        if (!v.is_integer()) throw Error(codes::BadValue, "The $bit modifier field must be an Integer(32/64 bit)");
      }
      break;
    case Op::Push:
    case Op::AddToSet:
      // $each anywhere in the document turns on the clause form, in which any unknown clause is
      // refused.
      if (a.is_document() && a.as_document().get("$each")) {
        const Value& each = a.as_document().at("$each");
        if (!each.is_array())
          throw Error(codes::BadValue, "The argument to $each in " + m.name +
                                           " must be an array but it was of type: " + each.type_name());
        m.each = each.as_array();
        for (auto& [k, v] : a.as_document()) {
          if (k == "$each") continue;
          if (m.op == Op::AddToSet)
            throw Error(codes::BadValue, "Found unexpected fields after $each in $addToSet: " + k);
          if (k == "$slice") {
            if (!v.is_number()) throw Error(codes::BadValue, "The value for $slice must be an integer value");
            m.has_slice = true;
            m.slice = as_int(v);
          } else if (k == "$position") {
            if (!v.is_number()) throw Error(codes::BadValue, "The value for $position must be an integer value");
            m.has_position = true;
            m.position = as_int(v);
          } else if (k == "$sort") {
            if (v.is_number()) {
              if (v.number() != 1 && v.number() != -1)
                throw Error(codes::BadValue, "The $sort element value must be either 1 or -1");
            } else if (v.is_document() && !v.as_document().empty()) {
              // Built and dropped at once, so that an error SortSpec raises for this specification
              // comes at parse time and not when push_values builds it again.
              SortSpec check(v.as_document());
            } else {
              throw Error(
                  codes::BadValue,
                  "The $sort is invalid: use 1/-1 to sort the whole element, or {field:1/-1} to sort embedded fields");
            }
            m.has_sort = true;
            m.sort_spec = v;
          } else {
            throw Error(codes::BadValue, "Unrecognized clause in $push: " + k);
          }
        }
      } else {
        // Without $each the whole argument is one value: pushing [1, 2] adds a single nested
        // array, not two numbers.
        m.each = Array{a};
      }
      break;
    case Op::Pull:
      if (a.is_document() || is_regex(a)) {
        // An operator document or regex tests the element itself, so it is stored under the empty
        // name; any other document lists conditions on the element's fields. Scalars and arrays
        // get no matcher and are compared for equality.
        if (is_regex(a) || operator_doc(a)) {
          m.pull_matcher = std::make_shared<Matcher>(Document{{"", a}});
        } else {
          m.pull_doc_form = true;
          m.pull_matcher = std::make_shared<Matcher>(a.as_document());
        }
      }
      break;
    default:
      break;
  }
}

// A lowercase letter followed by letters and digits. The cast matters because isalnum is undefined
// for negative char values.
bool is_valid_identifier(const std::string& id) {
  if (id.empty() || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char ch : id)
    if (!std::isalnum(static_cast<unsigned char>(ch))) return false;
  return true;
}

// The modifiers of an operator update, parsed in the order written.
void parse_mods(detail::UpdateImpl& u, const Document& d) {
  // Counted first for the reserve below. Arguments that are not documents add nothing to the
  // count, as the second loop throws on them before adding a modifier.
  size_t n_mods = 0;
  for (auto& [name, args] : d)
    if (args.is_document()) n_mods += args.as_document().size();
  u.mods.reserve(n_mods);
  for (auto& [name, args] : d) {
    Op op = op_of(name);
    if (!args.is_document())
      throw Error(codes::FailedToParse,
                  "Modifiers operate on fields but we found type " + std::string(args.type_name()) +
                      " instead. For example: {$mod: {<field>: ...}} not {" + name + ": " + args.type_name() + "}");
    for (auto& [path, arg] : args.as_document()) {
      Mod& m = u.mods.emplace_back();  // reserved: the reference stays valid
      m.op = op;
      m.name = name;
      m.dotted = path;
      m.path = parse_update_path(path, name);
      m.arg = arg;
      if (op == Op::Rename) {
        if (!arg.is_string())
          throw Error(codes::BadValue, "The 'to' field for $rename must be a string: " + path + ": " + arg.type_name());
        m.to_dotted = arg.as_string();
        m.to_path = parse_update_path(m.to_dotted, name);
        if (m.to_dotted == path)
          throw Error(codes::BadValue, "The source and target field for $rename must differ: " + path);
        // Renaming a to a.b, or a.b to a, would have the source inside the destination or the
        // reverse, and moving one would destroy the other.
        if (path_prefix(m.path, m.to_path) || path_prefix(m.to_path, m.path))
          throw Error(codes::BadValue, "The source and target field for $rename must not be on the same path: " + path +
                                           ": \"" + m.to_dotted + "\"");
        // The rename reads its source by plain field names and its destination must be one fixed
        // place, so "$", "$[]" and "$[id]" are refused on both sides.
        for (auto& p : m.path)
          if (p[0] == '$') throw Error(codes::BadValue, "The source field for $rename may not be dynamic: " + path);
        for (auto& p : m.to_path)
          if (p[0] == '$')
            throw Error(codes::BadValue, "The destination field for $rename may not be dynamic: " + m.to_dotted);
      }
      parse_mod_arg(m);
    }
  }
}

// The modifiers ordered by target path, after refusing overlapping paths.
void order_mods(detail::UpdateImpl& u) {
  // Order by target path, found on indexes so that each Mod (a large object) moves at most once.
  auto target = [&](size_t i) -> const std::vector<std::string>& {
    // A rename is ordered by its destination, the path it writes to.
    const Mod& m = u.mods[i];
    return m.op == Op::Rename ? m.to_path : m.path;
  };
  std::vector<size_t> order(u.mods.size());
  bool renames = false;
  for (size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
    renames = renames || u.mods[i].op == Op::Rename;
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return target(a) < target(b); });
  // Overlapping paths conflict. In lexicographic order a path that is a prefix of another
  // comes right before it or before a path that also starts with it, so neighbours show
  // whether any pair conflicts; only then does the pairwise search find the pair to name.
  std::vector<std::pair<const std::vector<std::string>*, const std::string*>> all;
  all.reserve(u.mods.size() * (renames ? 2 : 1));
  for (auto& m : u.mods) {
    all.emplace_back(&m.path, &m.dotted);
    if (m.op == Op::Rename) all.emplace_back(&m.to_path, &m.to_dotted);
  }
  bool conflict = false;
  if (!renames) {
    for (size_t i = 1; i < order.size() && !conflict; ++i)
      conflict = path_prefix(target(order[i - 1]), target(order[i]));
  } else {
    // With renames the source paths count as well, and order knows only the targets, so all paths
    // are sorted afresh through pointers before the neighbour test.
    std::vector<const std::vector<std::string>*> paths;
    paths.reserve(all.size());
    for (const auto& [path, dotted] : all) paths.push_back(path);
    std::sort(paths.begin(), paths.end(), [](const auto* a, const auto* b) { return *a < *b; });
    for (size_t i = 1; i < paths.size() && !conflict; ++i) conflict = path_prefix(*paths[i - 1], *paths[i]);
  }
  // This list is in the order written, so the error names the first conflicting pair of the
  // update: $set on a.b with $unset on a reports a conflict at 'a'. The quadratic search costs
  // nothing when there is no conflict.
  for (size_t i = 0; conflict && i < all.size(); ++i)
    for (size_t j = i + 1; j < all.size(); ++j)
      if (path_prefix(*all[i].first, *all[j].first) || path_prefix(*all[j].first, *all[i].first)) {
        const std::string& shorter = all[i].first->size() <= all[j].first->size() ? *all[i].second : *all[j].second;
        const std::string& longer = all[i].first->size() <= all[j].first->size() ? *all[j].second : *all[i].second;
        throw Error(codes::ConflictingUpdateOperators,
                    "Updating the path '" + longer + "' would create a conflict at '" + shorter + "'");
      }
  bool sorted = true;
  for (size_t i = 0; i < order.size(); ++i) sorted = sorted && order[i] == i;
  u.src.resize(order.size());
  // The inverse of order, for rebind. Operands written as c, a, b give order 1, 2, 0 and src 2, 0,
  // 1: the first one written, c, ends up at index 2 of mods.
  for (size_t i = 0; i < order.size(); ++i) u.src[order[i]] = static_cast<uint32_t>(i);
  if (!sorted) {
    // Moving the modifiers leaves the pointers collected in all and paths stale, so this has to
    // stay after the conflict search.
    std::vector<Mod> ordered;
    ordered.reserve(u.mods.size());
    for (size_t i : order) ordered.push_back(std::move(u.mods[i]));
    u.mods = std::move(ordered);
  }
}

// Compiles the filters and binds each to one identifier, the part of its keys before the first
// dot: {"e.k": 1, "e.n": 2} belongs to e, while {"e.k": 1, "f.n": 2} is refused. Two filters for
// the same identifier are refused too.
void parse_array_filters(detail::UpdateImpl& u, const Array& array_filters, const Value& update, const EvalEnv* env) {
  for (auto& f : array_filters) {
    if (!f.is_document()) throw Error(codes::FailedToParse, "Each array filter must be an object");
    std::string id;
    for (auto& [k, v] : f.as_document()) {
      std::string head = k.substr(0, k.find('.'));
      if (id.empty()) id = head;
      else if (id != head)
        throw Error(codes::FailedToParse,
                    "Error parsing array filter :: caused by :: Expected a single top-level field name, found '" + id +
                        "' and '" + head + "'");
    }
    if (id.empty())
      throw Error(codes::FailedToParse, "Cannot use an expression without a top-level field name in arrayFilters");
    if (!is_valid_identifier(id))
      throw Error(codes::BadValue,
                  "Error parsing array filter :: caused by :: The top-level field name must be an alphanumeric "
                  "string beginning with a lowercase letter, found '" +
                      id + "'");
    for (auto& [n, m] : u.filters)
      if (n == id)
        throw Error(codes::FailedToParse, "Found multiple array filters with the same top-level field name " + id);
    u.filters.emplace_back(id, std::make_shared<Matcher>(f.as_document(), env));
  }
  // A filter that no path refers to is an error. Replacements and pipelines have no modifiers, so
  // any array filter given with them ends here.
  for (auto& [id, m] : u.filters) {
    bool used = false;
    for (auto& mod : u.mods)
      for (auto& p : mod.path)
        if (p == "$[" + id + "]") used = true;
    if (!used)
      throw Error(codes::FailedToParse,
                  "The array filter for identifier '" + id + "' was not used in the update " +
                      core::to_relaxed_json(update.is_document() ? update.as_document() : Document{}));
  }
}

// Every $[id] of the modifiers' paths has its array filter.
void check_filters_named(const detail::UpdateImpl& u) {
  // The opposite check to the one for unused filters. "$[]" needs no filter, and rename
  // destinations need no look because parse_mods refuses $ names in them.
  for (auto& mod : u.mods)
    for (auto& p : mod.path)
      if (is_array_filter_comp(p) && p != "$[]") {
        std::string id = p.substr(2, p.size() - 3);
        bool found = false;
        for (auto& [n, m] : u.filters)
          if (n == id) found = true;
        if (!found)
          throw Error(codes::BadValue,
                      "No array filter found for identifier '" + id + "' in path '" + mod.dotted + "'");
      }
}

}  // namespace

// Picks the form from the shape of the update: an array is a pipeline, a document whose keys start
// with $ holds modifiers, any other document is a replacement. Everything that can be checked
// without a document is checked here, and array filters come last because their check reads the
// parsed paths.
Update::Update(const Value& update, const Array* array_filters, const EvalEnv* env)
    : impl_(std::make_unique<detail::UpdateImpl>()) {
  auto& u = *impl_;
  u.env = env;
  if (update.is_array()) {
    u.form = detail::UpdateImpl::Pipe;
    for (auto& st : update.as_array()) {
      if (!st.is_document() || st.as_document().size() != 1)
        throw Error(codes::FailedToParse, "A pipeline stage specification object must contain exactly one field.");
      const std::string& name = st.as_document().begin()->first;
      // Only stages that reshape one document are let through; apply relies on getting exactly one
      // back.
      if (name != "$addFields" && name != "$set" && name != "$project" && name != "$unset" && name != "$replaceRoot" &&
          name != "$replaceWith")
        throw Error(72, name + " is not allowed to be used within an update");
    }
    u.pipeline.emplace(update.as_array());
  } else if (!update.is_document()) {
    throw Error(codes::FailedToParse, "Update argument must be either an object or an array");
  } else {
    const Document& d = update.as_document();
    bool any_op = false, any_plain = false;
    // An empty key counts as plain. An empty update document sets neither flag and so becomes a
    // replacement that clears every field but _id.
    for (auto& [k, v] : d) (!k.empty() && k[0] == '$' ? any_op : any_plain) = true;
    if (any_op && any_plain) {
      for (auto& [k, v] : d)
        if (k.empty() || k[0] != '$')
          throw Error(codes::FailedToParse,
                      "Unknown modifier: " + k +
                          ". Expected a valid update modifier or pipeline-style update specified as an array");
    }
    if (!any_op) {
      u.form = detail::UpdateImpl::Replace;
      u.replacement = d;
    } else {
      parse_mods(u, d);
      order_mods(u);
    }
  }
  if (array_filters) parse_array_filters(u, *array_filters, update, env);
  check_filters_named(u);
}

// Defaulted here, where UpdateImpl is a complete type, as destroying it through its smart pointer
// requires.
Update::~Update() = default;
Update::Update(Update&&) noexcept = default;
Update& Update::operator=(Update&&) noexcept = default;

// Reuses the parsed modifiers for an update of the same shape, the same operators and paths in the
// same order, and swaps in the new arguments. That skips path parsing and the conflict search.
// False means the shape differs and nothing was changed, so the caller has to build a new Update.
bool Update::rebind(const Value& update) {
  auto& u = *impl_;
  if (u.form != detail::UpdateImpl::Ops || !u.filters.empty() || !update.is_document() || u.src.size() != u.mods.size())
    return false;
  const Document& d = update.as_document();
  size_t j = 0;
  for (auto& [name, args] : d) {
    if (!args.is_document() || args.as_document().empty()) return false;
    for (auto& [path, arg] : args.as_document()) {
      if (j >= u.src.size()) return false;
      const Mod& m = u.mods[u.src[j++]];
      // For these operators arg is all that depends on the argument. A $push or $pull would carry
      // each, the slice flags or the matcher over from the old one, so they are turned down.
      switch (m.op) {
        case Op::Set:
        case Op::SetOnInsert:
        case Op::Unset:
        case Op::Inc:
        case Op::Mul:
        case Op::Min:
        case Op::Max:
          break;
        default:
          return false;
      }
      if (m.name != name || m.dotted != path) return false;
    }
  }
  // Fewer operands than modifiers: the rest would keep their old arguments.
  if (j != u.src.size()) return false;
  // Writing starts only after the whole shape has matched, so a refusal above leaves the old
  // arguments in place.
  j = 0;
  for (auto& [name, args] : d)
    for (auto& [path, arg] : args.as_document()) {
      Mod& m = u.mods[u.src[j++]];
      m.arg = arg;
      parse_mod_arg(m);
    }
  return true;
}

bool Update::is_replacement() const { return impl_->form == detail::UpdateImpl::Replace; }
bool Update::is_pipeline() const { return impl_->form == detail::UpdateImpl::Pipe; }

namespace {
[[noreturn]] void immutable_id() {
  throw Error(codes::ImmutableField, "Performing an update on the path '_id' would modify the immutable field '_id'");
}
// Rebuilds the document with _id in front and the other fields in their old order. It does nothing
// when _id is absent or already first.
void move_id_first(Document& d) {
  if (d.empty() || d.begin()->first == "_id") return;
  Value* id = d.get("_id");
  if (!id) return;
  Document out;
  out.append("_id", std::move(*id));
  for (auto& [k, v] : d)
    if (k != "_id") out.append(k, std::move(v));
  d = std::move(out);
}
}  // namespace

// Changes doc in place and returns whether it differs from before. query is needed only for "$"
// paths, which fail without one; inserting turns on $setOnInsert.
bool Update::apply(Document& doc, bool inserting, const Matcher* query) const {
  auto& u = *impl_;
  // A copy, not a pointer, since the document is overwritten before the final comparison.
  std::optional<Value> old_id;
  if (auto* id = doc.get("_id")) old_id = *id;
  if (u.form == detail::UpdateImpl::Replace) {
    Document out;
    if (old_id) out.append("_id", *old_id);
    for (auto& [k, v] : u.replacement) {
      if (k == "_id") {
        // The old _id is already in front. A replacement may repeat it with an equal value, which
        // is skipped here, but not change it.
        if (old_id) {
          if (!(*old_id == v)) immutable_id();
          continue;
        }
        // Without an old _id the replacement's own is put before the fields gathered so far: {"a":
        // 1, "_id": 7} becomes {"_id": 7, "a": 1}.
        Document with;
        with.append("_id", v);
        for (auto& f : out) with.append(f.first, std::move(f.second));
        out = std::move(with);
        continue;
      }
      out.append(k, v);
    }
    bool changed = !(out == doc);
    doc = std::move(out);
    return changed;
  }
  if (u.form == detail::UpdateImpl::Pipe) {
    EvalEnv empty;
    std::vector<Document> in;
    // The pipeline gets a copy, so doc stays intact if a stage throws and can be compared with the
    // result afterwards.
    in.push_back(doc);
    auto res = u.pipeline->run(std::move(in), u.env ? *u.env : empty);
    if (res.size() != 1) throw Error(codes::BadValue, "an update pipeline must produce exactly one document");
    Document out = std::move(res[0]);
    if (old_id) {
      // A pipeline that drops _id gets it back; one that changes it is refused.
      const Value* nid = out.get("_id");
      if (!nid) out.set("_id", *old_id);
      else if (!(*nid == *old_id)) immutable_id();
    }
    move_id_first(out);
    bool changed = !(out == doc);
    doc = std::move(out);
    return changed;
  }
  // The positional operator reads the document as it was before this update.
  bool needs_original = false;
  for (auto& m : u.mods)
    for (auto& p : m.path)
      if (p == "$") needs_original = true;
  std::optional<Document> original;
  // Copied only when some path contains "$"; other updates avoid the cost and let original point
  // at doc itself.
  if (needs_original) original = doc;
  Ctx c{u, inserting, query, needs_original ? &*original : &doc};
  // Modifiers run in order of target path, not as written, so {"$set": {"b": 1, "a": 2}} on an
  // empty document creates a before b.
  for (auto& m : u.mods) apply_mod(doc, m, c);
  if (old_id) {
    const Value* nid = doc.get("_id");
    // Checked on the result rather than on the paths, so it covers any operator that removes or
    // alters _id, while setting it to an equal value passes.
    if (!nid || !(*nid == *old_id)) immutable_id();
  } else if (const Value* nid = doc.get("_id")) {
    if (nid->is_array()) throw Error(codes::InvalidIdField, "The '_id' value cannot be of type array");
    move_id_first(doc);
  }
  return c.changed;
}

namespace {
// Adds one equality of the filter to a new document, creating parents as needed: a.b = 1 and a.c =
// 2 give {"a": {"b": 1, "c": 2}}. A value already present is kept, and a non-document in the way
// makes the equality be dropped.
void seed_path(Document& d, const std::vector<std::string>& path, size_t i, const Value& v) {
  if (i + 1 == path.size()) {
    if (!d.get(path[i])) d.append(path[i], v);
    return;
  }
  Value* child = d.get(path[i]);
  if (!child) {
    d.append(path[i], Value(Document{}));
    child = d.get(path[i]);
  }
  if (child->is_document()) seed_path(child->as_document(), path, i + 1, v);
}
}  // namespace

Document Update::upsert_document(const Matcher& filter) const {
  Document d;
  // Seeded first, so _id leads the document and apply treats it as an existing one that the update
  // may not change.
  if (const Value* id = filter.id_equality()) d.append("_id", *id);
  // A replacement takes nothing but _id from the filter; modifiers and pipelines start from all
  // its usable equalities.
  if (impl_->form != detail::UpdateImpl::Replace) {
    for (auto& e : filter.equalities()) {
      if (e.path == "_id") continue;
      auto path = split_path(e.path);
      bool positional = false;
      for (auto& p : path)
        if (p.empty() || p[0] == '$') positional = true;
      if (!positional) seed_path(d, path, 0, e.value);
    }
  }
  // inserting lets $setOnInsert run, and the filter doubles as the query for positional paths.
  apply(d, true, &filter);
  move_id_first(d);
  return d;
}

Document Update::upsert_document(const Document& filter) const {
  // Compiled with the update's own environment and needed only for the length of this call.
  Matcher m(filter, impl_->env);
  return upsert_document(m);
}

}  // namespace docstore::query
