#pragma once
// Calls from Python into the modules: with the GIL released, under the module
// lock or beside other calls, a trapped exit turned into a ModuleFailure that
// carries its kind; Ctrl-C looked for while a call runs.
//
// The generator and the open files of the file module are process-wide: the
// calls that draw, read or write hold one module lock. The evaluations
// (mean_error, nearest, refine) share none of that and run beside each other
// and beside those; a lock is only ever waited for without the GIL, so that
// a waiting thread never blocks the one inside.

#include <pybind11/pybind11.h>

#include <chrono>
#include <mutex>
#include <type_traits>
#include <utility>

#include "interfc.h"
#include "seams.h"

namespace native {

namespace py = pybind11;

// The lock of the calls that draw, read or write.
std::mutex &ModuleLock();

// Runs body as one call into the modules, the GIL already released. A
// trapped exit releases what the call held and becomes a ModuleFailure; any
// other exception does the same and goes on as it is.
template <class Body>
auto RunCall(Body &&body) -> decltype(body()) {
  seams::BeginCall();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      seams::EndCall();
    } else {
      auto result = body();
      seams::EndCall();
      return result;
    }
  } catch (const ExitRecord &exit) {
    throw seams::AbandonCall(exit);
  } catch (...) {
    (void)seams::AbandonCall(ExitRecord{255});
    throw;
  }
}

// Runs body under the module lock with the GIL released.
template <class Body>
auto CallModules(Body &&body) -> decltype(body()) {
  py::gil_scoped_release release;
  const std::lock_guard<std::mutex> lock(ModuleLock());
  const seams::CallScope scope(false);
  return RunCall(std::forward<Body>(body));
}

// Runs body with the GIL released beside any other call: for bodies that
// touch neither the generator nor files.
template <class Body>
auto CallBeside(Body &&body) -> decltype(body()) {
  py::gil_scoped_release release;
  const seams::CallScope scope(true);
  return RunCall(std::forward<Body>(body));
}

// Ends the call the way the modules end a run: the kind, the text, then the
// exit.
[[noreturn]] void Refuse(FailureKind kind, const char *message);

// Looks for Ctrl-C at most every 20 ms: taking the GIL can wait for another
// thread's switch interval, which must not slow every codebook down. The
// Python error stays set for the caller to raise once the call is cleaned up
// (EndIfInterrupted).
struct InterruptPoll {
  std::chrono::steady_clock::time_point Last = std::chrono::steady_clock::now();
  bool Interrupted = false;
};
// Whether Ctrl-C (or another signal whose handler raised) came; on a thread
// without the GIL.
[[nodiscard]] bool PollInterrupt(InterruptPoll *poll);
// The same as a watch's stop test: context is the InterruptPoll.
[[nodiscard]] bool StopWhenInterrupted(void *context);
// After the call, with the GIL: ends it as an interrupted failure when the
// poll saw a signal.
void EndIfInterrupted(const InterruptPoll &poll);

// Sets the Python exception of a failed call: the type by its kind, the
// text as the tools print it (without its surrounding line ends).
void RaiseFailure(const ModuleFailure &failure);

}  // namespace native
