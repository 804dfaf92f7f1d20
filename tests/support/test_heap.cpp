// The test heap under allocatememory: chosen failures and the live blocks.
#include "test_heap.h"

#include <cstdlib>
#include <unordered_set>

#include "memctrl.h"

namespace {
std::unordered_set<void *> &Live() {
  static auto *live = new std::unordered_set<void *>;
  return *live;
}
long failCountdown = -1;
size_t blockLimit = 0;
}  // namespace

void *HeapAcquire(size_t size) {
  if (failCountdown == 0) {
    failCountdown = -1;
    return nullptr;
  }
  if (failCountdown > 0) --failCountdown;
  if (blockLimit != 0 && size > blockLimit) return nullptr;
  void *block = std::malloc(size);
  if (block != nullptr) Live().insert(block);
  return block;
}

void HeapRelease(void *block) {
  Live().erase(block);
  std::free(block);
}

namespace testheap {
void FailAfter(long skip) { failCountdown = skip; }
void LimitBlockSize(size_t bytes) { blockLimit = bytes; }
size_t LiveBlocks() { return Live().size(); }
void ReleaseAll() {
  for (void *block : Live()) std::free(block);
  Live().clear();
  failCountdown = -1;
  blockLimit = 0;
}
}  // namespace testheap

void ResetMemory() {
  testheap::ReleaseAll();
  _nallocated = 0;
  _ndeallocated = 0;
}
