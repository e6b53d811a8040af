// Stored documents, the _id index and a collection's documents and writes.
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

std::string id_key_of(const core::Value& id) { return query::value_key(id); }

// A field that is missing or of another type keeps its default, while desc keeps the whole
// definition as given.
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

// There is no virtual destructor, so kind_ selects the one to run. Header and bytes share one
// allocation from ::operator new, which a single delete releases.
void DocHolder::destroy() const {
  if (kind_ == Kind::kBlock) static_cast<const DocBlock*>(this)->~DocBlock();
  ::operator delete(const_cast<DocHolder*>(this));
}

// BSON starts with its total length as a little-endian 32-bit integer, counting those four bytes
// too. memcpy is used because documents laid end to end in a block need not be aligned.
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

// Walks the top level only and returns the first match. A dotted name is compared as a plain key,
// not followed as a path.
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

// Puts the holder and the bytes in one allocation, the bytes right after the header. adopt() takes
// over the count of 1 the holder starts with; taking another reference would leak the document.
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

// Linear probing from the hash's home position. It ends at an empty entry, which exists because
// add() keeps the table at most three quarters full. The stored hash is compared first, since
// key_at has to read the document.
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

// Entries are placed again by their stored hash, so no document is read. The size starts at 16 and
// doubles, staying a power of two as the masks require.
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
  // With 16 entries the 12th key still fits (48 > 48 is false) and the 13th doubles the table (52
  // > 48). An empty table grows on its first key.
  if ((n_ + 1) * 4 > table_.size() * 3) grow();
  uint32_t h = hash_of(key);
  size_t mask = table_.size() - 1;
  size_t i = h & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  // Storing slot + 1 keeps an entry for slot 0 with hash 0 distinct from an empty one.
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
    // An entry may fill the hole at i only if its home is not cyclically after i and up to j;
    // otherwise a probe from its home would miss it. With 16 entries, i = 14 and j = 1, home 14
    // moves, while homes 15 and 0 stay.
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

// ---- Collection ----------------------------------------------------------------------------

Collection::Collection(std::string db_, std::string name_, CollKind kind_, core::Document options_)
    : db(std::move(db_)), name(std::move(name_)), kind(kind_), options(std::move(options_)), instance([] {
        // One counter serves all collections and starts at 1, so the 0 of a default CollSnapshot
        // matches no collection.
        static std::atomic<uint64_t> next{1};
        return next++;
      }()) {}

// Copies references, not documents. Sharing a chunk raises its use count, which makes the next
// writer copy it in writable().
CollSnapshot Collection::snapshot() const {
  std::lock_guard lk(latch_);
  CollSnapshot s;
  s.chunks.assign(chunks_.begin(), chunks_.end());
  s.blocks = blocks_;
  // The last block goes on filling after the snapshot, so its length is fixed here; earlier blocks
  // no longer grow.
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

// The caller holds latch_. A use count above 1 means a snapshot or a moved collection shares the
// chunk, so it is replaced by a copy of its pointers; the documents themselves stay shared.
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
  // A new chunk starts only when the last is full, so slot numbers map by division: slot 1000 is
  // chunk 1, position 488.
  if (chunks_.empty() || chunks_.back()->slots.size() >= kChunkSize) {
    auto c = std::make_shared<Chunk>();
    c->slots.reserve(kChunkSize);
    chunks_.push_back(std::move(c));
  }
  // The indexes record slots_, the number this document is about to get. They and the byte count
  // must read d before push_back moves it away.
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
    // Whole allocations go 16 KiB, 32 KiB and so on up to 1 MiB. A document too large for that
    // gets a block of just its own size.
    size_t alloc = b ? std::min(kMaxBlock, (b->capacity() + sizeof(DocBlock)) * 2) : kFirstBlock;
    blocks_.emplace_back(DocBlock::create(std::max(alloc - sizeof(DocBlock), bytes.size())));
    b = blocks_.back().get();
  }
  // Bytes past used() are read by no snapshot: writing them races with nobody.
  std::memcpy(b->base() + b->used(), bytes.data(), bytes.size());
  // Published only after the copy: the release store pairs with the acquire load in used(), so a
  // reader that sees the new length also sees the bytes.
  b->set_used(b->used() + bytes.size());
  bytes_ += bytes.size();
  ++live_;
  ++version_;
}

void Collection::replace_slot(size_t slot, DocPtr d) {
  std::lock_guard lk(latch_);
  // A reference into a chunk that is now unshared: assigning to cur below leaves the old document
  // in place for earlier snapshots.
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
          // A key is nullopt when a sparse or partial index leaves the document out, so a document
          // entering such an index only adds a key and one leaving it only erases.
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
      // This is a less-than order, and set_difference relies on both key lists being sorted by it.
      // Going from keys {1, 2} to {2, 3} gives gone {1} and added {3}; the slot list under 2 is
      // not touched.
      auto same = [](const core::Value& x, const core::Value& y) { return query::compare_values(x, y) < 0; };
      std::vector<core::Value> gone, added;
      std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone), same);
      std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added), same);
      for (const auto& k : gone)
        if (auto it = f.keys.find(k); it != f.keys.end()) {
          auto& v = it->second;
          // Slot lists are ascending, so the slot is found by binary search. A key whose list
          // becomes empty is dropped from the map.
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
  // Must run while the slot still holds its document: the index keeps no keys and finds the entry
  // by reading the key through key_at().
  if (indexed()) id_index_.erase(d->id_key(), [this](size_t s) { return key_at(s); });
  // Key maps keep the slot (readers skip empty slots) until compact() renumbers: removing it
  // from long slot lists one document at a time would cost a pass over each.
  if (has_unique()) index_remove(unique_fields(indexes_, *d), slot);
  bytes_ -= d->size();
  d = nullptr;
  --live_;
  ++version_;
}

// Drops documents and keys but keeps the index definitions. Snapshots taken earlier hold their own
// references and stay readable.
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
  // Runs only with at least 4096 deleted slots that are no fewer than the live ones: 5000 dead and
  // 5000 live are compacted, 5000 dead and 9000 live are not.
  if (dead < 4096 || dead < live_) return;
  // The new chunks and _id index are built before the latch is taken, so readers are not held up.
  // This relies on the caller's write_mu to keep writers out.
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
  // The old chunks end up in fresh, which is declared before the lock and so is destroyed after
  // the latch is released.
  chunks_.swap(fresh);
  id_index_ = std::move(index);
  slots_ = n;
  // Slot numbers changed but documents and their order did not, so epoch_ moves and version_
  // stays.
  ++epoch_;
  for (auto& m : unique_maps_) m.clear();
  // The unique maps and field indexes hold slot numbers and must be rebuilt. No slot is empty at
  // this point, so at_slot(s) can be dereferenced.
  if (has_unique())
    for (size_t s = 0; s < slots_; ++s) index_add(at_slot(s)->doc(), s);
  rebuild_fields();
}

}  // namespace docstore
