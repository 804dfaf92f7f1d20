// The progress display of a long loop whose lines go to a file: how many
// codebooks are done, the best and the mean error so far, and that Escape
// stops the run, on standard error through the console module's display.
// It is shown only when standard error is a terminal of which the process is
// in the foreground, redrawn at most a few times a second (the per-codebook
// cost is one coarse clock read), and taken away before the time line and on
// every way out.
#include "tarven.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include "interfc.h"

namespace {

constexpr long RedrawNanoseconds = 250'000'000;  // four redraws a second at most
// Label and 12-column field fit the 70 columns the display blanks: a label
// is cut at 58 characters (only extreme counts and errors come near).
constexpr size_t LabelColumns = 58;

long long NowNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool InTheForegroundOf(int fd) { return tcgetpgrp(fd) == getpgrp(); }

// Every way out through exit() (errors, memory running out) takes the
// display away; ErrorMessage already did when an error was printed.
void CloseAtExit() {
  if (ProgressWindowOpen()) CloseProgressWindow();
}

void Redraw(LoopProgress *progress) {
  if (!InTheForegroundOf(STDERR_FILENO)) return;
  char label[128];
  const double mean = progress->Sum / progress->Done;
  if (progress->Limit > 0)
    std::snprintf(label, sizeof label, "%lld/%d done, best %.5g, mean %.5g, Esc stops",
                  progress->Done, progress->Limit, progress->Best, mean);
  else
    std::snprintf(label, sizeof label, "%lld done, best %.5g, mean %.5g, Esc stops", progress->Done,
                  progress->Best, mean);
  label[LabelColumns] = '\0';
  UpdateProgressLabel("%s", label);
  if (progress->Limit > 0) {
    // Whole percent of a count below 2^31: the display's own arithmetic.
    UpdateProgressBar(static_cast<int>(progress->Done), progress->Limit);
  } else {
    UpdateProgressSpinner();
  }
}

}  // namespace

void OpenLoopProgress(LoopProgress *progress, std::FILE *lines, int limit, int quiet) {
  *progress = LoopProgress{};
  progress->Limit = limit;
  // Lines on standard output, or into a file that is a terminal itself
  // (/dev/tty), would run through the display.
  if (lines == stdout || isatty(fileno(lines)) || quiet < 2) return;
  if (!isatty(STDERR_FILENO) || !InTheForegroundOf(STDERR_FILENO)) return;
  static bool closeRegistered = false;
  if (!closeRegistered) {
    closeRegistered = true;
    std::atexit(CloseAtExit);
  }
  SetProgressVisibility(1);
  FreezeProgressBar(0);
  OpenProgressWindow();
  progress->Shown = ProgressWindowOpen() != 0;
}

void UpdateLoopProgress(LoopProgress *progress, double error) {
  if (!progress->Shown) return;
  if (progress->Done == 0 || error < progress->Best) progress->Best = error;
  progress->Sum += error;
  ++progress->Done;
  const long long now = NowNanoseconds();
  if (progress->Done > 1 && now < progress->NextRedraw) return;
  progress->NextRedraw = now + RedrawNanoseconds;
  if (ProgressWindowOpen()) Redraw(progress);
}

void CloseLoopProgress(LoopProgress *progress) {
  if (!progress->Shown) return;
  progress->Shown = false;
  if (ProgressWindowOpen()) CloseProgressWindow();
}
