#pragma once
// What one blocking stage of a command holds, and its refusal past the command's limit
// (EvalEnv::stage_memory_limit). docstore cannot spill to disk, so a stage that would hold more
// fails the command with what MongoDB answers for that stage when it may not spill:
//   $sort, a find's in-memory sort   292 QueryExceededMemoryLimitNoDiskUseAllowed
//   $group, $bucket, $sortByCount    292 QueryExceededMemoryLimitNoDiskUseAllowed
//   $facet (its branches' output)    4031700
//   one document's $lookup array     4568 (not when an $unwind of it follows: MongoDB then
//                                    unwinds while it joins and builds no array)
// Held bytes are counted as the BSON size of the documents and values held (MongoDB counts its
// approximate document sizes), so a limit reads as data, not as this process's overhead.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/value/value.h"

namespace docstore::query {

// About the BSON size of v as an element value (its type byte and name not counted), and of d.
size_t held_bytes(const core::Value& v);
size_t held_bytes(const core::Document& d);

// A stage's count, added to as it takes documents and values (from several threads at once).
class StageMemory {
 public:
  enum class Kind { Sort, FindSort, Group, Facet, Lookup };
  // from: the collection a $lookup reads (named in its error; the stage keeps it).
  StageMemory(Kind kind, size_t limit, std::string_view from = {}) : kind_(kind), limit_(limit), from_(from) {}
  // Throws query::Error once the stage holds more than the limit.
  void add(size_t bytes) {
    size_t now = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    if (now > limit_) exceeded(now);
  }
  void add(const core::Document& d) { add(held_bytes(d)); }
  void add(const core::Value& v) { add(held_bytes(v)); }
  // What the stage no longer holds (a value it replaced).
  void release(size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
  // Every document of docs (sized on helper threads when that is long).
  void add_all(const std::vector<core::Document>& docs);
  size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  [[noreturn]] void exceeded(size_t used) const;
  Kind kind_;
  size_t limit_;
  std::string_view from_;  // the stage's own name, which outlives this
  std::atomic<size_t> used_{0};
};

}  // namespace docstore::query
