// The message flows: module and program messages, error messages and the
// exit-request value.
#include "interfc.h"

#include <cstdarg>

static InfoFlow __ModuleInfoFlow = nullptr;  // null stands for standard output
int ExitRequestHonoredStatus = 0;

namespace {

constexpr int MessageBufferSize = 256;
constexpr int ErrorBufferSize = 1024;

InfoFlow ModuleFlow() { return __ModuleInfoFlow ? __ModuleInfoFlow : stdout; }

// vsnprintf cuts at the buffer's end; the text written is what fits.
[[gnu::format(printf, 2, 0)]] int WriteFormatted(InfoFlow flow, const char *format, va_list args) {
  char buffer[MessageBufferSize];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  int written = std::fputs(buffer, flow);
  std::fflush(flow);
  if (written < 0) return written;
  int length = 0;
  while (buffer[length] != '\0') ++length;
  return length;
}

}  // namespace

int PrintMessage(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int written = WriteFormatted(ModuleFlow(), format, args);
  va_end(args);
  return written;
}

int PrintProgramMessage(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int written = WriteFormatted(stdout, format, args);
  va_end(args);
  return written;
}

void ErrorMessage(const char *format, ...) {
  va_list args;
  va_start(args, format);
  VErrorMessage(format, args);
  va_end(args);
}

void VErrorMessage(const char *format, va_list args) {
  char buffer[ErrorBufferSize];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  // The message starts on a line of its own, not inside the display.
  if (ProgressWindowOpen()) CloseProgressWindow();
  WriteErrorText(buffer);
}

[[gnu::weak]] void WriteErrorText(const char *text) { std::fputs(text, stderr); }

[[gnu::weak]] void NoteFailureKind(FailureKind /*kind*/) {}

int OpenInfoFlow(int toStandardError) {
  __ModuleInfoFlow = toStandardError ? stderr : stdout;
  return 0;
}

int CloseInfoFlow() {
  std::fflush(ModuleFlow());
  return 0;
}

void SetExitRequestHonored(int status) { ExitRequestHonoredStatus = status; }

int ExitRequestHonored() { return ExitRequestHonoredStatus; }
