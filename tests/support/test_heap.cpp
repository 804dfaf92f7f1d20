// The test heap under allocatememory: chosen failures and the live blocks.
#include "test_heap.h"

#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "memctrl.h"

namespace {
// Guards the live set and the settings: blocks may come and go on several
// threads at once.
std::mutex heapLock;
std::unordered_set<void *> &Live() {
  // Not deleted, so the set outlives static destruction.
  static auto *live = new std::unordered_set<void *>;
  return *live;
}
long failCountdown = -1;
size_t blockLimit = 0;
}  // namespace

void *HeapAcquire(size_t size) {
  const std::lock_guard<std::mutex> hold(heapLock);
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
  const std::lock_guard<std::mutex> hold(heapLock);
  Live().erase(block);
  std::free(block);
}

namespace testheap {
void FailAfter(long skip) {
  const std::lock_guard<std::mutex> hold(heapLock);
  failCountdown = skip;
}
void LimitBlockSize(size_t bytes) {
  const std::lock_guard<std::mutex> hold(heapLock);
  blockLimit = bytes;
}
size_t LiveBlocks() {
  const std::lock_guard<std::mutex> hold(heapLock);
  return Live().size();
}
void ReleaseAll() {
  const std::lock_guard<std::mutex> hold(heapLock);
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
