#pragma once
// The evaluation cache: the training set of the last evaluation, kept
// prepared, since a study evaluates many codebooks on one training set and
// preparing it costs far more than one evaluation. Any number of calls may
// evaluate on it at once.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "records.h"

namespace native {

// mean_error: the error of the codevectors on the training arrays, through
// the kept set when the arrays are those it was made from.
double MeanErrorOf(const IntArray &trainingVectors, const IntArray &trainingFreq, int blockX,
                   int blockY, int maxValue, int bytesPerElement, const IntArray &codevectors);
// mean_error's look at numpy's int64 training elements, in place of
// narrow_int64: a handle of the kept training set whose elements they
// equal, with its least and greatest element, for MeanErrorOfKept; None
// when one lies outside 32 bits. The handle holds its set.
py::object StageWide(const WideArray &values);
// mean_error on the kept training set of a handle from StageWide, its
// header given again; None when it does not fit the call.
py::object MeanErrorOfKept(const py::capsule &handle, const IntArray &trainingFreq, int blockX,
                           int blockY, int maxValue, int bytesPerElement,
                           const IntArray &codevectors);
// For each training vector the index of its nearest codevector and the
// exact squared distance; OverflowError beyond 64 bits. The vectors are
// kept prepared as mean_error keeps its set, for the next call on them.
py::tuple Nearest(const IntArray &trainingVectors, int blockX, int blockY,
                  const IntArray &codevectors);
// Releases the kept sets of mean_error and nearest (once no call holds them).
void ClearEvaluationCache();

}  // namespace native
