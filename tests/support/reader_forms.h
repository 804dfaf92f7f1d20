#pragma once
// The two forms a training-set or codebook file is read into, side by side
// with a plain reader made of the model's header and record pieces (one
// record after another, each read as its layout says): every file must give
// the same outcome, messages and contents through all three. Header only,
// for the unit tests and the fuzz targets (both link the model).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include "cb.h"
#include "compact.h"
#include "file.h"
#include "interfc.h"
#include "memctrl.h"

// The straightforward reader: the header, the same refusal of a regular
// file too short for its records, then each record into a node of its own,
// the frequencies summed as they come. Fatal as ReadCodebook is.
inline void PlainReadCodebook(const char *name, Codebook *codebook) {
  std::FILE *file = OpenFile(name, OpenForReading, 0);
  const int version = ReadCodebookFileHeader(file, codebook);
  const int size = codebook->CodebookSize;
  const int length = VectorLength(codebook);
  struct stat status;
  const long position = std::ftell(file);
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode) && position >= 0) {
    const int64_t smallest =
        version >= 2 ? 1 + int64_t{length} * codebook->BytesPerElement + 4 : int64_t{length} + 2;
    const int64_t remaining = std::max<int64_t>(0, status.st_size - position);
    if (size > remaining / smallest) Fatal("ERROR: premature end of file\n");
  }
  std::vector<BookNode> nodes;
  int64_t sum = 0;
  for (int i = 0; i < size; ++i) {
    nodes.push_back(CreateEmptyNode(length));
    ReadVectorFromFile(file, &nodes.back(), length, codebook->BytesPerElement, version);
    sum += nodes.back().Freq;
    if (sum > INT32_MAX || sum < INT32_MIN)
      Fatal("ERROR: Total frequency does not fit in 32 bits.\n");
  }
  if (version >= 2 && sum != codebook->TotalFreq) {
    PrintMessage("WARNING: TotalFreq header field = %d but ", codebook->TotalFreq);
    PrintMessage("calculated totalfreq = %d.\n", static_cast<int>(sum));
  }
  codebook->TotalFreq = static_cast<int32_t>(sum);
  codebook->Book = ALLOCATE_ARRAY(BookNode, size);
  for (int i = 0; i < size; ++i) codebook->Book[i] = nodes[static_cast<size_t>(i)];
  codebook->AllocatedSize = size;
  CloseFile(file);
}

inline bool SameNames(const char *a, const char *b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}

inline bool SameHeaders(const Codebook &a, const Codebook &b) {
  return std::strcmp(a.VersionString, b.VersionString) == 0 &&
         std::strcmp(a.GenerationMethod, b.GenerationMethod) == 0 && a.BlockSizeX == b.BlockSizeX &&
         a.BlockSizeY == b.BlockSizeY && a.CodebookSize == b.CodebookSize &&
         a.TotalFreq == b.TotalFreq && a.BytesPerElement == b.BytesPerElement &&
         a.SpareValue1 == b.SpareValue1 && a.MaxValue == b.MaxValue &&
         a.SpareValue2 == b.SpareValue2;
}

// Header, elements, frequencies, means and names.
inline bool SameRecords(const Codebook &a, const Codebook &b) {
  if (!SameHeaders(a, b)) return false;
  const int length = VectorLength(&a);
  for (int i = 0; i < a.CodebookSize; ++i) {
    const BookNode &x = a.Book[i];
    const BookNode &y = b.Book[i];
    if (x.Freq != y.Freq || x.VectorMean != y.VectorMean || !SameNames(x.Name, y.Name))
      return false;
    if (CompareVectors(x.Vector, y.Vector, length) != 0) return false;
  }
  return true;
}

// The compact form holds what the records hold.
inline bool CompactMatchesRecords(const CompactSet &c, const Codebook &r) {
  if (!SameHeaders(c.Header, r) || c.Count != r.CodebookSize || c.Length != VectorLength(&r) ||
      c.Header.Book != nullptr)
    return false;
  for (int i = 0; i < c.Count; ++i) {
    const BookNode &node = r.Book[i];
    if (CompactFreq(&c, i) != node.Freq || CompactMean(&c, i) != node.VectorMean ||
        !SameNames(CompactName(&c, i), node.Name))
      return false;
    for (int k = 0; k < c.Length; ++k)
      if (CompactElement(&c, i, k) != node.Vector[k]) return false;
  }
  return true;
}

// The width the compact reader holds a file's elements at.
inline int HeldWidthOf(const Codebook &r) { return r.BytesPerElement <= 2 ? r.BytesPerElement : 4; }
