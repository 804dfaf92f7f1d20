// The test seam for the exits: a trapped exit throws its status instead.
#include "exit_trap.h"

#include <cstdio>

#include "interfc.h"

namespace {
// The kind of the failure in progress; every exit starts the next afresh.
FailureKind noted = FailureBadContent;

[[noreturn]] void Trap(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  const FailureKind kind = noted;
  noted = FailureBadContent;
  throw ExitTrapped{status & 0xFF, kind};
}
}  // namespace

// Takes the place of the console module's weak definition.
void NoteFailureKind(FailureKind kind) { noted = kind; }

void ExitProcess(int status) { Trap(status); }

void ExitDirect(int status) { Trap(status); }
