#pragma once
// The test heap under allocatememory: it can fail a chosen request, and it
// keeps the live blocks so that a test whose run ended in a trapped exit can
// release what the run still held.

#include <cstddef>

namespace testheap {
// The request after `skip` successful ones fails once; -1 disables.
void FailAfter(long skip);
// Requests larger than bytes fail (0: no limit).
void LimitBlockSize(size_t bytes);
size_t LiveBlocks();
// Frees every live block and clears the failure settings.
void ReleaseAll();
}  // namespace testheap

// Sets both allocation counters and the test heap back to their start.
void ResetMemory();
