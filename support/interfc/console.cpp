// The key test and the stop signals. Keys come only from the console: when
// standard input is not a terminal it is never read (a pipe or a file belongs
// to whoever gave it). The terminal is switched to non-canonical, no-echo
// mode only while keys are polled, and every way out of the process puts its
// settings back.
#include "interfc.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int EscapeKey = 27;
constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};

termios savedTerminal;
volatile std::sig_atomic_t terminalChanged = 0;
volatile std::sig_atomic_t catchingStops = 0;
volatile std::sig_atomic_t stopSignal = 0;
bool consolePrepared = false;
// Set when keys are never to be read: no terminal, a background group, or
// the terminal at its end.
bool noMoreKeys = false;

void PutTerminalBack() {
  if (terminalChanged) {
    tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalChanged = 0;
  }
}

// Signals this close after the first belong to the same stop: GNU timeout
// signals the process and then its whole group, and a shell may signal
// every process of a pipeline.
constexpr long long SameStopNanoseconds = 1'000'000'000;
// Read and written only by the handler, which the stop signals never nest in.
long long firstStopTime = 0;
void (*volatile stopCleanup)() = nullptr;

long long MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Async-signal-safe: writes out the whole lines kept, restores the
// terminal, removes what the cleanup removes and dies of the signal as if
// unhandled.
void EndBySignal(int signal) {
  WriteKeptLinesNow();
  PutTerminalBack();
  BlankProgressLineNow();
  if (void (*cleanup)() = stopCleanup; cleanup != nullptr) cleanup();
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
}

// Async-signal-safe: records the first stop request when asked to and takes
// further signals soon after it as part of it; otherwise writes out the
// whole lines kept, restores the terminal, removes what the cleanup removes
// and dies of the signal as if unhandled.
void OnSignal(int signal) {
  if (catchingStops) {
    const long long now = MonotonicNanoseconds();
    if (stopSignal == 0) {
      stopSignal = signal;
      firstStopTime = now;
      return;
    }
    if (now - firstStopTime < SameStopNanoseconds) return;
  }
  EndBySignal(signal);
}

// The signals the handler is installed for, one bit each.
int handledSignals = 0;

// Installs the handler for every stop signal; one ignored from the start
// (nohup, a background job of a script) stays ignored unless evenIgnored.
void InstallHandlers(bool evenIgnored) {
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  // Interrupted writes and waits go on; a handler never runs inside another.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : StopSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : StopSignals) {
    if (handledSignals & (1 << signal)) continue;
    struct sigaction current = {};
    if (!evenIgnored && sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN)
      continue;
    if (sigaction(signal, &action, nullptr) == 0) handledSignals |= 1 << signal;
  }
}

// The mask before HoldStopSignals, which ReleaseStopSignals puts back.
sigset_t heldMask;

void PrepareConsole() {
  if (consolePrepared) return;
  consolePrepared = true;
  // A pipe or a file on standard input is left unread: it may be the input
  // of a shell loop around the run.
  if (!isatty(STDIN_FILENO)) {
    noMoreKeys = true;
    return;
  }
  // A run in the background must not touch the terminal: changing its
  // settings or reading it would stop the whole job. It reads no keys.
  if (tcgetpgrp(STDIN_FILENO) != getpgrp()) {
    noMoreKeys = true;
    return;
  }
  if (tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
  InstallHandlers(false);
  std::atexit(RestoreConsole);
  termios raw = savedTerminal;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminalChanged = 1;
}

// One byte if one is waiting; -1 when none is (end of input counts as none).
int TakeWaitingByte() {
  if (noMoreKeys) return -1;
  pollfd input = {STDIN_FILENO, POLLIN, 0};
  if (poll(&input, 1, 0) <= 0 || (input.revents & (POLLIN | POLLHUP)) == 0) return -1;
  unsigned char byte = 0;
  ssize_t got = read(STDIN_FILENO, &byte, 1);
  if (got != 1) {
    noMoreKeys = true;
    return -1;
  }
  return byte;
}

}  // namespace

int ExitRequested() {
  PrepareConsole();
  return TakeWaitingByte() == EscapeKey ? 1 : 0;
}

void RestoreConsole() { PutTerminalBack(); }

void EndOnStopSignals() { InstallHandlers(false); }

void SetStopCleanup(void (*cleanup)()) { stopCleanup = cleanup; }

void CatchStopSignals() {
  InstallHandlers(true);
  catchingStops = 1;
}

void HoldStopSignals() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int signal : StopSignals) sigaddset(&stops, signal);
  pthread_sigmask(SIG_BLOCK, &stops, &heldMask);
}

void ReleaseStopSignals() { pthread_sigmask(SIG_SETMASK, &heldMask, nullptr); }

int StopSignal() { return stopSignal; }

void EndAfterStop() {
  const int signal = stopSignal;
  if (signal == 0) return;
  HoldStopSignals();
  EndBySignal(signal);
  ReleaseStopSignals();
}
