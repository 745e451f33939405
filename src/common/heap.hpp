#pragma once

namespace corvanth {

// Heap settings for a process that handles bodies of a few hundred KiB all
// the time: keep such blocks in the heap for reuse instead of mapping and
// unmapping each one.
void tune_heap();

// Hands free heap memory back to the system (after a quiet spell).
void release_free_heap();

}  // namespace corvanth
