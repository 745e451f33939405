/*
 * Sets glibc malloc's mapping and trimming thresholds, 8 and 64 MiB, and trims on request.
 */
#include "common/heap.hpp"

#include <malloc.h>

namespace corvanth {

void tune_heap() {
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void release_free_heap() { malloc_trim(0); }

}  // namespace corvanth
