// The file handling every vqtool command shares: reading a training set or
// codebook by a name that may lack its extension, naming and checking
// outputs, the generation method of a made file, and standard output's end.
#include "vqtool.h"

#include <cstring>

#include "file.h"
#include "interfc.h"

const char *KindName(int type) { return type == CodebookFile ? "codebook" : "training set"; }

namespace {

// The name of the training set or codebook to read into resolved, and its
// type; ends the run when it is missing or of another kind.
int ResolveVectorFile(const char *name, char *resolved) {
  size_t length = std::strlen(name);
  if (length + 4 > FileNameCapacity) Fatal("ERROR: File name too long: %s\n", name);
  std::memcpy(resolved, name, length + 1);
  int type = DetermineCBFileTypeConsideringOrder(resolved, 12, FileNameCapacity);
  if (type == PartitioningFile)
    Fatal("ERROR: %s is a partitioning, not a training set or codebook.\n", resolved);
  if (type == NoFileType) {
    if (!ExistFile(name)) Fatal("ERROR: Cannot find the file: %s\n", name);
    // Opened as a reader opens it, which refuses a directory and notes a
    // compressed file before the refusal below.
    CloseFile(OpenFile(name, OpenForReading, 0));
    Fatal("ERROR: Not a training set or codebook: %s\n", name);
  }
  return type;
}

void CheckKind(int found, int type, const char *resolved) {
  if (found != type)
    Fatal("ERROR: %s is a %s, not a %s.\n", resolved, KindName(found), KindName(type));
}

}  // namespace

int ReadVectorFile(const char *name, Codebook *codebook, char *resolved) {
  const int type = ResolveVectorFile(name, resolved);
  ReadCodebook(resolved, codebook);
  return type;
}

void ReadVectorFileOfKind(const char *name, int type, Codebook *codebook, char *resolved) {
  CheckKind(ReadVectorFile(name, codebook, resolved), type, resolved);
}

void ReadCompactFileOfKind(const char *name, int type, CompactSet *set, char *resolved) {
  const int found = ResolveVectorFile(name, resolved);
  ReadCompactSet(resolved, set);
  CheckKind(found, type, resolved);
}

void NameOutput(const char *given, const char *extension, char *resolved) {
  size_t length = std::strlen(given);
  // This guards only the copy, null included; whether the added extension still fits is for
  // CheckFileName to report.
  if (length + 1 > FileNameCapacity) Fatal("ERROR: File name too long: %s\n", given);
  std::memcpy(resolved, given, length + 1);
  if (CheckFileName(resolved, extension) != 0) Fatal("ERROR: File name too long: %s\n", given);
}

void CheckOutputName(const char *output, const char *input, int overwrite) {
  // Compared before overwrite is looked at, so even -O cannot make a command write over its own
  // input.
  if (input != nullptr && EqualFileNames(input, output))
    Fatal("ERROR: Input and output filenames should be different.\n");
  if (overwrite != 1 && ExistFile(output)) Fatal("ERROR: File already exists: %s\n", output);
}

void DescribeSource(char *method, int blockSizeX, int blockSizeY, const char *what,
                    const char *path) {
  const char *base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  std::snprintf(method, TextLength, "%dx%d %s of %s", blockSizeX, blockSizeY, what, base);
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and each byte of
  // a UTF-8 name would turn into "?".
  for (char *c = method; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) *c = '?';
}

void CheckStandardOutput() {
  // The flush brings out errors of text still buffered; ferror adds those of earlier writes, whose
  // flag stays set.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    Fatal("ERROR: Couldn't write to standard output.\n");
}
