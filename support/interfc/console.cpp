// The key test and the stop signals. Keys come only from the console: when
// standard input is not a terminal it is never read (a pipe or a file belongs
// to whoever gave it). The terminal is switched to non-canonical, no-echo
// mode only while keys are polled, and every way out of the process puts its
// settings back.
#include "interfc.h"

#include <csignal>
#include <cstdlib>
#include <poll.h>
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

// Async-signal-safe: records the first stop request when asked to, otherwise
// restores the terminal and dies of the signal as if unhandled.
void OnSignal(int signal) {
  if (catchingStops && stopSignal == 0) {
    stopSignal = signal;
    return;
  }
  PutTerminalBack();
  BlankProgressLineNow();
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

void InstallHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : StopSignals) sigaction(signal, &action, nullptr);
}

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
  InstallHandlers();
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

void CatchStopSignals() {
  InstallHandlers();
  catchingStops = 1;
}

int StopSignal() { return stopSignal; }
