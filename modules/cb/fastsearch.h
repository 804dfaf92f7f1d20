#pragma once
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

// Which packed arithmetic a prepared training set uses.
constexpr int32_t PackedNone = 0;   // every evaluation goes to the reference
constexpr int32_t PackedInt16 = 1;  // elements as int16 offsets, int32 sums
constexpr int32_t PackedFloat64 = 2;  // elements as doubles, sums exact below 2^53

// Training vectors per packed group.
constexpr int BlockLanes = 8;

struct PreparedTrainingSet {
  const Codebook *TrainingSet = nullptr;  // read only; must not change while prepared
  int32_t Length = 0;                     // vector length n
  int32_t Count = 0;                      // training vectors
  int32_t Capacity = 0;                   // largest codebook the scratch holds
  int32_t Packing = PackedNone;
  int32_t Stride = 0;        // packed elements per vector (n rounded up to even)
  int32_t Lowest = 0;        // every element accepted lies in Lowest..Highest
  int32_t Highest = 0;
  int32_t Offset = 0;        // subtracted from every packed element
  int64_t Scale = 1;         // packed elements count in steps of Scale
  // With Scale above 1: the same training set prepared in steps of 1, for
  // codebooks off the grid (owned by this record).
  PreparedTrainingSet *Unscaled = nullptr;
  bool FrequenciesUsable = false;  // no negative frequency
  // Neither total can leave 64 bits: the count and the sum of the
  // frequencies, each times the largest distance, stay below 2^63.
  bool TotalsFit = false;
  bool UseAvx2 = false;            // the SIMD kernels run (CPU check, build option)
  int32_t Groups = 0;               // Count / BlockLanes rounded up
  // Training vectors in groups of BlockLanes: in ascending bands of their
  // sums and by their spread around their own mean within a band; the spare
  // lanes of the last group repeat its last vector.
  int32_t *Freq = nullptr;       // Count frequencies
  int64_t *GroupLow = nullptr;   // least and greatest sum in each group
  int64_t *GroupHigh = nullptr;
  int16_t *Groups16 = nullptr;   // Groups x Stride x BlockLanes (PackedInt16)
  int32_t *GroupNorm16 = nullptr;  // Groups x BlockLanes squared norms
  double *GroupsF64 = nullptr;     // (PackedFloat64)
  double *GroupNormF64 = nullptr;
  // Scratch for one codebook at a time: its vectors in ascending sum order.
  int32_t *CodeOrder = nullptr;   // Capacity indices
  int64_t *CodeKey = nullptr;     // Capacity sums in codebook order
  int64_t *CodeSum = nullptr;     // Capacity sums in sum order
  int16_t *Code16 = nullptr;      // Capacity x Stride
  int32_t *CodeNorm16 = nullptr;  // Capacity squared norms
  double *CodeF64 = nullptr;
  double *CodeNormF64 = nullptr;
};

// Prepares trainingSet for codebooks of up to capacity vectors shaped like
// it. Allocates through allocatememory; release with FreePreparedTrainingSet.
void PrepareTrainingSet(const Codebook *trainingSet, int capacity,
                        PreparedTrainingSet *prepared);
void FreePreparedTrainingSet(PreparedTrainingSet *prepared);

// Exactly AverageErrorCBFastMeanError(trainingSet, codebook, nullptr,
// MeanError), errors and exits included. Allocates nothing; packs the
// codebook into the record's scratch arrays, so one evaluation at a time.
[[nodiscard]] double PreparedMeanError(const PreparedTrainingSet *prepared,
                                       const Codebook *codebook);

// Sum of the squared errors over the training set: the total that the
// average is formed from, weighted by the frequencies when asked. False when
// the fast path cannot vouch for it (the caller then uses the reference).
[[nodiscard]] bool PreparedErrorTotal(const PreparedTrainingSet *prepared,
                                      const Codebook *codebook, bool weighted, int64_t *total);

// ---- Group kernels ----
// Squared distances of one packed codevector to the BlockLanes packed
// vectors of a group, written to distances[0..7]. Int16 groups hold, per
// element pair e, lane k's two elements at [16e + 2k] and [16e + 2k + 1]; the
// vector holds 2 x pairs elements. Float64 groups hold element e of lane k at
// [8e + k]. norms[k] and norm are the squared norms of the lanes and of the
// vector, which the SIMD kernels use to work from dot products alone.
// Elements are non-negative offsets; exact while 2 x length x (largest
// element)^2 stays below 2^31 (int16) or 2^53 (float64).
void LaneDistances16(const int16_t *block, const int32_t *norms, const int16_t *vector,
                     int64_t norm, int pairs, int64_t *distances);
void LaneDistancesF64(const double *block, const double *norms, const double *vector,
                      int64_t norm, int length, int64_t *distances);
void LaneDistances16Avx2(const int16_t *block, const int32_t *norms, const int16_t *vector,
                         int64_t norm, int pairs, int64_t *distances);
void LaneDistancesF64Avx2(const double *block, const double *norms, const double *vector,
                          int64_t norm, int length, int64_t *distances);
// True when this CPU runs the AVX2 kernels and the build allows them.
[[nodiscard]] bool Avx2Available();
