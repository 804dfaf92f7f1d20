// Opening and closing files under the existence and overwrite rules. A file
// created for writing is written under a temporary name in its folder and
// takes its own name only when it is complete and closed, so that a stop, a
// full disk or an error never leaves a fragment, and a file it replaces
// stays intact until then.
#include "file.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interfc.h"

namespace {

// The streams opened here and not yet closed through CloseFile or
// CloseWrittenFile, so that a run ended by a trapped exit can close them.
constexpr int TrackedStreams = 16;

// A stream being written under a temporary name. The signal handler reads
// Temporary when Live is set, so Live is set only once the name is complete
// and cleared only after the name is gone.
struct TrackedStream {
  std::FILE *File;
  char Target[FileNameCapacity];
  char Temporary[FileNameCapacity + 32];
  volatile std::sig_atomic_t Live;
};
TrackedStream openStreams[TrackedStreams];

TrackedStream *Track(std::FILE *file) {
  for (TrackedStream &slot : openStreams) {
    if (slot.File == nullptr) {
      slot.File = file;
      slot.Live = 0;
      return &slot;
    }
  }
  return nullptr;
}

TrackedStream *Find(std::FILE *file) {
  for (TrackedStream &slot : openStreams)
    if (slot.File == file) return &slot;
  return nullptr;
}

// Async-signal-safe: the temporaries still open are removed.
void RemoveTemporaries() {
  for (TrackedStream &slot : openStreams) {
    if (slot.Live) {
      (void)unlink(slot.Temporary);
      slot.Live = 0;
    }
  }
}

// Only a regular file is deleted before it is created again: a device or a
// FIFO is written as it is, and a directory is never removed (fopen then
// refuses it, which reports the failure).
bool IsRegularFile(const char *name) {
  struct stat status {};
  return stat(name, &status) == 0 && S_ISREG(status.st_mode);
}

bool IsDirectoryStream(std::FILE *file) {
  struct stat status {};
  return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
}

// A compressed format by the bytes it begins with, and the command that
// gives back the file beside the compressed one.
struct Compression {
  const char *Magic;
  size_t MagicLength;
  const char *Name;
  const char *Command;  // for a file: keeps the compressed one
  const char *Tool;     // for a stream, with -c
};

constexpr Compression Compressions[] = {
    {"\x1f\x8b", 2, "gzip", "gunzip -k", "gunzip"},
    {"\xfd"
     "7zXZ\x00",
     6, "xz", "unxz -k", "unxz"},
    {"\x28\xb5\x2f\xfd", 4, "zstd", "unzstd", "unzstd"},
    {"BZh", 3, "bzip2", "bunzip2 -k", "bunzip2"},
};

// The most bytes a magic takes, and what bzip2's "BZh" is followed by.
constexpr int LongestMagic = 6;

bool BeginsWith(const unsigned char *bytes, size_t count, const Compression &format) {
  if (count < format.MagicLength || std::memcmp(bytes, format.Magic, format.MagicLength) != 0)
    return false;
  // bzip2's block size digit, so that a text that begins with "BZh" is no match.
  if (std::strcmp(format.Name, "bzip2") == 0)
    return count > format.MagicLength && bytes[format.MagicLength] >= '1' &&
           bytes[format.MagicLength] <= '9';
  return true;
}

// Written in place: a device, a FIFO, a directory (refused by fopen), or a
// file reached through a link (replacing the link would cut it off).
bool WrittenInPlace(const char *name) {
  struct stat status {};
  if (lstat(name, &status) != 0) return false;
  return !S_ISREG(status.st_mode);
}

// Whether the name is taken by anything at all, even a file that does not
// open for reading (one this user may not read).
bool NameTaken(const char *name) {
  struct stat status {};
  return lstat(name, &status) == 0;
}

// Creates a new file beside target under a name of its own, with the mode
// any new file gets; the name goes to temporary. -1 when none can be made.
int CreateTemporary(const char *target, char *temporary, size_t capacity) {
  const char *slash = std::strrchr(target, '/');
  const int folder = slash == nullptr ? 0 : static_cast<int>(slash - target + 1);
  const char *base = target + folder;
  // A long base name is left out: the temporary's own must fit NAME_MAX.
  const bool shortBase = std::strlen(base) <= 200;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned tag = static_cast<unsigned>(now.tv_nsec) ^
                         (static_cast<unsigned>(getpid()) << 12) ^ (++counter * 2654435761u);
    const int length = std::snprintf(temporary, capacity, "%.*s.%s.%08x.part", folder, target,
                                     shortBase ? base : "tmp", tag);
    if (length < 0 || static_cast<size_t>(length) >= capacity) return -1;
    const int fd = open(temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// A new file under a temporary name, tracked; null when none can be made.
// The stop signals wait while it is made, so that a stop never finds a
// temporary that is not yet known, or one half named.
std::FILE *OpenTemporary(const char *name) {
  TrackedStream *slot = Find(nullptr);
  if (slot == nullptr || std::strlen(name) >= sizeof slot->Target) return nullptr;
  static bool cleanupRegistered = false;
  if (!cleanupRegistered) {
    cleanupRegistered = true;
    std::atexit(RemoveTemporaries);
    SetStopCleanup(RemoveTemporaries);
  }
  sigset_t stops, previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stops, &previous);
  std::FILE *file = nullptr;
  const int fd = CreateTemporary(name, slot->Temporary, sizeof slot->Temporary);
  if (fd >= 0) {
    std::strcpy(slot->Target, name);
    slot->Live = 1;
    file = fdopen(fd, "wb+");
    if (file == nullptr) {
      close(fd);
      (void)unlink(slot->Temporary);
      slot->Live = 0;
    }
  }
  slot->File = file;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return file;
}

// The steps of creating a file in place: an existing regular file is
// deleted first (a failed deletion shows up as a failed open).
std::FILE *CreateInPlace(const char *name, int overwrite) {
  if (ExistFile(name)) {
    if (overwrite != 1) {
      NoteFailureKind(FailureExists);
      ErrorMessage("ERROR: File already exists: %s\n", name);
      return nullptr;
    }
    if (IsRegularFile(name)) (void)std::remove(name);
  }
  std::FILE *file = std::fopen(name, "wb+");
  if (file == nullptr) {
    NoteFailureKind(FailureInputOutput);
    ErrorMessage("ERROR: Couldn't open the file: %s\n", name);
  }
  return file;
}

// The shared steps of FileOpen and OpenFile; the message is printed here,
// the caller decides whether to end the process. The stream is tracked.
std::FILE *OpenUnderRules(const char *name, int mode, int overwrite) {
  if (mode == OpenForReading) {
    std::FILE *file = std::fopen(name, "rb");
    if (file == nullptr) {
      NoteFailureKind(FailureNotFound);
      ErrorMessage("ERROR: Cannot find the file: %s\n", name);
      return nullptr;
    }
    // A directory opens, but every read of it fails; say what it is.
    if (IsDirectoryStream(file)) {
      std::fclose(file);
      NoteFailureKind(FailureBadContent);
      ErrorMessage("ERROR: %s is a directory\n", name);
      return nullptr;
    }
    if (!NoteCompressedStream(file, name)) {
      std::fclose(file);
      NoteFailureKind(FailureBadContent);
      ErrorMessage("ERROR: Cannot read the file: %s\n", name);
      return nullptr;
    }
    Track(file);
    return file;
  }
  if (mode == CreateForWriting) {
    if (ExistFile(name) && overwrite != 1) {
      NoteFailureKind(FailureExists);
      ErrorMessage("ERROR: File already exists: %s\n", name);
      return nullptr;
    }
    // A file that exists but does not read counts as absent above; the
    // rename must not replace it then, so it is opened in place as it always
    // was (which fails where it may not be read).
    if (!WrittenInPlace(name) && (overwrite == 1 || !NameTaken(name))) {
      // Where no file can be made beside it (a folder that is not writable,
      // say), the file is written in place as it always was.
      if (std::FILE *file = OpenTemporary(name); file != nullptr) return file;
    }
    std::FILE *file = CreateInPlace(name, overwrite);
    if (file != nullptr) Track(file);
    return file;
  }
  ErrorMessage("ERROR: Invalid file mode:%d", mode);
  return nullptr;
}

// Closes the stream; a temporary then takes its name when keep is set and
// everything was written, and is removed otherwise. False on any failure.
bool Finish(std::FILE *file, bool keep) {
  TrackedStream *slot = Find(file);
  bool failed = std::fflush(file) != 0;
  failed = std::ferror(file) != 0 || failed;
  failed = std::fclose(file) != 0 || failed;
  if (slot == nullptr) return !failed;
  if (slot->Live) {
    if (!failed && keep && std::rename(slot->Temporary, slot->Target) != 0) failed = true;
    if (failed || !keep) (void)unlink(slot->Temporary);
    slot->Live = 0;
  }
  slot->File = nullptr;
  return !failed;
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

void NoteCompression(const char *name, int isPath, const unsigned char *bytes, size_t count) {
  for (const Compression &format : Compressions) {
    if (!BeginsWith(bytes, count, format)) continue;
    if (isPath)
      ErrorMessage("NOTE: %s is %s-compressed; decompress it first (%s %s).\n", name, format.Name,
                   format.Command, name);
    else
      ErrorMessage("NOTE: %s is %s-compressed; decompress it first (%s -c).\n", name, format.Name,
                   format.Tool);
    return;
  }
}

bool NoteCompressedStream(std::FILE *file, const char *name) {
  // A command can take the name when it is a file's own.
  struct stat status {};
  const int isPath = fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) &&
                     file != stdin && std::strncmp(name, "/dev/", 5) != 0 &&
                     std::strncmp(name, "/proc/", 6) != 0;
  // The first bytes are read and put back in reverse order. Where the
  // library cannot take them all back (it must take one), a stream that can
  // seek goes back to where it was.
  const long start = std::ftell(file);
  unsigned char bytes[LongestMagic];
  int count = 0;
  for (int c; count < LongestMagic && (c = std::getc(file)) != EOF;)
    bytes[count++] = static_cast<unsigned char>(c);
  bool restored = true;
  for (int i = count - 1; i >= 0; --i)
    if (std::ungetc(bytes[i], file) == EOF) restored = false;
  if (!restored) {
    if (start < 0 || std::fseek(file, start, SEEK_SET) != 0) return false;
  }
  std::clearerr(file);
  NoteCompression(name, isPath, bytes, static_cast<size_t>(count));
  return true;
}

std::FILE *OpenForLook(const char *name) {
  std::FILE *file = std::fopen(name, "rb");
  if (file == nullptr) return nullptr;
  if (IsDirectoryStream(file)) {
    std::fclose(file);
    return nullptr;
  }
  Track(file);
  return file;
}

std::FILE *FileOpen(const char *name, int mode, int overwrite) {
  return OpenUnderRules(name, mode, overwrite);
}

std::FILE *OpenFile(const char *name, int mode, int overwrite) {
  std::FILE *file = FileOpen(name, mode, overwrite);
  if (file == nullptr) ExitProcess(-1);
  return file;
}

std::FILE *OpenFileInPlace(const char *name, int overwrite) {
  std::FILE *file = CreateInPlace(name, overwrite);
  if (file == nullptr) ExitProcess(-1);
  Track(file);
  return file;
}

void CloseFile(std::FILE *file) { (void)Finish(file, true); }

void CloseOpenedFiles() {
  for (TrackedStream &slot : openStreams)
    if (slot.File != nullptr) (void)Finish(slot.File, false);
}

void CloseWrittenFile(std::FILE *file, const char *name) {
  // The stream is closed whatever the flush reports, so nothing stays open.
  if (!Finish(file, true))
    FatalOfKind(FailureInputOutput, "ERROR: Couldn't write the file: %s\n", name);
}
