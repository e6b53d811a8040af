/*
 * Lists the key names in Redis, filters out the one to keep and deletes the rest in batches. purge
 * chains the three helpers and prints the outcome only after the last DEL has returned. Names are
 * collected in full before the first deletion, so a key created after the scan stays.
 */
#include "Crons/key_purge/purge.h"

#include <algorithm>
#include <unordered_set>

namespace key_purge {

std::vector<std::string> list_keys(core::redis::Pool& redis) {
  // SCAN may hand out a name twice while the table is rehashed.
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  // insert copies the name into seen, which leaves k intact for the move; a repeated name fails
  // the insert and is skipped.
  for (auto& k : redis.scan("*", static_cast<int64_t>(kBatch)))
    if (seen.insert(k).second) keys.push_back(std::move(k));
  return keys;
}

std::vector<std::string> keys_to_delete(std::vector<std::string> keys) {
  std::erase_if(keys, [](const std::string& k) { return k == std::string_view("NSE_Open"); });
  return keys;
}

int64_t delete_keys(core::redis::Pool& redis, const std::vector<std::string>& names, size_t batch) {
  int64_t deleted = 0;
  // With 2500 names and a batch of 1000 the parts hold 1000, 1000 and 500 names. batch must be
  // above zero for the loop to advance.
  for (size_t i = 0; i < names.size(); i += batch) {
    std::vector<std::string> part(names.begin() + i, names.begin() + std::min(names.size(), i + batch));
    // DEL counts only keys that still existed, so the sum can be lower than the number of names if
    // some expired since the scan.
    deleted += redis.del(part);
  }
  return deleted;
}

void purge(core::redis::Pool& redis, std::ostream& out) {
  auto names = keys_to_delete(list_keys(redis));
  if (names.empty()) {
    out << "No keys to delete." << std::endl;
    return;
  }
  int64_t deleted_count = delete_keys(redis, names);
  out << "Deleted " << deleted_count << " keys." << std::endl;
}

}  // namespace key_purge
