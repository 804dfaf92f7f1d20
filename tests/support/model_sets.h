#pragma once
// Random training sets and the elements of a codebook, for the tests of the
// modules that refine and draw codebooks.

#include <cstdint>
#include <random>
#include <vector>

#include "cb.h"

// count vectors of length n over 0..top with frequencies 1 to 4.
inline Codebook RandomSet(int count, int n, int top, uint32_t seed) {
  std::mt19937 rng(seed);
  Codebook ts;
  CreateNewTrainingSet(&ts, count, n, 1, 1, 0, top, 0, "");
  for (int i = 0; i < count; ++i) {
    for (int e = 0; e < n; ++e) ts.Book[i].Vector[e] = static_cast<int32_t>(rng() % (top + 1));
    ts.Book[i].Freq = static_cast<int32_t>(1 + rng() % 4);
    ts.TotalFreq += ts.Book[i].Freq;
  }
  CalculateVectorMeans(&ts);
  return ts;
}

// Every element of the codebook, vector after vector.
inline std::vector<int32_t> Elements(const Codebook &cb) {
  std::vector<int32_t> all;
  for (int i = 0; i < cb.CodebookSize; ++i)
    all.insert(all.end(), cb.Book[i].Vector, cb.Book[i].Vector + VectorLength(&cb));
  return all;
}

// Every element, frequency and mean of a codebook, vector after vector.
inline std::vector<int64_t> Contents(const Codebook &cb) {
  std::vector<int64_t> all;
  for (int i = 0; i < cb.CodebookSize; ++i) {
    all.insert(all.end(), cb.Book[i].Vector, cb.Book[i].Vector + VectorLength(&cb));
    all.push_back(cb.Book[i].Freq);
    all.push_back(cb.Book[i].VectorMean);
  }
  return all;
}
