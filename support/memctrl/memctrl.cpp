// Counted allocation, the leak check and the counter report.
#include "memctrl.h"

#include <atomic>

#include "interfc.h"

// Blocks handed out and blocks taken back are counted apart, and a run whose two totals differ
// ends in failure at checkmemory.
uint32_t _nallocated = 0;
uint32_t _ndeallocated = 0;

namespace {

// Blocks may come and go on several threads at once (the tool's workers,
// the Python module's calls): each count steps atomically.
void Count(uint32_t *counter) {
  std::atomic_ref<uint32_t>(*counter).fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void *allocatememory(long size, const char *file, int line) {
  void *block = size < 0 ? nullptr : HeapAcquire(size == 0 ? 1 : static_cast<size_t>(size));
  if (block != nullptr) {
    Count(&_nallocated);
    return block;
  }
  NoteFailureKind(FailureMemory);
  ErrorMessage("\nallocate: Out of memory in file `%s' in line %i. Requiring %li\n", file, line,
               size);
  checkmemory();
  ExitProcess(1);
}

void deallocate(void *block) {
  if (block == nullptr) return;
  HeapRelease(block);
  Count(&_ndeallocated);
}

void checkmemory() {
  if (_nallocated == _ndeallocated) return;
  ErrorMessage("Memory handling stinks:\n");
  memoryreport();
  ExitProcess(-1);
}

void memoryreport() {
  // The difference wraps in 32 bits: 3 allocations and 5 releases show 4294967294.
  ErrorMessage("Allocation calls:   %lu\nDeallocation calls: %lu\nDifference in calls:%lu\n",
               static_cast<unsigned long>(_nallocated), static_cast<unsigned long>(_ndeallocated),
               static_cast<unsigned long>(_nallocated - _ndeallocated));
}
