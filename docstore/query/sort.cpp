/*
 * Turns a sort description into keys and orders documents by them. sort takes the cheapest way
 * that fits: documents already in order stay put; otherwise it extracts all keys once, sorts an
 * array of indices and only then moves the documents. A single key of one plain type is compared
 * directly, anything else through compare_values. compare applies the same key order to two
 * documents but extracts their keys on each call.
 */
#include "docstore/query/sort.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "docstore/query/compare.h"
#include "docstore/query/error.h"
#include "docstore/query/matcher.h"
#include "docstore/query/parallel.h"

namespace docstore::query {

using core::Document;
using core::Value;

SortSpec::SortSpec(const Document& desc) {
  for (auto& [k, v] : desc) {
    int dir;
    if (v.is_number()) {
      double d = v.number();
      // Whole values only: 1.0 passes, while 1.5 and NaN are refused.
      if (d != 1 && d != -1) throw Error(15975, "$sort key ordering must be 1 (for ascending) or -1 (for descending)");
      dir = d > 0 ? 1 : -1;
    } else if (v.is_document() && v.as_document().get("$meta")) {
      throw Error(codes::BadValue, "$meta sort is not supported");
    } else {
      throw Error(15974, "Illegal key in $sort specification: " + k);
    }
    if (k == "$natural") {
      if (desc.size() != 1) throw Error(codes::BadValue, "$natural cannot be combined with other sort keys");
      // No key is added, so for a $natural sort compare returns 0 and sort only applies the limit.
      natural_ = dir;
      continue;
    }
    if (k.empty()) throw Error(15974, "sort key names may not be empty");
    keys_.push_back({split_path(k), dir});
    // rest_ must stay parallel to keys_, since key_of uses one index for both. For "b.c" the path
    // is b, c and the rest is c.
    rest_.emplace_back(keys_.back().path.begin() + 1, keys_.back().path.end());
  }
  if (desc.empty()) return;
}

namespace {
// docs already in the order of one top-level key whose values are all dates, all integers, all
// numbers that are no NaN or all texts (the kinds sort() compares directly): sort() would keep
// them as they are. Reads the values in place, copying nothing; false as soon as a value is of
// another kind or out of order.
bool in_order_by_plain_field(const std::vector<Document>& docs, const std::string& field, int dir,
                             const std::function<void()>& check) {
  enum Kind { Date, Integer, Double, Text };
  auto kind_of = [](const Value& v) -> int {
    if (v.is_datetime()) return Date;
    if (v.is_integer()) return Integer;
    if (v.is_double() && !std::isnan(v.as_double())) return Double;
    if (v.is_string()) return Text;
    return -1;
  };
  // Needs at least one document; sort checks that before calling.
  const Value* first = docs[0].get(field);
  if (!first) return false;
  const int kind = kind_of(*first);
  if (kind < 0) return false;
  auto less = [kind](const Value& a, const Value& b) {
    switch (kind) {
      case Date:
        return a.as_datetime().ms < b.as_datetime().ms;
      case Integer:
        return a.integer() < b.integer();
      case Double:
        return a.as_double() < b.as_double();
      default:
        return a.as_string() < b.as_string();
    }
  };
  const Value* prev = first;
  for (size_t i = 1; i < docs.size(); ++i) {
    if (check && (i & 4095) == 0) check();
    const Value* v = docs[i].get(field);
    if (!v || kind_of(*v) != kind) return false;
    // Only a strict inversion fails, so equal neighbours pass and keep their order: descending 3,
    // 3, 2 is in order.
    if (dir > 0 ? less(*v, *prev) : less(*prev, *v)) return false;
    prev = v;
  }
  return true;
}

// An empty array sorts below null: give it the undefined-less MinKey-adjacent place.
const Value& empty_array_key() {
  static const Value v(core::Opaque(BSON_TYPE_MINKEY, ""));
  return v;
}
}  // namespace

// Picks the one value that stands for the document. Multiplying by the direction makes "smaller"
// mean "sorts earlier", so [3, 1, 2] yields 1 ascending and 3 descending. Arrays are opened one
// level only: an array inside an array is compared whole.
Value SortSpec::key_of(const Document& doc, size_t i) const {
  const Key& k = keys_[i];
  const Value* best = nullptr;
  bool any = false, saw_missing = false, saw_empty = false;
  // Walk the path; arrays contribute their elements.
  auto visit = [&](const Value* v) {
    if (!v) {
      saw_missing = true;
      return false;
    }
    if (v->is_array()) {
      if (v->as_array().empty()) saw_empty = true;
      for (const Value& e : v->as_array()) {
        if (!best || k.direction * compare_values(e, *best) < 0) best = &e;
        any = true;
      }
      return false;
    }
    if (!best || k.direction * compare_values(*v, *best) < 0) best = v;
    any = true;
    return false;
  };
  const Value* top = doc.get(k.path[0]);
  if (!top) return Value(nullptr);
  if (k.path.size() == 1) {
    visit(top);
  } else {
    for_each_path_value(*top, rest_[i], visit);
  }
  // With no value found, the special low key is used only if an empty array was seen and nothing
  // was missing; otherwise the key is null.
  if (!any) return saw_empty && !saw_missing ? empty_array_key() : Value(nullptr);
  Value result = *best;
  // A missing value competes as null. With 5 and a missing value on the path, ascending gives null
  // and descending gives 5.
  if (saw_missing) {
    Value null;
    if (k.direction * compare_values(null, result) < 0) return null;
  }
  return result;
}

int SortSpec::compare(const Document& a, const Document& b) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    int c = compare_values(key_of(a, i), key_of(b, i));
    if (c) return keys_[i].direction * c;
  }
  return 0;
}

void SortSpec::sort(std::vector<Document>& docs, size_t limit, const std::function<void()>& check) const {
  // Calls check every 4096 comparisons or keys.
  uint32_t steps = 0;
  auto tick = [&] {
    if (check && (++steps & 4095) == 0) check();
  };
  if (keys_.empty()) {
    if (limit && limit < docs.size()) docs.resize(limit);
    return;
  }
  size_t nk = keys_.size();
  // Often already in order (a view sorted by time read by time): then no key is copied.
  if (nk == 1 && keys_[0].path.size() == 1 && !docs.empty() &&
      in_order_by_plain_field(docs, keys_[0].path[0], keys_[0].direction, check)) {
    if (limit && limit < docs.size()) docs.resize(limit);
    return;
  }
  // One flat array with nk slots per document: with two keys, document 3 owns slots 6 and 7. Each
  // range writes only its own documents' slots, so the helpers need no lock.
  std::vector<Value> keys(docs.size() * nk);
  adaptive_for(docs.size(), [&](size_t b, size_t e) {
    if (check) check();
    for (size_t d = b; d < e; ++d)
      for (size_t i = 0; i < nk; ++i) keys[d * nk + i] = key_of(docs[d], i);
  });
  // Sorting moves indices, not documents, so an exception from check during the sort leaves docs
  // as they were.
  std::vector<size_t> idx(docs.size());
  std::iota(idx.begin(), idx.end(), 0);
  // One key of one plain type (the common case: a date, a number or a text): compare directly.
  if (nk == 1 && !keys.empty()) {
    int dir = keys_[0].direction;
    auto all = [&](auto pred) { return std::all_of(keys.begin(), keys.end(), pred); };
    bool in_order = false;
    auto run = [&](auto key_less) {
      // Equal keys fall back to the original position in both directions. That makes the order
      // total, and the result stable although std::sort and std::partial_sort are not.
      auto cmp = [&](size_t x, size_t y) {
        tick();
        if (key_less(keys[x], keys[y])) return dir > 0;
        if (key_less(keys[y], keys[x])) return dir < 0;
        return x < y;
      };
      // Often already in order (a view sorted by time read by time): nothing to move.
      if (std::is_sorted(idx.begin(), idx.end(), cmp)) {
        in_order = true;
        if (limit && limit < idx.size()) idx.resize(limit);
        return;
      }
      if (limit && limit < idx.size()) {
        std::partial_sort(idx.begin(), idx.begin() + static_cast<long>(limit), idx.end(), cmp);
        idx.resize(limit);
      } else {
        std::sort(idx.begin(), idx.end(), cmp);
      }
    };
    // A direct comparison needs every key to be of the same kind. One integer among doubles, a
    // null or a NaN, which would break the ordering std::sort relies on, sends the whole sort to
    // compare_values below.
    bool done = true;
    if (all([](const Value& v) { return v.is_datetime(); })) {
      run([](const Value& a, const Value& b) { return a.as_datetime().ms < b.as_datetime().ms; });
    } else if (all([](const Value& v) { return v.is_integer(); })) {
      run([](const Value& a, const Value& b) { return a.integer() < b.integer(); });
    } else if (all([](const Value& v) { return v.is_double() && !std::isnan(v.as_double()); })) {
      run([](const Value& a, const Value& b) { return a.as_double() < b.as_double(); });
    } else if (all([](const Value& v) { return v.is_string(); })) {
      run([](const Value& a, const Value& b) { return a.as_string() < b.as_string(); });
    } else {
      done = false;
    }
    // The documents already stand in the right order, so cutting off the tail is enough.
    if (done && in_order) {
      if (limit && limit < docs.size()) docs.resize(limit);
      return;
    }
    if (done) {
      std::vector<Document> out;
      out.reserve(idx.size());
      for (size_t i : idx) out.push_back(std::move(docs[i]));
      docs = std::move(out);
      return;
    }
  }
  auto less = [&](size_t x, size_t y) {
    tick();
    for (size_t i = 0; i < nk; ++i) {
      int c = compare_values(keys[x * nk + i], keys[y * nk + i]);
      if (c) return keys_[i].direction * c < 0;
    }
    return x < y;  // stable
  };
  // Only the first limit positions get sorted; the rest are in no particular order and are
  // dropped.
  if (limit && limit < idx.size()) {
    std::partial_sort(idx.begin(), idx.begin() + static_cast<long>(limit), idx.end(), less);
    idx.resize(limit);
  } else {
    std::sort(idx.begin(), idx.end(), less);
  }
  std::vector<Document> out;
  out.reserve(docs.size());
  // Each index occurs once, so no document is moved from twice; those beyond the limit go away
  // when docs is replaced.
  for (size_t i : idx) out.push_back(std::move(docs[i]));
  docs = std::move(out);
}

}  // namespace docstore::query
