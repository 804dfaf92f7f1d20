#pragma once
// Internal to the module and not installed.
// Exact 64-bit error totals and their averages, shared by the error
// evaluations of the module. A total that cannot be held exactly, or an
// average over no vector elements, ends the process.

#include <cstdint>

#include "cb.h"
#include "interfc.h"

// Adds distance x weight to total; a saturated distance (INT64_MAX) or a sum
// beyond 64 bits is fatal.
inline void AddWeightedError(int64_t *total, int64_t distance, int64_t weight) {
  int64_t product;
  if (distance == INT64_MAX || __builtin_mul_overflow(distance, weight, &product) ||
      __builtin_add_overflow(*total, product, total))
    FatalOfKind(FailureOverflow, "ERROR: Squared error sum does not fit in 64 bits.\n");
}

// blockSizeX x blockSizeY x count of the training set, formed in 64 bits;
// fatal unless it is positive.
inline int64_t ErrorDivisor(const Codebook *trainingSet, int32_t count) {
  int64_t divisor;
  if (__builtin_mul_overflow(static_cast<int64_t>(trainingSet->BlockSizeX),
                             static_cast<int64_t>(trainingSet->BlockSizeY), &divisor) ||
      __builtin_mul_overflow(divisor, static_cast<int64_t>(count), &divisor))
    FatalOfKind(FailureOverflow, "ERROR: Vector element count does not fit in 64 bits.\n");
  if (divisor <= 0)
    Fatal("ERROR: Average error over %lld vector elements is undefined.\n",
          static_cast<long long>(divisor));
  return divisor;
}

// The rule both error evaluations (the reference and the fast one) follow,
// so that they agree bit for bit: frequencies weight the error only when a
// training set is measured against a codebook (records of different kinds).
inline bool ErrorIsWeighted(const Codebook *trainingSet, const Codebook *codebook) {
  return RecognizeVersionstr(trainingSet->VersionString) !=
         RecognizeVersionstr(codebook->VersionString);
}

// The average error per vector element from the total: divided by the
// element count times the total frequency (weighted) or the vector count.
// Fatal as ErrorDivisor is.
inline double MeanOfErrorTotal(const Codebook *trainingSet, bool weighted, int64_t total) {
  const int64_t divisor =
      ErrorDivisor(trainingSet, weighted ? trainingSet->TotalFreq : trainingSet->CodebookSize);
  return static_cast<double>(total) / static_cast<double>(divisor);
}
