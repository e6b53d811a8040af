#pragma once
// Documents in memory: collections in natural (insertion) order with an `_id` index, cheap
// snapshots (copy-on-write chunks), the catalog of databases, collections, views and
// time-series, and their durability (write-ahead journal, checkpoints, recovery).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value/value.h"
#include "docstore/planner.h"

namespace docstore {

// Documents are held only as their BSON bytes (as received, `_id` first) and parsed on demand:
// a query filter runs on the bytes, a command that needs the whole document parses it for
// itself. A DocHolder is the reference-counted owner of such bytes: one document in its own
// allocation, or a block of many (a time-series arena).
class DocHolder {
 public:
  void ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() const {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy();
  }

 protected:
  enum class Kind : uint8_t { kSingle, kBlock };
  explicit DocHolder(Kind k) : kind_(k) {}
  ~DocHolder() = default;
  void destroy() const;
  mutable std::atomic<uint32_t> refs_{1};
  Kind kind_;
  uint8_t pad_[3] = {};
};

// A stored document, read-only: a view of its bytes. The bytes are valid BSON (checked when
// received or recovered).
class StoredDoc {
 public:
  const uint8_t* data() const { return data_; }
  size_t size() const;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(data_), size()}; }
  // The whole document, parsed now (nothing is kept).
  core::Document doc() const;
  // The `_id` value (nullopt without one) and its canonical key (numbers normalised; "" without).
  std::optional<core::Value> id() const;
  std::string id_key() const;
  // The value of a top-level field, parsed (nullopt when missing).
  std::optional<core::Value> get(std::string_view field) const;

 protected:
  const DocHolder* holder_ = nullptr;
  const uint8_t* data_ = nullptr;
};

// Shared pointer to a stored document (16 bytes: its holder and its bytes).
class DocPtr : private StoredDoc {
 public:
  DocPtr() = default;
  DocPtr(std::nullptr_t) {}
  // Takes a reference on h for the document at p.
  DocPtr(const DocHolder* h, const uint8_t* p) {
    holder_ = h;
    data_ = p;
    if (h) h->ref();
  }
  DocPtr(const DocPtr& o) : DocPtr(o.holder_, o.data_) {}
  DocPtr(DocPtr&& o) noexcept {
    holder_ = o.holder_;
    data_ = o.data_;
    o.holder_ = nullptr;
    o.data_ = nullptr;
  }
  DocPtr& operator=(DocPtr o) noexcept {
    std::swap(holder_, o.holder_);
    std::swap(data_, o.data_);
    return *this;
  }
  ~DocPtr() {
    if (holder_) holder_->unref();
  }
  static DocPtr adopt(const DocHolder* h, const uint8_t* p) {
    DocPtr d;
    d.holder_ = h;
    d.data_ = p;
    return d;
  }
  void reset() { *this = DocPtr(); }
  // Forgets the document without releasing it (the other half of adopt()).
  void leak() {
    holder_ = nullptr;
    data_ = nullptr;
  }
  const StoredDoc* operator->() const { return this; }
  const StoredDoc& operator*() const { return *this; }
  const StoredDoc* get() const { return data_ ? this : nullptr; }
  explicit operator bool() const { return data_ != nullptr; }
  bool operator==(std::nullptr_t) const { return data_ == nullptr; }
  bool operator==(const DocPtr& o) const { return data_ == o.data_; }
};

// A document in an allocation of its own, copied from bytes (already validated BSON).
DocPtr make_doc(std::string_view bytes);
std::string id_key_of(const core::Value& id);

// An append-only block of documents laid end to end (time-series storage). Only the writer
// appends, beyond what any snapshot reads; what a snapshot reads never changes.
class DocBlock : public DocHolder {
 public:
  static DocBlock* create(size_t capacity);
  size_t capacity() const { return cap_; }
  // Bytes written so far (the writer stores, readers of a block it has left load).
  size_t used() const { return used_.load(std::memory_order_acquire); }
  void set_used(size_t n) { used_.store(n, std::memory_order_release); }
  uint8_t* base() { return reinterpret_cast<uint8_t*>(this + 1); }
  const uint8_t* base() const { return reinterpret_cast<const uint8_t*>(this + 1); }

 private:
  friend class DocHolder;
  explicit DocBlock(size_t cap) : DocHolder(Kind::kBlock), cap_(cap) {}
  size_t cap_;
  std::atomic<size_t> used_{0};
};

// One reference to a block (copyable, like a shared pointer).
class BlockRef {
 public:
  BlockRef() = default;
  explicit BlockRef(DocBlock* b) : b_(b) {}  // adopts the creation reference
  BlockRef(const BlockRef& o) : b_(o.b_) {
    if (b_) b_->ref();
  }
  BlockRef(BlockRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  BlockRef& operator=(BlockRef o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~BlockRef() {
    if (b_) b_->unref();
  }
  DocBlock* get() const { return b_; }
  DocBlock* operator->() const { return b_; }

 private:
  DocBlock* b_ = nullptr;
};

// The `_id` index: canonical key -> slot, as an open-addressed table of 8-byte entries (a hash of
// the key and the slot). The key itself is not kept: where hashes agree, key_at(slot) reads it
// from the document.
class IdIndex {
 public:
  using KeyAt = std::function<std::string(size_t slot)>;
  std::optional<size_t> find(const std::string& key, const KeyAt& key_at) const;
  // Sets key's slot (adding the key when absent).
  void set(const std::string& key, size_t slot, const KeyAt& key_at);
  // Adds a key known to be absent.
  void add(const std::string& key, size_t slot);
  void erase(const std::string& key, const KeyAt& key_at);
  void clear() {
    std::vector<uint64_t>().swap(table_);
    n_ = 0;
  }
  size_t size() const { return n_; }

 private:
  static uint32_t hash_of(const std::string& key);
  std::optional<size_t> pos_of(const std::string& key, const KeyAt& key_at) const;
  void grow();
  std::vector<uint64_t> table_;  // 0: empty; else hash << 32 | (slot + 1)
  size_t n_ = 0;
};

constexpr size_t kChunkSize = 512;
struct Chunk {
  std::vector<DocPtr> slots;  // nullptr: deleted
};

// A collection as of one moment: chunks of slots, or (time-series) a prefix of its blocks.
class CollSnapshot {
 public:
  std::vector<std::shared_ptr<const Chunk>> chunks;
  std::vector<BlockRef> blocks;
  size_t last_used = 0;  // bytes of the last block that belong to the snapshot
  size_t live = 0;
  // The collection's instance and version when taken: equal stamps, equal documents in equal order.
  uint64_t instance = 0, version = 0;
  // The document at a slot (nullptr: deleted); slot < chunks.size() * kChunkSize.
  const DocPtr& at(size_t slot) const { return chunks[slot / kChunkSize]->slots[slot % kChunkSize]; }
  // f(const DocPtr&) -> bool (false stops).
  template <typename F>
  void for_each(F&& f, bool reverse = false) const {
    if (!blocks.empty()) return for_each_block(f, reverse);
    if (!reverse) {
      // Documents live in allocations of their own: fetch a few ahead of the one being read.
      constexpr size_t kAhead = 8;
      for (const auto& c : chunks) {
        const auto& slots = c->slots;
        for (size_t i = 0; i < slots.size(); ++i) {
          if (i + kAhead < slots.size() && slots[i + kAhead]) __builtin_prefetch(slots[i + kAhead]->data());
          if (slots[i] && !f(slots[i])) return;
        }
      }
    } else {
      for (auto ci = chunks.rbegin(); ci != chunks.rend(); ++ci)
        for (auto di = (*ci)->slots.rbegin(); di != (*ci)->slots.rend(); ++di)
          if (*di && !f(*di)) return;
    }
  }

 private:
  // A block holds whole documents from its start; a block's used bytes end where the next
  // document would not fit (or at last_used for the last one).
  size_t used_of(size_t bi) const { return bi + 1 == blocks.size() ? last_used : blocks[bi]->used(); }
  // Hands f a document of a block without touching the block's count (f copies it to keep it).
  template <typename F>
  static bool visit(F& f, const DocBlock* b, const uint8_t* p) {
    struct Borrowed {
      DocPtr d;
      ~Borrowed() { d.leak(); }
    } x{DocPtr::adopt(b, p)};
    return f(static_cast<const DocPtr&>(x.d));
  }
  template <typename F>
  void for_each_block(F& f, bool reverse) const {
    for (size_t k = 0; k < blocks.size(); ++k) {
      size_t bi = reverse ? blocks.size() - 1 - k : k;
      const DocBlock* b = blocks[bi].get();
      size_t used = used_of(bi);
      if (!reverse) {
        for (size_t off = 0; off < used;) {
          const uint8_t* p = b->base() + off;
          if (!visit(f, b, p)) return;
          off += doc_len(p);
        }
      } else {
        std::vector<const uint8_t*> at;
        for (size_t off = 0; off < used; off += doc_len(b->base() + off)) at.push_back(b->base() + off);
        for (auto it = at.rbegin(); it != at.rend(); ++it)
          if (!visit(f, b, *it)) return;
      }
    }
  }
  static size_t doc_len(const uint8_t* p) {
    return static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 | static_cast<size_t>(p[2]) << 16 |
           static_cast<size_t>(p[3]) << 24;
  }
};

enum class CollKind { kCollection, kView, kTimeSeries };

// A secondary index: its definition, and for a unique one the key -> slot map that enforces it.
struct IndexSpec {
  std::string name;
  core::Document key;  // field -> 1 / -1
  bool unique = false;
  bool sparse = false;
  std::optional<core::Document> partial;  // partialFilterExpression
  core::Document desc;                    // as listIndexes shows it
};

// An index definition read back from its listIndexes form.
IndexSpec index_from_spec(const core::Document& desc);
// The key a document has in an index; nullopt when a sparse or partial index leaves it out.
std::optional<std::string> index_key(const IndexSpec& ix, const core::Document& doc);

class Collection {
 public:
  Collection(std::string db, std::string name, CollKind kind, core::Document options);
  const std::string db;
  const std::string name;
  const CollKind kind;
  const core::Document options;  // view: viewOn, pipeline; time-series: timeseries, expireAfterSeconds
  const uint64_t instance;       // unique in the process: no two collection objects share one
  std::string ns() const { return db + "." + name; }
  bool indexed() const { return kind == CollKind::kCollection; }

  // Held across a whole write command: writers of one collection run one at a time, which makes
  // match-or-insert atomic and keeps the journal in apply order.
  std::mutex write_mu;
  bool dropped = false;  // guarded by write_mu

  // Readers (any thread).
  CollSnapshot snapshot() const;
  DocPtr find_id(const std::string& key) const;
  size_t count() const;
  uint64_t version() const { return version_.load(); }
  uint64_t data_bytes() const { return bytes_.load(); }  // BSON size of the live documents

  // Writers (holding write_mu). Slots number documents in natural order.
  size_t slot_count() const { return slots_; }
  DocPtr at_slot(size_t slot) const;
  std::optional<size_t> slot_of(const std::string& key) const;
  void insert(DocPtr d);
  // Time-series: appends a copy of the bytes to the collection's blocks.
  void append(std::string_view bytes);
  void replace_slot(size_t slot, DocPtr d);
  void remove_slot(size_t slot);
  void clear();
  // Drops deleted slots once they dominate (renumbers slots: call only between statements).
  void compact();
  // The same documents and indexes under another name (rename; the caller holds write_mu).
  std::shared_ptr<Collection> moved_to(std::string db, std::string name) const;

  // Secondary indexes (writers hold write_mu; indexes() may be read by anyone).
  std::vector<IndexSpec> indexes() const;
  // Replaces the index list and rebuilds the unique maps; false (and nothing changed) when the
  // documents break a unique index, naming it and the key in *why.
  bool set_indexes(std::vector<IndexSpec> specs, std::string* dup_index, core::Document* dup_key);
  // The unique index doc would break (ignoring the document at `self`), or nullptr.
  const IndexSpec* unique_conflict(const core::Document& doc, std::optional<size_t> self,
                                   core::Document* key_value) const;
  // Where a unique index answers a filter's top-level equalities exactly: nullopt when none
  // applies, else the one slot that can match (or none).
  std::optional<std::optional<size_t>> unique_lookup(
      const std::vector<std::pair<std::string, const core::Value*>>& equalities) const;
  // Index lookups. Every field of a secondary index (not a sparse or partial one) and every
  // automatic index keeps an ordered map: key (as a filter on the path sees the document: each
  // value reached, each element of an array value, null when missing) -> slots, ascending. A
  // filter's key predicates are answered by the fields that have such a map, intersected.
  struct KeyMatch {
    std::vector<size_t> slots;  // a superset of the matches, ascending = natural order
    std::vector<bool> exact;    // per predicate: every candidate satisfies it
  };
  // Writers (holding write_mu). nullopt when no predicate has an index.
  std::optional<KeyMatch> key_slots(const std::vector<KeyPred>& preds) const;
  struct KeyDocs {
    CollSnapshot snap;            // the collection as of the lookup
    std::vector<uint32_t> slots;  // its live candidates, ascending (none when only counted)
    size_t count = 0;             // live candidates
    std::vector<bool> exact;
    uint8_t touched = 0;  // what the loads of the candidates' bytes ahead read (kept, so they stay)
  };
  // The same for readers: the candidate documents as of one moment, in natural order. With
  // count_if_exact, docs stays empty when every predicate was answered exactly.
  std::optional<KeyDocs> key_candidates(const std::vector<KeyPred>& preds, bool count_if_exact = false) const;
  // Index lookups as of a snapshot of this collection (one a command took earlier): the slots of
  // snap whose document has one of `values` (scalars) under `path` as query equality sees it
  // (numbers across types, each element of an array, null also for a missing end), ascending.
  // Served by the `_id` index for "_id", else by the path's key map; nullopt when neither
  // exists. Chunks written since snap are read from snap itself (their documents' bytes).
  std::optional<std::vector<uint32_t>> slots_as_of(const CollSnapshot& snap, const std::string& path,
                                                   const std::vector<core::Value>& values) const;
  // The same for a filter's key predicates, intersected as a find intersects them (nullopt when
  // no predicate has an index): the candidates of snap, ascending, a superset of the matches.
  // Chunks written since snap give all their documents.
  std::optional<std::vector<uint32_t>> key_slots_as_of(const CollSnapshot& snap,
                                                       const std::vector<KeyPred>& preds) const;
  // A filter was answered without an index on these predicates' fields (by a scan, or with many
  // candidates left). A field used so often by equality gets an automatic index (kept in memory
  // only, never listed), which the two calls above use.
  void note_unserved(const std::vector<KeyPred>& preds);

 private:
  void index_add(const core::Document& d, size_t slot);
  void index_remove(const core::Document& d, size_t slot);
  Chunk& writable(size_t ci);
  void append_locked(std::string_view bytes);
  struct KeyLess {
    using is_transparent = void;
    struct Rank {
      int rank;  // just below every key of this type rank
    };
    bool operator()(const core::Value& a, const core::Value& b) const;
    bool operator()(const core::Value& a, Rank r) const;
    bool operator()(Rank r, const core::Value& a) const;
  };
  struct FieldIndex {
    std::string path;
    std::vector<std::string> parts;
    std::map<core::Value, std::vector<uint32_t>, KeyLess> keys;
    bool multikey = false;  // a document had several keys (arrays): ranges cannot be merged
    bool automatic = false;
  };
  void field_add(FieldIndex& f, const StoredDoc& d, size_t slot);
  void field_remove(FieldIndex& f, const StoredDoc& d, size_t slot);
  void rebuild_fields();
  const FieldIndex* field_for(const std::string& path) const;
  std::optional<KeyMatch> lookup(const std::vector<KeyPred>& preds) const;  // caller holds latch_
  mutable std::mutex latch_;
  std::vector<std::shared_ptr<Chunk>> chunks_;
  std::vector<BlockRef> blocks_;  // time-series; the last one is being filled
  IdIndex id_index_;
  std::string key_at(size_t slot) const;  // the `_id` key of the document at slot (latch_ or write_mu)
  std::vector<IndexSpec> indexes_;        // guarded by latch_
  std::vector<std::unordered_map<std::string, size_t>> unique_maps_;  // per index (empty if not unique)
  std::vector<FieldIndex> fields_;                                    // guarded by latch_
  std::unordered_map<std::string, uint32_t> uses_;                    // unindexed equality field -> uses (latch_)
  bool building_ = false;                                             // an automatic index is being built (latch_)
  uint64_t epoch_ = 0;                                                // bumped when slots are renumbered (latch_)
  bool any_index() const { return !indexes_.empty() || !fields_.empty(); }
  bool has_unique() const {
    for (const auto& ix : indexes_)
      if (ix.unique) return true;
    return false;
  }
  std::vector<bool> multikey_;  // an indexed document holds an array or document under a key field
  size_t slots_ = 0;
  size_t live_ = 0;
  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> bytes_{0};
};
using CollPtr = std::shared_ptr<Collection>;

enum class SyncMode { kAlways, kInterval, kNever };

// One journaled change of a write command.
struct WriteOp {
  enum Kind : uint8_t { kInsert = 1, kUpdate = 2, kDelete = 3, kClear = 4 } kind;
  std::string bytes;  // insert/update: the document; delete: {_id: v}
};

class Journal;

// A write refused before it changed anything: the journal cannot be written (a full disk).
// Clients get code 14031 (OutOfDiskSpace).
struct StorageFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Store {
 public:
  struct Options {
    std::string dbpath;
    bool memory = false;
    SyncMode sync = SyncMode::kAlways;
    int sync_interval_ms = 100;
    int checkpoint_interval_s = 60;
    uint64_t checkpoint_journal_bytes = 256ull << 20;
    // Damaged journal records that are not a torn tail stop the start; with repair, the start
    // goes on from the intact records before the damage, setting aside what follows.
    bool repair = false;
  };
  // Recovers from dbpath (newest checkpoint, then the journal); throws std::runtime_error,
  // changing no file, when the data is damaged (see Options::repair).
  explicit Store(Options opts);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  CollPtr get(const std::string& db, const std::string& name) const;
  std::vector<CollPtr> list(const std::string& db) const;
  std::vector<std::string> databases() const;

  // A write command on one collection: enters the checkpoint barrier, creates the collection
  // when asked (and absent), locks it, gathers the changes and journals them as one record.
  class WriteScope {
   public:
    // create: make a plain collection when absent. coll() is null when absent and !create.
    WriteScope(Store& store, const std::string& db, const std::string& name, bool create);
    ~WriteScope();
    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;
    Collection* coll() const { return coll_.get(); }
    // Creates the collection now (an upsert or insert that found it absent).
    Collection* create();
    void log(WriteOp::Kind kind, std::string_view bytes);
    // Room for about this many bytes of documents to be logged (saves regrowing the record).
    void reserve(size_t bytes);
    // Journals the gathered changes; returns their sequence number (0 when nothing to wait for).
    uint64_t commit();

   private:
    Store& store_;
    std::string db_, name_;
    CollPtr coll_;
    std::unique_lock<std::mutex> lock_;
    std::string rec_;  // the journal record being gathered
    uint32_t n_ops_ = 0;
    uint64_t lsn_ = 0;
    bool entered_ = false;
  };

  // Catalog changes, journaled. create: false when the name exists (any kind).
  bool create(const std::string& db, const std::string& name, CollKind kind, const core::Document& options,
              uint64_t* lsn);
  bool drop(const std::string& db, const std::string& name, uint64_t* lsn);
  bool drop_database(const std::string& db, uint64_t* lsn);
  // Moves a collection (documents, indexes, options) to to_db.to_name in one journal record.
  // Returns 0, or the refusal: 26 no such source, 48 target exists (and !drop_target),
  // 166 source or target is a view, 20 time-series or same name.
  int rename(const std::string& db, const std::string& name, const std::string& to_db, const std::string& to_name,
             bool drop_target, uint64_t* lsn);
  // Journals the collection's index list (the caller holds a WriteScope on it).
  uint64_t log_indexes(const Collection& c);

  // Waits until the journal holds lsn: written (j=false) or synced (j=true, or the default in
  // --sync=always). No-op with --storage=memory. False when the journal write failed (a full
  // disk): the change is in memory and written once the disk takes it, but is not durable.
  bool wait_durable(uint64_t lsn, std::optional<bool> j);
  // The same without blocking: done(ok) runs (on a journal thread, or right here) once it holds
  // or has failed.
  void when_durable(uint64_t lsn, std::optional<bool> j, std::function<void(bool)> done);

  // Writes a checkpoint now (tests, shutdown). No-op in memory.
  void checkpoint();
  // Stops background work and syncs the journal.
  void shutdown();

 private:
  friend class WriteScope;
  struct Barrier {
    std::mutex m;
    std::condition_variable cv;
    int active = 0;
    bool closing = false;
    void enter();
    void leave();
    void close();
    void open();
  };
  CollPtr create_locked(const std::string& db, const std::string& name, CollKind kind, const core::Document& options);
  class Replayer;
  void apply_record(std::string_view payload, const std::vector<DocPtr>* parsed);
  void recover();
  void checkpoint_loop();
  void write_checkpoint();
  void refuse_if_full();  // throws StorageFull

  Options opts_;
  mutable std::shared_mutex catalog_mu_;
  std::map<std::string, std::map<std::string, CollPtr>> dbs_;
  Barrier barrier_;
  std::unique_ptr<Journal> journal_;
  std::mutex ckpt_mu_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::thread ckpt_thread_;
  int lock_fd_ = -1;
  std::atomic<uint64_t> last_checkpoint_bytes_{0};
};

}  // namespace docstore
