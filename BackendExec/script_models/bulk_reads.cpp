// Many scripts' trade-report rows in one command: one find sorted out in the client, or one
// grouped aggregation whose rows find their script by a search in the server.
#include "BackendExec/script_models/bulk_reads.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace script_models {

using core::Array;
using core::Document;
using core::Value;

namespace {

int rank_of(const Value& v) { return v.is_number() ? 0 : v.is_string() ? 1 : 2; }

// An int64 against a double, exactly (a cast either way can round).
int compare_int_double(int64_t i, double d) {
  if (std::isnan(d)) return 1;  // NaN sorts before every number
  if (d < -9223372036854775808.0) return 1;
  if (d >= 9223372036854775808.0) return -1;
  const auto t = static_cast<int64_t>(d);  // toward zero, in range
  if (i != t) return i < t ? -1 : 1;
  const double frac = d - static_cast<double>(t);  // exact: the fraction of a double is a double
  return frac > 0 ? -1 : frac < 0 ? 1 : 0;
}

int compare_numbers(const Value& a, const Value& b) {
  if (a.is_integer() && b.is_integer()) return a.integer() < b.integer() ? -1 : a.integer() > b.integer() ? 1 : 0;
  if (a.is_integer()) return compare_int_double(a.integer(), b.as_double());
  if (b.is_integer()) return -compare_int_double(b.integer(), a.as_double());
  const double x = a.as_double(), y = b.as_double();
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) == std::isnan(y) ? 0 : std::isnan(x) ? -1 : 1;
  return x < y ? -1 : x > y ? 1 : 0;
}

bool top_level_name(const std::string& name) {
  return !name.empty() && name[0] != '$' && name.find('.') == std::string::npos;
}

// The script's identity values, and the rest of its filter; nullopt when a bulk read cannot
// place its rows.
struct Split {
  std::vector<Value> identity;
  Document rest;
};
std::optional<Split> split(const Document& filter, const std::vector<std::string>& identity) {
  Split s;
  s.identity.resize(identity.size());
  std::vector<bool> seen(identity.size(), false);
  for (const auto& [k, v] : filter) {
    auto it = std::find(identity.begin(), identity.end(), k);
    if (it == identity.end()) {
      s.rest.append(k, v);
      continue;
    }
    const size_t at = static_cast<size_t>(it - identity.begin());
    if (!plain_identity_value(v) || seen[at]) return std::nullopt;
    s.identity[at] = v;
    seen[at] = true;
  }
  for (bool b : seen)
    if (!b) return std::nullopt;
  return s;
}

int compare_keys(const std::vector<Value>& a, const std::vector<Value>& b) {
  for (size_t i = 0; i < a.size(); ++i)
    if (int c = compare_identity_value(a[i], b[i])) return c;
  return 0;
}

// The batch's scripts in the order of their identities.
std::vector<size_t> sorted_order(const std::vector<std::vector<Value>>& keys) {
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return compare_keys(keys[x], keys[y]) < 0; });
  return order;
}

// The scripts of one command: those a bulk read can answer, with the filter they share.
struct Batch {
  std::vector<size_t> scripts;           // their places in the caller's list
  std::vector<std::vector<Value>> keys;  // their identity values
  const Document* shape = nullptr;       // the first one's filter: field order and shared values
  Document rest;                         // what every one's filter holds besides its identity
};

Batch batch_of(const std::vector<Document>& filters, const std::vector<std::string>& identity, size_t first,
               size_t end) {
  Batch b;
  for (size_t i = first; i < end; ++i) {
    auto s = split(filters[i], identity);
    if (!s) continue;
    if (!b.shape) {
      b.shape = &filters[i];
      b.rest = std::move(s->rest);
    } else if (!(Value(s->rest) == Value(b.rest))) {
      continue;  // another shared filter: its own read
    }
    b.scripts.push_back(i);
    b.keys.push_back(std::move(s->identity));
  }
  // Scripts that share an identity read the same rows, which one's step can change before the
  // other's: each reads its own.
  std::vector<size_t> order = sorted_order(b.keys);
  std::vector<bool> shared(b.keys.size(), false);
  for (size_t i = 1; i < order.size(); ++i)
    if (compare_keys(b.keys[order[i - 1]], b.keys[order[i]]) == 0) shared[order[i - 1]] = shared[order[i]] = true;
  Batch kept;
  kept.shape = b.shape;
  kept.rest = std::move(b.rest);
  for (size_t i = 0; i < b.keys.size(); ++i) {
    if (shared[i]) continue;
    kept.scripts.push_back(b.scripts[i]);
    kept.keys.push_back(std::move(b.keys[i]));
  }
  if (kept.scripts.empty()) kept.shape = nullptr;
  return kept;
}

// The batch's filter: the first script's, each identity field among every script's values.
Document union_filter(const Batch& b, const std::vector<std::string>& identity) {
  Document out;
  for (const auto& [k, v] : *b.shape) {
    auto it = std::find(identity.begin(), identity.end(), k);
    if (it == identity.end()) {
      out.append(k, v);
      continue;
    }
    const size_t at = static_cast<size_t>(it - identity.begin());
    std::vector<Value> values;
    values.reserve(b.keys.size());
    for (const auto& key : b.keys) values.push_back(key[at]);
    std::sort(values.begin(), values.end(),
              [](const Value& x, const Value& y) { return compare_identity_value(x, y) < 0; });
    values.erase(std::unique(values.begin(), values.end(),
                             [](const Value& x, const Value& y) { return compare_identity_value(x, y) == 0; }),
                 values.end());
    out.append(k, Document{{"$in", Array(values.begin(), values.end())}});
  }
  return out;
}

bool sound_names(const std::vector<std::string>& identity) {
  return !identity.empty() && std::all_of(identity.begin(), identity.end(), top_level_name);
}

// ---- find ---------------------------------------------------------------------------------

// The values of a row's field that a query's equality on a plain value can meet: the value, or
// the elements of an array (one level deep). nullopt when this read cannot compare one of them
// with plain values (a decimal, say).
std::optional<std::vector<const Value*>> candidates(const Value* field) {
  std::vector<const Value*> out;
  if (!field) return out;
  auto one = [&](const Value& x) {
    if (x.is_opaque()) return false;
    if (plain_identity_value(x)) out.push_back(&x);
    return true;
  };
  if (!field->is_array()) {
    if (!one(*field)) return std::nullopt;
    return out;
  }
  for (const Value& e : field->as_array())
    if (!e.is_array() && !one(e)) return std::nullopt;
  return out;
}

// The scripts (places in `keys`, sorted by `order`) whose identity a row holds; nullopt when
// this read cannot tell.
std::optional<std::vector<size_t>> owners(const Document& row, const std::vector<std::string>& identity,
                                          const std::vector<std::vector<Value>>& keys,
                                          const std::vector<size_t>& order) {
  std::vector<std::vector<const Value*>> per_field;
  size_t combinations = 1;
  for (const auto& name : identity) {
    auto c = candidates(row.get(name));
    if (!c) return std::nullopt;
    if (c->empty()) return std::vector<size_t>{};
    combinations *= c->size();
    if (combinations > 256) return std::nullopt;  // arrays in several fields: not worth sorting out
    per_field.push_back(std::move(*c));
  }
  std::vector<size_t> out;
  std::vector<Value> key(identity.size());
  for (size_t n = 0; n < combinations; ++n) {
    for (size_t f = 0, rest = n; f < identity.size(); ++f) {
      key[f] = *per_field[f][rest % per_field[f].size()];
      rest /= per_field[f].size();
    }
    auto less = [&](size_t x, const std::vector<Value>& k) { return compare_keys(keys[x], k) < 0; };
    auto greater = [&](const std::vector<Value>& k, size_t x) { return compare_keys(k, keys[x]) < 0; };
    auto lo = std::lower_bound(order.begin(), order.end(), key, less);
    auto hi = std::upper_bound(lo, order.end(), key, greater);
    for (auto it = lo; it != hi; ++it)
      if (std::find(out.begin(), out.end(), *it) == out.end()) out.push_back(*it);
  }
  return out;
}

// ---- aggregation --------------------------------------------------------------------------

constexpr const char* kSlot = "__bulk_slot";
constexpr const char* kNumber = "__bulk_number";
constexpr int32_t kNoScript = -1;     // a row no script of the batch reads
constexpr int32_t kCannotPlace = -2;  // a row whose identity holds an array

Value literal(Value v) { return Value(Document{{"$literal", std::move(v)}}); }

// What a row is placed by: the identity fields whose values differ between the batch's scripts
// (a field all of them share is settled by the $match). One such field is compared as it is,
// several as a document of them.
struct Placing {
  std::vector<size_t> fields;
  Value key_of_row() const {
    if (fields.size() == 1) return Value("$" + names[fields[0]]);
    Document k;
    for (size_t f : fields) k.append("i" + std::to_string(f), Value("$" + names[f]));
    return Value(std::move(k));
  }
  Value literal_of(const std::vector<Value>& key) const {
    if (fields.size() == 1) return literal(key[fields[0]]);
    Document d;
    for (size_t f : fields) d.append("i" + std::to_string(f), key[f]);
    return literal(Value(std::move(d)));
  }
  const std::vector<std::string>& names;
};

// The scripts' identities in runs of kRun, in the server's order: a row finds its run by a
// binary search of $cond and $lt over the runs' first identities, and its place in the run by
// $indexOfArray. The pipeline then holds one expression per run rather than per script (a command
// of many expressions costs the server more to parse than its rows cost to place).
constexpr size_t kRun = 32;

Value run_search(const Placing& by, const std::vector<std::vector<Value>>& sorted, size_t lo, size_t hi) {
  if (hi - lo == 1) return Value(static_cast<int32_t>(lo));
  const size_t mid = lo + (hi - lo) / 2;
  return Value(
      Document{{"$cond", Array{Value(Document{{"$lt", Array{Value("$$k"), by.literal_of(sorted[mid * kRun])}}}),
                               run_search(by, sorted, lo, mid), run_search(by, sorted, mid, hi)}}});
}

// The place of "$$k" among sorted, or kNoScript.
Value search(const Placing& by, const std::vector<std::vector<Value>>& sorted) {
  const size_t runs = (sorted.size() + kRun - 1) / kRun;
  Array all;
  for (size_t r = 0; r < runs; ++r) {
    Array run;
    for (size_t i = r * kRun; i < std::min(sorted.size(), (r + 1) * kRun); ++i)
      run.push_back(by.literal_of(sorted[i]).as_document().at("$literal"));
    all.emplace_back(std::move(run));
  }
  auto let = [](const char* name, Value v, Value in) {
    return Value(Document{{"$let", Document{{"vars", Document{{name, std::move(v)}}}, {"in", std::move(in)}}}});
  };
  Value at(Document{
      {"$indexOfArray",
       Array{Value(Document{{"$arrayElemAt", Array{literal(Value(std::move(all))), Value("$$run")}}}), Value("$$k")}}});
  Value slot(Document{
      {"$cond",
       Array{Value(Document{{"$lt", Array{Value("$$at"), Value(int32_t{0})}}}), Value(kNoScript),
             Value(Document{{"$add", Array{Value(Document{{"$multiply",
                                                           Array{Value("$$run"), Value(static_cast<int32_t>(kRun))}}}),
                                           Value("$$at")}}})}}});
  return let("run", run_search(by, sorted, 0, runs), let("at", std::move(at), std::move(slot)));
}

Array slot_pipeline(const Document& match, const std::vector<std::string>& identity,
                    const std::vector<std::vector<Value>>& sorted, const std::vector<double>& numbers,
                    const std::function<Document(const Value&)>& sums) {
  Placing by{{}, identity};
  for (size_t f = 0; f < identity.size(); ++f)
    for (const auto& key : sorted)
      if (compare_identity_value(key[f], sorted.front()[f]) != 0) {
        by.fields.push_back(f);
        break;
      }
  Value place(int32_t{0});  // one identity: every row the $match keeps is its own
  if (!by.fields.empty()) {
    // A row whose placing field holds an array would be placed by the array, where its script's
    // own read looks at the elements.
    Array arrays;
    for (size_t f : by.fields) arrays.emplace_back(Document{{"$isArray", Value("$" + identity[f])}});
    place = Value(
        Document{{"$let", Document{{"vars", Document{{"k", by.key_of_row()}}},
                                   {"in", Document{{"$cond", Array{Value(Document{{"$or", std::move(arrays)}}),
                                                                   Value(kCannotPlace), search(by, sorted)}}}}}}});
  }
  Array numbers_v;
  numbers_v.reserve(numbers.size());
  for (double n : numbers) numbers_v.emplace_back(n);
  Document group{{"_id", Value("$" + std::string(kSlot))}};
  for (auto& [name, acc] : sums(Value("$" + std::string(kNumber)))) group.append(name, acc);
  return Array{Value(Document{{"$match", match}}), Value(Document{{"$set", Document{{kSlot, std::move(place)}}}}),
               Value(Document{{"$match", Document{{kSlot, Document{{"$ne", kNoScript}}}}}}),
               Value(Document{
                   {"$set", Document{{kNumber, Document{{"$arrayElemAt", Array{literal(Value(std::move(numbers_v))),
                                                                               Value("$" + std::string(kSlot))}}}}}}}),
               Value(Document{{"$group", std::move(group)}})};
}

}  // namespace

bool plain_identity_value(const Value& v) {
  if (v.is_double()) return !std::isnan(v.as_double());
  return v.is_integer() || v.is_string() || v.is_bool();
}

int compare_identity_value(const Value& a, const Value& b) {
  const int ra = rank_of(a), rb = rank_of(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return compare_numbers(a, b);
  if (ra == 1) {
    const int c = a.as_string().compare(b.as_string());  // bytes as unsigned, as the server
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return a.as_bool() == b.as_bool() ? 0 : a.as_bool() ? 1 : -1;
}

std::vector<std::optional<std::vector<Document>>> find_per_script(const core::mongo::Collection& coll,
                                                                  const std::vector<std::string>& identity,
                                                                  const std::vector<Document>& filters, size_t chunk) {
  std::vector<std::optional<std::vector<Document>>> out(filters.size());
  if (!sound_names(identity)) return out;
  if (chunk == 0) chunk = 1;
  for (size_t first = 0; first < filters.size(); first += chunk) {
    const Batch b = batch_of(filters, identity, first, std::min(filters.size(), first + chunk));
    if (b.scripts.empty()) continue;
    const std::vector<Document> rows = coll.find(union_filter(b, identity));
    const std::vector<size_t> order = sorted_order(b.keys);
    std::vector<std::vector<Document>> mine(b.scripts.size());
    bool placed = true;
    for (const Document& row : rows) {
      auto who = owners(row, identity, b.keys, order);
      if (!who) {
        placed = false;
        break;
      }
      for (size_t s : *who) mine[s].push_back(row);
    }
    if (!placed) continue;  // every script of the batch reads its own
    for (size_t s = 0; s < b.scripts.size(); ++s) out[b.scripts[s]] = std::move(mine[s]);
  }
  return out;
}

std::vector<GroupedResult> group_per_script(const core::mongo::Collection& coll,
                                            const std::vector<std::string>& identity,
                                            const std::vector<Document>& matches, const std::vector<double>& numbers,
                                            const std::function<Document(const Value&)>& sums, size_t chunk) {
  std::vector<GroupedResult> out(matches.size());
  if (!sound_names(identity) || numbers.size() != matches.size()) return out;
  if (chunk == 0) chunk = 1;
  for (size_t first = 0; first < matches.size(); first += chunk) {
    const Batch b = batch_of(matches, identity, first, std::min(matches.size(), first + chunk));
    if (b.scripts.empty()) continue;
    // The identities in the server's order (no two alike): slot i is sorted[i].
    const std::vector<size_t> order = sorted_order(b.keys);
    std::vector<std::vector<Value>> sorted;
    std::vector<double> slot_numbers;
    std::vector<size_t> slot_of(b.scripts.size());
    for (size_t at : order) {
      slot_of[at] = sorted.size();
      sorted.push_back(b.keys[at]);
      slot_numbers.push_back(numbers[b.scripts[at]]);
    }
    const auto groups = coll.aggregate(slot_pipeline(union_filter(b, identity), identity, sorted, slot_numbers, sums));
    std::vector<std::optional<Document>> by_slot(sorted.size());
    bool placed = true;
    for (const Document& g : groups) {
      const Value* id = g.get("_id");
      if (!id || !id->is_integer() || id->integer() < 0 || static_cast<size_t>(id->integer()) >= sorted.size()) {
        placed = false;  // kCannotPlace, or an answer this read did not ask for
        break;
      }
      Document clean;
      for (const auto& [k, v] : g)
        if (k != "_id") clean.append(k, v);
      by_slot[static_cast<size_t>(id->integer())] = std::move(clean);
    }
    if (!placed) continue;
    for (size_t s = 0; s < b.scripts.size(); ++s) {
      GroupedResult& r = out[b.scripts[s]];
      r.answered = true;
      r.group = by_slot[slot_of[s]];
    }
  }
  return out;
}

std::optional<std::optional<Document>> PassGroups::group(const core::mongo::Collection& coll, const Document& base,
                                                         const std::string& field, const std::string& value) {
  const Value* owner = base.get(owner_);
  if (!owner || !owner->is_string() || !top_level_name(field) || !top_level_name(owner_)) return std::nullopt;
  const std::string key =
      coll.database().name() + "." + coll.name() + '\0' + field + '\0' + core::to_canonical_json(base);
  auto it = read_.find(key);
  if (it == read_.end() || it->second.changes != coll.changes()) {
    Read r;
    r.changes = coll.changes();  // before the read: a change that overlaps it counts after
    Document group{{"_id", Document{{"v", Value("$" + field)}, {"o", Value("$" + owner_)}}}};
    for (const auto& [name, acc] : accumulators_) group.append(name, acc);
    ++reads_;
    try {
      const auto rows = coll.aggregate(Array{Value(Document{{"$match", base}}), Value(Document{{"$group", group}})});
      r.answered = true;
      for (const Document& g : rows) {
        const Value* id = g.get("_id");
        const Value* v = id && id->is_document() ? id->as_document().get("v") : nullptr;
        const Value* o = id && id->is_document() ? id->as_document().get("o") : nullptr;
        // The script's match looks into an array's elements, and its own group would stand apart.
        if ((v && v->is_array()) || !o || !o->is_string() || o->as_string() != owner->as_string()) {
          r.answered = false;
          break;
        }
        if (!v || !v->is_string()) continue;  // no text value: no script's match takes these rows
        Document clean;
        for (const auto& [k, x] : g)
          if (k != "_id") clean.append(k, x);
        r.groups[v->as_string()] = std::move(clean);
      }
    } catch (const std::exception&) {
      r.answered = false;  // the script's own read says what is wrong
    }
    if (!r.answered) r.groups.clear();
    it = read_.insert_or_assign(key, std::move(r)).first;
  }
  if (!it->second.answered) return std::nullopt;
  auto g = it->second.groups.find(value);
  if (g == it->second.groups.end()) return std::optional<Document>{};
  return std::optional<Document>{g->second};
}

Document text_prefix_range(const std::string& prefix) {
  // The next text after every one that starts with the prefix: its last character raised by one,
  // which stays valid UTF-8 for ASCII below DEL.
  if (prefix.empty() || !std::all_of(prefix.begin(), prefix.end(), [](char ch) { return ch > 0 && ch < 0x7f; }))
    return {};
  std::string upper = prefix;
  ++upper.back();
  return Document{{"$gte", prefix}, {"$lt", upper}};
}

std::string ReportIndex::name() const {
  std::string n;
  for (const auto& f : fields_) n += (n.empty() ? "" : "_") + f + "_1";
  return n;
}

void ReportIndex::ensure(const core::mongo::Collection& coll) {
  const std::string full = coll.database().name() + "." + coll.name();
  if (asked_.count(full)) return;
  Document keys;
  for (const auto& f : fields_) keys.append(f, int32_t{1});
  try {
    coll.create_index(keys, Document{{"name", name()}});
  } catch (const core::mongo::OperationFailure& e) {
    constexpr int kSameKeysOtherName = 85;  // IndexOptionsConflict: an index of these keys exists
    if (e.code() != kSameKeysOtherName)
      spdlog::warn("Index {} on {} could not be created ({}); its reads go without it", name(), coll.name(), e.what());
  }
  asked_.insert(full);  // a lost connection asks again
}

}  // namespace script_models
