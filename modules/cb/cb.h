#pragma once
// The vector-quantization model: vectors, codebooks and training sets with
// their files, partitionings, distance and error measures, optimal
// partitioning and error evaluation. Every record belongs to its caller; the
// operations fill in and release only what a record owns. Refusals end the
// process through Fatal (status -1); any operation that allocates can also
// end it when memory runs out (see allocatememory).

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
// Writes "<kind's name> 2.0" for type 1, 2 or 3 into an 80-character buffer;
// any other type is fatal.
void SetVerString(char *text, int type);
// The FileType named at the start of text (case-sensitive), or 0.
[[nodiscard]] int RecognizeVersionstr(const char *text);
// Makes text the empty string.
void ClearString(char *text);
// Appends addition, keeping at most limit characters (text holds limit + 1).
// An addition longer than limit on its own is fatal.
void AddString(char *text, const char *addition, int limit);

// ---- Vectors and nodes ----
// length zeroed elements, counted; the caller frees them with FreeVector.
[[nodiscard]] VectorElement *CreateEmptyVector(int length);
// Releases a vector from CreateEmptyVector; null is ignored.
void FreeVector(VectorElement *vector);
// Copies length elements (the two may overlap); a null vector is fatal.
void CopyVector(const VectorElement *source, VectorElement *destination, int length);
// count1 x count2 elements as "%3i " on the module flow, then a line end.
void PrintVector(const VectorElement *vector, int count1, int count2);
// -1, 0 or 1: lexicographic order over signed elements.
[[nodiscard]] int CompareVectors(const VectorElement *a, const VectorElement *b, int length);
// A hash of the elements for tables of vectors; its low bits are as well
// mixed as its high ones.
[[nodiscard]] uint64_t HashVector(const VectorElement *vector, int length);
// A node owning a zeroed vector of length elements, frequency 0, no name.
[[nodiscard]] BookNode CreateEmptyNode(int length);
// Releases the node's vector and name (the node itself is the caller's).
void FreeNode(BookNode node);
// Copies elements, frequency, mean and a copy of the name into destination,
// whose vector must hold length elements.
void CopyNode(const BookNode *source, BookNode *destination, int length);
// Gives the node its own copy of name (null: no name); the old one is freed.
void ChangeVectorName(BookNode *node, const char *name);

// ---- Records ----
// A codebook of size zeroed codevectors shaped as shape (block sizes, bytes,
// spare and maximum values, TotalFreq), with an empty method; shape may be
// codebook itself. The record must own no book yet.
void CreateNewCodebook(Codebook *codebook, int size, const Codebook *shape);
// A training set of size zeroed vectors with the given header, TotalFreq 0
// and the method cut to 79 characters. The record must own no book yet.
void CreateNewTrainingSet(Codebook *set, int size, int blockSizeX, int blockSizeY,
                          int bytesPerElement, int spareValue1, int maxValue, int spareValue2,
                          const char *generationMethod);
// Releases every node the record owns; the header stays.
void FreeCodebook(Codebook *codebook);
// Grows the book to hold size nodes, keeping the vectors in use; a smaller
// size changes nothing. CodebookSize stays.
void IncreaseCodebookSize(Codebook *codebook, int size);
// Copies every header field, CodebookSize included, but no nodes.
void CopyCodebookHeader(const Codebook *source, Codebook *destination);
// Copies header and vectors into a destination that holds at least
// source's CodebookSize nodes (fatal otherwise).
void CopyCodebook(const Codebook *source, Codebook *destination);
// The number of vectors equal to a later one.
[[nodiscard]] int DuplicatesInCodebook(const Codebook *codebook);
// The frequency-weighted mean vector, rounded as the model rounds means,
// into result (VectorLength elements); unchanged when TotalFreq is 0.
void CodebookCentroid(const Codebook *codebook, VectorElement *result);
// Sets each vector's VectorMean to its rounded element mean.
void CalculateVectorMeans(Codebook *codebook);

// ---- Codebook and training-set files ----
// Reads a version 0, 1 or 2 file into a record that owns no book yet; the
// record then owns CodebookSize nodes. Any fault of the file is fatal.
void ReadCodebook(const char *name, Codebook *codebook);
// Reads line 1 and the rest of the header; returns the version number.
// Version 3 and above and a malformed header are fatal.
int ReadCodebookFileHeader(std::FILE *file, Codebook *codebook);
// The header after line 1 of version 0 and 1 files, separator included.
void ReadOldCodebookFileHeader(std::FILE *file, Codebook *codebook);
// The header after line 1 of version 2 files, separator included.
void ReadNewCodebookFileHeader(std::FILE *file, Codebook *codebook);
// One record of the version's layout into node (vector of length elements);
// sets VectorMean. The end of the file or a name of 80 bytes is fatal.
void ReadVectorFromFile(std::FILE *file, BookNode *node, int length, int bytesPerElement,
                        int version);
// Writes the version 2 layout; recomputes TotalFreq first. A record the
// layout cannot carry back, and any fault of the file, is fatal.
void WriteCodebook(const char *name, Codebook *codebook, int overwrite);
// The method, the counts and every vector on the module flow.
void PrintCodebook(const Codebook *codebook);
// The fewest bytes per element of the file layout that hold every value
// from smallest to largest: 1 to 3 for values from 0 up, 4 (signed) otherwise.
[[nodiscard]] int BytesForValues(int64_t smallest, int64_t largest);

// ---- File type recognition ----
// The FileType of name, or of name with an extension tried in the priority
// order (digits 1 ts, 2 cb, 3 pa; any other digit is fatal), or 0. name
// (capacity bytes) is rewritten with the candidate that was recognised.
int DetermineCBFileTypeConsideringOrder(char *name, int order, size_t capacity = FileNameCapacity);

// ---- Partitionings ----
struct CentroidAccumulator {
  int64_t *Sum = nullptr;  // owned, Dimension sums of Vector[e] x Freq
  int32_t Freq = 0;
};

struct Partitioning {
  char VersionString[TextBufferSize] = {};
  int32_t PartitionCount = 0;
  int32_t TrainingSetSize = 0;
  int32_t *Map = nullptr;             // TrainingSetSize partition indices, -1 for none
  int32_t *First = nullptr;           // AllocatedSize list heads, -1 for empty
  int32_t *Next = nullptr;            // TrainingSetSize list links, -1 at the end
  CentroidAccumulator *CC = nullptr;  // AllocatedSize
  int32_t *Count = nullptr;           // AllocatedSize
  int32_t Dimension = 0;
  char GenerationMethod[TextBufferSize] = {};
  int32_t AllocatedSize = 0;
};

// count partitions for the training set with every vector in partition 0
// (in none when count is 0); the record must own no arrays yet.
void CreateNewPartitioning(Partitioning *partitioning, const Codebook *trainingSet, int count);
// Releases the arrays the record owns.
void FreePartitioning(Partitioning *partitioning);
// Sets PartitionCount to count, growing the arrays when they hold fewer
// (the partitions added then start empty).
void IncreaseNumberOfPartitions(Partitioning *partitioning, int count);
// Training vector i alone in partition i, for every vector.
void PutAllInOwnPartition(const Codebook *trainingSet, Partitioning *partitioning);
// Moves training vector v into partition p (-1: out of every partition).
void ChangePartition(const Codebook *trainingSet, Partitioning *partitioning, int p, int v);
// Moves the members of p2 into p1, then the last partition's into p2, and
// drops the last partition.
void JoinPartitions(const Codebook *trainingSet, Partitioning *partitioning, int p1, int p2);
// The rounded centroid and frequency of partition p into node; an empty
// partition is fatal.
void PartitionCentroid(const Partitioning *partitioning, int p, BookNode *node);
// Gives each empty partition the costliest remaining training vector (by
// weighted distance to its codevector) as codevector and member.
void FillEmptyPartitions(const Codebook *trainingSet, Codebook *codebook,
                         Partitioning *partitioning);
// Copies the partitions into a destination of the same training set with
// room for them; anything else is fatal.
void CopyPartitioning(const Partitioning *source, Partitioning *destination);

// ---- Partitioning files ----
// Reads the header and creates the partitioning in an empty record; a count
// outside 1 .. the training set's size, another size and a malformed header
// are fatal.
void ReadPartitioningFileHeader(std::FILE *file, Partitioning *partitioning,
                                const Codebook *trainingSet);
// Reads a whole file into an empty record; any fault of the file is fatal.
void ReadPartitioning(const char *name, Partitioning *partitioning, const Codebook *trainingSet);
// Writes header and index lines (1-based, with the vector's name). A
// partitioning of another training set is fatal after the header is written.
void WritePartitioning(const char *name, const Partitioning *partitioning,
                       const Codebook *trainingSet, int overwrite);

// ---- Distances and errors ----
// Codes of the distance measures: squared Euclidean distance, code length of
// binary vectors (elements 0 or 1000000), and the Jaccard and Dice distances
// scaled by 1000000.
using ErrorFunction = int;
constexpr ErrorFunction MeanError = 0;
constexpr ErrorFunction SC = 1;
constexpr ErrorFunction Jaccard = 11;
constexpr ErrorFunction Dice = 12;

constexpr int64_t NoBound = INT64_MAX;

// Distance of codevector c and training vector x (n elements). Codes 0 and 1
// stop once the partial sum reaches bound and return it. Code 0 saturates at
// INT64_MAX instead of wrapping. An unknown code is fatal.
[[nodiscard]] int64_t VectorDistance(const VectorElement *c, const VectorElement *x, int n,
                                     int64_t bound, ErrorFunction code);
// code itself when it names a measure; fatal otherwise.
[[nodiscard]] int DistType(int code);
// The error as the programs show it: per vector for binary sets (MaxValue
// 1), per element otherwise.
[[nodiscard]] double PrintableError(double error, const Codebook *codebook);

// ---- Optimal partitioning and codebook ----
// The index of the codevector nearest to vector: first when it is among the
// nearest, else the earliest of them; its distance goes to *distance.
int FindNearestVector(const BookNode *vector, const Codebook *codebook, int64_t *distance,
                      int first, ErrorFunction code);
// Moves every training vector to its nearest codevector; returns the mean
// weighted distance per element. A total beyond 64 bits is fatal.
double GenerateOptimalPartitioningMeanError(const Codebook *trainingSet, const Codebook *codebook,
                                            Partitioning *partitioning, ErrorFunction code);
// The same for any known code (others are fatal); the code length measure
// returns its code length.
double GenerateOptimalPartitioningGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                          Partitioning *partitioning, ErrorFunction code);
// Each codevector becomes its partition's centroid; an empty partition's
// codevector keeps its elements and gets frequency 0.
void GenerateOptimalCodebook(const Codebook *trainingSet, Codebook *codebook,
                             const Partitioning *partitioning);
// Moves each member of partition p to its nearest codevector.
void LocalRepartitioningGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                Partitioning *partitioning, int p, ErrorFunction code);
// Moves every training vector that is nearer to one of the count
// codevectors in list than to its own codevector.
void RepartitionDueToNewVectorsGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                       Partitioning *partitioning, const int *list, int count,
                                       ErrorFunction code);
// The same for the one new codevector k.
void RepartitionDueToNewVectorGeneral(const Codebook *trainingSet, const Codebook *codebook,
                                      Partitioning *partitioning, int k, ErrorFunction code);

// ---- Average errors ----
// Every average below is fatal when its total does not fit in 64 bits or
// when it would divide by no element (or no frequency).
// Mean distance per element of every training vector to its nearest
// codevector; partitioning (or null) only gives the first candidates.
[[nodiscard]] double AverageErrorCBFastMeanError(const Codebook *trainingSet,
                                                 const Codebook *codebook,
                                                 const Partitioning *partitioning,
                                                 ErrorFunction code);
// Mean weighted distance per element of each training vector to the
// codevector of its partition; the code length measure gives its code length.
[[nodiscard]] double AverageErrorForSolution(const Codebook *trainingSet, const Codebook *codebook,
                                             const Partitioning *partitioning, ErrorFunction code);
// The code length in bits per unit of frequency of the labels and of the
// binary vectors given their partitions.
[[nodiscard]] double AverageErrorForSolutionSC(const Codebook *trainingSet,
                                               const Codebook *codebook,
                                               const Partitioning *partitioning);
// AverageErrorForSolution against the partitions' own centroids.
[[nodiscard]] double AverageErrorForPartitioning(const Codebook *trainingSet,
                                                 const Partitioning *partitioning,
                                                 ErrorFunction code);
// The codebook's error for any known code (others are fatal), against the
// nearest codevectors.
[[nodiscard]] double AverageErrorCBFast(const Codebook *trainingSet, const Codebook *codebook,
                                        const Partitioning *partitioning, ErrorFunction code);
// The code length after an optimal partitioning of the training set.
[[nodiscard]] double AverageErrorCBFastSC(const Codebook *trainingSet, const Codebook *codebook);
