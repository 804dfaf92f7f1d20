#pragma once
// Internal to the modules and their tests; not installed.
// Nearest distances lowered one codevector at a time, over a training set
// prepared in int16 groups (PackedInt16): every lane keeps its squared
// distance, in packed steps, to the nearest codevector so far, and every
// group the greatest of its lanes'. The codevectors are training vectors,
// so they pack exactly. A group whose sums lie so far from a codevector's
// sum that (sum gap)^2 >= length x its greatest distance is passed over:
// that bound alone keeps the codevector from lowering any lane. All of it
// is exact integer arithmetic, the same at every kernel level.

#include <cstdint>

#include "fastsearch.h"

// Codevectors as a prepared set packs them: Count vectors of Stride
// elements in packed steps, each with its squared norm and element sum.
struct LaneCodevectors {
  int32_t Count = 0;
  const int16_t *Vectors = nullptr;  // Count x Stride
  const int32_t *Norms = nullptr;
  const int64_t *Sums = nullptr;
};

// The lanes' state: Groups x BlockLanes distances and weights, Groups
// greatest distances, all the caller's. A spare lane of the last group
// repeats its last vector with weight 0.
struct LaneDistances {
  int32_t *Distance = nullptr;
  const int32_t *Weight = nullptr;  // 0 or more
  int32_t *Greatest = nullptr;
};

// Whether the prepared set takes the lane operations (int16 groups).
[[nodiscard]] bool LaneDistancesUsable(const PreparedTrainingSet *prepared);
// The packed form of the vector in lane lane (below Groups x BlockLanes):
// Stride elements into vector, its squared norm and element sum.
void PackedLane(const PreparedTrainingSet *prepared, int64_t lane, int16_t *vector, int32_t *norm,
                int64_t *sum);
// For every codevector t: gains[t] = the sum over the lanes of groups
// from .. to - 1 of weight x (distance - its distance to t), where that is
// above 0. Every product and sum fits in 64 bits while the lanes' weighted
// total does. Allocates nothing.
void LaneGains(const PreparedTrainingSet *prepared, const LaneCodevectors *codevectors,
               const LaneDistances *lanes, int from, int to, int64_t *gains);
// Lowers every lane of groups from .. to - 1 to its distance to codevector
// index of codevectors where that is less, and the groups' greatest with
// them. Writes the lowered lanes to lowered (room for the groups' lanes),
// in ascending order, and returns their count.
int64_t LowerLanes(const PreparedTrainingSet *prepared, const LaneCodevectors *codevectors,
                   int index, LaneDistances *lanes, int from, int to, int32_t *lowered);
