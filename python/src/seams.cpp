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

struct BlockList;

// Live heap blocks form doubly linked lists through a header in front of
// each block: constant cost per request and release. Blocks of each call in
// progress are on that call's own list; those a call keeps when it returns
// (the evaluation cache) move to the kept list, so that a failed call frees
// only its own. Each list has its own lock, so that calls on several threads
// allocate without waiting for each other; a block names its list, which
// changes only under that list's lock. The header keeps the block aligned
// for any type.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader *previous;
  BlockHeader *next;
  std::atomic<BlockList *> owner;
};

struct BlockList {
  std::mutex lock;
  BlockHeader head{&head, &head, {this}};
  size_t count = 0;  // blocks on the list

  bool Empty() const { return head.next == &head; }
  void Link(BlockHeader *header) {
    header->owner.store(this, std::memory_order_relaxed);
    header->previous = &head;
    header->next = head.next;
    head.next->previous = header;
    head.next = header;
    ++count;
  }
  void Unlink(BlockHeader *header) {
    header->previous->next = header->next;
    header->next->previous = header->previous;
    --count;
  }
};

BlockList keptBlocks;

// The failure countdown, for tests: armed only while one is set.
std::mutex failLock;
std::atomic<bool> failArmed{false};
long failCountdown = -1;

bool FailThisRequest() {
  if (!failArmed.load(std::memory_order_relaxed)) return false;
  const std::lock_guard<std::mutex> hold(failLock);
  if (failCountdown == 0) {
    failCountdown = -1;
    failArmed = false;
    return true;
  }
  if (failCountdown > 0) --failCountdown;
  return false;
}

}  // namespace

// What one call into the modules collects: its blocks and its error text
// (under the list's lock).
struct seams::CallRecord {
  BlockList blocks;
  std::string text;
};

namespace {
using seams::CallRecord;

// The call of the thread: its own record during a call of its own
// (seams::CallScope), else the shared one of the calls that run one after
// another under the module lock, which also takes what the tool's worker
// threads allocate and say for such a call.
CallRecord sharedCall;
thread_local CallRecord *threadCall = nullptr;

CallRecord &CurrentCall() { return threadCall != nullptr ? *threadCall : sharedCall; }

}  // namespace

// ---- The exit seam ----

namespace {

// The kind the modules noted for the failure in progress on this thread
// (they fail on the thread of the call); every exit starts the next afresh.
thread_local FailureKind notedKind = FailureBadContent;

[[noreturn]] void ThrowExit(int status) {
  const FailureKind kind = notedKind;
  notedKind = FailureBadContent;
  throw ExitRecord{status & 0xFF, kind};
}

}  // namespace

void ExitProcess(int status) { ThrowExit(status); }

void ExitDirect(int status) { ThrowExit(status); }

// Takes the place of the console module's weak definition.
void NoteFailureKind(FailureKind kind) { notedKind = kind; }

// ---- The error text ----
// Every error message of the modules ends here instead of on standard error
// (this definition takes the place of the console module's weak one): the
// text, formatted and cut as ErrorMessage cuts it, is kept for the exception.
void WriteErrorText(const char *text) {
  CallRecord &call = CurrentCall();
  const std::lock_guard<std::mutex> hold(call.blocks.lock);
  call.text += text;
}

// ---- The heap seam ----

void *HeapAcquire(size_t size) {
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  if (FailThisRequest()) return nullptr;
  auto *header = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  new (&header->owner) std::atomic<BlockList *>(nullptr);
  BlockList &list = CurrentCall().blocks;
  {
    const std::lock_guard<std::mutex> hold(list.lock);
    list.Link(header);
  }
  return header + 1;
}

void HeapRelease(void *block) {
  if (block == nullptr) return;
  BlockHeader *header = static_cast<BlockHeader *>(block) - 1;
  // The block's list, held while it still is the block's.
  for (;;) {
    BlockList *list = header->owner.load(std::memory_order_acquire);
    const std::lock_guard<std::mutex> hold(list->lock);
    if (header->owner.load(std::memory_order_relaxed) != list) continue;
    list->Unlink(header);
    break;
  }
  std::free(header);
}

namespace seams {

CallScope::CallScope(bool own) : record_(own ? new CallRecord : nullptr) { threadCall = record_; }

CallScope::~CallScope() {
  threadCall = nullptr;
  delete record_;
}

void BeginCall() {
  CallRecord &call = CurrentCall();
  const std::lock_guard<std::mutex> hold(call.blocks.lock);
  call.text.clear();
}

void EndCall() {
  CallRecord &call = CurrentCall();
  std::string text;
  {
    const std::lock_guard<std::mutex> hold(call.blocks.lock);
    if (!call.blocks.Empty()) {
      const std::lock_guard<std::mutex> holdKept(keptBlocks.lock);
      while (!call.blocks.Empty()) {
        BlockHeader *header = call.blocks.head.next;
        call.blocks.Unlink(header);
        keptBlocks.Link(header);
      }
    }
    text.swap(call.text);
  }
  if (!text.empty()) std::fputs(text.c_str(), stderr);
}

ModuleFailure AbandonCall(const ExitRecord &exit) {
  // Only the calls under the module lock open files.
  if (threadCall == nullptr) CloseOpenedFiles();
  ModuleFailure failure{exit.status, exit.kind, {}};
  CallRecord &call = CurrentCall();
  {
    const std::lock_guard<std::mutex> hold(call.blocks.lock);
    while (!call.blocks.Empty()) {
      BlockHeader *header = call.blocks.head.next;
      call.blocks.Unlink(header);
      std::free(header);
      std::atomic_ref<uint32_t>(_ndeallocated).fetch_add(1, std::memory_order_relaxed);
    }
    failure.message.swap(call.text);
  }
  FailAllocationAfter(-1);
  return failure;
}

size_t LiveBlocks() {
  size_t live = 0;
  for (BlockList *list : {&keptBlocks, &sharedCall.blocks}) {
    const std::lock_guard<std::mutex> hold(list->lock);
    live += list->count;
  }
  return live;
}

void FailAllocationAfter(long skip) {
  const std::lock_guard<std::mutex> hold(failLock);
  failCountdown = skip;
  failArmed = skip >= 0;
}

}  // namespace seams
