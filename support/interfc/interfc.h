#pragma once
// Console interface: messages, the process exit, the Escape key test, stop
// signals and the one-line progress display. All text of the shared modules
// passes through here. Nothing here allocates; the process ends only through
// Fatal, ExitProcess and ExitDirect, or by a stop signal.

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
// Where the formatted error text goes: standard error. A weak definition, so
// that a host without a standard error of its own (the Python module) links
// one that keeps the text instead.
void WriteErrorText(const char *text);
// What kind of failure ends a run, for a host that tells them apart (the
// Python module raises an exception type per kind); the messages are the
// same whatever the host.
enum FailureKind : int {
  FailureBadContent = 0,  // a bad argument or file content: every Fatal without a kind
  FailureNotFound,        // a file to read is not there
  FailureExists,          // a file to write is there and may not be replaced
  FailureInputOutput,     // a file could not be opened for writing, or written
  FailureOverflow,        // a sum or distance left its integer width
  FailureMemory,          // an allocation failed (ExitProcess(1))
  FailureInterrupted,     // the run was stopped from outside
};
// Tells the host the kind of the failure whose message follows. A weak
// definition that does nothing, so that a host that tells kinds apart links
// one that keeps it.
void NoteFailureKind(FailureKind kind);
// Writes the message as ErrorMessage does, then ends the process with
// ExitProcess(-1): the one way the modules fail. Fatal's kind is
// FailureBadContent.
[[noreturn, gnu::format(printf, 1, 2)]] void Fatal(const char *format, ...);
[[noreturn, gnu::format(printf, 2, 3)]] void FatalOfKind(FailureKind kind, const char *format, ...);

// Sends module messages to standard error (non-zero) or standard output (0).
// Returns 0.
int OpenInfoFlow(int toStandardError);
// Flushes the module flow; it stays usable. Returns 0.
int CloseInfoFlow();

// Ends the process with the status (flushing and closing the streams).
// Lives alone in exit.cpp so that tests can replace it at link time.
[[noreturn]] void ExitProcess(int status);
// The direct exit of command-line errors; the same seam as ExitProcess.
[[noreturn]] void ExitDirect(int status);

// Non-blocking: 1 when a key was waiting at the console and it was Escape
// (27), else 0. A waiting key is consumed either way. When standard input is
// a terminal it is put into non-canonical, no-echo mode at the first call and
// restored on every way out (normal end, ExitProcess, SIGINT, SIGTERM,
// SIGHUP); a process in a background group leaves it alone. When standard
// input is not a terminal (a pipe, a file, /dev/null) it returns 0 at once
// and never reads it.
int ExitRequested();
// Puts the terminal settings back if ExitRequested changed them.
void RestoreConsole();

// A value a program keeps to say whether it honours exit requests; nothing
// here acts on it. It reads 0 until the first SetExitRequestHonored.
void SetExitRequestHonored(int status);
int ExitRequestHonored();

// From this call on, SIGINT, SIGTERM and SIGHUP end the process at once as
// they would unhandled, after the kept lines are written, the terminal is
// restored, the progress line blanked and the stop cleanup run. A signal
// ignored from the start (nohup) stays ignored.
void EndOnStopSignals();
// An async-signal-safe function that a stop ending the process runs (the
// file module's removal of its temporaries); null for none.
void SetStopCleanup(void (*cleanup)());
// From this call on, the first SIGINT, SIGTERM or SIGHUP is only recorded as a
// stop request (see StopSignal), and so is any that follows it within a
// second (the second signal of GNU timeout, or of a shell to a pipeline); a
// later one ends the process at once as EndOnStopSignals says. This holds
// for ignored signals too.
void CatchStopSignals();
// The signal number of the recorded stop request, or 0.
int StopSignal();
// After a recorded stop request, ends the process at once as a later
// signal would (the kept lines are written as far as they go at once);
// nothing without one.
void EndAfterStop();
// The stop signals wait on the calling thread (and the threads it starts
// meanwhile) until ReleaseStopSignals, so that the handler runs on the
// thread that writes the kept lines.
void HoldStopSignals();
void ReleaseStopSignals();

// Kept lines: text written in whole lines with write(2) to one descriptor,
// so that no stop ever cuts a line. Up to 4096 bytes are kept, or none when
// the descriptor is a terminal; what is kept is written by FlushLines, at
// the exit, and by a stop signal that ends the process.
void OpenLineOutput(int fd);
// Keeps text, one or more whole lines; returns 0, or -1 when writing failed
// (errno tells why).
int PutLines(const char *text);
// Writes what is kept. Returns 0, or -1 when writing failed; a line cut by
// a full disk is then taken away again where the descriptor can be cut.
// When a stop was requested and the descriptor (a pipe nobody reads) takes
// nothing for a second, the process ends as EndAfterStop says.
int FlushLines();
// Drops what is kept and ends the kept lines (after a failed write).
void CloseLineOutput();
// Async-signal-safe: writes what is kept, for the signal handler.
void WriteKeptLinesNow();

// Progress display: one line on standard error, a label and a field that
// each update rewrites in place.
// 0 hides the display, non-zero shows it (the default).
void SetProgressVisibility(int visible);
// Starts the display line when it is visible. Returns 0.
int OpenProgressWindow();
// Clears the line and ends the display. Returns 0.
int CloseProgressWindow();
// Rewrites the label (formatted into 256 characters) with an empty field;
// returns the label's length, or 0 when no display is open.
[[gnu::format(printf, 1, 2)]] int UpdateProgressLabel(const char *format, ...);
// The field as "<percent> % done" of done out of total; nothing when hidden,
// frozen or total is 0. Returns 0.
int UpdateProgressBar(int done, int total);
// The same with a turning mark before the percentage, "wait ..." at done 0
// and "stage complete" at total 0. Returns 0.
int UpdateFancyProgressBar(int done, int total);
// The field as a turning spinner, for work of unknown length.
int UpdateProgressSpinner();
// Non-zero stops the field's updates until FreezeProgressBar(0); returns
// freeze.
int FreezeProgressBar(int freeze);
// 1 between OpenProgressWindow and CloseProgressWindow.
int ProgressWindowOpen();
// Async-signal-safe: blanks the display's line with one write(2) when it may
// be on the screen. The console's signal handler calls it before a signal
// ends the process; ErrorMessage closes an open display before its text.
void BlankProgressLineNow();
