#pragma once
// The process seams of the modules as the extension needs them: a fatal exit
// becomes a C++ exception, the error text on its way to standard error is
// kept for that exception, and the heap keeps its live blocks so that a call
// that ended in an exit can give back everything it still held. Calls may
// run on several threads at once: each keeps its own blocks and text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "interfc.h"

// Thrown by ExitProcess and ExitDirect instead of ending the process, with
// the kind of failure the modules noted for it.
struct ExitRecord {
  int status;
  FailureKind kind = FailureBadContent;
};

// What a failed call carries to Python: the exit status, the kind of
// failure (which picks the exception type) and the error text that the
// command-line tools would have printed.
struct ModuleFailure {
  int status;
  FailureKind kind;
  std::string message;
};

namespace seams {
struct CallRecord;

// The record the calls of this thread collect into while the scope lasts:
// with own, a record of its own (a call that runs beside others); without,
// the shared record of the calls that run one after another under the
// module lock, which also collects what the tool's worker threads allocate
// and say.
class CallScope {
 public:
  explicit CallScope(bool own);
  ~CallScope();
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;

 private:
  CallRecord *record_;
};

// Starts collecting error text for one call into the modules.
void BeginCall();
// After a normal return: the blocks the call still holds are kept, and text
// that was collected without an exit goes to standard error, as the tools
// print it.
void EndCall();
// After a trapped exit: closes the streams the modules left open, frees every
// block the call allocated and still held (counted as released, so that the
// allocation counters are where they were before the call) and returns the
// failure with the text.
ModuleFailure AbandonCall(const ExitRecord &exit);

// Blocks live in the heap (those kept between calls) while no call runs.
size_t LiveBlocks();
// The request after `skip` successful ones fails once; -1 disables.
void FailAllocationAfter(long skip);
}  // namespace seams
