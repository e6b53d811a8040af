#pragma once
// Per-document work of one long stage spread over a few helper threads. The caller takes part
// and claims chunks itself, so a busy pool only slows a run down, never stalls it. Results are
// written by index, so the stage keeps every ordering rule of a sequential run; when chunks fail,
// the caller sees the failure of the lowest chunk (the one a sequential run meets first, since
// each chunk stops at its first failure).
#include <cstddef>
#include <functional>

namespace docstore::query {

// Calls f(begin, end) for contiguous chunks covering [0, n), each of at least min_chunk items
// (all on the calling thread when n is small), and returns when every chunk is done.
void parallel_for(size_t n, size_t min_chunk, const std::function<void(size_t, size_t)>& f);

// The same for work whose cost per item is unknown: runs [0, n) in order on the calling thread
// while it is cheap; once it has taken about 0.2 ms, the rest goes to parallel_for in chunks of
// about 0.1 ms each. Small inputs never pay for waking a helper.
void adaptive_for(size_t n, const std::function<void(size_t, size_t)>& f);

// Helper threads of the pool (0: everything runs on the caller).
size_t parallel_helpers();

// At most n helpers (before the first parallel run; later calls change nothing). Per-document
// work allocates, so helpers past the allocator's arenas only queue on its locks: a process that
// caps its arenas says so here.
void limit_parallel_helpers(size_t n);

}  // namespace docstore::query
