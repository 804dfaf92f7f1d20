#pragma once
// The search over a packed codebook, shared by the plain and the AVX2 builds.
// Each including source instantiates it with its own kernels, so everything
// here has internal linkage: code built with AVX2 must never be merged into
// code that runs without it.

#include <cstdint>

#include "fastsearch.h"

// Entry points of the AVX2 source (same contract as SearchTotal below).
bool SearchTotal16Avx2(const PreparedTrainingSet *prepared, int blocks, bool weighted,
                       int64_t *total);
bool SearchTotalF64Avx2(const PreparedTrainingSet *prepared, int blocks, bool weighted,
                        int64_t *total);

namespace {

inline int64_t Least(int64_t a, int64_t b) { return a < b ? a : b; }

// Sum over the training vectors of weight x least squared distance to a
// codevector of the packed codebook (blocks in ascending sum order). The
// training vectors come in ascending sum order too, so the block whose sums
// reach the vector's sum only moves forward. From there the search walks
// outward on both sides and closes a side once (sum difference)^2 >= n x best: by Cauchy-Schwarz no codevector
// beyond it can be strictly nearer. False when the weighted total would
// leave 64 bits.
//
// Kernel::Min(prepared, block, i) is the least distance of block's lanes to
// training vector i; Kernel::Min2 the least over two blocks.
template <class Kernel>
bool SearchTotal(const PreparedTrainingSet *prepared, int blocks, bool weighted, int64_t *total) {
  const int64_t n = prepared->Length;
  const int64_t *low = prepared->BlockLow;
  const int64_t *high = prepared->BlockHigh;
  int64_t sum = 0;
  int start = 0;
  for (int i = 0; i < prepared->Count; ++i) {
    const int64_t s = prepared->Sum[i];
    while (start < blocks - 1 && high[start] < s) ++start;
    // The block around the sum and its neighbours first. Blocks are taken
    // two at a time where both sides are open: the two evaluations do not
    // wait for each other, and the bound stays exact either way.
    int left = start - 1;
    int right = start + 1;
    int64_t best;
    if (left >= 0 && right < blocks)
      best = Least(Kernel::Min(prepared, start, i), Kernel::Min2(prepared, left--, right++, i));
    else if (left >= 0)
      best = Kernel::Min2(prepared, start, left--, i);
    else if (right < blocks)
      best = Kernel::Min2(prepared, start, right++, i);
    else
      best = Kernel::Min(prepared, start, i);
    while (best != 0) {
      const int64_t limit = n * best;
      const bool leftOpen = left >= 0 && (s - high[left]) * (s - high[left]) < limit;
      const bool rightOpen = right < blocks && (low[right] - s) * (low[right] - s) < limit;
      int64_t d;
      if (leftOpen && rightOpen)
        d = Kernel::Min2(prepared, left--, right++, i);
      else if (leftOpen)
        d = Kernel::Min(prepared, left--, i);
      else if (rightOpen)
        d = Kernel::Min(prepared, right++, i);
      else
        break;
      if (d < best) best = d;
    }
    if (weighted) {
      int64_t product;
      if (__builtin_mul_overflow(best, static_cast<int64_t>(prepared->Freq[i]), &product) ||
          __builtin_add_overflow(sum, product, &sum))
        return false;
    } else if (__builtin_add_overflow(sum, best, &sum)) {
      return false;
    }
  }
  *total = sum;
  return true;
}

}  // namespace
