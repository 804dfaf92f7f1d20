// Kept lines: the lines of a long run go out with write(2) only in whole
// lines, from a buffer of the module's own, so that neither a stop signal
// nor the end of the process can leave half a line behind.
#include "interfc.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t KeptCapacity = 4096;
// At most this much per write(2): a pipe takes it whole once poll says it
// has room, so that a write never blocks while the stop signals wait.
constexpr size_t ChunkBytes = 4096;

char kept[KeptCapacity];
// Whole lines only: a line is counted once all of it is in the buffer. The
// bytes before keptStart are written.
volatile std::sig_atomic_t keptLength = 0;
volatile std::sig_atomic_t keptStart = 0;
volatile std::sig_atomic_t lineFd = -1;
bool eachLine = false;
volatile std::sig_atomic_t regularFile = 0;

// Async-signal-safe: the longest run of whole lines from text that fits a
// chunk (a line longer than a chunk goes in pieces).
size_t LineChunk(const char *text, size_t length) {
  if (length <= ChunkBytes) return length;
  size_t chunk = ChunkBytes;
  while (chunk > 0 && text[chunk - 1] != '\n') --chunk;
  return chunk > 0 ? chunk : ChunkBytes;
}

// Async-signal-safe: whether fd takes bytes now; a regular file always does.
bool Writable(int fd) {
  if (regularFile) return true;
  pollfd out = {fd, POLLOUT, 0};
  return poll(&out, 1, 0) > 0;
}

// Waits until fd takes bytes. A stop requested meanwhile ends the process
// when nothing goes out for a second: a reader that stopped reading must not
// keep a stopped run alive.
bool WaitWritable(int fd) {
  if (regularFile) return true;
  pollfd out = {fd, POLLOUT, 0};
  int stoppedWaits = 0;
  constexpr int WaitMilliseconds = 100;
  for (;;) {
    const int ready = poll(&out, 1, WaitMilliseconds);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (StopSignal() != 0 && ++stoppedWaits >= 1000 / WaitMilliseconds) EndAfterStop();
  }
}

// After a failed write: the part of a line that went out is cut off again
// when the descriptor is a regular file (a full disk may take half a line).
void TakeBackCutLine(int fd, size_t written) {
  size_t whole = written;
  while (whole > 0 && kept[whole - 1] != '\n') --whole;
  if (whole == written || !regularFile) return;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0) return;
  const int saved = errno;
  const off_t cut = end - static_cast<off_t>(written - whole);
  if (ftruncate(fd, cut) == 0) (void)lseek(fd, cut, SEEK_SET);
  errno = saved;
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
  keptStart = 0;
  keptLength = 0;
  eachLine = isatty(fd) != 0;
  struct stat status {};
  regularFile = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) ? 1 : 0;
  lineFd = fd;
}

int PutLines(const char *text) {
  size_t length = std::strlen(text);
  while (length > 0) {
    if (static_cast<size_t>(keptLength) == KeptCapacity && FlushLines() != 0) return -1;
    // A text longer than the buffer goes in pieces, each flushed whole.
    const size_t room = KeptCapacity - static_cast<size_t>(keptLength);
    size_t piece = length;
    if (piece > room) {
      if (keptLength > 0) {
        if (FlushLines() != 0) return -1;
        continue;
      }
      piece = room;
    }
    std::memcpy(kept + keptLength, text, piece);
    // The bytes are in place before the handler can count them.
    std::atomic_signal_fence(std::memory_order_release);
    keptLength = keptLength + static_cast<std::sig_atomic_t>(piece);
    text += piece;
    length -= piece;
  }
  return eachLine ? FlushLines() : 0;
}

// Writes what is kept in chunks: a stop may come while the descriptor has
// no room, and then ends the run there; each write runs under held stop
// signals, so that the handler knows exactly what went out.
int FlushLines() {
  const int fd = lineFd;
  if (fd < 0) return 0;
  while (keptStart < keptLength) {
    if (!WaitWritable(fd)) return -1;
    HoldStopSignals();
    const size_t start = static_cast<size_t>(keptStart);
    const size_t chunk = LineChunk(kept + start, static_cast<size_t>(keptLength) - start);
    ssize_t n = 0;
    do {
      n = write(fd, kept + start, chunk);
    } while (n < 0 && errno == EINTR);
    if (n > 0) keptStart = keptStart + static_cast<std::sig_atomic_t>(n);
    const int saved = n == 0 ? EIO : errno;
    if (n <= 0) TakeBackCutLine(fd, static_cast<size_t>(keptStart));
    ReleaseStopSignals();
    if (n <= 0) {
      errno = saved;
      return -1;
    }
  }
  HoldStopSignals();
  keptStart = 0;
  keptLength = 0;
  ReleaseStopSignals();
  return 0;
}

void CloseLineOutput() {
  lineFd = -1;
  keptStart = 0;
  keptLength = 0;
}

void WriteKeptLinesNow() {
  const int fd = lineFd;
  if (fd < 0) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  // Chunks of whole lines, while the descriptor takes them at once: a
  // reader that stopped reading must not keep the process from ending.
  while (keptStart < keptLength && Writable(fd)) {
    const size_t start = static_cast<size_t>(keptStart);
    const size_t chunk = LineChunk(kept + start, static_cast<size_t>(keptLength) - start);
    const ssize_t n = write(fd, kept + start, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    keptStart = keptStart + static_cast<std::sig_atomic_t>(n);
  }
}
