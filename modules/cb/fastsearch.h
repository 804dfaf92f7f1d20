#pragma once
// The tool's fast evaluation of random codebooks: a training set prepared
// once per run (sorted by vector sum, packed for the block kernels), then a
// nearest-codevector search per training vector that visits the codebook in
// sum order and stops where the sum difference alone proves that no farther
// codevector can be nearer. The result is always exactly that of
// AverageErrorCBFastMeanError with code 0 and no partitioning; whenever the
// data could make the packed arithmetic overflow or round, that function
// itself does the work.

#include <cstdint>

#include "cb.h"

// Which packed arithmetic a prepared training set uses.
constexpr int32_t PackedNone = 0;   // every evaluation goes to the reference
constexpr int32_t PackedInt16 = 1;  // elements as int16 offsets, int32 sums
constexpr int32_t PackedFloat64 = 2;  // elements as doubles, sums exact below 2^53

// Vectors per block of the packed codebook.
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
  int32_t Offset = 0;        // subtracted from elements packed as int16
  bool FrequenciesUsable = false;  // no negative frequency
  bool UseAvx2 = false;            // the SIMD kernels run (CPU check, build option)
  // Training vectors in ascending order of their sums.
  int64_t *Sum = nullptr;      // Count sums
  int32_t *Freq = nullptr;     // Count frequencies
  int64_t *Norm = nullptr;     // Count squared norms of the packed vectors
  int16_t *Packed16 = nullptr;  // Count x Stride (PackedInt16)
  double *PackedF64 = nullptr;  // Count x Stride (PackedFloat64)
  // Scratch for one codebook at a time.
  int32_t *CodeOrder = nullptr;   // Capacity indices
  int64_t *CodeSum = nullptr;     // Capacity sums
  int64_t *BlockLow = nullptr;    // least and greatest sum of each block
  int64_t *BlockHigh = nullptr;
  int16_t *Blocks16 = nullptr;    // blocks x Stride x BlockLanes
  int32_t *BlockNorm16 = nullptr;  // blocks x BlockLanes squared norms
  double *BlocksF64 = nullptr;
  double *BlockNormF64 = nullptr;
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

// ---- Block kernels ----
// Squared distances of one packed vector to the BlockLanes packed
// codevectors of a block, written to distances[0..7]. Int16 blocks hold, per
// element pair e, lane k's two elements at [16e + 2k] and [16e + 2k + 1]; the
// vector holds 2 x pairs elements. Float64 blocks hold element e of lane k at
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
