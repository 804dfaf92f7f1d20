// The module lock, refusals, the Ctrl-C poll and the Python exception of a
// failed call.
#include "calls.h"

#include <string>

namespace native {

// The static is made on the first call, exactly once even when threads race to it, and callers of
// every kind then share that one mutex.
std::mutex &ModuleLock() {
  static std::mutex lock;
  return lock;
}

// The kind is noted first because the exit does not return: RunCall traps it and turns it into the
// ModuleFailure that RaiseFailure reads.
void Refuse(FailureKind kind, const char *message) {
  NoteFailureKind(kind);
  ErrorMessage("%s", message);
  ExitProcess(-1);
}

// Inside the 20 ms it returns false even if an earlier poll saw a signal, so callers stop at the
// first true or read Interrupted.
bool PollInterrupt(InterruptPoll *poll) {
  const auto now = std::chrono::steady_clock::now();
  if (now - poll->Last < std::chrono::milliseconds(20)) return false;
  poll->Last = now;
  // The calls run with the GIL released, and PyErr_CheckSignals needs it; the handler's exception
  // stays set on this thread.
  const py::gil_scoped_acquire acquire;
  poll->Interrupted = PyErr_CheckSignals() != 0;
  return poll->Interrupted;
}

bool StopWhenInterrupted(void *context) {
  return PollInterrupt(static_cast<InterruptPoll *>(context));
}

void EndIfInterrupted(const InterruptPoll &poll) {
  if (poll.Interrupted) throw ModuleFailure{255, FailureInterrupted, {}};
}

void RaiseFailure(const ModuleFailure &failure) {
  if (failure.kind == FailureInterrupted) {
    // The signal handler's own exception stays (KeyboardInterrupt for Ctrl-C).
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return;
  }
  // Bad content keeps this default.
  PyObject *type = PyExc_ValueError;
  switch (failure.kind) {
    case FailureNotFound:
      type = PyExc_FileNotFoundError;
      break;
    case FailureExists:
      type = PyExc_FileExistsError;
      break;
    case FailureInputOutput:
      type = PyExc_OSError;
      break;
    case FailureOverflow:
      type = PyExc_OverflowError;
      break;
    case FailureMemory:
      type = PyExc_MemoryError;
      break;
    case FailureBadContent:
    case FailureInterrupted:
      break;
  }
  // "\nERROR: x\n" gives first 1 and last 8, so 8 characters are kept; a text empty or of line
  // ends alone gets the fallback.
  const std::string &text = failure.message;
  const size_t first = text.find_first_not_of('\n');
  const size_t last = text.find_last_not_of('\n');
  const std::string trimmed = first == std::string::npos ? std::string("ERROR: the call failed")
                                                         : text.substr(first, last - first + 1);
  PyErr_SetString(type, trimmed.c_str());
}

}  // namespace native
