#include "docstore/allocator.h"

#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

// jemalloc's control entry point, resolved at load time only when jemalloc is in the process
// (this library does not link it: programs that keep glibc's malloc must not get it through us).
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) __attribute__((weak));

namespace docstore {

namespace {
// jemalloc's arena index that stands for all of them (MALLCTL_ARENAS_ALL).
#define DOCSTORE_ALL_ARENAS "4096"

// Freed pages up to this much are cheaper to reuse than to give back and fault in again (a
// one-minute candle read frees 64-128 MB every time); jemalloc's background thread returns them
// within a fraction of a second (the program's malloc_conf).
constexpr size_t kPurgeAbove = size_t{128} << 20;

// Bytes of freed pages jemalloc keeps for reuse (SIZE_MAX when its statistics cannot tell).
size_t jemalloc_dirty_bytes() {
  uint64_t epoch = 1;
  size_t len = sizeof epoch;
  if (mallctl("epoch", &epoch, &len, &epoch, len) != 0) return SIZE_MAX;
  size_t pages = 0;
  len = sizeof pages;
  if (mallctl("stats.arenas." DOCSTORE_ALL_ARENAS ".pdirty", &pages, &len, nullptr, 0) != 0) return SIZE_MAX;
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}
}  // namespace

bool jemalloc_in_use() { return mallctl != nullptr; }

void release_free_memory() {
  if (!jemalloc_in_use()) {
    ::malloc_trim(0);
    return;
  }
  if (jemalloc_dirty_bytes() < kPurgeAbove) return;
  // The blocks this thread cached go back to their arenas first, then every arena returns its
  // freed pages: a long command's parallel helpers allocate from arenas of their own.
  mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  mallctl("arena." DOCSTORE_ALL_ARENAS ".purge", nullptr, nullptr, nullptr, 0);
}

const char* allocator_description() {
  static const std::string text = [] {
    if (!jemalloc_in_use()) return std::string("glibc malloc");
    const char* version = nullptr;
    size_t len = sizeof version;
    if (mallctl("version", &version, &len, nullptr, 0) != 0 || version == nullptr) return std::string("jemalloc");
    std::string v = version;
    if (auto dash = v.find('-'); dash != std::string::npos) v.resize(dash);
    return "jemalloc " + v;
  }();
  return text.c_str();
}

}  // namespace docstore
