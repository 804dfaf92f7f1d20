#pragma once
// Counted heap allocation. Every block of the shared modules comes from
// allocatememory and goes back through deallocate; checkmemory at the end of a
// run fails the run when the two counts differ.

#include <cstddef>
#include <cstdint>
#include <new>

// Each steps atomically, so blocks may be allocated and released on several
// threads at once; read them while no other thread allocates, or through
// std::atomic_ref.
extern uint32_t _nallocated;
extern uint32_t _ndeallocated;

// A new block of at least size bytes (a distinct block for 0). Never returns
// on failure: prints the out-of-memory message naming file, line and size,
// then ends the process (status 1 with balanced counters, else -1).
[[nodiscard]] void *allocatememory(long size, const char *file, int line);
// Releases a block from allocatememory; null is ignored and not counted.
void deallocate(void *block);
// Returns when the counters are equal; otherwise prints "Memory handling
// stinks:" and the counter report, then ends the process with ExitProcess(-1).
void checkmemory();
// The three-line counter report (allocations, deallocations, difference) on
// standard error. Never ends the process.
void memoryreport();

// The raw heap under the counters, alone in heap.cpp so that tests can link a
// heap that fails on request and keeps track of live blocks.
// size bytes (never 0: allocatememory asks for at least 1), or null.
void *HeapAcquire(size_t size);
// Gives back a block from HeapAcquire.
void HeapRelease(void *block);

// Typed arrays for C++ callers: every allocation is still counted and names
// its file and line. A count whose byte size overflows (or a negative count)
// is reported as out of memory and ends the process as allocatememory does.
// The caller owns the block and releases it with deallocate.
template <class T>
[[nodiscard]] T *AllocateArray(int64_t count, const char *file, int line) {
  long bytes = -1;
  if (count >= 0 && static_cast<uint64_t>(count) <= static_cast<uint64_t>(INT64_MAX) / sizeof(T))
    bytes = static_cast<long>(count * static_cast<int64_t>(sizeof(T)));
  return static_cast<T *>(allocatememory(bytes, file, line));
}

// AllocateArray naming the calling file and line.
#define ALLOCATE_ARRAY(type, count) AllocateArray<type>((count), __FILE__, __LINE__)
