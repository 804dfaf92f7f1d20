#pragma once
// The design calls: k-means++ starts and random swap, each the engine's,
// with Ctrl-C looked for between trials.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "records.h"

namespace native {

// vqtool kmeanspp: the start and its error.
py::tuple KMeansPlusPlusStart(const IntArray &trainingVectors, const IntArray &trainingFreq,
                              int blockX, int blockY, int maxValue, int bytesPerElement, int size,
                              int seed, bool plain, int threads);
// vqtool swap, until trials (0: none) are made, seconds (0: none; neither:
// the default trials) have passed or Ctrl-C is pressed: the best codebook,
// its error, the trials made, the trials that lowered the error with their
// errors, and whether Ctrl-C ended it (its Python error is then cleared,
// for the package to raise KeyboardInterrupt with the result).
py::tuple Swap(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
               int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors,
               int64_t trials, double seconds, int seed, int threads);

}  // namespace native
