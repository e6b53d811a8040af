#pragma once
// Sort specifications ({a:1, "b.c":-1}). A document's key per field: missing = null; an array
// sorts by its smallest element ascending, its largest descending (an empty array below null).
// {$natural: ±1} alone is left to the server: natural() says so. Bad values give 2 / 15974.
// Immutable once built; safe to use from several threads at once.
#include <functional>
#include <string>
#include <vector>

#include "core/value/value.h"

namespace docstore::query {

class SortSpec {
 public:
  explicit SortSpec(const core::Document& desc);
  // <0 when a sorts before b.
  int compare(const core::Document& a, const core::Document& b) const;
  // Stable sort of docs by these keys (keys extracted once per document); with limit > 0 only
  // the first `limit` documents are kept (and sorted). check, when set, is called every few
  // thousand steps (from helper threads too) and may throw to abandon the sort (docs are then
  // left unchanged).
  void sort(std::vector<core::Document>& docs, size_t limit = 0, const std::function<void()>& check = {}) const;
  // The sort is {$natural: 1} or {$natural: -1}; natural_direction() gives the sign.
  bool natural() const { return natural_ != 0; }
  int natural_direction() const { return natural_; }
  bool empty() const { return keys_.empty() && natural_ == 0; }

  struct Key {
    std::vector<std::string> path;
    int direction;
  };
  const std::vector<Key>& keys() const { return keys_; }
  // The sort key value of one field of doc (copied).
  core::Value key_of(const core::Document& doc, size_t i) const;

 private:
  std::vector<Key> keys_;
  std::vector<std::vector<std::string>> rest_;  // each key's path after its first component
  int natural_ = 0;
};

}  // namespace docstore::query
