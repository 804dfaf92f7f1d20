// Partitioning files: the header, the index lines and the writer.
#include "cb.h"

#include <cstdint>
#include <cstdio>

#include "cballoc.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "textheader.h"

namespace {

void SkipRestOfLine(std::FILE *file) {
  int c;
  do c = std::getc(file);
  while (c != '\n' && c != EOF);
}

}  // namespace

void ReadPartitioningFileHeader(std::FILE *file, Partitioning *p, const Codebook *ts) {
  ReadHeaderText(file, p->VersionString);
  const int32_t count = ReadHeaderInteger(file, "PartitionCount");
  // A partition beyond the training vectors could only stay empty; refusing
  // such counts keeps a hostile header from allocating without bound.
  if (count < 1 || count > ts->CodebookSize)
    Fatal("ERROR: Invalid partition count (%d) found.\n", count);
  CreateNewPartitioning(p, ts, count);
  p->TrainingSetSize = ReadHeaderInteger(file, "TrainingSetSize");
  if (p->TrainingSetSize != ts->CodebookSize)
    Fatal("ERROR: Partitioning is not for this training set (%d != %d).\n", p->TrainingSetSize,
          ts->CodebookSize);
  ReadOptionalHeaderText(file, p->GenerationMethod);
  SkipHeaderSeparator(file);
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
    if (scan == ScanNone) Fatal("ERROR reading partitioning.\n");
    SkipRestOfLine(file);
    if (scan == ScanOutOfRange) Fatal("ERROR: Invalid partition index (beyond 32 bits) found.\n");
    if (index < 1 || index > p->PartitionCount)
      Fatal("ERROR: Invalid partition index (%d) found.\n", index);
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
  std::fprintf(file, "%s\n", HeaderSeparator);
  if (p->TrainingSetSize != ts->CodebookSize) {
    // The header written so far stays in the file.
    CloseFile(file);
    Fatal("ERROR: Partitioning is not for this training set (%d != %d).\n", p->TrainingSetSize,
          ts->CodebookSize);
  }
  for (int i = 0; i < p->TrainingSetSize; ++i) {
    std::fprintf(file, "%i", p->Map[i] + 1);
    const char *vectorName = ts->Book[i].Name;
    if (vectorName != nullptr && vectorName[0] != '\0') std::fprintf(file, " %s", vectorName);
    std::fputc('\n', file);
  }
  CloseWrittenFile(file, name);
}
