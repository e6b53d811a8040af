#pragma once
// The daily wipe of the local Redis: every key but the market-open flag goes. The key space is
// listed with SCAN (the server is never blocked by one long KEYS) and removed in batched DELs;
// the flag is never touched, so there is no moment without it.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/redis/redis.h"

namespace key_purge {

inline constexpr size_t kBatch = 1000;

// Every key name of the database, once each, in the order the server lists them.
std::vector<std::string> list_keys(core::redis::Pool& redis);
// keys without the names equal, byte for byte, to "NSE_Open"; order kept.
std::vector<std::string> keys_to_delete(std::vector<std::string> keys);
// DELs the names in batches; returns how many the server reports removed.
int64_t delete_keys(core::redis::Pool& redis, const std::vector<std::string>& names, size_t batch = kBatch);
// The whole run: prints "Deleted <N> keys." or "No keys to delete.". Redis errors propagate
// before anything is printed.
void purge(core::redis::Pool& redis, std::ostream& out);

}  // namespace key_purge
