#pragma once
// The research calls: random codebooks and their errors, the best of many,
// and refinement by the generalised Lloyd algorithm, each the engine's,
// with Ctrl-C looked for while they run.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "records.h"

namespace native {

// The errors of count random codebooks as tarven's loop prints them.
py::array_t<double> RandomErrors(const IntArray &trainingVectors, const IntArray &trainingFreq,
                                 int blockX, int blockY, int maxValue, int bytesPerElement,
                                 int size, int64_t count, int seed, bool duplicates,
                                 bool wholeSpace, int threads);
// The codebook tarven -C writes.
py::tuple RandomCodebook(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                         int blockY, int maxValue, int bytesPerElement, int size, int seed,
                         bool duplicates, bool wholeSpace);
// vqtool best: the kept codebook and every error.
py::tuple Best(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
               int blockY, int maxValue, int bytesPerElement, int size, int64_t count, int seed,
               bool duplicates, bool wholeSpace, int threads);
// vqtool refine: the refined codebook and the error of every iteration.
py::tuple Refine(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                 int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors,
                 int32_t iterations);

}  // namespace native
