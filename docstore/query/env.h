#pragma once
// What one command gives the engine: its clock instant ($$NOW, $currentDate), its `let`
// variables, and a reader for other collections or views of the same snapshot ($lookup,
// $unionWith).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/value/value.h"
#include "docstore/query/error.h"

namespace docstore::query {

struct EvalEnv {
  // $$NOW and $currentDate: taken once per command by the server.
  core::DateTime now{};
  // Command `let` (and, inside a $lookup sub-pipeline, the lookup's own variables).
  core::Document let;
  // Reads every document of db.coll (a view already expanded with this same env's now);
  // a missing name reads as empty. Unset: $lookup/$unionWith read nothing.
  std::function<std::vector<core::Document>(const std::string& db, const std::string& coll)> read;
  // Optional, for $lookup localField/foreignField: the documents of db.coll matching
  // {field: {$in: values}} under query equality (numbers equal across types, null also matching
  // a missing field, arrays traversed), in natural order, from the command's one snapshot of
  // db.coll, when an index answers that; nullopt when none can (no index on the field, a view,
  // a value the index cannot answer as a scan would): the engine then reads the collection. A
  // missing name gives no document. Called once per $lookup run with the local values of every
  // input document; a superset of the matches is allowed (the engine keys each hit itself).
  struct IndexHits {
    std::vector<uint64_t> pos;            // each hit's place in the snapshot, ascending (natural order)
    std::vector<std::string_view> bytes;  // its BSON, valid until the command ends
    bool trusted = false;                 // valid BSON (checked when stored); else read as untrusted
  };
  std::function<std::optional<IndexHits>(const std::string& db, const std::string& coll, const std::string& field,
                                         const core::Array& values)>
      lookup_index;
  // Optional, for $unionWith: the documents of db.coll that may pass `filter`, from the command's
  // one snapshot of it, in natural order: every document, or those an index gives for the
  // filter's top-level equalities and $in lists. A superset is allowed (the engine tests the
  // filter on the bytes); only `bytes` and `trusted` are set. nullopt for a view (the engine then
  // reads it through read); a missing name gives no document.
  std::function<std::optional<IndexHits>(const std::string& db, const std::string& coll, const core::Document& filter)>
      candidates;
  // The command's database (the default for $lookup `from`).
  std::string db;
  // Bytes of arrays, documents and strings one expression evaluation may build ($range, $map,
  // $concatArrays, $reduce's accumulator, $concat ...), counted as they are built: past it the
  // command fails with 146 ExceededMemoryLimit, so that one evaluation's work stays bounded.
  // MongoDB bounds $range to 100 MB the same way.
  size_t eval_memory_limit = size_t{100} << 20;
  // Bytes one blocking stage may hold ($sort, $group, $bucket, $facet, one document's $lookup
  // array): past it the command fails as MongoDB fails such a stage that may not spill to disk
  // (memory.h). MongoDB's 100 MB by default.
  size_t stage_memory_limit = size_t{100} << 20;

  // The command's maxTimeMS limit: long loops (stages, sub-pipelines, expression loops over big
  // arrays) stop with 50 once past it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  void check_deadline() const {
    if (deadline && std::chrono::steady_clock::now() > *deadline) throw Error(50, "operation exceeded time limit");
  }

  // Optional, beside read: a collection as stored (nullptr for a view or a missing name), the BSON
  // bytes of each document in natural order, valid while the returned object lives. A $lookup
  // joining on a top-level field reads its keys from the bytes and parses only the documents it
  // joins. One snapshot per command, as for read.
  struct Stored {
    std::vector<std::string_view> bytes;
    std::shared_ptr<const void> keep;  // what keeps the bytes alive
    // Parses the i-th (optional; else the bytes are read as untrusted BSON).
    std::function<core::Document(size_t i)> parse;
    // Names these exact documents in this order, where the server can tell (empty: it cannot):
    // what is derived from stored documents with a stamp may be kept for a later command that
    // reads the same stamp.
    std::string stamp;
  };
  std::function<std::shared_ptr<const Stored>(const std::string& db, const std::string& coll)> read_stored;

  // Filled by the engine: each collection or view read once per pipeline run, however many
  // $lookup/$unionWith (nested ones included) read it. Leave unset.
  using ReadCache = std::map<std::pair<std::string, std::string>, std::shared_ptr<const std::vector<core::Document>>>;
  std::shared_ptr<ReadCache> read_cache;
  // Filled by the engine with read_cache: what $lookup derives from those documents (hash
  // indexes on a key path, a sub-pipeline prefix that reads no variable), also built once per
  // run however many input documents or nested sub-pipelines need it. Leave unset.
  struct Derived {
    std::unordered_map<std::string, std::vector<size_t>> rows;  // key -> positions, in order
    std::vector<core::Document> docs;
    // Over stored documents: the stored form and each document parsed once, when first joined
    // (the engine runs a command's lookups on one thread).
    std::shared_ptr<const Stored> stored;
    std::vector<std::optional<core::Document>> parsed;
    // Per stored document, whether it was parsed once already without being kept (a document
    // joined once is parsed straight into the copy its sub-pipeline gets; kept from its second use).
    std::vector<char> used;
    // Or, when the collection is not stored as bytes (a view), its documents as read.
    std::shared_ptr<const std::vector<core::Document>> source;
    // Per document, the value_key of one field ("\0" when it is missing).
    std::vector<std::string> keys;
    std::vector<char> flags;
    // A lookup's sub-pipeline results by the values of every variable it can see.
    std::unordered_map<std::string, core::Value> results;
    // Equality lookups: the documents joined so far by their place in the collection (as
    // stored, or in the index's snapshot), each parsed once and shared by every row it joins.
    std::unordered_map<uint64_t, core::Value> by_pos;
  };
  using DerivedCache = std::map<std::string, std::shared_ptr<Derived>>;
  std::shared_ptr<DerivedCache> derived_cache;

  // Optional, set by the server: what $lookup derives from stored documents that have a stamp
  // (join keys, hash indexes, per-document keys of a sub-pipeline's variable-free head), kept
  // across commands. An entry is complete when put and never changed after; it is found only
  // under the stamp it was built from, and each key keeps only its latest stamp.
  class LastingCache {
   public:
    std::shared_ptr<Derived> get(const std::string& key, const std::string& stamp);
    void put(const std::string& key, const std::string& stamp, std::shared_ptr<Derived> d);
    size_t size();

   private:
    struct Entry {
      std::string stamp;
      std::shared_ptr<Derived> d;
      std::chrono::steady_clock::time_point used;
    };
    std::mutex mu_;
    std::unordered_map<std::string, Entry> entries_;
  };
  std::shared_ptr<LastingCache> lasting;
};

// Checks env's deadline every 1024 steps of a loop (reading the clock costs more than a step).
class DeadlineTicker {
 public:
  explicit DeadlineTicker(const EvalEnv* env) : env_(env && env->deadline ? env : nullptr) {}
  void tick() {
    if (env_ && (++n_ & 1023) == 0) env_->check_deadline();
  }

 private:
  const EvalEnv* env_;
  uint32_t n_ = 0;
};

}  // namespace docstore::query
