#include "docstore/storage.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <endian.h>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unordered_set>

#include "docstore/crc32c.h"
#include "docstore/journal.h"
#include "docstore/query/compare.h"
#include "docstore/query/matcher.h"

namespace fs = std::filesystem;

namespace docstore {

namespace {
constexpr uint8_t kRecWrite = 1, kRecCreate = 2, kRecDrop = 3, kRecDropDb = 4, kRecIndexes = 5, kRecRename = 6,
                  kRecEnd = 0xFF;
constexpr char kCkptMagic[8] = {'D', 'S', 'C', 'K', 'P', 'T', '0', '1'};
}  // namespace

std::string id_key_of(const core::Value& id) { return query::value_key(id); }

IndexSpec index_from_spec(const core::Document& desc) {
  IndexSpec ix;
  ix.desc = desc;
  if (const core::Value* n = desc.get("name"); n && n->is_string()) ix.name = n->as_string();
  if (const core::Value* k = desc.get("key"); k && k->is_document()) ix.key = k->as_document();
  if (const core::Value* u = desc.get("unique"); u && u->is_bool()) ix.unique = u->as_bool();
  if (const core::Value* u = desc.get("sparse"); u && u->is_bool()) ix.sparse = u->as_bool();
  if (const core::Value* p = desc.get("partialFilterExpression"); p && p->is_document()) ix.partial = p->as_document();
  return ix;
}

void DocHolder::destroy() const {
  if (kind_ == Kind::kBlock) static_cast<const DocBlock*>(this)->~DocBlock();
  ::operator delete(const_cast<DocHolder*>(this));
}

size_t StoredDoc::size() const {
  uint32_t n;
  std::memcpy(&n, data_, 4);
  return le32toh(n);
}

namespace {

// A stored document as a bson_value_t, for the parser (the bytes were validated when stored).
core::Value parse_value(const uint8_t* data, size_t len, bson_type_t type) {
  bson_value_t v;
  v.value_type = type;
  v.value.v_doc.data = const_cast<uint8_t*>(data);
  v.value.v_doc.data_len = static_cast<uint32_t>(len);
  return core::from_bson_value(v);
}

}  // namespace

core::Document StoredDoc::doc() const {
  core::Value v = parse_value(data_, size(), BSON_TYPE_DOCUMENT);
  return std::move(v.as_document());
}

std::optional<core::Value> StoredDoc::get(std::string_view field) const {
  bson_t b;
  bson_iter_t it;
  if (!bson_init_static(&b, data_, size()) || !bson_iter_init(&it, &b)) return std::nullopt;
  while (bson_iter_next(&it))
    if (bson_iter_key_len(&it) == field.size() && std::memcmp(bson_iter_key(&it), field.data(), field.size()) == 0)
      return core::from_bson_value(*bson_iter_value(&it));
  return std::nullopt;
}

std::optional<core::Value> StoredDoc::id() const { return get("_id"); }

std::string StoredDoc::id_key() const {
  auto v = id();
  return v ? id_key_of(*v) : std::string();
}

DocPtr make_doc(std::string_view bytes) {
  struct Single : DocHolder {
    Single() : DocHolder(Kind::kSingle) {}
  };
  void* mem = ::operator new(sizeof(Single) + bytes.size());
  auto* h = new (mem) Single();
  auto* p = reinterpret_cast<uint8_t*>(h + 1);
  std::memcpy(p, bytes.data(), bytes.size());
  return DocPtr::adopt(h, p);
}

// ---- The _id index --------------------------------------------------------------------------

uint32_t IdIndex::hash_of(const std::string& key) {
  uint64_t h = std::hash<std::string>{}(key);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

std::optional<size_t> IdIndex::pos_of(const std::string& key, const KeyAt& key_at) const {
  if (table_.empty()) return std::nullopt;
  uint32_t h = hash_of(key);
  size_t mask = table_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    uint64_t e = table_[i];
    if (e == 0) return std::nullopt;
    if (static_cast<uint32_t>(e >> 32) == h && key_at(static_cast<uint32_t>(e) - 1) == key) return i;
  }
}

std::optional<size_t> IdIndex::find(const std::string& key, const KeyAt& key_at) const {
  auto p = pos_of(key, key_at);
  if (!p) return std::nullopt;
  return static_cast<uint32_t>(table_[*p]) - 1;
}

void IdIndex::grow() {
  std::vector<uint64_t> old;
  old.swap(table_);
  table_.assign(old.empty() ? 16 : old.size() * 2, 0);
  size_t mask = table_.size() - 1;
  for (uint64_t e : old) {
    if (e == 0) continue;
    size_t i = static_cast<uint32_t>(e >> 32) & mask;
    while (table_[i] != 0) i = (i + 1) & mask;
    table_[i] = e;
  }
}

void IdIndex::add(const std::string& key, size_t slot) {
  if ((n_ + 1) * 4 > table_.size() * 3) grow();
  uint32_t h = hash_of(key);
  size_t mask = table_.size() - 1;
  size_t i = h & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = static_cast<uint64_t>(h) << 32 | static_cast<uint64_t>(slot + 1);
  ++n_;
}

void IdIndex::set(const std::string& key, size_t slot, const KeyAt& key_at) {
  if (auto p = pos_of(key, key_at)) {
    table_[*p] = (table_[*p] & ~uint64_t{0xFFFFFFFF}) | static_cast<uint64_t>(slot + 1);
    return;
  }
  add(key, slot);
}

void IdIndex::erase(const std::string& key, const KeyAt& key_at) {
  auto p = pos_of(key, key_at);
  if (!p) return;
  // Backward-shift deletion: later entries of the probe run move up, so no tombstones are needed.
  size_t mask = table_.size() - 1, i = *p, j = i;
  while (true) {
    j = (j + 1) & mask;
    if (table_[j] == 0) break;
    size_t home = static_cast<uint32_t>(table_[j] >> 32) & mask;
    bool movable = (i <= j) ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      table_[i] = table_[j];
      i = j;
    }
  }
  table_[i] = 0;
  --n_;
}

DocBlock* DocBlock::create(size_t capacity) {
  void* mem = ::operator new(sizeof(DocBlock) + capacity);
  return new (mem) DocBlock(capacity);
}

// ---- Indexes --------------------------------------------------------------------------------

namespace {

// The last value an index key field reaches in doc (nullopt: none), walked without copying doc.
std::optional<core::Value> key_field_value(const core::Document& doc, const std::string& field) {
  std::optional<core::Value> found;
  query::for_each_path_value(doc, query::split_path(field), [&](const core::Value* v) {
    if (v) found = *v;
    return true;
  });
  return found;
}

// The top-level fields of d that the unique indexes read (all of d when a partial index's filter
// must see it): index upkeep parses these rather than the whole stored document.
core::Document unique_fields(const std::vector<IndexSpec>& ixs, const StoredDoc& d) {
  core::Document out;
  for (const auto& ix : ixs) {
    if (!ix.unique) continue;
    if (ix.partial) return d.doc();
    for (const auto& [field, dir] : ix.key) {
      size_t dot = field.find('.');
      for (const std::string& name : {field.substr(0, dot), field})
        if (!out.get(name))
          if (auto v = d.get(name)) out.append(name, std::move(*v));
      (void)dir;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> index_key(const IndexSpec& ix, const core::Document& doc) {
  std::string key;
  bool any = false;
  for (const auto& [field, dir] : ix.key) {
    std::optional<core::Value> found = key_field_value(doc, field);
    if (found) any = true;
    query::append_value_key(key, found ? *found : core::Value());
  }
  if (ix.sparse && !any) return std::nullopt;
  if (ix.partial && !query::Matcher(*ix.partial).matches(doc)) return std::nullopt;
  return key;
}

std::vector<IndexSpec> Collection::indexes() const {
  std::lock_guard lk(latch_);
  return indexes_;
}

namespace {

bool eq_indexable(const IndexSpec& ix) { return !ix.sparse && !ix.partial && !ix.key.empty(); }

// Automatic indexes: a field used this often by equality without an index, in a collection at
// least this large.
constexpr uint32_t kAutoIndexUses = 16;
constexpr size_t kAutoIndexMinDocs = 1000;
constexpr size_t kAutoIndexMax = 8;
constexpr size_t kMaxCountedFields = 1024;
// Index candidates whose bytes are loaded ahead of the matcher.
constexpr size_t kTouchAhead = 4096;

const std::vector<uint32_t> kNoSlots;
const DocPtr kNoDoc;

// The keys of a document under a path as a filter on it sees them: each value the path reaches,
// each element of an array value, null for a missing end. Arrays and documents themselves are
// left out: only scalar operands are looked up. Sorted, distinct; *multi when the document has
// more than one value there (or an array).
// Only the path's first field is parsed out of the document's bytes.
std::vector<core::Value> doc_keys(const StoredDoc& doc, const std::vector<std::string>& parts, bool* multi) {
  std::vector<core::Value> out;
  size_t reached = 0;
  auto visit = [&](const core::Value* v) {
    ++reached;
    if (!v) {
      out.emplace_back();
    } else if (v->is_array()) {
      *multi = true;
      for (const core::Value& e : v->as_array())
        if (!e.is_array() && !e.is_document()) out.push_back(e);
    } else if (!v->is_document()) {
      out.push_back(*v);
    }
    return false;
  };
  std::optional<core::Value> top = doc.get(parts.front());
  if (!top || parts.size() == 1) {
    visit(top ? &*top : nullptr);
  } else {
    static thread_local std::vector<std::string> rest;
    rest.assign(parts.begin() + 1, parts.end());
    query::for_each_path_value(*top, rest, visit);
  }
  if (reached > 1) *multi = true;
  if (out.size() > 1) {
    std::sort(out.begin(), out.end(),
              [](const core::Value& x, const core::Value& y) { return query::compare_values(x, y) < 0; });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const core::Value& x, const core::Value& y) { return query::values_equal(x, y); }),
              out.end());
  }
  return out;
}

void add_slot(std::vector<uint32_t>& v, uint32_t slot) {
  if (v.empty() || v.back() < slot) {
    v.push_back(slot);
  } else {
    auto at = std::lower_bound(v.begin(), v.end(), slot);
    if (at == v.end() || *at != slot) v.insert(at, slot);
  }
}

// a ∩ b, both ascending; gallops through b when it is much longer.
std::vector<uint32_t> intersect(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  if (b.size() > 8 * a.size()) {
    auto lo = b.begin();
    for (uint32_t x : a) {
      size_t step = 1;
      auto hi = lo;
      while (hi != b.end() && *hi < x) {
        lo = hi;
        hi = static_cast<size_t>(b.end() - hi) > step ? hi + static_cast<ptrdiff_t>(step) : b.end();
        step *= 2;
      }
      lo = std::lower_bound(lo, hi, x);
      if (lo == b.end()) break;
      if (*lo == x) out.push_back(x);
    }
  } else {
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace

bool Collection::KeyLess::operator()(const core::Value& a, const core::Value& b) const {
  return query::compare_values(a, b) < 0;
}
bool Collection::KeyLess::operator()(const core::Value& a, Rank r) const { return query::canonical_rank(a) < r.rank; }
bool Collection::KeyLess::operator()(Rank r, const core::Value& a) const { return r.rank <= query::canonical_rank(a); }

void Collection::field_add(FieldIndex& f, const StoredDoc& d, size_t slot) {
  for (auto& k : doc_keys(d, f.parts, &f.multikey)) add_slot(f.keys[std::move(k)], static_cast<uint32_t>(slot));
}

void Collection::field_remove(FieldIndex& f, const StoredDoc& d, size_t slot) {
  bool multi = false;
  for (const auto& k : doc_keys(d, f.parts, &multi))
    if (auto it = f.keys.find(k); it != f.keys.end()) {
      auto& v = it->second;
      auto at = std::lower_bound(v.begin(), v.end(), static_cast<uint32_t>(slot));
      if (at != v.end() && *at == slot) v.erase(at);
      if (v.empty()) f.keys.erase(it);
    }
}

void Collection::rebuild_fields() {
  for (auto& f : fields_) {
    f.keys.clear();
    f.multikey = false;
  }
  if (fields_.empty()) return;
  for (size_t s = 0; s < slots_; ++s)
    if (DocPtr d = at_slot(s))
      for (auto& f : fields_) field_add(f, *d, s);
}

const Collection::FieldIndex* Collection::field_for(const std::string& path) const {
  for (const auto& f : fields_)
    if (f.path == path) return &f;
  return nullptr;
}

void Collection::index_add(const core::Document& d, size_t slot) {
  if (multikey_.size() != indexes_.size()) multikey_.assign(indexes_.size(), false);
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i].unique) continue;
    for (const auto& [field, dir] : indexes_[i].key)
      if (const core::Value* v = d.get(field); v && (v->is_array() || v->is_document())) multikey_[i] = true;
    if (auto k = index_key(indexes_[i], d)) unique_maps_[i][*k] = slot;
  }
}

std::optional<std::optional<size_t>> Collection::unique_lookup(
    const std::vector<std::pair<std::string, const core::Value*>>& eq) const {
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const IndexSpec& ix = indexes_[i];
    if (!ix.unique || ix.sparse || ix.partial || (i < multikey_.size() && multikey_[i])) continue;
    std::string key;
    bool usable = true;
    for (const auto& [field, dir] : ix.key) {
      const core::Value* v = nullptr;
      for (const auto& [path, val] : eq)
        if (path == field) v = val;
      if (!v || field.find('.') != std::string::npos || v->is_null() || v->is_array() || v->is_document() ||
          v->is_opaque()) {
        usable = false;
        break;
      }
      query::append_value_key(key, *v);
    }
    if (!usable) continue;
    auto it = unique_maps_[i].find(key);
    if (it == unique_maps_[i].end()) return std::optional<size_t>{};
    return std::optional<size_t>{it->second};
  }
  return std::nullopt;
}

void Collection::index_remove(const core::Document& d, size_t slot) {
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (indexes_[i].unique)
      if (auto k = index_key(indexes_[i], d)) unique_maps_[i].erase(*k);
}

std::optional<Collection::KeyMatch> Collection::lookup(const std::vector<KeyPred>& preds) const {
  bool by_id = false;  // an `_id` equality or $in the `_id` index answers
  if (indexed())
    for (const auto& p : preds) by_id |= p.path == "_id" && p.op != KeyPred::Op::kRange;
  if (fields_.empty() && !by_id) return std::nullopt;
  struct Part {
    const std::vector<uint32_t>* ref = nullptr;
    std::vector<uint32_t> own;
    const std::vector<uint32_t>& get() const { return ref ? *ref : own; }
  };
  std::vector<Part> parts;
  KeyMatch km;
  km.exact.assign(preds.size(), false);
  size_t best = SIZE_MAX;
  auto merged = [](std::vector<const std::vector<uint32_t>*>& lists, Part& out) {
    if (lists.size() == 1) {
      out.ref = lists[0];
      return;
    }
    size_t n = 0;
    for (auto* l : lists) n += l->size();
    out.own.reserve(n);
    for (auto* l : lists) out.own.insert(out.own.end(), l->begin(), l->end());
    std::sort(out.own.begin(), out.own.end());
    out.own.erase(std::unique(out.own.begin(), out.own.end()), out.own.end());
  };
  // Equalities and $in lists first: their sizes are known at once.
  for (size_t i = 0; i < preds.size(); ++i) {
    const KeyPred& p = preds[i];
    if (p.op == KeyPred::Op::kRange) continue;
    const FieldIndex* f = field_for(p.path);
    if (!f && by_id && p.path == "_id") {
      // Not marked exact: the matcher still checks (as a point read by `_id` does).
      Part part;
      for (const core::Value& v : p.values)
        if (auto slot = id_index_.find(id_key_of(v), [this](size_t s) { return key_at(s); }))
          part.own.push_back(static_cast<uint32_t>(*slot));
      std::sort(part.own.begin(), part.own.end());
      part.own.erase(std::unique(part.own.begin(), part.own.end()), part.own.end());
      best = std::min(best, part.own.size());
      parts.push_back(std::move(part));
      continue;
    }
    if (!f) continue;
    std::vector<const std::vector<uint32_t>*> lists;
    for (const core::Value& v : p.values)
      if (auto it = f->keys.find(v); it != f->keys.end()) lists.push_back(&it->second);
    Part part;
    if (lists.empty()) part.ref = &kNoSlots;
    else merged(lists, part);
    best = std::min(best, part.get().size());
    parts.push_back(std::move(part));
    km.exact[i] = true;
  }
  // Ranges, when they narrow: reading more keys than this costs more than it saves.
  auto range = [&](const FieldIndex& f, const std::optional<core::Value>& lo, bool lo_incl,
                   const std::optional<core::Value>& hi, bool hi_incl, size_t budget) -> std::optional<Part> {
    int rank = query::canonical_rank(lo ? *lo : *hi);
    auto it =
        lo ? (lo_incl ? f.keys.lower_bound(*lo) : f.keys.upper_bound(*lo)) : f.keys.lower_bound(KeyLess::Rank{rank});
    std::vector<const std::vector<uint32_t>*> lists;
    size_t n = 0;
    for (; it != f.keys.end() && query::canonical_rank(it->first) == rank; ++it) {
      if (hi) {
        int c = query::compare_values(it->first, *hi);
        if (c > 0 || (c == 0 && !hi_incl)) break;
      }
      n += it->second.size();
      if (n > budget) return std::nullopt;
      lists.push_back(&it->second);
    }
    Part part;
    if (lists.empty()) part.ref = &kNoSlots;
    else merged(lists, part);
    return part;
  };
  for (size_t i = 0; i < preds.size(); ++i) {
    const KeyPred& p = preds[i];
    if (p.op != KeyPred::Op::kRange) continue;
    const FieldIndex* f = field_for(p.path);
    if (!f) continue;
    size_t budget = best == SIZE_MAX ? live_ / 2 : std::max<size_t>(1024, best * 8);
    if (p.lo && p.hi && f->multikey) {
      // Each bound may hold through another element: the two are two predicates.
      bool any = false;
      for (int side = 0; side < 2; ++side) {
        auto part = side == 0 ? range(*f, p.lo, p.lo_incl, std::nullopt, false, budget)
                              : range(*f, std::nullopt, false, p.hi, p.hi_incl, budget);
        if (!part) continue;
        best = std::min(best, part->get().size());
        parts.push_back(std::move(*part));
        any = true;
      }
      (void)any;
      continue;
    }
    auto part = range(*f, p.lo, p.lo_incl, p.hi, p.hi_incl, budget);
    if (!part) continue;
    best = std::min(best, part->get().size());
    parts.push_back(std::move(*part));
    km.exact[i] = true;
  }
  if (parts.empty()) return std::nullopt;
  std::sort(parts.begin(), parts.end(), [](const Part& a, const Part& b) { return a.get().size() < b.get().size(); });
  std::vector<uint32_t> cur = parts[0].get();
  // A list of every slot (a field all documents share one value of) narrows nothing.
  for (size_t i = 1; i < parts.size() && !cur.empty(); ++i)
    if (parts[i].get().size() < slots_) cur = intersect(cur, parts[i].get());
  km.slots.assign(cur.begin(), cur.end());
  return km;
}

std::optional<Collection::KeyMatch> Collection::key_slots(const std::vector<KeyPred>& preds) const {
  std::lock_guard lk(latch_);
  return lookup(preds);
}

std::optional<Collection::KeyDocs> Collection::key_candidates(const std::vector<KeyPred>& preds,
                                                              bool count_only) const {
  std::lock_guard lk(latch_);
  auto km = lookup(preds);
  if (!km) return std::nullopt;
  KeyDocs out;
  out.exact = std::move(km->exact);
  if (count_only)
    for (bool e : out.exact) count_only = count_only && e;
  if (!count_only) out.slots.reserve(km->slots.size());
  // The candidates' bytes are about to be read, and they lie scattered over memory: their first
  // bytes are loaded here, in a loop short enough for many loads to be under way at once, rather
  // than one at a time by the matcher.
  uint8_t touched = 0;
  for (size_t slot : km->slots) {
    const DocPtr& d = chunks_[slot / kChunkSize]->slots[slot % kChunkSize];
    if (!d) continue;
    ++out.count;
    if (!count_only) {
      out.slots.push_back(static_cast<uint32_t>(slot));
      if (out.count <= kTouchAhead) {
        touched ^= *d->data();
        // The fields after the first few (same page: a hint is enough).
        __builtin_prefetch(d->data() + 64);
        __builtin_prefetch(d->data() + 128);
      }
    }
  }
  out.touched = touched;
  if (!count_only && out.count) {
    out.snap.chunks.assign(chunks_.begin(), chunks_.end());
    out.snap.live = live_;
  }
  return out;
}

std::optional<std::vector<uint32_t>> Collection::slots_as_of(const CollSnapshot& snap, const std::string& path,
                                                             const std::vector<core::Value>& values) const {
  if (kind != CollKind::kCollection) return std::nullopt;
  std::vector<uint32_t> out;
  std::vector<size_t> stale;
  const size_t n = snap.chunks.size();
  {
    std::lock_guard lk(latch_);
    const FieldIndex* f = field_for(path);
    if (!f && path != "_id") return std::nullopt;
    for (const core::Value& v : values) {
      if (f) {
        if (auto it = f->keys.find(v); it != f->keys.end()) out.insert(out.end(), it->second.begin(), it->second.end());
      } else if (auto slot = id_index_.find(id_key_of(v), [this](size_t s) { return key_at(s); })) {
        out.push_back(static_cast<uint32_t>(*slot));
      }
    }
    // A chunk the collection still shares with snap holds the same documents, so the index
    // answers for it: any write since made the collection's chunk a copy (snap keeps the old
    // one alive, so no new chunk can have its address).
    auto same = [&](size_t ci) { return ci < n && ci < chunks_.size() && chunks_[ci] == snap.chunks[ci]; };
    std::erase_if(out, [&](uint32_t slot) {
      size_t ci = slot / kChunkSize;
      return !same(ci) || slot % kChunkSize >= snap.chunks[ci]->slots.size() || !snap.at(slot);
    });
    for (size_t ci = 0; ci < n; ++ci)
      if (!same(ci)) stale.push_back(ci);
  }
  if (!stale.empty()) {
    // The other chunks' documents as snap has them, keyed from their bytes.
    std::unordered_set<std::string> wanted;
    for (const core::Value& v : values) wanted.insert(query::value_key(v));
    const std::vector<std::string> parts = query::split_path(path);
    std::vector<std::string> keys;
    for (size_t ci : stale) {
      const auto& slots = snap.chunks[ci]->slots;
      for (size_t j = 0; j < slots.size(); ++j) {
        if (!slots[j]) continue;
        keys.clear();
        query::equality_keys_bson(slots[j]->bytes(), parts, keys);
        for (const auto& k : keys)
          if (wanted.count(k)) {
            out.push_back(static_cast<uint32_t>(ci * kChunkSize + j));
            break;
          }
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Collection::note_unserved(const std::vector<KeyPred>& preds) {
  if (!indexed()) return;
  FieldIndex f;
  CollSnapshot snap;
  size_t n = 0;
  uint64_t epoch = 0;
  auto autos = [this] {
    size_t k = 0;
    for (const auto& x : fields_) k += x.automatic;
    return k;
  };
  {
    std::lock_guard lk(latch_);
    if (live_ < kAutoIndexMinDocs || building_ || autos() >= kAutoIndexMax) return;
    if (uses_.size() > kMaxCountedFields) uses_.clear();  // field names come from clients
    for (const auto& p : preds) {
      if (p.op == KeyPred::Op::kRange || p.path == "_id" || field_for(p.path)) continue;
      if (++uses_[p.path] < kAutoIndexUses || !f.path.empty()) continue;
      uses_.erase(p.path);
      f.path = p.path;
    }
    if (f.path.empty()) return;
    building_ = true;
    snap.chunks.assign(chunks_.begin(), chunks_.end());
    n = slots_;
    epoch = epoch_;
  }
  // Built from a snapshot, outside the latch: readers and writers go on meanwhile.
  f.parts = query::split_path(f.path);
  f.automatic = true;
  for (size_t s = 0; s < n; ++s)
    if (const DocPtr& d = snap.at(s)) field_add(f, *d, s);
  std::lock_guard lk(latch_);
  building_ = false;
  // Slots renumbered meanwhile, or an index on the field came: the next uses try again.
  if (epoch != epoch_ || field_for(f.path) || autos() >= kAutoIndexMax) return;
  // Catch up with the writes since the snapshot: a written chunk is a copy (copy-on-write), so
  // only chunks no longer shared with the snapshot can hold changed documents.
  for (size_t ci = 0; ci < snap.chunks.size(); ++ci) {
    if (chunks_[ci] == snap.chunks[ci]) continue;
    const auto& before = snap.chunks[ci]->slots;
    const auto& now = chunks_[ci]->slots;
    for (size_t j = 0; j < before.size(); ++j) {
      const DocPtr& was = before[j];
      const DocPtr& is = j < now.size() ? now[j] : kNoDoc;
      if (was == is) continue;
      size_t slot = ci * kChunkSize + j;
      if (was) field_remove(f, *was, slot);
      if (is) field_add(f, *is, slot);
    }
  }
  for (size_t s = n; s < slots_; ++s)
    if (DocPtr d = at_slot(s)) field_add(f, *d, s);
  fields_.push_back(std::move(f));
}

const IndexSpec* Collection::unique_conflict(const core::Document& doc, std::optional<size_t> self,
                                             core::Document* key_value) const {
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i].unique) continue;
    auto k = index_key(indexes_[i], doc);
    if (!k) continue;
    auto it = unique_maps_[i].find(*k);
    if (it == unique_maps_[i].end() || (self && it->second == *self)) continue;
    if (key_value) {
      core::Document kv;
      for (const auto& [field, dir] : indexes_[i].key) {
        std::optional<core::Value> found = key_field_value(doc, field);
        kv.append(field, found ? *found : core::Value());
      }
      *key_value = std::move(kv);
    }
    return &indexes_[i];
  }
  return nullptr;
}

bool Collection::set_indexes(std::vector<IndexSpec> specs, std::string* dup_index, core::Document* dup_key) {
  std::vector<std::unordered_map<std::string, size_t>> maps(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!specs[i].unique) continue;
    for (size_t s = 0; s < slots_; ++s) {
      DocPtr d = at_slot(s);
      if (!d) continue;
      core::Document doc = d->doc();
      auto k = index_key(specs[i], doc);
      if (!k) continue;
      if (!maps[i].emplace(*k, s).second) {
        if (dup_index) *dup_index = specs[i].name;
        if (dup_key) {
          core::Document kv;
          for (const auto& [field, dir] : specs[i].key) {
            const core::Value* v = doc.get(field);
            kv.append(field, v ? *v : core::Value());
          }
          *dup_key = std::move(kv);
        }
        return false;
      }
    }
  }
  // Every field of every full index gets a key map; automatic ones on other fields stay.
  std::vector<FieldIndex> fields;
  for (const auto& ix : specs) {
    if (!eq_indexable(ix)) continue;
    for (const auto& [path, dir] : ix.key) {
      bool have = false;
      for (const auto& f : fields) have |= f.path == path;
      if (have) continue;
      FieldIndex f;
      f.path = path;
      f.parts = query::split_path(path);
      for (size_t s = 0; s < slots_; ++s)
        if (DocPtr d = at_slot(s)) field_add(f, *d, s);
      fields.push_back(std::move(f));
    }
  }
  std::lock_guard lk(latch_);
  for (auto& old : fields_) {
    bool have = false;
    for (const auto& f : fields) have |= f.path == old.path;
    if (!have && old.automatic) fields.push_back(std::move(old));
  }
  indexes_ = std::move(specs);
  unique_maps_ = std::move(maps);
  fields_ = std::move(fields);
  multikey_.assign(indexes_.size(), false);
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (indexes_[i].unique)
      for (size_t s = 0; s < slots_ && !multikey_[i]; ++s)
        if (DocPtr d = at_slot(s))
          for (const auto& [field, dir] : indexes_[i].key)
            if (auto v = d->get(field); v && (v->is_array() || v->is_document())) multikey_[i] = true;
  return true;
}

// ---- Collection ----------------------------------------------------------------------------

Collection::Collection(std::string db_, std::string name_, CollKind kind_, core::Document options_)
    : db(std::move(db_)), name(std::move(name_)), kind(kind_), options(std::move(options_)), instance([] {
        static std::atomic<uint64_t> next{1};
        return next++;
      }()) {}

CollSnapshot Collection::snapshot() const {
  std::lock_guard lk(latch_);
  CollSnapshot s;
  s.chunks.assign(chunks_.begin(), chunks_.end());
  s.blocks = blocks_;
  if (!blocks_.empty()) s.last_used = blocks_.back()->used();
  s.live = live_;
  s.instance = instance;
  s.version = version_.load();
  return s;
}

DocPtr Collection::find_id(const std::string& key) const {
  std::lock_guard lk(latch_);
  auto slot = id_index_.find(key, [this](size_t s) { return key_at(s); });
  if (!slot) return nullptr;
  return chunks_[*slot / kChunkSize]->slots[*slot % kChunkSize];
}

std::string Collection::key_at(size_t slot) const {
  DocPtr d = at_slot(slot);
  return d ? d->id_key() : std::string();
}

size_t Collection::count() const {
  std::lock_guard lk(latch_);
  return live_;
}

DocPtr Collection::at_slot(size_t slot) const {
  if (slot >= slots_) return nullptr;
  return chunks_[slot / kChunkSize]->slots[slot % kChunkSize];
}

std::optional<size_t> Collection::slot_of(const std::string& key) const {
  return id_index_.find(key, [this](size_t s) { return key_at(s); });
}

std::shared_ptr<Collection> Collection::moved_to(std::string to_db, std::string to_name) const {
  auto c = std::make_shared<Collection>(std::move(to_db), std::move(to_name), kind, options);
  std::lock_guard lk(latch_);
  c->chunks_ = chunks_;  // shared until either side writes (copy-on-write)
  c->id_index_ = id_index_;
  c->indexes_ = indexes_;
  c->unique_maps_ = unique_maps_;
  c->fields_ = fields_;
  c->multikey_ = multikey_;
  c->slots_ = slots_;
  c->live_ = live_;
  c->version_ = version_.load() + 1;
  c->bytes_ = bytes_.load();
  return c;
}

Chunk& Collection::writable(size_t ci) {
  if (chunks_[ci].use_count() > 1) chunks_[ci] = std::make_shared<Chunk>(*chunks_[ci]);
  return *chunks_[ci];
}

void Collection::insert(DocPtr d) {
  std::lock_guard lk(latch_);
  if (kind == CollKind::kTimeSeries) {
    append_locked(d->bytes());
    return;
  }
  if (chunks_.empty() || chunks_.back()->slots.size() >= kChunkSize) {
    auto c = std::make_shared<Chunk>();
    c->slots.reserve(kChunkSize);
    chunks_.push_back(std::move(c));
  }
  if (indexed()) id_index_.set(d->id_key(), slots_, [this](size_t s) { return key_at(s); });
  if (any_index()) {
    if (has_unique()) index_add(unique_fields(indexes_, *d), slots_);
    for (auto& f : fields_) field_add(f, *d, slots_);
  }
  bytes_ += d->size();
  writable(chunks_.size() - 1).slots.push_back(std::move(d));
  ++slots_;
  ++live_;
  ++version_;
}

namespace {
// Time-series blocks start small (thousands of collections may hold few documents each) and
// double up to this size. The sizes are of whole allocations, header included: a request just
// over a power of two would take the allocator's next size class (a quarter more with jemalloc).
constexpr size_t kFirstBlock = 16u << 10, kMaxBlock = 1u << 20;
}  // namespace

void Collection::append(std::string_view bytes) {
  std::lock_guard lk(latch_);
  append_locked(bytes);
}

void Collection::append_locked(std::string_view bytes) {
  DocBlock* b = blocks_.empty() ? nullptr : blocks_.back().get();
  if (!b || b->capacity() - b->used() < bytes.size()) {
    size_t alloc = b ? std::min(kMaxBlock, (b->capacity() + sizeof(DocBlock)) * 2) : kFirstBlock;
    blocks_.emplace_back(DocBlock::create(std::max(alloc - sizeof(DocBlock), bytes.size())));
    b = blocks_.back().get();
  }
  // Bytes past used() are read by no snapshot: writing them races with nobody.
  std::memcpy(b->base() + b->used(), bytes.data(), bytes.size());
  b->set_used(b->used() + bytes.size());
  bytes_ += bytes.size();
  ++live_;
  ++version_;
}

void Collection::replace_slot(size_t slot, DocPtr d) {
  std::lock_guard lk(latch_);
  auto& cur = writable(slot / kChunkSize).slots[slot % kChunkSize];
  if (any_index()) {
    if (has_unique()) {
      if (!cur) {
        index_add(unique_fields(indexes_, *d), slot);
      } else {
        // Most updates keep the unique keys: the maps change only for a key that moved.
        core::Document before = unique_fields(indexes_, *cur), after = unique_fields(indexes_, *d);
        if (multikey_.size() != indexes_.size()) multikey_.assign(indexes_.size(), false);
        for (size_t i = 0; i < indexes_.size(); ++i) {
          if (!indexes_[i].unique) continue;
          for (const auto& [field, dir] : indexes_[i].key)
            if (const core::Value* v = after.get(field); v && (v->is_array() || v->is_document())) multikey_[i] = true;
          auto k0 = index_key(indexes_[i], before), k1 = index_key(indexes_[i], after);
          if (k0 == k1) continue;
          if (k0) unique_maps_[i].erase(*k0);
          if (k1) unique_maps_[i][*k1] = slot;
        }
      }
    }
    for (auto& f : fields_) {
      // Most updates leave the indexed fields alone: only changed keys move.
      bool multi = false;
      std::vector<core::Value> before = cur ? doc_keys(*cur, f.parts, &multi) : std::vector<core::Value>{};
      std::vector<core::Value> after = doc_keys(*d, f.parts, &f.multikey);
      auto same = [](const core::Value& x, const core::Value& y) { return query::compare_values(x, y) < 0; };
      std::vector<core::Value> gone, added;
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone), same);
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added), same);
      for (const auto& k : gone)
        if (auto it = f.keys.find(k); it != f.keys.end()) {
          auto& v = it->second;
          auto at = std::lower_bound(v.begin(), v.end(), static_cast<uint32_t>(slot));
          if (at != v.end() && *at == slot) v.erase(at);
          if (v.empty()) f.keys.erase(it);
        }
      for (auto& k : added) add_slot(f.keys[std::move(k)], static_cast<uint32_t>(slot));
    }
  }
  if (cur) bytes_ -= cur->size();
  bytes_ += d->size();
  cur = std::move(d);
  ++version_;
}

void Collection::remove_slot(size_t slot) {
  std::lock_guard lk(latch_);
  auto& c = writable(slot / kChunkSize);
  auto& d = c.slots[slot % kChunkSize];
  if (!d) return;
  if (indexed()) id_index_.erase(d->id_key(), [this](size_t s) { return key_at(s); });
  // Key maps keep the slot (readers skip empty slots) until compact() renumbers: removing it
  // from long slot lists one document at a time would cost a pass over each.
  if (has_unique()) index_remove(unique_fields(indexes_, *d), slot);
  bytes_ -= d->size();
  d = nullptr;
  --live_;
  ++version_;
}

void Collection::clear() {
  std::lock_guard lk(latch_);
  chunks_.clear();
  blocks_.clear();
  id_index_.clear();
  for (auto& m : unique_maps_) m.clear();
  for (auto& f : fields_) {
    f.keys.clear();
    f.multikey = false;
  }
  multikey_.assign(indexes_.size(), false);
  slots_ = live_ = 0;
  bytes_ = 0;
  ++version_;
  ++epoch_;
}

void Collection::compact() {
  if (kind == CollKind::kTimeSeries) return;
  size_t dead = slots_ - live_;
  if (live_ == 0 && slots_ > 0) return clear();
  if (dead < 4096 || dead < live_) return;
  std::vector<std::shared_ptr<Chunk>> fresh;
  IdIndex index;
  size_t n = 0;
  for (const auto& c : chunks_)
    for (const auto& d : c->slots) {
      if (!d) continue;
      if (fresh.empty() || fresh.back()->slots.size() >= kChunkSize) {
        fresh.push_back(std::make_shared<Chunk>());
        fresh.back()->slots.reserve(kChunkSize);
      }
      fresh.back()->slots.push_back(d);
      if (indexed()) index.add(d->id_key(), n);
      ++n;
    }
  std::lock_guard lk(latch_);
  chunks_.swap(fresh);
  id_index_ = std::move(index);
  slots_ = n;
  ++epoch_;
  for (auto& m : unique_maps_) m.clear();
  if (has_unique())
    for (size_t s = 0; s < slots_; ++s) index_add(at_slot(s)->doc(), s);
  rebuild_fields();
}

// ---- Store ----------------------------------------------------------------------------------

void Store::Barrier::enter() {
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return !closing; });
  ++active;
}
void Store::Barrier::leave() {
  std::lock_guard lk(m);
  if (--active == 0) cv.notify_all();
}
void Store::Barrier::close() {
  std::unique_lock lk(m);
  cv.wait(lk, [&] { return !closing; });
  closing = true;
  cv.wait(lk, [&] { return active == 0; });
}
void Store::Barrier::open() {
  std::lock_guard lk(m);
  closing = false;
  cv.notify_all();
}

namespace {

std::string encode_create(const std::string& db, const std::string& name, CollKind kind,
                          const core::Document& options) {
  std::string s;
  put_u8(s, kRecCreate);
  put_str(s, db);
  put_str(s, name);
  put_u8(s, static_cast<uint8_t>(kind));
  put_str(s, core::to_bson_bytes(options));
  return s;
}

std::string encode_indexes(const Collection& c) {
  std::string s;
  put_u8(s, kRecIndexes);
  put_str(s, c.db);
  put_str(s, c.name);
  core::Array specs;
  for (const auto& ix : c.indexes()) specs.push_back(core::Value(ix.desc));
  core::Document d;
  d.append("indexes", std::move(specs));
  put_str(s, core::to_bson_bytes(d));
  return s;
}

std::string encode_rename(const std::string& db, const std::string& name, const std::string& to_db,
                          const std::string& to_name) {
  std::string s;
  put_u8(s, kRecRename);
  put_str(s, db);
  put_str(s, name);
  put_str(s, to_db);
  put_str(s, to_name);
  return s;
}

std::string encode_drop(const std::string& db, const std::string& name) {
  std::string s;
  put_u8(s, kRecDrop);
  put_str(s, db);
  put_str(s, name);
  return s;
}

}  // namespace

Store::Store(Options opts) : opts_(std::move(opts)) {
  if (opts_.memory) return;
  fs::create_directories(opts_.dbpath);
  std::string lock_path = opts_.dbpath + "/docstore.lock";
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0 || ::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0)
    throw std::runtime_error("the data folder " + opts_.dbpath + " is in use by another docstore");
  try {
    recover();
  } catch (...) {
    ::close(lock_fd_);  // a refused start leaves the folder free for the next try
    throw;
  }
  ckpt_thread_ = std::thread([this] { checkpoint_loop(); });
}

Store::~Store() {
  shutdown();
  journal_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void Store::shutdown() {
  {
    std::lock_guard lk(stop_mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  if (ckpt_thread_.joinable()) ckpt_thread_.join();
  if (journal_) journal_->sync_all();
}

CollPtr Store::get(const std::string& db, const std::string& name) const {
  std::shared_lock lk(catalog_mu_);
  auto d = dbs_.find(db);
  if (d == dbs_.end()) return nullptr;
  auto c = d->second.find(name);
  return c == d->second.end() ? nullptr : c->second;
}

std::vector<CollPtr> Store::list(const std::string& db) const {
  std::shared_lock lk(catalog_mu_);
  std::vector<CollPtr> out;
  auto d = dbs_.find(db);
  if (d != dbs_.end())
    for (auto& [n, c] : d->second) out.push_back(c);
  return out;
}

std::vector<std::string> Store::databases() const {
  std::shared_lock lk(catalog_mu_);
  std::vector<std::string> out;
  for (auto& [n, d] : dbs_)
    if (!d.empty()) out.push_back(n);
  return out;
}

CollPtr Store::create_locked(const std::string& db, const std::string& name, CollKind kind,
                             const core::Document& options) {
  auto& colls = dbs_[db];
  auto it = colls.find(name);
  if (it != colls.end()) return nullptr;
  auto c = std::make_shared<Collection>(db, name, kind, options);
  colls.emplace(name, c);
  if (journal_) journal_->append(encode_create(db, name, kind, options));
  return c;
}

bool Store::create(const std::string& db, const std::string& name, CollKind kind, const core::Document& options,
                   uint64_t* lsn) {
  refuse_if_full();
  barrier_.enter();
  bool ok;
  {
    std::unique_lock lk(catalog_mu_);
    ok = create_locked(db, name, kind, options) != nullptr;
    if (lsn) *lsn = journal_ ? journal_->last_lsn() : 0;
  }
  barrier_.leave();
  return ok;
}

bool Store::drop(const std::string& db, const std::string& name, uint64_t* lsn) {
  refuse_if_full();
  barrier_.enter();
  bool found = false;
  if (CollPtr c = get(db, name)) {
    std::lock_guard wl(c->write_mu);
    std::unique_lock lk(catalog_mu_);
    auto d = dbs_.find(db);
    if (d != dbs_.end()) {
      auto it = d->second.find(name);
      if (it != d->second.end() && it->second == c) {
        c->dropped = true;
        d->second.erase(it);
        if (d->second.empty()) dbs_.erase(d);
        found = true;
        if (journal_) journal_->append(encode_drop(db, name));
      }
    }
    if (lsn) *lsn = journal_ ? journal_->last_lsn() : 0;
  }
  barrier_.leave();
  return found;
}

int Store::rename(const std::string& db, const std::string& name, const std::string& to_db, const std::string& to_name,
                  bool drop_target, uint64_t* lsn) {
  if (db == to_db && name == to_name) return 20;
  refuse_if_full();
  barrier_.enter();
  int result = 0;
  while (true) {
    CollPtr src = get(db, name);
    CollPtr dst = get(to_db, to_name);
    if (!src) {
      result = 26;
      break;
    }
    if (src->kind == CollKind::kView || (dst && dst->kind == CollKind::kView)) {
      result = 166;
      break;
    }
    if (src->kind == CollKind::kTimeSeries) {
      result = 20;
      break;
    }
    if (dst && !drop_target) {
      result = 48;
      break;
    }
    // Writers of either side wait; std::lock orders the two locks against another rename.
    std::unique_lock<std::mutex> sl(src->write_mu, std::defer_lock), dl;
    if (dst) {
      dl = std::unique_lock<std::mutex>(dst->write_mu, std::defer_lock);
      std::lock(sl, dl);
    } else {
      sl.lock();
    }
    std::unique_lock lk(catalog_mu_);
    auto find_in = [&](const std::string& d, const std::string& n) -> CollPtr {
      auto di = dbs_.find(d);
      if (di == dbs_.end()) return nullptr;
      auto ci = di->second.find(n);
      return ci == di->second.end() ? nullptr : ci->second;
    };
    if (find_in(db, name) != src || find_in(to_db, to_name) != dst) continue;  // the catalog moved meanwhile
    CollPtr moved = src->moved_to(to_db, to_name);
    src->dropped = true;
    if (dst) dst->dropped = true;
    dbs_[to_db][to_name] = std::move(moved);
    auto& colls = dbs_[db];
    colls.erase(name);
    if (colls.empty()) dbs_.erase(db);
    if (journal_) journal_->append(encode_rename(db, name, to_db, to_name));
    break;
  }
  if (lsn) *lsn = journal_ ? journal_->last_lsn() : 0;
  barrier_.leave();
  return result;
}

uint64_t Store::log_indexes(const Collection& c) {
  if (!journal_) return 0;
  return journal_->append(encode_indexes(c));
}

bool Store::drop_database(const std::string& db, uint64_t* lsn) {
  bool any = false;
  for (auto& c : list(db)) any |= drop(db, c->name, lsn);
  return any;
}

Store::WriteScope::WriteScope(Store& store, const std::string& db, const std::string& name, bool create_it)
    : store_(store), db_(db), name_(name) {
  store_.refuse_if_full();
  store_.barrier_.enter();
  entered_ = true;
  while (true) {
    coll_ = store_.get(db, name);
    if (!coll_) {
      if (!create_it) return;
      std::unique_lock lk(store_.catalog_mu_);
      coll_ = store_.create_locked(db, name, CollKind::kCollection, {});
      if (!coll_) continue;  // created meanwhile
    }
    lock_ = std::unique_lock<std::mutex>(coll_->write_mu);
    if (!coll_->dropped) return;
    lock_.unlock();
  }
}

Collection* Store::WriteScope::create() {
  if (coll_) return coll_.get();
  while (true) {
    coll_ = store_.get(db_, name_);
    if (!coll_) {
      std::unique_lock lk(store_.catalog_mu_);
      coll_ = store_.create_locked(db_, name_, CollKind::kCollection, {});
      if (!coll_) continue;
    }
    lock_ = std::unique_lock<std::mutex>(coll_->write_mu);
    if (!coll_->dropped) return coll_.get();
    lock_.unlock();
  }
}

void Store::WriteScope::reserve(size_t bytes) {
  if (store_.journal_) rec_.reserve(Journal::kFrameBytes + 16 + db_.size() + name_.size() + bytes);
}

void Store::WriteScope::log(WriteOp::Kind kind, std::string_view bytes) {
  if (!store_.journal_) return;
  if (n_ops_ == 0) {
    rec_.assign(Journal::kFrameBytes, '\0');  // the frame, filled in by the journal
    put_u8(rec_, kRecWrite);
    put_str(rec_, db_);
    put_str(rec_, name_);
    put_u32(rec_, 0);  // operation count, set at commit
  }
  ++n_ops_;
  put_u8(rec_, kind);
  put_str(rec_, bytes);
}

uint64_t Store::WriteScope::commit() {
  if (!store_.journal_ || n_ops_ == 0) return lsn_;
  size_t at = Journal::kFrameBytes + 1 + 4 + db_.size() + 4 + name_.size();
  for (int i = 0; i < 4; ++i) rec_[at + static_cast<size_t>(i)] = static_cast<char>((n_ops_ >> (8 * i)) & 0xFF);
  n_ops_ = 0;
  lsn_ = store_.journal_->append_framed(std::move(rec_));
  std::string().swap(rec_);
  return lsn_;
}

Store::WriteScope::~WriteScope() {
  commit();
  if (coll_ && lock_.owns_lock()) coll_->compact();
  if (lock_.owns_lock()) lock_.unlock();
  if (entered_) store_.barrier_.leave();
}

void Store::refuse_if_full() {
  std::string why;
  if (journal_ && !journal_->writable(&why))
    throw StorageFull("the journal cannot be written (" + why + "); writes are refused until it can");
}

bool Store::wait_durable(uint64_t lsn, std::optional<bool> j) {
  if (!journal_ || lsn == 0) return true;
  bool sync = j.value_or(opts_.sync == SyncMode::kAlways);
  return journal_->wait(lsn, sync);
}

void Store::when_durable(uint64_t lsn, std::optional<bool> j, std::function<void(bool)> done) {
  if (!journal_ || lsn == 0) return done(true);
  bool sync = j.value_or(opts_.sync == SyncMode::kAlways);
  if (!sync) {
    // A write(2) is quicker than handing the wait to another thread.
    return done(journal_->wait(lsn, false));
  }
  journal_->wait_async(lsn, true, std::move(done));
}

// ---- Recovery and checkpoints ---------------------------------------------------------------

void Store::apply_record(std::string_view payload, const std::vector<DocPtr>* parsed) {
  Reader r(payload);
  r.u64();  // sequence number
  uint8_t type = r.u8();
  switch (type) {
    case kRecCreate: {
      std::string db(r.str()), name(r.str());
      auto kind = static_cast<CollKind>(r.u8());
      auto opt = r.str();
      core::Document options = core::from_bson(reinterpret_cast<const uint8_t*>(opt.data()), opt.size());
      auto& colls = dbs_[db];
      colls[name] = std::make_shared<Collection>(db, name, kind, std::move(options));
      break;
    }
    case kRecDrop: {
      std::string db(r.str()), name(r.str());
      auto d = dbs_.find(db);
      if (d != dbs_.end()) {
        d->second.erase(name);
        if (d->second.empty()) dbs_.erase(d);
      }
      break;
    }
    case kRecRename: {
      std::string db(r.str()), name(r.str()), to_db(r.str()), to_name(r.str());
      auto d = dbs_.find(db);
      if (d == dbs_.end()) break;
      auto it = d->second.find(name);
      if (it == d->second.end()) break;
      CollPtr moved = it->second->moved_to(to_db, to_name);
      d->second.erase(it);
      if (d->second.empty()) dbs_.erase(d);
      dbs_[to_db][to_name] = std::move(moved);
      break;
    }
    case kRecDropDb: {
      dbs_.erase(std::string(r.str()));
      break;
    }
    case kRecWrite: {
      std::string db(r.str()), name(r.str());
      auto& slot = dbs_[db][name];
      if (!slot) slot = std::make_shared<Collection>(db, name, CollKind::kCollection, core::Document{});
      Collection& c = *slot;
      uint32_t n = r.u32();
      auto doc_at = [&](uint32_t i, std::string_view bytes) {
        return parsed && i < parsed->size() && (*parsed)[i] ? (*parsed)[i] : make_doc(bytes);
      };
      for (uint32_t i = 0; i < n; ++i) {
        auto kind = static_cast<WriteOp::Kind>(r.u8());
        auto bytes = r.str();
        switch (kind) {
          case WriteOp::kInsert: {
            DocPtr d = doc_at(i, bytes);
            if (c.indexed() && c.slot_of(d->id_key())) break;
            c.insert(std::move(d));
            break;
          }
          case WriteOp::kUpdate: {
            DocPtr d = doc_at(i, bytes);
            if (auto s = c.slot_of(d->id_key())) c.replace_slot(*s, std::move(d));
            break;
          }
          case WriteOp::kDelete: {
            DocPtr d = doc_at(i, bytes);
            if (auto s = c.slot_of(d->id_key())) c.remove_slot(*s);
            break;
          }
          case WriteOp::kClear:
            c.clear();
            break;
        }
      }
      c.compact();
      break;
    }
    case kRecIndexes: {
      std::string db(r.str()), name(r.str());
      auto b = r.str();
      core::Document d = core::from_bson(reinterpret_cast<const uint8_t*>(b.data()), b.size());
      auto& slot = dbs_[db][name];
      if (!slot) slot = std::make_shared<Collection>(db, name, CollKind::kCollection, core::Document{});
      std::vector<IndexSpec> specs;
      for (const auto& v : d.at("indexes").as_array()) specs.push_back(index_from_spec(v.as_document()));
      slot->set_indexes(std::move(specs), nullptr, nullptr);
      break;
    }
    case kRecEnd:
      break;
    default:
      throw std::runtime_error("unknown journal record type");
  }
}

namespace {

// The documents of a write record, parsed (the costly part of recovery, done in parallel).
std::vector<DocPtr> parse_write(std::string_view payload) {
  std::vector<DocPtr> out;
  Reader r(payload);
  r.u64();
  if (r.u8() != kRecWrite) return out;
  r.str();
  r.str();
  uint32_t n = r.u32();
  out.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    auto kind = static_cast<WriteOp::Kind>(r.u8());
    auto bytes = r.str();
    out.push_back(kind == WriteOp::kClear ? nullptr : make_doc(bytes));
  }
  return out;
}

}  // namespace

// Applies records in order, parsing their documents on every core a batch at a time.
class Store::Replayer {
 public:
  explicit Replayer(Store& s) : s_(s), threads_(std::max(1u, std::thread::hardware_concurrency())) {}
  void add(std::string_view payload) {
    batch_.push_back(payload);
    bytes_ += payload.size();
    if (bytes_ >= (64u << 20) || batch_.size() >= 65536) flush();
  }
  void flush() {
    std::vector<std::vector<DocPtr>> parsed(batch_.size());
    std::vector<std::thread> ts;
    std::atomic<size_t> next{0};
    std::exception_ptr error;
    std::mutex err_mu;
    for (unsigned t = 0; t < threads_ && t < batch_.size(); ++t)
      ts.emplace_back([&] {
        pthread_setname_np(pthread_self(), "ds-recover");
        for (size_t i; (i = next++) < batch_.size();) {
          try {
            parsed[i] = parse_write(batch_[i]);
          } catch (...) {
            std::lock_guard lk(err_mu);
            error = std::current_exception();
          }
        }
      });
    for (auto& t : ts) t.join();
    if (error) std::rethrow_exception(error);
    for (size_t i = 0; i < batch_.size(); ++i) s_.apply_record(batch_[i], &parsed[i]);
    batch_.clear();
    bytes_ = 0;
  }

 private:
  Store& s_;
  unsigned threads_;
  std::vector<std::string_view> batch_;
  size_t bytes_ = 0;
};

void Store::recover() {
  Replayer replay(*this);
  std::string ckpt = opts_.dbpath + "/checkpoint.bin";
  uint64_t first_seq = 1, lsn = 0;
  if (fs::exists(ckpt)) {
    // A checkpoint is only renamed into place once complete and synced: any fault is fatal.
    int fd = ::open(ckpt.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + ckpt);
    ::close(fd);
    bool ended = false;
    std::string header;
    {
      FILE* f = std::fopen(ckpt.c_str(), "rb");
      char h[24];
      if (!f || std::fread(h, 1, 24, f) != 24 || std::memcmp(h, kCkptMagic, 8) != 0) {
        if (f) std::fclose(f);
        throw std::runtime_error("bad checkpoint header in " + ckpt);
      }
      std::fclose(f);
      Reader r(std::string_view(h + 8, 16));
      first_seq = r.u64();
      lsn = r.u64();
    }
    // Records follow the 24-byte header in journal framing.
    std::string body_path = ckpt;
    std::string data;
    {
      FILE* f = std::fopen(ckpt.c_str(), "rb");
      std::fseek(f, 0, SEEK_END);
      long size = std::ftell(f);
      std::fseek(f, 24, SEEK_SET);
      data.resize(static_cast<size_t>(size - 24));
      if (!data.empty() && std::fread(data.data(), 1, data.size(), f) != data.size()) {
        std::fclose(f);
        throw std::runtime_error("short checkpoint " + ckpt);
      }
      std::fclose(f);
    }
    size_t pos = 0;
    while (pos + 8 <= data.size()) {
      Reader h(std::string_view(data).substr(pos, 8));
      uint32_t len = h.u32(), crc = h.u32();
      if (len < 9 || pos + 8 + len > data.size()) break;
      std::string_view payload(data.data() + pos + 8, len);
      if (crc32c(payload.data(), payload.size()) != crc) break;
      if (static_cast<uint8_t>(payload[8]) == kRecEnd) {
        ended = true;
        break;
      }
      replay.add(payload);
      pos += 8 + len;
    }
    replay.flush();
    if (!ended) throw std::runtime_error("the checkpoint " + ckpt + " is incomplete or corrupt");
  }
  std::vector<uint64_t> seqs;
  for (auto& e : fs::directory_iterator(opts_.dbpath)) {
    std::string n = e.path().filename().string();
    if (n.rfind("journal.", 0) == 0 && n.size() > 12 && n.substr(n.size() - 4) == ".log") {
      uint64_t s = std::stoull(n.substr(8, n.size() - 12));
      if (s >= first_seq) seqs.push_back(s);
    }
  }
  std::sort(seqs.begin(), seqs.end());
  // A bad record is a torn tail (an append the process or the power cut short) only when it
  // is the last thing in the newest file: then it is cut off. Anywhere else, acknowledged
  // records follow it, so the start stops (changing no file) unless asked to repair.
  struct Damage {
    std::string path;
    uint64_t offset = 0, dropped = 0;   // where the intact records end; bytes after them
    std::optional<uint64_t> intact_at;  // a later intact record in the same file
  };
  std::optional<Damage> damage;
  std::vector<uint64_t> files_after;  // journal files after the damaged one
  uint64_t max_lsn = lsn, seen_lsn = lsn;
  for (uint64_t s : seqs) {
    if (damage) {
      files_after.push_back(s);
      continue;
    }
    std::string path = Journal::file_name(opts_.dbpath, s);
    std::string data = Journal::load(path);
    uint64_t good = Journal::scan(data, [&](std::string_view payload) {
      Reader r(payload);
      uint64_t l = r.u64();
      seen_lsn = std::max(seen_lsn, l);
      if (l <= lsn) return;
      replay.add(payload);
      max_lsn = std::max(max_lsn, l);
    });
    replay.flush();
    if (good < data.size()) damage = Damage{path, good, data.size() - good, Journal::next_intact(data, good, seen_lsn)};
  }
  if (damage) {
    const bool torn_tail = files_after.empty() && !damage->intact_at;
    if (!torn_tail) {
      std::string where = "the journal " + damage->path + " is damaged at offset " + std::to_string(damage->offset) +
                          " (" + std::to_string(damage->dropped) + " bytes from there";
      if (damage->intact_at) where += ", with intact records from offset " + std::to_string(*damage->intact_at);
      where += ")";
      if (!files_after.empty())
        where += " and " + std::to_string(files_after.size()) + " newer journal file(s) follow it";
      if (!opts_.repair)
        throw std::runtime_error(where + ": acknowledged writes would be lost; nothing was changed. Keep a copy of " +
                                 opts_.dbpath +
                                 "; --repair starts from the records before the damage and sets the rest aside");
      // Repair: the records after the damage are kept beside the journal, never read again.
      std::string aside = damage->path + ".dropped";
      {
        std::string data = Journal::load(damage->path);
        int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !file_layer().write(fd, data.data() + damage->offset, data.size() - damage->offset, nullptr) ||
            ::fsync(fd) != 0) {
          if (fd >= 0) ::close(fd);
          throw std::runtime_error("repair: cannot write " + aside + ": " + std::strerror(errno));
        }
        ::close(fd);
      }
      spdlog::warn("repair: {}; the {} bytes from offset {} are set aside in {}", where, damage->dropped,
                   damage->offset, aside);
      for (uint64_t s : files_after) {
        std::string path = Journal::file_name(opts_.dbpath, s);
        std::string to = path + ".dropped";
        uint64_t bytes = std::filesystem::file_size(path);
        if (::rename(path.c_str(), to.c_str()) != 0)
          throw std::runtime_error("repair: cannot rename " + path + ": " + std::strerror(errno));
        spdlog::warn("repair: the journal {} ({} bytes) after the damage is set aside as {}", path, bytes, to);
      }
    } else {
      spdlog::warn("journal {}: torn tail at offset {} cut off ({} bytes dropped)", damage->path, damage->offset,
                   damage->dropped);
    }
    // Nothing after the intact records is ever read as a record again.
    // Synced before a newer file can exist, so a power cut cannot leave the cut undone behind it.
    int fd = ::open(damage->path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(damage->offset)) != 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      throw std::runtime_error("cannot truncate " + damage->path + ": " + std::strerror(errno));
    }
    ::close(fd);
  }
  uint64_t next_seq = seqs.empty() ? first_seq : seqs.back() + 1;
  journal_ = std::make_unique<Journal>(opts_.dbpath, next_seq, max_lsn + 1, opts_.sync, opts_.sync_interval_ms);
}

void Store::checkpoint_loop() {
  pthread_setname_np(pthread_self(), "ds-checkpoint");
  auto last = std::chrono::steady_clock::now();
  auto not_before = last;
  std::unique_lock lk(stop_mu_);
  while (!stopping_) {
    stop_cv_.wait_for(lk, std::chrono::seconds(1));
    if (stopping_) break;
    uint64_t bytes = journal_->bytes_since_rotate();
    auto now = std::chrono::steady_clock::now();
    // A checkpoint rewrites all data: due when the journal is long, or on the interval once
    // the journal has grown by a quarter of the last checkpoint.
    bool due =
        bytes >= opts_.checkpoint_journal_bytes || (bytes > 0 && bytes * 4 >= last_checkpoint_bytes_ &&
                                                    now - last >= std::chrono::seconds(opts_.checkpoint_interval_s));
    if (!due || now < not_before) continue;
    lk.unlock();
    try {
      write_checkpoint();
      last = std::chrono::steady_clock::now();
    } catch (const std::exception& e) {
      // The journal still holds everything: nothing is lost, the next try may find room.
      const int wait_s = std::max(5, opts_.checkpoint_interval_s);
      spdlog::warn("checkpoint abandoned: {}; the journal keeps the data; next try in {} s", e.what(), wait_s);
      not_before = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
    }
    lk.lock();
  }
}

void Store::checkpoint() {
  if (journal_) write_checkpoint();
}

void Store::write_checkpoint() {
  std::lock_guard one(ckpt_mu_);
  struct Item {
    CollPtr coll;
    CollSnapshot snap;
  };
  std::vector<Item> items;
  uint64_t seq, lsn;
  {
    barrier_.close();
    struct Reopen {
      Barrier& b;
      ~Reopen() { b.open(); }
    } reopen{barrier_};
    {
      std::shared_lock lk(catalog_mu_);
      for (auto& [dn, colls] : dbs_)
        for (auto& [cn, c] : colls) items.push_back({c, c->snapshot()});
    }
    seq = journal_->rotate();
    lsn = journal_->last_lsn();
  }

  std::string tmp = opts_.dbpath + "/checkpoint.tmp";
  // Whatever stops the checkpoint removes its temporary file: a full disk is not left fuller.
  struct TmpFile {
    std::string path;
    int fd = -1;
    bool keep = false;
    ~TmpFile() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } file{tmp};
  file.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (file.fd < 0) throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
  const int fd = file.fd;
  std::string buf;
  uint64_t file_bytes = 0;
  auto flush = [&] {
    if (!file_layer().write(fd, buf.data(), buf.size(), nullptr))
      throw std::runtime_error("cannot write " + tmp + ": " + std::strerror(errno));
    file_bytes += buf.size();
    buf.clear();
  };
  auto record = [&](const std::string& body) {
    put_u32(buf, static_cast<uint32_t>(8 + body.size()));
    size_t at = buf.size();
    put_u32(buf, 0);
    put_u64(buf, 0);
    buf.append(body);
    uint32_t crc = crc32c(buf.data() + at + 4, 8 + body.size());
    for (int i = 0; i < 4; ++i) buf[at + static_cast<size_t>(i)] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    if (buf.size() >= (4u << 20)) flush();
  };
  buf.append(kCkptMagic, 8);
  put_u64(buf, seq);
  put_u64(buf, lsn);
  for (auto& it : items) {
    record(encode_create(it.coll->db, it.coll->name, it.coll->kind, it.coll->options));
    if (!it.coll->indexes().empty()) record(encode_indexes(*it.coll));
    std::string body;
    uint32_t n = 0;
    auto emit = [&] {
      if (n == 0) return;
      std::string head;
      put_u8(head, kRecWrite);
      put_str(head, it.coll->db);
      put_str(head, it.coll->name);
      put_u32(head, n);
      record(head + body);
      body.clear();
      n = 0;
    };
    it.snap.for_each([&](const DocPtr& d) {
      put_u8(body, WriteOp::kInsert);
      put_str(body, d->bytes());
      if (++n >= 1000 || body.size() >= (8u << 20)) emit();
      return true;
    });
    emit();
  }
  std::string end;
  put_u8(end, kRecEnd);
  record(end);
  flush();
  if (!file_layer().sync(fd)) throw std::runtime_error("cannot sync " + tmp + ": " + std::strerror(errno));
  ::close(file.fd);
  file.fd = -1;
  std::string final_path = opts_.dbpath + "/checkpoint.bin";
  if (::rename(tmp.c_str(), final_path.c_str()) != 0)
    throw std::runtime_error("cannot rename " + tmp + ": " + std::strerror(errno));
  file.keep = true;
  last_checkpoint_bytes_ = file_bytes;
  fsync_dir(opts_.dbpath);
  for (auto& e : fs::directory_iterator(opts_.dbpath)) {
    std::string n = e.path().filename().string();
    if (n.rfind("journal.", 0) == 0 && n.size() > 12 && n.substr(n.size() - 4) == ".log") {
      uint64_t s = std::stoull(n.substr(8, n.size() - 12));
      if (s < seq) fs::remove(e.path());
    }
  }
}

}  // namespace docstore
