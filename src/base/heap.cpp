/*
 * Fixing these malloc limits also turns off glibc's automatic adjustment of them.
 */
#include "base/heap.h"

#include <malloc.h>

namespace dramlet {

void ConfigureHeap() {
  constexpr int kMiB = 1024 * 1024;
  mallopt(M_TRIM_THRESHOLD, 16 * kMiB);
  mallopt(M_TOP_PAD, 1 * kMiB);
  mallopt(M_MMAP_THRESHOLD, 4 * kMiB);
}

}  // namespace dramlet
