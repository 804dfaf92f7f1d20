// Opening and closing files under the existence and overwrite rules.
#include "file.h"

#include <cstring>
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
    {"\xfd" "7zXZ\x00", 6, "xz", "unxz -k", "unxz"},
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

// The shared steps of FileOpen and OpenFile; the message is printed here,
// the caller decides whether to end the process.
std::FILE *OpenUnderRules(const char *name, int mode, int overwrite) {
  if (mode == OpenForReading) {
    std::FILE *file = std::fopen(name, "rb");
    if (file == nullptr) {
      ErrorMessage("ERROR: Cannot find the file: %s\n", name);
      return nullptr;
    }
    // A directory opens, but every read of it fails; say what it is.
    if (IsDirectoryStream(file)) {
      std::fclose(file);
      ErrorMessage("ERROR: %s is a directory\n", name);
      return nullptr;
    }
    if (!NoteCompressedStream(file, name)) {
      std::fclose(file);
      ErrorMessage("ERROR: Cannot read the file: %s\n", name);
      return nullptr;
    }
    return file;
  }
  if (mode == CreateForWriting) {
    if (ExistFile(name)) {
      if (overwrite != 1) {
        ErrorMessage("ERROR: File already exists: %s\n", name);
        return nullptr;
      }
      // A failed deletion shows up as a failed open below.
      if (IsRegularFile(name)) (void)std::remove(name);
    }
    std::FILE *file = std::fopen(name, "wb+");
    if (file == nullptr) ErrorMessage("ERROR: Couldn't open the file: %s\n", name);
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
  if (failed) Fatal("ERROR: Couldn't write the file: %s\n", name);
}
