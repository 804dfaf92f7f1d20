// Codebook and training-set files: the header, the records of every version,
// the version 2 writer and the printout.
#include "cb.h"

#include <cstring>

#include "cballoc.h"
#include "cbmean.h"
#include "compact.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"
#include "textheader.h"

namespace {

constexpr int NameFieldSize = 80;  // bytes of a record name, its NUL included

// Takes a negative char value as well, which the standard isspace does not allow.
bool IsSpace(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Refuses a shape whose vectors cannot be held: both block sizes at least 1,
// their product within 32 bits, no negative count.
void CheckShape(const Codebook *codebook) {
  // Each side is tested on its own, since two negative sides would give a positive product.
  if (codebook->BlockSizeX < 1 || codebook->BlockSizeY < 1)
    Fatal("ERROR: Block size %d x %d: both sides must be at least 1.\n", codebook->BlockSizeX,
          codebook->BlockSizeY);
  // Widened before multiplying, because VectorLength multiplies in 32 bits: 65536 x 32768 is
  // 2147483648, one more than fits, and is refused here.
  if (static_cast<int64_t>(codebook->BlockSizeX) * codebook->BlockSizeY > INT32_MAX)
    Fatal("ERROR: Block size %d x %d: the vector length does not fit in 32 bits.\n",
          codebook->BlockSizeX, codebook->BlockSizeY);
  if (codebook->CodebookSize < 0)
    Fatal("ERROR: Negative number of vectors (%d).\n", codebook->CodebookSize);
}

void CheckBytesPerElement(int bytesPerElement) {
  if (bytesPerElement < 1 || bytesPerElement > 4)
    Fatal("ERROR: Bytes per element must be 1 to 4 (%d).\n", bytesPerElement);
}

// The name field of a version 2 record: up to its NUL, at most 80 bytes.
void ReadVectorName(std::FILE *file, BookNode *node) {
  // One byte more than the field, so that 80 bytes without a NUL can still be terminated for the
  // message.
  char name[NameFieldSize + 1];
  int count = 0;
  for (;;) {
    if (count == NameFieldSize) {
      name[count] = '\0';
      Fatal("ERROR: Too long vector name:\n%*s\nMaximum is %d characters.\n", NameFieldSize, name,
            NameFieldSize);
    }
    // Kept as int so that a byte of 0xFF in a name differs from EOF.
    int c = getc(file);
    if (c == EOF) PrematureEndOfFile();
    if (c == '\0') break;
    name[count++] = static_cast<char>(c);
  }
  name[count] = '\0';
  // An empty field becomes a null name, the counterpart of the lone NUL that WriteCodebook puts
  // for a vector without one. The node gets its own copy, so the local buffer may go.
  ChangeVectorName(node, count > 0 ? name : nullptr);
}

// Checks what the version 2 layout can carry back to the reader.
void CheckWritable(const Codebook *codebook) {
  const char *version = codebook->VersionString;
  // Bounded, and done first: a result of 80 means the buffer has no terminator, and the string
  // searches below rely on one.
  size_t versionLength = strnlen(version, TextBufferSize);
  if (versionLength > TextLength) Fatal("ERROR: Version string is longer than 79 characters.\n");
  if (std::strchr(version, '\n') != nullptr) Fatal("ERROR: Version string holds a line end.\n");
  // Same rule as in ReadCodebookFileHeader: the first digit anywhere in the text counts, so "Set
  // 12 2.0" would be read as version 1 and is refused.
  const char *digit = std::strpbrk(version, "0123456789");
  if (digit == nullptr || *digit != '2')
    Fatal("ERROR: Version string is not of version 2: %s\n", version);
  // The reader skips white space after the last header integer and takes a
  // "-" there for the separator.
  const char *method = codebook->GenerationMethod;
  if (strnlen(method, TextBufferSize) > TextLength - 1)
    Fatal("ERROR: Generation method is longer than 78 characters.\n");
  if (std::strchr(method, '\n') != nullptr) Fatal("ERROR: Generation method holds a line end.\n");
  const char *start = method;
  while (IsSpace(*start)) ++start;
  if (*start == '-') Fatal("ERROR: Generation method begins with \"-\".\n");
  CheckShape(codebook);
  CheckBytesPerElement(codebook->BytesPerElement);
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    const char *name = codebook->Book[i].Name;
    // 79 characters pass and 80 do not, as the NUL has to fit in the 80 bytes the reader accepts.
    if (name != nullptr && strnlen(name, NameFieldSize) >= NameFieldSize)
      Fatal("ERROR: Name of vector %d is longer than %d characters.\n", i, NameFieldSize - 1);
  }
}

// Adds a frequency to a running sum, refused when the sum leaves the 32 bits
// of TotalFreq.
void AddFrequency(int64_t *sum, int32_t freq) {
  *sum += freq;
  // Tested after each addition, so the 64-bit sum cannot overflow. A sum that leaves the range
  // midway is refused even if later negative frequencies would bring it back.
  if (*sum > INT32_MAX || *sum < INT32_MIN)
    Fatal("ERROR: Total frequency does not fit in 32 bits.\n");
}

// Sum of the frequencies of the vectors in use.
int32_t SumOfFrequencies(const Codebook *codebook) {
  int64_t sum = 0;
  for (int i = 0; i < codebook->CodebookSize; ++i) AddFrequency(&sum, codebook->Book[i].Freq);
  return static_cast<int32_t>(sum);
}

}  // namespace

int ReadCodebookFileHeader(std::FILE *file, Codebook *codebook) {
  ReadHeaderText(file, codebook->VersionString);
  const char *digit = std::strpbrk(codebook->VersionString, "0123456789");
  if (digit == nullptr) Fatal("ERROR: No version number found in header.\n");
  // A single digit is taken, so "10.0" counts as version 1. Versions 0 and 1 share the old header.
  int version = *digit - '0';
  if (version >= 3) Fatal("ERROR: Unknown file version number (%d).\n", version);
  if (version == 2)
    ReadNewCodebookFileHeader(file, codebook);
  else
    ReadOldCodebookFileHeader(file, codebook);
  return version;
}

void ReadOldCodebookFileHeader(std::FILE *file, Codebook *codebook) {
  codebook->BlockSizeX = ReadHeaderInteger(file, "BlockSizeX");
  codebook->BlockSizeY = ReadHeaderInteger(file, "BlockSizeY");
  codebook->CodebookSize = ReadHeaderInteger(file, "CodebookSize");
  codebook->SpareValue2 = ReadHeaderInteger(file, "SpareValue2");
  // Three fields of the old layout that nothing uses any more.
  (void)ReadHeaderInteger(file, "5 (unused)");
  (void)ReadHeaderInteger(file, "6 (unused)");
  (void)ReadHeaderInteger(file, "7 (unused)");
  codebook->MaxValue = ReadHeaderInteger(file, "MaxValue");
  CheckShape(codebook);
  if (RecognizeVersionstr(codebook->VersionString) == CodebookFile)
    ReadHeaderText(file, codebook->GenerationMethod);
  else
    ClearString(codebook->GenerationMethod);
  SkipHeaderSeparator(file);
  // The old header has no lines for these three, so they get fixed values. No record has been read
  // yet, hence the total of 0.
  codebook->TotalFreq = 0;
  codebook->BytesPerElement = 1;
  codebook->SpareValue1 = 0;
}

void ReadNewCodebookFileHeader(std::FILE *file, Codebook *codebook) {
  codebook->BlockSizeX = ReadHeaderInteger(file, "BlockSizeX");
  codebook->BlockSizeY = ReadHeaderInteger(file, "BlockSizeY");
  codebook->CodebookSize = ReadHeaderInteger(file, "CodebookSize");
  codebook->TotalFreq = ReadHeaderInteger(file, "TotalFreq");
  codebook->BytesPerElement = ReadHeaderInteger(file, "BytesPerElement");
  codebook->SpareValue1 = ReadHeaderInteger(file, "SpareValue1");
  codebook->MaxValue = ReadHeaderInteger(file, "MaxValue");
  codebook->SpareValue2 = ReadHeaderInteger(file, "SpareValue2");
  CheckShape(codebook);
  CheckBytesPerElement(codebook->BytesPerElement);
  // The line may be absent, since WriteCodebook leaves it out when the method is empty.
  ReadOptionalHeaderText(file, codebook->GenerationMethod);
  SkipHeaderSeparator(file);
}

void ReadVectorFromFile(std::FILE *file, BookNode *node, int length, int bytesPerElement,
                        int version) {
  // Version 2 records are name, elements and a 4-byte frequency; older ones have no name, a 2-byte
  // frequency and little-endian numbers.
  bool current = version >= 2;
  if (current) ReadVectorName(file, node);
  // 64 bits wide, as two elements of 2147483647 already exceed 32.
  int64_t sum = 0;
  for (int k = 0; k < length; ++k) {
    int element = current ? ReadIntegerFromFile(file, bytesPerElement)
                          : ReadLittleEndianIntegerFromFile(file, bytesPerElement);
    node->Vector[k] = element;
    sum += element;
  }
  node->Freq = current ? ReadIntegerFromFile(file, 4) : ReadLittleEndianIntegerFromFile(file, 2);
  // The mean is not stored in the file, so it is derived here; a length of 0 gives 0 instead of a
  // division by it.
  node->VectorMean = length > 0 ? RoundedMean(sum, length) : 0;
}

void ReadCodebook(const char *name, Codebook *codebook) {
  // The file is first read into a compact set, from which the records are then built, so the set
  // is released last.
  CompactSet set;
  ReadCompactSet(name, &set);
  BuildRecords(&set, codebook);
  FreeCompactSet(&set);
}

void WriteCodebook(const char *name, Codebook *codebook, int overwrite) {
  // The checks and the sum come before OpenFile, so a refused record ends the process before the
  // target file is touched.
  CheckWritable(codebook);
  codebook->TotalFreq = SumOfFrequencies(codebook);
  std::FILE *file = OpenFile(name, CreateForWriting, overwrite);
  std::fprintf(file, "%s\n", codebook->VersionString);
  // The order must match the reads in ReadNewCodebookFileHeader, which tells the integers apart by
  // position alone.
  const int32_t header[] = {codebook->BlockSizeX, codebook->BlockSizeY,      codebook->CodebookSize,
                            codebook->TotalFreq,  codebook->BytesPerElement, codebook->SpareValue1,
                            codebook->MaxValue,   codebook->SpareValue2};
  for (int32_t value : header) std::fprintf(file, "%i\n", value);
  if (codebook->GenerationMethod[0] != '\0') std::fprintf(file, "%s\n", codebook->GenerationMethod);
  std::fprintf(file, "%s\n", HeaderSeparator);
  int length = VectorLength(codebook);
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    const BookNode &node = codebook->Book[i];
    if (node.Name != nullptr) std::fputs(node.Name, file);
    // Written for unnamed vectors too: without it the reader would take element bytes for a name.
    std::putc('\0', file);
    for (int k = 0; k < length; ++k)
      WriteIntegerToFile(file, node.Vector[k], codebook->BytesPerElement);
    WriteIntegerToFile(file, node.Freq, 4);
  }
  CloseWrittenFile(file, name);
}

void PrintCodebook(const Codebook *codebook) {
  // Total and means are shown as stored; unlike WriteCodebook, nothing is recomputed.
  PrintMessage("Codebook generated: %s\n", codebook->GenerationMethod);
  PrintMessage("Vectors=%i, Totalfreq=%i \n", codebook->CodebookSize, codebook->TotalFreq);
  int length = VectorLength(codebook);
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    const BookNode &node = codebook->Book[i];
    PrintMessage("%-3i: (f=%-3i, vm=%-3i)  ", i, node.Freq, node.VectorMean);
    for (int k = 0; k < length; ++k) PrintMessage("%3i ", node.Vector[k]);
    PrintMessage("\n");
  }
}

int BytesForValues(int64_t smallest, int64_t largest) {
  // Tested from the widest down, so 255 gives 1, 256 gives 2, 65536 gives 3, and 16777216 or a
  // smallest value of -1 gives 4.
  if (smallest < 0 || largest > 0xFFFFFF) return 4;
  if (largest > 0xFFFF) return 3;
  if (largest > 0xFF) return 2;
  return 1;
}
