// The plain heap under the counters, alone so that tests can link their own.
#include "memctrl.h"

#include <cstdlib>

void *HeapAcquire(size_t size) { return std::malloc(size); }

void HeapRelease(void *block) { std::free(block); }
