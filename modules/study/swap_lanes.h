#pragma once
// Internal to the study module and its tests; not installed.
// The squared distances of one codevector to the eight training vectors of
// a block, as random swap measures a new codevector: element e of lane k
// at block[8 e + k]. Exact integers: the 32-bit forms while length x (the
// elements' span)^2 stays below 2^31, the 64-bit one while it stays below
// 2^63.

#include <cstdint>

#include "cb.h"

constexpr int SwapLanes = 8;
// Blocks per band of sums.
constexpr int SwapBandBlocks = 16;

void SwapBlockDistances32(const VectorElement *block, const VectorElement *codevector, int n,
                          int32_t *distances);
void SwapBlockDistances64(const VectorElement *block, const VectorElement *codevector, int n,
                          int64_t *distances);
#if defined(__x86_64__) || defined(__i386__)
// The 32-bit form in AVX2; entered only where the processor has it.
void SwapBlockDistances32Avx2(const VectorElement *block, const VectorElement *codevector, int n,
                              int32_t *distances);
#endif
