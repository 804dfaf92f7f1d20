#pragma once
// The vector-quantization model: vectors, codebooks and training sets with
// their files, partitionings, distance and error measures, optimal
// partitioning and error evaluation. Every record belongs to its caller; the
// operations fill in and release only what a record owns. Fatal errors print
// through ErrorMessage and end the process with ExitProcess(-1).

#include <cstdint>
#include <cstdio>

#include "file.h"

// Texts of records hold at most 79 characters plus the terminator.
constexpr int TextLength = 79;
constexpr int TextBufferSize = TextLength + 1;

// FileType codes.
constexpr int NoFileType = 0;
constexpr int TrainingSetFile = 1;
constexpr int CodebookFile = 2;
constexpr int PartitioningFile = 3;

// A vector: VectorLength elements; it carries no length of its own.
using VectorElement = int32_t;

struct BookNode {
  VectorElement *Vector = nullptr;
  int32_t VectorMean = 0;
  int32_t Freq = 0;
  char *Name = nullptr;  // owned; null means no name
};

// A codebook or a training set; VersionString tells which.
struct Codebook {
  char VersionString[TextBufferSize] = {};
  int32_t BlockSizeX = 0;
  int32_t BlockSizeY = 0;
  int32_t CodebookSize = 0;
  int32_t TotalFreq = 0;
  int32_t BytesPerElement = 0;
  int32_t SpareValue1 = 0;
  int32_t MaxValue = 0;
  int32_t SpareValue2 = 0;
  char GenerationMethod[TextBufferSize] = {};
  BookNode *Book = nullptr;  // owned, AllocatedSize nodes
  int32_t AllocatedSize = 0;
};

// BlockSizeX x BlockSizeY (records read from files are checked to fit).
inline int VectorLength(const Codebook *codebook) {
  return codebook->BlockSizeX * codebook->BlockSizeY;
}

// ---- Version strings and texts ----
// Writes "<kind's name> 2.0" for type 1, 2 or 3 into an 80-character buffer.
void SetVerString(char *text, int type);
// The FileType named at the start of text (case-sensitive), or 0.
[[nodiscard]] int RecognizeVersionstr(const char *text);
void ClearString(char *text);
// Appends addition, keeping at most limit characters (text holds limit + 1).
void AddString(char *text, const char *addition, int limit);

// ---- Vectors and nodes ----
[[nodiscard]] VectorElement *CreateEmptyVector(int length);
void FreeVector(VectorElement *vector);
void CopyVector(const VectorElement *source, VectorElement *destination, int length);
void PrintVector(const VectorElement *vector, int count1, int count2);
// -1, 0 or 1: lexicographic order over signed elements.
[[nodiscard]] int CompareVectors(const VectorElement *a, const VectorElement *b, int length);
// A hash of the elements for tables of vectors; its low bits are as well
// mixed as its high ones.
[[nodiscard]] uint64_t HashVector(const VectorElement *vector, int length);
[[nodiscard]] BookNode CreateEmptyNode(int length);
void FreeNode(BookNode node);
void CopyNode(const BookNode *source, BookNode *destination, int length);
void ChangeVectorName(BookNode *node, const char *name);

// ---- Records ----
void CreateNewCodebook(Codebook *codebook, int size, const Codebook *shape);
void CreateNewTrainingSet(Codebook *set, int size, int blockSizeX, int blockSizeY,
                          int bytesPerElement, int spareValue1, int maxValue, int spareValue2,
                          const char *generationMethod);
void FreeCodebook(Codebook *codebook);
void IncreaseCodebookSize(Codebook *codebook, int size);
void CopyCodebookHeader(const Codebook *source, Codebook *destination);
void CopyCodebook(const Codebook *source, Codebook *destination);
[[nodiscard]] int DuplicatesInCodebook(const Codebook *codebook);
void CodebookCentroid(const Codebook *codebook, VectorElement *result);
void CalculateVectorMeans(Codebook *codebook);

// ---- Codebook and training-set files ----
// Reads a version 0, 1 or 2 file into an empty record.
void ReadCodebook(const char *name, Codebook *codebook);
// Reads line 1 and the rest of the header; returns the version number.
int ReadCodebookFileHeader(std::FILE *file, Codebook *codebook);
void ReadOldCodebookFileHeader(std::FILE *file, Codebook *codebook);
void ReadNewCodebookFileHeader(std::FILE *file, Codebook *codebook);
void ReadVectorFromFile(std::FILE *file, BookNode *node, int length, int bytesPerElement,
                        int version);
// Writes the version 2 layout; recomputes TotalFreq first.
void WriteCodebook(const char *name, Codebook *codebook, int overwrite);
void PrintCodebook(const Codebook *codebook);

// ---- File type recognition ----
// The FileType of name, or of name with an extension tried in the priority
// order (digits 1 ts, 2 cb, 3 pa). name (capacity bytes) is rewritten with
// the candidate that was recognised.
int DetermineCBFileTypeConsideringOrder(char *name, int order,
                                        size_t capacity = FileNameCapacity);

// ---- Partitionings ----
struct CentroidAccumulator {
  int64_t *Sum = nullptr;  // owned, Dimension sums of Vector[e] x Freq
  int32_t Freq = 0;
};

struct Partitioning {
  char VersionString[TextBufferSize] = {};
  int32_t PartitionCount = 0;
  int32_t TrainingSetSize = 0;
  int32_t *Map = nullptr;    // TrainingSetSize partition indices, -1 for none
  int32_t *First = nullptr;  // AllocatedSize list heads, -1 for empty
  int32_t *Next = nullptr;   // TrainingSetSize list links, -1 at the end
  CentroidAccumulator *CC = nullptr;  // AllocatedSize
  int32_t *Count = nullptr;           // AllocatedSize
  int32_t Dimension = 0;
  char GenerationMethod[TextBufferSize] = {};
  int32_t AllocatedSize = 0;
};

void CreateNewPartitioning(Partitioning *partitioning, const Codebook *trainingSet, int count);
void FreePartitioning(Partitioning *partitioning);
void IncreaseNumberOfPartitions(Partitioning *partitioning, int count);
void PutAllInOwnPartition(const Codebook *trainingSet, Partitioning *partitioning);
// Moves training vector v into partition p (-1: out of every partition).
void ChangePartition(const Codebook *trainingSet, Partitioning *partitioning, int p, int v);
void JoinPartitions(const Codebook *trainingSet, Partitioning *partitioning, int p1, int p2);
void PartitionCentroid(const Partitioning *partitioning, int p, BookNode *node);
void FillEmptyPartitions(const Codebook *trainingSet, Codebook *codebook,
                         Partitioning *partitioning);
void CopyPartitioning(const Partitioning *source, Partitioning *destination);

// ---- Partitioning files ----
void ReadPartitioningFileHeader(std::FILE *file, Partitioning *partitioning,
                                const Codebook *trainingSet);
void ReadPartitioning(const char *name, Partitioning *partitioning, const Codebook *trainingSet);
void WritePartitioning(const char *name, const Partitioning *partitioning,
                       const Codebook *trainingSet, int overwrite);

// ---- Distances and errors ----
using ErrorFunction = int;
constexpr ErrorFunction MeanError = 0;
constexpr ErrorFunction SC = 1;
constexpr ErrorFunction Jaccard = 11;
constexpr ErrorFunction Dice = 12;

constexpr int64_t NoBound = INT64_MAX;

// Distance of codevector c and training vector x (n elements). Codes 0 and 1
// stop once the partial sum reaches bound and return it. Code 0 saturates at
// INT64_MAX instead of wrapping.
[[nodiscard]] int64_t VectorDistance(const VectorElement *c, const VectorElement *x, int n,
                                     int64_t bound, ErrorFunction code);
[[nodiscard]] int DistType(int code);
[[nodiscard]] double PrintableError(double error, const Codebook *codebook);

// ---- Optimal partitioning and codebook ----
int FindNearestVector(const BookNode *vector, const Codebook *codebook, int64_t *distance,
                      int first, ErrorFunction code);
double GenerateOptimalPartitioningMeanError(const Codebook *trainingSet, const Codebook *codebook,
                                            Partitioning *partitioning, ErrorFunction code);
double GenerateOptimalPartitioningGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                          Partitioning *partitioning, ErrorFunction code);
void GenerateOptimalCodebook(const Codebook *trainingSet, Codebook *codebook,
                             const Partitioning *partitioning);
void LocalRepartitioningGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                Partitioning *partitioning, int p, ErrorFunction code);
void RepartitionDueToNewVectorsGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                       Partitioning *partitioning, const int *list, int count,
                                       ErrorFunction code);
void RepartitionDueToNewVectorGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                      Partitioning *partitioning, int k, ErrorFunction code);

// ---- Average errors ----
// Mean distance per element of every training vector to its nearest
// codevector; partitioning (or null) only gives the first candidates.
[[nodiscard]] double AverageErrorCBFastMeanError(const Codebook *trainingSet,
                                                 const Codebook *codebook,
                                                 const Partitioning *partitioning,
                                                 ErrorFunction code);
[[nodiscard]] double AverageErrorForSolution(const Codebook *trainingSet, const Codebook *codebook,
                                             const Partitioning *partitioning, ErrorFunction code);
[[nodiscard]] double AverageErrorForSolutionSC(const Codebook *trainingSet,
                                               const Codebook *codebook,
                                               const Partitioning *partitioning);
[[nodiscard]] double AverageErrorForPartitioning(const Codebook *trainingSet,
                                                 const Partitioning *partitioning,
                                                 ErrorFunction code);
[[nodiscard]] double AverageErrorCBFast(const Codebook *trainingSet, const Codebook *codebook,
                                        const Partitioning *partitioning, ErrorFunction code);
[[nodiscard]] double AverageErrorCBFastSC(const Codebook *trainingSet, const Codebook *codebook);
