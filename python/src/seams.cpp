#include "seams.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "file.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// Live heap blocks form doubly linked lists through a header in front of
// each block: constant cost per request and release. Blocks of the call in
// progress are on their own list; those a call keeps when it returns (the
// evaluation cache) move to the kept list, so that a failed call frees only
// its own. The header keeps the block aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
  BlockHeader *previous;
  BlockHeader *next;
};

BlockHeader callBlocks{&callBlocks, &callBlocks};
BlockHeader keptBlocks{&keptBlocks, &keptBlocks};
size_t liveCount = 0;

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
long failCountdown = -1;

std::string collected;  // error text of the call in progress

}  // namespace

// ---- The exit seam ----

void ExitProcess(int status) { throw ExitRecord{status & 0xFF}; }

void ExitDirect(int status) { throw ExitRecord{status & 0xFF}; }

// ---- The error text ----
// Every error message of the modules ends here instead of on standard error
// (this definition takes the place of the console module's weak one): the
// text, formatted and cut as ErrorMessage cuts it, is kept for the exception.
void WriteErrorText(const char *text) { collected += text; }

// ---- The heap seam ----

void *HeapAcquire(size_t size) {
  if (failCountdown == 0) {
    failCountdown = -1;
    return nullptr;
  }
  if (failCountdown > 0) --failCountdown;
  if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
  auto *header = static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + size));
  if (header == nullptr) return nullptr;
  header->previous = &callBlocks;
  header->next = callBlocks.next;
  callBlocks.next->previous = header;
  callBlocks.next = header;
  ++liveCount;
  return header + 1;
}

void HeapRelease(void *block) {
  if (block == nullptr) return;
  BlockHeader *header = static_cast<BlockHeader *>(block) - 1;
  header->previous->next = header->next;
  header->next->previous = header->previous;
  --liveCount;
  std::free(header);
}

namespace seams {

void BeginCall() { collected.clear(); }

void EndCall() {
  Splice(&callBlocks, &keptBlocks);
  if (!collected.empty()) std::fputs(collected.c_str(), stderr);
  collected.clear();
}

ModuleFailure AbandonCall(const ExitRecord &exit) {
  CloseOpenedFiles();
  while (!Empty(callBlocks)) {
    HeapRelease(callBlocks.next + 1);
    ++_ndeallocated;
  }
  failCountdown = -1;
  ModuleFailure failure{exit.status, collected};
  collected.clear();
  return failure;
}

size_t LiveBlocks() { return liveCount; }

void FailAllocationAfter(long skip) { failCountdown = skip; }

}  // namespace seams
