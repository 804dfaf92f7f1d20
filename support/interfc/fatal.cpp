// Fatal: an error message, then the end of the process, in one checked call.
#include "interfc.h"

#include <cstdarg>

void Fatal(const char *format, ...) {
  NoteFailureKind(FailureBadContent);
  va_list args;
  va_start(args, format);
  VErrorMessage(format, args);
  va_end(args);
  ExitProcess(-1);
}

void FatalOfKind(FailureKind kind, const char *format, ...) {
  NoteFailureKind(kind);
  va_list args;
  va_start(args, format);
  VErrorMessage(format, args);
  va_end(args);
  ExitProcess(-1);
}
