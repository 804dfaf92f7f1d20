#pragma once
// Arrays and records: numpy's arrays as the modules' records and back, and
// the files read and written through them. Everything takes C-contiguous
// int32 arrays; the package's Python half checks and converts the arguments.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cb.h"
#include "compact.h"

namespace native {

namespace py = pybind11;

using IntArray = py::array_t<int32_t, py::array::c_style>;
using WideArray = py::array_t<int64_t, py::array::c_style>;

// The least and greatest of count int64 elements (0 and 0 for none), taken
// as int32, and whether one lies outside 32 bits.
struct WideRange {
  int32_t least = 0, greatest = 0;
  bool outside = false;
};
// The range of the count elements at in, which go as int32 to to. One pass
// that vectorises.
WideRange NarrowWide(const int64_t *in, size_t count, int32_t *to);
// A C-contiguous int64 array as int32, with its least and greatest element;
// None when an element lies outside 32 bits (the package refuses the array
// then, in its own words).
py::object NarrowInt64(const WideArray &values);

// A training set or codebook as plain C++ data, built or read without the GIL.
struct PlainRecord {
  int32_t count = 0;
  int32_t length = 0;
  int32_t blockX = 0;
  int32_t blockY = 0;
  int32_t maxValue = 0;
  int32_t bytesPerElement = 0;
  int32_t kind = NoFileType;
  std::vector<int32_t> vectors;
  std::vector<int32_t> freq;
  std::vector<std::string> names;
  std::string method;
};

// The shape and header of training data handed in from Python.
struct TrainingInput {
  const int32_t *vectors;
  const int32_t *freq;
  int32_t count;
  int32_t blockX;
  int32_t blockY;
  int32_t maxValue;
  int32_t bytesPerElement;
};

TrainingInput TrainingFrom(const IntArray &vectors, const IntArray &freq, int blockX, int blockY,
                           int maxValue, int bytesPerElement);
// count x blockX x blockY elements.
int64_t ElementCount(const TrainingInput &input);
// The total of the frequencies; ends the call as the reader ends a run when
// a running sum leaves 32 bits.
int32_t TotalFrequency(const TrainingInput &input);
// The record ReadCodebook would make of the same data: the vectors, their
// frequencies and means, and the total.
void BuildTrainingSet(const TrainingInput &input, Codebook *set);
// The header fields of that record alone, without its vectors: Book stays
// empty, CodebookSize and TotalFreq are those of the vectors.
void TrainingHeader(const TrainingInput &input, Codebook *header);
// A codebook shaped like trainingSet holding the count vectors given.
void BuildCodebook(const int32_t *vectors, int32_t count, const Codebook *trainingSet,
                   Codebook *codebook);
PlainRecord PlainFrom(const Codebook *record);
// The same from the compact form of a file: the arrays are filled from the
// packed elements, no record is made.
PlainRecord PlainFrom(const CompactSet *set);
// The Python-side tuple of a record (the package turns it into its file object).
py::tuple TupleFrom(const PlainRecord &plain);

// ---- Files ----
py::tuple Read(const std::string &path);
void Write(const std::string &path, const IntArray &vectors, const IntArray &freq, int blockX,
           int blockY, int bytesPerElement, int maxValue, int kind,
           const std::vector<std::string> &names, const std::string &method, bool overwrite);

}  // namespace native
