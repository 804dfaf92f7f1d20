// Kept lines: the lines of a long run go out with write(2) only in whole
// lines, from a buffer of the module's own, so that neither a stop signal
// nor the end of the process can leave half a line behind.
#include "interfc.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t KeptCapacity = 4096;

char kept[KeptCapacity];
// Whole lines only: a line is counted once all of it is in the buffer.
volatile std::sig_atomic_t keptLength = 0;
volatile std::sig_atomic_t lineFd = -1;
bool eachLine = false;

// Async-signal-safe: all of text, or false with errno set; *written is what
// went out.
bool WriteAll(int fd, const char *text, size_t length, size_t *written) {
  *written = 0;
  while (*written < length) {
    const ssize_t n = write(fd, text + *written, length - *written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    *written += static_cast<size_t>(n);
  }
  return true;
}

// After a failed write: the part of a line that went out is cut off again
// when the descriptor is a regular file (a full disk may take half a line).
void TakeBackCutLine(int fd, const char *text, size_t written) {
  size_t whole = written;
  while (whole > 0 && text[whole - 1] != '\n') --whole;
  if (whole == written) return;
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0) return;
  const int saved = errno;
  if (ftruncate(fd, end - static_cast<off_t>(written - whole)) == 0)
    (void)lseek(fd, end - static_cast<off_t>(written - whole), SEEK_SET);
  errno = saved;
}

// Writes text under held stop signals, so that a stop never writes the same
// lines a second time.
int WriteHeld(const char *text, size_t length) {
  HoldStopSignals();
  size_t written = 0;
  const int fd = lineFd;
  const bool done = WriteAll(fd, text, length, &written);
  if (!done) TakeBackCutLine(fd, text, written);
  const int saved = errno;
  keptLength = 0;
  ReleaseStopSignals();
  errno = saved;
  return done ? 0 : -1;
}

void FlushAtExit() {
  if (lineFd >= 0) (void)FlushLines();
}

}  // namespace

void OpenLineOutput(int fd) {
  static bool registered = false;
  if (!registered) {
    registered = true;
    std::atexit(FlushAtExit);
  }
  keptLength = 0;
  eachLine = isatty(fd) != 0;
  lineFd = fd;
}

int PutLines(const char *text) {
  const size_t length = std::strlen(text);
  if (static_cast<size_t>(keptLength) + length > KeptCapacity && FlushLines() != 0) return -1;
  if (length > KeptCapacity) return WriteHeld(text, length);
  std::memcpy(kept + keptLength, text, length);
  // The bytes are in place before the handler can count them.
  std::atomic_signal_fence(std::memory_order_release);
  keptLength = keptLength + static_cast<std::sig_atomic_t>(length);
  return eachLine ? FlushLines() : 0;
}

int FlushLines() {
  if (keptLength == 0 || lineFd < 0) return 0;
  return WriteHeld(kept, static_cast<size_t>(keptLength));
}

void CloseLineOutput() {
  keptLength = 0;
  lineFd = -1;
}

void WriteKeptLinesNow() {
  const int fd = lineFd;
  const std::sig_atomic_t length = keptLength;
  if (fd < 0 || length == 0) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  size_t written = 0;
  (void)WriteAll(fd, kept, static_cast<size_t>(length), &written);
  keptLength = 0;
}
