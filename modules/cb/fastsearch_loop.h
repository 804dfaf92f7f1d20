#pragma once
// Internal to the model and not installed.
// The search over a prepared training set and a packed codebook, shared by
// the plain and the AVX2 builds. Each including source instantiates it with
// its own kernels, so everything here has internal linkage: code built with
// AVX2 must never be merged into code that runs without it.

#include <cstdint>

#include "fastsearch.h"

// Entry points of the AVX2 source (same contract as SearchTotal below).
bool SearchTotal16Avx2(const PreparedTrainingSet *prepared, int size, bool weighted,
                       int64_t *total);
bool SearchTotalF64Avx2(const PreparedTrainingSet *prepared, int size, bool weighted,
                        int64_t *total);

namespace {

// Codevectors taken on each side before the group's worst distance, and with
// it the bound, is brought up to date.
constexpr int SearchStep = 16;

// Sum over the training vectors of weight x least squared distance to a
// codevector of the packed codebook (size vectors in ascending sum order).
// The groups come in nearly ascending sum order, so the codevector whose sum
// reaches the middle of the group's sums moves only a little. From there the
// search walks outward on both sides and closes a side once
// (sum gap to the group)^2 >= n x worst, where worst is the greatest of the
// group's best distances so far: by Cauchy-Schwarz no codevector beyond it
// can be strictly nearer to any vector of the group. False when the total
// would leave 64 bits.
//
// The kernel takes Kernel::Span consecutive groups at a time, which share
// one walk over their common sum range. Kernel::State holds their best
// distances; Kernel::Begin starts it at group g, Kernel::Add measures
// codevector j against all its lanes, Kernel::Worst is the greatest lane and
// Kernel::Finish writes the lanes out.
template <class Kernel>
bool SearchTotal(const PreparedTrainingSet *prepared, int size, bool weighted, int64_t *total) {
  const int64_t n = prepared->Length;
  const int64_t *codeSum = prepared->CodeSum;
  int64_t sum = 0;
  int start = 0;
  constexpr int span = Kernel::Span;
  for (int g = 0; g < prepared->Groups; g += span) {
    int64_t low = prepared->GroupLow[g];
    int64_t high = prepared->GroupHigh[g];
    for (int h = g + 1; h < g + span && h < prepared->Groups; ++h) {
      low = low < prepared->GroupLow[h] ? low : prepared->GroupLow[h];
      high = high > prepared->GroupHigh[h] ? high : prepared->GroupHigh[h];
    }
    const int64_t middle = low + (high - low) / 2;
    while (start < size - 1 && codeSum[start] < middle) ++start;
    while (start > 0 && codeSum[start - 1] >= middle) --start;
    typename Kernel::State state;
    Kernel::Begin(prepared, g, &state);
    Kernel::Add(prepared, start, &state);
    int left = start - 1;
    int right = start + 1;
    int64_t worst = Kernel::Worst(prepared, &state);
    while (worst != 0 && (left >= 0 || right < size)) {
      const int64_t limit = n * worst;
      // Gaps only grow outward and the limit only shrinks, so a side closed
      // once stays closed. Codevectors go in twos where the farther of the
      // two is still open (the nearer one is then open too).
      const auto leftOpen = [&](int j) {
        const int64_t gap = low - codeSum[j];
        return gap <= 0 || gap * gap < limit;
      };
      const auto rightOpen = [&](int j) {
        const int64_t gap = codeSum[j] - high;
        return gap <= 0 || gap * gap < limit;
      };
      for (int taken = 0; taken < SearchStep && left >= 0; taken += 2) {
        if (left >= 1 && leftOpen(left - 1)) {
          Kernel::Add(prepared, left, &state);
          Kernel::Add(prepared, left - 1, &state);
          left -= 2;
          continue;
        }
        if (leftOpen(left)) Kernel::Add(prepared, left, &state);
        left = -1;
      }
      for (int taken = 0; taken < SearchStep && right < size; taken += 2) {
        if (right + 1 < size && rightOpen(right + 1)) {
          Kernel::Add(prepared, right, &state);
          Kernel::Add(prepared, right + 1, &state);
          right += 2;
          continue;
        }
        if (rightOpen(right)) Kernel::Add(prepared, right, &state);
        right = size;
      }
      worst = Kernel::Worst(prepared, &state);
    }
    int64_t best[BlockLanes * span];
    Kernel::Finish(prepared, &state, best);
    const int first = g * BlockLanes;
    const int lanes =
        prepared->Count - first < BlockLanes * span ? prepared->Count - first : BlockLanes * span;
    if (prepared->TotalsFit) {
      // No total can leave 64 bits: add without checking.
      for (int k = 0; k < lanes; ++k)
        sum += weighted ? best[k] * prepared->Freq[first + k] : best[k];
      continue;
    }
    for (int k = 0; k < lanes; ++k) {
      if (weighted) {
        int64_t product;
        if (__builtin_mul_overflow(best[k], static_cast<int64_t>(prepared->Freq[first + k]),
                                   &product) ||
            __builtin_add_overflow(sum, product, &sum))
          return false;
      } else if (__builtin_add_overflow(sum, best[k], &sum)) {
        return false;
      }
    }
  }
  *total = sum;
  return true;
}

}  // namespace
