#include "seams.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// Live heap blocks form doubly linked lists through a header in front of
// each block: constant cost per request and release. Blocks of each call in
// progress are on that call's own list; those a call keeps when it returns
// (the evaluation cache) move to the kept list, so that a failed call frees
// only its own. The header keeps the block aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader *previous;
  BlockHeader *next;
};

}  // namespace

// What one call into the modules collects: its blocks and its error text.
struct seams::CallRecord {
  BlockHeader blocks{&blocks, &blocks};
  std::string text;
};

namespace {
using seams::CallRecord;

// Every list, the live count, the failure countdown and the collected text
// change under this lock: calls run on several threads at once, and a block
// may be released by another thread than the one that allocated it.
std::mutex heapLock;

BlockHeader keptBlocks{&keptBlocks, &keptBlocks};
size_t liveCount = 0;
long failCountdown = -1;

// The call of the thread: its own record during a call of its own
// (seams::CallScope), else the shared one of the calls that run one after
// another under the module lock, which also takes what the tool's worker
// threads allocate and say for such a call.
CallRecord sharedCall;
thread_local CallRecord *threadCall = nullptr;

CallRecord &CurrentCall() { return threadCall != nullptr ? *threadCall : sharedCall; }

bool Empty(const BlockHeader &list) { return list.next == &list; }

// Moves every block of from to the front of to.
void Splice(BlockHeader *from, BlockHeader *to) {
  if (Empty(*from)) return;
  BlockHeader *first = from->next, *last = from->previous;
  last->next = to->next;
  to->next->previous = last;
  to->next = first;
  first->previous = to;
  from->next = from->previous = from;
}

void Unlink(BlockHeader *header) {
  header->previous->next = header->next;
  header->next->previous = header->previous;
  --liveCount;
}

}  // namespace

// ---- The exit seam ----

void ExitProcess(int status) { throw ExitRecord{status & 0xFF}; }

void ExitDirect(int status) { throw ExitRecord{status & 0xFF}; }

// ---- The error text ----
// Every error message of the modules ends here instead of on standard error
// (this definition takes the place of the console module's weak one): the
// text, formatted and cut as ErrorMessage cuts it, is kept for the exception.
void WriteErrorText(const char *text) {
  const std::lock_guard<std::mutex> hold(heapLock);
  CurrentCall().text += text;
}

// ---- The heap seam ----

void *HeapAcquire(size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  {
    const std::lock_guard<std::mutex> hold(heapLock);
    if (failCountdown == 0) {
      failCountdown = -1;
      return nullptr;
    }
    if (failCountdown > 0) --failCountdown;
  }
  auto *header = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  const std::lock_guard<std::mutex> hold(heapLock);
  BlockHeader &list = CurrentCall().blocks;
  header->previous = &list;
  header->next = list.next;
  list.next->previous = header;
  list.next = header;
  ++liveCount;
  return header + 1;
}

void HeapRelease(void *block) {
  if (block == nullptr) return;
  BlockHeader *header = static_cast<BlockHeader *>(block) - 1;
  {
    const std::lock_guard<std::mutex> hold(heapLock);
    Unlink(header);
  }
  std::free(header);
}

namespace seams {

CallScope::CallScope(bool own) : record_(own ? new CallRecord : nullptr) {
  threadCall = record_;
}

CallScope::~CallScope() {
  threadCall = nullptr;
  delete record_;
}

void BeginCall() {
  const std::lock_guard<std::mutex> hold(heapLock);
  CurrentCall().text.clear();
}

void EndCall() {
  std::string text;
  {
    const std::lock_guard<std::mutex> hold(heapLock);
    CallRecord &call = CurrentCall();
    Splice(&call.blocks, &keptBlocks);
    text.swap(call.text);
  }
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

ModuleFailure AbandonCall(const ExitRecord &exit) {
  // Only the calls under the module lock open files.
  if (threadCall == nullptr) CloseOpenedFiles();
  ModuleFailure failure{exit.status, {}};
  const std::lock_guard<std::mutex> hold(heapLock);
  CallRecord &call = CurrentCall();
  while (!Empty(call.blocks)) {
    BlockHeader *header = call.blocks.next;
    Unlink(header);
    std::free(header);
    std::atomic_ref<uint32_t>(_ndeallocated).fetch_add(1, std::memory_order_relaxed);
  }
  failCountdown = -1;
  failure.message.swap(call.text);
  return failure;
}

size_t LiveBlocks() {
  const std::lock_guard<std::mutex> hold(heapLock);
  return liveCount;
}

void FailAllocationAfter(long skip) {
  const std::lock_guard<std::mutex> hold(heapLock);
  failCountdown = skip;
}

}  // namespace seams
