#pragma once
// Internal to the cb module and its tests, and not installed.
// The packing of codebooks into a search scratch: the codevectors in
// ascending sum order, in the prepared training set's packed form.

#include <cstdint>

#include "fastsearch.h"

// The length of the offset of a vector from its own mean vector, from its
// packed sum and squared norm: sqrt(|x|^2 - s^2 / n).
inline float ShapeLength(int64_t sum, int64_t norm, int n) {
  const int64_t spread = n * norm - sum * sum;  // n^2 x D^2 at most: fits
  return static_cast<float>(__builtin_sqrt(static_cast<double>(spread > 0 ? spread : 0) / n));
}

// Packs the size vectors of book, which must lie in the prepared range
// and on its grid, into the scratch (size at most its Capacity), with the
// pair distances where the scratch has room for them.
void PackCodebookRows(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                      const BookNode *book, int size);

// Packs the codebook into the scratch and returns its size, or 0 when it
// does not suit the prepared packing (for the table test and the search);
// then samples the candidate bound's choice when due.
[[nodiscard]] int PackCodebook(const PreparedTrainingSet *prepared, SearchScratch *scratch,
                               const Codebook *codebook);
