// The test seam for the exits: a trapped exit throws its status instead.
#include "exit_trap.h"

#include <cstdio>

#include "interfc.h"

namespace {
[[noreturn]] void Trap(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  throw ExitTrapped{status & 0xFF};
}
}  // namespace

void ExitProcess(int status) { Trap(status); }

void ExitDirect(int status) { Trap(status); }
