// Counted allocation, the leak check and the counter report.
#include "memctrl.h"

#include "interfc.h"

uint32_t _nallocated = 0;
uint32_t _ndeallocated = 0;

void *allocatememory(long size, const char *file, int line) {
  void *block = size < 0 ? nullptr : HeapAcquire(size == 0 ? 1 : static_cast<size_t>(size));
  if (block != nullptr) {
    ++_nallocated;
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
  ++_ndeallocated;
}

void checkmemory() {
  if (_nallocated == _ndeallocated) return;
  ErrorMessage("Memory handling stinks:\n");
  memoryreport();
  ExitProcess(-1);
}

void memoryreport() {
  ErrorMessage("Allocation calls:   %lu\nDeallocation calls: %lu\nDifference in calls:%lu\n",
               static_cast<unsigned long>(_nallocated), static_cast<unsigned long>(_ndeallocated),
               static_cast<unsigned long>(_nallocated - _ndeallocated));
}
