// A collection's secondary indexes: keys, unique maps, field indexes, lookups and automatic indexes.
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

#include "docstore/storage_internal.h"

namespace docstore {

using namespace storage_detail;

// ---- Indexes --------------------------------------------------------------------------------

namespace {

// The last value an index key field reaches in doc (nullopt: none), walked without copying doc.
std::optional<core::Value> key_field_value(const core::Document& doc, const std::string& field) {
  std::optional<core::Value> found;
  query::for_each_path_value(doc, query::split_path(field), [&](const core::Value* v) {
    // Each value met overwrites the one before, and returning true keeps the walk going, so the
    // last value wins; a null pointer leaves the earlier value in place.
    if (v) found = *v;
    return true;
  });
  return found;
}

}  // namespace

// Joins the encoded values of the key's fields in spec order, ignoring direction, so the result
// serves equality and not ordering. With key {a, b}, a document {a: 1} gives the bytes of 1
// followed by those of a default core::Value. nullopt means the document has no entry in this
// index.
std::optional<std::string> index_key(const IndexSpec& ix, const core::Document& doc) {
  std::string key;
  bool any = false;
  for (const auto& [field, dir] : ix.key) {
    std::optional<core::Value> found = key_field_value(doc, field);
    if (found) any = true;
    // A missing field still adds its placeholder, so keys keep one part per field, and two
    // documents that both lack a field get the same part for it.
    query::append_value_key(key, found ? *found : core::Value());
  }
  // Sparse drops a document only when it has none of the fields: {a: 1} still gets a key in a
  // sparse {a, b} index.
  if (ix.sparse && !any) return std::nullopt;
  if (ix.partial && !query::Matcher(*ix.partial).matches(doc)) return std::nullopt;
  return key;
}

// Returns a copy made under the latch, so a caller can go on reading it while set_indexes replaces
// the list.
std::vector<IndexSpec> Collection::indexes() const {
  std::lock_guard lk(latch_);
  return indexes_;
}

namespace {

// Picks the specs whose fields get key maps in set_indexes. A unique spec that is sparse or
// partial still gets its unique map there.
bool eq_indexable(const IndexSpec& ix) { return !ix.sparse && !ix.partial && !ix.key.empty(); }

// Automatic indexes: a field used this often by equality without an index, in a collection at
// least this large.
constexpr uint32_t kAutoIndexUses = 16;
constexpr size_t kAutoIndexMinDocs = 1000;
// Counts automatic field maps alone; those made for declared indexes don't use up this allowance.
constexpr size_t kAutoIndexMax = 8;
// Past this many counted paths note_unserved drops all counts, which bounds the memory at the
// price of starting the counts again.
constexpr size_t kMaxCountedFields = 1024;
// Index candidates whose bytes are loaded ahead of the matcher.
constexpr size_t kTouchAhead = 4096;

// Shared empty objects, so that code holding a pointer or reference to a list or document has
// something lasting to point at when there is none.
const std::vector<uint32_t> kNoSlots;
const DocPtr kNoDoc;

// a ∩ b, both ascending; gallops through b when it is much longer.
std::vector<uint32_t> intersect(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> out;
  // With a = {500} and b = 0..999 the probe visits positions 0, 1, 3, 7 and so on to 255 and 511,
  // then a binary search between 255 and 511 finds 500. Lists closer in length are merged
  // linearly.
  if (b.size() > 8 * a.size()) {
    auto lo = b.begin();
    for (uint32_t x : a) {
      size_t step = 1;
      auto hi = lo;
      while (hi != b.end() && *hi < x) {
        lo = hi;
        // The remaining distance is compared before the jump, so hi stops at b.end() and is not
        // moved past it.
        hi = static_cast<size_t>(b.end() - hi) > step ? hi + static_cast<ptrdiff_t>(step) : b.end();
        step *= 2;
      }
      // The value sought lies at hi or between lo and hi. lo then stays where it is for the next
      // x, which is right only because a ascends too.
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

// Orders the key maps; values that compare_values calls equal share one entry and one slot list.
bool Collection::KeyLess::operator()(const core::Value& a, const core::Value& b) const {
  return query::compare_values(a, b) < 0;
}
// With the next overload this places a Rank just before the values of that rank: lower ranks sort
// below it, and its own rank sorts above it. lower_bound(Rank) therefore lands on the first key of
// that rank, or of the next one present.
bool Collection::KeyLess::operator()(const core::Value& a, Rank r) const { return query::canonical_rank(a) < r.rank; }
bool Collection::KeyLess::operator()(Rank r, const core::Value& a) const { return r.rank <= query::canonical_rank(a); }

// Files the slot under every key doc_keys yields for the document, so one document can stand in
// several lists. The index's own multikey flag is passed along because lookup depends on it for
// two-sided ranges.
void Collection::field_add(FieldIndex& f, const StoredDoc& d, size_t slot) {
  for (auto& k : doc_keys(d, f.parts, &f.multikey)) add_slot(f.keys[std::move(k)], static_cast<uint32_t>(slot));
}

// Needs the document as it was when added, since its keys are worked out again to find the lists.
// A key or slot that isn't there is skipped, and the multikey flag is left as it was.
void Collection::field_remove(FieldIndex& f, const StoredDoc& d, size_t slot) {
  bool multi = false;
  for (const auto& k : doc_keys(d, f.parts, &multi))
    if (auto it = f.keys.find(k); it != f.keys.end()) {
      auto& v = it->second;
      // The binary search relies on slot lists being kept ascending, as intersect does.
      auto at = std::lower_bound(v.begin(), v.end(), static_cast<uint32_t>(slot));
      if (at != v.end() && *at == slot) v.erase(at);
      // Dropping an emptied list keeps range reads from stepping over dead keys; v refers into the
      // erased entry and must not be used afterwards.
      if (v.empty()) f.keys.erase(it);
    }
}

// Refills the maps from the slots as they now stand, keeping each index's path and its automatic
// mark. multikey goes back to false first, so it reflects only the documents present now.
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

// The pointer leads into fields_, so it holds only until that vector changes; the lookups use it
// while they hold latch_.
const Collection::FieldIndex* Collection::field_for(const std::string& path) const {
  for (const auto& f : fields_)
    if (f.path == path) return &f;
  return nullptr;
}

// Maintains the unique maps only; field maps are changed through field_add. An existing entry for
// the key is overwritten, so a duplicate has to be caught by unique_conflict beforehand.
void Collection::index_add(const core::Document& d, size_t slot) {
  if (multikey_.size() != indexes_.size()) multikey_.assign(indexes_.size(), false);
  for (size_t i = 0; i < indexes_.size(); ++i) {
    if (!indexes_[i].unique) continue;
    // One array or document value in a key field turns the flag on for the whole index, and
    // unique_lookup then passes that index over. Removing the document doesn't turn it off.
    for (const auto& [field, dir] : indexes_[i].key)
      if (const core::Value* v = d.get(field); v && (v->is_array() || v->is_document())) multikey_[i] = true;
    if (auto k = index_key(indexes_[i], d)) unique_maps_[i][*k] = slot;
  }
}

// The result has three cases: an outer nullopt means no unique index could answer, an inner
// nullopt means an index answered that no document matches, and otherwise it holds the slot.
std::optional<std::optional<size_t>> Collection::unique_lookup(
    const std::vector<std::pair<std::string, const core::Value*>>& eq) const {
  for (size_t i = 0; i < indexes_.size(); ++i) {
    const IndexSpec& ix = indexes_[i];
    // A sparse or partial map lacks some documents, so a miss in it would not prove that none
    // exists.
    if (!ix.unique || ix.sparse || ix.partial || (i < multikey_.size() && multikey_[i])) continue;
    std::string key;
    bool usable = true;
    // Every field of the index needs a plain equality: with index {a, b}, a condition on a alone
    // can't form the key. If eq names a path twice, the later value is used.
    for (const auto& [field, dir] : ix.key) {
      const core::Value* v = nullptr;
      for (const auto& [path, val] : eq)
        if (path == field) v = val;
      if (!v || field.find('.') != std::string::npos || v->is_null() || v->is_array() || v->is_document() ||
          v->is_opaque()) {
        usable = false;
        break;
      }
      // Must append in the same order and encoding as index_key, since the map is searched by
      // exact bytes.
      query::append_value_key(key, *v);
    }
    if (!usable) continue;
    auto it = unique_maps_[i].find(key);
    if (it == unique_maps_[i].end()) return std::optional<size_t>{};
    return std::optional<size_t>{it->second};
  }
  return std::nullopt;
}

// Erases by key without looking at the slot. When a document is replaced by one with the same key,
// this must run before index_add, or the new entry is lost.
void Collection::index_remove(const core::Document& d, size_t slot) {
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (indexes_[i].unique)
      if (auto k = index_key(indexes_[i], d)) unique_maps_[i].erase(*k);
}

// Collects one slot list per predicate an index can answer and intersects them. The slots come
// back ascending; km.exact marks the predicates that are fully answered, and the others must still
// be matched against the documents. nullopt means no index helped. The lists are read in place, so
// latch_ must be held.
std::optional<Collection::KeyMatch> Collection::lookup(const std::vector<KeyPred>& preds) const {
  bool by_id = false;  // an `_id` equality or $in the `_id` index answers
  if (indexed())
    for (const auto& p : preds) by_id |= p.path == "_id" && p.op != KeyPred::Op::kRange;
  if (fields_.empty() && !by_id) return std::nullopt;
  struct Part {
    // Points into an index when a single list suffices, which spares a copy; own is used when
    // lists had to be merged.
    const std::vector<uint32_t>* ref = nullptr;
    std::vector<uint32_t> own;
    const std::vector<uint32_t>& get() const { return ref ? *ref : own; }
  };
  std::vector<Part> parts;
  KeyMatch km;
  km.exact.assign(preds.size(), false);
  // Size of the shortest list so far; SIZE_MAX means there is none yet.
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
    // Sorting restores the ascending order intersect needs, and unique drops a slot found under
    // several values, such as {a: [1, 2]} for a in [1, 2].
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
      // Repeated ids in the predicate give the same slot twice, so duplicates go here too.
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
    // No value is present in the index, so the predicate matches nothing; the empty list makes the
    // whole intersection empty.
    if (lists.empty()) part.ref = &kNoSlots;
    else merged(lists, part);
    best = std::min(best, part.get().size());
    parts.push_back(std::move(part));
    km.exact[i] = true;
  }
  // Ranges, when they narrow: reading more keys than this costs more than it saves.
  auto range = [&](const FieldIndex& f, const std::optional<core::Value>& lo, bool lo_incl,
                   const std::optional<core::Value>& hi, bool hi_incl, size_t budget) -> std::optional<Part> {
    // A range stays within the canonical rank of its bound, so at least one bound must be given.
    // With only hi, the read starts at the first key of hi's rank.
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
      // The count is taken before merging, so a slot under several keys counts each time. Giving
      // up returns nullopt, which leaves the predicate to the matcher.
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
    // With a shortest list of 40 slots the budget is 1024, with 500 it is 4000; with no list yet
    // it is half the live documents. Each range that succeeds can lower best and so tighten the
    // budget for the next.
    size_t budget = best == SIZE_MAX ? live_ / 2 : std::max<size_t>(1024, best * 8);
    // {a: [1, 20]} meets a > 5 through 20 and a < 10 through 1, yet has no key between 5 and 10,
    // so one combined range would miss it. Each side is read alone, and the predicate isn't marked
    // exact.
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
  // Starting from the shortest list keeps the running result small, which is also what lets
  // intersect gallop through the longer ones.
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

// Gives the candidates together with a snapshot taken under the same latch, so that the slots
// still refer to the right documents after it is released.
std::optional<Collection::KeyDocs> Collection::key_candidates(const std::vector<KeyPred>& preds,
                                                              bool count_only) const {
  std::lock_guard lk(latch_);
  auto km = lookup(preds);
  if (!km) return std::nullopt;
  KeyDocs out;
  out.exact = std::move(km->exact);
  // A bare count is valid only if the index settled every predicate; otherwise the request falls
  // back to returning the slots for matching.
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
        // The byte is folded into a value that is returned, so the load can't be dropped as
        // unused.
        touched ^= *d->data();
        // The fields after the first few (same page: a hint is enough).
        __builtin_prefetch(d->data() + 64);
        __builtin_prefetch(d->data() + 128);
      }
    }
  }
  out.touched = touched;
  if (!count_only && out.count) {
    // Copying the chunk pointers is enough: a later write copies the chunk it changes, and the
    // snapshot keeps the old one alive.
    out.snap.chunks.assign(chunks_.begin(), chunks_.end());
    out.snap.live = live_;
  }
  return out;
}

// The result may hold more than the matches: chunks shared with snap are answered by the index,
// while every document of a changed chunk is included. The caller must still match each slot
// against snap.
std::optional<std::vector<uint32_t>> Collection::key_slots_as_of(const CollSnapshot& snap,
                                                                 const std::vector<KeyPred>& preds) const {
  if (kind != CollKind::kCollection) return std::nullopt;
  std::vector<uint32_t> out;
  const size_t n = snap.chunks.size();
  {
    std::lock_guard lk(latch_);
    auto km = lookup(preds);
    if (!km) return std::nullopt;
    // As in slots_as_of: the index answers for the chunks the collection still shares with snap.
    auto same = [&](size_t ci) { return ci < n && ci < chunks_.size() && chunks_[ci] == snap.chunks[ci]; };
    for (size_t slot : km->slots) {
      const size_t ci = slot / kChunkSize;
      if (same(ci) && slot % kChunkSize < snap.chunks[ci]->slots.size() && snap.at(slot))
        out.push_back(static_cast<uint32_t>(slot));
    }
    for (size_t ci = 0; ci < n; ++ci) {
      if (same(ci)) continue;
      const auto& slots = snap.chunks[ci]->slots;
      for (size_t j = 0; j < slots.size(); ++j)
        if (slots[j]) out.push_back(static_cast<uint32_t>(ci * kChunkSize + j));
    }
  }
  // Slots from changed chunks were added after the index's, so order is restored here. No
  // duplicates arise, since each chunk is handled by just one of the two loops.
  std::sort(out.begin(), out.end());
  return out;
}

// Answers equality on one path, with several values acting as alternatives. Unlike
// key_slots_as_of, it narrows changed chunks as well, by working out their documents' keys.
// nullopt means the path has no index and isn't _id.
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
    // Drops what the index says about changed chunks, and slots snap doesn't have; the changed
    // chunks are read from snap itself below.
    std::erase_if(out, [&](uint32_t slot) {
      size_t ci = slot / kChunkSize;
      return !same(ci) || slot % kChunkSize >= snap.chunks[ci]->slots.size() || !snap.at(slot);
    });
    for (size_t ci = 0; ci < n; ++ci)
      if (!same(ci)) stale.push_back(ci);
  }
  // Runs after the latch is released, which is possible because these chunks belong to snap and
  // are not modified.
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
  // A slot can come up once per value when a document holds several of them or a value is
  // repeated.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Counts equality uses of fields without an index and builds one automatically when a count
// reaches the limit. It picks the field under the latch, builds from a snapshot without it, then
// takes it again to catch up and publish.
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
    // building_ lets one build run at a time; uses that arrive meanwhile are not counted.
    if (live_ < kAutoIndexMinDocs || building_ || autos() >= kAutoIndexMax) return;
    if (uses_.size() > kMaxCountedFields) uses_.clear();  // field names come from clients
    for (const auto& p : preds) {
      if (p.op == KeyPred::Op::kRange || p.path == "_id" || field_for(p.path)) continue;
      // The 16th use selects the field. If a second field gets there in the same call its count is
      // kept, so its next counted use can select it.
      if (++uses_[p.path] < kAutoIndexUses || !f.path.empty()) continue;
      uses_.erase(p.path);
      f.path = p.path;
    }
    if (f.path.empty()) return;
    building_ = true;
    // Chunks, slot count and epoch are taken in one hold of the latch, so the checks and the
    // catch-up below refer to the same moment.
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
  // Cleared before the checks that may return, since a flag left set would stop all later
  // automatic builds.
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
      // Copying a chunk keeps the pointers of untouched documents, so only those replaced, added
      // or removed are keyed again.
      if (was == is) continue;
      size_t slot = ci * kChunkSize + j;
      // The old document goes first: if both versions share a key, removing afterwards would take
      // out the slot just added.
      if (was) field_remove(f, *was, slot);
      if (is) field_add(f, *is, slot);
    }
  }
  // Slots added after the snapshot was taken lie from n onwards.
  for (size_t s = n; s < slots_; ++s)
    if (DocPtr d = at_slot(s)) field_add(f, *d, s);
  // Lookups can see the index only from here on, when it is complete, with the latch still held.
  fields_.push_back(std::move(f));
}

// Reports the first unique index in which another slot already holds doc's key, and changes
// nothing. self is the document's own slot, so an update that keeps its key doesn't conflict with
// itself. The pointer returned leads into indexes_ and lasts until that list is replaced.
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
        // A missing field is reported with the same placeholder index_key used for it.
        kv.append(field, found ? *found : core::Value());
      }
      *key_value = std::move(kv);
    }
    return &indexes_[i];
  }
  return nullptr;
}

// Builds everything aside and swaps it in at the end, so a duplicate returns false with the
// present indexes untouched. Slots are read before latch_ is taken, so the caller must keep writes
// out meanwhile, or the new maps would miss them.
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
      // emplace leaves an existing entry alone and reports false, so the failure is found at the
      // later of the two slots.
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
      // Indexes {a, b} and {a, c} need three maps, since the one for a is shared.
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
    // An automatic map on a path the new specs cover gives way to the new map, and maps of dropped
    // declared indexes are let go.
    if (!have && old.automatic) fields.push_back(std::move(old));
  }
  indexes_ = std::move(specs);
  // The unique maps match indexes_ by position, so both must be replaced in the same hold of the
  // latch.
  unique_maps_ = std::move(maps);
  fields_ = std::move(fields);
  // The flags are worked out afresh for the new positions; the slot scan for an index stops once
  // an array or document value is found.
  multikey_.assign(indexes_.size(), false);
  for (size_t i = 0; i < indexes_.size(); ++i)
    if (indexes_[i].unique)
      for (size_t s = 0; s < slots_ && !multikey_[i]; ++s)
        if (DocPtr d = at_slot(s))
          for (const auto& [field, dir] : indexes_[i].key)
            if (auto v = d->get(field); v && (v->is_array() || v->is_document())) multikey_[i] = true;
  return true;
}

}  // namespace docstore
