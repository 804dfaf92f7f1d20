// Version strings, vectors, nodes and the codebook and training-set records.
#include "cb.h"

#include <cstring>

#include "cballoc.h"
#include "cbmean.h"
#include "cbtext.h"
#include "interfc.h"
#include "memctrl.h"

namespace {

// The leading 2 is what ReadCodebookFileHeader takes as the layout version and what CheckWritable
// demands before writing.
constexpr const char *FormatVersion = "2.0";

// Kind names indexed by FileType; index 0 has none.
constexpr const char *KindNames[] = {nullptr, "VQ TRAINING SET", "VQ CODEBOOK", "VQ PARTITIONING"};

// The header's numbers other than the size: the vectors' shape and element
// range, the spare values and the total frequency.
void CopyShape(const Codebook *source, Codebook *destination) {
  // The number of vectors is left out on purpose of the callers: CreateNewCodebook sets its own
  // size, and CopyCodebookHeader copies it separately.
  destination->BlockSizeX = source->BlockSizeX;
  destination->BlockSizeY = source->BlockSizeY;
  destination->BytesPerElement = source->BytesPerElement;
  destination->SpareValue1 = source->SpareValue1;
  destination->MaxValue = source->MaxValue;
  destination->SpareValue2 = source->SpareValue2;
  destination->TotalFreq = source->TotalFreq;
}

// Nodes 0 .. size - 1, each with a fresh vector of length elements.
BookNode *CreateBook(int size, int length) {
  BookNode *book = CB_ALLOCATE(BookNode, size);
  for (int i = 0; i < size; ++i) book[i] = CreateEmptyNode(length);
  return book;
}

// The size must be the number of nodes allocated, not the number in use, or the vectors of the
// spare nodes would leak.
void FreeBook(BookNode *book, int size) {
  if (book == nullptr) return;
  for (int i = 0; i < size; ++i) FreeNode(book[i]);
  deallocate(book);
}

}  // namespace

// ---- Version strings and texts ----

void SetVerString(char *text, int type) {
  // The type indexes KindNames directly, so this range test keeps out index 0, which is null, and
  // anything past the end.
  if (type < TrainingSetFile || type > PartitioningFile)
    Fatal("ERROR: Unknown file type (SetVersionString)\n");
  std::snprintf(text, TextBufferSize, "%s %s", KindNames[type], FormatVersion);
}

// Compares only the kind at the start of the text, 11 or 15 characters, so the version number
// after it plays no part: "VQ CODEBOOK 2.0" gives CodebookFile.
int RecognizeVersionstr(const char *text) {
  if (std::strncmp(text, KindNames[CodebookFile], 11) == 0) return CodebookFile;
  if (std::strncmp(text, KindNames[TrainingSetFile], 15) == 0) return TrainingSetFile;
  if (std::strncmp(text, KindNames[PartitioningFile], 15) == 0) return PartitioningFile;
  return NoFileType;
}

void ClearString(char *text) { text[0] = '\0'; }

// The limit counts characters without the NUL, so text needs limit + 1 bytes. An addition longer
// than the whole limit is fatal, but one that merely exceeds the room left is cut. With limit 10,
// a text of 7 and an addition of 5, three characters are taken and the NUL goes to text[10].
void AddString(char *text, const char *addition, int limit) {
  size_t added = std::strlen(addition);
  if (limit < 0 || added > static_cast<size_t>(limit))
    Fatal("ERROR: string too long:\n%*s\n", limit, addition);
  size_t room = static_cast<size_t>(limit);
  size_t length = strnlen(text, room);
  size_t taken = added < room - length ? added : room - length;
  std::memcpy(text + length, addition, taken);
  text[length + taken] = '\0';
}

// ---- Vectors and nodes ----

VectorElement *CreateEmptyVector(int length) {
  VectorElement *vector = CB_ALLOCATE(VectorElement, length);
  // Nothing reads new elements before a caller sets them; zeros keep runs
  // reproducible all the same.
  if (length > 0) std::memset(vector, 0, static_cast<size_t>(length) * sizeof *vector);
  return vector;
}

void FreeVector(VectorElement *vector) { deallocate(vector); }

void CopyVector(const VectorElement *source, VectorElement *destination, int length) {
  // Null is refused even for length 0, before the length is looked at.
  if (source == nullptr || destination == nullptr)
    Fatal("ERROR: CopyVector source=%p dest=%p\n", static_cast<const void *>(source),
          static_cast<void *>(destination));
  if (length > 0 && source != destination)
    std::memmove(destination, source, static_cast<size_t>(length) * sizeof *source);
}

void PrintVector(const VectorElement *vector, int count1, int count2) {
  // Widened before multiplying, so that the product of two int counts cannot overflow.
  int64_t count = static_cast<int64_t>(count1) * count2;
  for (int64_t i = 0; i < count; ++i) PrintMessage("%3i ", vector[i]);
  PrintMessage("\n");
}

// The first differing position decides, as in a dictionary: {1, 5} against {1, 3} gives 1. Vectors
// of length 0 are equal.
int CompareVectors(const VectorElement *a, const VectorElement *b, int length) {
  for (int i = 0; i < length; ++i) {
    if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
  }
  return 0;
}

// Vectors that CompareVectors calls equal get the same hash. Different ones may share a hash too,
// so a match still has to be confirmed by comparing.
uint64_t HashVector(const VectorElement *vector, int length) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (int k = 0; k < length; ++k) {
    // The cast to 32 unsigned bits keeps a negative element from filling the upper half of the
    // hash with sign bits.
    hash ^= static_cast<uint32_t>(vector[k]);
    hash *= 0x100000001B3ull;
  }
  // Slots are picked by the low bits: mix the high ones down.
  hash ^= hash >> 33;
  // Multiplication carries only upward, so a second shift follows to bring the newly mixed high
  // bits down as well.
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  return hash;
}

BookNode CreateEmptyNode(int length) {
  BookNode node;
  node.Vector = CreateEmptyVector(length);
  return node;
}

// The node is passed by value: the caller's copy still holds the released pointers and must not be
// used or freed again.
void FreeNode(BookNode node) {
  FreeVector(node.Vector);
  deallocate(node.Name);
}

// A deep copy: the elements go into the destination's own vector, which must hold at least length
// elements, and the name is duplicated, so either node can be freed alone.
void CopyNode(const BookNode *source, BookNode *destination, int length) {
  if (source == destination) return;
  CopyVector(source->Vector, destination->Vector, length);
  destination->Freq = source->Freq;
  destination->VectorMean = source->VectorMean;
  ChangeVectorName(destination, source->Name);
}

// The node keeps its own copy and the caller keeps the text passed in. Null removes the name.
void ChangeVectorName(BookNode *node, const char *name) {
  // The copy is made before the old name goes, so a node's own name survives.
  char *copy = name != nullptr ? CB_DUPLICATE_TEXT(name) : nullptr;
  deallocate(node->Name);
  node->Name = copy;
}

// ---- Records ----

void CreateNewCodebook(Codebook *codebook, int size, const Codebook *shape) {
  int length = VectorLength(shape);
  CopyShape(shape, codebook);
  SetVerString(codebook->VersionString, CodebookFile);
  ClearString(codebook->GenerationMethod);
  codebook->CodebookSize = size;
  codebook->AllocatedSize = size;
  codebook->Book = CreateBook(size, length);
}

void CreateNewTrainingSet(Codebook *set, int size, int blockSizeX, int blockSizeY,
                          int bytesPerElement, int spareValue1, int maxValue, int spareValue2,
                          const char *generationMethod) {
  SetVerString(set->VersionString, TrainingSetFile);
  set->BlockSizeX = blockSizeX;
  set->BlockSizeY = blockSizeY;
  set->CodebookSize = size;
  set->TotalFreq = 0;
  set->BytesPerElement = bytesPerElement;
  set->SpareValue1 = spareValue1;
  set->MaxValue = maxValue;
  set->SpareValue2 = spareValue2;
  CopyText(generationMethod, set->GenerationMethod);
  set->AllocatedSize = size;
  // The vector length is derived from the block sizes in the record, so the book can be created
  // only after they are set.
  set->Book = CreateBook(size, VectorLength(set));
}

void FreeCodebook(Codebook *codebook) {
  // Goes by AllocatedSize because nodes beyond CodebookSize own vectors too. Clearing the pointer
  // and the size below makes a repeated call do nothing.
  FreeBook(codebook->Book, codebook->AllocatedSize);
  codebook->Book = nullptr;
  codebook->AllocatedSize = 0;
}

// Only ever grows the room; CodebookSize stays as it is. With 10 vectors in use and a size of 20,
// nodes 0 to 9 are copied and 10 to 19 are fresh. Pointers into the old book are invalid
// afterwards.
void IncreaseCodebookSize(Codebook *codebook, int size) {
  if (codebook->AllocatedSize >= size) return;
  Codebook temporary;
  CreateNewCodebook(&temporary, size, codebook);
  CopyCodebook(codebook, &temporary);
  // The old book is released only after the copy is complete and the new one is in place. The
  // temporary is not freed, since its nodes now belong to the codebook.
  BookNode *old = codebook->Book;
  int oldSize = codebook->AllocatedSize;
  codebook->Book = temporary.Book;
  codebook->AllocatedSize = size;
  FreeBook(old, oldSize);
}

// Book and AllocatedSize are not touched, so the destination's CodebookSize may exceed its room
// unless the caller has checked it, as CopyCodebook does.
void CopyCodebookHeader(const Codebook *source, Codebook *destination) {
  if (source == destination) return;
  std::memcpy(destination->VersionString, source->VersionString, TextBufferSize);
  CopyShape(source, destination);
  destination->CodebookSize = source->CodebookSize;
  std::memcpy(destination->GenerationMethod, source->GenerationMethod, TextBufferSize);
}

void CopyCodebook(const Codebook *source, Codebook *destination) {
  if (destination->AllocatedSize < source->CodebookSize)
    Fatal("ERROR: Destination codebook is too small (%d -> %d).\n", source->CodebookSize,
          destination->AllocatedSize);
  CopyCodebookHeader(source, destination);
  // Only the number of nodes is checked above. The destination's vectors must already be at least
  // this long, as they are when it was created with the source's shape.
  int length = VectorLength(source);
  for (int i = 0; i < source->CodebookSize; ++i)
    CopyNode(&source->Book[i], &destination->Book[i], length);
}

// Counts the vectors that have an equal one after them, so n equal vectors count n - 1. For A, B,
// A, A the first and third match a later one and the result is 2; without the break the pairs
// would be counted, giving 3. The time grows with the square of the size.
int DuplicatesInCodebook(const Codebook *codebook) {
  int length = VectorLength(codebook);
  int count = 0;
  for (int i = 0; i + 1 < codebook->CodebookSize; ++i) {
    for (int j = i + 1; j < codebook->CodebookSize; ++j) {
      if (CompareVectors(codebook->Book[i].Vector, codebook->Book[j].Vector, length) == 0) {
        ++count;
        break;
      }
    }
  }
  return count;
}

void CodebookCentroid(const Codebook *codebook, VectorElement *result) {
  if (codebook->TotalFreq == 0) return;
  int length = VectorLength(codebook);
  int64_t *sums = CB_ALLOCATE(int64_t, length);
  for (int k = 0; k < length; ++k) sums[k] = 0;
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    const BookNode &node = codebook->Book[i];
    int64_t freq = node.Freq;
    // The element is widened first, so the product is formed in 64 bits.
    for (int k = 0; k < length; ++k) sums[k] += static_cast<int64_t>(node.Vector[k]) * freq;
  }
  for (int k = 0; k < length; ++k) result[k] = RoundedMean(sums[k], codebook->TotalFreq);
  deallocate(sums);
}

// Needed after elements are changed directly; CopyNode carries the mean along and
// ReadVectorFromFile calculates it itself.
void CalculateVectorMeans(Codebook *codebook) {
  int length = VectorLength(codebook);
  for (int i = 0; i < codebook->CodebookSize; ++i) {
    BookNode &node = codebook->Book[i];
    int64_t sum = 0;
    for (int k = 0; k < length; ++k) sum += node.Vector[k];
    // A vector of no elements has no mean; it keeps 0.
    node.VectorMean = length > 0 ? RoundedMean(sum, length) : 0;
  }
}
