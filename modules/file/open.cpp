// Opening and closing files under the existence and overwrite rules.
#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interfc.h"

namespace {

// The streams opened here and not yet closed through CloseFile or
// CloseWrittenFile, so that a run ended by a trapped exit can close them.
constexpr int TrackedStreams = 16;
std::FILE *openStreams[TrackedStreams];

void Track(std::FILE *file) {
  for (std::FILE *&slot : openStreams) {
    if (slot == nullptr) {
      slot = file;
      return;
    }
  }
}

void Untrack(std::FILE *file) {
  for (std::FILE *&slot : openStreams)
    if (slot == file) slot = nullptr;
}

// Only a regular file is deleted before it is created again: a device or a
// FIFO is written as it is, and a directory is never removed (fopen then
// refuses it, which reports the failure).
bool IsRegularFile(const char *name) {
  struct stat status {};
  return stat(name, &status) == 0 && S_ISREG(status.st_mode);
}

// The shared steps of FileOpen and OpenFile; the message is printed here,
// the caller decides whether to end the process.
std::FILE *OpenUnderRules(const char *name, int mode, int overwrite) {
  if (mode == OpenForReading) {
    std::FILE *file = std::fopen(name, "rb");
    if (file == nullptr) {
      NoteFailureKind(FailureNotFound);
      ErrorMessage("ERROR: Cannot find the file: %s\n", name);
    }
    return file;
  }
  if (mode == CreateForWriting) {
    if (ExistFile(name)) {
      if (overwrite != 1) {
        NoteFailureKind(FailureExists);
        ErrorMessage("ERROR: File already exists: %s\n", name);
        return nullptr;
      }
      // A failed deletion shows up as a failed open below.
      if (IsRegularFile(name)) (void)std::remove(name);
    }
    std::FILE *file = std::fopen(name, "wb+");
    if (file == nullptr) {
      NoteFailureKind(FailureInputOutput);
      ErrorMessage("ERROR: Couldn't open the file: %s\n", name);
    }
    return file;
  }
  ErrorMessage("ERROR: Invalid file mode:%d", mode);
  return nullptr;
}

}  // namespace

// An attempt to open for reading; non-blocking, so that a FIFO without a
// writer answers at once instead of hanging the test.
int ExistFile(const char *name) {
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

std::FILE *FileOpen(const char *name, int mode, int overwrite) {
  std::FILE *file = OpenUnderRules(name, mode, overwrite);
  if (file != nullptr) Track(file);
  return file;
}

std::FILE *OpenFile(const char *name, int mode, int overwrite) {
  std::FILE *file = FileOpen(name, mode, overwrite);
  if (file == nullptr) ExitProcess(-1);
  return file;
}

void CloseFile(std::FILE *file) {
  Untrack(file);
  std::fclose(file);
}

void CloseOpenedFiles() {
  for (std::FILE *&slot : openStreams) {
    if (slot != nullptr) std::fclose(slot);
    slot = nullptr;
  }
}

void CloseWrittenFile(std::FILE *file, const char *name) {
  // The stream is closed whatever the flush reports, so nothing stays open.
  Untrack(file);
  bool failed = std::fflush(file) != 0;
  failed = std::ferror(file) != 0 || failed;
  failed = std::fclose(file) != 0 || failed;
  if (failed) FatalOfKind(FailureInputOutput, "ERROR: Couldn't write the file: %s\n", name);
}
