#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cb.h"
#include "file.h"
#include "cballoc.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

constexpr const char *Separator = "-------------------------------------";

// One header integer: white space before and after it is skipped.
int32_t ReadHeaderInteger(std::FILE *file, const char *field) {
  SkipWhiteSpace(file);
  int32_t value = 0;
  const ScanResult scan = ScanInteger(file, &value);
  if (scan == ScanNone) {
    ErrorMessage("ERROR: Header field %s is not an integer.\n", field);
    ExitProcess(-1);
  }
  if (scan == ScanOutOfRange) {
    ErrorMessage("ERROR: Header field %s does not fit in 32 bits.\n", field);
    ExitProcess(-1);
  }
  SkipWhiteSpace(file);
  return value;
}

// A text line of at most 79 characters; one trailing LF is removed.
void ReadHeaderLine(std::FILE *file, char *text) {
  if (std::fgets(text, TextBufferSize, file) == nullptr) {
    ErrorMessage("ERROR: empty header (NULL)\n");
    ExitProcess(-1);
  }
  if (text[0] == '\0') {
    ErrorMessage("ERROR: empty header (0x00)\n");
    ExitProcess(-1);
  }
  const size_t length = std::strlen(text);
  if (text[length - 1] == '\n') text[length - 1] = '\0';
}

void SkipRestOfLine(std::FILE *file) {
  int c;
  do c = std::getc(file);
  while (c != '\n' && c != EOF);
}

}  // namespace

void ReadPartitioningFileHeader(std::FILE *file, Partitioning *p, const Codebook *ts) {
  ReadHeaderLine(file, p->VersionString);
  const int32_t count = ReadHeaderInteger(file, "PartitionCount");
  // A partition beyond the training vectors could only stay empty; refusing
  // such counts keeps a hostile header from allocating without bound.
  if (count < 1 || count > ts->CodebookSize) {
    ErrorMessage("ERROR: Invalid partition count (%d) found.\n", count);
    ExitProcess(-1);
  }
  CreateNewPartitioning(p, ts, count);
  p->TrainingSetSize = ReadHeaderInteger(file, "TrainingSetSize");
  if (p->TrainingSetSize != ts->CodebookSize) {
    ErrorMessage("ERROR: Partitioning is not for this training set (%d != %d).\n",
                 p->TrainingSetSize, ts->CodebookSize);
    ExitProcess(-1);
  }
  const int next = std::getc(file);
  if (next != EOF) std::ungetc(next, file);
  if (next == '-')
    p->GenerationMethod[0] = '\0';
  else
    ReadHeaderLine(file, p->GenerationMethod);
  int c;
  do c = std::getc(file);
  while (c == '-');
}

// Reads every index first and then moves the vectors: each of them leaves
// partition 0 from the head of its list and enters its own partition at the
// head, so the lists, sums and counts end as moving them one by one while
// reading would leave them, in time linear in the file.
void ReadPartitioning(const char *name, Partitioning *p, const Codebook *ts) {
  std::FILE *file = OpenFile(name, OpenForReading, 0);
  ReadPartitioningFileHeader(file, p, ts);
  const int size = ts->CodebookSize;
  int32_t *target = CB_ALLOCATE(int32_t, size);
  for (int i = 0; i < size; ++i) {
    SkipWhiteSpace(file);
    int32_t index = 0;
    const ScanResult scan = ScanInteger(file, &index);
    if (scan == ScanNone) {
      ErrorMessage("ERROR reading partitioning.\n");
      ExitProcess(-1);
    }
    SkipRestOfLine(file);
    if (scan == ScanOutOfRange || index < 1 || index > p->PartitionCount) {
      if (scan == ScanOutOfRange)
        ErrorMessage("ERROR: Invalid partition index (beyond 32 bits) found.\n");
      else
        ErrorMessage("ERROR: Invalid partition index (%d) found.\n", index);
      ExitProcess(-1);
    }
    target[i] = index - 1;
  }
  CloseFile(file);
  for (int i = 0; i < size; ++i) ChangePartition(ts, p, -1, i);
  for (int i = 0; i < size; ++i) ChangePartition(ts, p, target[i], i);
  deallocate(target);
}

void WritePartitioning(const char *name, const Partitioning *p, const Codebook *ts, int overwrite) {
  std::FILE *file = OpenFile(name, CreateForWriting, overwrite);
  std::fprintf(file, "%s\n", p->VersionString);
  std::fprintf(file, "%i\n", p->PartitionCount);
  std::fprintf(file, "%i\n", p->TrainingSetSize);
  if (p->GenerationMethod[0] != '\0') std::fprintf(file, "%s\n", p->GenerationMethod);
  std::fprintf(file, "%s\n", Separator);
  if (p->TrainingSetSize != ts->CodebookSize) {
    // The header written so far stays in the file.
    CloseFile(file);
    ErrorMessage("ERROR: Partitioning is not for this training set (%d != %d).\n",
                 p->TrainingSetSize, ts->CodebookSize);
    ExitProcess(-1);
  }
  for (int i = 0; i < p->TrainingSetSize; ++i) {
    std::fprintf(file, "%i", p->Map[i] + 1);
    const char *vectorName = ts->Book[i].Name;
    if (vectorName != nullptr && vectorName[0] != '\0') std::fprintf(file, " %s", vectorName);
    std::fputc('\n', file);
  }
  CloseWrittenFile(file, name);
}
