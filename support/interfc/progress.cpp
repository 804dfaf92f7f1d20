// One-line progress display on standard error: a label and a 12-column field
// that every update overwrites after 12 backspaces.
#include "interfc.h"

#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <unistd.h>

// Keeps a label and a changing field on one terminal line by printing over what is there.
// UpdateProgressLabel prints the label and twelve spaces, which leaves the cursor where the field
// updates expect it, since they step back from the end of the field. Opening prints nothing; it
// only sets flags. Visibility, freezing and creation are separate flags, and onScreen is raised
// with creation for the signal handler's use.
static int __ShowProgress = 1;
static int __ShowProgressBar = 1;
static int __ProgressCreated = 0;

namespace {

constexpr char FieldBack[] = "\b\b\b\b\b\b\b\b\b\b\b\b";
constexpr char BlankLine[] =
    "\r                                                                      \r";
constexpr char EmptyField[] = "            ";
constexpr char Spinner[] = {'-', '\\', '|', '/'};

// Shared by the spinner and the fancy bar, so switching between them continues the turn.
int spinnerPhase = 0;
// Set while the display may show on the screen; read by signal handlers.
volatile std::sig_atomic_t onScreen = 0;

// Formed in 64 bits so that done * 100 cannot overflow; shown values outside
// the int range are clamped.
int Percentage(int done, int total) {
  // Truncates toward zero: 2 of 3 gives 200 / 3 = 66. The caller must rule out a total of 0.
  int64_t percent = static_cast<int64_t>(done) * 100 / total;
  if (percent > INT32_MAX) return INT32_MAX;
  if (percent < INT32_MIN) return INT32_MIN;
  return static_cast<int>(percent);
}

}  // namespace

void SetProgressVisibility(int visible) { __ShowProgress = visible; }

int OpenProgressWindow() {
  if (__ShowProgress && !__ProgressCreated) {
    __ProgressCreated = 1;
    onScreen = 1;
    std::fflush(stderr);
  }
  return 0;
}

int UpdateProgressLabel(const char *format, ...) {
  if (!__ProgressCreated) return 0;
  char label[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(label, sizeof label, format, args);
  va_end(args);
  std::fputs(BlankLine, stderr);
  // Counts the text that fitted, so a 300-character label returns 255, unlike vsnprintf's own
  // result.
  int length = 0;
  while (label[length] != '\0') ++length;
  std::fputs(label, stderr);
  std::fputs(EmptyField, stderr);
  std::fflush(stderr);
  return length;
}

int UpdateProgressBar(int done, int total) {
  if (__ShowProgress && __ShowProgressBar && total != 0) {
    std::fprintf(stderr, "%s%3i %% done  ", FieldBack, Percentage(done, total));
    std::fflush(stderr);
  }
  return 0;
}

int UpdateProgressSpinner() {
  if (!__ProgressCreated || !__ShowProgress || !__ShowProgressBar) return 0;
  const char spin = Spinner[spinnerPhase];
  spinnerPhase = (spinnerPhase + 1) % 4;
  std::fprintf(stderr, "%s  running %c ", FieldBack, spin);
  std::fflush(stderr);
  return 0;
}

int UpdateFancyProgressBar(int done, int total) {
  if (!__ShowProgress || !__ShowProgressBar) return 0;
  if (total == 0) {
    std::fprintf(stderr, "%s stage complete", FieldBack);
  } else if (done == 0) {
    std::fprintf(stderr, "%s wait ...     ", FieldBack);
  } else {
    char spin = Spinner[spinnerPhase];
    spinnerPhase = (spinnerPhase + 1) % 4;
    std::fprintf(stderr, "%s%c)%3i %% done", FieldBack, spin, Percentage(done, total));
    std::fflush(stderr);
  }
  return 0;
}

int CloseProgressWindow() {
  if (__ShowProgress && __ProgressCreated) {
    // Needs __ProgressCreated still set, or the label update would return without blanking the
    // line.
    UpdateProgressLabel("%s", "");
    std::fputc('\r', stderr);
    std::fflush(stderr);
  }
  __ProgressCreated = 0;
  onScreen = 0;
  return 0;
}

int ProgressWindowOpen() { return __ProgressCreated; }

void BlankProgressLineNow() {
  if (!onScreen) return;
  // Cleared first, so that a repeated call writes nothing. The output goes through write because
  // stdio must not be used in a signal handler.
  onScreen = 0;
  ssize_t ignored = write(STDERR_FILENO, BlankLine, sizeof BlankLine - 1);
  (void)ignored;
}

int FreezeProgressBar(int freeze) {
  // Stored inverted: a freeze of 5 sets the flag to 0.
  __ShowProgressBar = freeze == 0 ? 1 : 0;
  return freeze;
}
