#pragma once
// Internal to the study module and its tests; not installed.
// Random swap's block kernels: one codevector against the eight training
// vectors of a block, element e of lane k at block[8 e + k]. Exact 32-bit
// integers while length x (the elements' span)^2 stays below 2^31.

#include <cstdint>

#include "cb.h"

constexpr int SwapLanes = 8;
// Blocks per band of sums.
constexpr int SwapBandBlocks = 16;

// The squared distances of codevector to the block's lanes.
void SwapBlockDistances(const VectorElement *block, const VectorElement *codevector, int n,
                        int32_t *distances);
// Each lane whose distance to codevector index exceeds distance[k], or
// equals it while index is below nearest[k], takes index and that
// distance. Returns the lanes changed, lane k as bit k.
int SwapLowerBlock(const VectorElement *block, const VectorElement *codevector, int n, int index,
                   int32_t *distance, int32_t *nearest);
#if defined(__x86_64__) || defined(__i386__)
// The same in AVX2; entered only where the processor has it.
void SwapBlockDistancesAvx2(const VectorElement *block, const VectorElement *codevector, int n,
                            int32_t *distances);
int SwapLowerBlockAvx2(const VectorElement *block, const VectorElement *codevector, int n,
                       int index, int32_t *distance, int32_t *nearest);
#endif
