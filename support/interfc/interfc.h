#pragma once
// Console interface: messages, the process exit, the Escape key test, stop
// signals and the one-line progress display. All text of the shared modules
// passes through here.

#include <cstdarg>
#include <cstdio>

using InfoFlow = std::FILE *;

// Formats into a 256-character buffer (longer text is cut at 255), writes it
// to the module flow and flushes that flow. Returns the characters written.
[[gnu::format(printf, 1, 2)]] int PrintMessage(const char *format, ...);
// The same on the program flow, which is always standard output.
[[gnu::format(printf, 1, 2)]] int PrintProgramMessage(const char *format, ...);
// Formats into a 1024-character buffer (longer text is cut at 1023) and
// writes it to standard error. Never ends the process: Fatal does.
[[gnu::format(printf, 1, 2)]] void ErrorMessage(const char *format, ...);
// The same with the arguments as a va_list, which stays the caller's.
[[gnu::format(printf, 1, 0)]] void VErrorMessage(const char *format, std::va_list args);
// Writes the message as ErrorMessage does, then ends the process with
// ExitProcess(-1): the one way the modules fail.
[[noreturn, gnu::format(printf, 1, 2)]] void Fatal(const char *format, ...);

// Sends module messages to standard error (non-zero) or standard output (0).
int OpenInfoFlow(int toStandardError);
// Flushes the module flow; it stays usable.
int CloseInfoFlow();

// Ends the process with the status (flushing and closing the streams).
// Lives alone in exit.cpp so that tests can replace it at link time.
[[noreturn]] void ExitProcess(int status);
// The direct exit of command-line errors; the same seam as ExitProcess.
[[noreturn]] void ExitDirect(int status);

// Non-blocking: 1 when a key was waiting and it was Escape (27), else 0.
// A waiting key is consumed either way. When standard input is a terminal it
// is put into non-canonical, no-echo mode at the first call and restored on
// every way out (normal end, ExitProcess, SIGINT, SIGTERM, SIGHUP).
int ExitRequested();
// Puts the terminal settings back if ExitRequested changed them.
void RestoreConsole();

void SetExitRequestHonored(int status);
int ExitRequestHonored();

// From this call on, the first SIGINT, SIGTERM or SIGHUP is only recorded as a
// stop request (see StopSignal); a second one ends the process at once.
void CatchStopSignals();
// The signal number of the recorded stop request, or 0.
int StopSignal();

// Progress display on standard error.
void SetProgressVisibility(int visible);
int OpenProgressWindow();
int CloseProgressWindow();
[[gnu::format(printf, 1, 2)]] int UpdateProgressLabel(const char *format, ...);
int UpdateProgressBar(int done, int total);
int UpdateFancyProgressBar(int done, int total);
int FreezeProgressBar(int freeze);
