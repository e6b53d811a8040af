#pragma once
// The memory allocator as the server sees it. The docstore program is linked with jemalloc when
// the build finds it (see docstore/README.md); tests, the sanitizer and fuzz builds and a build
// without it keep glibc's malloc. Which one a process has is found when it runs.

namespace docstore {

// True when jemalloc is this process's allocator (linked in, or preloaded).
bool jemalloc_in_use();

// Called after a long command: hands the free memory the allocator keeps back to the system.
// With jemalloc, every arena's freed pages once they pass 128 MB (less is left to the next
// command and to jemalloc's background purge); with glibc, malloc_trim.
void release_free_memory();

// For the start-up line: "jemalloc <version>" or "glibc malloc".
const char* allocator_description();

}  // namespace docstore
