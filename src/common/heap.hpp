#pragma once

namespace corvanth {

// Heap settings for a process that handles bodies of a few hundred KiB all
// the time. With glibc's malloc: keep such blocks in the heap for reuse
// instead of mapping and unmapping each one. Nothing to do with jemalloc.
void tune_heap();

// Hands free heap memory back to the system (after a quiet spell): purges
// every jemalloc arena when the process runs on jemalloc, else trims glibc's
// heaps.
void release_free_heap();

}  // namespace corvanth
