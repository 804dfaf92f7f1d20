#pragma once
// Internal to the modules and the tool (research, threads, tests); not
// installed.
// The tool's fast evaluation of random codebooks: a training set prepared
// once per run (ordered by vector sum and packed in groups of eight vectors),
// then, per group, a nearest-codevector search that measures all eight
// vectors against one codevector at a time, visits the codebook in sum order
// outward from the group's sums, and stops where the sum difference alone
// proves that no farther codevector can be nearer to any vector of the
// group. The result is always exactly that of AverageErrorCBFastMeanError
// with code 0 and no partitioning; whenever the data could make the packed
// arithmetic overflow or round, that function itself does the work.

#include <cstdint>

#include "cb.h"
#include "compact.h"

// Which packed arithmetic a prepared training set uses.
constexpr int32_t PackedNone = 0;     // every evaluation goes to the reference
constexpr int32_t PackedInt16 = 1;    // elements as int16 offsets, int32 sums
constexpr int32_t PackedFloat64 = 2;  // elements as doubles, sums exact below 2^53
// Two values only (0 and 1 in packed steps) and at most 32 elements: each
// vector one bit mask, its squared distance the count of differing bits.
constexpr int32_t PackedBits = 3;
constexpr int MaxBitsLength = 32;

// Training vectors per packed group.
constexpr int BlockLanes = 8;

// How the training vectors are put in groups: in bands of their sums
// (photographs and most data), or in cells of nearby vectors (clustered
// data, where vectors of one sum come from many clusters). Cells come with
// a bound from the distances between codevectors, so codebooks are
// measured against each other once per evaluation (for codebooks up to
// MaxPairCapacity vectors).
constexpr int32_t GroupedBySum = 0;
constexpr int32_t GroupedInCells = 1;

struct PreparedTrainingSet {
  const Codebook *TrainingSet = nullptr;  // read only; must not change while prepared
  // Prepared from the compact form (PrepareCompactSet): the set itself, read
  // only; TrainingSet is then its header, which holds no vectors.
  const CompactSet *Compact = nullptr;
  int32_t Length = 0;  // vector length n
  int32_t Count = 0;   // training vectors
  int32_t Packing = PackedNone;
  int32_t Stride = 0;  // packed elements per vector (n rounded up to even)
  int32_t Lowest = 0;  // every element accepted lies in Lowest..Highest
  int32_t Highest = 0;
  int32_t Offset = 0;  // subtracted from every packed element
  int64_t Scale = 1;   // packed elements count in steps of Scale
  // With Scale above 1: the same training set prepared in steps of 1, for
  // codebooks off the grid (owned by this record).
  PreparedTrainingSet *Unscaled = nullptr;
  bool FrequenciesUsable = false;  // no negative frequency
  // Neither total can leave 64 bits: the count and the sum of the
  // frequencies, each times the largest distance, stay below 2^63.
  bool TotalsFit = false;
  int32_t Groups = 0;  // Count / BlockLanes rounded up
  int32_t Grouping = GroupedBySum;
  // Training vectors in groups of BlockLanes: in ascending bands of their
  // sums and by their spread around their own mean within a band, or in
  // cells in ascending order of their mean sums; the spare lanes of the last
  // group repeat its last vector.
  int32_t *Order = nullptr;     // Count training-set indices, in lane order
  int32_t *Freq = nullptr;      // Count frequencies
  int64_t *GroupLow = nullptr;  // least and greatest sum in each group
  int64_t *GroupHigh = nullptr;
  int16_t *Groups16 = nullptr;  // Groups x Stride x BlockLanes (PackedInt16)
  // Lean (PrepareLeanCompactSet): instead of Groups16, the laned compact
  // set's own elements, bytes in the same layout and arithmetic, widened as
  // they are read; Freq is then the set's own (in lane order) and not owned
  // here, GroupSumF and GroupShapeF are null (the kernels form the sums and
  // lengths from the bytes), and Order is null unless it was kept for the
  // nearest codevectors.
  const uint8_t *Groups8 = nullptr;
  int32_t *GroupNorm16 = nullptr;  // Groups x BlockLanes squared norms
  // Int16: each lane's packed sum s and the length of its offset from its
  // own mean vector, sqrt(|x|^2 - s^2 / n): a codevector's distance is at
  // least (s - s')^2 / n + (length - length')^2.
  float *GroupSumF = nullptr;
  float *GroupShapeF = nullptr;
  double *GroupsF64 = nullptr;  // (PackedFloat64)
  double *GroupNormF64 = nullptr;
  uint32_t *GroupsBits = nullptr;  // Groups x BlockLanes masks (PackedBits)
};

// What the search has chosen for one scratch, which changes its speed and
// never its results: whether the candidate bound tests the packed
// codebook's candidates first (sampled anew on one packed codebook in
// FilterSampling), and the kernel variant (below the level's Variants):
// the first VariantTrials whole evaluations alternate between the
// variants, timed, and the faster then stays. Fixed: set by
// FixSearchChoices, never chosen anew.
struct SearchChoices {
  bool Fixed = false;
  bool Filter = false;
  int32_t Packed = 0;  // codebooks packed so far
  int32_t Variant = 0;
  int32_t Trials = 0;                           // timed evaluations so far
  int64_t Fastest[2] = {INT64_MAX, INT64_MAX};  // each variant's least time, ns
};

// What one evaluation writes: the codebook packed in ascending sum order.
// Owned by the caller, one per evaluation in flight; made for one prepared
// training set (and its unscaled companion).
struct SearchScratch {
  int32_t Capacity = 0;           // largest codebook it holds
  int32_t *CodeOrder = nullptr;   // Capacity codebook indices in sum order
  int64_t *CodeKey = nullptr;     // Capacity sums in codebook order
  int64_t *CodeSum = nullptr;     // Capacity sums in sum order
  int16_t *Code16 = nullptr;      // Capacity x Stride
  int32_t *CodeNorm16 = nullptr;  // Capacity squared norms
  float *CodeSumF = nullptr;      // Capacity sums and lengths as GroupSumF, GroupShapeF
  float *CodeShapeF = nullptr;
  SearchChoices Choices;
  double *CodeF64 = nullptr;
  double *CodeNormF64 = nullptr;
  uint32_t *CodeBits = nullptr;  // Capacity masks
  // With GroupedInCells and Capacity up to MaxPairCapacity: the squared
  // distances between the packed codevectors (size x size, sum order),
  // each rounded down to a float.
  float *Pair = nullptr;
  double *PairWork = nullptr;         // the codevectors element by element, for Pair
  SearchScratch *Unscaled = nullptr;  // for the prepared set's unscaled companion
};

// Prepares trainingSet for codebooks shaped like it. Allocates through
// allocatememory; release with FreePreparedTrainingSet. The record is not
// changed by any evaluation, so any number may read it at once.
void PrepareTrainingSet(const Codebook *trainingSet, PreparedTrainingSet *prepared);
// The same for training vectors held in one block: vector i at vectors +
// i x n with its frequency freq[i], i below shape's CodebookSize. shape's
// Book is not read; its other fields are those of the record of these
// vectors, TotalFreq included. The record made is exactly the one
// PrepareTrainingSet makes of that record; vectors and freq are read during
// the call only. Its TrainingSet is shape, so with a shape that holds no
// vectors the caller runs the reference itself wherever PreparedErrorTotal
// or PreparedNearest declines (PreparedMeanError would run it on shape).
void PrepareTrainingRows(const Codebook *shape, const VectorElement *vectors, const int32_t *freq,
                         PreparedTrainingSet *prepared);
// The same for a training set in the compact form: exactly the record that
// PrepareTrainingSet makes of the set's record form. Where the fast path
// declines, the evaluations build the record form for the reference.
void PrepareCompactSet(const CompactSet *set, PreparedTrainingSet *prepared);
// PrepareCompactSet with the least memory, for the tool's loop: where the
// set suits it (elements of one byte, even length, the int16 arithmetic
// with no offset, scale or companion, sums in bands), the set is laned in
// place (see CompactSet) and the search reads its elements and
// frequencies as they then lie, so that no second copy is made; every
// evaluation gives what PrepareCompactSet's gives. Elsewhere it is
// PrepareCompactSet. The set's accessors still give every vector in file
// order. Without keepOrder the laned record has no Order, so
// PreparedNearest declines it; with it the record keeps the Order (4 bytes
// a vector) and PreparedNearest gives what it gives on PrepareCompactSet's.
// The lane operations of nearest.h decline the laned record either way.
// Free the record before the set.
void PrepareLeanCompactSet(CompactSet *set, PreparedTrainingSet *prepared, bool keepOrder = false);
// AverageErrorCBFastMeanError(training set, codebook, nullptr, MeanError) on
// the prepared set's records, or on the record form of its compact set
// built for the call (and released after it).
[[nodiscard]] double PreparedReferenceMeanError(const PreparedTrainingSet *prepared,
                                                const Codebook *codebook);
// Releases the record and its unscaled companion; the record is empty after.
void FreePreparedTrainingSet(PreparedTrainingSet *prepared);

// Scratch for codebooks of up to capacity vectors evaluated against
// prepared. Allocates through allocatememory; release with FreeSearchScratch.
void CreateSearchScratch(const PreparedTrainingSet *prepared, int capacity, SearchScratch *scratch);
// Releases the scratch (and its companion's); the record is empty after.
void FreeSearchScratch(SearchScratch *scratch);
// Fixes the choices of the scratch and its companion's: the candidate
// bound on or off, and the kernel variant (0 or 1; kernels of one variant
// ignore it), never chosen anew. Every choice gives the same results; the
// tests and the fuzz target fix each in turn to hold it to the reference.
void FixSearchChoices(SearchScratch *scratch, bool filter, int32_t variant);

// Exactly AverageErrorCBFastMeanError(trainingSet, codebook, nullptr,
// MeanError), errors and exits included. Allocates nothing; packs the
// codebook into the scratch.
[[nodiscard]] double PreparedMeanError(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                                       const Codebook *codebook);

// Sum of the squared errors over the training set: the total that the
// average is formed from, weighted by the frequencies when asked. False when
// the fast path cannot vouch for it (the caller then uses the reference).
// Allocates nothing and never ends the process.
[[nodiscard]] bool PreparedErrorTotal(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                                      const Codebook *codebook, bool weighted, int64_t *total);

// ---- One evaluation split into parts ----
// PreparedPack packs the codebook once (false: no fast path, use the
// reference); then PreparedPartTotal for each part, on any threads at once
// (they only read the set and the scratch); then PreparedSumParts. Integer
// totals, so any split gives the same number as PreparedErrorTotal. None of
// them allocates or ends the process; packed points into the caller's
// prepared set and scratch.
struct PackedSearch {
  const PreparedTrainingSet *Set = nullptr;  // the set or its unscaled companion
  const SearchScratch *Scratch = nullptr;
  int32_t Size = 0;
  bool Weighted = false;
};
[[nodiscard]] bool PreparedPack(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                                const Codebook *codebook, bool weighted, PackedSearch *packed);
// Part part of parts (parts >= 1); false when its total leaves 64 bits.
[[nodiscard]] bool PreparedPartTotal(const PackedSearch *packed, int part, int parts,
                                     int64_t *total);
// The total from the parts' totals (all true); false when it leaves 64 bits.
[[nodiscard]] bool PreparedSumParts(const PackedSearch *packed, const int64_t *totals, int parts,
                                    int64_t *total);
// Whether the codebook's error is weighted by the training set's
// frequencies (records of different kinds), and the average from a total,
// as PreparedMeanError forms it (ending the run as the reference does when
// there is nothing to divide by).
[[nodiscard]] bool PreparedWeighted(const PreparedTrainingSet *prepared, const Codebook *codebook);
[[nodiscard]] double PreparedMeanOfTotal(const PreparedTrainingSet *prepared, bool weighted,
                                         int64_t total);

// For every training vector i (training-set order): nearest[i] the index of
// its nearest codevector as FindNearestVector with first candidate 0 picks
// it (the lowest index among the least distances), distance[i] that squared
// distance. False, with nothing promised in the arrays, when the fast path
// cannot vouch for it (the caller then uses the plain search). The arrays
// (Count entries each) are the caller's; allocates nothing.
[[nodiscard]] bool PreparedNearest(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                                   const Codebook *codebook, int32_t *nearest, int64_t *distance);
