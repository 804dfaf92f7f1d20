// The plain heap under the counters, alone so that tests can link their own.
#include "memctrl.h"

#include <cstdint>
#include <cstdlib>
#include <malloc.h>
#include <sys/mman.h>

namespace {

// Blocks of 1 MiB and more are mapped on their own and given back to the
// system when released: the allocator would otherwise raise that bound as
// large blocks come and go and keep their memory, counted as resident,
// after they are released.
const bool FixedMapBound = mallopt(M_MMAP_THRESHOLD, 1 << 20) != 0;

}  // namespace

// Blocks of 8 MiB and more (a large training set and what is prepared from
// it) are offered huge pages: filled once from end to end, they then cost
// a page fault per 2 MiB instead of per 4 KiB, and far fewer misses of the
// address cache when read out of order. Only the whole huge pages inside a
// block are marked; where the system gives none, nothing changes.
void *HeapAcquire(size_t size) {
  void *block = std::malloc(size);
  constexpr size_t Huge = size_t{2} << 20;
  if (block != nullptr && size >= 4 * Huge) {
    const auto start = (reinterpret_cast<uintptr_t>(block) + Huge - 1) & ~(Huge - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + size) & ~(Huge - 1);
    if (end > start) madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
  }
  return block;
}

void HeapRelease(void *block) { std::free(block); }
